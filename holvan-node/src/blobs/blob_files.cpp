#include "blobs/blob_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace holvan::blobs {

namespace fs = std::filesystem;

namespace {

// Steps past `n` bytes of `iov` from entry `at` after a short vectored transfer.
void consume_iov(std::vector<iovec>& iov, size_t& at, size_t n) {
  while (at < iov.size() && n >= iov[at].iov_len) n -= iov[at++].iov_len;
  if (n > 0) {
    iov[at].iov_base = static_cast<char*>(iov[at].iov_base) + n;
    iov[at].iov_len -= n;
  }
}

std::atomic<uint64_t> g_temp_counter{0};

}  // namespace

Error sys_error(int err, const std::string& what) { return Error::from_errno(err).context(what, ErrorKind::io); }

Result<> pwrite_all(int fd, const void* data, size_t len, uint64_t offset, const std::string& what) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = ::pwrite(fd, p, len, off_t(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sys_error(errno, "cannot write " + what));
    }
    p += n;
    len -= size_t(n);
    offset += uint64_t(n);
  }
  return {};
}

Result<> pwritev_all(int fd, std::vector<iovec>& iov, uint64_t offset, const std::string& what) {
  size_t at = 0;
  while (at < iov.size()) {
    int n_iov = int(std::min<size_t>(iov.size() - at, IOV_MAX));
    ssize_t n = ::pwritev(fd, iov.data() + at, n_iov, off_t(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sys_error(errno, "cannot write " + what));
    }
    offset += uint64_t(n);
    consume_iov(iov, at, size_t(n));
  }
  return {};
}

void start_writeback(int fd, uint64_t offset, uint64_t len) {
  (void)::sync_file_range(fd, off_t(offset), off_t(len), SYNC_FILE_RANGE_WRITE);
}

void drop_behind(int fd, uint64_t offset, uint64_t len) {
  (void)::sync_file_range(fd, off_t(offset), off_t(len),
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  (void)::posix_fadvise(fd, off_t(offset), off_t(len), POSIX_FADV_DONTNEED);
}

Result<> pread_all(int fd, void* buf, size_t len, uint64_t offset, const std::string& what) {
  char* p = static_cast<char*>(buf);
  while (len > 0) {
    ssize_t n = ::pread(fd, p, len, off_t(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sys_error(errno, "cannot read " + what));
    }
    if (n == 0) return fail("cannot read " + what + ": the file is shorter than expected", ErrorKind::io);
    p += n;
    len -= size_t(n);
    offset += uint64_t(n);
  }
  return {};
}

Result<> preadv_all(int fd, std::vector<iovec>& iov, uint64_t offset, const std::string& what) {
  size_t at = 0;
  while (at < iov.size() && iov[at].iov_len == 0) ++at;
  while (at < iov.size()) {
    int n_iov = int(std::min<size_t>(iov.size() - at, IOV_MAX));
    ssize_t n = ::preadv(fd, iov.data() + at, n_iov, off_t(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sys_error(errno, "cannot read " + what));
    }
    if (n == 0) return fail("cannot read " + what + ": the file is shorter than expected", ErrorKind::io);
    offset += uint64_t(n);
    consume_iov(iov, at, size_t(n));
  }
  return {};
}

Result<> sync_fd(int fd, const std::string& what) {
  if (::fdatasync(fd) != 0) return std::unexpected(sys_error(errno, "cannot sync " + what));
  return {};
}

Result<> sync_dir(const fs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::fsync(fd.fd) != 0) return std::unexpected(sys_error(errno, "cannot sync " + dir.string()));
  return {};
}

Result<> rename_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(sys_error(errno, "cannot rename " + from.string()));
  return {};
}

int64_t mtime_ns(const struct stat& st) { return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec; }

std::string temp_suffix() {
  return ".part" + std::to_string(::getpid()) + "-" + std::to_string(g_temp_counter.fetch_add(1));
}

}  // namespace holvan::blobs
