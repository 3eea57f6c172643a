// The toy editor: an app with no process behind it. Its items are a map the
// caller loads from the project folder's app.json and saves back after the
// operation, so a project can run the whole sync machinery without an app.
#pragma once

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

  ConnectorInfo describe() const override;
  // A copy of the map; never fails. Items of other kinds (a hand-edited
  // app.json) come out as they are and the repository refuses them.
  Result<ItemMap> items() override;
  const ItemMap* held_items() const override { return &items_; }
  // Holds only "lab.photo" items; anything else is refused and nothing changes.
  Result<> apply(const std::string& key, const Item* item) override;

  const ItemMap& held() const { return items_; }
  ItemMap take() && { return std::move(items_); }

 private:
  ItemMap items_;
};

}  // namespace holvan
