// The Connector: the one way the repository reaches a bound editing app. An
// app is a set of named items; its connector says which item kinds it owns,
// exports the whole current state, applies single items back and words a
// change for people. The interface lives in core because recording and
// merging call it; the connectors themselves live in holvan-lab.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "records.hpp"

namespace holvan {

// An app's items by key, in ascending byte order of the keys.
using ItemMap = std::map<std::string, Item>;

// One item kind a connector owns.
struct OwnedKind {
  std::string kind;           // matched exactly
  std::string lane;           // the lane of the connector's items of this kind
  uint32_t schema = 1;
  bool merge_fields = true;   // false: a change on both sides clashes on the whole item
  bool operator==(const OwnedKind&) const = default;
};

struct ConnectorInfo {
  std::string name;              // "lab.toy-editor", "norvale.sorel", ...
  std::vector<OwnedKind> owns;   // in a fixed order
  uint32_t version = 1;          // not read by anyone
  bool operator==(const ConnectorInfo&) const = default;
};

// A connector object is made for one operation and used by one thread at a time.
class Connector {
 public:
  virtual ~Connector() = default;

  // A fresh value on each call; never fails and does not talk to the app.
  virtual ConnectorInfo describe() const = 0;

  // The app's whole current state. An app that cannot be read MUST give an
  // error, never an empty map: recording an empty export removes every item
  // of the project for every teammate.
  virtual Result<ItemMap> items() = 0;

  // The same state without a copy, for a connector that holds it in memory
  // (the toy editor); nullptr for one that must ask its app. The map is the
  // connector's own: apply changes it.
  virtual const ItemMap* held_items() const { return nullptr; }

  // The export of items() without its copy, for a connector that reads its
  // app into a map it keeps: reads the app now and hands out that map,
  // valid while the connector lives and until its next read (an apply
  // leaves it as read). Nullptr: not offered; items() gives the state.
  virtual Result<const ItemMap*> read_held_items() { return nullptr; }

  // Sets (item given) or removes (nullptr) the app's item under `key`.
  virtual Result<> apply(const std::string& key, const Item* item) = 0;

  // For a connector that knows what changed since its state was last
  // recorded: the recording cache's generation its items matched then, and
  // the keys set or removed since (the connector's own set). None: any item
  // may have changed.
  struct ChangesSinceRecorded {
    uint64_t generation = 0;
    const std::set<std::string>* keys = nullptr;
  };
  virtual std::optional<ChangesSinceRecorded> changes_since_recorded() const { return std::nullopt; }
  // Told after each recording with a cache: its items are now all the cache
  // of `generation` holds.
  virtual void recorded(uint64_t generation) { (void)generation; }

  // Lines telling a person what changed (`old` is nullptr for a new item).
  // The default describes the change of the item's state.
  virtual std::vector<std::string> summarize(const Item* old, const Item& new_item) const;
};

}  // namespace holvan
