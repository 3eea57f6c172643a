// What approving, declining and viewing share: naming the member, naming a
// version of their work, deciding each clash, and putting the window back
// on the head. Ann owns the project; Bo and Dee are members; all devices
// work on one project folder.
#include <gtest/gtest.h>

#include "api/api_node.hpp"
#include "approve/approval.hpp"
#include "approve/member_changes.hpp"
#include "approve/review_report.hpp"
#include "apps/create_project.hpp"
#include "node/own_ref.hpp"
#include "node/work_tests.hpp"
#include "atomic_file.hpp"
#include "approve_fixture.hpp"
#include "node_fixture.hpp"

using namespace holvan;
using namespace holvan::nodetest;

namespace {

struct Approval : ::testing::Test {
  NodeHome ann_home;
  NodeHome bo_home{5, {.account = "bo", .name = "Bo", .device_label = "BO-PC"}};
  std::shared_ptr<Hub> ann = ann_home.load();
  std::shared_ptr<Hub> bo = bo_home.load();
  std::shared_ptr<Project> project = *create_project_folder(
      ann, "P", Binding{}, {{"bo", Member{Role::editor, {}}}, {"dee", Member{Role::editor, {}}}}, "approve");

  // `who` moves the ref `name` to `version` after its current update.
  void move(const Hub& who, const std::string& name, const ObjectId& version) {
    sign_ref_next(*project, who, name, version);
  }
};

TEST_F(Approval, ResolveMemberByAccountOrOneDisplayName) {
  // names.json names Dee "bo" in other case letters, and nobody else shares names.
  ASSERT_TRUE(write_file_atomic(project->folder / "names.json",
                                R"({"d1":{"account":"dee","name":"D\u00e9e"},"d2":{"account":"bo","name":"Bo"}})"));
  const MembersState members = current_members(*project);
  struct Case {
    const char* text;
    const char* account;  // nullptr: refused
  } cases[] = {
      {"bo", "bo"},            // an account as it is
      {"ann", "ann"},          // the owner's account
      {"ANN", "ann"},          // the owner's display name "Ann", A-Z folded
      {"BO", "bo"},            // a display name in other case
      {"D\xC3\xA9" "e", "dee"},  // other bytes exactly
      {"D\xC3\x89" "E", nullptr},  // only A-Z fold
      {"zed", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto got = resolve_member(*ann, *project, c.text, members);
    if (c.account) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().joined();
      EXPECT_EQ(*got, c.account) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), std::string(c.text) + " is not on this project");
    }
  }
  // Two accounts whose names match: refused rather than a guess.
  ASSERT_TRUE(write_file_atomic(project->folder / "names.json",
                                R"({"d1":{"account":"dee","name":"Sam"},"d2":{"account":"bo","name":"sam"}})"));
  EXPECT_FALSE(resolve_member(*ann, *project, "Sam", members));
}

TEST_F(Approval, MemberVersionNamesOnlyTheirWork) {
  const ObjectId base = record_version(*project, *ann, {{"p1", photo(1)}}, "base");
  move(*ann, "main", base);
  CheckedRefs refs = *checked_refs(*project);
  auto none = member_version(*project, refs, "bo", std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "nothing of theirs is waiting");

  const ObjectId b1 = record_version(*project, *bo, {{"p1", photo(2)}}, "one");
  const ObjectId b2 = record_version(*project, *bo, {{"p1", photo(3)}}, "two");
  move(*bo, "branch/bo", b2);
  ASSERT_TRUE(write_head(*project, base));
  const ObjectId other = record_version(*project, *ann, {{"p2", photo(1)}}, "not bo's");
  refs = *checked_refs(*project);
  refs.crossed.push_back(other);  // as an approval that lost
  struct Case {
    std::optional<std::string> text;
    std::string expected;  // an id's hex, or the error
  } cases[] = {
      {std::nullopt, b2.hex()},
      {b2.hex().substr(0, 8), b2.hex()},
      {b1.hex(), b1.hex()},                 // older work of the branch
      {other.hex().substr(0, 8), other.hex()},  // a crossed version, by prefix
      {base.hex(), base.hex()},             // main's version lies in the branch's history
      {"xyz", "no such version"},
      {hash_bytes(std::string_view("elsewhere")).hex(), "that version is not one of bo's"},
  };
  for (const auto& c : cases) {
    auto got = member_version(*project, refs, "bo", c.text);
    EXPECT_EQ(got ? got->hex() : got.error().message(), c.expected) << c.text.value_or("(none)");
  }
  refs.crossed.clear();
  auto stranger = member_version(*project, refs, "bo", other.hex());
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().message(), "that version is not one of bo's");
}

TEST(ClashDecision, FullKeyThenBaseThenTheDefault) {
  const Json choices = *parse_json(R"({"p1#develop":"main","p2":"main","p3#develop":true,"p3":"main","p4":"mine"})");
  struct Case {
    const char* prefer;  // nullptr: absent
    const char* key;
    bool theirs;
  } cases[] = {
      {nullptr, "p1#develop", false},   // the full key
      {nullptr, "p2#develop", false},   // its base
      {nullptr, "p3#develop", true},    // a full-key entry that is no text: the default, base not tried
      {nullptr, "p4#develop", true},    // any text but "main" takes the member's value
      {nullptr, "p9#develop", true},    // no entry, no prefer
      {"main", "p9#develop", false},    // prefer main
      {"main", "p3#develop", false},
      {"Main", "p9#develop", true},     // only the exact text
      {"theirs", "p9#develop", true},
  };
  for (const auto& c : cases) {
    const Json prefer = c.prefer ? Json(c.prefer) : Json(nullptr);
    const ClashDecision decision(&choices, c.prefer ? &prefer : nullptr);
    EXPECT_EQ(decision.takes_theirs(c.key), c.theirs) << (c.prefer ? c.prefer : "-") << " " << c.key;
  }
  const Json list = *parse_json(R"(["p1#develop"])");
  const Json number(3);
  EXPECT_TRUE(ClashDecision(&list, &number).takes_theirs("p1#develop")) << "choices that are no object count as none";
}

TEST_F(Approval, RestoringTheWindowShowsTheHeadAndClearsTheRecord) {
  ASSERT_TRUE(restore_window_to_head(*ann, *project)) << "nothing shown: nothing to do";
  const ObjectId base = record_version(*project, *ann, {{"p1", photo(1)}, {"p2", photo(1)}}, "base");
  ASSERT_TRUE(write_app_items(*project, {{"p1", photo(7)}, {"p2", photo(1)}}));  // p1 shows Bo's value
  project->sync.shown.with([&](auto& s) { s = ShownVersion{"bo", {"p1"}, "member", base}; });
  ASSERT_TRUE(restore_window_to_head(*ann, *project));
  EXPECT_EQ(shown_version_state(*project), std::nullopt);
  EXPECT_EQ(read_app_items(*project)->at("p1"), photo(1));
}

// "set-approver" and "decline" through the local API as Ann, the owner.
struct ApprovalApi : Approval {
  Runtime rt{2, 2};

  std::string ask(const std::shared_ptr<Hub>& who, const std::shared_ptr<Project>& p, std::string_view text) {
    Json request = *parse_json(text);
    request.as_object().insert_or_assign("op", Json("set-approver"));
    request.as_object().insert_or_assign("project", Json(p->id().hex()));
    auto api = std::make_shared<HubApiService>(who, rt.blocking_pool());
    return write_json(rt.block_on(api->answer(std::move(request))));
  }
  std::string error(std::string_view text) { return R"({"error":")" + std::string(text) + R"(","ok":false})"; }
};

TEST_F(ApprovalApi, RefusalsInOrder) {
  auto live = *create_project_folder(ann, "L", Binding{}, {{"bo", Member{Role::editor, {}}}}, "live");
  EXPECT_EQ(ask(ann, live, "{}"), error("this project works live: everyone's edits go to everyone"));
  struct Case {
    std::shared_ptr<Hub> who;
    const char* request;
    std::string answer;
  } cases[] = {
      {ann, "{}", error("account missing")},
      {ann, R"({"account":7})", error("account missing")},
      {ann, R"({"account":"zed"})", error("zed is not on this project")},
      {ann, R"({"account":"ann"})", error("the owner always approves")},
      {ann, R"({"account":"ANN"})", error("the owner always approves")},
  };
  const std::set<ObjectId> before = project->sync.member_ids.get();
  for (const auto& c : cases) EXPECT_EQ(ask(c.who, project, c.request), c.answer) << c.request;
  // Bo's device holds the project in its own home; its refusal comes before the member is named.
  auto refused = set_approver(*bo, *project, "zed", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Only the owner can choose who approves");
  EXPECT_EQ(project->sync.member_ids.get(), before) << "nothing written";
  EXPECT_FALSE(project->work_lock.locked());
}

TEST_F(ApprovalApi, WritesTheFlagAndRefreshesMainWhenThereIsOne) {
  // Without main: the entry only.
  EXPECT_EQ(ask(ann, project, R"({"account":"Bo","approver":"no"})"), R"({"ok":true,"result":{"account":"bo","approver":true}})")
      << "a display name; an approver that is no boolean means true";
  EXPECT_EQ(project->sync.member_ids.get().size(), 1u);
  EXPECT_TRUE(project->sync.ref_ids.get().empty());
  EXPECT_TRUE(current_members(*project).members.at("bo").approver);
  EXPECT_TRUE(review_report(*bo, *project)->get("approver")->as_bool());

  // With main: each call writes its entry, even an unchanged flag, and re-signs main at its version.
  const ObjectId base = record_version(*project, *ann, {{"p1", photo(1)}}, "base");
  move(*ann, "main", base);
  for (int round = 0; round < 2; ++round) {
    const size_t entries = project->sync.member_ids.get().size(), refs = project->sync.ref_ids.get().size();
    EXPECT_EQ(ask(ann, project, R"({"account":"bo","approver":true})"), R"({"ok":true,"result":{"account":"bo","approver":true}})");
    EXPECT_EQ(project->sync.member_ids.get().size(), entries + 1);
    EXPECT_EQ(project->sync.ref_ids.get().size(), refs + 1);
    EXPECT_EQ(ref_hash(checked_refs(*project)->table, "main"), base);
  }
  EXPECT_EQ(ask(ann, project, R"({"account":"bo","approver":false})"), R"({"ok":true,"result":{"account":"bo","approver":false}})");
  const MemberState bo_now = current_members(*project).members.at("bo");
  EXPECT_FALSE(bo_now.approver);
  EXPECT_EQ(bo_now.role, Role::editor) << "role kept";
}

// A blocked device of the owner's account chooses no approvers.
TEST_F(ApprovalApi, ABlockedDeviceOfTheOwnerIsRefused) {
  NodeHome laptop_home{7, {.account = "ann", .name = "Ann", .device_label = "ANN-LAPTOP"}};
  std::shared_ptr<Hub> laptop = laptop_home.load();
  auto blocked = rt.block_on(apply_member_changes({MemberOpBlockDevice{laptop_home.key.public_key().hex()}}, ann,
                                                  project, ReviewHooks{}));
  ASSERT_TRUE(blocked) << blocked.error().long_form();
  auto refused = set_approver(*laptop, *project, "bo", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Only the owner can choose who approves");
}

// "decline" through the local API as Ann, or its body as another device.
TEST_F(ApprovalApi, DeclineMovesTheReviewRefOntoTheVersion) {
  auto call = [&](std::string_view text) {
    Json request = *parse_json(text);
    request.as_object().insert_or_assign("op", Json("decline"));
    request.as_object().insert_or_assign("project", Json(project->id().hex()));
    auto api = std::make_shared<HubApiService>(ann, rt.blocking_pool());
    return write_json(rt.block_on(api->answer(std::move(request))));
  };
  auto live = *create_project_folder(ann, "L", Binding{}, {{"bo", Member{Role::editor, {}}}}, "live");
  {
    Json request(JsonObject{{"op", Json("decline")}, {"project", Json(live->id().hex())}});
    auto api = std::make_shared<HubApiService>(ann, rt.blocking_pool());
    EXPECT_EQ(write_json(rt.block_on(api->answer(std::move(request)))),
              error("this project works live: there is nothing to decline"))
        << "even without a member";
  }
  const ObjectId base = record_version(*project, *ann, {{"p1", photo(1)}}, "base");
  move(*ann, "main", base);
  struct Case {
    const char* request;
    std::string answer;
  } refusals[] = {
      {"{}", error("member missing")},
      {R"({"member":"zed"})", error("zed is not on this project")},
      {R"({"member":"bo"})", error("nothing of theirs is waiting")},
  };
  for (const auto& c : refusals) EXPECT_EQ(call(c.request), c.answer) << c.request;
  auto not_mine = decline_work(*bo, *project, "bo", std::nullopt, ReviewHooks{}, AsyncLockGuard{});
  ASSERT_FALSE(not_mine);
  EXPECT_EQ(not_mine.error().message(), "Only the owner, or someone the owner made an approver, can decline changes");

  const ObjectId b1 = record_version(*project, *bo, {{"p1", photo(2)}}, "bo's");
  move(*bo, "branch/bo", b1);
  ASSERT_TRUE(write_head(*project, base));
  EXPECT_EQ(call(R"({"member":"bo","version":"zz"})"), error("no such version"));
  // A view in progress ends: the window is put back on the head first.
  ASSERT_TRUE(write_app_items(*project, {{"p1", photo(2)}}));
  project->sync.shown.with([&](auto& shown) { shown = ShownVersion{"bo", {"p1"}, "member", b1}; });
  const std::string declined = R"({"ok":true,"result":{"declined":")" + b1.hex() + R"(","member":"bo"}})";
  EXPECT_EQ(call(R"({"member":"Bo"})"), declined);
  EXPECT_EQ(shown_version_state(*project), std::nullopt);
  EXPECT_EQ(read_app_items(*project)->at("p1"), photo(1));
  const RefEntry first = checked_refs(*project)->table.at("review/bo");
  EXPECT_EQ(first.update.version, b1.hex());
  EXPECT_EQ(first.update.previous, std::nullopt);
  EXPECT_EQ(write_json(*review_report(*ann, *project)->get("declined")),
            R"([{"account":"bo","name":"Bo","version":")" + b1.hex() + R"("}])");

  // The same version again: a second update after the first.
  EXPECT_EQ(call(R"({"member":"bo","version":")" + b1.hex().substr(0, 8) + R"("})"), declined);
  const RefEntry second = checked_refs(*project)->table.at("review/bo");
  EXPECT_EQ(second.update.previous, hash_hex(first.update_id));
  EXPECT_EQ(second.update.seq, 2u);
  EXPECT_FALSE(project->work_lock.locked());
}

}  // namespace
