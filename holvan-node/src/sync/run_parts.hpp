// What a signed-in run starts of the sync protocol: the handler of its
// connections and the teammate watchers, put in the node's parts and in the
// run's app tasks.
#pragma once

#include <functional>
#include <memory>

#include "apps/app_tasks.hpp"
#include "approve/review_hooks.hpp"
#include "node/hub.hpp"
#include "node/node_start.hpp"
#include "runtime/runtime.hpp"
#include "sync/server.hpp"

namespace holvan {

// Serves "holvan/sync/1"; holds the Hub weakly.
std::shared_ptr<ProtocolHandler> sync_protocol_handler(const std::shared_ptr<Hub>& hub, SyncServerEnv env = {});

// What the layers above hand the run's sync parts.
struct SyncRunHooks {
  ReviewHooks review;  // empty: the run's own (`run_review_hooks`)
  NewcomerAdmission admit_newcomer;
  MediaRequestAnswer serve_media;  // required
  SpawnFootageWorker spawn_footage_worker;  // empty: a Cadra footage fetch is refused
  SpawnPreviewsWorker spawn_previews_worker;  // empty: no media worker runs
  AskForTiles ask_for_tiles;  // empty: an Imara window's tiles all come raw
  // Whether this account is still on a project, asked of the service (empty: never asked).
  std::function<Task<>(std::shared_ptr<Hub>, std::shared_ptr<Project>)> check_own_standing;
};

// node_parts_for_run with the sync protocol and the real teammate watchers.
NodeParts sync_node_parts(const std::shared_ptr<Hub>& hub, Runtime& runtime, SyncRunHooks hooks = {});

}  // namespace holvan
