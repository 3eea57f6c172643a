// The relay message decoder on untrusted datagrams: it must never crash, and
// whatever it accepts must encode back to the same bytes.
// Decoders in: peer/relay_codec.cpp
#include <cstdint>
#include <cstdlib>

#include "peer/relay_protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  holvan::BytesView in(reinterpret_cast<const char*>(data), size);
  holvan::relay::Message msg;
  std::string why;
  if (!holvan::relay::decode_into(in, msg, why)) return 0;
  if (holvan::relay::encode(msg) != in) std::abort();
  if (msg.record) (void)holvan::relay::verify_addresses(*msg.record);
  if (msg.type == holvan::relay::MsgType::register_proof)
    (void)holvan::relay::verify_registration(msg.id, msg.nonce, msg.sig);
  return 0;
}
