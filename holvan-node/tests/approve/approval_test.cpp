// What approving, declining and viewing share: naming the member, naming a
// version of their work, deciding each clash, and putting the window back
// on the head. Ann owns the project; Bo and Dee are members; all devices
// work on one project folder.
#include <gtest/gtest.h>

#include "approve/approval.hpp"
#include "approve/own_ref.hpp"
#include "approve/work_tests.hpp"
#include "atomic_file.hpp"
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
    auto refs = checked_refs(*project);
    ASSERT_TRUE(refs);
    std::optional<ReplacedRef> previous;
    if (auto it = refs->table.find(name); it != refs->table.end())
      previous = ReplacedRef{it->second.update_id, it->second.update.seq};
    auto id = sign_ref_update(*project->store, project->info, name, version, previous,
                              members_log_heads(*project->store, project->sync.member_ids.get()),
                              *who.identity.certificate(), who.identity.key);
    ASSERT_TRUE(id) << id.error().long_form();
    ASSERT_TRUE(project->store->flush());
    ASSERT_TRUE(save_refs_and_members(*project, {*id}, {}));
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

}  // namespace
