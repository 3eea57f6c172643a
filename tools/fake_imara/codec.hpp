// The byte forms objects travel in: Base64 text (the standard alphabet with
// its "=" padding) around one Zstandard frame. Written here apart from the
// daemon's own code, so a mistake on one side is not mirrored on the other.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error.hpp"

namespace fake_imara {

// The largest object the editor unpacks.
inline constexpr uint64_t kUnpackLimit = uint64_t{1} << 30;

std::string base64_encode(std::string_view bytes);
// Strict: the standard alphabet, padding required, nothing else in the text.
holvan::Result<std::string> base64_decode(std::string_view text);

// One frame at the fastest level.
std::string zstd_pack(std::string_view raw);
// The content of exactly one frame (nothing may follow it), at most `limit` bytes.
holvan::Result<std::string> zstd_unpack(std::string_view packed, uint64_t limit);

// 64 lowercase hex digits of the BLAKE3 hash.
std::string hash_of(std::string_view bytes);
// 64 characters, each 0-9 or a-f.
bool is_hash_text(std::string_view text);

}  // namespace fake_imara
