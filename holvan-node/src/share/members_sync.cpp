/*
 * Runs members passes in a detached task until the Hub is gone or stopping. A pass takes the
 * linked projects in turn, asks again about this account's own standing where it was told it is
 * off, and fetches the list only where it is an admin.
 */
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "share/members_sync.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "node/own_ref.hpp"
#include "share/members_line.hpp"
#include "share/own_standing.hpp"
#include "share/service_link.hpp"
#include "share/share_env.hpp"

namespace holvan {

Task<> members_sync_pass(std::shared_ptr<Hub> hub) {
  for (const std::shared_ptr<Project>& project : registered_projects(*hub)) {
    if (hub->stopping) break;
    if (!read_project_link(project->folder)) continue;
    if (project->left) continue;
    // Told it is off the project: asked again, so that a new invitation counts.
    if (project->no_longer_member) co_await check_own_standing(hub, project);
    if (!is_admin(current_members(*project), device_account(*hub))) continue;
    auto done = co_await fetch_project_members(hub, project);
    if (!done) node_log(project->id().short_hex() + ": " + done.error().joined());
  }
}

Task<> members_sync_task(std::weak_ptr<Hub> weak) {
  bool running = true;
  while (running) {
    std::shared_ptr<ShareEnv> env;
    // The strong reference ends with this block, before the sleep, and only `env` is carried over
    // for its clock. With the Hub gone or stopping, `env` stays null and the loop ends.
    if (std::shared_ptr<Hub> hub = weak.lock(); hub && !hub->stopping) {
      env = share_env(*hub);
      co_await members_sync_pass(hub);
    }
    running = env != nullptr;
    if (running) co_await env->clock->sleep_ms(kMembersSyncPauseMs);
  }
}

void spawn_members_sync(const std::shared_ptr<Hub>& hub, asio::any_io_executor ex) {
  asio::co_spawn(ex, members_sync_task(hub), asio::detached);
}

}  // namespace holvan
