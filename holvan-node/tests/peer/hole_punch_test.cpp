// One endpoint dials another through the relay, each behind a NAT router of
// its own (sync/nat_lab.hpp); the dialed one never dials back, so nothing but
// the punching of that one relayed connection can open a direct path.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "async_test_util.hpp"
#include "peer/quic_endpoint.hpp"
#include "peer/relay_server.hpp"
#include "sync/nat_lab.hpp"
#include "temp_dir.hpp"

using namespace holvan;
using holvan::testing::AsyncRunner;
using holvan::testing::sleep_for;
using natlab::Nat;
using namespace std::chrono_literals;
using udp = asio::ip::udp;

#define CO_ASSERT(cond)                \
  if (!(cond)) {                       \
    ADD_FAILURE() << "failed: " #cond; \
    co_return;                         \
  }

namespace {

// `make()` run by a thread inside the network namespace `ns`: the sockets it
// opens stay there.
template <class Make>
auto made_in(const std::string& ns, Make make) {
  std::optional<decltype(make())> out;
  std::thread([&] {
    const int handle = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (handle < 0) return;
    if (::setns(handle, CLONE_NEWNET) == 0) out.emplace(make());
    ::close(handle);
  }).join();
  return out;
}

class HolePunchTest : public ::testing::Test {
 protected:
  std::shared_ptr<PeerEndpoint> endpoint_in(const std::string& ns, const RelayUrl& relay,
                                           std::chrono::milliseconds punch_for = 15s) {
    auto made = made_in(ns, [&] {
      QuicEndpointConfig cfg;
      cfg.secret_key = SecretKey::generate();
      cfg.alpns = {"test/punch"};
      cfg.relay = relay;
      cfg.direct_timeout = 300ms;
      cfg.punch_for = punch_for;
      return bind_quic_endpoint(runner.executor(), std::move(cfg));
    });
    return made && *made ? **made : nullptr;
  }

  // b's record reaches the relay once b is registered: dial until it is known.
  static asio::awaitable<Result<std::shared_ptr<PeerConnection>>> dial(const std::shared_ptr<PeerEndpoint>& a,
                                                                      const DeviceId& id,
                                                                      std::chrono::milliseconds each) {
    Result<std::shared_ptr<PeerConnection>> dialed = fail("not dialed");
    for (int i = 0; i < 100 && !dialed; ++i) {
      dialed = co_await a->connect(id, "test/punch", deadline_in(each));
      if (!dialed) co_await sleep_for(50ms);
    }
    co_return dialed;
  }

  struct Accepted {
    std::mutex mu;
    std::shared_ptr<PeerConnection> conn;
  };
  static void serve_echo(const std::shared_ptr<PeerEndpoint>& ep, std::shared_ptr<Accepted> accepted) {
    auto router = Router::create(ep);
    router->accept("test/punch", make_handler([accepted](std::shared_ptr<PeerConnection> conn) -> asio::awaitable<void> {
      {
        std::lock_guard lock(accepted->mu);
        accepted->conn = conn;
      }
      for (;;) {
        auto s = co_await conn->accept_bi(deadline_in(30s));
        if (!s) co_return;
        std::array<uint8_t, 5> buf;
        if (!co_await (*s)->read_exact(buf, deadline_in(5s))) co_return;
        (void)co_await (*s)->write_all(BytesView(reinterpret_cast<char*>(buf.data()), buf.size()));
        (void)co_await (*s)->finish();
      }
    }));
    router->spawn();
  }
  static asio::awaitable<bool> echo_once(PeerConnection& conn) {
    auto s = co_await conn.open_bi();
    if (!s || !co_await (*s)->write_all("hello")) co_return false;
    std::array<uint8_t, 5> buf;
    if (!co_await (*s)->read_exact(buf, deadline_in(5s))) co_return false;
    co_return std::string(reinterpret_cast<char*>(buf.data()), 5) == "hello";
  }

  AsyncRunner runner;
};

TEST_F(HolePunchTest, ARelayedConnectionGoesDirectOnlyThroughNatsThatKeepOnePortPerSocket) {
  if (std::string why = natlab::missing(); !why.empty()) GTEST_SKIP() << why;
  for (Nat kind : {Nat::endpoint_independent, Nat::symmetric}) {
    SCOPED_TRACE(natlab::nat_name(kind));
    testkit::TempDir dir;
    natlab::Lab lab(dir.path());
    if (std::string why = lab.make_outside(); !why.empty()) GTEST_SKIP() << "network namespaces are unavailable: " << why;
    natlab::Lan lans[2];
    for (auto& lan : lans)
      if (std::string why = lab.add_lan(kind, &lan); !why.empty()) GTEST_SKIP() << "no NAT router can be made: " << why;
    auto server = made_in(lab.outside(), [&] {
      RelayServerConfig cfg;
      cfg.bind = udp::endpoint(asio::ip::make_address(natlab::Lab::outside_address), 0);
      return RelayServer::start(runner.executor(), cfg);
    });
    ASSERT_TRUE(server && *server);
    auto relay = **server;
    auto url = parse_relay_url(relay->url());
    ASSERT_TRUE(url.has_value());
    const bool punchable = kind == Nat::endpoint_independent;
    runner.run(
        [&]() -> asio::awaitable<void> {
          auto a = endpoint_in(lans[0].host_ns, *url), b = endpoint_in(lans[1].host_ns, *url);
          CO_ASSERT(a && b);
          auto accepted = std::make_shared<Accepted>();
          serve_echo(b, accepted);
          CO_ASSERT(co_await a->online(deadline_in(5s)));
          CO_ASSERT(co_await b->online(deadline_in(5s)));
          const DeviceId b_id = b->id();
          Result<std::shared_ptr<PeerConnection>> dialed = co_await dial(a, b_id, 10s);
          CO_ASSERT(dialed.has_value());
          auto conn = *dialed;
          const auto met = std::chrono::steady_clock::now();
          // Nothing passes two NATs before both ends have sent: the handshake went through the relay.
          EXPECT_GT(relay->relayed_packets(), 0u);
          CO_ASSERT(co_await echo_once(*conn));
          std::shared_ptr<PeerConnection> far;
          {
            std::lock_guard lock(accepted->mu);
            far = accepted->conn;
          }
          CO_ASSERT(far != nullptr);
          if (punchable) {
            while ((conn->relayed() || far->relayed()) && std::chrono::steady_clock::now() - met < 10s)
              co_await sleep_for(20ms);
            EXPECT_FALSE(conn->relayed()) << "the dialer is still on the relay";
            EXPECT_FALSE(far->relayed()) << "the dialed end is still on the relay";
            std::printf("[%s] relay to direct %lld ms after the relayed connection was up\n", natlab::nat_name(kind),
                        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::chrono::steady_clock::now() - met)
                                                   .count()));
            // From then on an exchange passes the relay by.
            bool bypassed = false;
            for (int i = 0; i < 20 && !bypassed; ++i) {
              const auto before = relay->relayed_packets();
              EXPECT_TRUE(co_await echo_once(*conn));
              bypassed = relay->relayed_packets() == before;
            }
            EXPECT_TRUE(bypassed);
          } else {
            // Each destination gets a port of its own: no punch matches, the
            // connection stays on the relay, and works there.
            while (!(!conn->relayed() || !far->relayed()) && std::chrono::steady_clock::now() - met < 12s)
              co_await sleep_for(50ms);
            EXPECT_TRUE(conn->relayed());
            EXPECT_TRUE(far->relayed());
            EXPECT_TRUE(co_await echo_once(*conn));
          }
          conn->close(0, "done");
          a->shutdown();
          b->shutdown();
        },
        40s);
    relay->stop();
  }
}

// A pair that stayed on the relay past its first tries starts punching again
// as soon as the kernel reports a network change, not at the next slow try.
TEST_F(HolePunchTest, ANetworkChangeStartsThePunchingOver) {
  if (std::string why = natlab::missing(); !why.empty()) GTEST_SKIP() << why;
  testkit::TempDir dir;
  natlab::Lab lab(dir.path());
  if (std::string why = lab.make_outside(); !why.empty()) GTEST_SKIP() << "network namespaces are unavailable: " << why;
  natlab::Lan lans[2];
  for (auto& lan : lans)
    if (std::string why = lab.add_lan(Nat::endpoint_independent, &lan); !why.empty())
      GTEST_SKIP() << "no NAT router can be made: " << why;
  const std::string ip = lab.exec_in(lab.outside()).front(), nft = *natlab::nft_program();
  // At first b's router lets nothing of a's router in, not even a reply.
  for (const std::vector<std::string>& rule :
       {std::vector<std::string>{"add", "table", "ip", "block"},
        {"add", "chain", "ip", "block", "pre", "{ type filter hook prerouting priority -300; }"},
        {"add", "rule", "ip", "block", "pre", "ip", "saddr", lans[0].wan_address, "drop"}}) {
    std::vector<std::string> args{"netns", "exec", lans[1].router_ns, nft};
    args.insert(args.end(), rule.begin(), rule.end());
    ASSERT_EQ(netns::run_ip(ip, args, dir.path()), "");
  }
  auto server = made_in(lab.outside(), [&] {
    RelayServerConfig cfg;
    cfg.bind = udp::endpoint(asio::ip::make_address(natlab::Lab::outside_address), 0);
    return RelayServer::start(runner.executor(), cfg);
  });
  ASSERT_TRUE(server && *server);
  auto relay = **server;
  auto url = parse_relay_url(relay->url());
  ASSERT_TRUE(url.has_value());
  runner.run(
      [&]() -> asio::awaitable<void> {
        const auto first_tries = 1s;  // then the next try is 10 s away
        auto a = endpoint_in(lans[0].host_ns, *url, first_tries), b = endpoint_in(lans[1].host_ns, *url, first_tries);
        CO_ASSERT(a && b);
        auto accepted = std::make_shared<Accepted>();
        serve_echo(b, accepted);
        CO_ASSERT(co_await a->online(deadline_in(5s)));
        CO_ASSERT(co_await b->online(deadline_in(5s)));
        const DeviceId b_id = b->id();
        Result<std::shared_ptr<PeerConnection>> dialed = co_await dial(a, b_id, 10s);
        CO_ASSERT(dialed.has_value());
        auto conn = *dialed;
        CO_ASSERT(co_await echo_once(*conn));
        co_await sleep_for(first_tries + 500ms);
        CO_ASSERT(conn->relayed());
        // The block goes, and a's computer gets another address.
        EXPECT_EQ(netns::run_ip(ip, {"netns", "exec", lans[1].router_ns, nft, "delete", "table", "ip", "block"}, dir.path()),
                  "");
        EXPECT_EQ(netns::run_ip(ip, {"-n", lans[0].host_ns, "addr", "add", "192.168.81.3/24", "dev", "eth0"}, dir.path()),
                  "");
        const auto changed = std::chrono::steady_clock::now();
        while (conn->relayed() && std::chrono::steady_clock::now() - changed < 5s) co_await sleep_for(20ms);
        EXPECT_FALSE(conn->relayed()) << "still on the relay 5 s after the network change";
        std::printf("direct %lld ms after the network change\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - changed)
                                               .count()));
        EXPECT_TRUE(co_await echo_once(*conn));
        conn->close(0, "done");
        a->shutdown();
        b->shutdown();
      },
      40s);
  relay->stop();
}

// A punch is a path's evidence only from an address the peer signed: from
// anywhere else it makes the endpoint send nothing there.
TEST_F(HolePunchTest, APunchFromAnAddressNoSignedRecordNamesIsIgnored) {
  auto relay = RelayServer::start(runner.executor(), RelayServerConfig{});
  ASSERT_TRUE(relay.has_value());
  auto url = parse_relay_url((*relay)->url());
  ASSERT_TRUE(url.has_value());
  const auto loopback = asio::ip::make_address("127.0.0.1");
  runner.run([&]() -> asio::awaitable<void> {
    // Shared with the hook: the endpoint still sends (its close) after this frame ends.
    struct Sent {
      std::mutex mu;
      std::vector<udp::endpoint> to;
    };
    auto sent = std::make_shared<Sent>();
    auto hooks = std::make_shared<QuicTestHooks>();
    hooks->on_send = [sent](BytesView, const udp::endpoint& to) {
      std::lock_guard lock(sent->mu);
      sent->to.push_back(to);
    };
    auto make = [&](std::shared_ptr<QuicTestHooks> h) {
      QuicEndpointConfig cfg;
      cfg.secret_key = SecretKey::generate();
      cfg.alpns = {"test/punch"};
      cfg.bind = udp::endpoint(loopback, 0);
      cfg.relay = *url;
      cfg.direct_timeout = 300ms;
      cfg.hooks = std::move(h);
      return bind_quic_endpoint(runner.executor(), std::move(cfg)).value();
    };
    // b sends nothing but through the relay (its own punches never reach a),
    // and a reaches b through the relay only.
    auto b_hooks = std::make_shared<QuicTestHooks>();
    b_hooks->block_direct = true;
    auto a = make(hooks), b = make(b_hooks);
    hooks->block_port = b->local_addrs().at(0).port();
    auto accepted = std::make_shared<Accepted>();
    serve_echo(b, accepted);
    CO_ASSERT(co_await a->online(deadline_in(5s)));
    CO_ASSERT(co_await b->online(deadline_in(5s)));
    const DeviceId b_id = b->id();
    Result<std::shared_ptr<PeerConnection>> dialed = co_await dial(a, b_id, 5s);
    CO_ASSERT(dialed.has_value());
    CO_ASSERT((*dialed)->relayed());
    udp::socket stranger(runner.executor(), udp::endpoint(loopback, 0));
    const uint8_t punch = 0;
    co_await stranger.async_send_to(asio::buffer(&punch, 1), a->local_addrs().at(0), asio::use_awaitable);
    // The endpoint reads its datagrams in order: once an exchange after the
    // punch is through, the punch was handled.
    CO_ASSERT(co_await echo_once(**dialed));
    {
      std::lock_guard lock(sent->mu);
      for (const auto& to : sent->to) EXPECT_NE(to.port(), stranger.local_endpoint().port());
    }
    EXPECT_TRUE((*dialed)->relayed());
    (*dialed)->close(0, "done");
    a->shutdown();
    b->shutdown();
  });
  (*relay)->stop();
}

}  // namespace
