// The core steps of the app operations: what every binding family runs with
// its own connector once it holds the app (the toy editor loaded from
// app.json, or a held app session). Each reads the app's items at most once
// and sends only the items that really differ. Nothing is rolled back: items
// applied before a failure stay applied.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "node/binding.hpp"
#include "connector.hpp"
#include "error.hpp"
#include "project_handle.hpp"
#include "store.hpp"
#include "tree.hpp"

namespace holvan {

// The binding families; only the kind decides.
enum class BindingFamily : uint8_t { toy, sorel, imara, cadra };
BindingFamily binding_family(const Binding& binding);

inline constexpr std::string_view kEditInSorel = "Edit in Sorel";
inline constexpr std::string_view kEditInImara = "Edit in Imara";
inline constexpr std::string_view kEditInCadra = "Edit in Cadra";
inline constexpr std::string_view kProjectStarted = "Project started";

// The label of a version recorded from the bound app ("Edit in Sorel" for
// the toy binding too).
std::string_view choose_edit_label(const Binding& binding);

// A change set: item key -> id of the item object, in key order.
using ChangeSet = TreeItems;
// Values kept for an approver: (key, item) pairs in the caller's order.
using OwnValues = std::vector<std::pair<std::string, Item>>;

// Makes the app match the version at `root` for the listed keys: items the
// version holds are set where the app's differ, keys it lacks are removed
// from the app. Items of kinds the connector does not own are left alone.
// Gives the number of apply calls.
Result<uint32_t> compare_app_items(std::span<const std::string> keys, const ObjectStore& store, const TreeRoot& root,
                                   Connector& connector);

// Sets the app's items to the change set's where they differ; items the set
// does not name are left as they are, and so are kinds not owned.
Result<> apply_change_set(const ChangeSet& changes, const ObjectStore& store, Connector& connector);

// --- The operations' core steps, as every form runs them.

// app_op_apply_item: an item of a kind the connector does not own is passed
// over (success); none removes the key.
Result<> apply_item_step(Connector& connector, const std::string& key, const std::optional<Item>& item);

// binding_op_show_version: like compare_app_items but without the ownership
// test, so a connector's refusal of a kind ends the step.
Result<> show_version_step(std::span<const std::string> keys, const ObjectStore& store, const TreeRoot& root,
                           Connector& connector);

// binding_op_apply_own_values: applies the pairs of owned kinds, in order.
Result<> apply_own_values_step(const OwnValues& values, Connector& connector);

}  // namespace holvan
