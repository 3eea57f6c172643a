/*
 * Asks one teammate about a list of tile hashes in JSON, under a time limit, and gives an empty
 * map on a timeout or error.
 */
#include "media/tiles_question.hpp"

#include "apps/imara/raw_tiles.hpp"
#include "runtime/time_limit.hpp"
#include "sync/client.hpp"

namespace holvan {

std::vector<std::string> hashes_to_hex_list(const std::vector<ObjectId>& hashes) {
  std::vector<std::string> out;
  out.reserve(hashes.size());
  for (const ObjectId& h : hashes) out.push_back(h.hex());
  return out;
}

Task<PackedTileMap> ask_teammates_for_tiles(std::shared_ptr<Hub> hub, std::shared_ptr<Project> project,
                                            std::string device, std::vector<ObjectId> wanted, TaskClock& clock) {
  if (imara_raw_tiles_mode()) co_return PackedTileMap{};
  Json::Array hashes;
  for (std::string& hex : hashes_to_hex_list(wanted)) hashes.push_back(Json(std::move(hex)));
  Json request(JsonObject{{"hashes", Json(std::move(hashes))}, {"op", Json("tiles-packed")}});
  // The question goes on alone past the limit; closing its connection ends it
  // instead of leaving it to wait out the answer's own limit.
  auto closer = std::make_shared<ConnectionCloser>();
  // The closer is copied in, so this coroutine can still use it after the question has been moved
  // into the wait.
  Task<Result<Json>> question =
      ask_teammate(std::move(hub), std::move(project), std::move(device), std::move(request), clock, closer);
  std::optional<Result<Json>> answer = co_await time_limit(clock, kTilesQuestionMs, std::move(question));
  // An empty optional means the limit passed; a failed question comes back as an optional holding
  // an error, and is not closed here.
  if (!answer) {
    closer->close();
    co_return PackedTileMap{};
  }
  if (!*answer) co_return PackedTileMap{};
  co_return read_packed_tiles(**answer);
}

}  // namespace holvan
