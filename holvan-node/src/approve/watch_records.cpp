#include "approve/watch_records.hpp"

#include <unordered_set>

#include "node/sync_sets.hpp"
#include "clock.hpp"
#include "node/folder_files.hpp"
#include "workflow.hpp"

namespace holvan {

namespace {

std::optional<ObjectId> previous_of(const ObjectStore& store, const ObjectId& id) {
  auto ref = load_signed_ref(store, id);
  if (!ref || !ref->update.body.previous) return std::nullopt;
  auto previous = parse_object_id(*ref->update.body.previous);
  return previous ? std::optional<ObjectId>(*previous) : std::nullopt;
}

// Beyond this many versions above the held ones the walk below gives up.
constexpr size_t kHeldWalkLimit = 4096;

// The held versions a walk back from `from` meets first; it neither passes
// nor reads beyond one. As a have-list they leave out of a stream what a
// holder of every held version's history holds, and planning with them
// costs what lies above them, not what the watcher holds. Every held
// version, when the walk goes further than a push carries (a watcher that
// holds little): then it is the exact list.
Result<std::vector<ObjectId>> held_versions_met(const ObjectStore& store, const std::vector<ObjectId>& from,
                                                const std::unordered_set<ObjectId>& held) {
  std::vector<ObjectId> met;
  std::vector<ObjectId> stack;
  std::unordered_set<ObjectId> seen;
  for (const ObjectId& id : from)
    if (seen.insert(id).second) stack.push_back(id);
  size_t above = 0;
  while (!stack.empty()) {
    const ObjectId id = stack.back();
    stack.pop_back();
    if (held.contains(id)) {
      met.push_back(id);
      continue;
    }
    if (++above > kHeldWalkLimit) return std::vector<ObjectId>(held.begin(), held.end());
    for (const ObjectId& parent : HV_TRY(version_parents(HV_TRY(load_version(store, id)))))
      if (seen.insert(parent).second) stack.push_back(parent);
  }
  return met;
}

}  // namespace

std::vector<ObjectId> parse_have_list(const Json& value, std::string_view key) {
  std::vector<ObjectId> ids;
  const Json* list = value.get(key);
  if (!list || !list->is_array()) return ids;
  for (const Json& element : list->as_array()) {
    const std::string* text = element.if_string();
    if (!text) continue;
    if (auto id = parse_object_id(*text)) ids.push_back(*id);
  }
  return ids;
}

std::vector<ObjectId> live_have_list(const ObjectStore& store, const Json& request) {
  return live_have_list(store, parse_have_list(request, "have"));
}

std::vector<ObjectId> live_have_list(const ObjectStore& store, const std::vector<ObjectId>& ids) {
  std::vector<ObjectId> have;
  std::unordered_set<ObjectId> seen;
  for (const ObjectId& id : ids)
    if (!seen.contains(id) && store.has(id)) {
      seen.insert(id);
      have.push_back(id);
    }
  return have;
}

Json head_as_hex_list(const std::optional<ObjectId>& head) {
  Json out = Json::array();
  if (head) out.push_back(Json(hash_hex(*head)));
  return out;
}

Json build_watch_request(const Project& project) {
  const ObjectStore& store = *project.store;
  const std::set<ObjectId> members = project.sync.member_ids.get();
  return Json(JsonObject{
      {"have", ids_as_hex(ref_heads(project))},
      {"have_members", ids_as_hex(members_log_heads(store, members))},
      {"have_refs", ids_as_hex(ref_chain_ends(project))},
      {"op", Json("watch")},
  });
}

WatchPlan plan_watch_answer(const ObjectStore& store, const Json& request) {
  return plan_watch_answer(store, parse_have_list(request, "have"), parse_have_list(request, "have_refs"),
                           parse_have_list(request, "have_members"));
}

WatchPlan plan_watch_answer(const ObjectStore& store, const std::vector<ObjectId>& have,
                            const std::vector<ObjectId>& have_refs, const std::vector<ObjectId>& have_members) {
  WatchPlan plan;
  for (const auto& id : have)
    if (store.has(id)) plan.have.push_back(id);
  plan.held.insert(plan.have.begin(), plan.have.end());
  // A watcher that names the newest update of a chain holds the whole chain.
  std::vector<ObjectId> work = have_refs;
  while (!work.empty()) {
    const ObjectId id = work.back();
    work.pop_back();
    if (!plan.known_refs.insert(id).second) continue;
    if (auto previous = previous_of(store, id)) work.push_back(*previous);
  }
  plan.known_members = collect_members_log(store, have_members);
  return plan;
}

Result<std::optional<RecordsPush>> build_records_answer(WatchPlan& plan, const Project& project,
                                                        uint64_t part_limit) {
  const ObjectStore& store = *project.store;
  const std::vector<ObjectId> heads = ref_heads(project);
  // Read in place: a copy of the whole set per push costs what the set holds.
  const std::vector<ObjectId> missing_refs = project.sync.ref_ids.with(
      [&](const std::set<ObjectId>& ids) { return collect_answer_records(ids, plan.known_refs); });
  const std::vector<ObjectId> missing_members =
      collect_answer_records(project.sync.member_ids.get(), plan.known_members);
  // Only the heads the watcher lacks lead to versions it lacks: the others
  // are among its haves, and would add nothing to the stream.
  std::vector<ObjectId> wanted;
  for (const ObjectId& h : heads)
    if (!plan.held.contains(h)) wanted.push_back(h);
  if (missing_refs.empty() && missing_members.empty() && wanted.empty()) return std::nullopt;

  std::vector<Bytes> records;
  for (const auto* ids : {&missing_members, &missing_refs})
    for (const auto& id : *ids) records.push_back(HV_TRY(store.get(id)));
  // The stream is planned against the held versions the new ones rest on,
  // not every one the watcher holds: its cost follows what is new.
  const std::vector<ObjectId> beneath = HV_TRY(held_versions_met(store, wanted, plan.held));
  auto parts = std::make_shared<ObjectStreamParts>(
      HV_TRY(ObjectStreamParts::plan(store, beneath, wanted, part_limit, std::move(records))));
  ObjectStream stream = HV_TRY(parts->next());

  // The head a watcher follows: "main" of the checked refs, else the head file.
  std::optional<ObjectId> head;
  if (auto refs = checked_refs(project)) head = ref_hash(refs->table, kMainRef);
  if (!head) head = read_head(project);

  Json header(JsonObject{
      {"head", head ? Json(hash_hex(*head)) : Json(nullptr)},
      {"members", ids_as_hex(missing_members)},
      {"ms", Json(SystemClock::instance().now_ms())},
      {"raw", Json(stream.raw)},
      {"records", Json(stream.records)},
      {"refs", ids_as_hex(missing_refs)},
  });
  Json lead_header;
  if (!parts->done()) {
    lead_header = header;
    lead_header["members"] = Json::array();
    lead_header["refs"] = Json::array();
  } else {
    parts.reset();
  }
  plan.held.insert(wanted.begin(), wanted.end());
  plan.known_refs.insert(missing_refs.begin(), missing_refs.end());
  plan.known_members.insert(missing_members.begin(), missing_members.end());
  return RecordsPush{std::move(header), std::move(stream), std::move(parts), std::move(lead_header)};
}

}  // namespace holvan
