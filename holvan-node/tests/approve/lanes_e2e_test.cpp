// Members limited to lanes, with real daemons through the relay: Ann owns
// an approval project, Bo may change the "color" lane and Cy the "layout"
// lane. Bo's edit of a layout item is refused by his own daemon, nothing of
// it reaches anyone, and his next edit in his own lane reaches Ann, is
// approved and reaches Cy. The figures of the span (log lines, ref entries,
// CPU of each daemon) are printed; HOLVAN_LANE_PROBE_WATCH_S=30 watches that
// many seconds after the refused edit before going on, for measuring by hand.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "answer_reading.hpp"
#include "approve_fixture.hpp"
#include "atomic_file.hpp"
#include "daemon_test.hpp"
#include "node/project_folder.hpp"

using namespace holvan;
using namespace holvan::e2e;
using e2e::Teammate;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kLimit = 60s;

constexpr std::string_view kItems =
    R"({"color-1":{"kind":"lab.photo","lane":"color","schema":1,"state":{"text":{"size":10}},"assets":[]},)"
    R"("layout-1":{"kind":"lab.photo","lane":"layout","schema":1,"state":{"text":{"size":10}},"assets":[]}})";

// utime + stime of a process, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

size_t count_of(const std::string& text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class LanesEndToEnd : public e2e::DaemonTest {
 protected:
  LanesEndToEnd() : DaemonTest(kLimit) {}
  void SetUp() override {
    DaemonTest::SetUp();
    if (HasFatalFailure()) return;
    for (Teammate* t : {&ann_, &bo_, &cy_}) place(*t);
  }

  Json request(std::string_view op, JsonObject fields = {}) {
    fields.insert_or_assign("op", Json(std::string(op)));
    fields.insert_or_assign("project", Json(project_));
    return Json(std::move(fields));
  }
  Json set_request(std::string_view key, int size) {
    return request("set", {{"field", Json("text.size")}, {"key", Json(std::string(key))}, {"value", Json(size)}});
  }
  fs::path items_of(const Teammate& t) const { return project_folder(t, project_) / "app.json"; }
  bool window_shows(const Teammate& t, std::string_view key, int size) const {
    return testchild::wait_until([&] { return size_in(items_of(t), key) == std::to_string(size); }, kLimit);
  }
  size_t refs_of(const Teammate& t) const {
    std::ifstream in(project_folder(t, project_) / "refs.json");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return count_of(text, "\"") / 2;
  }
  std::string logs() const {
    return "--- ann:\n" + ann_.daemon->err() + "\n--- bo:\n" + bo_.daemon->err() + "\n--- cy:\n" + cy_.daemon->err();
  }
  std::string pending_version_at_ann() {
    const Json pending = result(ann_, request("pending"));
    const Json* entries = pending.get("pending");
    if (!entries || !entries->is_array()) return "";
    for (const Json& entry : entries->as_array())
      if (text_at(entry, "account") == "bo") return text_at(entry, "version");
    return "";
  }

  // Ann's approval project "Poster", Bo and Cy joined, each window on main's first version.
  void make_poster() {
    for (Teammate* t : {&ann_, &bo_, &cy_}) ASSERT_NO_FATAL_FAILURE(sign_in(*t));
    Json members = Json::array();
    for (auto [account, lane] : {std::pair{"bo", "color"}, std::pair{"cy", "layout"}}) {
      Json lanes = Json::array();
      lanes.push_back(Json(lane));
      members.push_back(Json(JsonObject{{"account", Json(account)}, {"lanes", lanes}, {"role", Json("editor")}}));
    }
    const Json made = result(ann_, Json(JsonObject{{"members", members},
                                                   {"mode", Json("approve")},
                                                   {"name", Json("Poster")},
                                                   {"op", Json("create-project")}}));
    project_ = text_at(made, "project");
    ASSERT_FALSE(project_.empty()) << write_json(made);
    ASSERT_TRUE(write_file_atomic(items_of(ann_), std::string(kItems)));
    result(ann_, set_request("color-1", 14));
    for (Teammate* t : {&bo_, &cy_}) {
      result(*t, Json(JsonObject{{"from", Json(ann_.device)}, {"op", Json("join")}, {"project", Json(project_)}}));
      ASSERT_TRUE(window_shows(*t, "color-1", 14)) << logs();
    }
  }

  Teammate ann_{"ann", "Ann"};
  Teammate bo_{"bo", "Bo"};
  Teammate cy_{"cy", "Cy"};
  std::string project_;
};

TEST_F(LanesEndToEnd, AnEditOutsideTheLanesStaysWithItsEditorAndTheNextOneArrives) {
  ASSERT_NO_FATAL_FAILURE(make_poster());

  // Counted once every refs.json has caught up with the joins' updates.
  ASSERT_TRUE(testchild::wait_until([&] { return refs_of(ann_) == refs_of(bo_) && refs_of(bo_) == refs_of(cy_); },
                                    kLimit))
      << logs();
  const auto started = std::chrono::steady_clock::now();
  const double cpu_before[] = {cpu_seconds(ann_.daemon->pid()), cpu_seconds(bo_.daemon->pid()),
                               cpu_seconds(cy_.daemon->pid())};
  const size_t refs_before[] = {refs_of(ann_), refs_of(bo_), refs_of(cy_)};

  // The probe: refused where it is made, the window as it was.
  const std::string refused = refusal(bo_, set_request("layout-1", 99));
  EXPECT_EQ(refused.rfind("Bo may not change the layout lane (version ", 0), 0u) << refused;
  EXPECT_EQ(size_in(items_of(bo_), "layout-1"), "10");
  EXPECT_EQ(refs_of(bo_), refs_before[1]) << "nothing signed";
  if (const char* watch = std::getenv("HOLVAN_LANE_PROBE_WATCH_S"))
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(watch)));  // a measuring run only
  const double probe_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double cpu_probe[] = {cpu_seconds(ann_.daemon->pid()) - cpu_before[0],
                              cpu_seconds(bo_.daemon->pid()) - cpu_before[1],
                              cpu_seconds(cy_.daemon->pid()) - cpu_before[2]};
  const size_t refs_probe[] = {refs_of(ann_), refs_of(bo_), refs_of(cy_)};

  // His next edit, in his lane, reaches Ann; she approves it, and Cy's window takes it.
  result(bo_, set_request("color-1", 30));
  const std::string mine = text_at(object_at(object_at(result(bo_, request("status")), "review"), "mine"), "version");
  ASSERT_EQ(mine.size(), 64u) << logs();
  ASSERT_TRUE(testchild::wait_until([&] { return pending_version_at_ann() == mine; }, kLimit)) << logs();
  result(ann_, request("approve", {{"member", Json("bo")}}));
  ASSERT_TRUE(window_shows(cy_, "color-1", 30)) << logs();
  ASSERT_TRUE(window_shows(bo_, "color-1", 30)) << logs();
  ASSERT_TRUE(testchild::wait_until([&] { return refs_of(ann_) == refs_of(bo_) && refs_of(bo_) == refs_of(cy_); },
                                    kLimit))
      << logs();
  const double total_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  size_t refused_lines = 0;
  for (const Teammate* t : {&ann_, &bo_, &cy_}) refused_lines += count_of(t->daemon->err(), " refused: ");
  EXPECT_EQ(refused_lines, 0u) << logs();
  // His branch, main's approval and the branch following main: a handful, never a stream.
  EXPECT_LE(refs_of(ann_) - refs_before[0], 6u) << logs();
  EXPECT_EQ(size_in(items_of(cy_), "layout-1"), "10");

  std::printf("lane probe: %.1f s after the refused edit: ref entries +%zu/+%zu/+%zu (ann/bo/cy), "
              "CPU %.2f/%.2f/%.2f s; whole span %.1f s: ref entries +%zu each, refused lines %zu\n",
              probe_s, refs_probe[0] - refs_before[0], refs_probe[1] - refs_before[1], refs_probe[2] - refs_before[2],
              cpu_probe[0], cpu_probe[1], cpu_probe[2], total_s, refs_of(ann_) - refs_before[0], refused_lines);
}

// A hostile member's update: Bo's branch moved onto a version that changes a
// layout item, made and signed with his key outside his daemon, which then
// starts again and sends it on. Every daemon refuses it with one log line,
// signs nothing in answer, and his next edit in his own lane still reaches
// Ann, is approved and reaches Cy.
TEST_F(LanesEndToEnd, AHostileUpdateOutsideTheLanesIsRefusedOnceEverywhereAndCutsNobodyOff) {
  ASSERT_NO_FATAL_FAILURE(make_poster());
  result(bo_, set_request("color-1", 20));
  const std::string first = text_at(object_at(object_at(result(bo_, request("status")), "review"), "mine"), "version");
  ASSERT_TRUE(testchild::wait_until([&] { return pending_version_at_ann() == first; }, kLimit)) << logs();
  bo_.daemon->interrupt();
  ASSERT_EQ(bo_.daemon->wait_exit(20s), 0) << bo_.daemon->err();
  bo_.earlier_logs += bo_.daemon->err();

  std::string crafted;
  {
    auto hub = load_projects(bo_.home);
    ASSERT_TRUE(hub) << hub.error().long_form();
    auto project = find_project(**hub, project_);
    ASSERT_TRUE(project) << project.error().long_form();
    const std::optional<RefEntry> branch = nodetest::ref_entry(**project, "branch/bo");
    ASSERT_TRUE(branch);
    const ObjectId base = *parse_object_id(branch->update.version);
    const Item layout{"lab.photo", "layout", 1, Json(JsonObject{{"text", Json(JsonObject{{"size", Json(77)}})}}), {}};
    const ObjectId v = nodetest::commit_items(**project, **hub, {base}, {{"layout-1", layout}});
    nodetest::sign_ref_at(**project, **hub, "branch/bo", v, branch);
    crafted = v.short_hex();
  }

  const double cpu_before[] = {cpu_seconds(ann_.daemon->pid()), cpu_seconds(cy_.daemon->pid())};
  const size_t refs_before[] = {refs_of(ann_), refs_of(cy_)};
  const auto started = std::chrono::steady_clock::now();
  start(bo_);
  ASSERT_TRUE(bo_.daemon->wait_err(" online as ", kLimit)) << bo_.daemon->err();
  const std::string refusal = "branch/bo refused: Bo may not change the layout lane (version " + crafted;
  for (Teammate* t : {&ann_, &cy_}) ASSERT_TRUE(t->daemon->wait_err(refusal, kLimit)) << t->name << "\n" << logs();
  if (const char* watch = std::getenv("HOLVAN_LANE_PROBE_WATCH_S"))
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(watch)));  // a measuring run only
  const double probe_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double cpu_probe[] = {cpu_seconds(ann_.daemon->pid()) - cpu_before[0],
                              cpu_seconds(cy_.daemon->pid()) - cpu_before[1], cpu_seconds(bo_.daemon->pid())};
  const size_t refs_probe[] = {refs_of(ann_) - refs_before[0], refs_of(cy_) - refs_before[1]};

  result(bo_, set_request("color-1", 31));
  const std::string mine = text_at(object_at(object_at(result(bo_, request("status")), "review"), "mine"), "version");
  ASSERT_EQ(mine.size(), 64u) << logs();
  ASSERT_TRUE(testchild::wait_until([&] { return pending_version_at_ann() == mine; }, kLimit)) << logs();
  result(ann_, request("approve", {{"member", Json("bo")}}));
  ASSERT_TRUE(window_shows(cy_, "color-1", 31)) << logs();
  ASSERT_TRUE(testchild::wait_until([&] { return refs_of(ann_) == refs_of(bo_) && refs_of(bo_) == refs_of(cy_); },
                                    kLimit))
      << logs();
  for (const Teammate* t : {&ann_, &cy_}) {
    EXPECT_EQ(count_of(t->daemon->err(), refusal), 1u) << t->name << "\n" << logs();
    EXPECT_EQ(count_of(t->daemon->err(), " refused: "), 1u) << t->name << "\n" << logs();
    EXPECT_EQ(size_in(items_of(*t), "layout-1"), "10") << t->name;
  }
  EXPECT_LE(count_of(logs_of(bo_), " refused: "), 1u) << logs_of(bo_);
  // The crafted update, Bo's branch moved back, his edit, main's approval and
  // the branches following it: a handful, never a stream.
  EXPECT_LE(refs_of(ann_) - refs_before[0], 8u) << logs();

  std::printf("hostile lane probe: %.1f s after Bo's daemon started again with the crafted update: refusal lines "
              "%zu/%zu/%zu (ann/cy/bo), ref entries +%zu/+%zu (ann/cy), CPU %.2f/%.2f/%.2f s (ann/cy/bo); "
              "whole span: ref entries +%zu (ann)\n",
              probe_s, count_of(ann_.daemon->err(), " refused: "), count_of(cy_.daemon->err(), " refused: "),
              count_of(bo_.daemon->err(), " refused: "), refs_probe[0], refs_probe[1], cpu_probe[0], cpu_probe[1],
              cpu_probe[2], refs_of(ann_) - refs_before[0]);
}

}  // namespace
