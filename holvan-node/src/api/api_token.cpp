/*
 * Loads, creates and compares the token that local clients present. The daemon and its clients
 * both read the file, trim white space and check the form, but differ when that fails: the daemon
 * writes a new token over what is there, while a client reports an error. Where the file is
 * missing, both go through create_api_token, which lets the first writer win, so two processes
 * starting together end up with the same token.
 */
#include "api/api_token.hpp"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>

#include "account/device_key_file.hpp"
#include "atomic_file.hpp"
#include "object_id.hpp"

namespace holvan {

namespace {

// Length of the white-space character at the start of `s`, or 0.
size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  // substr stops at the end of the text, so a cut-off character compares unequal instead of being
  // read past the end.
  auto starts = [&](std::string_view p) { return s.substr(0, p.size()) == p; };
  for (std::string_view p : {"\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf",
                             "\xe2\x81\x9f", "\xe3\x80\x80"})
    if (starts(p)) return p.size();
  // U+2000 to U+200A
  if (s.size() >= 3 && c == 0xe2 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8a)
    return 3;
  return 0;
}

// Tries the last 1, 2 and 3 bytes, 3 being the longest white-space character. The match must fill
// the whole suffix: for "x a" the suffix " a" gives 1, not 2, so nothing is cut off.
size_t trailing_space(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n)
    if (leading_space(s.substr(s.size() - n)) == n) return n;
  return 0;
}

}  // namespace

// The result points into the caller's text, which must outlive it; text of white space alone gives
// an empty view.
std::string_view trim_unicode_space(std::string_view text) {
  while (size_t n = leading_space(text)) text.remove_prefix(n);
  while (size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

bool contains_unicode_space(std::string_view text) {
  // UTF-8 never starts a character inside another, so every offset may be tried.
  for (size_t i = 0; i < text.size(); ++i)
    if (leading_space(text.substr(i))) return true;
  return false;
}

bool is_api_token(std::string_view text) {
  if (text.size() != kApiTokenLength) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

namespace {

// Needs sodium_init to have succeeded first, which both callers check. 24 random bytes give the 48
// digits.
std::string new_token_text() {
  unsigned char bytes[kApiTokenLength / 2];
  randombytes_buf(bytes, sizeof bytes);
  std::string token = hex_encode(BytesView(reinterpret_cast<const char*>(bytes), sizeof bytes));
  sodium_memzero(bytes, sizeof bytes);
  return token;
}

// Makes `api.token` where there is none, never over one that appeared
// meanwhile (a daemon and a client starting together): the token the file
// holds in the end, which may be the other's.
Result<std::string> create_api_token(const std::filesystem::path& home) {
  const auto path = home / "api.token";
  if (sodium_init() < 0) return fail("the random source is unavailable");
  HV_TRYV(create_home_folder(home));  // a client started first makes the home
  const std::string token = new_token_text();
  // The process id keeps a daemon and a client from writing the same temporary file.
  const auto made = home / ("api.token." + std::to_string(::getpid()) + ".new");
  HV_TRYV(write_file_atomic(made, token, {.owner_only = true}));
  // link fails with EEXIST when the name is taken, where a rename would replace the file. The
  // token is already written in full, so a reader never finds half of one under the final name.
  const int linked = ::link(made.c_str(), path.c_str());
  // Saved before the removal below, which may change errno.
  const int err = errno;
  std::error_code ignored;
  std::filesystem::remove(made, ignored);
  if (linked == 0) return token;
  if (err != EEXIST) return std::unexpected(Error::from_errno(err).context("cannot write " + path.string()));
  // The other process won, so its token is the one to use and ours is dropped.
  auto text = HV_TRY(read_file(path));
  std::string_view theirs = trim_unicode_space(text);
  if (!is_api_token(theirs)) return fail(path.string() + " does not hold an API token");
  return std::string(theirs);
}

}  // namespace

Result<std::string> load_or_create_api_token(const std::filesystem::path& home) {
  const auto path = home / "api.token";
  auto text = read_file(path);
  if (text) {
    std::string_view token = trim_unicode_space(*text);
    if (is_api_token(token)) return std::string(token);
  } else if (text.error().is(ErrorKind::not_found)) {
    return create_api_token(home);
  }
  // Reached when the file holds no token, and also when reading failed for a reason other than a
  // missing file. Here the write replaces what is there.
  if (sodium_init() < 0) return fail("the random source is unavailable");
  const std::string token = new_token_text();
  HV_TRYV(create_home_folder(home));
  HV_TRYV(write_file_atomic(path, token, {.owner_only = true}));
  return token;
}

Result<std::string> load_api_token_for_client(const std::filesystem::path& home) {
  const auto path = home / "api.token";
  constexpr std::string_view kWayOut = "restart the daemon (holvand run): it makes a new token as it starts";
  auto text = read_file(path);
  if (!text) {
    if (text.error().is(ErrorKind::not_found)) return create_api_token(home);
    return std::unexpected(with_way_out(text.error(), "make it readable, or " + std::string(kWayOut)));
  }
  std::string_view token = trim_unicode_space(*text);
  if (is_api_token(token)) return std::string(token);
  // The text is already trimmed, so a file of white space alone is reported as empty.
  const std::string what = token.empty() ? " is empty" : " does not hold an API token (48 lowercase hex digits)";
  return std::unexpected(with_way_out(Error(path.string() + what), std::string(kWayOut)));
}

bool api_token_matches(std::string_view expected, std::string_view given) {
  if (expected.size() != given.size()) return false;
  // Two empty texts would compare as equal, so without this line an empty expected token would
  // accept an empty given one.
  if (expected.empty()) return false;
  return sodium_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

}  // namespace holvan
