// A daemon behind a home router that maps ports (the real router program in
// network namespaces, see router_lab.hpp): it asks for its QUIC port at
// start, says so in "status" and deletes it at stop (the renewal is tested
// with the mapper alone, port_mapping_test.cpp). The relay is on the outside
// network.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "daemon_test.hpp"
#include "netns_helpers.hpp"
#include "router_lab.hpp"

using namespace holvan;
using e2e::Teammate;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kLimit = 60s;

uint16_t port_of(const std::string& url) { return static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1))); }

class PortMapDaemon : public e2e::DaemonTest {
 protected:
  PortMapDaemon() : DaemonTest(kLimit) {}
  // The router maps ports (or only masquerades).
  virtual bool router_maps() const { return true; }
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
    if (std::string why = lab_.make(dir_.path(), {true, true, router_maps()}); !why.empty())
      GTEST_SKIP() << "no router lab: " << why;
    relay_prefix_ = {"ip", "netns", "exec", lab_.outside()};
    if (auto ip = netns::ip_program()) relay_prefix_[0] = *ip;
    relay_host_ = netns::kOutsideAddress;
    DaemonTest::SetUp();
    if (HasFatalFailure()) return;
    extra_env_ = {"HOLVAN_PORT_MAPPING=on"};
    place(ann_);
    ann_.command_prefix = lab_.exec_in_lan();
    bridge_ = std::make_unique<netns::LoopbackBridge>(lab_.lan(), port_of(vnt_url_));
    ASSERT_NE(bridge_->port(), 0) << "no loopback port for the service in " << lab_.lan();
    ann_.vnt_url = "http://127.0.0.1:" + std::to_string(bridge_->port());
  }
  void TearDown() override {
    if (HasFailure())
      std::fprintf(stderr, "---- ann:\n%s\n---- router:\n%s\n", logs_of(ann_).c_str(), lab_.router_log().c_str());
    DaemonTest::TearDown();
  }
  Json reach() {
    const Json status = result(ann_, Json(JsonObject{{"op", Json("status")}, {"project", Json(project_)}}));
    return *status.get("reach");
  }

  netns::RouterLab lab_;  // outlives the children and the bridge
  std::unique_ptr<netns::LoopbackBridge> bridge_;
  Teammate ann_{"ann", "Ann"};
  std::string project_;
};

TEST_F(PortMapDaemon, TheRoutersMappingIsAskedShownAndDeletedAtStop) {
  ASSERT_NO_FATAL_FAILURE(sign_in(ann_));
  project_ = create_live_project(
      ann_, {}, R"({"title":{"kind":"lab.photo","lane":"develop","schema":1,"state":{"text":{"size":12}},"assets":[]}})");
  ASSERT_FALSE(project_.empty());

  // "status" names the mapping once the router granted it.
  ASSERT_TRUE(testchild::wait_until([&] { return !reach().get("mapped_ports")->as_array().empty(); }, kLimit))
      << write_json(reach());
  const Json mapped = reach().get("mapped_ports")->as_array().at(0);
  EXPECT_EQ(mapped.get("protocol")->as_string(), "nat-pmp");
  EXPECT_EQ(mapped.get("gateway")->as_string(), netns::kRouterLanAddress);
  const std::string external = mapped.get("external")->as_string();
  ASSERT_TRUE(external.starts_with(std::string(netns::kRouterOutsideAddress) + ":")) << external;
  const std::string ext_port = external.substr(external.rfind(':') + 1);
  EXPECT_TRUE(ann_.daemon->wait_err("port mapping: nat-pmp router 10.80.0.1 maps " + external, 10s))
      << ann_.daemon->err();
  // The router holds it for Ann's computer.
  const std::string lease = "UDP:" + ext_port + ":" + netns::kLanAddress + ":";
  EXPECT_NE(lab_.leases().find(lease), std::string::npos) << lab_.leases();
  // The lease asked is two hours.
  const auto now_ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count());
  EXPECT_GT(mapped.get("expires_ms")->as_u64(), now_ms + 3'600'000);
  EXPECT_TRUE(reach().get("relays")->as_array().at(0).get("registered")->as_bool() ||
              testchild::wait_until(
                  [&] { return reach().get("relays")->as_array().at(0).get("registered")->as_bool(); }, kLimit));

  // Stopped: by the time the daemon has exited, the router holds nothing for it.
  ann_.daemon->interrupt();
  ASSERT_EQ(ann_.daemon->wait_exit(kLimit), 0) << ann_.daemon->err();
  EXPECT_EQ(lab_.leases().find(lease), std::string::npos) << lab_.leases();
  EXPECT_EQ(lab_.nat_rules().find(netns::kLanAddress), std::string::npos) << lab_.nat_rules();
}

// A router that maps nothing: the daemon says so once, and runs on.
class PortMapDaemonNoRouter : public PortMapDaemon {
 protected:
  bool router_maps() const override { return false; }
};

TEST_F(PortMapDaemonNoRouter, NoMappingIsOneLineAndNoError) {
  ASSERT_NO_FATAL_FAILURE(sign_in(ann_));
  project_ = create_live_project(
      ann_, {}, R"({"title":{"kind":"lab.photo","lane":"develop","schema":1,"state":{"text":{"size":12}},"assets":[]}})");
  ASSERT_FALSE(project_.empty());
  const std::string line =
      "[holvand] port mapping: no router mapped a port (NAT-PMP: 10.80.0.1 does not answer; UPnP: no router answered "
      "the discovery); teammates outside this network reach it through a relay";
  ASSERT_TRUE(ann_.daemon->wait_err(line, kLimit)) << ann_.daemon->err();
  EXPECT_EQ(testchild::count_of(ann_.daemon->err(), "port mapping"), 1u) << ann_.daemon->err();
  EXPECT_TRUE(reach().get("mapped_ports")->as_array().empty());
  EXPECT_TRUE(testchild::wait_until(
      [&] { return reach().get("relays")->as_array().at(0).get("registered")->as_bool(); }, kLimit))
      << write_json(reach());
}

}  // namespace
