// JSON texts of a chosen size for tests of size limits.
#pragma once

#include <string>
#include <string_view>

namespace holvan::testkit {

// `open`, then `item` repeated with commas while the whole stays under
// `bytes`, then `close`: "[0,0,…]" of about a given size.
inline std::string repeated_json(std::string_view open, std::string_view item, size_t bytes, std::string_view close) {
  std::string out(open);
  while (out.size() + item.size() + close.size() < bytes) {
    if (out.size() > open.size()) out += ',';
    out += item;
  }
  return out + std::string(close);
}

}  // namespace holvan::testkit
