#include "apps/cadra/cadra_relink.hpp"

#include <set>
#include <string>
#include <vector>

#include "apps/relink.hpp"
#include "project.hpp"
#include "repo.hpp"

namespace holvan {

Result<CadraRelink> relink_cadra_window(const ProjectHandle& handle, const ObjectId& head,
                                        std::span<const ObjectId> bases, const std::set<std::string>& viewed,
                                        CadraAdapter& adapter, const std::function<void(std::string_view)>& log) {
  const ObjectStore& store = handle.store;
  const RelinkHead loaded = HV_TRY(load_relink_head(store, head));
  const TreeItems& head_tree = loaded.tree;
  const ItemMap window = HV_TRY(adapter.items());
  const ConnectorInfo info = adapter.describe();

  std::vector<RelinkDifference> differences;
  for (const auto& [key, item] : window) {
    ObjectId id = HV_TRY(store_item(store, item));
    auto it = head_tree.find(key);
    if (it == head_tree.end() || it->second != id) differences.push_back({key, id});
  }
  set_aside_viewed(differences, viewed);

  std::vector<ObjectId> history_heads{head};
  history_heads.insert(history_heads.end(), bases.begin(), bases.end());
  RelinkSplit split;
  if (!differences.empty()) {
    const RelinkHistory history = HV_TRY(relink_differences(store, history_heads, differences));
    split = relink_keep_state(std::move(differences), history);
  }
  std::set<std::string> edits;
  for (const auto& diff : split.edits) edits.insert(diff.key);
  if (!edits.empty() && log)
    log(short_hex(handle.info.id) + ": a Cadra window was linked again with " + std::to_string(edits.size()) +
        " item(s) edited while it was not linked; kept in the window as edits");

  std::vector<TreeEdit> changes;
  for (const auto& diff : split.older) changes.emplace_back(diff.key, diff.id);
  for (const auto& [key, id] : head_tree) {
    // A viewed key the window lacks is the member's removal, not the window's.
    if (window.contains(key) || key.starts_with(kClashPrefix) || viewed.contains(key)) continue;
    const Item item = HV_TRY(load_item(store, id));
    if (connector_owns_kind(info, item.kind)) changes.emplace_back(key, std::nullopt);
  }
  if (changes.empty()) return CadraRelink{};

  // Kept and flushed before the window changes: what is overwritten there is stored first.
  const ObjectId kept = HV_TRY(keep_window_state(handle, head, loaded.root, changes, RelinkHooks{}));

  for (const auto& [key, id] : head_tree) {
    // A kept clash is no window item: it never goes to the window.
    if (edits.contains(key) || key.starts_with(kClashPrefix)) continue;
    const Item item = HV_TRY(load_item(store, id));
    if (!connector_owns_kind(info, item.kind)) continue;
    auto now = window.find(key);
    if (now != window.end() && now->second == item) continue;
    HV_TRYV(adapter.apply(key, &item));
  }
  // Removing a clip's edit part removes the whole clip from the window: a
  // clip with a part the user changed while unlinked stays, or that change
  // would be lost with it.
  std::set<std::string_view> edited_stems;
  for (const std::string& key : edits) edited_stems.insert(key_base(key));
  for (const auto& [key, item] : window)
    if (!head_tree.contains(key) && !edits.contains(key) && !edited_stems.contains(key_base(key)))
      HV_TRYV(adapter.apply(key, nullptr));
  return CadraRelink{kept, changes.size()};
}

}  // namespace holvan
