// Two daemons that meet only through the relay, and a relay that a person
// stops and starts again on its fixed port while they run: each daemon must
// find the other again on its own, with no restart.
#include <gtest/gtest.h>

#include <chrono>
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
// After the relay's return: a registration renewed within 10 s, a connection
// that may idle out (30 s) and a watcher pausing up to 30 s between tries,
// all on a loaded machine.
constexpr auto kAfterRestart = 180s;

class RelayRestart : public e2e::DaemonTest {
 protected:
  RelayRestart() : DaemonTest(kLimit) {}
  void SetUp() override {
    DaemonTest::SetUp();
    if (HasFatalFailure()) return;
    // Only the relay path works.
    extra_env_ = {"HOLVAN_TEST_BLOCK_DIRECT=1"};
    for (Teammate* t : {&ann_, &bo_}) place(*t);
  }

  fs::path app_file(const Teammate& t) const { return t.home / "projects" / project_.substr(0, 8) / "app.json"; }
  void set_size(Teammate& t, int size) {
    result(t, Json(JsonObject{{"field", Json("text.size")}, {"key", Json("title")}, {"op", Json("set")},
                              {"project", Json(project_)}, {"value", Json(size)}}));
  }
  bool shows(const Teammate& t, int size, std::chrono::seconds limit) const {
    const std::string want = "\"size\": " + std::to_string(size);
    return testchild::wait_until(
        [&] { return read_file(app_file(t)).value_or("").find(want) != std::string::npos; }, limit);
  }

  Teammate ann_{"ann", "Ann"};
  Teammate bo_{"bo", "Bo"};
  std::string project_;
};

TEST_F(RelayRestart, DaemonsFindEachOtherAgainWithoutARestart) {
  ASSERT_NO_FATAL_FAILURE(sign_in(ann_));
  ASSERT_NO_FATAL_FAILURE(sign_in(bo_));
  ASSERT_TRUE(ann_.daemon->wait_err("direct peer paths are blocked", kLimit)) << ann_.daemon->err();

  Json members = Json::array();
  members.push_back(Json(JsonObject{{"account", Json(bo_.account)}}));
  Json made = result(ann_, Json(JsonObject{{"members", members}, {"mode", Json("live")}, {"name", Json("Flyer")},
                                           {"op", Json("create-project")}}));
  ASSERT_NE(made.get("project"), nullptr);
  project_ = made.get("project")->as_string();
  ASSERT_TRUE(write_file_atomic(
      app_file(ann_),
      R"({"title":{"kind":"lab.photo","lane":"develop","schema":1,"state":{"text":{"size":12}},"assets":[]}})"));
  result(bo_, Json(JsonObject{{"from", Json(ann_.device)}, {"op", Json("join")}, {"project", Json(project_)}}));
  set_size(ann_, 14);
  ASSERT_TRUE(shows(bo_, 14, kLimit)) << bo_.daemon->err();

  ASSERT_NO_FATAL_FAILURE(restart_relay());

  set_size(ann_, 15);
  ASSERT_TRUE(shows(bo_, 15, kAfterRestart)) << ann_.daemon->err() << "\n" << bo_.daemon->err();
  set_size(bo_, 16);
  ASSERT_TRUE(shows(ann_, 16, kAfterRestart)) << ann_.daemon->err() << "\n" << bo_.daemon->err();
}

}  // namespace
