// The peer endpoint: devices reach each other by their Ed25519 public key,
// both ends proven by the handshake; each connection carries one protocol
// identifier and the router hands accepted connections to that protocol's
// handler. Backends: QUIC over UDP (quic_endpoint.hpp) and an in-memory
// network for tests (memory_endpoint.hpp). Also the settings read from the
// environment (`HOLVAN_CC`, `HOLVAN_RELAY_URL`).
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstring>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "peer/device_key.hpp"
#include "error.hpp"
#include "object_id.hpp"
#include "runtime/runtime.hpp"

namespace holvan {

// Where a peer may be found: its id and the direct addresses known for it
// (may be empty: then the endpoint's address lookup is asked).
struct PeerAddr {
  DeviceId id;
  std::vector<asio::ip::udp::endpoint> direct;
};

using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline no_deadline = Deadline::max();
inline Deadline deadline_in(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

// How a connection ended.
struct CloseInfo {
  enum class Kind {
    application,  // an application close code and reason (either side)
    transport,    // a protocol error, a failed handshake
    idle,         // nothing heard within the idle time-out
    reset,        // a stateless reset from the peer
    local,        // this endpoint shut down
  };
  Kind kind = Kind::local;
  bool by_peer = false;
  uint64_t code = 0;
  std::string reason;
  // One line for error messages.
  std::string describe() const;
};

// Buffers a writer hands to a stream come back here once the stream is done
// with them, to be filled again without a new allocation (fresh pages of a
// large buffer cost a fault each). A writer that wants to know when the
// peer has its bytes overrides give_back: buffers come back in the order
// they were written, and one the peer never got does not come back.
class BufferPool {
 public:
  explicit BufferPool(size_t keep) : keep_(keep) {}
  virtual ~BufferPool() = default;
  // An empty buffer, keeping the capacity of one that came back.
  Bytes take() {
    std::lock_guard l(mu_);
    if (free_.empty()) return {};
    Bytes b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  virtual void give_back(Bytes b) {
    b.clear();
    std::lock_guard l(mu_);
    if (free_.size() < keep_) free_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;
  std::vector<Bytes> free_;
  size_t keep_;
};

// One bidirectional stream. Operations of one stream must not overlap in
// the same direction (one reader and one writer at a time).
class PeerStream {
 public:
  virtual ~PeerStream() = default;
  // Fails at the end of the stream before `out` is full, on a reset or a
  // lost connection, or with "timed out" at the deadline.
  virtual asio::awaitable<Result<void>> read_exact(std::span<uint8_t> out, Deadline deadline = no_deadline) = 0;
  // Up to out.size() bytes; 0 means the peer finished the stream.
  virtual asio::awaitable<Result<size_t>> read_some(std::span<uint8_t> out, Deadline deadline = no_deadline) = 0;
  virtual asio::awaitable<Result<void>> write_all(BytesView data, Deadline deadline = no_deadline) = 0;
  // write_all of a buffer the stream may keep instead of copying; it goes to
  // `pool` (when given) once the stream no longer needs it.
  virtual asio::awaitable<Result<void>> write_owned(Bytes data, std::shared_ptr<BufferPool> pool,
                                                    Deadline deadline = no_deadline) {
    auto r = co_await write_all(data, deadline);
    if (pool) pool->give_back(std::move(data));
    co_return r;
  }
  // Ends the send direction after what was written.
  virtual asio::awaitable<Result<void>> finish() = 0;
  // Completes when the peer has taken everything sent (after finish), or has
  // stopped the stream, or the connection ended; fails only at the deadline.
  virtual asio::awaitable<Result<void>> stopped(Deadline deadline = no_deadline) = 0;
  // Stops reading: the peer's writes fail with the code.
  virtual void stop(uint64_t code) = 0;
};

// One authenticated connection to a peer, for one protocol identifier.
// Dropping every handle (and every stream of it) closes it with code 0.
class PeerConnection {
 public:
  virtual ~PeerConnection() = default;
  // The peer's device id, proven by the handshake.
  virtual const DeviceId& remote_id() const = 0;
  virtual const std::string& alpn() const = 0;
  virtual bool is_dialer() const = 0;
  // True when the packets travel through the relay server.
  virtual bool relayed() const { return false; }
  // The peer's socket as far as this connection can tell: on a direct path
  // its UDP port (one socket per running endpoint, and a later run bound to
  // the same port resets the connections of the one before), on the memory
  // network its endpoint. None through the relay, or where it cannot tell.
  virtual std::optional<std::string> peer_socket() const { return std::nullopt; }
  virtual asio::awaitable<Result<std::shared_ptr<PeerStream>>> open_bi() = 0;
  virtual asio::awaitable<Result<std::shared_ptr<PeerStream>>> accept_bi(Deadline deadline = no_deadline) = 0;
  // Closes with an application code and reason (at most 1024 bytes are sent);
  // returns at once, the close is sent in the background.
  virtual void close(uint64_t code, std::string_view reason) = 0;
  // Waits until the connection has ended and tells how.
  virtual asio::awaitable<CloseInfo> closed() = 0;
  // How it ended, or nothing while it is open.
  virtual std::optional<CloseInfo> close_info() const = 0;
};

// How this endpoint can be found, and how it last reached each peer.
struct ReachReport {
  bool local_lookup = false;
  struct Relay {
    std::string url;
    bool registered = false;
  };
  std::vector<Relay> relays;
  struct Path {
    bool relayed = false;
    std::chrono::milliseconds rtt{0};
    std::chrono::system_clock::time_point when;
  };
  std::map<DeviceId, Path> peers;
  // Ports a router forwards to this endpoint.
  struct Mapped {
    std::string protocol;  // "nat-pmp" or "upnp"
    asio::ip::udp::endpoint external;
    std::string gateway;
    std::chrono::system_clock::time_point expires;
  };
  std::vector<Mapped> mapped_ports;
};

class PeerEndpoint {
 public:
  virtual ~PeerEndpoint() = default;
  virtual const DeviceId& id() const = 0;
  virtual asio::any_io_executor get_executor() const = 0;
  // Dials the peer for one protocol identifier. The connection is returned
  // once the handshake proved that the peer holds the key of `peer.id`.
  virtual asio::awaitable<Result<std::shared_ptr<PeerConnection>>> connect(
      PeerAddr peer, std::string alpn, Deadline deadline) = 0;
  asio::awaitable<Result<std::shared_ptr<PeerConnection>>> connect(DeviceId peer, std::string alpn,
                                                                  Deadline deadline);
  // The next accepted connection (handshake complete), or a failure once the
  // endpoint is shut down.
  virtual asio::awaitable<Result<std::shared_ptr<PeerConnection>>> accept() = 0;
  // Completes with true once the endpoint reached its relay server, false at
  // the deadline (and at once when no relay is configured).
  virtual asio::awaitable<bool> online(Deadline deadline) = 0;
  // The addresses this endpoint can be dialed at directly.
  virtual std::vector<asio::ip::udp::endpoint> local_addrs() const = 0;
  PeerAddr addr() const { return PeerAddr{id(), local_addrs()}; }
  // Closes every connection (code 0) and stops; pending accepts fail.
  virtual void shutdown() = 0;
  // After shutdown(): completes once what the endpoint releases outside this
  // process (a router's port mapping) is released, or at the deadline.
  virtual asio::awaitable<void> stopped(Deadline deadline);
  // Safe from any thread; an endpoint without relays or lookup reports nothing.
  virtual ReachReport reach() const { return {}; }
};

// Handles the accepted connections of one protocol identifier.
class ProtocolHandler {
 public:
  virtual ~ProtocolHandler() = default;
  virtual asio::awaitable<void> accept(std::shared_ptr<PeerConnection> conn) = 0;
};

// A handler made from a function.
std::shared_ptr<ProtocolHandler> make_handler(
    std::function<asio::awaitable<void>(std::shared_ptr<PeerConnection>)> fn);

// Runs the accept loop of an endpoint and starts, for each connection, its
// protocol's handler as a task of its own.
class Router : public std::enable_shared_from_this<Router> {
 public:
  static std::shared_ptr<Router> create(std::shared_ptr<PeerEndpoint> endpoint);
  // Registers before spawn().
  Router& accept(std::string alpn, std::shared_ptr<ProtocolHandler> handler);
  void spawn();
  // Stops accepting and shuts the endpoint down.
  void shutdown();
  // Shuts down, then waits until the accept loop has ended and, for up to
  // `handlers_ms`, until the handlers it started have ended (the shutdown
  // closed their connections); fails when the loop ended by an exception.
  // Does nothing more once all that has ended.
  asio::awaitable<Result<>> shutdown_and_wait(uint64_t handlers_ms = 2000);
  // Handlers started and not yet ended.
  size_t handlers_running();
  const std::shared_ptr<PeerEndpoint>& endpoint() const { return endpoint_; }

 private:
  explicit Router(std::shared_ptr<PeerEndpoint> endpoint) : endpoint_(std::move(endpoint)) {}
  asio::awaitable<void> run();
  void loop_ended(std::exception_ptr error);
  void handler_ended();
  std::shared_ptr<PeerEndpoint> endpoint_;
  std::map<std::string, std::shared_ptr<ProtocolHandler>, std::less<>> handlers_;
  std::mutex ended_mu_;
  bool spawned_ = false;
  bool ended_ = false;
  size_t handling_ = 0;  // handlers started and not yet ended
  std::exception_ptr error_;
  Notifier ended_signal_;
};

// Transport settings of the QUIC layer.
enum class CongestionControl { cubic, reno, bbr, bbr2 };
struct TransportConfig {
  CongestionControl cc = CongestionControl::cubic;
  std::chrono::milliseconds idle_timeout{30000};
  // PINGs after this much quiet, so that a vanished peer is noticed by the
  // idle time-out while a live one never idles out.
  std::chrono::milliseconds keep_alive{5000};
  std::chrono::milliseconds handshake_timeout{10000};
  std::chrono::milliseconds initial_rtt{10};
  uint64_t max_stream_window = 16u << 20;
  uint64_t max_window = 24u << 20;
};

// Nothing when `HOLVAN_CC` is exactly "default" (the endpoint keeps its own
// settings); otherwise the default settings with BBRv2 (the newest BBR the
// QUIC library offers).
std::optional<TransportConfig> transport_config_from_env();
std::optional<TransportConfig> transport_config_from_value(const char* value);

// A relay server's URL: "udp://HOST:PORT", HOST an IPv4 literal, a
// bracketed IPv6 literal, "localhost" (127.0.0.1) or a host name, which the
// endpoint resolves when it starts and again when the relay stops answering.
struct RelayUrl {
  std::string text;
  // The literal's address; for a host name only the port is set.
  asio::ip::udp::endpoint address;
  // The host name to resolve; empty when the URL holds an address.
  std::string host = {};
};
Result<RelayUrl> parse_relay_url(std::string_view text);
// Relay URLs separated by commas or white space: at least one, at most
// `kMaxRelays`, a repeated one counted once.
inline constexpr size_t kMaxRelays = 8;
Result<std::vector<RelayUrl>> parse_relay_list(std::string_view text);
// Nothing when `HOLVAN_RELAY_URL` is unset or not valid UTF-8; the error
// "HOLVAN_RELAY_URL" (caused by the parser's) when it does not parse.
Result<std::vector<RelayUrl>> relay_urls_from_env();
Result<std::vector<RelayUrl>> relay_urls_from_value(const char* value);

bool is_valid_utf8(std::string_view text);

}  // namespace holvan
