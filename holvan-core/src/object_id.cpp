/*
 * Computes BLAKE3 ids of bytes in memory, of data fed in pieces and of whole files, and turns ids
 * into hex text and back. The incremental hasher and the one-shot function agree on the same bytes
 * however they are split, so a file's id equals that of its contents hashed at once. Parsing goes
 * through the hex decoder and then a length check.
 */
#include "object_id.hpp"

#include <blake3.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace holvan {

namespace {
constexpr char kHexDigits[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

Blake3Hasher::Blake3Hasher() { blake3_hasher_init(&state_); }
Blake3Hasher::~Blake3Hasher() = default;
void Blake3Hasher::update(const void* data, size_t len) {
  blake3_hasher_update(&state_, data, len);
}
// Leaves the hasher state unchanged, so more data may be added afterwards and a later call covers
// all of it.
ObjectId Blake3Hasher::finalize() const {
  ObjectId id;
  blake3_hasher_finalize(&state_, id.bytes.data(), id.bytes.size());
  return id;
}

ObjectId hash_bytes(BytesView data) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data.data(), data.size());
  ObjectId id;
  blake3_hasher_finalize(&h, id.bytes.data(), id.bytes.size());
  return id;
}

ObjectId hash_bytes(std::span<const uint8_t> data) {
  return hash_bytes(BytesView(reinterpret_cast<const char*>(data.data()), data.size()));
}

std::string hex_encode(std::span<const uint8_t> data) {
  std::string out(data.size() * 2, '\0');
  for (size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kHexDigits[data[i] >> 4];
    out[2 * i + 1] = kHexDigits[data[i] & 15];
  }
  return out;
}

// On odd length `out` is untouched; on a bad digit it is already resized and partly overwritten,
// so use it only after true.
bool hex_decode(std::string_view text, std::string& out) {
  if (text.size() % 2 != 0) return false;
  out.resize(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // For "a7", hi is 10 and lo is 7, giving 160 + 7 = 167.
    out[i] = static_cast<char>((hi << 4) | lo);
  }
  return true;
}

std::string hash_hex(std::span<const uint8_t, 32> value) { return hex_encode(std::span<const uint8_t>(value)); }
std::string short_hex(std::span<const uint8_t, 32> value) { return hex_encode(value.first(4)); }

std::string ObjectId::hex() const { return hash_hex(*this); }
// The qualifier is needed: inside the member, the plain name would find the member itself, which
// takes no argument.
std::string ObjectId::short_hex() const { return holvan::short_hex(*this); }

Result<ObjectId> parse_object_id(std::string_view text) {
  std::string raw;
  // Empty text decodes successfully to zero bytes, so the size check is what rejects it.
  if (!hex_decode(text, raw) || raw.size() != 32) return fail("not an object id: " + std::string(text), ErrorKind::invalid);
  ObjectId id;
  std::memcpy(id.bytes.data(), raw.data(), 32);
  return id;
}

std::vector<ObjectId> parse_id_list_lenient(const std::vector<std::string>& texts) {
  std::vector<ObjectId> out;
  out.reserve(texts.size());
  for (const auto& text : texts)
    if (auto id = parse_object_id(text)) out.push_back(*id);
  return out;
}

Result<ObjectId> hash_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::from_errno(errno).context("cannot read " + path, ErrorKind::io));
  constexpr size_t kBlock = size_t{1} << 20;
  std::unique_ptr<char[]> buf(new char[kBlock]);
  Blake3Hasher hasher;
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), kBlock);
    if (n < 0) {
      // A signal interrupted the read before any data arrived; nothing was hashed, so it is simply
      // retried.
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return std::unexpected(Error::from_errno(err).context("cannot read " + path, ErrorKind::io));
    }
    if (n == 0) break;
    hasher.update(buf.get(), static_cast<size_t>(n));
  }
  ::close(fd);
  return hasher.finalize();
}

}  // namespace holvan
