// The media worker a binding gets: none for the toy editor, the footage
// proxy worker for Cadra (its first pass 2 s after the start), the photo
// previews worker for Sorel (3 s after). With no app listening, each pass
// fails and says so with a "media" event, which tells the two apart.
#include "media/media_workers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "apps/app_tasks.hpp"
#include "apps/create_project.hpp"
#include "async_test_util.hpp"
#include "media/media_files.hpp"
#include "node/media_service.hpp"
#include "node/project_folder.hpp"
#include "node_fixture.hpp"

using namespace holvan;
using namespace holvan::nodetest;
using holvan::testing::eventually;
using namespace std::chrono_literals;

namespace {

// A port nothing listens on: every app question fails at once.
constexpr uint16_t kNoApp = 1;

TEST(MediaWorkerStart, EachBindingGetsItsWorker) {
  struct Case {
    const char* what;
    Binding binding;
    std::optional<uint64_t> first_pass_ms;  // none: no worker
  } cases[] = {
      {"toy", Binding{}, std::nullopt},
      {"cadra-control", Binding{Binding::CadraControl{kNoApp}}, 2000},
      {"sorel-control", Binding{Binding::SorelControl{kNoApp}}, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NodeHome home;
    std::shared_ptr<Hub> hub = home.load();
    // Made on the toy editor, whose edit gives the head, then bound: the
    // app's absence is found by the worker's first pass.
    auto made = create_project_folder(hub, "P", Binding{}, {}, "live");
    ASSERT_TRUE(made) << made.error().long_form();
    const std::shared_ptr<Project> project = *made;
    record_version(*project, *hub, {{"a#main", toy_item("a")}}, "first");
    ASSERT_TRUE(set_binding(*project, c.binding));
    auto media = start_media(home.home());
    ASSERT_TRUE(media) << media.error().long_form();
    hub->media.set(*media);
    Runtime rt{1, 1};
    ManualTaskClock clock{1'000'000};
    AppTaskParts parts;
    parts.clock = &clock;
    install_app_tasks(*hub, rt.executor(), rt.blocking_pool(), std::move(parts));
    BroadcastReceiver<Json> events = hub->node_events.subscribe();
    auto media_event = [&]() -> std::optional<Json> {
      for (Received<Json> r = events.try_recv(); r.kind == Received<Json>::Kind::value; r = events.try_recv())
        if (r.value->get("event") && *r.value->get("event") == Json("media")) return *r.value;
      return std::nullopt;
    };

    spawn_previews_worker(hub, project);
    if (!c.first_pass_ms) {
      EXPECT_EQ(project->head_updates.receiver_count(), 0u) << "no worker listens for heads";
      EXPECT_EQ(clock.sleepers(), 0u);
      continue;
    }
    ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }, 30s)) << "the worker waits for its first pass";
    EXPECT_EQ(project->head_updates.receiver_count(), 1u);
    clock.advance(*c.first_pass_ms - 1);
    EXPECT_EQ(clock.sleepers(), 1u) << "no pass before " << *c.first_pass_ms << " ms";
    EXPECT_EQ(media_event(), std::nullopt);
    clock.advance(1);
    std::optional<Json> failed;
    ASSERT_TRUE(eventually([&] { return (failed = media_event()).has_value(); }, 30s));
    EXPECT_NE(failed->get("error"), nullptr) << write_json(*failed);
    EXPECT_EQ(*failed->get("project"), Json(project->id().hex()));

    // Left: the worker ends at its next wake.
    project->left = true;
    EXPECT_TRUE(eventually([&] {
      clock.advance(10'000);
      return project->head_updates.receiver_count() == 0;
    }, 30s));
  }
}

}  // namespace
