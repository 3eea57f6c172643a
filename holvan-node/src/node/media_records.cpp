/*
 * Turns the daemon's media records into JSON and back, and derives from them the maps and the
 * device order other code works with. Most functions are plain conversions that keep nothing
 * between calls. The media.json functions share one process-wide table, guarded by one lock, that
 * pairs a file's text with its parsed index. A writer first calls `media_file_text` to build the
 * text from the pieces kept last time, writes the file, then hands text, index and parts to
 * `keep_media_text`; readers go through `shared_media_index`, which compares the file with the
 * kept text before it parses.
 */
#include "node/media_records.hpp"

#include <algorithm>
#include <mutex>

#include "atomic_file.hpp"
#include "project.hpp"
#include "tree.hpp"

namespace holvan {

Result<PreviewIndex> parse_previews_file(BytesView bytes) { return from_json<PreviewIndex>(bytes); }
Result<MediaIndex> parse_media_file(BytesView bytes) { return from_json<MediaIndex>(bytes); }
Result<CadraState> parse_cadra_state(BytesView bytes) { return from_json<CadraState>(bytes); }
Result<Link> parse_link_file(BytesView bytes) { return from_json<Link>(bytes); }
Result<Offer> offer_from_value(const Json& value) { return from_json_value<Offer>(value); }

void serialize_offer(JsonWriter& w, const Offer& offer) { JsonCodec<Offer>::write(w, offer); }

// `JsonCodec<Local>::write` ends here, so `write_media_file` gets each entry's value from this
// function. A field added to `Local` must be written here as well as listed in `LocalFields`, or
// it is lost on the next write.
void serialize_local(JsonWriter& w, const Local& local) {
  w.begin_object();
  w.key("kind");
  w.string(local.kind);
  w.key("path");
  w.string(local.path);
  w.key("name");
  w.string(local.name);
  w.key("original");
  JsonCodec<AssetRef>::write(w, local.original);
  w.key("preview");
  JsonCodec<std::optional<std::string>>::write(w, local.preview);
  if (local.preview_rvpk) {
    w.key("preview_rvpk");
    w.boolean(true);
  }
  w.end_object();
}

void serialize_cadra_media(JsonWriter& w, const CadraMedia& m) { JsonCodec<CadraMedia>::write(w, m); }

Bytes write_previews_file(const PreviewIndex& index) { return to_json(index); }
// `media_file_text` cuts single entries out of this indented form by fixed offsets, so the layout
// cannot change here alone.
Bytes write_media_file(const MediaIndex& index) { return to_json_pretty(index); }
Bytes write_cadra_state(const CadraState& state) { return to_json_pretty(state); }
Bytes write_link_file(const Link& link) { return to_json_pretty(link); }
Json offer_to_value(const Offer& offer) { return to_json_value(offer); }

PreviewFiles media_index_a(const MediaIndex& index) {
  PreviewFiles out;
  for (const auto& [photo, local] : index) {
    if (local.kind != "preview") continue;
    out.insert_or_assign(to_windows_path(local.path), std::pair{photo, std::vector<AssetRef>{local.original}});
  }
  return out;
}

std::map<std::string, std::vector<AssetRef>> media_index_b(const MediaIndex& index) {
  std::map<std::string, std::vector<AssetRef>> out;
  for (const auto& [photo, local] : index)
    if (local.kind == "prevex") out.emplace(photo, std::vector<AssetRef>{local.original});
  return out;
}

std::map<std::string, AssetRef> collect_catalog_photos(std::map<std::string, AssetRef> originals,
                                                       const std::function<bool(std::string_view)>& catalog_has_photo) {
  // `originals` is the function's own copy, so entries are erased in place and the caller's map
  // stays as it was.
  std::erase_if(originals, [&](const auto& entry) { return catalog_has_photo(entry.first); });
  return originals;
}

namespace {

// Per media.json path: the text of media.json as last read or written by this
// process, and its index. Compared byte for byte with the file on each read,
// so it can never stand for a file that changed.
struct KeptMediaText {
  std::string bytes;
  std::shared_ptr<const MediaIndex> index;
  // Where each entry's part lies in `bytes`, in the index's order; empty
  // for a text read from the file.
  std::vector<std::pair<size_t, size_t>> parts;
};

std::mutex& kept_media_lock() {
  static std::mutex lock;
  return lock;
}
// Allocated once and never destroyed, so a thread still running at process exit can use it.
// Callers hold `kept_media_lock`. Entries are replaced but not removed: one stays for each path
// string used.
std::map<std::string, KeptMediaText>& kept_media() {
  static auto* kept = new std::map<std::string, KeptMediaText>;
  return *kept;
}

std::shared_ptr<const MediaIndex> empty_media_index() {
  static const auto empty = std::make_shared<const MediaIndex>();
  return empty;
}

}  // namespace

std::shared_ptr<const MediaIndex> shared_media_index(const std::filesystem::path& folder) {
  std::string bytes;
  if (!read_file_into(folder / kMediaIndexFile, bytes)) return empty_media_index();
  const std::string key = (folder / kMediaIndexFile).string();
  {
    // The lock covers only the lookup and comparison; reading and parsing run outside it. Two
    // threads may therefore parse the same text at once, and the later insert simply replaces the
    // earlier.
    std::lock_guard held(kept_media_lock());
    auto it = kept_media().find(key);
    if (it != kept_media().end() && it->second.bytes == bytes) return it->second.index;
  }
  auto parsed = parse_media_file(bytes);
  if (!parsed) return empty_media_index();
  auto index = std::make_shared<const MediaIndex>(std::move(*parsed));
  std::lock_guard held(kept_media_lock());
  // No parts are kept for a text read from disk, as its layout may differ, so the next
  // `media_file_text` writes each entry anew.
  kept_media().insert_or_assign(key, KeptMediaText{std::move(bytes), index, {}});
  return index;
}

MediaIndex read_media_index(const std::filesystem::path& folder) { return *shared_media_index(folder); }

// False when nothing is kept for the folder.
bool is_known_media_text(const std::filesystem::path& folder, std::string_view bytes) {
  std::lock_guard held(kept_media_lock());
  auto it = kept_media().find((folder / kMediaIndexFile).string());
  return it != kept_media().end() && it->second.bytes == bytes;
}

void keep_media_text(const std::filesystem::path& folder, std::string bytes, std::shared_ptr<const MediaIndex> index,
                     std::vector<std::pair<size_t, size_t>> parts) {
  // `media_file_text` looks parts up by an entry's position in the index, so a list of another
  // length would point at wrong text. Without parts the text still serves readers. `index` must
  // not be null.
  if (parts.size() != index->size()) parts.clear();
  std::lock_guard held(kept_media_lock());
  kept_media().insert_or_assign((folder / kMediaIndexFile).string(),
                                KeptMediaText{std::move(bytes), std::move(index), std::move(parts)});
}

std::string media_file_text(const std::filesystem::path& folder, const MediaIndex& index,
                            std::vector<std::pair<size_t, size_t>>& parts) {
  // The pretty writer's form of a map: "{", then for each entry a comma
  // after the first, a line feed, two spaces, the key, ": " and the value;
  // a line feed before the "}" when there was an entry.
  std::shared_ptr<const MediaIndex> last_index;
  std::string last_text;
  std::vector<std::pair<size_t, size_t>> last_parts;
  {
    // Text and parts are copied out under the lock, so another thread may replace the kept entry
    // while the new text is built.
    std::lock_guard held(kept_media_lock());
    auto it = kept_media().find((folder / kMediaIndexFile).string());
    if (it != kept_media().end() && !it->second.parts.empty()) {
      last_index = it->second.index;
      last_text = it->second.bytes;
      last_parts = it->second.parts;
    }
  }
  std::string text = "{";
  text.reserve(last_text.size() + 1024);
  parts.clear();
  parts.reserve(index.size());
  // Both maps run in key order, so one forward pass pairs them: `last` never steps back, and
  // `last_at` counts along with it to index `last_parts`.
  auto last = last_index ? last_index->begin() : MediaIndex::const_iterator();
  size_t last_at = 0;
  for (const auto& [name, local] : index) {
    if (!parts.empty()) text += ',';
    // Taken after the comma, so a part holds no separator and can be reused at any place, first or
    // later.
    const size_t begin = text.size();
    if (last_index) {
      while (last != last_index->end() && last->first < name) ++last, ++last_at;
      if (last != last_index->end() && last->first == name && last->second == local) {
        text.append(last_text, last_parts[last_at].first, last_parts[last_at].second);
        parts.emplace_back(begin, text.size() - begin);
        continue;
      }
    }
    // One entry alone, as a map of it is written: its part is all but the
    // map's opening "{" and closing line feed and "}".
    MediaIndex one;
    one.emplace(name, local);
    const Bytes alone = write_media_file(one);
    // Three bytes go: one in front, two at the end. If `alone` is 40 bytes, 37 are copied from
    // offset 1; as the first entry its part is (1, 37), the comma lands at 38 and the next part
    // begins at 39.
    text.append(reinterpret_cast<const char*>(alone.data()) + 1, alone.size() - 3);
    parts.emplace_back(begin, text.size() - begin);
  }
  text += index.empty() ? "}" : "\n}";
  return text;
}

Result<std::map<std::string, AssetRef>> list_originals(const ObjectStore& store,
                                                       const std::optional<ObjectId>& version) {
  std::map<std::string, AssetRef> out;
  if (!version) return out;
  const Version record = HV_TRY(load_version(store, *version));
  const TreeRoot root = HV_TRY(version_tree_root(record));
  const TreeItems items = HV_TRY(read_tree(store, root));
  for (const auto& [name, id] : items) {
    if (!name.ends_with("#develop") && !name.ends_with("#edit")) continue;
    const Item item = HV_TRY(load_item(store, id));
    auto original = std::ranges::find(item.assets, std::string_view("original"), &AssetRef::role);
    if (original == item.assets.end()) continue;
    // "a#b#develop" gives "a#b". When a "#develop" and an "#edit" item share a name, the one later
    // in the tree's order wins.
    out.insert_or_assign(std::string(name.substr(0, name.rfind('#'))), *original);
  }
  return out;
}

namespace {

// An unknown device, a missing account and an account that is not a string all count as not the
// owner's.
bool names_owner(const std::map<std::string, Json>& names, std::string_view owner, std::string_view device) {
  auto it = names.find(std::string(device));
  if (it == names.end()) return false;
  const Json* account = it->second.get("account");
  return account && account->is_string() && account->as_string() == owner;
}

}  // namespace

// Two devices that are both the owner's, or both not, compare false either way round. That makes
// them equivalent, as a standard sort requires, and lets a stable sort keep their order.
bool compare_by_account(const std::map<std::string, Json>& names, std::string_view owner, std::string_view a,
                        std::string_view b) {
  return names_owner(names, owner, a) && !names_owner(names, owner, b);
}

}  // namespace holvan
