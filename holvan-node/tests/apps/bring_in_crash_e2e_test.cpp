// A teammate's daemon killed (SIGKILL, by the daemon's own test switch) right
// after a bring-in changed its app and before its head file moved, then
// started again: it takes the app's state for the version that came in, so
// it signs nothing, and neither side ends on a merge.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "apps/bring_to_app.hpp"
#include "atomic_file.hpp"
#include "daemon_test.hpp"
#include "node/project_folder.hpp"
#include "store.hpp"

using namespace holvan;
using e2e::Teammate;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kLimit = 60s;
constexpr int kRounds = 3;

class BringInCrash : public e2e::DaemonTest {
 protected:
  BringInCrash() : DaemonTest(kLimit) {}
  void SetUp() override {
    DaemonTest::SetUp();
    for (Teammate* t : {&ann_, &bob_}) place(*t);
  }

  fs::path folder(const Teammate& t) const { return project_folder(t, project_); }
  std::string head(const Teammate& t) const { return read_file(folder(t) / "head").value_or(""); }
  std::string app_json(const Teammate& t) const { return read_file(folder(t) / "app.json").value_or(""); }

  void share() {
    project_ = create_live_project(ann_, {&bob_}, R"({"title":{"kind":"lab.photo","lane":"develop","schema":1,"state":{"size":12},"assets":[]}})");
    ASSERT_FALSE(project_.empty());
    result(bob_, Json(JsonObject{{"from", Json(ann_.device)}, {"op", Json("join")}, {"project", Json(project_)}}));
  }
  // Ann's edit; the short id of her new head.
  std::string set_size(int size) {
    Json answer = result(ann_, Json(JsonObject{{"field", Json("size")}, {"key", Json("title")}, {"op", Json("set")},
                                               {"project", Json(project_)}, {"value", Json(size)}}));
    return answer.get("version")->as_string();
  }
  void start_bob(std::vector<std::string> env) {
    extra_env_ = std::move(env);
    start(bob_);
    extra_env_.clear();
    ASSERT_TRUE(bob_.daemon->wait_err(" online as ", kLimit)) << bob_.daemon->err();
  }

  Teammate ann_{"ann", "Ann"};
  Teammate bob_{"bob", "Bob"};
  std::string project_;
};

TEST_F(BringInCrash, AKillBetweenTheAppAndTheHeadNeverBecomesAMerge) {
  sign_in(ann_);
  sign_in(bob_);
  share();
  // One edit that reaches Bob the ordinary way first.
  set_size(13);
  ASSERT_TRUE(testchild::wait_until([&] { return !head(bob_).empty() && head(bob_) == head(ann_); }, kLimit))
      << "Ann " << head(ann_) << ", Bob " << head(bob_) << "\n" << bob_.daemon->err();

  std::string bob_logs;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    bob_.daemon->interrupt();
    ASSERT_EQ(bob_.daemon->wait_exit(20s), 0) << bob_.daemon->err();
    start_bob({std::string(kKillAfterAppWriteVariable) + "=1"});
    const std::string bob_head_before = head(bob_);

    const int size = 20 + round;
    const std::string ann_version = set_size(size);
    // Bob dies by his own hand once his app shows Ann's edit, before his head moves.
    auto code = bob_.daemon->wait_exit(kLimit);
    ASSERT_TRUE(code) << bob_.daemon->err();
    ASSERT_NE(*code, 0);
    bob_logs += bob_.daemon->err();
    ASSERT_NE(app_json(bob_).find("\"size\": " + std::to_string(size)), std::string::npos);
    ASSERT_EQ(head(bob_), bob_head_before) << "the kill came before the head moved";
    {
      // The note was committed with the version before the app changed.
      auto store = open_object_store(folder(bob_) / kProjectDatabaseFile);
      ASSERT_TRUE(store) << store.error().long_form();
      auto note = (*store)->read_state("bringing-in");
      ASSERT_TRUE(note && *note) << "no note in the database";
      EXPECT_TRUE(note->value().starts_with(ann_version)) << note->value();
    }

    start_bob({});
    ASSERT_TRUE(testchild::wait_until([&] { return head(bob_) == head(ann_); }, kLimit)) << bob_.daemon->err();
    EXPECT_TRUE(head(ann_).starts_with(ann_version)) << "Ann never moved to a version of Bob's";
  }
  bob_logs += bob_.daemon->err();
  EXPECT_EQ(bob_logs.find("clashes kept for review"), std::string::npos) << bob_logs;
  EXPECT_EQ(bob_logs.find("\"how\":\"merged\""), std::string::npos) << bob_logs;
  EXPECT_EQ(bob_logs.find("\"event\":\"saved\""), std::string::npos) << "Bob recorded nothing of his own";
}

}  // namespace
