#include <gtest/gtest.h>

#include "async_test_util.hpp"
#include "peer/quic_endpoint.hpp"
#include "peer/relay_protocol.hpp"
#include "peer/relay_server.hpp"

using namespace holvan;
using holvan::testing::AsyncRunner;
using holvan::testing::sleep_for;
using namespace std::chrono_literals;
using udp = asio::ip::udp;

#define CO_ASSERT(cond)                \
  if (!(cond)) {                       \
    ADD_FAILURE() << "failed: " #cond; \
    co_return;                         \
  }

namespace {

const auto kLoopback = asio::ip::make_address("127.0.0.1");

std::vector<relay::Message> sample_messages(const SecretKey& key) {
  std::vector<relay::Message> out;
  relay::Message m;
  m.id = key.public_key();
  m.nonce.fill(7);
  m.sig.fill(9);
  m.query = 0x0102030405060708;
  m.observed = udp::endpoint(asio::ip::make_address("::1"), 4433);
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
    EXPECT_EQ(relay::encode(*back), bytes);
    EXPECT_LT(static_cast<uint8_t>(bytes[0]), 0x40);  // never mistaken for a QUIC packet
    // Every shorter prefix is refused, except where the tail is an opaque packet.
    bool opaque_tail = m.type == relay::MsgType::send || m.type == relay::MsgType::deliver;
    for (size_t n = 0; n < bytes.size() - (opaque_tail ? m.payload.size() : 0); ++n)
      EXPECT_FALSE(relay::decode(BytesView(bytes).substr(0, n)).has_value()) << static_cast<int>(m.type) << " " << n;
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
  nonce[0] = 2;
  EXPECT_FALSE(relay::verify_registration(key.public_key(), nonce, sig));

  // A record claiming more addresses than allowed is refused before reading them.
  relay::Message m;
  m.type = relay::MsgType::publish;
  m.record = rec;
  auto bytes = relay::encode(m);
  bytes[1 + 32 + 8] = static_cast<char>(relay::max_addresses + 1);
  EXPECT_FALSE(relay::decode(bytes).has_value());
}

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = RelayServer::start(runner.executor(), RelayServerConfig{});
    ASSERT_TRUE(r.has_value());
    server = *r;
    auto url = parse_relay_url(server->url());
    ASSERT_TRUE(url.has_value());
    relay_url = *url;
  }
  void TearDown() override { server->stop(); }

  std::shared_ptr<PeerEndpoint> make(const SecretKey& key, std::shared_ptr<QuicTestHooks> hooks = nullptr,
                                     bool with_relay = true) {
    QuicEndpointConfig cfg;
    cfg.secret_key = key;
    cfg.alpns = {"test/relay"};
    cfg.bind = udp::endpoint(kLoopback, 0);
    if (with_relay) cfg.relay = relay_url;
    cfg.hooks = std::move(hooks);
    cfg.direct_timeout = 300ms;
    cfg.direct_retry = 100ms;
    auto ep = bind_quic_endpoint(runner.executor(), std::move(cfg));
    EXPECT_TRUE(ep.has_value());
    return ep ? *ep : nullptr;
  }

  static void serve_echo(const std::shared_ptr<PeerEndpoint>& ep) {
    auto router = Router::create(ep);
    router->accept("test/relay", make_handler([](std::shared_ptr<PeerConnection> conn) -> asio::awaitable<void> {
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
    const std::string unknown = "no address known for " + peer.hex();
    for (int i = 0;; ++i) {
      DeviceId id = peer;
      auto conn = co_await from.connect(id, "test/relay", deadline_in(5s));
      if (conn || conn.error().message() != unknown || i == 250) co_return conn;
      co_await sleep_for(20ms);
    }
  }

  static asio::awaitable<bool> echo_once(PeerConnection& conn) {
    auto s = co_await conn.open_bi();
    if (!s || !co_await (*s)->write_all("hello")) co_return false;
    std::array<uint8_t, 5> buf;
    if (!co_await (*s)->read_exact(buf, deadline_in(5s))) co_return false;
    co_return std::string(reinterpret_cast<char*>(buf.data()), 5) == "hello";
  }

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
    hooks->block_port = b->local_addrs().at(0).port();
    CO_ASSERT(co_await a->online(deadline_in(5s)));
    CO_ASSERT(co_await b->online(deadline_in(5s)));
    auto conn = co_await dial_when_known(*a, b->id());
    CO_ASSERT(conn.has_value());
    EXPECT_TRUE((*conn)->relayed());
    EXPECT_EQ((*conn)->remote_id(), b->id());
    EXPECT_TRUE(co_await echo_once(**conn));
    EXPECT_GT(server->relayed_packets(), 0u);
    // While the direct path stays blocked the connection stays on the relay...
    co_await sleep_for(500ms);
    EXPECT_TRUE((*conn)->relayed());
    // ...and moves off it once the direct path answers.
    hooks->block_port = 0;
    for (int i = 0; i < 100 && (*conn)->relayed(); ++i) co_await sleep_for(30ms);
    EXPECT_FALSE((*conn)->relayed());
    // The peer follows once it has checked our new path; from then on an
    // exchange passes the relay by.
    bool bypassed = false;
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

TEST_F(RelayTest, UnknownDeviceAndNoRelayFailWithoutHanging) {
  runner.run([&]() -> asio::awaitable<void> {
    auto a = make(SecretKey::generate());
    CO_ASSERT(co_await a->online(deadline_in(5s)));
    auto nobody = co_await a->connect(SecretKey::generate().public_key(), "test/relay", deadline_in(3s));
    EXPECT_FALSE(nobody.has_value());
    auto lone = make(SecretKey::generate(), nullptr, false);
    EXPECT_FALSE(co_await lone->online(deadline_in(5s)));
    // Without a relay, given addresses still work.
    auto b = make(SecretKey::generate(), nullptr, false);
    serve_echo(b);
    auto conn = co_await lone->connect(b->addr(), "test/relay", deadline_in(5s));
    EXPECT_TRUE(conn.has_value());
    for (auto& ep : {a, lone, b}) ep->shutdown();
  });
}

TEST_F(RelayTest, RegistrationNeedsTheDevicesKey) {
  runner.run([&]() -> asio::awaitable<void> {
    udp::socket raw(runner.executor(), udp::endpoint(kLoopback, 0));
    auto victim = SecretKey::generate();
    relay::Message req;
    req.type = relay::MsgType::register_request;
    req.id = victim.public_key();
    auto bytes = relay::encode(req);
    co_await raw.async_send_to(asio::buffer(bytes), server->local_endpoint(), asio::use_awaitable);
    std::vector<char> buf(2048);
    udp::endpoint from;
    auto n = co_await raw.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
    auto challenge = relay::decode(BytesView(buf.data(), n));
    CO_ASSERT(challenge.has_value() && challenge->type == relay::MsgType::challenge);
    relay::Message proof;
    proof.type = relay::MsgType::register_proof;
    proof.id = victim.public_key();
    proof.nonce = challenge->nonce;
    proof.sig = relay::sign_registration(SecretKey::generate(), challenge->nonce);  // not the victim's key
    bytes = relay::encode(proof);
    co_await raw.async_send_to(asio::buffer(bytes), server->local_endpoint(), asio::use_awaitable);
    // A lookup is answered; the victim is not registered.
    relay::Message lookup;
    lookup.type = relay::MsgType::lookup;
    lookup.query = 1;
    lookup.id = victim.public_key();
    bytes = relay::encode(lookup);
    co_await raw.async_send_to(asio::buffer(bytes), server->local_endpoint(), asio::use_awaitable);
    n = co_await raw.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
    auto reply = relay::decode(BytesView(buf.data(), n));
    CO_ASSERT(reply.has_value());
    EXPECT_EQ(reply->type, relay::MsgType::lookup_reply);
    EXPECT_FALSE(reply->record.has_value());
  });
}

}  // namespace
