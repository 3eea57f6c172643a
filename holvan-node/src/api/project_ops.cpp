// The project and app ops of the signed-in daemon: "hello", "create-project",
// "join", "attach", "items", "get", "set", "status" and "add-teammate".
#include "api/project_ops.hpp"

#include <set>

#include "api/api_signed_in.hpp"
#include "api/op_table.hpp"
#include "approve/approval.hpp"
#include "approve/clashes.hpp"
#include "approve/follow_main.hpp"
#include "approve/names.hpp"
#include "apps/create_project.hpp"
#include "node/project_name.hpp"
#include "node/standing.hpp"
#include "node/own_ref.hpp"
#include "approve/review_report.hpp"
#include "apps/app_ops.hpp"
#include "apps/app_tasks.hpp"
#include "atomic_file.hpp"
#include "connector_helpers/connector_helpers.hpp"
#include "node/folder_files.hpp"
#include "node/hub.hpp"
#include "node/project_folder.hpp"
#include "share/service_records.hpp"
#include "project.hpp"
#include "repo.hpp"
#include "sync/join.hpp"
#include "toy/toy.hpp"
#include "tree.hpp"

namespace holvan {

Result<Binding> read_app_field(const Json& request) {
  const Json* app = request.get("app");
  if (!app) return Binding{};
  return deserialize_binding(*app);
}

Result<std::map<std::string, Member>> read_members(const Json& request) {
  std::map<std::string, Member> members;
  const Json* list = request.get("members");
  if (!list || !list->is_array()) return members;
  for (const Json& element : list->as_array()) {
    const Json* account = element.get("account");
    if (!account || !account->is_string()) return fail("member account");
    Member member{Role::editor, {}};
    if (const Json* role = element.get("role")) member.role = HV_TRY(role_from_json(*role));
    if (const Json* lanes = element.get("lanes")) {
      if (!lanes->is_array()) return fail("member lanes: a list of texts");
      for (const Json& lane : lanes->as_array()) {
        if (!lane.is_string()) return fail("member lanes: a list of texts");
        member.lanes.push_back(lane.as_string());
      }
    }
    members[account->as_string()] = std::move(member);
  }
  return members;
}

namespace {

bool is_toy(const Binding& b) { return binding_kind(b) == "toy"; }

Json head_json(const std::optional<ObjectId>& head) { return head ? Json(head->hex()) : Json(nullptr); }

Json project_entry_json(const Project& project) {
  return Json(JsonObject{
      {"app", serialize_binding(clone_binding(project))},
      {"id", Json(project.id().hex())},
      {"name", Json(project.info.name)},
  });
}

Result<Json> hello_op(OpCall& call) {
  Hub& hub = *call.hub;
  auto cert = hub.identity.certificate();
  Json projects = Json::array();
  for (const auto& project : registered_projects(hub)) projects.push_back(project_entry_json(*project));
  return hello_answer_signed_in(own_device_id(hub), cert->body, SystemClock::instance().now_ms(), hub.identity.home,
                                std::move(projects));
}

Result<Json> create_project_op(OpCall& call) {
  const Json& request = call.request;
  Binding binding = HV_TRY(read_app_field(request));
  auto members = HV_TRY(read_members(request));
  const Json* mode_value = request.get("mode");
  std::string mode = mode_value && mode_value->is_string() ? mode_value->as_string() : "approve";
  std::string name = HV_TRY(required_string_field(request, "name"));
  HV_TRYV(check_new_project_name(name));
  auto project = HV_TRY(create_project_folder(call.hub, name, binding, std::move(members), mode));
  ItemMap items = HV_TRY(app_op_items(*project, *call.hub));
  std::set<std::string> prefixes;
  for (const auto& [key, item] : items) prefixes.insert(key.substr(0, key.find('#')));
  return Json(JsonObject{
      {"head", head_json(read_head(*project))},
      {"items", Json(items.size())},
      {"mode", Json(project_mode_is_approve(*project) ? "approve" : "live")},
      {"photos", Json(prefixes.size())},
      {"project", Json(project->id().hex())},
  });
}

// A project this account left, in this run or an earlier one, or was removed
// from: the owner's daemon refuses it for good, so "join" names the way back
// instead of a join that never syncs. "join-shared" after a new invitation
// still takes it back.
std::optional<std::string> no_longer_on(Hub& hub, const std::string& text) {
  auto id = parse_object_id(text);
  if (!id) return std::nullopt;
  bool left = hub.left_projects.with([&](const auto& map) { return map.contains(*id); });
  // Removed: the project is still here, and the service no longer lists this account on it.
  if (auto here = find_project_by_id(hub, *id); here && (*here)->no_longer_member) left = true;
  if (!left) {
    const auto folder = hub.identity.home / "projects" / id->hex().substr(0, 8);
    std::error_code ec;
    left = std::filesystem::exists(folder / "left", ec) &&
           read_file(folder / "project").value_or("").starts_with(id->hex());
  }
  if (!left) return std::nullopt;
  return std::string(kNoLongerOnWayBack);
}

// Waits on the network, so it runs as a task and sends its folder work to the pool itself.
Task<Result<Json>> join_op(OpCall& call) {
  auto binding = read_app_field(call.request);
  if (!binding) co_return std::unexpected(std::move(binding).error());
  auto project = required_string_field(call.request, "project");
  if (!project) co_return std::unexpected(std::move(project).error());
  auto from = required_string_field(call.request, "from");
  if (!from) co_return std::unexpected(std::move(from).error());
  if (auto way_back = no_longer_on(*call.hub, *project)) co_return fail(std::move(*way_back));
  const std::shared_ptr<AppTaskEnv> env = app_task_env(*call.hub);
  TaskClock& clock = env && env->clock ? *env->clock : SystemTaskClock::instance();
  std::optional<std::filesystem::path> kept_aside;
  auto joined =
      co_await join_project(call.hub, std::move(*project), std::move(*from), std::move(*binding), clock, &kept_aside);
  if (!joined) co_return std::unexpected(std::move(joined).error());
  JsonObject answer{{"project", Json((*joined)->id().hex())}};
  // A damaged folder of the project's name that this join kept aside, named.
  if (kept_aside) answer.insert_or_assign("kept_aside", Json(kept_aside->string()));
  co_return Json(std::move(answer));
}

Result<Json> attach_op(OpCall& call) {
  const Json* app = call.request.get("app");
  if (!app) return fail("app");
  Binding binding = HV_TRY(deserialize_binding(*app));
  HV_TRYV(set_binding(*call.project, std::move(binding)));
  return Json("attached");
}

Result<Json> add_teammate_op(OpCall& call) {
  std::string device = HV_TRY(required_string_field(call.request, "device"));
  HV_TRYV(add_teammate_device(call.hub, call.project, device));
  return Json("following");
}

Result<Json> items_op(OpCall& call) {
  ItemMap items = HV_TRY(app_op_items(*call.project, *call.hub));
  Json keys = Json::array();
  for (const auto& [key, item] : items) keys.push_back(Json(key));
  return keys;
}

Json reach_json(const ReachReport& reach) {
  Json relays = Json::array();
  for (const auto& r : reach.relays)
    relays.push_back(Json(JsonObject{{"registered", Json(r.registered)}, {"url", Json(r.url)}}));
  Json mapped = Json::array();
  for (const auto& m : reach.mapped_ports)
    mapped.push_back(Json(JsonObject{
        {"expires_ms",
         Json(std::chrono::duration_cast<std::chrono::milliseconds>(m.expires.time_since_epoch()).count())},
        {"external", Json(m.external.address().to_string() + ":" + std::to_string(m.external.port()))},
        {"gateway", Json(m.gateway)},
        {"protocol", Json(m.protocol)}}));
  return Json(JsonObject{{"local_lookup", Json(reach.local_lookup)},
                         {"mapped_ports", std::move(mapped)},
                         {"relays", std::move(relays)}});
}

// null until the teammate was reached in this run.
Json reach_path_json(const ReachReport& reach, const std::string& device) {
  auto id = parse_device_id(device);
  if (!id) return Json(nullptr);
  auto it = reach.peers.find(*id);
  if (it == reach.peers.end()) return Json(nullptr);
  const auto& p = it->second;
  return Json(JsonObject{
      {"at_ms", Json(std::chrono::duration_cast<std::chrono::milliseconds>(p.when.time_since_epoch()).count())},
      {"rtt_ms", Json(static_cast<uint64_t>(p.rtt.count()))},
      {"via", Json(p.relayed ? "relay" : "direct")}});
}

Result<Json> status_op(OpCall& call) {
  const Project& project = *call.project;
  auto online = teammates_snapshot(project);
  auto names = read_peer_names(project);
  auto peers = read_peers(project);
  // How this daemon can be found, and how each teammate was last reached.
  ReachReport reach;
  if (const auto* endpoint = call.hub->endpoint.get()) reach = (*endpoint)->reach();
  Json teammates = Json::array();
  for (const auto& device : peers) {
    auto it = names.find(device);
    auto field = [&](std::string_view key) {
      if (it == names.end()) return Json(nullptr);
      const Json* v = it->second.get(key);
      return v ? *v : Json(nullptr);
    };
    teammates.push_back(Json(JsonObject{{"account", field("account")},
                                        {"device", Json(device)},
                                        {"name", field("name")},
                                        {"online", Json(online.count(device) > 0)},
                                        {"path", reach_path_json(reach, device)}}));
  }
  // An approve project's members are the members log's: the genesis list
  // misses everyone added or removed since.
  Json members = Json::array();
  auto member_entry = [&](const std::string& account, Role role) {
    members.push_back(Json(JsonObject{{"account", Json(account)},
                                      {"owner", Json(account == project.info.owner)},
                                      {"role", Json(kRoleNames[static_cast<size_t>(role)])}}));
  };
  const bool approve = project_mode_is_approve(project);
  if (approve) {
    for (const auto& [account, member] : current_members(project).members) member_entry(account, member.role);
  } else {
    for (const auto& [account, member] : project.info.members) member_entry(account, member.role);
  }
  JsonObject online_map;
  for (const auto& [device, name] : online) online_map.insert_or_assign(device, Json(name));
  Json answer(JsonObject{
      {"app", serialize_binding(clone_binding(project))},
      {"head", head_json(read_head(project))},
      {"members", std::move(members)},
      {"name", Json(project.info.name)},
      {"online", Json(std::move(online_map))},
      {"reach", reach_json(reach)},
      {"teammates", std::move(teammates)},
  });
  if (project.no_longer_member) answer.as_object().insert_or_assign("no_longer_member", Json(true));
  if (auto key = untrusted_service_key(*call.hub, project)) {
    Json::Array trusted;
    for (const std::string& provider : project.info.providers) trusted.push_back(Json(provider));
    answer.as_object().insert_or_assign(
        "service_key", Json(JsonObject{{"signs_with", Json(*key)}, {"trusted", Json(std::move(trusted))}}));
  }
  const Json review = add_review_status(*call.hub, project);
  for (const auto& [key, value] : review.as_object()) answer.as_object().insert_or_assign(key, value);
  if (!approve) {
    auto clashes = list_clashes(project);
    answer.as_object().insert_or_assign("clashes", clashes ? std::move(*clashes) : Json::array());
  }
  return answer;
}

Result<Json> get_op(OpCall& call) {
  AppItems items = HV_TRY(read_app_items(*call.project));
  std::string key = HV_TRY(required_string_field(call.request, "key"));
  auto it = items.find(key);
  if (it == items.end()) return fail("no such item");
  std::string field = HV_TRY(required_string_field(call.request, "field"));
  Json* value = find_pointer(it->second.state, setting_pointer(field));
  return value ? *value : Json(nullptr);
}

// The part of "set" that runs under the work lock, on the blocking pool:
// the setting written, recorded as a version, the head and the own ref moved.
Result<std::optional<ObjectId>> set_setting(Hub& hub, Project& project, const std::string& key,
                                            const std::string& field, Json value) {
  if (!is_toy(clone_binding(project))) return fail("this project lives in Sorel: edit it there");
  // The service said this account is off the project: nothing is recorded.
  if (project.no_longer_member) return fail(std::string(kNoLongerOnProject));
  // It records app.json whole: a member's values a view put there must not go with it.
  HV_TRYV(restore_window_to_head(hub, project));
  ProjectHandle handle = HV_TRY(project_handle(project, hub));
  // The version, its objects and the head go to disk in write_head's one commit.
  handle.flush_with_head = true;
  std::optional<ObjectId> recorded;
  // app.json's folder is not flushed: write_head's commit lists the file it
  // replaced, and should a power cut bring that one back after the commit,
  // the next open writes app.json again from the head. Before the commit the
  // edit is not acknowledged yet nor sent.
  const bool app_file_synced = false;
  HV_TRYV(with_toy_editor(project, [&](Connector& app) -> Result<> {
    HV_TRYV(settle_interrupted_bring_in(project, handle, app));
    const ItemMap& items = *app.held_items();
    auto it = items.find(key);
    if (it == items.end()) return fail("no such item");
    const Item before = it->second;
    Item item = before;
    Json* place = find_pointer(item.state, setting_pointer(field));
    if (!place) return fail("no such setting");
    *place = std::move(value);
    // The cache is the app lock's, which the toy editor holds.
    handle.app_cache = &project.app_cache;
    if (!connector_owns_kind(app.describe(), item.kind)) {
      // A hand-written item of another kind: the repository refuses the app's state as it stands.
      auto refused = commit_app_state(handle, app, "edit");
      handle.app_cache = nullptr;
      HV_TRYV(refused);
    }
    HV_TRYV(app.apply(key, &item));
    auto committed = commit_app_state(handle, app, "edit");
    handle.app_cache = nullptr;
    // An edit outside this member's lanes is not kept in app.json either:
    // the next edit would carry it and be refused as well.
    if (!committed && committed.error().is(ErrorKind::permission)) HV_TRYV(app.apply(key, &before));
    recorded = HV_TRY(std::move(committed));
    return {};
  }, app_file_synced));
  if (handle.head)
    HV_TRYV(write_head(project, handle.head));
  else
    HV_TRYV(sync_folder(project.folder));
  if (HV_TRY(move_back_before_refused(hub, project))) recorded = read_head(project);
  HV_TRY(publish_own_ref(hub, project));
  return recorded;
}

// A task row: the review event is built after the work lock is released.
Task<Result<Json>> set_op(OpCall& call) {
  std::shared_ptr<Hub> hub = call.hub;
  std::shared_ptr<Project> project = call.project;
  auto key = required_string_field(call.request, "key");
  if (!key) co_return std::unexpected(std::move(key).error());
  auto field = required_string_field(call.request, "field");
  if (!field) co_return std::unexpected(std::move(field).error());
  const Json* given = call.request.get("value");
  Json value = given ? *given : Json(nullptr);
  AsyncLockGuard work = co_await project->work_lock.lock();
  auto body = [&] { return set_setting(*hub, *project, *key, *field, std::move(value)); };
  Result<std::optional<ObjectId>> recorded = co_await run_blocking(*call.blocking, body);
  work.unlock();
  if (!recorded) co_return std::unexpected(std::move(recorded).error());
  auto after = [&] {
    emit_review_event(*hub, *project);
    return read_head(*project);
  };
  const std::optional<ObjectId> head = co_await run_blocking(*call.blocking, after);
  if (head) project->head_updates.send(*head);
  const uint64_t now = SystemClock::instance().now_ms();
  emit_event(*hub, Json(JsonObject{{"event", Json("saved")},
                                   {"head", head ? Json(head->short_hex()) : Json(nullptr)},
                                   {"now_ms", Json(now)},
                                   {"project", Json(project->id().hex())}}));
  co_return Json(JsonObject{{"ms", Json(now)}, {"version", *recorded ? Json((*recorded)->short_hex()) : Json(nullptr)}});
}

}  // namespace

void register_project_ops(SignedInOps& table) {
  const OpNeeds project{.project = true};
  table.add("hello", {}, hello_op);
  table.add("create-project", {}, create_project_op);
  table.add("attach", project, attach_op);
  table.add("add-teammate", project, add_teammate_op);
  table.add("items", project, items_op);
  table.add("status", project, status_op);
  table.add("get", project, get_op);
  table.add_task("set", project, set_op);
  table.add_task("join", {}, join_op);
}

}  // namespace holvan
