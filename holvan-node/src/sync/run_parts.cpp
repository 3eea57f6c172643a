/*
 * Wires the sync protocol into a run: it wraps accept_peer in a connection handler and moves the
 * caller's hooks into the settings of the watchers, the app tasks and the server. sync_node_parts
 * hands the app task parts to node_parts_for_run first, then sets the sync handler on the node it
 * gets back. Watchers and server hold plain pointers to the runtime's blocking pool, so the
 * runtime must outlive both.
 */
#include "sync/run_parts.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdlib>

#include "apps/app_tasks.hpp"
#include "peer/quic_endpoint.hpp"
#include "sync/watcher.hpp"

namespace holvan {

std::shared_ptr<ProtocolHandler> sync_protocol_handler(const std::shared_ptr<Hub>& hub, SyncServerEnv env) {
  if (!env.serve_media) {
    node_log("the sync protocol is served without an answer to \"media\"");
    std::abort();
  }
  // A shared pointer captured here would keep the Hub alive as long as the handler.
  std::weak_ptr<Hub> weak = hub;
  // A connection that came through the relay says so: a teammate who can
  // only be reached that way is worth knowing about. Under the test switch
  // that blocks direct paths, a direct one says so too.
  const bool tell_path = direct_blocked_from_env();
  return make_handler([weak, env, tell_path](std::shared_ptr<PeerConnection> conn) -> asio::awaitable<void> {
    if (tell_path || conn->relayed())
      node_log(std::string(tell_path ? "test switch: " : "") + "sync connection from " +
               conn->remote_id().hex().substr(0, 8) +
               (conn->relayed() ? " came through the relay" : " came directly"));
    // Taken per connection, so the Hub lasts through the whole session; once it is gone, a new
    // connection is closed with code 0.
    std::shared_ptr<Hub> held = weak.lock();
    if (!held) {
      conn->close(0, "");
      co_return;
    }
    co_await accept_peer(std::move(held), std::move(conn), env);
  });
}

NodeParts sync_node_parts(const std::shared_ptr<Hub>& hub, Runtime& runtime, SyncRunHooks hooks) {
  WatchEnv watch;
  watch.blocking = &runtime.blocking_pool();
  // Either of these two hooks is enough to take the caller's whole set; the run's own never fill
  // its gaps.
  watch.review = hooks.review.emit_review_event || hooks.review.follow_main ? std::move(hooks.review)
                                                                           : run_review_hooks(watch.bring_in);
  watch.check_own_standing = std::move(hooks.check_own_standing);
  AppTaskParts parts;
  parts.watch_teammate_task = make_watch_teammate_task(std::move(watch));
  parts.spawn_footage_worker = std::move(hooks.spawn_footage_worker);
  parts.spawn_previews_worker = std::move(hooks.spawn_previews_worker);
  parts.ask_for_tiles = std::move(hooks.ask_for_tiles);
  parts.app_watch = run_app_watch_hooks();
  NodeParts node = node_parts_for_run(hub, runtime, std::move(parts));
  SyncServerEnv server;
  server.blocking = &runtime.blocking_pool();
  server.admit_newcomer = std::move(hooks.admit_newcomer);
  server.serve_media = std::move(hooks.serve_media);
  server.originals = original_questions_from_env();
  // An unset variable reads as answered, so getenv below cannot give null here.
  if (server.originals != OriginalQuestions::answered)
    node_log(std::string("test switch: teammates' questions for originals are met as ") + kOriginalsVariable + "=" +
             std::getenv(kOriginalsVariable) + " says");
  node.sync = sync_protocol_handler(hub, std::move(server));
  return node;
}

}  // namespace holvan
