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
};

std::mutex& kept_media_lock() {
  static std::mutex lock;
  return lock;
}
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
    std::lock_guard held(kept_media_lock());
    auto it = kept_media().find(key);
    if (it != kept_media().end() && it->second.bytes == bytes) return it->second.index;
  }
  auto parsed = parse_media_file(bytes);
  if (!parsed) return empty_media_index();
  auto index = std::make_shared<const MediaIndex>(std::move(*parsed));
  std::lock_guard held(kept_media_lock());
  kept_media().insert_or_assign(key, KeptMediaText{std::move(bytes), index});
  return index;
}

MediaIndex read_media_index(const std::filesystem::path& folder) { return *shared_media_index(folder); }

bool is_known_media_text(const std::filesystem::path& folder, std::string_view bytes) {
  std::lock_guard held(kept_media_lock());
  auto it = kept_media().find((folder / kMediaIndexFile).string());
  return it != kept_media().end() && it->second.bytes == bytes;
}

void keep_media_text(const std::filesystem::path& folder, std::string bytes, std::shared_ptr<const MediaIndex> index) {
  std::lock_guard held(kept_media_lock());
  kept_media().insert_or_assign((folder / kMediaIndexFile).string(), KeptMediaText{std::move(bytes), std::move(index)});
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
    out.insert_or_assign(std::string(name.substr(0, name.rfind('#'))), *original);
  }
  return out;
}

namespace {

bool names_owner(const std::map<std::string, Json>& names, std::string_view owner, std::string_view device) {
  auto it = names.find(std::string(device));
  if (it == names.end()) return false;
  const Json* account = it->second.get("account");
  return account && account->is_string() && account->as_string() == owner;
}

}  // namespace

bool compare_by_account(const std::map<std::string, Json>& names, std::string_view owner, std::string_view a,
                        std::string_view b) {
  return names_owner(names, owner, a) && !names_owner(names, owner, b);
}

}  // namespace holvan
