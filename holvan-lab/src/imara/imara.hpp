// The Imara image editor as items: the document ("doc"), one item per layer
// under a uid that stays the layer's across exports ("layer/<uid>"), and one
// per image tile ("<owner key>@<plane pointer>@<tx>_<ty>"). Changes made by
// apply wait in the connector's copy and go into the editor in one import,
// against the document revision they were built on.
#pragma once

#include <chrono>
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

#include "connector.hpp"
#include "connector_helpers/connector_helpers.hpp"
#include "imara/imara_channel.hpp"

namespace holvan {

inline constexpr std::string_view kImaraConnectorName = "norvale.imara";
inline constexpr std::string_view kImaraDocKey = "doc";
// Raw sizes unpacked from the editor's answers stop here.
inline constexpr uint64_t kImaraUnpackLimit = uint64_t(1) << 30;
// The export's layer walks and the staging stop below this depth.
inline constexpr size_t kImaraMaxDepth = 199;
// Packed bytes of one "holvan.stage" batch, unless one object alone is larger.
inline constexpr uint64_t kImaraBatchBytes = 614'400;

// What a connector depends on besides its channel, so tests can fix it.
struct ImaraConnectorEnv {
  std::function<uint64_t()> now_ns;   // fresh uids: nanoseconds since 1970
  std::function<uint64_t()> random;   // fresh uids: a random number
  std::function<uint64_t()> pid;      // fresh uids: the process id
  std::function<void(std::chrono::milliseconds)> sleep;  // the export's pauses between retries
  std::function<void(std::string_view)> log;             // "[imara] ..." lines; standard error when empty
};

class ImaraConnector final : public Connector {
 public:
  ImaraConnector(ImaraChannel channel, std::string tool_path, std::filesystem::path media_dir,
                 ImaraConnectorEnv env);
  // Pushes what is pending into the editor first, dropping any failure.
  ~ImaraConnector() override;

  ConnectorInfo describe() const override;
  Result<ItemMap> items() override;
  Result<> apply(const std::string& key, const Item* item) override;
  std::vector<std::string> summarize(const Item* old, const Item& new_item) const override;

  ImaraChannel channel;
  std::string tool_path;
  std::filesystem::path media_dir;
  std::string demo_adjustment;
  Json manifest;
  ItemMap items_held;  // the document as items, with apply's changes since
  LayerUids layer_uids;
  uint64_t uid_counter = 0;
  uint64_t revision = 0;
  uint64_t objects_received = 0;
  uint64_t bytes_received = 0;
  uint64_t objects_sent = 0;
  uint64_t bytes_sent = 0;
  uint64_t imports = 0;
  bool loaded = false;
  bool pending = false;
  bool exported_once = false;
  ImaraConnectorEnv env;
};

// Makes the media folder (and its parents), then the connector.
Result<std::unique_ptr<ImaraConnector>> imara_new(ImaraChannel channel, std::string tool_path,
                                                  std::filesystem::path media_dir, ImaraConnectorEnv env = {});
Result<std::unique_ptr<ImaraConnector>> imara_connect(uint16_t port, std::string_view token,
                                                      std::filesystem::path media_dir, ImaraConnectorEnv env = {},
                                                      ImaraChannelEnv channel_env = {});
// Starts the tool, builds the demo document in it and exports it.
Result<std::unique_ptr<ImaraConnector>> imara_launch(std::string_view tool, std::filesystem::path media_dir,
                                                     ImaraConnectorEnv env = {}, ImaraChannelEnv channel_env = {});

// "engine.execute" {"command", "params"}; a failure gets "Imara command {}".
Result<Json> imara_command(ImaraConnector& c, std::string_view command, const Json& params);
Result<Json> imara_command(ImaraConnector& c, std::string_view command, Json&& params);

ConnectorInfo imara_describe();
Result<> imara_export(ImaraConnector& c);
Result<ItemMap> imara_items(ImaraConnector& c);
Result<> imara_apply(ImaraConnector& c, const std::string& key, const Item* item);
std::vector<std::string> imara_summarize(const Item* old, const Item& new_item);
Result<> imara_import(ImaraConnector& c);
void imara_flush(ImaraConnector& c);

std::optional<Item> imara_item(const ImaraConnector& c, std::string_view key);
std::vector<std::string> imara_item_keys(const ImaraConnector& c);
std::set<std::string> imara_asset_hash_set(const ImaraConnector& c);
std::optional<std::string> imara_first_adjustment_key(const ImaraConnector& c);

// --- Naming, shared by the export and the import (and fuzzed) ---------------

// The layer uids of the rules: derived from the parent's uid, the name and
// the ordinal among same-named siblings; fresh from the moment and chance.
std::string derived_layer_uid(std::string_view parent, std::string_view name, uint64_t ordinal);
std::string fresh_layer_uid(std::string_view name, uint64_t now_ns, uint64_t pid, uint64_t counter, uint64_t random);

// A tile item's key read back: owner key, plane pointer, tx, ty.
struct TileKey {
  std::string owner;
  std::string plane;
  int64_t tx = 0;
  int64_t ty = 0;
};
std::optional<TileKey> parse_tile_key(std::string_view key);
std::string tile_key(std::string_view owner, std::string_view plane, int64_t tx, int64_t ty);

// Tile objects by (owner key, plane pointer), as the import puts them back.
using TileGroups = std::map<std::pair<std::string, std::string>, std::vector<Json>>;
void attach_tiles(Json& state, std::string_view owner, const TileGroups& groups);

// The blob hashes (64 lowercase hex texts) and tile hashes a manifest names.
// Fails past the depth bound.
Result<> manifest_hashes(const Json& value, std::set<std::string>& blobs, std::set<std::string>& tiles);

// The items of one exported manifest, with the uids it leaves in `c` (no
// objects fetched, no sizes read): the naming step of an export.
Result<ItemMap> imara_name_items(ImaraConnector& c, const Json& manifest);
// The manifest an import would stage from `c`'s items (no objects, nothing sent).
Result<Json> imara_staged_manifest(ImaraConnector& c);

}  // namespace holvan
