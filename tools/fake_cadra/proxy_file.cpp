/*
 * Makes a proxy by copying the first quarter of an original's bytes into a new file. write_proxy
 * opens both files, takes the size from the open original and hands the two descriptors to
 * copy_prefix, which moves the bytes with copy_file_range or, where that is not possible, with
 * read and write. Both ways use the descriptors' own file offsets, so the second goes on exactly
 * where the first stopped.
 */
#include "proxy_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "app_server.hpp"
#include "standin.hpp"

namespace fs = std::filesystem;

namespace fake_cadra {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, so a failed close is seen.
  bool close() {
    // The number is given up before the close, so the destructor does not close it a second time.
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// Reads errno itself, so nothing that may set errno can come between the failed call and this one.
holvan::Result<> io_error(const std::string& what, const fs::path& path) {
  return std::unexpected(holvan::Error::from_errno(errno).context(what + " " + path.string(), holvan::ErrorKind::io));
}

// Copies `count` bytes from the start of `in` to `out`: in the kernel where
// it can, else through one fixed buffer.
holvan::Result<> copy_prefix(int in, int out, uint64_t count, const fs::path& original) {
  uint64_t done = 0;
  while (done < count) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, count - done, 0);
    if (n > 0) {
      done += static_cast<uint64_t>(n);
      continue;
    }
    if (n == 0) return holvan::fail(original.string() + " ended early");
    if (errno == EINTR) continue;
    // These codes mean the kernel cannot copy between this pair of files, for example across file
    // systems. `done` is kept, so the loop below copies only the rest.
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
      return io_error("cannot copy", original);
    break;
  }
  std::vector<char> buf(1 << 20);
  while (done < count) {
    ssize_t n = ::read(in, buf.data(), std::min<uint64_t>(buf.size(), count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return io_error("cannot read", original);
    if (n == 0) return holvan::fail(original.string() + " ended early");
    if (!holvan::standin::write_all(out, std::string_view(buf.data(), static_cast<size_t>(n))))
      return holvan::fail("cannot write the proxy of " + original.string());
    done += static_cast<uint64_t>(n);
  }
  return {};
}

}  // namespace

fs::path proxy_name(const fs::path& original) { return original.stem().string() + "_proxy.mov"; }

holvan::Result<> write_proxy(const fs::path& original, const fs::path& output, bool crash_midway) {
  Fd in(::open(original.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return io_error("cannot open", original);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return io_error("cannot read", original);
  Fd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (out.get() < 0) return io_error("cannot write", output);
  // Rounds down: 1003 bytes give a quarter of 250, and 125 in a crash; an original under 4 bytes
  // gives an empty proxy.
  const uint64_t quarter = static_cast<uint64_t>(st.st_size) / 4;
  if (crash_midway) {
    (void)copy_prefix(in.get(), out.get(), quarter / 2, original);
    ::_exit(holvan::standin::kCrashExit);  // as an encoder that dies mid-file
  }
  HV_TRYV(copy_prefix(in.get(), out.get(), quarter, original));
  if (!out.close()) return io_error("cannot write", output);
  return {};
}

}  // namespace fake_cadra
