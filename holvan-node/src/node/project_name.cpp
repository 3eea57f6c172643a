/*
 * Checks a typed project name in one pass: it decodes one code point at a time, stops at the first
 * control or line-separating character, and keeps note of whether all so far were blank. Blankness
 * and length are judged after the loop, so a control character is reported ahead of them.
 */
#include "node/project_name.hpp"

#include <algorithm>
#include <string>

namespace holvan {

namespace {

// The code point at `at` of valid UTF-8 (the JSON reader admits no other), and its length.
char32_t code_point(std::string_view s, size_t at, size_t& length) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[at + i]); };
  const unsigned char c = b(0);
  if (c < 0x80 || at + 1 >= s.size()) return length = 1, c;
  // For the bytes c3 a9 this gives 3 << 6 | 0x29, which is 0xe9, and length 2.
  if (c < 0xe0) return length = 2, char32_t((c & 0x1f) << 6 | (b(1) & 0x3f));
  if (c < 0xf0 || at + 2 >= s.size())
    return length = std::min<size_t>(3, s.size() - at), char32_t((c & 0x0f) << 12 | (b(1) & 0x3f) << 6 | (b(2) & 0x3f));
  if (at + 3 >= s.size()) return length = s.size() - at, 0xfffd;
  return length = 4, char32_t((c & 0x07) << 18 | (b(1) & 0x3f) << 12 | (b(2) & 0x3f) << 6 | (b(3) & 0x3f));
}

bool is_space(char32_t c) {
  return c == 0x20 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

}  // namespace

Result<> check_new_project_name(std::string_view name) {
  if (name.empty()) return fail("A project needs a name.");
  size_t chars = 0;
  bool blank = true;
  // Counts code points, not bytes, so a two-byte letter is one character towards the limit.
  for (size_t at = 0, length = 1; at < name.size(); at += length, ++chars) {
    const char32_t c = code_point(name, at, length);
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029)
      return fail("A project name cannot hold control characters such as line breaks or tabs.");
    blank = blank && is_space(c);
  }
  if (blank) return fail("A project needs a name, not only spaces.");
  static_assert(kProjectNameMostChars == 200, "the sentence gives the figure");
  if (chars > kProjectNameMostChars) return fail("A project name is at most 200 characters long.");
  return {};
}

}  // namespace holvan
