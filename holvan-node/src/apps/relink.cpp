/*
 * Settles a window's differences from the head in stages that must run in order. Window items are
 * stored and compared by id with the head's tree, and differences under viewed keys are dropped.
 * The histories of the base versions then split the rest into older states and edits. Older states
 * are committed as a kept version before the connector is handed any head item, so a failure to
 * keep them leaves the window untouched. With no older states, the window is not changed at all.
 */
#include "apps/relink.hpp"

#include "project.hpp"
#include "repo.hpp"
#include "tree.hpp"

namespace holvan {

Result<RelinkHistory> relink_differences(const ObjectStore& store, std::span<const ObjectId> bases,
                                         std::span<const RelinkDifference> differences) {
  RelinkHistory history;
  // Shared by all bases, so history common to several refs has its trees searched once.
  std::set<ObjectId> visited;
  for (size_t i = 0; i < bases.size(); ++i) {
    // Only the first base may fail the call, so the caller must put the head first.
    auto versions = version_history(store, {bases[i]});
    if (!versions) {
      if (i == 0) return std::unexpected(std::move(versions).error());
      continue;  // a ref whose history this device cannot read adds nothing
    }
    for (const auto& loaded : *versions) {
      if (!visited.insert(loaded.id).second) continue;
      TreeRoot root = HV_TRY(version_tree_root(loaded.version));
      if (!root) continue;
      // Ids pile up per key across versions. A key that no version held gets no entry, which the
      // split later reads as an edit.
      for (const auto& diff : differences) {
        auto found = HV_TRY(tree_lookup(store, root, diff.key));
        if (found) history[diff.key].insert(*found);
      }
    }
  }
  return history;
}

// With history k -> {A, B}, a window holding B under k is older, and one holding C is an edit.
RelinkSplit relink_keep_state(std::vector<RelinkDifference> differences, const RelinkHistory& history) {
  RelinkSplit split;
  for (auto& diff : differences) {
    auto it = history.find(diff.key);
    bool held_before = it != history.end() && it->second.contains(diff.id);
    (held_before ? split.older : split.edits).push_back(std::move(diff));
  }
  return split;
}

void take_matching_keys(std::set<std::string>& keys, std::string_view key, std::string_view prefix) {
  keys.erase(std::string(key));
  // Keys are sorted, so those sharing the prefix sit together and the loop can stop at the first
  // that lacks it. From {a, a/1, a/2, b}, key "a" and prefix "a/" leave {b}. An empty prefix
  // matches every key and empties the set.
  for (auto it = keys.lower_bound(std::string(prefix)); it != keys.end() && it->starts_with(prefix);)
    it = keys.erase(it);
}

void set_aside_viewed(std::vector<RelinkDifference>& differences, const std::set<std::string>& viewed) {
  if (viewed.empty()) return;
  std::erase_if(differences, [&](const RelinkDifference& diff) { return viewed.contains(diff.key); });
}

Result<RelinkHead> load_relink_head(const ObjectStore& store, const ObjectId& head) {
  const Version version = HV_TRY(load_version(store, head));
  RelinkHead loaded;
  loaded.root = HV_TRY(version_tree_root(version));
  loaded.tree = HV_TRY(read_tree(store, loaded.root));
  return loaded;
}

std::vector<ObjectId> relink_bases(const ProjectHandle& handle, const ObjectId& head, const RelinkHooks& hooks) {
  std::vector<ObjectId> bases{head};
  if (handle.info.mode == "approve" && hooks.ref_heads) {
    auto more = hooks.ref_heads();
    bases.insert(bases.end(), more.begin(), more.end());
  }
  return bases;
}

Result<ObjectId> keep_window_state(const ProjectHandle& handle, const ObjectId& head, const TreeRoot& head_root,
                                   std::span<const TreeEdit> changes, const RelinkHooks& hooks) {
  const ObjectStore& store = handle.store;
  const TreeRoot kept_root = HV_TRY(update_tree(store, head_root, changes));
  const ObjectId kept =
      HV_TRY(commit_version(store, handle.info, {head}, kept_root, kKeptMessage, handle.cert, handle.key, handle.clock));
  // Flushed first, so that the hook never records an id whose objects could still be lost.
  HV_TRYV(store.flush());
  if (hooks.keep) HV_TRYV(hooks.keep(kept));
  return kept;
}

Result<RelinkOutcome> relink_window(const ProjectHandle& handle, Connector& connector, const RelinkHooks& hooks) {
  RelinkOutcome outcome;
  if (!handle.head) return outcome;
  const ObjectStore& store = handle.store;
  const ObjectId head = *handle.head;
  const std::string project = short_hex(handle.info.id);

  const RelinkHead loaded = HV_TRY(load_relink_head(store, head));
  const TreeRoot& head_root = loaded.root;
  const TreeItems& head_tree = loaded.tree;

  const ItemMap window = HV_TRY(connector.items());
  std::vector<RelinkDifference> differences;
  for (const auto& [key, item] : window) {
    // Storing gives the id to compare and also puts the item where the kept version's tree can
    // refer to it.
    ObjectId id = HV_TRY(store_item(store, item));
    auto it = head_tree.find(key);
    // A key the head lacks is no difference: it is neither counted nor kept, and stays in the
    // window.
    if (it != head_tree.end() && it->second != id) differences.push_back({key, id});
  }
  // Brought to the head below with the rest, or by the view's own restore.
  set_aside_viewed(differences, hooks.viewed);
  if (differences.empty()) return outcome;

  const std::vector<ObjectId> bases = relink_bases(handle, head, hooks);
  const RelinkHistory history = HV_TRY(relink_differences(store, bases, differences));
  RelinkSplit split = relink_keep_state(std::move(differences), history);

  std::set<std::string> edit_keys;
  for (const auto& diff : split.edits) edit_keys.insert(diff.key);
  outcome.edits = edit_keys.size();
  outcome.older = split.older.size();
  if (!edit_keys.empty() && hooks.log)
    hooks.log(project + ": a window was linked again with " + std::to_string(edit_keys.size()) +
              " item(s) edited while it was not linked; kept in the window as edits");
  if (split.older.empty()) return outcome;

  std::vector<TreeEdit> changes;
  changes.reserve(split.older.size());
  for (const auto& diff : split.older) changes.emplace_back(diff.key, diff.id);
  const ObjectId kept = HV_TRY(keep_window_state(handle, head, head_root, changes, hooks));
  outcome.kept = kept;

  const ConnectorInfo info = connector.describe();
  // Goes over the whole head, so items missing from the window and viewed keys are brought back
  // too. With head {a:1, b:2, c:3} and window {a:0, b:9}, where only a:0 is in the history, b is
  // skipped as an edit while a and c are applied, if the connector owns their kinds: older 1,
  // edits 1, applied 2.
  for (const auto& [key, id] : head_tree) {
    if (edit_keys.contains(key)) continue;
    Item item = HV_TRY(load_item(store, id));
    if (!connector_owns_kind(info, item.kind)) continue;
    auto now = window.find(key);
    if (now != window.end() && now->second == item) continue;
    HV_TRYV(connector.apply(key, &item));
    ++outcome.applied;
  }
  if (hooks.log)
    hooks.log(project + ": a window was linked again; brought it to the project (" + std::to_string(outcome.older) +
              " item(s) held older states, kept as " + short_hex(kept) + ")");
  return outcome;
}

}  // namespace holvan
