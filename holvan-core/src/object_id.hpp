// Object ids (BLAKE3 of an object's bytes), their text forms and hex helpers.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <blake3.h>

#include "error.hpp"

namespace holvan {

// Objects, records and messages are byte strings.
using Bytes = std::string;
using BytesView = std::string_view;

struct ObjectId {
  std::array<uint8_t, 32> bytes{};

  auto operator<=>(const ObjectId&) const = default;
  bool operator==(const ObjectId&) const = default;

  static ObjectId from_span(std::span<const uint8_t, 32> b) {
    ObjectId id;
    std::memcpy(id.bytes.data(), b.data(), 32);
    return id;
  }
  std::string hex() const;
  std::string short_hex() const;
};

ObjectId hash_bytes(BytesView data);
ObjectId hash_bytes(std::span<const uint8_t> data);

// 64 lowercase hex digits / the first 8 of them.
std::string hash_hex(std::span<const uint8_t, 32> value);
std::string short_hex(std::span<const uint8_t, 32> value);
inline std::string hash_hex(const ObjectId& id) { return hash_hex(std::span<const uint8_t, 32>(id.bytes)); }
inline std::string short_hex(const ObjectId& id) { return short_hex(std::span<const uint8_t, 32>(id.bytes)); }

// Text becomes an id only here; either case of hex digit is accepted, nothing is trimmed.
Result<ObjectId> parse_object_id(std::string_view text);
// The texts that parse as ids, in order; the others are passed over.
std::vector<ObjectId> parse_id_list_lenient(const std::vector<std::string>& texts);

// Lowercase hex of any bytes, and its inverse (either case; false on odd length or a bad digit).
std::string hex_encode(std::span<const uint8_t> data);
inline std::string hex_encode(BytesView data) {
  return hex_encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}
bool hex_decode(std::string_view text, std::string& out);

// Adds "{short id} is not a version" to a failed decode of a version object.
template <typename T>
Result<T> expect_version(Result<T> decoded, const ObjectId& id) {
  if (!decoded) return std::unexpected(std::move(decoded).error().context(id.short_hex() + " is not a version"));
  return decoded;
}

// Incremental BLAKE3 for data that arrives in pieces.
class Blake3Hasher {
 public:
  Blake3Hasher();
  ~Blake3Hasher();
  Blake3Hasher(const Blake3Hasher&) = delete;
  Blake3Hasher& operator=(const Blake3Hasher&) = delete;
  void update(const void* data, size_t len);
  ObjectId finalize() const;

 private:
  blake3_hasher state_;
};

// BLAKE3 of a whole file, read in large blocks so the vector code sees many chunks at once.
Result<ObjectId> hash_file(const std::string& path);

struct ObjectIdHash {
  size_t operator()(const ObjectId& id) const noexcept {
    size_t h;
    std::memcpy(&h, id.bytes.data(), sizeof h);
    return h;
  }
};

}  // namespace holvan

template <>
struct std::hash<holvan::ObjectId> : holvan::ObjectIdHash {};
