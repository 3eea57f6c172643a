#include "check.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <unordered_set>

#include "merge.hpp"
#include "workflow.hpp"

namespace holvan {

namespace {

// Deepest level at which a branch may stand; leaves below it hold any number of names.
constexpr uint32_t kLastBranchDepth = 30;

class ShapeCheck {
 public:
  explicit ShapeCheck(const ObjectStore& store) : store_(store) {}

  // The number of names under the node at `depth` whose names' hashes begin with `path[0..depth)`.
  Result<uint64_t> node(const ObjectId& id, const TreeRoot& older, uint32_t depth) {
    auto bad = [&](const std::string& why) { return fail("tree node " + id.short_hex() + " " + why, ErrorKind::invalid); };
    if (!visited_.insert(id).second) return bad("occurs twice in one tree");
    Bytes bytes = HV_TRY(store_.get(id));
    TreeNode decoded = HV_TRY(decode_tree_node(bytes));
    if (encode_tree_node(decoded) != bytes) return bad("is not encoded canonically");

    if (decoded.is_leaf()) {
      const auto& entries = decoded.leaf().entries;
      if (entries.empty()) return bad("is an empty leaf");
      if (depth <= kLastBranchDepth && entries.size() > kMaxLeafNames)
        return bad("is a leaf of " + std::to_string(entries.size()) + " names at depth " + std::to_string(depth));
      for (const auto& [name, item] : entries) {
        ObjectId where = hash_bytes(name);
        if (!std::equal(path_.begin(), path_.begin() + depth, where.bytes.begin()))
          return bad("holds a name its hash does not place there");
      }
      return entries.size();
    }

    if (depth > kLastBranchDepth) return bad("is a branch at depth " + std::to_string(depth));
    const auto& entries = decoded.branch().entries;
    std::optional<TreeNode> old_node;
    if (older) old_node = HV_TRY(decode_tree_node(HV_TRY(store_.get(*older))));
    const TreeNode::Branch* old_branch = old_node && old_node->is_branch() ? &old_node->branch() : nullptr;
    uint64_t sum = 0;
    for (const auto& [key, child] : entries) {
      path_[depth] = key;
      TreeRoot old_child;
      uint64_t count = 0;
      if (old_branch)
        if (auto it = old_branch->entries.find(key); it != old_branch->entries.end()) old_child = it->second.id;
      if (old_child == child.id) {
        count = old_branch->entries.find(key)->second.count;  // unchanged subtree of a canonical tree
      } else {
        count = HV_TRY(node(child.id, old_child, depth + 1));
      }
      if (count != child.count) return bad("carries a wrong count under key " + std::to_string(key));
      sum += count;
    }
    if (sum <= kMaxLeafNames) return bad("is a branch of only " + std::to_string(sum) + " names");
    return sum;
  }

 private:
  const ObjectStore& store_;
  std::array<uint8_t, 32> path_{};
  std::unordered_set<ObjectId> visited_;
};

Result<std::optional<Item>> load_optional_item(const ObjectStore& store, const std::optional<ObjectId>& id) {
  if (!id) return std::optional<Item>();
  return std::optional<Item>(HV_TRY(load_item(store, *id)));
}

}  // namespace

MergeRules::MergeRules(const ObjectStore& store, const ObjectId& first, const ObjectId& second,
                       const TreeRoot& first_root, const TreeRoot& second_root, MergeBaseRule rule)
    : store_(store),
      scratch_(store),
      first_(first),
      second_(second),
      first_root_(first_root),
      second_root_(second_root),
      rule_(rule) {}

Result<bool> MergeRules::explains(const TreeChange& change) {
  if (change.new_ && HV_TRY(merged_item(change))) return true;
  return merge_result(change);
}

Result<const std::vector<TreeRoot>*> MergeRules::bases() {
  if (!bases_) {
    std::vector<TreeRoot> roots;
    for (const auto& id : HV_TRY(merge_bases(store_, first_, second_, kMergeBaseLimit)))
      roots.push_back(HV_TRY(version_tree_root(HV_TRY(load_version(store_, id)))));
    if (roots.empty()) roots.emplace_back();  // no shared version: the empty tree
    if (rule_ == MergeBaseRule::with_virtual && roots.size() > 1) {
      // The merger's policy is its app's: per kind, items merged field by
      // field or whole, so one of the two virtual trees holds its base.
      for (bool fields : {true, false}) {
        MergeBase base = HV_TRY(merge_base_of(store_, scratch_, first_, second_, FixedMergePolicy(fields)));
        if (base.is_virtual() && std::find(roots.begin(), roots.end(), base.root) == roots.end())
          roots.push_back(base.root);
      }
    }
    bases_ = std::move(roots);
  }
  return &*bases_;
}

// An item changed on both sides whose new state is what merge_states gives.
Result<bool> MergeRules::merged_item(const TreeChange& change) {
  const ObjectStore& store = scratch_;
  std::optional<ObjectId> theirs_id = HV_TRY(tree_lookup(store, second_root_, change.name));
  if (!change.old || !theirs_id) return false;
  Item mine = HV_TRY(load_item(store, *change.old));
  Item theirs = HV_TRY(load_item(store, *theirs_id));
  Item merged = HV_TRY(load_item(store, *change.new_));
  if (mine.kind != theirs.kind || mine.lane != theirs.lane || mine.schema != theirs.schema) return false;
  if (merged.kind != mine.kind || merged.lane != mine.lane || merged.schema != mine.schema) return false;
  if (merged.assets != mine.assets && merged.assets != theirs.assets) return false;
  for (const TreeRoot& base : *HV_TRY(bases())) {
    std::optional<Item> base_item;
    if (auto id = HV_TRY(tree_lookup(store, base, change.name))) base_item = HV_TRY(load_item(store, *id));
    MergedState state = merge_states(base_item ? &base_item->state : nullptr, mine.state, theirs.state);
    if (state.state == merged.state) return true;
  }
  return false;
}

// The value or the clash item that merge_item gives for the key.
Result<bool> MergeRules::merge_result(const TreeChange& change) {
  const ObjectStore& store = scratch_;
  std::string key = change.name;
  const bool clash = change.name.starts_with(kClashPrefix);
  if (clash) {
    if (!change.new_) return false;
    Item item = HV_TRY(load_item(store, *change.new_));
    const Json* text = item.state.get("key");
    if (item.kind != kClashKind || item.lane != kConflictsLane || !text || !text->is_string()) return false;
    key = text->as_string();
  }
  std::optional<ObjectId> mine = HV_TRY(tree_lookup(store, first_root_, key));
  std::optional<ObjectId> theirs = HV_TRY(tree_lookup(store, second_root_, key));
  if (mine == theirs) return false;
  for (const TreeRoot& base : *HV_TRY(bases())) {
    std::optional<ObjectId> was = HV_TRY(tree_lookup(store, base, key));
    const bool both_changed = was ? (mine != was && theirs != was) : (mine && theirs);
    if (!both_changed) continue;
    for (bool fields : {true, false}) {
      ItemMerge m = HV_TRY(merge_item(store, key, was, mine, theirs, FixedMergePolicy(fields), false));
      if (!clash && m.settled == change.new_) return true;
      if (clash && m.clash && m.clash->name == change.name && m.clash->id == *change.new_) return true;
    }
  }
  return false;
}

namespace {

}  // namespace

Result<> check_tree_shape(const ObjectStore& store, const TreeRoot& newer, const TreeRoot& older) {
  if (!newer || newer == older) return {};
  ShapeCheck check(store);
  HV_TRYV(check.node(*newer, older, 0));
  return {};
}

Result<Version> check_version(const ObjectStore& store, const ProjectInfo& project, const ObjectId& version_id,
                              const LanePolicy& may_change, MergeBaseRule rule) {
  Version version = HV_TRY(load_version(store, version_id));
  const std::string short_id = version_id.short_hex();
  PublicKey signer = HV_TRY(verify_signed(version.v));
  const VersionBody& body = version.v.body;
  const DeviceClaim& claim = version.cert.body;
  HV_TRYV(check_device_certificate(version.cert, project.providers, body.time_ms));
  if (claim.device != signer.hex())
    return fail("version " + short_id + " was signed by a device its certificate does not name", ErrorKind::permission);
  if (body.project != project.id.hex())
    return fail("version " + short_id + " belongs to another project", ErrorKind::invalid);

  std::vector<ObjectId> parents = HV_TRY(version_parents(version));
  TreeRoot root = HV_TRY(version_tree_root(version));
  TreeRoot base;
  if (!parents.empty()) base = HV_TRY(version_tree_root(HV_TRY(load_version(store, parents.front()))));
  std::vector<TreeRoot> others;
  for (size_t i = 1; i < parents.size(); ++i)
    others.push_back(HV_TRY(version_tree_root(HV_TRY(load_version(store, parents[i])))));

  HV_TRYV(with_context(check_tree_shape(store, root, base),
                       "version " + short_id + " brings a tree that is not in canonical form", ErrorKind::invalid));

  std::optional<MergeRules> merge_rules;
  if (parents.size() == 2) merge_rules.emplace(store, parents[0], parents[1], base, others[0], rule);
  std::vector<TreeChange> changes = HV_TRY(diff_trees(store, base, root));
  for (const TreeChange& change : changes) {
    bool explained = false;
    for (const TreeRoot& other : others) {
      std::optional<ObjectId> theirs = HV_TRY(tree_lookup(store, other, change.name));
      if (theirs == change.new_) {
        explained = true;
        break;
      }
    }
    if (!explained && merge_rules) explained = HV_TRY(merge_rules->explains(change));
    if (explained) continue;
    for (const auto& id : {change.old, change.new_}) {
      std::optional<Item> item = HV_TRY(load_optional_item(store, id));
      if (item && !may_change(claim.account, item->lane))
        return fail(claim.name + " may not change the " + item->lane + " lane (version " + short_id + ")",
                    ErrorKind::permission);
    }
  }
  return version;
}

LanePolicy project_lane_policy(const ObjectStore& store, const ProjectInfo& project,
                               const std::set<ObjectId>& members_log) {
  // Account -> the role and lanes of every accepted "set" that gave it something.
  auto grants = std::make_shared<std::multimap<std::string, MemberOpSet, std::less<>>>();
  if (!members_log.empty()) {
    MembersReplay replay = replay_members_log_in_full(store, project, members_log);
    for (const AcceptedEntry& accepted : replay.accepted)
      if (const auto* set = std::get_if<MemberOpSet>(&accepted.entry.op))
        if (set->account != project.owner) grants->emplace(set->account, *set);
  }
  return [project, grants](std::string_view account, std::string_view lane) {
    if (genesis_may_change_lane(project, account, lane)) return true;
    auto [from, to] = grants->equal_range(account);
    for (auto it = from; it != to; ++it)
      if (member_may_change_lane(it->second.role, it->second.lanes, lane)) return true;
    return false;
  };
}

Result<Version> check_version_by_project(const ObjectStore& store, const ProjectInfo& project,
                                         const ObjectId& version, const std::set<ObjectId>& members_log) {
  return check_version(store, project, version, project_lane_policy(store, project, members_log));
}

}  // namespace holvan
