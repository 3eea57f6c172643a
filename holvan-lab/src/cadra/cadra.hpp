// The Cadra video editor connector: one channel to a Cadra window (its
// control port) or to Cadra's tool started headless (MCP on its standard
// streams), and the tables each read of the timeline refills.
//
// The timeline becomes items: a clip's "edit", "grade" and "sound" parts
// and a track's "edit" and "mix" parts, each under "cadra/{seq}/clip/{id}#part"
// or "cadra/{seq}/track/{id}#part". Footage is named across computers by the
// BLAKE3 hash of its bytes: a clip's edit part carries "media" (the hash)
// instead of the window's media number "item", and lists the file as its
// "original" asset. The connector translates both ways, hashing the files the
// window lists (through a cache the holder keeps) and importing a footage
// file the window lacks before a clip that uses it is applied.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connector.hpp"
#include "connector_helpers/file_hashes.hpp"
#include "json.hpp"
#include "object_id.hpp"
#include "transports/app_channel.hpp"

namespace holvan {

inline constexpr std::string_view kCadraName = "norvale.cadra";
// A second of the timeline in Cadra's ticks.
inline constexpr double kCadraTicksPerSecond = 254016000000.0;

// How a connector was made, kept for its holder.
struct CadraOrigin {
  std::optional<uint16_t> port;        // a control connection
  std::string tool;                    // the started tool's path (empty on a port)
  std::optional<std::string> project;  // the project file the tool opened
};

// How the window's file of one footage was recognised.
enum class CadraMediaSource : uint8_t {
  hashed,   // the file is on this computer and was hashed
  proxy,    // the file is one of `proxy_paths`
  by_name,  // the file is not here; recognised by name and size in `media_by_name`
};

struct CadraWindowMedia {
  CadraMediaSource source = CadraMediaSource::hashed;
  uint64_t item = 0;   // the window's media item id
  std::string path;    // the window's path of the file, as it gave it
  bool operator==(const CadraWindowMedia&) const = default;
};

// What the holder hands a new connector before its first read, so that read
// already knows the project's footage and hashes through the project's cache.
struct CadraConnectorEnv {
  ReadLimits limits;
  // The project's cache (kept across connectors); none: the connector's own.
  std::shared_ptr<FileHashCache> hashes;
  // Hashes a whole file; none: `hash_file` on this thread.
  FileHasher hasher;
  // Called once the channel is open, before the first read (fills the media tables).
  std::function<void(class CadraConnector&)> prepare;
};

class CadraConnector {
 public:
  CadraConnector(AppChannel channel, CadraOrigin origin);

  CadraOrigin origin;
  // The id block the window reported at the last export ("idBlock"); none
  // when it reported none or not a non-negative integer.
  std::optional<uint64_t> id_block;
  AppChannel channel;

  // Footage hashes by the window's path, with the file's stamp; shared with the holder.
  std::shared_ptr<FileHashCache> hash_cache;
  FileHasher hasher;

  // Media hash -> the window's media item id; rebuilt by every media listing.
  std::map<std::string, uint64_t> window_media;
  // Media hash -> how the window's file was recognised; rebuilt with it.
  std::map<std::string, CadraWindowMedia> window_media_info;

  // Filled by the holder from its records of the project's footage:
  // media hash -> the original file on this computer;
  std::map<std::string, std::string> original_files;
  // a file path in Windows form -> (media hash, size): files standing for a
  // footage without being hashed (its proxies);
  std::map<std::string, std::pair<std::string, uint64_t>> proxy_paths;
  // (file name, size) -> media hash: footage known to the project, to
  // recognise a file the window lists but this computer lacks.
  std::map<std::pair<std::string, uint64_t>, std::string> media_by_name;

  // Grade and sound parts held for clips the window does not show yet:
  // (sequence id, clip id) -> {part name: state}.
  std::map<std::pair<uint64_t, uint64_t>, Json> pending_parts;
};

// Opens the window's control port and makes the first read. A failed
// connect names the port ("Norvale Cadra is not listening on control port {}").
Result<CadraConnector> cadra_connect(uint16_t port, CadraConnectorEnv env = {});
// Starts the tool ("mcp" "--project" F, or "mcp" "--demo"), does the MCP
// handshake and makes the first read. A failed read ends the tool.
Result<CadraConnector> cadra_launch(std::string_view tool, const std::optional<std::string>& project,
                                    CadraConnectorEnv env = {});

// One engine command to the window.
Result<Json> cadra_window_call(CadraConnector& connector, std::string_view method, const Json& params);

ConnectorInfo cadra_describe();

// The whole timeline as items. Records the reported id block and rebuilds
// the media tables. Fails as a whole: "sequence without id", "track without
// id", "clip without id", the media listing's failure, the request's.
Result<ItemMap> cadra_export_items(CadraConnector& connector);

// The media listing of an items answer: window media item id -> (media hash,
// size). Rebuilds `window_media` and `window_media_info`. A listed file that
// exists but cannot be read fails it.
Result<std::map<uint64_t, std::pair<std::string, uint64_t>>> cadra_list_media(CadraConnector& connector,
                                                                              const Json& answer);

// Sets (item given) or removes (none) one item in the window. Failures:
// "bad key {}", the number reader's, "unknown part {}", "{} is {}, not {}",
// the media import's, the window's refusal.
Result<> cadra_apply_items(CadraConnector& connector, std::string_view key, const Item* item);

// The window's media item of a footage, importing its original file when
// the window has none: "media {} is not on this computer yet", "importing {}
// did not add it".
Result<uint64_t> cadra_import_media(CadraConnector& connector, std::string_view hash);

// The lines telling a person what changed (`old` none: a new item).
std::vector<std::string> cadra_summarize(const Item* old, const Item& new_item);

// Whether the window's last media listing had a media item of that content.
bool cadra_has_key(const CadraConnector& connector, std::string_view hash);
// A footage's file on this computer: the window's hashed file, else the
// known original when it is a regular file and not a proxy; none otherwise.
// Sends nothing.
std::optional<std::string> cadra_media_path(const CadraConnector& connector, std::string_view hash);

enum class CadraKeyKind : uint8_t { clip, track };
struct CadraKey {
  uint64_t sequence = 0;
  uint64_t id = 0;
  CadraKeyKind kind = CadraKeyKind::clip;
  std::string part;
  bool operator==(const CadraKey&) const = default;
};
Result<CadraKey> parse_cadra_key(std::string_view key);

// The repository's view of a bare connector (no head, no parking).
class CadraConnectorView final : public Connector {
 public:
  explicit CadraConnectorView(CadraConnector& connector) : connector(connector) {}
  ConnectorInfo describe() const override { return cadra_describe(); }
  Result<ItemMap> items() override { return cadra_export_items(connector); }
  Result<> apply(const std::string& key, const Item* item) override { return cadra_apply_items(connector, key, item); }
  std::vector<std::string> summarize(const Item* old, const Item& new_item) const override {
    return cadra_summarize(old, new_item);
  }
  CadraConnector& connector;
};

}  // namespace holvan
