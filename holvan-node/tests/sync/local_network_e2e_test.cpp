// Two teammates' daemons on one network with nothing set up: no relay, only
// the local lookup. Each runs in a network namespace of its own, both joined
// to a bridge in a third, so that their announcements stay in the namespaces
// this test makes.
//
//   ann  10.79.0.2 --- bridge --- 10.79.0.3  bo
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>

#include "atomic_file.hpp"
#include "daemon_test.hpp"
#include "netns_helpers.hpp"

using namespace holvan;
using e2e::Teammate;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kLimit = 60s;
constexpr std::string_view kPrefix = "hvln-";

// A bridge namespace and two on it; removed when the test goes (and those of
// earlier runs whose process is gone, when it comes).
class Lan {
 public:
  std::string make(const fs::path& scratch) {
    auto found = netns::ip_program();
    if (!found) return "no ip program";
    ip_ = *found;
    scratch_ = scratch;
    clear_leftovers();
    const std::string base = std::string(kPrefix) + std::to_string(::getpid()) + "-";
    hub_ = base + "h";
    sides_ = {{base + "a", "10.79.0.2"}, {base + "b", "10.79.0.3"}};
    std::vector<std::vector<std::string>> steps;
    for (const std::string& ns : {hub_, sides_[0].first, sides_[1].first}) {
      steps.push_back({"netns", "add", ns});
      made_.push_back(ns);
      steps.push_back({"-n", ns, "link", "set", "lo", "up"});
    }
    steps.push_back({"-n", hub_, "link", "add", "br0", "type", "bridge"});
    steps.push_back({"-n", hub_, "link", "set", "br0", "up"});
    for (size_t i = 0; i < sides_.size(); ++i) {
      const std::string near = "p" + std::to_string(i);
      steps.push_back({"-n", hub_, "link", "add", near, "type", "veth", "peer", "name", "eth0", "netns",
                       sides_[i].first});
      steps.push_back({"-n", hub_, "link", "set", near, "master", "br0"});
      steps.push_back({"-n", hub_, "link", "set", near, "up"});
      steps.push_back({"-n", sides_[i].first, "addr", "add", sides_[i].second + "/24", "dev", "eth0"});
      steps.push_back({"-n", sides_[i].first, "link", "set", "eth0", "up"});
    }
    for (const auto& step : steps)
      if (std::string failed = netns::run_ip(ip_, step, scratch_); !failed.empty()) return failed;
    return {};
  }
  ~Lan() {
    for (const std::string& ns : made_) netns::run_ip(ip_, {"netns", "delete", ns}, scratch_);
  }
  std::vector<std::string> exec_in(size_t side) const { return {ip_, "netns", "exec", sides_.at(side).first}; }
  const std::string& ns(size_t side) const { return sides_.at(side).first; }
  // Moves a side's address to `to`: the old one goes, then the new one comes
  // (removing a primary address takes its subnet's others with it).
  std::string move_address(size_t side, const std::string& to) {
    auto& s = sides_.at(side);
    std::string failed = netns::run_ip(ip_, {"-n", s.first, "addr", "del", s.second + "/24", "dev", "eth0"}, scratch_);
    if (failed.empty()) failed = netns::run_ip(ip_, {"-n", s.first, "addr", "add", to + "/24", "dev", "eth0"}, scratch_);
    if (failed.empty()) s.second = to;
    return failed;
  }

 private:
  void clear_leftovers() {
    testchild::Child list(ip_, {"netns", "list"}, scratch_ / "netns.out", scratch_ / "netns.err");
    if (list.wait_exit(20s) != 0) return;
    std::istringstream lines(list.out());
    for (std::string line; std::getline(lines, line);) {
      const std::string name = line.substr(0, line.find(' '));
      if (!name.starts_with(kPrefix)) continue;
      const pid_t pid = static_cast<pid_t>(std::atol(name.c_str() + kPrefix.size()));
      if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) netns::run_ip(ip_, {"netns", "delete", name}, scratch_);
    }
  }
  std::string ip_;
  fs::path scratch_;
  std::string hub_;
  std::vector<std::pair<std::string, std::string>> sides_;
  std::vector<std::string> made_;
};

uint16_t port_of(const std::string& url) { return static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1))); }

class LocalNetwork : public e2e::DaemonTest {
 protected:
  LocalNetwork() : DaemonTest(kLimit) {}
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
    if (std::string why = lan_.make(dir_.path()); !why.empty()) GTEST_SKIP() << "ip netns is unavailable: " << why;
    DaemonTest::SetUp();
    if (HasFatalFailure()) return;
    extra_env_ = {"HOLVAN_LOCAL_LOOKUP=on"};
    Teammate* both[] = {&ann_, &bo_};
    for (size_t i = 0; i < 2; ++i) {
      Teammate& t = *both[i];
      place(t);
      t.command_prefix = lan_.exec_in(i);
      t.relay_unset = true;
      bridges_.push_back(std::make_unique<netns::LoopbackBridge>(lan_.ns(i), port_of(vnt_url_)));
      ASSERT_NE(bridges_.back()->port(), 0) << "no loopback port for the service in " << lan_.ns(i);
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
  bool shows(const Teammate& t, int size, std::chrono::milliseconds limit = kLimit) const {
    const std::string want = "\"size\": " + std::to_string(size);
    return testchild::wait_until(
        [&] { return read_file(app_file(t)).value_or("").find(want) != std::string::npos; }, limit);
  }

  Lan lan_;  // outlives the children and the bridges
  std::vector<std::unique_ptr<netns::LoopbackBridge>> bridges_;
  Teammate ann_{"ann", "Ann"};
  Teammate bo_{"bo", "Bo"};
  std::string project_;
};

TEST_F(LocalNetwork, TeammatesMeetAndSyncWithNothingSetUp) {
  ASSERT_NO_FATAL_FAILURE(sign_in(ann_));
  project_ = create_live_project(ann_, {&bo_},
                                 R"({"title":{"kind":"lab.photo","lane":"develop","schema":1,"state":{"text":{"size":12}},"assets":[]}})");
  ASSERT_FALSE(project_.empty());

  // The second daemon comes up; from its node's start to the first edit in.
  ASSERT_NO_FATAL_FAILURE(sign_in(bo_));
  const auto second_up = std::chrono::steady_clock::now();
  result(bo_, Json(JsonObject{{"from", Json(ann_.device)}, {"op", Json("join")}, {"project", Json(project_)}}));
  set_size(ann_, 14);
  ASSERT_TRUE(shows(bo_, 14));
  std::printf("met and synced %lld ms after the second daemon's node was up\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - second_up)
                      .count()));
  set_size(bo_, 15);
  ASSERT_TRUE(shows(ann_, 15));
  // "status" says how the daemon is found and how the teammate was reached.
  const Json status = result(bo_, Json(JsonObject{{"op", Json("status")}, {"project", Json(project_)}}));
  EXPECT_EQ(write_json(*status.get("reach")), R"({"local_lookup":true,"mapped_ports":[],"relays":[]})");
  const Json& mate = status.get("teammates")->as_array().at(0);
  ASSERT_TRUE(mate.get("path") && mate.get("path")->is_object()) << write_json(status);
  EXPECT_EQ(mate.get("path")->get("via")->as_string(), "direct");
  // Bo's computer gets another address: the edits go on, both ways.
  ASSERT_EQ(lan_.move_address(1, "10.79.0.4"), "");
  const auto moved = std::chrono::steady_clock::now();
  set_size(ann_, 16);
  // Bo's daemon hears the change from the kernel and sends at once from his
  // new address, so Ann's end of his connection moves there without waiting
  // for a keep-alive.
  ASSERT_TRUE(shows(bo_, 16, 3s)) << "the next edit did not arrive within 3 s of the move";
  std::printf("after the address moved, the next edit arrived in %lld ms\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - moved)
                      .count()));
  const auto back = std::chrono::steady_clock::now();
  // The connection Ann dialed to Bo's old address cannot follow him: Bo's
  // announcement that the address is gone closes it, well before its idle
  // time-out, and Ann dials him where he is now.
  set_size(bo_, 17);
  ASSERT_TRUE(shows(ann_, 17, 10s)) << "the edit back did not arrive within 10 s of the edit after the move";
  std::printf("and the edit back in %lld ms\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - back)
                      .count()));
  // Both sides keep what they learnt on the network for the next run.
  for (const Teammate* t : {&ann_, &bo_}) {
    const std::string other = (t == &ann_ ? bo_ : ann_).device;
    EXPECT_TRUE(testchild::wait_until(
        [&] { return read_file(t->home / "addresses.json").value_or("").find(other) != std::string::npos; }, kLimit))
        << t->name;
  }
}

}  // namespace
