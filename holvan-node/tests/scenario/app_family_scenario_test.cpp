// Two teammates' daemons as real programs, each with an app of one family
// (the toy editor, a Sorel catalog, a Cadra window, an Imara window): Ann
// shares a live project with Bob, Bob joins it, an edit on each side reaches
// the other side's app, both change the same setting while Bob's daemon is
// down, the merge keeps a clash that "clashes" lists and "resolve" settles,
// and both apps end on the same value.
//
// Each scenario runs once more with one daemon killed (SIGKILL) and started
// again on its home after a step the seed picks (HOLVAN_SCENARIO_SEED repeats
// a run); it must still end with both apps equal and every version either
// daemon had acknowledged in both histories.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "daemon_test.hpp"
#include "node/project_folder.hpp"
#include "object_id.hpp"
#include "project.hpp"
#include "scenario/family_apps.hpp"
#include "scenario/seeded_restart.hpp"
#include "store.hpp"

using namespace holvan;
using namespace holvan::family_test;
using e2e::Teammate;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A sanitizer build on a loaded machine is slow: QUIC, sign-in polls, a
// join's passes and the app watchers' polls all fit.
constexpr auto kLimit = 60s;

// The steps after which a daemon may be killed.
enum Step : size_t { kShared, kJoined, kAnnEdited, kBobEdited, kReunited, kResolved, kSteps };
constexpr const char* kStepNames[] = {"shared", "joined", "Ann's edit", "Bob's edit", "both back online",
                                      "resolved"};

class AppFamilyScenario : public e2e::DaemonTest,
                          public ::testing::WithParamInterface<std::tuple<Family, bool>> {
 protected:
  AppFamilyScenario() : DaemonTest(kLimit) {}
  void SetUp() override {
    DaemonTest::SetUp();
    if (HasFatalFailure()) return;
    for (Teammate* t : {&ann_, &bob_}) place(*t);
    if (std::get<1>(GetParam())) {
      const e2e::SeededKill kill = e2e::pick_kill(e2e::scenario_seed(), kSteps, 2);
      kill_step_ = kill.step;
      victim_ = kill.victim == 0 ? &ann_ : &bob_;
      std::printf("[   kill   ] %s after step \"%s\"\n", victim_->name.c_str(), kStepNames[kill.step]);
      std::fflush(stdout);
    }
  }
  void TearDown() override {
    if (HasFailure())
      for (const Teammate* t : {&ann_, &bob_}) std::cerr << "---- " << t->name << "'s logs\n" << logs_of(*t) << "\n";
    DaemonTest::TearDown();
  }

  const Family& family() const { return std::get<0>(GetParam()); }
  std::unique_ptr<App> make_app(Teammate& t, bool owner) {
    AppPlace place{dir_.path() / (t.account + "-app"), [this, &t] { return project_folder(t, project_); },
                   [this, &t](const Json& request) { result(t, request); }, [this] { return project_; }};
    return family().make(place, owner);
  }

  std::string head(const Teammate& t) const { return head_of(t, project_); }
  bool heads_agree() const {
    return testchild::wait_until([&] { return !head(ann_).empty() && head(ann_) == head(bob_); }, kLimit);
  }
  // Notes both heads, once they agree, as versions the daemons acknowledged.
  void acknowledge_heads() {
    ASSERT_TRUE(heads_agree()) << "Ann " << head(ann_) << ", Bob " << head(bob_);
    acknowledged_.insert(head(ann_));
  }
  // Waits until both apps show `value`.
  void expect_both_show(int value) {
    EXPECT_TRUE(testchild::wait_until(
        [&] { return ann_app_->value() == std::optional(value) && bob_app_->value() == std::optional(value); },
        kLimit))
        << "Ann's app " << testing::PrintToString(ann_app_->value()) << ", Bob's "
        << testing::PrintToString(bob_app_->value()) << ", wanted " << value;
  }
  Json clashes(Teammate& t) { return result(t, Json(JsonObject{{"op", Json("clashes")}, {"project", Json(project_)}})); }

  // The kill the seed chose, when it comes after `step`.
  void after(Step step) {
    if (!victim_ || kill_step_ != step) return;
    kill_and_start(*victim_);
    ASSERT_TRUE(victim_->daemon->wait_err(" online as ", kLimit)) << victim_->daemon->err();
  }

  // The history of the teammate's head, read from its store once its daemon is stopped.
  std::set<std::string> history_after_stop(Teammate& t) {
    t.daemon->interrupt();
    EXPECT_EQ(t.daemon->wait_exit(20s), 0) << t.daemon->err();
    std::set<std::string> out;
    auto id = parse_object_id(head(t));
    auto store = open_object_store(project_folder(t, project_) / kProjectDatabaseFile);
    EXPECT_TRUE(id && store) << head(t);
    if (!id || !store) return out;
    auto history = version_history(**store, {*id});
    EXPECT_TRUE(history) << history.error().joined();
    if (history)
      for (const LoadedVersion& v : *history) out.insert(v.id.hex());
    return out;
  }

  Teammate ann_{"ann", "Ann"};
  Teammate bob_{"bob", "Bob"};
  std::string project_;
  // The apps outlive both daemons, which TearDown stops.
  std::unique_ptr<App> ann_app_, bob_app_;
  std::set<std::string> acknowledged_;
  Teammate* victim_ = nullptr;
  size_t kill_step_ = kSteps;
};

TEST_P(AppFamilyScenario, ShareJoinEditClashResolve) {
  sign_in(ann_);
  if (HasFatalFailure()) return;
  sign_in(bob_);
  if (HasFatalFailure()) return;
  ann_app_ = make_app(ann_, true);
  bob_app_ = make_app(bob_, false);
  if (HasFatalFailure()) return;

  // Ann shares a live project bound to her app, and Bob joins it with his.
  const Json binding = ann_app_->binding();
  if (binding.is_null()) {
    project_ = create_live_project(ann_, {&bob_}, ToyApp::kFirstState);
    ASSERT_FALSE(project_.empty());
    ann_app_->edit(1, true);
  } else {
    Json members = Json::array();
    members.push_back(Json(JsonObject{{"account", Json(bob_.account)}, {"role", Json("editor")}}));
    const Json made = result(ann_, Json(JsonObject{{"app", binding}, {"members", members}, {"mode", Json("live")},
                                                   {"name", Json("Poster")}, {"op", Json("create-project")}}));
    ASSERT_TRUE(made.get("project") && made.get("project")->is_string()) << write_json(made);
    project_ = made.get("project")->as_string();
  }
  ASSERT_TRUE(testchild::wait_until([&] { return !head(ann_).empty(); }, kLimit)) << logs_of(ann_);
  acknowledged_.insert(head(ann_));
  after(kShared);
  if (HasFatalFailure()) return;

  Json join(JsonObject{{"from", Json(ann_.device)}, {"op", Json("join")}, {"project", Json(project_)}});
  if (const Json b = bob_app_->binding(); !b.is_null()) join["app"] = b;
  result(bob_, join);
  after(kJoined);
  if (HasFatalFailure()) return;
  acknowledge_heads();
  if (HasFatalFailure()) return;

  // An edit on each side reaches the other side's app.
  const struct {
    App* app;
    int value;
    Step step;
  } edits[] = {{ann_app_.get(), 2, kAnnEdited}, {bob_app_.get(), 3, kBobEdited}};
  for (const auto& e : edits) {
    SCOPED_TRACE(kStepNames[e.step]);
    e.app->edit(e.value, true);
    after(e.step);
    if (HasFatalFailure()) return;
    expect_both_show(e.value);
    acknowledge_heads();
    if (HasFatalFailure()) return;
  }

  // Both change the setting while Bob's daemon is down.
  const std::string agreed = head(ann_);
  bob_.daemon->interrupt();
  ASSERT_EQ(bob_.daemon->wait_exit(20s), 0) << bob_.daemon->err();
  bob_.earlier_logs += bob_.daemon->err();
  ann_app_->edit(4, true);
  ASSERT_TRUE(testchild::wait_until([&] { return head(ann_) != agreed; }, kLimit)) << logs_of(ann_);
  acknowledged_.insert(head(ann_));
  bob_app_->edit(5, false);
  start(bob_);
  ASSERT_TRUE(bob_.daemon->wait_err(" online as ", kLimit)) << bob_.daemon->err();
  after(kReunited);
  if (HasFatalFailure()) return;

  // The merge keeps the clash: both list it, with both values.
  ASSERT_TRUE(heads_agree()) << "Ann " << head(ann_) << ", Bob " << head(bob_);
  const Json listed = clashes(ann_);
  ASSERT_TRUE(listed.is_array() && listed.as_array().size() == 1) << write_json(listed);
  EXPECT_EQ(write_json(clashes(bob_)), write_json(listed));
  const Json& clash = listed.as_array().front();
  // The row of the setting both changed, with Ann's value and Bob's on its two sides.
  std::optional<int> side_b;
  for (const Json& row : clash.get("settings")->as_array()) {
    const auto a = ann_app_->of_setting(row.get("a")), b = ann_app_->of_setting(row.get("b"));
    if ((a == 4 && b == 5) || (a == 5 && b == 4)) side_b = b;
  }
  ASSERT_TRUE(side_b) << write_json(clash);
  acknowledged_.insert(head(ann_));
  EXPECT_TRUE(testchild::wait_until([&] { return ann_app_->value() && ann_app_->value() == bob_app_->value(); },
                                    kLimit))
      << "both apps show the merge";

  // Resolving takes side "b" on Ann's device; both apps end on that value.
  const Json settled = result(ann_, Json(JsonObject{{"clash", *clash.get("clash")}, {"op", Json("resolve")},
                                                    {"pick", Json("b")}, {"project", Json(project_)}}));
  ASSERT_TRUE(settled.get("version")) << write_json(settled);
  acknowledged_.insert(settled.get("version")->as_string());
  after(kResolved);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(testchild::wait_until([&] { return head(bob_) == settled.get("version")->as_string(); }, kLimit))
      << "Bob " << head(bob_) << ", settled " << write_json(settled);
  ASSERT_TRUE(heads_agree());
  EXPECT_EQ(write_json(clashes(ann_)), "[]");
  EXPECT_EQ(write_json(clashes(bob_)), "[]");
  ASSERT_TRUE(testchild::wait_until(
      [&] { return ann_app_->value() && ann_app_->value() == bob_app_->value(); }, kLimit))
      << "Ann's app " << testing::PrintToString(ann_app_->value()) << ", Bob's "
      << testing::PrintToString(bob_app_->value());
  EXPECT_EQ(ann_app_->value(), side_b);

  // No version either daemon acknowledged is lost on either side.
  for (Teammate* t : {&ann_, &bob_}) {
    const std::set<std::string> history = history_after_stop(*t);
    for (const std::string& v : acknowledged_)
      EXPECT_TRUE(std::any_of(history.begin(), history.end(), [&](const std::string& h) { return h.starts_with(v); }))
          << t->name << " lacks " << v;
  }
}

INSTANTIATE_TEST_SUITE_P(Families, AppFamilyScenario,
                         ::testing::Combine(::testing::ValuesIn(kFamilies), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "WithARestart" : "");
                         });

}  // namespace
