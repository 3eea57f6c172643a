#include "apps/cadra/cadra_adapter.hpp"

#include <set>
#include <vector>

#include "apps/cadra/cadra_blocks.hpp"
#include "apps/relink.hpp"
#include "project.hpp"
#include "repo.hpp"

namespace holvan {

namespace {

const Item* find_item(const ItemMap& items, const std::string& key) {
  auto it = items.find(key);
  return it == items.end() ? nullptr : &it->second;
}

bool same(const std::optional<Item>& a, const Item* b) { return a ? (b && *a == *b) : !b; }

bool is_clip_edit(std::string_view key) {
  auto parsed = parse_cadra_key(key);
  return parsed && parsed->kind == CadraKeyKind::clip && parsed->part == "edit";
}

// Whether the window holds a key of the stem: the stem itself, or the stem,
// a '#' and a part without one. Looked up in the window's sorted keys, where
// every key that begins with the stem and a '#' follows that text.
bool shows_stem(const ItemMap& window, std::string_view stem) {
  std::string with_part(stem);
  if (window.contains(with_part) && key_stem(with_part) == stem) return true;
  with_part += '#';
  for (auto it = window.lower_bound(with_part); it != window.end() && it->first.starts_with(with_part); ++it)
    if (key_stem(it->first) == stem) return true;
  return false;
}

}  // namespace

CadraAdapter::CadraAdapter(const ObjectStore& store, CadraConnector& connector, ParkedItems& parked,
                           std::optional<ObjectId> head, bool waiting, std::optional<uint64_t> block,
                           CadraHeadItems* head_items, std::function<void(std::string_view)> log)
    : block(block),
      store(store),
      connector(connector),
      parked(parked),
      head(head),
      waiting(waiting),
      head_items_(head_items ? head_items : &own_head_items_),
      log_(std::move(log)) {}

ConnectorInfo CadraAdapter::describe() const { return cadra_describe(); }

std::vector<std::string> CadraAdapter::summarize(const Item* old, const Item& new_item) const {
  return cadra_summarize(old, new_item);
}

Result<std::shared_ptr<const ItemMap>> CadraAdapter::head_owned_items() {
  if (head_items_->items && head_items_->head == head) return head_items_->items;
  auto owned = std::make_shared<ItemMap>();
  if (head) {
    const ConnectorInfo info = describe();
    const RelinkHead loaded = HV_TRY(load_relink_head(store, *head));
    for (const auto& [key, id] : loaded.tree) {
      Item item = HV_TRY(load_item(store, id));
      if (connector_owns_kind(info, item.kind)) owned->emplace_hint(owned->end(), key, std::move(item));
    }
  }
  head_items_->head = head;
  head_items_->items = owned;
  return std::shared_ptr<const ItemMap>(std::move(owned));
}

Result<ItemMap> CadraAdapter::items() {
  const ItemMap* answer = HV_TRY(read());
  // Not last_read, which stays: an answer of its own is handed over whole.
  if (answer_ && answer == &*answer_) {
    ItemMap out = std::move(*answer_);
    answer_.reset();
    return out;
  }
  return *answer;
}

Result<const ItemMap*> CadraAdapter::read_held_items() { return read(); }

Result<const ItemMap*> CadraAdapter::read() {
  answer_.reset();
  waiting_answer_.reset();
  if (waiting) {
    if (!head) return &answer_.emplace();
    waiting_answer_ = HV_TRY(head_owned_items());
    return waiting_answer_.get();
  }
  ItemMap window = HV_TRY(cadra_export_items(connector));
  if (block && connector.id_block && *block != *connector.id_block) return fail(std::string(kOtherProjectFile));

  // The stems of the clips answered from the head.
  std::set<std::string, std::less<>> stems;
  std::shared_ptr<const ItemMap> from_head;
  if (head) {
    from_head = HV_TRY(head_owned_items());
    // Clips whose footage the window does not hold: every part from the head.
    // So are the clips the window was never given for want of footage: the
    // window may list that footage by name by now, but no part of the clip is
    // the window's, and reading the window would record it as deleted.
    auto shown = [&](std::string_view stem) { return shows_stem(window, stem); };
    for (const auto& [key, item] : *from_head) {
      auto media = clip_media_name(item);
      if (!media) continue;
      const std::string_view stem = key_stem(key);
      if (!cadra_has_key(connector, *media) || (untaken && untaken->contains(stem) && !shown(stem)))
        stems.emplace(stem);
    }
    if (untaken) {
      std::erase_if(*untaken, [&](const std::string& stem) { return shown(stem); });
      for (const std::string& stem : stems)
        if (!shown(stem)) untaken->insert(stem);
    }
  }
  std::erase_if(parked, [&](const auto& entry) { return !same(entry.second.before, find_item(window, entry.first)); });

  last_read = std::move(window);
  // Nothing in the window's place: the answer is the window's own items.
  if (stems.empty() && parked.empty()) return &*last_read;

  ItemMap& answer = answer_.emplace(*last_read);
  if (!stems.empty()) {
    std::erase_if(answer, [&](const auto& entry) { return stems.contains(key_stem(entry.first)); });
    for (const auto& [key, item] : *from_head)
      if (stems.contains(key_stem(key))) answer.insert_or_assign(key, item);
  }
  for (const auto& [key, entry] : parked) {
    if (entry.wanted)
      answer.insert_or_assign(key, *entry.wanted);
    else
      answer.erase(key);
  }
  return &answer;
}

Result<> CadraAdapter::apply(const std::string& key, const Item* item) {
  std::optional<Item> wanted;
  if (item) wanted = *item;
  if (park_every_apply) {
    auto it = parked.find(key);
    std::optional<Item> before = it != parked.end() ? it->second.before : std::nullopt;
    parked.insert_or_assign(key, ParkedItem{std::move(before), std::move(wanted)});
    return {};
  }
  auto sent = cadra_apply_items(connector, key, item);
  if (sent) {
    parked.erase(key);
    // The window holds the clip now (or its removal): it is the window's.
    if (untaken && is_clip_edit(key))
      if (auto it = untaken->find(key_stem(key)); it != untaken->end()) untaken->erase(it);
    ++applied;
    return {};
  }
  // A channel that failed took nothing and will take nothing: the caller must know.
  if (sent.error().is(ErrorKind::io)) return std::unexpected(std::move(sent).error());

  auto it = parked.find(key);
  const bool was_parked = it != parked.end();
  std::optional<Item> before;
  if (was_parked) {
    before = it->second.before;
  } else if (last_read) {
    if (const Item* shown = find_item(*last_read, key)) before = *shown;
  } else {
    const ItemMap now = HV_TRY(cadra_export_items(connector));
    if (const Item* shown = find_item(now, key)) before = *shown;
  }
  // A clip the window shows nothing of and refused: it waits whatever the
  // window comes to list of its footage.
  if (untaken && !before && wanted && is_clip_edit(key)) untaken->emplace(key_stem(key));
  parked.insert_or_assign(key, ParkedItem{std::move(before), std::move(wanted)});
  if (!was_parked && log_)
    log_("Cadra did not take " + key + " yet (" + sent.error().joined() + "); it waits and is tried again");
  return {};
}

size_t CadraAdapter::retry_parked() {
  const size_t noted = applied;
  auto window = cadra_export_items(connector);
  if (!window) {
    if (window.error().is(ErrorKind::io)) channel_lost = true;
    return 0;
  }
  const ParkedItems copy = parked;
  for (const auto& [key, entry] : copy) {
    if (channel_lost) break;
    auto done = apply(key, entry.wanted ? &*entry.wanted : nullptr);
    if (!done && done.error().is(ErrorKind::io)) channel_lost = true;
    if (auto still = parked.find(key); still != parked.end()) {
      const Item* shown = find_item(*window, key);
      still->second.before = shown ? std::optional<Item>(*shown) : std::nullopt;
    }
  }
  return applied - noted;
}

size_t CadraAdapter::bring_clips_with_footage() {
  const size_t noted = applied;
  if (!head) return 0;
  auto from_head = head_owned_items();
  if (!from_head) return 0;
  // A fresh listing: what the window holds now, after the relinks and the retry.
  auto window = cadra_export_items(connector);
  if (!window) {
    if (window.error().is(ErrorKind::io)) channel_lost = true;
    return 0;
  }
  auto shown = [&](std::string_view stem) { return shows_stem(*window, stem); };
  std::set<std::string, std::less<>> stems;
  for (const auto& [key, item] : **from_head) {
    auto media = clip_media_name(item);
    if (!media) continue;
    const std::string_view stem = key_stem(key);
    const bool held = cadra_has_key(connector, *media);
    const bool here = connector.original_files.contains(*media);
    const bool waits = untaken && untaken->contains(stem) && !shown(stem);
    if ((!held && here) || (waits && (held || here))) stems.emplace(stem);
  }
  // In key order: a clip's edit goes before its other parts, which wait for it.
  for (const auto& [key, item] : **from_head) {
    if (channel_lost) break;
    if (!stems.contains(key_stem(key))) continue;
    auto done = apply(key, &item);
    if (!done && done.error().is(ErrorKind::io)) channel_lost = true;
  }
  return applied - noted;
}

}  // namespace holvan
