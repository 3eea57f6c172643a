#include "sorel/sorel.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "object_id.hpp"
#include "transports/answer_json.hpp"

namespace holvan {

namespace {

constexpr uint64_t kPageSize = 500;
// Photos of a read not found in place before the last read's texts are indexed.
constexpr size_t kMissesBeforeIndex = 8;

std::optional<uint64_t> photo_id_of(const Json& photo) {
  const Json* id = photo.get("id");
  if (id && id->is_u64()) return id->as_u64();
  return std::nullopt;
}

const std::string* source_path_of(const Json& photo) {
  const Json* source = photo.get("source");
  const Json* path = source ? source->get("path") : nullptr;
  return path ? path->if_string() : nullptr;
}

// The name before its first "#": the cuts that take a copy suffix off a name.
std::string_view before_first_hash(std::string_view name) { return name.substr(0, name.find('#')); }

// The first eight bytes of a name as a number that sorts as the names do.
uint64_t name_head(std::string_view name) {
  uint64_t head = 0;
  for (size_t i = 0; i < 8; ++i) head = head << 8 | (i < name.size() ? uint8_t(name[i]) : 0u);
  return head;
}

// A copy of the member's value, or null.
Json take_member(const Json& value, std::string_view key) {
  const Json* v = value.get(key);
  return v ? *v : Json();
}

Item develop_item(const Json& photo, std::vector<AssetRef> assets) {
  return Item{"sorel.develop", "develop", 1, take_member(photo, "develop"), std::move(assets)};
}

Item selects_item(const Json& photo) {
  // Built by moves: an initializer list would copy every value twice.
  std::vector<JsonObject::Entry> state;
  state.reserve(3);
  state.emplace_back("flag", take_member(photo, "flag"));
  state.emplace_back("label", take_member(photo, "label"));
  state.emplace_back("rating", take_member(photo, "rating"));
  return Item{"sorel.selects", "selects", 1, Json(JsonObject::from_entries(std::move(state))), {}};
}

// "{name}#{suffix}", allocated once.
std::string item_key(const std::string& name, std::string_view suffix) {
  std::string key;
  key.reserve(name.size() + 1 + suffix.size());
  key += name;
  key += '#';
  key += suffix;
  return key;
}

Item meta_item(const Json& photo) {
  std::vector<JsonObject::Entry> state;
  if (const Json* meta = photo.get("meta"); meta && meta->is_object())
    for (const SorelMetaField& field : kSorelMetaFields)
      if (const Json* v = meta->get(field.item)) state.emplace_back(std::string(field.item), *v);
  return Item{"sorel.meta", "meta", 1, Json(JsonObject::from_entries(std::move(state))), {}};
}

// The photos of one "photo.inspectMany" answer: a photo whose text the last
// read had is moved over from it, any other is parsed. None when the answer
// is no array, or a photo does not read on its own; `last` is then as it was.
//
// An answer that is `checked` was found well formed as a whole. Any other
// is the result of a line whose other members were checked, and is taken
// only when it is well formed by its parts: the array's own marks, each
// photo's text either one the last read took or one that reads now, no
// photo nested deeper than the line allows, and all within `budget`, what
// the line's value may hold beside its other members.
std::optional<SorelConnector::KeptPhotos> photos_of_answer(std::string answer, SorelConnector::KeptPhotos& last,
                                                            bool checked, size_t budget = SIZE_MAX) {
  SorelConnector::KeptPhotos next;
  next.answer = std::move(answer);
  auto texts = json_array_elements(next.answer);
  if (!texts) return std::nullopt;
  if (!checked) {
    // The marks between the photos, and the closing bracket ending the text.
    const std::string_view all(next.answer);
    size_t end = all.find('[') + 1;
    if (!texts->empty()) end = size_t(texts->back().data() + texts->back().size() - all.data());
    while (end < all.size() && (all[end] == ' ' || all[end] == '\t' || all[end] == '\n' || all[end] == '\r')) ++end;
    if (end + 1 != all.size() || all[end] != ']') return std::nullopt;
    const size_t slots = texts->size() * sizeof(Json);
    if (slots > budget) return std::nullopt;
    budget -= slots;
  }
  next.texts.reserve(texts->size());
  for (std::string_view text : *texts) next.texts.emplace_back(size_t(text.data() - next.answer.data()), text.size());
  // First where each photo comes from, so that `last` is left whole when
  // the answer is not taken; then the moves.
  // A photo is looked for where the last read had it, shifted by the photos
  // that came or went before it; after a few misses (photos moved), by its
  // text in an index of the last read.
  const bool texts_known = last.texts.size() == last.photos.size() && last.keys.size() == last.photos.size() &&
                           last.held.size() == last.photos.size();
  std::vector<bool> taken(texts_known ? last.photos.size() : 0, false);
  std::unordered_map<std::string_view, size_t> known;
  bool indexed = false;
  size_t misses = 0;
  ptrdiff_t shift = 0;
  struct Source {
    bool kept;
    size_t at;  // into `last`, or into the photos parsed here
  };
  std::vector<Source> sources;
  sources.reserve(next.texts.size());
  std::vector<Json> parsed;
  std::vector<size_t> parsed_held;
  for (size_t i = 0; i < next.texts.size(); ++i) {
    const std::string_view text = next.text(i);
    size_t from = SIZE_MAX;
    const ptrdiff_t guess = ptrdiff_t(i) + shift;
    if (guess >= 0 && size_t(guess) < taken.size() && !taken[size_t(guess)] && last.text(size_t(guess)) == text) {
      from = size_t(guess);
    } else if (!taken.empty()) {
      if (!indexed && ++misses > kMissesBeforeIndex) {
        known.reserve(last.texts.size());
        for (size_t j = 0; j < last.texts.size(); ++j) known.emplace(last.text(j), j);
        indexed = true;
      }
      if (auto it = known.find(text); it != known.end()) {
        from = it->second;
        shift = ptrdiff_t(from) - ptrdiff_t(i);
      }
    }
    if (from < taken.size() && !taken[from]) {
      taken[from] = true;
      sources.push_back(Source{true, from});
      if (!checked) {
        if (last.held[from] > budget) return std::nullopt;
        budget -= last.held[from];
      }
      continue;
    }
    // The line holds the photo two levels down: in its array, in the answer.
    if (!checked && json_nesting(text) + 2 > JsonReader::kDepthBudget) return std::nullopt;
    auto held = answer_held_bytes(text, budget);
    if (!held) return std::nullopt;
    if (!checked) budget -= *held;
    auto photo = parse_json(text, answer_held_budget(text.size()));
    if (!photo) return std::nullopt;
    sources.push_back(Source{false, parsed.size()});
    parsed.push_back(std::move(*photo));
    parsed_held.push_back(*held);
  }
  next.photos.reserve(next.texts.size());
  next.keys.reserve(next.texts.size());
  next.held.reserve(next.texts.size());
  for (const Source& source : sources) {
    std::vector<Json>& photos = source.kept ? last.photos : parsed;
    next.keys.push_back(source.kept ? std::move(last.keys[source.at]) : photo_name_keys(parsed[source.at]));
    next.photos.push_back(std::move(photos[source.at]));
    next.held.push_back(source.kept ? last.held[source.at] : parsed_held[source.at]);
  }
  return next;
}

// The catalog's photos, into `kept_photos`: "photo.inspectMany" when the
// catalog has it, else page by page and one "photo.inspect" each. A channel
// that failed (no answer in time, a closed stream) is not asked again:
// paging would only fail the same way, page after page.
Result<> read_photos(SorelConnector& connector) {
  SorelConnector::KeptPhotos last = std::move(connector.kept_photos);
  connector.kept_photos = {};
  // Most of the answer is the last one's photos again: it is checked photo
  // by photo, and a new photo's text alone is read.
  std::optional<SorelConnector::KeptPhotos> read;
  auto many = app_call_text_or_take(connector.channel, "photo.inspectMany", Json::object(),
                                    [&](std::string_view result, size_t budget) {
                                      read = photos_of_answer(std::string(result), last, false, budget);
                                      return read.has_value();
                                    });
  if (many) {
    if (!*many || (read = photos_of_answer(std::move(**many), last, true))) {
      connector.kept_photos = std::move(*read);
      return {};
    }
  } else if (many.error().is(ErrorKind::io) && !is_overlong_answer(many.error())) {
    return std::unexpected(std::move(many).error());
  }

  std::vector<uint64_t> ids;
  for (;;) {
    JsonObject params{{"filter", Json::object()}, {"limit", kPageSize}, {"offset", uint64_t(ids.size())}};
    Json page = HV_TRY(sorel_call(connector.channel, "catalog.query", Json(std::move(params))));
    const Json* photos = page.get("photos");
    size_t elements = 0, added = 0;
    if (photos && photos->is_array()) {
      elements = photos->as_array().size();
      for (const Json& p : photos->as_array())
        if (auto id = photo_id_of(p)) {
          ids.push_back(*id);
          ++added;
        }
    }
    const Json* total = page.get("total");
    // A page that adds no id ends the paging too: its offset would repeat for ever.
    if (elements == 0 || added == 0 || !total || !total->is_u64() || ids.size() >= total->as_u64()) break;
  }
  std::vector<Json> photos;
  photos.reserve(ids.size());
  for (uint64_t id : ids) photos.push_back(HV_TRY(sorel_inspect(connector, id)));
  connector.kept_photos.keys = photo_name_keys(photos);
  connector.kept_photos.photos = std::move(photos);
  return {};
}

}  // namespace

SorelConnector::SorelConnector(AppChannel channel_, std::string tool_)
    : channel(std::move(channel_)), tool(std::move(tool_)), file_hashes(std::make_shared<FileHashCache>()) {}

Result<SorelConnector> sorel_connect(uint16_t port, ReadLimits limits) {
  AppChannel channel = HV_TRY(connect_control_port(kSorelApp, port, limits));
  return SorelConnector(std::move(channel), std::string());
}

Result<SorelConnector> sorel_launch(std::string_view tool, ReadLimits limits) {
  AppChannel channel = HV_TRY(sorel_start_mcp(tool, limits));
  return SorelConnector(std::move(channel), std::string(tool));
}

ConnectorInfo sorel_describe() {
  return ConnectorInfo{std::string(kSorelName),
                       {OwnedKind{"sorel.develop", "develop", 1, true}, OwnedKind{"sorel.selects", "selects", 1, true},
                        OwnedKind{"sorel.meta", "meta", 1, true}},
                       1};
}

std::vector<PhotoIdentity> sorel_name_photos(const std::vector<Json>& photos, const PreviewFiles& preview_files,
                                             const std::optional<std::string>& previews_folder) {
  return sorel_name_photos(photo_name_keys(photos), preview_files, previews_folder);
}

std::vector<PhotoIdentity> sorel_name_photos(const std::vector<PhotoNameKeys>& photos, const PreviewFiles& preview_files,
                                             const std::optional<std::string>& previews_folder) {
  std::vector<PhotoIdentity> named = resolve_photo_identities(photos, preview_files, previews_folder);
  // Only photos named through a preview file can lose their name.
  if (std::none_of(named.begin(), named.end(), [](const PhotoIdentity& p) { return p.identity && p.entry; }))
    return named;
  std::vector<std::string> own = record_made_identities(named);
  std::unordered_set<std::string_view> own_names(own.begin(), own.end());
  for (PhotoIdentity& p : named)
    if (p.identity && p.entry && own_names.contains(*p.identity)) p.identity.reset();
  return named;
}

namespace {

// Makes a table hold exactly the pairs given, a later pair of one name
// winning, keeping the entries whose names stay: a read mostly finds the
// names of the last one. `sorted` says the pairs come in name order already
// (equal names side by side, the later last).
void assign_in_order(std::map<std::string, uint64_t>& table, std::vector<std::pair<std::string_view, uint64_t>> pairs,
                     bool sorted = false) {
  if (!sorted)
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  auto at = table.begin();
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i + 1 < pairs.size() && pairs[i + 1].first == pairs[i].first) continue;
    const auto& [name, id] = pairs[i];
    while (at != table.end() && std::string_view(at->first) < name) at = table.erase(at);
    if (at != table.end() && at->first == name) {
      at->second = id;
      ++at;
    } else {
      table.emplace_hint(at, std::string(name), id);
    }
  }
  table.erase(at, table.end());
}

// One read of the catalog into the tables, and into items when `items` is given.
Result<> read_catalog(SorelConnector& c, ItemMap* items) {
  HV_TRYV(read_photos(c));
  // Kept for the next read: the items copy what they take.
  const std::vector<Json>& photos = c.kept_photos.photos;
  const std::vector<PhotoNameKeys>& keys = c.kept_photos.keys;
  c.unreadable_photos.clear();
  if (!c.file_hashes) c.file_hashes = std::make_shared<FileHashCache>();

  std::vector<PhotoIdentity> named = sorel_name_photos(keys, c.preview_files, c.previews_folder);
  // Only a Prevex photo asks for these, so they are gathered when the first one is met.
  std::optional<std::unordered_set<std::string_view>> own_file_names;

  // The photos that give items, with their assets; the tables follow catalog order.
  struct Made {
    uint64_t head;  // the name's first bytes, so most comparisons of the sort read no name
    size_t photo;
    uint64_t id;
    bool unreadable;
    // The media index's or the held package's assets, else the file's own.
    const std::vector<AssetRef>* held_assets;
    std::vector<AssetRef> assets;
  };
  std::vector<Made> made;
  made.reserve(photos.size());
  // Gathered as (name, id), later photos last, then put in name order.
  std::vector<std::pair<std::string_view, uint64_t>> preview_file_ids, prevex_ids;
  for (size_t i = 0; i < photos.size(); ++i) {
    const Json& photo = photos[i];
    const PhotoIdentity& entry = named[i];
    auto id = photo_id_of(photo);
    if (!id) continue;
    const std::string* path = source_path_of(photo);
    // The naming looked the path up in the same index: its entry is the one found.
    if (path && entry.entry) preview_file_ids.emplace_back(before_first_hash(entry.entry->second.first), *id);
    if (!entry.identity) continue;
    const std::string& name = *entry.identity;

    const std::vector<AssetRef>* held_assets = nullptr;
    std::vector<AssetRef> assets;
    bool unreadable = false;
    if (path && keys[i].prevex) {
      if (name.find('#') == std::string::npos) prevex_ids.emplace_back(name, *id);
      auto held = c.prevex_assets.find(std::string(before_first_hash(name)));
      if (held == c.prevex_assets.end()) continue;
      if (!own_file_names) {
        own_file_names.emplace();
        for (const PhotoIdentity* p : photos_not_from_prevex(keys, named)) own_file_names->insert(*p->identity);
      }
      if (own_file_names->contains(name)) continue;
      held_assets = &held->second;
    } else if (entry.entry) {
      held_assets = &entry.entry->second.second;
    } else if (path) {
      uint64_t size = 0;
      if (auto hash = file_hash(*c.file_hashes, *path, &size, c.file_hasher))
        assets.push_back(AssetRef{std::move(*hash), size, "original"});
      else
        unreadable = true;
    }
    made.push_back(Made{name_head(name), i, *id, unreadable, held_assets, std::move(assets)});
  }
  assign_in_order(c.preview_file_ids, std::move(preview_file_ids));
  assign_in_order(c.prevex_ids, std::move(prevex_ids));

  // Into the maps in name order, so nearly every insert lands at their end.
  // The sort is stable: a later photo of the same name stays later, and it
  // wins, with its readability.
  std::stable_sort(made.begin(), made.end(), [&](const Made& a, const Made& b) {
    if (a.head != b.head) return a.head < b.head;
    return *named[a.photo].identity < *named[b.photo].identity;
  });
  std::vector<std::pair<std::string_view, uint64_t>> photo_ids;
  photo_ids.reserve(made.size());
  for (Made& m : made) {
    const std::string& name = *named[m.photo].identity;
    if (m.unreadable)
      c.unreadable_photos.insert(name);
    else
      c.unreadable_photos.erase(name);
    photo_ids.emplace_back(name, m.id);
    if (!items) continue;
    const Json& photo = photos[m.photo];
    if (m.held_assets) m.assets = *m.held_assets;
    items->insert_or_assign(items->end(), item_key(name, "develop"), develop_item(photo, std::move(m.assets)));
    items->insert_or_assign(items->end(), item_key(name, "meta"), meta_item(photo));
    items->insert_or_assign(items->end(), item_key(name, "selects"), selects_item(photo));
  }
  assign_in_order(c.photo_ids, std::move(photo_ids), true);
  return {};
}

}  // namespace

Result<ItemMap> sorel_export_items(SorelConnector& c) {
  ItemMap items;
  HV_TRYV(read_catalog(c, &items));
  return items;
}

Result<> sorel_refresh_tables(SorelConnector& c) { return read_catalog(c, nullptr); }

std::optional<uint64_t> sorel_photo_id(const SorelConnector& connector, std::string_view key) {
  auto it = connector.photo_ids.find(std::string(key_base(key)));
  if (it == connector.photo_ids.end()) return std::nullopt;
  return it->second;
}

bool sorel_has_photo(const SorelConnector& connector, std::string_view key) {
  return connector.photo_ids.contains(std::string(key_base(key)));
}

Result<uint64_t> sorel_require_photo_id(SorelConnector& connector, std::string_view key) {
  if (auto id = sorel_photo_id(connector, key)) return *id;
  HV_TRYV(sorel_refresh_tables(connector));
  if (auto id = sorel_photo_id(connector, key)) return *id;
  return fail("Sorel has no photo " + std::string(key_base(key)));
}

Result<Json> sorel_inspect(SorelConnector& connector, uint64_t id) {
  return sorel_call(connector.channel, "photo.inspect", JsonObject{{"id", id}});
}

}  // namespace holvan
