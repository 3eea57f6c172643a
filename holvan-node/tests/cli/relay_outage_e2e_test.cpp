// Two daemons whose relay goes away: with several relays given, one down
// leaves the other; with the only relay killed, a direct connection keeps
// the edits flowing, and daemons restarted while it is still down meet again
// at the direct addresses they learnt before.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "atomic_file.hpp"
#include "daemon_test.hpp"

using namespace holvan;
using e2e::Teammate;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Calls, sign-in and a first session on a loaded sanitizer build.
constexpr auto kLimit = 60s;

class RelayOutage : public e2e::DaemonTest {
 protected:
  RelayOutage() : DaemonTest(kLimit) {}
  void SetUp() override {
    DaemonTest::SetUp();
    if (HasFatalFailure()) return;
    for (Teammate* t : {&ann_, &bo_}) place(*t);
  }

  fs::path app_file(const Teammate& t) const { return project_folder(t, project_) / "app.json"; }
  void set_size(Teammate& t, int size) {
    result(t, Json(JsonObject{{"field", Json("text.size")}, {"key", Json("title")}, {"op", Json("set")},
                              {"project", Json(project_)}, {"value", Json(size)}}));
  }
  bool shows(const Teammate& t, int size, std::chrono::milliseconds limit) const {
    const std::string want = "\"size\": " + std::to_string(size);
    return testchild::wait_until(
        [&] { return read_file(app_file(t)).value_or("").find(want) != std::string::npos; }, limit);
  }
  // Ann makes a live project with Bo, who joins it; Ann's first edit reaches Bo.
  void share() {
    ASSERT_NO_FATAL_FAILURE(sign_in(ann_));
    ASSERT_NO_FATAL_FAILURE(sign_in(bo_));
    project_ = create_live_project(ann_, {&bo_},
                                   R"({"title":{"kind":"lab.photo","lane":"develop","schema":1,"state":{"text":{"size":12}},"assets":[]}})");
    ASSERT_FALSE(project_.empty());
    const auto start = std::chrono::steady_clock::now();
    result(bo_, Json(JsonObject{{"from", Json(ann_.device)}, {"op", Json("join")}, {"project", Json(project_)}}));
    set_size(ann_, 14);
    ASSERT_TRUE(shows(bo_, 14, kLimit)) << logs_of(ann_) << "\n" << logs_of(bo_);
    met_after_ = std::chrono::steady_clock::now() - start;
  }
  // Edits one after another, each waited for at the other side; the longest wait.
  std::chrono::milliseconds edit_run(Teammate& from, const Teammate& to, int first, int count) {
    std::chrono::milliseconds longest{0};
    for (int size = first; size < first + count; ++size) {
      const auto sent = std::chrono::steady_clock::now();
      set_size(from, size);
      EXPECT_TRUE(shows(to, size, kLimit)) << size << "\n" << logs_of(ann_) << "\n" << logs_of(bo_);
      longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - sent));
      if (::testing::Test::HasFailure()) break;
    }
    return longest;
  }

  Teammate ann_{"ann", "Ann"};
  Teammate bo_{"bo", "Bo"};
  std::string project_;
  std::chrono::steady_clock::duration met_after_{};
};

// The first relay of the list is down (nothing answers at its address) and
// only the relay path works: the daemons meet through the second.
TEST_F(RelayOutage, OneOfTwoRelaysDownTeammatesMeetThroughTheOther) {
  extra_env_ = {"HOLVAN_TEST_BLOCK_DIRECT=1"};
  const std::string down = "udp://127.0.0.1:" + std::to_string(testchild::free_port());
  for (Teammate* t : {&ann_, &bo_}) t->relay_url = down + ", " + relay_url_;
  ASSERT_NO_FATAL_FAILURE(share());
  std::printf("met through the second relay %lld ms after the join\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(met_after_).count()));
  EXPECT_LT(edit_run(bo_, ann_, 20, 3), kLimit);
  // "status" names both relays, registered at the live one only, and the relayed path.
  const Json status = result(bo_, Json(JsonObject{{"op", Json("status")}, {"project", Json(project_)}}));
  EXPECT_EQ(write_json(*status.get("reach")),
            R"({"local_lookup":false,"mapped_ports":[],"relays":[{"registered":false,"url":")" + down +
                R"("},{"registered":true,"url":")" + relay_url_ + R"("}]})");
  const Json& mate = status.get("teammates")->as_array().at(0);
  ASSERT_TRUE(mate.get("path") && mate.get("path")->is_object()) << write_json(status);
  EXPECT_EQ(mate.get("path")->get("via")->as_string(), "relay");
  EXPECT_TRUE(mate.get("path")->get("rtt_ms")->is_u64());
}

// The relay killed mid-sync: the direct connection carries on. Both daemons
// then restart with it still down and meet again at the kept addresses.
TEST_F(RelayOutage, RelayKilledDirectPathsCarryOnAndSurviveRestarts) {
  ASSERT_NO_FATAL_FAILURE(share());
  for (const Teammate* t : {&ann_, &bo_}) ASSERT_TRUE(fs::exists(t->home / "addresses.json")) << t->name;
  const auto before = edit_run(ann_, bo_, 20, 3);
  ASSERT_NO_FATAL_FAILURE(kill_relay());
  const auto during = edit_run(ann_, bo_, 30, 20);
  std::printf("longest wait for an edit: %lld ms with the relay up, %lld ms after it was killed\n",
              static_cast<long long>(before.count()), static_cast<long long>(during.count()));
  ASSERT_FALSE(HasFailure());

  ASSERT_NO_FATAL_FAILURE(kill_and_start(ann_));
  ASSERT_NO_FATAL_FAILURE(kill_and_start(bo_));
  for (Teammate* t : {&ann_, &bo_}) ASSERT_TRUE(t->daemon->wait_err(" online as ", kLimit)) << t->daemon->err();
  const auto restarted = std::chrono::steady_clock::now();
  set_size(ann_, 60);
  ASSERT_TRUE(shows(bo_, 60, kLimit)) << logs_of(ann_) << "\n" << logs_of(bo_);
  std::printf("after both restarts with the relay down, the first edit arrived in %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - restarted)
                                         .count()));
  EXPECT_LT(edit_run(bo_, ann_, 70, 3), kLimit);
}

}  // namespace
