// The daemon's small media records and the files that hold them: `Offer`
// (a fetchable blob; the values of `previews.json`), `Local` (a media file
// this computer holds for a photo; the values of `media.json`), `CadraMedia`
// and `CadraState` (`cadra.json`) and `Link` (`vnt.json`); the two indexes of
// `media.json` the catalog is handed, the photos the catalog lacks, and the
// order in which teammates are asked for media. Bytes in, values out: the
// owners of the files decide what a missing or broken file means. Two
// readers go further: `media.json` of a project folder (nothing received
// yet when it does not read) and the originals a version names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connector_helpers/connector_helpers.hpp"
#include "record.hpp"
#include "records.hpp"
#include "store.hpp"

namespace holvan {

struct Offer {
  std::string hash;  // the blob's BLAKE3 hash, 64 hex digits
  uint64_t size = 0;
  std::string name;
  bool operator==(const Offer&) const = default;
};

struct Local {
  std::string kind;  // "preview" (a JPEG) or "prevex" (a Prevex package)
  std::string path;
  std::string name;
  AssetRef original;
  std::optional<std::string> preview;  // written as null when absent
  bool preview_rvpk = false;           // written only when true
  bool operator==(const Local&) const = default;
};

struct CadraMedia {
  std::string name;
  uint64_t size = 0;
  std::optional<std::string> proxy;
  std::optional<std::string> proxy_hash;
  std::optional<std::string> original;
  bool operator==(const CadraMedia&) const = default;
};

// The record of `cadra.json`.
struct CadraState {
  uint64_t block_n = 0;
  std::map<std::string, CadraMedia> media;
  bool operator==(const CadraState&) const = default;
};

// The record of `vnt.json`: the project's link to the cloud service.
struct Link {
  std::string id;
  std::set<std::string> synced;
  bool operator==(const Link&) const = default;
};

using PreviewIndex = std::map<std::string, Offer>;
using MediaIndex = std::map<std::string, Local>;

// --- Readers: the whole bytes of a file; only whitespace may follow.
Result<PreviewIndex> parse_previews_file(BytesView bytes);
Result<MediaIndex> parse_media_file(BytesView bytes);
Result<CadraState> parse_cadra_state(BytesView bytes);
Result<Link> parse_link_file(BytesView bytes);
// An Offer out of a parsed answer (object or array form; no positions).
Result<Offer> offer_from_value(const Json& value);

// --- Writers.
void serialize_offer(JsonWriter& w, const Offer& offer);        // compact
void serialize_local(JsonWriter& w, const Local& local);        // indented writer, at its level
void serialize_cadra_media(JsonWriter& w, const CadraMedia& m); // indented writer, at its level
// Whole files: `previews.json` compact; `media.json`, `cadra.json` indented; `vnt.json` indented.
Bytes write_previews_file(const PreviewIndex& index);
Bytes write_media_file(const MediaIndex& index);
Bytes write_cadra_state(const CadraState& state);
Bytes write_link_file(const Link& link);
// The Offer as a JSON value (its keys then come out hash, name, size).
Json offer_to_value(const Offer& offer);

// --- Views. (`to_windows_path` is the connectors' own.)
// JPEG previews by the Windows form of their path: (photo name, [original]); a later photo name wins a path.
PreviewFiles media_index_a(const MediaIndex& index);
// Prevex packages by photo name: [original].
std::map<std::string, std::vector<AssetRef>> media_index_b(const MediaIndex& index);
// The photos (name -> original) that `catalog_has_photo` says the catalog does not show.
std::map<std::string, AssetRef> collect_catalog_photos(std::map<std::string, AssetRef> originals,
                                                       const std::function<bool(std::string_view)>& catalog_has_photo);
inline constexpr std::string_view kMediaIndexFile = "media.json";
// The folder's media.json; empty when it is missing, unreadable or not a
// map of `Local` records (nothing received yet, nothing logged).
MediaIndex read_media_index(const std::filesystem::path& folder);
// The same index without a copy. The last text read or written here is kept
// beside its parsed index: a file whose bytes are that text again is not
// parsed again, so the index handed out is always the file's as it reads now.
std::shared_ptr<const MediaIndex> shared_media_index(const std::filesystem::path& folder);
// Whether `bytes` are the text last read or written for the folder's
// media.json (so they parse), or none is kept.
bool is_known_media_text(const std::filesystem::path& folder, std::string_view bytes);
// The text `write_media_file` gives for `index`, with each entry's part
// taken from the text last written here for the folder when the entry is
// the same there: a new entry costs its own part and the copy of the rest.
// `parts` gets where each entry's part lies in the text, in the index's order.
std::string media_file_text(const std::filesystem::path& folder, const MediaIndex& index,
                            std::vector<std::pair<size_t, size_t>>& parts);
// Keeps `bytes`, the text just written to the folder's media.json, as
// `index`'s, with its entries' `parts` from `media_file_text`.
void keep_media_text(const std::filesystem::path& folder, std::string bytes, std::shared_ptr<const MediaIndex> index,
                     std::vector<std::pair<size_t, size_t>> parts = {});
// The originals `version` names: for each "#develop" (photo) or "#edit"
// (clip) item with an asset of role "original", its name up to the last '#'
// -> the first such asset. Empty without a version; the first failing read
// is the error.
Result<std::map<std::string, AssetRef>> list_originals(const ObjectStore& store, const std::optional<ObjectId>& version);

// Whether device a goes before device b: a's `names.json` entry names the
// owner's account and b's does not. A stable sort by it puts the owner's devices first.
bool compare_by_account(const std::map<std::string, Json>& names, std::string_view owner, std::string_view a,
                        std::string_view b);

}  // namespace holvan

// Field tables. Local's reader comes from LocalFields; its writer leaves
// `preview_rvpk` out when false.
namespace holvan::media_detail {
struct LocalFields : Local {};
}  // namespace holvan::media_detail

template <>
struct holvan::JsonRecord<holvan::Offer> {
  static constexpr std::string_view name = "Offer";
  static constexpr auto fields = std::tuple{
      json_field("hash", &Offer::hash),
      json_field("size", &Offer::size),
      json_field("name", &Offer::name),
  };
};

template <>
struct holvan::JsonRecord<holvan::media_detail::LocalFields> {
  static constexpr std::string_view name = "Local";
  static constexpr auto fields = std::tuple{
      json_field("kind", &Local::kind),
      json_field("path", &Local::path),
      json_field("name", &Local::name),
      json_field("original", &Local::original),
      json_field("preview", &Local::preview, json_default),
      json_field("preview_rvpk", &Local::preview_rvpk, json_default),
  };
};

template <>
struct holvan::JsonCodec<holvan::Local> {
  static void write(JsonWriter& w, const Local& v) { serialize_local(w, v); }
  static bool read(JsonReader& r, Local& out) {
    media_detail::LocalFields tmp;
    if (!JsonCodec<media_detail::LocalFields>::read(r, tmp)) return false;
    out = std::move(static_cast<Local&>(tmp));
    return true;
  }
};

template <>
struct holvan::JsonRecord<holvan::CadraMedia> {
  static constexpr std::string_view name = "CadraMedia";
  static constexpr auto fields = std::tuple{
      json_field("name", &CadraMedia::name),
      json_field("size", &CadraMedia::size),
      json_field("proxy", &CadraMedia::proxy, json_default),
      json_field("proxy_hash", &CadraMedia::proxy_hash, json_default),
      json_field("original", &CadraMedia::original, json_default),
  };
};

template <>
struct holvan::JsonRecord<holvan::CadraState> {
  static constexpr std::string_view name = "State";
  static constexpr auto fields = std::tuple{
      json_field("block_n", &CadraState::block_n, json_default),
      json_field("media", &CadraState::media, json_default),
  };
};

template <>
struct holvan::JsonRecord<holvan::Link> {
  static constexpr std::string_view name = "Link";
  static constexpr auto fields = std::tuple{
      json_field("id", &Link::id),
      json_field("synced", &Link::synced, json_default),
  };
};
