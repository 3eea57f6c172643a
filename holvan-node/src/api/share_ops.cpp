// Sharing and people: sharing a project through the service, inviting and
// removing people, listing and joining projects shared with this account,
// and leaving one. Service requests block: the plain rows run on the
// blocking pool, and the rows that also wait for a project's work lock or
// for teammates ("people", "remove-person", "join-shared") are tasks that
// send their requests to the pool.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "api/api_server.hpp"
#include "api/api_token.hpp"
#include "api/op_table.hpp"
#include "api/project_ops.hpp"
#include "approve/member_changes.hpp"
#include "node/own_ref.hpp"
#include "node/folder_files.hpp"
#include "node/node_ops.hpp"
#include "share/members_line.hpp"
#include "share/service_link.hpp"
#include "share/service_records.hpp"
#include "share/share_env.hpp"
#include "share/sharing.hpp"

namespace holvan {

namespace {

constexpr std::string_view kNotShared = "That project was not shared through Vantiro.";

// This is the same call invite_op makes first, so an invite works on a project that has not been
// shared yet.
Result<Json> share_op(OpCall& call) { return share_project(*call.hub, *call.project); }

// The trimmed address, or the sentence that asks for one.
Result<std::string> invite_address(std::string_view given) {
  // Trimming comes before the tests, so spaces around a pasted address are accepted while a space
  // inside it is refused. The length is counted in bytes after the trim: 254 passes, 255 is
  // refused.
  const std::string_view email = trim_unicode_space(given);
  if (email.find('@') == std::string_view::npos || email.size() > 254 || contains_unicode_space(email))
    return fail("Type the teammate's email address.");
  return std::string(email);
}

// A request without a role text means editor. A given word must match one of the four exactly, so
// "Editor" is refused instead of being replaced by the default.
Result<std::string> invite_role(const Json& request) {
  const std::string* role = json_text(request, "role");
  if (!role) return std::string("editor");
  for (std::string_view word : {"editor", "viewer", "approver", "admin"})
    if (*role == word) return *role;
  return fail("Choose editor, viewer, approver or admin.");
}

Result<Json> invite_op(OpCall& call) {
  const std::string given = HV_TRY(required_string_field(call.request, "email"));
  const std::string email = HV_TRY(invite_address(given));
  const std::string role = HV_TRY(invite_role(call.request));
  // The service knows the project by its own id, which comes from the "shared" text of this
  // answer. The address and role are checked before this call, so a mistyped request fails without
  // sharing the project.
  const Json shared = HV_TRY(share_project(*call.hub, *call.project));
  const std::string* service_id = json_text(shared, "shared");
  if (!service_id) return fail("not shared");
  const auto env = share_env(*call.hub);
  const ServiceRequest request{
      "POST", "/api/holvan/projects/invite",
      Json(JsonObject{{"email", Json(email)}, {"project_id", Json(*service_id)}, {"role", Json(role)}})};
  HV_TRY(call_service(*call.hub, *env, request));
  return Json(JsonObject{{"message", Json("Invite sent.")}});
}

// Presence is recorded by device but people are listed by account, so each device is looked up in
// the peer names. Two online devices of one account give one entry, and a device with no known
// account is left out.
std::set<std::string> online_accounts(const Project& project) {
  std::set<std::string> online;
  const PeerNames names = read_peer_names(project);
  for (const auto& [device, name] : teammates_snapshot(project))
    if (auto account = names_entry_account(names, device)) online.insert(std::move(*account));
  return online;
}

// The single entry for a project without a link, where there is no member list to fetch from the
// service. It relies on the identity holding a certificate, since the name and account are read
// straight from it.
Json own_person(const Hub& hub) {
  const auto cert = hub.identity.certificate();
  return Json(JsonObject{{"me", Json(true)},
                         {"name", Json(cert->body.name)},
                         {"online", Json(true)},
                         {"role", Json("owner")},
                         {"status", Json("active")},
                         {"user", Json(cert->body.account)}});
}

Task<Result<Json>> people_op(OpCall& call) {
  // These copies live in the coroutine frame and keep the hub and the project alive across the
  // waits below.
  std::shared_ptr<Hub> hub = call.hub;
  std::shared_ptr<Project> project = call.project;
  // Presence is taken before the service request, so the answer shows who was online when the call
  // began.
  const std::set<std::string> online = online_accounts(*project);
  std::optional<Link> link = read_project_link(project->folder);
  // "shared" is false here and the link's id in the other answer, so a client can tell the two
  // cases apart by this one field.
  if (!link) co_return Json(JsonObject{{"people", Json(Json::Array{own_person(*hub)})}, {"shared", Json(false)}});
  auto reply = co_await get_project_members(hub, link->id);
  if (!reply) co_return std::unexpected(std::move(reply).error());
  MembersState state = current_members(*project);
  // Only an admin of a project in approve mode brings the recorded members in line with the
  // service's list. In the other cases the call just reads, and a failure to align fails the whole
  // request.
  if (project_mode_is_approve(*project) && is_admin(state, device_account(*hub))) {
    auto brought = co_await bring_members_in_line(hub, project, *link, std::move(state), *reply);
    if (!brought) co_return std::unexpected(std::move(brought).error());
  }
  // The state is read again because the earlier one was moved away and the alignment may have
  // changed the members meanwhile.
  const MembersState now = current_members(*project);
  Json::Array people;
  if (const auto* members = json_list(*reply, "members"))
    for (const Json& member : *members) people.push_back(person_entry(member, online, &now));
  co_return Json(JsonObject{{"people", Json(std::move(people))}, {"shared", Json(link->id)}});
}

// The service is asked first and the project's own member log is changed after it agrees. If the
// service refuses, the function returns before any member change is made here.
Task<Result<Json>> remove_person_op(OpCall& call) {
  std::shared_ptr<Hub> hub = call.hub;
  std::shared_ptr<Project> project = call.project;
  auto user = required_string_field(call.request, "user");
  if (!user) co_return std::unexpected(std::move(user).error());
  std::optional<Link> link = read_project_link(project->folder);
  if (!link) co_return fail(std::string(kNotShared));
  const std::shared_ptr<ShareEnv> env = share_env(*hub);
  ServiceRequest remove{"POST", "/api/holvan/projects/remove",
                        Json(JsonObject{{"project_id", Json(link->id)}, {"user_id", Json(*user)}})};
  auto removed = co_await call_service_async(hub, env, std::move(remove));
  if (!removed) co_return std::unexpected(std::move(removed).error());

  // The members check, as the synchronisation makes it.
  std::optional<Link> again = read_project_link(project->folder);
  // The link is read afresh because the request above was a wait during which the folder could
  // change. If it is gone, this alignment is skipped, but the direct removal further down still
  // runs.
  if (again && project_mode_is_approve(*project)) {
    MembersState state = current_members(*project);
    if (is_admin(state, device_account(*hub))) {
      note_members_asked(*hub, *project, *env);
      auto reply = co_await get_project_members(hub, again->id);
      if (!reply) co_return std::unexpected(std::move(reply).error());
      auto brought = co_await bring_members_in_line(hub, project, *again, std::move(state), std::move(*reply));
      if (!brought) co_return std::unexpected(std::move(brought).error());
    }
  }

  // The owner is never signed out of the log, whatever the service said.
  const MembersState state = current_members(*project);
  // The membership is checked on a fresh state because the alignment above may already have
  // removed this user, and then no second removal is recorded. When the alignment was skipped,
  // this is the step that takes the user off the members.
  if (is_member(state, *user) && *user != state.owner) {
    std::vector<MemberOp> ops{MemberOpRemove{*user}};
    auto applied = co_await apply_member_changes(std::move(ops), hub, project, env->review, env->blocking);
    if (!applied) co_return std::unexpected(std::move(applied).error());
  }
  co_return Json(JsonObject{{"removed", Json(true)}});
}

Task<Result<Json>> join_shared_op(OpCall& call) {
  const Json* app = call.request.get("app");
  const Json toy(JsonObject{{"kind", Json("toy")}});
  // Both fields are read before the join starts, so a bad binding or a missing id ends the call
  // with nothing joined. A request without "app" joins with the toy binding.
  auto binding = deserialize_binding(app ? *app : toy);
  if (!binding) co_return std::unexpected(std::move(binding).error());
  auto shared = required_string_field(call.request, "shared");
  if (!shared) co_return std::unexpected(std::move(shared).error());
  co_return co_await join_shared_project(call.hub, std::move(*shared), std::move(*binding));
}

Result<Json> shared_projects_op(OpCall& call) {
  Hub& hub = *call.hub;
  const auto env = share_env(hub);
  const ServiceRequest request{"GET", "/api/holvan/projects", std::nullopt};
  const Json list = HV_TRY(call_service(hub, *env, request));
  Json::Array mine, shared;
  if (const auto* entries = json_list(list, "mine")) {
    for (const Json& entry : *entries) mine.push_back(shared_project_row(hub, entry));
    // Projects this computer shares get their link when they lack one.
    for (const Json& entry : *entries) {
      const std::string* project_id = json_text(entry, "holvan_project_id");
      const std::string* service_id = json_text(entry, "id");
      if (!project_id || !service_id) continue;
      auto found = find_project(hub, *project_id);
      // A found project counts only if its full hex id equals the one in the entry, so a looser
      // match cannot give one project the link of another.
      if (!found || (*found)->id().hex() != *project_id) continue;
      // An existing link is left as it is; only a missing one is filled in, which makes repeated
      // listings harmless. A failed write fails the whole listing.
      if (read_project_link((*found)->folder)) continue;
      HV_TRYV(write_project_link((*found)->folder, Link{*service_id, {}}));
    }
  }
  // Entries shared with this account are filtered to those invited or active, while "mine" above
  // is listed in full.
  if (const auto* entries = json_list(list, "shared"))
    for (const Json& entry : *entries)
      if (is_invited_or_active(entry)) shared.push_back(shared_project_row(hub, entry));
  return Json(JsonObject{{"mine", Json(std::move(mine))}, {"shared", Json(std::move(shared))}});
}

Result<Json> leave_op(OpCall& call) {
  Hub& hub = *call.hub;
  const std::string text = HV_TRY(required_string_field(call.request, "project"));
  // The project may not exist on this computer, for example when an invitation was never joined
  // here. Then the given text itself is sent as the service id and the local steps below are
  // skipped.
  std::shared_ptr<Project> project = find_project_by_service_id(hub, text);
  std::string service_id = text;
  if (project) {
    // Ownership is checked against the local record before the service is asked, so an owner's
    // request changes nothing on either side.
    if (device_account(hub) == project->info.owner) return fail("You own this project, so you cannot leave it.");
    auto link = read_project_link(project->folder);
    if (!link) return fail(std::string(kNotShared));
    service_id = link->id;
  }
  const auto env = share_env(hub);
  const ServiceClient client = HV_TRY(share_service_client(hub, *env));
  const ServiceRequest request{"POST", "/api/holvan/projects/leave",
                               Json(JsonObject{{"project_id", Json(service_id)}})};
  const ServiceReply reply = HV_TRY(send_signed_request(client, hub.identity.key, request));
  // A 404 counts as having left, since the service no longer finds the project or the membership.
  // The local part can then still finish, also when an earlier attempt got through to the service
  // but failed here. The raw reply is needed for this distinction.
  if (!status_is_success(reply) && reply.status != 404) return fail(service_error_message(reply));
  if (project) {
    // The local leave comes after the service's answer, so a refused request keeps the project in
    // place. The shared pointer held here keeps the project readable for the log line and the
    // event that follow.
    HV_TRYV(leave_project_locally(hub, project));
    node_log(project->id().short_hex() + ": you left this project, so you are no longer on it; " +
             "what was made here is kept in " + project->folder.string() +
             "; to come back, ask its owner to invite you again, then join-shared");
    emit_event(hub, Json(JsonObject{{"event", Json("left")}, {"project", Json(project->id().hex())}}));
  }
  return Json(JsonObject{{"left", Json(true)}});
}

}  // namespace

void register_share_ops(SignedInOps& table) {
  // Rows with this need get call.project filled in, and their handlers use it unchecked. "leave"
  // is registered without it because it finds the project itself and also works when there is none
  // here.
  const OpNeeds project{.project = true};
  table.add("share", project, share_op);
  table.add("invite", project, invite_op);
  table.add_task("people", project, people_op);
  table.add_task("remove-person", project, remove_person_op);
  table.add_task("join-shared", {}, join_shared_op);
  table.add("shared-projects", {}, shared_projects_op);
  table.add("leave", {}, leave_op);
}

}  // namespace holvan
