/*
 * Exercises the relay from both ends: its wire format, the server's registration, lookup and
 * forwarding, and what a QUIC endpoint makes of the answers. The fixture gives each test its own
 * relay server; a usual test waits for online(), dials by device id, echoes a few bytes and asks
 * relayed() which path is in use. Hooks block or drop datagrams to force the relay into play.
 * RawPeer speaks the protocol from a plain socket, as a client or posing as the relay. A device
 * can be looked up only after it has registered and published, so helpers poll for its record.
 */
#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "async_test_util.hpp"
#include "peer/port_mapping.hpp"
#include "peer/quic_endpoint.hpp"
#include "peer/relay_protocol.hpp"
#include "peer/relay_server.hpp"

using namespace holvan;
using holvan::testing::AsyncRunner;
using holvan::testing::sleep_for;
using namespace std::chrono_literals;
using udp = asio::ip::udp;

// Stands in for gtest's ASSERT macros, whose plain return is not allowed in a coroutine. The
// condition is evaluated once, so it may contain a co_await; the text of it goes into the failure
// message.
#define CO_ASSERT(cond)                \
  if (!(cond)) {                       \
    ADD_FAILURE() << "failed: " #cond; \
    co_return;                         \
  }

namespace {

const auto kLoopback = asio::ip::make_address("127.0.0.1");

// Fills one message with a value for each field and then changes the type, giving ten samples.
// Fields that a type does not carry are filled too, which is why the round trip compares encodings
// and not messages.
std::vector<relay::Message> sample_messages(const SecretKey& key) {
  std::vector<relay::Message> out;
  relay::Message m;
  m.id = key.public_key();
  m.nonce.fill(7);
  m.sig.fill(9);
  m.query = 0x0102030405060708;
  m.observed = udp::endpoint(asio::ip::make_address("::1"), 4433);
  // Static because a message may refer to these bytes instead of copying them, and the samples
  // outlive this call.
  static const std::string payload = "\xc0quic packet bytes";
  m.payload = payload;
  for (auto t : {relay::MsgType::register_request, relay::MsgType::challenge, relay::MsgType::register_proof,
                 relay::MsgType::registered, relay::MsgType::lookup, relay::MsgType::send, relay::MsgType::deliver}) {
    m.type = t;
    out.push_back(m);
  }
  m.record = relay::sign_addresses(key, 42, {udp::endpoint(kLoopback, 1), udp::endpoint(asio::ip::make_address("::1"), 2)});
  m.type = relay::MsgType::publish;
  out.push_back(m);
  m.type = relay::MsgType::lookup_reply;
  out.push_back(m);
  // The second reply has no record, which is the form for a device the relay does not know.
  m.record.reset();
  out.push_back(m);
  return out;
}

TEST(RelayProtocolTest, EveryMessageRoundTripsAndEveryTruncationFails) {
  auto key = SecretKey::generate();
  for (auto& m : sample_messages(key)) {
    auto bytes = relay::encode(m);
    auto back = relay::decode(bytes);
    ASSERT_TRUE(back.has_value()) << static_cast<int>(m.type) << ": " << back.error().message();
    // Encoding the decoded message again must give the same bytes, so a field lost on the way
    // shows up here.
    EXPECT_EQ(relay::encode(*back), bytes);
    // QUIC packets set bit 0x40 in their first byte. Message types below that value can therefore
    // share one UDP socket with QUIC.
    EXPECT_LT(static_cast<uint8_t>(bytes[0]), 0x40);  // never mistaken for a QUIC packet
    // Every shorter prefix is refused, except where the tail is an opaque packet.
    bool opaque_tail = m.type == relay::MsgType::send || m.type == relay::MsgType::deliver;
    // For send and deliver the loop stops one byte short of the bare header, since a cut further
    // in merely leaves a valid message with a shorter packet.
    for (size_t n = 0; n < bytes.size() - (opaque_tail ? m.payload.size() : 0); ++n)
      EXPECT_FALSE(relay::decode(BytesView(bytes).substr(0, n)).has_value()) << static_cast<int>(m.type) << " " << n;
    // An extra byte must be refused where the length is fixed by the contents. After a send or
    // deliver it would count as part of the packet.
    if (!opaque_tail) {
      EXPECT_FALSE(relay::decode(bytes + "x").has_value());
    }
  }
  EXPECT_FALSE(relay::decode(std::string("\x3f", 1)).has_value());
}

TEST(RelayProtocolTest, AddressRecordsAndRegistrationsAreBoundToTheKey) {
  auto key = SecretKey::generate();
  auto rec = relay::sign_addresses(key, 5, {udp::endpoint(kLoopback, 9000)});
  EXPECT_TRUE(relay::verify_addresses(rec));
  // Four copies with one change each: the sequence number, a port, the id, and an added address.
  // Each must break the signature, so no part of the record can be altered by whoever passes it
  // on.
  auto tampered = std::vector<relay::AddressRecord>(4, rec);
  tampered[0].seq = 6;
  tampered[1].addrs[0].port(9001);
  tampered[2].id = SecretKey::generate().public_key();
  tampered[3].addrs.push_back(udp::endpoint(kLoopback, 1));
  for (auto& t : tampered) EXPECT_FALSE(relay::verify_addresses(t));

  relay::Nonce nonce{};
  nonce[0] = 1;
  auto sig = relay::sign_registration(key, nonce);
  EXPECT_TRUE(relay::verify_registration(key.public_key(), nonce, sig));
  // The signature covers the nonce, so one captured from an earlier registration fails against a
  // new challenge.
  nonce[0] = 2;
  EXPECT_FALSE(relay::verify_registration(key.public_key(), nonce, sig));

  // A record claiming more addresses than allowed is refused before reading them.
  relay::Message m;
  m.type = relay::MsgType::publish;
  m.record = rec;
  auto bytes = relay::encode(m);
  // Offset 41 holds the address count: one byte of type, 32 of id and 8 of sequence number come
  // before it. The claim is one above the limit, while the message has just the one address behind
  // it.
  bytes[1 + 32 + 8] = static_cast<char>(relay::max_addresses + 1);
  EXPECT_FALSE(relay::decode(bytes).has_value());
}

// Holds a running relay server and its parsed URL for the tests, with helpers that make endpoints,
// serve a five-byte echo and dial by id. Endpoints are made by the tests themselves and shut down
// there.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = RelayServer::start(runner.executor(), RelayServerConfig{});
    ASSERT_TRUE(r.has_value());
    server = *r;
    // The server's own URL goes through the parser a user's setting would pass through, so the
    // endpoints get their relay in the usual form.
    auto url = parse_relay_url(server->url());
    ASSERT_TRUE(url.has_value());
    relay_url = *url;
  }
  // The test of kept addresses has stopped the server already, so stop() is called twice there.
  void TearDown() override { server->stop(); }

  // With no hooks the endpoint behaves normally, and with_relay set to false makes one that knows
  // only the addresses it is given. A failed bind is recorded and gives null.
  std::shared_ptr<PeerEndpoint> make(const SecretKey& key, std::shared_ptr<QuicTestHooks> hooks = nullptr,
                                     bool with_relay = true, size_t max_handshaking = 64) {
    QuicEndpointConfig cfg;
    cfg.secret_key = key;
    cfg.alpns = {"test/relay"};
    cfg.bind = udp::endpoint(kLoopback, 0);
    if (with_relay) cfg.relay = relay_url;
    cfg.hooks = std::move(hooks);
    // Short times keep the tests quick: a dial turns to the relay after 300 ms without a direct
    // answer, and a relayed connection tries the direct path again at 100 ms intervals.
    cfg.direct_timeout = 300ms;
    cfg.direct_retry = 100ms;
    cfg.max_handshaking = max_handshaking;
    auto ep = bind_quic_endpoint(runner.executor(), std::move(cfg));
    EXPECT_TRUE(ep.has_value());
    return ep ? *ep : nullptr;
  }

  // The connections an echo server accepted, newest last.
  struct Accepted {
    // Handlers add connections while the test body reads them, so both sides take this lock.
    std::mutex mu;
    std::vector<std::shared_ptr<PeerConnection>> conns;
    // Gives null when nothing has been accepted; otherwise the caller gets a handle of its own
    // that stays valid after the lock is released.
    std::shared_ptr<PeerConnection> last() {
      std::lock_guard lock(mu);
      return conns.empty() ? nullptr : conns.back();
    }
  };

  // Serves stream after stream on one connection, so a test can call echo_once() repeatedly. Each
  // exchange is exactly five bytes. A shorter one, or ten seconds without a new stream, ends the
  // handler and not just that stream.
  static void serve_echo(const std::shared_ptr<PeerEndpoint>& ep, std::shared_ptr<Accepted> accepted = nullptr) {
    auto router = Router::create(ep);
    router->accept("test/relay", make_handler([accepted](std::shared_ptr<PeerConnection> conn) -> asio::awaitable<void> {
      if (accepted) {
        // The block releases the lock before the next co_await. Held across a suspension, it could
        // be unlocked on another thread or block a test that calls last().
        std::lock_guard lock(accepted->mu);
        accepted->conns.push_back(conn);
      }
      for (;;) {
        auto s = co_await conn->accept_bi(deadline_in(10s));
        if (!s) co_return;
        std::array<uint8_t, 5> buf;
        if (!co_await (*s)->read_exact(buf, deadline_in(5s))) co_return;
        (void)co_await (*s)->write_all(BytesView(reinterpret_cast<char*>(buf.data()), buf.size()));
        (void)co_await (*s)->finish();
      }
    }));
    router->spawn();
  }

  // Dials `peer` by id once its address record has reached the relay: an
  // endpoint publishes the record after it is registered (online), so the
  // first lookups may find none.
  static asio::awaitable<Result<std::shared_ptr<PeerConnection>>> dial_when_known(PeerEndpoint& from,
                                                                                 DeviceId peer) {
    // Only this exact text leads to another try. Other errors, such as a peer that does not
    // answer, go straight back to the caller.
    const std::string unknown = "no address known for " + peer.hex();
    for (int i = 0;; ++i) {
      DeviceId id = peer;
      auto conn = co_await from.connect(id, "test/relay", deadline_in(5s));
      // The tries are 20 ms apart, so a missing record is waited for about 250 times 20 ms, or 5
      // s, plus the time of the dials. The last error is then returned as it is.
      if (conn || conn.error().message() != unknown || i == 250) co_return conn;
      co_await sleep_for(20ms);
    }
  }

  // Opens a new stream for each exchange and returns false on failure without recording one, so
  // callers can use it in a retry loop. The sending side is not finished, as the server stops
  // reading after five bytes by itself.
  static asio::awaitable<bool> echo_once(PeerConnection& conn) {
    auto s = co_await conn.open_bi();
    if (!s || !co_await (*s)->write_all("hello")) co_return false;
    std::array<uint8_t, 5> buf;
    if (!co_await (*s)->read_exact(buf, deadline_in(5s))) co_return false;
    co_return std::string(reinterpret_cast<char*>(buf.data()), 5) == "hello";
  }

  // Declared first and therefore destroyed last, after the server that runs on it.
  AsyncRunner runner;
  std::shared_ptr<RelayServer> server;
  RelayUrl relay_url;
};

TEST_F(RelayTest, DialByIdFindsTheDirectAddressThroughTheLookup) {
  runner.run([&]() -> asio::awaitable<void> {
    auto a = make(SecretKey::generate()), b = make(SecretKey::generate());
    serve_echo(b);
    CO_ASSERT(co_await a->online(deadline_in(5s)));
    CO_ASSERT(co_await b->online(deadline_in(5s)));
    auto conn = co_await dial_when_known(*a, b->id());
    CO_ASSERT(conn.has_value());
    // The relay gave the address but does not carry the connection: b published its loopback
    // address, and that one answers.
    EXPECT_FALSE((*conn)->relayed());
    EXPECT_TRUE(co_await echo_once(**conn));
    a->shutdown();
    b->shutdown();
  });
}

TEST_F(RelayTest, BlockedDirectPathFallsBackToTheRelayAndLeavesItWhenFree) {
  runner.run([&]() -> asio::awaitable<void> {
    auto hooks = std::make_shared<QuicTestHooks>();
    auto a = make(SecretKey::generate(), hooks), b = make(SecretKey::generate());
    serve_echo(b);
    // Blocks b's port and no other, so a still reaches the relay. The hook is set before the dial,
    // which leaves no moment at which the direct path works.
    hooks->block_port = b->local_addrs().at(0).port();
    CO_ASSERT(co_await a->online(deadline_in(5s)));
    CO_ASSERT(co_await b->online(deadline_in(5s)));
    auto conn = co_await dial_when_known(*a, b->id());
    CO_ASSERT(conn.has_value());
    EXPECT_TRUE((*conn)->relayed());
    EXPECT_EQ((*conn)->remote_id(), b->id());
    EXPECT_TRUE(co_await echo_once(**conn));
    // The server's own count backs up what the connection says about its path.
    EXPECT_GT(server->relayed_packets(), 0u);
    // While the direct path stays blocked the connection stays on the relay...
    co_await sleep_for(500ms);
    // The 500 ms above cover about five direct tries at 100 ms each, so the connection has had its
    // chances to move and did not.
    EXPECT_TRUE((*conn)->relayed());
    // ...and moves off it once the direct path answers.
    hooks->block_port = 0;
    // Allows up to 100 times 30 ms, or 3 s, for the next direct try to succeed and the connection
    // to switch.
    for (int i = 0; i < 100 && (*conn)->relayed(); ++i) co_await sleep_for(30ms);
    EXPECT_FALSE((*conn)->relayed());
    // The peer follows once it has checked our new path; from then on an
    // exchange passes the relay by.
    bool bypassed = false;
    // An exchange passes the relay by when the server's count is the same before and after it. As
    // long as b still answers through the relay the count goes up, and the loop tries again, 20
    // times at most.
    for (int i = 0; i < 20 && !bypassed; ++i) {
      auto before = server->relayed_packets();
      EXPECT_TRUE(co_await echo_once(**conn));
      bypassed = server->relayed_packets() == before;
      if (!bypassed) co_await sleep_for(100ms);
    }
    EXPECT_TRUE(bypassed);
    (*conn)->close(0, "done");
    a->shutdown();
    b->shutdown();
  });
}

// A busy acceptor answers a relayed Initial with a Retry too (anyone can send
// from the relay's address); it goes back through the relay, and so does
// the dialer's answer.
TEST_F(RelayTest, RelayedDialAnswersARetryThroughTheRelay) {
  runner.run([&]() -> asio::awaitable<void> {
    // With two handshake slots, a single unfinished handshake is half of them, and b answers the
    // next new Initial with a Retry.
    auto b = make(SecretKey::generate(), nullptr, true, 2);
    serve_echo(b);
    auto deaf = std::make_shared<QuicTestHooks>();
    deaf->drop_incoming = true;
    // The silent dialer has no relay and goes to b directly, so its attempt takes b's slot without
    // touching the relay.
    auto silent = make(SecretKey::generate(), deaf, false);
    holvan::testing::Spawned<Result<std::shared_ptr<PeerConnection>>> pending(
        runner.executor(), silent->connect(b->addr(), "test/relay", deadline_in(3s)));
    for (int i = 0; i < 250 && quic_endpoint_stats(*b).handshaking != 1; ++i) co_await sleep_for(20ms);
    // The rest depends on this slot being held; without it b would take the relayed dial with no
    // Retry at all.
    CO_ASSERT(quic_endpoint_stats(*b).handshaking == 1);

    auto hooks = std::make_shared<QuicTestHooks>();
    // Blocking b's port for a forces the dial, the Retry and its answer onto the relay.
    hooks->block_port = b->local_addrs().at(0).port();
    auto a = make(SecretKey::generate(), hooks);
    CO_ASSERT(co_await a->online(deadline_in(5s)));
    CO_ASSERT(co_await b->online(deadline_in(5s)));
    auto conn = co_await dial_when_known(*a, b->id());
    CO_ASSERT(conn.has_value());
    // Together with the Retry count below, this shows that the token was accepted although it
    // travelled by way of the relay.
    EXPECT_TRUE((*conn)->relayed());
    EXPECT_GT(quic_endpoint_stats(*b).retries_sent, 0u);
    EXPECT_TRUE(co_await echo_once(**conn));
    (void)co_await pending.get();
    for (auto& ep : {a, b, silent}) ep->shutdown();
  });
}

// The test switch that sends real daemons through the relay: whichever side
// dials, the connection is made and stays relayed at both ends while the
// dialer keeps probing the direct path.
TEST_F(RelayTest, BlockedDirectPathsLeaveTheRelayWhoeverDials) {
  // The switch is tried on both roles, since blocking what a dialer sends and blocking what
  // reaches an acceptor are different paths through the endpoint.
  for (bool switched_dials : {true, false}) {
    SCOPED_TRACE(switched_dials ? "the switched endpoint dials" : "the switched endpoint is dialed");
    runner.run([&]() -> asio::awaitable<void> {
      // Datagrams the dialer addresses past the relay: direct dials and path probes.
      auto direct_sends = std::make_shared<std::atomic<int>>(0);
      const uint16_t relay_port = relay_url.address.port();
      // Tells direct datagrams by their port: whatever does not go to the relay's port was meant
      // for the peer. The port is copied, so the hook does not depend on the coroutine's locals.
      auto count_direct = [direct_sends, relay_port](BytesView, const udp::endpoint& to) {
        if (to.port() != relay_port) ++*direct_sends;
      };
      auto switched_hooks = std::make_shared<QuicTestHooks>();
      switched_hooks->block_direct = true;
      auto other_hooks = std::make_shared<QuicTestHooks>();
      (switched_dials ? switched_hooks : other_hooks)->on_send = count_direct;
      auto switched = make(SecretKey::generate(), switched_hooks), other = make(SecretKey::generate(), other_hooks);
      // The hooks stay with their endpoint while the roles change. The counter was put on the
      // dialer's hooks, as that is the side that probes.
      auto dialer = switched_dials ? switched : other, acceptor = switched_dials ? other : switched;
      auto accepted = std::make_shared<Accepted>();
      serve_echo(acceptor, accepted);
      CO_ASSERT(co_await switched->online(deadline_in(5s)));
      CO_ASSERT(co_await other->online(deadline_in(5s)));
      auto conn = co_await dial_when_known(*dialer, acceptor->id());
      CO_ASSERT(conn.has_value());
      EXPECT_TRUE(co_await echo_once(**conn));
      // The echo has come back, so the handler has run and stored its connection before this reads
      // it.
      auto far_end = accepted->last();
      CO_ASSERT(far_end != nullptr);
      EXPECT_TRUE((*conn)->relayed());
      EXPECT_TRUE(far_end->relayed());
      // A path that answered would move the connection at the first probe.
      const int before = direct_sends->load();
      // Waits for the sends to be seen, up to 250 times 20 ms, instead of sleeping for a fixed
      // time. The checks that follow then come after real probes, on a slow machine too.
      for (int i = 0; i < 250 && direct_sends->load() < before + 3; ++i) co_await sleep_for(20ms);
      EXPECT_GE(direct_sends->load(), before + 3);
      EXPECT_TRUE((*conn)->relayed());
      EXPECT_TRUE(far_end->relayed());
      EXPECT_TRUE(co_await echo_once(**conn));
      (*conn)->close(0, "done");
      switched->shutdown();
      other->shutdown();
    });
  }
}

// Without the relay nothing passes the switch, in either direction.
TEST_F(RelayTest, BlockedDirectPathsLetNoDatagramInOrOut) {
  runner.run([&]() -> asio::awaitable<void> {
    auto hooks = std::make_shared<QuicTestHooks>();
    hooks->block_direct = true;
    // Neither endpoint has a relay, so the direct path is the only one there is and both dials
    // have to fail.
    auto switched = make(SecretKey::generate(), hooks, false), plain = make(SecretKey::generate(), nullptr, false);
    serve_echo(switched);
    serve_echo(plain);
    auto out = co_await switched->connect(plain->addr(), "test/relay", deadline_in(1s));
    EXPECT_FALSE(out.has_value());
    // Nothing was counted as sent, and the other side confirms it by having received nothing. A
    // dial that merely went unanswered would have left bytes on both counters.
    EXPECT_EQ(quic_endpoint_stats(*switched).udp_bytes_sent, 0u);
    EXPECT_EQ(quic_endpoint_stats(*plain).udp_bytes_received, 0u);
    auto in = co_await plain->connect(switched->addr(), "test/relay", deadline_in(1s));
    EXPECT_FALSE(in.has_value());
    // The plain side did send, so the zero on the switched side means its datagrams were turned
    // away on arrival and not that none came.
    EXPECT_GT(quic_endpoint_stats(*plain).udp_bytes_sent, 0u);
    EXPECT_EQ(quic_endpoint_stats(*switched).udp_bytes_received, 0u);
    switched->shutdown();
    plain->shutdown();
  });
}

// Dials an unknown device from four endpoints that differ in their relays. The outer message is
// the same for all, and the cause has to say which situation it was.
TEST_F(RelayTest, UnknownDeviceAndNoRelayFailWithoutHangingAndNameTheFix) {
  runner.run([&]() -> asio::awaitable<void> {
    auto a = make(SecretKey::generate());
    CO_ASSERT(co_await a->online(deadline_in(5s)));
    auto lone = make(SecretKey::generate(), nullptr, false);
    EXPECT_FALSE(co_await lone->online(deadline_in(5s)));
    // A relay address where nothing answers.
    udp::socket deaf_socket(runner.executor(), udp::endpoint(kLoopback, 0));
    QuicEndpointConfig cfg;
    cfg.secret_key = SecretKey::generate();
    cfg.alpns = {"test/relay"};
    cfg.bind = udp::endpoint(kLoopback, 0);
    // The socket stays bound but is not read, so the port is taken and datagrams sent to it get no
    // answer at all, not even the error a closed port would cause.
    const std::string deaf_url = "udp://127.0.0.1:" + std::to_string(deaf_socket.local_endpoint().port());
    cfg.relay = parse_relay_url(deaf_url).value();
    auto unanswered = bind_quic_endpoint(runner.executor(), std::move(cfg));
    CO_ASSERT(unanswered.has_value());
    // Two relays, one of them deaf: the words name what each said.
    QuicEndpointConfig two;
    two.secret_key = SecretKey::generate();
    two.alpns = {"test/relay"};
    two.bind = udp::endpoint(kLoopback, 0);
    two.relays = {relay_url, parse_relay_url(deaf_url).value()};
    auto half = bind_quic_endpoint(runner.executor(), std::move(two));
    CO_ASSERT(half.has_value());
    // One answering relay out of two is enough to be online.
    CO_ASSERT(co_await (*half)->online(deadline_in(5s)));

    // The first text stays as it is; the cause says what to do about it.
    const struct {
      const char* what;
      PeerEndpoint* from;
      std::string cause;
    } cases[] = {
        {"no relay set", lone.get(), "no relay is set: give both daemons the relay's address in HOLVAN_RELAY_URL"},
        {"a relay that does not know the device", a.get(),
         "the relay does not know that device: is its daemon running and signed in?"},
        {"a relay that does not answer", unanswered->get(),
         "the relay at " + deaf_url + " does not answer: is it running?"},
        {"two relays, one deaf", half->get(),
         "no relay knows that device (" + relay_url.text + ": does not know it, " + deaf_url +
             ": not registered there): is its daemon running and signed in?"},
    };
    for (const auto& c : cases) {
      // A new key for each case, so the device is unknown to the relay and nothing learned in an
      // earlier dial can help.
      DeviceId nobody = SecretKey::generate().public_key();
      auto dialed = co_await c.from->connect(nobody, "test/relay", deadline_in(2s));
      EXPECT_FALSE(dialed.has_value()) << c.what;
      // A dial that did succeed has no error to look at, and the failure is already recorded.
      if (dialed) continue;
      EXPECT_EQ(dialed.error().message(), "no address known for " + nobody.hex()) << c.what;
      // message() gives the outer text alone, while joined() adds the cause. Checking both keeps
      // the outer text stable for code that compares it, as dial_when_known() does.
      EXPECT_EQ(dialed.error().joined(), "no address known for " + nobody.hex() + ": " + c.cause) << c.what;
    }
    (*unanswered)->shutdown();
    (*half)->shutdown();
    // Without a relay, given addresses still work.
    auto b = make(SecretKey::generate(), nullptr, false);
    serve_echo(b);
    auto conn = co_await lone->connect(b->addr(), "test/relay", deadline_in(5s));
    EXPECT_TRUE(conn.has_value());
    for (auto& ep : {a, lone, b}) ep->shutdown();
  });
}

// A device speaking the relay protocol from a plain socket, to see exactly
// what the server answers. Receives are bounded by the test runner's limit.
class RawPeer {
 public:
  // The bind address can be chosen so that a test can appear as a second host to the server's
  // limit per source.
  RawPeer(asio::any_io_executor ex, udp::endpoint relay, asio::ip::address bind = kLoopback)
      : sock_(ex, udp::endpoint(bind, 0)), relay_(relay) {}

  udp::endpoint local() const { return sock_.local_endpoint(); }

  // Goes to the relay unless another target is given. The test that poses as the relay uses that
  // to write to the endpoint.
  asio::awaitable<size_t> send(BytesView bytes, std::optional<udp::endpoint> to = std::nullopt) {
    co_return co_await sock_.async_send_to(asio::buffer(bytes.data(), bytes.size()), to.value_or(relay_),
                                           asio::use_awaitable);
  }
  asio::awaitable<size_t> send(const relay::Message& m, std::optional<udp::endpoint> to = std::nullopt) {
    // The encoded bytes live in this coroutine until the inner send has finished, since that one
    // gets just a view of them.
    auto bytes = relay::encode(m);
    co_return co_await send(bytes, to);
  }
  asio::awaitable<Bytes> recv() {
    // A buffer of the protocol's largest message, so no valid datagram is cut short. The sender's
    // address is not checked.
    std::vector<char> buf(relay::max_message);
    udp::endpoint from;
    auto n = co_await sock_.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
    co_return Bytes(buf.data(), n);
  }
  // Skips datagrams that do not decode. What a returned message refers to stays valid until the
  // next call, which replaces last_.
  asio::awaitable<relay::Message> recv_msg() {
    for (;;) {
      auto bytes = co_await recv();
      // The message may point into its datagram: keep the bytes.
      last_ = bytes;
      if (auto m = relay::decode(last_)) co_return *m;
    }
  }

  // Asks with a fresh query id; answered whether or not this source is registered.
  asio::awaitable<relay::Message> lookup(const DeviceId& id) {
    relay::Message m;
    m.type = relay::MsgType::lookup;
    // Replies are matched by this number, so a late answer to an earlier lookup is passed over.
    // Counting starts at 1.
    m.query = ++query_;
    m.id = id;
    co_await send(m);
    for (;;) {
      auto r = co_await recv_msg();
      if ((r.type == relay::MsgType::lookup_reply || r.type == relay::MsgType::not_registered) && r.query == m.query)
        co_return r;
    }
  }

  // The whole registration; true when the relay answered "registered". A
  // lookup after the proof marks the end of the relay's answers to it.
  asio::awaitable<bool> register_key(const SecretKey& key) {
    relay::Message req;
    req.type = relay::MsgType::register_request;
    req.id = key.public_key();
    // A value of our own that the relay must send back in its challenge and in "registered", which
    // ties both answers to this request.
    req.echo.fill(0x5a);
    co_await send(req);
    // The first message to arrive must be the challenge; anything else counts as a failed
    // registration.
    auto challenge = co_await recv_msg();
    if (challenge.type != relay::MsgType::challenge || challenge.echo != req.echo) co_return false;
    relay::Message proof;
    proof.type = relay::MsgType::register_proof;
    proof.id = req.id;
    proof.nonce = challenge.nonce;
    proof.sig = relay::sign_registration(key, challenge.nonce);
    proof.echo = req.echo;
    co_await send(proof);
    // A refused proof may bring no answer at all. The lookup sent after it does get one,
    // registered or not, so its reply ends the wait and the result is false instead of a hang.
    relay::Message marker;
    marker.type = relay::MsgType::lookup;
    marker.query = ++query_;
    co_await send(marker);
    bool registered = false;
    for (;;) {
      auto r = co_await recv_msg();
      // Counts only with our echo and with the address the relay saw equal to the one this socket
      // is bound to.
      if (r.type == relay::MsgType::registered) registered = r.echo == req.echo && r.observed == local();
      if ((r.type == relay::MsgType::lookup_reply || r.type == relay::MsgType::not_registered) &&
          r.query == marker.query)
        co_return registered;
    }
  }

  // The sequence number is fixed at 1, so a key is published once in these tests. There is no
  // answer to wait for, which leaves the caller to poll for the record.
  asio::awaitable<void> publish(const SecretKey& key, std::vector<udp::endpoint> addrs) {
    relay::Message m;
    m.type = relay::MsgType::publish;
    m.record = relay::sign_addresses(key, 1, std::move(addrs));
    co_await send(m);
  }

 private:
  // Bound to a port of its own, which together with the address is what the relay knows this peer
  // by.
  udp::socket sock_;
  udp::endpoint relay_;
  uint64_t query_ = 0;
  // The last datagram received, kept because a decoded message may refer to it.
  Bytes last_;
};

// A device registered from a plain socket, its record published and seen by
// the relay (asked from another registered device until it answers).
asio::awaitable<void> register_and_publish(RawPeer& peer, const SecretKey& key, RawPeer& asker,
                                           const SecretKey& asker_key) {
  // The asker has to register as well, since the relay answers lookups from unregistered sources
  // without a record.
  EXPECT_TRUE(co_await peer.register_key(key));
  EXPECT_TRUE(co_await asker.register_key(asker_key));
  std::vector<udp::endpoint> addrs{peer.local()};
  co_await peer.publish(key, std::move(addrs));
  // Publishing is not acknowledged, so the asker looks the key up until a record comes, for about
  // 5 s at most.
  for (int i = 0; i < 250; ++i) {
    if ((co_await asker.lookup(key.public_key())).record) co_return;
    co_await sleep_for(20ms);
  }
  ADD_FAILURE() << "the record never reached the relay";
}

TEST_F(RelayTest, RegistrationNeedsTheDevicesKeyAndLookupsNeedARegistration) {
  runner.run([&]() -> asio::awaitable<void> {
    auto dev = SecretKey::generate(), asker_key = SecretKey::generate();
    RawPeer device(runner.executor(), server->local_endpoint()), asker(runner.executor(), server->local_endpoint());
    co_await register_and_publish(device, dev, asker, asker_key);

    // A proof signed by another key registers nothing.
    RawPeer impostor(runner.executor(), server->local_endpoint());
    auto victim = SecretKey::generate();
    relay::Message req;
    req.type = relay::MsgType::register_request;
    req.id = victim.public_key();
    co_await impostor.send(req);
    auto challenge = co_await impostor.recv_msg();
    CO_ASSERT(challenge.type == relay::MsgType::challenge);
    relay::Message proof;
    proof.type = relay::MsgType::register_proof;
    proof.id = victim.public_key();
    proof.nonce = challenge.nonce;
    // Signed over the right nonce but with a different key. The nonce and the id are correct, so
    // the key is the one thing left to refuse.
    proof.sig = relay::sign_registration(SecretKey::generate(), challenge.nonce);
    co_await impostor.send(proof);

    // Neither the impostor nor a stranger learns an address; the registered asker does.
    RawPeer stranger(runner.executor(), server->local_endpoint());
    std::array<RawPeer*, 2> unproven_peers{&impostor, &stranger};
    // The impostor's lookup also shows that its proof has been dealt with by now, and that it left
    // the source unregistered.
    for (auto* unproven : unproven_peers) {
      auto reply = co_await unproven->lookup(dev.public_key());
      EXPECT_EQ(reply.type, relay::MsgType::not_registered);
      EXPECT_FALSE(reply.record.has_value());
    }
    auto reply = co_await asker.lookup(dev.public_key());
    EXPECT_EQ(reply.type, relay::MsgType::lookup_reply);
    CO_ASSERT(reply.record.has_value());
    // The record holds exactly the address that was published, and nothing the server might have
    // added.
    EXPECT_EQ(reply.record->addrs, std::vector<udp::endpoint>{device.local()});
    // The key the impostor tried to claim must not have a record either.
    EXPECT_FALSE((co_await asker.lookup(victim.public_key())).record.has_value());
  });
}

TEST_F(RelayTest, NoAnswerToAnUnprovenSourceIsLargerThanItsRequest) {
  runner.run([&]() -> asio::awaitable<void> {
    auto dev = SecretKey::generate(), asker_key = SecretKey::generate();
    RawPeer device(runner.executor(), server->local_endpoint()), asker(runner.executor(), server->local_endpoint());
    co_await register_and_publish(device, dev, asker, asker_key);

    auto own = SecretKey::generate();
    // 1201 bytes that start like a short-header QUIC packet, large enough for a forwarded copy to
    // stand out. Static, as messages may refer to it.
    static const std::string packet = std::string(1, '\x40') + std::string(1200, 'q');
    // Fills the same fields for each type and leaves the choice of what is sent to the encoder.
    // The query number 77 keeps answers to these messages apart from the marker's, which is 0.
    auto message = [&](relay::MsgType type) {
      relay::Message m;
      m.type = type;
      m.id = dev.public_key();
      m.query = 77;
      m.observed = device.local();
      m.payload = packet;
      return m;
    };
    auto request = message(relay::MsgType::register_request);
    request.id = own.public_key();
    auto bad_proof = message(relay::MsgType::register_proof);
    // The nonce is left at its default, so it matches no challenge the server gave out.
    bad_proof.id = own.public_key();
    auto publish = message(relay::MsgType::publish);
    publish.record = relay::sign_addresses(own, 1, {udp::endpoint(kLoopback, 9)});
    auto reply = message(relay::MsgType::lookup_reply);
    reply.record = relay::sign_addresses(dev, 2, {udp::endpoint(kLoopback, 9)});
    auto unknown_lookup = message(relay::MsgType::lookup);
    unknown_lookup.id = own.public_key();
    struct Case {
      std::string name;
      Bytes bytes;
    };
    // Covers requests, messages that only a relay should send, and input that does not decode,
    // because a server might answer any of them by mistake.
    std::vector<Case> cases = {
        {"register request", relay::encode(request)},
        {"register proof with a wrong nonce", relay::encode(bad_proof)},
        {"lookup of a registered device", relay::encode(message(relay::MsgType::lookup))},
        {"lookup of an unknown device", relay::encode(unknown_lookup)},
        {"publish", relay::encode(publish)},
        {"send to a registered device", relay::encode(message(relay::MsgType::send))},
        {"challenge", relay::encode(message(relay::MsgType::challenge))},
        {"registered", relay::encode(message(relay::MsgType::registered))},
        {"lookup reply", relay::encode(reply)},
        {"deliver", relay::encode(message(relay::MsgType::deliver))},
        {"not registered", relay::encode(message(relay::MsgType::not_registered))},
        {"unknown type", Bytes("\x3f", 1) + Bytes(64, 'x')},
        {"truncated lookup", relay::encode(message(relay::MsgType::lookup)).substr(0, 20)},
    };
    RawPeer stranger(runner.executor(), server->local_endpoint());
    relay::Message marker;
    // The query number stays 0, which is how the loop below recognises the marker's answer.
    marker.type = relay::MsgType::lookup;
    auto marker_bytes = relay::encode(marker);
    for (auto& c : cases) {
      co_await stranger.send(c.bytes);
      // The marker's answer comes last: everything the case drew came before it.
      co_await stranger.send(marker_bytes);
      // Collects whatever arrives ahead of the marker's answer. A case that draws nothing leaves
      // this empty after one turn, with no need for a time-out.
      std::vector<Bytes> answers;
      for (;;) {
        auto a = co_await stranger.recv();
        auto m = relay::decode(a);
        if (m && (m->type == relay::MsgType::not_registered || m->type == relay::MsgType::lookup_reply) &&
            m->query == 0) {
          // The marker is itself sent from an unproven source, so its answer must keep to the same
          // limit.
          EXPECT_LE(a.size(), marker_bytes.size());
          break;
        }
        answers.push_back(a);
      }
      // Answers larger than the request would let someone with a forged source address turn a
      // small packet into a larger one aimed at another host.
      for (auto& a : answers) EXPECT_LE(a.size(), c.bytes.size()) << c.name;
      // A server that kept silent would pass the size check, so one case must get exactly one
      // answer.
      if (c.name == "register request") {
        EXPECT_EQ(answers.size(), 1u) << "a registration still gets its challenge";
      }
    }
  });
}

TEST_F(RelayTest, AFloodFromOneAddressLeavesRoomForAnother) {
  runner.run([&]() -> asio::awaitable<void> {
    RelayServerConfig cfg;
    // 24 devices try from one address with 16 allowed: 16 get in, 8 are refused, and 4 of the 20
    // places remain for others.
    cfg.max_devices = 20;
    cfg.max_per_source = 16;
    auto small = RelayServer::start(runner.executor(), cfg);
    CO_ASSERT(small.has_value());
    auto relay_at = (*small)->local_endpoint();
    // The peers are kept for the whole test, so their ports stay taken and each registration comes
    // from a different one.
    std::vector<std::unique_ptr<RawPeer>> flood;
    std::vector<SecretKey> keys;
    size_t admitted = 0;
    for (int i = 0; i < 24; ++i) {
      flood.push_back(std::make_unique<RawPeer>(runner.executor(), relay_at));
      keys.push_back(SecretKey::generate());
      if (co_await flood.back()->register_key(keys.back())) ++admitted;
    }
    EXPECT_EQ(admitted, cfg.max_per_source);
    // A device already in may move to another port of the same host.
    RawPeer moved(runner.executor(), relay_at);
    // The key is already registered, so its entry moves to the new port. Counted as a new device,
    // it would be the seventeenth and be refused.
    EXPECT_TRUE(co_await moved.register_key(keys.front()));
    // A second loopback address counts as another source, with its own allowance.
    RawPeer other(runner.executor(), relay_at, asio::ip::make_address("127.0.0.2"));
    EXPECT_TRUE(co_await other.register_key(SecretKey::generate()));
    (*small)->stop();
  });
}

// The endpoint's side: messages from the relay's address count only with the
// nonce of the registration under way.
TEST_F(RelayTest, EndpointTakesRelayAnswersOnlyWithItsOutstandingNonce) {
  runner.run([&]() -> asio::awaitable<void> {
    // Port 9 is not used: each message this peer sends names the endpoint's address as its target.
    RawPeer fake(runner.executor(), udp::endpoint(kLoopback, 9));  // plays the relay
    QuicEndpointConfig cfg;
    cfg.secret_key = SecretKey::generate();
    cfg.alpns = {"test/relay"};
    cfg.bind = udp::endpoint(kLoopback, 0);
    // The empty host makes the endpoint use the address as it stands, without a resolver.
    cfg.relay = RelayUrl{"", fake.local()};
    cfg.relay_refresh = std::chrono::hours(1);  // one registration in this test
    auto ep = bind_quic_endpoint(runner.executor(), std::move(cfg));
    CO_ASSERT(ep.has_value());
    auto to_ep = (*ep)->local_addrs().at(0);

    relay::Message request;
    // Passes over whatever else the endpoint may send before its request. The request's echo is
    // kept, as the genuine answers below must carry it.
    do request = co_await fake.recv_msg();
    while (request.type != relay::MsgType::register_request);
    EXPECT_EQ(request.id, (*ep)->id());
    const udp::endpoint evil(asio::ip::make_address("203.0.113.9"), 4444);
    // Two addresses from ranges set aside for documentation. They serve as marks: this one should
    // appear in the published record, and the other belongs to the forged answers.
    const udp::endpoint good(asio::ip::make_address("198.51.100.7"), 5555);

    auto send_registered = [&](relay::Nonce echo, udp::endpoint observed) -> asio::awaitable<void> {
      relay::Message m;
      m.type = relay::MsgType::registered;
      m.echo = echo;
      m.observed = observed;
      co_await fake.send(m, to_ep);
    };
    // A forged challenge and "registered", then a relayed packet that the
    // endpoint answers (a stateless reset, sent back through the relay): all
    // it did about the forged ones came before that answer.
    auto expect_ignored = [&](relay::Nonce echo, const char* what) -> asio::awaitable<void> {
      relay::Message challenge;
      challenge.type = relay::MsgType::challenge;
      challenge.nonce.fill(0x11);
      challenge.echo = echo;
      co_await fake.send(challenge, to_ep);
      co_await send_registered(echo, evil);
      // A short-header packet for a connection the endpoint does not have, which draws a stateless
      // reset. Static, because the message may refer to it.
      static const std::string short_packet = std::string(1, '\x40') + std::string(60, 's');
      relay::Message marker;
      marker.type = relay::MsgType::deliver;
      marker.id = SecretKey::generate().public_key();
      marker.payload = short_packet;
      co_await fake.send(marker, to_ep);
      // Ends at the reset, which comes back as a send message. A proof or a publish seen before it
      // means that a forged answer was taken.
      for (;;) {
        auto m = co_await fake.recv_msg();
        if (m.type == relay::MsgType::send) break;
        EXPECT_NE(m.type, relay::MsgType::register_proof) << what;
        EXPECT_NE(m.type, relay::MsgType::publish) << what;
      }
    };
    // A public key serves here as 32 fresh bytes that will not match the echo in use.
    const relay::Nonce stray = SecretKey::generate().public_key().bytes;
    co_await expect_ignored(stray, "wrong nonce");
    // The relay's own answers are taken.
    relay::Message challenge;
    challenge.type = relay::MsgType::challenge;
    challenge.nonce.fill(0x22);
    challenge.echo = request.echo;
    co_await fake.send(challenge, to_ep);
    relay::Message proof;
    // Repeated requests are skipped, as the endpoint may ask again while it has no answer.
    do proof = co_await fake.recv_msg();
    while (proof.type == relay::MsgType::register_request);
    EXPECT_EQ(proof.type, relay::MsgType::register_proof);
    // The proof must name the genuine nonce, 0x22 throughout; the forged challenge carried 0x11.
    EXPECT_EQ(proof.nonce, challenge.nonce);
    EXPECT_EQ(proof.echo, request.echo);
    co_await send_registered(request.echo, good);
    relay::Message published;
    do published = co_await fake.recv_msg();
    while (published.type != relay::MsgType::publish);
    CO_ASSERT(published.record.has_value());
    auto& addrs = published.record->addrs;
    // The address the relay reported joins the record, which is how peers learn where the endpoint
    // is seen from outside.
    EXPECT_NE(std::find(addrs.begin(), addrs.end(), good), addrs.end());
    EXPECT_TRUE(co_await (*ep)->online(deadline_in(5s)));

    co_await expect_ignored(stray, "no registration under way");
    // The echo that was right a moment ago has been used up by the finished registration, so a
    // copy of it must not start another proof or change the address.
    co_await expect_ignored(request.echo, "the answered nonce replayed");
    (*ep)->shutdown();
  });
}

// Several relays: each endpoint registers with all of them, and one that
// goes away leaves the others to carry lookups and relayed connections.
TEST_F(RelayTest, OneRelayDownTeammatesMeetAndStayThroughAnother) {
  for (bool connected_first : {false, true}) {
    SCOPED_TRACE(connected_first ? "connected before the relay went" : "dialed after the relay went");
    runner.run([&]() -> asio::awaitable<void> {
      auto first = RelayServer::start(runner.executor(), RelayServerConfig{});
      auto second = RelayServer::start(runner.executor(), RelayServerConfig{});
      CO_ASSERT(first.has_value() && second.has_value());
      const std::vector<RelayUrl> both = {parse_relay_url((*first)->url()).value(),
                                          parse_relay_url((*second)->url()).value()};
      // The short refresh of 1 s lets an endpoint notice within the test that a relay has stopped
      // answering.
      auto make_on_both = [&](std::shared_ptr<QuicTestHooks> hooks) {
        QuicEndpointConfig cfg;
        cfg.secret_key = SecretKey::generate();
        cfg.alpns = {"test/relay"};
        cfg.bind = udp::endpoint(kLoopback, 0);
        cfg.relays = both;
        cfg.hooks = std::move(hooks);
        cfg.direct_timeout = 300ms;
        cfg.relay_refresh = 1s;
        return bind_quic_endpoint(runner.executor(), std::move(cfg)).value();
      };
      auto hooks = std::make_shared<QuicTestHooks>();
      // Set on a alone, which is enough: with the direct path gone on one side, traffic between
      // the two has to use a relay.
      hooks->block_direct = true;
      auto a = make_on_both(hooks), b = make_on_both(nullptr);
      serve_echo(b);
      CO_ASSERT(co_await a->online(deadline_in(5s)));
      CO_ASSERT(co_await b->online(deadline_in(5s)));
      std::shared_ptr<PeerConnection> conn;
      if (connected_first) {
        auto c = co_await dial_when_known(*a, b->id());
        CO_ASSERT(c.has_value());
        conn = *c;
        CO_ASSERT(co_await echo_once(*conn));
      }
      // The relay that carries the connection goes (the first one when none does yet).
      auto gone = *first, kept = *second;
      // Either relay may have been picked for the connection. If the first has forwarded nothing,
      // the second carries it, so the two are swapped and the one in use is stopped.
      if (connected_first && gone->relayed_packets() == 0) std::swap(gone, kept);
      gone->stop();
      // Taken after the stop, so growth beyond it is traffic carried by the remaining relay since
      // then.
      const auto kept_before = kept->relayed_packets();
      const auto start = std::chrono::steady_clock::now();
      if (!connected_first) {
        auto c = co_await dial_when_known(*a, b->id());
        CO_ASSERT(c.has_value());
        conn = *c;
      }
      // A single exchange may fail while the connection still points at the stopped relay, and
      // each try can take some seconds. The test asks only that one succeeds within 30 s.
      bool echoed = false;
      while (!echoed && std::chrono::steady_clock::now() - start < 30s) echoed = co_await echo_once(*conn);
      EXPECT_TRUE(echoed);
      EXPECT_TRUE(conn->relayed());
      EXPECT_GT(kept->relayed_packets(), kept_before);
      conn->close(0, "done");
      a->shutdown();
      b->shutdown();
      kept->stop();
    });
  }
}

// A teammate met before is dialed at its kept addresses first, without the
// relay; when nothing answers there either, the error names what was tried.
TEST_F(RelayTest, KeptAddressesComeFirstAndAreNamedWhenNothingAnswers) {
  runner.run([&]() -> asio::awaitable<void> {
    auto a = make(SecretKey::generate()), b = make(SecretKey::generate());
    serve_echo(b);
    CO_ASSERT(co_await a->online(deadline_in(5s)));
    CO_ASSERT(co_await b->online(deadline_in(5s)));
    auto first = co_await dial_when_known(*a, b->id());
    CO_ASSERT(first.has_value());
    (*first)->close(0, "done");
    server->stop();  // from here on, no lookup is answered
    // Dials directly and not through dial_when_known(), since the server is gone and the address
    // must come from what a kept of the first connection.
    auto again = co_await a->connect(b->id(), "test/relay", deadline_in(5s));
    CO_ASSERT(again.has_value());
    EXPECT_FALSE((*again)->relayed());
    EXPECT_TRUE(co_await echo_once(**again));
    (*again)->close(0, "done");
    // The address and id are read before b shuts down, because the expected error text needs both.
    const auto b_at = b->local_addrs().at(0);
    const DeviceId b_id = b->id();
    b->shutdown();
    auto gone = co_await a->connect(b_id, "test/relay", deadline_in(8s));
    CO_ASSERT(!gone.has_value());
    // The text holds both halves of the failure: the address that was tried and the relay that
    // could not give a newer one.
    EXPECT_EQ(gone.error().joined(), "the addresses known for " + b_id.hex() + " (127.0.0.1:" +
                                         std::to_string(b_at.port()) + ") do not answer: the relay at " +
                                         relay_url.text + " does not answer: is it running?");
    a->shutdown();
  });
}

// A relay given by name: resolved at start, and again once the address it
// gave stops answering (a relay that moved); an IPv6 answer an IPv4 socket
// cannot use is passed over.
TEST_F(RelayTest, RelayNameIsResolvedAgainWhenItsAddressStopsAnswering) {
  runner.run([&]() -> asio::awaitable<void> {
    const uint16_t port = relay_url.address.port();
    // Counts the calls of the resolver. Atomic, since the endpoint may call it from a thread other
    // than the test's.
    auto asked = std::make_shared<std::atomic<int>>(0);
    QuicEndpointConfig cfg;
    cfg.secret_key = SecretKey::generate();
    cfg.alpns = {"test/relay"};
    cfg.bind = udp::endpoint(kLoopback, 0);
    cfg.relay = parse_relay_url("udp://relay.team.example:" + std::to_string(port)).value();
    cfg.resolve = [asked](const std::string& host) {
      EXPECT_EQ(host, "relay.team.example");
      // First where nothing listens, then where the relay is.
      if (asked->fetch_add(1) == 0) return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.3")};
      // The IPv6 address comes first on purpose. The endpoint is bound to an IPv4 address and has
      // to go on to the second entry.
      return std::vector<asio::ip::address>{asio::ip::make_address("::1"), kLoopback};
    };
    auto ep = bind_quic_endpoint(runner.executor(), std::move(cfg));
    CO_ASSERT(ep.has_value());
    EXPECT_TRUE(co_await (*ep)->online(deadline_in(15s)));
    // Exactly two: once at the start and once after the first address stayed silent. More would
    // mean that a working address was looked up again.
    EXPECT_EQ(asked->load(), 2);
    // A teammate on the relay's literal address finds it.
    auto b = make(SecretKey::generate());
    serve_echo(b);
    CO_ASSERT(co_await b->online(deadline_in(5s)));
    auto conn = co_await dial_when_known(**ep, b->id());
    CO_ASSERT(conn.has_value());
    EXPECT_TRUE(co_await echo_once(**conn));
    (*ep)->shutdown();
    b->shutdown();
  });
}

// The system resolver, on a dual-stack socket: "localhost" by its name
// reaches a relay on either family.
TEST_F(RelayTest, RelayNameGoesThroughTheSystemResolver) {
  runner.run([&]() -> asio::awaitable<void> {
    QuicEndpointConfig cfg;
    cfg.secret_key = SecretKey::generate();
    cfg.alpns = {"test/relay"};
    cfg.bind = udp::endpoint(asio::ip::address_v6::any(), 0);
    RelayUrl url = relay_url;
    // A host that is not empty takes precedence over the address beside it, so the name is really
    // resolved here.
    url.host = "localhost";  // the parser keeps "localhost" as 127.0.0.1; a name goes to the resolver
    cfg.relay = url;
    auto ep = bind_quic_endpoint(runner.executor(), std::move(cfg));
    CO_ASSERT(ep.has_value());
    EXPECT_TRUE(co_await (*ep)->online(deadline_in(10s)));
    (*ep)->shutdown();
  });
}

// A router's mapping joins the signed record the relay hands out, and shows
// in the endpoint's reach; the stop deletes it before stopped() completes.
TEST_F(RelayTest, TheRoutersMappedAddressIsPublishedSignedAndDeletedAtStop) {
  struct Granted {
    std::mutex mu;
    std::vector<MappedPort> unmapped;
  };
  struct OneRouter : PortMappingBackend {
    explicit OneRouter(std::shared_ptr<Granted> g) : g(std::move(g)) {}
    // Grants the same outside address whatever port is suggested, so the test knows what to look
    // for. The inside port is passed back as it came.
    Result<MappedPort> map(uint16_t internal_port, uint16_t, std::chrono::seconds, std::stop_token) override {
      MappedPort m;
      m.protocol = "upnp";
      m.external = udp::endpoint(asio::ip::make_address("203.0.113.9"), 40001);
      m.internal_port = internal_port;
      m.gateway = "192.168.1.1";
      m.lifetime = std::chrono::seconds(3600);
      return m;
    }
    Result<void> unmap(const MappedPort& m) override {
      // The call may come from another thread than the one running the test, so the list is
      // guarded.
      std::lock_guard l(g->mu);
      g->unmapped.push_back(m);
      return {};
    }
    std::shared_ptr<Granted> g;
  };
  auto granted = std::make_shared<Granted>();
  runner.run([&]() -> asio::awaitable<void> {
    QuicEndpointConfig cfg;
    cfg.secret_key = SecretKey::generate();
    cfg.alpns = {"test/relay"};
    cfg.bind = udp::endpoint(kLoopback, 0);
    cfg.relay = relay_url;
    PortMappingConfig mapping;
    // A function and not a list, so the endpoint makes its backends when it needs them. Each one
    // gets a reference to the shared record.
    mapping.backends = [granted] {
      std::vector<std::unique_ptr<PortMappingBackend>> v;
      v.push_back(std::make_unique<OneRouter>(granted));
      return v;
    };
    mapping.log = [](const std::string&) {};
    cfg.port_mapping = mapping;
    auto ep = bind_quic_endpoint(runner.executor(), std::move(cfg));
    CO_ASSERT(ep.has_value());
    CO_ASSERT(co_await (*ep)->online(deadline_in(5s)));
    const udp::endpoint mapped(asio::ip::make_address("203.0.113.9"), 40001);

    auto asker_key = SecretKey::generate();
    RawPeer asker(runner.executor(), server->local_endpoint());
    CO_ASSERT(co_await asker.register_key(asker_key));
    std::optional<relay::AddressRecord> record;
    // A record published before the mapping was granted lacks the mapped address. The loop
    // therefore waits for a record that contains it and not just for the first one.
    for (int i = 0; i < 250 && !record; ++i) {
      auto reply = co_await asker.lookup((*ep)->id());
      if (reply.record && std::count(reply.record->addrs.begin(), reply.record->addrs.end(), mapped))
        record = reply.record;
      else
        co_await sleep_for(20ms);
    }
    CO_ASSERT(record.has_value());
    EXPECT_EQ(record->id, (*ep)->id());
    // The signature must cover the mapped address too, so the record was signed anew after the
    // mapping came in.
    EXPECT_TRUE(relay::verify_addresses(*record));
    // Its own direct address is still there, before the mapped one.
    EXPECT_EQ(record->addrs.front(), (*ep)->local_addrs().front());

    auto reach = (*ep)->reach();
    CO_ASSERT(reach.mapped_ports.size() == 1u);
    EXPECT_EQ(reach.mapped_ports[0].external, mapped);
    EXPECT_EQ(reach.mapped_ports[0].protocol, "upnp");

    (*ep)->shutdown();
    // The deletion goes on after shutdown() has returned. Waiting here makes sure that it is over
    // before the list is read.
    co_await (*ep)->stopped(deadline_in(5s));
    // Held to the end of the coroutine, which is fine because nothing below suspends.
    std::lock_guard l(granted->mu);
    EXPECT_EQ(granted->unmapped.size(), 1u);
    EXPECT_TRUE((*ep)->reach().mapped_ports.empty());
  });
}

}  // namespace
