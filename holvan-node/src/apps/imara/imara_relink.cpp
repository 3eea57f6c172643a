/*
 * Brings an Imara window that was away back to the project's head without losing what it held. The
 * window is read once, and that snapshot drives every later step: items that differ from the head
 * are split into edits, which stay in the window, and older states, which are kept as a version
 * before the head's items are applied over them. Layers that only came back under a new key are
 * found by comparing content and are treated as older states, not as edits.
 */
#include "apps/imara/imara_relink.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "apps/relink.hpp"
#include "node/folder_files.hpp"
#include "node/project_folder.hpp"
#include "repo.hpp"

namespace holvan {

namespace {

constexpr std::string_view kLayerPrefix = "layer/";
constexpr size_t kKeysNamed = 4;

// An `@` marks a sub-item: `layer/7` is a layer key, `layer/7@0` is not.
bool is_layer_key(std::string_view key) {
  return key.starts_with(kLayerPrefix) && key.find('@') == std::string_view::npos;
}

std::string sub_item_prefix(std::string_view layer) { return std::string(layer) + "@"; }

// The `@` test keeps `layer/12` from passing as part of `layer/1`, while `layer/1@0` does belong
// to it.
bool is_layer_or_its_tile(std::string_view key, std::string_view layer) {
  return key.starts_with(layer) && (key.size() == layer.size() || key[layer.size()] == '@');
}

// What a match compares of an item: lane, schema and assets play no part.
using Comparable = std::pair<std::string, Json>;
using SubItems = std::map<std::string, Comparable>;

// Cutting off the prefix makes layers with different keys comparable: `layer/3@0` and `layer/8@0`
// both become `0`. The scan can stop at the first key without the prefix because the map is
// sorted.
SubItems window_sub_items(const ItemMap& window, const std::string& prefix) {
  SubItems out;
  for (auto it = window.lower_bound(prefix); it != window.end() && it->first.starts_with(prefix); ++it)
    out.emplace(it->first.substr(prefix.size()), Comparable{it->second.kind, it->second.state});
  return out;
}

// None when one of the head's items cannot be loaded.
std::optional<SubItems> head_sub_items(const ObjectStore& store, const TreeItems& head, const std::string& prefix) {
  SubItems out;
  for (auto it = head.lower_bound(prefix); it != head.end() && it->first.starts_with(prefix); ++it) {
    auto item = load_item(store, it->second);
    if (!item) return std::nullopt;
    out.emplace(it->first.substr(prefix.size()), Comparable{std::move(item->kind), std::move(item->state)});
  }
  return out;
}

// The layer's own kind and state are compared before its sub-items, which costs less when they
// differ. A head item that cannot be loaded counts as no match, so the window's layer stays an
// edit.
bool same_layer(const ObjectStore& store, const ItemMap& window, const std::string& window_key,
                const Item& window_item, const TreeItems& head, const std::string& head_key,
                const ObjectId& head_id) {
  auto head_item = load_item(store, head_id);
  if (!head_item || head_item->kind != window_item.kind || head_item->state != window_item.state) return false;
  auto head_tiles = head_sub_items(store, head, sub_item_prefix(head_key));
  return head_tiles && *head_tiles == window_sub_items(window, sub_item_prefix(window_key));
}

template <typename Keys>
std::string first_keys(const Keys& keys) {
  // Names four keys at most and does not mark the rest: six keys give the first four, joined by
  // commas.
  std::string out;
  size_t named = 0;
  for (const auto& key : keys) {
    if (named == kKeysNamed) break;
    if (named++ > 0) out += ", ";
    out += key;
  }
  return out;
}

}  // namespace

std::vector<std::string> find_rekeyed_layers(const ObjectStore& store, const std::set<std::string>& edit_keys,
                                             const TreeItems& head_tree, const ItemMap& window_items) {
  std::vector<std::pair<std::string, ObjectId>> lost;
  for (const auto& [key, id] : head_tree)
    if (is_layer_key(key) && !window_items.contains(key)) lost.emplace_back(key, id);
  std::vector<std::string> rekeyed;
  if (lost.empty()) return rekeyed;
  for (const std::string& key : edit_keys) {
    // A layer key the head also has was changed in place, so it cannot be a re-keyed one.
    if (!is_layer_key(key) || head_tree.contains(key)) continue;
    auto window_item = window_items.find(key);
    if (window_item == window_items.end()) continue;
    const bool matched = std::any_of(lost.begin(), lost.end(), [&](const auto& head_layer) {
      return same_layer(store, window_items, key, window_item->second, head_tree, head_layer.first,
                        head_layer.second);
    });
    if (matched) rekeyed.push_back(key);
  }
  return rekeyed;
}

Result<> relink_imara_window(Project& project, Hub& hub, ImaraSession& session) {
  if (!read_head(project)) {
    // Nothing to settle: a window with teammates is filled from them.
    session.tracking = !read_peers(project).empty();
    return {};
  }
  if (!session.connector) return fail("the Imara session has no connector");
  const ProjectHandle handle = HV_TRY(project_handle(project, hub));
  if (!handle.head) return {};
  const ObjectStore& store = handle.store;
  const ObjectId head = *handle.head;
  const RelinkHooks hooks = project_relink_hooks(project);
  const std::string short_id = project.id().short_hex();

  const RelinkHead loaded = HV_TRY(load_relink_head(store, head));
  const TreeItems& head_tree = loaded.tree;

  const ItemMap window = HV_TRY(imara_items(*session.connector));
  std::map<std::string, ObjectId> window_ids;
  std::vector<RelinkDifference> differences;
  for (const auto& [key, item] : window) {
    // Each window item is stored here, so that its id can be compared with the head's and put into
    // the kept version later.
    const ObjectId id = HV_TRY(store_item(store, item));
    window_ids.emplace(key, id);
    // Unlike other apps, an item the head lacks differs too.
    auto in_head = head_tree.find(key);
    if (in_head == head_tree.end() || in_head->second != id) differences.push_back({key, id});
  }
  // Viewed keys never get into `changes`, but the apply loops do not skip them: when something
  // else has changed, they go back to the head's state too.
  set_aside_viewed(differences, hooks.viewed);

  const std::vector<ObjectId> bases = relink_bases(handle, head, hooks);
  const RelinkHistory history = HV_TRY(relink_differences(store, bases, differences));
  const RelinkSplit split = relink_keep_state(std::move(differences), history);

  std::set<std::string> edit_keys;
  for (const auto& diff : split.edits) edit_keys.insert(diff.key);
  // With `layer/3` in the head and the same content as `layer/8` in the window, `changes` gets
  // `layer/8` with its id and `layer/3` as a removal; the loops at the end then apply `layer/3`
  // again and remove `layer/8`.
  const std::vector<std::string> rekeyed = find_rekeyed_layers(store, edit_keys, head_tree, window);
  for (const std::string& layer : rekeyed) take_matching_keys(edit_keys, layer, sub_item_prefix(layer));
  // A document changed only by the re-keying is no edit.
  if (!rekeyed.empty() && std::all_of(edit_keys.begin(), edit_keys.end(),
                                      [](const std::string& key) { return key == kImaraDocKey; }))
    edit_keys.clear();

  if (!edit_keys.empty() && hooks.log)
    hooks.log(short_id + ": a Imara window was linked again with " + std::to_string(edit_keys.size()) +
              " item(s) edited while it was not linked; kept in the window as edits (" + first_keys(edit_keys) +
              ")");

  const ConnectorInfo info = imara_describe();
  const std::string doc_key(kImaraDocKey);
  std::vector<TreeEdit> changes;
  for (const auto& diff : split.older) changes.emplace_back(diff.key, diff.id);
  for (const auto& [key, id] : window_ids) {
    if (hooks.viewed.contains(key)) continue;
    const std::string& item_key = key;  // a structured binding cannot be captured by every compiler in use
    const bool of_rekeyed = std::any_of(rekeyed.begin(), rekeyed.end(),
                                        [&](const std::string& layer) { return is_layer_or_its_tile(item_key, layer); });
    if (of_rekeyed) {
      changes.emplace_back(key, id);
    } else if (key == doc_key && !rekeyed.empty() && !edit_keys.contains(doc_key)) {
      // A document just dropped from the edits is not among the older states either. Without this
      // entry the apply loop would overwrite it with no version holding it.
      auto in_head = head_tree.find(doc_key);
      if (in_head == head_tree.end() || in_head->second != id) changes.emplace_back(key, id);
    }
  }
  for (const auto& [key, id] : head_tree) {
    // A viewed key the window lacks is the member's removal, not the window's.
    if (window.contains(key) || hooks.viewed.contains(key)) continue;
    // Items of kinds this connector does not own are not expected in the window, so their absence
    // must not be recorded as a removal.
    const Item item = HV_TRY(load_item(store, id));
    if (connector_owns_kind(info, item.kind)) changes.emplace_back(key, std::nullopt);
  }
  // A window that differs only by edits ends here, untouched and with no version kept.
  if (changes.empty()) return {};

  // This must come before the first `apply`: if keeping fails, the call returns with nothing
  // staged.
  const ObjectId kept = HV_TRY(keep_window_state(handle, head, loaded.root, changes, hooks));

  // Staged in the connector; the session's first sync pushes it to the editor.
  ImaraAdapter adapter(session);
  for (const auto& [key, id] : head_tree) {
    if (edit_keys.contains(key)) continue;
    const Item item = HV_TRY(load_item(store, id));
    if (!connector_owns_kind(info, item.kind)) continue;
    auto now = window.find(key);
    if (now != window.end() && now->second == item) continue;
    HV_TRYV(adapter.apply(key, &item));
  }
  // What is left here has no counterpart in the head and is no edit: older states, re-keyed layers
  // and viewed items.
  for (const auto& [key, item] : window) {
    if (head_tree.contains(key) || edit_keys.contains(key)) continue;
    HV_TRYV(adapter.apply(key, nullptr));
  }

  // The views point into the keys of `changes`, which must not be altered until the line is
  // logged.
  std::vector<std::string_view> changed_keys;
  for (const auto& [key, id] : changes) changed_keys.push_back(key);
  if (hooks.log)
    hooks.log(short_id + ": a Imara window was linked again; brought it to the project (" +
              std::to_string(changes.size()) + " item(s) held older states, kept as " + kept.short_hex() + ": " +
              first_keys(changed_keys) + ")");
  return {};
}

}  // namespace holvan
