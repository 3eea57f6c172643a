// Two teammates' daemons, each on a LAN behind a NAT router of its own, the
// relay on the outside network (see nat_lab.hpp). They meet through the
// relay; where the NATs keep one mapping per socket, both ends punch through
// and the connection moves to the direct path, and where they map every
// destination anew it stays on the relay. Edits flow either way.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "answer_reading.hpp"
#include "atomic_file.hpp"
#include "daemon_test.hpp"
#include "nat_lab.hpp"

using namespace holvan;
using e2e::Teammate;
using natlab::Nat;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr auto kLimit = 60s;
// How long a relayed pair may take to go direct, where the NATs allow it.
constexpr auto kMoveLimit = 10s;

uint16_t port_of(const std::string& url) { return static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1))); }

long long ms_since(SteadyClock::time_point t) {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t).count());
}

class HolePunch : public e2e::DaemonTest, public ::testing::WithParamInterface<Nat> {
 protected:
  HolePunch() : DaemonTest(kLimit), lab_(dir_.path()) {}

  void SetUp() override {
    if (std::string why = natlab::missing(); !why.empty()) GTEST_SKIP() << why;
    if (std::string why = lab_.make_outside(); !why.empty()) GTEST_SKIP() << "network namespaces are unavailable: " << why;
    for (auto& lan : lans_)
      if (std::string why = lab_.add_lan(GetParam(), &lan); !why.empty())
        GTEST_SKIP() << "no NAT router can be made: " << why;
    relay_prefix_ = lab_.exec_in(lab_.outside());
    relay_host_ = "0.0.0.0";
    DaemonTest::SetUp();
    if (HasFatalFailure()) return;
    Teammate* both[] = {&ann_, &bo_};
    for (size_t i = 0; i < 2; ++i) {
      Teammate& t = *both[i];
      place(t);
      t.command_prefix = lab_.exec_in(lans_[i].host_ns);
      t.relay_url = "udp://" + std::string(natlab::Lab::outside_address) + ":" + std::to_string(port_of(relay_url_));
      bridges_.push_back(std::make_unique<netns::LoopbackBridge>(lans_[i].host_ns, port_of(vnt_url_)));
      ASSERT_NE(bridges_.back()->port(), 0) << "no loopback port for the service in " << lans_[i].host_ns;
      t.vnt_url = "http://127.0.0.1:" + std::to_string(bridges_.back()->port());
    }
  }
  void TearDown() override {
    if (HasFailure()) std::fprintf(stderr, "---- ann:\n%s\n---- bo:\n%s\n", logs_of(ann_).c_str(), logs_of(bo_).c_str());
    DaemonTest::TearDown();
  }

  fs::path app_file(const Teammate& t) const { return project_folder(t, project_) / "app.json"; }
  void set_size(Teammate& t, int size) {
    result(t, Json(JsonObject{{"field", Json("text.size")}, {"key", Json("title")}, {"op", Json("set")},
                              {"project", Json(project_)}, {"value", Json(size)}}));
  }
  bool shows(const Teammate& t, int size) const {
    const std::string want = "\"size\": " + std::to_string(size);
    return testchild::wait_until(
        [&] { return read_file(app_file(t)).value_or("").find(want) != std::string::npos; }, kLimit);
  }
  // How `t` last reached its teammate: "direct", "relay", or empty while not yet.
  std::string via(Teammate& t, uint64_t* rtt_ms = nullptr) {
    const Json status = result(t, Json(JsonObject{{"op", Json("status")}, {"project", Json(project_)}}));
    const Json* mates = status.get("teammates");
    if (!mates || !mates->is_array() || mates->as_array().empty()) return {};
    const Json* path = mates->as_array().front().get("path");
    if (!path || !path->is_object()) return {};
    if (rtt_ms) *rtt_ms = path->get("rtt_ms")->as_u64();
    return e2e::text_at(*path, "via");
  }

  natlab::Lab lab_;  // outlives the children and the bridges
  natlab::Lan lans_[2];
  std::vector<std::unique_ptr<netns::LoopbackBridge>> bridges_;
  Teammate ann_{"ann", "Ann"};
  Teammate bo_{"bo", "Bo"};
  std::string project_;
};

TEST_P(HolePunch, TeammatesMeetThroughTheRelayAndGoDirectWhereTheNatsAllow) {
  const bool punchable = GetParam() == Nat::endpoint_independent;
  ASSERT_NO_FATAL_FAILURE(sign_in(ann_));
  project_ = create_live_project(ann_, {&bo_},
                                 R"({"title":{"kind":"lab.photo","lane":"develop","schema":1,"state":{"text":{"size":12}},"assets":[]}})");
  ASSERT_FALSE(project_.empty());
  ASSERT_NO_FATAL_FAILURE(sign_in(bo_));
  const auto joined = SteadyClock::now();
  result(bo_, Json(JsonObject{{"from", Json(ann_.device)}, {"op", Json("join")}, {"project", Json(project_)}}));
  set_size(ann_, 14);
  ASSERT_TRUE(shows(bo_, 14));
  std::printf("[%s] first edit in %lld ms after the join\n", natlab::nat_name(GetParam()), ms_since(joined));

  // They met through the relay: nothing else gets past two NATs at first.
  ASSERT_TRUE(testchild::wait_until([&] { return !via(ann_).empty() && !via(bo_).empty(); }, kLimit));
  const auto met = SteadyClock::now();
  const std::string relayed = "came through the relay";
  EXPECT_TRUE(logs_of(ann_).find(relayed) != std::string::npos || logs_of(bo_).find(relayed) != std::string::npos)
      << "no connection came through the relay";

  if (punchable) {
    // Both ends punch through their NATs and the connection leaves the relay.
    ASSERT_TRUE(testchild::wait_until([&] { return via(ann_) == "direct" && via(bo_) == "direct"; }, kMoveLimit))
        << "still on the relay " << kMoveLimit.count() << " s after meeting";
    std::printf("[%s] relay to direct: both direct %lld ms after both had met (%lld ms after the join)\n",
                natlab::nat_name(GetParam()), ms_since(met), ms_since(joined));
  } else {
    // A NAT that maps each destination anew: the relay-observed ports are
    // of no use to the teammate, and the pair stays on the relay, quietly.
    const size_t ann_log = logs_of(ann_).size(), bo_log = logs_of(bo_).size();
    const auto until = met + kMoveLimit + 2s;
    bool left = false;
    while (!left && SteadyClock::now() < until) left = via(ann_) == "direct" || via(bo_) == "direct";
    EXPECT_FALSE(left) << "a path through a symmetric NAT cannot have opened";
    // The failed tries say nothing: a session's own lines (a teammate
    // online, the other side's connection) may still come.
    for (const auto& [who, before] : {std::pair{&ann_, ann_log}, std::pair{&bo_, bo_log}}) {
      const std::string added = logs_of(*who).substr(before);
      EXPECT_LE(std::count(added.begin(), added.end(), '\n'), 4) << who->name << " logged while on the relay:\n"
                                                                 << added;
      for (const char* word : {"error", "fail", "retrying", "lost", "refused"})
        EXPECT_EQ(added.find(word), std::string::npos) << who->name << " logged while on the relay:\n" << added;
    }
  }

  // Edits flow both ways on whatever path they are on, and "status" says which.
  set_size(bo_, 15);
  ASSERT_TRUE(shows(ann_, 15));
  set_size(ann_, 16);
  ASSERT_TRUE(shows(bo_, 16));
  for (Teammate* t : {&ann_, &bo_}) {
    uint64_t rtt = 0;
    EXPECT_EQ(via(*t, &rtt), punchable ? "direct" : "relay") << t->name;
    EXPECT_LT(rtt, 1000u) << t->name;  // every path of the lab is one machine's
    std::printf("[%s] %s: rtt_ms %llu\n", natlab::nat_name(GetParam()), t->name.c_str(),
                static_cast<unsigned long long>(rtt));
  }
}

INSTANTIATE_TEST_SUITE_P(Nat, HolePunch, ::testing::Values(Nat::endpoint_independent, Nat::symmetric),
                         [](const ::testing::TestParamInfo<Nat>& info) { return std::string(natlab::nat_name(info.param)); });

}  // namespace
