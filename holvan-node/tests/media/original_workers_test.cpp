// The workers of originals: "fetch-original" of a Cadra project's footage
// starts the footage worker the run gives; with nobody online each worker
// ends with the failure event, and with a teammate that holds the footage
// the worker fetches it over the memory network, reports its progress and
// ends "ready" with the window playing the file. The last event of each
// fetch stays in `original_fetches`.
#include <gtest/gtest.h>

#include "apps/app_tasks.hpp"
#include "apps/cadra/cadra_footage.hpp"
#include "apps/cadra/cadra_node.hpp"
#include "apps/create_project.hpp"
#include "media/footage_elsewhere.hpp"
#include "media/media_files.hpp"
#include "media/originals.hpp"
#include "blobs/blob_protocol.hpp"
#include "node/project_folder.hpp"
#include "share/run_parts.hpp"
#include "sync/daemon_mesh.hpp"

using namespace holvan;
using namespace holvan::cadra_test;
using namespace holvan::nodetest;
using holvan::testing::eventually;
using namespace std::chrono_literals;

namespace {

// A Cadra project whose one clip's footage is not on this computer.
struct FootageRun : ::testing::Test {
  // Before the node: the hub's endpoint holds strands of this runtime, so
  // the runtime must outlive it.
  Runtime rt{2, 2};
  CadraNode node;
  std::shared_ptr<MediaService> media;
  BroadcastReceiver<Json> events = node.hub->node_events.subscribe();
  std::string key;

  // The clip's footage is `bytes`, a file of a teammate's; media started.
  void footage_elsewhere(std::string_view bytes) {
    key = hash_bytes(bytes).hex();
    ASSERT_NE(cadra_test::footage_elsewhere(node, "take1.mov", "take1.mov", bytes, media), 0u);
  }
  // The parts of a signed-in run.
  void SetUp() override {
    footage_elsewhere("12345678");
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

// With nobody online each worker ends with the same failure, under its own key.
TEST(OriginalWorkers, NobodyOnlineEndsEachWorkerWithTheFailure) {
  NodeHome home;
  std::shared_ptr<Hub> hub = home.load();
  auto made = create_project_folder(hub, "P", Binding{}, {}, "live");
  ASSERT_TRUE(made) << made.error().long_form();
  const std::shared_ptr<Project> project = *made;
  Runtime rt{1, 1};
  BroadcastReceiver<Json> events = hub->node_events.subscribe();
  const AssetRef asset{std::string(64, 'a'), 1'234'567, "original"};
  struct Row {
    const char* name;
    bool media_started;
    bool photo;
    std::string error;
  } rows[] = {
      {"footage before media started", false, false, "media not started"},
      {"footage", true, false, "no teammate online could send the original (nobody online)"},
      {"a photo", true, true, "no teammate online could send the original (nobody online)"},
  };
  std::shared_ptr<MediaService> media;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.media_started && !media) {
      auto started = start_media(home.home());
      ASSERT_TRUE(started) << started.error().long_form();
      media = *started;
      hub->media.set(media);
    }
    const std::string key = row.photo ? "IMG_0001" : asset.hash;
    if (row.photo)
      rt.block_on(photo_original_worker(key, asset, hub, project));
    else
      rt.block_on(footage_worker(asset, hub, project));
    const std::string expected = R"({"error":")" + row.error + R"(","event":"original","key":")" + key +
                                 R"(","project":")" + project->id().hex() + R"(","state":"failed"})";
    Received<Json> got = events.try_recv();
    ASSERT_EQ(got.kind, Received<Json>::Kind::value);
    EXPECT_EQ(write_json(*got.value), expected);
    EXPECT_EQ(events.try_recv().kind, Received<Json>::Kind::empty) << "no progress without a transfer";
    if (media) {
      EXPECT_EQ(write_json(media->original_fetches.get().at(key)), expected);
    }
  }
}

// Bob, a teammate online, holds the footage: he offers it as "clip.mov" and
// his blob store sends it.
struct FootageFromTeammate : FootageRun {
  ManualTaskClock clock{7'000'000};
  ManualTaskClock server_clock;
  MemoryNetwork net{rt.executor()};
  PeerAdmission admission;
  Daemon bob{2, {.account = "bob", .name = "Bob"}};
  std::shared_ptr<BlobStore> bobs_store;
  std::shared_ptr<PeerEndpoint> mine;
  const std::string footage = std::string(3'000'000, 'f');

  void SetUp() override {
    footage_elsewhere(footage);
    // The run's worker starter on a clock that does not move: "ms" and "swap_ms" are 0.
    AppTaskParts parts;
    parts.clock = &clock;
    parts.spawn_footage_worker = start_footage_worker;
    install_app_tasks(*node.hub, rt.executor(), rt.blocking_pool(), std::move(parts));
    const fs::path to = bob.home.projects() / node.project->folder.filename();
    fs::create_directories(to);
    fs::copy(node.project->folder, to, fs::copy_options::recursive);
    bob.hub = bob.home.load();
    auto store = open_blob_store(bob.home.home() / "media" / "store");
    ASSERT_TRUE(store) << store.error().long_form();
    bobs_store = *store;
    ASSERT_TRUE(bobs_store->add_bytes(footage));

    bob.endpoint = net.bind(secret_of(bob.home.key), {std::string(kSyncAlpn), std::string(kBlobAlpn)});
    bob.hub->endpoint.set(bob.endpoint);
    SyncServerEnv env;
    env.clock = &server_clock;
    env.admission = &admission;
    const std::string hash = key;
    env.serve_media = [hash](std::shared_ptr<Hub>, std::shared_ptr<Project>, Json request) -> Task<Json> {
      const Json* asked = request.get("hash");
      if (!asked || *asked != Json(hash)) co_return Json(JsonObject{{"error", "the original is not on this computer"}});
      co_return offer_to_value(Offer{hash, 3'000'000, "clip.mov"});
    };
    auto events = make_provider_event_channel(rt.executor());
    asio::co_spawn(rt.executor(), allow_every_blob(events.receiver), asio::detached);
    bob.router = Router::create(bob.endpoint);
    bob.router->accept(std::string(kSyncAlpn), sync_protocol_handler(bob.hub, env));
    bob.router->accept(std::string(kBlobAlpn), make_blob_protocol_handler(bobs_store, events.sender));
    bob.router->spawn();

    mine = net.bind(secret_of(node.home.key), {});
    node.hub->endpoint.set(mine);
    node.project->connected_teammates.with([&](auto& m) { m[bob.device()] = "Bob"; });
  }
  void TearDown() override {
    mine->shutdown();
    EXPECT_TRUE(end_watchers({&bob}, server_clock));
  }
  static Task<> allow_every_blob(std::shared_ptr<ProviderEventReceiver> rx) {
    for (;;) {
      auto ev = co_await rx->next();
      if (!ev) break;
      if (auto* c = std::get_if<BlobClientConnected>(&*ev)) c->reply.allow();
      else if (auto* g = std::get_if<BlobGetRequestReceived>(&*ev)) g->reply.allow();
    }
  }
};

TEST_F(FootageFromTeammate, TheWorkerFetchesTheFootageAndTheWindowPlaysIt) {
  auto fetched = fetch_clip_footage(node.hub, node.project, key);
  ASSERT_TRUE(fetched) << fetched.error().long_form();
  ASSERT_TRUE(eventually(
      [&] {
        take_events();
        return !emitted.empty() && emitted.back().get("state") != nullptr &&
               *emitted.back().get("state") != Json("downloading");
      },
      30s))
      << record_state();

  const fs::path destination =
      media->media_dir / "originals" / node.project->id().hex().substr(0, 8) / "clip.mov";
  const std::string pid = node.project->id().hex();
  const std::string ready = R"({"event":"original","file":"clip.mov","key":")" + key +
                            R"(","mb":3.0,"ms":0,"project":")" + pid + R"(","state":"ready","swap_ms":0})";
  EXPECT_EQ(write_json(emitted.back()), ready);
  EXPECT_EQ(write_json(media->original_fetches.get().at(key)), ready);
  // The first report is what was held (nothing); on a clock that does not
  // move, the only other one is the end, sent once.
  ASSERT_EQ(emitted.size(), 3u);
  const std::string progress = R"({"event":"original","file":"clip.mov","key":")" + key + R"(","mb_done":)";
  EXPECT_EQ(write_json(emitted[0]), progress + R"(0.0,"mb_total":3.0,"project":")" + pid + R"(","state":"downloading"})");
  EXPECT_EQ(write_json(emitted[1]), progress + R"(3.0,"mb_total":3.0,"project":")" + pid + R"(","state":"downloading"})");

  EXPECT_EQ(read_file(destination).value_or(""), footage);
  EXPECT_EQ(read_cadra_state(*node.project).media.at(key).original, destination.string());
  const Json state = node.state();
  bool played = false;
  for (const Json& m : state.get("media")->as_array())
    played = played || m.get("path")->as_string() == destination.string();
  EXPECT_TRUE(played) << write_json(state);
}

}  // namespace
