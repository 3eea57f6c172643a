#include "repo.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <utility>
#include <vector>

#include "project.hpp"

namespace holvan {

bool connector_owns_kind(const ConnectorInfo& info, std::string_view kind) {
  for (const auto& owned : info.owns)
    if (owned.kind == kind) return true;
  return false;
}

bool ConnectorMergePolicy::merges_fields(std::string_view kind) const {
  for (const auto& owned : info_.owns)
    if (owned.kind == kind && owned.merge_fields) return true;
  return false;
}

namespace {

constexpr int kSameJsonDepth = 160;

// Whether two values have the same compact bytes: the same kinds and floats
// bit for bit (0.0 and -0.0 are equal values with different bytes). Values
// deeper than the budget count as different, which costs only a serialization.
bool same_json(const Json& a, const Json& b, int depth = 0) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Json::Kind::null:
      return true;
    case Json::Kind::boolean:
      return a.as_bool() == b.as_bool();
    case Json::Kind::u64:
      return a.as_u64() == b.as_u64();
    case Json::Kind::i64:
      return a.as_i64() == b.as_i64();
    case Json::Kind::f64:
      return std::bit_cast<uint64_t>(a.as_f64()) == std::bit_cast<uint64_t>(b.as_f64());
    case Json::Kind::string:
      return a.as_string() == b.as_string();
    case Json::Kind::array: {
      const auto& x = a.as_array();
      const auto& y = b.as_array();
      if (x.size() != y.size() || depth >= kSameJsonDepth) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!same_json(x[i], y[i], depth + 1)) return false;
      return true;
    }
    case Json::Kind::object: {
      const auto& x = a.as_object();
      const auto& y = b.as_object();
      if (x.size() != y.size() || depth >= kSameJsonDepth) return false;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
        if (i->first != j->first || !same_json(i->second, j->second, depth + 1)) return false;
      return true;
    }
  }
  return false;
}

bool same_item(const Item& a, const Item& b) {
  return a.kind == b.kind && a.lane == b.lane && a.schema == b.schema && a.assets == b.assets &&
         same_json(a.state, b.state);
}

}  // namespace

namespace {

// The lane rule of a version with one parent: every change's old item and new
// item must lie in lanes the author may change (merges are never recorded here).
Result<> check_recorded_lanes(const ObjectStore& store, const ProjectHandle& handle, const TreeItems& before,
                              const std::vector<TreeEdit>& edits, const ObjectId& version) {
  const DeviceClaim& claim = handle.cert.body;
  auto refuse = [&](const std::string& lane) -> Result<> {
    return fail(claim.name + " may not change the " + lane + " lane (version " + version.short_hex() + ")",
                ErrorKind::permission);
  };
  for (const auto& [name, id] : edits) {
    if (auto old = before.find(name); old != before.end()) {
      const Item item = HV_TRY(load_item(store, old->second));
      if (!handle.lane_rule(claim.account, item.lane)) return refuse(item.lane);
    }
    if (id) {
      const Item item = HV_TRY(load_item(store, *id));
      if (!handle.lane_rule(claim.account, item.lane)) return refuse(item.lane);
    }
  }
  return {};
}

}  // namespace

uint64_t next_app_cache_generation() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

Result<RecordedApp> record_app_state(ProjectHandle& handle, Connector& connector, std::string_view message) {
  const ObjectStore& store = handle.store;
  AppStateCache* cache = handle.app_cache;
  const ConnectorInfo info = connector.describe();
  // An app held in memory is read in place: a copy costs as much as the walk.
  const ItemMap* held = connector.held_items();
  if (!held) held = HV_TRY(connector.read_held_items());
  ItemMap exported;
  if (!held) exported = HV_TRY(connector.items());
  const ItemMap& items = held ? *held : exported;

  TreeRoot root;
  if (handle.head) root = HV_TRY(version_tree_root(HV_TRY(load_version(store, *handle.head))));
  const bool cached_tree = cache && cache->has_tree && cache->tree_head == handle.head;
  TreeItems fresh_tree;
  if (!cached_tree) {
    // read_tree fills its map in the trie's hash order, so its nodes lie in
    // memory at random against name order and a walk by name misses the
    // cache at every step; a copy made in name order lies nearly in a row.
    const TreeItems read = HV_TRY(read_tree(store, root));
    fresh_tree = TreeItems(read.begin(), read.end());
  }
  const TreeItems& tree = cached_tree ? cache->tree : fresh_tree;

  // A connector that knows what changed since the cache's generation needs
  // only those keys looked at: every other item is the cache's.
  const std::optional<Connector::ChangesSinceRecorded> since = connector.changes_since_recorded();
  const bool only_changes = cache && cached_tree && since && since->keys && since->generation == cache->generation;
  // What follows may leave the cache part-way: no connector's knowledge fits it until the end.
  if (cache) cache->generation = next_app_cache_generation();

  std::vector<TreeEdit> edits;
  std::vector<TreeItems::const_iterator> missing;
  Bytes bytes;  // one buffer for every item's bytes
  if (only_changes) {
    for (const std::string& key : *since->keys) {
      auto shown = items.find(key);
      auto in_tree = tree.find(key);
      auto known = cache->items.find(key);
      if (shown == items.end()) {
        if (known != cache->items.end()) cache->items.erase(known);
        if (in_tree != tree.end()) missing.push_back(in_tree);
        continue;
      }
      const Item& item = shown->second;
      if (!connector_owns_kind(info, item.kind))
        return fail("connector " + info.name + " returned an item of kind " + item.kind + " it does not own",
                    ErrorKind::invalid);
      std::optional<ObjectId> id;
      if (known != cache->items.end() && same_item(known->second.item, item)) id = known->second.id;
      bool serialized = false;
      if (!id) {
        bytes.clear();
        serialize_item_compact(item, bytes);
        id = hash_bytes(bytes);
        serialized = true;
        cache->items.insert_or_assign(key, AppStateCache::Known{item, *id});
      }
      if (in_tree != tree.end() && in_tree->second == *id) continue;
      if (!serialized) {
        bytes.clear();
        serialize_item_compact(item, bytes);
      }
      HV_TRY(store.put(bytes));
      edits.emplace_back(key, *id);
    }
  } else {
    // Both maps are sorted: one walk finds the changed items and the names the
    // export lacks. Sets come first in the edit list, then removals.
    auto head_item = tree.begin();
    std::map<std::string, AppStateCache::Known>::iterator known;
    if (cache) known = cache->items.begin();
    for (const auto& [key, item] : items) {
      if (!connector_owns_kind(info, item.kind))
        return fail("connector " + info.name + " returned an item of kind " + item.kind + " it does not own",
                    ErrorKind::invalid);

      std::optional<ObjectId> id;
      bool serialized = false;
      // Each walk compares a name once per step: keys run long and alike.
      bool cached = false;
      if (cache) {
        int order = 1;
        while (known != cache->items.end() && (order = known->first.compare(key)) < 0) known = cache->items.erase(known);
        cached = known != cache->items.end() && order == 0;
        if (cached && same_item(known->second.item, item)) id = known->second.id;
      }
      if (!id) {
        bytes.clear();
        serialize_item_compact(item, bytes);
        id = hash_bytes(bytes);
        serialized = true;
        if (cache) {
          if (cached)
            known->second = AppStateCache::Known{item, *id};
          else
            known = cache->items.emplace_hint(known, key, AppStateCache::Known{item, *id});
        }
      }
      if (cache) ++known;

      int order = 1;
      while (head_item != tree.end() && (order = head_item->first.compare(key)) < 0) missing.push_back(head_item++);
      const bool in_head = head_item != tree.end() && order == 0;
      if (in_head && head_item->second == *id) {
        // Unchanged: the head's items are in the store already (the head was
        // flushed before it became the head), so it is not stored again.
        ++head_item;
        continue;
      }
      if (!serialized) {
        bytes.clear();
        serialize_item_compact(item, bytes);
      }
      HV_TRY(store.put(bytes));
      edits.emplace_back(key, *id);
      if (in_head) ++head_item;
    }
    if (cache) cache->items.erase(known, cache->items.end());
    for (; head_item != tree.end(); ++head_item) missing.push_back(head_item);
  }

  for (auto it : missing) {
    if (it->first.starts_with(kClashPrefix)) continue;
    // Only items this app owns leave with it; clash items and other apps' items stay.
    const Item old = HV_TRY(load_item(store, it->second));
    if (connector_owns_kind(info, old.kind)) edits.emplace_back(it->first, std::nullopt);
  }

  auto keep_tree = [&](const std::optional<ObjectId>& head) {
    if (!cache) return;
    if (!cached_tree) cache->tree = std::move(fresh_tree);
    for (const auto& [name, id] : edits) {
      if (id)
        cache->tree.insert_or_assign(name, *id);
      else
        cache->tree.erase(name);
    }
    cache->tree_head = head;
    cache->has_tree = true;
  };

  if (edits.empty()) {
    keep_tree(handle.head);
    if (cache) connector.recorded(cache->generation);
    return RecordedApp{std::nullopt, std::move(exported), held};
  }

  const TreeRoot new_root = HV_TRY(update_tree(store, root, edits));
  std::vector<ObjectId> parents;
  if (handle.head) parents.push_back(*handle.head);
  const ObjectId version = HV_TRY(
      commit_version(store, handle.info, parents, new_root, message, handle.cert, handle.key, handle.clock));
  // Checked before the flush: a refused version is never the head.
  if (handle.lane_rule) HV_TRYV(check_recorded_lanes(store, handle, tree, edits, version));
  if (!handle.flush_with_head) HV_TRYV(store.flush());
  handle.head = version;
  keep_tree(version);
  if (cache) connector.recorded(cache->generation);
  return RecordedApp{version, std::move(exported), held};
}

Result<std::optional<ObjectId>> commit_app_state(ProjectHandle& handle, Connector& connector,
                                                 std::string_view message) {
  RecordedApp recorded = HV_TRY(record_app_state(handle, connector, message));
  return recorded.version;
}

Result<size_t> bring_app_to_version(ProjectHandle& handle, Connector& connector, const ObjectId& target,
                                    const ItemMap& current) {
  const ObjectStore& store = handle.store;
  TreeRoot from;
  if (handle.head) from = HV_TRY(version_tree_root(HV_TRY(load_version(store, *handle.head))));
  const TreeRoot to = HV_TRY(version_tree_root(HV_TRY(load_version(store, target))));
  // The app shows the head's tree (recording just made sure), so only the
  // names that differ between the two trees can need an apply.
  std::vector<TreeChange> changes = HV_TRY(diff_trees(store, from, to));
  std::stable_sort(changes.begin(), changes.end(), [](const TreeChange& a, const TreeChange& b) {
    if (a.new_.has_value() != b.new_.has_value()) return a.new_.has_value();  // sets before removals
    return a.name < b.name;
  });
  if (handle.before_app_change) HV_TRYV(handle.before_app_change(target));

  const ConnectorInfo info = connector.describe();
  size_t applied = 0;
  // `current` may be the connector's own map: each name is looked at once,
  // just before its own apply.
  for (const auto& change : changes) {
    if (change.new_) {
      const Item item = HV_TRY(load_item(store, *change.new_));
      if (!connector_owns_kind(info, item.kind)) continue;
      auto shown = current.find(change.name);
      // Equal bytes, not equal values: an app left showing -0.0 for 0.0 would not show the version.
      if (shown != current.end() && same_item(shown->second, item)) continue;
      HV_TRYV(connector.apply(change.name, &item));
    } else {
      if (!current.contains(change.name)) continue;
      HV_TRYV(connector.apply(change.name, nullptr));
    }
    ++applied;
  }
  if (AppStateCache* cache = handle.app_cache; cache && cache->has_tree && cache->tree_head == handle.head) {
    for (const auto& change : changes) {
      if (change.new_)
        cache->tree.insert_or_assign(change.name, *change.new_);
      else
        cache->tree.erase(change.name);
    }
    cache->tree_head = target;
  }
  handle.head = target;
  return applied;
}

Result<bool> app_shows_version(const ObjectStore& store, Connector& connector, const ObjectId& version) {
  const ConnectorInfo info = connector.describe();
  const ItemMap* held = connector.held_items();
  if (!held) held = HV_TRY(connector.read_held_items());
  ItemMap exported;
  if (!held) exported = HV_TRY(connector.items());
  const ItemMap& items = held ? *held : exported;
  const TreeItems tree = HV_TRY(read_tree(store, HV_TRY(version_tree_root(HV_TRY(load_version(store, version))))));
  Bytes bytes;
  for (const auto& [key, item] : items) {
    auto it = tree.find(key);
    if (it == tree.end() || !connector_owns_kind(info, item.kind)) return false;
    bytes.clear();
    serialize_item_compact(item, bytes);
    if (hash_bytes(bytes) != it->second) return false;
  }
  for (const auto& [name, id] : tree) {
    if (items.contains(name) || name.starts_with(kClashPrefix)) continue;
    if (connector_owns_kind(info, HV_TRY(load_item(store, id)).kind)) return false;
  }
  return true;
}

Result<size_t> apply_tree_to_app(const ObjectStore& store, Connector& connector, const TreeRoot& root,
                                 const ItemMap& current) {
  const ConnectorInfo info = connector.describe();
  const TreeItems tree = HV_TRY(read_tree(store, root));
  // Whatever the app shows and the tree lacks goes, whatever its kind. Taken
  // before any apply: `current` may be the connector's own map.
  std::vector<std::string> removals;
  for (const auto& [key, item] : current)
    if (!tree.contains(key)) removals.push_back(key);

  size_t applied = 0;
  for (const auto& [name, id] : tree) {
    const Item item = HV_TRY(load_item(store, id));
    if (!connector_owns_kind(info, item.kind)) continue;
    auto shown = current.find(name);
    if (shown != current.end() && shown->second == item) continue;
    HV_TRYV(connector.apply(name, &item));
    ++applied;
  }
  for (const auto& key : removals) {
    HV_TRYV(connector.apply(key, nullptr));
    ++applied;
  }
  return applied;
}

}  // namespace holvan
