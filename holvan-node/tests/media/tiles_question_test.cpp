// Asking one teammate which wanted tiles it holds packed, in process: the
// asker's Hub and the teammate on one memory network, the teammate either a
// real serving daemon or a scripted peer that answers as a real one never
// would.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include "apps/create_project.hpp"
#include "apps/imara/raw_tiles.hpp"
#include "async_test_util.hpp"
#include "media/tiles_question.hpp"
#include "node/node_ops.hpp"
#include "node/project_folder.hpp"
#include "sync/client.hpp"
#include "sync/daemon_mesh.hpp"

using namespace holvan;
using namespace holvan::nodetest;
using holvan::testing::eventually;
using namespace std::chrono_literals;

namespace {

std::string name_of(char c) { return std::string(64, c); }
// The parse result is dereferenced unchecked, so the character must be a hex digit; the unreadable
// device ids further down are built by hand instead.
ObjectId id_of(char c) { return *parse_object_id(name_of(c)); }

// The one hash goes in twice, as the item's "hash" value and as its only asset reference, so both
// name the same tile.
Item tile_item(const std::string& hash) {
  return Item{"imara.tile.retouch", "retouch", 1, Json(JsonObject{{"hash", Json(hash)}}), {AssetRef{hash, 16, "tile"}}};
}

template <typename T>
T get_within(std::future<T>& pending) {
  return holvan::testing::get_within(pending, "the tiles question");
}

// What a scripted teammate writes: the handshake's answer (nothing when
// empty), then, for the request, one frame (none: it stays silent).
struct Script {
  Bytes handshake;
  std::optional<Bytes> answer;
};

// State shared between the test's thread and the coroutines on the runtime: `mu` guards the
// script, the frames and the close info, and the counters are atomic. The accessors return copies,
// so no caller holds a reference into data that a new connection clears.
struct ScriptedPeer {
  std::shared_ptr<PeerEndpoint> ep;
  std::shared_ptr<Router> router;
  ManualTaskClock clock;  // never moved: its reads wait as long as the asker lets them
  // `connections` only grows, so a test can tell that nobody was dialled; `running` goes back to
  // zero once each connection's coroutine has finished with this object.
  std::atomic<int> connections{0}, running{0};

  std::mutex mu;
  Script script;
  std::vector<Bytes> received;  // frames of the last connection
  // Empty from the start of a connection until it has ended.
  std::optional<CloseInfo> closed;

  // Takes effect at the next connection: one already being served works from its own copy.
  void set(Script s) {
    std::lock_guard lock(mu);
    script = std::move(s);
  }
  std::vector<Bytes> frames() {
    std::lock_guard lock(mu);
    return received;
  }
  std::optional<CloseInfo> close_info() {
    std::lock_guard lock(mu);
    return closed;
  }
};

// Serves one connection along a single path: once a step fails, or the script has no handshake,
// `ok` turns false and the remaining reads and writes are skipped, but the wait for the close is
// still reached. The close info and the `running` count are therefore updated however the exchange
// went.
Task<> serve_script(ScriptedPeer& peer, std::shared_ptr<PeerConnection> conn) {
  ++peer.running;
  Script script;
  {
    std::lock_guard lock(peer.mu);
    script = peer.script;
    // Cleared before anything is read or written, so once the asker has had a reply from this
    // connection, what `frames` and `close_info` give can no longer be the previous connection's.
    peer.received.clear();
    peer.closed.reset();
  }
  ++peer.connections;
  auto record = [&peer](const Bytes& frame) {
    std::lock_guard lock(peer.mu);
    peer.received.push_back(frame);
  };
  auto accepted = co_await conn->accept_bi(no_deadline);
  bool ok = accepted.has_value();
  std::shared_ptr<PeerStream> stream = ok ? *accepted : nullptr;
  // The asker opens with two frames, its certificate and the project's id, and both are recorded
  // before any reply.
  for (int i = 0; ok && i < 2; ++i) {
    auto got = co_await read_frame(stream, peer.clock);
    ok = got.has_value();
    if (ok) record(*got);
  }
  // An empty handshake leaves the asker waiting: nothing is written, yet `stream` and `conn` stay
  // held until the connection closes.
  ok = ok && !script.handshake.empty();
  if (ok) ok = (co_await write_frame(*stream, script.handshake)).has_value();
  if (ok) {
    auto request = co_await read_frame(stream, peer.clock);
    ok = request.has_value();
    if (ok) record(*request);
  }
  // The write's result is dropped because the asker may have gone already; the wait below ends
  // either way.
  if (ok && script.answer) (void)co_await write_frame(*stream, *script.answer);
  CloseInfo info = co_await conn->closed();
  {
    std::lock_guard lock(peer.mu);
    peer.closed = info;
  }
  // The last use of `peer`. The fixture's destructor waits for this count to reach zero before the
  // object goes.
  --peer.running;
}

// Bob asks Ann. Ann created the project (Bob a member); Bob's home holds a
// copy of its folder, as a join would leave it.
struct TilesQuestion : ::testing::Test {
  Lines logs;
  Runtime rt{2, 2};
  MemoryNetwork net{rt.executor()};
  ManualTaskClock clock;         // the asker's
  ManualTaskClock server_clock;  // Ann's real daemon's, never moved
  PeerAdmission admission;
  Daemon ann{1, {}};
  Daemon bob{2, {.account = "bob", .name = "Bob"}};
  std::shared_ptr<Project> theirs, mine;
  ScriptedPeer peer;

  // Sets up both homes but leaves Ann unreachable: each test then picks the real daemon or the
  // scripted peer. The folder is copied before Bob's home is loaded, and `mine` is taken from that
  // load.
  TilesQuestion() {
    ann.hub = ann.home.load();
    auto made = create_project_folder(ann.hub, "P", Binding{}, {{"bob", Member{Role::editor, {}}}}, "live");
    EXPECT_TRUE(made) << made.error().long_form();
    theirs = *made;
    const fs::path to = bob.home.projects() / theirs->folder.filename();
    fs::create_directories(to);
    fs::copy(theirs->folder, to, fs::copy_options::recursive);
    bob.hub = bob.home.load();
    mine = bob.project();
    // Bound with no protocol to serve, unlike the scripted peer's endpoint: here Bob only dials.
    bob.endpoint = net.bind(secret_of(bob.home.key), {});
    bob.hub->endpoint.set(bob.endpoint);
  }
  // Members are destroyed in reverse order, so `peer` would go while the runtime's threads still
  // run. Shutting down the router and Bob's endpoint ends the connections, which lets each
  // `serve_script` finish; the wait makes sure none still refers to `peer`.
  ~TilesQuestion() override {
    ::unsetenv("HOLVAN_IMARA_RAW_TILES");
    if (ann.router) {
      EXPECT_TRUE(end_watchers({&ann}, server_clock));
    }
    if (peer.router) peer.router->shutdown();
    bob.endpoint->shutdown();
    EXPECT_TRUE(eventually([&] { return peer.running == 0; }));
  }

  // Ann's own daemon serves the sync protocol.
  void serve_real() { start_daemon(ann, rt, net, server_clock, admission); }
  // A scripted peer answers in Ann's name.
  void serve_scripted() {
    // Bound with Ann's own key, so dialling her device id reaches the script.
    peer.ep = net.bind(secret_of(ann.home.key), {std::string(kSyncAlpn)});
    peer.router = Router::create(peer.ep);
    ScriptedPeer* p = &peer;
    peer.router->accept(std::string(kSyncAlpn), make_handler([p](std::shared_ptr<PeerConnection> conn) {
                          return serve_script(*p, std::move(conn));
                        }));
    peer.router->spawn();
  }
  Bytes ann_certificate() const { return write_signed_claim(ann.home.cert); }

  // Returns while the question is still running on the runtime, so the test can move `clock` under
  // it. A null `hub` means Bob's.
  std::future<PackedTileMap> start_asking(std::vector<ObjectId> wanted, std::string device,
                                          std::shared_ptr<Hub> hub = nullptr) {
    return asio::co_spawn(
        rt.executor(),
        ask_teammates_for_tiles(hub ? hub : bob.hub, mine, std::move(device), std::move(wanted), clock),
        asio::use_future);
  }
  // An empty `device` stands for Ann's, so a test of an unreadable id has to pass some text.
  PackedTileMap ask(std::vector<ObjectId> wanted, std::string device = {}, std::shared_ptr<Hub> hub = nullptr) {
    auto pending = start_asking(std::move(wanted), device.empty() ? ann.device() : device, std::move(hub));
    return get_within(pending);
  }
  // The connection of the last question has ended.
  bool peer_saw_close() { return eventually([&] { return peer.close_info().has_value(); }); }
};

// Each entry gets the size 3; the expected maps hold only tile and copy ids. A tile given twice
// would keep its last copy.
Bytes packed_answer(std::initializer_list<std::pair<std::string, std::string>> entries) {
  JsonObject packed;
  for (const auto& [tile, copy] : entries)
    packed.insert_or_assign(tile, Json(JsonObject{{"hash", Json(copy)}, {"size", Json(uint64_t{3})}}));
  return write_json(Json(JsonObject{{"packed", Json(std::move(packed))}}));
}

// Three tiles are asked for: 'a' is in the project and has a packed copy, 'b' is in the project
// without one, and 'c' has one but is in no item of the project. Only 'a' comes back, with its
// copy '1'.
TEST_F(TilesQuestion, ARealTeammateAnswersThePackedCopiesOfItsProjectsTiles) {
  theirs->binding.with([](Binding& b) { b = Binding{Binding::ImaraControl{47000, "token", ""}}; });
  record_version(*theirs, *ann.hub, {{"layer/u@/p@0_0", tile_item(name_of('a'))}, {"layer/u@/p@0_1", tile_item(name_of('b'))}},
                 "tiles");
  tile_tables_of(*theirs).packed_tiles.with([](auto& m) {
    m[name_of('a')] = PackedTile{name_of('1'), 10};
    m[name_of('c')] = PackedTile{name_of('3'), 30};  // held, but no tile of the project
  });
  serve_real();
  const PackedTileMap got = ask({id_of('a'), id_of('b'), id_of('c')});
  EXPECT_EQ(got, (PackedTileMap{{id_of('a'), id_of('1')}}));
}

// The rows that must stop at the handshake still script a good packed answer, so an asker that
// went on regardless would get a non-empty map and fail the row.
TEST_F(TilesQuestion, EveryFailureGivesTheEmptyMapAndAnAnswerItsUsableEntries) {
  serve_scripted();
  const std::string a = name_of('a'), b = name_of('b'), copy = name_of('1');
  const Bytes certificate = ann_certificate();
  const Bytes other_device = write_signed_claim(ann.home.issuer.issue(testkit::test_key(9).public_key(), {}));
  // The reverse of the certificate above: the right device key, but an account that is not in the
  // project.
  const Bytes not_member =
      write_signed_claim(ann.home.issuer.issue(ann.home.key.public_key(), {.account = "zed", .name = "Zed"}));
  struct Case {
    const char* what;
    Script script;
    PackedTileMap result;
    bool asked;  // the request was sent
  } cases[] = {
      {"packed entries", {certificate, packed_answer({{a, copy}, {b, name_of('2')}})},
       {{id_of('a'), id_of('1')}, {id_of('b'), id_of('2')}}, true},
      {"one valid and one malformed entry", {certificate, packed_answer({{a, copy}, {name_of('b').substr(1), copy}})},
       {{id_of('a'), id_of('1')}}, true},
      {"an empty packed object", {certificate, packed_answer({})}, {}, true},
      {"an error beside packed entries",
       {certificate, write_json(Json(JsonObject{{"error", Json("unknown request")},
                                                {"packed", *parse_json(packed_answer({{a, copy}}))->get("packed")}}))},
       {}, true},
      {"an answer that is no JSON", {certificate, Bytes("{\"packed\":")}, {}, true},
      {"the handshake refused", {Bytes("refused: Bob is not a member of this project"), packed_answer({{a, copy}})},
       {}, false},
      {"a certificate of another device", {other_device, packed_answer({{a, copy}})}, {}, false},
      {"a certificate of no member", {not_member, packed_answer({{a, copy}})}, {}, false},
      {"a handshake answer that is no certificate", {Bytes("hello"), packed_answer({{a, copy}})}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    peer.set(c.script);
    EXPECT_EQ(ask({id_of('a'), id_of('b')}), c.result);
    ASSERT_TRUE(peer_saw_close());
    // Two handshake frames arrive in every row; a third is the request. A count of two shows that
    // the wanted hashes were not sent to a peer whose handshake answer was rejected.
    EXPECT_EQ(peer.frames().size(), c.asked ? 3u : 2u);
    if (c.asked) {
      EXPECT_EQ(peer.close_info()->reason, "done");
    }
  }
  // One connection per row: a failed question is not tried again.
  EXPECT_EQ(peer.connections, static_cast<int>(std::size(cases)));

  // A device id that does not read, or no endpoint yet: nobody is dialled.
  EXPECT_TRUE(ask({id_of('a')}, "abc").empty());
  // The right length but not hex, where "abc" is too short.
  EXPECT_TRUE(ask({id_of('a')}, std::string(64, 'z')).empty());
  NodeHome unstarted(3, {.account = "bob", .name = "Bob"});
  EXPECT_TRUE(ask({id_of('a')}, {}, unstarted.load()).empty());
  EXPECT_EQ(peer.connections, static_cast<int>(std::size(cases)));
  EXPECT_EQ(logs.dump(), "") << "the question logs nothing";
}

// 'b' is wanted before 'a' and must stay first, so the hashes are not sorted on the way. An empty
// list is still sent as a request.
TEST_F(TilesQuestion, TheRequestIsOneCompactObjectOfTheWantedHashesInOrder) {
  serve_scripted();
  peer.set({ann_certificate(), packed_answer({})});
  struct Case {
    std::vector<ObjectId> wanted;
    std::string request;
  } cases[] = {
      {{id_of('b'), id_of('a')}, R"({"hashes":[")" + name_of('b') + R"(",")" + name_of('a') + R"("],"op":"tiles-packed"})"},
      {{}, R"({"hashes":[],"op":"tiles-packed"})"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(ask(c.wanted).empty());
    ASSERT_TRUE(peer_saw_close());
    const std::vector<Bytes> frames = peer.frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], certificate_json(bob.hub->identity));
    EXPECT_EQ(frames[1], mine->id().hex());
    EXPECT_EQ(frames[2], c.request);
  }
}

// The value changes within one process and "1" comes back after "true", so a value cached at the
// first call would fail. The six questions make four connections: `sent` goes 0, 1, 1, 2, 3, 4.
TEST_F(TilesQuestion, RawTilesModeIsExactlyOneAndReadAtEachCall) {
  serve_scripted();
  peer.set({ann_certificate(), packed_answer({{name_of('a'), name_of('1')}})});
  const PackedTileMap answered{{id_of('a'), id_of('1')}};
  int sent = 0;
  for (const auto& [value, raw] : {std::pair{"1", true}, {"true", false}, {"1", true}, {"0", false}, {"01", false},
                                   {"", false}}) {
    SCOPED_TRACE(std::string("\"") + value + "\"");
    ::setenv("HOLVAN_IMARA_RAW_TILES", value, 1);
    EXPECT_EQ(ask({id_of('a')}), raw ? PackedTileMap{} : answered);
    if (!raw) ++sent;
    EXPECT_EQ(peer.connections, sent) << "a connection for each question outside raw mode, none in it";
  }
}

// A teammate that stays silent past the limit: the question gives up with
// the empty map and ends its connection, at whatever step it waited.
TEST_F(TilesQuestion, ASilentTeammateIsDroppedAfterFiveSeconds) {
  serve_scripted();
  struct Case {
    const char* what;
    Script script;
    size_t frames;  // what the peer has read when it falls silent
  } cases[] = {
      {"silent at the handshake", {Bytes{}, std::nullopt}, 2},
      {"silent after the request", {ann_certificate(), std::nullopt}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    peer.set(c.script);
    auto pending = start_asking({id_of('a')}, ann.device());
    // Waiting for the frame count puts the question at the step the row names before time moves.
    // The check for no close info rules out the state left by the row before.
    ASSERT_TRUE(eventually([&] { return peer.frames().size() == c.frames && !peer.close_info(); }));
    // One millisecond short of the limit the question must still be pending; the next one ends it.
    // The clock is never set back, so the second row's limit counts from its own start.
    clock.advance(kTilesQuestionMs - 1);
    EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);
    clock.advance(1);
    EXPECT_TRUE(get_within(pending).empty());
    // The teammate sees the connection end long before the answer's own limit,
    // and the abandoned question leaves no alarm behind.
    ASSERT_TRUE(peer_saw_close());
    // Seen from the teammate, the other side closed: the asker ended the connection itself.
    EXPECT_TRUE(peer.close_info()->by_peer);
    EXPECT_TRUE(eventually([&] { return clock.sleepers() == 0; }));
  }
}

}  // namespace
