/*
 * Compares the service's role list with a project's current members and applies the difference to
 * the members log. A fetch first passes local checks and records the time of asking, then hands
 * the reply on together with the members state read before the request. The log is changed first
 * and the link's set of synced accounts is saved after it, since that set decides whom a later
 * reply can remove.
 */
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "share/members_line.hpp"

#include "approve/member_changes.hpp"
#include "node/own_ref.hpp"
#include "share/service_link.hpp"
#include "share/service_records.hpp"

namespace holvan {

RoleWord role_word_meaning(std::string_view word) {
  if (word == "approver") return {Role::editor, true};
  if (word == "editor") return {Role::editor, false};
  if (word == "admin") return {Role::admin, true};
  // Any other word, even an empty or misspelt one, ends here, so an unknown word never gives
  // editor, admin or the approver flag.
  return {Role::viewer, false};
}

std::vector<MemberOp> plan_member_changes(const MembersState& state, const std::map<std::string, std::string>& roles,
                                          const std::set<std::string>& synced) {
  std::vector<MemberOp> ops;
  for (const auto& [account, word] : roles) {
    if (account == state.owner) continue;
    const RoleWord wanted = role_word_meaning(word);
    auto it = state.members.find(account);
    if (it == state.members.end()) {
      ops.push_back(MemberOpSet{account, wanted.role, {}, wanted.approver});
      continue;
    }
    if (it->second.role == wanted.role && it->second.approver == wanted.approver) continue;
    // The member's present lanes go along with the new role: a plain editor now listed as
    // "approver" gets editor, the same lanes and the flag set.
    ops.push_back(MemberOpSet{account, wanted.role, it->second.lanes, wanted.approver});
  }
  for (const std::string& account : synced) {
    // Only accounts in `synced` can be removed. With synced {a, b}, roles {a} and members {a, b,
    // c}, b is removed and c stays.
    if (roles.contains(account) || account == state.owner) continue;
    if (state.members.contains(account)) ops.push_back(MemberOpRemove{account});
  }
  return ops;
}

Task<Result<>> bring_members_in_line(std::shared_ptr<Hub> hub, std::shared_ptr<Project> project, Link& link,
                                     MembersState state, Json reply) {
  auto roles = service_roles_map(reply);
  if (!roles) co_return std::unexpected(std::move(roles).error());
  std::vector<MemberOp> ops = plan_member_changes(state, *roles, link.synced);
  const std::shared_ptr<ShareEnv> env = share_env(*hub);
  auto written = co_await apply_member_changes(std::move(ops), hub, project, env->review, env->blocking);
  // Leaving here keeps `link.synced` as it was, so dropped accounts are still candidates for
  // removal at the next attempt.
  if (!written) co_return std::unexpected(std::move(written).error());
  std::set<std::string> synced;
  for (const auto& [account, word] : *roles) synced.insert(account);
  if (synced != link.synced) {
    link.synced = std::move(synced);
    const std::filesystem::path& folder = project->folder;
    const Link& to_write = link;
    // Holds references across the co_await: `project` in this coroutine keeps the folder alive,
    // and the caller must keep `link` alive until the coroutine ends.
    auto write = [&folder, &to_write] { return write_project_link(folder, to_write); };
    auto wrote = co_await share_blocking(*env, write);
    if (!wrote) co_return wrote;
  }
  if (*written != 0) {
    node_log(project->id().short_hex() + ": members log brought to Vantiro's list (" + std::to_string(*written) +
             " change(s))");
    emit_event(*hub, Json(JsonObject{{"event", Json("people")}, {"project", Json(project->id().hex())}}));
  }
  co_return Result<>{};
}

void note_members_asked(Hub& hub, const Project& project, const ShareEnv& env) {
  const uint64_t now = env.clock->now_ms();
  // Replaces any earlier time. The fetch calls this before sending, so a request that fails also
  // counts as asked.
  hub.members_asked.with([&](auto& map) { map.insert_or_assign(project.id(), now); });
}

Task<Result<Json>> get_project_members(std::shared_ptr<Hub> hub, std::string service_id) {
  auto path = service_url_with_id("/api/holvan/projects/members", "project_id", service_id);
  if (!path) co_return std::unexpected(std::move(path).error());
  ServiceRequest request{"GET", std::move(*path), std::nullopt};
  std::shared_ptr<ShareEnv> env = share_env(*hub);
  co_return co_await call_service_async(std::move(hub), std::move(env), std::move(request));
}

Task<Result<>> fetch_project_members(std::shared_ptr<Hub> hub, std::shared_ptr<Project> project) {
  std::optional<Link> link = read_project_link(project->folder);
  if (!link) co_return Result<>{};
  if (!project_mode_is_approve(*project)) co_return Result<>{};
  MembersState state = current_members(*project);
  if (!is_admin(state, device_account(*hub))) co_return Result<>{};
  const std::shared_ptr<ShareEnv> env = share_env(*hub);
  note_members_asked(*hub, *project, *env);
  auto reply = co_await get_project_members(hub, link->id);
  if (!reply) co_return std::unexpected(std::move(reply).error());
  co_return co_await bring_members_in_line(hub, project, *link, std::move(state), std::move(*reply));
}

}  // namespace holvan
