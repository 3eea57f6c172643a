// Bringing in a teammate's version against an in-memory app: nothing to do,
// fast-forwards, merges over no shared history and over several bases, and
// the check in front of it.
#include "bring_in.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "check.hpp"
#include "fake_connector.hpp"
#include "memory_store.hpp"
#include "repo.hpp"
#include "teammates.hpp"

using namespace holvan;
using testkit::fake_item;
using testkit::FakeConnector;
using testkit::ItemChanges;

namespace {

Json v(int n) {
  Json s = Json::object();
  s["v"] = n;
  return s;
}

class BringIn : public ::testing::Test {
 protected:
  testkit::MemoryStore store;
  ManualClock clock{1'700'000'100'000};
  testkit::Teammate ann = testkit::teammate(1, "ann", "Ann");
  testkit::Teammate bob = testkit::teammate(2, "bob", "Bob");
  testkit::Teammate carl = testkit::teammate(3, "carl", "Carl");
  testkit::Teammate vic = testkit::teammate(4, "vic", "Vic");
  ProjectInfo info = testkit::make_project(store, ann,
                                           {{"bob", Member{Role::editor, {}}},
                                            {"carl", Member{Role::editor, {"notes"}}},
                                            {"vic", Member{Role::viewer, {}}}});
  ProjectHandle handle{info, ann.cert, store, ann.key, std::nullopt, clock};
  FakeConnector app;

  ObjectId commit(const std::vector<ObjectId>& parents, const ItemChanges& changes,
                  const testkit::Teammate* who = nullptr) {
    clock.advance(1000);
    return testkit::commit_items(store, info, parents, changes, who ? *who : ann, clock);
  }
  static ItemChanges set(std::initializer_list<std::pair<const char*, int>> items) {
    ItemChanges out;
    for (auto [name, n] : items) out[name] = fake_item(v(n));
    return out;
  }
  TreeRoot root_of(const ObjectId& version) { return *version_tree_root(*load_version(store, version)); }
  // The head and the app both stand on `version`.
  void stand_on(const ObjectId& version) {
    handle.head = version;
    app.app().clear();
    TreeItems items = *read_tree(store, root_of(version));
    for (const auto& [name, id] : items) app.app()[name] = *load_item(store, id);
    app.clear_calls();
  }
  Result<BringInOutcome> bring(const ObjectId& incoming) { return bring_in_changes(handle, app, incoming); }
};

}  // namespace

TEST_F(BringIn, HeadOrAncestorIsUnchanged) {
  ObjectId v1 = commit({}, set({{"p", 1}}));
  ObjectId v2 = commit({v1}, set({{"q", 2}}));
  stand_on(v2);
  for (const ObjectId& incoming : {v2, v1}) {
    auto r = bring(incoming);
    ASSERT_TRUE(r) << r.error().long_form();
    EXPECT_TRUE(std::holds_alternative<BringInOutcome::Unchanged>(r->value));
    EXPECT_EQ(app.app_calls(), std::vector<std::string>{"items"}) << "only the recording reads the app";
    app.clear_calls();
  }
  // A pending local edit is recorded first; the outcome stays Unchanged.
  app.app()["p"] = fake_item(v(7));
  auto r = bring(v1);
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::holds_alternative<BringInOutcome::Unchanged>(r->value));
  EXPECT_NE(handle.head, v2);
  EXPECT_EQ(load_version(store, *handle.head)->v.body.message, "Before bringing in changes");
}

TEST_F(BringIn, FastForwards) {
  ObjectId v1 = commit({}, set({{"p", 1}, {"q", 1}}));
  ObjectId v2 = commit({v1}, set({{"q", 2}, {"r", 3}}));

  // Without a head, even an unrelated version is taken as it is.
  auto first = bring(v1);
  ASSERT_TRUE(first) << first.error().long_form();
  EXPECT_EQ(first->value, BringInOutcome{BringInOutcome::FastForward{2}}.value);
  EXPECT_EQ(handle.head, v1);

  app.clear_calls();
  auto next = bring(v2);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->value, BringInOutcome{BringInOutcome::FastForward{2}}.value);
  EXPECT_EQ(handle.head, v2);
  EXPECT_EQ(app.app_calls(), (std::vector<std::string>{"items", "set q", "set r"}));
  EXPECT_EQ(app.app().at("q").state, v(2));
}

TEST_F(BringIn, MergesOverNoSharedHistory) {
  ObjectId ours = commit({}, set({{"p", 1}, {"mine", 1}}));
  ObjectId theirs = commit({}, set({{"p", 2}, {"yours", 2}}), &bob);
  stand_on(ours);
  auto r = bring(theirs);
  ASSERT_TRUE(r) << r.error().long_form();
  ASSERT_TRUE(std::holds_alternative<BringInOutcome::Merged>(r->value));
  const auto& merged = std::get<BringInOutcome::Merged>(r->value);
  ASSERT_EQ(merged.clashes.size(), 1u);
  EXPECT_EQ(merged.clashes[0].key, "p");
  EXPECT_EQ(handle.head, merged.version);
  Version made = *load_version(store, merged.version);
  EXPECT_EQ(made.v.body.message, "Merged with 1 clash(es) kept for review");
  EXPECT_EQ(made.v.body.parents, (std::vector<std::string>{ours.hex(), theirs.hex()}));
  EXPECT_EQ(store.pending_count(), 0u) << "flushed";
  EXPECT_TRUE(app.app().contains("yours"));
  EXPECT_TRUE(app.app().contains("mine"));
  EXPECT_EQ(merged.applied, 2u) << "the merged p and their new item";
  // The clash item stays in the tree and out of the app.
  size_t clash_items = 0;
  TreeItems items = *read_tree(store, root_of(merged.version));
  for (const auto& [name, id] : items) clash_items += name.starts_with(kClashPrefix);
  EXPECT_EQ(clash_items, 1u);
  for (const auto& [key, item] : app.app()) EXPECT_FALSE(key.starts_with(kClashPrefix));
}

TEST_F(BringIn, MergeWithoutClashes) {
  ObjectId base = commit({}, set({{"p", 1}, {"q", 1}}));
  ObjectId ours = commit({base}, set({{"p", 2}}));
  ObjectId theirs = commit({base}, set({{"q", 3}}), &bob);
  stand_on(ours);
  auto r = bring(theirs);
  ASSERT_TRUE(r);
  const auto& merged = std::get<BringInOutcome::Merged>(r->value);
  EXPECT_TRUE(merged.clashes.empty());
  EXPECT_EQ(load_version(store, merged.version)->v.body.message, "Merged");
  EXPECT_EQ(app.app().at("p").state, v(2));
  EXPECT_EQ(app.app().at("q").state, v(3));
}

// Criss-cross histories: Ann and Bob each edit their own field of one item
// ("a0", "b0", and sometimes "s" both), then each merges a stale head of the
// other, so the two heads have two merge bases, each out of date for one
// side's field.
struct CrissCross {
  const char* what;
  int a1, a2, b1, b2;  // Ann's a0 at A1 and A2, Bob's b0 at B1 and B2
  std::optional<int> sa, sb;  // "s" as Ann and Bob set it at A2 and B2
  std::vector<std::string> clash_fields;  // the one clash record's fields, none: no clash
  bool single_bases_explain;              // a merge over either base alone gives the same item
};

void PrintTo(const CrissCross& c, std::ostream* os) { *os << c.what; }

class CrissCrossMerge : public BringIn, public ::testing::WithParamInterface<CrissCross> {
 protected:
  static Json fields(std::initializer_list<std::pair<const char*, int>> values) {
    Json s = Json::object();
    for (auto [key, n] : values) s[key] = n;
    return s;
  }
  // Ann's and Bob's heads, each a merge of the other's first edit into its second.
  std::pair<ObjectId, ObjectId> heads(const CrissCross& c) {
    auto title = [](Json state) { return ItemChanges{{"title", fake_item(std::move(state))}}; };
    auto with_s = [](Json state, std::optional<int> s) {
      if (s) state["s"] = *s;
      return state;
    };
    ObjectId r = commit({}, title(fields({{"a0", 0}, {"b0", 0}, {"s", 0}})));
    ObjectId a1 = commit({r}, title(fields({{"a0", c.a1}, {"b0", 0}, {"s", 0}})));
    ObjectId b1 = commit({r}, title(fields({{"a0", 0}, {"b0", c.b1}, {"s", 0}})), &bob);
    ObjectId a2 = commit({a1}, title(with_s(fields({{"a0", c.a2}, {"b0", 0}, {"s", 0}}), c.sa)));
    ObjectId b2 = commit({b1}, title(with_s(fields({{"a0", 0}, {"b0", c.b2}, {"s", 0}}), c.sb)), &bob);
    ObjectId ann = commit({a2, b1}, title(with_s(fields({{"a0", c.a2}, {"b0", c.b1}, {"s", 0}}), c.sa)));
    ObjectId bob_head =
        commit({b2, a1}, title(with_s(fields({{"a0", c.a1}, {"b0", c.b2}, {"s", 0}}), c.sb)), &bob);
    return {ann, bob_head};
  }
};

TEST_P(CrissCrossMerge, OnlyFieldsBothSidesChangedClash) {
  const CrissCross& c = GetParam();
  auto [ann, bob_head] = heads(c);
  ASSERT_EQ(merge_bases(store, ann, bob_head)->size(), 2u);

  std::optional<TreeRoot> first;
  for (auto [ours, theirs] : {std::pair{ann, bob_head}, std::pair{bob_head, ann}}) {
    SCOPED_TRACE(ours == ann ? "Ann merges" : "Bob merges");
    stand_on(ours);
    auto r = bring(theirs);
    ASSERT_TRUE(r) << r.error().long_form();
    const auto& merged = std::get<BringInOutcome::Merged>(r->value);
    const Json& state = app.app().at("title").state;
    EXPECT_EQ(state.get("a0")->as_u64(), static_cast<uint64_t>(c.a2));
    EXPECT_EQ(state.get("b0")->as_u64(), static_cast<uint64_t>(c.b2));
    if (c.clash_fields.empty()) {
      EXPECT_TRUE(merged.clashes.empty());
    } else {
      ASSERT_EQ(merged.clashes.size(), 1u);
      EXPECT_EQ(merged.clashes[0].fields, c.clash_fields);
    }
    // The same tree whichever side merges.
    TreeRoot tree = root_of(merged.version);
    if (first) {
      EXPECT_EQ(tree, *first);
    }
    first = tree;
  }
}

TEST_P(CrissCrossMerge, TeammatesAcceptTheMerge) {
  const CrissCross& c = GetParam();
  auto [ann, bob_head] = heads(c);
  auto lanes = [this](std::string_view account, std::string_view lane) {
    return genesis_may_change_lane(info, account, lane);
  };
  auto check = [&](const ObjectId& version, MergeBaseRule rule) {
    auto r = check_version(store, info, version, lanes, rule);
    return r ? std::string("ok") : r.error().message();
  };

  // Ann may change every lane; Carl only "notes", Vic (a viewer) none. Each
  // merges over the virtual base into the same tree, and our check accepts it.
  stand_on(ann);
  auto by_ann = bring(bob_head);
  ASSERT_TRUE(by_ann) << by_ann.error().long_form();
  const ObjectId ann_merge = std::get<BringInOutcome::Merged>(by_ann->value).version;
  const TreeRoot tree = root_of(ann_merge);
  EXPECT_EQ(check(ann_merge, MergeBaseRule::with_virtual), "ok");
  EXPECT_EQ(check(ann_merge, MergeBaseRule::single_only), "ok");

  for (const auto* who : {&carl, &vic}) {
    SCOPED_TRACE(who->cert.body.name);
    stand_on(ann);
    ProjectHandle who_handle{info, who->cert, store, who->key, ann, clock};
    auto by_who = bring_in_changes(who_handle, app, bob_head);
    ASSERT_TRUE(by_who) << by_who.error().long_form();
    const ObjectId merge = std::get<BringInOutcome::Merged>(by_who->value).version;
    EXPECT_EQ(root_of(merge), tree);
    EXPECT_EQ(app.app().at("title").state.get("a0")->as_u64(), static_cast<uint64_t>(c.a2));
    EXPECT_EQ(app.app().at("title").state.get("b0")->as_u64(), static_cast<uint64_t>(c.b2));
    store.reset_counters();
    EXPECT_EQ(check(merge, MergeBaseRule::with_virtual), "ok");
    // A teammate that checks by the single bases alone refuses it where no
    // single base gives the item, naming the version; it stores nothing.
    const std::string by_single = check(merge, MergeBaseRule::single_only);
    if (c.single_bases_explain) {
      EXPECT_EQ(by_single, "ok");
    } else {
      EXPECT_EQ(by_single, who->cert.body.name + " may not change the develop lane (version " + merge.short_hex() + ")");
    }
    EXPECT_EQ(store.puts(), 0u);  // the virtual base's trees stay in memory

    // What no merge explains is still the lane's: the item edited by hand.
    Item hand = app.app().at("title");
    hand.state["a0"] = 777;
    TreeEdit edit{"title", *store_item(store, hand)};
    const ObjectId edited =
        *commit_version(store, info, {ann, bob_head}, *update_tree(store, tree, std::span(&edit, 1)), "Merged",
                        who->cert, who->key, clock);
    EXPECT_EQ(check(edited, MergeBaseRule::with_virtual),
              who->cert.body.name + " may not change the develop lane (version " + edited.short_hex() + ")");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CrissCrossMerge,
    ::testing::Values(
        // Over either single base the other side's field looks changed on both sides.
        CrissCross{"phantom clash", 1, 2, 1, 2, std::nullopt, std::nullopt, {}, true},
        // Over either base one phantom clash and the real one on "s" tie; the
        // first base kept "98" over "385" (or "3" over "10") by text.
        CrissCross{"tie over a real clash", 3, 10, 98, 385, 1, 2, {"S"}, false},
        CrissCross{"values that sort by text against their order", 9, 10, 9, 10, std::nullopt, std::nullopt, {}, false}),
    [](const auto& info) {
      std::string name = info.param.what;
      for (char& ch : name)
        if (ch == ' ') ch = '_';
      return name;
    });

TEST_F(BringIn, AClashBetweenTheBasesStaysAClash) {
  // X and Y set p at once; Ann's merge kept X's value and Bob's Y's. Over X
  // alone or Y alone there is no clash (one side looks unchanged), but the two
  // single-base results differ, so which side merged decided the value
  // without a word. Over both bases it is the clash it always was.
  ObjectId r = commit({}, set({{"p", 0}, {"q", 0}}));
  ObjectId x = commit({r}, set({{"p", 1}}));
  ObjectId y = commit({r}, set({{"p", 2}, {"q", 5}}), &bob);
  ObjectId ann = commit({x, y}, set({{"p", 1}, {"q", 5}}));
  ObjectId bob_head = commit({y, x}, set({{"p", 2}}), &bob);
  std::optional<TreeRoot> first;
  for (auto [ours, theirs] : {std::pair{ann, bob_head}, std::pair{bob_head, ann}}) {
    stand_on(ours);
    auto r = bring(theirs);
    ASSERT_TRUE(r) << r.error().long_form();
    const auto& merged = std::get<BringInOutcome::Merged>(r->value);
    ASSERT_EQ(merged.clashes.size(), 1u);
    EXPECT_EQ(merged.clashes[0].key, "p");
    EXPECT_EQ(app.app().at("p").state, v(2));
    EXPECT_EQ(app.app().at("q").state, v(5));
    TreeRoot tree = root_of(merged.version);
    if (first) {
      EXPECT_EQ(tree, *first);
    }
    first = tree;
  }
}

TEST_F(BringIn, CrossingMergesOfALongRunLoseNothing) {
  // Ann and Bob keep editing their own field of one item and bringing in
  // each other's edit, so from the second round on every merge has two
  // bases, whose own bases are the edits of the round before, and so on
  // down the whole history (deeper than a virtual base recurses). Every
  // field keeps its writer's last value, nothing clashes, and both stand on
  // one tree after each round.
  ProjectHandle bob_handle{info, bob.cert, store, bob.key, std::nullopt, clock};
  FakeConnector bob_app;
  auto title = [](int a, int b) {
    Json s = Json::object();
    s["a0"] = a;
    s["b0"] = b;
    return fake_item(std::move(s));
  };
  ObjectId start = commit({}, {{"title", title(0, 0)}});
  stand_on(start);
  bob_handle.head = start;
  bob_app.app() = app.app();
  for (int round = 1; round <= 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    clock.advance(1000);
    app.app()["title"].state["a0"] = round;
    bob_app.app()["title"].state["b0"] = round;
    ASSERT_TRUE(record_app_state(handle, app, "edit"));
    ASSERT_TRUE(record_app_state(bob_handle, bob_app, "edit"));
    const ObjectId ann_edit = *handle.head, bob_edit = *bob_handle.head;
    for (auto [h, a, theirs] : {std::tuple{&handle, &app, bob_edit}, std::tuple{&bob_handle, &bob_app, ann_edit}}) {
      auto r = bring_in_changes(*h, *a, theirs);
      ASSERT_TRUE(r) << r.error().long_form();
      const auto* m = std::get_if<BringInOutcome::Merged>(&r->value);
      ASSERT_TRUE(m);
      EXPECT_TRUE(m->clashes.empty());
      EXPECT_EQ(a->app().at("title"), title(round, round));
    }
    EXPECT_EQ(root_of(*handle.head), root_of(*bob_handle.head));
  }
}

// Criss-crosses nested 1 to 5 levels deep, 8 bases a pair at each level:
// each level's 8 versions merge all 8 of the level below, and two heads merge
// the top level. The virtual base takes at most 56 pair merges however deep
// the nesting, both sides get the same one, and the merge of the two heads
// over it keeps every item and both heads' own edits with no clash; a
// viewer's such merge passes the check.
TEST_F(BringIn, NestedCrissCrossesStayInTheMergeBudget) {
  for (int levels = 1; levels <= 5; ++levels) {
    SCOPED_TRACE(std::to_string(levels) + " levels");
    ItemChanges all = set({{"root", 0}});
    std::vector<ObjectId> level{commit({}, all)};
    for (int k = 0; k <= levels; ++k) {
      std::vector<ObjectId> made;
      ItemChanges union_of = all;
      for (int j = 0; j < 8; ++j) {
        const std::string own = "l" + std::to_string(k) + "/" + std::to_string(j);
        ItemChanges changes = all;
        changes[own] = fake_item(v(j));
        union_of[own] = fake_item(v(j));
        std::vector<ObjectId> parents = level;
        std::rotate(parents.begin(), parents.begin() + j % parents.size(), parents.end());
        made.push_back(commit(parents, changes));
      }
      all = union_of;
      level = made;
    }
    ItemChanges ann_changes = all, bob_changes = all;
    ann_changes["ann"] = fake_item(v(1));
    bob_changes["bob"] = fake_item(v(2));
    const ObjectId ann_head = commit(level, ann_changes);
    std::vector<ObjectId> reversed(level.rbegin(), level.rend());
    const ObjectId bob_head = commit(reversed, bob_changes, &bob);

    std::optional<TreeRoot> first;
    for (auto [a, b] : {std::pair{ann_head, bob_head}, std::pair{bob_head, ann_head}}) {
      OverlayStore scratch(store);
      auto base = merge_base_of(store, scratch, a, b, FixedMergePolicy(true));
      ASSERT_TRUE(base) << base.error().long_form();
      EXPECT_EQ(base->bases.size(), 8u);
      EXPECT_LE(base->pair_merges, 56);
      EXPECT_GE(base->pair_merges, 7) << "the top level alone folds 8 bases";
      if (first) {
        EXPECT_EQ(base->root, *first);
      }
      first = base->root;
    }

    stand_on(ann_head);
    ProjectHandle vic_handle{info, vic.cert, store, vic.key, ann_head, clock};
    auto r = bring_in_changes(vic_handle, app, bob_head);
    ASSERT_TRUE(r) << r.error().long_form();
    const auto& merged = std::get<BringInOutcome::Merged>(r->value);
    EXPECT_TRUE(merged.clashes.empty());
    TreeItems items = *read_tree(store, root_of(merged.version));
    EXPECT_EQ(items.size(), all.size() + 2);
    EXPECT_EQ(app.app().at("ann").state, v(1));
    EXPECT_EQ(app.app().at("bob").state, v(2));
    auto lanes = [this](std::string_view account, std::string_view lane) {
      return genesis_may_change_lane(info, account, lane);
    };
    auto checked = check_version(store, info, merged.version, lanes);
    EXPECT_TRUE(checked) << checked.error().long_form();
  }
}

// Eight teammates, each writing its own field of one item and then merging
// the heads two teammates had after their edits, round after round: the
// criss-crosses nest deeper every round. Every merge keeps every field at
// its writer's value with no clash (a clash here is on a field one teammate
// alone wrote), and a virtual base stays far inside its budget however long
// the history grows.
TEST_F(BringIn, ATeamMergingEachOthersHeadsNeverClashes) {
  constexpr int kTeam = 8;
  constexpr int kRounds = 24;
  auto field = [](int i) { return "f" + std::to_string(i); };
  Json first = Json::object();
  for (int i = 0; i < kTeam; ++i) first[field(i)] = 0;
  const ObjectId start = commit({}, {{"settings", fake_item(first)}});
  struct Member {
    testkit::Teammate who;
    std::unique_ptr<ProjectHandle> handle;
    FakeConnector app;
  };
  std::vector<Member> team;
  team.reserve(kTeam);
  for (int i = 0; i < kTeam; ++i) {
    team.push_back(
        Member{testkit::teammate(static_cast<uint8_t>(10 + i), "t" + std::to_string(i), "T" + std::to_string(i)),
               nullptr, FakeConnector()});
    team[i].handle = std::make_unique<ProjectHandle>(
        ProjectHandle{info, team[i].who.cert, store, team[i].who.key, start, clock});
    team[i].app.app()["settings"] = fake_item(first);
  }
  int most_merges = 0;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<ObjectId> edited;
    for (int i = 0; i < kTeam; ++i) {
      clock.advance(100);
      team[i].app.app()["settings"].state[field(i)] = round;
      ASSERT_TRUE(record_app_state(*team[i].handle, team[i].app, "edit"));
      edited.push_back(*team[i].handle->head);
    }
    for (int i = 0; i < kTeam; ++i) {
      for (int step : {1, 3}) {
        const int j = (i + step) % kTeam;
        clock.advance(10);
        OverlayStore scratch(store);
        auto base = merge_base_of(store, scratch, *team[i].handle->head, edited[j], FixedMergePolicy(true));
        ASSERT_TRUE(base) << base.error().long_form();
        most_merges = std::max(most_merges, base->pair_merges);
        auto r = bring_in_changes(*team[i].handle, team[i].app, edited[j]);
        ASSERT_TRUE(r) << r.error().long_form();
        if (const auto* m = std::get_if<BringInOutcome::Merged>(&r->value)) {
          ASSERT_TRUE(m->clashes.empty()) << "T" << i << " merging T" << j << "'s head: " << m->clashes.size()
                                          << " clash(es), the first on " << m->clashes[0].fields.size() << " field(s)";
        }
        const Json& state = team[i].app.app().at("settings").state;
        EXPECT_EQ(*state.get(field(i)), Json(round));
        EXPECT_EQ(*state.get(field(j)), Json(round));
      }
    }
  }
  EXPECT_LE(most_merges, 16) << "of the 56 a virtual base may make";
}

TEST_F(BringIn, TheCheckComesFirst) {
  testkit::Teammate eve = testkit::teammate(5, "eve", "Eve");
  ObjectId v1 = commit({}, set({{"p", 1}}));
  ObjectId by_eve = commit({v1}, set({{"p", 9}}), &eve);
  stand_on(v1);
  app.app()["p"] = fake_item(v(2));  // a local edit that must not be recorded
  auto r = check_and_bring_in(handle, app, by_eve, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Eve may not change the develop lane (version " + by_eve.short_hex() + ")");
  EXPECT_EQ(handle.head, v1);
  EXPECT_TRUE(app.app_calls().empty());

  ObjectId by_bob = commit({v1}, set({{"q", 1}}), &bob);
  app.app()["p"] = fake_item(v(1));
  auto ok = check_and_bring_in(handle, app, by_bob, {});
  ASSERT_TRUE(ok) << ok.error().long_form();
  EXPECT_EQ(handle.head, by_bob);
}
