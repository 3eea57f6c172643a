/*
 * Keeps the items in memory and notes, for every accepted change, the key as touched since the
 * last recording and whether it was held before its first change.
 */
#include "toy/toy.hpp"

namespace holvan {

ConnectorInfo ToyEditor::describe() const {
  return ConnectorInfo{std::string(kToyEditorName), {OwnedKind{std::string(kToyKind), std::string(kToyLane), 1, true}},
                       1};
}

Result<ItemMap> ToyEditor::items() { return items_; }

Result<> ToyEditor::apply(const std::string& key, const Item* item) {
  if (item && item->kind != kToyKind) return fail("toy editor cannot hold " + item->kind);
  // Must run before the map changes. try_emplace keeps the first answer, so a key added and then
  // removed still reads false.
  changed_.try_emplace(key, items_.contains(key));
  unrecorded_.insert(key);
  if (!item) {
    items_.erase(key);
    return {};
  }
  items_.insert_or_assign(key, *item);
  return {};
}

std::optional<Connector::ChangesSinceRecorded> ToyEditor::changes_since_recorded() const {
  if (!recorded_) return std::nullopt;
  return ChangesSinceRecorded{*recorded_, &unrecorded_};
}

void ToyEditor::recorded(uint64_t generation) {
  recorded_ = generation;
  unrecorded_.clear();
}

}  // namespace holvan
