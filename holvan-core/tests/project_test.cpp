// Creating and opening projects, the genesis lane rule, items, committing
// versions and the history questions on small hand-built graphs.
#include "project.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <set>

#include "generation_clock.hpp"
#include "memory_store.hpp"
#include "test_issuer.hpp"

using namespace holvan;

namespace {

struct Owner {
  testkit::TestIssuer issuer;
  SigningKey key = testkit::test_key(1);
  SignedClaim cert;
  explicit Owner(testkit::ClaimSpec spec = {}) : cert(issuer.issue(key.public_key(), spec)) {}
};

std::string error_of(const Error& e) { return e.joined(); }

}  // namespace

// ---------------------------------------------------------------------------
// Genesis

TEST(CreateProject, ModesAndOwner) {
  struct Case {
    std::optional<std::string> mode;
    const char* stored_mode;  // nullptr: no mode key
    const char* error;
  } cases[] = {
      {std::nullopt, nullptr, nullptr},
      {"live", nullptr, nullptr},
      {"approve", "approve", nullptr},
      {"Live", nullptr, "unknown project mode Live (live or approve)"},
      {"", nullptr, "unknown project mode  (live or approve)"},
      {" live", nullptr, "unknown project mode  live (live or approve)"},
  };
  const Owner owner;
  for (const auto& c : cases) {
    testkit::MemoryStore store;
    auto info = create_project(store, "Film", owner.issuer.providers(), owner.cert, owner.key, {}, c.mode,
                               ManualClock(1'700'000'000'123));
    if (c.error) {
      ASSERT_FALSE(info);
      EXPECT_EQ(info.error().message(), c.error);
      EXPECT_EQ(store.size(), 0u) << "nothing is stored";
      continue;
    }
    ASSERT_TRUE(info) << info.error().long_form();
    EXPECT_EQ(info->mode, c.stored_mode ? std::optional<std::string>(c.stored_mode) : std::nullopt);
    EXPECT_EQ(store.pending_count(), 0u) << "flushed";
    Bytes bytes = *store.get(info->id);
    EXPECT_EQ(hash_bytes(bytes), info->id);
    EXPECT_EQ(bytes.find(R"("mode")") != std::string::npos, c.stored_mode != nullptr);
    const std::string prefix =
        R"({"genesis":{"body":{"kind":"holvan.project","name":"Film","created_ms":1700000000123,"providers":[")" +
        owner.issuer.providers()[0] + R"("],"owner":"ann","members":{"ann":{"role":"admin","lanes":[]}})";
    EXPECT_EQ(bytes.substr(0, prefix.size()), prefix);
    EXPECT_EQ(bytes.substr(bytes.size() - write_signed_claim(owner.cert).size() - 1),
              write_signed_claim(owner.cert) + "}");
  }
}

TEST(CreateProject, OwnerBecomesAdminOthersStay) {
  const Owner owner;
  testkit::MemoryStore store;
  std::map<std::string, Member> members{{"ann", Member{Role::viewer, {"x"}}},
                                        {"bob", Member{Role::editor, {"cut"}}},
                                        {"Cy", Member{Role::commenter, {}}}};
  auto info = create_project(store, "Film", owner.issuer.providers(), owner.cert, owner.key, members, "approve");
  ASSERT_TRUE(info) << info.error().long_form();
  EXPECT_EQ(info->owner, "ann");
  EXPECT_EQ(info->kind, "holvan.project");
  EXPECT_EQ(info->members, (std::map<std::string, Member>{{"ann", Member{Role::admin, {}}},
                                                          {"bob", Member{Role::editor, {"cut"}}},
                                                          {"Cy", Member{Role::commenter, {}}}}));
  auto reopened = open_project(store, info->id);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(*reopened, *info);
}

TEST(CreateProject, DifferentMillisecondsGiveDifferentIds) {
  const Owner owner;
  testkit::MemoryStore store;
  ManualClock clock(1000);
  auto a = create_project(store, "P", owner.issuer.providers(), owner.cert, owner.key, {}, std::nullopt, clock);
  clock.advance(1);
  auto b = create_project(store, "P", owner.issuer.providers(), owner.cert, owner.key, {}, std::nullopt, clock);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->id, b->id);
  EXPECT_EQ(a->created_ms + 1, b->created_ms);
}

TEST(CreateProject, FailedChecksLeaveTheStoredGenesis) {
  const Owner owner;
  struct Case {
    const char* what;
    bool other_key;
    bool no_provider;
    uint64_t now;
    const char* error;
  } cases[] = {
      {"signed by another device", true, false, 1000, "project genesis is not signed by its owner's device"},
      {"untrusted certificate", false, true, 1000,
       "device certificate for Ann is not signed by a trusted identity provider"},
      {"certificate expired at creation", false, false, 4'000'000'000'001,
       "device certificate for Ann (ANN-PC) has expired"},
  };
  for (const auto& c : cases) {
    testkit::MemoryStore store;
    SigningKey key = c.other_key ? testkit::test_key(9) : owner.key;
    std::vector<std::string> providers = c.no_provider ? std::vector<std::string>{"ab"} : owner.issuer.providers();
    auto info = create_project(store, "P", providers, owner.cert, key, {}, std::nullopt, ManualClock(c.now));
    ASSERT_FALSE(info) << c.what;
    EXPECT_EQ(info.error().message(), c.error) << c.what;
    EXPECT_EQ(store.stored_count(), 1u) << c.what;
    EXPECT_EQ(store.pending_count(), 0u) << c.what;
  }
}

TEST(OpenProject, Failures) {
  const Owner owner;
  testkit::MemoryStore store;
  auto info = create_project(store, "P", owner.issuer.providers(), owner.cert, owner.key, {}, std::nullopt,
                             ManualClock(1000));
  ASSERT_TRUE(info);
  Bytes good = *store.get(info->id);

  // Another account's certificate for the same device.
  testkit::ClaimSpec bob;
  bob.account = "bob";
  SignedGenesis other_owner = *parse_signed_genesis(good);
  other_owner.cert = owner.issuer.issue(owner.key.public_key(), bob);
  Bytes other_owner_bytes = to_json(other_owner);
  // A genesis changed after signing.
  SignedGenesis changed = *parse_signed_genesis(good);
  changed.genesis.body.name = "Q";

  struct Case {
    const char* what;
    Bytes bytes;
    const char* error;
  } cases[] = {
      {"not JSON", "x", "not a project: expected value at line 1 column 1"},
      {"certificate of another account", other_owner_bytes, "project genesis is not signed by its owner's device"},
      {"changed body", to_json(changed), "signature check failed: the data was changed after it was signed"},
  };
  for (const auto& c : cases) {
    ObjectId id = *store.put(c.bytes);
    auto r = open_project(store, id);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(error_of(r.error()), c.error) << c.what;
  }
  // A stored version is no project.
  ObjectId version =
      *commit_version(store, *info, {}, std::nullopt, "m", owner.cert, owner.key, ManualClock(2000));
  EXPECT_EQ(error_of(open_project(store, version).error()),
            "not a project: missing field `genesis` at line 1 column " + std::to_string(store.get(version)->size()));
  ObjectId missing = hash_bytes("nothing");
  EXPECT_EQ(open_project(store, missing).error().message(), "missing object " + missing.short_hex());
}

TEST(OpenProject, CertificateIsJudgedAtCreation) {
  testkit::ClaimSpec spec;
  spec.expires_ms = 2000;
  const Owner owner(spec);
  testkit::MemoryStore store;
  auto info = create_project(store, "P", owner.issuer.providers(), owner.cert, owner.key, {}, std::nullopt,
                             ManualClock(1500));
  ASSERT_TRUE(info) << info.error().long_form();
  // Long after the certificate's end, the project still opens.
  EXPECT_TRUE(open_project(store, info->id));
}

TEST(GenesisLaneRule, Table) {
  ProjectInfo info;
  info.members = {{"adm", Member{Role::admin, {"x"}}},  {"ed", Member{Role::editor, {"cut"}}},
                  {"free", Member{Role::editor, {}}},   {"com", Member{Role::commenter, {"cut"}}},
                  {"view", Member{Role::viewer, {}}}};
  struct Case {
    const char* account;
    const char* lane;
    bool allowed;
  } cases[] = {
      {"com", "notes", true},           {"com", "holvan.conflicts", true}, {"com", "cut", false},
      {"view", "holvan.conflicts", false}, {"view", "notes", false},     {"ed", "cut", true},
      {"ed", "holvan.conflicts", true}, {"ed", "Cut", false},            {"ed", "notes", false},
      {"free", "anything", true},       {"adm", "anything", true},       {"adm", "holvan.conflicts", true},
      {"nobody", "notes", false},       {"nobody", "holvan.conflicts", false}, {"ED", "cut", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(genesis_may_change_lane(info, c.account, c.lane), c.allowed) << c.account << " " << c.lane;
  LanePolicy policy = [&](std::string_view account, std::string_view lane) {
    return genesis_may_change_lane(info, account, lane);
  };
  EXPECT_TRUE(policy("ed", "cut"));
}

// ---------------------------------------------------------------------------
// Items and versions

namespace {

Item item(std::string lane, int n) { return Item{"toy.text", std::move(lane), 1, Json(n), {}}; }

struct Repo {
  Owner owner;
  testkit::MemoryStore store;
  ProjectInfo info;
  ManualClock clock{1'700'000'000'000};
  int made = 0;

  Repo() {
    info = *create_project(store, "P", owner.issuer.providers(), owner.cert, owner.key, {}, std::nullopt, clock);
  }

  TreeRoot tree(const TreeRoot& base, const std::vector<std::pair<std::string, std::optional<Item>>>& edits) {
    std::vector<TreeEdit> tree_edits;
    for (const auto& [name, it] : edits)
      tree_edits.emplace_back(name, it ? std::optional<ObjectId>(*store_item(store, *it)) : std::nullopt);
    return *update_tree(store, base, tree_edits);
  }

  // A version at time `t` (an empty tree unless given), each with its own message.
  ObjectId commit(std::vector<ObjectId> parents, uint64_t t, const TreeRoot& root = std::nullopt) {
    clock.set(t);
    auto id = commit_version(store, info, parents, root, "v" + std::to_string(++made), owner.cert, owner.key, clock);
    EXPECT_TRUE(id) << id.error().long_form();
    return *id;
  }
};

std::vector<ObjectId> ids(const std::vector<LoadedVersion>& history) {
  std::vector<ObjectId> out;
  for (const auto& v : history) out.push_back(v.id);
  return out;
}

}  // namespace

TEST(Items, StoreLoadAndId) {
  testkit::MemoryStore store;
  Item it{"sorel.develop", "photos", 2, *parse_json(R"({"b":1,"a":2})"), {AssetRef{"h", 3, "original"}}};
  ObjectId expected = item_id(it);
  EXPECT_EQ(store.size(), 0u);
  auto id = store_item(store, it);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, expected);
  EXPECT_EQ(*id, hash_bytes(R"({"kind":"sorel.develop","lane":"photos","schema":2,"state":{"a":2,"b":1},)"
                            R"("assets":[{"hash":"h","size":3,"role":"original"}]})"));
  EXPECT_EQ(*load_item(store, *id), it);

  ObjectId not_item = *store.put(R"({"kind":"k"})");
  EXPECT_EQ(error_of(load_item(store, not_item).error()), "not an item: missing field `lane` at line 1 column 12");
  ObjectId missing = hash_bytes("gone");
  EXPECT_EQ(error_of(load_item(store, missing).error()), "missing object " + missing.short_hex());
}

TEST(Versions, CommitComputesLanesFromTheFirstParent) {
  Repo repo;
  TreeRoot t1 = repo.tree(std::nullopt, {{"a", item("cut", 1)}, {"b", item("color", 1)}, {"c", item("cut", 2)}});
  ObjectId v1 = repo.commit({}, 10, t1);
  EXPECT_GT(repo.store.pending_count(), 0u) << "committing does not flush";

  Version loaded = *load_version(repo.store, v1);
  const VersionBody& body = loaded.v.body;
  EXPECT_EQ(body.project, repo.info.id.hex());
  EXPECT_TRUE(body.parents.empty());
  EXPECT_EQ(body.tree, t1->hex());
  EXPECT_EQ(body.lanes, (std::vector<std::string>{"color", "cut"}));
  EXPECT_EQ(body.time_ms, 10u);
  EXPECT_EQ(body.message, "v1");
  EXPECT_TRUE(verify_signed(loaded.v));
  EXPECT_EQ(loaded.cert, repo.owner.cert);
  EXPECT_EQ(hash_bytes(to_json(loaded)), v1);

  // Moving "b" to another lane names both lanes; removing "c" names its lane.
  TreeRoot t2 = repo.tree(t1, {{"b", item("sound", 1)}, {"c", std::nullopt}});
  ObjectId v2 = repo.commit({v1}, 11, t2);
  EXPECT_EQ(load_version(repo.store, v2)->v.body.lanes, (std::vector<std::string>{"color", "cut", "sound"}));

  // A merge lists the lanes changed against its first parent, the other side's included.
  TreeRoot side = repo.tree(t1, {{"d", item("notes", 1)}});
  ObjectId v3 = repo.commit({v1}, 12, side);
  TreeRoot merged = repo.tree(t2, {{"d", item("notes", 1)}});
  ObjectId m = repo.commit({v2, v3}, 13, merged);
  Version mv = *load_version(repo.store, m);
  EXPECT_EQ(mv.v.body.lanes, (std::vector<std::string>{"notes"}));
  EXPECT_EQ(mv.v.body.parents, (std::vector<std::string>{v2.hex(), v3.hex()}));
  EXPECT_EQ(*version_parents(mv), (std::vector<ObjectId>{v2, v3}));

  // An empty tree is written as null and has no root.
  ObjectId empty = repo.commit({m}, 14);
  Version ev = *load_version(repo.store, empty);
  EXPECT_EQ(ev.v.body.tree, std::nullopt);
  EXPECT_EQ(*version_tree_root(ev), std::nullopt);
  EXPECT_EQ(ev.v.body.lanes, (std::vector<std::string>{"cut", "notes", "sound"}));
  EXPECT_NE(to_json(ev).find(R"("tree":null)"), std::string::npos);
}

TEST(Versions, LoadFailures) {
  Repo repo;
  ObjectId v1 = repo.commit({}, 10);
  Version good = *load_version(repo.store, v1);

  ObjectId item_obj = *store_item(repo.store, item("cut", 1));
  EXPECT_EQ(error_of(load_version(repo.store, item_obj).error()),
            item_obj.short_hex() + " is not a version: missing field `v` at line 1 column 65");
  ObjectId missing = hash_bytes("gone");
  EXPECT_EQ(error_of(load_version(repo.store, missing).error()), "missing object " + missing.short_hex());

  Version bad_tree = good;
  bad_tree.v.body.tree = "xyz";
  EXPECT_EQ(version_tree_root(bad_tree).error().message(), "not an object id: xyz");
  Version bad_parent = good;
  bad_parent.v.body.parents = {v1.hex(), "00"};
  EXPECT_EQ(version_parents(bad_parent).error().message(), "not an object id: 00");

  // Committing on a parent that cannot be loaded stores nothing.
  size_t before = repo.store.size();
  auto r = commit_version(repo.store, repo.info, {missing}, std::nullopt, "m", repo.owner.cert, repo.owner.key,
                          repo.clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(repo.store.size(), before);
}

// ---------------------------------------------------------------------------
// History

TEST(History, LinearChain) {
  Repo repo;
  ObjectId v1 = repo.commit({}, 1);
  ObjectId v2 = repo.commit({v1}, 2);
  ObjectId v3 = repo.commit({v2}, 3);
  EXPECT_EQ(ids(*version_history(repo.store, {v3})), (std::vector<ObjectId>{v3, v2, v1}));
  EXPECT_EQ(ids(*version_history(repo.store, {v1, v3})), (std::vector<ObjectId>{v3, v2, v1}));
  EXPECT_TRUE(version_history(repo.store, {})->empty());

  EXPECT_TRUE(*history_contains(repo.store, v3, v3));
  EXPECT_TRUE(*history_contains(repo.store, v1, v3));
  EXPECT_FALSE(*history_contains(repo.store, v3, v2));

  EXPECT_EQ(*first_common_ancestor(repo.store, v3, v1), v1);
  EXPECT_EQ(*first_common_ancestor(repo.store, v1, v3), v1);
  EXPECT_EQ(*merge_bases(repo.store, v3, v1, 4), (std::vector<ObjectId>{v1}));
  EXPECT_EQ(*merge_bases(repo.store, v1, v3, 4), (std::vector<ObjectId>{v1}));
  EXPECT_EQ(*merge_bases(repo.store, v2, v2, 4), (std::vector<ObjectId>{v2}));
}

TEST(History, ForkAndUnrelated) {
  Repo repo;
  ObjectId root = repo.commit({}, 1);
  ObjectId a = repo.commit({root}, 2);
  ObjectId b = repo.commit({root}, 3);
  ObjectId b2 = repo.commit({b}, 4);
  EXPECT_EQ(*first_common_ancestor(repo.store, a, b2), root);
  EXPECT_EQ(*merge_bases(repo.store, a, b2, 4), (std::vector<ObjectId>{root}));
  EXPECT_FALSE(*history_contains(repo.store, a, b2));

  ObjectId lone = repo.commit({}, 5);
  EXPECT_EQ(*first_common_ancestor(repo.store, lone, b2), std::nullopt);
  EXPECT_TRUE(merge_bases(repo.store, lone, b2, 4)->empty());
  EXPECT_EQ(ids(*version_history(repo.store, {lone, a})), (std::vector<ObjectId>{lone, a, root}));
}

TEST(History, CrissCrossMerge) {
  Repo repo;
  // r <- a1, r <- b1; a2 = merge(a1, b1), b2 = merge(b1, a1). a1 is newer than b1.
  ObjectId r = repo.commit({}, 1);
  ObjectId b1 = repo.commit({r}, 2);
  ObjectId a1 = repo.commit({r}, 3);
  ObjectId a2 = repo.commit({a1, b1}, 4);
  ObjectId b2 = repo.commit({b1, a1}, 5);

  // The walk from b2 meets b1 first, so b1 leads although a1 is newer.
  EXPECT_EQ(*first_common_ancestor(repo.store, a2, b2), b1);
  EXPECT_EQ(*merge_bases(repo.store, a2, b2, 4), (std::vector<ObjectId>{b1, a1}));
  EXPECT_EQ(*merge_bases(repo.store, a2, b2, 1), (std::vector<ObjectId>{b1}));
  EXPECT_EQ(*merge_bases(repo.store, b2, a2, 4), (std::vector<ObjectId>{a1, b1}));
  EXPECT_EQ(*merge_bases(repo.store, a2, b2, 0), (std::vector<ObjectId>{b1}));
  EXPECT_EQ(ids(*version_history(repo.store, {a2, b2})), (std::vector<ObjectId>{b2, a2, a1, b1, r}));
}

TEST(History, EqualTimesKeepBreadthFirstOrder) {
  Repo repo;
  ObjectId r = repo.commit({}, 7);
  ObjectId b1 = repo.commit({r}, 7);
  ObjectId a1 = repo.commit({r}, 7);
  ObjectId a2 = repo.commit({a1, b1}, 7);
  ObjectId b2 = repo.commit({b1, a1}, 7);
  // Each version once, in the order the walk from the heads met them.
  EXPECT_EQ(ids(*version_history(repo.store, {a2, b2})), (std::vector<ObjectId>{a2, b2, a1, b1, r}));
  EXPECT_EQ(ids(*version_history(repo.store, {b2, a2})), (std::vector<ObjectId>{b2, a2, b1, a1, r}));
}

TEST(History, ExcludedFirstCommonAncestor) {
  Repo repo;
  // b names x directly and through z -> y -> x; a is made on y.
  ObjectId x = repo.commit({}, 1);
  ObjectId y = repo.commit({x}, 2);
  ObjectId z = repo.commit({y}, 3);
  ObjectId b = repo.commit({x, z}, 4);
  ObjectId a = repo.commit({y}, 5);
  EXPECT_EQ(*first_common_ancestor(repo.store, a, b), x);
  // x is an ancestor of the common y: it is no base, and y is the newest that is.
  EXPECT_EQ(*merge_bases(repo.store, a, b, 4), (std::vector<ObjectId>{y}));
  EXPECT_EQ(*merge_bases(repo.store, a, b, 1), (std::vector<ObjectId>{y}));
}

// Containment and difference against whole histories, on a graph of forks,
// merges and two unrelated roots.
TEST(History, BoundedQuestionsAgreeWithWholeHistories) {
  Repo repo;
  std::vector<ObjectId> v;
  std::vector<std::vector<size_t>> parents = {{},     {0},    {1},    {1},    {2, 3}, {3},    {4},    {5, 4},
                                              {6},    {},     {9},    {8, 10}, {7},   {12, 8}, {11}, {13, 14}};
  for (size_t i = 0; i < parents.size(); ++i) {
    std::vector<ObjectId> ps;
    for (size_t p : parents[i]) ps.push_back(v[p]);
    v.push_back(repo.commit(ps, 10 + i % 3));
  }
  auto whole = [&](const std::vector<ObjectId>& heads) {
    std::set<ObjectId> out;
    const std::vector<LoadedVersion> history = *version_history(repo.store, heads);
    for (const auto& loaded : history) out.insert(loaded.id);
    return out;
  };
  for (const ObjectId& a : v)
    for (const ObjectId& b : v) {
      EXPECT_EQ(*history_contains(repo.store, a, b), whole({b}).contains(a));
      std::set<ObjectId> expected;
      const std::set<ObjectId> held = whole({b});
      for (const ObjectId& id : whole({a}))
        if (!held.contains(id)) expected.insert(id);
      std::vector<ObjectId> got = *history_difference(repo.store, {a}, {b});
      EXPECT_EQ(std::set<ObjectId>(got.begin(), got.end()), expected);
      EXPECT_EQ(got.size(), expected.size());

      // The merge bases: the common versions below no other common version.
      std::set<ObjectId> common, newest;
      for (const ObjectId& id : whole({a}))
        if (held.contains(id)) common.insert(id);
      for (const ObjectId& c : common) {
        bool below = false;
        for (const ObjectId& d : common) below = below || (d != c && whole({d}).contains(c));
        if (!below) newest.insert(c);
      }
      std::vector<ObjectId> bases = *merge_bases(repo.store, a, b, 4);
      EXPECT_EQ(std::set<ObjectId>(bases.begin(), bases.end()), newest);

      // The first common ancestor: the first of a's history met breadth-first from b.
      const std::set<ObjectId> in_a = whole({a});
      std::optional<ObjectId> met;
      std::deque<ObjectId> queue{b};
      while (!met && !queue.empty()) {
        const ObjectId id = queue.front();
        queue.pop_front();
        if (in_a.contains(id)) met = id;
        const std::vector<ObjectId> ps = *version_parents(*load_version(repo.store, id));
        queue.insert(queue.end(), ps.begin(), ps.end());
      }
      EXPECT_EQ(*first_common_ancestor(repo.store, a, b), met);

      // Their order: the first common ancestor leading, then b's whole
      // history's order (newest first, equal times as met from b).
      for (size_t limit = 1; limit <= 4; ++limit) {
        std::vector<ObjectId> ordered;
        if (met && newest.contains(*met)) ordered.push_back(*met);
        const std::vector<LoadedVersion> history_b = *version_history(repo.store, {b});
        for (const auto& loaded : history_b)
          if (ordered.size() < limit && newest.contains(loaded.id) &&
              std::find(ordered.begin(), ordered.end(), loaded.id) == ordered.end())
            ordered.push_back(loaded.id);
        EXPECT_EQ(*merge_bases(repo.store, a, b, limit), ordered) << "limit " << limit;
      }
    }
  std::vector<ObjectId> both = *history_difference(repo.store, {v[15], v[13]}, {});
  EXPECT_EQ(std::set<ObjectId>(both.begin(), both.end()), whole({v[15], v[13]}));
  EXPECT_TRUE(history_difference(repo.store, {v[4]}, {v[15], v[0]})->empty());
  // Times here fall as often as they rise: each generation is its version's
  // time, or one above its highest parent's where that is later.
  for (const ObjectId& id : v) {
    const Version version = *load_version(repo.store, id);
    uint64_t expected = version.v.body.time_ms;
    const std::vector<ObjectId> parents = *version_parents(version);
    for (const ObjectId& parent : parents)
      expected = std::max(expected, *version_generation(repo.store, parent) + 1);
    EXPECT_EQ(*version_generation(repo.store, id), expected);
  }
  EXPECT_EQ(*version_generation(repo.store, v[0]), 10u);
  EXPECT_EQ(*version_generation(repo.store, v[15]), 18u);
}

// Once a history's generations are known, a question about a few new versions on
// top of it reads those versions, not the history below them.
TEST(History, QuestionsOnNewVersionsReadOnlyWhatIsNew) {
  Repo repo;
  std::vector<ObjectId> chain{repo.commit({}, 1)};
  for (int i = 1; i < 300; ++i) chain.push_back(repo.commit({chain.back()}, 1 + i));
  const ObjectId old = chain.back();
  ASSERT_TRUE(history_contains(repo.store, chain.front(), old));  // learns the generations
  const ObjectId n1 = repo.commit({old}, 400);
  const ObjectId n2 = repo.commit({n1}, 401);
  const ObjectId side = repo.commit({chain[290]}, 402);
  const ObjectId merged = repo.commit({n2, side}, 403);

  repo.store.reset_counters();
  EXPECT_TRUE(*history_contains(repo.store, old, merged));
  EXPECT_FALSE(*history_contains(repo.store, merged, old));
  std::vector<ObjectId> fresh = *history_difference(repo.store, {merged}, {old});
  EXPECT_EQ(std::set<ObjectId>(fresh.begin(), fresh.end()), (std::set<ObjectId>{n1, n2, side, merged}));
  EXPECT_LT(repo.store.gets(), 40u);

  const ObjectId other = repo.commit({n1}, 404);
  repo.store.reset_counters();
  EXPECT_EQ(*first_common_ancestor(repo.store, merged, other), n1);
  EXPECT_EQ(*first_common_ancestor(repo.store, other, side), chain[290]);
  EXPECT_LT(repo.store.gets(), 40u);
}

// A branch that merges main after each of main's versions: the merge base of
// its head and main's next version is main's last version, found without
// walking the branch down to where it started.
TEST(History, MergeBaseOfABranchThatKeepsFollowingMainReadsOnlyItsTop) {
  Repo repo;
  ObjectId main = repo.commit({}, 1);
  ObjectId branch = repo.commit({main}, 2);
  for (int i = 0; i < 200; ++i) {
    main = repo.commit({main}, 3 + 2 * i);
    branch = repo.commit({branch, main}, 4 + 2 * i);
  }
  const ObjectId next = repo.commit({main}, 1000);
  ASSERT_TRUE(version_generation(repo.store, branch));  // learns the generations
  ASSERT_TRUE(version_generation(repo.store, next));
  repo.store.reset_counters();
  EXPECT_EQ(*merge_bases(repo.store, branch, next, 4), (std::vector<ObjectId>{main}));
  EXPECT_EQ(*merge_bases(repo.store, next, branch, 4), (std::vector<ObjectId>{main}));
  EXPECT_LT(repo.store.gets(), 40u);
}

// Two heads that merged each other's side on top of a long history: both
// merge bases are found, in order, reading only the top of the history.
TEST(History, CrissCrossMergeBasesReadOnlyTheTop) {
  Repo repo;
  std::vector<ObjectId> chain{repo.commit({}, 1)};
  for (int i = 1; i < 300; ++i) chain.push_back(repo.commit({chain.back()}, 1 + i));
  const ObjectId a1 = repo.commit({chain.back()}, 400);
  const ObjectId b1 = repo.commit({chain.back()}, 400);
  const ObjectId a2 = repo.commit({a1, b1}, 401);
  const ObjectId b2 = repo.commit({b1, a1}, 402);
  ASSERT_TRUE(version_generation(repo.store, a2));  // learns the generations
  ASSERT_TRUE(version_generation(repo.store, b2));
  repo.store.reset_counters();
  EXPECT_EQ(*merge_bases(repo.store, a2, b2, 4), (std::vector<ObjectId>{b1, a1}));
  EXPECT_EQ(*merge_bases(repo.store, b2, a2, 4), (std::vector<ObjectId>{a1, b1}));
  EXPECT_LT(repo.store.gets(), 60u);
}

// One teammate makes a version now and then while another makes many and
// merges each of the few: the few stand far below the many by count, not by
// time. Questions about the slow teammate's next version read only the
// versions made since its last one, not the fast teammate's whole history.
TEST(History, AFewVersionsAmongManyAreLevelWithThemByTime) {
  Repo repo;
  ObjectId ann = repo.commit({}, 1);
  ObjectId bob = ann;
  uint64_t t = 2;
  for (int i = 0; i < 2000; ++i) {
    if (i % 100 == 50) {
      bob = repo.commit({bob}, t++);
      ann = repo.commit({ann, bob}, t++);
    } else {
      ann = repo.commit({ann}, t++);
    }
  }
  const ObjectId next = repo.commit({bob}, t++);
  ASSERT_TRUE(version_generation(repo.store, ann));  // learns the generations
  ASSERT_TRUE(version_generation(repo.store, next));
  repo.store.reset_counters();
  EXPECT_EQ(*merge_bases(repo.store, ann, next, 4), (std::vector<ObjectId>{bob}));
  EXPECT_EQ(*merge_bases(repo.store, next, ann, 4), (std::vector<ObjectId>{bob}));
  EXPECT_EQ(*first_common_ancestor(repo.store, ann, next), bob);
  EXPECT_TRUE(*history_contains(repo.store, bob, ann));
  EXPECT_FALSE(*history_contains(repo.store, next, ann));
  const std::vector<ObjectId> fresh = *history_difference(repo.store, {next}, {ann});
  EXPECT_EQ(fresh, (std::vector<ObjectId>{next}));
  EXPECT_LT(repo.store.gets(), 600u);
}

// One version dated far ahead (a year, or the largest time there is) in the
// history of both: it counts as this machine's clock a little ahead when
// learnt, so later versions keep their own times and, as above, Bob's few
// versions stay level with Ann's many, instead of standing far below them by
// count until the clock passes the time ahead.
TEST(History, AClockAheadLiftsNoLaterVersion) {
  constexpr uint64_t kYearMs = 365ull * 24 * 3600 * 1000;
  for (const uint64_t ahead_by : {kYearMs, std::numeric_limits<uint64_t>::max()}) {
    SCOPED_TRACE(ahead_by);
    Repo repo;
    ManualClock here{repo.clock.now_ms()};
    set_generation_clock(&here);
    uint64_t t = here.now_ms();
    // Each version is learnt when it is made, as the daemon learns what comes in.
    auto commit = [&](std::vector<ObjectId> parents, uint64_t time) {
      const ObjectId id = repo.commit(std::move(parents), time);
      here.set(t);
      EXPECT_TRUE(version_generation(repo.store, id));
      return id;
    };
    ObjectId ann = commit({}, t);
    const uint64_t learnt_at = t;
    const ObjectId ahead = commit({ann}, ahead_by == kYearMs ? t + kYearMs : ahead_by);
    ann = commit({ann, ahead}, t += 50);
    ObjectId bob = ann;
    for (int i = 0; i < 2000; ++i) {
      t += 50;
      if (i % 100 == 50) {
        bob = commit({bob}, t);
        ann = commit({ann, bob}, t += 50);
      } else {
        ann = commit({ann}, t);
      }
    }
    EXPECT_LE(*version_generation(repo.store, ahead), learnt_at + 60'000);
    EXPECT_EQ(*version_generation(repo.store, ann), t) << "Ann's last version keeps its own time";
    const ObjectId next = commit({bob}, t += 50);
    repo.store.reset_counters();
    EXPECT_EQ(*merge_bases(repo.store, ann, next, 4), (std::vector<ObjectId>{bob}));
    EXPECT_EQ(*merge_bases(repo.store, next, ann, 4), (std::vector<ObjectId>{bob}));
    EXPECT_FALSE(*history_contains(repo.store, next, ann));
    EXPECT_LT(repo.store.gets(), 600u);
    set_generation_clock(nullptr);
  }
}

TEST(History, MissingOrDamagedAncestorFailsTheWalk) {
  Repo repo;
  ObjectId v1 = repo.commit({}, 1);
  ObjectId v2 = repo.commit({v1}, 2);
  ObjectId v3 = repo.commit({v2}, 3);
  repo.store.tamper(v1, "{}");
  EXPECT_EQ(version_history(repo.store, {v3}).error().message(),
            "object " + v1.short_hex() + " is damaged: contents do not match its name");
  repo.store.remove(v1);
  const std::string missing = "missing object " + v1.short_hex();
  EXPECT_EQ(version_history(repo.store, {v3}).error().message(), missing);
  EXPECT_EQ(history_contains(repo.store, v3, v3).error().message(), missing);
  EXPECT_EQ(merge_bases(repo.store, v3, v2, 4).error().message(), missing);
  EXPECT_EQ(first_common_ancestor(repo.store, v3, v2).error().message(), missing);
}
