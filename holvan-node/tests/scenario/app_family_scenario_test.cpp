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
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "apps/cadra/fake_cadra_process.hpp"
#include "apps/imara/fake_imara_process.hpp"
#include "apps/sorel/fake_sorel_process.hpp"
#include "atomic_file.hpp"
#include "connector_helpers/connector_helpers.hpp"
#include "daemon_test.hpp"
#include "node/project_folder.hpp"
#include "object_id.hpp"
#include "project.hpp"
#include "scenario/seeded_restart.hpp"
#include "store.hpp"

using namespace holvan;
using e2e::Teammate;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A sanitizer build on a loaded machine is slow: QUIC, sign-in polls, a
// join's passes and the app watchers' polls all fit.
constexpr auto kLimit = 60s;

std::optional<int> whole(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_u64()) return int(v->as_u64());
  if (v->is_i64()) return int(v->as_i64());
  if (v->is_f64()) return int(std::lround(v->as_f64()));
  return std::nullopt;
}
std::optional<int> tenths(const Json* v) {
  if (!v || !v->is_number()) return std::nullopt;
  const double d = v->is_f64() ? v->as_f64() : v->is_u64() ? double(v->as_u64()) : double(v->as_i64());
  return int(std::lround(d * 10));
}

// One teammate's app as its user meets it. Values are small whole numbers;
// each family turns them into a setting of its own.
class App {
 public:
  virtual ~App() = default;
  // What a project bound to this app gives as its "app"; null for the toy editor.
  virtual Json binding() const { return Json(); }
  // The user's change of the setting the scenario is about. `daemon_up`
  // tells whether the teammate's daemon runs now.
  virtual void edit(int value, bool daemon_up) = 0;
  // The value the app shows, none while it shows none.
  virtual std::optional<int> value() const = 0;
  // A value of the setting as a clash lists it.
  virtual std::optional<int> of_setting(const Json* v) const { return whole(v); }
};

// What an app is given to reach its teammate's daemon and project.
struct AppPlace {
  fs::path dir;                                      // the app's own folder
  std::function<fs::path()> project_folder;          // once the project exists
  std::function<void(const Json& request)> call;     // a call to the daemon that must succeed
  std::function<std::string()> project;              // the project's id
};

// The toy editor: the "title" item's text size in app.json, set through the
// daemon's "set" while it runs and written into app.json by the user while it does not.
class ToyApp : public App {
 public:
  explicit ToyApp(AppPlace place) : place_(std::move(place)) {}
  static constexpr const char* kFirstState =
      R"({"title":{"kind":"lab.photo","lane":"develop","schema":1,"state":{"size":12},"assets":[]}})";

  void edit(int value, bool daemon_up) override {
    if (daemon_up) {
      place_.call(Json(JsonObject{{"field", Json("size")}, {"key", Json("title")}, {"op", Json("set")},
                                  {"project", Json(place_.project())}, {"value", Json(value)}}));
      return;
    }
    auto state = parse_json(read_file(file()).value_or(""));
    ASSERT_TRUE(state && json_pointer(*state, "/title/state")) << file();
    (*state)["title"]["state"]["size"] = value;
    ASSERT_TRUE(write_file_atomic(file(), write_json(*state)));
  }
  std::optional<int> value() const override {
    auto state = parse_json(read_file(file()).value_or(""));
    return state ? whole(json_pointer(*state, "/title/state/size")) : std::nullopt;
  }

 private:
  fs::path file() const { return place_.project_folder() / "app.json"; }
  AppPlace place_;
};

// A Sorel catalog with one photo, the same file on both sides: its rating.
class SorelApp : public App {
 public:
  explicit SorelApp(const AppPlace& place) {
    fs::create_directories(place.dir);
    catalog_ = std::make_unique<sorel_test::FakeSorelApp>(place.dir);
    catalog_->ask(R"({"op":"add","content_hash":")" + std::string(64, 'a') +
                  R"(","file_name":"a.raw","captured":"2024-05-01T10:00:00"})");
  }
  Json binding() const override {
    return Json(JsonObject{{"kind", Json("sorel-control")}, {"port", Json(uint64_t(catalog_->control_port()))}});
  }
  void edit(int value, bool) override {
    catalog_->ask(write_json(Json(JsonObject{{"id", Json(1)}, {"op", Json("edit")}, {"rating", Json(value)}})));
  }
  std::optional<int> value() const override {
    const Json answer = catalog_->ask(R"({"op":"photo","id":1})");
    return whole(json_pointer(answer, "/photo/rating"));
  }

 private:
  std::unique_ptr<sorel_test::FakeSorelApp> catalog_;
};

// A Cadra window: the lift of the owner's clip's grade, in tenths. The
// owner's window opens a file with one clip; the joining side's a file of its own.
class CadraApp : public App {
 public:
  CadraApp(const AppPlace& place, bool owner) : window_(place.dir) {
    const Json opened = window_.open(place.dir / "film.cadra");
    if (owner) window_.add_clip(opened.get("sequences")->as_array().at(0).as_u64());
  }
  Json binding() const override { return window_.binding(); }
  void edit(int value, bool) override {
    const auto [sequence, clip] = clip_place();
    ASSERT_NE(clip, 0u) << write_json(window_.state());
    window_.grade(sequence, clip, Json(JsonObject{{"fx", JsonObject{{"lift", Json(value / 10.0)}}}}));
  }
  std::optional<int> value() const override {
    const Json state = window_.state();
    const auto [sequence, clip] = clip_place(state);
    if (!clip) return std::nullopt;
    for (const Json& s : state.get("sequences")->as_array())
      if (s.get("id")->as_u64() == sequence)
        for (const Json& c : s.get("clips")->as_array())
          if (c.get("id")->as_u64() == clip) return tenths(json_pointer(c, "/grade/fx/lift"));
    return std::nullopt;
  }
  std::optional<int> of_setting(const Json* v) const override { return tenths(v); }

 private:
  // The one clip's sequence and id (0 while there is none).
  std::pair<uint64_t, uint64_t> clip_place(const Json& state) const {
    const Json* sequences = state.get("sequences");
    if (sequences && sequences->is_array())
      for (const Json& s : sequences->as_array())
        if (const Json* clips = s.get("clips"); clips && clips->is_array() && !clips->as_array().empty())
          return {s.get("id")->as_u64(), clips->as_array().front().get("id")->as_u64()};
    return {0, 0};
  }
  std::pair<uint64_t, uint64_t> clip_place() const { return clip_place(window_.state()); }

  cadra_test::FakeCadraWindow window_;
};

// An Imara window on the seeded document both sides start from: the Title
// layer's opacity, in tenths.
class ImaraApp : public App {
 public:
  explicit ImaraApp(const AppPlace& place) : window_(place.dir) { window_.start(); }
  Json binding() const override { return window_.binding(); }
  void edit(int value, bool) override {
    window_.edit_layer("Title", Json(JsonObject{{"opacity", Json(value / 10.0)}}));
  }
  std::optional<int> value() const override {
    const Json title = window_.layer("Title");
    return tenths(title.get("opacity"));
  }
  std::optional<int> of_setting(const Json* v) const override { return tenths(v); }

 private:
  imara_test::FakeImaraWindow window_;
};

struct Family {
  const char* name;
  std::function<std::unique_ptr<App>(const AppPlace&, bool owner)> make;
};

const Family kFamilies[] = {
    {"Toy", [](const AppPlace& p, bool) { return std::make_unique<ToyApp>(p); }},
    {"Sorel", [](const AppPlace& p, bool) { return std::make_unique<SorelApp>(p); }},
    {"Cadra", [](const AppPlace& p, bool owner) { return std::make_unique<CadraApp>(p, owner); }},
    {"Imara", [](const AppPlace& p, bool) { return std::make_unique<ImaraApp>(p); }},
};

// The steps after which a daemon may be killed.
enum Step : size_t { kShared, kJoined, kAnnEdited, kBobEdited, kReunited, kResolved, kSteps };
constexpr const char* kStepNames[] = {"shared", "joined", "Ann's edit", "Bob's edit", "both back online",
                                      "resolved"};

void PrintTo(const Family& family, std::ostream* os) { *os << family.name; }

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
