// Port mapping: asks the router in front of this computer to forward a UDP
// port to the endpoint's socket, so that teammates outside the NAT can dial
// it directly. NAT-PMP to the default gateway first (one unicast datagram),
// then UPnP IGD (SSDP discovery, then SOAP). The mapping is renewed before its
// lease ends and deleted at stop. The library calls block, so a thread of the
// mapper's own makes them, each bounded; nothing of it runs on the endpoint's
// strand. No router answering is not an error: one log line says so.
#pragma once

#include <asio/ip/udp.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "error.hpp"

namespace holvan {

// One mapping a router granted.
struct MappedPort {
  std::string protocol;  // "nat-pmp" or "upnp"
  asio::ip::udp::endpoint external;
  uint16_t internal_port = 0;
  std::string gateway;  // the router's address as the backend found it
  std::chrono::seconds lifetime{0};
  std::chrono::system_clock::time_point expires;
};

// One way to ask a router. Calls block, each bounded in time, and give up
// early once `stop` is requested.
class PortMappingBackend {
 public:
  virtual ~PortMappingBackend() = default;
  // A UDP mapping of `internal_port`, preferring `external_hint` (0: the same
  // port); fails when no router of this kind answers or it refuses.
  virtual Result<MappedPort> map(uint16_t internal_port, uint16_t external_hint, std::chrono::seconds lifetime,
                                 std::stop_token stop) = 0;
  // Deletes a mapping this backend made.
  virtual Result<void> unmap(const MappedPort& mapping) = 0;
};

// NAT-PMP (libnatpmp) to the default gateway; `timeout` bounds each request
// with its retries.
std::unique_ptr<PortMappingBackend> make_natpmp_backend(std::chrono::milliseconds timeout);
// UPnP IGD (libminiupnpc): SSDP discovery waits `timeout`.
std::unique_ptr<PortMappingBackend> make_upnp_backend(std::chrono::milliseconds timeout);

struct PortMappingConfig {
  // What is asked; a router may grant less.
  std::chrono::seconds lifetime{7200};
  // Asked again this long after no router answered.
  std::chrono::milliseconds retry{300000};
  // Tried in order, the first that answers is kept; nothing: NAT-PMP, then UPnP IGD.
  std::function<std::vector<std::unique_ptr<PortMappingBackend>>()> backends;
  // One line for the log (nothing: the node's log).
  std::function<void(const std::string&)> log;
};

// `HOLVAN_PORT_MAPPING` exactly "off" turns port mapping off; anything else keeps it on.
inline constexpr const char* kPortMappingVariable = "HOLVAN_PORT_MAPPING";
bool port_mapping_from_value(const char* value);

// Keeps one mapping of a UDP port for as long as it runs.
class PortMapper {
 public:
  explicit PortMapper(PortMappingConfig config);
  ~PortMapper();  // stops (and so deletes the mapping) and joins
  PortMapper(const PortMapper&) = delete;
  PortMapper& operator=(const PortMapper&) = delete;

  // Starts the thread for `internal_port`; `changed` is called from it each
  // time the mapping appears, is renewed, moves or goes.
  void start(uint16_t internal_port, std::function<void()> changed);
  // The computer's addresses changed: the mapping is asked again now (and
  // given up at once when its router no longer answers). Returns at once.
  void refresh();
  // Asks the thread to delete the mapping and end; returns at once.
  void request_stop();
  // True once the thread has ended (or never started).
  bool done() const;
  // The mapping held now, if any. Safe from any thread.
  std::optional<MappedPort> current() const;

 private:
  void run(std::stop_token stop, uint16_t internal_port);
  void set(std::optional<MappedPort> m);
  // Waits up to `d` or until a refresh; false when a stop was asked.
  bool pause(std::stop_token& stop, std::chrono::milliseconds d);
  bool take_refresh();

  PortMappingConfig cfg_;
  std::function<void()> changed_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<MappedPort> current_;
  bool refresh_ = false;
  bool done_ = true;
  std::jthread thread_;
};

}  // namespace holvan
