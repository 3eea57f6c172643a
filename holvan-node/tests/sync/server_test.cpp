#include <gtest/gtest.h>

#include <asio/use_future.hpp>

#include <thread>

#include "api/api_server.hpp"
#include "apps/create_project.hpp"
#include "apps/imara/raw_tiles.hpp"
#include "async_test_util.hpp"
#include "memory_store.hpp"
#include "node/node_ops.hpp"
#include "node/node_start.hpp"
#include "node/object_stream_writer.hpp"
#include "node/teammate_boots.hpp"
#include "node/own_ref.hpp"
#include "node/sync_sets.hpp"
#include "media/media_request.hpp"
#include "node_fixture.hpp"
#include "object_stream.hpp"
#include "peer/memory_endpoint.hpp"
#include "runtime/time_limit.hpp"
#include "sync/client.hpp"
#include "sync/frames.hpp"
#include "sync/server.hpp"
#include "workflow.hpp"

using namespace holvan;
using namespace holvan::nodetest;
using holvan::testing::eventually;
using namespace std::chrono_literals;

namespace {

SecretKey secret_of(const SigningKey& key) { return SecretKey::from_seed(key.secret()); }

// One client session: frames 1 and 2 written, then requests and answers.
struct Client {
  std::shared_ptr<PeerConnection> conn;
  std::shared_ptr<PeerStream> stream;
};

struct ServerFixture : ::testing::Test {
  Runtime rt{2, 2};
  NodeHome home;  // ann, device 1
  std::shared_ptr<Hub> hub = home.load();
  std::shared_ptr<Project> project = make_project("live");
  MemoryNetwork net{rt.executor()};
  ManualTaskClock clock;
  PeerAdmission admission;
  std::shared_ptr<PeerEndpoint> server = net.bind(secret_of(home.key), {std::string(kSyncAlpn)});
  std::shared_ptr<Router> router;
  SigningKey bob = testkit::test_key(2), carl = testkit::test_key(3);
  std::map<std::string, std::shared_ptr<PeerEndpoint>> clients;  // by device id

  std::atomic<int> sessions{0};  // running, so the fixture outlives them

  static Task<> counted_session(std::shared_ptr<Hub> hub, std::shared_ptr<PeerConnection> conn, SyncServerEnv env,
                                std::atomic<int>& sessions) {
    ++sessions;
    co_await accept_peer(std::move(hub), std::move(conn), env);
    --sessions;
  }
  ServerFixture() {
    SyncServerEnv env;
    env.clock = &clock;
    env.admission = &admission;
    env.serve_media = answer_media_request;
    std::shared_ptr<Hub> h = hub;
    std::atomic<int>* running = &sessions;
    router = Router::create(server);
    router->accept(std::string(kSyncAlpn), make_handler([h, env, running](std::shared_ptr<PeerConnection> conn) {
      return counted_session(h, std::move(conn), env, *running);
    }));
    router->spawn();
  }
  ~ServerFixture() override {
    router->shutdown();
    for (auto& [id, c] : clients) c->shutdown();
    EXPECT_TRUE(eventually([&] { return sessions == 0; }));
  }
  std::shared_ptr<Project> make_project(std::string_view mode, std::vector<std::string> accounts = {"bob"}) {
    std::map<std::string, Member> members;
    for (auto& account : accounts) members.emplace(std::move(account), Member{Role::editor, {}});
    auto p = create_project_folder(hub, "P", Binding{}, std::move(members), mode);
    EXPECT_TRUE(p) << p.error().long_form();
    return *p;
  }
  SignedClaim cert_of(const SigningKey& key, std::string account, std::string name) {
    return home.issuer.issue(key.public_key(), {.account = std::move(account), .name = std::move(name)});
  }

  static Task<Result<Client>> open(std::shared_ptr<PeerEndpoint> ep, DeviceId server, Bytes cert, Bytes project) {
    auto conn = co_await ep->connect(server, std::string(kSyncAlpn), deadline_in(5s));
    if (!conn) co_return std::unexpected(conn.error());
    auto stream = co_await (*conn)->open_bi();
    if (!stream) co_return std::unexpected(stream.error());
    if (!cert.empty()) {
      auto wrote = co_await write_frame(**stream, cert);
      if (!wrote) co_return std::unexpected(wrote.error());
    }
    if (!project.empty()) {
      auto wrote = co_await write_frame(**stream, project);
      if (!wrote) co_return std::unexpected(wrote.error());
    }
    co_return Client{*conn, *stream};
  }
  std::shared_ptr<PeerEndpoint> endpoint_of(const SigningKey& key) {
    auto& ep = clients[key.public_key().hex()];
    if (!ep) ep = net.bind(secret_of(key), {});
    return ep;
  }
  // Dials as the device `key` with its certificate `cert` and names `project`.
  Client connect(const SigningKey& key, const SignedClaim& cert, std::string project_text) {
    auto ep = endpoint_of(key);
    auto client = rt.block_on(open(ep, server->id(), write_signed_claim(cert), std::move(project_text)));
    EXPECT_TRUE(client) << client.error().long_form();
    return *client;
  }
  Result<Bytes> next(Client& c) { return rt.block_on(read_frame(c.stream, SystemTaskClock::instance())); }
  Result<Bytes> ask(Client& c, const Json& request) {
    Bytes text = write_json(request);
    auto wrote = rt.block_on(write_frame(*c.stream, text));
    if (!wrote) return std::unexpected(wrote.error());
    return next(c);
  }
};

TEST_F(ServerFixture, HandshakeAdmitsMembersAndRefusesTheRest) {
  const std::string id = project->id().hex();
  const Bytes admitted = certificate_json(hub->identity);
  struct Case {
    const char* what;
    const SigningKey* device;
    SignedClaim cert;
    std::string project;
    std::string answer;  // empty: this daemon's certificate
  } cases[] = {
      {"a member by the full id", &bob, cert_of(bob, "bob", "Bob"), id, ""},
      {"a member by 8 digits", &bob, cert_of(bob, "bob", "Bob"), id.substr(0, 8), ""},
      {"7 digits find nothing", &bob, cert_of(bob, "bob", "Bob"), id.substr(0, 7),
       "refused: no such project on this device"},
      {"an id with a line end", &bob, cert_of(bob, "bob", "Bob"), id + "\n", "refused: no such project on this device"},
      {"not a member", &carl, cert_of(carl, "carl", "Carl"), id, "refused: Carl is not a member of this project"},
      {"someone else's certificate", &carl, cert_of(bob, "bob", "Bob"), id,
       "refused: certificate is for another device than the one connecting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Client client = connect(*c.device, c.cert, c.project);
    auto answer = next(client);
    ASSERT_TRUE(answer) << answer.error().long_form();
    if (c.answer.empty()) {
      EXPECT_EQ(*answer, admitted);
      // Recorded just after the answer is written.
      EXPECT_TRUE(eventually([&] { return read_peers(*project).contains(bob.public_key().hex()); }));
    } else {
      EXPECT_EQ(*answer, c.answer);
      EXPECT_FALSE(next(client)) << "a refusal is the one frame before the end";
    }
  }
}

// A certificate that fails on its own is refused alike whatever project it
// names: the answer does not tell a project held here from one that is not.
TEST_F(ServerFixture, AFailingCertificateLearnsNothingOfTheProjects) {
  const std::string id = project->id().hex();
  SignedClaim broken = cert_of(bob, "bob", "Bob");
  broken.body.name = "Bobby";  // after the signature
  const SignedClaim expired =
      home.issuer.issue(bob.public_key(), {.account = "bob", .name = "Bob", .expires_ms = 1'700'000'000'001});
  const SignedClaim stranger = home.issuer.issue(carl.public_key(), {.account = "carl", .name = "Carl"});
  struct Case {
    const char* what;
    const SigningKey* device;
    SignedClaim cert;
    std::string answer;
  } cases[] = {
      {"a broken signature", &bob, broken,
       "refused: signature check failed: the data was changed after it was signed"},
      {"an expired certificate", &bob, expired, "refused: device certificate for Bob (ANN-PC) has expired"},
      {"another device's certificate", &carl, cert_of(bob, "bob", "Bob"),
       "refused: certificate is for another device than the one connecting"},
  };
  const std::pair<const char*, std::string> texts[] = {
      {"the full id", id}, {"8 digits", id.substr(0, 8)}, {"an unknown id", std::string(64, 'f')}, {"no id", "x"}};
  for (const auto& c : cases)
    for (const auto& [named, text] : texts) {
      SCOPED_TRACE(std::string(c.what) + ", " + named);
      Client client = connect(*c.device, c.cert, text);
      auto answer = next(client);
      ASSERT_TRUE(answer) << answer.error().long_form();
      EXPECT_EQ(*answer, c.answer);
    }
  // A sound certificate still learns what it is owed.
  Client client = connect(carl, stranger, std::string(64, 'f'));
  EXPECT_EQ(*next(client), "refused: no such project on this device");
}

TEST_F(ServerFixture, RequestsAfterAdmission) {
  Client c = connect(bob, cert_of(bob, "bob", "Bob"), project->id().hex());
  ASSERT_TRUE(next(c));
  EXPECT_EQ(*ask(c, Json(JsonObject{{"op", Json("heads")}})), R"({"heads":[]})");
  const ObjectId v1 = record_version(*project, *hub, {{"a", photo(1)}}, "one");
  EXPECT_EQ(*ask(c, Json(JsonObject{{"op", Json("heads")}, {"boot", Json(-1)}})),
            R"({"heads":[")" + v1.hex() + R"("]})");
  auto genesis = ask(c, Json(JsonObject{{"op", Json("genesis")}}));
  ASSERT_TRUE(genesis);
  EXPECT_EQ(hash_bytes(*genesis), project->id());
  // "media" reaches the media code, which has no service in this test.
  EXPECT_EQ(*ask(c, Json(JsonObject{{"op", Json("media")}})), R"({"error":"media not started"})");
  // Anything else ends the session without an answer.
  EXPECT_FALSE(ask(c, Json(JsonObject{{"op", Json("Heads")}})));
}

// A member removed from the log while its session is open is answered no more.
TEST_F(ServerFixture, MembershipIsCheckedAgainBeforeEveryAnswer) {
  auto approve = make_project("approve");
  Client c = connect(bob, cert_of(bob, "bob", "Bob"), approve->id().hex());
  ASSERT_TRUE(next(c));
  EXPECT_EQ(*ask(c, Json(JsonObject{{"op", Json("heads")}})), R"({"heads":[]})");
  auto heads = members_log_heads(*approve->store, approve->sync.member_ids.get());
  auto removal = sign_member_entry(*approve->store, approve->info, heads, MemberOpRemove{"bob"},
                                   *hub->identity.certificate(), hub->identity.key);
  ASSERT_TRUE(removal);
  approve->sync.member_ids.with([&](auto& ids) { ids.insert(*removal); });
  EXPECT_FALSE(ask(c, Json(JsonObject{{"op", Json("heads")}})));
  EXPECT_TRUE(eventually([&] { return admission.member_sessions == 0; }));
}

TEST_F(ServerFixture, ABootThatChangesWakesThisDaemonsWatcherOfThatDevice) {
  auto restarts = std::make_shared<Notifier>();
  project->watch_restarts.with([&](auto& m) { m[bob.public_key().hex()] = restarts; });
  // The project's restart listeners (fetches under way) hear of a restart only.
  std::mutex heard_mu;
  std::vector<std::string> heard;
  const uint64_t listener = project->teammate_restarts.add([&](const std::string& device) {
    std::lock_guard lock(heard_mu);
    heard.push_back(device);
  });
  auto heard_now = [&] {
    std::lock_guard lock(heard_mu);
    return heard;
  };
  std::atomic<int> woken{0};
  std::atomic<bool> stop{false}, ended{false};
  rt.spawn([](std::shared_ptr<Notifier> n, std::atomic<int>& woken, std::atomic<bool>& stop,
              std::atomic<bool>& ended) -> Task<> {
    while (!stop) {
      co_await n->wait();
      ++woken;
    }
    ended = true;
  }(restarts, woken, stop, ended));
  Client c = connect(bob, cert_of(bob, "bob", "Bob"), project->id().hex());
  ASSERT_TRUE(next(c));
  // A first number wakes the watcher once, whatever it is doing: its
  // session, dial or pause may be aimed at a run that has died since.
  ASSERT_TRUE(eventually([&] { return restarts->waiting() == 1; }));
  ask(c, Json(JsonObject{{"boot", Json(7)}, {"op", Json("heads")}}));
  EXPECT_TRUE(eventually([&] { return woken == 1; }));
  EXPECT_TRUE(project->first_boot_wakes.get().contains(bob.public_key().hex()));
  for (Json boot : {Json(7), Json("8"), Json(1.5)}) ask(c, Json(JsonObject{{"boot", boot}, {"op", Json("heads")}}));
  EXPECT_EQ(woken, 1) << "the same number again and values that are no numbers wake nothing";
  EXPECT_TRUE(heard_now().empty()) << "a first number is no restart";
  ASSERT_TRUE(eventually([&] { return restarts->waiting() == 1; }));
  ask(c, Json(JsonObject{{"boot", Json(8)}, {"op", Json("heads")}}));
  EXPECT_TRUE(eventually([&] { return woken == 2; }));
  EXPECT_EQ(heard_now(), std::vector<std::string>{bob.public_key().hex()});
  project->teammate_restarts.remove(listener);
  EXPECT_FALSE(restarts->try_take()) << "no wake-up is kept for a later wait";
  // The last number outlives the run, so the next run knows it too.
  const std::map<std::string, uint64_t> kept{{bob.public_key().hex(), 8}};
  EXPECT_TRUE(eventually([&] { return read_teammate_boots(project->folder) == kept; }));
  stop = true;
  restarts->notify();
  EXPECT_TRUE(eventually([&] { return ended.load(); }));
}

TEST_F(ServerFixture, ALiveWatcherIsSentWhatItLacksWhenTheHeadMoves) {
  const ObjectId v1 = record_version(*project, *hub, {{"a", photo(1)}}, "one");
  Client c = connect(bob, cert_of(bob, "bob", "Bob"), project->id().hex());
  ASSERT_TRUE(next(c));
  auto header = ask(c, Json(JsonObject{{"have", Json::array()}, {"op", Json("watch")}}));
  ASSERT_TRUE(header);
  auto first = parse_json(*header);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->get("head")->as_string(), v1.hex());
  auto stream = next(c);
  ASSERT_TRUE(stream);
  testkit::MemoryStore mine;
  auto got = read_object_stream(mine, *stream, first->get("raw")->as_u64());
  ASSERT_TRUE(got) << got.error().long_form();
  EXPECT_TRUE(mine.has(v1));
  EXPECT_GE(first->get("records")->as_u64(), 3u);  // item, tree node, version

  const ObjectId v2 = record_version(*project, *hub, {{"a", photo(2)}}, "two");
  project->head_updates.send(v2);
  auto second = next(c);
  ASSERT_TRUE(second);
  EXPECT_EQ(parse_json(*second)->get("head")->as_string(), v2.hex());
  auto delta = next(c);
  ASSERT_TRUE(delta);
  EXPECT_LT(delta->size(), stream->size() + 64) << "only what the watcher lacks";

  // A watcher that goes away stops counting toward the sessions at once.
  EXPECT_EQ(admission.member_sessions, 1u);
  c.conn->close(0, "gone");
  EXPECT_TRUE(eventually([&] { return admission.member_sessions == 0; }));
}

// Heads announced while the watcher was sent something, or before the
// session got to them, go as one push of the head on disk, whose header
// names the head its stream was built for; older heads never follow it.
TEST_F(ServerFixture, HeadsThatWaitedTogetherMakeOnePushOfTheNewest) {
  const ObjectId v1 = record_version(*project, *hub, {{"a", photo(1)}}, "one");
  // Recorded before the session gets to them: their announcements come
  // after it has sent the newest.
  std::vector<ObjectId> heads;
  for (int i = 2; i <= 4; ++i) heads.push_back(record_version(*project, *hub, {{"a", photo(i)}}, "edit"));
  Client c = connect(bob, cert_of(bob, "bob", "Bob"), project->id().hex());
  ASSERT_TRUE(next(c));
  Json have = Json::array();
  have.push_back(Json(v1.hex()));
  auto header = ask(c, Json(JsonObject{{"have", have}, {"op", Json("watch")}}));
  ASSERT_TRUE(header);
  auto first = parse_json(*header);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->get("head")->as_string(), heads.back().hex());
  auto stream = next(c);
  ASSERT_TRUE(stream);
  testkit::MemoryStore mine;
  auto got = read_object_stream(mine, *stream, first->get("raw")->as_u64());
  ASSERT_TRUE(got) << got.error().long_form();
  for (const ObjectId& v : heads) project->head_updates.send(v);
  EXPECT_TRUE(mine.has(heads.back()));

  // The next push is the next head, not one of those that waited.
  const ObjectId v5 = record_version(*project, *hub, {{"a", photo(5)}}, "five");
  project->head_updates.send(v5);
  auto second = next(c);
  ASSERT_TRUE(second);
  EXPECT_EQ(parse_json(*second)->get("head")->as_string(), v5.hex());
  c.conn->close(0, "gone");
}

TEST_F(ServerFixture, ATilesQuestionIsAnsweredWithThePackedCopiesOfTheProjectsTiles) {
  project->binding.with([](Binding& b) { b = Binding{Binding::ImaraControl{47000, "token", {}}}; });
  const std::string tile(64, 'a'), other(64, 'b'), copy(64, '1');
  record_version(*project, *hub,
                 {{"layer/u@/p@0_0", Item{"imara.tile.retouch", "retouch", 1, Json(JsonObject{{"hash", Json(tile)}}),
                                          {AssetRef{tile, 16, "tile"}}}}},
                 "one");
  for (const std::string& t : {tile, other})
    tile_tables_of(*project).packed_tiles.with([&](auto& m) { m[t] = PackedTile{copy, 9}; });
  Client c = connect(bob, cert_of(bob, "bob", "Bob"), project->id().hex());
  ASSERT_TRUE(next(c));
  auto answer = ask(c, Json(JsonObject{{"hashes", Json(Json::Array{Json(other), Json(tile)})}, {"op", Json("tiles-packed")}}));
  ASSERT_TRUE(answer) << answer.error().long_form();
  EXPECT_EQ(*answer, R"({"packed":{")" + tile + R"(":{"hash":")" + copy + R"(","size":9}}})");
  // The session goes on answering.
  auto heads = ask(c, Json(JsonObject{{"op", Json("heads")}}));
  ASSERT_TRUE(heads);
}

TEST_F(ServerFixture, AnApprovalWatcherIsSentTheRecordsItLacks) {
  auto approve = make_project("approve");
  const ObjectId v1 = record_version(*approve, *hub, {{"a", photo(1)}}, "one");
  ASSERT_TRUE(publish_own_ref(*hub, *approve));
  Client c = connect(bob, cert_of(bob, "bob", "Bob"), approve->id().hex());
  ASSERT_TRUE(next(c));
  auto header = ask(c, *parse_json(R"({"have":[],"have_members":[],"have_refs":[],"op":"watch"})"));
  ASSERT_TRUE(header);
  auto first = parse_json(*header);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->get("head")->as_string(), v1.hex());
  EXPECT_EQ(first->get("refs")->as_array().size(), 1u);
  auto stream = next(c);
  ASSERT_TRUE(stream);
  testkit::MemoryStore mine;
  ASSERT_TRUE(read_object_stream(mine, *stream, first->get("raw")->as_u64()));
  EXPECT_TRUE(mine.has(v1));

  // The next change brings the next push; the watcher's connection ending frees its session.
  const ObjectId v2 = record_version(*approve, *hub, {{"a", photo(2)}}, "two");
  ASSERT_TRUE(publish_own_ref(*hub, *approve));
  approve->head_updates.send(v2);
  auto second = next(c);
  ASSERT_TRUE(second);
  EXPECT_EQ(parse_json(*second)->get("head")->as_string(), v2.hex());
  ASSERT_TRUE(next(c));
  c.conn->close(0, "gone");
  EXPECT_TRUE(eventually([&] { return admission.member_sessions == 0; }));
}

TEST_F(ServerFixture, HandshakeTimeAndSessionLimits) {
  // Frame 1 but no frame 2: after 5 s on the clock the connection is dropped.
  auto ep = endpoint_of(bob);
  auto slow = rt.block_on(open(ep, server->id(), write_signed_claim(cert_of(bob, "bob", "Bob")), ""));
  ASSERT_TRUE(slow);
  ASSERT_TRUE(eventually([&] { return clock.sleepers() >= 1; }));
  clock.advance(5000);
  EXPECT_FALSE(next(*slow));

  // The session over the limit is closed with code 1 "busy".
  admission.max_sessions = 1;
  Client first = connect(bob, cert_of(bob, "bob", "Bob"), project->id().hex());
  ASSERT_TRUE(next(first));
  Client second = connect(bob, cert_of(bob, "bob", "Bob"), project->id().hex());
  EXPECT_FALSE(next(second));
  CloseInfo info = rt.block_on(second.conn->closed());
  EXPECT_EQ(info.code, 1u);
  EXPECT_EQ(info.reason, "busy");
  EXPECT_EQ(admission.member_sessions, 1u);
}

// A device opening session after session holds only its share: the newest
// of its questions and its one watch of the project, its older ones closed
// "busy"; a teammate beside it gets in at once and is served.
TEST_F(ServerFixture, ADeviceOpeningManySessionsHoldsOnlyItsShare) {
  auto shared = make_project("live", {"bob", "carl"});
  const ObjectId v1 = record_version(*shared, *hub, {{"a", photo(1)}}, "one");
  const std::string bob_id = bob.public_key().hex();
  const Json watch(JsonObject{{"have", Json::array()}, {"op", Json("watch")}});
  auto expect_busy = [&](Client& c) {
    CloseInfo info = rt.block_on(c.conn->closed());
    EXPECT_EQ(info.code, 1u);
    EXPECT_EQ(info.reason, "busy");
  };

  std::vector<Client> questions;
  for (int i = 0; i < 12; ++i) {
    questions.push_back(connect(bob, cert_of(bob, "bob", "Bob"), shared->id().hex()));
    ASSERT_TRUE(next(questions.back())) << "the newest is always admitted";
  }
  for (int i = 0; i < 8; ++i) expect_busy(questions[i]);
  EXPECT_EQ(admission.held_by(bob_id, shared->id()), std::make_pair(size_t{0}, size_t{kQuestionsPerProject}));

  // Each new watch of the same project takes over from the last, as a
  // restarted teammate's does from its dead session.
  std::vector<Client> watches;
  for (int i = 0; i < 5; ++i) {
    watches.push_back(connect(bob, cert_of(bob, "bob", "Bob"), shared->id().hex()));
    Client& c = watches.back();
    ASSERT_TRUE(next(c));
    auto header = ask(c, watch);
    ASSERT_TRUE(header) << "watch " << i << " is served";
    if (i > 0) expect_busy(watches[i - 1]);
  }
  EXPECT_TRUE(eventually([&] { return admission.held_by(bob_id, shared->id()).first == 1; }));

  Client teammate = connect(carl, cert_of(carl, "carl", "Carl"), shared->id().hex());
  ASSERT_TRUE(next(teammate));
  auto header = ask(teammate, watch);
  ASSERT_TRUE(header);
  EXPECT_EQ(parse_json(*header)->get("head")->as_string(), v1.hex());
  // Bob's watch and the questions left beside it (each watch began as one), and Carl's watch.
  EXPECT_TRUE(eventually([&] {
    auto [watching, asking] = admission.held_by(bob_id, shared->id());
    return watching == 1 && asking < kQuestionsPerProject && admission.member_sessions == watching + asking + 1;
  }));
}

// 20 projects with 5 teammates each: every teammate watches every project.
TEST_F(ServerFixture, EveryWatcherOfManyProjectsIsServed) {
  std::vector<SigningKey> devices;
  std::vector<std::string> accounts;
  for (uint8_t i = 0; i < 5; ++i) {
    devices.push_back(testkit::test_key(10 + i));
    accounts.push_back("mate" + std::to_string(i));
  }
  std::vector<std::shared_ptr<Project>> projects;
  for (int i = 0; i < 20; ++i) projects.push_back(make_project("live", accounts));
  std::vector<Client> watchers;
  const Bytes watch = write_json(Json(JsonObject{{"have", Json::array()}, {"op", Json("watch")}}));
  for (const auto& p : projects)
    for (size_t d = 0; d < devices.size(); ++d) {
      watchers.push_back(connect(devices[d], cert_of(devices[d], accounts[d], accounts[d]), p->id().hex()));
      ASSERT_TRUE(next(watchers.back()));
      ASSERT_TRUE(rt.block_on(write_frame(*watchers.back().stream, watch)));
    }
  EXPECT_TRUE(eventually([&] {
    size_t watching = 0;
    for (const auto& p : projects)
      for (size_t d = 0; d < devices.size(); ++d) watching += admission.held_by(devices[d].public_key().hex(), p->id()).first;
    return watching == watchers.size();
  }));
  EXPECT_EQ(admission.member_sessions, watchers.size());
  for (const auto& c : watchers) EXPECT_FALSE(c.conn->close_info()) << "no watcher was turned away";
}

// A save whose file write hangs (a slow disk's fsync) holds nothing that a
// handshake or an answer needs.
TEST_F(ServerFixture, AHandshakeCompletesWhileASaveWrites) {
  auto approve = make_project("approve");
  auto heads = members_log_heads(*approve->store, approve->sync.member_ids.get());
  auto entry = sign_member_entry(*approve->store, approve->info, heads, MemberOpSet{"dave", Role::viewer, {}, false},
                                 *hub->identity.certificate(), hub->identity.key);
  ASSERT_TRUE(entry);
  std::unique_lock held(approve->sync.members_file_turn);
  std::thread save([&] { EXPECT_TRUE(save_refs_and_members(*approve, {}, {*entry})); });
  ASSERT_TRUE(eventually([&] { return approve->sync.member_ids.get().contains(*entry); }));

  Client c = connect(bob, cert_of(bob, "bob", "Bob"), approve->id().hex());
  auto admitted = rt.block_on(time_limit(SystemTaskClock::instance(), 20000, read_frame(c.stream, SystemTaskClock::instance())));
  ASSERT_TRUE(admitted) << "the handshake waited for the save";
  ASSERT_TRUE(*admitted);
  EXPECT_EQ(*ask(c, Json(JsonObject{{"op", Json("heads")}})), R"({"heads":[]})");

  held.unlock();
  save.join();
  EXPECT_TRUE(read_json_list(approve->folder / "members.json").contains(*entry));
}

// A removed member keeps its watch session only until the next push.
TEST_F(ServerFixture, ARemovedWatcherIsCutAtTheNextPush) {
  auto approve = make_project("approve");
  Client c = connect(bob, cert_of(bob, "bob", "Bob"), approve->id().hex());
  ASSERT_TRUE(next(c));
  Json watch(JsonObject{{"have", Json::array()}, {"have_members", Json::array()}, {"have_refs", Json::array()},
                        {"op", Json("watch")}});
  Bytes request = write_json(watch);
  ASSERT_TRUE(rt.block_on(write_frame(*c.stream, request)));
  // The session listens for head moves once it is past its first answer.
  ASSERT_TRUE(eventually([&] { return approve->head_updates.receiver_count() == 1; }));
  auto heads = members_log_heads(*approve->store, approve->sync.member_ids.get());
  auto removal = sign_member_entry(*approve->store, approve->info, heads, MemberOpRemove{"bob"},
                                   *hub->identity.certificate(), hub->identity.key);
  ASSERT_TRUE(removal);
  approve->sync.member_ids.with([&](auto& ids) { ids.insert(*removal); });
  const ObjectId v = record_version(*approve, *hub, {{"a", photo(1)}}, "after the removal");
  approve->head_updates.send(v);
  // Whatever was pushed before the removal may still arrive; then the session ends.
  bool cut = false;
  for (int i = 0; i < 4 && !cut; ++i) {
    auto frame = rt.block_on(
        time_limit(SystemTaskClock::instance(), 20000, read_frame(c.stream, SystemTaskClock::instance())));
    ASSERT_TRUE(frame) << "the session went on without an end";
    cut = !*frame;
  }
  EXPECT_TRUE(cut);
  EXPECT_TRUE(eventually([&] { return admission.member_sessions == 0; }));
}

// A connection that only records how it was closed.
struct ClosedOnly final : PeerConnection {
  DeviceId id;
  std::string protocol = std::string(kSyncAlpn);
  std::optional<std::pair<uint64_t, std::string>> closed_with;
  const DeviceId& remote_id() const override { return id; }
  const std::string& alpn() const override { return protocol; }
  bool is_dialer() const override { return false; }
  asio::awaitable<Result<std::shared_ptr<PeerStream>>> open_bi() override { co_return fail("no streams"); }
  asio::awaitable<Result<std::shared_ptr<PeerStream>>> accept_bi(Deadline) override { co_return fail("no streams"); }
  void close(uint64_t code, std::string_view reason) override { closed_with.emplace(code, std::string(reason)); }
  asio::awaitable<CloseInfo> closed() override { co_return CloseInfo{}; }
  std::optional<CloseInfo> close_info() const override { return std::nullopt; }
};

// Of 17 connections that have not shown a certificate, the oldest is closed
// with code 2 "crowded"; one that leaves makes room.
TEST(PeerAdmission, TheSeventeenthWaitingConnectionClosesTheOldest) {
  PeerAdmission admission;
  std::vector<std::shared_ptr<ClosedOnly>> conns;
  std::vector<uint64_t> tickets;
  for (int i = 0; i < 17; ++i) {
    conns.push_back(std::make_shared<ClosedOnly>());
    tickets.push_back(admission.enter(conns.back()));
  }
  ASSERT_TRUE(conns[0]->closed_with);
  EXPECT_EQ(*conns[0]->closed_with, std::make_pair(uint64_t{2}, std::string("crowded")));
  for (int i = 1; i < 17; ++i) EXPECT_FALSE(conns[i]->closed_with) << i;
  EXPECT_EQ(admission.waiting.size(), 16u);
  admission.leave(tickets[5]);
  conns.push_back(std::make_shared<ClosedOnly>());
  admission.enter(conns.back());
  EXPECT_FALSE(conns[1]->closed_with) << "the room one left is taken first";
  EXPECT_EQ(admission.waiting.size(), 16u);
}

// Of two watches of one device and project, the newer session keeps
// watching whichever request is served first: a device that left a session
// for a new one is never cut off by the old one's late request.
TEST(PeerAdmission, TheNewerSessionKeepsTheWatch) {
  for (const bool newer_first : {false, true}) {
    SCOPED_TRACE(newer_first ? "newer served first" : "older served first");
    PeerAdmission admission;
    std::vector<std::shared_ptr<ClosedOnly>> conns;
    std::vector<AdmissionSlot> slots(2);
    for (auto& slot : slots) {
      conns.push_back(std::make_shared<ClosedOnly>());
      slot.ticket = admission.enter(conns.back());
      slot.device = std::string(64, 'b');
      admission.leave(slot.ticket);
      ASSERT_TRUE(admission.admit(slot, conns.back()));
    }
    for (size_t i : newer_first ? std::vector<size_t>{1, 0} : std::vector<size_t>{0, 1})
      admission.start_watch(slots[i], conns[i]);
    ASSERT_TRUE(conns[0]->closed_with);
    EXPECT_EQ(*conns[0]->closed_with, std::make_pair(uint64_t{1}, std::string("busy")));
    EXPECT_FALSE(conns[1]->closed_with);
    EXPECT_EQ(admission.held_by(slots[0].device, ObjectId{}), std::make_pair(size_t{1}, size_t{0}));
    for (auto& slot : slots) admission.release(slot);
    EXPECT_EQ(admission.member_sessions, 0u);
    EXPECT_EQ(admission.held_by(slots[0].device, ObjectId{}), std::make_pair(size_t{0}, size_t{0}));
  }
}

}  // namespace

namespace {

// The asking side: a teammate's own Hub whose endpoint is on the same network.
struct Asker {
  NodeHome home;
  std::shared_ptr<Hub> hub = home.load();
  ManualTaskClock clock;
  Asker(uint8_t device, testkit::ClaimSpec spec) : home(device, spec) {}
};

TEST_F(ServerFixture, AskingOneTeammate) {
  Asker asker(2, {.account = "bob", .name = "Bob"});
  const std::string ann = server->id().hex();
  auto ask_as = [&](Asker& a, std::string device, Json request) {
    return rt.block_on(ask_teammate(a.hub, project, std::move(device), std::move(request), a.clock));
  };
  EXPECT_EQ(ask_as(asker, ann, Json(JsonObject{{"op", Json("heads")}})).error().message(), "not started");
  asker.hub->endpoint.set(endpoint_of(bob));

  EXPECT_EQ(ask_as(asker, "abc", Json(JsonObject{{"op", Json("heads")}})).error().message(), "bad device id");
  auto heads = ask_as(asker, ann, Json(JsonObject{{"op", Json("heads")}}));
  ASSERT_TRUE(heads) << heads.error().long_form();
  EXPECT_EQ(write_json(*heads), R"({"heads":[]})");
  auto media = ask_as(asker, ann, Json(JsonObject{{"op", Json("media")}}));
  ASSERT_FALSE(media);
  EXPECT_EQ(media.error().message(), "media not started");

  Asker stranger(3, {.account = "carl", .name = "Carl"});
  stranger.hub->endpoint.set(endpoint_of(carl));
  auto refused = ask_as(stranger, ann, Json(JsonObject{{"op", Json("heads")}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "refused: Carl is not a member of this project");

  // A question that draws nothing (a watch with nothing to send) gives "no answer" after 120 s.
  auto silent = asio::co_spawn(rt.executor(),
                               ask_teammate(asker.hub, project, ann, Json(JsonObject{{"op", Json("watch")}}),
                                            asker.clock),
                               asio::use_future);
  // Once the teammate is watching, the one alarm left is the answer's.
  ASSERT_TRUE(eventually([&] { return project->head_updates.receiver_count() == 1; }));
  ASSERT_TRUE(eventually([&] { return asker.clock.sleepers() == 1; }));
  asker.clock.advance(kQuestionAnswerMs - 1);
  EXPECT_EQ(asker.clock.sleepers(), 1u);
  asker.clock.advance(1);
  auto got = silent.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "no answer");

  // A teammate the network does not carry to: "not reachable" after 30 s.
  net.set_link(*parse_device_id(bob.public_key().hex()), server->id(), LinkMode::dropped);
  auto unreachable = asio::co_spawn(
      rt.executor(), ask_teammate(asker.hub, project, ann, Json(JsonObject{{"op", Json("heads")}}), asker.clock),
      asio::use_future);
  ASSERT_TRUE(eventually([&] { return asker.clock.sleepers() == 1; }));
  asker.clock.advance(kDialMs);
  got = unreachable.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "not reachable");
}

}  // namespace

// The cache is emptied by the insertion that finds 257 streams: 256 and one
// more make 257, and only the next one starts it anew. Past 256 MiB of
// streams it is emptied as well.
TEST(StreamCache, AnInsertionThatFinds257StreamsEmptiesItFirst) {
  auto small = std::make_shared<const ObjectStream>(ObjectStream{1, 1, Bytes(1, 0)});
  auto key = [](size_t i) {
    ObjectId head{};
    head.bytes[0] = uint8_t(i & 0xff);
    head.bytes[1] = uint8_t(i >> 8);
    return StreamCacheKey{{}, head};
  };
  struct Case {
    size_t before;
    uint64_t bytes_each;
    size_t after;
  } cases[] = {
      {255, 1, 256},
      {256, 1, 257},
      {257, 1, 1},
      {2, 100u << 20, 3},
      {3, 100u << 20, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.before << " streams of " << c.bytes_each << " bytes");
    auto each = std::make_shared<const ObjectStream>(ObjectStream{1, 1, Bytes(c.bytes_each, 0)});
    std::map<StreamCacheKey, std::shared_ptr<const ObjectStream>> cache;
    for (size_t i = 0; i < c.before; ++i) cache[key(i)] = each;
    cache_built_stream(cache, key(c.before), small);
    EXPECT_EQ(cache.size(), c.after);
    EXPECT_TRUE(cache.contains(key(c.before))) << "the new stream is kept";
  }
}
