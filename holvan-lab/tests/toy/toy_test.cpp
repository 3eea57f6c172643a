/*
 * Drives a toy editor that holds items by id and checks what it keeps, refuses and reports. Items
 * enter through the constructor or through apply, where a pointer sets or replaces and null
 * removes, and items() reads the whole map back for comparison. Only apply checks the kind.
 */
#include "toy/toy.hpp"

#include <gtest/gtest.h>

#include "merge.hpp"

using namespace holvan;

namespace {

// The parsed state is dereferenced unchecked, so callers must pass valid JSON.
Item photo(std::string_view state) { return Item{"lab.photo", "develop", 1, *parse_json(state), {}}; }

}  // namespace

TEST(ToyEditor, DescribesItsOneKind) {
  ToyEditor toy;
  ConnectorInfo info = toy.describe();
  EXPECT_EQ(info.name, "lab.toy-editor");
  ASSERT_EQ(info.owns.size(), 1u);
  EXPECT_EQ(info.owns[0], (OwnedKind{"lab.photo", "develop", 1, true}));
  EXPECT_EQ(info.version, 1u);
  EXPECT_EQ(toy.describe(), info);
}

TEST(ToyEditor, SetsReplacesAndRemoves) {
  ToyEditor toy;
  EXPECT_TRUE(toy.items()->empty());

  Item first = photo(R"({"exposure":1})");
  ASSERT_TRUE(toy.apply("a", &first));
  EXPECT_EQ(*toy.items(), (ItemMap{{"a", first}}));

  Item second = photo(R"({"exposure":2})");
  ASSERT_TRUE(toy.apply("a", &second));
  EXPECT_EQ(*toy.items(), (ItemMap{{"a", second}}));

  // Only the kind is examined: another lane or schema is held as given.
  Item odd{"lab.photo", "grade", 7, Json(), {AssetRef{std::string(64, 'a'), 3, "original"}}};
  ASSERT_TRUE(toy.apply("b", &odd));
  EXPECT_EQ(toy.items()->at("b"), odd);

  // Removing an id that is not held succeeds too, so after both removals only "b" is left.
  ASSERT_TRUE(toy.apply("absent", nullptr));
  ASSERT_TRUE(toy.apply("a", nullptr));
  EXPECT_EQ(*toy.items(), (ItemMap{{"b", odd}}));
}

TEST(ToyEditor, RefusesOtherKindsUnchanged) {
  Item held = photo("{}");
  ToyEditor toy(ItemMap{{"a", held}});
  // "lab.photos" would pass a prefix match and "Lab.photo" a case-blind one, so the kind must
  // match exactly.
  for (std::string kind : {"sorel.develop", "lab.photos", "Lab.photo", ""}) {
    Item other{kind, "develop", 1, Json(), {}};
    auto r = toy.apply("a", &other);
    ASSERT_FALSE(r) << kind;
    EXPECT_EQ(r.error().message(), "toy editor cannot hold " + kind);
    // The refused item used the held id "a", so a partial write would show here.
    EXPECT_EQ(*toy.items(), (ItemMap{{"a", held}}));
  }
}

TEST(ToyEditor, ExportsForeignItemsAsTheyAre) {
  // A hand-written app.json may hold other kinds; the repository refuses them, not the editor.
  Item other{"sorel.develop", "develop", 1, Json(), {}};
  ToyEditor toy(ItemMap{{"x", other}});
  EXPECT_EQ(*toy.items(), (ItemMap{{"x", other}}));
}

TEST(ToyEditor, DefaultSummary) {
  ToyEditor toy;
  Item old_item = photo(R"({"exposure":1})");
  Item new_item = photo(R"({"exposure":2})");
  EXPECT_EQ(toy.summarize(nullptr, new_item), describe_changes(nullptr, new_item.state));
  EXPECT_EQ(toy.summarize(&old_item, new_item), describe_changes(&old_item.state, new_item.state));
}
