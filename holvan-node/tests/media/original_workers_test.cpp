// The workers of originals in a run: "fetch-original" of a Cadra project's
// footage starts the footage worker the run gives, and the fetch ends with
// its last event in `original_fetches` and on the event channel.
#include <gtest/gtest.h>

#include "apps/app_tasks.hpp"
#include "apps/cadra/cadra_footage.hpp"
#include "apps/cadra/cadra_node.hpp"
#include "media/media_files.hpp"
#include "media/originals.hpp"
#include "share/run_parts.hpp"

using namespace holvan;
using namespace holvan::cadra_test;
using holvan::testing::eventually;
using namespace std::chrono_literals;

namespace {

// A Cadra project whose one clip's footage is not on this computer, in a
// node given the parts of a signed-in run.
struct FootageRun : ::testing::Test {
  CadraNode node;
  Runtime rt{2, 2};
  std::shared_ptr<MediaService> media;
  BroadcastReceiver<Json> events = node.hub->node_events.subscribe();
  const std::string key = hash_bytes(std::string_view("12345678")).hex();

  void SetUp() override {
    ASSERT_TRUE(node.project);
    const Json added = node.window->ask(Json(JsonObject{
        {"name", "take1.mov"}, {"op", "add_media"}, {"path", "/teammate/take1.mov"}, {"size", 8}}));
    node.window->add_clip(node.sequence, Json(JsonObject{{"edit", JsonObject{{"cut", Json::Array{Json(0), Json(8), Json(0)}},
                                                                            {"item", added.get("item")->as_u64()}}}}));
    ASSERT_TRUE(update_cadra_state(*node.project, [&](CadraState& s) -> Result<> {
      s.media[key] = CadraMedia{"take1.mov", 8, {}, {}, {}};
      return {};
    }));
    ASSERT_TRUE(node.record());
    auto started = start_media(node.home.home());
    ASSERT_TRUE(started) << started.error().long_form();
    media = *started;
    node.hub->media.set(media);
    (void)share_node_parts(node.hub, rt);
  }
  std::string record_state() const {
    const auto table = media->original_fetches.get();
    auto it = table.find(key);
    if (it == table.end()) return "(none)";
    const Json* state = it->second.get("state");
    return state && state->is_string() ? state->as_string() : "(no state)";
  }
  // The "original" events emitted so far.
  std::vector<Json> emitted;
  void take_events() {
    for (Received<Json> r = events.try_recv(); r.kind == Received<Json>::Kind::value; r = events.try_recv())
      if (r.value->get("event") && *r.value->get("event") == Json("original")) emitted.push_back(*r.value);
  }
  bool events_reach(size_t count) {
    return eventually(
        [&] {
          take_events();
          return emitted.size() >= count;
        },
        30s);
  }
};

TEST_F(FootageRun, FetchingFootageStartsTheWorkerAndItEndsWithItsEvent) {
  auto fetched = fetch_clip_footage(node.hub, node.project, "all");
  ASSERT_TRUE(fetched) << fetched.error().long_form();
  EXPECT_EQ(write_json(*fetched), R"({"keys":[")" + key + R"("],"started":1})");
  ASSERT_TRUE(events_reach(1)) << record_state();
  const Json last = emitted.back();
  EXPECT_EQ(write_json(last), write_json(media->original_fetches.get().at(key)));
  EXPECT_EQ(write_json(last), R"x({"error":"no teammate online could send the original (nobody online)","event":"original","key":")x" +
                                  key + R"(","project":")" + node.project->id().hex() + R"(","state":"failed"})");
  // Once it ended, the footage can be asked for again.
  auto again = fetch_clip_footage(node.hub, node.project, key);
  ASSERT_TRUE(again) << again.error().long_form();
  EXPECT_EQ(write_json(*again), R"({"keys":[")" + key + R"("],"started":1})");
  ASSERT_TRUE(events_reach(2)) << record_state();
  EXPECT_EQ(record_state(), "failed");
  EXPECT_EQ(emitted.size(), 2u) << "no progress without a transfer";
}

}  // namespace
