#include "media/tiles_question.hpp"

namespace holvan {

std::vector<std::string> hashes_to_hex_list(const std::vector<ObjectId>& hashes) {
  std::vector<std::string> out;
  out.reserve(hashes.size());
  for (const ObjectId& h : hashes) out.push_back(h.hex());
  return out;
}

// Asks nobody yet: every tile is fetched raw.
Task<PackedTileMap> ask_teammates_for_tiles(std::shared_ptr<Hub>, std::shared_ptr<Project>, std::string,
                                            std::vector<ObjectId>, TaskClock&) {
  co_return PackedTileMap{};
}

}  // namespace holvan
