/*
 * Asks the service whether this account still belongs to a shared project and marks the project
 * with the answer. check_own_standing drops calls that need no request, then passes the fetched
 * list to listed_on_project, where none means nothing was learned and the standing stays as it
 * was.
 */
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "share/own_standing.hpp"

#include "node/standing.hpp"
#include "share/service_link.hpp"
#include "share/service_records.hpp"
#include "share/share_env.hpp"

namespace holvan {

std::optional<bool> listed_on_project(const Json& list, std::string_view service_id) {
  const auto* mine = json_list(list, "mine");
  const auto* shared = json_list(list, "shared");
  if (!mine && !shared) return std::nullopt;
  for (const auto* entries : {mine, shared}) {
    if (!entries) continue;
    for (const Json& entry : *entries) {
      const std::string* id = json_text(entry, "id");
      if (id && *id == service_id) return is_invited_or_active(entry);
    }
  }
  return false;
}

Task<> check_own_standing(std::shared_ptr<Hub> hub, std::shared_ptr<Project> project) {
  std::optional<Link> link = read_project_link(project->folder);
  if (!link || project->left) co_return;
  if (device_account(*hub) == project->info.owner) co_return;
  const std::shared_ptr<ShareEnv> env = share_env(*hub);
  if (!env) co_return;
  const uint64_t now = env->clock->now_ms();
  const uint64_t last = project->own_standing_asked_ms.load();
  // Zero means not asked yet, so a clock reading of 0 is stored as 1. With last at 100000, a call
  // at 130000 stops here and one at 160000 asks.
  if (last != 0 && now >= last && now - last < kOwnStandingPauseMs) co_return;
  // Stamped before the request, so calls arriving while it runs, or soon after it failed, also
  // wait.
  project->own_standing_asked_ms = now == 0 ? 1 : now;
  ServiceRequest request{"GET", "/api/holvan/projects", std::nullopt};
  auto list = co_await call_service_async(hub, env, std::move(request));
  if (!list) {
    node_log("could not ask Vantiro whether this account is still on " + project->id().short_hex() + ": " +
             list.error().joined());
    co_return;
  }
  const std::optional<bool> listed = listed_on_project(*list, link->id);
  if (!listed) co_return;
  if (*listed)
    note_member_again(*hub, *project);
  else
    note_no_longer_member(*hub, *project);
}

}  // namespace holvan
