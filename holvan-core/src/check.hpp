// Checking a version that arrives from a teammate before it is used: its
// signature and certificate, its project, the canonical shape of the tree
// nodes it brings, and the author's right to every change it makes (changes
// that a parent or a re-run merge explains need no right).
#pragma once

#include <optional>
#include <set>
#include <vector>

#include "error.hpp"
#include "object_id.hpp"
#include "project.hpp"
#include "store.hpp"
#include "tree.hpp"

namespace holvan {

// Checks the nodes of `newer` that differ from `older` (its first parent's
// tree, trusted to be canonical): node bytes re-encode identically, leaves
// hold at most 64 names above depth 31 and only names whose hash leads to
// them, branches stand above depth 31, hold more than 64 names and carry true
// counts. A tree built by update_tree always passes; any other tree could
// make later edits drop items.
Result<> check_tree_shape(const ObjectStore& store, const TreeRoot& newer, const TreeRoot& older);

// Which trees a merge version may have been merged over: its merge bases one
// by one and, when there are several, the virtual base they make
// (merge_base_of); or the single bases only, as a daemon that never merges
// over a virtual base checks.
enum class MergeBaseRule { with_virtual, single_only };

// The merge rules of a version made on `first` and `second`: whether
// re-running the merge of the two over one of the trees `rule` allows
// explains a change of it (an item merged field by field, or what merge_item
// settles or keeps as a clash item). The bases are found once, when a change
// first needs them. Stores nothing.
class MergeRules {
 public:
  MergeRules(const ObjectStore& store, const ObjectId& first, const ObjectId& second, const TreeRoot& first_root,
             const TreeRoot& second_root, MergeBaseRule rule = MergeBaseRule::with_virtual);
  Result<bool> explains(const TreeChange& change);

 private:
  Result<const std::vector<TreeRoot>*> bases();
  Result<bool> merged_item(const TreeChange& change);
  Result<bool> merge_result(const TreeChange& change);

  const ObjectStore& store_;
  OverlayStore scratch_;  // the virtual base trees, over the store
  ObjectId first_, second_;
  TreeRoot first_root_, second_root_;
  MergeBaseRule rule_;
  std::optional<std::vector<TreeRoot>> bases_;
};

// The decoded version when every check passes; "version {} was signed by a
// device its certificate does not name", "version {} belongs to another
// project", "{} may not change the {} lane (version {})" or the failure of a
// step otherwise. Stores nothing.
Result<Version> check_version(const ObjectStore& store, const ProjectInfo& project, const ObjectId& version,
                              const LanePolicy& may_change, MergeBaseRule rule = MergeBaseRule::with_virtual);

// The lane rule for versions from teammates: the genesis rule allows it, or
// an accepted "set" entry of the replayed members log (`members_log`: the
// entry ids this daemon knows) gave the account a role and lanes that allow it.
LanePolicy project_lane_policy(const ObjectStore& store, const ProjectInfo& project,
                               const std::set<ObjectId>& members_log);

// check_version with project_lane_policy.
Result<Version> check_version_by_project(const ObjectStore& store, const ProjectInfo& project,
                                         const ObjectId& version, const std::set<ObjectId>& members_log);

}  // namespace holvan
