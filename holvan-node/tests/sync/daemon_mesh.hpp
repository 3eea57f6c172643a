// Daemons on one memory network for in-process sync tests: each with its
// home, Hub, endpoint, a router serving the sync protocol and the run's
// teammate watchers on a shared manual clock, and the node log kept.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "approve/review_hooks.hpp"
#include "review_counts.hpp"
#include "apps/app_tasks.hpp"
#include "async_test_util.hpp"
#include "log_lines.hpp"
#include "media/media_request.hpp"
#include "node/hub.hpp"
#include "node_fixture.hpp"
#include "peer/memory_endpoint.hpp"
#include "sync/frames.hpp"
#include "sync/run_parts.hpp"
#include "sync/server.hpp"
#include "sync/watcher.hpp"

namespace holvan::nodetest {

inline SecretKey secret_of(const SigningKey& key) { return SecretKey::from_seed(key.secret()); }

// How a watcher's retry line for `device` in `project` begins.
inline std::string retry_prefix(std::string_view device, const Project& project) {
  return "[holvand] " + std::string(device.substr(0, 8)) + " on " + project.id().short_hex() + ": ";
}

struct Daemon {
  NodeHome home;
  std::shared_ptr<Hub> hub;
  std::shared_ptr<PeerEndpoint> endpoint;
  std::shared_ptr<Router> router;
  std::shared_ptr<ReviewHookCounts> review = std::make_shared<ReviewHookCounts>();

  Daemon(uint8_t device, testkit::ClaimSpec spec) : home(device, std::move(spec)) {}
  std::string device() const { return home.key.public_key().hex(); }
  std::shared_ptr<Project> project() const { return registered_projects(*hub).at(0); }
};

// Serves the sync protocol and starts the run's teammate watchers; the server
// takes `server` and the watchers `env` (the clock and the rest filled in here).
inline void start_daemon(Daemon& d, Runtime& rt, MemoryNetwork& net, ManualTaskClock& clock, PeerAdmission& admission,
                         SyncServerEnv server = {}, WatchEnv env = {}) {
  d.endpoint = net.bind(secret_of(d.home.key), {std::string(kSyncAlpn)});
  d.hub->endpoint.set(d.endpoint);
  server.clock = &clock;
  server.admission = &admission;
  if (!server.serve_media) server.serve_media = answer_media_request;
  d.router = Router::create(d.endpoint);
  d.router->accept(std::string(kSyncAlpn), sync_protocol_handler(d.hub, server));
  d.router->spawn();
  env.clock = &clock;
  env.blocking = &rt.blocking_pool();
  env.review = counted_review_hooks(d.review);
  AppTaskParts parts;
  parts.watch_teammate_task = make_watch_teammate_task(std::move(env));
  install_app_tasks(*d.hub, rt.executor(), rt.blocking_pool(), std::move(parts));
}

// Ends every watcher of the daemons: a wake-up given while a watcher is
// between two waits is not kept, and the pause it then takes runs on the
// manual clock, so wake them and move the clock until all have ended. Then
// shuts each router down and waits for its handlers: a session still running
// when the runtime stops stays parked, holding its Hub.
inline bool end_watchers(const std::vector<Daemon*>& daemons, ManualTaskClock& clock) {
  bool all = true;
  for (Daemon* d : daemons) {
    if (!d->hub) continue;
    for (const auto& p : registered_projects(*d->hub)) p->left = true;
    auto ended = [&] {
      for (const auto& p : registered_projects(*d->hub)) {
        if (p->watched.get().empty()) continue;
        p->watch_restarts.with([](auto& map) {
          for (auto& [id, n] : map) n->wake_waiting();
        });
        clock.advance(kLongestWatchPauseS * 1000);
        return false;
      }
      return true;
    };
    all = holvan::testing::eventually(ended, std::chrono::seconds(20)) && all;
    if (d->router) {
      auto stopped = asio::co_spawn(d->router->endpoint()->get_executor(), d->router->shutdown_and_wait(20000),
                                    asio::use_future);
      all = stopped.wait_for(std::chrono::seconds(30)) == std::future_status::ready && stopped.get() && all;
      // The wait gives up on a session that did not end: that is a fault here.
      all = d->router->handlers_running() == 0 && all;
    }
  }
  return all;
}

}  // namespace holvan::nodetest
