// The tasks of a project: the app watcher on a manual clock against a fake
// app (reached through the app-form seam, since a toy project has no
// watcher), one watch task per teammate device by its canonical id, adding a
// teammate, the app side's start by binding, and the hooks a run gives
// start_node.
#include "approve/review_hooks.hpp"
#include "apps/create_project.hpp"
#include "media/media_server.hpp"
#include "apps/app_tasks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "api/api_node.hpp"
#include "apps/app_watcher.hpp"
#include "fake_connector.hpp"
#include "node/folder_files.hpp"
#include "node/media_service.hpp"
#include "async_test_util.hpp"
#include "node_fixture.hpp"

using namespace holvan;
using nodetest::NodeHome;
using nodetest::photo;
using holvan::testing::eventually;

namespace {

// The cast to unsigned char is needed because std::toupper is undefined for negative values other
// than EOF, which a plain char can hold.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// `Watcher` never connects to this port: its app form hands each body the fake connector instead.
const Binding kSorel{Binding::SorelControl{47300}};

std::shared_ptr<Project> new_project(const std::shared_ptr<Hub>& hub, const std::string& name,
                                     std::string_view mode = "live") {
  // Created with the toy binding even where a test wants another one. Creation records the first
  // version through the binding, so an app binding would need its app running; tests call
  // set_binding afterwards.
  auto created = create_project_folder(hub, name, Binding{}, {}, mode);
  EXPECT_TRUE(created) << created.error().long_form();
  return created ? *created : nullptr;
}

// A project bound to Sorel whose app is a fake connector, and its watcher on a manual clock.
struct Watcher {
  Runtime rt{2, 2};
  NodeHome home;
  std::shared_ptr<Hub> hub = home.load();
  std::shared_ptr<Project> project;
  ManualTaskClock clock{1'700'000'000'000};
  // The watcher uses the app from the runtime's threads while the test changes it from its own, so
  // both sides take this lock.
  std::mutex app_mu;
  testkit::FakeConnector app;
  int app_calls = 0;  // under app_mu
  // Both receivers are subscribed before the watcher starts, so its first event or head cannot be
  // missed.
  BroadcastReceiver<Json> events = hub->node_events.subscribe();
  BroadcastReceiver<ObjectId> heads;
  std::atomic<bool> ended{false};

  explicit Watcher(std::string_view mode = "live") {
    project = new_project(hub, "P", mode);
    heads = project->head_updates.subscribe();
    EXPECT_TRUE(set_binding(*project, kSorel));
  }
  // The task uses the clock, the fake app and `ended`, which are members here, so it has to end
  // before they are destroyed.
  ~Watcher() { stop(); }

  void start() {
    // This stands in for connecting to an app. The lock is held for the whole body, so `set_app`
    // cannot change the items halfway through a read.
    AppWatchEnv env{&clock, &rt.blocking_pool(), [this](Project&, Hub&, const ConnectorBody& body) {
                      std::lock_guard lock(app_mu);
                      ++app_calls;
                      return body(app);
                    },
                    run_app_watch_hooks()};
    // The lambda captures nothing and takes all it needs as parameters. Parameters live in the
    // coroutine's frame, whereas captures would be gone with the lambda object at the end of this
    // statement.
    rt.spawn([](std::shared_ptr<Project> p, std::weak_ptr<Hub> h, AppWatchEnv env, std::atomic<bool>& ended) -> Task<> {
      co_await app_watch_task(std::move(p), std::move(h), std::move(env));
      ended = true;
    }(project, hub, std::move(env), ended));
    // The watcher sleeps before its first read, so when this returns the app has not been asked
    // yet, and the first `pass` gives the first call.
    ASSERT_TRUE(asleep());
  }
  void stop() {
    if (!project) return;
    // `left` is noticed only after a sleep, and a watcher in its failure pause sleeps once more
    // after it. Each round therefore advances by both lengths, and the loop repeats until the task
    // has ended.
    project->left = true;
    for (int i = 0; i < 20 && !ended; ++i) {
      if (asleep()) clock.advance(kAppWatchPeriodMs + kAppWatchFailurePauseMs);
    }
  }
  bool asleep() {
    // An ended watcher has no sleeper, so `ended` must satisfy the wait as well, or a test that
    // ends the task would wait in vain.
    return eventually([&] { return clock.sleepers() == 1 || ended; });
  }
  // Lets `ms` pass and waits until the watcher sleeps again (or has ended).
  void pass(uint64_t ms = kAppWatchPeriodMs) {
    // Time moves only while the watcher sleeps, and the second wait lets the whole pass finish.
    // After it, events, heads and the call count can be read without further waiting.
    ASSERT_TRUE(asleep());
    clock.advance(ms);
    ASSERT_TRUE(asleep());
  }
  void set_app(ItemMap items) {
    std::lock_guard lock(app_mu);
    app.app() = std::move(items);
  }
  int calls() {
    std::lock_guard lock(app_mu);
    return app_calls;
  }
  std::vector<Json> take_events() {
    std::vector<Json> out;
    // Stops at the first receipt that is not a value, so it takes what has arrived and never
    // blocks.
    for (auto got = events.try_recv(); got.kind == Received<Json>::Kind::value; got = events.try_recv())
      out.push_back(*got.value);
    return out;
  }
  std::vector<ObjectId> take_heads() {
    std::vector<ObjectId> out;
    for (auto got = heads.try_recv(); got.kind == Received<ObjectId>::Kind::value; got = heads.try_recv())
      out.push_back(*got.value);
    return out;
  }
  // Gives the project a head holding `items`, with the app showing them.
  ObjectId head_with(const ItemMap& items) {
    // The app shows the same items as the head, so a first pass finds no difference. A test makes
    // an edit by calling `set_app` afterwards.
    set_app(items);
    return nodetest::record_version(*project, *hub, items, "start");
  }
};

// The part before "#" is the photo: "p1" has two items and "p2" has one. This lets a test change
// several items within a single group.
const ItemMap kTwoPhotos{{"p1#develop", photo(1)}, {"p1#meta", photo(1)}, {"p2#develop", photo(1)}};

}  // namespace

TEST(AppWatcher, OneEditGivesOneVersionAndOneSavedEvent) {
  Watcher w;
  const ObjectId first = w.head_with(kTwoPhotos);
  w.start();
  w.pass();
  EXPECT_EQ(w.calls(), 1);
  EXPECT_TRUE(w.take_events().empty()) << "nothing changed";
  EXPECT_EQ(read_head(*w.project), first);

  // Both items of one photo change: one version, one group.
  ItemMap edited = kTwoPhotos;
  // Two items change, but both belong to "p1", so the saved event counts 1 and not 2.
  edited["p1#develop"] = photo(2);
  edited["p1#meta"] = photo(3);
  w.set_app(edited);
  ::testing::internal::CaptureStderr();
  w.pass();
  const std::string log = ::testing::internal::GetCapturedStderr();

  const auto head = read_head(*w.project);
  ASSERT_TRUE(head && *head != first);
  EXPECT_EQ(load_version(*w.project->store, *head)->v.body.message, "Edit in Sorel");
  const std::vector<Json> events = w.take_events();
  ASSERT_EQ(events.size(), 1u);
  // The time can be compared exactly because the manual clock has not moved since the watcher made
  // its event.
  const Json want = saved_event(*w.project, head, w.clock.now_ms(), 1);
  EXPECT_EQ(events[0], want);
  EXPECT_EQ(events[0].get("head")->as_string().size(), 8u);
  EXPECT_NE(log.find("[holvand] " + write_json(want) + "\n"), std::string::npos) << log;
  EXPECT_TRUE(log.find("[holvand] {\"event\":\"saved\",\"head\":\"") != std::string::npos) << log;
  // Exactly one head is announced. `head_with` moved the head earlier without sending one, so this
  // comes from the watcher's recording.
  EXPECT_EQ(w.take_heads(), std::vector<ObjectId>{*head});

  // The next passes record nothing until the next edit.
  w.pass();
  w.pass();
  EXPECT_TRUE(w.take_events().empty());
  EXPECT_TRUE(w.take_heads().empty());
  EXPECT_EQ(read_head(*w.project), head);
}

TEST(AppWatcher, AnApprovalProjectMovesItsOwnRef) {
  Watcher w("approve");
  w.head_with(kTwoPhotos);
  w.start();
  ItemMap edited = kTwoPhotos;
  edited["p2#develop"] = photo(5);
  w.set_app(edited);
  // Counted before the pass, because recording the edit in an approval project adds one id to the
  // refs and writes refs.json.
  const size_t refs_before = w.project->sync.ref_ids.get().size();
  w.pass();
  // "saved", then the review report that the moved main changed.
  std::vector<Json> events = w.take_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].get("event")->as_string(), "saved");
  EXPECT_EQ(events[1].get("event")->as_string(), "review");
  // The review event carries the head's full hex id, unlike the saved event, which carries its
  // first 8 characters.
  EXPECT_EQ(events[1].get("main")->as_string(), read_head(*w.project)->hex());
  EXPECT_EQ(w.project->sync.ref_ids.get().size(), refs_before + 1);
  EXPECT_TRUE(std::filesystem::exists(w.project->folder / "refs.json"));
  w.pass();
  EXPECT_TRUE(w.take_events().empty()) << "nothing recorded, nothing sent";
}

TEST(AppWatcher, AFailingAppIsAskedAgainEveryFiveSeconds) {
  Watcher w;
  w.head_with(kTwoPhotos);
  {
    std::lock_guard lock(w.app_mu);
    w.app.fail_items(Error("connection refused").context("Sorel is not running with its control port"));
  }
  w.start();
  w.pass();
  std::vector<Json> events = w.take_events();
  ASSERT_EQ(events.size(), 1u);
  // The context comes first and the cause after it, joined by a colon.
  EXPECT_EQ(events[0], Json(JsonObject{
                           {"error", Json("Sorel is not running with its control port: connection refused")},
                           {"event", Json("app")},
                           {"project", Json(w.project->id().hex())},
                       }));

  // Four more seconds, then the usual one.
  w.clock.advance(kAppWatchFailurePauseMs - 1);
  // One millisecond short of the pause, so the watcher must still be in it. The next millisecond
  // ends the pause but brings no read, because the usual sleep follows first. A read that fails at
  // 1 s is thus repeated at 6 s.
  EXPECT_EQ(w.clock.sleepers(), 1u);
  w.pass(1);
  EXPECT_EQ(w.calls(), 1);
  EXPECT_TRUE(w.take_events().empty());
  w.pass();
  EXPECT_EQ(w.calls(), 2);
  EXPECT_EQ(w.take_events().size(), 1u);

  // Back again: nothing changed, nothing to say, and the one-second rhythm returns.
  {
    std::lock_guard lock(w.app_mu);
    w.app.clear_faults();
  }
  w.pass(kAppWatchFailurePauseMs);
  w.pass();
  w.pass();
  // The first of the three passes only ends the pause after the second failure. The two after it
  // read once each, so 2 + 2 = 4.
  EXPECT_EQ(w.calls(), 4);
  EXPECT_TRUE(w.take_events().empty());
}

TEST(AppWatcher, PassesOverAProjectWithoutHeadOrShowingAnotherVersion) {
  Watcher w;
  w.set_app(kTwoPhotos);
  w.start();
  w.pass();
  w.pass();
  EXPECT_EQ(w.calls(), 0) << "a project without a head is never recorded";
  EXPECT_EQ(read_head(*w.project), std::nullopt);

  // This head has one item while the app holds three, so there is a difference to record from here
  // on. Only the shown version below holds the watcher back.
  const ObjectId head = nodetest::record_version(*w.project, *w.hub, {{"p1#develop", photo(1)}}, "start");
  w.project->sync.shown.with([&](auto& shown) { shown = ShownVersion{"bob", {"p1#develop"}, "member", head}; });
  w.pass();
  EXPECT_EQ(w.calls(), 0) << "the window shows another version";
  EXPECT_TRUE(w.take_events().empty());

  w.project->sync.shown.with([](auto& shown) { shown.reset(); });
  w.pass();
  EXPECT_EQ(w.calls(), 1);
  EXPECT_EQ(w.take_events().size(), 1u) << "the app's items differ from the head";
}

TEST(AppWatcher, EndsWhenTheProjectIsLeftOrTheRunIsOver) {
  {
    Watcher w;
    w.start();
    // Set while the watcher sleeps, so it takes effect at the next waking.
    w.project->left = true;
    w.pass();
    EXPECT_TRUE(w.ended);
  }
  {
    // Left during the pause after a failure: it ends at the end of that pause.
    Watcher w;
    w.head_with(kTwoPhotos);
    {
      std::lock_guard lock(w.app_mu);
      w.app.fail_items(Error("gone"));
    }
    w.start();
    w.pass();
    w.project->left = true;
    w.pass(kAppWatchFailurePauseMs);
    // The end of the pause alone does not end the task: it sleeps its usual period and looks at
    // `left` after that. It does so before asking the app, so the call count stays at 1.
    EXPECT_FALSE(w.ended);
    w.pass();
    EXPECT_TRUE(w.ended);
    EXPECT_EQ(w.calls(), 1);
  }
  {
    // The watcher does not keep the run's Hub alive.
    Watcher w;
    w.start();
    // The sleeping task holds the Hub only weakly, so dropping the test's pointer frees it at
    // once. The watcher finds it gone at its next waking and ends.
    std::weak_ptr<Hub> weak = w.hub;
    w.hub.reset();
    EXPECT_TRUE(weak.expired());
    w.pass();
    EXPECT_TRUE(w.ended);
  }
}

// --- Teammate watchers

namespace {

struct Teammates {
  Runtime rt{2, 2};
  NodeHome home;
  std::shared_ptr<Hub> hub = home.load();
  std::shared_ptr<Project> project = new_project(hub, "T");
  std::mutex mu;
  std::vector<std::pair<std::string, std::shared_ptr<Notifier>>> started;  // under mu
  std::atomic<int> ended{0};

  // The sync protocol's task as far as this file cares: it runs until its
  // notifier fires, then takes its device out of `watched`.
  static Task<> fake_watch(Teammates* t, std::shared_ptr<Project> project, std::string device,
                           std::shared_ptr<Notifier> restarts) {
    co_await restarts->wait();
    // Leaving `watched` is what allows a later call to start a new task for the device. It is done
    // before `ended` is counted, so a test that has seen the count can rely on the set.
    project->watched.with([&](auto& set) { set.erase(device); });
    ++t->ended;
  }
  std::shared_ptr<AppTaskEnv> install(bool with_sync) {
    AppTaskParts parts;
    // Without this part the run has no sync protocol, and starting a watch is only logged and
    // counted.
    if (with_sync)
      parts.watch_teammate_task = [this](std::shared_ptr<Project> p, std::string device, std::shared_ptr<Hub>,
                                         std::shared_ptr<Notifier> restarts) {
        {
          // Noted in the plain lambda and not in the coroutine, so the entry does not depend on
          // when the task first runs.
          std::lock_guard lock(mu);
          started.emplace_back(device, restarts);
        }
        return fake_watch(this, std::move(p), std::move(device), std::move(restarts));
      };
    return install_app_tasks(*hub, rt.executor(), rt.blocking_pool(), std::move(parts));
  }
  std::set<std::string> watched() const { return project->watched.get(); }
  ~Teammates() {
    // Lets every fake task end.
    for (auto& [device, notifier] : project->watch_restarts.get()) notifier->notify();
    // The tasks use this object's members, so each one started must have ended before these are
    // destroyed.
    eventually([&] { std::lock_guard lock(mu); return ended == static_cast<int>(started.size()); });
  }
};

// The letters matter: they make the upper-case spelling differ, so the tests can show that both
// spellings mean one device.
const std::string kMate = std::string(32, 'a') + std::string(32, '0');

}  // namespace

TEST(WatchTeammate, OneTaskPerTeammateAndNoneForThisDevice) {
  Teammates t;
  auto env = t.install(true);
  const std::string own = own_device_id(*t.hub);
  for (const std::string& device : {own, upper(own), std::string("not a device"), kMate, upper(kMate), kMate})
    watch_teammate(t.hub, t.project, device);
  // Six calls give one start. This device's own id, in both spellings, and the malformed id are
  // ignored, and the three spellings of the teammate come down to one device.
  EXPECT_EQ(env->teammate_watch_starts, 1u);
  EXPECT_EQ(t.watched(), std::set<std::string>{kMate});
  std::shared_ptr<Notifier> first;
  {
    std::lock_guard lock(t.mu);
    ASSERT_EQ(t.started.size(), 1u);
    EXPECT_EQ(t.started[0].first, kMate) << "watched by its canonical id";
    first = t.started[0].second;
  }
  // The project holds the very notifier the task waits on, so a notification through the project
  // reaches that task.
  EXPECT_EQ(t.project->watch_restarts.get().at(kMate), first);

  // Once the task has ended, the next call starts a new one with a new notifier.
  first->notify();
  ASSERT_TRUE(eventually([&] { return t.ended == 1; }));
  EXPECT_TRUE(t.watched().empty());
  watch_teammate(t.hub, t.project, upper(kMate));
  EXPECT_EQ(env->teammate_watch_starts, 2u);
  EXPECT_EQ(t.watched(), std::set<std::string>{kMate});
  EXPECT_NE(t.project->watch_restarts.get().at(kMate), first);
}

TEST(WatchTeammate, WithoutTheSyncProtocolTheStartIsLoggedAndCounted) {
  Teammates t;
  // Before the run's environment is there nothing starts.
  watch_teammate(t.hub, t.project, kMate);
  // The device is not marked as watched either; otherwise the call after the environment is
  // installed would be taken for a repeat and start nothing.
  EXPECT_TRUE(t.watched().empty());

  auto env = t.install(false);
  ::testing::internal::CaptureStderr();
  watch_teammate(t.hub, t.project, kMate);
  watch_teammate(t.hub, t.project, upper(kMate));
  const std::string log = ::testing::internal::GetCapturedStderr();
  // With no task to take the device out, it stays in `watched`, so the second call does not count
  // as a start.
  EXPECT_EQ(env->teammate_watch_starts, 1u);
  EXPECT_EQ(t.watched(), std::set<std::string>{kMate});
  EXPECT_NE(log.find("[holvand] T: watching teammate aaaaaaaa is not started: this run has no teammate watcher\n"),
            std::string::npos)
      << log;
}

TEST(AddTeammateDevice, ChecksTheIdStoresItCanonicallyAndWatchesIt) {
  Teammates t;
  auto env = t.install(true);
  // One character short, one too long, the right length with a letter that is not hex, empty, and
  // 64 characters counting a "0x" prefix, whose "x" is not hex.
  const std::string bad[] = {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g", "",
                             "0x" + std::string(62, 'a')};
  for (const auto& device : bad) {
    auto added = add_teammate_device(t.hub, t.project, device);
    ASSERT_FALSE(added) << device;
    EXPECT_EQ(added.error().message(), "a device id is 64 hex characters");
  }
  // The id is checked before anything is written or started, so a refusal leaves no file and no
  // task.
  EXPECT_FALSE(std::filesystem::exists(t.project->folder / "peers.json"));
  EXPECT_EQ(env->teammate_watch_starts, 0u);

  ASSERT_TRUE(add_teammate_device(t.hub, t.project, upper(kMate)));
  ASSERT_TRUE(add_teammate_device(t.hub, t.project, kMate));  // listed already: still fine, no second task
  EXPECT_EQ(read_peers(*t.project), std::set<std::string>{kMate});
  EXPECT_EQ(t.watched(), std::set<std::string>{kMate});
  EXPECT_EQ(env->teammate_watch_starts, 1u);

  // The local API's "add-teammate" goes the same way.
  auto api = std::make_shared<HubApiService>(t.hub, t.rt.blocking_pool());
  const std::string other = std::string(64, 'b');
  auto answer = t.rt.block_on(api->answer(Json(JsonObject{
      {"device", Json(other)}, {"op", Json("add-teammate")}, {"project", Json(t.project->id().hex())}})));
  EXPECT_EQ(write_json(answer), R"({"ok":true,"result":"following"})");
  EXPECT_EQ(t.watched(), (std::set<std::string>{kMate, other}));
  auto refused = t.rt.block_on(api->answer(Json(JsonObject{
      {"device", Json("abc")}, {"op", Json("add-teammate")}, {"project", Json(t.project->id().hex())}})));
  EXPECT_EQ(write_json(refused), R"({"error":"a device id is 64 hex characters","ok":false})");
}

// Following this device itself would answer "following" and watch no one.
TEST(AddTeammateDevice, RefusesThisDevicesOwnId) {
  Teammates t;
  auto env = t.install(true);
  const std::string own = own_device_id(*t.hub);
  const std::string refusal = "that is this computer's own device id; add the device id of a teammate's computer";
  // Both spellings must be refused, so the id has to be brought to its canonical form before it is
  // compared with this device's own.
  for (const std::string& device : {own, upper(own)}) {
    auto added = add_teammate_device(t.hub, t.project, device);
    ASSERT_FALSE(added) << device;
    EXPECT_EQ(added.error().message(), refusal);
  }
  auto api = std::make_shared<HubApiService>(t.hub, t.rt.blocking_pool());
  auto answer = t.rt.block_on(api->answer(Json(JsonObject{
      {"device", Json(upper(own))}, {"op", Json("add-teammate")}, {"project", Json(t.project->id().hex())}})));
  // The message is pasted into the expected JSON as it stands, which works as long as it has no
  // character that JSON escapes.
  EXPECT_EQ(write_json(answer), R"({"error":")" + refusal + R"(","ok":false})");
  EXPECT_FALSE(std::filesystem::exists(t.project->folder / "peers.json")) << "nothing is listed";
  EXPECT_TRUE(t.watched().empty());
  EXPECT_EQ(env->teammate_watch_starts, 0u);
}

// --- The app side

TEST(StartAppTasks, ByBindingKind) {
  // The toy binding starts nothing. Imara gets the project's hub slot filled and no previews
  // worker, Sorel and Cadra get the worker and no hub slot, and all three get one watcher.
  struct Case {
    Binding binding;
    bool hub_slot;
    uint64_t previews, watchers;
  } cases[] = {
      {Binding{}, false, 0, 0},
      {Binding{Binding::ImaraControl{47200, "token", std::nullopt}}, true, 0, 1},
      {Binding{Binding::ImaraHeadless{"imara-cli", std::nullopt}}, true, 0, 1},
      {Binding{Binding::SorelControl{47300}}, false, 1, 1},
      {Binding{Binding::SorelHeadless{"sorel-cli"}}, false, 1, 1},
      {Binding{Binding::CadraControl{47400}}, false, 1, 1},
      {Binding{Binding::CadraHeadless{"cadra-cli", std::nullopt}}, false, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(binding_kind(c.binding)));
    Runtime rt(2, 2);
    NodeHome home;
    std::shared_ptr<Hub> hub = home.load();
    ManualTaskClock clock;
    // Created before the node's media side is up, so the project's slot starts empty.
    auto project = new_project(hub, "A");
    ASSERT_TRUE(set_binding(*project, c.binding));
    auto media = start_media(home.home());
    ASSERT_TRUE(media) << media.error().long_form();
    hub->media.set(*media);
    std::atomic<int> workers{0};
    AppTaskParts parts;
    parts.clock = &clock;
    // Stands in for the real worker: it checks that it was given this hub and project, and counts.
    // The count is compared with the environment's own, so a start that is counted but not made
    // would show.
    parts.spawn_previews_worker = [&](const std::shared_ptr<Hub>& h, const std::shared_ptr<Project>& p) {
      EXPECT_EQ(h, hub);
      EXPECT_EQ(p, project);
      ++workers;
    };
    auto env = install_app_tasks(*hub, rt.executor(), rt.blocking_pool(), std::move(parts));

    start_app_tasks(hub, project);
    EXPECT_EQ(env->previews_worker_starts, c.previews);
    EXPECT_EQ(workers, static_cast<int>(c.previews));
    EXPECT_EQ(env->app_watcher_starts, c.watchers);
    EXPECT_EQ(project->hub.filled(), c.hub_slot);
    if (c.hub_slot) {
      // The slot holds a weak pointer, so a project does not keep its Hub alive.
      EXPECT_EQ(project->hub.get()->lock(), hub);
    }
    // A toy project's media slot is left as it was.
    EXPECT_EQ(project->media.filled(), c.watchers == 1);
    if (c.watchers == 1) {
      EXPECT_EQ(*project->media.get(), *media);
      ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; })) << "the watcher waits for its first pass";
      // The watcher sleeps on this turn's clock, so it is made to end before the clock and the
      // runtime go out of scope.
      project->left = true;
      clock.advance(kAppWatchPeriodMs);
      ASSERT_TRUE(eventually([&] { return clock.sleepers() == 0; }));
    } else {
      EXPECT_EQ(clock.sleepers(), 0u);
    }
  }
}

TEST(NodePartsForRun, StartNodeStartsTeammateWatchersAndAppTasks) {
  Runtime rt(2, 2);
  NodeHome home;
  std::shared_ptr<Hub> hub = home.load();
  ManualTaskClock clock;
  auto toy = new_project(hub, "Toy");
  auto sorel = new_project(hub, "Sorel");
  ASSERT_TRUE(set_binding(*sorel, kSorel));
  // peers.json written by hand, in both cases, with this device among them.
  const std::string own = own_device_id(*hub);
  // Writing the file directly goes round the checks of `add_teammate_device`. The start itself
  // must merge the two spellings and drop this device's own id, so three entries give one watch.
  ASSERT_TRUE(write_file_atomic(toy->folder / "peers.json",
                                write_peers_file({kMate, upper(kMate), upper(own)})));

  AppTaskParts app_parts;
  app_parts.clock = &clock;
  NodeParts parts = node_parts_for_run(hub, rt, std::move(app_parts));
  parts.media_server = spawn_media_server;
  // Binds to the loopback address with port 0, so the system picks a free port and tests running
  // side by side do not collide.
  parts.bind = [&rt](QuicEndpointConfig cfg) {
    cfg.bind = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    return bind_quic_endpoint(rt.executor(), std::move(cfg));
  };
  // Kept short so that the start does not wait long for a network the test does not need.
  parts.online_wait = std::chrono::milliseconds(10);
  auto started = rt.block_on(start_node(hub, rt, std::move(parts)));
  ASSERT_TRUE(started) << started.error().long_form();

  const auto env = app_task_env(*hub);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->teammate_watch_starts, 1u);
  EXPECT_EQ(toy->watched.get(), std::set<std::string>{kMate});
  // Teammates are listed per project, so the toy project's peers.json starts no watch for this
  // one.
  EXPECT_TRUE(sorel->watched.get().empty());
  EXPECT_EQ(env->app_watcher_starts, 1u) << "the toy project has no watcher";
  EXPECT_EQ(env->previews_worker_starts, 1u);
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));

  // The watcher uses the local clock, so it has to end before this test returns.
  sorel->left = true;
  clock.advance(kAppWatchPeriodMs);
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 0; }));
  // Waits for the accept loop: one still parked in the endpoint when the runtime stops would keep it.
  EXPECT_TRUE(rt.block_on((*started)->shutdown_and_wait()));
}
