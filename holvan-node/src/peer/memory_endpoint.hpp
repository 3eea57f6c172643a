// An in-memory peer network for tests: endpoints dial each other by device
// id, and links between two devices can be made silent, dropped or slow.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "peer/peer_endpoint.hpp"

namespace holvan {

struct MemoryNetworkState;

enum class LinkMode {
  up,
  silent,   // nothing passes; connections end as idle after the idle time-out
  dropped,  // open connections end at once as lost; dials go unanswered
};

class MemoryNetwork {
 public:
  explicit MemoryNetwork(asio::any_io_executor ex, std::chrono::milliseconds idle_timeout = std::chrono::seconds(30));
  ~MemoryNetwork();
  MemoryNetwork(const MemoryNetwork&) = delete;
  MemoryNetwork& operator=(const MemoryNetwork&) = delete;

  // A new endpoint on this network. A key bound again is dialled at the new
  // endpoint from then on, while the old one keeps its connections: a run
  // that died without a word, its connections silent.
  std::shared_ptr<PeerEndpoint> bind(const SecretKey& key, std::vector<std::string> alpns);
  // Applies to both directions between a and b; `delay` holds every write back.
  void set_link(const DeviceId& a, const DeviceId& b, LinkMode mode,
                std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // What a daemon that started again does to the connections its old run
  // had with `peer`: each ends, on `peer`'s side as a stateless reset.
  void reset_connections(const DeviceId& restarted, const DeviceId& peer);

 private:
  std::shared_ptr<MemoryNetworkState> state_;
};

}  // namespace holvan
