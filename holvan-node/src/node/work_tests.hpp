// Small questions the review workflow asks of versions: which tree a version
// names, whether one version already holds another's work or lies in its
// history, whether a declined branch gained nothing but merges; the merge
// policy every merge of the workflow runs under; and what the window shows
// instead of the head.
#pragma once

#include <filesystem>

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

// True when `x` is `y` or lies in y's history; a failed look-up is false.
bool has_version(const ObjectStore& store, const ObjectId& x, const ObjectId& y);

// Whether a branch at `v` is still the work declined at `r` with main at
// `m`: v is r, or r lies in v's history and every version v has beyond the
// histories of m and r is a merge (exactly two parents). Failures are false.
bool still_declined(const ObjectStore& store, const ObjectId& v, const ObjectId& r, const ObjectId& m);

// A copy of what the window shows instead of the head; none while it shows the head.
std::optional<ShownVersion> shown_version_state(const Project& project);

// The record also lives in `shown.json` beside the project, so a restart
// while a member's work is shown does not take the shown values for this
// device's edit. Setting writes the file (atomically) before the record;
// clearing drops the record, then the file (a file that will not go is
// logged: the next start only restores the head once more).
inline constexpr std::string_view kShownFile = "shown.json";
Result<> set_shown_version(Project& project, ShownVersion shown);
void clear_shown_version(Project& project);
// The record `shown.json` holds; none without the file. A file that does not
// read as a record is named in the log and left alone: none.
std::optional<ShownVersion> read_shown_file(const std::filesystem::path& folder);
// The file's bytes and back.
Result<ShownVersion> parse_shown(std::string_view text);
Bytes write_shown(const ShownVersion& shown);

// The tree root of the version; none without an id or for a version without
// a tree. A version that does not load, or names no id as its tree, fails.
Result<TreeRoot> load_version_at(const Project& project, const std::optional<ObjectId>& version);

}  // namespace holvan
