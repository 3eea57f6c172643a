// The port mapper: its keeping of a mapping against scripted backends, and
// the real NAT-PMP and UPnP IGD backends against the real router program in
// network namespaces.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "peer/port_mapping.hpp"
#include "program_child.hpp"
#include "router_lab.hpp"
#include "temp_dir.hpp"

using namespace holvan;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// What a scripted backend was asked, and what it answers.
struct Script {
  std::atomic<bool> grants{true};
  std::chrono::seconds lifetime{1};
  std::atomic<bool> renewals_fail{false};
  bool blocks_until_stop = false;
  std::mutex mu;
  int maps = 0;
  std::vector<uint16_t> hints;
  std::vector<MappedPort> unmapped;
  int count_maps() {
    std::lock_guard l(mu);
    return maps;
  }
};

class ScriptedBackend : public PortMappingBackend {
 public:
  ScriptedBackend(std::shared_ptr<Script> s, uint16_t external) : s_(std::move(s)), external_(external) {}
  Result<MappedPort> map(uint16_t internal_port, uint16_t hint, std::chrono::seconds, std::stop_token stop) override {
    bool renewal = false;
    {
      std::lock_guard l(s_->mu);
      ++s_->maps;
      s_->hints.push_back(hint);
      renewal = hint != 0;
    }
    if (s_->blocks_until_stop) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(5ms);
      return fail("stopped");
    }
    if (!s_->grants || (renewal && s_->renewals_fail)) return fail("scripted refusal");
    MappedPort m;
    m.protocol = "nat-pmp";
    m.external = asio::ip::udp::endpoint(asio::ip::make_address("203.0.113.9"), external_);
    m.internal_port = internal_port;
    m.gateway = "192.168.1.1";
    m.lifetime = s_->lifetime;
    return m;
  }
  Result<void> unmap(const MappedPort& m) override {
    std::lock_guard l(s_->mu);
    s_->unmapped.push_back(m);
    return {};
  }

 private:
  std::shared_ptr<Script> s_;
  uint16_t external_;
};

struct Mapper {
  std::shared_ptr<Script> first = std::make_shared<Script>(), second = std::make_shared<Script>();
  std::mutex mu;
  std::vector<std::string> lines;
  std::atomic<int> changes{0};
  std::unique_ptr<PortMapper> mapper;
  void start(std::chrono::milliseconds retry = 50ms) {
    PortMappingConfig cfg;
    cfg.retry = retry;
    cfg.backends = [this] {
      std::vector<std::unique_ptr<PortMappingBackend>> v;
      v.push_back(std::make_unique<ScriptedBackend>(first, 40001));
      v.push_back(std::make_unique<ScriptedBackend>(second, 40002));
      return v;
    };
    cfg.log = [this](const std::string& line) {
      std::lock_guard l(mu);
      lines.push_back(line);
    };
    mapper = std::make_unique<PortMapper>(std::move(cfg));
    mapper->start(5000, [this] { ++changes; });
  }
  size_t line_count() {
    std::lock_guard l(mu);
    return lines.size();
  }
  bool stop() {
    mapper->request_stop();
    return testchild::wait_until([&] { return mapper->done(); }, 10s);
  }
};

TEST(PortMapperTest, KeepsTheFirstGrantRenewsItAtHalfItsLeaseAndDeletesItAtStop) {
  Mapper m;
  m.first->grants = false;
  m.start();
  ASSERT_TRUE(testchild::wait_until([&] { return m.mapper->current().has_value(); }, 10s));
  const MappedPort held = *m.mapper->current();
  EXPECT_EQ(held.external.port(), 40002);  // the second way, once the first refused
  EXPECT_EQ(held.internal_port, 5000);
  EXPECT_GT(held.expires, std::chrono::system_clock::now());
  // A lease of 1 s is renewed every half second, with the port it has.
  ASSERT_TRUE(testchild::wait_until([&] { return m.second->count_maps() >= 3; }, 10s));
  {
    std::lock_guard l(m.second->mu);
    EXPECT_EQ(m.second->hints.front(), 0);
    EXPECT_EQ(m.second->hints.back(), 40002);
  }
  EXPECT_EQ(m.first->count_maps(), 1);  // the way that refused is not asked again while one holds
  EXPECT_GE(m.changes.load(), 2);
  ASSERT_TRUE(m.stop());
  EXPECT_FALSE(m.mapper->current().has_value());
  std::lock_guard l(m.second->mu);
  ASSERT_EQ(m.second->unmapped.size(), 1u);
  EXPECT_EQ(m.second->unmapped[0].external.port(), 40002);
  EXPECT_TRUE(m.first->unmapped.empty());
}

TEST(PortMapperTest, NoRouterIsOneLogLineAndNoError) {
  Mapper m;
  m.first->grants = false;
  m.second->grants = false;
  m.start();
  // Asked again and again (every 50 ms here), said once.
  ASSERT_TRUE(testchild::wait_until([&] { return m.second->count_maps() >= 4; }, 10s));
  EXPECT_EQ(m.line_count(), 1u);
  {
    std::lock_guard l(m.mu);
    EXPECT_NE(m.lines[0].find("no router mapped a port (scripted refusal; scripted refusal)"), std::string::npos)
        << m.lines[0];
  }
  EXPECT_FALSE(m.mapper->current().has_value());
  ASSERT_TRUE(m.stop());
  EXPECT_TRUE(m.first->unmapped.empty());
  EXPECT_TRUE(m.second->unmapped.empty());
}

TEST(PortMapperTest, AMappingWhoseRenewalsFailIsGivenUpAtItsEndAndAskedForAgain) {
  Mapper m;
  m.first->renewals_fail = true;
  m.start();
  ASSERT_TRUE(testchild::wait_until([&] { return m.mapper->current().has_value(); }, 10s));
  const auto first_expiry = m.mapper->current()->expires;
  // Renewals fail until the 1 s lease is over; then a new one is asked (hint 0).
  ASSERT_TRUE(testchild::wait_until(
      [&] {
        std::lock_guard l(m.first->mu);
        return std::count(m.first->hints.begin(), m.first->hints.end(), 0) >= 2;
      },
      10s));
  ASSERT_TRUE(testchild::wait_until(
      [&] {
        auto now = m.mapper->current();
        return now && now->expires > first_expiry;
      },
      10s));
  ASSERT_TRUE(m.stop());
}

// The computer moved to another network: the mapping is asked again at once,
// given up when its router no longer answers, and found on the new one.
TEST(PortMapperTest, ANetworkChangeAsksAgainAtOnce) {
  Mapper m;
  m.first->lifetime = 3600s;
  m.second->grants = false;
  m.start(3600s);
  ASSERT_TRUE(testchild::wait_until([&] { return m.mapper->current().has_value(); }, 10s));
  m.first->grants = false;
  m.mapper->refresh();
  ASSERT_TRUE(testchild::wait_until([&] { return !m.mapper->current().has_value(); }, 10s));
  // No router now; with the next change one answers again.
  ASSERT_TRUE(testchild::wait_until([&] { return m.second->count_maps() >= 1; }, 10s));
  m.first->grants = true;
  m.mapper->refresh();
  ASSERT_TRUE(testchild::wait_until([&] { return m.mapper->current().has_value(); }, 10s));
  EXPECT_EQ(m.line_count(), 4u);  // mapped, ended, none found, mapped: a line each
  ASSERT_TRUE(m.stop());
}

TEST(PortMapperTest, StopEndsACallInProgress) {
  Mapper m;
  m.first->blocks_until_stop = true;
  m.start();
  ASSERT_TRUE(testchild::wait_until([&] { return m.first->count_maps() == 1; }, 10s));
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(m.stop());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  EXPECT_EQ(m.second->count_maps(), 0);
}

TEST(PortMappingSettingTest, OnlyTheWordOffTurnsItOff) {
  EXPECT_TRUE(port_mapping_from_value(nullptr));
  EXPECT_TRUE(port_mapping_from_value("on"));
  EXPECT_TRUE(port_mapping_from_value(""));
  EXPECT_TRUE(port_mapping_from_value("OFF"));
  EXPECT_FALSE(port_mapping_from_value("off"));
}

// A UDP socket on every address of the namespace it is made in.
int udp_socket_bound(uint16_t port = 0) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  timeval tv{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}
uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

struct RouterCase {
  const char* name;
  bool natpmp;
  bool upnp;
  const char* protocol;  // what the mapper settles on
};
void PrintTo(const RouterCase& c, std::ostream* os) { *os << c.name; }

class PortMapRouter : public ::testing::TestWithParam<RouterCase> {};

// The real backends (NAT-PMP first, then UPnP IGD) against miniupnpd: the
// mapping appears on the router, carries a datagram from outside to the
// socket, is renewed, and is gone from the router once the mapper stops.
TEST_P(PortMapRouter, MapsRenewsAndDeletesOnTheRouterProgram) {
  const RouterCase& c = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
  testkit::TempDir dir;
  netns::RouterLab lab;
  if (std::string why = lab.make(dir.path(), {c.natpmp, c.upnp}); !why.empty())
    GTEST_SKIP() << "no router lab: " << why;

  int sock = -1;
  std::unique_ptr<PortMapper> mapper;
  // The mapper's thread is started inside the LAN namespace, and stays there.
  ASSERT_TRUE(netns::run_in_namespace(lab.lan(), [&] {
    sock = udp_socket_bound();
    PortMappingConfig cfg;
    cfg.lifetime = 4s;
    cfg.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    mapper = std::make_unique<PortMapper>(std::move(cfg));
    if (sock >= 0) mapper->start(port_of(sock), [] {});
  }));
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_GE(sock, 0);
  const uint16_t port = port_of(sock);
  ASSERT_TRUE(testchild::wait_until([&] { return mapper->current().has_value(); }, 30s)) << lab.router_log();
  std::printf("%s: mapped %lld ms after the start\n", c.name,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - asked)
                                         .count()));
  const MappedPort held = *mapper->current();
  EXPECT_EQ(held.protocol, c.protocol);
  EXPECT_EQ(held.external.address().to_string(), netns::kRouterOutsideAddress);
  EXPECT_EQ(held.gateway, netns::kRouterLanAddress);
  EXPECT_EQ(held.internal_port, port);
  const std::string lease = "UDP:" + std::to_string(held.external.port()) + ":" + netns::kLanAddress + ":" +
                            std::to_string(port) + ":";
  EXPECT_NE(lab.leases().find(lease), std::string::npos) << lab.leases();
  EXPECT_NE(lab.nat_rules().find(std::string(netns::kLanAddress) + ":" + std::to_string(port)), std::string::npos)
      << lab.nat_rules();

  // From outside, to the mapped address: the socket behind the NAT gets it.
  bool sent = false;
  netns::run_in_namespace(lab.outside(), [&] {
    const int out = udp_socket_bound();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(held.external.port());
    inet_pton(AF_INET, netns::kRouterOutsideAddress, &to.sin_addr);
    for (int i = 0; i < 20 && out >= 0; ++i) {
      ::sendto(out, "knock", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      char buf[16];
      if (::recv(sock, buf, sizeof buf, 0) == 5) {
        sent = true;
        break;
      }
    }
    if (out >= 0) ::close(out);
  });
  EXPECT_TRUE(sent) << "a datagram to the mapped address did not arrive";

  // A lease of 4 s was asked: the mapping is renewed before it ends.
  EXPECT_LE(held.lifetime, 4s);
  ASSERT_TRUE(testchild::wait_until(
      [&] {
        auto now = mapper->current();
        return now && now->expires > held.expires + 1s && now->external == held.external;
      },
      20s));
  EXPECT_NE(lab.leases().find(lease), std::string::npos) << lab.leases();

  const auto stopping = std::chrono::steady_clock::now();
  mapper->request_stop();
  ASSERT_TRUE(testchild::wait_until([&] { return mapper->done(); }, 10s));
  std::printf("%s: deleted %lld ms after the stop was asked\n", c.name,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - stopping)
                                         .count()));
  EXPECT_TRUE(testchild::wait_until([&] { return lab.leases().find(lease) == std::string::npos; }, 10s))
      << lab.leases();
  EXPECT_EQ(lab.nat_rules().find(netns::kLanAddress), std::string::npos) << lab.nat_rules();
  ::close(sock);
}

INSTANTIATE_TEST_SUITE_P(Ways, PortMapRouter,
                         ::testing::Values(RouterCase{"NatPmp", true, true, "nat-pmp"},
                                           RouterCase{"UpnpWhenNoNatPmp", false, true, "upnp"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
