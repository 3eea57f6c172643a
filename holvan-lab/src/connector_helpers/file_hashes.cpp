#include "connector_helpers/file_hashes.hpp"

#include <sys/stat.h>

#include <utility>

namespace holvan {

namespace {

Result<ObjectId> hash_whole_file(const std::string& path, uint64_t size, const FileHasher& hasher) {
  return hasher ? hasher(path, size) : hash_file(path);
}

// Replaces the path's entry: one entry per path, the newest stamp's.
void remember(FileHashCache& cache, const std::string& path, const HashedFile& fresh) {
  auto [it, added] = cache.try_emplace(path, fresh);
  if (!added) it->second = fresh;
}

}  // namespace

std::optional<FileStamp> file_stamp(const std::string& path) {
  struct stat st{};
  // Only a regular file is a media file: a device or a pipe an app names
  // would be read without end.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileStamp{uint64_t(st.st_size), int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::optional<std::string> file_hash(FileHashCache& cache, const std::string& path, uint64_t* size,
                                     const FileHasher& hasher) {
  const auto stamp = file_stamp(path);
  if (!stamp) return std::nullopt;
  if (size) *size = stamp->size;
  auto hash = stamped_file_hash(cache, path, *stamp, hasher);
  if (!hash) return std::nullopt;
  return std::move(*hash);
}

Result<std::string> stamped_file_hash(FileHashCache& cache, const std::string& path, const FileStamp& stamp,
                                      const FileHasher& hasher) {
  auto known = cache.find(path);
  if (known != cache.end() && known->second.stamp == stamp) return known->second.hash;
  ObjectId hashed = HV_TRY(hash_whole_file(path, stamp.size, hasher));
  HashedFile fresh{stamp, hash_hex(hashed)};
  remember(cache, path, fresh);
  return std::move(fresh.hash);
}

}  // namespace holvan
