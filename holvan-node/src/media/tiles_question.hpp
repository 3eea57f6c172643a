// Asking one teammate which of the tiles a window waits for it holds packed.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "apps/imara/tile_transfer.hpp"
#include "node/hub.hpp"
#include "object_id.hpp"
#include "runtime/runtime.hpp"

namespace holvan {

// The whole question has this long.
inline constexpr uint64_t kTilesQuestionMs = 5000;

// 64 lowercase hex digits each, in order.
std::vector<std::string> hashes_to_hex_list(const std::vector<ObjectId>& hashes);

// Tile hash -> the teammate's packed copy's hash. Never fails and logs
// nothing: raw-tiles mode (nothing is sent), any failure and the time limit
// give the empty map. A question that runs out ends its connection.
Task<PackedTileMap> ask_teammates_for_tiles(std::shared_ptr<Hub> hub, std::shared_ptr<Project> project,
                                            std::string device, std::vector<ObjectId> wanted, TaskClock& clock);

}  // namespace holvan
