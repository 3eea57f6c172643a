// Stand-ins for the relink and the tile transfers until they are built: a
// window is relinked only to learn whether it is filled from teammates, no
// tile is fetched or offered.
#include "apps/imara/imara_relink.hpp"
#include "apps/imara/tile_transfer.hpp"
#include "node/folder_files.hpp"

namespace holvan {

Result<> relink_imara_window(Project& project, Hub&, ImaraSession& session) {
  if (!read_head(project)) session.tracking = !read_peers(project).empty();
  return {};
}

Task<Result<uint64_t>> fetch_raw_tiles(RawTileFetch) { co_return uint64_t(0); }

Result<std::optional<PackedTile>> offer_raw_tile(std::string_view, BlobStore&, const std::filesystem::path&, bool,
                                                 const std::filesystem::path&, const std::filesystem::path&) {
  return std::optional<PackedTile>();
}

}  // namespace holvan
