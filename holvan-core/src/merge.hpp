// The three-way merge of item trees and items, the clash items it keeps for
// people to decide later, and the change summaries of an item's state.
//
// A merge is a pure function of (base, ours, theirs) and the policy: no
// clock, device or randomness, so every daemon that merges the same inputs
// writes byte-identical merged items, clash items and trees. Received merge
// versions are checked by running it again.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "json.hpp"
#include "object_id.hpp"
#include "records.hpp"
#include "store.hpp"
#include "tree.hpp"

namespace holvan {

// Clash items: kind, lane (kConflictsLane in project.hpp) and name prefix.
inline constexpr std::string_view kClashKind = "holvan.conflict";
inline constexpr std::string_view kClashPrefix = "holvan/conflict/";
// The one label of a clash on a whole item, and the label of clashing assets.
inline constexpr std::string_view kWholeItemLabel = "whole item";
inline constexpr std::string_view kMediaLabel = "Media";

// Whether items of a kind merge field by field.
class MergePolicy {
 public:
  virtual ~MergePolicy() = default;
  virtual bool merges_fields(std::string_view kind) const = 0;
};

// The same answer for every kind.
class FixedMergePolicy final : public MergePolicy {
 public:
  explicit FixedMergePolicy(bool answer) : answer_(answer) {}
  bool merges_fields(std::string_view) const override { return answer_; }

 private:
  bool answer_;
};

// How a clashing JSON value is settled: the value with the greater compact
// text, ours, or theirs; `Mark` (for a virtual merge base only) puts a value
// there that neither side holds, so a merge over it sees both sides changed.
enum class Settle { ByText, Ours, Theirs, Mark };

// One clash as the merge reports it, with the caller's sides: `ours` or
// `theirs` is none when that side removed the item.
struct ClashRecord {
  std::string key;
  std::vector<std::string> fields;
  std::optional<ObjectId> ours;
  std::optional<ObjectId> theirs;
  bool operator==(const ClashRecord&) const = default;
};

// The clash item a merge keeps in the tree, under `name`.
struct Clash {
  std::string name;
  ObjectId id;
  Item item;
  ClashRecord record;
  bool operator==(const Clash&) const = default;
};

struct ItemMerge {
  std::optional<Clash> clash;
  // What the merged tree holds under the item's own name (none: no item).
  std::optional<ObjectId> settled;
  bool operator==(const ItemMerge&) const = default;
};

struct TreeMerge {
  std::vector<ClashRecord> clashes;  // in the order met
  std::vector<std::string> taken;    // names whose merged value differs from ours, in the order met
  TreeRoot root;
  bool operator==(const TreeMerge&) const = default;
};

struct MergedState {
  Json state;
  std::vector<std::string> labels;  // what clashed, in the order met
  bool operator==(const MergedState&) const = default;
};

// Merges their changes since `base` into our tree; writes the merged items,
// clash items and tree nodes to the store (without flushing).
Result<TreeMerge> merge_trees(const ObjectStore& store, const TreeRoot& base, const TreeRoot& ours,
                              const TreeRoot& theirs, const MergePolicy& policy);

// Merges two trees into one to merge over, never into a version: where the
// two clash, it holds what neither side holds (a marked value, or the clash
// item in place of a whole item), so a later merge over it keeps the clash;
// it keeps no clash items of its own. Writes to `store` (give it a scratch store).
Result<TreeRoot> merge_base_trees(const ObjectStore& store, const TreeRoot& base, const TreeRoot& ours,
                                  const TreeRoot& theirs, const MergePolicy& policy);

// The tree to merge a and b over, and the merge bases it was made from (by
// id). With one merge base it is that base's tree, without one the empty
// tree. With several (at most 8 taken, in id order), they are folded in id
// order into a virtual base: each pair is merged (merge_base_trees) over
// each of its own merge bases alone (at most 8, in id order), and those
// merges are combined, keeping what one settles where the others leave it
// unsettled or agree. So at most 7 x 8 = 56 pair merges in all. The same
// for (a, b) as for (b, a). History questions go to `store`; the virtual
// trees are written only to `scratch`, which must read through to `store`.
struct MergeBase {
  TreeRoot root;
  std::vector<ObjectId> bases;
  int pair_merges = 0;  // merge_base_trees calls it took
  bool is_virtual() const { return bases.size() > 1; }
};
Result<MergeBase> merge_base_of(const ObjectStore& store, const OverlayStore& scratch, const ObjectId& a,
                                const ObjectId& b, const MergePolicy& policy);

// Merges one item changed on both sides (an absent id: no item on that side).
// With `store_objects` off nothing is written; the ids are the same.
Result<ItemMerge> merge_item(const ObjectStore& store, std::string_view name, const std::optional<ObjectId>& base,
                             const std::optional<ObjectId>& ours, const std::optional<ObjectId>& theirs,
                             const MergePolicy& policy, bool store_objects);

// The item's id; stored only with `store_objects` on.
Result<ObjectId> item_object_id(const ObjectStore& store, const Item& item, bool store_objects);

// The clash item for `key` between two sides (none: removed), in the same
// form whichever side is ours.
Item clash_item(std::string_view key, const std::vector<std::string>& fields, const std::optional<ObjectId>& a,
                const std::optional<ObjectId>& b);
std::string clash_name(std::string_view key, const std::optional<ObjectId>& a, const std::optional<ObjectId>& b);

// Item states merged three ways (`base` nullptr: none), settling clashes by text.
MergedState merge_states(const Json* base, const Json& ours, const Json& theirs);
// The same, settling every clash with the chosen side.
MergedState merge_states_taking(const Json* base, const Json& ours, const Json& theirs, Settle side);

// Merges values at a dotted `path` (empty at the top); appends the labels of clashes.
Json merge_json_values(const Json* base, const Json& ours, const Json& theirs, std::string_view path,
                       std::vector<std::string>& labels, Settle settle);

// The value whose compact JSON text is greater; `a` on equal texts.
const Json& pick_by_json_text(const Json& a, const Json& b);

// The label of a dotted path: its last two segments, underscores as spaces,
// joined by a space, the first character upper-cased ("tone.white_balance"
// gives "Tone white balance").
std::string setting_label(std::string_view path);

// ---------------------------------------------------------------------------
// Change summaries

// The leaves of a state by dotted path, in path order; a state that is not an
// object is one leaf under the empty path. Values point into `state`.
std::map<std::string, const Json*> flatten_state(const Json& state);

// A leaf as words: "none", a number with two decimals, a string as it is,
// "{n} items" for an array, otherwise its compact JSON.
std::string value_text(const Json& value);

// Lines telling what changed from `old_state` (nullptr: a new item) to `new_state`.
std::vector<std::string> describe_changes(const Json* old_state, const Json& new_state);

}  // namespace holvan
