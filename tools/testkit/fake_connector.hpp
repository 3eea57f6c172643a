// An app behind a Connector, wholly in memory: its items can be set directly
// (as if a person edited them in the app), every call is logged, and faults
// can be injected into the export and into applying items.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "connector.hpp"

namespace holvan::testkit {

// The kind, lane and connector name of a FakeConnector made without an info.
inline constexpr std::string_view kFakeKind = "lab.photo";
inline constexpr std::string_view kFakeLane = "develop";

class FakeConnector final : public Connector {
 public:
  // "fake.app" owning kFakeKind in kFakeLane, merged field by field.
  static ConnectorInfo default_info();

  explicit FakeConnector(ConnectorInfo info = default_info(), ItemMap items = {})
      : info_(std::move(info)), items_(std::move(items)) {}

  ConnectorInfo describe() const override;
  Result<ItemMap> items() override;
  // Once read_in_place is on: the app's own map, as an app held in memory
  // hands it out (an export that fails still goes through items()).
  const ItemMap* held_items() const override;
  // Refuses an item of a kind the info does not own with "{name} cannot hold {kind}".
  Result<> apply(const std::string& key, const Item* item) override;
  std::vector<std::string> summarize(const Item* old, const Item& new_item) const override;

  // The app's items, to read or to edit behind the repository's back.
  ItemMap& app() { return items_; }
  const ItemMap& app() const { return items_; }
  ConnectorInfo& info() { return info_; }
  // Off: every export is a copy, as an app that must be asked gives one.
  void read_in_place(bool on) { in_place_ = on; }

  // The calls so far, in order: "describe", "items", "set {key}", "remove {key}", "summarize".
  const std::vector<std::string>& calls() const { return calls_; }
  // The calls other than "describe" (the ones that reach the app).
  std::vector<std::string> app_calls() const;
  void clear_calls() { calls_.clear(); }

  // Faults. Each holds until cleared.
  // Every export fails with this error (an app that cannot be read).
  void fail_items(Error error) { items_error_ = std::move(error); }
  // The apply calls after the first `ok_calls` succeeding ones fail with `error`, changing nothing.
  void fail_apply_after(size_t ok_calls, Error error);
  // Applying under this key fails with `error`, changing nothing.
  void fail_apply_key(std::string key, Error error);
  void clear_faults();

 private:
  ConnectorInfo info_;
  ItemMap items_;
  mutable std::vector<std::string> calls_;
  bool in_place_ = false;
  std::optional<Error> items_error_;
  std::optional<size_t> apply_ok_left_;
  std::optional<Error> apply_error_;
  std::optional<std::string> apply_fail_key_;
  std::optional<Error> apply_key_error_;
};

// An item of the fake kind with the given state (and assets).
Item fake_item(Json state, std::vector<AssetRef> assets = {});

}  // namespace holvan::testkit
