// The relay server: endpoints register with a signed challenge, publish their
// signed address records, look each other up, and send QUIC packets to a
// registered device when no direct path answers. It sees only encrypted
// packets. Used by tools/relay and by tests.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>

#include "error.hpp"
#include "object_id.hpp"

namespace holvan {

struct RelayServerConfig {
  asio::ip::udp::endpoint bind{asio::ip::address_v4::loopback(), 0};
  // Registrations and records kept at most; newcomers are ignored beyond it.
  size_t max_devices = 10000;
  // Registrations from one source (an IPv4 address, an IPv6 /64) at most, so
  // that one host cannot fill the table.
  size_t max_per_source = 16;
  // A registration not renewed within this time is forgotten.
  std::chrono::milliseconds registration_ttl{35000};
  // Fuzzing only: what the server sends goes here instead of its socket.
  std::function<void(BytesView, const asio::ip::udp::endpoint&)> send_hook;
};

struct RelayServerState;

class RelayServer {
 public:
  static Result<std::shared_ptr<RelayServer>> start(asio::any_io_executor ex, RelayServerConfig config);
  ~RelayServer();
  asio::ip::udp::endpoint local_endpoint() const;
  // "udp://HOST:PORT", the form `HOLVAN_RELAY_URL` takes.
  std::string url() const;
  uint64_t relayed_packets() const;
  // Handles `datagram` as if it came from `from` (on the server's executor);
  // lets the fuzzer drive the handlers without a socket.
  void receive(BytesView datagram, const asio::ip::udp::endpoint& from);
  void stop();

 private:
  explicit RelayServer(std::shared_ptr<RelayServerState> st) : st_(std::move(st)) {}
  std::shared_ptr<RelayServerState> st_;
};

}  // namespace holvan
