/*
 * Shares a project through the service, and joins one that another account shared. Sharing
 * registers the project, or finds its existing registration, and then writes the link file.
 * Joining lists, accepts, and then either relinks a project already on this computer or fetches it
 * from one of the members' devices. The link is written only once the service id is known and the
 * project is here, because the link's presence is what marks a project as shared.
 */
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "share/sharing.hpp"

#include <cctype>

#include "apps/app_tasks.hpp"
#include "node/project_name.hpp"
#include "node/standing.hpp"
#include "share/service_link.hpp"
#include "share/service_records.hpp"
#include "share/share_env.hpp"
#include "sync/join.hpp"

namespace holvan {

namespace {

Json people_event(const Project& project) {
  return Json(JsonObject{{"event", Json("people")}, {"project", Json(project.id().hex())}});
}

// The service id of this project in the "mine" list after a 409.
Result<std::string> own_listed_id(const Hub& hub, const ShareEnv& env, const Project& project) {
  const ServiceRequest request{"GET", "/api/holvan/projects", std::nullopt};
  const Json list = HV_TRY(call_service(hub, env, request));
  const std::string id = project.id().hex();
  if (const auto* mine = json_list(list, "mine"))
    for (const Json& entry : *mine) {
      const std::string* listed = json_text(entry, "holvan_project_id");
      // Compared exactly, without folding case, against this project's own hexadecimal id.
      if (!listed || *listed != id) continue;
      if (const std::string* service_id = json_text(entry, "id")) return *service_id;
      // The matching entry has no readable id, so the search ends and the call fails as if the
      // project were not listed.
      break;
    }
  return fail("That project is already shared by someone else.");
}

}  // namespace

std::optional<std::string> listed_project_id(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  std::string out;
  out.reserve(64);
  for (char c : text) {
    // The casts matter: a negative char passed to isxdigit or tolower is undefined behaviour.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

// The local checks run before anything is sent, so a refused project leaves no registration at the
// service.
Result<Json> share_project(Hub& hub, const Project& project) {
  // Answers before the owner check, so a member who joined the project also gets its service id.
  if (auto link = read_project_link(project.folder)) return Json(JsonObject{{"shared", Json(link->id)}});
  if (project.info.owner != device_account(hub)) return fail("Only the project's owner can share it.");
  if (!project_mode_is_approve(project))
    return fail("This project cannot take new people. Start a new project to share it.");
  // A project made before names were checked is shared under a name teammates can read, or not at all.
  HV_TRYV(with_context(check_new_project_name(project.info.name), "This project cannot be shared under its name"));
  const std::shared_ptr<ShareEnv> env = share_env(hub);
  const ServiceClient client = HV_TRY(share_service_client(hub, *env));
  const ServiceRequest request{
      "POST", "/api/holvan/projects",
      Json(JsonObject{{"holvan_project_id", Json(project.id().hex())}, {"name", Json(project.info.name)}})};
  // Sent without call_service, which yields only the body of a 2xx reply; here the status is
  // needed to tell a 409 from other failures.
  const ServiceReply reply = HV_TRY(send_signed_request(client, hub.identity.key, request));
  std::string service_id;
  if (status_is_success(reply)) {
    const std::string* id = json_text(reply.body, "id");
    if (!id) return fail("Vantiro did not answer with an id");
    service_id = *id;
  } else if (reply.status == 409) {
    // The service already knows this project, for instance because the link could not be written
    // after an earlier registration. Its id is then taken from this account's own list, and the
    // link is written as for a new one.
    service_id = HV_TRY(own_listed_id(hub, *env, project));
  } else {
    node_log("share: " + std::to_string(reply.status) + " " + write_json(reply.body));
    return fail(service_error_message(reply));
  }
  // A new link starts with no synced accounts. The event follows the write, so whoever reacts to
  // it finds the link in place.
  HV_TRYV(write_project_link(project.folder, Link{service_id, {}}));
  emit_event(hub, people_event(project));
  return Json(JsonObject{{"shared", Json(service_id)}});
}

namespace {

struct JoinTarget {
  std::string service_id;
  std::string project_id;  // lower case
  Json name;
};

// Searches the "shared" list alone, so a project under "mine" is not found. The first match
// decides: if it lacks an id or a usable project id, later matches are not tried.
Result<JoinTarget> find_shared_entry(const Json& list, std::string_view text) {
  const Json* entry = nullptr;
  if (const auto* shared = json_list(list, "shared"))
    for (const Json& candidate : *shared)
      if (matches_project_id(text, candidate)) {
        entry = &candidate;
        break;
      }
  if (!entry) return fail("That project is not shared with you.");
  const std::string* id = json_text(*entry, "id");
  if (!id) return fail("no id");
  const std::string* project = json_text(*entry, "holvan_project_id");
  if (!project) return fail("no project");
  auto lower = listed_project_id(*project);
  if (!lower) return fail("That project cannot be opened by this app.");
  const Json* name = entry->get("name");
  // The values are copied out, so the target does not depend on the list. A missing name becomes
  // null and goes into the answer that way.
  return JoinTarget{*id, std::move(*lower), name ? *name : Json(nullptr)};
}

Json join_answer(const JoinTarget& target, bool already_here,
                 const std::optional<std::filesystem::path>& kept_aside = std::nullopt) {
  JsonObject answer{{"name", target.name}, {"project", Json(target.project_id)}};
  if (already_here) answer.insert_or_assign("already_here", Json(true));
  // A damaged folder of the project's name that this join kept aside, named.
  if (kept_aside) answer.insert_or_assign("kept_aside", Json(kept_aside->string()));
  return Json(std::move(answer));
}

// The link a joined or re-found project gets: the service id, keeping the
// synced accounts of a link the folder holds for that same service project.
Link link_after_join(const std::filesystem::path& folder, const std::string& service_id, bool keep_any) {
  // Take a folder linked to service project A that now gets id B. With keep_any the new link holds
  // B and A's synced accounts; without it, B and none. With the same id on both sides the accounts
  // are kept either way.
  Link link{service_id, {}};
  if (auto old = read_project_link(folder); old && (keep_any || old->id == service_id))
    link.synced = std::move(old->synced);
  return link;
}

// `device` is the key of the computer that let this one in, which the caller needs in order to add
// only the remaining candidates as teammates.
struct JoinedThrough {
  std::shared_ptr<Project> project;
  std::string device;
  std::optional<std::filesystem::path> kept_aside;
};

// Pass after pass over the candidates until one lets this computer in or
// a pass ends more than a minute after the first began.
Task<Result<JoinedThrough>> join_by_candidates(std::shared_ptr<Hub> hub, std::shared_ptr<ShareEnv> env,
                                               std::string project_id, std::vector<DeviceCandidate> candidates,
                                               Binding binding) {
  TaskClock& clock = *env->clock;
  const uint64_t start = clock.now_ms();
  // Stays set across passes: one refusal as a stranger decides the final message, even if later
  // attempts fail because nobody is online.
  bool refused_as_stranger = false;
  std::optional<JoinedThrough> joined;
  std::optional<std::string> gave_up;
  while (!joined && !gave_up) {
    for (const DeviceCandidate& candidate : candidates) {
      // Each attempt consumes its binding, so the original is kept for the next candidate.
      Binding copy = binding;
      std::optional<std::filesystem::path> kept_aside;
      auto attempt = co_await join_project(hub, project_id, candidate.device_key, std::move(copy), clock, &kept_aside);
      if (attempt) {
        joined = JoinedThrough{*attempt, candidate.device_key, std::move(kept_aside)};
        break;
      }
      const std::string text = attempt.error().joined();
      node_log("join " + project_id.substr(0, 8) + ": " + candidate.device_key.substr(0, 8) + ": " + text);
      // Recognised by the words of the error, so rewording that failure where it arises would
      // change the message shown here.
      if (text.find("not a member") != std::string::npos) refused_as_stranger = true;
    }
    if (joined) break;
    // Tested only after a full pass, so each candidate is tried at least once unless an earlier
    // one succeeds. With passes of 1 s and pauses of 3 s, passes end at 1, 5, 9 s and so on; the
    // one ending at 57 s is followed by another, and the one ending at 61 s is the last.
    if (clock.now_ms() - start > kJoinGiveUpMs) {
      gave_up = refused_as_stranger ? "The owner's computer has not let you in yet. Try again in a minute."
                                    : "The project owner's computer is not online. Try again when it is.";
      break;
    }
    co_await clock.sleep_ms(kJoinPassPauseMs);
  }
  if (!joined) co_return fail(*gave_up);
  co_return std::move(*joined);
}

}  // namespace

// Each service call depends on the one before it, and the first failure ends the join with that
// error. The blocking file writes go through share_blocking, as the service calls do.
Task<Result<Json>> join_shared_project(std::shared_ptr<Hub> hub, std::string text, Binding binding) {
  const std::shared_ptr<ShareEnv> env = share_env(*hub);
  ServiceRequest list_request{"GET", "/api/holvan/projects", std::nullopt};
  auto list = co_await call_service_async(hub, env, std::move(list_request));
  if (!list) co_return std::unexpected(std::move(list).error());
  // Done before accepting, so an invitation to a project this app cannot open is not accepted.
  auto target = find_shared_entry(*list, text);
  if (!target) co_return std::unexpected(std::move(target).error());

  ServiceRequest accept{"POST", "/api/holvan/projects/accept",
                        Json(JsonObject{{"project_id", Json(target->service_id)}})};
  auto accepted = co_await call_service_async(hub, env, std::move(accept));
  if (!accepted) co_return std::unexpected(std::move(accepted).error());

  // The project is already on this computer, so no member or device is asked; the new link and the
  // standing are all that change.
  if (auto here = find_project(*hub, target->project_id)) {
    const std::filesystem::path& folder = (*here)->folder;
    const std::string& service_id = target->service_id;
    // The references point into objects that this coroutine's frame keeps alive until the awaited
    // write is over.
    auto write = [&folder, &service_id] {
      // True, because the folder is known to be this project's: its synced accounts are kept even
      // if the service now lists it under another id.
      return write_project_link(folder, link_after_join(folder, service_id, true));
    };
    auto wrote = co_await share_blocking(*env, write);
    if (!wrote) co_return std::unexpected(std::move(wrote).error());
    // Invited again and accepted: a project this account was removed from is its own again.
    note_member_again(*hub, **here);
    co_return join_answer(*target, true);
  }

  auto members_path = service_url_with_id("/api/holvan/projects/members", "project_id", target->service_id);
  if (!members_path) co_return std::unexpected(std::move(members_path).error());
  ServiceRequest members_request{"GET", std::move(*members_path), std::nullopt};
  auto members = co_await call_service_async(hub, env, std::move(members_request));
  if (!members) co_return std::unexpected(std::move(members).error());
  // The owner only decides which devices are tried first; other members' devices remain
  // candidates.
  const std::string owner = members_reply_owner(*members);

  auto devices_path = service_url_with_id("/api/holvan/projects/devices", "project_id", target->service_id);
  if (!devices_path) co_return std::unexpected(std::move(devices_path).error());
  ServiceRequest devices_request{"GET", std::move(*devices_path), std::nullopt};
  auto devices = co_await call_service_async(hub, env, std::move(devices_request));
  if (!devices) co_return std::unexpected(std::move(devices).error());
  std::vector<DeviceCandidate> candidates = join_candidates(*devices, owner, own_device_id(*hub));
  // Without this test an empty list would make the join loop sleep through its whole minute before
  // failing.
  if (candidates.empty())
    co_return fail("The project owner's computer has not been signed in yet. Try again when it is.");

  // The candidates are copied, not moved, because the teammate loop below still needs them.
  auto joined = co_await join_by_candidates(hub, env, target->project_id, candidates, std::move(binding));
  if (!joined) co_return std::unexpected(std::move(joined).error());
  std::shared_ptr<Project> project = joined->project;
  // A project left after this account was removed from it comes back with its mark: the new invitation ends it.
  note_member_again(*hub, *project);

  const std::filesystem::path& folder = project->folder;
  const std::string& service_id = target->service_id;
  // False here: accounts synced for a different service project are dropped rather than carried
  // into the joined one.
  auto write = [&folder, &service_id] { return write_project_link(folder, link_after_join(folder, service_id, false)); };
  auto wrote = co_await share_blocking(*env, write);
  if (!wrote) co_return std::unexpected(std::move(wrote).error());
  // The other candidates become teammates too, so later syncing is not tied to the one that
  // answered. A failure to add one is ignored, as the project is already here and linked.
  for (const DeviceCandidate& candidate : candidates)
    if (candidate.device_key != joined->device) (void)add_teammate_device(hub, project, candidate.device_key);
  // Sent last, once the link is written and the teammates have been tried.
  emit_event(*hub, Json(JsonObject{{"event", Json("joined")}, {"name", target->name}, {"project", Json(target->project_id)}}));
  co_return join_answer(*target, false, joined->kept_aside);
}

}  // namespace holvan
