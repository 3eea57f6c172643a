// Helpers the app connectors share: the context texts of a failed start of
// an app's tool or connect to its control port, JSON pointer lookups in the
// apps' answers, the Windows form of a path, and the naming of catalog
// photos (a photo made from a fetched preview file takes the name the
// project's media index gives that file), and list and map helpers over the
// Imara document and item maps. Plain functions; no state, no log lines;
// only `missing_media_hashes` looks at the disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connector.hpp"
#include "error.hpp"
#include "json.hpp"
#include "records.hpp"

namespace holvan {

template <typename T>
Result<T> with_start_context(Result<T> r, std::string_view tool) {
  return with_context(std::move(r), "cannot start " + std::string(tool));
}

template <typename T>
Result<T> with_serve_start_context(Result<T> r, std::string_view tool) {
  return with_context(std::move(r), "cannot start " + std::string(tool) + " serve");
}

template <typename T>
Result<T> with_imara_port_context(Result<T> r, uint16_t port) {
  return with_context(std::move(r), "Norvale Imara is not listening on control port " + std::to_string(port));
}

// A media file's length or bytes could not be read (the system's error kept beneath).
template <typename T>
Result<T> with_media_missing_context(Result<T> r, std::string_view hash) {
  return with_context(std::move(r), "media " + std::string(hash) + " is not here");
}
template <typename T>
Result<T> with_media_not_fetched_context(Result<T> r, std::string_view hash) {
  return with_context(std::move(r), "media " + std::string(hash) + " is not here yet; fetch it before applying");
}

template <typename T>
Result<T> with_cadra_port_context(Result<T> r, uint16_t port) {
  return with_context(std::move(r), "Norvale Cadra is not listening on control port " + std::to_string(port));
}

template <typename T>
Result<T> with_sorel_port_context(Result<T> r, uint16_t port) {
  return with_context(std::move(r), "Norvale Sorel is not listening on control port " + std::to_string(port));
}

// The value at a JSON pointer ("/source/path"; "~1" and "~0" escaped), or
// null. A step into an array takes a decimal index without leading zeros; a
// step into an object takes the member of that name, digits included.
const Json* json_pointer(const Json& value, std::string_view pointer);

// Every "/" turned into "\", then the prefix "\\?\" removed from the start
// as often as it stands there. Letter case is kept.
std::string to_windows_path(std::string_view path);

// The preview files of a project by the Windows form of their local path:
// (the photo name under which the media index lists the file, the assets of
// the photo's original).
using PreviewFiles = std::map<std::string, std::pair<std::string, std::vector<AssetRef>>>;
using PreviewFile = PreviewFiles::value_type;

// A catalog photo's name by its own fields: "content_hash" when it is a
// non-empty text, else "{file_name}|{captured}"; then "#copy:{copy_name}"
// for a virtual copy ("copy_of" present and not null).
std::string sorel_photo_identity(const Json& photo);

// What one catalog photo is called in the project. Three shapes: a name and
// an entry (made from a fetched preview file), a name alone (its own
// identity), neither (a file in the previews folder the index does not list:
// the photo is left out).
struct PhotoIdentity {
  std::optional<std::string> identity;
  const PreviewFile* entry = nullptr;  // into the index handed to the resolution
  bool operator==(const PhotoIdentity&) const = default;
};

PhotoIdentity resolve_photo_identity(const Json& photo, const PreviewFiles& index,
                                     const std::optional<std::string>& previews_folder);
// One element per photo, in order.
std::vector<PhotoIdentity> resolve_photo_identities(const std::vector<Json>& photos, const PreviewFiles& index,
                                                    const std::optional<std::string>& previews_folder);

// What naming reads of one photo, which depends on its fields alone: a
// reader of the catalog takes it once per photo text, and names the photo
// against each read's index and folder from it.
struct PhotoNameKeys {
  std::optional<std::string> windows_path;  // "/source/path" in Windows form, when it is a text
  std::string identity;                     // `sorel_photo_identity`
  std::string copy_suffix;                  // "#copy:{copy_name}" for a virtual copy, else empty
  bool prevex = false;                      // the path is a text beginning with "prevex:/"
};
PhotoNameKeys photo_name_keys(const Json& photo);
std::vector<PhotoNameKeys> photo_name_keys(const std::vector<Json>& photos);  // one per photo, in order
// The same as the lists above, from the photos' keys.
std::vector<PhotoIdentity> resolve_photo_identities(const std::vector<PhotoNameKeys>& photos,
                                                    const PreviewFiles& index,
                                                    const std::optional<std::string>& previews_folder);
// The names the photos carry by their own fields (a name and no entry), in order.
std::vector<std::string> record_made_identities(const std::vector<PhotoIdentity>& identities);
// The named photos whose "/source/path" is not a text beginning with
// "prevex:/" (letter case counts); the two lists run in step, the shorter decides.
std::vector<const PhotoIdentity*> photos_not_from_prevex(const std::vector<Json>& photos,
                                                         const std::vector<PhotoIdentity>& identities);
std::vector<const PhotoIdentity*> photos_not_from_prevex(const std::vector<PhotoNameKeys>& photos,
                                                         const std::vector<PhotoIdentity>& identities);


// The same lookup for changing the value in place.
Json* json_pointer(Json& value, std::string_view pointer);

// --- The Cadra connector's summaries and import answer ------------------------

// Appends "{} removed" for each key of the old "fx" object, in key order,
// that the new "fx" value lacks (all of them when it is not an object).
void removed_key_lines(std::vector<std::string>& lines, const JsonObject& old_fx, const Json& new_fx);
// Removes every line beginning with "Cut" (letter case counts); the summary
// words a changed cut in a line of its own.
void drop_cut_lines(std::vector<std::string>& lines);
// The "item" of each entry of an import answer's "media" list that is a JSON
// integer from 0 up, in order; other entries are passed over.
std::vector<uint64_t> imported_media_items(const Json& media);

// --- The Imara document and item maps ---------------------------------------

// The editor's layer ids and the uids the project knows those layers by.
using LayerUids = std::map<uint64_t, std::string>;

// The largest of `start` and every layer's "id" (a JSON integer from 0 up;
// anything else counts as 0), children under "/content/children" included.
uint64_t max_layer_id(const Json& layers, uint64_t start);
// The uids of "layer/<uid>" keys (no '@' in the uid) that `placed` lacks, in key order.
std::vector<std::string> layer_uids_not_in(const ItemMap& items, const std::set<std::string>& placed);
// One "blob" asset of size 0 per hash, in set order.
std::vector<AssetRef> blob_assets(const std::set<std::string>& hashes);
// Removes every entry that is a list whose first element is the text "holvan.layers".
void strip_layer_map_entries(std::vector<Json>& entries);
// A media folder whose files are examined by name, the folder opened once.
// A text that is no object hash is never looked up: it counts as absent, as
// does every file of a folder that cannot be opened.
class MediaFolder {
 public:
  explicit MediaFolder(const std::filesystem::path& folder);
  ~MediaFolder();
  MediaFolder(const MediaFolder&) = delete;
  MediaFolder& operator=(const MediaFolder&) = delete;
  // The length of the file named by `hash`; none when it cannot be examined.
  std::optional<uint64_t> length(const std::string& hash) const;
  // Whether the folder holds a regular file named by `hash` (a folder of
  // that name, or a text that is no hash, is absent).
  bool present(std::string_view hash) const;

 private:
  int fd_ = -1;
};

// The same for one file.
std::optional<uint64_t> media_file_length(const std::filesystem::path& folder, const std::string& hash);
// The hashes whose file in the folder cannot be examined, in set order.
// A text that is not an object hash is never joined to the folder: it counts as missing.
std::vector<std::string> missing_media_hashes(std::set<std::string> hashes, const std::filesystem::path& folder);
// Every asset's hash, items in key order, assets in list order, repeats kept.
std::vector<std::string> asset_hashes(const ItemMap& items);
// The elements of a list that are texts, in order (none when not a list).
std::vector<std::string> json_texts(const Json& list);
// uid to id; when several ids carry one uid, the largest wins.
std::map<std::string, uint64_t> invert_layer_ids(const LayerUids& uids);
// The ids as decimal texts, ordered as texts ("10" before "9").
std::map<std::string, std::string> layer_ids_to_text(const LayerUids& uids);
// Keys reading as whole numbers (an optional '+', digits, within 64 bits)
// become ids; the rest are dropped. A later key in text order wins a tie.
LayerUids layer_ids_from_text(std::map<std::string, std::string> texts);

}  // namespace holvan
