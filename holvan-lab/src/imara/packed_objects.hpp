// Image editor objects on disk: the raw object in the media folder under its
// BLAKE3 hash, and beside it, in the sub-folder "zst", a packed copy (one
// Zstandard frame at level 1) kept only when it is smaller than the object.
// The packed copy is what travels to the editor and between teammates.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "error.hpp"
#include "object_id.hpp"

namespace holvan {

// Exactly 64 lowercase hexadecimal digits: the only texts ever joined to a
// folder as an object's file name.
bool is_object_hash(std::string_view text);

// folder/zst/<hash>.zst; touches no file.
std::filesystem::path packed_object_path(const std::filesystem::path& folder, std::string_view hash);

// One Zstandard frame of `raw` at the fastest level.
Bytes zstd_pack(BytesView raw);

// Writes the packed copy when it is smaller than the raw object (nothing
// otherwise), creating "zst" on the way. `hash` must be an object hash.
Result<> write_packed_object(const std::filesystem::path& folder, std::string_view hash, BytesView packed,
                             uint64_t raw_size);

// Writes `bytes` to the path with its extension replaced by "part", then
// renames that over the path; no sync. One writer per path at a time within
// the process, so two writers of one object never leave a cut file.
Result<> write_with_part_file(const std::filesystem::path& path, BytesView bytes);

// write_with_part_file for bytes that `fill` writes into the temporary file
// itself (it is given its path, under the same one-writer lock): renamed over
// the path when `fill` succeeds, removed when it fails.
Result<> fill_with_part_file(const std::filesystem::path& path,
                             const std::function<Result<>(const std::filesystem::path& part)>& fill);

// The raw bytes of a packed copy: at most `limit` bytes, read through a
// streaming decoder (never sized from the frame's header), and hashing to `hash`.
Result<Bytes> unpack_object(BytesView packed, std::string_view hash, uint64_t limit);

// unpack_object for a packed copy too large to hold whole: `read` gives the
// packed bytes piece by piece (0 at their end) and `write` takes the raw bytes
// as they come out, hashed on the way, so they reach it before the hash is
// known to match: a failed call leaves the receiver holding a cut or wrong
// object. Never more than `limit` bytes go to `write`; the decoder's window
// stays within its own default limit (128 MiB) whatever the header claims.
// Failures of `read` and `write` come back as they are. Gives the raw length.
Result<uint64_t> unpack_object_stream(const std::function<Result<size_t>(char* buf, size_t cap)>& read,
                                      std::string_view hash, uint64_t limit,
                                      const std::function<Result<>(BytesView raw)>& write);

// The content of the first frame through the same decoder, at most limit + 1
// bytes (more than `limit` out means the content is longer); a header that
// cannot be read fails as "{header_name}: {the decoder's text}".
Result<Bytes> zstd_read_first_frame(BytesView packed, uint64_t limit, std::string_view header_name);

}  // namespace holvan
