// The watched side's reading of a watch request over arbitrary bytes: the
// frame read as JSON, its id lists read leniently, the plan made of them
// against a small approval project, and the push that plan leads to.
//
// So that inputs can name what the store holds, "$0" to "$9" in the input
// stand for the 64-digit ids of the fixture before the frame is read:
// $0-$2 its versions (oldest first), $3-$5 the one chain of ref updates
// (oldest first), $6-$7 its members-log entries, $8 the project (its
// genesis) and $9 an id the store does not hold.
//
// Whatever the lists say: the plan holds only what the request named or
// what follows from it, the push never carries what the plan counts as
// held, it reads back into an empty store with every record and version it
// announces, and after it nothing is left to send.
//
// The same request is also read as a live project's watch: its "have" gives
// ids the store holds, each once, in the order named; the stream built for
// the head against them reads back into an empty store with every version
// the watcher does not hold by its "have".
#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "approve/watch_records.hpp"
#include "node/sync_sets.hpp"
#include "apps/app_ops.hpp"
#include "fuzz_home.hpp"
#include "memory_store.hpp"
#include "object_stream.hpp"
#include "sync/frames.hpp"

namespace {

using namespace holvan;

constexpr size_t kMaxInput = 8192;
const char* const kLists[] = {"have", "have_refs", "have_members"};

struct Fixture {
  fuzzing::FuzzHome home;
  std::shared_ptr<Project> project = home.project("Watched", "approve");
  std::array<ObjectId, 10> ids;

  Fixture() {
    for (int i = 0; i < 3; ++i) {
      const auto before = project->sync.ref_ids.get();
      ids[i] = home.record_version(*project, i + 1);
      FUZZ_CHECK(publish_own_ref(*home.hub, *project).value_or(false));
      const auto after = project->sync.ref_ids.get();
      std::vector<ObjectId> added;
      std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
      FUZZ_CHECK(added.size() == 1);
      ids[3 + i] = added[0];
    }
    ids[6] = home.add_member(*project, "carl");
    ids[7] = home.add_member(*project, "dana");
    ids[8] = project->id();
    ids[9] = hash_bytes(std::string_view("not in the store"));
    FUZZ_CHECK(!project->store->has(ids[9]));
  }
};

// Destroyed at exit, which removes its temporary home.
Fixture& fixture() {
  static Fixture f;
  return f;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The ids read from `key` are, in order, elements of the array there that are id texts.
void check_list(const Json& request, const char* key, const std::vector<ObjectId>& ids) {
  const Json* list = request.get(key);
  if (!list || !list->is_array()) {
    FUZZ_CHECK(ids.empty());
    return;
  }
  size_t at = 0;
  for (const Json& element : list->as_array()) {
    const std::string* text = element.if_string();
    if (at < ids.size() && text && lower(*text) == hash_hex(ids[at])) ++at;
  }
  FUZZ_CHECK(at == ids.size());
}

bool contains(const std::vector<ObjectId>& ids, const ObjectId& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::vector<ObjectId> ids_of(const Json& header, const char* key) {
  const Json* list = header.get(key);
  FUZZ_CHECK(list && list->is_array());
  std::vector<ObjectId> ids;
  for (const Json& element : list->as_array()) {
    const std::string* text = element.if_string();
    FUZZ_CHECK(text != nullptr);
    auto id = parse_object_id(*text);
    FUZZ_CHECK(id.has_value() && hash_hex(*id) == *text);
    ids.push_back(*id);
  }
  FUZZ_CHECK(std::is_sorted(ids.begin(), ids.end()) && std::adjacent_find(ids.begin(), ids.end()) == ids.end());
  return ids;
}

void check_plan(const ObjectStore& store, const Json& request, const WatchPlan& plan) {
  const auto have = parse_have_list(request, "have");
  const auto have_refs = parse_have_list(request, "have_refs");
  const auto have_members = parse_have_list(request, "have_members");
  // "have": the named versions the store holds, in the request's order.
  size_t at = 0;
  for (const auto& id : plan.have) {
    FUZZ_CHECK(store.has(id));
    while (at < have.size() && have[at] != id) ++at;
    FUZZ_CHECK(at < have.size());
    ++at;
  }
  // The named ref updates and every one they lead to through "previous".
  for (const auto& id : have_refs) FUZZ_CHECK(plan.known_refs.contains(id));
  for (const auto& id : plan.known_refs) {
    auto ref = load_signed_ref(store, id);
    if (!ref || !ref->update.body.previous) continue;
    if (auto previous = parse_object_id(*ref->update.body.previous)) FUZZ_CHECK(plan.known_refs.contains(*previous));
  }
  // The named members-log entries and every one they follow.
  for (const auto& id : have_members) FUZZ_CHECK(plan.known_members.contains(id));
  for (const auto& id : plan.known_members) {
    auto entry = load_member_entry(store, id);
    if (!entry) continue;
    for (const auto& text : entry->entry.body.after)
      if (auto after = parse_object_id(text)) FUZZ_CHECK(plan.known_members.contains(*after));
  }
}

// Replaces "$0" to "$9" with the fixture's ids.
std::string expand(std::string_view input, const std::array<ObjectId, 10>& ids) {
  std::string out;
  for (size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '$' && i + 1 < input.size() && input[i + 1] >= '0' && input[i + 1] <= '9') {
      out += hash_hex(ids[input[i + 1] - '0']);
      ++i;
    } else {
      out += input[i];
    }
  }
  return out;
}

void check_live(const ObjectStore& store, const Json& request, const std::optional<ObjectId>& head) {
  const std::vector<ObjectId> have = live_have_list(store, request);
  std::set<ObjectId> seen;
  size_t at = 0;
  const auto named = parse_have_list(request, "have");
  for (const auto& id : have) {
    FUZZ_CHECK(store.has(id) && seen.insert(id).second);
    while (at < named.size() && named[at] != id) ++at;
    FUZZ_CHECK(at < named.size());
  }
  for (const auto& id : named) FUZZ_CHECK(!store.has(id) || seen.contains(id));
  if (!head || seen.contains(*head)) return;  // nothing to send

  auto stream = build_object_stream(store, have, {*head}, {});
  FUZZ_CHECK(stream.has_value());
  testkit::MemoryStore watcher;
  FUZZ_CHECK(read_object_stream(watcher, stream->compressed, stream->raw).has_value());
  std::vector<ObjectId> have_versions;
  for (const auto& id : have)
    if (load_version(store, id)) have_versions.push_back(id);
  auto held = version_history(store, have_versions);
  auto wanted = version_history(store, {*head});
  FUZZ_CHECK(held.has_value() && wanted.has_value());
  std::set<ObjectId> held_ids;
  for (const auto& v : *held) held_ids.insert(v.id);
  for (const auto& v : *wanted) FUZZ_CHECK(held_ids.contains(v.id) || watcher.has(v.id));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  Fixture& f = fixture();
  const Project& project = *f.project;
  const ObjectStore& store = *project.store;

  const std::string text = expand(std::string_view(reinterpret_cast<const char*>(data), size), f.ids);
  auto request = parse_json(text);
  if (!request) return 0;
  for (const char* key : kLists) check_list(*request, key, parse_have_list(*request, key));
  check_live(store, *request, read_head(project));
  // Read member by member, a request gives the same lists and op as the whole value.
  auto streamed = read_sync_request(text);
  FUZZ_CHECK(streamed.has_value());
  for (const char* key : kLists) FUZZ_CHECK(streamed->ids(key) == parse_have_list(*request, key));
  const Json* op = request->get("op");
  if (op && op->is_string() && op->as_string().size() <= 42) FUZZ_CHECK(streamed->get("op") && *streamed->get("op") == *op);

  WatchPlan plan = plan_watch_answer(store, *request);
  check_plan(store, *request, plan);
  const WatchPlan before = plan;

  auto push = build_records_answer(plan, project);
  FUZZ_CHECK(push.has_value());
  const auto heads = ref_heads(project);
  const auto refs = project.sync.ref_ids.get();
  const auto members = project.sync.member_ids.get();
  if (!*push) {
    // Nothing to send: the watcher holds every head and record.
    for (const auto& id : heads) FUZZ_CHECK(contains(before.have, id) || before.held.contains(id));
    for (const auto& id : refs) FUZZ_CHECK(before.known_refs.contains(id));
    for (const auto& id : members) FUZZ_CHECK(before.known_members.contains(id));
    return 0;
  }
  const Json& header = (*push)->header;
  const auto sent_refs = ids_of(header, "refs");
  const auto sent_members = ids_of(header, "members");
  for (const auto& id : sent_refs) FUZZ_CHECK(refs.contains(id) && !before.known_refs.contains(id));
  for (const auto& id : sent_members) FUZZ_CHECK(members.contains(id) && !before.known_members.contains(id));
  for (const auto& id : refs) FUZZ_CHECK(before.known_refs.contains(id) || contains(sent_refs, id));
  for (const auto& id : members) FUZZ_CHECK(before.known_members.contains(id) || contains(sent_members, id));
  const Json* head = header.get("head");
  FUZZ_CHECK(head && (head->is_null() || (head->is_string() && parse_object_id(head->as_string()).has_value())));

  testkit::MemoryStore watcher;
  auto read = read_object_stream(watcher, (*push)->stream.compressed, (*push)->stream.raw);
  FUZZ_CHECK(read.has_value());
  for (const auto& id : sent_refs) FUZZ_CHECK(watcher.has(id));
  for (const auto& id : sent_members) FUZZ_CHECK(watcher.has(id));
  // Every head arrives, unless the watcher holds it already (in its versions' history).
  std::vector<ObjectId> have_versions;
  for (const auto& id : before.have)
    if (load_version(store, id)) have_versions.push_back(id);
  auto held = version_history(store, have_versions);
  FUZZ_CHECK(held.has_value());
  std::set<ObjectId> held_ids;
  for (const auto& v : *held) held_ids.insert(v.id);
  for (const auto& id : heads) FUZZ_CHECK(held_ids.contains(id) || watcher.has(id));

  // What the push carried counts as held: the next push has nothing to send.
  for (const auto& id : heads) FUZZ_CHECK(plan.held.contains(id));
  auto again = build_records_answer(plan, project);
  FUZZ_CHECK(again.has_value() && !*again);
  return 0;
}
