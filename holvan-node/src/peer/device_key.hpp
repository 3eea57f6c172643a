// A device's network identity: its Ed25519 public key (`DeviceId`) and the
// 32 secret bytes it derives from (`SecretKey`).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"

namespace holvan {

// A device's identity on the network: its Ed25519 public key.
struct DeviceId {
  std::array<uint8_t, 32> bytes{};
  auto operator<=>(const DeviceId&) const = default;
  bool operator==(const DeviceId&) const = default;
  // 64 lowercase hex digits.
  std::string hex() const;
};
// Exactly 64 hex digits (either case).
Result<DeviceId> parse_device_id(std::string_view text);
// A device id as a teammate or a user wrote it, failing step by step: the hex
// decoding ("invalid hexadecimal digit at position N", "odd number of
// hexadecimal digits"), then "bad device id" unless it gives 32 bytes, then
// the key parser's failure when the bytes are no Ed25519 public key.
Result<DeviceId> decode_device_text(std::string_view text);

struct DeviceIdHash {
  size_t operator()(const DeviceId& id) const noexcept {
    size_t h;
    std::memcpy(&h, id.bytes.data(), sizeof h);
    return h;
  }
};

// The 32 secret bytes (Ed25519 seed) from which a device's key pair derives.
struct SecretKey {
  std::array<uint8_t, 32> seed{};
  static SecretKey generate();
  static SecretKey from_seed(std::span<const uint8_t, 32> seed);
  DeviceId public_key() const;
};

}  // namespace holvan
