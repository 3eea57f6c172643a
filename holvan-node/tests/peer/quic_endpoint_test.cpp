/*
 * Exercises the QUIC peer endpoint over real UDP sockets on the loopback interface. A fixture test
 * runs as one coroutine: it binds endpoints through make(), starts an echo handler with serve(),
 * dials, and checks the result, the echoed bytes or the counters from quic_endpoint_stats. Tests
 * that need a dialer's address to change send its datagrams through a small UDP forwarder and use
 * a one-thread runner of their own. Outside the fixture, one test forks a second process, two run
 * parsers over tables of input, and one drives a bare io_context to see it run out of work.
 */
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <future>

#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <gtest/gtest.h>

#include "async_test_util.hpp"
#include "peer/quic_endpoint.hpp"
#include "peer/relay_server.hpp"
#include "test_process.hpp"

using namespace holvan;
using holvan::testing::AsyncRunner;
using holvan::testing::sleep_for;
using namespace std::chrono_literals;

// The ASSERT macros of gtest leave with a plain return, which a coroutine may not contain, so this
// one records the failure and leaves with co_return. It fits coroutines that return no value.
// Whatever stands further down, shutdown calls included, is skipped on failure.
#define CO_ASSERT(cond)                \
  if (!(cond)) {                       \
    ADD_FAILURE() << "failed: " #cond; \
    co_return;                         \
  }

namespace {

// The ALPN name has to be the same in three places: the endpoint's list, the router's handler and
// the dial.
const std::string kProto = "test/quic";
const auto kLoopback = asio::ip::make_address("127.0.0.1");

class QuicTest : public ::testing::Test {
 protected:
  // Port 0 lets the kernel pick a free port, so tests need not agree on one; local_addrs() tells
  // which it was. A failed bind is recorded as a test failure and gives null, and the caller goes
  // on running.
  std::shared_ptr<PeerEndpoint> make(const SecretKey& key, std::function<void(QuicEndpointConfig&)> tweak = {}) {
    QuicEndpointConfig cfg;
    cfg.secret_key = key;
    cfg.alpns = {kProto};
    cfg.bind = asio::ip::udp::endpoint(kLoopback, 0);
    // The tweak runs after the defaults are set and before the bind, so it can replace the
    // address, the key or the protocol list.
    if (tweak) tweak(cfg);
    auto ep = bind_quic_endpoint(runner.executor(), std::move(cfg));
    EXPECT_TRUE(ep.has_value()) << (ep ? "" : ep.error().long_form());
    return ep ? *ep : nullptr;
  }

  // Accepts connections and keeps them (and one stream each) until closed.
  static void serve(const std::shared_ptr<PeerEndpoint>& ep, std::shared_ptr<std::atomic<int>> accepted = nullptr) {
    auto router = Router::create(ep);
    router->accept(kProto, make_handler([accepted](std::shared_ptr<PeerConnection> conn) -> asio::awaitable<void> {
      // Counts connections that got as far as the handler. It is atomic so that the test body can
      // read it while handlers run.
      if (accepted) ++*accepted;
      auto s = co_await conn->accept_bi(deadline_in(10s));
      if (s) {
        std::array<uint8_t, 1024> buf;
        // The echo loop ends on an error, on ten seconds without data, or on a read of zero bytes,
        // which marks the end of the stream.
        for (;;) {
          auto n = co_await (*s)->read_some(buf, deadline_in(10s));
          if (!n || *n == 0) break;
          // Writes back just the n bytes of this read; the rest of the buffer may still hold bytes
          // of an earlier, longer one.
          if (!co_await (*s)->write_all(BytesView(reinterpret_cast<char*>(buf.data()), *n))) break;
        }
      }
      co_await conn->closed();
    }));
    // The local router handle goes away when serve() returns, and the tests count on accepting to
    // go on after that.
    router->spawn();
  }

  AsyncRunner runner;
};

// Tries three dials with a false identity: the wrong key expected at b's address, a client showing
// a key it cannot sign for, and a server doing the same. An honest dial at the end shows that b
// still takes connections, so the refusals came from the keys.
TEST_F(QuicTest, DialerRefusesAWrongKeyAndAnImpostor) {
  runner.run([&]() -> asio::awaitable<void> {
    auto ka = SecretKey::generate(), kb = SecretKey::generate(), kc = SecretKey::generate();
    auto accepted = std::make_shared<std::atomic<int>>(0);
    auto b = make(kb);
    serve(b, accepted);
    auto a = make(ka);
    // b is at that address, but a expects c there.
    PeerAddr c_at_b{kc.public_key(), b->local_addrs()};
    auto wrong = co_await a->connect(c_at_b, kProto, deadline_in(5s));
    CO_ASSERT(!wrong.has_value());
    // The text is checked as well as the failure, because a dial that merely timed out would also
    // have no value.
    EXPECT_NE(wrong.error().message().find("not the expected"), std::string::npos) << wrong.error().message();

    // m presents c's public key without holding c's private key.
    auto m = make(SecretKey::generate(), [&](QuicEndpointConfig& cfg) { cfg.present_key = kc.public_key(); });
    auto imp = co_await m->connect(b->addr(), kProto, deadline_in(5s));
    EXPECT_FALSE(imp.has_value());
    // And b cannot be impersonated towards a dialer either.
    auto fake_b = make(SecretKey::generate(), [&](QuicEndpointConfig& cfg) { cfg.present_key = kb.public_key(); });
    // The false b runs the same handler as the real one, so the dial to it cannot fail for want of
    // a listener.
    serve(fake_b);
    PeerAddr b_at_fake{kb.public_key(), fake_b->local_addrs()};
    auto to_fake = co_await a->connect(b_at_fake, kProto, deadline_in(5s));
    EXPECT_FALSE(to_fake.has_value());
    // A handler started by mistake would run a little after the dial returned. The pause gives it
    // time to raise the counter, without which the zero below would prove little.
    co_await sleep_for(100ms);
    EXPECT_EQ(accepted->load(), 0);

    auto right = co_await a->connect(b->addr(), kProto, deadline_in(5s));
    CO_ASSERT(right.has_value());
    for (auto& ep : {a, b, m, fake_b}) ep->shutdown();
  });
}

// Every datagram counts, so a stream's bytes are a floor on both sides.
TEST_F(QuicTest, UdpByteCountersCoverAStreamEachWay) {
  runner.run([&]() -> asio::awaitable<void> {
    auto a = make(SecretKey::generate()), b = make(SecretKey::generate());
    serve(b);
    const QuicEndpointStats a0 = quic_endpoint_stats(*a), b0 = quic_endpoint_stats(*b);
    // No dial has been made and no relay is configured, so all four counters must still be zero.
    // The later totals can then be read without subtracting a starting value.
    EXPECT_EQ(a0.udp_bytes_sent + a0.udp_bytes_received + b0.udp_bytes_sent + b0.udp_bytes_received, 0u);
    auto conn = co_await a->connect(b->addr(), kProto, deadline_in(5s));
    CO_ASSERT(conn.has_value());
    auto s = co_await (*conn)->open_bi();
    CO_ASSERT(s.has_value());
    // Large enough to need many datagrams and many turns of the echo loop: with its 1024-byte
    // buffer the handler needs at least 293 reads for 300,000 bytes.
    constexpr size_t kBytes = 300'000;
    Bytes sent(kBytes, '\0');
    // As 131 is odd, the low byte runs through all 256 values before it repeats: 0, 131, 6, 137
    // and so on. A lost or swapped piece therefore shows in the comparison, unless the shift is a
    // multiple of 256.
    for (size_t i = 0; i < kBytes; ++i) sent[i] = static_cast<char>(i * 131);
    // No echo is read until the whole write is done, so the echo has to find room in windows and
    // buffers meanwhile. Keep that in mind before raising kBytes.
    CO_ASSERT(co_await (*s)->write_all(sent));
    // The echo of the last byte means b has read and answered them all.
    std::vector<uint8_t> back(kBytes);
    CO_ASSERT(co_await (*s)->read_exact(back, deadline_in(10s)));
    // Where char is signed, a byte such as 0x83 would compare as a negative number against 131.
    // The cast to uint8_t puts both sides in the same range.
    EXPECT_TRUE(std::equal(back.begin(), back.end(), sent.begin(), [](uint8_t x, char y) { return x == uint8_t(y); }));
    const QuicEndpointStats sa = quic_endpoint_stats(*a), sb = quic_endpoint_stats(*b);
    // These are lower bounds because the counters also take in packet headers, acknowledgements,
    // the handshake and data that was sent again. Each payload byte crosses the socket at least
    // once in each direction, which gives kBytes as the floor for all four.
    EXPECT_GE(sa.udp_bytes_sent, kBytes);
    EXPECT_GE(sb.udp_bytes_received, kBytes);
    EXPECT_GE(sb.udp_bytes_sent, kBytes);
    EXPECT_GE(sa.udp_bytes_received, kBytes);
    a->shutdown();
    b->shutdown();
  });
}

// The endpoint b offers kProto alone, so a dial for another name ends inside the TLS handshake. No
// handler is started, as none would be reached.
TEST_F(QuicTest, UnknownProtocolIsRefusedWithTheAlpnAlert) {
  runner.run([&]() -> asio::awaitable<void> {
    auto b = make(SecretKey::generate());
    auto a = make(SecretKey::generate());
    auto r = co_await a->connect(b->addr(), "test/other", deadline_in(5s));
    CO_ASSERT(!r.has_value());
    // 120 is the TLS alert no_application_protocol. Finding it in the message tells this refusal
    // from a time-out or a failed key check.
    EXPECT_NE(r.error().message().find("120"), std::string::npos) << r.error().message();
    a->shutdown();
    b->shutdown();
  });
}

TEST_F(QuicTest, KeepAliveHoldsAnIdleConnectionAndAVanishedPeerIsNoticed) {
  runner.run([&]() -> asio::awaitable<void> {
    // A keep-alive each 150 ms fits four times into the 600 ms idle time-out, so one delayed
    // packet does not end the connection. Both endpoints get the same values.
    auto tweak = [](QuicEndpointConfig& cfg) {
      TransportConfig tc;
      tc.idle_timeout = 600ms;
      tc.keep_alive = 150ms;
      cfg.transport = tc;
    };
    // The test keeps its own reference to the hooks, which lets it change b's behaviour after the
    // config has been moved into the endpoint.
    auto hooks = std::make_shared<QuicTestHooks>();
    auto b = make(SecretKey::generate(), [&](QuicEndpointConfig& cfg) {
      tweak(cfg);
      cfg.hooks = hooks;
    });
    serve(b);
    auto a = make(SecretKey::generate(), tweak);
    auto conn = co_await a->connect(b->addr(), kProto, deadline_in(5s));
    CO_ASSERT(conn.has_value());
    co_await sleep_for(1500ms);  // more than twice the idle time-out, nothing sent by us
    // An empty close_info means the connection is still open, here after 2.5 idle periods without
    // application data.
    EXPECT_FALSE((*conn)->close_info().has_value());
    hooks->drop_all = true;  // b vanishes without a word
    auto start = std::chrono::steady_clock::now();
    auto info = co_await (*conn)->closed();
    // The kind must be idle: a's own timer ended the connection, as b could send no close. The
    // bound of 3 s is five times the idle time-out and leaves room for a slow machine.
    EXPECT_EQ(info.kind, CloseInfo::Kind::idle);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    a->shutdown();
    b->shutdown();
  });
}

TEST_F(QuicTest, RestartedPeerAnswersWithAStatelessReset) {
  runner.run([&]() -> asio::awaitable<void> {
    auto kb = SecretKey::generate();
    auto hooks = std::make_shared<QuicTestHooks>();
    auto b = make(kb, [&](QuicEndpointConfig& cfg) { cfg.hooks = hooks; });
    serve(b);
    // Read while b is still running, since its successor has to bind this very port for a's
    // packets to reach it.
    auto port = b->local_addrs().at(0).port();
    auto a = make(SecretKey::generate());
    auto conn = co_await a->connect(b->addr(), kProto, deadline_in(5s));
    CO_ASSERT(conn.has_value());
    auto s = co_await (*conn)->open_bi();
    CO_ASSERT(s.has_value());
    // b dies without a close; a new process with the same key takes the port.
    hooks->drop_all = true;
    // The hook is set before the shutdown so that no closing packet gets out. With the two
    // swapped, a could learn of an orderly close and the reset would not be seen.
    b->shutdown();
    // Gives the old endpoint time to let go of its socket before the same port is bound again.
    co_await sleep_for(100ms);
    // The new endpoint knows nothing of the old connection, yet a accepts a stateless reset only
    // with a token it was given earlier. Starting b2 with the same key is what lets it produce
    // that token.
    auto b2 = make(kb, [&](QuicEndpointConfig& cfg) { cfg.bind.port(port); });
    // Unlike a bind to port 0, this one asks for a fixed port and can fail if the port is still
    // taken.
    CO_ASSERT(b2 != nullptr);
    // A stateless reset is kept shorter than the packet that draws it, so the payload is long
    // enough to leave room for one.
    std::string payload(200, 'x');
    (void)co_await (*s)->write_all(payload);
    auto start = std::chrono::steady_clock::now();
    auto info = co_await (*conn)->closed();
    EXPECT_EQ(info.kind, CloseInfo::Kind::reset);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // The counter of b2 confirms that the reset came from the new endpoint and not from some local
    // decision of a.
    EXPECT_GE(quic_endpoint_stats(*b2).stateless_resets_sent, 1u);
    a->shutdown();
    b2->shutdown();
  });
}

// Both sides dial each other at the same moment. Whichever connection is dropped as the duplicate,
// both callers must end up with a handle on the one that stays.
TEST_F(QuicTest, CrossingDialsSettleOnOneConnection) {
  runner.run([&]() -> asio::awaitable<void> {
    auto single = [](QuicEndpointConfig& cfg) { cfg.single_connection_alpns = {kProto}; };
    auto a = make(SecretKey::generate(), single);
    auto b = make(SecretKey::generate(), single);
    serve(a);
    serve(b);
    auto ex = runner.executor();
    using Dial = Result<std::shared_ptr<PeerConnection>>;
    // An asio awaitable does not run until it is awaited or spawned. Spawning both before waiting
    // for either makes the dials cross; awaiting them in turn would let the second find the first
    // one finished.
    holvan::testing::Spawned<Dial> fa(ex, a->connect(b->addr(), kProto, deadline_in(5s)));
    holvan::testing::Spawned<Dial> fb(ex, b->connect(a->addr(), kProto, deadline_in(5s)));
    auto ra = co_await fa.get();
    auto rb = co_await fb.get();
    CO_ASSERT(ra.has_value() && rb.has_value());
    // The closed duplicate lingers a few round trips before it is forgotten.
    for (int i = 0; i < 100 && quic_endpoint_stats(*a).connections + quic_endpoint_stats(*b).connections > 2; ++i)
      co_await sleep_for(40ms);
    // The loop above waits up to 100 times 40 ms, or 4 s, and does not fail by itself. These two
    // checks decide: a total of 2 could also be two on one side and none on the other.
    EXPECT_EQ(quic_endpoint_stats(*a).connections, 1u);
    EXPECT_EQ(quic_endpoint_stats(*b).connections, 1u);
    // One of the two dials lost, but its caller must not be left with the closed duplicate, so
    // both handles are checked.
    EXPECT_FALSE((*ra)->close_info().has_value());
    EXPECT_FALSE((*rb)->close_info().has_value());
    // A later dial reuses the survivor, and dropping one handle keeps it open.
    auto again = co_await a->connect(b->addr(), kProto, deadline_in(5s));
    CO_ASSERT(again.has_value());
    EXPECT_FALSE((*again)->close_info().has_value());
    EXPECT_EQ(quic_endpoint_stats(*a).connections, 1u);
    // This resets the shared pointer inside the result, which drops one handle; it is not a call
    // on the connection.
    again->reset();
    co_await sleep_for(100ms);
    EXPECT_FALSE((*ra)->close_info().has_value());
    a->shutdown();
    b->shutdown();
  });
}

// Sends malformed and random datagrams from a plain socket, then dials b normally. The check is
// that last dial: b must still answer after 620 packets it can do nothing with.
TEST_F(QuicTest, HostilePacketsNeverStopTheEndpoint) {
  runner.run([&]() -> asio::awaitable<void> {
    auto b = make(SecretKey::generate());
    serve(b);
    asio::ip::udp::socket raw(runner.executor(), asio::ip::udp::endpoint(kLoopback, 0));
    auto to = b->local_addrs().at(0);
    // Strings with zero bytes are built with an explicit length. Without it, the second entry
    // would end at its first zero and be a single byte long.
    std::vector<std::string> junk = {
        std::string(1, '\xc0'),                                // long header, nothing else
        std::string("\xc0\x00\x00\x00\x01\x14", 6),             // truncated Initial
        std::string(1200, '\xc3'),                             // Initial-looking garbage
        std::string("\xc0\xba\xdb\xad\x0a", 5) + std::string(1200, 'v'),  // unknown version
        std::string(60, '\x40'),                                // short header to an unknown id
        std::string(3, '\x01'),                                 // a relay type from a stranger
    };
    for (int round = 0; round < 20; ++round)
      for (auto& j : junk) raw.send_to(asio::buffer(j), to);
    // Sizes and contents come from i alone, so a failure can be repeated. For i = 1 the size is 1
    // + 7919 % 1400 = 920 and the bytes start 31, 48, 65. The first byte is i * 31 modulo 256, and
    // as 31 is odd, 500 rounds try all 256 values of it.
    for (int i = 0; i < 500; ++i) {
      std::string r(1 + (i * 7919) % 1400, '\0');
      for (size_t k = 0; k < r.size(); ++k) r[k] = static_cast<char>((i * 31 + k * 17) & 0xff);
      raw.send_to(asio::buffer(r), to);
    }
    // Lets b work through the queued datagrams, so that the dial below meets an endpoint that has
    // already handled them.
    co_await sleep_for(100ms);
    auto a = make(SecretKey::generate());
    auto conn = co_await a->connect(b->addr(), kProto, deadline_in(5s));
    CO_ASSERT(conn.has_value());
    a->shutdown();
    b->shutdown();
  });
}

TEST_F(QuicTest, HandshakesInFlightAreLimited) {
  runner.run([&]() -> asio::awaitable<void> {
    // With a single slot, one unfinished handshake is enough to fill the limit.
    auto b = make(SecretKey::generate(), [](QuicEndpointConfig& cfg) { cfg.max_handshaking = 1; });
    serve(b);
    // c's Initial reaches b, but c never hears back: it holds b's only slot.
    auto hooks = std::make_shared<QuicTestHooks>();
    hooks->drop_incoming = true;
    auto c = make(SecretKey::generate(), [&](QuicEndpointConfig& cfg) { cfg.hooks = hooks; });
    holvan::testing::Spawned<Result<std::shared_ptr<PeerConnection>>> pending(
        runner.executor(), c->connect(b->addr(), kProto, deadline_in(1500ms)));
    // Polls for at most 50 times 20 ms, or 1 s, which is inside c's 1.5 s deadline. The slot
    // should therefore still be held when a dials.
    for (int i = 0; i < 50 && quic_endpoint_stats(*b).handshaking != 1; ++i) co_await sleep_for(20ms);
    EXPECT_EQ(quic_endpoint_stats(*b).handshaking, 1u);
    auto a = make(SecretKey::generate());
    // The short deadline lets this dial give up within 500 ms, normally well before c does. Had it
    // waited longer, c's slot could have come free and the dial succeeded.
    auto refused = co_await a->connect(b->addr(), kProto, deadline_in(500ms));
    EXPECT_FALSE(refused.has_value());
    (void)co_await pending.get();
    a->shutdown();
    b->shutdown();
    c->shutdown();
  });
}

// Initials from addresses that never answer (forged ones) may take half the
// handshake slots; past that a new Initial draws a Retry, and only a peer
// that answers it from its address gets a slot.
TEST_F(QuicTest, PastHalfTheHandshakeSlotsOnlyAnAnsweringAddressGetsOne) {
  runner.run([&]() -> asio::awaitable<void> {
    // Half of four slots is two. The first two silent dials take them without a Retry, the third
    // draws a Retry and takes none, and then a answers its Retry and gets the third slot.
    auto b = make(SecretKey::generate(), [](QuicEndpointConfig& cfg) { cfg.max_handshaking = 4; });
    serve(b);
    auto hooks = std::make_shared<QuicTestHooks>();
    hooks->drop_incoming = true;
    auto silent = make(SecretKey::generate(), [&](QuicEndpointConfig& cfg) { cfg.hooks = hooks; });
    using Pending = holvan::testing::Spawned<Result<std::shared_ptr<PeerConnection>>>;
    // Each dial is held through a unique_ptr, so a running one keeps its address when the vector
    // grows.
    std::vector<std::unique_ptr<Pending>> pending;
    auto dial_silently = [&] {
      pending.push_back(
          std::make_unique<Pending>(runner.executor(), silent->connect(b->addr(), kProto, deadline_in(4s))));
    };
    dial_silently();
    dial_silently();
    for (int i = 0; i < 250 && quic_endpoint_stats(*b).handshaking != 2; ++i) co_await sleep_for(20ms);
    // Stops the test here if the count is off, because what follows makes sense only with exactly
    // half the slots taken.
    CO_ASSERT(quic_endpoint_stats(*b).handshaking == 2);
    EXPECT_EQ(quic_endpoint_stats(*b).retries_sent, 0u);

    dial_silently();
    for (int i = 0; i < 250 && quic_endpoint_stats(*b).retries_sent == 0; ++i) co_await sleep_for(20ms);
    EXPECT_GT(quic_endpoint_stats(*b).retries_sent, 0u);
    // The third dial must have been answered without being stored, so the count has not moved from
    // two.
    EXPECT_EQ(quic_endpoint_stats(*b).handshaking, 2u);

    auto a = make(SecretKey::generate());
    // Retries were already sent to the silent dialer, so the check after a's dial needs a fresh
    // starting value.
    auto before = quic_endpoint_stats(*b).retries_sent;
    auto conn = co_await a->connect(b->addr(), kProto, deadline_in(5s));
    CO_ASSERT(conn.has_value());
    EXPECT_GT(quic_endpoint_stats(*b).retries_sent, before);
    auto s = co_await (*conn)->open_bi();
    CO_ASSERT(s.has_value());
    // A connection set up through a Retry must also carry data, which the echo shows.
    CO_ASSERT(co_await (*s)->write_all("ping"));
    std::array<uint8_t, 4> echo;
    CO_ASSERT(co_await (*s)->read_exact(echo, deadline_in(5s)));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(echo.data()), 4), "ping");
    // Waits for all silent dials to run out, up to their 4 s deadline. A success here would mean
    // that drop_incoming let answers through.
    for (auto& p : pending) EXPECT_FALSE((co_await p->get()).has_value());
    for (auto& ep : {a, b, silent}) ep->shutdown();
  });
}

TEST_F(QuicTest, Ipv6LoopbackAndDualStackSockets) {
  runner.run([&]() -> asio::awaitable<void> {
    auto v6 = asio::ip::make_address("::1");
    auto b6 = make(SecretKey::generate(), [&](QuicEndpointConfig& cfg) { cfg.bind = asio::ip::udp::endpoint(v6, 0); });
    auto b4 = make(SecretKey::generate());
    serve(b6);
    serve(b4);
    // A socket on every IPv6 address also reaches IPv4 peers.
    auto a = make(SecretKey::generate(),
                  [&](QuicEndpointConfig& cfg) { cfg.bind = asio::ip::udp::endpoint(asio::ip::address_v6::any(), 0); });
    for (auto& b : {b6, b4}) {
      auto conn = co_await a->connect(b->addr(), kProto, deadline_in(5s));
      CO_ASSERT(conn.has_value());
      auto s = co_await (*conn)->open_bi();
      CO_ASSERT(s.has_value());
      CO_ASSERT(co_await (*s)->write_all("ping"));
      std::array<uint8_t, 4> buf;
      CO_ASSERT(co_await (*s)->read_exact(buf, deadline_in(5s)));
    }
    for (auto& ep : {a, b4, b6}) ep->shutdown();
  });
}

// A UDP forwarder standing in for a NAT: `rebind` gives the dialer's
// packets a new source port, as a NAT does when its mapping times out;
// `rebind_after_long_header` does so once a long-header packet of the
// server's (its handshake, or a Retry) has passed.
class Nat {
 public:
  // The reading task starts before the first back socket exists. It uses backs_ only once a
  // datagram has arrived, and on a one-thread runner that is after rebind() below has filled it.
  Nat(asio::any_io_executor ex, asio::ip::udp::endpoint server)
      : ex_(ex), front_(ex, asio::ip::udp::endpoint(kLoopback, 0)), server_(server) {
    asio::co_spawn(ex_, forward_in(), asio::detached);
    rebind();
  }
  // The address to give the dialer in place of the server's.
  asio::ip::udp::endpoint address() const { return front_.local_endpoint(); }
  // Closing the old socket makes its forward_out task end with an error. The new one goes to the
  // end of the list, where forward_in picks it up for the next datagram. Closed sockets stay in
  // the list, and closing them again does nothing.
  void rebind() {
    for (auto& b : backs_) b->close();  // the old mapping is gone
    backs_.push_back(std::make_shared<asio::ip::udp::socket>(ex_, asio::ip::udp::endpoint(kLoopback, 0)));
    asio::co_spawn(ex_, forward_out(backs_.back()), asio::detached);
  }
  // Must be called before the object goes away: the forwarding tasks use its members, and the
  // closed sockets end their pending receives with an error.
  void close() {
    front_.close();
    for (auto& b : backs_) b->close();
  }
  // Works once: forward_out clears it as it acts on it, so later long-header packets leave the
  // mapping alone.
  bool rebind_after_long_header = false;

 private:
  asio::awaitable<void> forward_in() {
    std::vector<char> buf(65536);
    for (;;) {
      asio::ip::udp::endpoint from;
      std::error_code ec;
      auto n = co_await front_.async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      // Replies go to whoever sent last, so one forwarder serves one dialer.
      client_ = from;
      // Send errors go into ec and are not looked at; such a datagram is lost, as it might be on a
      // network.
      backs_.back()->send_to(asio::buffer(buf.data(), n), server_, 0, ec);
    }
  }
  // Holds its own reference to the socket for as long as a receive may be pending on it.
  asio::awaitable<void> forward_out(std::shared_ptr<asio::ip::udp::socket> back) {
    std::vector<char> buf(65536);
    for (;;) {
      asio::ip::udp::endpoint from;
      std::error_code ec;
      auto n = co_await back->async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      front_.send_to(asio::buffer(buf.data(), n), client_, 0, ec);
      // The top bit of a QUIC packet's first byte marks a long header. The packet is passed on
      // before the port changes, so the dialer gets the Retry while its answer leaves from a new
      // port. Short-header packets leave the flag set.
      if ((buf[0] & 0x80) && std::exchange(rebind_after_long_header, false)) rebind();
    }
  }
  asio::any_io_executor ex_;
  asio::ip::udp::socket front_;
  asio::ip::udp::endpoint server_, client_;
  // The last entry is the live mapping; the ones before it are closed.
  std::vector<std::shared_ptr<asio::ip::udp::socket>> backs_;
};

TEST_F(QuicTest, ConnectionSurvivesANatRebinding) {
  // One thread: the forwarder's state is touched by its tasks only.
  AsyncRunner single(1);
  single.run([&]() -> asio::awaitable<void> {
    // The fixture's make() binds on the shared runner, and these endpoints have to live on the
    // one-thread runner together with the forwarder.
    auto make1 = [&](const SecretKey& key) {
      QuicEndpointConfig cfg;
      cfg.secret_key = key;
      cfg.alpns = {kProto};
      cfg.bind = asio::ip::udp::endpoint(kLoopback, 0);
      return *bind_quic_endpoint(single.executor(), std::move(cfg));
    };
    auto b = make1(SecretKey::generate());
    serve(b);
    auto a = make1(SecretKey::generate());
    Nat nat(single.executor(), b->local_addrs().at(0));
    // Pairs b's identity with the forwarder's address. The dialer checks the key and not where the
    // packets come from, so a go-between that passes them on unchanged is accepted.
    PeerAddr via_nat{b->id(), {nat.address()}};
    auto conn = co_await a->connect(via_nat, kProto, deadline_in(5s));
    CO_ASSERT(conn.has_value());
    auto s = co_await (*conn)->open_bi();
    CO_ASSERT(s.has_value());
    std::array<uint8_t, 5> buf;
    CO_ASSERT(co_await (*s)->write_all("first"));
    CO_ASSERT(co_await (*s)->read_exact(buf, deadline_in(5s)));
    // From here on b sees a's packets come from another port. The echo of the next write arrives
    // only if b sends to the new one, as the old socket is closed.
    nat.rebind();
    CO_ASSERT(co_await (*s)->write_all("again"));
    auto r = co_await (*s)->read_exact(buf, deadline_in(5s));
    CO_ASSERT(r.has_value());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), 5), "again");
    a->shutdown();
    b->shutdown();
    nat.close();
  });
}

// A Retry token vouches only for the address it was sent to: a dialer whose
// address changed between the Retry and its answer gets no slot.
TEST_F(QuicTest, ARetryTokenVouchesOnlyForTheAddressItWasSentTo) {
  AsyncRunner single(1);
  single.run([&]() -> asio::awaitable<void> {
    auto make1 = [&](std::shared_ptr<QuicTestHooks> hooks, size_t max_handshaking) {
      QuicEndpointConfig cfg;
      cfg.secret_key = SecretKey::generate();
      cfg.alpns = {kProto};
      cfg.bind = asio::ip::udp::endpoint(kLoopback, 0);
      cfg.hooks = std::move(hooks);
      cfg.max_handshaking = max_handshaking;
      return *bind_quic_endpoint(single.executor(), std::move(cfg));
    };
    // Two slots make the half just one, so a single silent dialer is enough to bring out Retries.
    auto b = make1(nullptr, 2);
    serve(b);
    // A dialer that never hears back holds the first slot: from now on b answers with Retries.
    auto hooks = std::make_shared<QuicTestHooks>();
    hooks->drop_incoming = true;
    auto silent = make1(hooks, 64);
    // The deadline of 3 s has to reach over the start of both cases below: the silent dial must
    // still hold its slot when each one's first packet arrives.
    holvan::testing::Spawned<Result<std::shared_ptr<PeerConnection>>> pending(
        single.executor(), silent->connect(b->addr(), kProto, deadline_in(3s)));
    for (int i = 0; i < 250 && quic_endpoint_stats(*b).handshaking != 1; ++i) co_await sleep_for(20ms);
    CO_ASSERT(quic_endpoint_stats(*b).handshaking == 1);

    // Each case its own forwarder, all kept open: a port of an earlier one
    // reused would bring b's late packets of that case into the next.
    const std::array<bool, 2> cases{false, true};
    std::vector<std::unique_ptr<Nat>> nats;
    // In the first case the port stays and the token is accepted. In the second the forwarder
    // moves as the Retry passes, so the token comes back from another port and the dial has to
    // fail.
    for (bool moves : cases) {
      auto a = make1(nullptr, 64);
      nats.push_back(std::make_unique<Nat>(single.executor(), b->local_addrs().at(0)));
      nats.back()->rebind_after_long_header = moves;
      PeerAddr via_nat{b->id(), {nats.back()->address()}};
      auto retries = quic_endpoint_stats(*b).retries_sent;
      auto conn = co_await a->connect(via_nat, kProto, deadline_in(3s));
      // Both cases must draw a Retry. Without this check the second dial could fail for another
      // reason and say nothing about tokens.
      EXPECT_GT(quic_endpoint_stats(*b).retries_sent, retries) << moves;
      EXPECT_EQ(conn.has_value(), !moves);
      a->shutdown();
    }
    (void)co_await pending.get();
    for (auto& nat : nats) nat->close();
    b->shutdown();
    silent->shutdown();
  });
}

// Runs the acceptor in a forked child and the dialer in the parent, so the two share no state but
// the key made beforehand. A pipe carries the child's port to the parent.
TEST(QuicProcessTest, TwoProcessesOnLoopback) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto kb = SecretKey::generate();
  // Taken before the fork: the child's own getppid() would name another process if the parent had
  // already ended.
  const pid_t test = getpid();
  // Each side starts its runner after this point. A fork copies the calling thread alone, so a
  // runner made earlier would have no threads in the child.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    testkit::end_with_parent(test);
    alarm(30);  // the child never outlives a stuck test
    close(fds[0]);
    {
      AsyncRunner runner(1);
      QuicEndpointConfig cfg;
      cfg.secret_key = kb;
      cfg.alpns = {kProto};
      cfg.bind = asio::ip::udp::endpoint(kLoopback, 0);
      auto ep = bind_quic_endpoint(runner.executor(), cfg);
      // The child leaves through _exit, so it runs none of the exit handlers inherited from the
      // test program and does not write its buffered output twice. The codes differ by step: 3 for
      // the bind, 4 for the pipe, 5 for the run.
      if (!ep) _exit(3);
      uint16_t port = (*ep)->local_addrs().at(0).port();
      // Sent after the bind, so the parent, which blocks on the pipe, cannot dial before the
      // socket exists.
      if (write(fds[1], &port, sizeof port) != sizeof port) _exit(4);
      auto endpoint = *ep;
      bool ok = runner.run([&endpoint]() -> asio::awaitable<void> {
        // An error in here just ends the coroutine, with nothing reported from the child. The
        // parent notices it as a failed dial, read or comparison.
        auto conn = co_await endpoint->accept();
        if (!conn) co_return;
        auto s = co_await (*conn)->accept_bi(deadline_in(5s));
        if (!s) co_return;
        std::array<uint8_t, 5> buf;
        if (!co_await (*s)->read_exact(buf, deadline_in(5s))) co_return;
        (void)co_await (*s)->write_all(std::string(reinterpret_cast<char*>(buf.data()), 5) + " from " +
                                       (*conn)->remote_id().hex());
        (void)co_await (*s)->finish();
        // Waits for the dialer to close first. Shutting down right after the write could cut off a
        // reply that is still on its way.
        co_await (*conn)->closed();
      }, 15s);
      (*ep)->shutdown();
      if (!ok) _exit(5);
    }
    _exit(0);
  }
  // With its own copy of the write end closed, the parent's read returns zero if the child dies
  // before sending the port. Otherwise it would block for good.
  close(fds[1]);
  uint16_t port = 0;
  ASSERT_EQ(read(fds[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  close(fds[0]);
  {
    AsyncRunner runner;
    auto ka = SecretKey::generate();
    // No protocol list is set, as this endpoint accepts nothing and names the protocol in its
    // dial.
    QuicEndpointConfig cfg;
    cfg.secret_key = ka;
    cfg.bind = asio::ip::udp::endpoint(kLoopback, 0);
    auto ep = bind_quic_endpoint(runner.executor(), cfg);
    ASSERT_TRUE(ep.has_value());
    auto server = PeerAddr{kb.public_key(), {asio::ip::udp::endpoint(kLoopback, port)}};
    auto endpoint = *ep;
    auto me = ka.public_key();
    runner.run([&endpoint, &server, &me]() -> asio::awaitable<void> {
      auto conn = co_await endpoint->connect(server, kProto, deadline_in(5s));
      CO_ASSERT(conn.has_value());
      auto s = co_await (*conn)->open_bi();
      CO_ASSERT(s.has_value());
      CO_ASSERT(co_await (*s)->write_all("hello"));
      std::string got;
      std::array<uint8_t, 256> buf;
      // The reply ends in a hex key, so it is read up to the end of the stream, which the child's
      // finish() marks, and not up to a fixed length.
      for (;;) {
        auto n = co_await (*s)->read_some(buf, deadline_in(5s));
        CO_ASSERT(n.has_value());
        if (*n == 0) break;
        got.append(reinterpret_cast<char*>(buf.data()), *n);
      }
      // The child wrote down the key it saw on its side. Comparing it with our public key shows
      // that the acceptor, too, knows whom it is talking to.
      EXPECT_EQ(got, "hello from " + me.hex());
      (*conn)->close(0, "done");
      co_await (*conn)->closed();
    });
    (*ep)->shutdown();
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by its alarm did not exit normally, so WIFEXITED catches that case and the
  // second half catches the error codes.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(TransportConfigTest, OnlyTheExactWordDefaultKeepsTheLayersOwnSettings) {
  EXPECT_FALSE(transport_config_from_value("default").has_value());
  // The null pointer stands for an unset variable and is cast so that the list has one element
  // type. The near misses in case and spacing count as any other text.
  for (const char* v : {static_cast<const char*>(nullptr), "", "Default", " default", "default ", "cubic", "bbr3"}) {
    auto cfg = transport_config_from_value(v);
    ASSERT_TRUE(cfg.has_value()) << (v ? v : "(unset)");
    // Even "cubic" gives bbr2: the value is not a way to pick an algorithm.
    EXPECT_EQ(cfg->cc, CongestionControl::bbr2);
  }
}

TEST(RelayUrlTest, ParsesOrFailsWithTheVariableName) {
  // A row with ok but not set expects success and an empty list. That is how an unset variable
  // differs from an empty or blank one, which is an error.
  struct Case {
    const char* value;
    bool set;
    bool ok;
    std::vector<std::string> hosts;  // per relay: the name, or the address literal
  };
  // One bad entry fails the whole list, so the row that mixes udp and https gives no relays at
  // all.
  for (auto c : std::vector<Case>{
           {nullptr, false, true, {}},
           {"\xff\xfe", false, true, {}},  // not UTF-8: ignored
           {"udp://127.0.0.1:4433", true, true, {"127.0.0.1"}},
           {"udp://[::1]:9", true, true, {"::1"}},
           {"udp://localhost:7000/", true, true, {"127.0.0.1"}},
           {"udp://relay.example:443", true, true, {"relay.example"}},
           {"udp://Relay-1.example.:443", true, true, {"Relay-1.example."}},
           {"udp://127.0.0.1:1,udp://relay.example:2", true, true, {"127.0.0.1", "relay.example"}},
           {" udp://a.example:1  udp://[::1]:2,\tudp://b.example:3 ,", true, true, {"a.example", "::1", "b.example"}},
           {"udp://a.example:1,udp://a.example:1", true, true, {"a.example"}},  // counted once
           {"", true, false, {}},
           {" , ", true, false, {}},
           {"a few words", true, false, {}},
           {"udp://127.0.0.1", true, false, {}},
           {"udp://127.0.0.1:0", true, false, {}},
           {"udp://127.0.0.1:70000", true, false, {}},
           {"https://relay.example:443", true, false, {}},
           {"udp://relay.example:443,https://other.example:443", true, false, {}},
           {"udp://999.1.1.1:443", true, false, {}},
           {"udp://-relay.example:443", true, false, {}},
           {"udp://relay..example:443", true, false, {}},
           {"udp://relay_1.example:443", true, false, {}},
           {"udp://r\xc3\xa9lay.example:443", true, false, {}},
           {"udp://1:1 udp://2:1 udp://3:1 udp://4:1 udp://5:1 udp://6:1 udp://7:1 udp://8:1 udp://9:1", true,
            false, {}},
       }) {
    auto r = relay_urls_from_value(c.value);
    std::string label = c.value ? c.value : "(unset)";
    if (!c.ok) {
      ASSERT_FALSE(r.has_value()) << label;
      EXPECT_EQ(r.error().message(), "HOLVAN_RELAY_URL");
      // Two links in the chain: the variable's name outside, and the cause, which the last check
      // of this test spells out.
      EXPECT_EQ(r.error().chain().size(), 2u) << label;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << label << ": " << r.error().long_form();
    EXPECT_EQ(!r->empty(), c.set) << label;
    std::vector<std::string> hosts;
    // An address literal leaves the host empty, so its text is taken from the parsed address; a
    // name is still unresolved and is compared as written.
    for (const auto& u : *r) hosts.push_back(u.host.empty() ? u.address.address().to_string() : u.host);
    EXPECT_EQ(hosts, c.hosts) << label;
  }
  auto url = parse_relay_url("udp://[::1]:9");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->address, asio::ip::udp::endpoint(asio::ip::make_address("::1"), 9));
  EXPECT_TRUE(url->host.empty());
  auto named = parse_relay_url("udp://relay.example:443");
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named->host, "relay.example");
  // The address of a named relay holds the port already, while its IP part waits for the resolver.
  EXPECT_EQ(named->address.port(), 443);
  // One bad entry of a list is named in the cause.
  auto listed = relay_urls_from_value("udp://127.0.0.1:1,udp://bad_name:2");
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().joined(),
            "HOLVAN_RELAY_URL: \"udp://bad_name:2\": relay host must be an IP address or a host name");
}

}  // namespace

namespace {

// Nothing of a shut-down endpoint keeps the runtime busy: run() returns.
TEST(QuicShutdownTest, RuntimeRunsDryAfterShutdown) {
  // No work guard is used, so run() returns as soon as no timer, receive or task is left. That
  // makes anything an endpoint forgot visible as a run that does not end.
  asio::io_context io;
  auto relay = RelayServerConfig{};
  auto server = RelayServer::start(io.get_executor(), relay);
  ASSERT_TRUE(server.has_value());
  auto url = parse_relay_url((*server)->url());
  ASSERT_TRUE(url.has_value());
  auto make = [&](std::vector<std::string> alpns) {
    QuicEndpointConfig cfg;
    cfg.secret_key = SecretKey::generate();
    cfg.alpns = std::move(alpns);
    cfg.bind = asio::ip::udp::endpoint(kLoopback, 0);
    // The endpoints get a relay so that their relay work, too, has to come to an end at shutdown.
    cfg.relay = *url;
    return *bind_quic_endpoint(io.get_executor(), std::move(cfg));
  };
  auto a = make({});
  auto b = make({kProto});
  auto done = std::make_shared<bool>(false);
  // The lambda is handed over uncalled, so co_spawn keeps it and its captures for as long as the
  // coroutine runs. They are taken by value because the test drops its own handles below.
  asio::co_spawn(io, [a, b, s = *server, done]() -> asio::awaitable<void> {
    co_await a->online(deadline_in(5s));
    co_await b->online(deadline_in(5s));
    auto conn = co_await a->connect(b->addr(), kProto, deadline_in(5s));
    *done = conn.has_value();
    auto peer = co_await b->accept();
    a->shutdown();
    b->shutdown();
    s->stop();
  }, asio::detached);
  // Drops the test's handles, so that endpoints kept alive by the test itself do not blur the
  // result.
  a.reset();
  b.reset();
  // Run on another thread so that the wait can be bounded; a call made here would hang on the very
  // fault the test looks for.
  auto ran = std::async(std::launch::async, [&] { io.run(); });
  bool dry = ran.wait_for(5s) == std::future_status::ready;
  // Forces run() to return when it has not done so itself, so the test reports a failure instead
  // of waiting for ever.
  if (!dry) io.stop();
  ran.wait();
  EXPECT_TRUE(dry);
  // Without a connection made first, running dry would prove little. The flag is read after the
  // wait, when the other thread is done with it.
  EXPECT_TRUE(*done);
}

}  // namespace
