// Moving state across the app boundary: recording what a bound app shows as
// a signed version (only when an owned item changed) and making the app show
// a given tree. Both run under the project's app lock held by the caller;
// the handle's head moves in memory only, and the caller writes the head file.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "connector.hpp"
#include "error.hpp"
#include "merge.hpp"
#include "object_id.hpp"
#include "project_handle.hpp"
#include "store.hpp"
#include "tree.hpp"

namespace holvan {

// What recording learnt last time, so that recording an unchanged app costs a
// comparison per item: the ids of the items last exported (an id is a
// function of the item alone, so it holds whatever the head) and the whole
// tree of one head. It changes no result; a cache that does not fit the head
// is simply refilled. One per project, used under the project's app lock.
// A fresh value each call, never repeated in the process.
uint64_t next_app_cache_generation();

struct AppStateCache {
  struct Known {
    Item item;
    ObjectId id;
  };
  std::map<std::string, Known> items;
  // Changes whenever `items` may have changed; a connector that knows which
  // keys changed since a generation lets a recording look at those alone.
  uint64_t generation = next_app_cache_generation();
  std::optional<ObjectId> tree_head;  // the head `tree` belongs to
  bool has_tree = false;
  TreeItems tree;
};

struct RecordedApp {
  // The version just recorded; none when nothing changed.
  std::optional<ObjectId> version;
  // What the connector exported, so the caller need not ask the app again:
  // a copy, or (`held`) the connector's own map, valid while it lives and
  // does not read its app again.
  ItemMap items;
  const ItemMap* held = nullptr;
  const ItemMap& shown() const { return held ? *held : items; }
};

// Records the app's items on top of the handle's head: a signed version
// (flushed unless the handle says the caller flushes it with the head, and
// made the handle's head) when an owned item was added,
// changed or removed. Clash items and items of kinds the connector does not
// own stay in the tree. An error from the connector's export stops it with
// nothing recorded.
Result<RecordedApp> record_app_state(ProjectHandle& handle, Connector& connector, std::string_view message);

// record_app_state for the app bindings: just the recorded version.
Result<std::optional<ObjectId>> commit_app_state(ProjectHandle& handle, Connector& connector,
                                                 std::string_view message);

// Makes the app show the tree at `root`, given the items it shows now (as it
// last exported them): sets and replacements in name order, then removals in
// key order, each item only when it differs. Items of kinds the connector
// does not own (clash items, other apps') are never applied. Gives the number
// of apply calls; stops at the first failing one.
Result<size_t> apply_tree_to_app(const ObjectStore& store, Connector& connector, const TreeRoot& root,
                                 const ItemMap& current);

// Brings an app that shows the handle's head (as recording just found it,
// `current`) to the version `target`, whose objects are stored: walks only
// the difference of the two trees, sets and replacements in name order, then
// removals, each only when the app's item differs. Calls the handle's
// before_app_change first, keeps the handle's cache on the new tree and moves
// the handle's head to `target`. Gives the number of apply calls.
Result<size_t> bring_app_to_version(ProjectHandle& handle, Connector& connector, const ObjectId& target,
                                    const ItemMap& current);

// Whether the app shows exactly the version: every exported item is the
// tree's under its key, and the tree holds nothing else that the connector
// owns (clash items aside), as recording on top of it would find.
Result<bool> app_shows_version(const ObjectStore& store, Connector& connector, const ObjectId& version);

// Whether some owned kind is exactly `kind`.
bool connector_owns_kind(const ConnectorInfo& info, std::string_view kind);

// Field-by-field merging as the connector describes its kinds: yes when an
// owned entry of the kind has merge_fields set; no for kinds it does not own.
class ConnectorMergePolicy final : public MergePolicy {
 public:
  explicit ConnectorMergePolicy(const ConnectorInfo& info) : info_(info) {}
  ConnectorMergePolicy(ConnectorInfo&&) = delete;  // the info must outlive the policy
  bool merges_fields(std::string_view kind) const override;

 private:
  const ConnectorInfo& info_;
};

}  // namespace holvan
