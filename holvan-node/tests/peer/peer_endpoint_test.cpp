/*
 * Runs one set of cases over an in-process network and over QUIC on loopback, with the backend
 * picked in SetUp from the suite's parameter. A case is a coroutine on the runner: it makes
 * endpoints, hands the listening one to a Router with a handler, dials it from the other and talks
 * over a stream. Handlers are registered before spawn, and spawn comes before the dial. A handler
 * runs apart from the test's coroutine, so what it learns comes back through shared state that the
 * test polls for. Link faults are tested on the in-process network alone, since they are set on
 * that network object.
 */
#include <gtest/gtest.h>

#include <mutex>

#include <atomic>

#include <asio/steady_timer.hpp>

#include "async_test_util.hpp"
#include "peer/memory_endpoint.hpp"
#include "peer/peer_endpoint.hpp"
#include "peer/quic_endpoint.hpp"

using namespace holvan;
using holvan::testing::AsyncRunner;
using holvan::testing::sleep_for;
using namespace std::chrono_literals;

// Stands in for ASSERT_TRUE, whose plain return does not compile in a coroutine. It leaves the
// enclosing coroutine at once, so it fits only those that co_return nothing, and the shutdown
// calls further down are skipped when it fires.
#define CO_ASSERT(cond)                        \
  if (!(cond)) {                               \
    ADD_FAILURE() << "failed: " #cond;         \
    co_return;                                 \
  }

namespace {

const std::string kEcho = "test/echo";

// Two backends behind one interface: the same cases run on both.
struct Backend {
  // The fixture deletes backends through a pointer to this base.
  virtual ~Backend() = default;
  // An endpoint that is only going to dial gets an empty alpns list. The result can be null, which
  // is why callers check it before use.
  virtual std::shared_ptr<PeerEndpoint> make(const SecretKey& key, std::vector<std::string> alpns) = 0;
};

struct MemoryBackend : Backend {
  explicit MemoryBackend(asio::any_io_executor ex) : net(ex) {}
  std::shared_ptr<PeerEndpoint> make(const SecretKey& key, std::vector<std::string> alpns) override {
    return net.bind(key, std::move(alpns));
  }
  // Shared by the endpoints of one test: they find each other because they were bound on the same
  // network.
  MemoryNetwork net;
};

struct QuicBackend : Backend {
  explicit QuicBackend(asio::any_io_executor ex) : ex(ex) {}
  std::shared_ptr<PeerEndpoint> make(const SecretKey& key, std::vector<std::string> alpns) override {
    QuicEndpointConfig cfg;
    cfg.secret_key = key;
    cfg.alpns = std::move(alpns);
    // Port 0 lets the system pick a free port, so tests running side by side do not collide.
    // Dialers learn the real one from addr().
    cfg.bind = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    auto ep = bind_quic_endpoint(ex, std::move(cfg));
    // Records why the bind failed; the null returned below then stops the test at its own check.
    EXPECT_TRUE(ep.has_value()) << (ep ? "" : ep.error().long_form());
    return ep ? *ep : nullptr;
  }
  asio::any_io_executor ex;
};

// Reads what the peer sends on its stream and sends it back, then finishes.
std::shared_ptr<ProtocolHandler> echo_handler() {
  return make_handler([](std::shared_ptr<PeerConnection> conn) -> asio::awaitable<void> {
    auto s = co_await conn->accept_bi(deadline_in(5s));
    if (!s) co_return;
    std::array<uint8_t, 4096> buf;
    for (;;) {
      auto n = co_await (*s)->read_some(buf, deadline_in(5s));
      // Zero bytes means the peer finished its side. An error also ends the loop, and the finish
      // below is then still tried.
      if (!n || *n == 0) break;
      if (!co_await (*s)->write_all(BytesView(reinterpret_cast<char*>(buf.data()), *n))) co_return;
    }
    (void)co_await (*s)->finish();
    // Holds the handler, and with it its reference to the connection, until the connection is
    // over, rather than letting go right after the finish.
    co_await conn->closed();
  });
}

asio::awaitable<Result<std::string>> read_to_end(PeerStream& s) {
  std::string out;
  std::array<uint8_t, 4096> buf;
  for (;;) {
    // The 5 s apply to each read, not to the whole text, so a slow but steady peer can take longer
    // in total.
    auto n = co_await s.read_some(buf, deadline_in(5s));
    // What was read so far is dropped: the caller gets the whole text or an error.
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return out;
    out.append(reinterpret_cast<char*>(buf.data()), *n);
  }
}

class EndpointTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // Any name other than "memory" gets QUIC, so a third backend needs its own branch here as well
    // as a name in the suite's values.
    if (GetParam() == "memory") backend = std::make_unique<MemoryBackend>(runner.executor());
    else backend = std::make_unique<QuicBackend>(runner.executor());
  }
  // A stream to a peer serving the echo handler.
  struct EchoStream {
    std::shared_ptr<PeerEndpoint> a, b;
    std::shared_ptr<Router> router;
    std::shared_ptr<PeerConnection> conn;
    std::shared_ptr<PeerStream> s;
    // Covers a and the router; b gets no call of its own, because it was handed to the router.
    void shutdown() {
      router->shutdown();
      a->shutdown();
    }
  };
  // Sets up both ends and opens the stream, but writes nothing on it. Setup errors are returned
  // rather than asserted, as CO_ASSERT cannot leave a coroutine that returns a value.
  asio::awaitable<Result<EchoStream>> echo_stream() {
    EchoStream e;
    e.a = backend->make(SecretKey::generate(), {});
    e.b = backend->make(SecretKey::generate(), {kEcho});
    if (!e.a || !e.b) co_return fail("no endpoints");
    e.router = Router::create(e.b);
    e.router->accept(kEcho, echo_handler());
    e.router->spawn();
    auto conn = co_await e.a->connect(e.b->addr(), kEcho, deadline_in(5s));
    if (!conn) co_return std::unexpected(conn.error());
    e.conn = *conn;
    auto s = co_await e.conn->open_bi();
    if (!s) co_return std::unexpected(s.error());
    e.s = *s;
    co_return e;
  }

  // Declared before the backend, which is built on its executor: members are destroyed in reverse
  // order, so the runner goes last.
  AsyncRunner runner;
  std::unique_ptr<Backend> backend;
};

TEST_P(EndpointTest, DialByKeyProvesBothIdentitiesAndCarriesStreamsAndCloseCodes) {
  runner.run([&]() -> asio::awaitable<void> {
    auto ka = SecretKey::generate(), kb = SecretKey::generate();
    auto a = backend->make(ka, {});
    // The protocol dialled is the second in the list, so a match on the first entry alone would
    // not pass.
    auto b = backend->make(kb, {"other/1", kEcho});
    CO_ASSERT(a && b);
    // The handler holds these by shared pointer because it may still run after the test's
    // coroutine has left early through CO_ASSERT.
    auto accepted = std::make_shared<std::optional<CloseInfo>>();
    auto seen_remote = std::make_shared<DeviceId>();
    auto router = Router::create(b);
    router->accept(kEcho, make_handler([=](std::shared_ptr<PeerConnection> conn) -> asio::awaitable<void> {
      *seen_remote = conn->remote_id();
      auto s = co_await conn->accept_bi(deadline_in(5s));
      if (!s) co_return;
      auto text = co_await read_to_end(**s);
      if (!text) co_return;
      (void)co_await (*s)->write_all("echo:" + *text);
      (void)co_await (*s)->finish();
      *accepted = co_await conn->closed();
    }));
    router->spawn();

    auto conn = co_await a->connect(b->addr(), kEcho, deadline_in(5s));
    CO_ASSERT(conn.has_value());
    EXPECT_EQ((*conn)->remote_id(), kb.public_key());
    EXPECT_EQ((*conn)->alpn(), kEcho);
    EXPECT_TRUE((*conn)->is_dialer());
    auto s = co_await (*conn)->open_bi();
    CO_ASSERT(s.has_value());
    CO_ASSERT(co_await (*s)->write_all("hello"));
    CO_ASSERT(co_await (*s)->finish());
    auto reply = co_await read_to_end(**s);
    CO_ASSERT(reply.has_value());
    EXPECT_EQ(*reply, "echo:hello");
    // The handler here never calls stop, so stopped() has to complete for a stream that was simply
    // finished and read to its end.
    CO_ASSERT(co_await (*s)->stopped(deadline_in(5s)));
    (*conn)->close(7, "bye now");
    // The side that closes sees its own close too, with by_peer false; the handler's copy of the
    // same close has it true.
    auto mine = co_await (*conn)->closed();
    EXPECT_EQ(mine.kind, CloseInfo::Kind::application);
    EXPECT_FALSE(mine.by_peer);
    // The handler stores its CloseInfo in its own time, so this polls for up to 2 s (100 times 20
    // ms).
    for (int i = 0; i < 100 && !accepted->has_value(); ++i) co_await sleep_for(20ms);
    CO_ASSERT(accepted->has_value());
    EXPECT_EQ((*accepted)->kind, CloseInfo::Kind::application);
    EXPECT_TRUE((*accepted)->by_peer);
    EXPECT_EQ((*accepted)->code, 7u);
    EXPECT_EQ((*accepted)->reason, "bye now");
    // Read after the wait above: the handler sets it before it stores the close, so it is filled
    // in by now.
    EXPECT_EQ(*seen_remote, ka.public_key());
    router->shutdown();
    a->shutdown();
  });
}

// No router serves b in this test, so the refusal has to come from the endpoint's own protocol
// list and not from a missing handler.
TEST_P(EndpointTest, UnknownProtocolIsRefused) {
  runner.run([&]() -> asio::awaitable<void> {
    auto a = backend->make(SecretKey::generate(), {});
    auto b = backend->make(SecretKey::generate(), {kEcho});
    CO_ASSERT(a && b);
    auto conn = co_await a->connect(b->addr(), "test/unknown", deadline_in(5s));
    EXPECT_FALSE(conn.has_value());
    a->shutdown();
    b->shutdown();
  });
}

TEST_P(EndpointTest, StoppedStreamFailsTheWriterAndPeerCloseFailsReads) {
  runner.run([&]() -> asio::awaitable<void> {
    auto a = backend->make(SecretKey::generate(), {});
    auto b = backend->make(SecretKey::generate(), {kEcho});
    CO_ASSERT(a && b);
    auto router = Router::create(b);
    router->accept(kEcho, make_handler([](std::shared_ptr<PeerConnection> conn) -> asio::awaitable<void> {
      auto s = co_await conn->accept_bi(deadline_in(5s));
      if (!s) co_return;
      std::array<uint8_t, 1> one;
      (void)co_await (*s)->read_exact(one, deadline_in(5s));
      (*s)->stop(9);
      // Keeps the stop and the close apart, so that the dialer can see its stream stopped while
      // the connection is still open.
      co_await sleep_for(300ms);
      conn->close(2, "crowded");
      co_await conn->closed();
    }));
    router->spawn();
    auto conn = co_await a->connect(b->addr(), kEcho, deadline_in(5s));
    CO_ASSERT(conn.has_value());
    auto s = co_await (*conn)->open_bi();
    CO_ASSERT(s.has_value());
    CO_ASSERT(co_await (*s)->write_all("x"));
    // The stop reaches us: stopped() completes, and later writes fail.
    CO_ASSERT(co_await (*s)->stopped(deadline_in(5s)));
    std::array<uint8_t, 4> buf;
    // The handler sends nothing, so this read stays pending until the close arrives about 300 ms
    // after the stop, well inside the 5 s.
    auto r = co_await (*s)->read_exact(buf, deadline_in(5s));
    CO_ASSERT(!r.has_value());
    auto info = co_await (*conn)->closed();
    // The code of the connection's close, not the 9 the stream was stopped with: the two are
    // separate.
    EXPECT_EQ(info.code, 2u);
    EXPECT_EQ(info.reason, "crowded");
    EXPECT_TRUE(info.by_peer);
    router->shutdown();
    a->shutdown();
  });
}

TEST_P(EndpointTest, ReadsHonourTheirDeadline) {
  runner.run([&]() -> asio::awaitable<void> {
    auto e = co_await echo_stream();
    CO_ASSERT(e.has_value());
    PeerStream& s = *e->s;
    std::array<uint8_t, 4> buf;
    // Nothing was written, so the echo handler has nothing to send back and only the deadline can
    // end this read.
    auto r = co_await s.read_exact(buf, deadline_in(200ms));
    CO_ASSERT(!r.has_value());
    // Compares the text itself, so both backends have to word a timeout the same way.
    EXPECT_EQ(r.error().message(), "timed out");
    e->shutdown();
  });
}

TEST_P(EndpointTest, ManyStreamsInTurnOnOneConnection) {
  runner.run([&]() -> asio::awaitable<void> {
    auto a = backend->make(SecretKey::generate(), {});
    auto b = backend->make(SecretKey::generate(), {kEcho});
    CO_ASSERT(a && b);
    auto router = Router::create(b);
    router->accept(kEcho, make_handler([](std::shared_ptr<PeerConnection> conn) -> asio::awaitable<void> {
      for (;;) {
        // Takes one stream at a time and goes back for the next. The loop ends when accepting
        // fails, be it by a close or because no stream came for 5 s.
        auto s = co_await conn->accept_bi(deadline_in(5s));
        if (!s) co_return;
        auto text = co_await read_to_end(**s);
        if (!text || !co_await (*s)->write_all(*text) || !co_await (*s)->finish()) co_return;
      }
    }));
    router->spawn();
    auto conn = co_await a->connect(b->addr(), kEcho, deadline_in(5s));
    CO_ASSERT(conn.has_value());
    // More than the peer's initial stream allowance: ended streams give credit back.
    for (int i = 0; i < 300; ++i) {
      // Takes no deadline: if ended streams gave no credit back, the test would hang here rather
      // than fail.
      auto s = co_await (*conn)->open_bi();
      CO_ASSERT(s.has_value());
      auto msg = std::to_string(i);
      CO_ASSERT(co_await (*s)->write_all(msg));
      CO_ASSERT(co_await (*s)->finish());
      // Reading to the end finishes the stream in both directions before the next one is opened.
      auto back = co_await read_to_end(**s);
      CO_ASSERT(back.has_value());
      EXPECT_EQ(*back, msg);
    }
    router->shutdown();
    a->shutdown();
  });
}

// Handed-over buffers keep their place among copied writes, and come back
// to their pool (capacity kept) once the peer has them.
TEST_P(EndpointTest, OwnedWritesKeepTheirOrderAndComeBackToThePool) {
  runner.run([&]() -> asio::awaitable<void> {
    auto e = co_await echo_stream();
    CO_ASSERT(e.has_value());
    PeerStream& s = *e->s;
    auto pool = std::make_shared<BufferPool>(4);
    std::string expected;
    for (int i = 0; i < 3; ++i) {
      Bytes big(300'000, char('a' + i));
      // Must come before the move below, which gives the buffer away. Each round adds 300,000
      // letters and a two-character mark such as "|0", 900,006 bytes after three rounds.
      expected += big + "|" + std::to_string(i);
      CO_ASSERT(co_await s.write_owned(std::move(big), pool));
      CO_ASSERT(co_await s.write_all("|" + std::to_string(i)));
    }
    CO_ASSERT(co_await s.finish());
    auto back = co_await read_to_end(s);
    CO_ASSERT(back.has_value());
    // EXPECT_TRUE with the sizes, since EXPECT_EQ would print both strings of 900 KB on a failure.
    EXPECT_TRUE(*back == expected) << back->size() << " bytes back of " << expected.size();
    // The buffers are looked for only after this wait: until the peer has the data, the stream may
    // still need them.
    CO_ASSERT(co_await s.stopped(deadline_in(5s)));
    for (int i = 0; i < 3; ++i) {
      // A buffer taken here is not put back when it goes out of scope, so three rounds look at
      // three different buffers.
      Bytes again = pool->take();
      EXPECT_TRUE(again.empty());
      EXPECT_GE(again.capacity(), 300'000u) << "buffer " << i << " did not come back";
    }
    // A fourth take finds the pool drained and gets a new buffer with no reserved memory, so the
    // small copied writes put nothing into it.
    EXPECT_EQ(pool->take().capacity(), Bytes().capacity());
    e->shutdown();
  });
}

// A connection names its peer's socket: the connection a dialled and the
// one it accepted from the same peer name one socket, while another
// endpoint of the same key (a later run of that daemon) names another.
TEST_P(EndpointTest, ConnectionsBothWaysNameTheOneSocketOfTheirPeer) {
  runner.run([&]() -> asio::awaitable<void> {
    auto ka = SecretKey::generate(), kb = SecretKey::generate();
    auto a = backend->make(ka, {kEcho});
    auto b = backend->make(kb, {kEcho});
    CO_ASSERT(a && b);
    // Filled by the handler and read by the test, which may be on different threads; hence the
    // lock around each access.
    struct Accepted {
      std::mutex mu;
      std::vector<std::shared_ptr<PeerConnection>> conns;
      size_t size() {
        std::lock_guard lock(mu);
        return conns.size();
      }
      std::shared_ptr<PeerConnection> at(size_t i) {
        std::lock_guard lock(mu);
        return conns.at(i);
      }
    };
    auto accepted = std::make_shared<Accepted>();
    auto router = Router::create(a);
    router->accept(kEcho, make_handler([accepted](std::shared_ptr<PeerConnection> conn) -> asio::awaitable<void> {
      {
        // The inner block releases the lock before the co_await. Held across it, the lock would
        // keep the test out of size() until the connection closed, and the coroutine could resume
        // on another thread.
        std::lock_guard lock(accepted->mu);
        accepted->conns.push_back(conn);
      }
      co_await conn->closed();
    }));
    router->spawn();
    auto b_router = Router::create(b);
    b_router->accept(kEcho, echo_handler());
    b_router->spawn();

    auto to_b = co_await a->connect(b->addr(), kEcho, deadline_in(5s));
    CO_ASSERT(to_b.has_value());
    auto from_b = co_await b->connect(a->addr(), kEcho, deadline_in(5s));
    CO_ASSERT(from_b.has_value());
    for (int i = 0; i < 100 && accepted->size() < 1; ++i) co_await sleep_for(20ms);
    CO_ASSERT(accepted->size() == 1u);
    const std::optional<std::string> dialled = (*to_b)->peer_socket();
    // Two empty optionals compare equal, so without this check the comparison below would pass
    // with no socket named at all.
    CO_ASSERT(dialled.has_value());
    EXPECT_EQ(accepted->at(0)->peer_socket(), dialled);

    // Made while b is still up and with the same key, so the key cannot tell the two apart and the
    // socket has to.
    auto later_b = backend->make(kb, {kEcho});
    CO_ASSERT(later_b);
    auto from_later = co_await later_b->connect(a->addr(), kEcho, deadline_in(5s));
    CO_ASSERT(from_later.has_value());
    for (int i = 0; i < 100 && accepted->size() < 2; ++i) co_await sleep_for(20ms);
    CO_ASSERT(accepted->size() == 2u);
    EXPECT_EQ(accepted->at(1)->remote_id(), kb.public_key());
    EXPECT_TRUE(accepted->at(1)->peer_socket().has_value());
    EXPECT_NE(accepted->at(1)->peer_socket(), dialled);
    // The handlers are parked on closed(); this lets them end before the routers go down.
    for (size_t i = 0; i < accepted->size(); ++i) accepted->at(i)->close(0, "");
    router->shutdown();
    b_router->shutdown();
    later_b->shutdown();
  });
}

// The second argument turns the parameter into the test name's suffix, so a value may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, EndpointTest, ::testing::Values("memory", "quic"),
                         [](const auto& info) { return info.param; });

}  // namespace

namespace {

class MemoryLinkTest : public ::testing::Test {
 protected:
  // Comes before the network, whose initializer asks it for an executor.
  AsyncRunner runner;
  MemoryNetwork net{runner.executor(), 300ms};
};

TEST_F(MemoryLinkTest, SilentLinkEndsAsIdleDroppedLinkAtOnceSlowLinkDelays) {
  runner.run([&]() -> asio::awaitable<void> {
    auto a = net.bind(SecretKey::generate(), {});
    auto b = net.bind(SecretKey::generate(), {kEcho});
    auto router = Router::create(b);
    router->accept(kEcho, echo_handler());
    router->spawn();

    // slow: a write arrives only after the link's delay
    net.set_link(a->id(), b->id(), LinkMode::up, 150ms);
    auto c1 = co_await a->connect(b->id(), kEcho, deadline_in(2s));
    CO_ASSERT(c1.has_value());
    auto s = co_await (*c1)->open_bi();
    CO_ASSERT(s.has_value());
    auto start = std::chrono::steady_clock::now();
    CO_ASSERT(co_await (*s)->write_all("ping"));
    std::array<uint8_t, 4> buf;
    CO_ASSERT(co_await (*s)->read_exact(buf, deadline_in(2s)));
    // The echo crosses the link twice, but only one delay is required, and there is no upper bound
    // that a busy machine could break.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);

    // silent: nothing passes, then the connection idles out
    net.set_link(a->id(), b->id(), LinkMode::silent);
    auto r = co_await (*s)->read_exact(buf, deadline_in(100ms));
    EXPECT_FALSE(r.has_value());
    auto info = co_await (*c1)->closed();
    EXPECT_EQ(info.kind, CloseInfo::Kind::idle);
    // Nobody answers over a silent link, so the dial has to end by its own 200 ms deadline.
    auto unanswered = co_await a->connect(b->id(), kEcho, deadline_in(200ms));
    EXPECT_FALSE(unanswered.has_value());

    // dropped: open connections are lost at once
    net.set_link(a->id(), b->id(), LinkMode::up);
    // The first connection has already ended as idle, so the dropped case needs a new one, dialled
    // while the link is up.
    auto c2 = co_await a->connect(b->id(), kEcho, deadline_in(2s));
    CO_ASSERT(c2.has_value());
    net.set_link(a->id(), b->id(), LinkMode::dropped);
    auto lost = co_await (*c2)->closed();
    // A dropped link reports the same kind as one that went silent; callers cannot tell the two
    // apart by it.
    EXPECT_EQ(lost.kind, CloseInfo::Kind::idle);

    // A key that no endpoint was bound with: the dial has to fail rather than wait for such a peer
    // to appear.
    auto unknown = co_await a->connect(SecretKey::generate().public_key(), kEcho, deadline_in(1s));
    EXPECT_FALSE(unknown.has_value());
    router->shutdown();
    a->shutdown();
  });
}

TEST_P(EndpointTest, RouterShutdownWaitsForItsAcceptLoop) {
  runner.run([&]() -> asio::awaitable<void> {
    auto ka = SecretKey::generate(), kb = SecretKey::generate();
    auto a = backend->make(ka, {});
    auto b = backend->make(kb, {kEcho});
    CO_ASSERT(a && b);
    auto idle = Router::create(backend->make(SecretKey::generate(), {kEcho}));
    CO_ASSERT(co_await idle->shutdown_and_wait());  // never spawned: nothing to wait for

    auto router = Router::create(b);
    router->accept(kEcho, echo_handler());
    router->spawn();
    auto conn = co_await a->connect(b->addr(), kEcho, deadline_in(5s));
    CO_ASSERT(conn.has_value());
    CO_ASSERT(co_await router->shutdown_and_wait());
    // The endpoint is down: the open connection ends and nothing is accepted any more.
    (void)co_await (*conn)->closed();
    // Accepting on an endpoint that is down must return an empty result; if it stayed pending, an
    // accept loop would never end.
    EXPECT_FALSE(co_await b->accept());
    auto again = co_await a->connect(b->addr(), kEcho, deadline_in(1s));
    EXPECT_FALSE(again.has_value());
    CO_ASSERT(co_await router->shutdown_and_wait());  // a second time returns at once
    a->shutdown();
  });
}


// The shutdown closes the handlers' connections and waits for the handlers
// to end, so none is left parked when the run's threads stop; one that does
// not end is waited for only as long as asked.
TEST_P(EndpointTest, RouterShutdownWaitsForItsHandlersWithinALimit) {
  runner.run([&]() -> asio::awaitable<void> {
    auto a = backend->make(SecretKey::generate(), {});
    auto b = backend->make(SecretKey::generate(), {kEcho});
    CO_ASSERT(a && b);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto router = Router::create(b);
    router->accept(kEcho, make_handler([ended](std::shared_ptr<PeerConnection> conn) -> asio::awaitable<void> {
      // Returns only once the connection is closed. The test never closes it, so the handler
      // depends on the shutdown to do so.
      co_await conn->closed();
      // A little work after the close, as a session's last steps.
      asio::steady_timer pause(co_await asio::this_coro::executor, 50ms);
      co_await pause.async_wait(asio::use_awaitable);
      *ended = true;
    }));
    router->spawn();
    auto conn = co_await a->connect(b->addr(), kEcho, deadline_in(5s));
    CO_ASSERT(conn.has_value());
    CO_ASSERT(co_await router->shutdown_and_wait());
    // Checked with no polling: the flag is set 50 ms after the close, so a shutdown that did not
    // wait for the handler would find it false.
    EXPECT_TRUE(*ended) << "the handler ended before the shutdown returned";

    // A new endpoint, because b went down with its router.
    auto c = backend->make(SecretKey::generate(), {kEcho});
    CO_ASSERT(c);
    auto stuck = Router::create(c);
    // The handler waits on this and takes no notice of its connection, so closing the connection
    // does not end it.
    auto never = std::make_shared<Notifier>();
    stuck->accept(kEcho, make_handler([never](std::shared_ptr<PeerConnection>) -> asio::awaitable<void> {
      co_await never->wait();
    }));
    stuck->spawn();
    auto held = co_await a->connect(c->addr(), kEcho, deadline_in(5s));
    CO_ASSERT(held.has_value());
    const auto before = std::chrono::steady_clock::now();
    // The limit is in milliseconds. Reaching it still counts as success, although the handler has
    // not ended.
    CO_ASSERT(co_await stuck->shutdown_and_wait(100));
    EXPECT_GE(std::chrono::steady_clock::now() - before, 100ms);
    never->notify();  // lets it end with the test
    a->shutdown();
  });
}

}  // namespace
