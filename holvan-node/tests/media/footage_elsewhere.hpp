// A Cadra project's clip whose footage is a teammate's file, for the tests
// of fetching footage originals.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "apps/cadra/cadra_footage.hpp"
#include "apps/cadra/cadra_node.hpp"
#include "node/media_service.hpp"

namespace holvan::cadra_test {

// The window lists a media item `shown_as` whose file is not on this
// computer, a clip of the sequence uses it, cadra.json knows the footage as
// `file`, and the edit is recorded; then media is started. Returns the
// window's item, or 0 once a step failed (the failure is already reported).
inline uint64_t footage_elsewhere(CadraNode& node, std::string_view shown_as, std::string_view file,
                                  std::string_view bytes, std::shared_ptr<MediaService>& media) {
  EXPECT_TRUE(node.project);
  if (!node.project) return 0;
  const std::string key = hash_bytes(bytes).hex();
  const Json added = node.window->ask(Json(JsonObject{{"name", std::string(shown_as)},
                                                      {"op", "add_media"},
                                                      {"path", "/teammate/" + std::string(file)},
                                                      {"size", bytes.size()}}));
  const uint64_t item = added.get("item")->as_u64();
  node.window->add_clip(node.sequence,
                        Json(JsonObject{{"edit", JsonObject{{"cut", Json::Array{Json(0), Json(8), Json(0)}},
                                                            {"item", item}}}}));
  Result<> noted = update_cadra_state(*node.project, [&](CadraState& s) -> Result<> {
    s.media[key] = CadraMedia{std::string(file), bytes.size(), {}, {}, {}};
    return {};
  });
  EXPECT_TRUE(noted) << noted.error().long_form();
  auto recorded = node.record();
  EXPECT_TRUE(recorded) << recorded.error().long_form();
  auto started = start_media(node.home.home());
  EXPECT_TRUE(started) << started.error().long_form();
  if (!noted || !recorded || !started) return 0;
  media = *started;
  node.hub->media.set(media);
  return item;
}

}  // namespace holvan::cadra_test
