// An approve project between two real daemons: the member's edit travels on
// his own ref to the owner's device and waits there for her review, in her
// "pending" answer, her "status" and a "review" event in her log.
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
    R"({"title":{"kind":"lab.photo","lane":"develop","schema":1,"state":{"text":{"size":12}},"assets":[]}})";

class ReviewEndToEnd : public e2e::DaemonTest {
 protected:
  ReviewEndToEnd() : DaemonTest(kLimit) {}
  void SetUp() override {
    DaemonTest::SetUp();
    if (HasFatalFailure()) return;
    for (Teammate* t : {&ann_, &bo_}) place(*t);
  }

  Json request(std::string_view op, const std::string& project) {
    return Json(JsonObject{{"op", Json(std::string(op))}, {"project", Json(project)}});
  }
  Json review_of(Teammate& t, const std::string& project) {
    const Json status = result(t, request("status", project));
    const Json* review = status.get("review");
    return review ? *review : Json();
  }
  void set_size(Teammate& t, const std::string& project, int size) {
    result(t, Json(JsonObject{{"field", Json("text.size")}, {"key", Json("title")}, {"op", Json("set")},
                              {"project", Json(project)}, {"value", Json(size)}}));
  }
  std::string log(const Teammate& t) const { return t.daemon->err(); }

  Teammate ann_{"ann", "Ann"};
  Teammate bo_{"bo", "Bo"};
};

TEST_F(ReviewEndToEnd, MembersEditWaitsInTheOwnersReview) {
  ASSERT_NO_FATAL_FAILURE(sign_in(ann_));
  ASSERT_NO_FATAL_FAILURE(sign_in(bo_));

  // No "mode": a project is an approve project unless it is made live.
  Json members = Json::array();
  members.push_back(Json(JsonObject{{"account", Json(bo_.account)}}));
  const Json made = result(ann_, Json(JsonObject{{"members", members}, {"name", Json("Poster")},
                                                 {"op", Json("create-project")}}));
  ASSERT_EQ(text_at(made, "mode"), "approve") << write_json(made);
  const std::string project = text_at(made, "project");
  ASSERT_FALSE(project.empty()) << write_json(made);
  const fs::path ann_items = project_folder(ann_, project) / "app.json";
  ASSERT_TRUE(write_file_atomic(ann_items, std::string(kItems)));

  // Ann's first version goes on main, which bo's work is then measured against.
  set_size(ann_, project, 14);
  const std::string main = text_at(review_of(ann_, project), "main");
  ASSERT_EQ(main.size(), 64u) << log(ann_);

  const Json joined = result(bo_, Json(JsonObject{{"from", Json(ann_.device)}, {"op", Json("join")},
                                                  {"project", Json(project)}}));
  ASSERT_EQ(text_at(joined, "project"), project) << write_json(joined);
  ASSERT_TRUE(bo_.daemon->wait_err(R"("name":"Ann","online":true)", kLimit)) << log(bo_);
  // Bo's window follows main from the join; his work grows from it.
  const fs::path bo_items = project_folder(bo_, project) / "app.json";
  ASSERT_TRUE(testchild::wait_until(
      [&] { return read_file(bo_items).value_or("").find("\"size\": 14") != std::string::npos; }, kLimit))
      << log(bo_);
  set_size(bo_, project, 20);

  const Json bo_review = review_of(bo_, project);
  const Json* mine = bo_review.get("mine");
  ASSERT_TRUE(mine && mine->is_object()) << write_json(bo_review);
  EXPECT_EQ(text_at(*mine, "state"), "waiting") << write_json(bo_review);
  const std::string bo_version = text_at(*mine, "version");
  ASSERT_EQ(bo_version.size(), 64u) << write_json(bo_review);

  // The review event comes once ann's watcher of bo has brought his ref in.
  const std::string bo_waits = R"("pending":[{"account":"bo")";
  ASSERT_TRUE(ann_.daemon->wait_err(bo_waits, kLimit)) << log(ann_) << "\n" << log(bo_);

  // The same entry everywhere ann looks: the event, "pending" and "status".
  const std::optional<Json> event = last_event(log(ann_), "review", bo_waits);
  ASSERT_TRUE(event) << log(ann_);
  EXPECT_EQ(text_at(*event, "project"), project);
  const Json pending = result(ann_, request("pending", project));
  const Json status = result(ann_, request("status", project));
  EXPECT_EQ(text_at(status, "mode"), "approve") << write_json(status);
  const Json* status_review = status.get("review");
  ASSERT_TRUE(status_review && status_review->is_object()) << write_json(status);
  EXPECT_EQ(write_json(*status_review), write_json(pending));
  EXPECT_EQ(write_json(result(ann_, request("review", project))), write_json(pending));

  for (const Json* report : {&pending, &*event}) {
    SCOPED_TRACE(write_json(*report));
    EXPECT_EQ(text_at(*report, "mode"), "approve");
    EXPECT_EQ(text_at(*report, "owner"), "ann");
    EXPECT_EQ(text_at(*report, "main"), main);
    EXPECT_EQ(written(*report, "is_owner"), "true");
    EXPECT_EQ(written(*report, "approver"), "true");
    EXPECT_EQ(written(*report, "mine"), "null");
    EXPECT_EQ(written(*report, "declined"), "[]");
    const Json* entries = report->get("pending");
    ASSERT_TRUE(entries && entries->is_array());
    ASSERT_EQ(entries->as_array().size(), 1u);
    const Json& entry = entries->as_array()[0];
    EXPECT_EQ(text_at(entry, "account"), "bo");
    EXPECT_EQ(text_at(entry, "name"), "Bo");
    EXPECT_EQ(text_at(entry, "version"), bo_version);
    EXPECT_EQ(written(entry, "keys"), R"(["title"])");
    EXPECT_EQ(written(entry, "photos"), "1");
    EXPECT_EQ(text_at(entry, "summary"), "changed 1 photo");
  }

  // A live project has nothing to review, under either name of the op.
  Json live_made = result(ann_, Json(JsonObject{{"members", members}, {"mode", Json("live")}, {"name", Json("Flyer")},
                                                {"op", Json("create-project")}}));
  const std::string live = text_at(live_made, "project");
  ASSERT_FALSE(live.empty()) << write_json(live_made);
  for (std::string_view op : {"pending", "review"})
    EXPECT_EQ(refusal(ann_, request(op, live)), "this project works live: there is nothing to approve") << op;
  const Json live_status = result(ann_, request("status", live));
  EXPECT_EQ(text_at(live_status, "mode"), "live");
  EXPECT_EQ(live_status.get("review"), nullptr) << write_json(live_status);
}

}  // namespace
