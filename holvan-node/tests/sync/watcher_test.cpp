#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <ostream>
#include <mutex>

#include "approve/member_changes.hpp"
#include "apps/create_project.hpp"
#include "node/sync_sets.hpp"
#include "workflow.hpp"
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include "apps/app_tasks.hpp"
#include "async_test_util.hpp"
#include "node/folder_files.hpp"
#include "node/node_ops.hpp"
#include "node/node_start.hpp"
#include "node/project_folder.hpp"
#include "node/teammate_boots.hpp"
#include "atomic_file.hpp"
#include "node/own_ref.hpp"
#include "node_fixture.hpp"
#include "node/object_stream_writer.hpp"
#include "object_stream.hpp"
#include "store.hpp"
#include "peer/memory_endpoint.hpp"
#include "sync/frames.hpp"
#include "sync/join.hpp"
#include "sync/run_parts.hpp"
#include "sync/server.hpp"
#include "sync/watcher.hpp"
#include "sync/daemon_mesh.hpp"

using namespace holvan;
using namespace holvan::nodetest;
using namespace std::chrono_literals;

namespace {

// A copy of a project folder that a running daemon may be writing: a file it
// replaced while the copy was made is passed over (its temporary name is
// gone by the time it is copied), as are the temporaries themselves.
void copy_live_folder(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path target = to / fs::relative(it->path(), from);
    std::error_code ec;
    if (it->is_directory(ec)) {
      fs::create_directories(target);
      continue;
    }
    if (it->path().extension().string().starts_with(".tmp")) continue;
    fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("cannot copy", it->path(), ec);
  }
}

template <typename F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return holvan::testing::eventually(std::move(f), limit);
}

struct WatchFixture : ::testing::Test {
  Lines logs;  // first: it outlives every task that logs
  Runtime rt{2, 4};
  MemoryNetwork net{rt.executor(), 400ms};
  ManualTaskClock clock;
  PeerAdmission admission;
  Daemon ann{1, {}};
  Daemon bob{2, {.account = "bob", .name = "Bob", .device_label = "BOB-PC"}};

  ~WatchFixture() override { EXPECT_TRUE(end_watchers({&ann, &bob}, clock)); }

  // Ann creates the project (Bob a member); Bob's home gets a copy of its
  // folder, as a join would leave it.
  void share_project(std::string_view mode) {
    ann.hub = ann.home.load();
    auto made = create_project_folder(ann.hub, "P", Binding{}, {{"bob", Member{Role::editor, {}}}}, mode);
    ASSERT_TRUE(made) << made.error().long_form();
    const fs::path from = (*made)->folder;
    const fs::path to = bob.home.projects() / from.filename();
    fs::create_directories(to);
    fs::copy(from, to, fs::copy_options::recursive);
    bob.hub = bob.home.load();
    ASSERT_EQ(registered_projects(*bob.hub).size(), 1u);
  }

  void start(Daemon& d, SyncServerEnv server = {}) { start_daemon(d, rt, net, clock, admission, server); }

  // Bob's sessions to Ann never failed: the only one that ended is the one
  // that Ann's first run number reopened, if it came while Bob held it.
  void expect_no_session_failed(const Project& mine) {
    const std::string prefix = retry_prefix(ann.device(), mine);
    EXPECT_LE(logs.count(prefix), 1u);
    EXPECT_EQ(logs.count(prefix), logs.count(prefix + std::string(kTeammateFirstHeard))) << "no session failed";
  }

  // True once `watcher` has heard `other`'s first run number and acted on
  // it: `other`'s watch is admitted on `watcher`'s server (the number is noted
  // before that), the wake-up that number gave is taken, and the watcher's
  // session is online with its event out (it is counted connected a file
  // write before). The reopen may have come while the watcher still dialled,
  // so the count of online events alone does not tell.
  bool first_number_settled(Daemon& watcher, Daemon& other) {
    auto p = watcher.project();
    auto restarts = p->watch_restarts.with([&](auto& map) {
      auto it = map.find(other.device());
      return it == map.end() ? nullptr : it->second;
    });
    if (!restarts || restarts->waiting() != 1) return false;
    if (admission.held_by(other.device(), p->id()).first == 0) return false;
    if (p->first_boot_wakes.get().contains(other.device())) return false;
    if (!p->connected_teammates.get().contains(other.device())) return false;
    const std::string event = "\"device\":\"" + other.device() + "\",\"event\":\"teammate\",";
    return logs.count(event + "\"name\":") == logs.count(event + "\"online\":false") + 1;
  }

  // Ann records a new version and announces it, as the app watcher does.
  ObjectId ann_records(int exposure) {
    auto p = ann.project();
    ObjectId v = record_version(*p, *ann.hub, {{"a#develop", photo(exposure)}}, "edit");
    EXPECT_TRUE(p->store->flush());
    p->head_updates.send(v);
    return v;
  }
};

// A toy app.json that does not read holds a teammate's changes back: the
// retry line names the file and the way out, and once the file is mended the
// next try brings the change in.
TEST_F(WatchFixture, AnAppFileThatDoesNotReadHoldsTheChangesUntilItIsMended) {
  share_project("live");
  start(ann);
  start(bob);
  auto bob_project = bob.project();
  watch_teammate(bob.hub, bob_project, ann.device());
  ASSERT_TRUE(eventually([&] { return logs.count(R"("event":"teammate","name":"Ann","online":true)") == 1; }));
  const fs::path app = bob_project->folder / "app.json";
  const std::string good = *read_file(app);
  ASSERT_TRUE(write_file_atomic(app, std::string("{\n  \"title\": {")));

  const ObjectId v = ann_records(7);
  const std::string line = retry_prefix(ann.device(), *bob_project) + "cannot read " + app.string() + ": ";
  ASSERT_TRUE(eventually([&] { return logs.count(line) >= 1; })) << "the teammate's change stops at the file";
  const std::string said = logs.with(line).front();
  EXPECT_NE(said.find(": mend the file (the project's items as JSON) and the next try brings the changes in; "
                      "removing it or writing {} into it would not do; retrying in 1 s"),
            std::string::npos)
      << said;
  EXPECT_NE(read_head(*bob_project), v);
  // A failure on this side is tried again often, so a mended file is seen
  // soon: the pause doubles up to 4 s and stays there. (When the teammate's
  // connection cycles meanwhile, as on a loaded machine, the watcher is woken
  // and starts again at 1 s, as it does for a teammate that is back.)
  //
  // Each failed session logs its line, then arms its pause and waits for it
  // or for the teammate's restart: the clock is moved only once that wait
  // has begun, else the move comes before the pause and ends nothing.
  const std::string prefix = retry_prefix(ann.device(), *bob_project);
  std::shared_ptr<Notifier> restarts =
      bob_project->watch_restarts.with([&](auto& map) { return map.at(ann.device()); });
  auto pauses_begun = [&] {
    size_t n = 0;
    for (const std::string& said : logs.with(prefix)) n += said.find("; retrying in ") != std::string::npos;
    return n;
  };
  auto pause_of = [](const std::string& said) -> uint64_t {
    const size_t at = said.rfind("; retrying in ");
    if (at == std::string::npos || !said.ends_with(" s")) return 0;
    return std::strtoull(said.c_str() + at + 14, nullptr, 10);
  };
  // The pause of the last failed session, whatever failed (the teammate's
  // connection may have cycled meanwhile).
  auto last_pause = [&] {
    uint64_t pause = 0;
    for (const std::string& said : logs.with(prefix))
      if (uint64_t p = pause_of(said)) pause = p;
    return pause;
  };
  size_t moved_after = 0;  // the pauses begun when the clock last moved
  auto end_pause = [&] {
    if (!eventually([&] { return pauses_begun() > moved_after && restarts->waiting() == 1; })) return false;
    moved_after = pauses_begun();
    clock.advance(last_pause() * 1000);
    return true;
  };
  auto settled = [&] {
    const std::vector<std::string> said = logs.with(line);
    return said.size() >= 2 && pause_of(said[said.size() - 1]) == 4 && pause_of(said[said.size() - 2]) == 4;
  };
  for (int tries = 0; !settled(); ++tries) {
    ASSERT_LT(tries, 16) << "the pause never settled at 4 s";
    const size_t before = pauses_begun();
    ASSERT_TRUE(end_pause())
        << "no pause began: " << pauses_begun() << " begun, " << moved_after << " when the clock moved, "
        << restarts->waiting() << " waiting, " << clock.sleepers() << " sleepers at " << clock.now_ms() << " ms";
    ASSERT_TRUE(eventually([&] { return pauses_begun() > before; })) << "the pause did not end";
  }
  // Every pause after this side's failure is 1 s, or twice the one before it, up to 4 s.
  uint64_t last = 0;
  for (const std::string& said : logs.with(prefix)) {
    if (!said.starts_with(line)) {
      last = 0;  // another failure between: its pause is its own
      continue;
    }
    const uint64_t pause = pause_of(said);
    EXPECT_TRUE(pause == 1 || pause == 2 || pause == 4) << said;
    EXPECT_TRUE(pause == 1 || last == 0 || pause == std::min<uint64_t>(last * 2, 4)) << "after " << last << ": " << said;
    last = pause;
  }

  ASSERT_TRUE(write_file_atomic(app, good));
  ASSERT_TRUE(eventually([&] {
    if (read_head(*bob_project) == v) return true;
    if (pauses_begun() > moved_after && restarts->waiting() == 1) {
      moved_after = pauses_begun();
      clock.advance(last_pause() * 1000);
    }
    return false;
  }));
  EXPECT_NE(read_file(app).value_or("").find("\"exposure\": 7"), std::string::npos) << read_file(app).value_or("");
}

TEST_F(WatchFixture, ALivePushReachesTheTeammateAndItsApp) {
  share_project("live");
  start(ann);
  start(bob);
  auto bob_project = bob.project();
  watch_teammate(bob.hub, bob_project, ann.device());

  // Bob's watcher is online, and Ann's admission watches Bob back.
  ASSERT_TRUE(eventually([&] { return logs.count(R"("event":"teammate","name":"Ann","online":true)") == 1; }));
  ASSERT_TRUE(eventually([&] { return ann.project()->watched.get().contains(bob.device()); }));
  EXPECT_TRUE(read_peers(*ann.project()).contains(bob.device()));

  const ObjectId v = ann_records(7);
  ASSERT_TRUE(eventually([&] { return read_head(*bob_project) == v; }));
  ASSERT_TRUE(eventually([&] { return logs.count(R"("event":"sync")") >= 1; }));
  const std::string event = logs.with(R"("event":"sync")").back();
  for (const std::string& key : std::vector<std::string>{R"("from":"Ann")", R"("how":"fast-forward")", R"("photos":1)", R"("clashes":0)",
        "\"head\":\"" + v.hex() + "\"", "\"project\":\"" + bob_project->id().hex() + "\"", R"("apply_ms":)",
        R"("bytes":)", R"("now_ms":)", R"("sent_ms":)"})
    EXPECT_NE(event.find(key), std::string::npos) << key << " in " << event;
  auto app = read_file(bob_project->folder / "app.json");
  ASSERT_TRUE(app);
  EXPECT_NE(app->find("\"exposure\": 7"), std::string::npos) << *app;

  // The way back: Bob's edit reaches Ann through the watch Ann's admission started.
  ObjectId w = record_version(*bob_project, *bob.hub, {{"a#develop", photo(9)}}, "edit back");
  ASSERT_TRUE(bob_project->store->flush());
  bob_project->head_updates.send(w);
  // (Ann's app.json never showed her own edit, so her side merges.)
  ASSERT_TRUE(eventually([&] { return logs.count(R"("event":"sync","from":"Bob")") >= 1; }));
  auto history = version_history(*ann.project()->store, {*read_head(*ann.project())});
  ASSERT_TRUE(history);
  EXPECT_TRUE(std::any_of(history->begin(), history->end(), [&](const auto& v) { return v.id == w; }));
}

TEST_F(WatchFixture, AnApprovalPushStoresTheRecordsAndFollowsMain) {
  share_project("approve");
  start(ann);
  start(bob);
  auto bob_project = bob.project();
  const size_t refs_before = bob_project->sync.ref_ids.get().size();
  watch_teammate(bob.hub, bob_project, ann.device());
  ASSERT_TRUE(eventually([&] { return logs.count(R"("online":true)") >= 1; }));

  auto ann_project = ann.project();
  record_version(*ann_project, *ann.hub, {{"a#develop", photo(3)}}, "edit");
  auto published = publish_own_ref(*ann.hub, *ann_project);
  ASSERT_TRUE(published) << published.error().long_form();
  ann_project->head_updates.send(*read_head(*ann_project));

  ASSERT_TRUE(eventually([&] { return bob_project->sync.ref_ids.get().size() > refs_before; }));
  ASSERT_TRUE(eventually([&] {
    auto file = read_file(bob_project->folder / "refs.json");
    if (!file) return false;
    for (const auto& id : bob_project->sync.ref_ids.get())
      if (file->find(id.hex()) == std::string::npos) return false;
    return true;
  }));
  ASSERT_TRUE(eventually([&] { return bob.review->review_events.load() >= 1; }));
  EXPECT_GE(bob.review->follow_main.load(), 1u);
  // Bob's apps hear of Ann's main through the review report.
  const std::string main_text = "\"main\":\"" + read_head(*ann_project)->hex() + "\"";
  ASSERT_TRUE(eventually([&] {
    for (const std::string& line : logs.with(R"("event":"review")"))
      if (line.find(main_text) != std::string::npos && line.find(R"("is_owner":false)") != std::string::npos)
        return true;
    return false;
  }));
  // Bob follows main into his head and app, and says so.
  const ObjectId main = *read_head(*ann_project);
  ASSERT_TRUE(eventually([&] { return read_head(*bob_project) == main; }));
  ASSERT_TRUE(eventually([&] { return logs.count(R"("event":"sync","from":"Ann")") >= 1; }));
  EXPECT_NE(logs.with(R"("event":"sync")").at(0).find(R"("how":"fast-forward")"), std::string::npos);
}

// Pauses between failing sessions, read from the log: they double up to
// 30 s; a wake-up ends a pause and starts again at 1 s; leaving ends the task
// without a line.
TEST_F(WatchFixture, PausesBetweenSessions) {
  share_project("live");
  start(bob);
  auto p = bob.project();
  const std::string nobody = testkit::test_key(9).public_key().hex();  // no daemon answers it
  watch_teammate(bob.hub, p, nobody);
  const std::string prefix = retry_prefix(nobody, *p);
  auto restarts = p->watch_restarts.with([&](auto& map) { return map.at(nobody); });

  uint64_t expected[] = {1, 2, 4, 8, 16, 30, 30};
  for (size_t i = 0; i < std::size(expected); ++i) {
    const std::string tail = "; retrying in " + std::to_string(expected[i]) + " s";
    ASSERT_TRUE(eventually([&] { return logs.count(prefix) == i + 1; })) << i;
    const std::string line = logs.with(prefix).back();
    EXPECT_TRUE(line.ends_with(tail)) << line;
    ASSERT_TRUE(eventually([&] { return clock.sleepers() >= 1; }));
    clock.advance(expected[i] * 1000);
  }
  // A wake-up during the pause: the next session starts at once, and the pause after it is 1 s again.
  ASSERT_TRUE(eventually([&] { return logs.count(prefix) == 8; }));
  ASSERT_TRUE(eventually([&] { return restarts->waiting() == 1; }));
  restarts->wake_waiting();
  ASSERT_TRUE(eventually([&] { return logs.count(prefix) == 9; }));
  EXPECT_TRUE(logs.with(prefix).back().ends_with("; retrying in 1 s"));

  ASSERT_TRUE(eventually([&] { return restarts->waiting() == 1; }));
  p->left = true;
  restarts->wake_waiting();
  ASSERT_TRUE(eventually([&] { return !p->watched.get().contains(nobody); }));
  EXPECT_EQ(logs.count(prefix), 9u);
}

TEST_F(WatchFixture, DeviceTextsThatAreNoDeviceId) {
  share_project("live");
  start(bob);
  auto p = bob.project();
  struct Case {
    std::string device;
    std::string failure;
  } cases[] = {
      {std::string(63, 'a'), "odd number of hexadecimal digits"},
      {std::string(62, 'a'), "bad device id"},
      {std::string(63, 'a') + "g", "invalid hexadecimal digit at position 63"},
  };
  // Straight to the task: watch_teammate itself passes over such texts.
  WatchEnv env;
  env.clock = &clock;
  env.blocking = &rt.blocking_pool();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    auto restarts = std::make_shared<Notifier>();
    p->watched.with([&](auto& set) { set.insert(c.device); });
    asio::co_spawn(rt.executor(), watch_teammate_task(p, c.device, bob.hub, restarts, env), asio::detached);
    const std::string line = retry_prefix(c.device, *p) + c.failure + "; retrying in 1 s";
    ASSERT_TRUE(eventually([&] { return logs.count(line) == 1; }));
    ASSERT_TRUE(eventually([&] { return restarts->waiting() == 1; }));
    p->left = true;
    restarts->wake_waiting();
    ASSERT_TRUE(eventually([&] { return !p->watched.get().contains(c.device); }));
    p->left = false;
  }
}

TEST_F(WatchFixture, ARefusedWatcherRetriesWithTheWholeAnswerAndNeverComesOnline) {
  share_project("live");
  start(ann);
  start(bob);
  // Ann's daemon no longer counts Bob: its copy of the project names no such member.
  auto p = bob.project();
  {
    std::unique_lock lock(ann.hub->projects_lock);
    ann.hub->projects.clear();
  }
  watch_teammate(bob.hub, p, ann.device());
  const std::string line = retry_prefix(ann.device(), *p) +
                           "refused: no such project on this device; retrying in 1 s";
  ASSERT_TRUE(eventually([&] { return logs.count(line) == 1; }));
  EXPECT_EQ(logs.count(R"("online":true)"), 0u);
}

// A restart wake-up drops an online session: offline event, the line, and a
// new session that comes online again.
TEST_F(WatchFixture, AWakeUpDropsTheSessionAndWatchesAnew) {
  share_project("live");
  start(ann);
  start(bob);
  auto p = bob.project();
  // Each side knows the other's run number: only the wake-up below starts anew.
  note_teammate_boot(*p, ann.device(), ann.hub->boot);
  note_teammate_boot(*ann.project(), bob.device(), bob.hub->boot);
  watch_teammate(bob.hub, p, ann.device());
  // Both watches are up and done with their handshakes, whose time limits
  // are alarms on the same clock that could pass for Bob's pause.
  ASSERT_TRUE(eventually([&] { return first_number_settled(bob, ann) && first_number_settled(ann, bob); }));
  const size_t online_before = logs.count(R"("name":"Ann","online":true)");
  ASSERT_EQ(online_before, 1u);
  const std::string offline = "\"device\":\"" + ann.device() + R"(","event":"teammate","online":false)";
  const size_t offline_before = logs.count(offline);
  ASSERT_EQ(offline_before, 0u);

  auto restarts = p->watch_restarts.with([&](auto& map) { return map.at(ann.device()); });
  ASSERT_TRUE(eventually([&] { return restarts->waiting() == 1; }));
  restarts->wake_waiting();
  const std::string line = retry_prefix(ann.device(), *p) + std::string(kTeammateRestarted) + "; retrying in 1 s";
  ASSERT_TRUE(eventually([&] { return logs.count(line) == 1; }));
  EXPECT_EQ(logs.count(offline), offline_before + 1);
  EXPECT_FALSE(p->connected_teammates.get().contains(ann.device()));
  ASSERT_TRUE(eventually([&] { return clock.sleepers() >= 1; }));
  clock.advance(1000);
  ASSERT_TRUE(eventually([&] { return logs.count(R"("name":"Ann","online":true)") == online_before + 1; }));
  EXPECT_EQ(p->connected_teammates.get().at(ann.device()), "Ann");
}

// Two teammates watching each other: what one pushed to the other is never
// pushed back to it, not even by a fast-forward or a merge the other made of
// it; and each still gets everything it lacks, also after its session was
// dropped and opened again.
struct MutualWatchFixture : WatchFixture {
  std::atomic<size_t> ann_read{0};  // pushes Ann's watcher of Bob read
  std::atomic<size_t> bob_read{0};

  void SetUp() override {
    share_project("live");
    WatchEnv ann_env, bob_env;
    ann_env.pushes_waiting = [this](size_t) { ++ann_read; };
    bob_env.pushes_waiting = [this](size_t) { ++bob_read; };
    start_daemon(ann, rt, net, clock, admission, {}, std::move(ann_env));
    start_daemon(bob, rt, net, clock, admission, {}, std::move(bob_env));
    note_teammate_boot(*bob.project(), ann.device(), ann.hub->boot);
    note_teammate_boot(*ann.project(), bob.device(), bob.hub->boot);
    watch_teammate(bob.hub, bob.project(), ann.device());
  }
  ObjectId bob_records(int exposure) {
    auto p = bob.project();
    ObjectId v = record_version(*p, *bob.hub, {{"b#develop", photo(exposure)}}, "bob's edit");
    EXPECT_TRUE(p->store->flush());
    p->head_updates.send(v);
    return v;
  }
  bool holds(Daemon& d, const ObjectId& v) {
    auto head = read_head(*d.project());
    if (!head) return false;
    auto history = version_history(*d.project()->store, {*head});
    return history && std::any_of(history->begin(), history->end(), [&](const auto& h) { return h.id == v; });
  }
  bool same_heads() { return read_head(*ann.project()) == read_head(*bob.project()); }
  // Whether `v` is `id` or in its history, as Bob's store holds it.
  bool holds_in(const ObjectId& id, const ObjectId& v) {
    auto history = version_history(*bob.project()->store, {id});
    return history && std::any_of(history->begin(), history->end(), [&](const auto& h) { return h.id == v; });
  }
};

TEST_F(MutualWatchFixture, AHeadATeammatePushedIsNotPushedBackToIt) {
  ASSERT_TRUE(eventually([&] { return first_number_settled(bob, ann) && first_number_settled(ann, bob); }));
  // Every push Bob's server builds lands in its stream cache, keyed by the
  // head it carries and what it counted the watcher holding.
  auto pushes_of = [](Daemon& d, const ObjectId& head) {
    std::vector<StreamCacheKey> keys;
    d.project()->stream_cache.with([&](const auto& cache) {
      for (const auto& [key, stream] : cache)
        if (key.head == head) keys.push_back(key);
    });
    return keys;
  };
  for (int round = 0; round < 3; ++round) {
    const ObjectId a = ann_records(10 + round);
    ASSERT_TRUE(eventually([&] { return holds(bob, a); }));
    // Bob's next edit goes out after his server has seen the head Ann's push left.
    const ObjectId b = bob_records(20 + round);
    ASSERT_TRUE(eventually([&] { return holds(ann, b) && same_heads(); }));
    EXPECT_TRUE(pushes_of(bob, a).empty()) << "Bob pushed Ann's own head back to her, round " << round;
    for (const StreamCacheKey& key : pushes_of(bob, b))
      EXPECT_TRUE(std::any_of(key.have.begin(), key.have.end(), [&](const ObjectId& id) { return holds_in(id, a); }))
          << "Bob's push of his edit carried Ann's history again, round " << round;
  }
  EXPECT_GE(ann_read.load(), 3u);
  EXPECT_GE(bob_read.load(), 3u);
}

TEST_F(MutualWatchFixture, ADroppedSessionStillGetsEverythingItLacks) {
  ASSERT_TRUE(eventually([&] { return first_number_settled(bob, ann) && first_number_settled(ann, bob); }));
  const ObjectId b1 = bob_records(4);
  ASSERT_TRUE(eventually([&] { return holds(ann, b1) && same_heads(); }));
  // Bob's session to Ann starts anew; both edit meanwhile.
  auto p = bob.project();
  auto restarts = p->watch_restarts.with([&](auto& map) { return map.at(ann.device()); });
  ASSERT_TRUE(eventually([&] { return restarts->waiting() == 1; }));
  restarts->wake_waiting();
  const ObjectId a1 = ann_records(5);
  const ObjectId b2 = bob_records(6);
  ASSERT_TRUE(eventually([&] {
    if (clock.sleepers() >= 1) clock.advance(1000);
    return holds(ann, b2) && holds(bob, a1) && same_heads();
  }));
  const ObjectId a2 = ann_records(7);
  ASSERT_TRUE(eventually([&] { return holds(bob, a2) && same_heads(); }));
}

// A device's first run number comes either from the very run that the
// session held to it is online to (a teammate watching back once this side's
// session is up, as after every join), or from a run that started after the
// one the session reached, which died before any of its requests got here.
// The first changes nothing: one online event and no reopen. The second
// starts the watcher anew at once, without a pause, and only once. Ann
// watches back only once Bob's session is online, so the order is fixed.
struct FirstNumberCase {
  const char* name;
  bool from_a_later_run;
};
void PrintTo(const FirstNumberCase& c, std::ostream* os) { *os << c.name; }

struct FirstNumberFixture : WatchFixture, ::testing::WithParamInterface<FirstNumberCase> {
  Daemon later_ann{1, {}};  // Ann's daemon started again on a copy of her home
  ~FirstNumberFixture() override { EXPECT_TRUE(end_watchers({&later_ann}, clock)); }
};

TEST_P(FirstNumberFixture, AFirstRunNumberReopensASessionOnlyWhenItComesFromAnotherRun) {
  share_project("live");
  start(ann);
  start(bob);
  auto mine = bob.project();
  auto theirs = ann.project();
  theirs->watched.with([&](auto& set) { set.insert(bob.device()); });  // no watch back at admission
  watch_teammate(bob.hub, mine, ann.device());
  const std::string ann_online = R"("name":"Ann","online":true)";
  ASSERT_TRUE(eventually([&] {
    return mine->connected_teammates.get().contains(ann.device()) && logs.count(ann_online) == 1 &&
           admission.held_by(bob.device(), theirs->id()).first == 1;
  }));

  theirs->watched.with([&](auto& set) { set.erase(bob.device()); });
  Daemon* sender = &ann;
  if (GetParam().from_a_later_run) {
    // The later run is dialled from now on; Bob's session stays with the
    // first, which never sent him its number and now says nothing more.
    copy_live_folder(theirs->folder, later_ann.home.projects() / theirs->folder.filename());
    later_ann.hub = later_ann.home.load();
    start(later_ann);
    sender = &later_ann;
  }
  auto sending = sender->project();
  watch_teammate(sender->hub, sending, bob.device());
  ASSERT_TRUE(eventually([&] {
    return admission.held_by(ann.device(), mine->id()).first == 1 && mine->first_boot_wakes.get().empty() &&
           mine->connected_teammates.get().contains(ann.device()) &&
           logs.count(ann_online) == (GetParam().from_a_later_run ? 2u : 1u);
  }));
  EXPECT_EQ(mine->peer_boots.get().last.at(ann.device()), sender->hub->boot);
  const std::string reopened = retry_prefix(ann.device(), *mine) + std::string(kTeammateFirstHeard) + "; retrying now";
  const std::string ann_offline = "\"device\":\"" + ann.device() + R"(","event":"teammate","online":false)";
  EXPECT_EQ(logs.count(reopened), GetParam().from_a_later_run ? 1u : 0u);
  EXPECT_EQ(logs.count(ann_offline), GetParam().from_a_later_run ? 1u : 0u);

  // The session Bob holds now brings the sender's next version in.
  ObjectId v = record_version(*sending, *sender->hub, {{"a#develop", photo(1)}}, "edit");
  ASSERT_TRUE(sending->store->flush());
  sending->head_updates.send(v);
  ASSERT_TRUE(eventually([&] { return logs.count(R"("event":"sync","from":"Ann")") >= 1; }));
  EXPECT_EQ(read_head(*mine), v);
  EXPECT_EQ(logs.count(R"("event":"sync","from":"Ann")"), 1u);
  EXPECT_EQ(logs.count(reopened), GetParam().from_a_later_run ? 1u : 0u);
  EXPECT_EQ(logs.count(ann_online), GetParam().from_a_later_run ? 2u : 1u);
}
const FirstNumberCase kFirstNumbers[] = {{"FromTheRunTheSessionReaches", false}, {"FromALaterRun", true}};
INSTANTIATE_TEST_SUITE_P(Runs, FirstNumberFixture, ::testing::ValuesIn(kFirstNumbers),
                         [](const auto& info) { return std::string(info.param.name); });

// A join brings the teammate online once: its watch back brings its first
// run number while the joiner's session to it is up, and that session goes
// on with the history it was sent.
TEST_F(WatchFixture, AJoinBringsTheTeammateOnlineOnce) {
  ann.hub = ann.home.load();
  auto made = create_project_folder(ann.hub, "P", Binding{}, {{"bob", Member{Role::editor, {}}}}, "live");
  ASSERT_TRUE(made) << made.error().long_form();
  const ObjectId v = record_version(**made, *ann.hub, {{"a#develop", photo(1)}}, "edit");
  ASSERT_TRUE((*made)->store->flush());
  bob.hub = bob.home.load();
  start(ann);
  start(bob);
  auto pending = asio::co_spawn(rt.executor(), join_project(bob.hub, (*made)->id().hex(), ann.device(), Binding{}, clock),
                                asio::use_future);
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  auto joined = pending.get();
  ASSERT_TRUE(joined) << joined.error().long_form();
  auto mine = *joined;
  ASSERT_TRUE(eventually([&] {
    return logs.count(R"("event":"sync","from":"Ann")") >= 1 && mine->peer_boots.get().last.contains(ann.device()) &&
           mine->first_boot_wakes.get().empty() && admission.held_by(ann.device(), mine->id()).first == 1;
  }));
  EXPECT_EQ(logs.count(R"("name":"Ann","online":true)"), 1u);
  EXPECT_EQ(logs.count("\"device\":\"" + ann.device() + R"(","event":"teammate","online":false)"), 0u);
  EXPECT_EQ(logs.count(R"("event":"sync","from":"Ann")"), 1u);
  EXPECT_EQ(read_head(*mine), v);
  EXPECT_TRUE(mine->connected_teammates.get().contains(ann.device()));
}

// A device's first run number may also come while this side's watcher holds
// no session: in its pause, or dialling or waiting for the handshake answer
// of a run that has died since (a teammate that just joined has no number
// kept). The watcher starts anew at once instead of waiting that out.
TEST_F(WatchFixture, AFirstRunNumberEndsAPauseAtOnce) {
  share_project("live");
  start(bob);
  auto mine = bob.project();
  watch_teammate(bob.hub, mine, ann.device());  // Ann's daemon is not up yet
  const std::string prefix = retry_prefix(ann.device(), *mine);
  ASSERT_TRUE(eventually([&] { return logs.with(prefix).size() == 1; }));
  ASSERT_TRUE(eventually([&] { return clock.sleepers() >= 1; }));
  start(ann);
  // Ann's watch request brings her first number; no clock moves, so only
  // that number can end Bob's pause.
  watch_teammate(ann.hub, ann.project(), bob.device());
  ASSERT_TRUE(eventually([&] { return logs.count(R"("name":"Ann","online":true)") >= 1; }));
  EXPECT_EQ(logs.with(prefix).size(), 1u) << "the pause ended without another failure";
}

// A restart notice during a session starts the pauses again at 1 s, however
// long they had grown while the teammate was away.
TEST_F(WatchFixture, ARestartNoticeStartsThePausesAgain) {
  share_project("live");
  start(bob);
  auto p = bob.project();
  // Bob knows Ann's run number: her watch back wakes nothing.
  note_teammate_boot(*p, ann.device(), ann.hub->boot);
  watch_teammate(bob.hub, p, ann.device());  // Ann's daemon is not up yet
  const std::string prefix = retry_prefix(ann.device(), *p);
  for (uint64_t pause : {1, 2}) {
    ASSERT_TRUE(eventually([&] { return logs.with(prefix).size() == pause; }));
    ASSERT_TRUE(eventually([&] { return clock.sleepers() >= 1; }));
    if (pause == 2) start(ann);
    clock.advance(pause * 1000);
  }
  ASSERT_TRUE(eventually([&] { return first_number_settled(bob, ann) && first_number_settled(ann, bob); }));
  ASSERT_EQ(logs.with(prefix).size(), 2u);
  auto restarts = p->watch_restarts.with([&](auto& map) { return map.at(ann.device()); });
  ASSERT_TRUE(eventually([&] { return restarts->waiting() == 1; }));
  restarts->wake_waiting();
  ASSERT_TRUE(eventually([&] { return logs.with(prefix).size() == 3; }));
  EXPECT_EQ(logs.with(prefix).back(), prefix + std::string(kTeammateRestarted) + "; retrying in 1 s");
}

// A history larger than one stream reaches a teammate in parts, whether it
// joins the project or is far behind. Between parts its head stays: it moves
// once, to the head the parts lead to.
struct PartsFixture : WatchFixture {
  std::vector<ObjectId> history;

  // Ann's project gets a history of ten versions, served in parts of about a quarter of it.
  SyncServerEnv in_parts() {
    auto p = ann.project();
    for (int i = 0; i < 10; ++i)
      history.push_back(record_version(*p, *ann.hub, {{"a#develop", photo(i)}, {"b" + std::to_string(i) + "#develop", photo(i)}},
                                       "edit"));
    EXPECT_TRUE(p->store->flush());
    auto whole = build_object_stream(*p->store, {}, {history.back()}, {});
    EXPECT_TRUE(whole);
    whole_bytes = whole->compressed.size();
    SyncServerEnv env;
    env.stream_part_bytes = whole->raw / 4;
    return env;
  }
  uint64_t whole_bytes = 0;
  void expect_one_bring_in(const std::shared_ptr<Project>& mine) {
    ASSERT_TRUE(eventually([&] { return read_head(*mine) == history.back(); }));
    ASSERT_TRUE(eventually([&] { return logs.count(R"("event":"sync","from":"Ann")") >= 1; }));
    EXPECT_EQ(logs.count(R"("event":"sync","from":"Ann")"), 1u);
    const std::string line = logs.with(R"("event":"sync","from":"Ann")").back();
    EXPECT_NE(line.find(R"("how":"fast-forward")"), std::string::npos) << line;
    // The push that moved the head was only the last part of the history.
    auto event = parse_json(line.substr(line.find('{')));
    ASSERT_TRUE(event) << line;
    EXPECT_LT(event->get("bytes")->as_u64(), whole_bytes / 2) << line;
    expect_no_session_failed(*mine);
    auto app = read_file(mine->folder / "app.json");
    ASSERT_TRUE(app);
    EXPECT_NE(app->find("b9#develop"), std::string::npos) << *app;
  }
};

TEST_F(PartsFixture, AJoiningTeammateGetsALargeHistoryInParts) {
  ann.hub = ann.home.load();
  auto made = create_project_folder(ann.hub, "P", Binding{}, {{"bob", Member{Role::editor, {}}}}, "live");
  ASSERT_TRUE(made) << made.error().long_form();
  bob.hub = bob.home.load();
  start(ann, in_parts());
  start(bob);
  auto pending = asio::co_spawn(rt.executor(), join_project(bob.hub, (*made)->id().hex(), ann.device(), Binding{}, clock),
                                asio::use_future);
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  auto joined = pending.get();
  ASSERT_TRUE(joined) << joined.error().long_form();
  expect_one_bring_in(*joined);
}

TEST_F(PartsFixture, ATeammateFarBehindGetsALargeHistoryInParts) {
  share_project("live");
  const std::optional<ObjectId> before = read_head(*bob.project());
  start(ann, in_parts());
  start(bob);
  watch_teammate(bob.hub, bob.project(), ann.device());
  expect_one_bring_in(bob.project());
  EXPECT_NE(before, read_head(*bob.project()));
}

// An approval project's history goes in parts too, its signed records with the last one.
TEST_F(PartsFixture, AnApprovalWatcherFarBehindGetsALargeHistoryInParts) {
  share_project("approve");
  auto mine = bob.project();
  const size_t refs_before = mine->sync.ref_ids.get().size();
  SyncServerEnv env = in_parts();
  auto published = publish_own_ref(*ann.hub, *ann.project());
  ASSERT_TRUE(published) << published.error().long_form();
  start(ann, env);
  start(bob);
  watch_teammate(bob.hub, mine, ann.device());
  ASSERT_TRUE(eventually([&] { return mine->sync.ref_ids.get().size() > refs_before; }));
  for (const ObjectId& v : history) EXPECT_TRUE(mine->store->has(v));
  expect_no_session_failed(*mine);
}

// A teammate whose link goes silent: the session ends at the idle time-out.
TEST_F(WatchFixture, ASilentLinkEndsTheSessionAtTheIdleTimeOut) {
  share_project("live");
  start(ann);
  start(bob);
  auto p = bob.project();
  watch_teammate(bob.hub, p, ann.device());
  ASSERT_TRUE(eventually([&] { return logs.count(R"("name":"Ann","online":true)") == 1; }));
  net.set_link(bob.endpoint->id(), ann.endpoint->id(), LinkMode::silent);
  const std::string prefix = retry_prefix(ann.device(), *p);
  ASSERT_TRUE(eventually([&] { return logs.count(prefix) >= 1; }));
  EXPECT_EQ(logs.count("{\"device\":\"" + ann.device() + R"(","event":"teammate","online":false)"), 1u);
}

// A teammate that answers the handshake with a member's certificate and
// then sends the frames it was given, whatever they hold.
struct ScriptedTeammate {
  SigningKey key = testkit::test_key(4);
  std::shared_ptr<PeerEndpoint> endpoint;
  std::shared_ptr<Router> router;

  // Frames go out once this is set.
  std::shared_ptr<std::atomic<bool>> go = std::make_shared<std::atomic<bool>>(true);

  static asio::awaitable<void> serve(std::shared_ptr<PeerConnection> conn, Bytes cert, std::vector<Bytes> frames,
                                     std::shared_ptr<std::atomic<bool>> go) {
    auto stream = co_await conn->accept_bi();
    if (!stream) co_return;
    std::shared_ptr<PeerStream> s = *stream;
    TaskClock& clock = SystemTaskClock::instance();
    for (int i = 0; i < 3; ++i) {  // certificate and project, then (after the answer) the watch request
      if (i == 2 && !(co_await write_frame(*s, cert))) co_return;
      if (!(co_await read_frame(s, clock, kHandshakeFramePayload))) co_return;
    }
    asio::steady_timer tick(co_await asio::this_coro::executor);
    while (!go->load()) {
      tick.expires_after(std::chrono::milliseconds(5));
      co_await tick.async_wait(asio::use_awaitable);
    }
    for (const auto& f : frames)
      if (!(co_await write_frame(*s, f))) co_return;
    co_await conn->closed();
  }
  void start(MemoryNetwork& net, const SignedClaim& cert, std::vector<Bytes> frames) {
    endpoint = net.bind(secret_of(key), {std::string(kSyncAlpn)});
    router = Router::create(endpoint);
    Bytes cert_bytes = write_signed_claim(cert);
    router->accept(std::string(kSyncAlpn),
                   make_handler([cert_bytes, frames, g = go](std::shared_ptr<PeerConnection> conn) {
                     return serve(std::move(conn), cert_bytes, frames, g);
                   }));
    router->spawn();
  }
  ~ScriptedTeammate() {
    if (router) router->shutdown();
  }
};

struct PushFixture : WatchFixture {
  ScriptedTeammate teammate;
  std::shared_ptr<Project> p;

  void SetUp() override {
    share_project("live");
    start(bob);
    p = bob.project();
  }
  // A push as the serving side builds it: the header, then the stream of what `have` lacks of `head`.
  std::pair<Bytes, Bytes> push(const std::optional<ObjectId>& have, const ObjectId& head, bool carry = true) {
    std::vector<ObjectId> haves;
    if (have) haves.push_back(*have);
    std::vector<ObjectId> wants;
    if (carry) wants.push_back(head);
    auto stream = build_object_stream(*ann.project()->store, haves, wants, {});
    EXPECT_TRUE(stream) << stream.error().long_form();
    Json header(JsonObject{{"head", Json(head.hex())}, {"ms", Json(uint64_t{5})}, {"raw", Json(stream->raw)}});
    return {write_json(header), stream->compressed};
  }
  void watch(std::vector<Bytes> frames) {
    const SignedClaim cert = ann.home.issuer.issue(teammate.key.public_key(), {});  // Ann's account
    teammate.start(net, cert, std::move(frames));
    watch_teammate(bob.hub, p, teammate.key.public_key().hex());
  }
  std::string line_prefix() const {
    return retry_prefix(teammate.key.public_key().hex(), *p);
  }
};

TEST_F(PushFixture, AHeaderWithoutAHeadIsPassedOver) {
  const std::optional<ObjectId> before = read_head(*p);
  const ObjectId v = ann_records(4);
  auto [header, stream] = push(before, v);
  Json headless(JsonObject{{"ms", Json(uint64_t{1})}, {"raw", Json(uint64_t{0})}});
  watch({write_json(headless), Bytes{}, header, stream});
  ASSERT_TRUE(eventually([&] { return read_head(*p) == v; }));
  EXPECT_EQ(logs.count(line_prefix()), 0u);
}

TEST_F(PushFixture, AHeaderThatIsNotJsonEndsTheSession) {
  const std::optional<ObjectId> before = read_head(*p);
  watch({Bytes("not json"), Bytes{}});
  ASSERT_TRUE(eventually([&] { return logs.count(line_prefix()) == 1; }));
  EXPECT_TRUE(logs.with(line_prefix()).back().ends_with("; retrying in 1 s"));
  EXPECT_EQ(read_head(*p), before);
}

// A version stored on this device but never checked (left by an earlier
// push that failed) cannot become the head through a push that does not carry it.
TEST_F(PushFixture, AHeadThatWasNeverCheckedMovesNothing) {
  const std::optional<ObjectId> before = read_head(*p);
  const ObjectId v = ann_records(6);
  // Stored with its tree: only the check is missing.
  auto full = push(before, v);
  const uint64_t raw = parse_json(full.first)->get("raw")->as_u64();
  ASSERT_TRUE(read_object_stream(*p->store, full.second, raw));
  ASSERT_TRUE(p->store->flush());
  auto [header, stream] = push(before, v, /*carry=*/false);
  watch({header, stream});
  ASSERT_TRUE(eventually([&] { return logs.count(line_prefix()) == 1; }));
  EXPECT_NE(logs.with(line_prefix()).back().find("has not passed the version check"), std::string::npos)
      << logs.with(line_prefix()).back();
  EXPECT_EQ(read_head(*p), before);
}

// A version's bytes with white space before them read as the same version
// but are another object, which the push's version check never saw: it
// cannot become the head.
TEST_F(PushFixture, AVersionWithLeadingWhiteSpaceMovesNothing) {
  const std::optional<ObjectId> before = read_head(*p);
  const ObjectId v = ann_records(8);
  auto bytes = ann.project()->store->get(v);
  ASSERT_TRUE(bytes);
  const Bytes twin = " " + *bytes;
  const ObjectId twin_id = hash_bytes(twin);
  std::vector<ObjectId> haves;
  if (before) haves.push_back(*before);
  auto stream = build_object_stream(*ann.project()->store, haves, {v}, {twin});
  ASSERT_TRUE(stream) << stream.error().long_form();
  Json header(JsonObject{{"head", Json(twin_id.hex())}, {"ms", Json(uint64_t{5})}, {"raw", Json(stream->raw)}});
  watch({write_json(header), stream->compressed});
  ASSERT_TRUE(eventually([&] { return logs.count(line_prefix()) == 1; }));
  EXPECT_NE(logs.with(line_prefix()).back().find("has not passed the version check"), std::string::npos)
      << logs.with(line_prefix()).back();
  EXPECT_EQ(read_head(*p), before);
  EXPECT_TRUE(p->store->has(twin_id));
  EXPECT_TRUE(p->sync.checked_versions.get().contains(v));
}

// Pushes that came while the one before them was brought in are stored and
// checked in order, but only the newest head is brought in: the app and the
// head never go through the older ones.
struct NewestPushFixture : PushFixture {
  std::atomic<size_t> read{0};
  void SetUp() override {
    share_project("live");
    WatchEnv env;
    env.pushes_waiting = [this](size_t) { ++read; };
    start_daemon(bob, rt, net, clock, admission, {}, std::move(env));
    p = bob.project();
  }
};

TEST_F(NewestPushFixture, OnlyTheNewestOfThePushesThatWaitedIsBroughtIn) {
  const std::optional<ObjectId> before = read_head(*p);
  const ObjectId v1 = ann_records(3), v2 = ann_records(4), v3 = ann_records(5);
  auto [h1, s1] = push(before, v1);
  auto [h2, s2] = push(v1, v2);
  auto [h3, s3] = push(v2, v3);
  // The work lock held: the first push waits for it, the others behind it.
  std::optional<AsyncLockGuard> held = p->work_lock.try_lock();
  ASSERT_TRUE(held);
  watch({h1, s1, h2, s2, h3, s3});
  ASSERT_TRUE(eventually([&] { return read == 3 && p->work_lock.waiting() == 1; }));
  held.reset();
  ASSERT_TRUE(eventually([&] { return read_head(*p) == v3; }));
  EXPECT_TRUE(p->store->has(v2));
  EXPECT_TRUE(p->sync.checked_versions.get().contains(v2));
  const std::string sync = R"("event":"sync")";
  EXPECT_TRUE(eventually([&] { return logs.count(R"("head":")" + v3.hex()) >= 1; }));
  EXPECT_EQ(logs.count(R"("head":")" + v2.hex()), 0u) << "the older head was brought in";
  EXPECT_LE(logs.count(sync), 2u);
  EXPECT_EQ(logs.count(line_prefix()), 0u);
}

// A session that held for more than a minute starts the pauses again at 1 s.
TEST_F(WatchFixture, ALongSessionStartsThePausesAgain) {
  share_project("live");
  start(bob);
  auto p = bob.project();
  // Bob has heard Ann's run number before: her watch back wakes nothing, so
  // only the session's length can bring the pause back from 4 s.
  note_teammate_boot(*p, ann.device(), ann.hub->boot);
  watch_teammate(bob.hub, p, ann.device());  // Ann's daemon is not up yet
  const std::string prefix = retry_prefix(ann.device(), *p);
  for (uint64_t pause : {1, 2}) {
    ASSERT_TRUE(eventually([&] { return logs.with(prefix).size() == pause; }));
    EXPECT_TRUE(logs.with(prefix).back().ends_with("; retrying in " + std::to_string(pause) + " s"));
    ASSERT_TRUE(eventually([&] { return clock.sleepers() >= 1; }));
    if (pause == 2) start(ann);
    clock.advance(pause * 1000);
  }
  // Both watches are online and done with their handshakes, whose time
  // limits the minute below would pass.
  ASSERT_TRUE(eventually([&] { return first_number_settled(bob, ann) && first_number_settled(ann, bob); }));
  ASSERT_EQ(logs.with(prefix).size(), 2u);
  clock.advance(61 * 1000);
  net.set_link(bob.endpoint->id(), ann.endpoint->id(), LinkMode::silent);
  ASSERT_TRUE(eventually([&] { return logs.with(prefix).size() == 3; }));
  EXPECT_TRUE(logs.with(prefix).back().ends_with("; retrying in 1 s")) << logs.with(prefix).back();
}

// The watcher asks again whether the teammate is a member before it brings
// a push in: one removed after the handshake brings nothing more in.
TEST_F(WatchFixture, ATeammateRemovedDuringTheSessionBringsNothingIn) {
  ann.hub = ann.home.load();
  auto made = create_project_folder(ann.hub, "P", Binding{},
                                    {{"bob", Member{Role::editor, {}}}, {"carl", Member{Role::editor, {}}}}, "approve");
  ASSERT_TRUE(made) << made.error().long_form();
  fs::create_directories(bob.home.projects() / (*made)->folder.filename());
  fs::copy((*made)->folder, bob.home.projects() / (*made)->folder.filename(), fs::copy_options::recursive);
  bob.hub = bob.home.load();
  start(bob);
  auto p = bob.project();

  ScriptedTeammate carl;
  carl.go->store(false);
  const SignedClaim cert = ann.home.issuer.issue(carl.key.public_key(), {.account = "carl", .name = "Carl"});
  Json header(JsonObject{{"head", Json(nullptr)}, {"raw", Json(uint64_t{0})}});
  carl.start(net, cert, {write_json(header), Bytes{}});
  watch_teammate(bob.hub, p, carl.key.public_key().hex());
  ASSERT_TRUE(eventually([&] { return logs.count(R"("name":"Carl","online":true)") == 1; }));

  // The owner removes Carl; the entry reaches Bob's daemon.
  auto heads = members_log_heads(*p->store, p->sync.member_ids.get());
  auto removal = sign_member_entry(*p->store, p->info, heads, MemberOpRemove{"carl"}, *ann.hub->identity.certificate(),
                                   ann.hub->identity.key);
  ASSERT_TRUE(removal) << removal.error().long_form();
  ASSERT_TRUE(p->store->flush());
  ASSERT_TRUE(save_refs_and_members(*p, {}, {*removal}));
  const size_t refs = p->sync.ref_ids.get().size();
  // The session followed main once as it began, before Carl was online.
  const uint64_t followed = bob.review->follow_main.load();
  carl.go->store(true);
  const std::string line = retry_prefix(carl.key.public_key().hex(), *p) +
                           "Carl is not a member of this project; retrying in 1 s";
  ASSERT_TRUE(eventually([&] { return logs.count(line) == 1; }));
  EXPECT_EQ(p->sync.ref_ids.get().size(), refs);
  EXPECT_EQ(bob.review->follow_main.load(), followed);
}

// A push's records are chosen before its teammate's membership is asked,
// so a removal signed once the verdict is in (here by the owner, at once)
// reaches the removed member neither itself nor with what was signed after
// it: the push goes as it was chosen, and the next finds him removed.
TEST_F(WatchFixture, AMemberRemovedOnceAPushIsAdmittedGetsNothingSignedSince) {
  share_project("approve");
  auto theirs = ann.project();
  auto mine = bob.project();
  // Main gets a first update, which Bob's copy lacks: the first push.
  record_version(*theirs, *ann.hub, {{"a#develop", photo(0)}}, "first");
  ASSERT_TRUE(theirs->store->flush());
  auto published = publish_own_ref(*ann.hub, *theirs);
  ASSERT_TRUE(published && *published);
  std::atomic<bool> armed{false}, removed{false};
  std::set<ObjectId> refs_before, members_before;
  std::optional<Result<size_t>> signed_removal;
  SyncServerEnv env;
  env.push_admitted = [&] {
    if (!armed.exchange(false)) return;
    refs_before = theirs->sync.ref_ids.get();
    members_before = theirs->sync.member_ids.get();
    signed_removal = sign_member_changes({MemberOpRemove{"bob"}}, *ann.hub, *theirs);
    removed = true;
  };
  theirs->watched.with([&](auto& set) { set.insert(bob.device()); });  // no watch back
  start(ann, env);
  start(bob);
  watch_teammate(bob.hub, mine, ann.device());
  const std::set<ObjectId> first = theirs->sync.ref_ids.get();
  ASSERT_NE(mine->sync.ref_ids.get(), first);
  ASSERT_TRUE(eventually([&] { return mine->sync.ref_ids.get() == first; }));

  // Ann's edit goes onto main; its push is admitted, and then Bob is removed.
  armed = true;
  const ObjectId v = record_version(*theirs, *ann.hub, {{"a#develop", photo(1)}}, "edit");
  ASSERT_TRUE(theirs->store->flush());
  published = publish_own_ref(*ann.hub, *theirs);
  ASSERT_TRUE(published && *published);
  const std::set<ObjectId> edited = theirs->sync.ref_ids.get();
  theirs->head_updates.send(v);
  ASSERT_TRUE(eventually([&] { return removed.load(); }));
  ASSERT_TRUE(signed_removal);
  ASSERT_TRUE(*signed_removal) << signed_removal->error().long_form();
  ASSERT_TRUE(eventually([&] { return mine->sync.ref_ids.get() == edited; })) << "the push went as it was chosen";
  theirs->head_updates.send(v);
  ASSERT_TRUE(eventually([&] { return logs.count("connection ended: Bob is not a member of this project") == 1; }));

  const std::set<ObjectId> refs_now = theirs->sync.ref_ids.get();
  const std::set<ObjectId> members_now = theirs->sync.member_ids.get();
  ASSERT_GT(members_now.size(), members_before.size());
  ASSERT_GT(refs_now.size(), refs_before.size()) << "main signed again after the removal";
  for (const ObjectId& id : members_now) {
    if (!members_before.contains(id)) {
      EXPECT_FALSE(mine->store->has(id)) << id.hex();
    }
  }
  for (const ObjectId& id : refs_now) {
    if (!refs_before.contains(id)) {
      EXPECT_FALSE(mine->store->has(id)) << id.hex();
    }
  }
  EXPECT_EQ(mine->sync.ref_ids.get(), edited);
  theirs->watched.with([&](auto& set) { set.erase(bob.device()); });
}

}  // namespace
