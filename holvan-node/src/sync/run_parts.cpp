#include "sync/run_parts.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "apps/app_tasks.hpp"
#include "sync/watcher.hpp"

namespace holvan {

std::shared_ptr<ProtocolHandler> sync_protocol_handler(const std::shared_ptr<Hub>& hub, SyncServerEnv env) {
  std::weak_ptr<Hub> weak = hub;
  return make_handler([weak, env](std::shared_ptr<PeerConnection> conn) -> asio::awaitable<void> {
    std::shared_ptr<Hub> held = weak.lock();
    if (!held) {
      conn->close(0, "");
      co_return;
    }
    co_await accept_peer(std::move(held), std::move(conn), env);
  });
}

NodeParts sync_node_parts(const std::shared_ptr<Hub>& hub, Runtime& runtime) {
  WatchEnv watch;
  watch.blocking = &runtime.blocking_pool();
  watch.review = review_hooks_not_built();
  AppTaskParts parts;
  parts.watch_teammate_task = make_watch_teammate_task(std::move(watch));
  NodeParts node = node_parts_for_run(hub, runtime, std::move(parts));
  node.sync = sync_protocol_handler(hub);
  return node;
}

}  // namespace holvan
