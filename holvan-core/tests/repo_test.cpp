// Recording what an app shows as versions, applying trees back to the app,
// and what a connector's description answers, against an in-memory app.
#include "repo.hpp"

#include <gtest/gtest.h>

#include "fake_connector.hpp"
#include "memory_store.hpp"
#include "test_issuer.hpp"

using namespace holvan;
using testkit::fake_item;
using testkit::FakeConnector;

namespace {

// The parse result is dereferenced without a check, so the text must be valid JSON.
Json js(std::string_view text) { return *parse_json(text); }

// Builds an item of a kind that the fake app does not own. Recording an app that shows one fails,
// and applying a tree that holds one does not hand it to the app.
Item other_kind(std::string_view state) { return Item{"lab.other", "grade", 1, js(state), {}}; }

// An object store whose flush can be made to fail.
class FlakyStore final : public ObjectStore {
 public:
  // Reads and writes go straight to the inner store, so objects put before a failed flush can
  // still be read back through this one.
  Result<ObjectId> put(BytesView bytes) const override { return inner.put(bytes); }
  Result<Bytes> get(const ObjectId& id) const override { return inner.get(id); }
  bool has(const ObjectId& id) const override { return inner.has(id); }
  // The failure returns before the inner flush is called, so whatever was put stays with the inner
  // store and a later flush, once the flag is off, can still complete.
  Result<> flush() const override {
    if (fail_flush) return fail("disk full", ErrorKind::io);
    return inner.flush();
  }
  // Open to the tests, which count its objects, check that nothing is left pending, and remove
  // single objects to make a load fail.
  testkit::MemoryStore inner;
  bool fail_flush = false;
};

// Members are initialised in the order they are declared, and later ones use earlier ones: cert
// needs issuer and key, info needs store, cert, key and clock, and handle needs info and the rest.
// Keep that order when adding or moving a member.
struct Project {
  testkit::TestIssuer issuer;
  SigningKey key = testkit::test_key(1);
  SignedClaim cert = issuer.issue(key.public_key());
  FlakyStore store;
  // Time stands still until a test advances it, so a version's time can be checked against this
  // exact number, and projects stepped alike stamp the same times.
  ManualClock clock{1'700'000'000'000};
  ProjectInfo info = *create_project(store, "P", issuer.providers(), cert, key, {}, std::nullopt, clock);
  ProjectHandle handle{info, cert, store, key, std::nullopt, clock};
  FakeConnector app;
  AppStateCache cache;

  explicit Project(bool cached = false) {
    // The handle points at the cache inside this same object, so a Project has to stay where it
    // was built. Without the flag the handle is left as constructed and the project records
    // without this cache.
    if (cached) handle.app_cache = &cache;
  }

  // Reads the names and item ids of the head's tree back from the store, so a check against it
  // covers what was really written. A project without a head gives an empty map.
  TreeItems head_tree() const {
    if (!handle.head) return {};
    auto root = version_tree_root(*load_version(store, *handle.head));
    return *read_tree(store, *root);
  }

  // Puts items the app does not show into the head's tree, as a merge or another app would.
  void add_to_head(const std::vector<std::pair<std::string, Item>>& items) {
    // Starts from an empty root and takes the head's tree when there is one, so the edits are laid
    // over what the head already holds instead of replacing it.
    TreeRoot root;
    if (handle.head) root = *version_tree_root(*load_version(store, *handle.head));
    std::vector<TreeEdit> edits;
    for (const auto& [name, item] : items) edits.emplace_back(name, *store_item(store, item));
    TreeRoot next = *update_tree(store, root, edits);
    std::vector<ObjectId> parents;
    if (handle.head) parents.push_back(*handle.head);
    // Moves the head without going through a recording: the app is not told, and a cache filled
    // earlier still names the old head. The step "the head moved under the app" depends on this.
    handle.head = *commit_version(store, info, parents, next, "seed", cert, key, clock);
  }
};

// An app that knows its own edits: it names the keys whose items' bytes
// differ from what its last recording saw (-0.0 is not 0.0).
class TrackingConnector final : public Connector {
 public:
  explicit TrackingConnector(FakeConnector& app) : app_(app) {}
  ConnectorInfo describe() const override { return app_.describe(); }
  Result<ItemMap> items() override { return app_.items(); }
  Result<> apply(const std::string& key, const Item* item) override { return app_.apply(key, item); }
  // Works out the changed keys by comparing the app with the snapshot taken at the last recording.
  // Until there has been one it has nothing to compare with and answers nullopt, which is
  // different from answering with an empty set of keys.
  std::optional<ChangesSinceRecorded> changes_since_recorded() const override {
    if (!generation_) return std::nullopt;
    // The answer carries a pointer to this set instead of a copy, so the set is a member, and the
    // next call overwrites what an earlier answer points to.
    keys_.clear();
    // Finds added and changed items. With a and b seen and the app now showing a changed a and a
    // new c, this loop names a and c; b is left to the next loop.
    for (const auto& [key, item] : app_.app())
      if (auto seen = seen_.find(key); seen == seen_.end() || item_id(seen->second) != item_id(item)) keys_.insert(key);
    // Finds removed items, which a walk over the app's present items cannot meet. In the same
    // example this loop adds b.
    for (const auto& [key, item] : seen_)
      if (!app_.app().contains(key)) keys_.insert(key);
    return ChangesSinceRecorded{*generation_, &keys_};
  }
  // Keeps a full copy of the items along with the generation, since the app's own map goes on
  // changing and could not serve as the old side of the comparison.
  void recorded(uint64_t generation) override {
    generation_ = generation;
    seen_ = app_.app();
  }
  std::optional<uint64_t> generation() const { return generation_; }

 private:
  FakeConnector& app_;
  std::optional<uint64_t> generation_;
  ItemMap seen_;
  // Mutable because changes_since_recorded() is const but has to refill the set whose address it
  // hands out.
  mutable std::set<std::string> keys_;
};

// Computes the expected tree from the items alone, without the store, so that comparing it with
// head_tree() checks both the names and the exact content of each item.
TreeItems ids_of(const ItemMap& items) {
  TreeItems out;
  for (const auto& [key, item] : items) out.emplace(key, item_id(item));
  return out;
}

const std::string kClashName = "holvan/conflict/a/removed-" + std::string(64, '0');

}  // namespace

// ---------------------------------------------------------------------------
// Recording

TEST(RecordAppState, NothingToRecordWithoutHeadOrItems) {
  Project p;
  // Counted after the project has been created, so the comparison at the end shows only what the
  // recording itself adds.
  const size_t objects = p.store.inner.size();
  auto r = record_app_state(p.handle, p.app, "Edit");
  ASSERT_TRUE(r) << r.error().long_form();
  EXPECT_EQ(r->version, std::nullopt);
  EXPECT_TRUE(r->items.empty());
  EXPECT_EQ(p.handle.head, std::nullopt);
  EXPECT_EQ(p.store.inner.size(), objects);
  EXPECT_EQ(p.app.calls(), (std::vector<std::string>{"describe", "items"}));
}

TEST(RecordAppState, FirstVersionHasNoParents) {
  Project p;
  p.app.app() = {{"b", fake_item(js(R"({"x":1})"))}, {"a", fake_item(js(R"({"x":2})"))}};
  auto r = record_app_state(p.handle, p.app, "First edit");
  ASSERT_TRUE(r) << r.error().long_form();
  ASSERT_TRUE(r->version);
  EXPECT_EQ(p.handle.head, r->version);
  EXPECT_EQ(r->items, p.app.app());
  // The recording has to flush before it returns, because the head already points at the new
  // version by then.
  EXPECT_EQ(p.store.inner.pending_count(), 0u) << "flushed";
  auto version = load_version(p.store, *r->version);
  ASSERT_TRUE(version);
  const VersionBody& body = version->v.body;
  EXPECT_TRUE(body.parents.empty());
  EXPECT_EQ(body.message, "First edit");
  // The clock has not been advanced, so this is its starting value.
  EXPECT_EQ(body.time_ms, 1'700'000'000'000u);
  // The lane comes from the recorded items: both are of the fake app's kind, which lies in the
  // develop lane, and two items of one lane list it once.
  EXPECT_EQ(body.lanes, std::vector<std::string>{"develop"});
  EXPECT_EQ(body.project, p.info.id.hex());
  EXPECT_EQ(p.head_tree(), ids_of(p.app.app()));
}

TEST(RecordAppState, UnchangedAppRecordsNothing) {
  Project p;
  p.app.app() = {{"a", fake_item(js(R"({"x":1})"))}};
  auto first = commit_app_state(p.handle, p.app, "Edit");
  // Checks two things: that the call succeeded, and that it made a version. An unchanged app
  // succeeds too, but with an empty optional.
  ASSERT_TRUE(first && *first);
  const size_t objects = p.store.inner.size();
  p.app.clear_calls();
  auto again = commit_app_state(p.handle, p.app, "Edit");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, std::nullopt);
  EXPECT_EQ(p.handle.head, *first);
  EXPECT_EQ(p.store.inner.size(), objects) << "nothing new is written";
  // Without a cache the app still has to be read in full to find out that nothing changed.
  EXPECT_EQ(p.app.app_calls(), std::vector<std::string>{"items"});
}

TEST(RecordAppState, ChangesOverAHead) {
  const Item a = fake_item(js(R"({"x":1})")), b = fake_item(js(R"({"x":2})")), c = fake_item(js(R"({"x":3})"));
  const Item clash = Item{"holvan.conflict", "holvan.conflicts", 1, js(R"({"key":"a"})"), {}};
  // Of a kind the app owns, but stored under the clash prefix. It shows that the name alone is
  // enough to keep an item from being removed.
  const Item clash_like = fake_item(js(R"({"owned":"but under the clash prefix"})"));
  const Item foreign = other_kind(R"({"y":1})");
  const struct {
    const char* what;
    ItemMap app;
    bool recorded;
  } cases[] = {
      {"one changed", {{"a", fake_item(js(R"({"x":9})"))}, {"b", b}, {"c", c}}, true},
      {"one added", {{"a", a}, {"b", b}, {"c", c}, {"d", a}}, true},
      {"one removed", {{"a", a}, {"c", c}}, true},
      {"renamed", {{"a", a}, {"b2", b}, {"c", c}}, true},
      {"all removed", {}, true},
      {"unchanged", {{"a", a}, {"b", b}, {"c", c}}, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Project p;
    p.app.app() = {{"a", a}, {"b", b}, {"c", c}};
    ASSERT_TRUE(record_app_state(p.handle, p.app, "Edit"));
    // Clash items (whatever their kind) and items the app does not own are
    // never taken out by a recording.
    p.add_to_head({{kClashName, clash}, {std::string(kClashPrefix) + "x", clash_like}, {"other/1", foreign}});
    // Taken after the extra items were seeded, so the parent check below proves that the recording
    // builds on the moved head and not on the app's own last version.
    const ObjectId before = *p.handle.head;

    // The head's tree now has six names and the app shows at most four. In the "unchanged" case
    // the app's three match and the other three must not count as removals, so no version is made.
    p.app.app() = k.app;
    auto r = record_app_state(p.handle, p.app, "Edit");
    ASSERT_TRUE(r) << r.error().long_form();
    EXPECT_EQ(r->version.has_value(), k.recorded);
    if (!k.recorded) {
      EXPECT_EQ(p.handle.head, before);
      continue;
    }
    EXPECT_EQ(p.handle.head, r->version);
    // The expected tree is what the app shows plus the three seeded items. For "one removed" that
    // is a and c plus three, five names; for "all removed" only the three remain.
    TreeItems want = ids_of(k.app);
    want.emplace(kClashName, item_id(clash));
    want.emplace(std::string(kClashPrefix) + "x", item_id(clash_like));
    want.emplace("other/1", item_id(foreign));
    EXPECT_EQ(p.head_tree(), want);
    auto version = load_version(p.store, *r->version);
    ASSERT_TRUE(version);
    EXPECT_EQ(version->v.body.parents, std::vector<std::string>{before.hex()});
  }
}

// The cache changes no result: a project recording with it and one without
// make the same versions (signatures are deterministic) through every kind of step.
TEST(RecordAppState, CacheChangesNoResult) {
  const struct Step {
    const char* what;
    // A plain function pointer taking the project, so that the same step can be played on each of
    // the four projects.
    void (*act)(Project&);
    // Checked only when the recording succeeds. For the steps that fail, the error messages are
    // compared instead.
    bool recorded;
  } steps[] = {
      {"first", [](Project& p) { p.app.app() = {{"a", fake_item(js(R"({"x":0.0})"))}, {"b", fake_item(js("1"))}}; },
       true},
      {"unchanged", [](Project&) {}, false},
      {"0.0 becomes -0.0 (equal values, other bytes)",
       [](Project& p) { p.app.app()["a"] = fake_item(js(R"({"x":-0.0})")); }, true},
      {"1 becomes 1.0", [](Project& p) { p.app.app()["b"] = fake_item(js("1.0")); }, true},
      {"an asset added", [](Project& p) { p.app.app()["b"].assets.push_back(AssetRef{"h", 1, "original"}); }, true},
      {"removed and added", [](Project& p) {
         // One removal and one addition inside a single recording, so both kinds of change have to
         // reach the same version.
         p.app.app().erase("a");
         p.app.app()["c"] = fake_item(js("[]"));
       },
       true},
      {"the head moved under the app", [](Project& p) { p.add_to_head({{"b", fake_item(js("7"))}}); }, true},
      {"a failed flush", [](Project& p) {
         // The new item stays in the app after the failure. The next step only lets the flush work
         // again, and d must then be recorded, which would not happen if the failed attempt had
         // marked it as seen.
         p.app.app()["d"] = fake_item(js("2"));
         p.store.fail_flush = true;
       },
       false},
      {"after the failed flush", [](Project& p) { p.store.fail_flush = false; }, true},
      {"an unowned item", [](Project& p) { p.app.app()["e"] = other_kind("{}"); }, false},
      {"back to owned", [](Project& p) { p.app.app().erase("e"); }, false},
      {"empty", [](Project& p) { p.app.app().clear(); }, true},
      {"unchanged again", [](Project&) {}, false},
  };
  // The third records through an app that names its changes: where the
  // cache fits, only those keys are looked at. The fourth's app hands out
  // its own map instead of a copy.
  Project plain(false), cached(true), tracked(true), held(true);
  TrackingConnector tracking(tracked.app);
  held.app.read_in_place(true);
  int looked_at_changes_only = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.act(plain);
    step.act(cached);
    step.act(tracked);
    step.act(held);
    // The time is part of a version, so the four clocks must move together or equal content would
    // still give different versions.
    for (Project* p : {&plain, &cached, &tracked, &held}) p->clock.advance(1);
    // Has to be asked before the recordings below, which update both sides. The short way needs
    // the app's generation to match the cache's, a cached tree, and a cached tree that belongs to
    // the present head; if one is missing, the list of changed keys does not describe the
    // difference to the head.
    if (tracking.generation() == tracked.cache.generation && tracked.cache.has_tree &&
        tracked.cache.tree_head == tracked.handle.head)
      ++looked_at_changes_only;
    auto a = record_app_state(plain.handle, plain.app, "Edit");
    auto b = record_app_state(cached.handle, cached.app, "Edit");
    auto c = record_app_state(tracked.handle, tracking, "Edit");
    auto d = record_app_state(held.handle, held.app, "Edit");
    // These must hold before the results are used, since the branches below read either a value or
    // an error from all four.
    ASSERT_EQ(a.has_value(), b.has_value());
    ASSERT_EQ(a.has_value(), c.has_value());
    ASSERT_EQ(a.has_value(), d.has_value());
    if (a) {
      EXPECT_EQ(a->version.has_value(), step.recorded);
      EXPECT_EQ(a->version, b->version);
      EXPECT_EQ(a->version, c->version);
      EXPECT_EQ(a->version, d->version);
      // With reading in place the result points at the app's own map, so it reflects later edits
      // of the app. shown() gives the same items whichever way they were obtained.
      EXPECT_EQ(d->held, &held.app.app()) << "read in place";
      EXPECT_EQ(d->shown(), a->shown());
    } else {
      EXPECT_EQ(a.error().message(), b.error().message());
      EXPECT_EQ(a.error().message(), c.error().message());
      EXPECT_EQ(a.error().message(), d.error().message());
    }
    // Compared after failures too: a recording that fails must leave the four heads equal.
    EXPECT_EQ(plain.handle.head, cached.handle.head);
    EXPECT_EQ(plain.handle.head, tracked.handle.head);
    EXPECT_EQ(plain.handle.head, held.handle.head);
    for (const Project* p : {&cached, &tracked, &held}) {
      // A cache may be empty or belong to another head, for example after a failure. It only has
      // to be right when it claims to describe the present head.
      if (p->cache.has_tree && p->cache.tree_head == p->handle.head) {
        EXPECT_EQ(p->cache.tree, p->head_tree());
      }
    }
  }
  // Every step but the first, the head moved under the app, and the ones after a failure.
  EXPECT_GE(looked_at_changes_only, 7);
}

TEST(RecordAppState, EmptyingTheAppLeavesNoTree) {
  Project p;
  p.app.app() = {{"a", fake_item(js("1"))}};
  ASSERT_TRUE(record_app_state(p.handle, p.app, "Edit"));
  p.app.app().clear();
  auto r = record_app_state(p.handle, p.app, "Edit");
  ASSERT_TRUE(r && r->version);
  // Removing the last item is a change and makes a version, but one whose tree field is empty. An
  // empty app without a head makes no version at all.
  EXPECT_EQ(load_version(p.store, *r->version)->v.body.tree, std::nullopt);
}

TEST(RecordAppState, FailuresRecordNothing) {
  const Item a = fake_item(js(R"({"x":1})"));
  const struct {
    const char* what;
    void (*arrange)(Project&);
    // Null accepts any message; the case then only requires that the recording fails.
    const char* error;
  } cases[] = {
      {"an item of a kind the app does not own",
       [](Project& p) { p.app.app().emplace("z", other_kind("{}")); },
       "connector fake.app returned an item of kind lab.other it does not own"},
      // An app that cannot be read must not look like an empty app: that would
      // remove every item for every teammate.
      {"the app cannot be read",
       [](Project& p) {
         // Emptying the app first makes the mistake visible: if the read error were ignored, the
         // recording would remove a and move the head.
         p.app.app().clear();
         p.app.fail_items(Error("Norvale Sorel is not listening on control port 1"));
       },
       "Norvale Sorel is not listening on control port 1"},
      {"the app read in place cannot be read",
       [](Project& p) {
         // The same failure through the other way of reading, where the recording gets the app's
         // map instead of a copy.
         p.app.read_in_place(true);
         p.app.app().clear();
         p.app.fail_items(Error("Norvale Sorel is not listening on control port 1"));
       },
       "Norvale Sorel is not listening on control port 1"},
      {"the flush fails",
       [](Project& p) {
         // Gives the recording something new to write, so that it gets as far as the flush.
         p.app.app().emplace("b", fake_item(js("2")));
         p.store.fail_flush = true;
       },
       "disk full"},
      {"a head item that does not load",
       [](Project& p) {
         // With the app empty, a is up for removal, and its kind has to be known to tell whether
         // the app owns it. Its object is then removed from the store, found by its id: equal
         // content gives an equal id.
         p.app.app().clear();
         p.store.inner.remove(item_id(fake_item(js(R"({"x":1})"))));
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Project p;
    p.app.app() = {{"a", a}};
    ASSERT_TRUE(record_app_state(p.handle, p.app, "Edit"));
    const ObjectId head = *p.handle.head;
    const TreeItems tree = p.head_tree();
    c.arrange(p);
    // Drops the calls of the first recording, so the check at the end sees only the failing one.
    p.app.clear_calls();
    auto r = record_app_state(p.handle, p.app, "Edit");
    ASSERT_FALSE(r);
    if (c.error) {
      EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_EQ(p.handle.head, head) << "the head does not move";
    p.store.fail_flush = false;
    EXPECT_EQ(p.head_tree(), tree);
    EXPECT_EQ(p.app.app_calls(), std::vector<std::string>{"items"}) << "the app is only read";
  }
}

// Teammates refuse a version that changes an item of a lane its author may
// not change, and every version after it: such a recording is refused here.
TEST(RecordAppState, AChangeOutsideTheAuthorsLanesIsNotRecorded) {
  const Item a = fake_item(js(R"({"x":1})"));
  // A policy answers whether a change to the given lane is allowed. This one looks only at the
  // lane and refuses develop, the lane of the fake app's items.
  const LanePolicy not_develop = [](std::string_view, std::string_view lane) { return lane != "develop"; };
  const LanePolicy any = [](std::string_view, std::string_view) { return true; };
  const struct {
    const char* what;
    LanePolicy rule;
    ItemMap app;
    bool refused;
  } cases[] = {
      {"a changed item of another lane", not_develop, {{"a", fake_item(js(R"({"x":2})"))}}, true},
      {"an added item of another lane", not_develop, {{"a", a}, {"b", a}}, true},
      {"a removed item of another lane", not_develop, {}, true},
      {"a lane the author may change", any, {{"a", fake_item(js(R"({"x":2})"))}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Project p;
    p.app.app() = {{"a", a}};
    ASSERT_TRUE(record_app_state(p.handle, p.app, "Edit"));
    const ObjectId head = *p.handle.head;
    // Set only after the first recording, which itself adds an item to the develop lane and would
    // be refused under the stricter rule.
    p.handle.lane_rule = c.rule;
    p.app.app() = c.app;
    auto r = record_app_state(p.handle, p.app, "Edit");
    if (!c.refused) {
      ASSERT_TRUE(r) << r.error().long_form();
      EXPECT_TRUE(r->version);
      continue;
    }
    ASSERT_FALSE(r);
    // The message goes on with the version's id, so only its beginning is compared; rfind with
    // position 0 matches at the start of the text or not at all.
    const std::string prefix = p.handle.cert.body.name + " may not change the develop lane (version ";
    EXPECT_EQ(r.error().message().rfind(prefix, 0), 0u) << r.error().message();
    EXPECT_TRUE(r.error().is(ErrorKind::permission));
    EXPECT_EQ(p.handle.head, head) << "the head does not move";
  }
}

// ---------------------------------------------------------------------------
// Applying

TEST(ApplyTreeToApp, SetsThenRemovalsOnlyWhereTheyDiffer) {
  Project p;
  const Item a = fake_item(js(R"({"x":1})")), b = fake_item(js(R"({"x":2})")), c = fake_item(js(R"({"x":3})"));
  const Item clash = Item{"holvan.conflict", "holvan.conflicts", 1, js(R"({"key":"b"})"), {}};
  // The tree is built straight from an empty root, without a version: applying needs only a root,
  // not a head.
  TreeRoot root = *update_tree(p.store, TreeRoot{},
                               std::vector<TreeEdit>{{"a", *store_item(p.store, a)},
                                                     {"b", *store_item(p.store, b)},
                                                     {"c", *store_item(p.store, c)},
                                                     {kClashName, *store_item(p.store, clash)},
                                                     {"other/1", *store_item(p.store, other_kind("{}"))}});
  // The app shows a as in the tree, an older b, and y and z the tree lacks.
  const ItemMap current{{"a", a}, {"b", fake_item(js(R"({"x":0})"))}, {"y", a}, {"z", other_kind("{}")}};
  p.app.app() = current;
  // Applying goes by the map passed as current and does not read the app itself, as the call list
  // below shows. The caller must pass what the app really displays, or wrong items are set or
  // left.
  auto n = apply_tree_to_app(p.store, p.app, root, current);
  ASSERT_TRUE(n) << n.error().long_form();
  // Two sets, b and c, and two removals, y and z. The equal a is skipped, and the clash item and
  // other/1 are not handed to the app.
  EXPECT_EQ(*n, 4u);
  EXPECT_EQ(p.app.calls(), (std::vector<std::string>{"describe", "set b", "set c", "remove y", "remove z"}));
  EXPECT_EQ(p.app.app(), (ItemMap{{"a", a}, {"b", b}, {"c", c}}));

  // The app now shows the tree: nothing more to do.
  p.app.clear_calls();
  const ItemMap shown = p.app.app();
  n = apply_tree_to_app(p.store, p.app, root, shown);
  ASSERT_TRUE(n);
  // The tree still holds the clash item and other/1, which the app does not show. They must not
  // count as differences, or each apply would find work to do.
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(p.app.app_calls(), std::vector<std::string>{});
}

TEST(ApplyTreeToApp, EmptyTreeRemovesEverything) {
  Project p;
  p.app.app() = {{"a", fake_item(js("1"))}, {"b", fake_item(js("2"))}};
  // The app's own map as the current one: removing must not pull it from under the walk.
  auto n = apply_tree_to_app(p.store, p.app, TreeRoot{}, p.app.app());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);
  EXPECT_TRUE(p.app.app().empty());
}

TEST(ApplyTreeToApp, StopsAtTheFirstFailure) {
  Project p;
  std::vector<TreeEdit> edits;
  // The name doubles as the state, so the three items have different ids and removing one object
  // below does not take another with it.
  for (const char* name : {"a", "b", "c"}) edits.emplace_back(name, *store_item(p.store, fake_item(Json(name))));
  const TreeRoot root = *update_tree(p.store, TreeRoot{}, edits);

  // One apply succeeds and the next is refused, so a is set, b is attempted and c is not reached.
  // There is no rollback: what was set before the failure stays in the app.
  p.app.fail_apply_after(1, Error("app refused", ErrorKind::revision_changed));
  auto n = apply_tree_to_app(p.store, p.app, root, {});
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "app refused");
  EXPECT_TRUE(n.error().is(ErrorKind::revision_changed)) << "passed on unchanged";
  EXPECT_EQ(p.app.app_calls(), (std::vector<std::string>{"set a", "set b"}));

  p.app.clear_faults();
  // Takes away the stored object of c while the tree still names it, so the failure now comes from
  // the store and not from the app.
  p.store.inner.remove(edits[2].second.value());
  n = apply_tree_to_app(p.store, p.app, root, {});
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "missing object " + edits[2].second->short_hex());
}

// ---------------------------------------------------------------------------
// Connector descriptions

TEST(ConnectorInfo, OwnershipAndFieldMerging) {
  // The last flag of a kind says whether its fields are merged. Kind d is listed twice with
  // different flags, and one true entry is enough for it to merge fields.
  const ConnectorInfo info{"x",
                           {OwnedKind{"a", "l", 1, true}, OwnedKind{"t", "l", 1, false}, OwnedKind{"d", "l", 1, false},
                            OwnedKind{"d", "l", 1, true}},
                           1};
  const ConnectorMergePolicy policy(info);
  const struct {
    const char* kind;
    bool owned;
    bool fields;
  } cases[] = {
      {"a", true, true}, {"t", true, false}, {"d", true, true}, {"", false, false}, {"A", false, false},
      {"a ", false, false},
  };
  for (const auto& c : cases) {
    // Kinds are compared exactly: another case, a trailing space or an empty name is not owned,
    // and a kind that is not owned does not merge fields either.
    EXPECT_EQ(connector_owns_kind(info, c.kind), c.owned) << c.kind;
    EXPECT_EQ(policy.merges_fields(c.kind), c.fields) << c.kind;
  }
}

TEST(ConnectorInfo, DefaultSummaryDescribesTheState) {
  FakeConnector app;
  const Item old_item = fake_item(js(R"({"exposure":0.5})"));
  const Item new_item = fake_item(js(R"({"exposure":1})"));
  // A null old item means the project had no such item before, so there are no values to compare.
  EXPECT_EQ(app.summarize(nullptr, new_item), std::vector<std::string>{"new to this project"});
  // Numbers are shown with two decimals and their difference with a sign: from 0.5 to 1 gives
  // +0.50. The field name exposure is shown with a capital.
  EXPECT_EQ(app.summarize(&old_item, new_item),
            std::vector<std::string>{"Exposure 0.50 \u2192 1.00 (+0.50)"});
}
