// The peer endpoint over QUIC: UDP under Asio, ngtcp2 with GnuTLS, TLS 1.3
// raw Ed25519 public keys proven on both sides, the protocol identifier in
// ALPN. With a relay server it registers there, publishes its signed
// addresses, looks peers up and relays packets when no direct path answers;
// with several relays it registers with each and a lookup asks them all.
// Its files (quic_*.cpp, over quic_impl.hpp) are the only ones that touch
// ngtcp2 and GnuTLS.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "peer/peer_endpoint.hpp"
#include "peer/port_mapping.hpp"

namespace holvan {

// Faults a test injects into a running endpoint.
struct QuicTestHooks {
  // Every datagram in or out is dropped (a vanished peer).
  std::atomic<bool> drop_all{false};
  // Incoming datagrams are dropped (a peer that stopped answering).
  std::atomic<bool> drop_incoming{false};
  // Outgoing datagrams to this port are dropped (a blocked direct path).
  std::atomic<uint16_t> block_port{0};
  // Every datagram to or from an address other than the relay's is dropped:
  // peers are reached only through the relay.
  std::atomic<bool> block_direct{false};
  // Sees every datagram the endpoint sends, before the faults above drop
  // any. Set before binding; called on the endpoint's executor.
  std::function<void(BytesView, const asio::ip::udp::endpoint&)> on_send;
};

// Local address lookup: announcements to the local network (see local_lookup.hpp).
struct LocalLookupConfig {
  uint16_t port = 47171;
  std::chrono::milliseconds interval{2000};
  // A dial of a device with no known address waits this long for its announcement.
  std::chrono::milliseconds dial_wait{3000};
};

// `HOLVAN_LOCAL_LOOKUP` exactly "off" turns local lookup off; anything else keeps it on.
inline constexpr const char* kLocalLookupVariable = "HOLVAN_LOCAL_LOOKUP";
bool local_lookup_from_value(const char* value);

struct QuicEndpointConfig {
  SecretKey secret_key;
  // Accepted protocol identifiers; a dial for another one is refused.
  std::vector<std::string> alpns;
  // Nothing keeps the QUIC layer's own settings (its default congestion control).
  std::optional<TransportConfig> transport;
  // The relay servers: `relay` first, then `relays`.
  std::optional<RelayUrl> relay;
  std::vector<RelayUrl> relays;
  // None: no local lookup (the daemon turns it on).
  std::optional<LocalLookupConfig> local_lookup;
  // None: no port is asked of the router (the daemon turns it on). The
  // mapped address joins the addresses published to the relays.
  std::optional<PortMappingConfig> port_mapping;
  // The file that keeps other devices' signed direct addresses across runs;
  // none: they are kept in memory only.
  std::filesystem::path address_book;
  // Test only: resolves a relay's host name in place of the system resolver.
  std::function<std::vector<asio::ip::address>(const std::string& host)> resolve;
  asio::ip::udp::endpoint bind{asio::ip::address_v4::any(), 0};
  // Incoming connections still in their handshake; more are dropped. Once
  // half are taken, a new one must first answer a Retry from its address.
  size_t max_handshaking = 64;
  // Connections of any state; an Initial beyond it is dropped.
  size_t max_connections = 4096;
  // How long each direct address gets before the next one or the relay.
  std::chrono::milliseconds direct_timeout{1500};
  // A relayed connection tries the peer's direct addresses this often.
  std::chrono::milliseconds direct_retry{10000};
  // ...and four times a second for this long after it starts and after a network change.
  std::chrono::milliseconds punch_for{15000};
  // Registration with the relay is renewed this often.
  std::chrono::milliseconds relay_refresh{10000};
  // Connections of these identifiers are kept one per peer: a dial reuses a
  // live one, and crossing dials settle on the one dialed by the lower id.
  std::vector<std::string> single_connection_alpns;
  // Test only: the public key presented in the handshake instead of our own.
  std::optional<DeviceId> present_key;
  std::shared_ptr<QuicTestHooks> hooks;
};

// The test switch of real-process tests: `HOLVAN_TEST_BLOCK_DIRECT` set to
// exactly "1" makes the daemon's endpoint block every direct path
// (QuicTestHooks::block_direct), so that teammates meet through the relay.
inline constexpr const char* kBlockDirectVariable = "HOLVAN_TEST_BLOCK_DIRECT";
bool direct_blocked_from_value(const char* value);
bool direct_blocked_from_env();

// Binds the UDP socket and starts the endpoint; its tasks run on `ex`.
Result<std::shared_ptr<PeerEndpoint>> bind_quic_endpoint(asio::any_io_executor ex, QuicEndpointConfig config);

// Counters of one endpoint (tests and benchmarks).
struct QuicEndpointStats {
  size_t connections = 0;  // live connection objects known to the endpoint
  size_t handshaking = 0;
  uint64_t stateless_resets_sent = 0;
  uint64_t relayed_packets_sent = 0;
  uint64_t retries_sent = 0;
  // UDP payload bytes of every datagram written to and read from the socket
  // (peers and relay alike; datagrams the test hooks drop are not counted).
  uint64_t udp_bytes_sent = 0;
  uint64_t udp_bytes_received = 0;
  uint64_t announcements_sent = 0;  // one per interface and family
};
QuicEndpointStats quic_endpoint_stats(const PeerEndpoint& endpoint);

// Hands `buffer` to the endpoint as its socket would: `segment`-byte
// datagrams coalesced by GRO (0: one datagram), all from `from`. Runs on the
// endpoint's executor. Lets the fuzzer feed datagrams without a socket.
void quic_endpoint_receive(const PeerEndpoint& endpoint, BytesView buffer, size_t segment,
                           const asio::ip::udp::endpoint& from);

}  // namespace holvan
