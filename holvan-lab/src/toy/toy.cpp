#include "toy/toy.hpp"

namespace holvan {

ConnectorInfo ToyEditor::describe() const {
  return ConnectorInfo{std::string(kToyEditorName), {OwnedKind{std::string(kToyKind), std::string(kToyLane), 1, true}},
                       1};
}

Result<ItemMap> ToyEditor::items() { return items_; }

Result<> ToyEditor::apply(const std::string& key, const Item* item) {
  if (!item) {
    items_.erase(key);
    return {};
  }
  if (item->kind != kToyKind) return fail("toy editor cannot hold " + item->kind);
  items_.insert_or_assign(key, *item);
  return {};
}

}  // namespace holvan
