// The toy editor: an app with no process behind it. Its items are a map the
// caller loads from the project folder's app.json and saves back after the
// operation, so a project can run the whole sync machinery without an app.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "connector.hpp"

namespace holvan {

inline constexpr std::string_view kToyEditorName = "lab.toy-editor";
inline constexpr std::string_view kToyKind = "lab.photo";
inline constexpr std::string_view kToyLane = "develop";

class ToyEditor final : public Connector {
 public:
  ToyEditor() = default;
  explicit ToyEditor(ItemMap items) : items_(std::move(items)) {}
  // With what the editor knew of its last recording (see changes_since_recorded).
  ToyEditor(ItemMap items, std::optional<uint64_t> recorded, std::set<std::string> unrecorded)
      : items_(std::move(items)), recorded_(recorded), unrecorded_(std::move(unrecorded)) {}

  ConnectorInfo describe() const override;
  // A copy of the map; never fails. Items of other kinds (a hand-edited
  // app.json) come out as they are and the repository refuses them.
  Result<ItemMap> items() override;
  const ItemMap* held_items() const override { return &items_; }
  // Holds only "lab.photo" items; anything else is refused and nothing changes.
  Result<> apply(const std::string& key, const Item* item) override;
  std::optional<ChangesSinceRecorded> changes_since_recorded() const override;
  void recorded(uint64_t generation) override;

  const ItemMap& held() const { return items_; }
  ItemMap take() && { return std::move(items_); }
  // Each key set or removed so far, and whether the editor held it before.
  const std::map<std::string, bool>& changed() const { return changed_; }
  std::optional<uint64_t> recorded_generation() const { return recorded_; }
  const std::set<std::string>& unrecorded() const { return unrecorded_; }

 private:
  ItemMap items_;
  std::map<std::string, bool> changed_;
  std::optional<uint64_t> recorded_;
  std::set<std::string> unrecorded_;  // keys set or removed since the last recording
};

}  // namespace holvan
