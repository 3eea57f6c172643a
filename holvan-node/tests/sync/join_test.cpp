// Joining a teammate's project, in process: the joining daemon's Hub and the
// teammate's on one memory network, the teammate either a real serving side
// or a scripted fake for the answers a real one never gives.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include "api/api_node.hpp"
#include "apps/app_tasks.hpp"
#include "apps/create_project.hpp"
#include "async_test_util.hpp"
#include "damaged_database.hpp"
#include "media/media_request.hpp"
#include "node/node_ops.hpp"
#include "node_fixture.hpp"
#include "peer/memory_endpoint.hpp"
#include "sync/client.hpp"
#include "sync/frames.hpp"
#include "sync/join.hpp"
#include "sync/server.hpp"

using namespace holvan;
using namespace holvan::nodetest;
using holvan::testing::eventually;
using namespace std::chrono_literals;

namespace {

// The device's signing key also seeds its network key, so an endpoint bound with it goes by the
// same id as the public key in the device's certificate.
SecretKey secret_of(const SigningKey& key) { return SecretKey::from_seed(key.secret()); }

// Four bytes, lowest first: 65537 becomes 01 00 01 00. Used without a payload, it announces a
// length that nothing follows, which is how a too-large frame is tested without building one.
Bytes header(uint32_t length) {
  return Bytes{static_cast<char>(length), static_cast<char>(length >> 8), static_cast<char>(length >> 16),
               static_cast<char>(length >> 24)};
}
// "refused" goes out as 07 00 00 00 and then its seven bytes.
Bytes frame(BytesView payload) { return header(static_cast<uint32_t>(payload.size())) + Bytes(payload); }

// Ids are given to the join in upper case to show that it reads them in either case. The parameter
// is an unsigned char because std::toupper is undefined for negative values.
std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

template <typename T>
T get_within(std::future<T>& pending) {
  return holvan::testing::get_within(pending, "the join");
}

// What a fake teammate writes: frame A as bytes on the wire, then, for the
// genesis request, frame B (none: it stays silent).
struct FakeScript {
  // Raw bytes, not a payload: a script frames them itself, so it can also send a bare header.
  Bytes answer;
  std::optional<Bytes> genesis;
};

// The test thread and the coroutines on the runtime share this object: counters and the gate flag
// are atomic, while the script and what was recorded are guarded by `mu`. Running sessions hold a
// reference to it, so it must outlive them.
struct FakeTeammate {
  SigningKey key = testkit::test_key(5);
  std::shared_ptr<PeerEndpoint> ep;
  std::shared_ptr<Router> router;
  std::atomic<int> connections{0}, running{0}, genesis_requests{0};
  // While closed, the answer to the handshake waits.
  std::atomic<bool> gated{false};
  // Notified by the test to let a gated session go on to its answer.
  Notifier gate;

  // Guards the script, the received frames and the close.
  std::mutex mu;
  FakeScript script;
  std::vector<Bytes> received;  // frames 1, 2 and 3 of the last connection
  // Empty from the moment a connection is taken until that connection has closed, so a value here
  // means the last session has seen its end.
  std::optional<CloseInfo> closed;

  std::string id() const { return key.public_key().hex(); }
  // A session copies the script when it starts, so a change here reaches later connections and not
  // one already being served.
  void set(FakeScript s) {
    std::lock_guard lock(mu);
    script = std::move(s);
  }
};

// Plays one connection: two handshake frames in, the answer out, the genesis request in, the
// genesis out, then the wait for the close. The first step that fails clears `ok`, which skips the
// remaining exchange but not the end, so the close is recorded and `running` goes down on that
// path too.
Task<> serve_fake(FakeTeammate& fake, std::shared_ptr<PeerConnection> conn) {
  ++fake.running;
  ++fake.connections;
  FakeScript script;
  {
    // The lock's scope ends before the first co_await: a coroutine may resume on another thread,
    // and a mutex must be unlocked by the thread that locked it. The same holds for the other
    // short scopes below.
    std::lock_guard lock(fake.mu);
    script = fake.script;
    fake.received.clear();
    fake.closed.reset();
  }
  // The fake reads by real time, so moving the joiner's manual clock cannot run out a limit on
  // this side.
  TaskClock& clock = SystemTaskClock::instance();
  auto accepted = co_await conn->accept_bi(no_deadline);
  bool ok = accepted.has_value();
  std::shared_ptr<PeerStream> stream = ok ? *accepted : nullptr;
  // The joiner speaks first: its certificate, then the project's id. Both are kept before the
  // answer goes out.
  for (int i = 0; ok && i < 2; ++i) {
    auto got = co_await read_frame(stream, clock);
    ok = got.has_value();
    if (ok) {
      std::lock_guard lock(fake.mu);
      fake.received.push_back(*got);
    }
  }
  // Waiting here holds the joiner in mid-handshake, after its two frames were read and before it
  // has any answer.
  if (ok && fake.gated) co_await fake.gate.wait();
  if (ok) ok = (co_await stream->write_all(script.answer)).has_value();
  if (ok) {
    auto request = co_await read_frame(stream, clock);
    ok = request.has_value();
    if (ok) {
      std::lock_guard lock(fake.mu);
      fake.received.push_back(*request);
    }
    // Counted after the request is stored, so a test that sees the number rise knows that the
    // joiner is past the handshake and its third frame is recorded.
    if (ok) ++fake.genesis_requests;
  }
  // With no genesis in the script the session falls silent here but keeps the connection open. The
  // write's result is dropped because the joiner may refuse the frame and close first, and the
  // close is what gets recorded.
  if (ok && script.genesis) (void)co_await stream->write_all(*script.genesis);
  CloseInfo info = co_await conn->closed();
  {
    std::lock_guard lock(fake.mu);
    fake.closed = info;
  }
  // The last touch of `fake`: once this reaches zero the fixture may be destroyed.
  --fake.running;
}

// The joining daemon: bob's device, with the run's app tasks installed (no
// watch task: a start is only counted) and its own manual clock.
struct Joiner {
  // Members are destroyed from the last to the first, so the app tasks' environment goes before
  // the clock it was given a pointer to.
  NodeHome home;
  std::shared_ptr<Hub> hub;
  ManualTaskClock clock;
  std::shared_ptr<PeerEndpoint> ep;
  std::shared_ptr<AppTaskEnv> env;
  Runtime& rt;

  Joiner(uint8_t device, Runtime& rt, MemoryNetwork& net, bool started)
      : home(device, {.account = "bob", .name = "Bob"}), rt(rt) {
    // Bound once and kept through restart(), so a new run of the daemon has the same id and the
    // same place on the network.
    ep = net.bind(secret_of(home.key), {});
    start(started);
  }
  // Loads the home from disk as a fresh run does; what lived only in the earlier Hub, such as its
  // list of left projects, is gone.
  void start(bool started = true) {
    hub = home.load();
    // Without an endpoint the join answers "not started".
    if (started) hub->endpoint.set(ep);
    AppTaskParts parts;
    parts.clock = &clock;
    env = install_app_tasks(*hub, rt.executor(), rt.blocking_pool(), std::move(parts));
  }
  // A new run over the same home: folders that hold `left` are not loaded.
  void restart() {
    // The old run is dropped before the new one loads. A test must first let go of its own Project
    // pointers, since a project that is still held keeps its database open.
    env.reset();
    hub.reset();
    start();
  }
  std::string id() const { return home.key.public_key().hex(); }
  // `kept_aside` must outlive the join.
  std::future<Result<std::shared_ptr<Project>>> start_join(std::string project, std::string device,
                                                           Binding binding = {},
                                                           std::optional<fs::path>* kept_aside = nullptr) {
    // The join runs on the runtime's threads while the test holds the future, so the test can act
    // in the middle of it. It is given this joiner's manual clock, so its time limits pass when a
    // test advances that clock.
    return asio::co_spawn(
        rt.executor(),
        join_project(hub, std::move(project), std::move(device), std::move(binding), clock, kept_aside),
        asio::use_future);
  }
  Result<std::shared_ptr<Project>> join(std::string project, std::string device, Binding binding = {},
                                        std::optional<fs::path>* kept_aside = nullptr) {
    auto pending = start_join(std::move(project), std::move(device), std::move(binding), kept_aside);
    return get_within(pending);
  }
};

// Member order matters: the initialisers below use the ones above, from the runtime and network
// through ann's hub to the shared project, its id and its genesis.
struct JoinFixture : ::testing::Test {
  Runtime rt{2, 2};
  MemoryNetwork net{rt.executor()};

  // ann's daemon serves the project; bob is one of its members.
  NodeHome ann_home;
  std::shared_ptr<Hub> ann = ann_home.load();
  // Calls a member function while the fixture is still being built; that works because the
  // function uses `ann`, which is already initialised.
  std::shared_ptr<Project> shared = make_shared_project();
  const std::string id = shared->id().hex();
  // The project's id is the name of its genesis object, so the bytes stored under that id are what
  // a teammate must send to a joiner.
  const Bytes genesis = *shared->store->get(shared->id());
  ManualTaskClock server_clock;  // never moved: the handshake limit of ann's sessions does not run out
  PeerAdmission admission;
  std::shared_ptr<PeerEndpoint> ann_ep = net.bind(secret_of(ann_home.key), {std::string(kSyncAlpn)});
  const std::string ann_id = ann_ep->id().hex();
  std::shared_ptr<Router> ann_router;
  std::atomic<int> ann_connections{0}, ann_sessions{0};

  FakeTeammate fake;
  // Held by pointer so that the references joiner() returns stay good when the vector grows.
  std::vector<std::unique_ptr<Joiner>> joiners;
  // Raised for each joiner, so every one has a device and a home of its own.
  uint8_t next_device = 10;

  // `connections` counts up over the whole test, while `sessions` falls again when accept_peer
  // returns. Both refer to the fixture's counters, which must therefore outlive the session.
  static Task<> counted_session(std::shared_ptr<Hub> hub, std::shared_ptr<PeerConnection> conn, SyncServerEnv env,
                                std::atomic<int>& connections, std::atomic<int>& sessions) {
    ++connections;
    ++sessions;
    co_await accept_peer(std::move(hub), std::move(conn), env);
    --sessions;
  }

  JoinFixture() {
    // The handler below copies this struct, but the clock and admission in it are pointers into
    // the fixture.
    SyncServerEnv env;
    env.clock = &server_clock;
    env.admission = &admission;
    env.serve_media = answer_media_request;
    std::shared_ptr<Hub> h = ann;
    std::atomic<int>* connections = &ann_connections;
    std::atomic<int>* sessions = &ann_sessions;
    ann_router = Router::create(ann_ep);
    ann_router->accept(std::string(kSyncAlpn),
                       make_handler([h, env, connections, sessions](std::shared_ptr<PeerConnection> conn) {
                         return counted_session(h, std::move(conn), env, *connections, *sessions);
                       }));
    ann_router->spawn();

    fake.ep = net.bind(secret_of(fake.key), {std::string(kSyncAlpn)});
    fake.router = Router::create(fake.ep);
    FakeTeammate* f = &fake;
    fake.router->accept(std::string(kSyncAlpn), make_handler([f](std::shared_ptr<PeerConnection> conn) {
                          return serve_fake(*f, std::move(conn));
                        }));
    fake.router->spawn();
  }
  // Closing both routers and the joiners' endpoints ends the sessions, and the wait then lets
  // their coroutines finish. Without it they could still write to counters and to the fake after
  // these are destroyed.
  ~JoinFixture() override {
    ann_router->shutdown();
    fake.router->shutdown();
    for (auto& j : joiners) j->ep->shutdown();
    EXPECT_TRUE(eventually([&] { return ann_sessions == 0 && fake.running == 0; }));
  }

  std::shared_ptr<Project> make_shared_project() {
    // bob is an editor from the start, so ann's side admits his devices without a further step in
    // the tests.
    auto p = create_project_folder(ann, "P", Binding{}, {{"bob", Member{Role::editor, {}}}}, "live");
    EXPECT_TRUE(p) << p.error().long_form();
    return *p;
  }
  Joiner& joiner(bool started = true) {
    joiners.push_back(std::make_unique<Joiner>(next_device++, rt, net, started));
    return *joiners.back();
  }
  // The fake's own certificate, or one for another device.
  Bytes fake_cert(const SigningKey& key) {
    // Signed by ann's own issuer whichever key is passed. Another key than the fake's thus gives a
    // properly issued certificate that names the wrong device.
    return write_signed_claim(ann_home.issuer.issue(key.public_key(), {.account = "dave", .name = "Dave"}));
  }
  FakeScript good_fake() { return FakeScript{frame(fake_cert(fake.key)), frame(genesis)}; }
};

TEST_F(JoinFixture, OverTheNetworkTheFolderGetsItsFirstFilesAndIsFollowed) {
  Joiner& bob = joiner();
  auto joined = bob.join(upper(id), ann_id);
  ASSERT_TRUE(joined) << joined.error().long_form();
  const Project& p = **joined;
  EXPECT_EQ(p.id(), shared->id());
  EXPECT_EQ(p.folder, bob.home.projects() / id.substr(0, 8)) << "named by the lowercase id";
  EXPECT_EQ(*read_file(p.folder / "project"), id);
  Bytes toy;
  serialize_binding(Binding{}, toy);
  EXPECT_EQ(*read_file(p.folder / "binding.json"), toy);
  EXPECT_EQ(*read_file(p.folder / "app.json"), "{}");
  EXPECT_EQ(read_peers(p), (std::set<std::string>{ann_id}));
  EXPECT_FALSE(fs::exists(p.folder / "head")) << "the history comes through the watcher";
  EXPECT_TRUE(p.store->has(shared->id()));
  auto registered = find_project_by_id(*bob.hub, shared->id());
  ASSERT_TRUE(registered);
  // Compares pointers: the registry holds the very object the join returned, not a second one
  // loaded from the same folder.
  EXPECT_EQ(*registered, *joined);
  EXPECT_EQ(bob.env->teammate_watch_starts, 1u);
  EXPECT_TRUE(p.watched.get().contains(ann_id));
  EXPECT_EQ(ann_connections, 1);
  // ann admitted bob's device and recorded it.
  EXPECT_TRUE(eventually([&] { return read_peers(*shared).contains(bob.id()); }));
}

TEST_F(JoinFixture, TheWireCarriesTheLowercaseIdOneRequestAndACloseAsJoined) {
  fake.set(good_fake());
  Joiner& bob = joiner();
  auto joined = bob.join(upper(id), upper(fake.id()));
  ASSERT_TRUE(joined) << joined.error().long_form();
  EXPECT_EQ(read_peers(**joined), (std::set<std::string>{fake.id()}));
  // The join can return before the fake has seen the close. The lock is taken afresh for each
  // look, so serve_fake can get it in between to store the close.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(fake.mu);
    return fake.closed.has_value();
  }));
  std::lock_guard lock(fake.mu);
  // Both ids went into the join in upper case; the frames and the peers file must hold them in
  // lower case.
  ASSERT_EQ(fake.received.size(), 3u);
  EXPECT_EQ(fake.received[0], certificate_json(bob.hub->identity));
  EXPECT_EQ(fake.received[1], id);
  EXPECT_EQ(fake.received[2], R"({"op":"genesis"})");
  EXPECT_EQ(fake.closed->kind, CloseInfo::Kind::application);
  EXPECT_EQ(fake.closed->code, 0u);
  EXPECT_EQ(fake.closed->reason, "joined");
}

TEST_F(JoinFixture, ARegisteredProjectComesBackAtOnceUnchanged) {
  Joiner& bob = joiner();
  auto joined = bob.join(id, ann_id);
  ASSERT_TRUE(joined) << joined.error().long_form();
  const Bytes binding_before = *read_file((*joined)->folder / "binding.json");
  // With the link dropped, a second join that tried to dial would not get its answer, so success
  // shows that the registry alone was enough.
  net.set_link(*parse_device_id(bob.id()), ann_ep->id(), LinkMode::dropped);

  // Asks for a different binding on purpose: the one the project has must stay, on disk and in
  // memory.
  auto again = bob.join(id, ann_id, Binding{Binding::SorelControl{4000}});
  ASSERT_TRUE(again) << again.error().long_form();
  EXPECT_EQ(*again, *joined);
  EXPECT_EQ(*read_file((*joined)->folder / "binding.json"), binding_before);
  EXPECT_EQ(clone_binding(**joined), Binding{});
  EXPECT_EQ(ann_connections, 1);
  EXPECT_EQ(bob.env->teammate_watch_starts, 1u);
}

TEST_F(JoinFixture, AProjectLeftDuringThisRunComesBackWithoutAConnection) {
  Joiner& bob = joiner();
  auto joined = bob.join(id, ann_id);
  ASSERT_TRUE(joined) << joined.error().long_form();
  std::shared_ptr<Project> p = *joined;

  // A watcher waiting on its restart signal is woken by the leave.
  std::shared_ptr<Notifier> restarts = p->watch_restarts.get().at(ann_id);
  std::atomic<bool> woken{false};
  // The lambda takes parameters instead of captures: the lambda object is gone after this
  // statement, while parameters are kept in the coroutine's own frame.
  rt.spawn([](std::shared_ptr<Notifier> n, std::atomic<bool>& woken) -> Task<> {
    co_await n->wait();
    woken = true;
  }(restarts, woken));
  // The leave must find the waiter already parked, or the test could not tell waking it from
  // leaving a wake-up behind for later.
  ASSERT_TRUE(eventually([&] { return restarts->waiting() == 1; }));
  // A fixed time makes the text of `left` exact: the milliseconds since the epoch in decimal
  // digits.
  const ManualClock wall(1'700'000'123'456);
  ASSERT_TRUE(leave_project_locally(*bob.hub, p, wall));
  EXPECT_TRUE(p->left);
  EXPECT_TRUE(eventually([&] { return woken.load(); }));
  EXPECT_FALSE(restarts->try_take()) << "no wake-up is kept for a later wait";
  EXPECT_EQ(*read_file(p->folder / "left"), "1700000123456");
  EXPECT_FALSE(find_project_by_id(*bob.hub, shared->id()));
  EXPECT_EQ(bob.hub->left_projects.get().at(shared->id()), p);

  // Offline, with a device text that is no usable key and binding.json gone:
  // nothing of it reaches the network or the key check.
  net.set_link(*parse_device_id(bob.id()), ann_ep->id(), LinkMode::dropped);
  ASSERT_TRUE(fs::remove(p->folder / "binding.json"));
  // Right in length and digits but refused as a key. It would fail a join that goes to the
  // network, as the "no usable key" case below shows.
  const std::string not_a_key(64, '0');
  ASSERT_FALSE(parse_public_key(not_a_key));

  auto back = bob.join(id, not_a_key);
  ASSERT_TRUE(back) << back.error().long_form();
  EXPECT_EQ(*back, p) << "the same project object";
  EXPECT_FALSE(p->left);
  EXPECT_FALSE(fs::exists(p->folder / "left"));
  Bytes toy;
  serialize_binding(Binding{}, toy);
  EXPECT_EQ(*read_file(p->folder / "binding.json"), toy);
  // The device text is added to the peers beside ann's id, since this way back does not check it
  // as a key.
  EXPECT_EQ(read_peers(*p), (std::set<std::string>{ann_id, not_a_key}));
  auto registered = find_project_by_id(*bob.hub, shared->id());
  ASSERT_TRUE(registered);
  EXPECT_EQ(*registered, p);
  EXPECT_TRUE(bob.hub->left_projects.get().empty());
  EXPECT_EQ(bob.env->teammate_watch_starts, 2u);
  EXPECT_TRUE(p->watched.get().contains(not_a_key));
  EXPECT_EQ(ann_connections, 1);
}

TEST_F(JoinFixture, ALeaveWhoseLeftFileCannotBeWrittenKeepsTheProjectRegistered) {
  Joiner& bob = joiner();
  auto created = create_project_folder(bob.hub, "Mine", Binding{}, {}, "live");
  ASSERT_TRUE(created) << created.error().long_form();
  std::shared_ptr<Project> p = *created;
  fs::create_directory(p->folder / "left");  // no file can take its place

  auto left = leave_project_locally(*bob.hub, p);
  ASSERT_FALSE(left);
  // The flag in memory is up although the leave failed; the registry and the list of left projects
  // are unchanged.
  EXPECT_TRUE(p->left);
  EXPECT_TRUE(find_project_by_id(*bob.hub, p->id()));
  EXPECT_TRUE(bob.hub->left_projects.get().empty());
}

TEST_F(JoinFixture, FailuresAndWhatTheyLeaveBehind) {
  enum class Setup { none, not_started, dropped };
  // What stays on disk shows how far the join came. An oversized genesis is refused before any
  // folder is made; a genesis with wrong contents is refused by a database already opened; a bad
  // certificate is reported after the genesis was stored.
  enum class Leaves { nothing, empty_database, genesis };
  const std::string not_a_key(64, '0');
  // A usable public key with no endpoint bound to it, so the failure comes from the network's
  // lookup and not from the key check.
  const std::string nobody = testkit::test_key(6).public_key().hex();
  // Taken from the parser itself, so the case checks that the join passes the error on whole
  // without fixing its wording here.
  const std::string refuse_error = parse_signed_claim("refuse").error().message();
  struct Case {
    const char* what;
    std::string project;
    std::string device;
    std::optional<FakeScript> fake;
    Setup setup;
    uint64_t advance_ms;  // moved on the joiner's clock once it waits
    std::string error;
    Leaves leaves;
  } cases[] = {
      {"not an id", "xyz", ann_id, {}, Setup::none, 0, "not an object id: xyz", Leaves::nothing},
      {"63 digits", id.substr(0, 63), ann_id, {}, Setup::none, 0, "not an object id: " + id.substr(0, 63),
       Leaves::nothing},
      {"not started, before the device is read", id, "zz", {}, Setup::not_started, 0, "not started", Leaves::nothing},
      {"62 digits", id, ann_id.substr(0, 62), {}, Setup::none, 0, "bad device id", Leaves::nothing},
      {"66 digits", id, ann_id + "ab", {}, Setup::none, 0, "bad device id", Leaves::nothing},
      {"not hexadecimal", id, "x" + ann_id.substr(1), {}, Setup::none, 0, "invalid hexadecimal digit at position 0",
       Leaves::nothing},
      {"odd length", id, ann_id.substr(1), {}, Setup::none, 0, "odd number of hexadecimal digits", Leaves::nothing},
      {"no usable key", id, not_a_key, {}, Setup::none, 0, "invalid public key", Leaves::nothing},
      {"a device the network does not know", id, nobody, {}, Setup::none, 0, "no address known for " + nobody,
       Leaves::nothing},
      {"unreachable for 30 s", id, ann_id, {}, Setup::dropped, kDialMs, "that teammate is not reachable",
       Leaves::nothing},
      {"refused, 7 bytes", id, fake.id(), FakeScript{frame("refused"), {}}, Setup::none, 0, "refused",
       Leaves::nothing},
      {"refused with a reason", id, fake.id(), FakeScript{frame("refused: go away"), {}}, Setup::none, 0,
       "refused: go away", Leaves::nothing},
      {"a refusal that is not UTF-8", id, fake.id(), FakeScript{frame("refused\xff"), {}}, Setup::none, 0,
       "refused\xEF\xBF\xBD", Leaves::nothing},
      {"refuse, 6 bytes, is read as a certificate", id, fake.id(), FakeScript{frame("refuse"), frame(genesis)},
       Setup::none, 0, refuse_error, Leaves::genesis},
      {"an answer over 64 KiB", id, fake.id(), FakeScript{header(kHandshakeFramePayload + 1), {}}, Setup::none, 0,
       "frame of 65537 bytes refused", Leaves::nothing},
      {"a genesis that is not the project's", id, fake.id(), FakeScript{frame(fake_cert(fake.key)), frame("not it")},
       Setup::none, 0, "object " + id.substr(0, 8) + " refused: contents do not match its name",
       Leaves::empty_database},
      {"a genesis over 64 MiB", id, fake.id(), FakeScript{frame(fake_cert(fake.key)), header(kMaxFramePayload + 1)},
       Setup::none, 0, "frame of 67108865 bytes refused", Leaves::nothing},
      {"a certificate for another device", id, fake.id(),
       FakeScript{frame(fake_cert(testkit::test_key(7))), frame(genesis)}, Setup::none, 0,
       "the teammate's certificate is for another device", Leaves::genesis},
      {"no genesis header within 30 s", id, fake.id(), FakeScript{frame(fake_cert(fake.key)), {}}, Setup::none,
       kGenesisHeaderMs, "no answer", Leaves::nothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new joiner for each case, so a folder found afterwards can come from this case alone.
    Joiner& j = joiner(c.setup != Setup::not_started);
    // Cases without a script leave the earlier one in place, which does no harm because none of
    // them dials the fake.
    if (c.fake) fake.set(*c.fake);
    if (c.setup == Setup::dropped) net.set_link(*parse_device_id(j.id()), ann_ep->id(), LinkMode::dropped);
    // The fake and its counter serve all the cases, so the wait below looks for a rise and not for
    // a fixed number.
    const int requests_before = fake.genesis_requests;
    auto pending = j.start_join(c.project, c.device);
    if (c.advance_ms) {
      // Silent after the request, or no connection at all: then one alarm is armed.
      if (c.fake) {
        // Seeing the request first makes sure that the joiner has left the dial and handshake
        // behind, so the alarm looked for next is not one of theirs.
        ASSERT_TRUE(eventually([&] { return fake.genesis_requests > requests_before; }));
      }
      ASSERT_TRUE(eventually([&] { return j.clock.sleepers() == 1; }));
      // Both sides of the limit are tried: at 30 s, 29 999 ms leave the join pending and one more
      // millisecond ends it.
      j.clock.advance(c.advance_ms - 1);
      EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);
      j.clock.advance(1);
    }
    auto got = get_within(pending);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_FALSE(find_project_by_id(*j.hub, shared->id()));
    EXPECT_EQ(j.env->teammate_watch_starts, 0u);

    const fs::path folder = j.home.projects() / id.substr(0, 8);
    if (c.leaves == Leaves::nothing) {
      EXPECT_FALSE(fs::exists(folder));
      continue;
    }
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_FALSE(fs::exists(folder / "project")) << "not loaded at the next start";
    auto store = open_object_store(folder / kProjectDatabaseFile);
    ASSERT_TRUE(store) << store.error().long_form();
    // The database exists in both remaining outcomes; whether it holds the genesis tells them
    // apart.
    EXPECT_EQ((*store)->has(shared->id()), c.leaves == Leaves::genesis);
  }
}

// A join cut short while its folder's files are written (a kill, a full
// disk) leaves no folder that the next start loads as the project: one
// loaded without its app state could never bring a teammate's version in,
// and the join asked again would only find it registered.
TEST_F(JoinFixture, AJoinCutShortBeforeTheAppStateLeavesNoProject) {
  Joiner& j = joiner();
  fake.set(good_fake());
  const fs::path folder = j.home.projects() / id.substr(0, 8);
  // A directory with something in it cannot be replaced by a file.
  fs::create_directories(folder / "app.json" / "in the way");  // the app state's write fails
  ASSERT_FALSE(j.join(id, fake.id()));
  EXPECT_FALSE(fs::exists(folder / "project")) << "not loaded at the next start";
  j.restart();
  EXPECT_FALSE(find_project_by_id(*j.hub, shared->id()));

  // The retry takes up the same folder: having no `project` file, it does not count as another
  // project's.
  fs::remove_all(folder / "app.json");
  auto joined = j.join(id, fake.id());
  ASSERT_TRUE(joined) << joined.error().long_form();
  EXPECT_EQ(read_file(folder / "app.json"), "{}");
  EXPECT_EQ(read_file(folder / "project"), id);
}

TEST_F(JoinFixture, AFolderNameHeldByAnotherProjectIsPassedOver) {
  // Another project whose id begins with the same 16 digits.
  std::string other = id;
  // Changes the last digit alone, so the two ids share their first 63 digits: names of 8 and 16
  // digits collide and the whole id does not.
  other.back() = other.back() == '0' ? '1' : '0';
  struct Case {
    const char* what;
    // No value means that the folder gets no `project` file.
    std::vector<std::pair<size_t, std::optional<std::string>>> folders;  // digits of the name, its `project`
    // How many digits of the id the chosen folder's name has.
    size_t used;
  } cases[] = {
      {"8 digits held: 16", {{8, other}}, 16},
      {"8 and 16 digits held: the whole id", {{8, other}, {16, other}}, 64},
      {"a folder without `project` is taken up", {{8, std::nullopt}}, 8},
      {"a folder that names this id in upper case is taken up", {{8, upper(id)}}, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Joiner& j = joiner();
    for (const auto& [digits, named] : c.folders) {
      const fs::path folder = j.home.projects() / id.substr(0, digits);
      fs::create_directories(folder);
      ASSERT_TRUE(write_file_atomic(folder / "notes.txt", "mine"));
      if (named) {
        ASSERT_TRUE(write_file_atomic(folder / "project", *named));
      }
    }
    auto joined = j.join(id, ann_id);
    ASSERT_TRUE(joined) << joined.error().long_form();
    EXPECT_EQ((*joined)->folder, j.home.projects() / id.substr(0, c.used));
    EXPECT_EQ(*read_file((*joined)->folder / "project"), id);
    for (const auto& [digits, named] : c.folders) {
      const fs::path folder = j.home.projects() / id.substr(0, digits);
      EXPECT_EQ(*read_file(folder / "notes.txt"), "mine") << "other files stay";
      if (digits != c.used) {
        // `named` has a value here: the one folder listed without a `project` file is also the one
        // used, so it is not checked on this path.
        EXPECT_EQ(*read_file(folder / "project"), *named);
      }
    }
  }
}

TEST_F(JoinFixture, TwoJoinsOfOneProjectFetchItOnce) {
  fake.set(good_fake());
  fake.gated = true;
  Joiner& bob = joiner();
  auto first = bob.start_join(id, fake.id());
  // The first join is then inside its handshake and holds the project's guard, so the second one
  // has to queue behind it.
  ASSERT_TRUE(eventually([&] { return fake.connections == 1; }));
  auto second = bob.start_join(upper(id), fake.id());
  {
    // The inner scope drops this pointer before the end of the test; held longer, it would keep
    // the guard in the table and the last check would fail.
    std::shared_ptr<AsyncMutex> guard = bob.hub->joins.guard(shared->id());
    ASSERT_TRUE(eventually([&] { return guard->waiting() == 1; })) << "the second join waits for the first";
  }
  fake.gate.notify();
  auto a = get_within(first);
  auto b = get_within(second);
  ASSERT_TRUE(a) << a.error().long_form();
  ASSERT_TRUE(b) << b.error().long_form();
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(fake.connections, 1);
  EXPECT_EQ(bob.env->teammate_watch_starts, 1u);
  EXPECT_TRUE(eventually([&] { return bob.hub->joins.size() == 0; })) << "a guard nobody holds is let go";
}

TEST_F(JoinFixture, JoiningAgainOverTheNetworkKeepsTheDatabaseAndHead) {
  Joiner& bob = joiner();
  fs::path folder;
  ObjectId version;
  {
    auto joined = bob.join(id, ann_id);
    ASSERT_TRUE(joined) << joined.error().long_form();
    std::shared_ptr<Project> p = *joined;
    folder = p->folder;
    // Gives the project a head and an object that ann does not have, so finding them later proves
    // that the old database was kept and not fetched again.
    version = record_version(*p, *bob.hub, {{"a", photo(1)}}, "mine");
    ASSERT_TRUE(write_app_items(*p, {{"a", photo(1)}}));
    ASSERT_TRUE(leave_project_locally(*bob.hub, p));
  }
  // The new run no longer has the left project in memory, so this join must go over the network:
  // hence the second connection at the end.
  bob.restart();
  ASSERT_FALSE(find_project_by_id(*bob.hub, shared->id())) << "a folder holding `left` is not loaded";

  auto again = bob.join(id, ann_id);
  ASSERT_TRUE(again) << again.error().long_form();
  const Project& p = **again;
  EXPECT_EQ(p.folder, folder);
  EXPECT_EQ(read_head(p), version);
  EXPECT_TRUE(p.store->has(version));
  // The app state starts again from empty although photo items were written before the leave; the
  // recorded version is still in the database and named by the head.
  EXPECT_EQ(*read_file(folder / "app.json"), "{}");
  EXPECT_FALSE(fs::exists(folder / "left"));
  EXPECT_EQ(ann_connections, 2);
}

// A folder held for the project whose database is damaged (cut short,
// emptied, noise) is kept aside, which is never loaded, and the join starts
// afresh; the start before it named that way out as a command to type. Each
// such join takes the first free name, past a file that holds one and past
// the folders kept before.
TEST_F(JoinFixture, AFolderWhoseDatabaseDoesNotOpenIsKeptAsideAndJoinedAfresh) {
  Joiner& bob = joiner();
  fs::path folder;
  {
    auto joined = bob.join(id, ann_id);
    ASSERT_TRUE(joined) << joined.error().long_form();
    folder = (*joined)->folder;
    // Pages enough for the ways of damage to differ.
    for (char fill : {'a', 'b', 'c', 'd'}) ASSERT_TRUE((*joined)->store->put(std::string(16 * 1024, fill)));
    // Puts the pages in the file before it is read back below as the undamaged copy.
    ASSERT_TRUE((*joined)->store->flush());
  }
  bob.env.reset();
  bob.hub.reset();  // the database is closed with the project
  const fs::path db = folder / kProjectDatabaseFile;
  const std::string whole = *read_file(db);
  ASSERT_GE(whole.size(), 44u * 1024);
  // Occupies the first name a kept folder would get, so the first one kept is `.broken.2`.
  ASSERT_TRUE(write_file_atomic(folder.string() + ".broken", std::string("a file of that name")));
  // Counts the names in use: the plain file is the first, and each round adds one, giving
  // `.broken.2`, `.broken.3` and so on.
  int taken = 1;
  for (const auto& c : damaged_databases(whole)) {
    SCOPED_TRACE(c.what);
    const fs::path aside = folder.string() + ".broken." + std::to_string(++taken);
    // Each round begins with no hub loaded, so the database file can be replaced while nobody has
    // it open.
    ASSERT_TRUE(write_file_atomic(db, c.bytes));
    ::testing::internal::CaptureStderr();
    bob.start();
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[holvand] skipped " + folder.string() + ": cannot open " + db.string() + ": " + c.reason),
              std::string::npos)
        << log;
    // The start already names the folder that the later join will use, so the log line and the
    // join must pick the free name by the same rule.
    const std::string way_out = ": join the project again from a teammate: this folder is then kept as " +
                                aside.string() + R"(: holvand call --json '{"op":"join","project":")" + id +
                                R"(","from":")" + ann_id + "\"}'\n";
    EXPECT_NE(log.find(way_out), std::string::npos) << log;
    ASSERT_FALSE(find_project_by_id(*bob.hub, shared->id()));

    ::testing::internal::CaptureStderr();
    std::optional<fs::path> kept;
    auto joined = bob.join(id, ann_id, {}, &kept);
    log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(joined) << joined.error().long_form();
    EXPECT_EQ((*joined)->folder, folder);
    EXPECT_EQ(kept, aside);
    // Only the join that moved the folder names it.
    std::optional<fs::path> again = fs::path("left from before");
    // `again` starts with a value to show that a join that moves nothing clears it instead of
    // leaving it alone.
    ASSERT_TRUE(bob.join(id, ann_id, {}, &again));
    EXPECT_EQ(again, std::nullopt);
    EXPECT_TRUE((*joined)->store->has(shared->id()));
    EXPECT_EQ(read_file(aside / kProjectDatabaseFile).value_or("(none)"), c.bytes) << "the damaged folder is kept";
    EXPECT_NE(log.find("; kept the folder as " + aside.string() + " and joining afresh"), std::string::npos) << log;

    // The next start loads the new folder and passes every kept one over.
    joined = Result<std::shared_ptr<Project>>(nullptr);
    bob.env.reset();
    bob.hub.reset();
    ::testing::internal::CaptureStderr();
    bob.start();
    log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(find_project_by_id(*bob.hub, shared->id()));
    // Kept folders must be passed over in silence: a line about one would come back at every
    // start.
    EXPECT_EQ(log.find(".broken"), std::string::npos) << log;
    // Closes the database again so that the next round can damage it.
    bob.env.reset();
    bob.hub.reset();
  }
  EXPECT_EQ(read_file(folder.string() + ".broken").value_or("(none)"), "a file of that name");
}

TEST_F(JoinFixture, TheJoinOpOfTheApi) {
  Joiner& bob = joiner();
  auto api = std::make_shared<HubApiService>(bob.hub, rt.blocking_pool());
  auto answer = [&](const Json& request) { return write_json(rt.block_on(api->answer(request))); };
  // Taken from the binding parser, so the test expects the API to hand on that message as it is.
  const std::string app_error = deserialize_binding(*parse_json(R"({"kind":"nonsense"})")).error().message();
  struct Case {
    Json request;
    std::string answer;
  } cases[] = {
      {Json(JsonObject{{"op", Json("join")}, {"project", Json(id)}}), R"({"error":"from missing","ok":false})"},
      {Json(JsonObject{{"op", Json("join")}, {"from", Json(ann_id)}}), R"({"error":"project missing","ok":false})"},
      {Json(JsonObject{{"op", Json("join")}, {"project", Json(7)}, {"from", Json(ann_id)}}),
       R"({"error":"project missing","ok":false})"},
      {Json(JsonObject{{"app", *parse_json(R"({"kind":"nonsense"})")}, {"op", Json("join")}}),
       write_json(Json(JsonObject{{"error", Json(app_error)}, {"ok", Json(false)}}))},
  };
  // The last of these requests lacks `project` and `from` as well, yet it gets the app's error:
  // the binding is looked at before the other two.
  for (const auto& c : cases) EXPECT_EQ(answer(c.request), c.answer) << write_json(c.request);
  EXPECT_EQ(ann_connections, 0);

  const Json join(JsonObject{{"from", Json(ann_id)}, {"op", Json("join")}, {"project", Json(upper(id))}});
  // The reply gives the id in lower case although the request had it in upper case.
  EXPECT_EQ(answer(join), R"({"ok":true,"result":{"project":")" + id + R"("}})");
  auto p = find_project_by_id(*bob.hub, shared->id());
  ASSERT_TRUE(p);
  EXPECT_EQ(clone_binding(**p), Binding{}) << "the toy editor when no app is named";
}

}  // namespace
