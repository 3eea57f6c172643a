// The raw tiles of an Imara project: the tables each project keeps in memory
// (what this daemon offered, the packed copies it can serve, the tiles its
// history names), the answer to a teammate's "tiles-packed" question and
// the reading of one, and the tests of whether a blob is the project's.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json.hpp"
#include "node/hub.hpp"
#include "object_id.hpp"

namespace holvan {

// A "tiles-packed" request names at most this many tiles that are looked at.
inline constexpr size_t kTilesAskedAtMost = 65'536;

struct PackedTile {
  std::string hash;  // the packed copy's, 64 lowercase hex digits
  uint64_t size = 0;
  bool operator==(const PackedTile&) const = default;
};

// Empty when the project is opened; filled again in every run.
struct TileTables {
  Guarded<std::set<std::string>> offered_tiles;
  Guarded<std::map<std::string, PackedTile>> packed_tiles;       // by tile name
  Guarded<std::map<std::string, std::string>> packed_tile_names;  // packed copy's hash -> tile name
  struct ProjectTiles {
    std::set<ObjectId> scanned_versions;
    std::set<std::string> tile_hashes;
  };
  Guarded<ProjectTiles> project_tiles;
};

// The project's tables, made at the first use.
TileTables& tile_tables_of(Project& project);

// The binding reaches the node through this (a weak handle, set once).
void set_media_service(const std::shared_ptr<Hub>& hub, const std::shared_ptr<Project>& project);

// HOLVAN_IMARA_RAW_TILES exactly "1": no packed copies in the binding's tile
// traffic. Read at each call.
bool imara_raw_tiles_mode();

// The answer to "tiles-packed": the packed copies this daemon holds of the
// asked tiles that belong to the project. Blocking work (it may read the
// project's history); never fails.
Json serve_tiles_request(Project& project, const Json& request);
// The same for the tiles a request names, as the sync protocol reads them.
Json serve_tiles_request(Project& project, const std::vector<ObjectId>& asked);

// A teammate's answer: tile hash -> packed copy's hash; entries that do not
// read are passed over.
std::unordered_map<ObjectId, ObjectId, ObjectIdHash> read_packed_tiles(const Json& answer);

// Whether an item of a version in the head's history names the blob as an
// asset (Imara projects only). Each version is read once per run, and only
// once its tree was read. Blocking work.
bool tile_in_project(Project& project, std::string_view name);
// The same, a packed copy standing for the tile it packs.
bool project_has_tile(Project& project, std::string_view name);

}  // namespace holvan
