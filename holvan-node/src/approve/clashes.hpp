// Clash records: the items a merge keeps under "holvan/conflict/" when both
// sides changed one setting, so that a person decides later. Listing the
// head's records with both values of each setting, settling one by taking
// a side, finding the records a member's work carries that main lacks, and
// the rule that takes chosen settings from one version of an item onto another.
//
// A record's "mine" and "theirs" are the merge's two sides in a fixed order,
// not this device's side and the teammate's: they are shown as "a" and "b".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"
#include "node/hub.hpp"
#include "records.hpp"
#include "store.hpp"
#include "tree.hpp"

namespace holvan {

// At least 16 bytes and starting with "holvan/conflict/"; kind and lane are not looked at.
bool is_clash_name(std::string_view name);

// The texts of an array, in order, other elements skipped; anything else gives none.
std::vector<std::string> collect_json_strings(const Json* value);

// `a` with b's values of the settings whose labels are in `fields`, where a
// has them (nothing is added); b whole when the fields hold "whole item" or
// the kinds differ.
Item take_item_fields(const Item& a, const Item& b, const std::vector<std::string>& fields);

// The head's unsettled records in name order, each as {"clash", "fields",
// "key", "photo", "settings": [{"a", "b", "setting"}]}. A side that is no
// id or does not load shows null values; a record that does not load fails
// the listing. Trees and items never change under their ids, so the list of
// the last tree listed is kept and given again while the head's tree is the same.
struct ClashListMemo {
  TreeRoot root;
  Json list;
};
Result<Json> list_clashes(const Project& project);

// A clash record the member's version `v` gained since it parted from main
// `m`, that main lacks, whose item both sides hold and whose fields would
// still change main's item.
struct ReviewClash {
  std::string key;
  std::vector<std::string> fields;
  Item main_item;
  Item member_item;
};
Result<std::vector<ReviewClash>> resolve_clash_items(const ObjectStore& store, const ObjectId& m, const ObjectId& v);

// Settles one record of the head: records the window first, takes side "a"
// ("mine") or "b" ("theirs"), commits "Clash settled" on the head, moves the
// head and gives the app the settled item. A name that is no clash name is
// never settled, whatever it names. Blocking; the caller holds the
// project's work lock. Moves no ref.
struct SettledClash {
  std::string key;
  ObjectId version;
};
Result<SettledClash> resolve_clash(Hub& hub, Project& project, bool take_a, std::string_view clash);

}  // namespace holvan
