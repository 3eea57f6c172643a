// The repository's view of a Cadra window for one operation. Beyond the
// bare connector it knows the project head, the block the window was linked
// with and the items the window did not take yet, so what the daemon records
// is never a half-shown state:
//  - while the window shows another project it answers the head's items;
//  - a window that opened another project file since it was linked fails to read;
//  - a clip whose footage the window lacks is answered from the head, all its
//    parts, and stays so until the window takes it, even once the footage is
//    known by name here;
//  - an item the window refused is parked: the apply succeeds, one line is
//    logged, and the item reads as meant until the window's item changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "cadra/cadra.hpp"
#include "connector.hpp"
#include "store.hpp"

namespace holvan {

// An item the window did not take: what the window showed when it was first
// refused (none: nothing), and what was to be applied (none: a removal).
struct ParkedItem {
  std::optional<Item> before;
  std::optional<Item> wanted;
  bool operator==(const ParkedItem&) const = default;
};
using ParkedItems = std::map<std::string, ParkedItem>;
// Key stems of the head's clips that the window shows nothing of and has not
// taken: their footage was not here when they came, or the window refused them.
using UntakenClips = std::set<std::string, std::less<>>;

// The owned items of one head, loaded once per head rather than every pass.
struct CadraHeadItems {
  std::optional<ObjectId> head;
  std::shared_ptr<const ItemMap> items;
};

inline constexpr std::string_view kOtherProjectFile =
    "the Cadra window opened another project file; it is linked again before anything it shows is saved";

class CadraAdapter final : public Connector {
 public:
  // `head_items` (optional) is the project's cache of the head's items; `log`
  // gets the line of a newly parked key.
  CadraAdapter(const ObjectStore& store, CadraConnector& connector, ParkedItems& parked, std::optional<ObjectId> head,
               bool waiting, std::optional<uint64_t> block, CadraHeadItems* head_items = nullptr,
               std::function<void(std::string_view)> log = {});

  ConnectorInfo describe() const override;
  Result<ItemMap> items() override;
  // The answer of items() kept here instead of copied: last_read itself
  // when nothing is put in the window's place, the cached head items while
  // waiting, else a map of its own.
  Result<const ItemMap*> read_held_items() override;
  // Fails only when the window's items cannot be read to park a refused
  // item, or when the channel itself failed (the window is gone: nothing to
  // park for).
  Result<> apply(const std::string& key, const Item* item) override;
  std::vector<std::string> summarize(const Item* old, const Item& new_item) const override;

  // Applies every parked item again; the number the window took now.
  size_t retry_parked();
  // Applies every part of the head's clips whose footage the window does not
  // hold but this computer now does, and of the untaken clips whose footage
  // the window or this computer now has; the number the window took now.
  // Such a clip reads as the head's, so a link (which empties `parked`) sends
  // it nothing and it would wait for good.
  size_t bring_clips_with_footage();

  std::optional<uint64_t> block;
  std::optional<ItemMap> last_read;  // the window's own items at the last `items`
  const ObjectStore& store;
  CadraConnector& connector;
  ParkedItems& parked;
  size_t applied = 0;  // items the window took during this call
  std::optional<ObjectId> head;
  bool waiting;
  // Nothing may reach the window (it shows another project): applies are
  // parked unsent, without a line, and count as done.
  bool park_every_apply = false;
  // A failure this adapter swallowed showed the channel gone.
  bool channel_lost = false;
  // The session's clips not taken yet (none: this call keeps no such record).
  UntakenClips* untaken = nullptr;

 private:
  Result<std::shared_ptr<const ItemMap>> head_owned_items();
  // Reads as items() answers; the answer stays here (see read_held_items).
  Result<const ItemMap*> read();

  std::optional<ItemMap> answer_;                  // an answer that is not last_read
  std::shared_ptr<const ItemMap> waiting_answer_;  // the head's items, while waiting

  CadraHeadItems* head_items_;
  CadraHeadItems own_head_items_;
  std::function<void(std::string_view)> log_;
};

}  // namespace holvan
