// Starting the networked side of a signed-in run: the peer endpoint under
// the device's own key, the media side, the router for the sync protocol
// and the blob protocol, and per open project its teammate watchers and app
// tasks.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "blobs/blob_protocol.hpp"
#include "node/hub.hpp"
#include "peer/peer_endpoint.hpp"
#include "peer/quic_endpoint.hpp"
#include "runtime/runtime.hpp"

namespace holvan {

inline constexpr std::string_view kSyncAlpn = "holvan/sync/1";

// What start_node starts that other parts own.
struct NodeParts {
  // The handler of "holvan/sync/1". Nothing: the protocol is not offered.
  std::shared_ptr<ProtocolHandler> sync;
  // Starts watching one teammate of a project; called for every id of the
  // project's peers.json in ascending order (it passes over this device's
  // own id itself). Required: without it start_node fails.
  std::function<void(const std::shared_ptr<Project>&, const std::string& device)> watch_teammate;
  // Starts a project's app tasks. Required: without it start_node fails.
  std::function<void(const std::shared_ptr<Project>&)> start_app_tasks;
  // Starts the media server on the run's executor and gives the blob
  // protocol's end of its events. Required: without it start_node fails.
  std::function<std::shared_ptr<ProviderEventSender>(std::shared_ptr<Hub>, asio::any_io_executor)> media_server;
  // Binds the endpoint; nothing: QUIC on every address, a free port.
  std::function<Result<std::shared_ptr<PeerEndpoint>>(QuicEndpointConfig)> bind;
  // Bound of the wait for the endpoint to come online.
  std::chrono::milliseconds online_wait{10000};
  // Told the group bytes the blob protocol sent (`BlobProtocolOptions`), so
  // that a benchmark can tell what a killed fetch made it send again.
  std::function<void(uint64_t group_bytes)> blob_group_bytes_sent;
};

// Brings the node up once per run (see the file comment) and returns the
// running router. Fails only before anything is put into the hub: a
// required part not given, a HOLVAN_RELAY_URL that does not parse
// ("HOLVAN_RELAY_URL"), an endpoint that cannot bind, a media side that
// cannot start (the endpoint is then shut down). With the test switch HOLVAN_TEST_BLOCK_DIRECT=1 the endpoint
// reaches teammates only through the relay, and the log says so.
Task<Result<std::shared_ptr<Router>>> start_node(std::shared_ptr<Hub> hub, Runtime& runtime, NodeParts parts = {});

}  // namespace holvan
