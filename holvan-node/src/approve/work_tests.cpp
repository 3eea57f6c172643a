/*
 * Decides whether one version already holds another's work, by history and, in version_contains,
 * also by a trial merge under the shared policy. The yes-or-no questions turn failed reads into
 * false, while the tree loaders pass failures on.
 */
#include "approve/work_tests.hpp"

#include "project.hpp"

namespace holvan {

bool ReviewMergePolicy::merges_fields(std::string_view kind) const { return !kind.starts_with("imara.tile"); }

const MergePolicy& review_merge_policy() {
  static const ReviewMergePolicy policy;
  return policy;
}

namespace {

// No version gives an empty root, so two versions without a common ancestor merge over an empty
// base.
Result<TreeRoot> tree_of(const ObjectStore& store, const std::optional<ObjectId>& version) {
  if (!version) return TreeRoot{};
  return version_tree_root(HV_TRY(load_version(store, *version)));
}

// If x left an item at the base's 1 and y moved it to 2, the merge keeps 2, the diff against y is
// empty, and the answer is true.
Result<bool> merge_changes_nothing(const ObjectStore& store, const ObjectId& x, const ObjectId& y) {
  const std::optional<ObjectId> base = HV_TRY(first_common_ancestor(store, y, x));
  const TreeRoot ours = HV_TRY(tree_of(store, y));
  const TreeRoot base_root = HV_TRY(tree_of(store, base));
  const TreeRoot theirs = HV_TRY(tree_of(store, x));
  const TreeMerge merged = HV_TRY(merge_trees(store, base_root, ours, theirs, review_merge_policy()));
  if (!merged.clashes.empty()) return false;
  return HV_TRY(diff_trees(store, ours, merged.root)).empty();
}

}  // namespace

bool version_contains(const ObjectStore& store, const ObjectId& x, const ObjectId& y) {
  if (x == y) return true;
  if (auto held = history_contains(store, x, y); held && *held) return true;
  auto unchanged = merge_changes_nothing(store, x, y);
  return unchanged && *unchanged;
}

// Unlike version_contains, equal content outside y's history does not count.
bool has_version(const ObjectStore& store, const ObjectId& x, const ObjectId& y) {
  if (x == y) return true;
  auto held = history_contains(store, x, y);
  return held && *held;
}

bool still_declined(const ObjectStore& store, const ObjectId& v, const ObjectId& r, const ObjectId& m) {
  if (v == r) return true;
  if (auto held = history_contains(store, r, v); !held || !*held) return false;
  // Only what v has beyond main and the declined version is read.
  auto gained = history_difference(store, {v}, {m, r});
  if (!gained) return false;
  // A merge of main into the declined version keeps the decline; a single-parent edit among the
  // gained versions ends it.
  for (const ObjectId& id : *gained) {
    auto version = load_version(store, id);
    if (!version) return false;
    auto parents = version_parents(*version);
    if (!parents || parents->size() != 2) return false;
  }
  return true;
}

std::optional<ShownVersion> shown_version_state(const Project& project) { return project.sync.shown.get(); }

Result<TreeRoot> load_version_at(const Project& project, const std::optional<ObjectId>& version) {
  return tree_of(*project.store, version);
}

}  // namespace holvan
