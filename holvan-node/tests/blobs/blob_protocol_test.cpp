#include "blobs/blob_protocol.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>
#include <random>

#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "async_test_util.hpp"
#include "atomic_file.hpp"
#include "peer/memory_endpoint.hpp"
#include "peer/quic_endpoint.hpp"
#include "random_bytes.hpp"
#include "temp_dir.hpp"

using namespace holvan;
using holvan::testing::AsyncRunner;
using holvan::testing::sleep_for;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// gtest's ASSERT macros use a plain `return`, which a coroutine may not contain, so this one
// leaves with `co_return`. It ends only the coroutine it stands in: the checks after `runner.run`
// in the test body still execute.
#define CO_ASSERT(cond)                \
  if (!(cond)) {                       \
    ADD_FAILURE() << "failed: " #cond; \
    co_return;                         \
  }

namespace {

// Sizes here are written as n * G + k, which makes n full groups and, for k > 0, a short last one.
// Group ranges are half-open, so {0, 12} means groups 0 to 11.
constexpr uint64_t G = kBlobGroupLen;
const std::string kAlpn(kBlobAlpn);

// What the stand-in daemon decides and what it was asked.
struct Daemon {
  // Guards `log`, which a pool thread appends to while the tests poll it.
  std::mutex mu;
  std::function<bool(const DeviceId&)> allow_peer = [](const DeviceId&) { return true; };
  std::function<bool(const ObjectId&)> allow_blob = [](const ObjectId&) { return true; };
  std::vector<std::string> log;
  // Returns a copy made under the lock, so callers can search it while further events arrive.
  std::vector<std::string> seen() {
    std::lock_guard l(mu);
    return log;
  }
};

// Serves the event channel until it ends, applying the daemon's policy to each ask. It is spawned
// detached, so it takes its arguments by value: the shared pointers keep the receiver and the
// daemon alive for as long as it runs.
asio::awaitable<void> answer_events(std::shared_ptr<ProviderEventReceiver> rx, std::shared_ptr<Daemon> d,
                                    DeviceId client) {
  for (;;) {
    auto ev = co_await rx->next();
    if (!ev) break;
    // Taken only after `next` has returned and released at the end of this pass. A std::mutex must
    // not be held across a co_await, because the coroutine may resume on another pool thread.
    std::lock_guard l(d->mu);
    if (auto* c = std::get_if<BlobClientConnected>(&*ev)) {
      // `remote` is optional. An empty one compares unequal to `client`, is logged as "?" and is
      // refused below without consulting `allow_peer`.
      d->log.push_back(std::string("connected ") + (c->remote == client ? "client" : "?"));
      if (c->remote && d->allow_peer(*c->remote)) c->reply.allow();
      else c->reply.refuse();
    } else if (auto* g = std::get_if<BlobGetRequestReceived>(&*ev)) {
      // A get without ranges is a request for the size alone. The suffix keeps the two kinds apart
      // in the log, and several tests compare these strings exactly.
      d->log.push_back("get " + g->hash.short_hex() + (g->ranges.empty() ? " size" : ""));
      // There is no explicit refusal here: when the blob is not allowed, `ev` is destroyed
      // unanswered at the end of this pass, and that refuses.
      if (d->allow_blob(g->hash)) g->reply.allow();
    } else {
      d->log.push_back("closed");
    }
  }
}

// Runs each TEST_P against both transports. The provider side is complete after SetUp; the
// requester side is only a client endpoint and a store, so a test dials for itself.
class BlobProtocolTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    auto ex = runner.executor();
    if (GetParam() == "memory") {
      // `net` is filled for the memory backend only. A test that binds another endpoint has to
      // look at GetParam() before it touches `net`.
      net.emplace(ex);
      server = net->bind(server_key, {kAlpn, "test/bad"});
      client = net->bind(client_key, {});
    } else {
      server = quic(server_key, {kAlpn, "test/bad"});
      client = quic(client_key, {});
    }
    auto ch = make_provider_event_channel(ex);
    asio::co_spawn(ex, answer_events(ch.receiver, daemon, client_key.public_key()), asio::detached);
    router = Router::create(server);
    BlobProtocolOptions opts;
    // Captures the shared pointer by value, so the counter stays valid for as long as the handler
    // keeps this callback.
    opts.group_bytes_sent = [sent = group_bytes_sent](uint64_t n) { *sent += n; };
    router->accept(kAlpn, make_blob_protocol_handler(provider, ch.sender, opts));
    router->spawn();
  }
  // Both shutdowns come before the members are destroyed, while the runner's threads can still
  // carry out the work they post.
  void TearDown() override {
    client->shutdown();
    router->shutdown();
  }
  std::shared_ptr<PeerEndpoint> quic(const SecretKey& key, std::vector<std::string> alpns) {
    QuicEndpointConfig cfg;
    cfg.secret_key = key;
    cfg.alpns = std::move(alpns);
    // Port 0 lets the system choose a free port, so tests do not collide. The real address has to
    // be read back with `addr()`, as `dial` does.
    cfg.bind = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    return *bind_quic_endpoint(runner.executor(), std::move(cfg));
  }
  // Returns null after recording a failure, since the coroutine owes a value and CO_ASSERT could
  // not give one. Callers check the pointer with CO_ASSERT before use.
  asio::awaitable<std::shared_ptr<PeerConnection>> dial(std::string alpn = kAlpn) {
    PeerAddr addr = server->addr();
    auto c = co_await client->connect(std::move(addr), std::move(alpn), deadline_in(5s));
    EXPECT_TRUE(c) << c.error().long_form();
    co_return c ? *c : nullptr;
  }
  ObjectId add(const Bytes& data) { return provider->add_bytes(data)->hash; }

  // Declaration order matters: members are destroyed in reverse, so the runner goes last and its
  // executor outlives the endpoints, the router and the stores. `dir` has to precede the stores,
  // whose initializers open folders inside it.
  AsyncRunner runner{4};
  testkit::TempDir dir;
  std::shared_ptr<BlobStore> provider = *open_blob_store(dir / "provider");
  std::shared_ptr<BlobStore> requester = *open_blob_store(dir / "requester");
  std::optional<MemoryNetwork> net;
  SecretKey server_key = SecretKey::generate(), client_key = SecretKey::generate();
  std::shared_ptr<PeerEndpoint> server, client;
  std::shared_ptr<Router> router;
  std::shared_ptr<Daemon> daemon = std::make_shared<Daemon>();
  std::shared_ptr<std::atomic<uint64_t>> group_bytes_sent = std::make_shared<std::atomic<uint64_t>>(0);
};

TEST_P(BlobProtocolTest, CutAtRandomPointsThenResumed) {
  // A cut stops a fetch only where more than its read-ahead is still to
  // come: pieces already read are verified and kept. With each cut within
  // the first fifth of an attempt, the blob is large enough for the first
  // two attempts to be cut wherever they are.
  const uint64_t size = 2400 * G + 4321;
  // Let A be the read-ahead on the right, without its factor 2. The first attempt keeps at most
  // size / 5 + A; the second is cut after at most another size / 5. What is then left, 3/5 of the
  // size minus A, must still exceed A, hence the 2.
  static_assert(2400 * G * 3 / 5 > 2 * kBlobFetchPiece * (kBlobFetchPiecesAhead + 1));
  const Bytes data = testkit::random_bytes(size, 5);
  const ObjectId h = add(data);
  std::mt19937_64 rng(9);
  int attempts = 0;
  runner.run([&]() -> asio::awaitable<void> {
    uint64_t held = 0;
    for (;;) {
      // Bounds the loop, so that fetches which stop making progress fail the test instead of
      // repeating.
      CO_ASSERT(++attempts < 100);
      auto conn = co_await dial();
      CO_ASSERT(conn);
      auto proven = co_await request_remote_blob_size(*conn, h);
      CO_ASSERT(proven && *proven == size);
      // Lies between 1 and size / 5, which is 480 * G + 864 here. The generator has a fixed seed,
      // so the sequence of cuts is the same in every run.
      const uint64_t cut = rng() % (size / 5) + 1;
      // A plain pointer is enough: `conn` lives to the end of this pass, beyond the awaited fetch
      // that calls `cutter`.
      PeerConnection* raw = conn.get();
      auto cutter = [raw, cut](uint64_t received) {
        if (received >= cut) raw->close(0, "cut");
      };
      auto r = co_await fetch_remote_blob(*conn, *requester, h, size, cutter);
      auto st = *requester->status(h);
      // The requester's store carries the verified groups from one attempt to the next, so the
      // held bytes may grow or stay but not shrink.
      EXPECT_GE(st.held_bytes, held);
      held = st.held_bytes;
      if (r) break;
      EXPECT_EQ(st.state, BlobStatus::State::partial);
      EXPECT_NE(r.error().long_form().find("cut"), std::string::npos) << r.error().long_form();
    }
  });
  // Two attempts are certain to be cut, so the third is the earliest that can finish.
  EXPECT_GT(attempts, 2);
  ASSERT_TRUE(requester->status(h)->complete());
  ASSERT_TRUE(requester->export_blob(h, dir / "got.bin", ExportMode::copy));
  EXPECT_EQ(*read_file(dir / "got.bin"), data);
  // The size requests and the gets, all on one accepted connection each.
  auto seen = daemon->seen();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "connected client"), attempts);
}

TEST_P(BlobProtocolTest, CorruptedGroupIsCaughtThereAndTheRestComesFromAnHonestPeer) {
  const uint64_t size = 30 * G + 5;
  const Bytes data = testkit::random_bytes(size, 77);
  const ObjectId h = add(data);
  // A peer that answers every get honestly but for one flipped byte in group 12.
  auto src = std::shared_ptr<BlobSource>(*provider->open_source(h));
  // From here on only the lying peer answers. `src` still reads the provider's store directly,
  // without the router.
  router->shutdown();
  auto liar = GetParam() == "memory" ? net->bind(SecretKey::generate(), {kAlpn}) : quic(SecretKey::generate(), {kAlpn});
  auto liar_router = Router::create(liar);
  liar_router->accept(kAlpn, make_handler([src, &data](std::shared_ptr<PeerConnection> conn) -> asio::awaitable<void> {
    auto s = co_await conn->accept_bi(deadline_in(5s));
    if (!s) co_return;
    std::array<uint8_t, 35> head;
    if (!co_await (*s)->read_exact(head)) co_return;
    // The number of ranges sits in bytes 33 and 34, low byte first: 2 and 1 give 2 + 256 = 258.
    // Each range then takes 16 bytes, its begin and its end as 64-bit integers.
    size_t n = head[33] | size_t(head[34]) << 8;
    std::vector<uint8_t> rs(16 * n);
    if (!co_await (*s)->read_exact(rs)) co_return;
    GroupRanges ranges;
    for (size_t i = 0; i < n; ++i) {
      uint64_t b, e;
      std::memcpy(&b, &rs[16 * i], 8);
      std::memcpy(&e, &rs[16 * i + 8], 8);
      ranges.add(b, e);
    }
    // The answer is one status byte, the blob's size in 8 bytes, then the encoded ranges. Status
    // and size are left truthful, so only the check of the group itself can expose this peer.
    Bytes answer(1, char(BlobAnswer::ok));
    uint64_t sz = src->size();
    answer.append(reinterpret_cast<const char*>(&sz), 8);
    Bytes body = *encode_ranges(*src, ranges);
    // The encoding mixes proof hashes with group data, so group 12 is found by its content instead
    // of a computed offset. If the requested ranges lack it, the body goes out unchanged.
    size_t at = body.find(data.substr(12 * G, G));
    if (at != std::string::npos) body[at + 100] ^= 0x20;
    answer += body;
    (void)co_await (*s)->write_all(answer);
    (void)co_await (*s)->finish();
    // Keeps this handler and its reference to the connection until the connection is closed,
    // instead of returning right after the write.
    co_await conn->closed();
  }));
  liar_router->spawn();
  uint64_t reported = 0;
  runner.run([&]() -> asio::awaitable<void> {
    PeerAddr addr = liar->addr();
    auto conn = co_await client->connect(std::move(addr), kAlpn, deadline_in(5s));
    CO_ASSERT(conn);
    auto counting = [&reported](uint64_t received) { reported = received; };
    auto r = co_await fetch_remote_blob(**conn, *requester, h, size, counting);
    CO_ASSERT(!r);
    EXPECT_NE(r.error().long_form().find("group 12 does not match"), std::string::npos) << r.error().long_form();
    (*conn)->close(0, "done");
  });
  liar_router->shutdown();
  // Groups 0 to 11 were verified before the bad one, so the last report is 12 * G and the held
  // range ends at 12. Nothing from group 12 onwards was kept.
  EXPECT_EQ(reported, 12 * G);
  auto st = *requester->status(h);
  EXPECT_EQ(st.state, BlobStatus::State::partial);
  EXPECT_EQ(st.held.ranges(), (std::vector<GroupRange>{{0, 12}}));
}

TEST_P(BlobProtocolTest, RefusalsSayPermission) {
  const ObjectId ok_blob = add(testkit::random_bytes(3 * G, 1));
  const ObjectId secret = add(testkit::random_bytes(2 * G + 9, 2));
  const ObjectId absent = hash_bytes("not here");
  daemon->allow_blob = [&](const ObjectId& h) { return h != secret; };
  runner.run([&]() -> asio::awaitable<void> {
    auto conn = co_await dial();
    CO_ASSERT(conn);
    auto a = co_await request_remote_blob_size(*conn, ok_blob);
    CO_ASSERT(a);
    EXPECT_EQ(*a, 3 * G);
    // A refused request leaves the connection usable.
    auto b = co_await request_remote_blob_size(*conn, secret);
    CO_ASSERT(!b);
    EXPECT_TRUE(b.error().is(ErrorKind::permission));
    // The first letter is left out so that "Permission" and "permission" both match.
    EXPECT_NE(b.error().joined().find("ermission"), std::string::npos) << b.error().joined();
    auto f = co_await fetch_remote_blob(*conn, *requester, secret, 2 * G + 9);
    CO_ASSERT(!f);
    EXPECT_NE(f.error().joined().find("ermission"), std::string::npos) << f.error().joined();
    // The daemon allows this hash, and the provider simply lacks it. The error must be of another
    // kind, so that a caller can tell a missing blob from a forbidden one.
    auto c = co_await request_remote_blob_size(*conn, absent);
    CO_ASSERT(!c);
    EXPECT_TRUE(c.error().is(ErrorKind::not_found));
    EXPECT_EQ(c.error().joined().find("ermission"), std::string::npos);
    // Several blobs at once and pushes are refused without asking the daemon.
    for (uint8_t kind : {kBlobRequestMany, kBlobRequestPush}) {
      auto s = co_await conn->open_bi();
      CO_ASSERT(s);
      // One kind byte and 40 bytes of filler. The refusal is expected from the kind alone, as the
      // filler is no meaningful request.
      Bytes req(1, char(kind));
      req += Bytes(40, 'x');
      (void)co_await (*s)->write_all(req);
      (void)co_await (*s)->finish();
      std::array<uint8_t, 1> answer{};
      CO_ASSERT(co_await (*s)->read_exact(answer, deadline_in(5s)));
      EXPECT_EQ(answer[0], uint8_t(BlobAnswer::refused));
    }
    conn->close(0, "done");
    // The "closed" event arrives some time after `close`. Waiting up to 2 s (200 times 10 ms) puts
    // it in the log before the second connection, which the ordered comparison at the end relies
    // on.
    for (int i = 0; i < 200; ++i) {
      auto seen = daemon->seen();
      if (std::count(seen.begin(), seen.end(), "closed") > 0) break;
      co_await sleep_for(10ms);
    }
  });
  runner.run([&]() -> asio::awaitable<void> {
    // A peer the daemon does not admit is turned away at the connection.
    // Over QUIC the close may already reach the dial.
    daemon->allow_peer = [](const DeviceId&) { return false; };
    PeerAddr addr = server->addr();
    auto dialed = co_await client->connect(std::move(addr), kAlpn, deadline_in(5s));
    // Holds the dial's own error when the dial failed. Otherwise it starts with a placeholder that
    // the size request replaces at once.
    Result<uint64_t> r = std::unexpected(dialed ? Error() : dialed.error());
    if (dialed) r = co_await request_remote_blob_size(**dialed, ok_blob);
    CO_ASSERT(!r);
    // The error kind is checked only when the refusal came through a request. A dial that failed
    // outright is judged by its text alone.
    if (dialed) {
      EXPECT_TRUE(r.error().is(ErrorKind::permission)) << r.error().long_form();
    }
    EXPECT_NE(r.error().joined().find("ermission"), std::string::npos) << r.error().joined();
    for (int i = 0; i < 200; ++i) {
      auto seen = daemon->seen();
      // The log already has one "closed" from the first connection, so this waits for a second.
      if (std::count(seen.begin(), seen.end(), "closed") > 1) break;
      co_await sleep_for(10ms);
    }
  });
  auto seen = daemon->seen();
  // The whole log in order. The two unsupported request kinds leave no entry, and the peer that
  // was not admitted shows no get between "connected" and "closed".
  std::vector<std::string> want{"connected client",
                                "get " + ok_blob.short_hex() + " size",
                                "get " + secret.short_hex() + " size",
                                "get " + secret.short_hex(),
                                "get " + absent.short_hex() + " size",
                                "closed",
                                "connected client",
                                "closed"};
  EXPECT_EQ(seen, want);
  // The refused fetch had already opened a partial blob in the requester's store, so the state is
  // partial with nothing held, not absent.
  EXPECT_EQ(requester->status(secret)->state, BlobStatus::State::partial);
  EXPECT_EQ(requester->status(secret)->held_bytes, 0u);
}

TEST_P(BlobProtocolTest, AWholeFetchReportsEveryPairOfTheTreeAsProof) {
  // The sizes cover the empty blob and both sides of the step from one group to two: G fits in
  // one, G + 1 needs a second that holds a single byte.
  for (uint64_t size : {uint64_t{0}, uint64_t{1}, G, G + 1, 9 * G + 5, 300 * G + 17}) {
    SCOPED_TRACE("size " + std::to_string(size));
    const ObjectId h = add(testkit::random_bytes(size, size + 11));
    runner.run([&]() -> asio::awaitable<void> {
      auto conn = co_await dial();
      CO_ASSERT(conn);
      auto r = co_await fetch_remote_blob(*conn, *requester, h, size);
      CO_ASSERT(r);
      EXPECT_EQ(r->received, size);
      EXPECT_EQ(r->proof, blob_outboard_len(size));
      conn->close(0, "done");
    });
  }
}

// The provider counts the group bytes of what it answered: the last group
// for a size, and what the requester lacked for a get; nothing for a refusal.
TEST_P(BlobProtocolTest, CountsTheGroupBytesItSent) {
  struct Case {
    uint64_t size;
    std::vector<GroupRange> held;  // by the requester before it fetches
  };
  const std::vector<Case> cases{{0, {}}, {G + 1, {}}, {300 * G + 777, {}}, {300 * G + 777, {{0, 100}, {250, 260}}},
                                {64 * G, {{1, 64}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + ", " + std::to_string(c.held.size()) + " ranges held");
    // The pointer difference is the case's index. Each case needs a store of its own: the third
    // and fourth use the same size and seed, hence the same blob, which a shared store would
    // already hold completely.
    auto store = *open_blob_store(dir / ("requester-" + std::to_string(&c - cases.data())));
    const Bytes data = testkit::random_bytes(c.size, c.size + 5);
    const ObjectId h = add(data);
    const uint64_t groups = blob_group_count(c.size);
    GroupRanges held;
    for (auto r : c.held) held.add(r.begin, r.end);
    // Fills the store with the held groups by way of the encoder and decoder, with no connection
    // involved. `partial` is released at the end of this block, before the fetch opens the blob
    // again.
    if (!held.empty()) {
      auto partial = *store->open_partial(h, c.size);
      auto src = *provider->open_source(h);
      RangeDecoder dec(h, c.size, held);
      auto fed = dec.feed(*encode_ranges(*src, held), [&](const VerifiedGroup& g) -> Result<> {
        HV_TRY(partial->write(g));
        return {};
      });
      ASSERT_TRUE(fed && dec.done());
    }
    // Example: 300 * G + 777 has 301 groups. With 0-100 and 250-260 held, 150 + 40 full groups and
    // the short last one are missing, 190 * G + 777 bytes. The size request adds the last group
    // once more, giving 190 * G + 1554.
    const uint64_t expected =
        blob_group_len(c.size, groups - 1) + blob_bytes_in(c.size, held.complement(groups));
    group_bytes_sent->store(0);
    runner.run([&]() -> asio::awaitable<void> {
      auto conn = co_await dial();
      CO_ASSERT(conn);
      auto proven = co_await request_remote_blob_size(*conn, h);
      CO_ASSERT(proven);
      auto r = co_await fetch_remote_blob(*conn, *store, h, *proven);
      CO_ASSERT(r);
      // Counted once the requester acknowledged them: that may come after
      // the fetch returned, so the connection stays open meanwhile.
      for (int i = 0; i < 5000 && group_bytes_sent->load() < expected; ++i) co_await sleep_for(2ms);
      EXPECT_EQ(group_bytes_sent->load(), expected);
      conn->close(0, "done");
    });
  }
  const ObjectId secret = add(testkit::random_bytes(5 * G, 9));
  daemon->allow_blob = [&](const ObjectId& h) { return h != secret; };
  group_bytes_sent->store(0);
  runner.run([&]() -> asio::awaitable<void> {
    auto conn = co_await dial();
    CO_ASSERT(conn);
    auto f = co_await fetch_remote_blob(*conn, *requester, secret, 5 * G);
    CO_ASSERT(!f);
    conn->close(0, "done");
  });
  EXPECT_EQ(group_bytes_sent->load(), 0u);
}

TEST_P(BlobProtocolTest, FullDiskFailsBeforeAnyRequest) {
  const uint64_t size = 40 * G;
  const ObjectId h = add(testkit::random_bytes(size, 3));
  BlobStoreOptions opts;
  // Fails each reservation, whatever its length, so the fetch cannot set up its files.
  opts.reserve = [](int, uint64_t) -> Result<> { return std::unexpected(Error::from_errno(ENOSPC)); };
  auto full = *open_blob_store(dir / "full", opts);
  runner.run([&]() -> asio::awaitable<void> {
    auto conn = co_await dial();
    CO_ASSERT(conn);
    auto proven = co_await request_remote_blob_size(*conn, h);
    CO_ASSERT(proven);
    auto r = co_await fetch_remote_blob(*conn, *full, h, *proven);
    CO_ASSERT(!r);
    EXPECT_NE(r.error().long_form().find(std::strerror(ENOSPC)), std::string::npos) << r.error().long_form();
    conn->close(0, "no space");
  });
  EXPECT_EQ(full->status(h)->state, BlobStatus::State::absent);
  // Compares whole entries: the size request was logged with " size" at its end and is allowed,
  // while a get for the data would match exactly.
  for (const auto& e : daemon->seen()) EXPECT_NE(e, "get " + h.short_hex());
}

// The requester reads answers by their length, so it must match the encoder's.
TEST(BlobResponseLen, MatchesTheEncoder) {
  struct Case {
    uint64_t size;
    std::vector<GroupRange> ranges;
  };
  // Among the cases are an empty blob, a last group of a single byte asked for alone, ranges with
  // gaps between them, and a range 8-20 that runs past the 10 groups of its blob. Length and
  // encoder have to agree on that last one too.
  const std::vector<Case> cases{
      {0, {{0, 1}}},          {700, {{0, 1}}},        {G, {{0, 1}}},
      {G + 1, {{1, 2}}},      {3 * G, {{0, 3}}},      {150 * G + 4321, {{0, 151}}},
      {150 * G + 4321, {{3, 4}, {70, 99}, {150, 151}}}, {64 * G, {{0, 1}, {63, 64}}},
      {10 * G, {{8, 20}}},
  };
  for (const auto& c : cases) {
    Bytes data = testkit::random_bytes(c.size, c.size);
    MemoryBlobSource src(make_outboard(data), data);
    GroupRanges r;
    for (auto g : c.ranges) r.add(g.begin, g.end);
    EXPECT_EQ(blob_response_len(c.size, r), encode_ranges(src, r)->size()) << "size " << c.size;
  }
}

// Runs each TEST_P once per name. SetUp compares only with "memory" and takes any other name for
// QUIC.
INSTANTIATE_TEST_SUITE_P(Backends, BlobProtocolTest, ::testing::Values("memory", "quic"));

// The daemon's side of the channel: a reply dropped unanswered refuses, and
// a receiver that goes away refuses every later ask.
TEST(ProviderEvents, UnansweredAndGoneReceiversRefuse) {
  AsyncRunner runner;
  auto ch = make_provider_event_channel(runner.executor(), 1);
  runner.run([&]() -> asio::awaitable<void> {
    auto rx = ch.receiver;
    auto ex = co_await asio::this_coro::executor;
    // The ask has to run in the background: it completes only when its event is answered, and this
    // same coroutine takes and answers the event. Awaiting it here would wait forever.
    holvan::testing::Spawned<bool> asked(ex, ch.sender->ask_connected(7, std::nullopt));
    auto ev = co_await rx->next();
    CO_ASSERT(ev && std::holds_alternative<BlobClientConnected>(*ev));
    EXPECT_EQ(std::get<BlobClientConnected>(*ev).connection_id, 7u);
    // Destroys the event with its reply still unanswered, which must reach the asker as a refusal.
    ev.reset();
    EXPECT_FALSE(co_await asked.get());
    holvan::testing::Spawned<bool> allowed(ex, ch.sender->ask_get(7, hash_bytes("x"), GroupRanges::all(2)));
    auto ev2 = co_await rx->next();
    CO_ASSERT(ev2);
    std::get<BlobGetRequestReceived>(*ev2).reply.allow();
    std::get<BlobGetRequestReceived>(*ev2).reply.refuse();  // the first answer holds
    EXPECT_TRUE(co_await allowed.get());
    // `rx` is a second reference to the same receiver, so both have to be released before the
    // receiver is gone.
    ch.receiver.reset();
    rx.reset();
    EXPECT_FALSE(co_await ch.sender->ask_connected(8, std::nullopt));
  });
}

TEST(ProviderEvents, ReceiverSeesTheEndWhenTheSenderGoes) {
  AsyncRunner runner;
  auto ch = make_provider_event_channel(runner.executor());
  ch.sender.reset();
  // An empty result is the signal that lets a loop such as the one in `answer_events` end.
  runner.run([&]() -> asio::awaitable<void> { EXPECT_FALSE(co_await ch.receiver->next()); });
}

}  // namespace
