// The local API's request path after the token, over arbitrary bytes. The
// first byte picks the part:
//  0: the line framing, fed in chunks, against a plain split of the bytes;
//     each line that holds an object is then answered by the signed-in
//     dispatcher of a small hub (a temporary home with one toy project,
//     which "project": "P" names in full and "p" by its first 8 digits);
//  1: the setting paths of "get" and "set" over a document;
//  2: the "app" and "members" fields of "create-project".
// Inputs are capped, and the hub is made afresh after a number of requests
// that add to it (projects, versions, teammates), so a long run stays small.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_node.hpp"
#include "api/api_server.hpp"
#include "api/project_ops.hpp"
#include "approve/names.hpp"
#include "apps/create_project.hpp"
#include "atomic_file.hpp"
#include "fuzz_home.hpp"
#include "node/project_folder.hpp"
#include "tree_node.hpp"

namespace {

using namespace holvan;

constexpr size_t kMaxInput = 4096;
constexpr size_t kMaxLines = 8;
constexpr size_t kChangesPerHub = 64;

using fuzzing::check;

// A home with this device's key and certificate, its hub and one toy project whose app holds "title".
struct Home : fuzzing::FuzzHome {
  std::shared_ptr<Project> project;
  std::string id;

  Home() {
    auto created = create_project_folder(hub, "P", Binding{}, {}, "live");
    check(created.has_value());
    project = std::move(*created);
    id = project->id().hex();
    check(write_file_atomic(
              project->folder / "app.json",
              R"({"title":{"kind":"lab.photo","lane":"develop","schema":1,"state":{"text":{"size":12},"tags":["a","b"]},"assets":[]}})")
              .has_value());
  }
};

// One per process: the runtime the answers run on, and the current home
// (members go in reverse order: the home before the runtime's threads).
struct Dispatcher {
  Runtime rt{1, 2};
  std::unique_ptr<Home> home = std::make_unique<Home>();
  std::shared_ptr<HubApiService> api = std::make_shared<HubApiService>(home->hub, rt.blocking_pool());
  size_t changes = 0;

  Json answer(Json request) {
    const Json* op = request.get("op");
    const std::string name = op && op->is_string() ? op->as_string() : "";
    if (name == "set" || name == "create-project" || name == "add-teammate" || name == "attach") ++changes;
    if (changes > kChangesPerHub) {
      api.reset();
      home = std::make_unique<Home>();
      api = std::make_shared<HubApiService>(home->hub, rt.blocking_pool());
      changes = 0;
    }
    const Json* project = request.get("project");
    const std::string named = project && project->is_string() ? project->as_string() : "";
    if (named == "P") request.as_object().insert_or_assign("project", Json(home->id));
    if (named == "p") request.as_object().insert_or_assign("project", Json(home->id.substr(0, 8)));
    return rt.block_on(api->answer(std::move(request)));
  }
};

Dispatcher& dispatcher() {
  static Dispatcher d;
  return d;
}

void check_answer(const Json& answer) {
  check(answer.is_object());
  const Json* ok = answer.get("ok");
  check(ok && ok->is_bool());
  const Json* result = answer.get("result");
  const Json* error = answer.get("error");
  if (ok->as_bool())
    check(result && !error);
  else
    check(!result && error && error->is_string() && !error->as_string().empty());
  auto again = parse_json(write_json(answer));
  check(again.has_value() && *again == answer);
}

// Frames `stream` as a connection reads it, `chunk` bytes at a time, and
// checks each step against the bytes themselves. Gives the lines.
std::vector<std::string> frame(std::string_view stream, size_t cap, size_t chunk) {
  std::vector<std::string> lines;
  LineFramer framer;
  size_t fed = 0;  // bytes handed to the framer
  size_t pos = 0;  // bytes of them taken as lines
  for (;;) {
    std::string line;
    const LineFramer::Step step = framer.next(cap, line);
    const size_t nl = stream.find('\n', pos);
    const bool whole = nl != std::string_view::npos && nl < fed;
    std::string_view raw = whole ? stream.substr(pos, nl - pos) : std::string_view();
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (step == LineFramer::Step::line) {
      check(whole && raw == line && line.size() <= cap && !utf8_fault(line));
      pos = nl + 1;
      check(framer.held() == fed - pos);
      lines.push_back(std::move(line));
      if (lines.size() == kMaxLines) return lines;
      continue;
    }
    if (step == LineFramer::Step::refused) {
      check(whole ? raw.size() > cap || utf8_fault(raw).has_value() : fed - pos > cap + 1);
      return lines;
    }
    check(!whole && fed - pos <= cap + 1 && framer.held() == fed - pos);
    if (fed == stream.size()) return lines;
    const size_t n = std::min(chunk, stream.size() - fed);
    framer.feed(stream.substr(fed, n));
    fed += n;
  }
}

void requests(std::string_view input) {
  if (input.size() < 2) return;
  const size_t cap = 16 + static_cast<uint8_t>(input[0]) * 8;
  const size_t chunk = static_cast<uint8_t>(input[1]) % 61 + 1;
  for (const std::string& line : frame(input.substr(2), cap, chunk)) {
    auto parsed = parse_json(line);
    // A line that is no object fails the token check; "subscribe" never reaches
    // the dispatcher; "sign-out" would end this hub's run.
    if (!parsed || !parsed->is_object()) continue;
    const Json* op = parsed->get("op");
    if (op && op->is_string() && (op->as_string() == "subscribe" || op->as_string() == "sign-out")) continue;
    check_answer(dispatcher().answer(std::move(*parsed)));
  }
}

void setting_paths(std::string_view input) {
  const size_t split = std::min(input.find('\0'), input.size());
  auto doc = parse_json(input.substr(0, split));
  if (!doc) return;
  const std::string_view field = split < input.size() ? input.substr(split + 1) : std::string_view();
  const std::string pointer = setting_pointer(field);
  check(pointer.size() == field.size() + 1 && pointer[0] == '/');
  for (size_t i = 0; i < field.size(); ++i) check(pointer[i + 1] == (field[i] == '.' ? '/' : field[i]));
  check(find_pointer(*doc, "") == &*doc);
  (void)find_pointer(*doc, field);  // the field as a pointer of its own, escapes and all
  Json* found = find_pointer(*doc, pointer);
  if (!found) return;
  // What "set" writes there is what "get" reads back.
  const Json marker(std::string("\x01 set here"));
  *found = marker;
  Json* again = find_pointer(*doc, pointer);
  check(again == found && *again == marker);
}

void create_project_fields(std::string_view input) {
  auto request = parse_json(input);
  if (!request) return;
  if (auto app = read_app_field(*request)) {
    auto again = deserialize_binding(serialize_binding(*app));
    check(again.has_value() && *again == *app);
    Bytes bytes;
    serialize_binding(*app, bytes);
    auto from_file = parse_binding_file(bytes);
    check(from_file.has_value() && *from_file == *app);
  }
  auto members = read_members(*request);
  if (!members) return;
  // Each account once, as its last entry gives it.
  const Json* list = request->get("members");
  std::map<std::string, const Json*> last;
  if (list && list->is_array())
    for (const Json& entry : list->as_array()) last[entry.get("account")->as_string()] = &entry;
  check(members->size() == last.size());
  for (const auto& [account, member] : *members) {
    auto it = last.find(account);
    check(it != last.end());
    const Json* lanes = it->second->get("lanes");
    check(member.lanes.size() == (lanes ? lanes->as_array().size() : 0));
    const Json* role = it->second->get("role");
    check(static_cast<size_t>(member.role) < std::size(kRoleNames));
    check(role ? role->as_string() == kRoleNames[static_cast<size_t>(member.role)] : member.role == Role::editor);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > kMaxInput) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: requests(input); break;
    case 1: setting_paths(input); break;
    case 2: create_project_fields(input); break;
  }
  return 0;
}
