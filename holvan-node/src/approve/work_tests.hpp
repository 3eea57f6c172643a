// Small questions the review workflow asks of versions: which tree a version
// names, and whether one version already holds another's work; and the merge
// policy every merge of the workflow runs under.
#pragma once

#include <optional>
#include <string_view>

#include "merge.hpp"
#include "node/hub.hpp"
#include "tree.hpp"

namespace holvan {

// Field by field for every kind but the Imara tile kinds ("imara.tile..."),
// whose items merge whole.
class ReviewMergePolicy final : public MergePolicy {
 public:
  bool merges_fields(std::string_view kind) const override;
};
const MergePolicy& review_merge_policy();

// True when `y` already holds `x`'s work: x is y, lies in y's history, or
// merging x into y changes nothing and keeps no clash. Every failure inside
// counts as false.
bool version_contains(const ObjectStore& store, const ObjectId& x, const ObjectId& y);

// The tree root of the version; none without an id or for a version without
// a tree. A version that does not load, or names no id as its tree, fails.
Result<TreeRoot> load_version_at(const Project& project, const std::optional<ObjectId>& version);

}  // namespace holvan
