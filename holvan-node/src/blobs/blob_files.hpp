// The blob store's file primitives: an owned descriptor, whole reads and
// writes at an offset (vectored too), write-behind hints, syncs, renames and
// the names of temporary files.
#pragma once

#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "error.hpp"

namespace holvan::blobs {

Error sys_error(int err, const std::string& what);

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  explicit operator bool() const { return fd >= 0; }
};

Result<> pwrite_all(int fd, const void* data, size_t len, uint64_t offset, const std::string& what);
// Writes `iov` (which it consumes) at `offset`.
Result<> pwritev_all(int fd, std::vector<iovec>& iov, uint64_t offset, const std::string& what);
// Asks the kernel to start writing a range out now, so that a later sync
// waits for little; a hint, so its failure is ignored (the sync reports).
void start_writeback(int fd, uint64_t offset, uint64_t len);
// Waits until a range written a while ago is on its way to disk and lets its
// pages go: a large blob streams through a few MiB of page cache that is
// used again and again instead of filling memory (only a sync makes
// anything durable; this is a hint).
void drop_behind(int fd, uint64_t offset, uint64_t len);

// Bytes a partial blob keeps in the page cache behind its newest writes.
constexpr uint64_t kWriteBehind = 16u << 20;
// Bytes written before the kernel is asked to start writing them out.
constexpr uint64_t kWritebackStep = 4u << 20;

Result<> pread_all(int fd, void* buf, size_t len, uint64_t offset, const std::string& what);
// Reads into `iov` (which it consumes) from `offset`.
Result<> preadv_all(int fd, std::vector<iovec>& iov, uint64_t offset, const std::string& what);
Result<> sync_fd(int fd, const std::string& what);
Result<> sync_dir(const std::filesystem::path& dir);
Result<> rename_file(const std::filesystem::path& from, const std::filesystem::path& to);
int64_t mtime_ns(const struct stat& st);
// A suffix no other temporary file of this process has.
std::string temp_suffix();

}  // namespace holvan::blobs
