// Raw tiles between teammates: fetching the tiles a window waits for from
// the project's online teammates (packed copies first, where the teammate
// has one), and offering this window's tiles, with packed copies, through
// the node's blob store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "apps/imara/raw_tiles.hpp"
#include "blobs/blob_store.hpp"
#include "object_id.hpp"
#include "node/hub.hpp"
#include "runtime/runtime.hpp"

namespace holvan {

// Tile transfers in flight per teammate.
inline constexpr size_t kTileTasksAtOnce = 16;
// A tile longer than this is not fetched, raw or packed.
inline constexpr uint64_t kTileAtMost = uint64_t(1) << 30;

// Tile hash -> a teammate's packed copy's hash.
using PackedTileMap = std::unordered_map<ObjectId, ObjectId, ObjectIdHash>;
// Asks one teammate which of the wanted tiles it holds packed; the empty map
// for none, on any failure and when it runs out of time. The media side's,
// given to a run's app tasks (`AppTaskParts::ask_for_tiles`).
using AskForTiles = std::function<Task<PackedTileMap>(std::shared_ptr<Hub>, std::shared_ptr<Project>,
                                                      std::string device, std::vector<ObjectId> wanted, TaskClock&)>;

struct RawTileFetch {
  std::filesystem::path media_dir;
  std::set<std::string> wanted;      // tile names, ascending
  std::shared_ptr<Project> project;  // must outlive the fetch
  std::shared_ptr<Hub> hub;          // its endpoint, media service and event channel
  // Blobs in transit land here; made for this attempt and dropped after it.
  std::shared_ptr<BlobStore> run_store;
  TaskClock* clock = nullptr;  // none: the system clock
  // The packed-copies question to one teammate; none: nothing is asked and
  // every tile comes raw.
  std::function<Task<PackedTileMap>(std::string device, std::vector<ObjectId> wanted)> ask;
};

// The number of wanted names that are files in the media folder at the end;
// fails only on a wanted name that is no hash (before any contact).
Task<Result<uint64_t>> fetch_raw_tiles(RawTileFetch fetch);

// Makes the tile available from the node's blob store (refusing a file whose
// bytes are not its name: the file is removed so it is fetched again) and,
// when packing, a smaller packed copy too. Gives the packed copy offered, or
// none. Blocking.
Result<std::optional<PackedTile>> offer_raw_tile(std::string_view name, BlobStore& node_store,
                                                 const std::filesystem::path& tile_path, bool packing,
                                                 const std::filesystem::path& packed_path,
                                                 const std::filesystem::path& media_dir);

// The bytes as the file `name` in the folder, through "<name>.part"; a name
// that is no tile name is refused.
Result<> write_tile_file(const std::filesystem::path& media_dir, std::string_view name, BytesView bytes);

}  // namespace holvan
