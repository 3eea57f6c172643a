// A merge that would add nothing to one side makes no version: teammates
// who merged the same heads end on one version instead of merging each
// other's merges. Ann and Bob each edit their own field, both merge the
// two edits, and Bob edits on his merge; which side moves, which stays,
// and where a merge is still made.
#include "bring_in.hpp"

#include <gtest/gtest.h>

#include "fake_connector.hpp"
#include "memory_store.hpp"
#include "repo.hpp"
#include "teammates.hpp"

using namespace holvan;
using testkit::fake_item;
using testkit::FakeConnector;
using testkit::ItemChanges;

namespace {

enum class Expect { moves_to_theirs, stays, merges };

struct Meeting {
  const char* what;
  const char* ours;    // the head we stand on
  const char* theirs;  // the head that comes in
  bool approve;        // an "approve" project: every such meeting merges as before
  Expect expect;
  int a, b, c;  // the item's fields after the bring-in
};

void PrintTo(const Meeting& m, std::ostream* os) { *os << m.what; }

class RedundantMerge : public ::testing::TestWithParam<Meeting> {
 protected:
  testkit::MemoryStore store;
  ManualClock clock{1'700'000'100'000};
  testkit::Teammate ann = testkit::teammate(1, "ann", "Ann");
  testkit::Teammate bob = testkit::teammate(2, "bob", "Bob");
  ProjectInfo info = testkit::make_project(store, ann, {{"bob", Member{Role::editor, {}}}},
                                           GetParam().approve ? std::optional<std::string>("approve") : std::nullopt);
  ProjectHandle handle{info, ann.cert, store, ann.key, std::nullopt, clock};
  FakeConnector app;
  std::map<std::string, ObjectId> named;

  static ItemChanges title(int a, int b, int c) {
    Json s = Json::object();
    s["a"] = a;
    s["b"] = b;
    s["c"] = c;
    return ItemChanges{{"title", fake_item(std::move(s))}};
  }
  ObjectId commit(const std::vector<ObjectId>& parents, const ItemChanges& changes, const testkit::Teammate& who) {
    clock.advance(1000);
    return testkit::commit_items(store, info, parents, changes, who, clock);
  }
  void stand_on(const ObjectId& version) {
    handle.head = version;
    app.app().clear();
    TreeItems items = *read_tree(store, *version_tree_root(*load_version(store, version)));
    for (const auto& [name, id] : items) app.app()[name] = *load_item(store, id);
    app.clear_calls();
  }
  // Ann's edit a=1 and Bob's b=1 on one root; Ann's merge of the two, made
  // by the bring-in; Bob's merge of the same pair, the same tree; Bob's
  // edit c=1 on his merge, and Ann's a=2 on hers.
  void build() {
    const ObjectId r = commit({}, title(0, 0, 0), ann);
    const ObjectId a1 = commit({r}, title(1, 0, 0), ann);
    const ObjectId b1 = commit({r}, title(0, 1, 0), bob);
    stand_on(a1);
    auto merged = bring_in_changes(handle, app, b1);
    ASSERT_TRUE(merged) << merged.error().long_form();
    const ObjectId ann_merge = std::get<BringInOutcome::Merged>(merged->value).version;
    clock.advance(1000);
    const ObjectId bob_merge =
        *commit_version(store, info, {b1, a1}, *version_tree_root(*load_version(store, ann_merge)), "Merged", bob.cert,
                        bob.key, clock);
    named = {{"ann's merge", ann_merge},
             {"bob's edit on his merge", commit({bob_merge}, title(1, 1, 1), bob)},
             {"ann's edit on her merge", commit({ann_merge}, title(2, 1, 0), ann)}};
  }
};

}  // namespace

TEST_P(RedundantMerge, MovesStaysOrMerges) {
  const Meeting& m = GetParam();
  build();
  if (HasFatalFailure()) return;
  const ObjectId ours = named.at(m.ours), theirs = named.at(m.theirs);
  stand_on(ours);
  auto r = bring_in_changes(handle, app, theirs);
  ASSERT_TRUE(r) << r.error().long_form();
  switch (m.expect) {
    case Expect::moves_to_theirs:
      EXPECT_TRUE(std::holds_alternative<BringInOutcome::FastForward>(r->value));
      EXPECT_EQ(handle.head, theirs);
      break;
    case Expect::stays:
      EXPECT_TRUE(std::holds_alternative<BringInOutcome::Unchanged>(r->value));
      EXPECT_EQ(handle.head, ours);
      break;
    case Expect::merges:
      ASSERT_TRUE(std::holds_alternative<BringInOutcome::Merged>(r->value));
      EXPECT_EQ(handle.head, std::get<BringInOutcome::Merged>(r->value).version);
      break;
  }
  const Json& state = app.app().at("title").state;
  EXPECT_EQ(state.get("a")->as_u64(), static_cast<uint64_t>(m.a));
  EXPECT_EQ(state.get("b")->as_u64(), static_cast<uint64_t>(m.b));
  EXPECT_EQ(state.get("c")->as_u64(), static_cast<uint64_t>(m.c));
}

INSTANTIATE_TEST_SUITE_P(
    Meetings, RedundantMerge,
    ::testing::Values(
        Meeting{"our merge meets an edit on a teammate's merge of the same pair", "ann's merge",
                "bob's edit on his merge", false, Expect::moves_to_theirs, 1, 1, 1},
        Meeting{"an edit meets a teammate's merge of what it holds", "bob's edit on his merge", "ann's merge", false,
                Expect::stays, 1, 1, 1},
        Meeting{"edits on both merges still merge", "ann's edit on her merge", "bob's edit on his merge", false,
                Expect::merges, 2, 1, 1},
        Meeting{"an approve project merges as before", "ann's merge", "bob's edit on his merge", true, Expect::merges,
                1, 1, 1}),
    [](const ::testing::TestParamInfo<Meeting>& info) { return std::to_string(info.index); });
