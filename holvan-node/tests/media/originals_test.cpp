// The events of an original's fetch: "downloading" at most once a whole
// second on the run's clock (the first and the completing one always), MB
// values rounded to hundredths with halves away from zero, byte for byte,
// and the last event, "ready" or "failed", each put in `original_fetches`.
#include "media/originals.hpp"

#include <gtest/gtest.h>

#include "apps/create_project.hpp"
#include "media/media_files.hpp"
#include "node_fixture.hpp"

using namespace holvan;
using nodetest::NodeHome;

namespace {

struct OriginalEvents : ::testing::Test {
  NodeHome home;
  std::shared_ptr<Hub> hub = home.load();
  std::shared_ptr<MediaService> media;
  BroadcastReceiver<Json> events = hub->node_events.subscribe();
  ManualTaskClock clock{0};
  const std::string project = std::string(64, 'e');

  void SetUp() override {
    auto started = start_media(home.home());
    ASSERT_TRUE(started) << started.error().long_form();
    media = *started;
    hub->media.set(media);
  }
  // The events emitted since the last call, as their JSON text.
  std::vector<std::string> emitted() {
    std::vector<std::string> out;
    for (Received<Json> r = events.try_recv(); r.kind == Received<Json>::Kind::value; r = events.try_recv())
      out.push_back(write_json(*r.value));
    return out;
  }
  std::string table_entry(const std::string& key) const {
    const auto table = media->original_fetches.get();
    auto it = table.find(key);
    return it == table.end() ? "(none)" : write_json(it->second);
  }
};

// The progress event as it must read; "file" sorts before "key", "photo" after "mb_total".
std::string downloading(std::string_view form, std::string_view name, std::string_view done, std::string_view total,
                        std::string_view project) {
  const std::string named = "\"" + std::string(form) + "\":\"" + std::string(name) + "\",";
  return R"({"event":"original",)" + (form == "file" ? named : "") + R"("key":"K","mb_done":)" + std::string(done) +
         R"(,"mb_total":)" + std::string(total) + "," + (form == "photo" ? named : "") + R"("project":")" +
         std::string(project) + R"(","state":"downloading"})";
}

TEST_F(OriginalEvents, ProgressIsReportedAtMostOnceAWholeSecondAndAlwaysAtTheEnd) {
  OriginalProgress progress(*hub, project, "K", false, clock);
  progress.offered("take1.mov");
  constexpr uint64_t total = 10'000'000;
  struct Step {
    uint64_t advance_ms;
    uint64_t done;
    std::optional<const char*> mb_done;  // none: nothing is emitted
  } steps[] = {
      {0, 2'000'000, "2.0"},     // the first report, before the transfer
      {500, 3'000'000, {}},
      {499, 4'000'000, {}},      // 999 ms since the last event
      {1, 5'000'000, "5.0"},     // a whole second
      {1'500, 6'000'000, "6.0"},
      {999, 7'000'000, {}},
      {0, total, "10.0"},        // the end comes through however soon
      {0, total, "10.0"},        // and again: the end is never held back
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.done);
    clock.advance(step.advance_ms);
    emit_original_progress(progress, step.done, total);
    const std::vector<std::string> got = emitted();
    if (!step.mb_done) {
      EXPECT_TRUE(got.empty()) << got.front();
      continue;
    }
    const std::string event = downloading("file", "take1.mov", *step.mb_done, "10.0", project);
    EXPECT_EQ(got, std::vector<std::string>{event});
    EXPECT_EQ(table_entry("K"), event);
  }
}

// Each row is the first report of a fetch, so it goes out.
TEST_F(OriginalEvents, MegabytesAreHundredthsRoundedHalfAwayFromZero) {
  struct Row {
    uint64_t done, total;
    const char* mb_done;
    const char* mb_total;
  } rows[] = {
      {5'000, 1'234'567, "0.01", "1.23"},
      {4'999, 1'235'000, "0.0", "1.24"},
      {0, 0, "0.0", "0.0"},
      {14'999, 2'000'004'999, "0.01", "2000.0"},
      {15'000, 2'147'483'648, "0.02", "2147.48"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.total);
    for (const bool photo : {false, true}) {
      OriginalProgress progress(*hub, project, "K", photo, clock);
      progress.offered("IMG 1.raw");
      emit_original_progress(progress, row.done, row.total);
      EXPECT_EQ(emitted(), std::vector<std::string>{downloading(photo ? "photo" : "file", "IMG 1.raw", row.mb_done,
                                                                row.mb_total, project)});
    }
  }
}

TEST_F(OriginalEvents, TheLastEventOfAFetch) {
  auto made = create_project_folder(hub, "P", Binding{}, {}, "live");
  ASSERT_TRUE(made) << made.error().long_form();
  const Project& p = **made;
  const std::string pid = p.id().hex();
  struct Row {
    const char* name;
    bool photo;
    Result<Json> result;
    std::string event;
  } rows[] = {
      {"footage ready", false,
       Json(JsonObject{{"file", "take1.mov"}, {"mb", 1.23}, {"ms", 40}, {"swap_ms", 7}}),
       R"({"event":"original","file":"take1.mov","key":"K","mb":1.23,"ms":40,"project":")" + pid +
           R"(","state":"ready","swap_ms":7})"},
      {"photo ready", true, Json(JsonObject{{"mb", 0.0}, {"ms", 3}, {"photo", "a.raw"}, {"swap_ms", 0}}),
       R"({"event":"original","key":"K","mb":0.0,"ms":3,"photo":"a.raw","project":")" + pid +
           R"(","state":"ready","swap_ms":0})"},
      // Only the four values of the form are copied; a missing one is null.
      {"a result lacking values", true, Json(JsonObject{{"file", "x"}, {"ms", 3}}),
       R"({"event":"original","key":"K","mb":null,"ms":3,"photo":null,"project":")" + pid +
           R"(","state":"ready","swap_ms":null})"},
      {"failed with causes", false,
       std::unexpected(Error("no room left on the device").context("cannot export the original")),
       R"({"error":"cannot export the original: no room left on the device","event":"original","key":"K","project":")" +
           pid + R"(","state":"failed"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    end_original_fetch(*hub, p, "K", row.photo, row.result);
    EXPECT_EQ(emitted(), std::vector<std::string>{row.event});
    EXPECT_EQ(table_entry("K"), row.event);
  }
}

}  // namespace
