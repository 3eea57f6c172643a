// A QUIC endpoint on 127.0.0.1 for the loopback benchmarks: a fresh key, the
// given protocols, the transport settings of the environment.
#pragma once

#include <string>
#include <vector>

#include "bench_pool.hpp"
#include "peer/peer_endpoint.hpp"
#include "peer/quic_endpoint.hpp"

namespace holvan::benchkit {

inline auto loopback_quic_endpoint(asio::any_io_executor ex, std::vector<std::string> alpns) {
  QuicEndpointConfig cfg;
  cfg.secret_key = SecretKey::generate();
  cfg.alpns = std::move(alpns);
  cfg.bind = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  cfg.transport = transport_config_from_env();
  return *bind_quic_endpoint(std::move(ex), std::move(cfg));
}

inline auto loopback_quic_endpoint(Pool& pool, std::vector<std::string> alpns) {
  return loopback_quic_endpoint(pool.io.get_executor(), std::move(alpns));
}

}  // namespace holvan::benchkit
