// The review report of a project that works by approval, byte for byte, as
// the owner, a member who may not approve and an approver with a branch of
// her own see it; the state words of a member's own work; crossed
// approvals; the review event and the keys "status" takes over; and the
// display names of accounts. Ann owns the project, Bo is a member and Cy is
// an approver through a members-log entry. All three devices work on one
// project folder: refs are signed explicitly, as each device would.
#include <gtest/gtest.h>

#include "api/api_node.hpp"
#include "approve/member_changes.hpp"
#include "approve/names.hpp"
#include "approve/review_report.hpp"
#include "apps/create_project.hpp"
#include "node/sync_sets.hpp"
#include "node/work_tests.hpp"
#include "atomic_file.hpp"
#include "approve_fixture.hpp"
#include "node_fixture.hpp"
#include "workflow.hpp"

using namespace holvan;
using namespace holvan::nodetest;

namespace {

// `text` with each placeholder replaced, so expected reports read as they are written.
std::string with(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [name, value] : values)
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
      text.replace(at, name.size(), value);
  return text;
}

struct Review : ::testing::Test {
  Runtime rt{2, 2};
  NodeHome ann_home;
  NodeHome bo_home{5, {.account = "bo", .name = "Bo", .device_label = "BO-PC"}};
  NodeHome cy_home{6, {.account = "cy", .name = "Cy", .device_label = "CY-PC"}};
  std::shared_ptr<Hub> ann = ann_home.load();
  std::shared_ptr<Hub> bo = bo_home.load();
  std::shared_ptr<Hub> cy = cy_home.load();
  std::shared_ptr<Project> project = make("approve");

  std::shared_ptr<Project> make(std::string_view mode) {
    auto p = create_project_folder(ann, "P", Binding{}, {{"bo", Member{Role::editor, {}}}, {"cy", Member{Role::editor, {}}}},
                                   mode);
    EXPECT_TRUE(p) << p.error().long_form();
    return *p;
  }
  void make_cy_an_approver() {
    auto signed_entries =
        rt.block_on(apply_member_changes({MemberOpSet{"cy", Role::editor, {}, true}}, ann, project, ReviewHooks{}));
    ASSERT_TRUE(signed_entries) << signed_entries.error().long_form();
  }
  // A version by `who` on `parents` (none: the first), the first parent's tree with `items` set.
  ObjectId edit(const Hub& who, std::vector<ObjectId> parents, const AppItems& items) {
    return commit_items(*project, who, parents, items);
  }
  // `who` moves the ref `name` to `version`, after its current update (or `after` when given).
  ObjectId move(const Hub& who, const std::string& name, const ObjectId& version,
                std::optional<RefEntry> after = std::nullopt) {
    if (!after) after = entry(name);
    return sign_ref_at(*project, who, name, version, after);
  }
  std::optional<RefEntry> entry(const std::string& name) { return ref_entry(*project, name); }
  std::string report(const Hub& who) {
    auto r = review_report(who, *project);
    EXPECT_TRUE(r) << r.error().long_form();
    return r ? write_json(*r) : std::string();
  }
  Json mine(const Hub& who) {
    auto r = review_report(who, *project);
    EXPECT_TRUE(r) << r.error().long_form();
    return r ? *r->get("mine") : Json();
  }
};

// Bo's entry for a branch that changed p1's exposure from 1 to 2 since main.
const char* const kBoEntry =
    R"J({"account":"bo","changes":[{"fields":["Exposure 1.00 → 2.00 (+1.00)"],"photo":"p1"}],"clashes":[],)J"
    R"J("keys":["p1#develop"],"name":"Bo","photos":1,"summary":"changed 1 photo","version":"B1"})J";

TEST_F(Review, TheReportAsTheOwnerAMemberAndAnApproverSeeIt) {
  make_cy_an_approver();
  const ObjectId base = edit(*ann, {}, {{"p1#develop", photo(1)}, {"p2#develop", photo(1)}});
  move(*ann, "main", base);
  const ObjectId b1 = edit(*bo, {base}, {{"p1#develop", photo(2)}});
  move(*bo, "branch/bo", b1);
  const ObjectId c1 = edit(*cy, {base}, {{"p2#develop", photo(3)}, {"p2#crop", photo(1)}, {"p3", photo(1)}});
  move(*cy, "branch/cy", c1);
  const std::vector<std::pair<std::string, std::string>> ids{
      {"MAIN", base.hex()}, {"B1", b1.hex()}, {"C1", c1.hex()}, {"BO_ENTRY", kBoEntry}};
  // Keys in the tree comparison's order (it follows the names' hashes);
  // each photo's texts follow it.
  const std::string cy_text = with(
      R"J({"account":"cy","changes":[{"fields":["Exposure 1.00 → 3.00 (+2.00)","new to this project"],"photo":"p2"},)J"
      R"J({"fields":["new to this project"],"photo":"p3"}],"clashes":[],"keys":["p2#develop","p2#crop","p3"],)J"
      R"J("name":"Cy","photos":2,"summary":"changed 2 photos","version":"C1"})J",
      ids);
  EXPECT_EQ(report(*ann),
            with(R"J({"approver":true,"approvers":["ann","cy"],"declined":[],"is_owner":true,"main":"MAIN","mine":null,)J"
                 R"J("mode":"approve","owner":"ann","owner_name":"Ann","pending":[BO_ENTRY,CY_ENTRY],"viewing":null})J",
                 {{"CY_ENTRY", cy_text}, {"BO_ENTRY", kBoEntry}, {"MAIN", base.hex()}, {"B1", b1.hex()}, {"C1", c1.hex()}}));
  EXPECT_EQ(report(*bo),
            with(R"J({"approver":false,"approvers":["ann","cy"],"declined":[],"is_owner":false,"main":"MAIN",)J"
                 R"J("mine":{"photos":1,"state":"waiting","summary":"changed 1 photo","version":"B1"},)J"
                 R"J("mode":"approve","owner":"ann","owner_name":"Ann","pending":[],"viewing":null})J",
                 ids));
  EXPECT_EQ(report(*cy),
            with(R"J({"approver":true,"approvers":["ann","cy"],"declined":[],"is_owner":false,"main":"MAIN",)J"
                 R"J("mine":{"photos":2,"state":"waiting","summary":"changed 2 photos","version":"C1"},)J"
                 R"J("mode":"approve","owner":"ann","owner_name":"Ann","pending":[BO_ENTRY,CY_ENTRY],"viewing":null})J",
                 {{"CY_ENTRY", cy_text}, {"BO_ENTRY", kBoEntry}, {"MAIN", base.hex()}, {"B1", b1.hex()}, {"C1", c1.hex()}}));

  // What the window shows instead of the head.
  project->sync.shown.with([&](auto& shown) { shown = ShownVersion{"bo", {"p1#develop"}, "member", b1}; });
  EXPECT_EQ(*review_report(*ann, *project)->get("viewing"),
            *parse_json(with(R"J({"account":"bo","name":"Bo","side":"member","version":"B1"})J", ids)));
}

TEST_F(Review, WithoutMainNothingWaitsAndAMembersWorkWaitsUncounted) {
  const ObjectId base = edit(*ann, {}, {{"p1#develop", photo(1)}});
  const ObjectId b1 = edit(*bo, {base}, {{"p1#develop", photo(2)}});
  move(*bo, "branch/bo", b1);
  const std::vector<std::pair<std::string, std::string>> ids{{"B1", b1.hex()}};
  EXPECT_EQ(report(*ann),
            R"J({"approver":true,"approvers":["ann"],"declined":[],"is_owner":true,"main":null,"mine":null,)J"
            R"J("mode":"approve","owner":"ann","owner_name":"Ann","pending":[],"viewing":null})J");
  EXPECT_EQ(write_json(mine(*bo)), with(R"J({"photos":0,"state":"waiting","summary":"changed 0 photos","version":"B1"})J", ids));
  EXPECT_EQ(write_json(mine(*cy)), R"J({"photos":0,"state":"none","summary":"changed 0 photos","version":null})J");
}

// Declined, then main merged in and nothing else (still declined), then one
// more own edit (waiting again); approved once main holds the work.
TEST_F(Review, DeclinedWorkStaysDeclinedUntilTheMemberEditsAgain) {
  const ObjectId base = edit(*ann, {}, {{"p1#develop", photo(1)}, {"p2#develop", photo(1)}});
  move(*ann, "main", base);
  const ObjectId b1 = edit(*bo, {base}, {{"p1#develop", photo(2)}});
  move(*bo, "branch/bo", b1);
  move(*ann, "review/bo", b1);
  auto declined = [&](const ObjectId& v) {
    return with(R"J([{"account":"bo","name":"Bo","version":"V"}])J", {{"V", v.hex()}});
  };
  auto owner_sees = [&] {
    auto r = *review_report(*ann, *project);
    return std::pair(write_json(*r.get("declined")), r.get("pending")->as_array().size());
  };
  EXPECT_EQ(owner_sees(), std::pair(declined(b1), size_t{0}));
  EXPECT_EQ(write_json(mine(*bo)), with(R"J({"photos":1,"state":"declined","summary":"changed 1 photo","version":"B1"})J",
                                        {{"B1", b1.hex()}}));

  const ObjectId m2 = edit(*ann, {base}, {{"p2#develop", photo(5)}});
  move(*ann, "main", m2);
  const ObjectId b2 = edit(*bo, {b1, m2}, {{"p2#develop", photo(5)}});
  move(*bo, "branch/bo", b2);
  EXPECT_EQ(owner_sees(), std::pair(declined(b2), size_t{0})) << "only main merged in";
  EXPECT_EQ(mine(*bo).get("state")->as_string(), "declined");

  const ObjectId b3 = edit(*bo, {b2}, {{"p1#develop", photo(3)}});
  move(*bo, "branch/bo", b3);
  EXPECT_EQ(owner_sees(), std::pair(std::string("[]"), size_t{1})) << "an own edit since";
  EXPECT_EQ(write_json(mine(*bo)), with(R"J({"photos":1,"state":"waiting","summary":"changed 1 photo","version":"B3"})J",
                                        {{"B3", b3.hex()}}));

  // Main approves the branch: approved, nothing counted; a merge of main
  // back into the branch keeps it approved.
  const ObjectId m3 = edit(*ann, {m2, b3}, {{"p1#develop", photo(3)}});
  move(*ann, "main", m3);
  EXPECT_EQ(write_json(mine(*bo)), with(R"J({"photos":0,"state":"approved","summary":"changed 0 photos","version":"B3"})J",
                                        {{"B3", b3.hex()}}));
  const ObjectId b4 = edit(*bo, {b3, m3}, {});
  move(*bo, "branch/bo", b4);
  EXPECT_EQ(mine(*bo).get("state")->as_string(), "approved");
  EXPECT_EQ(owner_sees(), std::pair(std::string("[]"), size_t{0}));
}

// Two approvers approve Bo's work at once, deciding his setting two ways:
// the approval that lost is listed again for review while the branch itself
// is already in main.
TEST_F(Review, ACrossedApprovalIsListedAgain) {
  make_cy_an_approver();
  const ObjectId base = edit(*ann, {}, {{"p1#develop", photo(1)}});
  move(*ann, "main", base);
  const RefEntry first = *entry("main");
  const ObjectId b1 = edit(*bo, {base}, {{"p1#develop", photo(2)}});
  move(*bo, "branch/bo", b1);
  const ObjectId by_ann = edit(*ann, {base, b1}, {{"p1#develop", photo(3)}});
  const ObjectId by_cy = edit(*cy, {base, b1}, {{"p1#develop", photo(2)}});
  move(*ann, "main", by_ann, first);
  move(*cy, "main", by_cy, first);
  const CheckedRefs refs = *checked_refs(*project);
  ASSERT_EQ(refs.crossed.size(), 1u);
  const ObjectId lost = refs.crossed[0];
  ASSERT_EQ(ref_hash(refs.table, "main"), lost == by_ann ? by_cy : by_ann);
  const int lost_value = lost == by_ann ? 3 : 2, won_value = lost == by_ann ? 2 : 3;

  auto pending = *review_report(*ann, *project)->get("pending");
  ASSERT_EQ(pending.as_array().size(), 1u) << write_json(pending);
  const std::string expected = with(
      R"J({"account":"bo","again":true,"changes":[{"fields":["Exposure 1.00 → L.00 (+D.00)"],"photo":"p1"}],)J"
      R"J("clashes":[{"fields":["Exposure"],"key":"p1#develop","photo":"p1","settings":[{"main":W,"member":L,"setting":"exposure"}]}],)J"
      R"J("keys":["p1#develop"],"name":"Bo","photos":1,"summary":"changed 1 photo","version":"X"})J",
      {{"X", lost.hex()}, {"L", std::to_string(lost_value)}, {"W", std::to_string(won_value)},
       {"D", std::to_string(lost_value - 1)}});
  EXPECT_EQ(write_json(pending.as_array()[0]), expected);

  // A branch that moved on from the work still shows it: no entry again.
  const ObjectId b2 = edit(*bo, {b1}, {{"p2#develop", photo(1)}});
  move(*bo, "branch/bo", b2);
  pending = *review_report(*ann, *project)->get("pending");
  ASSERT_EQ(pending.as_array().size(), 1u) << write_json(pending);
  EXPECT_EQ(pending.as_array()[0].get("version")->as_string(), b2.hex());
  EXPECT_EQ(pending.as_array()[0].get("again"), nullptr);
}

TEST_F(Review, TheEventIsSentOncePerChangeAndOnlyInAnApproveProject) {
  auto events = ann->node_events.subscribe();
  auto take = [&] {
    std::vector<Json> out;
    for (auto got = events.try_recv(); got.kind == Received<Json>::Kind::value; got = events.try_recv())
      out.push_back(*got.value);
    return out;
  };
  emit_review_event(*ann, *project);
  emit_review_event(*ann, *project);
  std::vector<Json> sent = take();
  ASSERT_EQ(sent.size(), 1u);
  JsonObject expected = review_report(*ann, *project)->as_object();
  expected.insert_or_assign("event", Json("review"));
  expected.insert_or_assign("project", Json(project->id().hex()));
  EXPECT_EQ(write_json(sent[0]), write_json(Json(expected)));
  EXPECT_EQ(project->sync.last_review_text.get(), write_json(*review_report(*ann, *project)));

  const ObjectId base = edit(*ann, {}, {{"p1#develop", photo(1)}});
  move(*ann, "main", base);
  emit_review_event(*ann, *project);
  sent = take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].get("main")->as_string(), base.hex());

  auto live = make("live");
  emit_review_event(*ann, *live);
  EXPECT_TRUE(take().empty());
}

TEST_F(Review, AccountNamesComeFromTheFirstSourceThatKnowsThem) {
  // Another account's refs name Dee; names.json names Bo and, without a
  // text name first, Cy.
  NodeHome dee_home{8, {.account = "dee", .name = "Dee", .device_label = "DEE-PC"}};
  std::shared_ptr<Hub> dee = dee_home.load();
  const ObjectId base = edit(*ann, {}, {});
  move(*dee, "branch/dee", base);
  move(*cy, "branch/cy", base);
  ASSERT_TRUE(write_file_atomic(project->folder / "names.json",
                                R"J({"a1":{"account":"ann","name":"Annie"},"b1":{"account":"bo","name":"Bobby"},)J"
                                R"J("b2":{"account":"bo","name":"Robert"},"c1":{"account":"cy","name":7},)J"
                                R"J("c2":{"account":"cy","name":"Cyrus"}})J"));
  struct Case {
    const Hub& asking;
    const char* account;
    const char* name;
  } cases[] = {
      {*ann, "ann", "Ann"},    // this device's certificate, whatever names.json says
      {*bo, "ann", "Annie"},   // names.json
      {*ann, "bo", "Bobby"},   // its first entry, by device id
      {*ann, "cy", "Cy"},      // an entry without a text name passes on to the genesis and the refs
      {*ann, "dee", "Dee"},    // the stored ref updates
      {*ann, "zed", "zed"},    // known nowhere
  };
  for (const auto& c : cases) EXPECT_EQ(account_name(c.asking, *project, c.account), c.name) << c.account;
  std::filesystem::remove(project->folder / "names.json");
  EXPECT_EQ(account_name(*bo, *project, "ann"), "Ann") << "the genesis";
}

// The local API: "pending" and "review" answer the report; "status" takes
// over its keys; "set" sends one review event, before its "saved".
struct ReviewApi : Review {
  std::shared_ptr<HubApiService> api = std::make_shared<HubApiService>(ann, rt.blocking_pool());

  Json ask(const std::shared_ptr<Project>& p, Json request) {
    request.as_object().insert_or_assign("project", Json(p->id().hex()));
    return rt.block_on(api->answer(std::move(request)));
  }
  Json ask(const std::shared_ptr<Project>& p, const char* text) { return ask(p, *parse_json(text)); }
};

TEST_F(ReviewApi, PendingReviewAndStatus) {
  const ObjectId base = edit(*ann, {}, {{"p1#develop", photo(1)}});
  move(*ann, "main", base);
  ASSERT_TRUE(write_head(*project, base));
  const Json report = *review_report(*ann, *project);
  for (const char* op : {"pending", "review"})
    EXPECT_EQ(ask(project, Json(JsonObject{{"op", Json(op)}})), Json(JsonObject{{"ok", Json(true)}, {"result", report}}))
        << op;
  const Json status = *ask(project, R"J({"op":"status"})J").get("result");
  EXPECT_EQ(*status.get("mode"), Json("approve"));
  EXPECT_EQ(*status.get("review"), report);
  EXPECT_EQ(status.get("clashes"), nullptr);
  EXPECT_EQ(write_json(*status.get("members")),
            R"J([{"account":"ann","owner":true,"role":"admin"},{"account":"bo","owner":false,"role":"editor"},)J"
            R"J({"account":"cy","owner":false,"role":"editor"}])J");

  // A member removed through the members log is gone from "status".
  auto removed = rt.block_on(apply_member_changes({MemberOpRemove{"cy"}}, ann, project, ReviewHooks{}));
  ASSERT_TRUE(removed) << removed.error().long_form();
  EXPECT_EQ(ask(project, R"J({"op":"status"})J").get("result")->get("members")->as_array().size(), 2u);

  auto live = make("live");
  for (const char* op : {"pending", "review"})
    EXPECT_EQ(write_json(ask(live, Json(JsonObject{{"op", Json(op)}}))),
              R"J({"error":"this project works live: there is nothing to approve","ok":false})J")
        << op;
  const Json live_status = *ask(live, R"J({"op":"status"})J").get("result");
  EXPECT_EQ(*live_status.get("mode"), Json("live"));
  EXPECT_EQ(live_status.get("review"), nullptr);
  EXPECT_EQ(*live_status.get("clashes"), Json::array());
  EXPECT_EQ(live_status.get("members")->as_array().size(), 3u) << "a live project lists its genesis members";
}

TEST_F(ReviewApi, SetSendsOneReviewEventBeforeItsSaved) {
  ASSERT_TRUE(write_file_atomic(project->folder / "app.json",
                                R"J({"title":{"kind":"lab.photo","lane":"develop","schema":1,"state":{"exposure":1},"assets":[]}})J"));
  auto events = ann->node_events.subscribe();
  auto take = [&] {
    std::vector<std::string> out;
    for (auto got = events.try_recv(); got.kind == Received<Json>::Kind::value; got = events.try_recv())
      out.push_back(got.value->get("event")->as_string());
    return out;
  };
  for (int value : {2, 3}) {
    Json request = *parse_json(R"J({"op":"set","key":"title","field":"exposure"})J");
    request.as_object().insert_or_assign("value", Json(value));
    const Json answer = ask(project, std::move(request));
    ASSERT_TRUE(answer.get("ok")->as_bool()) << write_json(answer);
    EXPECT_EQ(take(), (std::vector<std::string>{"review", "saved"})) << value;
  }
  EXPECT_EQ(*review_report(*ann, *project)->get("main"), Json(read_head(*project)->hex()));
  EXPECT_FALSE(project->work_lock.locked());
}

}  // namespace
