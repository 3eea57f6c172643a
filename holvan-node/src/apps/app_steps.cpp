/*
 * Sorts a binding into its family and edit label, and carries items from stored versions or given
 * values into an app through its Connector. The comparing steps first take one snapshot of the
 * app's items, then look up the wanted item for each key and let a shared helper decide whether an
 * apply is needed. The snapshot is not refreshed after an apply, so a repeated key is judged
 * against the state from before the step.
 */
#include "apps/app_steps.hpp"

#include "project.hpp"
#include "repo.hpp"

namespace holvan {

BindingFamily binding_family(const Binding& binding) {
  return std::visit(
      [](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        // The last branch takes whatever the tests above it did not name, so a new binding
        // alternative would compile and count as cadra until it gets its own branch.
        if constexpr (std::is_same_v<V, Binding::Toy>) return BindingFamily::toy;
        else if constexpr (std::is_same_v<V, Binding::SorelControl> || std::is_same_v<V, Binding::SorelHeadless>)
          return BindingFamily::sorel;
        else if constexpr (std::is_same_v<V, Binding::ImaraControl> || std::is_same_v<V, Binding::ImaraHeadless>)
          return BindingFamily::imara;
        else
          return BindingFamily::cadra;
      },
      binding.value);
}

std::string_view choose_edit_label(const Binding& binding) {
  switch (binding_family(binding)) {
    case BindingFamily::imara: return kEditInImara;
    case BindingFamily::cadra: return kEditInCadra;
    case BindingFamily::toy:
    case BindingFamily::sorel: break;
  }
  return kEditInSorel;
}

namespace {

// The version's item under `key`, or none.
Result<std::optional<Item>> version_item(const ObjectStore& store, const TreeRoot& root, std::string_view key) {
  // A failed lookup is an error, while a missing key is an empty result. The two must stay apart,
  // because callers treat empty as a request to remove the key.
  auto id = HV_TRY(tree_lookup(store, root, key));
  if (!id) return std::optional<Item>();
  return std::optional<Item>(HV_TRY(load_item(store, *id)));
}

// The pointer leads into `items`, so it holds only while that map lives and keeps the entry.
const Item* find_item(const ItemMap& items, const std::string& key) {
  auto it = items.find(key);
  return it == items.end() ? nullptr : &it->second;
}

// Brings the app's item under `key` to `wanted`; true when an apply was sent.
Result<bool> settle_key(Connector& connector, const ItemMap& current, const std::string& key,
                        const std::optional<Item>& wanted) {
  const Item* now = find_item(current, key);
  // With A wanted, an app holding A gets nothing and one holding B gets an apply. With none
  // wanted, an absent key gets nothing and a present one is removed by the null apply.
  if (wanted ? (now && *now == *wanted) : !now) return false;
  HV_TRYV(connector.apply(key, wanted ? &*wanted : nullptr));
  return true;
}

}  // namespace

Result<uint32_t> compare_app_items(std::span<const std::string> keys, const ObjectStore& store, const TreeRoot& root,
                                   Connector& connector) {
  const ItemMap current = HV_TRY(connector.items());
  const ConnectorInfo info = connector.describe();
  uint32_t applied = 0;
  for (const auto& key : keys) {
    auto wanted = HV_TRY(version_item(store, root, key));
    // A key the version lacks has no kind to test, so it goes on to be settled as a removal.
    if (wanted && !connector_owns_kind(info, wanted->kind)) continue;
    // For three keys where one matches, one differs and one is gone from the version but still in
    // the app, the count is 2.
    if (HV_TRY(settle_key(connector, current, key, wanted))) ++applied;
  }
  return applied;
}

Result<> apply_change_set(const ChangeSet& changes, const ObjectStore& store, Connector& connector) {
  const ItemMap current = HV_TRY(connector.items());
  const ConnectorInfo info = connector.describe();
  for (const auto& [key, id] : changes) {
    // The kind is known only after loading, so an unreadable object ends the step even if its kind
    // would have been skipped.
    Item item = HV_TRY(load_item(store, id));
    if (!connector_owns_kind(info, item.kind)) continue;
    // The item here is always present, so a change set can set keys but not remove them.
    HV_TRYV(settle_key(connector, current, key, item));
  }
  return {};
}

Result<> apply_item_step(Connector& connector, const std::string& key, const std::optional<Item>& item) {
  // The app's items are not read first, so the removal is sent even when the app lacks the key.
  if (!item) return connector.apply(key, nullptr);
  if (!connector_owns_kind(connector.describe(), item->kind)) return {};
  return connector.apply(key, &*item);
}

Result<> show_version_step(std::span<const std::string> keys, const ObjectStore& store, const TreeRoot& root,
                           Connector& connector) {
  const ItemMap current = HV_TRY(connector.items());
  for (const auto& key : keys) {
    auto wanted = HV_TRY(version_item(store, root, key));
    HV_TRYV(settle_key(connector, current, key, wanted));
  }
  return {};
}

Result<> apply_own_values_step(const OwnValues& values, Connector& connector) {
  const ConnectorInfo info = connector.describe();
  for (const auto& [key, item] : values) {
    if (!connector_owns_kind(info, item.kind)) continue;
    // Nothing is compared here: a value the app already holds is sent again, and a key listed
    // twice is sent twice, in order.
    HV_TRYV(connector.apply(key, &item));
  }
  return {};
}

}  // namespace holvan
