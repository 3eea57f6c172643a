// Stand-ins for the tile transfers until they are built: no tile is fetched
// or offered.
#include "apps/imara/tile_transfer.hpp"

namespace holvan {

Task<Result<uint64_t>> fetch_raw_tiles(RawTileFetch) { co_return uint64_t(0); }

Result<std::optional<PackedTile>> offer_raw_tile(std::string_view, BlobStore&, const std::filesystem::path&, bool,
                                                 const std::filesystem::path&, const std::filesystem::path&) {
  return std::optional<PackedTile>();
}

}  // namespace holvan
