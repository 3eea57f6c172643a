// A view that a crash cuts short, with each app family (the toy editor, a
// Sorel catalog, a Cadra window, an Imara window) and two real daemons: Ann
// owns an approve project, Bob's edit waits for her review, she views it in
// her app and her daemon is killed (SIGKILL) while it is shown. After the
// restart her app shows her head again, without a "view off"; nothing Bob
// made is recorded on her side or kept as her window's own state, and it
// still waits for her review; her next edit is recorded.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "answer_reading.hpp"
#include "daemon_test.hpp"
#include "node/folder_files.hpp"
#include "node/project_folder.hpp"
#include "project.hpp"
#include "scenario/family_apps.hpp"
#include "store.hpp"
#include "tree.hpp"

using namespace holvan;
using namespace holvan::family_test;
using e2e::Teammate;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A sanitizer build on a loaded machine is slow: QUIC, sign-in polls, a
// join's passes, the review push and the app watchers' polls all fit.
constexpr auto kLimit = 60s;

// The values of the one setting: main's, Bob's work, and Ann's edit after the restart.
constexpr int kMain = 2, kBobs = 3, kAnns = 4;

class ViewCrash : public e2e::DaemonTest, public ::testing::WithParamInterface<Family> {
 protected:
  ViewCrash() : DaemonTest(kLimit) {}
  void SetUp() override {
    DaemonTest::SetUp();
    if (HasFatalFailure()) return;
    for (Teammate* t : {&ann_, &bob_}) place(*t);
  }
  void TearDown() override {
    if (HasFailure())
      for (const Teammate* t : {&ann_, &bob_}) std::cerr << "---- " << t->name << "'s logs\n" << logs_of(*t) << "\n";
    DaemonTest::TearDown();
  }

  std::unique_ptr<App> make_app(Teammate& t, bool owner) {
    AppPlace place{dir_.path() / (t.account + "-app"), [this, &t] { return project_folder(t, project_); },
                   [this, &t](const Json& request) { result(t, request); }, [this] { return project_; }};
    return GetParam().make(place, owner);
  }
  std::string head(const Teammate& t) const { return head_of(t, project_); }
  fs::path ann_file(const char* name) const { return project_folder(ann_, project_) / name; }
  // Waits until Ann's app shows `value`.
  bool ann_shows(int value) {
    return testchild::wait_until([&] { return ann_app_->value() == std::optional(value); }, kLimit);
  }
  // Bob's version in Ann's "pending", empty while none waits.
  std::string bobs_pending_version() {
    const Json pending = result(ann_, Json(JsonObject{{"op", Json("pending")}, {"project", Json(project_)}}));
    const Json* entries = pending.get("pending");
    if (entries && entries->is_array())
      for (const Json& entry : entries->as_array())
        if (e2e::text_at(entry, "account") == bob_.account) return e2e::text_at(entry, "version");
    return {};
  }

  Teammate ann_{"ann", "Ann"};
  Teammate bob_{"bob", "Bob"};
  std::string project_;
  // The apps outlive both daemons, which TearDown stops.
  std::unique_ptr<App> ann_app_, bob_app_;
};

TEST_P(ViewCrash, TheHeadIsBackAndNothingOfTheMembersIsAnnsAfterTheRestart) {
  ASSERT_NO_FATAL_FAILURE(sign_in(ann_));
  ASSERT_NO_FATAL_FAILURE(sign_in(bob_));
  ann_app_ = make_app(ann_, true);
  bob_app_ = make_app(bob_, false);
  if (HasFatalFailure()) return;

  // Ann's approve project bound to her app, with main at kMain.
  Json members = Json::array();
  members.push_back(Json(JsonObject{{"account", Json(bob_.account)}, {"role", Json("editor")}}));
  Json create(JsonObject{{"members", members}, {"mode", Json("approve")}, {"name", Json("Poster")},
                         {"op", Json("create-project")}});
  if (const Json binding = ann_app_->binding(); !binding.is_null()) create["app"] = binding;
  const Json made = result(ann_, create);
  project_ = e2e::text_at(made, "project");
  ASSERT_FALSE(project_.empty()) << write_json(made);
  if (ann_app_->binding().is_null()) {
    ASSERT_TRUE(write_file_atomic(ann_file("app.json"), ToyApp::kFirstState));
  }
  // An app's window is the first version; the toy editor's app.json is empty then.
  const std::string started = head(ann_);
  ann_app_->edit(kMain, true);
  ASSERT_TRUE(testchild::wait_until([&] { return !head(ann_).empty() && head(ann_) != started; }, kLimit))
      << logs_of(ann_);

  // Bob joins, his app follows main, and his edit waits for Ann's review.
  Json join(JsonObject{{"from", Json(ann_.device)}, {"op", Json("join")}, {"project", Json(project_)}});
  if (const Json binding = bob_app_->binding(); !binding.is_null()) join["app"] = binding;
  result(bob_, join);
  ASSERT_TRUE(testchild::wait_until([&] { return bob_app_->value() == std::optional(kMain); }, kLimit))
      << logs_of(bob_);
  bob_app_->edit(kBobs, true);
  ASSERT_TRUE(ann_.daemon->wait_err(R"("pending":[{"account":"bob")", kLimit)) << logs_of(ann_);
  const std::string bobs = bobs_pending_version();
  ASSERT_EQ(bobs.size(), 64u);

  // Ann views Bob's work; her daemon is killed while her app shows it.
  const std::string before_view = head(ann_);
  const Json viewing = result(ann_, Json(JsonObject{{"member", Json(bob_.account)}, {"op", Json("view")},
                                                    {"project", Json(project_)}}));
  ASSERT_EQ(e2e::text_at(*viewing.get("viewing"), "version"), bobs) << write_json(viewing);
  ASSERT_TRUE(ann_shows(kBobs)) << logs_of(ann_);
  ASSERT_TRUE(fs::exists(ann_file("shown.json")));
  const std::string viewed_over = head(ann_);
  ASSERT_EQ(viewed_over, before_view) << "the window showed the head: nothing to record first";
  ASSERT_NO_FATAL_FAILURE(kill_and_start(ann_));
  ASSERT_TRUE(ann_.daemon->wait_err(" online as ", kLimit)) << ann_.daemon->err();

  // Back on the head without a "view off", and the view's record is gone.
  EXPECT_TRUE(ann_shows(kMain)) << "Ann's app shows " << testing::PrintToString(ann_app_->value());
  EXPECT_TRUE(testchild::wait_until([&] { return !fs::exists(ann_file("shown.json")); }, kLimit));
  EXPECT_EQ(head(ann_), viewed_over);
  EXPECT_EQ(bobs_pending_version(), bobs);

  // Her next edit is recorded (Bob's branch then follows main: its version moves on).
  ann_app_->edit(kAnns, true);
  EXPECT_TRUE(testchild::wait_until([&] { return head(ann_) != viewed_over; }, kLimit)) << logs_of(ann_);
  EXPECT_EQ(ann_app_->value(), std::optional(kAnns));

  // What Bob's version holds that main did not: in none of Ann's versions,
  // and in no state kept of her window.
  ann_.daemon->interrupt();
  ASSERT_EQ(ann_.daemon->wait_exit(20s), 0) << ann_.daemon->err();
  auto store = open_object_store(project_folder(ann_, project_) / kProjectDatabaseFile);
  ASSERT_TRUE(store) << store.error().joined();
  auto tree_at = [&](const std::string& hex) -> TreeItems {
    auto id = parse_object_id(hex);
    auto version = id ? load_version(**store, *id) : Result<Version>(std::unexpected(id.error()));
    auto root = version ? version_tree_root(*version) : Result<TreeRoot>(std::unexpected(version.error()));
    auto tree = root ? read_tree(**store, *root) : Result<TreeItems>(std::unexpected(root.error()));
    if (!tree) ADD_FAILURE() << hex << ": " << tree.error().joined();
    return tree ? *tree : TreeItems{};
  };
  const TreeItems main_tree = tree_at(viewed_over);
  std::map<std::string, ObjectId> bobs_items;
  for (const auto& [key, id] : tree_at(bobs))
    if (auto in_main = main_tree.find(key); in_main == main_tree.end() || in_main->second != id) bobs_items[key] = id;
  ASSERT_FALSE(bobs_items.empty());
  std::vector<std::string> anns;
  const auto ann_head = parse_object_id(head(ann_));
  ASSERT_TRUE(ann_head) << head(ann_);
  auto history = version_history(**store, {*ann_head});
  ASSERT_TRUE(history) << history.error().joined();
  for (const LoadedVersion& v : *history) anns.push_back(v.id.hex());
  const size_t recorded = anns.size();
  if (auto kept = read_file(ann_file("kept.json"))) {
    const std::optional<std::vector<std::string>> listed = parse_kept_list(*kept);
    ASSERT_TRUE(listed) << *kept;
    anns.insert(anns.end(), listed->begin(), listed->end());
  }
  for (size_t i = 0; i < anns.size(); ++i) {
    SCOPED_TRACE((i < recorded ? "Ann's version " : "a kept state ") + anns[i]);
    const TreeItems tree = tree_at(anns[i]);
    for (const auto& [key, id] : bobs_items) {
      auto held = tree.find(key);
      EXPECT_FALSE(held != tree.end() && held->second == id) << "holds Bob's " << key;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Families, ViewCrash, ::testing::ValuesIn(kFamilies),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
