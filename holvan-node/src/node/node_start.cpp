/*
 * Builds the networked node step by step: settings, endpoint, media, router, then the work of each
 * project. Failures are returned only up to the opening of the media side; after that, start-up
 * runs to the end and problems are logged or passed over. The hub is filled along the way, so that
 * what starts later can find the media service, the endpoint and the later-work executors in it.
 */
#include "node/node_start.hpp"

#include "node/folder_files.hpp"
#include "node/media_service.hpp"
#include "node/sync_sets.hpp"
#include "runtime/log.hpp"

namespace holvan {

Task<Result<std::shared_ptr<Router>>> start_node(std::shared_ptr<Hub> hub, Runtime& runtime, NodeParts parts) {
  // The required parts are checked before anything is bound or opened, so these failures leave
  // nothing to undo.
  if (!parts.media_server) co_return fail("the node was started without a media server");
  if (!parts.watch_teammate) co_return fail("the node was started without teammate watchers");
  if (!parts.start_app_tasks) co_return fail("the node was started without app tasks");
  QuicEndpointConfig cfg;
  cfg.secret_key = SecretKey::from_seed(hub->identity.key.secret());
  cfg.alpns = {std::string(kSyncAlpn), std::string(kBlobAlpn)};
  cfg.transport = transport_config_from_env();
  auto relays = relay_urls_from_env();
  if (!relays) co_return std::unexpected(std::move(relays).error());
  cfg.relays = std::move(*relays);
  cfg.address_book = hub->identity.home / "addresses.json";
  if (local_lookup_from_value(std::getenv(kLocalLookupVariable))) cfg.local_lookup = LocalLookupConfig{};
  if (port_mapping_from_value(std::getenv(kPortMappingVariable))) cfg.port_mapping = PortMappingConfig{};
  if (direct_blocked_from_env()) {
    cfg.hooks = std::make_shared<QuicTestHooks>();
    cfg.hooks->block_direct = true;
    node_log("test switch: direct peer paths are blocked; teammates are reached through the relay");
  }
  auto bound = parts.bind ? parts.bind(std::move(cfg)) : bind_quic_endpoint(runtime.executor(), std::move(cfg));
  if (!bound) co_return std::unexpected(std::move(bound).error());
  std::shared_ptr<PeerEndpoint> endpoint = std::move(*bound);

  const std::filesystem::path home = hub->identity.home;
  auto open_media = [&home]() { return start_media(home); };
  auto media = open_media();
  if (!media) {
    // The endpoint is already bound here, so it has to be shut down before the error is returned.
    endpoint->shutdown();
    co_return std::unexpected(std::move(media).error());
  }
  // Set before the media server starts, since that is handed the hub and not the service itself.
  hub->media.set(*media);
  const std::shared_ptr<MediaService> service = *hub->media.get();

  auto events = parts.media_server(hub, runtime.executor());
  BlobProtocolOptions blob_opts;
  blob_opts.blocking = runtime.blocking_pool().get_executor();
  blob_opts.group_bytes_sent = std::move(parts.blob_group_bytes_sent);
  auto router = Router::create(endpoint);
  if (parts.sync) router->accept(std::string(kSyncAlpn), parts.sync);
  router->accept(std::string(kBlobAlpn), make_blob_protocol_handler(service->store, std::move(events), blob_opts));
  router->spawn();

  // Whether it came online or not, start-up goes on.
  (void)co_await endpoint->online(deadline_in(parts.online_wait));
  hub->endpoint.set(endpoint);
  auto later = std::make_shared<LaterWork>();
  later->clock = &SystemTaskClock::instance();
  later->io = runtime.executor();
  later->blocking = &runtime.blocking_pool();
  use_later_work(*hub, std::move(later));

  for (const auto& project : registered_projects(*hub)) {
    // Attached before this project's watchers and app tasks start, so that they find the service
    // in place.
    attach_node_service(*project, service);
    auto read = read_peers_strict(*project);
    if (!read) node_log(read.error().joined() + "; no teammate of this project is watched until one is added again");
    // An unreadable peers file counts as an empty set: no watcher starts, but the project's app
    // tasks still do, and the other projects are not affected.
    const std::set<std::string> peers = read ? std::move(*read) : std::set<std::string>{};
    for (const auto& device : peers) parts.watch_teammate(project, device);
    parts.start_app_tasks(project);
  }
  co_return router;
}

}  // namespace holvan
