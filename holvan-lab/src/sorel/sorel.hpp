// The Sorel photo catalog connector: one channel to the catalog (the running
// app's control port, or its tool over MCP) and the tables each read of the
// catalog refills, so a photo is found again from an item name.
//
// Every photo becomes three items under one name N: "N#develop" (its
// develop settings), "N#selects" (rating, flag, label) and "N#meta" (ten
// descriptive fields). N is the photo's content hash (or file name and
// capture time) as the catalog reports it, or, for a photo made from a
// preview file the daemon fetched, the name the project's media index gives
// that file. Applying items back and the media commands are in sorel_apply.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connector.hpp"
#include "connector_helpers/connector_helpers.hpp"
#include "connector_helpers/file_hashes.hpp"
#include "transports/app_channel.hpp"

namespace holvan {

inline constexpr std::string_view kSorelName = "norvale.sorel";

// The meta fields: the item's name, and the name the catalog writes it under.
struct SorelMetaField {
  std::string_view item;
  std::string_view write;
};
inline constexpr SorelMetaField kSorelMetaFields[] = {
    {"title", "title"},       {"caption", "caption"},     {"alt_text", "altText"}, {"keywords", "keywords"},
    {"creator", "creator"},   {"copyright", "copyright"}, {"location", "location"}, {"city", "city"},
    {"state", "state"},       {"country", "country"},
};

class SorelConnector {
 public:
  SorelConnector(AppChannel channel, std::string tool);

  AppChannel channel;
  std::string tool;  // the tool's path given to `sorel_launch`; empty on a control port

  // The media context, set by the media code before an operation.
  std::optional<std::string> previews_folder;
  PreviewFiles preview_files;
  std::map<std::string, std::vector<AssetRef>> prevex_assets;  // photo name -> [original]

  // The catalog as of the last read.
  std::map<std::string, uint64_t> photo_ids;         // item name -> catalog photo id
  std::map<std::string, uint64_t> preview_file_ids;  // photo name -> id of its photo from a preview file
  std::map<std::string, uint64_t> prevex_ids;        // photo name -> id of its photo from a Prevex package
  // Item names whose file could not be read at the last read (an unplugged
  // drive): they are read with no assets, and the read goes on.
  std::set<std::string> unreadable_photos;

  // The photos of the last whole read, each with its text in that answer, so
  // the next read parses only the photos whose text changed. Empty after a
  // read page by page or a failed read.
  struct KeptPhotos {
    std::string answer;
    // Where each photo's text lies in `answer` (offset, length): offsets, not
    // views, as a short answer's bytes move with the string.
    std::vector<std::pair<size_t, size_t>> texts;
    std::vector<Json> photos;
    std::vector<PhotoNameKeys> keys;  // one per photo, taken with it
    std::vector<size_t> held;         // what each photo's value holds, as the answer reader counts it
    std::string_view text(size_t i) const { return std::string_view(answer).substr(texts[i].first, texts[i].second); }
  };
  KeptPhotos kept_photos;

  // The hash cache. A new connector has its own; the holder hands in the
  // project's cache (and keeps it when the connector goes).
  std::shared_ptr<FileHashCache> file_hashes;
  // What reads a photo file the cache does not know; tests count its reads.
  FileHasher file_hasher;
};

// Opens the running app's control port.
Result<SorelConnector> sorel_connect(uint16_t port, ReadLimits limits = {});
// Starts the catalog's tool ("mcp" "--demo") and does the MCP handshake.
Result<SorelConnector> sorel_launch(std::string_view tool, ReadLimits limits = {});

ConnectorInfo sorel_describe();

// Reads the whole catalog as items. Refills `photo_ids`, `preview_file_ids`,
// `prevex_ids` and `unreadable_photos`; adds to the hash cache. Fails with
// the first failing catalog request.
Result<ItemMap> sorel_export_items(SorelConnector& connector);
// The same read and the same tables, without making the items: for a
// caller that only asks the tables afterwards.
Result<> sorel_refresh_tables(SorelConnector& connector);

// The names of the catalog's photos, one per photo in order, after the
// collision rule: a photo named through its preview file loses the name when
// another photo carries it by its own fields.
std::vector<PhotoIdentity> sorel_name_photos(const std::vector<Json>& photos, const PreviewFiles& preview_files,
                                             const std::optional<std::string>& previews_folder);
std::vector<PhotoIdentity> sorel_name_photos(const std::vector<PhotoNameKeys>& photos, const PreviewFiles& preview_files,
                                             const std::optional<std::string>& previews_folder);

// Lookups by item key, cut to the key's name (`key_base`), in the tables of the last read.
std::optional<uint64_t> sorel_photo_id(const SorelConnector& connector, std::string_view key);
bool sorel_has_photo(const SorelConnector& connector, std::string_view key);
// As `sorel_photo_id`, reading the catalog once when the name is unknown;
// "Sorel has no photo {}" when it stays unknown.
Result<uint64_t> sorel_require_photo_id(SorelConnector& connector, std::string_view key);

// "photo.inspect" {"id": id}: the photo object.
Result<Json> sorel_inspect(SorelConnector& connector, uint64_t id);

}  // namespace holvan
