// The media files a connector names by content: their BLAKE3 hashes, kept
// by path with the file's stamp, so a file is read again only when it
// changed. The holder keeps the cache across sessions: a reconnect must not
// read gigabytes of footage again.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "error.hpp"
#include "object_id.hpp"

namespace holvan {

// A file as the hash cache knows it. The modification time is part of the
// stamp: a file rewritten at the same size must not keep its old hash.
struct FileStamp {
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

struct HashedFile {
  FileStamp stamp;
  std::string hash;  // BLAKE3 of the bytes, 64 lowercase hex digits
};

// One entry per path: a new stamp's hash replaces the old one.
using FileHashCache = std::unordered_map<std::string, HashedFile>;

// Hashes the whole file at `path` of `size` bytes. The daemon hands in one
// that hashes large files on every core.
using FileHasher = std::function<Result<ObjectId>(const std::string& path, uint64_t size)>;

// The file's size and modification time now, or none when it is not a
// regular file (a device or a pipe would be read without end).
std::optional<FileStamp> file_stamp(const std::string& path);

// The hash of a file through the cache, or none when it cannot be read.
std::optional<std::string> file_hash(FileHashCache& cache, const std::string& path, uint64_t* size = nullptr,
                                     const FileHasher& hasher = {});

// The same for a file known to be there with `stamp`: a failed read is an error.
Result<std::string> stamped_file_hash(FileHashCache& cache, const std::string& path, const FileStamp& stamp,
                                      const FileHasher& hasher = {});

}  // namespace holvan
