// Two teammates' daemons as real programs, each killed (SIGKILL) and started
// again in turn: Bob must hold Ann's newest head soon after the daemon that
// was killed answers again. A restart is noticed through the new daemon's
// watch request, not through the dead connection's idle time-out.
//
// HOLVAN_RESTART_ROUNDS sets the number of kills (default 4, alternating
// sides); each round's catch-up time is printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "atomic_file.hpp"
#include "daemon_test.hpp"
#include "sync/watcher.hpp"

using namespace holvan;
using e2e::Teammate;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kLimit = 60s;

int rounds_from_env() {
  const char* text = std::getenv("HOLVAN_RESTART_ROUNDS");
  const int n = text ? std::atoi(text) : 0;
  return n > 0 ? n : 4;
}

// The lines of `log` that hold every one of `parts`.
size_t lines_with(const std::string& log, const std::vector<std::string>& parts) {
  size_t n = 0, at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string_view line(log.data() + at, end - at);
    bool all = true;
    for (const auto& p : parts) all = all && line.find(p) != std::string_view::npos;
    n += all ? 1 : 0;
    at = end + 1;
  }
  return n;
}

class RestartEndToEnd : public e2e::DaemonTest {
 protected:
  RestartEndToEnd() : DaemonTest(kLimit) {}
  void SetUp() override {
    DaemonTest::SetUp();
    for (Teammate* t : {&ann_, &bob_}) place(*t);
  }

  std::string head_of(const Teammate& t) const { return DaemonTest::head_of(t, project_); }
  void set_size(Teammate& t, int size) {
    result(t, Json(JsonObject{{"field", Json("size")}, {"key", Json("title")}, {"op", Json("set")},
                              {"project", Json(project_)}, {"value", Json(size)}}));
  }

  Teammate ann_{"ann", "Ann"};
  Teammate bob_{"bob", "Bob"};
  std::string project_;
};

TEST_F(RestartEndToEnd, EachRestartIsNoticedAtOnce) {
  sign_in(ann_);
  sign_in(bob_);
  project_ = create_live_project(
      ann_, {&bob_}, R"({"title":{"kind":"lab.photo","lane":"develop","schema":1,"state":{"size":12},"assets":[]}})");
  ASSERT_FALSE(project_.empty());
  result(bob_, Json(JsonObject{{"from", Json(ann_.device)}, {"op", Json("join")}, {"project", Json(project_)}}));
  set_size(ann_, 13);
  ASSERT_TRUE(testchild::wait_until([&] { return !head_of(ann_).empty() && head_of(bob_) == head_of(ann_); }, kLimit))
      << logs_of(bob_);
  // Both watch sessions are up, so each side has heard the other's boot.
  ASSERT_TRUE(bob_.daemon->wait_err(R"("name":"Ann","online":true)", kLimit)) << logs_of(bob_);
  ASSERT_TRUE(ann_.daemon->wait_err(R"("name":"Bob","online":true)", kLimit)) << logs_of(ann_);

  const int rounds = rounds_from_env();
  std::vector<double> times_ms;
  for (int round = 0; round < rounds; ++round) {
    Teammate& killed = round % 2 == 0 ? ann_ : bob_;
    SCOPED_TRACE("round " + std::to_string(round) + ", " + killed.name + " killed");
    kill_and_start(killed);
    ASSERT_TRUE(killed.daemon->wait_err(" online as ", kLimit)) << killed.daemon->err();
    const auto answering = std::chrono::steady_clock::now();
    set_size(ann_, 100 + round);
    const std::string want = head_of(ann_);
    ASSERT_TRUE(testchild::wait_until([&] { return head_of(bob_) == want; }, kLimit))
        << logs_of(bob_) << "\n" << logs_of(ann_);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - answering).count();
    times_ms.push_back(ms);
    std::cout << "[ catch-up ] round " << round << ", " << killed.name << " killed: " << ms << " ms" << std::endl;
  }

  // Each restart woke the teammate's watcher once (not the idle time-out of
  // the dead connection), and each notice started its pauses again at 1 s.
  for (Teammate* killed : {&ann_, &bob_}) {
    const Teammate& other = killed == &ann_ ? bob_ : ann_;
    const size_t kills = size_t(killed == &ann_ ? (rounds + 1) / 2 : rounds / 2);
    const std::vector<std::string> noticed{killed->device.substr(0, 8) + " on ", std::string(kTeammateRestarted)};
    EXPECT_TRUE(testchild::wait_until([&] { return lines_with(logs_of(other), noticed) >= kills; }, kLimit));
    EXPECT_EQ(lines_with(logs_of(other), noticed), kills) << logs_of(other);
    EXPECT_EQ(lines_with(logs_of(other), {noticed[0], noticed[1], "; retrying in 1 s"}), kills) << logs_of(other);
  }
  std::sort(times_ms.begin(), times_ms.end());
  std::cout << "[ catch-up ] " << times_ms.size() << " rounds: min " << times_ms.front() << " ms, median "
            << times_ms[times_ms.size() / 2] << " ms, max " << times_ms.back() << " ms\n";
}

}  // namespace
