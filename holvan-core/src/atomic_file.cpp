#include "atomic_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <mutex>

#include "atomic_replace.hpp"

namespace holvan {

namespace fs = std::filesystem;

fs::path atomic_temp_path(const fs::path& target, long pid) {
  std::string name = target.filename().string();
  size_t dot = name.rfind('.');
  std::string ext = "tmp" + std::to_string(pid);
  if (dot == std::string::npos || dot == 0)
    name += "." + ext;
  else
    name = name.substr(0, dot + 1) + ext;
  return target.parent_path() / name;
}

namespace {

// Striped locks: two writes of one target never share the temporary file.
std::mutex& target_lock(const fs::path& target) {
  static std::array<std::mutex, 64> locks;
  std::error_code ec;
  fs::path key = fs::absolute(target, ec).lexically_normal();
  return locks[std::hash<std::string>{}(ec ? target.string() : key.string()) % locks.size()];
}

Error write_error(const fs::path& path, int err) {
  return Error::from_errno(err).context("cannot write " + path.string(), ErrorKind::io);
}

std::atomic<FolderSyncHook> g_folder_sync_hook{nullptr};

// The process id in a temporary name of the atomic write ("tmp" and the
// decimal pid, no leading zero, as the extension); none for any other name.
std::optional<pid_t> temp_file_pid(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string_view ext = std::string_view(name).substr(dot + 1);
  if (!ext.starts_with("tmp")) return std::nullopt;
  ext.remove_prefix(3);
  if (ext.empty() || ext.front() == '0') return std::nullopt;
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(ext.data(), ext.data() + ext.size(), pid);
  if (ec != std::errc() || end != ext.data() + ext.size() || pid <= 0) return std::nullopt;
  return pid;
}

bool process_runs(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

Result<> sync_folder(const fs::path& folder) {
  const fs::path at = folder.empty() ? fs::path(".") : folder;
  int fd = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::from_errno(errno).context("cannot sync " + at.string(), ErrorKind::io));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(Error::from_errno(err).context("cannot sync " + at.string(), ErrorKind::io));
  if (FolderSyncHook hook = g_folder_sync_hook.load()) hook(at);
  return {};
}

void set_folder_sync_hook(FolderSyncHook hook) { g_folder_sync_hook.store(hook); }

std::vector<fs::path> remove_stale_temp_files(const fs::path& folder) {
  std::vector<fs::path> removed;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path path = it->path();
    std::optional<pid_t> pid = temp_file_pid(path.filename().string());
    if (!pid || *pid == ::getpid() || process_runs(*pid)) continue;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    if (fs::remove(path, type_ec)) removed.push_back(path);
  }
  return removed;
}

namespace {

Result<> write_through_temp(const fs::path& target, std::string_view contents, WriteOptions options, bool exchange) {
  if (target.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(Error::from_error_code(ec));
  }
  std::lock_guard guard(target_lock(target));
  const fs::path temp = atomic_temp_path(target, static_cast<long>(::getpid()));
  const mode_t mode = options.owner_only ? 0600 : 0644;

  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(write_error(temp, errno));
  auto fail_with = [&](const fs::path& named, int err) -> Result<> {
    if (fd >= 0) ::close(fd);
    if (options.owner_only) ::unlink(temp.c_str());
    return std::unexpected(write_error(named, err));
  };
  // A temporary left by an earlier failed write may carry wider rights.
  if (options.owner_only && ::fchmod(fd, 0600) != 0) return fail_with(temp, errno);

  const char* p = contents.data();
  size_t left = contents.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_with(temp, errno);
    }
    if (n == 0) return fail_with(temp, EIO);
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (options.sync && ::fsync(fd) != 0) return fail_with(temp, errno);
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0 && errno != EINTR) return fail_with(temp, errno);
  // Only a file is exchanged: anything else in the way fails the rename as before.
  struct stat old_file {};
  if (exchange && ::lstat(target.c_str(), &old_file) == 0 && S_ISREG(old_file.st_mode)) {
    // The new file takes the name at once; the old one, now at the
    // temporary's name, goes with its bytes that were never rewritten.
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
      (void)::unlink(temp.c_str());
      return {};
    }
    // The file went meanwhile, or a file system without exchanges.
    if (errno != ENOENT && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return fail_with(target, errno);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail_with(target, errno);
  if (!options.sync || !options.sync_folder) return {};
  // Until the folder is flushed, a power cut can bring back the old file.
  if (auto synced = sync_folder(target.parent_path()); !synced)
    return std::unexpected(std::move(synced).error().context("cannot write " + target.string(), ErrorKind::io));
  return {};
}

}  // namespace

Result<> write_file_atomic(const fs::path& target, std::string_view contents, WriteOptions options) {
  return write_through_temp(target, contents, options, false);
}

Result<> replace_file_unflushed(const fs::path& target, std::string_view contents) {
  return write_through_temp(target, contents, {.sync = false}, true);
}

Result<std::string> read_file(const fs::path& path) {
  std::string out;
  HV_TRYV(read_file_into(path, out));
  return out;
}

Result<> read_file_into(const fs::path& path, std::string& out) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    return std::unexpected(Error::from_errno(err).context("cannot read " + path.string(),
                                                          err == ENOENT ? ErrorKind::not_found : ErrorKind::io));
  }
  // Read straight into the buffer, sized once for a file that keeps its size:
  // growing a large buffer step by step copies it, and a fresh one faults in
  // every page.
  struct stat st {};
  size_t expected = 0;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) expected = static_cast<size_t>(st.st_size);
  // One over the size: the end is seen without a second buffer. The bytes
  // are read over, never cleared first.
  size_t room = expected > 0 ? expected + 1 : 4096;
  int err = 0;
  for (;;) {
    const size_t filled = out.size();
    bool ended = false;
    out.resize_and_overwrite(filled + room, [&](char* data, size_t size) {
      size_t at = filled;
      while (at < size) {
        ssize_t n = ::read(fd, data + at, size - at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        if (n <= 0) {
          ended = true;
          break;
        }
        at += static_cast<size_t>(n);
      }
      return at;
    });
    if (ended) break;
    room = out.size();  // grown while read: double it
  }
  ::close(fd);
  if (err != 0) {
    out.clear();
    return std::unexpected(Error::from_errno(err).context("cannot read " + path.string(), ErrorKind::io));
  }
  return {};
}

}  // namespace holvan
