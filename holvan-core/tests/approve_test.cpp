// Approving a review into main: nothing to approve, no clash, decisions on
// removed, field-merged and whole items, and which clash items reach main.
#include <gtest/gtest.h>

#include <algorithm>

#include "fake_connector.hpp"
#include "memory_store.hpp"
#include "merge.hpp"
#include "teammates.hpp"
#include "workflow.hpp"

using namespace holvan;
using testkit::fake_item;
using testkit::ItemChanges;

namespace {

// Dereferences the parse result unchecked, so the text must be valid JSON.
Json js(std::string_view text) { return *parse_json(text); }

// Each test builds a small version graph with `commit`, runs `approve` on two of its versions,
// then reads the resulting tree back through `item` and `clash_names`. Main and review are plain
// version ids here; no ref is signed or moved.
class Approve : public ::testing::Test {
 protected:
  testkit::MemoryStore store;
  ManualClock clock{1'700'000'100'000};
  testkit::Teammate ann = testkit::teammate(1, "ann", "Ann");
  // Built from `store` and `ann`, so it has to stay declared after both: members are initialised
  // in declaration order.
  ProjectInfo info = testkit::make_project(store, ann, {}, "approve");
  FixedMergePolicy fields{true};

  // `changes` are applied on top of the parents' items, so a test lists only what differs; a
  // nullopt value removes the name. The clock moves on a second first, so no two versions made
  // here share a time.
  ObjectId commit(const std::vector<ObjectId>& parents, const ItemChanges& changes) {
    clock.advance(1000);
    return testkit::commit_items(store, info, parents, changes, ann, clock);
  }
  Result<Approval> approve(const ObjectId& main, const ObjectId& review, std::function<bool(std::string_view)> decide) {
    return approve_review(store, info, main, review, decide, fields, ann.cert, ann.key, clock);
  }
  // Empty only when the tree has no such name. The loads are dereferenced unchecked, so `version`
  // must be in the store.
  std::optional<Item> item(const ObjectId& version, const std::string& name) {
    auto id = *tree_lookup(store, *version_tree_root(*load_version(store, version)), name);
    if (!id) return std::nullopt;
    return *load_item(store, *id);
  }
  // Names come out in the tree's iteration order, which callers comparing with a list must match.
  std::vector<std::string> clash_names(const ObjectId& version) {
    std::vector<std::string> out;
    TreeItems items = *read_tree(store, *version_tree_root(*load_version(store, version)));
    for (const auto& [name, id] : items)
      if (name.starts_with(kClashPrefix)) out.push_back(name);
    return out;
  }
  // Captures the answer by value, since the returned lambda outlives this call.
  static auto always(bool answer) {
    return [answer](std::string_view) { return answer; };
  }
};

}  // namespace

TEST_F(Approve, NothingToApproveAndNoClash) {
  ObjectId base = commit({}, {{"p", fake_item(js(R"({"a":1})"))}});
  ObjectId main = commit({base}, {{"q", fake_item(js(R"({"a":2})"))}});
  // `base` is main's own parent, so there is nothing to merge and the call fails.
  auto none = approve(main, base, always(true));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "nothing to approve: main already has this work");

  // Branches from `base` beside main and adds another name, so the two sides touch different items
  // and the decider has nothing to settle.
  ObjectId review = commit({base}, {{"r", fake_item(js(R"({"a":3})"))}});
  auto r = approve(main, review, always(true));
  ASSERT_TRUE(r) << r.error().long_form();
  EXPECT_EQ(r->clashes, 0u);
  Version made = *load_version(store, r->version);
  EXPECT_EQ(made.v.body.message, "Approved");
  EXPECT_EQ(made.v.body.parents, (std::vector<std::string>{main.hex(), review.hex()}));
  EXPECT_TRUE(item(r->version, "q") && item(r->version, "r"));
  // Nothing is left pending: the approval flushed what it committed.
  EXPECT_EQ(store.pending_count(), 0u);
}

TEST_F(Approve, DecisionsOnEachKindOfClash) {
  AssetRef main_asset{"aa", 1, "original"}, review_asset{"bb", 2, "original"};
  ObjectId base = commit({}, {{"field", fake_item(js(R"({"a":1,"b":1,"c":1})"))},
                              {"gone", fake_item(js(R"({"a":1})"))},
                              {"kind", fake_item(js(R"({"a":1})"))}});
  // For "field", against a base of 1 everywhere: only main changes a (to 2), only the review
  // changes b (to 3), and both change c (5 against 6) and add an asset. "kind" gets another item
  // kind on main, so it is decided whole.
  ObjectId main = commit({base}, {{"field", fake_item(js(R"({"a":2,"b":1,"c":5})"), {main_asset})},
                                  {"gone", fake_item(js(R"({"a":2})"))},
                                  {"kind", Item{"lab.other", "develop", 1, js(R"({"a":2})"), {}}}});
  // Removes "gone" while main edits it, which makes the removal itself a clash.
  ObjectId review = commit({base}, {{"field", fake_item(js(R"({"a":1,"b":3,"c":6})"), {review_asset})},
                                    {"gone", std::nullopt},
                                    {"kind", fake_item(js(R"({"a":3})"))}});
  std::vector<std::string> asked;
  auto r = approve(main, review, [&](std::string_view key) {
    asked.emplace_back(key);
    return key != "kind";
  });
  ASSERT_TRUE(r) << r.error().long_form();
  EXPECT_EQ(r->clashes, 3u);
  // "field" clashes in both c and its assets, yet its key is asked about once and one answer
  // settles both.
  EXPECT_EQ(asked.size(), 3u);
  EXPECT_EQ(load_version(store, r->version)->v.body.message, "Approved, 3 clash(es) decided (2 theirs, 1 main)");
  Item field = *item(r->version, "field");
  EXPECT_EQ(field.state, js(R"({"a":2,"b":3,"c":6})")) << "one-sided fields kept, the clashing one decided";
  EXPECT_EQ(field.assets, std::vector<AssetRef>{review_asset});
  EXPECT_FALSE(item(r->version, "gone")) << "the review's removal taken";
  EXPECT_EQ(item(r->version, "kind")->kind, "lab.other") << "main's whole item kept";
  EXPECT_TRUE(clash_names(r->version).empty()) << "no new clash item reaches main";

  // Approving does not move main, so the same pair can be approved again with the opposite
  // answers.
  auto keep = approve(main, review, always(false));
  ASSERT_TRUE(keep);
  // Only c follows the answer, 5 now instead of 6; a and b changed on one side each and stay
  // merged.
  EXPECT_EQ(item(keep->version, "field")->state, js(R"({"a":2,"b":3,"c":5})"));
  EXPECT_EQ(item(keep->version, "field")->assets, std::vector<AssetRef>{main_asset});
  EXPECT_EQ(item(keep->version, "gone")->state, js(R"({"a":2})"));
  EXPECT_EQ(load_version(store, keep->version)->v.body.message, "Approved, 3 clash(es) decided (0 theirs, 3 main)");
}

TEST_F(Approve, ClashItemsMainAlreadyHadStay) {
  // `record` and `name` must be given the same key, so that the item and the name it is stored
  // under agree.
  auto record = [](const char* key) { return clash_item(key, {"whole item"}, std::nullopt, hash_bytes(key)); };
  auto name = [](const char* key) { return clash_name(key, std::nullopt, hash_bytes(key)); };
  // One record both sides hold from the base, which the review changes;
  // one main gained, one the review gained.
  Item changed = record("w");
  changed.state.as_object().insert_or_assign("note", Json("changed"));
  ObjectId base = commit({}, {{"p", fake_item(js(R"({"a":1})"))}, {name("w"), record("w")}});
  ObjectId main = commit({base}, {{name("x"), record("x")}});
  // Main leaves "w" as it was in the base, so the change here is one-sided and no clash.
  ObjectId review = commit({base}, {{name("y"), record("y")}, {name("w"), changed}, {"p", fake_item(js(R"({"a":2})"))}});
  auto r = approve(main, review, always(true));
  ASSERT_TRUE(r) << r.error().long_form();
  std::vector<std::string> kept{name("w"), name("x")};
  // Sorted to match the tree's order, since the order of the two generated names is not assumed.
  std::sort(kept.begin(), kept.end());
  // "y" is dropped even though every answer takes the review's side: main never had it.
  EXPECT_EQ(clash_names(r->version), kept);
  EXPECT_EQ(item(r->version, name("w")), changed) << "main had it: the review's change comes with the merge";
  EXPECT_EQ(item(r->version, "p")->state, js(R"({"a":2})"));
}

TEST_F(Approve, NoCommonAncestorMergesOverTheEmptyTree) {
  ObjectId main = commit({}, {{"p", fake_item(js(R"({"a":1})"))}});
  ObjectId review = commit({}, {{"p", fake_item(js(R"({"a":2,"b":1})"))}, {"q", fake_item(js(R"({"a":1})"))}});
  auto r = approve(main, review, always(true));
  ASSERT_TRUE(r) << r.error().long_form();
  // With nothing in the base, both sides add "p" and disagree on a (1 against 2), the one clash; b
  // and "q" exist only in the review and come in unasked.
  EXPECT_EQ(r->clashes, 1u);
  EXPECT_EQ(item(r->version, "p")->state, js(R"({"a":2,"b":1})"));
  EXPECT_TRUE(item(r->version, "q"));
}

// A member's branch that took main in while main approved the branch's
// earlier work: the branch and main have two merge bases. Over the first
// common ancestor alone main's later edit looked like a clash with the
// branch's copy of main's older value, and taking the review's side undid it.
TEST_F(Approve, BranchAndMainThatMergedEachOtherLoseNothing) {
  ObjectId m0 = commit({}, {{"p", fake_item(js(R"({"f":0,"g":0})"))}});
  ObjectId m1 = commit({m0}, {{"p", fake_item(js(R"({"f":1,"g":0})"))}});
  ObjectId x1 = commit({m0}, {{"p", fake_item(js(R"({"f":0,"g":1})"))}});
  ObjectId x2 = commit({x1, m1}, {{"p", fake_item(js(R"({"f":1,"g":1})"))}});  // the branch follows main
  ObjectId m2 = commit({m1, x1}, {{"p", fake_item(js(R"({"f":1,"g":1})"))}});  // main approves x1
  ObjectId m3 = commit({m2}, {{"p", fake_item(js(R"({"f":2,"g":1})"))}});
  ObjectId x3 = commit({x2}, {{"p", fake_item(js(R"({"f":1,"g":2})"))}});
  // Pins the setup: in x1 f is still 0, so over it alone main's 2 and the branch's 1 would both
  // count as changes. The other merge base, m1, already has f at 1.
  ASSERT_EQ(*first_common_ancestor(store, m3, x3), x1);
  // With f and g both 1 in the combined base, main changes only f and the branch only g. No
  // question arises, so either answer must give the same result.
  for (bool theirs : {true, false}) {
    auto approved = approve(m3, x3, always(theirs));
    ASSERT_TRUE(approved) << approved.error().long_form();
    EXPECT_EQ(approved->clashes, 0u);
    EXPECT_EQ(item(approved->version, "p")->state, js(R"({"f":2,"g":2})"));
    EXPECT_TRUE(clash_names(approved->version).empty());
  }
}
