// Bringing in a teammate's push over graphs the input crafts: versions with
// any parents, authors, lanes and times (0 to 2^64-1), honest merges over
// the virtual base and hand-made ones, members-log entries and ref updates.
// As the daemon does with a push: the members log is replayed, the refs
// resolved, every version new to us checked, then the head brought in.
// Nothing may crash, and a merge this daemon makes must pass the check of a
// teammate running it, whoever of the members makes it.
#include <array>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "bring_in.hpp"
#include "check.hpp"
#include "fake_connector.hpp"
#include "fuzz_check.hpp"
#include "memory_store.hpp"
#include "merge.hpp"
#include "teammates.hpp"
#include "workflow.hpp"

using namespace holvan;

namespace {

// Reads the input a byte at a time; zeros once it runs out.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t next() { return pos_ < size_ ? data_[pos_++] : 0; }
  size_t pick(size_t n) { return n == 0 ? 0 : next() % n; }
  bool done() const { return pos_ >= size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Ann owns the project; Bob edits "bob", Cy "develop", Dee comments, Vic
// views, Eve is no member until the log says so.
const std::vector<testkit::Teammate>& people() {
  static const std::vector<testkit::Teammate> all{
      testkit::teammate(1, "ann", "Ann"), testkit::teammate(2, "bob", "Bob"), testkit::teammate(3, "cy", "Cy"),
      testkit::teammate(4, "dee", "Dee"), testkit::teammate(5, "vic", "Vic"), testkit::teammate(6, "eve", "Eve")};
  return all;
}

constexpr std::array<const char*, 5> kNames{"a", "b", "c", "d/e", "holvan/conflict/a/removed-removed"};
constexpr std::array<const char*, 4> kLanes{"develop", "bob", "notes", "holvan.conflicts"};
constexpr std::array<const char*, 6> kAccounts{"ann", "bob", "cy", "dee", "vic", "eve"};

Json state_of(Input& in) {
  Json state = Json::object();
  switch (in.pick(4)) {
    case 0:
      state["v"] = in.next();
      break;
    case 1:
      state["v"] = in.next();
      state["w"] = in.next();
      break;
    case 2: {
      Json inner = Json::object();
      inner["k"] = in.next();
      if (in.next() & 1) inner["z"] = 1;
      state["v"] = std::move(inner);
      break;
    }
    default:
      return Json(static_cast<uint64_t>(in.next()));
  }
  return state;
}

uint64_t time_of(Input& in, uint64_t now) {
  switch (in.pick(8)) {
    case 0:
      return 0;
    case 1:
      return std::numeric_limits<uint64_t>::max();
    case 2:
      return now + 365ull * 24 * 3600 * 1000;
    default:
      return now + in.next() * 1000;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const auto& who = people();
  // Which version comes in, which is our head (if any) and who brings it in.
  const uint8_t incoming_at = in.next(), head_at = in.next(), member_at = in.next();
  testkit::MemoryStore store;
  ManualClock clock{1'700'000'100'000};
  const ProjectInfo info = testkit::make_project(store, who[0],
                                                 {{"bob", Member{Role::editor, {"bob"}}},
                                                  {"cy", Member{Role::editor, {"develop"}}},
                                                  {"dee", Member{Role::commenter, {}}},
                                                  {"vic", Member{Role::viewer, {}}}});
  std::vector<ObjectId> versions;
  std::set<ObjectId> members_log, refs;
  auto some = [&](const std::vector<ObjectId>& from) {
    std::vector<ObjectId> out;
    for (size_t n = in.pick(3); n > 0 && !from.empty(); --n) out.push_back(from[in.pick(from.size())]);
    return out;
  };

  for (int op = 0; op < 40 && !in.done(); ++op) {
    const testkit::Teammate& author = who[in.pick(who.size())];
    clock.advance(1000);
    switch (in.pick(4)) {
      case 0: {  // a version made by hand on any parents
        testkit::ItemChanges changes;
        for (size_t n = 1 + in.pick(3); n > 0; --n) {
          const std::string name = kNames[in.pick(kNames.size())];
          if (in.pick(5) == 0) {
            changes[name] = std::nullopt;
            continue;
          }
          Item item = testkit::fake_item(state_of(in));
          item.lane = kLanes[in.pick(kLanes.size())];
          // Under the clash prefix, a clash item as a merge makes them, with any labels.
          if (std::string_view(name).starts_with(kClashPrefix))
            item = clash_item("a", {std::string(1, static_cast<char>('A' + in.pick(3)))}, std::nullopt, std::nullopt);
          changes[name] = std::move(item);
        }
        const std::vector<ObjectId> parents = some(versions);
        ManualClock at{time_of(in, clock.now_ms())};
        versions.push_back(testkit::commit_items(store, info, parents, changes, author, at));
        break;
      }
      case 1: {  // an honest merge of two versions
        if (versions.size() < 2) break;
        const ObjectId a = versions[in.pick(versions.size())], b = versions[in.pick(versions.size())];
        const FixedMergePolicy policy(in.next() & 1);
        OverlayStore scratch(store);
        auto base = merge_base_of(store, scratch, a, b, policy);
        if (!base) break;
        scratch.keep_puts(false);
        auto root_of = [&](const ObjectId& v) { return version_tree_root(*load_version(store, v)); };
        auto merged = merge_trees(scratch, base->root, *root_of(a), *root_of(b), policy);
        if (!merged) break;
        auto made = commit_version(store, info, {a, b}, merged->root, "Merged", author.cert, author.key, clock);
        if (made) versions.push_back(*made);
        break;
      }
      case 2: {  // a members-log entry after any others
        MemberOpSet set;
        set.account = kAccounts[in.pick(kAccounts.size())];
        set.role = static_cast<Role>(in.pick(4));
        for (const char* lane : kLanes)
          if (in.next() & 1) set.lanes.emplace_back(lane);
        const std::vector<ObjectId> log(members_log.begin(), members_log.end());
        auto entry = sign_member_entry(store, info, some(log), MemberOp{set}, author.cert, author.key, clock);
        if (entry) members_log.insert(*entry);
        break;
      }
      default: {  // a ref update to any version
        if (versions.empty()) break;
        const std::string name = in.next() & 1 ? std::string("main") : branch_ref_name(author.account());
        const std::vector<ObjectId> log(members_log.begin(), members_log.end());
        auto ref = sign_ref_update(store, info, name, versions[in.pick(versions.size())], std::nullopt, log,
                                   author.cert, author.key, clock);
        if (ref) refs.insert(*ref);
        break;
      }
    }
  }
  (void)store.flush();
  if (versions.empty()) return 0;

  // The push: the members log and refs as the daemon reads them, then every
  // version of the incoming history that ours lacks, checked.
  const MembersState members = replay_members_log(store, info, members_log);
  (void)resolve_refs(store, info, members, refs);
  const LanePolicy lanes = project_lane_policy(store, info, members_log);
  const ObjectId incoming = versions[incoming_at % versions.size()];
  std::optional<ObjectId> head;
  if (head_at != 0) head = versions[(head_at - 1) % versions.size()];
  std::vector<ObjectId> held;
  if (head) held.push_back(*head);
  auto fresh = history_difference(store, {incoming}, held);
  if (!fresh) return 0;
  for (const ObjectId& version : *fresh)
    if (!check_version(store, info, version, lanes)) return 0;

  // Brought in by one of the members, on an app that shows our head.
  const testkit::Teammate& member = who[member_at % 5];
  testkit::FakeConnector app;
  if (head) {
    auto items = read_tree(store, *version_tree_root(*load_version(store, *head)));
    if (!items) return 0;
    for (const auto& [name, id] : *items)
      if (!name.starts_with(kClashPrefix)) app.app()[name] = *load_item(store, id);
  }
  ProjectHandle handle{info, member.cert, store, member.key, head, clock};
  auto brought = bring_in_changes(handle, app, incoming);
  if (!brought) return 0;
  if (const auto* merged = std::get_if<BringInOutcome::Merged>(&brought->value)) {
    // Whoever merged, a teammate running this daemon accepts it.
    auto checked = check_version(store, info, merged->version, lanes);
    FUZZ_CHECK(checked.has_value());
  }
  return 0;
}
