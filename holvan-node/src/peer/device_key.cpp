#include "device_key.hpp"

#include <cctype>
#include <cstdlib>

#include <sodium.h>

#include "object_id.hpp"
#include "signing.hpp"

namespace holvan {

std::string DeviceId::hex() const { return hash_hex(std::span<const uint8_t, 32>(bytes)); }

Result<DeviceId> parse_device_id(std::string_view text) {
  if (text.size() != 64) return fail("device id must be 64 hex digits", ErrorKind::invalid);
  std::string raw;
  if (!hex_decode(text, raw)) return fail("device id must be 64 hex digits", ErrorKind::invalid);
  DeviceId id;
  std::memcpy(id.bytes.data(), raw.data(), 32);
  return id;
}

Result<DeviceId> decode_device_text(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i)
    if (!std::isxdigit(static_cast<unsigned char>(text[i])))
      return fail("invalid hexadecimal digit at position " + std::to_string(i), ErrorKind::invalid);
  if (text.size() % 2 != 0) return fail("odd number of hexadecimal digits", ErrorKind::invalid);
  if (text.size() != 64) return fail("bad device id", ErrorKind::invalid);
  std::string raw;
  hex_decode(text, raw);
  HV_TRYV(parse_public_key(text));
  DeviceId id;
  std::memcpy(id.bytes.data(), raw.data(), 32);
  return id;
}

SecretKey SecretKey::generate() {
  if (sodium_init() < 0) std::abort();
  SecretKey k;
  randombytes_buf(k.seed.data(), k.seed.size());
  return k;
}

SecretKey SecretKey::from_seed(std::span<const uint8_t, 32> seed) {
  SecretKey k;
  std::memcpy(k.seed.data(), seed.data(), 32);
  return k;
}

DeviceId SecretKey::public_key() const {
  if (sodium_init() < 0) std::abort();
  DeviceId id;
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(id.bytes.data(), sk, seed.data());
  sodium_memzero(sk, sizeof sk);
  return id;
}

}  // namespace holvan
