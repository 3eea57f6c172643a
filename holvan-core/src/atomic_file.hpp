// The one way the daemon writes its own files: a temporary file beside the
// target, flushed to disk, then renamed over it, and the folder flushed so the
// rename itself survives a power cut. Readers see old or new, whole.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "error.hpp"

namespace holvan {

struct WriteOptions {
  // Create the file readable and writable by its owner only (secrets); the
  // temporary file is then removed again when the write fails.
  bool owner_only = false;
  // False: neither the file nor the folder is flushed (a file that need not
  // survive a power cut); readers still see old or new, whole.
  bool sync = true;
  // False: the file is flushed, the folder is not. For a caller that flushes
  // the same folder later (sync_folder, or a later write with this true)
  // before anything depends on the new name; until then a power cut may
  // bring back the old file, whole.
  bool sync_folder = true;
};

// The temporary name: the target's extension replaced by "tmp" and the process id.
std::filesystem::path atomic_temp_path(const std::filesystem::path& target, long pid);

// Writes of one target are serialised within the process.
Result<> write_file_atomic(const std::filesystem::path& target, std::string_view contents, WriteOptions options = {});

// Reads a whole file (a small helper for the daemon's own files).
Result<std::string> read_file(const std::filesystem::path& path);
// The same into `out`, whose memory is reused: for a large file read again and again.
Result<> read_file_into(const std::filesystem::path& path, std::string& out);

// Reads a whole file and parses it: none when the file does not exist. Any
// other failure, the parser's included, is "cannot read {path}" over its cause,
// so whoever reads the message knows which file to look at.
template <typename Parse>
auto read_file_parsed(const std::filesystem::path& path, Parse&& parse)
    -> Result<std::optional<typename std::invoke_result_t<Parse, std::string_view>::value_type>> {
  auto bytes = read_file(path);
  if (!bytes) {
    if (bytes.error().is(ErrorKind::not_found)) return std::nullopt;
    return std::unexpected(std::move(bytes).error());
  }
  auto parsed = parse(std::string_view(*bytes));
  if (!parsed) return std::unexpected(std::move(parsed).error().context("cannot read " + path.string(), ErrorKind::invalid));
  return std::move(*parsed);
}

// Flushes a folder's entries (a rename, a new or removed name) to disk.
Result<> sync_folder(const std::filesystem::path& folder);

// Tests watch the folder syncs of the atomic write: the hook runs after each
// successful one, with the folder. Null: none.
using FolderSyncHook = void (*)(const std::filesystem::path& folder);
void set_folder_sync_hook(FolderSyncHook hook);

// Removes from `folder` the temporary files of atomic writes whose process no
// longer runs (a write killed before its rename). A running process's
// temporaries stay: it may be writing them now. Gives the removed paths.
std::vector<std::filesystem::path> remove_stale_temp_files(const std::filesystem::path& folder);

}  // namespace holvan
