/*
 * Builds the parts of a run with sharing switched on: it installs the sharing environment in the
 * Hub, fills the hooks through which the sync code calls back into sharing and media, and adds the
 * media server to the parts sync_node_parts returns.
 */
#include "share/run_parts.hpp"

#include "approve/review_hooks.hpp"
#include "media/media_request.hpp"
#include "media/media_server.hpp"
#include "media/media_workers.hpp"
#include "media/originals.hpp"
#include "media/tiles_question.hpp"
#include "share/newcomer.hpp"
#include "share/own_standing.hpp"
#include "share/share_env.hpp"
#include "sync/run_parts.hpp"

namespace holvan {

NodeParts share_node_parts(const std::shared_ptr<Hub>& hub, Runtime& runtime, std::shared_ptr<HttpTransport> http) {
  ShareEnv env;
  env.blocking = &runtime.blocking_pool();
  env.review = run_review_hooks();
  env.http = std::move(http);
  SyncRunHooks hooks;
  // Copied before env is moved into the Hub below, so the sync hooks and the environment carry the
  // same review hooks.
  hooks.review = env.review;
  install_share_env(*hub, std::move(env));
  hooks.admit_newcomer = admit_newcomer;
  hooks.serve_media = answer_media_request;
  hooks.spawn_footage_worker = start_footage_worker;
  hooks.spawn_previews_worker = spawn_previews_worker;
  hooks.ask_for_tiles = ask_teammates_for_tiles;
  hooks.check_own_standing = check_own_standing;
  NodeParts parts = sync_node_parts(hub, runtime, std::move(hooks));
  parts.media_server = spawn_media_server;
  return parts;
}

}  // namespace holvan
