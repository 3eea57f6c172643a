#include "project.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "generation_clock.hpp"
#include "history_sets.hpp"

namespace holvan {

namespace {

using IdSet = std::unordered_set<ObjectId>;

std::vector<std::string> hex_ids(const std::vector<ObjectId>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(id.hex());
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Genesis

Result<ProjectInfo> create_project(const ObjectStore& store, std::string_view name,
                                   const std::vector<std::string>& providers, const SignedClaim& cert,
                                   const SigningKey& key, std::map<std::string, Member> members,
                                   const std::optional<std::string>& mode, const Clock& clock) {
  if (mode && *mode != "live" && *mode != "approve")
    return fail("unknown project mode " + *mode + " (live or approve)", ErrorKind::invalid);

  Genesis genesis;
  genesis.kind = "holvan.project";
  genesis.name = std::string(name);
  genesis.created_ms = clock.now_ms();
  genesis.providers = providers;
  genesis.owner = cert.body.account;
  members.insert_or_assign(genesis.owner, Member{Role::admin, {}});
  genesis.members = std::move(members);
  if (mode && *mode == "approve") genesis.mode = "approve";

  SignedGenesis stored{sign_record(genesis, key), cert};
  Bytes bytes;
  bytes.reserve(128);
  serialize_signed_genesis(stored, bytes);
  ObjectId id = HV_TRY(store.put(bytes));
  HV_TRYV(store.flush());
  // The new genesis is checked exactly as a received one.
  return open_project(store, id);
}

Result<ProjectInfo> open_project(const ObjectStore& store, const ObjectId& project_id) {
  Bytes bytes = HV_TRY(store.get(project_id));
  SignedGenesis stored = HV_TRY(with_context(parse_signed_genesis(bytes), "not a project", ErrorKind::invalid));
  PublicKey signer = HV_TRY(verify_signed(stored.genesis));
  const Genesis& genesis = stored.genesis.body;
  // Judged at creation, never at the present time.
  HV_TRYV(check_device_certificate(stored.cert, genesis.providers, genesis.created_ms));
  if (stored.cert.body.device != signer.hex() || stored.cert.body.account != genesis.owner)
    return fail("project genesis is not signed by its owner's device", ErrorKind::permission);
  ProjectInfo info;
  static_cast<Genesis&>(info) = std::move(stored.genesis.body);
  info.id = project_id;
  return info;
}

bool genesis_may_change_lane(const ProjectInfo& info, std::string_view account, std::string_view lane) {
  auto it = info.members.find(std::string(account));
  if (it == info.members.end()) return false;
  const Member& member = it->second;
  if (lane == kConflictsLane) return member.role != Role::viewer;
  switch (member.role) {
    case Role::admin: return true;
    case Role::editor:
      return member.lanes.empty() || std::find(member.lanes.begin(), member.lanes.end(), lane) != member.lanes.end();
    case Role::commenter: return lane == kNotesLane;
    case Role::viewer: return false;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Items

Bytes item_bytes(const Item& item) {
  Bytes out;
  out.reserve(128);
  serialize_item_compact(item, out);
  return out;
}

ObjectId item_id(const Item& item) { return hash_bytes(item_bytes(item)); }

Result<ObjectId> store_item(const ObjectStore& store, const Item& item) { return store.put(item_bytes(item)); }

Result<Item> load_item(const ObjectStore& store, const ObjectId& id) {
  Bytes bytes = HV_TRY(store.get(id));
  return with_context(parse_item(bytes), "not an item", ErrorKind::invalid);
}

// ---------------------------------------------------------------------------
// Versions

Result<Version> load_version(const ObjectStore& store, const ObjectId& id) {
  Bytes bytes = HV_TRY(store.get(id));
  return expect_version(parse_version(bytes), id);
}

Result<TreeRoot> version_tree_root(const Version& version) {
  const auto& tree = version.v.body.tree;
  if (!tree) return TreeRoot{};
  return TreeRoot{HV_TRY(parse_object_id(*tree))};
}

Result<std::vector<ObjectId>> version_parents(const Version& version) {
  std::vector<ObjectId> out;
  for (const auto& text : version.v.body.parents) out.push_back(HV_TRY(parse_object_id(text)));
  return out;
}

Result<ObjectId> commit_version(const ObjectStore& store, const ProjectInfo& info, const std::vector<ObjectId>& parents,
                                const TreeRoot& tree, std::string_view message, const SignedClaim& cert,
                                const SigningKey& key, const Clock& clock) {
  TreeRoot old_tree;
  if (!parents.empty()) old_tree = HV_TRY(version_tree_root(HV_TRY(load_version(store, parents.front()))));
  std::vector<TreeChange> changes = HV_TRY(diff_trees(store, old_tree, tree));
  std::set<std::string> lanes;
  for (const auto& change : changes) {
    if (change.old) lanes.insert(HV_TRY(load_item(store, *change.old)).lane);
    if (change.new_) lanes.insert(HV_TRY(load_item(store, *change.new_)).lane);
  }

  VersionBody body;
  body.project = info.id.hex();
  body.parents = hex_ids(parents);
  if (tree) body.tree = tree->hex();
  body.lanes.assign(lanes.begin(), lanes.end());
  body.time_ms = clock.now_ms();
  body.message = std::string(message);

  Version version{sign_record(body, key), cert};
  Bytes bytes;
  bytes.reserve(128);
  serialize_version(version, bytes);
  return store.put(bytes);
}

namespace {

// What the history walks read of a version: its time as signed and its
// parents. Decoding a whole version (its certificate and signature among
// it) for every step of every walk cost more than the walk itself, and a
// walk is taken several times a push; so the links of versions read lately
// are kept, a bounded number however long the history. A version's id
// names its bytes, so its links hold in every store; they are used only
// for a version this store has read and learnt the generation of, so a
// store never takes on trust what it has not read itself.
struct VersionLinks {
  uint64_t time_ms = 0;
  std::vector<ObjectId> parents;
};

// At most `kKept` entries, in two halves: the older one is dropped whole
// when the newer fills, and an entry found there moves to the newer.
template <typename Key, typename Value, size_t kKept>
class HalvesCache {
 public:
  void clear() {
    std::lock_guard lock(mu_);
    newer_.clear();
    older_.clear();
  }
  std::optional<Value> find(const Key& key) {
    std::lock_guard lock(mu_);
    if (auto it = newer_.find(key); it != newer_.end()) return it->second;
    if (auto it = older_.find(key); it != older_.end()) {
      Value value = it->second;
      put_locked(key, value);
      return value;
    }
    return std::nullopt;
  }
  void put(const Key& key, Value value) {
    std::lock_guard lock(mu_);
    put_locked(key, std::move(value));
  }

 private:
  void put_locked(const Key& key, Value value) {
    if (newer_.size() >= kKept / 2) {
      older_ = std::move(newer_);
      newer_.clear();
    }
    newer_.insert_or_assign(key, std::move(value));
  }
  std::mutex mu_;
  std::unordered_map<Key, Value> newer_, older_;
};

using LinksCache = HalvesCache<ObjectId, VersionLinks, size_t{1} << 14>;  // about 3 MB at most

LinksCache& links_cache() {
  static LinksCache cache;
  return cache;
}

VersionLinks links_of_version(const Version& version, std::vector<ObjectId> parents) {
  return VersionLinks{version.v.body.time_ms, std::move(parents)};
}

Result<VersionLinks> version_links(const ObjectStore& store, const ObjectId& id) {
  if (store.version_generations().find(id) && store.has(id))
    if (std::optional<VersionLinks> kept = links_cache().find(id)) return std::move(*kept);
  Version version = HV_TRY(load_version(store, id));
  VersionLinks links = links_of_version(version, HV_TRY(version_parents(version)));
  if (store.version_generations().find(id)) links_cache().put(id, links);
  return links;
}

Result<std::vector<ObjectId>> parents_of(const ObjectStore& store, const ObjectId& id) {
  return std::move(HV_TRY(version_links(store, id)).parents);
}

// The breadth-first walk from the heads: hands each version to `met` in the
// order met and gives the ids of the whole history. A version `skip` names
// is neither read nor walked through.
template <typename Met, typename Skip>
Result<IdSet> walk_history(const ObjectStore& store, const std::vector<ObjectId>& heads, Met met, Skip skip) {
  std::deque<ObjectId> queue(heads.begin(), heads.end());
  IdSet visited;
  while (!queue.empty()) {
    ObjectId id = queue.front();
    queue.pop_front();
    if (!visited.insert(id).second || skip(id)) continue;
    Version version = HV_TRY(load_version(store, id));
    std::vector<ObjectId> parents = HV_TRY(version_parents(version));
    queue.insert(queue.end(), parents.begin(), parents.end());
    met(id, std::move(version));
  }
  return visited;
}

template <typename Met>
Result<IdSet> walk_history(const ObjectStore& store, const std::vector<ObjectId>& heads, Met met) {
  return walk_history(store, heads, met, [](const ObjectId&) { return false; });
}

template <typename Skip>
Result<std::vector<LoadedVersion>> sorted_history(const ObjectStore& store, const std::vector<ObjectId>& heads,
                                                  Skip skip) {
  std::vector<LoadedVersion> met;
  HV_TRYV(walk_history(
      store, heads, [&](const ObjectId& id, Version&& v) { met.push_back({id, std::move(v)}); }, skip));
  // Newest first, versions of one time in the order met. The sort moves
  // small keys, and each version moves once: moving whole versions around
  // a sort costs more than the walk on a long history.
  std::vector<std::pair<uint64_t, uint32_t>> order;
  order.reserve(met.size());
  for (size_t i = 0; i < met.size(); ++i) order.emplace_back(met[i].version.v.body.time_ms, static_cast<uint32_t>(i));
  std::sort(order.begin(), order.end(), [](const auto& x, const auto& y) {
    return x.first != y.first ? x.first > y.first : x.second < y.second;
  });
  std::vector<LoadedVersion> out;
  out.reserve(met.size());
  for (const auto& key : order) out.push_back(std::move(met[key.second]));
  return out;
}

}  // namespace

Result<std::vector<LoadedVersion>> version_history(const ObjectStore& store, const std::vector<ObjectId>& heads) {
  return sorted_history(store, heads, [](const ObjectId&) { return false; });
}

Result<std::vector<LoadedVersion>> version_history_above(const ObjectStore& store, const std::vector<ObjectId>& heads,
                                                         const std::function<bool(const ObjectId&)>& known) {
  return sorted_history(store, heads, known);
}

namespace {

// The ids of a head's history: the same walk, without keeping or sorting the versions.
Result<IdSet> history_ids(const ObjectStore& store, const ObjectId& head) {
  return walk_history(store, {head}, [](const ObjectId&, Version&&) {});
}

// The breadth-first walk back from b, stopping at the first id in `in`.
Result<std::optional<ObjectId>> first_met(const ObjectStore& store, const IdSet& in, const ObjectId& b) {
  std::deque<ObjectId> queue{b};
  IdSet visited;
  while (!queue.empty()) {
    ObjectId id = queue.front();
    queue.pop_front();
    if (in.contains(id)) return std::optional<ObjectId>(id);
    if (!visited.insert(id).second) continue;
    std::vector<ObjectId> parents = HV_TRY(version_parents(HV_TRY(load_version(store, id))));
    queue.insert(queue.end(), parents.begin(), parents.end());
  }
  return std::optional<ObjectId>();
}

}  // namespace

namespace {
std::atomic<const Clock*> generation_clock_override{nullptr};
}  // namespace

const Clock& generation_clock() {
  const Clock* clock = generation_clock_override.load();
  return clock ? *clock : SystemClock::instance();
}

void set_generation_clock(const Clock* clock) { generation_clock_override.store(clock); }

Result<uint64_t> version_generation(const ObjectStore& store, const ObjectId& version) {
  VersionGenerations& known = store.version_generations();
  if (auto g = known.find(version)) return *g;
  // Depth first without recursion: a history is as deep as it is long.
  struct Open {
    ObjectId id;
    uint64_t time_ms;
    std::vector<ObjectId> parents;
    uint64_t signed_ms;
  };
  std::vector<Open> stack;
  IdSet open;
  // A time ahead of this machine's clock (signed by a teammate, so not ours
  // to trust) counts as that clock a little ahead: a clock far ahead would
  // otherwise make every later version one above it, and walks that stop at
  // a generation would pass them all.
  constexpr uint64_t kClockSlackMs = 60'000;
  constexpr uint64_t kTimeCap = uint64_t{1} << 62;  // room below 2^64 for any history's length
  const uint64_t cap = std::min(kTimeCap, std::min(generation_clock().now_ms(), kTimeCap) + kClockSlackMs);
  auto enter = [&](const ObjectId& id) -> Result<> {
    Version loaded = HV_TRY(load_version(store, id));
    stack.push_back({id, std::min(loaded.v.body.time_ms, cap), HV_TRY(version_parents(loaded)), loaded.v.body.time_ms});
    open.insert(id);
    return {};
  };
  HV_TRYV(enter(version));
  while (!stack.empty()) {
    std::optional<ObjectId> unknown;
    uint64_t generation = stack.back().time_ms;
    for (const ObjectId& parent : stack.back().parents) {
      std::optional<uint64_t> g = known.find(parent);
      if (!g) {
        unknown = parent;
        break;
      }
      generation = std::max(generation, *g + 1);
    }
    if (unknown) {
      if (open.contains(*unknown)) return fail("version history has a cycle", ErrorKind::invalid);
      HV_TRYV(enter(*unknown));
      continue;
    }
    known.insert(stack.back().id, generation);
    links_cache().put(stack.back().id, VersionLinks{stack.back().signed_ms, std::move(stack.back().parents)});
    open.erase(stack.back().id);
    stack.pop_back();
  }
  return *known.find(version);
}

Result<bool> history_contains(const ObjectStore& store, const ObjectId& version, const ObjectId& head) {
  // Learning head's generation reads its whole history once, so a missing or
  // damaged ancestor fails here as it would fail a walk.
  const uint64_t top = HV_TRY(version_generation(store, head));
  if (version == head) return true;
  // Every ancestor of head has a generation by now; one that cannot get one is none.
  Result<uint64_t> below = version_generation(store, version);
  if (!below || *below >= top) return false;
  std::vector<ObjectId> stack{head};
  IdSet visited{head};
  while (!stack.empty()) {
    const ObjectId id = stack.back();
    stack.pop_back();
    for (const ObjectId& parent : HV_TRY(parents_of(store, id))) {
      if (parent == version) return true;
      // An ancestor no higher than `version` cannot lead to it.
      if (HV_TRY(version_generation(store, parent)) > *below && visited.insert(parent).second) stack.push_back(parent);
    }
  }
  return false;
}

Result<std::vector<ObjectId>> history_difference(const ObjectStore& store, const std::vector<ObjectId>& from,
                                                 const std::vector<ObjectId>& without) {
  // Versions are taken highest first, so every child of a version is taken
  // before it and has passed on whose history it is in; the walk ends when
  // no waiting version is reached from `from` alone.
  constexpr uint8_t kFrom = 1, kWithout = 2;
  std::unordered_map<ObjectId, uint8_t> reached;
  std::set<std::pair<uint64_t, ObjectId>, std::greater<>> waiting;
  size_t from_only = 0;
  auto reach = [&](const ObjectId& id, uint8_t side) -> Result<> {
    auto [it, fresh] = reached.try_emplace(id, 0);
    const uint8_t was = it->second;
    const uint8_t now = was | side;
    if (now == was) return {};
    it->second = now;
    if (fresh) {
      waiting.emplace(HV_TRY(version_generation(store, id)), id);
      if (now == kFrom) ++from_only;
    } else if (was == kFrom) {
      --from_only;
    }
    return {};
  };
  for (const ObjectId& id : without) HV_TRYV(reach(id, kWithout));
  for (const ObjectId& id : from) HV_TRYV(reach(id, kFrom));
  std::vector<ObjectId> out;
  while (from_only > 0) {
    const ObjectId id = waiting.begin()->second;
    waiting.erase(waiting.begin());
    const uint8_t side = reached.at(id);
    if (side == kFrom) {
      --from_only;
      out.push_back(id);
    }
    for (const ObjectId& parent : HV_TRY(parents_of(store, id)))
      HV_TRYV(reach(parent, side));
  }
  return out;
}

namespace {

// a's history, read only as deep as the questions asked of it: generations
// fall along every parent link, so once every version of a's history above g
// has been read, each of its versions at g has been reached.
class HistoryAbove {
 public:
  HistoryAbove(const ObjectStore& store, const ObjectId& a, uint64_t top)
      : store_(store), top_(top), reached_{a}, waiting_{{top, a}} {}

  Result<bool> contains(const ObjectId& id) {
    const uint64_t generation = HV_TRY(version_generation(store_, id));
    if (generation > top_) return false;
    while (!waiting_.empty() && waiting_.begin()->first > generation) {
      const ObjectId next = waiting_.begin()->second;
      waiting_.erase(waiting_.begin());
      for (const ObjectId& parent : HV_TRY(parents_of(store_, next)))
        if (reached_.insert(parent).second) waiting_.emplace(HV_TRY(version_generation(store_, parent)), parent);
    }
    return reached_.contains(id);
  }

 private:
  const ObjectStore& store_;
  uint64_t top_;
  IdSet reached_;
  std::set<std::pair<uint64_t, ObjectId>, std::greater<>> waiting_;
};

// first_met with a's history read down only to where b's walk meets it.
Result<std::optional<ObjectId>> first_met_above(const ObjectStore& store, const ObjectId& a, const ObjectId& b) {
  // Learning a's generation reads its whole history once (then it is known), so
  // a damaged history fails here as the whole walk would.
  HistoryAbove in_a(store, a, HV_TRY(version_generation(store, a)));
  std::deque<ObjectId> queue{b};
  IdSet visited;
  while (!queue.empty()) {
    ObjectId id = queue.front();
    queue.pop_front();
    if (HV_TRY(in_a.contains(id))) return std::optional<ObjectId>(id);
    if (!visited.insert(id).second) continue;
    std::vector<ObjectId> parents = HV_TRY(parents_of(store, id));
    queue.insert(queue.end(), parents.begin(), parents.end());
  }
  return std::optional<ObjectId>();
}

}  // namespace

Result<std::optional<ObjectId>> first_common_ancestor(const ObjectStore& store, const ObjectId& a,
                                                      const ObjectId& b) {
  // Without generations (a version of either history that does not load) the
  // whole walk decides, failures and all.
  if (auto met = first_met_above(store, a, b)) return *met;
  IdSet in_a = HV_TRY(history_ids(store, a));
  return first_met(store, in_a, b);
}

namespace {

// The common versions of a and b that are no ancestor of another common
// version, walking highest first from both down to where no waiting version
// of one side lies outside what is below a common one, so only what differs
// between the two is read (and, without shared history, both whole
// histories). Past that point every version the walk could still reach from
// that side is below a common one, so no new one could be named: a long
// branch that keeps merging main is not walked to its start.
Result<std::vector<ObjectId>> newest_common(const ObjectStore& store, const std::vector<ObjectId>& a,
                                            const std::vector<ObjectId>& b) {
  constexpr uint8_t kA = 1, kB = 2, kBelowCommon = 4;
  std::unordered_map<ObjectId, uint8_t> reached;
  std::set<std::pair<uint64_t, ObjectId>, std::greater<>> waiting;
  // Waiting versions not below a common one, reached from a and from b
  // (one reached from both counts on each side).
  size_t open_a = 0, open_b = 0;
  auto count = [&](uint8_t flags, bool add) {
    if (flags & kBelowCommon) return;
    if (flags & kA) add ? ++open_a : --open_a;
    if (flags & kB) add ? ++open_b : --open_b;
  };
  auto reach = [&](const ObjectId& id, uint8_t side) -> Result<> {
    auto [it, fresh] = reached.try_emplace(id, 0);
    const uint8_t was = it->second;
    const uint8_t now = was | side;
    if (now == was) return {};
    it->second = now;
    if (fresh) waiting.emplace(HV_TRY(version_generation(store, id)), id);
    count(was, false);
    count(now, true);
    return {};
  };
  for (const ObjectId& id : a) HV_TRYV(reach(id, kA));
  for (const ObjectId& id : b) HV_TRYV(reach(id, kB));
  std::vector<ObjectId> out;
  while (open_a > 0 && open_b > 0) {
    const ObjectId id = waiting.begin()->second;
    waiting.erase(waiting.begin());
    uint8_t side = reached.at(id);
    if (!(side & kBelowCommon)) {
      count(side, false);
      if ((side & (kA | kB)) == (kA | kB)) {
        out.push_back(id);
        side |= kBelowCommon;
      }
    }
    for (const ObjectId& parent : HV_TRY(parents_of(store, id)))
      HV_TRYV(reach(parent, side));
  }
  return out;
}

// The bases in the order a walk of both whole histories gives them: the
// first common ancestor leading when it is one of them, then newest first by
// time, versions of one time in the order a breadth-first walk from b meets
// them. Only that walk's start is read, and only when two bases share a time.
Result<std::vector<ObjectId>> order_merge_bases(const ObjectStore& store, const ObjectId& a, const ObjectId& b,
                                                std::vector<ObjectId> newest, size_t limit) {
  struct Base {
    ObjectId id;
    uint64_t time_ms;
    size_t met = 0;  // rank in the walk from b, when a time is shared
  };
  std::vector<Base> bases;
  for (const ObjectId& id : newest) bases.push_back({id, HV_TRY(version_links(store, id)).time_ms});
  std::sort(bases.begin(), bases.end(), [](const Base& x, const Base& y) { return x.time_ms > y.time_ms; });
  IdSet tied;
  for (size_t i = 1; i < bases.size(); ++i)
    if (bases[i].time_ms == bases[i - 1].time_ms) tied.insert({bases[i].id, bases[i - 1].id});
  if (!tied.empty()) {
    std::unordered_map<ObjectId, size_t> rank;
    std::deque<ObjectId> queue{b};
    IdSet visited;
    size_t met = 0;
    while (!queue.empty() && rank.size() < tied.size()) {
      ObjectId id = queue.front();
      queue.pop_front();
      if (!visited.insert(id).second) continue;
      if (tied.contains(id)) rank.emplace(id, met);
      ++met;
      std::vector<ObjectId> parents = HV_TRY(parents_of(store, id));
      queue.insert(queue.end(), parents.begin(), parents.end());
    }
    for (Base& base : bases)
      if (auto it = rank.find(base.id); it != rank.end()) base.met = it->second;
    std::stable_sort(bases.begin(), bases.end(), [](const Base& x, const Base& y) {
      return x.time_ms != y.time_ms ? x.time_ms > y.time_ms : x.met < y.met;
    });
  }
  std::vector<ObjectId> out;
  std::optional<ObjectId> first = HV_TRY(first_common_ancestor(store, a, b));
  if (first && std::find(newest.begin(), newest.end(), *first) != newest.end()) out.push_back(*first);
  for (const Base& base : bases) {
    if (out.size() >= limit) break;
    if (std::find(out.begin(), out.end(), base.id) == out.end()) out.push_back(base.id);
  }
  return out;
}

// The answers of newest_common lately given: a check and the bring-in after
// it ask the same questions of one history, each of the two virtual bases
// of a check asks them again, and the answer follows from the versions'
// ids alone. Taken only where this store has read both sides' histories
// (their generations are known), as a walk would have.
using CommonCache = HalvesCache<std::string, std::vector<ObjectId>, 4096>;

CommonCache& common_cache() {
  static CommonCache cache;
  return cache;
}

Result<std::vector<ObjectId>> newest_common_kept(const ObjectStore& store, const std::vector<ObjectId>& a,
                                                 const std::vector<ObjectId>& b) {
  std::string key;
  key.reserve((a.size() + b.size()) * 32 + 1);
  bool known = true;
  for (const auto* side : {&a, &b}) {
    for (const ObjectId& id : *side) {
      key.append(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size());
      known = known && store.version_generations().find(id).has_value();
    }
    key.push_back('|');
  }
  if (known)
    if (std::optional<std::vector<ObjectId>> kept = common_cache().find(key)) return std::move(*kept);
  std::vector<ObjectId> out = HV_TRY(newest_common(store, a, b));
  common_cache().put(key, out);
  return out;
}

}  // namespace

Result<std::vector<ObjectId>> newest_common_versions(const ObjectStore& store, const ObjectId& a, const ObjectId& b) {
  return newest_common_kept(store, {a}, {b});
}

void forget_kept_history() {
  links_cache().clear();
  common_cache().clear();
}

Result<std::vector<ObjectId>> newest_common_of_sets(const ObjectStore& store, const std::vector<ObjectId>& a,
                                                    const std::vector<ObjectId>& b) {
  return newest_common_kept(store, a, b);
}

Result<std::vector<ObjectId>> merge_bases(const ObjectStore& store, const ObjectId& a, const ObjectId& b,
                                          size_t limit) {
  if (limit > 0) {
    std::vector<ObjectId> newest = HV_TRY(newest_common_kept(store, {a}, {b}));
    // With one such version (or none) the order below has nothing to choose.
    if (newest.size() <= 1) return newest;
    return order_merge_bases(store, a, b, std::move(newest), limit);
  }
  IdSet in_a = HV_TRY(history_ids(store, a));
  std::vector<LoadedVersion> history_b = HV_TRY(version_history(store, {b}));

  std::vector<const LoadedVersion*> common;
  IdSet common_ids;
  for (const auto& entry : history_b) {
    if (!in_a.contains(entry.id)) continue;
    common.push_back(&entry);
    common_ids.insert(entry.id);
  }

  // A common version that is an ancestor of another is no base. Each is
  // excluded (and loaded) at most once, so this stays linear in the history.
  IdSet excluded;
  std::deque<ObjectId> queue;
  for (const LoadedVersion* entry : common) {
    std::vector<ObjectId> parents = HV_TRY(version_parents(entry->version));
    queue.assign(parents.begin(), parents.end());
    while (!queue.empty()) {
      ObjectId id = queue.front();
      queue.pop_front();
      if (!common_ids.contains(id) || excluded.contains(id)) continue;
      excluded.insert(id);
      std::vector<ObjectId> more = HV_TRY(version_parents(HV_TRY(load_version(store, id))));
      queue.insert(queue.end(), more.begin(), more.end());
    }
  }

  std::vector<ObjectId> out;
  std::optional<ObjectId> first = HV_TRY(first_met(store, in_a, b));
  if (first && !excluded.contains(*first)) out.push_back(*first);
  for (const LoadedVersion* entry : common) {
    if (out.size() >= limit) break;
    if (excluded.contains(entry->id) || std::find(out.begin(), out.end(), entry->id) != out.end()) continue;
    out.push_back(entry->id);
  }
  return out;
}

}  // namespace holvan
