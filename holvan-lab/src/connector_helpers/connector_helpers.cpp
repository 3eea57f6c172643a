/*
 * Looks values up in parsed JSON, gives catalog photos their names, and turns item maps, layer ids
 * and media folders into the lists connectors need. Photo naming runs in two steps: a photo's own
 * fields are first boiled down to keys, which are then resolved against a preview index and a
 * previews folder. The resolved names point into that index and the filtered lists point into the
 * resolved names, so each input has to outlive what is made from it. Apart from the media folder,
 * which holds an open descriptor, nothing here keeps state between calls. Unusable input mostly
 * gives an empty, null or shorter result instead of an error.
 */
#include "connector_helpers/connector_helpers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "imara/packed_objects.hpp"

namespace holvan {

namespace {

// An array index as a pointer writes it: digits, no leading zero but "0" itself.
bool parse_index(std::string_view token, size_t& out) {
  // The cap of 19 digits replaces an overflow check in the loop: the largest such number,
  // 9999999999999999999, still fits a 64-bit size_t. "0" passes, while "01" and an empty token
  // fail, and `out` is left untouched on failure.
  if (token.empty() || token.size() > 19 || (token.size() > 1 && token.front() == '0')) return false;
  size_t n = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + size_t(c - '0');
  }
  out = n;
  return true;
}

}  // namespace

// `std::as_const` selects the const overload; without it this function would call itself forever.
Json* json_pointer(Json& value, std::string_view pointer) {
  // The one walk; the caller owns the value it changes.
  return const_cast<Json*>(json_pointer(std::as_const(value), pointer));
}

const Json* json_pointer(const Json& value, std::string_view pointer) {
  const Json* at = &value;
  if (pointer.empty()) return at;
  if (pointer.front() != '/') return nullptr;
  std::string token;
  while (!pointer.empty()) {
    // At the top of each turn `pointer` begins with '/', because the rest is cut at the next slash
    // and keeps it. So "/a//b" steps through "a", an empty name and "b", and a trailing slash also
    // asks for a member with an empty name.
    pointer.remove_prefix(1);
    size_t end = pointer.find('/');
    std::string_view raw = pointer.substr(0, end);
    pointer = end == std::string_view::npos ? std::string_view() : pointer.substr(end);
    std::string_view key = raw;
    if (raw.find('~') != std::string_view::npos) {
      token.clear();
      // Both escapes are decoded in one pass, so "~01" becomes "~1" and not "/". Two replacements
      // in a row could decode it twice. A '~' followed by anything else stays as written.
      for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
          token += raw[i + 1] == '0' ? '~' : '/';
          ++i;
        } else {
          token += raw[i];
        }
      }
      // `key` now views `token`, which is why `token` is declared outside this block: it must stay
      // unchanged until the lookup below is done.
      key = token;
    }
    if (const auto* object = at->if_object()) {
      at = object->find(key);
    } else if (const auto* array = at->if_array()) {
      size_t index = 0;
      at = parse_index(key, index) && index < array->size() ? &(*array)[index] : nullptr;
    } else {
      at = nullptr;
    }
    if (!at) return nullptr;
  }
  return at;
}

void removed_key_lines(std::vector<std::string>& lines, const JsonObject& old_fx, const Json& new_fx) {
  const JsonObject* now = new_fx.if_object();
  for (const auto& [name, effect] : old_fx)
    if (!now || !now->contains(name)) lines.push_back(name + " removed");
}

void drop_cut_lines(std::vector<std::string>& lines) {
  // A plain prefix test, so a line starting with a longer word such as "Cutoff" goes too.
  std::erase_if(lines, [](const std::string& line) { return line.starts_with("Cut"); });
}

std::vector<uint64_t> imported_media_items(const Json& media) {
  std::vector<uint64_t> items;
  const Json::Array* entries = media.if_array();
  if (!entries) return items;
  for (const Json& entry : *entries)
    if (const Json* item = entry.get("item"); item && item->is_u64()) items.push_back(item->as_u64());
  return items;
}

std::string to_windows_path(std::string_view path) {
  std::string out(path);
  // The slashes are turned before the prefix is looked for, so "//?/C:/a" first becomes "\\?\C:\a"
  // and then "C:\a".
  std::replace(out.begin(), out.end(), '/', '\\');
  constexpr std::string_view verbatim = "\\\\?\\";
  size_t cut = 0;
  while (std::string_view(out).substr(cut).starts_with(verbatim)) cut += verbatim.size();
  out.erase(0, cut);
  return out;
}

namespace {

// The returned view points into `photo` and is valid only while that value lives unchanged.
std::string_view text_or_empty(const Json& photo, std::string_view key) {
  const Json* v = photo.get(key);
  return v && v->is_string() ? std::string_view(v->as_string()) : std::string_view();
}

// "#copy:{copy_name}" for a virtual copy, else nothing.
std::string copy_suffix(const Json& photo) {
  // Any value but null marks a copy, even false or 0. A copy without a text "copy_name" still gets
  // the bare suffix "#copy:".
  const Json* copy_of = photo.get("copy_of");
  if (!copy_of || copy_of->is_null()) return {};
  return "#copy:" + std::string(text_or_empty(photo, "copy_name"));
}

const std::string* source_path(const Json& photo) {
  const Json* source = photo.get("source");
  const Json* path = source ? source->get("path") : nullptr;
  return path ? path->if_string() : nullptr;
}

}  // namespace

std::string sorel_photo_identity(const Json& photo) {
  std::string name(text_or_empty(photo, "content_hash"));
  // The separator is added even when a field is missing: file name "a.raw" without "captured"
  // gives "a.raw|".
  if (name.empty()) {
    name = text_or_empty(photo, "file_name");
    name += '|';
    name += text_or_empty(photo, "captured");
  }
  name += copy_suffix(photo);
  return name;
}

namespace {

// `previews_folder` comes in Windows form, worked out once per catalog read.
PhotoIdentity resolve_keys(const PhotoNameKeys& photo, const PreviewFiles& index,
                           const std::optional<std::string>& previews_folder) {
  // Without an index or a previews folder the path decides nothing.
  if (photo.windows_path && (!index.empty() || previews_folder)) {
    const std::string& windows = *photo.windows_path;
    auto it = index.find(windows);
    // The index is asked before the folder test, so a listed preview file keeps its name although
    // it lies in the previews folder. The copy suffix is added to the listed name to keep a
    // virtual copy apart from its master. The entry's address stays good as long as the index
    // keeps that element.
    if (it != index.end()) return PhotoIdentity{it->second.first + photo.copy_suffix, &*it};
    // A plain text prefix: a sibling folder whose name begins alike counts as inside.
    if (previews_folder && windows.starts_with(*previews_folder)) return PhotoIdentity{};
  }
  return PhotoIdentity{photo.identity, nullptr};
}

std::optional<std::string> windows_folder(const std::optional<std::string>& folder) {
  if (!folder) return std::nullopt;
  return to_windows_path(*folder);
}

}  // namespace

PhotoNameKeys photo_name_keys(const Json& photo) {
  PhotoNameKeys keys;
  if (const std::string* path = source_path(photo)) {
    keys.windows_path = to_windows_path(*path);
    // Tested on the path as written, since the Windows form has already turned the '/' of the
    // prefix into '\'.
    keys.prevex = path->starts_with("prevex:/");
  }
  keys.identity = sorel_photo_identity(photo);
  keys.copy_suffix = copy_suffix(photo);
  return keys;
}

std::vector<PhotoNameKeys> photo_name_keys(const std::vector<Json>& photos) {
  std::vector<PhotoNameKeys> keys;
  keys.reserve(photos.size());
  for (const Json& photo : photos) keys.push_back(photo_name_keys(photo));
  return keys;
}

PhotoIdentity resolve_photo_identity(const Json& photo, const PreviewFiles& index,
                                     const std::optional<std::string>& previews_folder) {
  return resolve_keys(photo_name_keys(photo), index, windows_folder(previews_folder));
}

std::vector<PhotoIdentity> resolve_photo_identities(const std::vector<PhotoNameKeys>& photos,
                                                    const PreviewFiles& index,
                                                    const std::optional<std::string>& previews_folder) {
  const std::optional<std::string> folder = windows_folder(previews_folder);
  std::vector<PhotoIdentity> out;
  out.reserve(photos.size());
  // A photo left out still takes a place in the list, so position i keeps meaning photo i;
  // `photos_not_from_prevex` pairs the two lists that way.
  for (const PhotoNameKeys& photo : photos) out.push_back(resolve_keys(photo, index, folder));
  return out;
}

std::vector<PhotoIdentity> resolve_photo_identities(const std::vector<Json>& photos, const PreviewFiles& index,
                                                    const std::optional<std::string>& previews_folder) {
  return resolve_photo_identities(photo_name_keys(photos), index, previews_folder);
}

std::vector<std::string> record_made_identities(const std::vector<PhotoIdentity>& identities) {
  std::vector<std::string> out;
  for (const auto& id : identities)
    if (id.identity && !id.entry) out.push_back(*id.identity);
  return out;
}

std::vector<const PhotoIdentity*> photos_not_from_prevex(const std::vector<PhotoNameKeys>& photos,
                                                         const std::vector<PhotoIdentity>& identities) {
  // The result points at elements of `identities`, so that vector must neither be destroyed nor
  // grow while the result is in use.
  std::vector<const PhotoIdentity*> out;
  size_t n = std::min(photos.size(), identities.size());
  for (size_t i = 0; i < n; ++i)
    if (identities[i].identity && !photos[i].prevex) out.push_back(&identities[i]);
  return out;
}

std::vector<const PhotoIdentity*> photos_not_from_prevex(const std::vector<Json>& photos,
                                                         const std::vector<PhotoIdentity>& identities) {
  // The temporary keys end with this call, which is fine because the result points into
  // `identities` alone.
  return photos_not_from_prevex(photo_name_keys(photos), identities);
}

// --- The Imara document and item maps ---------------------------------------

uint64_t max_layer_id(const Json& layers, uint64_t start) {
  uint64_t best = start;
  // A walk of its own instead of recursion: a built value has no nesting budget.
  std::vector<const Json::Array*> lists;
  if (const auto* top = layers.if_array()) lists.push_back(top);
  // Lists are taken from the back, so layers are not visited in document order; for a maximum that
  // makes no difference.
  while (!lists.empty()) {
    const Json::Array* list = lists.back();
    lists.pop_back();
    for (const Json& node : *list) {
      const Json* id = node.get("id");
      // Only an integer written without fraction or exponent from 0 up is an id.
      if (id && id->is_u64()) best = std::max(best, id->as_u64());
      const Json* children = json_pointer(node, "/content/children");
      if (children && children->is_array()) lists.push_back(&children->as_array());
    }
  }
  return best;
}

std::vector<std::string> layer_uids_not_in(const ItemMap& items, const std::set<std::string>& placed) {
  constexpr std::string_view prefix = "layer/";
  std::vector<std::string> out;
  // Keys sharing a prefix stand side by side in the ordered map, so the walk starts at the first
  // possible one and stops at the first without it.
  for (auto it = items.lower_bound(std::string(prefix)); it != items.end() && it->first.starts_with(prefix); ++it) {
    std::string_view uid = std::string_view(it->first).substr(prefix.size());
    // A '@' after the prefix makes a tile's key.
    if (uid.find('@') != std::string_view::npos) continue;
    if (!placed.contains(std::string(uid))) out.emplace_back(uid);
  }
  return out;
}

std::vector<AssetRef> blob_assets(const std::set<std::string>& hashes) {
  std::vector<AssetRef> out;
  out.reserve(hashes.size());
  for (const std::string& h : hashes) out.push_back(AssetRef{h, 0, "blob"});
  return out;
}

void strip_layer_map_entries(std::vector<Json>& entries) {
  std::erase_if(entries, [](const Json& entry) {
    const Json::Array* list = entry.if_array();
    // An empty list has to be turned away before `front()` is called on it.
    if (!list || list->empty()) return false;
    const std::string* first = list->front().if_string();
    return first && *first == "holvan.layers";
  });
}

MediaFolder::MediaFolder(const std::filesystem::path& folder)
    : fd_(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

MediaFolder::~MediaFolder() {
  // The descriptor has one owner, hence the deleted copy operations: a copy would close it a
  // second time.
  if (fd_ >= 0) ::close(fd_);
}

std::optional<uint64_t> MediaFolder::length(const std::string& hash) const {
  struct stat st;
  // A name relative to the folder: no path is built or walked again for each file.
  if (fd_ < 0 || !is_object_hash(hash) || ::fstatat(fd_, hash.c_str(), &st, 0) != 0) return std::nullopt;
  // The kind of file is not checked here, unlike in `present`: a folder bearing that name yields a
  // length as well.
  return uint64_t(st.st_size);
}

bool MediaFolder::present(std::string_view hash) const {
  struct stat st;
  if (fd_ < 0 || !is_object_hash(hash)) return false;
  // The system call needs a terminated string, which a view does not promise.
  const std::string name(hash);
  return ::fstatat(fd_, name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode);
}

std::optional<uint64_t> media_file_length(const std::filesystem::path& folder, const std::string& hash) {
  return MediaFolder(folder).length(hash);
}

std::vector<std::string> missing_media_hashes(std::set<std::string> hashes, const std::filesystem::path& folder) {
  const MediaFolder media(folder);
  std::vector<std::string> out;
  for (auto it = hashes.begin(); it != hashes.end();) {
    // The iterator moves on before its node leaves the set, as extraction invalidates it. An
    // extracted node's value can be changed, so the text is moved out instead of copied.
    auto node = hashes.extract(it++);
    if (!media.length(node.value())) out.push_back(std::move(node.value()));
  }
  return out;
}

std::vector<std::string> asset_hashes(const ItemMap& items) {
  std::vector<std::string> out;
  for (const auto& [key, item] : items)
    for (const AssetRef& a : item.assets) out.push_back(a.hash);
  return out;
}

std::vector<std::string> json_texts(const Json& list) {
  std::vector<std::string> out;
  if (const auto* elements = list.if_array())
    for (const Json& e : *elements)
      if (const std::string* text = e.if_string()) out.push_back(*text);
  return out;
}

std::map<std::string, uint64_t> invert_layer_ids(const LayerUids& uids) {
  std::map<std::string, uint64_t> out;
  // Ids come in ascending order, so the largest id of a uid is written last.
  for (const auto& [id, uid] : uids) out.insert_or_assign(uid, id);
  return out;
}

std::map<std::string, std::string> layer_ids_to_text(const LayerUids& uids) {
  std::map<std::string, std::string> out;
  for (const auto& [id, uid] : uids) out.emplace(std::to_string(id), uid);
  return out;
}

namespace {

// An optional '+', then one or more digits, the value within 64 bits; leading zeros allowed.
std::optional<uint64_t> whole_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = uint64_t(c - '0');
    // Checks before multiplying, so `n` never wraps. With n = 1844674407370955161, a next digit 5
    // gives exactly the 64-bit maximum and passes, while 6 lowers the bound to 1844674407370955160
    // and is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

LayerUids layer_ids_from_text(std::map<std::string, std::string> texts) {
  // For example "+7", "07" and "7" all read as 7 and sort in that order, so the uid under "7"
  // stays.
  LayerUids out;
  // Keys come in text order, so a later key giving the same number overwrites.
  for (auto& [key, uid] : texts)
    if (auto id = whole_number(key)) out.insert_or_assign(*id, std::move(uid));
  return out;
}

}  // namespace holvan
