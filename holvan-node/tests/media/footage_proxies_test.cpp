// Footage proxies kept in place for a Cadra project, with the stand-in Cadra
// window and tool as real processes and Bob, a teammate online over the
// memory network: three footage of which the second cannot be sent (the
// events, the files, cadra.json with a change made meanwhile kept, the
// proxies attached in the window, busy); names learnt once; proxies made
// ahead when the window plays every footage from its original; the worker's
// cadence on a manual clock and its end.
#include <gtest/gtest.h>

#include "media/scoped_env.hpp"

#include <cstdlib>
#include <mutex>

#include "apps/app_tasks.hpp"
#include "apps/cadra/cadra_footage.hpp"
#include "apps/cadra/cadra_node.hpp"
#include "apps/create_project.hpp"
#include "blobs/blob_protocol.hpp"
#include "log_lines.hpp"
#include "media/footage_elsewhere.hpp"
#include "media/footage_proxies.hpp"
#include "media/media_files.hpp"
#include "media/media_world.hpp"
#include "node/project_folder.hpp"
#include "sync/daemon_mesh.hpp"

using namespace holvan;
using holvan::testing::ScopedEnv;
using namespace holvan::cadra_test;
using namespace holvan::nodetest;
using holvan::testing::eventually;
using namespace std::chrono_literals;

namespace {

// The "media" events sent since the last call.
std::vector<Json> media_events(BroadcastReceiver<Json>& rx) {
  std::vector<Json> out;
  for (Received<Json> r = rx.try_recv(); r.kind == Received<Json>::Kind::value; r = rx.try_recv())
    if (const Json* e = r.value->get("event"); e && *e == Json("media")) out.push_back(*r.value);
  return out;
}

std::vector<std::string> texts(const std::vector<Json>& values) {
  std::vector<std::string> out;
  for (const Json& v : values) out.push_back(write_json(v));
  return out;
}

// The window's media item of a footage (null when there is none).
// The window's media entry of `item`, inside `state` (none: null), so a
// field's pointer lives as long as `state`.
const Json& window_item(const Json& state, uint64_t item) {
  static const Json none;
  for (const Json& m : state.get("media")->as_array())
    if (m.get("item")->as_u64() == item) return m;
  return none;
}

// Bob's daemon on the memory network: the project's folder, his blob store
// and his answers to "media" questions, each recorded as "role hash".
struct Bob {
  Daemon daemon{2, {.account = "bob", .name = "Bob"}};
  std::shared_ptr<BlobStore> store;
  using Answer = std::function<Json(const std::string& role, const std::string& hash)>;
  Answer answer;
  std::mutex mu;
  std::vector<std::string> asked;

  std::vector<std::string> questions() {
    std::lock_guard lock(mu);
    return asked;
  }
};

// A Cadra project whose window lists three footage that are not on this
// computer, each used by a clip and known by name in cadra.json; media started.
struct ProxiesWorld {
  Runtime rt{2, 2};
  CadraNode node;
  ManualTaskClock clock{7'000'000};
  ManualTaskClock server_clock;
  MemoryNetwork net{rt.executor()};
  PeerAdmission admission;
  Bob bob;
  std::shared_ptr<PeerEndpoint> mine;
  std::shared_ptr<MediaService> media;
  BroadcastReceiver<Json> events = node.hub->node_events.subscribe();

  // In ascending order of their hashes: the order a pass walks them.
  struct Footage {
    std::string bytes, hash, name;
    uint64_t item = 0;
  };
  std::vector<Footage> footage;

  ProxiesWorld() {
    for (const char* bytes : {"the first take's bytes", "the second take's bytes", "the third take's bytes"})
      footage.push_back(Footage{bytes, hash_bytes(std::string_view(bytes)).hex(), "", 0});
    std::sort(footage.begin(), footage.end(), [](const Footage& a, const Footage& b) { return a.hash < b.hash; });
    for (size_t i = 0; i < footage.size(); ++i) footage[i].name = "take" + std::to_string(i + 1) + ".mov";
    AppTaskParts parts;
    parts.clock = &clock;
    install_app_tasks(*node.hub, rt.executor(), rt.blocking_pool(), std::move(parts));
  }

  void set_up() {
    ASSERT_TRUE(node.project);
    for (Footage& f : footage) {
      const Json added = node.window->ask(Json(JsonObject{{"name", f.name},
                                                          {"op", "add_media"},
                                                          {"path", "/teammate/" + f.name},
                                                          {"size", f.bytes.size()}}));
      f.item = added.get("item")->as_u64();
      node.window->add_clip(node.sequence,
                            Json(JsonObject{{"edit", JsonObject{{"cut", Json::Array{Json(0), Json(8), Json(0)}},
                                                                {"item", f.item}}}}));
    }
    ASSERT_TRUE(update_cadra_state(*node.project, [&](CadraState& s) -> Result<> {
      for (const Footage& f : footage) s.media[f.hash] = CadraMedia{f.name, f.bytes.size(), {}, {}, {}};
      return {};
    }));
    auto recorded = node.record();
    ASSERT_TRUE(recorded) << recorded.error().long_form();
    auto listed = list_footage(*node.project);
    ASSERT_TRUE(listed) << listed.error().long_form();
    ASSERT_EQ(listed->size(), footage.size()) << "every clip names its footage";
    auto started = start_media(node.home.home());
    ASSERT_TRUE(started) << started.error().long_form();
    media = *started;
    node.hub->media.set(media);
    start_bob();
  }

  void start_bob() {
    const fs::path to = bob.daemon.home.projects() / node.project->folder.filename();
    fs::create_directories(to);
    fs::copy(node.project->folder, to, fs::copy_options::recursive);
    bob.daemon.hub = bob.daemon.home.load();
    auto store = open_blob_store(bob.daemon.home.home() / "media" / "store");
    ASSERT_TRUE(store) << store.error().long_form();
    bob.store = *store;
    bob.daemon.endpoint = net.bind(secret_of(bob.daemon.home.key), {std::string(kSyncAlpn), std::string(kBlobAlpn)});
    bob.daemon.hub->endpoint.set(bob.daemon.endpoint);
    SyncServerEnv env;
    env.clock = &server_clock;
    env.admission = &admission;
    Bob* b = &bob;
    env.serve_media = [b](std::shared_ptr<Hub>, std::shared_ptr<Project>, Json request) -> Task<Json> {
      const std::string role = request.get("role")->as_string();
      const std::string hash = request.get("hash")->as_string();
      {
        std::lock_guard lock(b->mu);
        b->asked.push_back(role + " " + hash);
      }
      co_return b->answer ? b->answer(role, hash) : Json(JsonObject{{"error", "nothing here"}});
    };
    auto provider = make_provider_event_channel(rt.executor());
    asio::co_spawn(rt.executor(), allow_every_blob(provider.receiver), asio::detached);
    bob.daemon.router = Router::create(bob.daemon.endpoint);
    bob.daemon.router->accept(std::string(kSyncAlpn), sync_protocol_handler(bob.daemon.hub, env));
    bob.daemon.router->accept(std::string(kBlobAlpn), make_blob_protocol_handler(bob.store, provider.sender));
    bob.daemon.router->spawn();

    mine = net.bind(secret_of(node.home.key), {});
    node.hub->endpoint.set(mine);
    node.project->connected_teammates.with([&](auto& m) { m[bob.daemon.device()] = "Bob"; });
  }

  ~ProxiesWorld() {
    if (mine) mine->shutdown();
    EXPECT_TRUE(end_watchers({&bob.daemon}, server_clock));
  }

  static Task<> allow_every_blob(std::shared_ptr<ProviderEventReceiver> rx) {
    for (;;) {
      auto ev = co_await rx->next();
      if (!ev) break;
      if (auto* c = std::get_if<BlobClientConnected>(&*ev)) c->reply.allow();
      else if (auto* g = std::get_if<BlobGetRequestReceived>(&*ev)) g->reply.allow();
    }
  }

  // Bob's store holds `bytes` as a proxy; its offer under `name`.
  Json hold_proxy(const std::string& bytes, const std::string& name) {
    auto added = bob.store->add_bytes(bytes);
    EXPECT_TRUE(added) << added.error().long_form();
    return offer_to_value(Offer{added->hash.hex(), bytes.size(), name});
  }

  Result<ProxiesPass> pass() {
    return mediatest::finish(rt, fetch_footage_proxies(node.hub, node.project), "a proxies pass");
  }
  std::string id() const { return node.project->id().hex(); }
  fs::path previews() const { return media->media_dir / "previews" / id().substr(0, 8); }
};

// The second footage comes from nobody, for each way a teammate can fail to
// send it; the first and third arrive, are recorded and attached, and what
// another writer put in cadra.json meanwhile stays.
TEST(FootageProxies, TheSecondFootageSentByNobodyIsSkippedAndTheOthersArriveAndAreAttached) {
  struct Case {
    const char* name;
    std::function<Json(ProxiesWorld&)> second;  // Bob's answer for the second footage
    std::string line;                           // how his attempt's log line begins
  } cases[] = {
      {"an error answer", [](ProxiesWorld&) { return Json(JsonObject{{"error", "no proxy of this footage on this computer"}}); },
       "[holvand] media: {BOB} has no proxy of {H2}: no proxy of this footage on this computer"},
      {"an answer that is no offer", [](ProxiesWorld&) { return Json(JsonObject{{"size", 12}}); },
       "[holvand] media: {BOB} has no proxy of {H2}: "},
      {"an offer of a blob he does not hold",
       [](ProxiesWorld&) { return offer_to_value(Offer{std::string(64, 'e'), 10, "take2.mov"}); },
       "[holvand] media: proxy from {BOB}: that teammate does not have this file ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines;
    ProxiesWorld w;
    ASSERT_NO_FATAL_FAILURE(w.set_up());
    // 15,000 and 10,000 bytes: 0.02 MB moved, then 0.03 (2.5 rounded away from zero).
    const std::string first_bytes(15'000, '1'), third_bytes(10'000, '3');
    const Json first = w.hold_proxy(first_bytes, "take1.mov");
    const Json third = w.hold_proxy(third_bytes, "take3.mov");
    const Json second = c.second(w);
    const std::string other(64, 'a');
    uint64_t block_meanwhile = 0;
    Project* project = w.node.project.get();
    w.bob.answer = [&](const std::string& role, const std::string& hash) -> Json {
      if (role != "preview") return Json(JsonObject{{"error", "not asked for here"}});
      if (hash == w.footage[0].hash) return first;
      if (hash == w.footage[1].hash) return second;
      // Another writer of cadra.json while the pass runs.
      EXPECT_TRUE(update_cadra_state(*project, [&](CadraState& s) -> Result<> {
        block_meanwhile = s.block_n + 50;
        s.block_n = block_meanwhile;
        s.media[other] = CadraMedia{"other.mov", 3, {}, {}, "/elsewhere/other.mov"};
        return {};
      }));
      return third;
    };

    auto done = w.pass();
    ASSERT_TRUE(done) << done.error().long_form();
    EXPECT_TRUE(done->busy) << "a footage was skipped";
    EXPECT_EQ(done->window_waiting, 0u);

    const fs::path first_file = w.previews() / "take1_proxy.mp4";
    const fs::path third_file = w.previews() / "take3_proxy.mp4";
    EXPECT_EQ(read_file(first_file).value_or(""), first_bytes);
    EXPECT_EQ(read_file(third_file).value_or(""), third_bytes);
    const std::map<std::string, std::string> values{{"P", w.id()}};
    EXPECT_EQ(texts(media_events(w.events)),
              (std::vector<std::string>{
                  mediatest::filled(R"({"event":"media","files_ready":0,"files_waiting":3,"project":"{P}"})", values),
                  mediatest::filled(R"({"applied":1,"event":"media","file":"take1.mov","files_ready":1,"files_waiting":2,"mb_done":0.02,"ms":0,"project":"{P}"})", values),
                  mediatest::filled(R"({"applied":1,"event":"media","file":"take3.mov","files_ready":2,"files_waiting":0,"mb_done":0.03,"ms":0,"project":"{P}"})", values),
              }));

    const CadraState state = read_cadra_state(*w.node.project);
    EXPECT_EQ(state.media.at(w.footage[0].hash),
              (CadraMedia{"take1.mov", w.footage[0].bytes.size(), first_file.string(), first.get("hash")->as_string(), {}}));
    EXPECT_EQ(state.media.at(w.footage[1].hash),
              (CadraMedia{"take2.mov", w.footage[1].bytes.size(), {}, {}, {}}));
    EXPECT_EQ(state.media.at(w.footage[2].hash),
              (CadraMedia{"take3.mov", w.footage[2].bytes.size(), third_file.string(), third.get("hash")->as_string(), {}}));
    EXPECT_EQ(state.block_n, block_meanwhile) << "the other writer's block stays";
    EXPECT_EQ(state.media.at(other).original, "/elsewhere/other.mov") << "the other writer's entry stays";

    const Json window = w.node.state();
    const Json* attached_first = window_item(window, w.footage[0].item).get("proxy");
    const Json* attached_second = window_item(window, w.footage[1].item).get("proxy");
    const Json* attached_third = window_item(window, w.footage[2].item).get("proxy");
    ASSERT_TRUE(attached_first && attached_third) << write_json(window);
    EXPECT_EQ(*attached_first, Json(first_file.string()));
    EXPECT_EQ(attached_second, nullptr);
    EXPECT_EQ(*attached_third, Json(third_file.string()));

    const std::string bob8 = w.bob.daemon.device().substr(0, 8);
    const std::string line = mediatest::filled(c.line, {{"H2", w.footage[1].hash.substr(0, 8)}, {"BOB", bob8}});
    const std::vector<std::string> logged = lines.with("[holvand] media: ");
    ASSERT_EQ(logged.size(), 1u) << lines.dump();
    EXPECT_TRUE(logged[0].starts_with(line)) << logged[0];
    // Only what is waiting is asked for, once each, over one session.
    EXPECT_EQ(w.bob.questions(), (std::vector<std::string>{"preview " + w.footage[0].hash,
                                                           "preview " + w.footage[1].hash,
                                                           "preview " + w.footage[2].hash}));
  }
}

// A name is learnt from the first teammate that answers "info" with an
// offer, written with the footage's size, and never asked again; a footage
// nobody names is asked again in the next pass. Refusals are not logged.
TEST(FootageProxies, NamesAreAskedOnceAndKeptWithoutRollingBackTheFile) {
  Lines lines;
  ProxiesWorld w;
  ASSERT_NO_FATAL_FAILURE(w.set_up());
  // Recorded by name; the names are then forgotten, as on a computer that
  // never knew them.
  ASSERT_TRUE(update_cadra_state(*w.node.project, [&](CadraState& s) -> Result<> {
    for (auto& [hash, entry] : s.media) entry = CadraMedia{};
    s.block_n = 9;
    return {};
  }));
  w.bob.answer = [&](const std::string& role, const std::string& hash) -> Json {
    if (role == "info" && hash == w.footage[0].hash) return offer_to_value(Offer{hash, 1, "alpha.mov"});
    if (role == "info" && hash == w.footage[2].hash) return Json(JsonObject{{"name", "no offer"}});
    if (role == "info") return Json(JsonObject{{"error", "this computer does not know that footage's name"}});
    return Json(JsonObject{{"error", "no proxy here"}});
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto done = w.pass();
    ASSERT_TRUE(done) << done.error().long_form();
    EXPECT_TRUE(done->busy);
  }
  const CadraState state = read_cadra_state(*w.node.project);
  EXPECT_EQ(state.block_n, 9u);
  EXPECT_EQ(state.media.at(w.footage[0].hash), (CadraMedia{"alpha.mov", w.footage[0].bytes.size(), {}, {}, {}}));
  for (size_t i : {1u, 2u}) EXPECT_EQ(state.media.at(w.footage[i].hash).name, "") << i;
  const std::vector<std::string> asked = w.bob.questions();
  auto times = [&](const std::string& role, size_t i) {
    return std::count(asked.begin(), asked.end(), role + " " + w.footage[i].hash);
  };
  EXPECT_EQ(times("info", 0), 1) << "a known name is not asked again";
  EXPECT_EQ(times("info", 1), 2);
  EXPECT_EQ(times("info", 2), 2);
  for (size_t i : {0u, 1u, 2u}) EXPECT_EQ(times("preview", i), 2) << i;
  EXPECT_EQ(lines.count(" has no proxy of "), 6u) << lines.dump();
  EXPECT_EQ(lines.count(": no proxy here"), 6u) << lines.dump();
  EXPECT_EQ(lines.count("alpha.mov"), 0u) << "names are not logged: " << lines.dump();
  EXPECT_EQ(lines.count("know that footage's name"), 0u) << "refused names are not logged: " << lines.dump();
}

// A window that plays its one footage from the original here: nothing is
// asked or waiting, and a proxy is made ahead for the teammates once, unless
// making ahead is off or fails (then once logged and off for the run).
TEST(FootageProxies, ProxiesAreMadeAheadOnceWhenTheWindowPlaysEveryOriginal) {
  struct Case {
    const char* name;
    const char* faults;      // the tool's, or none
    bool ahead_off;          // making ahead was already given up
    size_t jobs;             // proxy jobs over both passes
    bool indexed;
    size_t lines;            // "proxies are not made ahead on this device: "
  } cases[] = {
      {"made", nullptr, false, 1, true, 0},
      {"given up before", nullptr, true, 0, false, 0},
      {"the job fails", R"({"proxy_output":"none"})", false, 1, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines;
    // 3,996 bytes: the stand-in tool's proxy is a quarter of them.
    mediatest::MediaWorld w{mediatest::Kind::cadra, std::string(3996, 'f')};
    ASSERT_TRUE(w.project);
    FakeCadraTool tool{w.dir / "tool"};
    ScopedEnv cli{"HOLVAN_CADRA_CLI", FAKE_CADRA_PATH};
    tool.set_env();
    std::optional<ScopedEnv> faults;
    if (c.faults) faults.emplace("FAKE_CADRA_FAULTS", c.faults);
    ASSERT_NO_FATAL_FAILURE(w.start_media_service());
    w.media->no_previews_ahead = c.ahead_off;
    BroadcastReceiver<Json> events = w.hub->node_events.subscribe();
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      auto done = mediatest::finish(w.rt, fetch_footage_proxies(w.hub, w.project), "a proxies pass");
      ASSERT_TRUE(done) << done.error().long_form();
      EXPECT_FALSE(done->busy);
    }
    EXPECT_EQ(count_of(tool.sent(), "media.createProxies"), c.jobs);
    EXPECT_EQ(find_media_entry(*w.media, w.hash).has_value(), c.indexed);
    EXPECT_EQ(w.media->no_previews_ahead.load(), c.ahead_off || c.lines > 0);
    EXPECT_EQ(lines.count("[holvand] media: proxies are not made ahead on this device: "), c.lines) << lines.dump();
    EXPECT_EQ(media_events(events), std::vector<Json>{}) << "nothing was waiting";
  }
}

// Without a teammate in the project nothing is made ahead.
TEST(FootageProxies, NothingIsMadeAheadWithoutTeammates) {
  mediatest::MediaWorld w{mediatest::Kind::cadra, std::string(3996, 'f')};
  ASSERT_TRUE(w.project);
  // The same window, in a project of its own with no other member.
  auto alone = create_project_folder(w.hub, "Alone", clone_binding(*w.project), {}, "live");
  ASSERT_TRUE(alone) << alone.error().long_form();
  FakeCadraTool tool{w.dir / "tool"};
  ScopedEnv cli{"HOLVAN_CADRA_CLI", FAKE_CADRA_PATH};
  tool.set_env();
  ASSERT_NO_FATAL_FAILURE(w.start_media_service());
  auto done = mediatest::finish(w.rt, fetch_footage_proxies(w.hub, *alone), "a proxies pass");
  ASSERT_TRUE(done) << done.error().long_form();
  EXPECT_EQ(count_of(tool.sent(), "media.createProxies"), 0u);
  EXPECT_FALSE(w.media->no_previews_ahead.load());
}

// The worker on the run's manual clock, with nobody online.
struct WorkerRun {
  Runtime rt{2, 2};
  CadraNode node;
  ManualTaskClock clock{5'000'000};
  std::shared_ptr<MediaService> media;
  BroadcastReceiver<Json> events = node.hub->node_events.subscribe();
  std::vector<Json> seen;

  WorkerRun() {
    AppTaskParts parts;
    parts.clock = &clock;
    install_app_tasks(*node.hub, rt.executor(), rt.blocking_pool(), std::move(parts));
  }
  // Media started, and a footage waiting or none.
  void set_up(bool waiting) {
    ASSERT_TRUE(node.project);
    if (waiting) {
      ASSERT_NE(footage_elsewhere(node, "take1.mov", "take1.mov", "12345678", media), 0u);
      return;
    }
    ASSERT_TRUE(node.record());
    auto started = start_media(node.home.home());
    ASSERT_TRUE(started) << started.error().long_form();
    media = *started;
    node.hub->media.set(media);
  }
  size_t events_with(std::string_view key) {
    for (Json& e : media_events(events)) seen.push_back(std::move(e));
    return size_t(std::count_if(seen.begin(), seen.end(), [&](const Json& e) { return e.get(key) != nullptr; }));
  }
  // The worker is parked on the clock, and nothing else is.
  bool parked() const { return clock.sleepers() == 1; }
  ~WorkerRun() {
    // Ends the worker, so that it does not outlive the node.
    if (node.project) node.project->left = true;
    eventually(
        [&] {
          clock.advance(kProxiesIdleMs);
          return node.project->head_updates.receiver_count() == 0;
        },
        30s);
  }
};

// Passes come 2 s apart while work is left, 6 s apart when idle, and 4 s +
// 2 s after a failure; a new head brings one at once. Between passes the
// worker holds neither the hub nor the project.
TEST(FootageProxyWorker, ItsCadenceFollowsWhatThePassLeft) {
  enum class Kind { idle, busy, failing };
  struct Case {
    const char* name;
    Kind kind;
    std::vector<uint64_t> gap;  // the waits from one pass to the next
  } cases[] = {
      {"idle", Kind::idle, {kProxiesIdleMs}},
      {"a footage nobody sends", Kind::busy, {kProxiesBusyMs}},
      {"the window not running", Kind::failing, {kProxiesFailedMs, kProxiesBusyMs}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerRun r;
    ASSERT_NO_FATAL_FAILURE(r.set_up(c.kind == Kind::busy));
    if (c.kind == Kind::failing) r.node.window->stop();
    // A pass shows as: the window read again, a footage waiting, or the failure.
    auto passes = [&]() -> size_t {
      switch (c.kind) {
        case Kind::idle: return count_of(r.node.sent(), "holvan.items");
        case Kind::busy: return r.events_with("files_waiting");
        case Kind::failing: return r.events_with("error");
      }
      return 0;
    };
    const long hub_holders = r.node.hub.use_count();
    const long project_holders = r.node.project.use_count();
    spawn_footage_proxy_worker(r.node.hub, r.node.project);
    ASSERT_TRUE(eventually([&] { return r.parked(); }, 30s));
    // Before the first pass: 2 s.
    std::vector<uint64_t> waits{kProxiesBusyMs};
    for (int i = 0; i < 2; ++i) waits.insert(waits.end(), c.gap.begin(), c.gap.end());
    size_t count = passes();
    for (size_t step = 0; step < waits.size(); ++step) {
      SCOPED_TRACE(step);
      r.clock.advance(waits[step] - 1);
      EXPECT_EQ(passes(), count) << "too soon";
      r.clock.advance(1);
      const bool ends_gap = step == 0 || (step - 1) % c.gap.size() == c.gap.size() - 1;
      if (ends_gap) {
        ASSERT_TRUE(eventually([&] { return passes() > count && r.parked(); }, 30s));
        count = passes();
      } else {
        ASSERT_TRUE(eventually([&] { return r.parked(); }, 30s));
        EXPECT_EQ(passes(), count);
      }
      EXPECT_EQ(r.node.hub.use_count(), hub_holders) << "held between passes";
      EXPECT_EQ(r.node.project.use_count(), project_holders) << "held between passes";
    }
    if (c.kind == Kind::failing) {
      EXPECT_EQ(*r.seen.at(0).get("project"), Json(r.node.project->id().hex()));
      EXPECT_EQ(r.seen.at(0).as_object().size(), 3u) << write_json(r.seen.at(0));
      // The sleep after a failure does not listen for heads: it is let run out first.
      r.clock.advance(kProxiesFailedMs);
      ASSERT_TRUE(eventually([&] { return r.parked(); }, 30s));
    }
    // A new head: a pass at once, the clock not moved.
    r.node.project->head_updates.send(*r.node.head());
    EXPECT_TRUE(eventually([&] { return passes() > count && r.parked(); }, 30s));
  }
}

// A project that is left, or a run that stops, ends its worker at its next wake.
TEST(FootageProxyWorker, ALeftProjectOrAStoppingRunEndsIt) {
  for (bool left : {true, false}) {
    SCOPED_TRACE(left ? "left" : "stopping");
    WorkerRun r;
    ASSERT_NO_FATAL_FAILURE(r.set_up(false));
    const size_t reads = count_of(r.node.sent(), "holvan.items");
    spawn_footage_proxy_worker(r.node.hub, r.node.project);
    ASSERT_TRUE(eventually([&] { return r.parked(); }, 30s));
    ASSERT_EQ(r.node.project->head_updates.receiver_count(), 1u);
    if (left)
      r.node.project->left = true;
    else
      r.node.hub->stopping = true;
    r.clock.advance(kProxiesBusyMs);
    EXPECT_TRUE(eventually([&] { return r.node.project->head_updates.receiver_count() == 0; }, 30s));
    EXPECT_EQ(r.clock.sleepers(), 0u) << "nothing is left waiting";
    EXPECT_EQ(count_of(r.node.sent(), "holvan.items"), reads) << "no pass ran";
  }
}

}  // namespace
