/*
 * Answers the local API requests of a signed-in daemon and feeds its event subscribers. A request
 * enters through answer, which moves it to the blocking pool, where handle picks the branch for
 * its op and returns a result or an error that answer then wraps. Settings are addressed by dotted
 * names, turned into JSON pointers and followed inside an item's state. Reads work on what the
 * project folder holds, while "set" does its read, change, commit and publish under the project's
 * work lock before it tells listeners.
 */
#include "api_node.hpp"

#include <set>

#include "api_signed_in.hpp"
#include "app_ops.hpp"
#include "app_tasks.hpp"
#include "folder_files.hpp"
#include "own_ref.hpp"
#include "project.hpp"
#include "project_folder.hpp"
#include "repo.hpp"
#include "toy.hpp"
#include "tree.hpp"
#include "unlinked.hpp"

namespace holvan {

// Each dot becomes a level: "light.warm" gives "/light/warm". Nothing is escaped, so a "~1" in the
// name reaches find_pointer as an escape for a slash. An empty name gives "/", which means the
// member with the empty key and not the whole state.
std::string setting_pointer(std::string_view field) {
  std::string out = "/";
  for (char c : field) out += c == '.' ? '/' : c;
  return out;
}

// Follows a JSON pointer one token at a time and gives null as soon as a step does not exist. The
// result points into root, so it holds only while that tree is not restructured; "set" writes
// through it.
Json* find_pointer(Json& root, std::string_view pointer) {
  Json* at = &root;
  if (pointer.empty()) return at;
  if (pointer.front() != '/') return nullptr;
  size_t pos = 1;
  for (;;) {
    size_t end = pointer.find('/', pos);
    std::string_view raw = pointer.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    std::string token;
    for (size_t i = 0; i < raw.size(); ++i) {
      // Both escapes are decoded in one pass, so "~01" becomes "~1" and is not decoded again into
      // a slash.
      if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
        token += raw[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        token += raw[i];
      }
    }
    if (at->is_object()) {
      at = at->as_object().find(token);
    } else if (at->is_array()) {
      auto& items = at->as_array();
      // Array positions are plain decimals without leading zeros: "0" and "12" are taken, "01" is
      // not. The limit of nine digits keeps the sum below from overflowing, as 999999999 fits even
      // a 32-bit size.
      if (token.empty() || token.size() > 9 || (token.size() > 1 && token[0] == '0')) return nullptr;
      size_t index = 0;
      for (char c : token) {
        if (c < '0' || c > '9') return nullptr;
        index = index * 10 + static_cast<size_t>(c - '0');
      }
      at = index < items.size() ? &items[index] : nullptr;
    } else {
      return nullptr;
    }
    if (!at) return nullptr;
    if (end == std::string_view::npos) return at;
    pos = end + 1;
  }
}

asio::awaitable<std::optional<Json>> HubEventSource::next() {
  auto got = co_await receiver_.recv();
  // Anything the receiver reports other than a value becomes an empty optional.
  if (got.kind == Received<Json>::Kind::value && got.value) co_return std::move(*got.value);
  co_return std::nullopt;
}

std::unique_ptr<ApiEventSource> HubApiService::subscribe() {
  return std::make_unique<HubEventSource>(hub_->node_events.subscribe());
}

asio::awaitable<Json> HubApiService::answer(Json request) {
  // The work runs on another thread, so it holds its own reference to the service and owns the
  // request instead of borrowing them from this coroutine.
  auto self = shared_from_this();
  auto work = [self, request = std::move(request)] {
    auto result = self->handle(request);
    return result ? api_answer_ok(std::move(*result)) : api_answer_error(result.error());
  };
  // The handler takes locks by blocking and works on files, which would stall the other coroutines
  // if it ran here.
  Json answer = co_await api_offload(blocking_, std::move(work));
  co_return answer;
}

namespace {

bool is_toy(const Binding& b) { return binding_kind(b) == "toy"; }

// A project with no recorded mode counts as not approve, so "create-project" reports it as "live".
bool is_approve(const Project& project) { return project.info.mode && *project.info.mode == "approve"; }

Json head_json(const std::optional<ObjectId>& head) { return head ? Json(head->hex()) : Json(nullptr); }

Json project_entry_json(const Project& project) {
  return Json(JsonObject{
      {"app", serialize_binding(clone_binding(project))},
      {"id", Json(project.id().hex())},
      {"name", Json(project.info.name)},
  });
}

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
    // An entry with only an account becomes an editor with no lanes.
    Member member{Role::editor, {}};
    if (const Json* role = element.get("role")) {
      const std::string* word = role->if_string();
      bool found = false;
      // The position in kRoleNames is cast to the role, so the table must keep the order of the
      // enum; "status" indexes it the other way round. A role that is not text leaves word null,
      // skips the loop and is refused like an unknown word.
      for (size_t i = 0; word && i < std::size(kRoleNames); ++i)
        if (*word == kRoleNames[i]) {
          member.role = static_cast<Role>(i);
          found = true;
        }
      if (!found) return fail("member role: one of \"viewer\", \"commenter\", \"editor\", \"admin\"");
    }
    if (const Json* lanes = element.get("lanes")) {
      if (!lanes->is_array()) return fail("member lanes: a list of texts");
      for (const Json& lane : lanes->as_array()) {
        if (!lane.is_string()) return fail("member lanes: a list of texts");
        member.lanes.push_back(lane.as_string());
      }
    }
    // When an account is listed twice, the later entry replaces the earlier one completely, lanes
    // included.
    members[account->as_string()] = std::move(member);
  }
  return members;
}

}  // namespace

Result<Json> HubApiService::handle(const Json& request) {
  Hub& hub = *hub_;
  const std::string op = HV_TRY(request_op(request));
  // Looks the project up only when a branch calls it, so ops such as "hello" need no "project"
  // field.
  auto find = [&]() -> Result<std::shared_ptr<Project>> {
    std::string text = HV_TRY(required_string_field(request, "project"));
    return find_project_for_api(hub, text);
  };
  AccountHooks hooks = hub.account_hooks();
  // The account helpers return a finished envelope, but answer wraps whatever this method returns.
  // Taking the result or error text out again keeps the client from receiving one envelope inside
  // another.
  auto account_answer = [](const Json& answer) -> Result<Json> {
    const Json* ok = answer.get("ok");
    if (ok && ok->is_bool() && ok->as_bool()) return *answer.get("result");
    return fail(answer.get("error")->as_string());
  };

  if (op == "hello") {
    auto cert = hub.identity.certificate();
    Json projects = Json::array();
    for (const auto& project : registered_projects(hub)) projects.push_back(project_entry_json(*project));
    return hello_answer_signed_in(own_device_id(hub), cert->body, SystemClock::instance().now_ms(), hub.identity.home,
                                  std::move(projects));
  }
  if (op == "sign-in") return account_answer(signed_in_sign_in());
  if (op == "sign-in-cancel") return account_answer(signed_in_sign_in_cancel());
  if (op == "sign-out") return account_answer(signed_in_sign_out(hooks, hub.identity.home));

  if (op == "create-project") {
    Binding binding = HV_TRY(read_app_field(request));
    auto members = HV_TRY(read_members(request));
    const Json* mode_value = request.get("mode");
    // A mode that is absent or not text means "approve"; other text is handed on unchanged. The
    // answer reports the mode read back from the created project.
    std::string mode = mode_value && mode_value->is_string() ? mode_value->as_string() : "approve";
    std::string name = HV_TRY(required_string_field(request, "name"));
    auto project = HV_TRY(create_project_folder(hub_, name, binding, std::move(members), mode));
    ItemMap items = HV_TRY(app_op_items(*project, hub));
    std::set<std::string> prefixes;
    // Counts distinct key parts before the first '#'. Keys "a#1", "a#2" and "b" give 3 items and 2
    // photos, since a key without '#' is taken whole.
    for (const auto& [key, item] : items) prefixes.insert(key.substr(0, key.find('#')));
    return Json(JsonObject{
        {"head", head_json(read_head(*project))},
        {"items", Json(items.size())},
        {"mode", Json(is_approve(*project) ? "approve" : "live")},
        {"photos", Json(prefixes.size())},
        {"project", Json(project->id().hex())},
    });
  }
  if (op == "attach") {
    auto project = HV_TRY(find());
    const Json* app = request.get("app");
    if (!app) return fail("app");
    Binding binding = HV_TRY(deserialize_binding(*app));
    HV_TRYV(set_binding(*project, std::move(binding)));
    return Json("attached");
  }
  if (op == "add-teammate") {
    auto project = HV_TRY(find());
    std::string device = HV_TRY(required_string_field(request, "device"));
    HV_TRYV(add_teammate_device(hub_, project, device));
    return Json("following");
  }
  if (op == "items") {
    auto project = HV_TRY(find());
    ItemMap items = HV_TRY(app_op_items(*project, hub));
    Json keys = Json::array();
    for (const auto& [key, item] : items) keys.push_back(Json(key));
    return keys;
  }
  if (op == "status") {
    auto project = HV_TRY(find());
    auto online = teammates_snapshot(*project);
    auto names = read_peer_names(*project);
    auto peers = read_peers(*project);
    Json teammates = Json::array();
    // The list follows the recorded peers, not the online ones, so an offline teammate still
    // appears. A peer without a names entry is listed with null account and name.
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
                                          {"online", Json(online.count(device) > 0)}}));
    }
    Json members = Json::array();
    for (const auto& [account, member] : project->info.members)
      members.push_back(Json(JsonObject{{"account", Json(account)},
                                        {"owner", Json(account == project->info.owner)},
                                        {"role", Json(kRoleNames[static_cast<size_t>(member.role)])}}));
    JsonObject online_map;
    for (const auto& [device, name] : online) online_map.insert_or_assign(device, Json(name));
    Json answer(JsonObject{
        {"app", serialize_binding(clone_binding(*project))},
        {"head", head_json(read_head(*project))},
        {"members", std::move(members)},
        {"name", Json(project->info.name)},
        {"online", Json(std::move(online_map))},
        {"teammates", std::move(teammates)},
    });
    // The review report and clashes come with the approval workflow.
    if (!is_approve(*project)) answer.as_object().insert_or_assign("clashes", Json::array());
    return answer;
  }
  if (op == "get") {
    auto project = HV_TRY(find());
    AppItems items = HV_TRY(read_app_items(*project));
    std::string key = HV_TRY(required_string_field(request, "key"));
    auto it = items.find(key);
    if (it == items.end()) return fail("no such item");
    std::string field = HV_TRY(required_string_field(request, "field"));
    Json* value = find_pointer(it->second.state, setting_pointer(field));
    // An unknown item is an error, but an unknown setting answers null, the same as a setting
    // whose value is null.
    return value ? *value : Json(nullptr);
  }
  if (op == "set") {
    auto project = HV_TRY(find());
    std::string key = HV_TRY(required_string_field(request, "key"));
    std::string field = HV_TRY(required_string_field(request, "field"));
    const Json* given = request.get("value");
    // A request without "value" stores null in the setting; it does not remove the key.
    Json value = given ? *given : Json(nullptr);
    std::optional<ObjectId> recorded;
    {
      // The lock covers everything from reading the items to publishing. Without it, two edits
      // could start from the same items and the later write would drop the earlier change.
      AsyncLockGuard lock = project->work_lock.lock_blocking();
      if (!is_toy(clone_binding(*project))) return fail("this project lives in Sorel: edit it there");
      AppItems items = HV_TRY(read_app_items(*project));
      auto it = items.find(key);
      if (it == items.end()) return fail("no such item");
      // The setting must already exist, so this op replaces values and does not add new names.
      Json* place = find_pointer(it->second.state, setting_pointer(field));
      if (!place) return fail("no such setting");
      *place = std::move(value);
      ProjectHandle handle = HV_TRY(project_handle(*project, hub));
      ToyEditor editor(std::move(items));
      // The commit comes first because it updates the head in the handle. The items, the head and
      // the published ref then follow in that order, and a failure at one step leaves the later
      // ones undone.
      recorded = HV_TRY(commit_app_state(handle, editor, "edit"));
      HV_TRYV(write_app_items(*project, editor.held()));
      HV_TRYV(write_head(*project, handle.head));
      HV_TRY(publish_own_ref(hub, *project));
    }
    // Listeners are told after the lock is released, so they do not have to wait for it. The head
    // is read again here and may already belong to a later edit, while "version" in the answer
    // names the commit of this call.
    auto head = read_head(*project);
    if (head) project->head_updates.send(*head);
    const uint64_t now = SystemClock::instance().now_ms();
    emit_event(hub, Json(JsonObject{{"event", Json("saved")},
                                    {"head", head ? Json(head->short_hex()) : Json(nullptr)},
                                    {"now_ms", Json(now)},
                                    {"project", Json(project->id().hex())}}));
    return Json(JsonObject{{"ms", Json(now)}, {"version", recorded ? Json(recorded->short_hex()) : Json(nullptr)}});
  }
  // An op that the signed-in table knows but this method does not handle gets its own message, so
  // a client can tell it from a misspelt one.
  if (is_signed_in_op(op)) return fail("\"" + op + "\" is not available yet on this daemon");
  return fail("unknown op " + op);
}

}  // namespace holvan
