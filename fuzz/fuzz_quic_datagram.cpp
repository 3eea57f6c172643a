// The QUIC endpoint's datagram path on untrusted input: received buffers,
// split into datagrams as GRO splits them, from a stranger, an IPv6 peer or
// the relay's address. The input is a list of buffers:
//   [source u8][segment size u16][length u16][bytes]...
// A fresh endpoint per input keeps runs independent and memory bounded; it
// sends nothing (every outgoing datagram is dropped).
// Decoders in: peer/quic_endpoint.cpp peer/quic_connection.cpp peer/quic_handshake.cpp
#include <cstdint>
#include <cstring>

#include <asio/io_context.hpp>

#include "peer/quic_endpoint.hpp"

using namespace holvan;
using udp = asio::ip::udp;

namespace {

const udp::endpoint kRelay(asio::ip::make_address("127.0.0.1"), 9);
const udp::endpoint kSources[] = {
    udp::endpoint(asio::ip::make_address("127.0.0.1"), 40001),
    udp::endpoint(asio::ip::make_address("127.0.0.2"), 40002),
    udp::endpoint(asio::ip::make_address("::1"), 40003),
    kRelay,
};

uint16_t read_u16(BytesView& in) {
  uint16_t v = 0;
  for (int i = 0; i < 2 && !in.empty(); ++i) {
    v = static_cast<uint16_t>(v << 8 | static_cast<uint8_t>(in[0]));
    in.remove_prefix(1);
  }
  return v;
}

// Runs what is ready; bounded, as a connection's pacing may post itself again.
void drain(asio::io_context& io) {
  io.restart();
  for (int i = 0; i < 64 && io.poll() > 0; ++i) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static asio::io_context io;
  static const SecretKey key = [] {
    std::array<uint8_t, 32> seed{};
    seed[0] = 1;
    return SecretKey::from_seed(seed);
  }();
  auto hooks = std::make_shared<QuicTestHooks>();
  hooks->drop_all = true;
  QuicEndpointConfig cfg;
  cfg.secret_key = key;
  cfg.alpns = {"fuzz/a", "fuzz/b"};
  cfg.bind = udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  cfg.relay = RelayUrl{"udp://127.0.0.1:9", kRelay, {}};
  cfg.max_handshaking = 4;  // reaches the Retry path within one input
  cfg.max_connections = 16;
  cfg.hooks = hooks;
  auto ep = bind_quic_endpoint(io.get_executor(), std::move(cfg));
  if (!ep) return 0;  // no socket to be had: nothing to test

  BytesView in(reinterpret_cast<const char*>(data), size);
  for (int buffers = 0; !in.empty() && buffers < 32; ++buffers) {
    const auto& from = kSources[static_cast<uint8_t>(in[0]) % std::size(kSources)];
    in.remove_prefix(1);
    size_t seg = read_u16(in);
    size_t len = std::min<size_t>(read_u16(in), in.size());
    quic_endpoint_receive(**ep, in.substr(0, len), seg, from);
    in.remove_prefix(len);
    drain(io);
  }
  (*ep)->shutdown();
  ep->reset();
  drain(io);
  return 0;
}
