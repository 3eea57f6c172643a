// Whether one version already holds another's work, and the merge policy of
// the review workflow.
#include <gtest/gtest.h>

#include "approve/work_tests.hpp"
#include "node_fixture.hpp"

using namespace holvan;
using namespace holvan::nodetest;

namespace {

struct WorkTests : ::testing::Test {
  NodeHome home;
  std::shared_ptr<Hub> hub = home.load();
  std::shared_ptr<Project> project = *create_project_folder(hub, "P", Binding{}, {}, "approve");

  // Moving the head first makes the new version grow from the given parent, which lets a test
  // build sibling lines from one base. Without a parent the head stays where it is, so that form
  // suits only the first version.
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
  // A well-formed id with no object behind it.
  const ObjectId missing = hash_bytes(std::string_view("never stored"));
  struct Case {
    const char* what;
    // The question is whether y holds the work of x, so order matters: base in a2 is true, a2 in
    // base is false. Equal ids count as held without loading anything, while an x that cannot be
    // loaded gives false, not an error.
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

TEST_F(WorkTests, LoadVersionAt) {
  auto none = load_version_at(*project, std::nullopt);
  ASSERT_TRUE(none);
  // No version at all is a success with an empty tree, whereas an unknown id, checked last, is an
  // error.
  EXPECT_EQ(*none, TreeRoot{});
  const ObjectId v = on(std::nullopt, {{"a", photo(1)}});
  EXPECT_EQ(*load_version_at(*project, v), *version_tree_root(*load_version(*project->store, v)));
  EXPECT_FALSE(load_version_at(*project, hash_bytes(std::string_view("never stored"))));
}

TEST(ReviewMergePolicy, TileKindsMergeWhole) {
  struct Case {
    const char* kind;
    bool fields;
  } cases[] = {{"imara.tile.layers", false}, {"imara.tile", false}, {"imara.layer", true}, {"lab.photo", true},
               {"imara.til", true}};
  // False means the item is merged as a whole. The kind imara.tile and the longer
  // imara.tile.layers both give false, but the shorter imara.til still merges field by field.
  for (const auto& c : cases) EXPECT_EQ(review_merge_policy().merges_fields(c.kind), c.fields) << c.kind;
}

}  // namespace
