#include "fake_connector.hpp"

namespace holvan::testkit {

ConnectorInfo FakeConnector::default_info() {
  return ConnectorInfo{"fake.app", {OwnedKind{std::string(kFakeKind), std::string(kFakeLane), 1, true}}, 1};
}

ConnectorInfo FakeConnector::describe() const {
  calls_.emplace_back("describe");
  return info_;
}

Result<ItemMap> FakeConnector::items() {
  calls_.emplace_back("items");
  if (items_error_) return std::unexpected(*items_error_);
  return items_;
}

const ItemMap* FakeConnector::held_items() const {
  if (!in_place_ || items_error_) return nullptr;
  calls_.emplace_back("items");
  return &items_;
}

Result<> FakeConnector::apply(const std::string& key, const Item* item) {
  calls_.push_back((item ? "set " : "remove ") + key);
  if (apply_fail_key_ && *apply_fail_key_ == key) return std::unexpected(*apply_key_error_);
  if (apply_ok_left_) {
    if (*apply_ok_left_ == 0) return std::unexpected(*apply_error_);
    --*apply_ok_left_;
  }
  if (!item) {
    items_.erase(key);
    return {};
  }
  bool owned = false;
  for (const auto& o : info_.owns) owned = owned || o.kind == item->kind;
  if (!owned) return fail(info_.name + " cannot hold " + item->kind, ErrorKind::invalid);
  items_.insert_or_assign(key, *item);
  return {};
}

std::vector<std::string> FakeConnector::summarize(const Item* old, const Item& new_item) const {
  calls_.emplace_back("summarize");
  return Connector::summarize(old, new_item);
}

std::vector<std::string> FakeConnector::app_calls() const {
  std::vector<std::string> out;
  for (const auto& c : calls_)
    if (c != "describe") out.push_back(c);
  return out;
}

void FakeConnector::fail_apply_after(size_t ok_calls, Error error) {
  apply_ok_left_ = ok_calls;
  apply_error_ = std::move(error);
}

void FakeConnector::fail_apply_key(std::string key, Error error) {
  apply_fail_key_ = std::move(key);
  apply_key_error_ = std::move(error);
}

void FakeConnector::clear_faults() {
  items_error_.reset();
  apply_ok_left_.reset();
  apply_error_.reset();
  apply_fail_key_.reset();
  apply_key_error_.reset();
}

Item fake_item(Json state, std::vector<AssetRef> assets) {
  return Item{std::string(kFakeKind), std::string(kFakeLane), 1, std::move(state), std::move(assets)};
}

}  // namespace holvan::testkit
