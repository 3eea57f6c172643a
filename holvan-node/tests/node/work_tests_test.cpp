// Whether one version already holds another's work, and the merge policy of
// the review workflow.
#include <gtest/gtest.h>

#include "apps/create_project.hpp"
#include "node/work_tests.hpp"
#include "node_fixture.hpp"

using namespace holvan;
using namespace holvan::nodetest;

namespace {

struct WorkTests : ::testing::Test {
  NodeHome home;
  std::shared_ptr<Hub> hub = home.load();
  std::shared_ptr<Project> project = *create_project_folder(hub, "P", Binding{}, {}, "approve");

  // A version on `parents` holding `items` over the first parent's tree.
  ObjectId commit_on(std::vector<ObjectId> parents, const AppItems& items) {
    TreeRoot root = *version_tree_root(*load_version(*project->store, parents.front()));
    std::vector<TreeEdit> edits;
    for (const auto& [k, item] : items) edits.emplace_back(k, *store_item(*project->store, item));
    root = *update_tree(*project->store, root, edits);
    auto v = commit_version(*project->store, project->info, parents, root, "merge", *hub->identity.certificate(),
                            hub->identity.key);
    EXPECT_TRUE(v) << v.error().long_form();
    return *v;
  }
  ObjectId on(const std::optional<ObjectId>& parent, const AppItems& items) {
    if (parent) {
      EXPECT_TRUE(write_head(*project, *parent));
    }
    return record_version(*project, *hub, items, "edit");
  }
};

TEST_F(WorkTests, VersionContains) {
  const ObjectId base = on(std::nullopt, {{"a", photo(1)}, {"b", photo(1)}});
  const ObjectId a2 = on(base, {{"a", photo(2)}});
  const ObjectId a3 = on(base, {{"a", photo(3)}});
  const ObjectId b2 = on(base, {{"b", photo(2)}});
  const ObjectId a2_after_b2 = on(b2, {{"a", photo(2)}});  // a2's change made again on another line
  const ObjectId missing = hash_bytes(std::string_view("never stored"));
  struct Case {
    const char* what;
    ObjectId x, y;
    bool holds;
  } cases[] = {
      {"the same version, even one not stored", missing, missing, true},
      {"an ancestor", base, a2, true},
      {"a descendant", a2, base, false},
      {"the same change on another line", a2, a2_after_b2, true},
      {"one setting changed two ways", a2, a3, false},
      {"work the other lacks", b2, a2, false},
      {"a version that does not load", missing, a2, false},
  };
  for (const auto& c : cases) EXPECT_EQ(version_contains(*project->store, c.x, c.y), c.holds) << c.what;
}

// has_version, version_contains and still_declined over one small history:
// main moves on from a base while a member's declined work `r` only merges
// main in (`merged`) and then edits again (`edited`).
TEST_F(WorkTests, HistoryTests) {
  const ObjectId base = on(std::nullopt, {{"a", photo(1)}, {"b", photo(1)}});
  const ObjectId r = on(base, {{"b", photo(2)}});
  const ObjectId main = on(base, {{"a", photo(3)}});
  const ObjectId merged = commit_on({r, main}, {{"a", photo(3)}, {"b", photo(2)}});
  const ObjectId edited = on(merged, {{"b", photo(4)}});
  const ObjectId other = on(base, {{"b", photo(5)}});  // r's line never reaches it
  const ObjectId other_merge = commit_on({other, main}, {{"a", photo(3)}, {"b", photo(5)}});
  const ObjectId missing = hash_bytes(std::string_view("never stored"));
  struct Case {
    const char* what;
    ObjectId x, y;
    bool has, contains;
  } history[] = {
      {"itself", r, r, true, true},
      {"an ancestor", base, edited, true, true},
      {"a descendant", edited, base, false, false},
      {"a side line", r, main, false, false},
      {"not stored", missing, main, false, false},
  };
  for (const auto& c : history) {
    EXPECT_EQ(has_version(*project->store, c.x, c.y), c.has) << c.what;
    EXPECT_EQ(version_contains(*project->store, c.x, c.y), c.contains) << c.what;
  }
  struct Declined {
    const char* what;
    ObjectId v, r, m;
    bool still;
  } declined[] = {
      {"the declined version itself, even unstored", missing, missing, missing, true},
      {"main merged in and nothing else", merged, r, main, true},
      {"an own edit after the merge", edited, r, main, false},
      {"the declined version is not behind the branch, merges only", other_merge, r, main, false},
      {"a branch that does not load", missing, r, main, false},
  };
  for (const auto& c : declined) EXPECT_EQ(still_declined(*project->store, c.v, c.r, c.m), c.still) << c.what;
}

TEST_F(WorkTests, ANewProjectShowsItsHead) { EXPECT_EQ(shown_version_state(*project), std::nullopt); }

TEST_F(WorkTests, LoadVersionAt) {
  auto none = load_version_at(*project, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, TreeRoot{});
  const ObjectId v = on(std::nullopt, {{"a", photo(1)}});
  EXPECT_EQ(*load_version_at(*project, v), *version_tree_root(*load_version(*project->store, v)));
  EXPECT_FALSE(load_version_at(*project, hash_bytes(std::string_view("never stored"))));
}

// What shown.json may hold after a crash or a hand edit: a record reads back
// as written, anything else fails (and, under the leak checker, frees what
// it had read so far).
TEST(ShownFile, ReadsTheRecordItWritesAndRefusesTheRest) {
  const ShownVersion shown{"bob", {"photo/1", "photo/2"}, "member", hash_bytes("v")};
  auto again = parse_shown(write_shown(shown));
  ASSERT_TRUE(again) << again.error().long_form();
  EXPECT_EQ(*again, shown);
  const std::string id = hash_bytes("v").hex();
  const std::vector<std::string> refused = {
      "",
      "[]",
      R"({"account":"bob","keys":["a"],"side":"member"})",
      R"({"account":"bob","keys":["a"],"side":"member","version":"AB"})",
      R"({"account":"bob","keys":["a"],"side":"member","version":")" + id.substr(1) + R"("})",
      R"({"account":"bob","keys":[1],"side":"member","version":")" + id + R"("})",
      R"({"account":7,"keys":["a"],"side":"member","version":")" + id + R"("})",
  };
  for (const std::string& text : refused) EXPECT_FALSE(parse_shown(text)) << text;
}

TEST(ReviewMergePolicy, TileKindsMergeWhole) {
  struct Case {
    const char* kind;
    bool fields;
  } cases[] = {{"imara.tile.layers", false}, {"imara.tile", false}, {"imara.layer", true}, {"lab.photo", true},
               {"imara.til", true}};
  for (const auto& c : cases) EXPECT_EQ(review_merge_policy().merges_fields(c.kind), c.fields) << c.kind;
}

}  // namespace
