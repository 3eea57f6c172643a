// Relinking a window that was away: before the first operation of a new app
// session, each window item that differs from the head is settled once. A
// state no version ever held is the user's edit made while unlinked and stays
// in the window; a state some earlier version held is the window's own old
// state: those states are first kept as a version of their own (named only in
// kept.json; the head does not move and no ref is signed), then the window is
// brought to the head. Keys a view shows from a member's work are neither:
// their states are the member's, never this window's own, and go back to the
// head.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "connector.hpp"
#include "error.hpp"
#include "object_id.hpp"
#include "project_handle.hpp"
#include "store.hpp"
#include "tree.hpp"

namespace holvan {

inline constexpr std::string_view kKeptMessage = "Kept: this window's own state when it was linked again";

// A window item that differs from the head's: its key and its item's id.
struct RelinkDifference {
  std::string key;
  ObjectId id;
  bool operator==(const RelinkDifference&) const = default;
};

// For each differing key that an examined version held: the item ids it had.
using RelinkHistory = std::map<std::string, std::set<ObjectId>>;

// Walks the history of each base (each version once over all bases) and
// gathers the ids the differing keys had. The first base's history must be
// readable; a later base whose history is not is left out.
Result<RelinkHistory> relink_differences(const ObjectStore& store, std::span<const ObjectId> bases,
                                         std::span<const RelinkDifference> differences);

struct RelinkSplit {
  std::vector<RelinkDifference> older;  // states an examined version held
  std::vector<RelinkDifference> edits;  // states none held
  bool operator==(const RelinkSplit&) const = default;
};
RelinkSplit relink_keep_state(std::vector<RelinkDifference> differences, const RelinkHistory& history);

// Removes from `keys` the key itself and every key that begins with `prefix`.
void take_matching_keys(std::set<std::string>& keys, std::string_view key, std::string_view prefix);

// What relinking needs of the project beyond its handle.
struct RelinkHooks {
  // The heads of the project's stored refs and the local head (asked only in
  // an "approve" project, and only when the window differs from the head).
  std::function<std::vector<ObjectId>()> ref_heads;
  // Appends a kept version's id to kept.json.
  std::function<Result<>(const ObjectId&)> keep;
  // One log line about the project (the text after "[holvand] ").
  std::function<void(std::string_view)> log;
  // The keys the window shows from another version than the head while a
  // member's work is viewed (also a view the last run left).
  std::set<std::string> viewed;
};

// Drops the differences under viewed keys: a relink neither keeps nor leaves
// what a view showed, whichever version once held it.
void set_aside_viewed(std::vector<RelinkDifference>& differences, const std::set<std::string>& viewed);

struct RelinkOutcome {
  size_t edits = 0;                // differing items left in the window as edits
  size_t older = 0;                // differing items that held older states
  std::optional<ObjectId> kept;    // the version that kept them
  size_t applied = 0;              // items handed to the window to bring it to the head
  bool operator==(const RelinkOutcome&) const = default;
};

// The head a relink settles against: its version's tree root and whole tree.
struct RelinkHead {
  TreeRoot root;
  TreeItems tree;
};
Result<RelinkHead> load_relink_head(const ObjectStore& store, const ObjectId& head);

// The versions whose history tells a window's own old states: the head, then,
// in an "approve" project, the heads `hooks.ref_heads` gives.
std::vector<ObjectId> relink_bases(const ProjectHandle& handle, const ObjectId& head, const RelinkHooks& hooks);

// Commits the head's tree changed by `changes` as the kept version (its one
// parent the head), flushes the store and only then names it through
// `hooks.keep`.
Result<ObjectId> keep_window_state(const ProjectHandle& handle, const ObjectId& head, const TreeRoot& head_root,
                                   std::span<const TreeEdit> changes, const RelinkHooks& hooks);

// Relinks the window behind `connector` to the handle's head (the head file's
// version; the handle's head is not moved). Signs the kept version with the
// handle's certificate and key, and flushes the store before kept.json names
// it. Runs under the project's app lock.
Result<RelinkOutcome> relink_window(const ProjectHandle& handle, Connector& connector, const RelinkHooks& hooks);

}  // namespace holvan
