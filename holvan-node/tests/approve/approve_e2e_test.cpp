// The approval flow between two real daemons: a member's window follows the
// owner's main from the join on; the owner looks at his work in her window,
// approves it into main, which his daemon then follows, and declines his
// next edit, which his own report then shows.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "atomic_file.hpp"
#include "answer_reading.hpp"
#include "daemon_test.hpp"

using namespace holvan;
using namespace holvan::e2e;
using e2e::Teammate;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Calls, sign-in polls (5 s) and a first watch session on a loaded sanitizer build.
constexpr auto kLimit = 60s;

constexpr std::string_view kItems =
    R"({"caption":{"kind":"lab.photo","lane":"develop","schema":1,"state":{"text":{"size":8}},"assets":[]},)"
    R"("title":{"kind":"lab.photo","lane":"develop","schema":1,"state":{"text":{"size":12}},"assets":[]}})";

// The keys of an answer, in its (ascending) order.
std::string keys_of(const Json& object) {
  if (!object.is_object()) return "(not an object)";
  std::string out;
  for (const auto& [key, value] : object.as_object()) out += (out.empty() ? "" : ",") + key;
  return out;
}

class ApproveEndToEnd : public e2e::DaemonTest {
 protected:
  ApproveEndToEnd() : DaemonTest(kLimit) {}
  void SetUp() override {
    DaemonTest::SetUp();
    if (HasFatalFailure()) return;
    for (Teammate* t : {&ann_, &bo_}) place(*t);
  }

  Json request(std::string_view op, JsonObject fields = {}) {
    fields.insert_or_assign("op", Json(std::string(op)));
    fields.insert_or_assign("project", Json(project_));
    return Json(std::move(fields));
  }
  Json review_of(Teammate& t) { return object_at(result(t, request("status")), "review"); }
  Json mine_of(Teammate& t) { return object_at(review_of(t), "mine"); }
  // Sets an item's size; the short id of the version it recorded.
  std::string set_size(Teammate& t, int size, std::string_view key = "title") {
    const Json done = result(
        t, request("set", {{"field", Json("text.size")}, {"key", Json(std::string(key))}, {"value", Json(size)}}));
    return text_at(done, "version");
  }
  fs::path items_of(const Teammate& t) const { return project_folder(t, project_) / "app.json"; }
  // Waits until the teammate's window shows `size` for the item.
  bool window_shows(const Teammate& t, std::string_view key, int size) const {
    return testchild::wait_until([&] { return size_in(items_of(t), key) == std::to_string(size); }, kLimit);
  }
  std::string log(const Teammate& t) const { return t.daemon->err(); }
  std::string logs() const { return "--- ann:\n" + log(ann_) + "\n--- bo:\n" + log(bo_); }

  // Ann's approve project with a first version on main; bo joins it and
  // sets the title's size to 20, which then waits in her review.
  void bo_edits_annes_main() {
    ASSERT_NO_FATAL_FAILURE(sign_in(ann_));
    ASSERT_NO_FATAL_FAILURE(sign_in(bo_));
    Json members = Json::array();
    members.push_back(Json(JsonObject{{"account", Json(bo_.account)}}));
    const Json made = result(ann_, Json(JsonObject{{"members", members}, {"name", Json("Poster")},
                                                   {"op", Json("create-project")}}));
    ASSERT_EQ(text_at(made, "mode"), "approve") << write_json(made);
    project_ = text_at(made, "project");
    ASSERT_FALSE(project_.empty()) << write_json(made);
    ASSERT_TRUE(write_file_atomic(items_of(ann_), std::string(kItems)));
    set_size(ann_, 14);
    first_main_ = text_at(review_of(ann_), "main");
    ASSERT_EQ(first_main_.size(), 64u) << log(ann_);

    // A member's window follows main from the join on: bo starts from ann's
    // value, on a branch that grows from main.
    const Json joined = result(bo_, Json(JsonObject{{"from", Json(ann_.device)}, {"op", Json("join")},
                                                    {"project", Json(project_)}}));
    ASSERT_EQ(text_at(joined, "project"), project_) << write_json(joined);
    ASSERT_TRUE(window_shows(bo_, "title", 14)) << size_in(items_of(bo_), "title") << "\n" << logs();
    // The window changes first, the head file just after it.
    EXPECT_TRUE(testchild::wait_until([&] { return text_at(result(bo_, request("status")), "head") == first_main_; },
                                      kLimit));

    const std::string bo_short = set_size(bo_, 20);
    ASSERT_EQ(bo_short.size(), 8u) << log(bo_);
    const Json bo_waits = mine_of(bo_);
    EXPECT_EQ(text_at(bo_waits, "state"), "waiting") << write_json(bo_waits);
    bo_version_ = text_at(bo_waits, "version");
    ASSERT_TRUE(bo_version_.starts_with(bo_short)) << write_json(bo_waits);

    // His edit reaches ann's review, measured against the main it grew from:
    // one photo changed and nothing in clash.
    ASSERT_TRUE(ann_.daemon->wait_err(R"("pending":[{"account":"bo")", kLimit)) << logs();
    const Json pending = result(ann_, request("pending"));
    SCOPED_TRACE(write_json(pending));
    const Json* entries = pending.get("pending");
    ASSERT_TRUE(entries && entries->is_array() && entries->as_array().size() == 1u);
    const Json& entry = entries->as_array()[0];
    EXPECT_EQ(text_at(entry, "version"), bo_version_);
    EXPECT_EQ(written(entry, "keys"), R"(["title"])");
    EXPECT_EQ(written(entry, "clashes"), "[]");
    EXPECT_EQ(written(entry, "photos"), "1");
  }

  Teammate ann_{"ann", "Ann"};
  Teammate bo_{"bo", "Bo"};
  std::string project_, first_main_, bo_version_;
};

TEST_F(ApproveEndToEnd, OwnerViewsApprovesAndDeclinesMembersWork) {
  ASSERT_NO_FATAL_FAILURE(bo_edits_annes_main());

  // Ann looks at bo's work in her window, then goes back to main.
  const Json viewed = result(ann_, request("view", {{"member", Json("bo")}}));
  const Json viewing = object_at(viewed, "viewing");
  EXPECT_EQ(keys_of(viewing), "account,applied,items,side,version") << write_json(viewed);
  EXPECT_EQ(text_at(viewing, "account"), "bo");
  EXPECT_EQ(text_at(viewing, "side"), "member");
  EXPECT_EQ(text_at(viewing, "version"), bo_version_);
  EXPECT_EQ(written(viewing, "items"), "1");
  EXPECT_EQ(size_in(items_of(ann_), "title"), "20");
  const Json shown = review_of(ann_);
  EXPECT_EQ(written(shown, "viewing"),
            R"({"account":"bo","name":"Bo","side":"member","version":")" + bo_version_ + R"("})");
  // What she looks at is no edit of hers: main stays where it was.
  EXPECT_EQ(text_at(shown, "main"), first_main_);

  EXPECT_EQ(write_json(result(ann_, request("view", {{"show", Json("off")}}))), R"({"viewing":null})");
  EXPECT_EQ(size_in(items_of(ann_), "title"), "14");
  const Json back = review_of(ann_);
  EXPECT_EQ(written(back, "viewing"), "null");
  EXPECT_EQ(text_at(back, "main"), first_main_);

  // She approves it: main takes his value, in her window too.
  const Json approved = result(ann_, request("approve", {{"member", Json("bo")}}));
  EXPECT_EQ(keys_of(approved), "approved,clashes_decided,main,member,photos");
  EXPECT_EQ(text_at(approved, "approved"), bo_version_);
  EXPECT_EQ(text_at(approved, "member"), "bo");
  EXPECT_EQ(written(approved, "clashes_decided"), "0");
  EXPECT_EQ(written(approved, "photos"), "1");
  const std::string main = text_at(approved, "main");
  ASSERT_EQ(main.size(), 64u) << write_json(approved);
  EXPECT_NE(main, first_main_);
  EXPECT_EQ(size_in(items_of(ann_), "title"), "20");
  const Json ann_status = result(ann_, request("status"));
  EXPECT_EQ(text_at(ann_status, "head"), main) << write_json(ann_status);
  const std::optional<Json> synced = last_event(log(ann_), "synced", "");
  ASSERT_TRUE(synced) << log(ann_);
  EXPECT_EQ(text_at(*synced, "how"), "approved");
  EXPECT_EQ(text_at(*synced, "from"), "Bo");
  EXPECT_EQ(text_at(*synced, "head"), main.substr(0, 8));
  EXPECT_EQ(text_at(*synced, "project"), project_);
  EXPECT_EQ(written(*synced, "photos"), "1");
  EXPECT_EQ(written(*synced, "clashes"), "0");
  const Json after = result(ann_, request("pending"));
  EXPECT_EQ(text_at(after, "main"), main);
  EXPECT_EQ(written(after, "pending"), "[]");

  // Bo's daemon follows the new main: his work shows as approved and his
  // window and head hold main.
  const std::string approved_here = R"("state":"approved")";
  ASSERT_TRUE(bo_.daemon->wait_err(approved_here, kLimit)) << logs();
  const std::optional<Json> bo_event = last_event(log(bo_), "review", approved_here);
  ASSERT_TRUE(bo_event) << log(bo_);
  const Json bo_status = result(bo_, request("status"));
  EXPECT_EQ(text_at(bo_status, "head"), main) << write_json(bo_status);
  const Json bo_review = object_at(bo_status, "review");
  const Json bo_pending = result(bo_, request("pending"));
  for (const Json* report : {&*bo_event, &bo_review, &bo_pending}) {
    SCOPED_TRACE(write_json(*report));
    EXPECT_EQ(text_at(*report, "main"), main);
    EXPECT_EQ(written(*report, "approver"), "false");
    EXPECT_EQ(written(*report, "pending"), "[]");
    EXPECT_EQ(text_at(object_at(*report, "mine"), "state"), "approved");
  }
  EXPECT_EQ(size_in(items_of(bo_), "title"), "20");

  // His next edit she declines: his window keeps it, main does not take it,
  // and his own report says so.
  const std::string second_short = set_size(bo_, 22);
  const std::string second = text_at(mine_of(bo_), "version");
  ASSERT_TRUE(!second_short.empty() && second.starts_with(second_short)) << log(bo_);
  ASSERT_TRUE(ann_.daemon->wait_err(R"("version":")" + second + "\"", kLimit)) << logs();
  const Json declined = result(ann_, request("decline", {{"member", Json("bo")}}));
  EXPECT_EQ(write_json(declined), R"({"declined":")" + second + R"(","member":"bo"})");
  const Json ann_report = result(ann_, request("pending"));
  EXPECT_EQ(written(ann_report, "pending"), "[]");
  EXPECT_EQ(written(ann_report, "declined"), R"([{"account":"bo","name":"Bo","version":")" + second + R"("}])");
  EXPECT_EQ(text_at(ann_report, "main"), main);
  EXPECT_EQ(size_in(items_of(ann_), "title"), "20");

  ASSERT_TRUE(bo_.daemon->wait_err(R"("state":"declined")", kLimit)) << logs();
  const Json bo_mine = mine_of(bo_);
  EXPECT_EQ(text_at(bo_mine, "state"), "declined") << write_json(bo_mine);
  EXPECT_EQ(text_at(bo_mine, "version"), second) << write_json(bo_mine);
  EXPECT_EQ(size_in(items_of(bo_), "title"), "22");
}

// A view first records what the window holds of the owner's own, and it
// does not outlast a restart of the daemon: the window is back on the head
// before anything is recorded, so her next edit never takes the member's
// shown values for her own.
TEST_F(ApproveEndToEnd, AViewEndsWithARestartAndNeverBecomesTheOwnersEdit) {
  ASSERT_NO_FATAL_FAILURE(bo_edits_annes_main());
  // Ann's app changes the caption; nothing has recorded it yet.
  auto items = parse_json(read_file(items_of(ann_)).value_or(""));
  ASSERT_TRUE(items && items->is_object());
  (*items)["caption"]["state"]["text"]["size"] = Json(9);
  ASSERT_TRUE(write_file_atomic(items_of(ann_), write_json(*items)));

  const Json viewed = result(ann_, request("view", {{"member", Json("bo")}}));
  ASSERT_EQ(text_at(object_at(viewed, "viewing"), "version"), bo_version_) << write_json(viewed);
  ASSERT_EQ(size_in(items_of(ann_), "title"), "20");
  const std::string recorded = text_at(review_of(ann_), "main");
  EXPECT_NE(recorded, first_main_) << "the caption went unrecorded";

  ann_.daemon->interrupt();
  ASSERT_EQ(ann_.daemon->wait_exit(kLimit), 0) << log(ann_);
  start(ann_);
  ASSERT_TRUE(ann_.daemon->wait_err(" online as ", kLimit)) << log(ann_);
  EXPECT_EQ(written(review_of(ann_), "viewing"), "null");
  EXPECT_EQ(size_in(items_of(ann_), "title"), "14");
  EXPECT_EQ(size_in(items_of(ann_), "caption"), "9");
  EXPECT_FALSE(fs::exists(project_folder(ann_, project_) / "shown.json"));
  EXPECT_EQ(text_at(review_of(ann_), "main"), recorded) << "nothing recorded at the start";

  // Her next edit touches the caption only.
  set_size(ann_, 11, "caption");
  EXPECT_EQ(size_in(items_of(ann_), "title"), "14");
  EXPECT_EQ(size_in(items_of(ann_), "caption"), "11");
  const Json report = result(ann_, request("pending"));
  SCOPED_TRACE(write_json(report));
  EXPECT_EQ(written(report, "viewing"), "null");
  const std::string main = text_at(report, "main");
  EXPECT_EQ(main.size(), 64u);
  EXPECT_NE(main, recorded);
  // Bo's work still waits, measured against main's title.
  const Json* entries = report.get("pending");
  ASSERT_TRUE(entries && entries->is_array() && entries->as_array().size() == 1u);
  const Json& entry = entries->as_array()[0];
  EXPECT_EQ(text_at(entry, "account"), "bo");
  EXPECT_EQ(written(entry, "changes"), R"x([{"fields":["Text size 14.00 → 20.00 (+6.00)"],"photo":"title"}])x");
  EXPECT_EQ(written(entry, "clashes"), "[]");

  // His window takes her caption and keeps his title.
  EXPECT_TRUE(window_shows(bo_, "caption", 11)) << size_in(items_of(bo_), "caption") << "\n" << logs();
  EXPECT_EQ(size_in(items_of(bo_), "title"), "20");
}

}  // namespace
