// The relay protocol: UDP datagrams between endpoints and the relay server,
// for registration (proof of the device key by a signed challenge), signed
// address records (publish and lookup) and relayed QUIC packets (still
// end-to-end encrypted). The first byte is the message type; every type is
// below 0x40, so a relay message is never taken for a QUIC packet.
//
// The endpoint puts a nonce of its own in each registration request; the
// relay echoes it in the challenge and in "registered", so the endpoint takes
// neither from anyone who has not seen its request. The relay answers a
// source without a proven registration with no more bytes than it was sent.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <asio/ip/udp.hpp>

#include "error.hpp"
#include "object_id.hpp"
#include "peer/device_key.hpp"

namespace holvan::relay {

enum class MsgType : uint8_t {
  register_request = 0x01,  // id, echo
  challenge = 0x02,         // nonce, echo
  register_proof = 0x03,    // id, nonce, signature, echo
  registered = 0x04,        // echo, the address the relay sees
  publish = 0x05,           // address record
  lookup = 0x06,            // query, id
  lookup_reply = 0x07,      // query, optional address record
  send = 0x08,              // destination id, packet
  deliver = 0x09,           // source id (proven to the relay), packet
  not_registered = 0x0a,    // query: a lookup from an address with no proven registration
};

inline constexpr size_t max_addresses = 8;
inline constexpr size_t max_message = 65535;

using Nonce = std::array<uint8_t, 32>;
using Signature = std::array<uint8_t, 64>;

// A device's direct addresses, signed by its own key; newer `seq` wins.
struct AddressRecord {
  DeviceId id;
  uint64_t seq = 0;
  std::vector<asio::ip::udp::endpoint> addrs;
  Signature sig{};
};

AddressRecord sign_addresses(const SecretKey& key, uint64_t seq, std::vector<asio::ip::udp::endpoint> addrs);
bool verify_addresses(const AddressRecord& record);

Signature sign_registration(const SecretKey& key, const Nonce& nonce);
bool verify_registration(const DeviceId& id, const Nonce& nonce, const Signature& sig);

struct Message {
  MsgType type = MsgType::register_request;
  DeviceId id;             // register_request, register_proof, lookup, send (destination), deliver (source)
  Nonce nonce{};           // challenge, register_proof
  Nonce echo{};            // the endpoint's own: register_request, challenge, register_proof, registered
  Signature sig{};         // register_proof
  uint64_t query = 0;      // lookup, lookup_reply, not_registered
  std::optional<AddressRecord> record;  // publish, lookup_reply
  asio::ip::udp::endpoint observed;     // registered
  BytesView payload;       // send, deliver: points into the decoded datagram
};

// Never trusts a length or count from the input beyond the datagram itself.
Result<Message> decode(BytesView datagram);
// The same without the error type: false with the reason in `why`.
bool decode_into(BytesView datagram, Message& out, std::string& why);
// The bytes an address record's signature covers (after the context text).
Bytes record_body(const DeviceId& id, uint64_t seq, const std::vector<asio::ip::udp::endpoint>& addrs);
inline constexpr std::string_view kRecordContext{"holvan addresses v1", 19};
inline constexpr std::string_view kRegisterContext{"holvan relay register v1", 24};
Bytes encode(const Message& msg);

}  // namespace holvan::relay
