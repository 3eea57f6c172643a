// The local API token: 48 lowercase hex digits in the home folder's
// `api.token`, which local clients read to prove they run as this user.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "error.hpp"

namespace holvan {

inline constexpr size_t kApiTokenLength = 48;

// True for exactly 48 lowercase hex digits.
bool is_api_token(std::string_view text);

// The token of `api.token` (white space around it ignored); a missing file
// or one that holds no token is replaced by a new owner-only one. The
// daemon's, as it starts.
Result<std::string> load_or_create_api_token(const std::filesystem::path& home);
// A client's (`call`, `watch`): a missing file is made, but never over one
// that appeared meanwhile; an empty, unreadable or malformed one is not
// replaced (a running daemon may hold the token it had): its path and what
// to do.
Result<std::string> load_api_token_for_client(const std::filesystem::path& home);

// Compares in constant time for texts of the same length.
bool api_token_matches(std::string_view expected, std::string_view given);

// Text with Unicode white space removed at both ends (bytes that are not
// UTF-8 are left as they are).
std::string_view trim_unicode_space(std::string_view text);
bool contains_unicode_space(std::string_view text);

}  // namespace holvan
