// Previews from teammates for a Sorel project, in process: Bob's node, bound
// to the stand-in catalog (a real process) whose head names three photos,
// fetches their previews from Ann and Carl, whose daemons answer "media"
// through the sync server's hook and serve their blob stores over the
// memory network. The worker runs on a manual clock.
#include "media/previews_worker.hpp"

#include <gtest/gtest.h>

#include "apps/create_project.hpp"
#include "media/scoped_env.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_future.hpp>

#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "apps/app_tasks.hpp"
#include "apps/cadra/cadra_footage.hpp"
#include "apps/sorel/fake_sorel_process.hpp"
#include "apps/sorel/sorel_ops.hpp"
#include "async_test_util.hpp"
#include "atomic_file.hpp"
#include "blobs/blob_protocol.hpp"
#include "log_lines.hpp"
#include "media/media_files.hpp"
#include "node/media_service.hpp"
#include "node/folder_files.hpp"
#include "node/head_originals.hpp"
#include "node/project_folder.hpp"
#include "records.hpp"
#include "tree.hpp"
#include "sync/daemon_mesh.hpp"

using namespace holvan;
using holvan::testing::ScopedEnv;
using namespace holvan::nodetest;
using namespace holvan::sorel_test;
using holvan::testing::eventually;
using namespace std::chrono_literals;

namespace {

const std::string kSync(kSyncAlpn);
const std::string kBlobs(kBlobAlpn);

// A teammate's daemon: "media" answered by the test (none: "not here"),
// every blob request allowed, and its connections counted by protocol.
struct Teammate {
  Daemon d;
  std::shared_ptr<BlobStore> store;
  struct Shared {
    std::mutex mu;
    std::function<Json(const Json&)> answer;
    std::vector<Json> asked;
    std::map<std::string, size_t> connections;
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();

  Teammate(uint8_t device, testkit::ClaimSpec spec) : d(device, std::move(spec)) {}
  std::string device() const { return d.device(); }
  std::string short_id() const { return device().substr(0, 8); }

  void answer(std::function<Json(const Json&)> fn) {
    std::lock_guard lock(shared->mu);
    shared->answer = std::move(fn);
  }
  std::vector<Json> asked() const {
    std::lock_guard lock(shared->mu);
    return shared->asked;
  }
  size_t connections(const std::string& alpn) const {
    std::lock_guard lock(shared->mu);
    return shared->connections[alpn];
  }
  // The blob in its store, offered under `name`.
  Json offer(std::string_view bytes, std::string name) {
    auto added = store->add_bytes(bytes);
    EXPECT_TRUE(added) << added.error().long_form();
    return offer_to_value(Offer{added->hash.hex(), uint64_t(bytes.size()), std::move(name)});
  }

  static Task<Json> answer_media(std::shared_ptr<Shared> s, Json request) {
    std::function<Json(const Json&)> fn;
    {
      std::lock_guard lock(s->mu);
      s->asked.push_back(request);
      fn = s->answer;
    }
    co_return fn ? fn(request) : Json(JsonObject{{"error", Json("the original is not on this computer")}});
  }
  static Task<> allow_every_blob(std::shared_ptr<ProviderEventReceiver> rx) {
    for (;;) {
      auto ev = co_await rx->next();
      if (!ev) break;
      if (auto* c = std::get_if<BlobClientConnected>(&*ev)) c->reply.allow();
      else if (auto* g = std::get_if<BlobGetRequestReceived>(&*ev)) g->reply.allow();
    }
  }
  std::shared_ptr<ProtocolHandler> counted(const std::string& alpn, std::shared_ptr<ProtocolHandler> inner) {
    std::shared_ptr<Shared> s = shared;
    return make_handler([s, alpn, inner](std::shared_ptr<PeerConnection> conn) {
      {
        std::lock_guard lock(s->mu);
        ++s->connections[alpn];
      }
      return inner->accept(std::move(conn));
    });
  }

  void start(Runtime& rt, MemoryNetwork& net, ManualTaskClock& clock, PeerAdmission& admission) {
    BlobStoreOptions options;
    options.durable = false;
    auto opened = open_blob_store(d.home.home() / "media" / "store", options);
    ASSERT_TRUE(opened) << opened.error().long_form();
    store = *opened;
    d.endpoint = net.bind(secret_of(d.home.key), {kSync, kBlobs});
    d.hub->endpoint.set(d.endpoint);
    SyncServerEnv env;
    env.clock = &clock;
    env.admission = &admission;
    std::shared_ptr<Shared> s = shared;
    env.serve_media = [s](std::shared_ptr<Hub>, std::shared_ptr<Project>, Json request) {
      return answer_media(s, std::move(request));
    };
    auto events = make_provider_event_channel(rt.executor());
    asio::co_spawn(rt.executor(), allow_every_blob(events.receiver), asio::detached);
    d.router = Router::create(d.endpoint);
    d.router->accept(kSync, counted(kSync, sync_protocol_handler(d.hub, env)));
    d.router->accept(kBlobs, counted(kBlobs, make_blob_protocol_handler(store, events.sender)));
    d.router->spawn();
  }
};

struct Photo {
  std::string name;  // the project's name of it
  AssetRef original;
  uint64_t id = 0;  // in Bob's catalog, while it holds it
  fs::path file;
};

// Bob's catalog holds three photos from files of his; the project bound to
// it names them, and Ann and Carl are its other members. Bob's media
// started, his run's clock a manual one.
struct PreviewsWorld : ::testing::Test {
  Lines lines;
  Runtime rt{2, 2};
  MemoryNetwork net{rt.executor()};
  ManualTaskClock clock{5'000'000};  // Bob's run
  ManualTaskClock server_clock;      // the teammates' daemons', never moved
  PeerAdmission admission;
  Daemon bob{2, {.account = "bob", .name = "Bob"}};
  Teammate ann{1, {}};
  Teammate carl{3, {.account = "carl", .name = "Carl"}};
  fs::path dir = bob.home.dir.path() / "sorel";
  std::unique_ptr<FakeSorelApp> app;
  std::shared_ptr<Project> project;
  std::shared_ptr<MediaService> media;
  std::vector<Photo> photos;  // in name order
  std::optional<BroadcastReceiver<Json>> events;
  std::string pid;

  void SetUp() override {
    fs::create_directories(dir);
    app = std::make_unique<FakeSorelApp>(dir);
    std::map<std::string, std::pair<uint64_t, fs::path>> by_hash;
    for (const char* stem : {"a", "b", "c"}) {
      const fs::path file = dir / (std::string(stem) + ".raw");
      const std::string bytes = std::string("the original bytes of ") + stem;
      ASSERT_TRUE(write_file_atomic(file, std::string_view(bytes)));
      const Json added = app->ask(R"({"op":"add","path":")" + file.string() + R"("})");
      by_hash[hash_bytes(std::string_view(bytes)).hex()] = {added.get("id")->as_u64(), file};
    }
    bob.hub = bob.home.load();
    auto made = create_project_folder(bob.hub, "P", Binding{Binding::SorelControl{app->control_port()}},
                                      {{"ann", Member{Role::editor, {}}}, {"carl", Member{Role::editor, {}}}}, "live");
    ASSERT_TRUE(made) << made.error().long_form();
    project = *made;
    pid = project->id().hex();
    auto originals = head_originals(*project);
    ASSERT_TRUE(originals) << originals.error().long_form();
    for (const auto& [name, ref] : **originals) {
      ASSERT_TRUE(by_hash.contains(ref.hash)) << name;
      photos.push_back(Photo{name, ref, by_hash[ref.hash].first, by_hash[ref.hash].second});
    }
    ASSERT_EQ(photos.size(), 3u);

    for (Teammate* t : {&ann, &carl}) {
      const fs::path to = t->d.home.projects() / project->folder.filename();
      fs::create_directories(to);
      fs::copy(project->folder, to, fs::copy_options::recursive);
      t->d.hub = t->d.home.load();
      ASSERT_TRUE(set_binding(*t->d.project(), Binding{}));
    }

    auto started = start_media(bob.home.home());
    ASSERT_TRUE(started) << started.error().long_form();
    media = *started;
    bob.hub->media.set(media);
    bob.endpoint = net.bind(secret_of(bob.home.key), {});
    bob.hub->endpoint.set(bob.endpoint);
    AppTaskParts parts;
    parts.clock = &clock;
    install_app_tasks(*bob.hub, rt.executor(), rt.blocking_pool(), std::move(parts));
    events.emplace(bob.hub->node_events.subscribe());
  }
  void TearDown() override {
    bob.endpoint->shutdown();
    std::vector<Daemon*> serving;
    for (Teammate* t : {&ann, &carl})
      if (t->d.router) serving.push_back(&t->d);
    EXPECT_TRUE(end_watchers(serving, server_clock));
  }

  // The teammates online, Bob's first asked first (ascending device ids).
  std::pair<Teammate*, Teammate*> online() {
    for (Teammate* t : {&ann, &carl}) {
      t->start(rt, net, server_clock, admission);
      project->connected_teammates.with([&](auto& m) { m[t->device()] = t->d.home.cert.body.name; });
    }
    if (ann.device() < carl.device()) return {&ann, &carl};
    return {&carl, &ann};
  }
  // The catalog no longer holds the photo (its file stays).
  void lose(Photo& photo) {
    app->ask(R"({"op":"remove","id":)" + std::to_string(photo.id) + "}");
    photo.id = 0;
  }
  void lose_all() {
    for (Photo& p : photos) lose(p);
  }
  void faults(std::string_view set) const { app->ask(R"({"op":"faults","set":)" + std::string(set) + "}"); }

  Result<uint64_t> pass() {
    auto pending = asio::co_spawn(rt.executor(), fetch_previews(bob.hub, project), asio::use_future);
    return holvan::testing::get_within(pending, "the pass");
  }
  // The "media" events sent since the last call, as their JSON.
  std::vector<std::string> media_events() {
    std::vector<std::string> out;
    for (Received<Json> r = events->try_recv(); r.kind == Received<Json>::Kind::value; r = events->try_recv())
      if (const Json* e = r.value->get("event"); e && *e == Json("media")) out.push_back(write_json(*r.value));
    return out;
  }
  std::string expected(std::string body) const { return "{" + body + R"(,"project":")" + pid + R"("})"; }
  fs::path previews_folder() const { return media->media_dir / "previews" / pid.substr(0, 8); }
  // The catalog's commands since its log was last cleared.
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    const Json log = app->ask(R"({"op":"log"})");
    for (const Json& line : log.get("log")->as_array())
      if (const Json* c = line.get("command"); c && c->is_string()) out.push_back(c->as_string());
    return out;
  }
  size_t commands_named(std::string_view name) const {
    size_t n = 0;
    for (const std::string& c : commands()) n += c == name;
    return n;
  }
  // The per-teammate lines of the fetches.
  std::vector<std::string> teammate_lines() const {
    std::vector<std::string> out;
    for (std::string& l : lines.with("[holvand] media: "))
      if (l.find(" has no preview of ") != std::string::npos || l.find("media: preview from ") != std::string::npos)
        out.push_back(std::move(l));
    return out;
  }
  // The head's items of the named photos: what the swap puts back on them.
  uint64_t head_items_of(const std::set<std::string>& names) const {
    const std::optional<ObjectId> head = read_head(*project);
    EXPECT_TRUE(head);
    auto version = load_version(*project->store, *head);
    auto tree = read_tree(*project->store, *version_tree_root(*version));
    EXPECT_TRUE(tree) << tree.error().long_form();
    uint64_t n = 0;
    for (const auto& [key, id] : *tree) n += names.contains(std::string(key_base(key)));
    return n;
  }
  std::map<std::string, AssetRef> lacking() {
    auto got = sorel_op_match_photos(*project, clone_binding(*project), *bob.hub);
    EXPECT_TRUE(got) << got.error().long_form();
    return got ? *got : std::map<std::string, AssetRef>{};
  }
};

// --- One pass ------------------------------------------------------------------

TEST_F(PreviewsWorld, WithNobodyOnlineEveryPhotoStillWaits) {
  lose_all();
  ann.start(rt, net, server_clock, admission);  // serving, but not connected to Bob
  auto left = pass();
  ASSERT_TRUE(left) << left.error().long_form();
  EXPECT_EQ(*left, 3u);
  EXPECT_EQ(media_events(),
            (std::vector<std::string>{
                expected(R"("event":"media","photos_ready":0,"photos_waiting":3)"),
                expected(R"("applied":0,"done":false,"event":"media","mb":0.0,"ms":0,"photos_ready":0,"photos_waiting":3)"),
            }));
  EXPECT_TRUE(ann.asked().empty());
  EXPECT_EQ(ann.connections(kSync) + ann.connections(kBlobs), 0u);
  EXPECT_TRUE(fs::is_directory(previews_folder()));
  EXPECT_TRUE(read_media_index(project->folder).empty());
}

TEST_F(PreviewsWorld, ACatalogThatShowsEveryPhotoMakesAPassOfNothing) {
  auto left = pass();
  ASSERT_TRUE(left) << left.error().long_form();
  EXPECT_EQ(*left, 0u);
  EXPECT_EQ(media_events(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(previews_folder()));
}

// A preview received earlier is applied again without a download while its
// file is there and it is of the head's original; otherwise the photo waits.
TEST_F(PreviewsWorld, AReceivedPreviewIsAppliedAgainOnlyWhileItStillFits) {
  Photo& a = photos[0];
  lose(a);
  const fs::path jpeg = dir / "kept" / "a.jpg";
  ASSERT_TRUE(write_file_atomic(jpeg, std::string_view("\xff\xd8\xff a preview of a")));
  const Local fits{"preview", jpeg.string(), "a.raw", a.original, std::string(64, 'e'), false};
  struct Row {
    const char* name;
    std::function<void(Local&)> change;
    bool ready;
  } rows[] = {
      {"its file is gone", [&](Local& l) { l.path = (dir / "kept" / "gone.jpg").string(); }, false},
      {"its path is a folder", [&](Local& l) { l.path = (dir / "kept").string(); }, false},
      {"of another original",
       [&](Local& l) { l.original.hash = photos[1].original.hash; }, false},
      {"its file is there, of the head's original", [](Local&) {}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Local entry = fits;
    row.change(entry);
    ASSERT_TRUE(write_media_index(project->folder, {{a.name, entry}}));
    app->ask(R"({"op":"clear_log"})");
    auto left = pass();
    ASSERT_TRUE(left) << left.error().long_form();
    if (!row.ready) {
      EXPECT_EQ(*left, 1u);
      EXPECT_EQ(media_events(),
                (std::vector<std::string>{
                    expected(R"("event":"media","photos_ready":0,"photos_waiting":1)"),
                    expected(R"("applied":0,"done":false,"event":"media","mb":0.0,"ms":0,"photos_ready":0,"photos_waiting":1)"),
                }));
      EXPECT_EQ(commands_named("library.import"), 0u);
      continue;
    }
    EXPECT_EQ(*left, 0u);
    const std::string applied = std::to_string(head_items_of({a.name}));
    EXPECT_EQ(media_events(),
              std::vector<std::string>{expected(R"("applied":)" + applied +
                                                R"(,"done":true,"event":"media","mb":0.0,"ms":0,"photos_ready":1,"photos_waiting":0)")});
    EXPECT_EQ(commands_named("library.import"), 1u);
    EXPECT_EQ(lacking(), (std::map<std::string, AssetRef>{})) << "the catalog shows it from the kept file";
    EXPECT_EQ(read_media_index(project->folder).at(a.name), fits);
  }
}

// Ann and Carl online: one sends a Prevex package, one a JPEG, and for the
// third photo the first asked has none and the other sends it. Each arrives
// in its own file, entry and catalog photo, reported as it comes.
TEST_F(PreviewsWorld, TeammatesPreviewsArriveOneByOneInTheCatalog) {
  lose_all();
  auto [first, second] = online();
  const std::string package = std::string("RVPK1\n{\"file_name\":\"a.raw\"}\n") + std::string(1'234'567, 'p');
  const std::string jpeg_b = "\xff\xd8\xff" + std::string(2'000'000, 'b');
  const std::string jpeg_c = "\xff\xd8\xff" + std::string(500'000, 'c');
  const Json offer_a = first->offer(package, "a.raw");
  const Json offer_b = first->offer(jpeg_b, "b.raw");
  const Json offer_c = second->offer(jpeg_c, "c.raw");
  const std::string no_preview = "no preview of this photo on this computer";
  // Each answer takes Bob's clock 1.5 s on, so "ms" counts on it from the pass's start.
  auto answers = [&](std::map<std::string, Json> by_hash) {
    return [this, by_hash](const Json& request) {
      clock.advance(1500);
      auto it = by_hash.find(request.get("hash")->as_string());
      return it != by_hash.end() ? it->second : Json(JsonObject{{"error", Json("not asked for this")}});
    };
  };
  const Json none(JsonObject{{"error", Json(no_preview)}});
  first->answer(answers({{photos[0].original.hash, offer_a}, {photos[1].original.hash, offer_b},
                         {photos[2].original.hash, none}}));
  second->answer(answers({{photos[2].original.hash, offer_c}}));
  media->allowed_cache.with([&](auto& cache) { cache[project->id()] = AllowedHashes{}; });

  auto left = pass();
  ASSERT_TRUE(left) << left.error().long_form() << lines.dump();
  EXPECT_EQ(*left, 0u);

  // The questions, exactly; the second was asked only for the photo the first lacked.
  std::vector<std::string> asked_first, asked_second;
  for (const Json& q : first->asked()) asked_first.push_back(write_json(q));
  for (const Json& q : second->asked()) asked_second.push_back(write_json(q));
  auto question = [](const Photo& p) {
    return R"({"accept":["rvpk","jpg"],"hash":")" + p.original.hash + R"(","op":"media","role":"preview"})";
  };
  EXPECT_EQ(asked_first, (std::vector<std::string>{question(photos[0]), question(photos[1]), question(photos[2])}));
  EXPECT_EQ(asked_second, std::vector<std::string>{question(photos[2])});
  // One session and one blob connection per teammate for the whole pass.
  EXPECT_EQ(first->connections(kSync), 1u);
  EXPECT_EQ(first->connections(kBlobs), 1u);
  EXPECT_EQ(second->connections(kSync), 1u);
  EXPECT_EQ(second->connections(kBlobs), 1u);
  EXPECT_EQ(lines.with(" has no preview of "),
            std::vector<std::string>{"[holvand] media: " + first->short_id() + " has no preview of " +
                                     photos[2].name.substr(0, 8) + ": " + no_preview});
  EXPECT_EQ(lines.count("preview from "), 0u);

  const std::vector<std::pair<const Json*, const std::string*>> sent{{&offer_a, &package}, {&offer_b, &jpeg_b},
                                                                      {&offer_c, &jpeg_c}};
  const MediaIndex index = read_media_index(project->folder);
  ASSERT_EQ(index.size(), 3u);
  for (size_t i = 0; i < photos.size(); ++i) {
    SCOPED_TRACE(photos[i].name);
    const std::string hash = sent[i].first->get("hash")->as_string();
    const bool rvpk = i == 0;
    const fs::path file = previews_folder() / (std::string(1, char('a' + i)) + (rvpk ? ".rvpk" : ".jpg"));
    EXPECT_EQ(index.at(photos[i].name),
              (Local{rvpk ? "prevex" : "preview", file.string(), std::string(1, char('a' + i)) + ".raw",
                     photos[i].original, hash, rvpk}));
    EXPECT_EQ(read_file(file).value_or("(none)"), *sent[i].second);
    EXPECT_FALSE(fs::exists(previews_folder() / ("." + hash.substr(0, 16) + ".part")));
  }
  EXPECT_EQ(lacking(), (std::map<std::string, AssetRef>{})) << "the catalog shows all three";
  EXPECT_EQ(commands_named("library.addFromPrevex"), 1u);
  EXPECT_EQ(commands_named("library.import"), 2u);
  EXPECT_FALSE(media->allowed_cache.with([&](auto& cache) { return cache.contains(project->id()); }));

  const uint64_t a_bytes = package.size(), b_bytes = jpeg_b.size(), c_bytes = jpeg_c.size();
  auto mb = [](uint64_t bytes) { return write_json(Json(original_mb(bytes))); };
  EXPECT_EQ(media_events(),
            (std::vector<std::string>{
                expected(R"("event":"media","photos_ready":0,"photos_waiting":3)"),
                expected(R"("event":"media","mb_done":)" + mb(a_bytes) +
                         R"(,"ms":1500,"photo":"a.raw","photos_ready":1,"photos_waiting":2)"),
                expected(R"("event":"media","mb_done":)" + mb(a_bytes + b_bytes) +
                         R"(,"ms":3000,"photo":"b.raw","photos_ready":2,"photos_waiting":1)"),
                expected(R"("event":"media","mb_done":)" + mb(a_bytes + b_bytes + c_bytes) +
                         R"(,"ms":6000,"photo":"c.raw","photos_ready":3,"photos_waiting":0)"),
                expected(R"("applied":)" +
                         std::to_string(head_items_of({photos[0].name, photos[1].name, photos[2].name})) +
                         R"(,"done":true,"event":"media","mb":)" + mb(a_bytes + b_bytes + c_bytes) +
                         R"(,"ms":6000,"photos_ready":3,"photos_waiting":0)"),
            }));
}

// Whatever goes wrong with the first teammate asked ends only its attempt:
// the second is asked, and sends.
TEST_F(PreviewsWorld, AFirstTeammateThatCannotSendLeavesItToTheNext) {
  Photo& a = photos[0];
  lose(a);
  auto [first, second] = online();
  const std::string jpeg = "\xff\xd8\xff the second's preview";
  const Json offer = second->offer(jpeg, "a.raw");
  second->answer([offer](const Json&) { return offer; });
  const std::string lacked = std::string(64, 'd');
  // Past the largest preview taken of so small an original: one byte over 64 MiB.
  const Json too_large = first->offer(std::string(kPreviewFloorBytes + 1, 'x'), "a.raw");
  struct Row {
    const char* name;
    Json answer;
    std::string line;  // what is logged of the first teammate
  } rows[] = {
      {"an error", Json(JsonObject{{"error", Json("busy\nnow")}}),
       first->short_id() + " has no preview of " + a.name.substr(0, 8) + ": busy\\nnow"},
      {"an answer that is no offer", Json(JsonObject{{"hash", Json(7)}}),
       first->short_id() + " has no preview of " + a.name.substr(0, 8) + ": "},
      {"an offer of a blob it does not hold",
       offer_to_value(Offer{lacked, 10, "a.raw"}),
       "preview from " + first->short_id() + ": that teammate does not have this file ("},
      {"an offer of a blob larger than any preview of it", too_large,
       "preview from " + first->short_id() + ": that teammate's file is too large (67 MB)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Json answer = row.answer;
    first->answer([answer](const Json&) { return answer; });
    const size_t asked_before = second->asked().size();
    const size_t logged_before = teammate_lines().size();
    ASSERT_EQ(lacking().size(), 1u);
    auto left = pass();
    ASSERT_TRUE(left) << left.error().long_form() << lines.dump();
    EXPECT_EQ(*left, 0u);
    EXPECT_EQ(second->asked().size(), asked_before + 1);
    const std::vector<std::string> logged = teammate_lines();
    ASSERT_EQ(logged.size(), logged_before + 1) << lines.dump();
    EXPECT_TRUE(logged.back().starts_with("[holvand] media: " + row.line)) << logged.back();
    EXPECT_EQ(read_file(previews_folder() / "a.jpg").value_or("(none)"), jpeg);
    EXPECT_EQ(lacking(), (std::map<std::string, AssetRef>{}));
    // The next row starts again without the photo in the catalog or its file.
    const Json shown = app->ask(R"({"op":"photos"})");
    for (const Json& p : shown.get("photos")->as_array()) {
      const Json* source = p.get("source");
      if (source && source->get("path")->as_string().ends_with(".jpg"))
        app->ask(R"({"op":"remove","id":)" + std::to_string(p.get("id")->as_u64()) + "}");
    }
    fs::remove(previews_folder() / "a.jpg");
    ASSERT_TRUE(write_media_index(project->folder, {}));
  }
}

// --- The worker ------------------------------------------------------------------

struct PreviewsWorker : PreviewsWorld {
  // Until the worker waits on the clock (its one alarm or sleep).
  bool parked() {
    return eventually([&] { return clock.sleepers() == 1; }, 30s);
  }
  void spawn() { spawn_photo_previews_worker(bob.hub, project); }
  // The worker ended: it let go of the head channel.
  bool ended() {
    return eventually([&] { return project->head_updates.receiver_count() == 0; }, 30s);
  }
  // The catalog was read since its log was cleared: a pass ran.
  bool read_since_cleared() {
    for (const std::string& c : commands())
      if (c == "photo.inspectMany" || c == "catalog.query") return true;
    return false;
  }
  // The "media" events sent from now until there are `n` (bounded).
  std::vector<std::string> events_until(size_t n) {
    std::vector<std::string> got;
    eventually([&] {
      for (std::string& e : media_events()) got.push_back(std::move(e));
      return got.size() >= n;
    }, 30s);
    return got;
  }
  // Moves the clock `ms` short of the end of the worker's wait, sees that
  // nothing happened, then to its end.
  void wait_out(uint64_t ms) {
    ASSERT_TRUE(parked());
    app->ask(R"({"op":"clear_log"})");
    clock.advance(ms - 1);
    EXPECT_EQ(clock.sleepers(), 1u) << "woken before " << ms << " ms";
    EXPECT_FALSE(read_since_cleared());
    EXPECT_EQ(media_events(), std::vector<std::string>{});
    const uint64_t begun = clock.waits_begun();
    clock.advance(1);
    // Woken: not yet waiting again, or waiting anew (under load it can be by now).
    EXPECT_TRUE(eventually([&] { return clock.sleepers() == 0 || clock.waits_begun() > begun; }, 30s))
        << "still waiting after " << ms << " ms";
  }
  // A worker in a pass goes on to wait or pause after it: the clock moves
  // until it has seen that its project was left.
  void TearDown() override {
    project->left = true;
    EXPECT_TRUE(eventually([&] {
      clock.advance(kPreviewsIdleMs);
      return project->head_updates.receiver_count() == 0;
    }, 30s));
    PreviewsWorld::TearDown();
  }
};

TEST_F(PreviewsWorker, Waits3SecondsWhilePhotosWaitAnd10OnceAllAreShown) {
  lose_all();
  ScopedEnv no_tool("HOLVAN_SOREL_CLI", (dir / "no-such-tool").string());
  faults(R"({"refuse":{"photo.exportPrevex":"not now"}})");
  spawn();
  const std::vector<std::string> waiting{
      expected(R"("event":"media","photos_ready":0,"photos_waiting":3)"),
      expected(R"("applied":0,"done":false,"event":"media","mb":0.0,"ms":0,"photos_ready":0,"photos_waiting":3)")};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "before the first pass" : "while photos wait");
    wait_out(kPreviewsWaitingMs);
    EXPECT_EQ(events_until(2), waiting);
  }
  // The photos come back: the pass finds nothing waiting, and the next waits 10 s.
  for (Photo& p : photos) app->ask(R"({"op":"add","path":")" + p.file.string() + R"("})");
  wait_out(kPreviewsWaitingMs);
  EXPECT_TRUE(eventually([&] { return read_since_cleared(); }, 30s));
  wait_out(kPreviewsIdleMs);
  EXPECT_TRUE(eventually([&] { return read_since_cleared(); }, 30s));
  wait_out(kPreviewsIdleMs);
  EXPECT_TRUE(eventually([&] { return read_since_cleared(); }, 30s));
  // A new head ends the wait at once.
  ASSERT_TRUE(parked());
  app->ask(R"({"op":"clear_log"})");
  project->head_updates.send(project->id());
  EXPECT_TRUE(eventually([&] { return read_since_cleared(); }, 30s));
}

TEST_F(PreviewsWorker, AFailedPassIsReportedAndPauses5SecondsMore) {
  lose_all();
  faults(R"({"refuse":{"*":"the catalog is busy"}})");
  spawn();
  wait_out(kPreviewsWaitingMs);
  const std::vector<std::string> got = events_until(1);
  ASSERT_EQ(got.size(), 1u);
  const Json error = *parse_json(got[0]);
  EXPECT_EQ(error.as_object().size(), 3u) << got[0];
  EXPECT_EQ(*error.get("project"), Json(pid));
  EXPECT_NE(error.get("error")->as_string().find("the catalog is busy"), std::string::npos) << got[0];
  wait_out(kPreviewsFailurePauseMs);
  // Then the wait of a worker that has not seen every photo shown.
  wait_out(kPreviewsWaitingMs);
  EXPECT_EQ(events_until(1).size(), 1u) << "the next pass ran";
}

// Once every photo is shown, this computer's originals get previews made
// ahead, each once.
TEST_F(PreviewsWorker, PreviewsAreMadeAheadOnceEachWhenAllIsShown) {
  ScopedEnv tool("HOLVAN_SOREL_CLI", FAKE_SOREL_PATH);
  spawn();
  wait_out(kPreviewsWaitingMs);
  auto made_all = [&] {
    return media->previews.with([&](const PreviewIndex& index) {
      for (const Photo& p : photos)
        if (!index.contains(rvpk_key(p.original.hash))) return false;
      return true;
    });
  };
  ASSERT_TRUE(eventually(made_all, 60s));
  EXPECT_EQ(commands_named("photo.exportPrevex"), 3u);
  wait_out(kPreviewsIdleMs);
  EXPECT_TRUE(eventually([&] { return read_since_cleared(); }, 30s));
  ASSERT_TRUE(parked());
  EXPECT_EQ(commands_named("photo.exportPrevex"), 0u) << "nothing made twice";
  EXPECT_EQ(lines.count("are not made ahead"), 0u);
}

TEST_F(PreviewsWorker, AFailedMakingAheadIsLoggedOnceAndNotTriedAgainWhileFetchingGoesOn) {
  ScopedEnv no_tool("HOLVAN_SOREL_CLI", (dir / "no-such-tool").string());
  faults(R"({"refuse":{"photo.exportPrevex":"the disk is full"}})");
  spawn();
  wait_out(kPreviewsWaitingMs);
  ASSERT_TRUE(eventually([&] { return media->no_previews_ahead.load(); }, 60s));
  ASSERT_TRUE(parked());
  const std::vector<std::string> logged = lines.with("previews are not made ahead");
  ASSERT_EQ(logged.size(), 1u) << lines.dump();
  EXPECT_TRUE(logged[0].starts_with("[holvand] media: previews are not made ahead on this device: ")) << logged[0];
  EXPECT_EQ(commands_named("photo.exportPrevex"), 1u) << "it stopped at its first failure";
  // A photo the catalog loses is fetched for all the same; nothing is made ahead again.
  lose(photos[1]);
  wait_out(kPreviewsIdleMs);
  EXPECT_EQ(events_until(2), (std::vector<std::string>{
                                 expected(R"("event":"media","photos_ready":0,"photos_waiting":1)"),
                                 expected(R"("applied":0,"done":false,"event":"media","mb":0.0,"ms":0,"photos_ready":0,"photos_waiting":1)"),
                             }));
  ASSERT_TRUE(parked());
  EXPECT_EQ(commands_named("photo.exportPrevex"), 0u);
  EXPECT_EQ(lines.count("previews are not made ahead"), 1u);
}

TEST_F(PreviewsWorker, ItEndsWhenItsProjectIsLeftOrTheRunStopsAndHoldsNeitherWhileWaiting) {
  struct Row {
    const char* name;
    std::function<void()> end;
  } rows[] = {
      {"the project is left", [&] { project->left = true; }},
      {"the run stops", [&] { bob.hub->stopping = true; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    project->left = false;
    bob.hub->stopping = false;
    const long hub_uses = bob.hub.use_count(), project_uses = project.use_count();
    spawn();
    ASSERT_TRUE(parked());
    EXPECT_EQ(bob.hub.use_count(), hub_uses);
    EXPECT_EQ(project.use_count(), project_uses);
    EXPECT_EQ(project->head_updates.receiver_count(), 1u);
    app->ask(R"({"op":"clear_log"})");
    row.end();
    clock.advance(kPreviewsWaitingMs);
    EXPECT_TRUE(ended());
    EXPECT_FALSE(read_since_cleared());
  }
  bob.hub->stopping = false;
}

}  // namespace
