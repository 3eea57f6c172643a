// Relinking a Cadra window that was away, over a window played in this
// process: which differences stay in the window as edits, what the kept
// version holds, that it is durable before the window changes, and how the
// window is brought to the head.
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "apps/cadra/cadra_relink.hpp"
#include "apps/cadra/cadra_script_window.hpp"
#include "apps/create_project.hpp"
#include "apps/relink.hpp"
#include "node/folder_files.hpp"
#include "node/project_folder.hpp"
#include "node_fixture.hpp"
#include "repo.hpp"

using namespace holvan;
using namespace holvan::nodetest;
using namespace holvan::cadratest;

namespace {

// The project's store, noting what was put since the last flush.
class WatchedStore final : public ObjectStore {
 public:
  // Wraps the store without being installed in the project: what tests write through the project
  // goes past it, so its counts cover only work done through the handle and adapter that relink()
  // builds.
  explicit WatchedStore(const ObjectStore& inner) : inner_(inner) {}
  Result<ObjectId> put(BytesView bytes) const override {
    auto id = inner_.put(bytes);
    std::lock_guard lock(mu_);
    // Ids already flushed through this wrapper are not pending again when the same bytes are put a
    // second time.
    if (id && !durable_.contains(*id)) pending_.insert(*id);
    return id;
  }
  Result<Bytes> get(const ObjectId& id) const override { return inner_.get(id); }
  bool has(const ObjectId& id) const override { return inner_.has(id); }
  Result<> flush() const override {
    auto done = inner_.flush();
    std::lock_guard lock(mu_);
    // A failed flush leaves the ids pending and is not counted, so flushes() tells only of flushes
    // that succeeded.
    if (done) {
      durable_.insert(pending_.begin(), pending_.end());
      pending_.clear();
      ++flushes_;
    }
    return done;
  }
  // Returns a copy made under the lock, so a window script can look at it while a relink is still
  // running.
  std::set<ObjectId> pending() const {
    std::lock_guard lock(mu_);
    return pending_;
  }
  size_t flushes() const {
    std::lock_guard lock(mu_);
    return flushes_;
  }

 private:
  // Held by reference, so the project that owns the inner store has to outlive this wrapper.
  const ObjectStore& inner_;
  mutable std::mutex mu_;
  // Mutable because put and flush are const in ObjectStore, yet have to note what they did.
  mutable std::set<ObjectId> pending_, durable_;
  mutable size_t flushes_ = 0;
};

// Each test records versions in a project, shows a timeline in the scripted window, relinks, and
// compares the result, the log lines, the kept version's tree and the window's items. Member order
// matters: members are destroyed last to first, so the connector goes before the window and the
// watched store before the project it refers to.
struct CadraRelinkTest : ::testing::Test {
  NodeHome home;
  std::shared_ptr<Hub> hub = home.load();
  std::shared_ptr<Project> project;
  std::optional<WatchedStore> store;
  ScriptWindow window;
  std::optional<CadraConnector> connector;
  ParkedItems parked;
  std::vector<std::string> logged;

  void SetUp() override {
    auto made = create_project_folder(hub, "P", Binding{}, {}, "live");
    ASSERT_TRUE(made) << made.error().long_form();
    project = *made;
    store.emplace(*project->store);
  }
  // Puts a new timeline in the window and connects afresh. The window's log is cleared last, so
  // writes() and count() afterwards tell only what came after this call, not what connecting sent.
  void show(const std::vector<Clip>& clips) {
    window.set_timeline(timeline(clips));
    connector.reset();  // the window serves one connection at a time
    auto c = cadra_connect(window.port());
    ASSERT_TRUE(c) << c.error().long_form();
    connector.emplace(std::move(*c));
    window.clear_log();
  }
  // Runs one relink as a caller would. The bases are further versions whose states count as the
  // project's, beside the head's own history; viewed holds the keys that a member's viewed work
  // changed.
  Result<CadraRelink> relink(const ObjectId& head, std::vector<ObjectId> bases = {},
                             const std::set<std::string>& viewed = {}) {
    auto base = project_handle(*project, *hub);
    EXPECT_TRUE(base) << base.error().long_form();
    // The project's own handle with two changes: the watched store takes the place of the real
    // one, and the head is the one given, which need not be the project's current head.
    const ProjectHandle handle{base->info, base->cert, *store, base->key, head};
    // The adapter's lines go to the same list with a prefix, so a test that expects logged to be
    // empty also rules out complaints from the adapter.
    CadraAdapter adapter(*store, *connector, parked, head, false, std::nullopt, nullptr,
                         [this](std::string_view line) { logged.emplace_back("adapter: " + std::string(line)); });
    return relink_cadra_window(handle, head, bases, viewed, adapter,
                               [this](std::string_view line) { logged.emplace_back(line); });
  }
  // For tests that expect success. After a failure it returns an empty result, which equals that
  // of a window left alone, but the test has already been marked as failed by then.
  CadraRelink relinked(const ObjectId& head, std::vector<ObjectId> bases = {}) {
    auto done = relink(head, std::move(bases));
    EXPECT_TRUE(done) << done.error().long_form();
    return done ? *done : CadraRelink{};
  }
  TreeItems tree_of(const ObjectId& version) {
    const Version v = *load_version(*project->store, version);
    return *read_tree(*project->store, *version_tree_root(v));
  }
  // Learns an item's id by storing it, straight in the project's store and so unseen by the
  // watched one.
  ObjectId id_of(const Item& item) { return *store_item(*project->store, item); }
  // Reads the window's present state over the live connection, so it shows what the window really
  // holds after a relink, not what was sent to it.
  ItemMap window_items() {
    auto got = cadra_export_items(*connector);
    EXPECT_TRUE(got) << got.error().long_form();
    return got ? *got : ItemMap{};
  }
  // What the window should show for a version. The kind alone is not enough to choose by: a clash
  // under "holvan/" can hold a Cadra item too, and it must not count as a clip of the timeline.
  ItemMap head_items(const ObjectId& version) {
    ItemMap out;
    for (const auto& [key, id] : tree_of(version)) {
      Item item = *load_item(*project->store, id);
      if (item.kind.starts_with("cadra.") && !key.starts_with("holvan/")) out.emplace(key, std::move(item));
    }
    return out;
  }
  // The kept version: on the head, with the kept message, and its tree.
  TreeItems kept_tree(const CadraRelink& r, const ObjectId& head) {
    EXPECT_TRUE(r.kept);
    // With nothing kept there is no version to load. The expectation above has already failed the
    // test, and the empty tree lets it go on to its other checks.
    if (!r.kept) return {};
    const Version v = *load_version(*project->store, *r.kept);
    EXPECT_EQ(v.v.body.message, kKeptMessage);
    EXPECT_EQ(v.v.body.parents, std::vector<std::string>{head.hex()});
    EXPECT_EQ(*read_head(*project), head);  // it moves no head
    return tree_of(*r.kept);
  }
  // The whole log line, compared word for word. n counts items, not clips: a new clip with an edit
  // and a grade adds 2.
  std::string edits_line(size_t n) {
    return project->id().short_hex() + ": a Cadra window was linked again with " + std::to_string(n) +
           " item(s) edited while it was not linked; kept in the window as edits";
  }
  // A version on a parent this store does not hold.
  ObjectId orphan_version(const ObjectId& like) {
    // The version itself is stored, signed and has a tree that reads, borrowed from another
    // version. Only its parent is absent, so it fails just when its history is walked.
    VersionBody body;
    body.project = project->id().hex();
    body.parents = {hash_bytes(std::string_view("never stored")).hex()};
    body.tree = (*version_tree_root(*load_version(*project->store, like)))->hex();
    body.time_ms = 1'700'000'000'000;
    body.message = "Orphan";
    Version v{sign_record(body, hub->identity.key), *hub->identity.certificate()};
    Bytes bytes;
    serialize_version(v, bytes);
    return *project->store->put(bytes);
  }
};

// With no difference there is nothing to keep, so even the store is not flushed.
TEST_F(CadraRelinkTest, AWindowThatShowsTheHeadIsLeftAlone) {
  const ObjectId head =
      record_version(*project, *hub, {{clip_key(1, "edit"), edit(cut(1))}, {clip_key(1, "grade"), grade(0.1)}}, "v1");
  show({{1, edit(cut(1)), grade(0.1), std::nullopt}});
  EXPECT_EQ(relinked(head), CadraRelink{});
  EXPECT_TRUE(logged.empty());
  EXPECT_TRUE(window.writes().empty());
  EXPECT_EQ(store->flushes(), 0u);
}

// Clip 1 matches the head. The edits of clips 2 and 3 and the grade of clip 3 are in no version,
// which makes 3 items. Edits alone cause no kept version and send nothing to the window.
TEST_F(CadraRelinkTest, NewClipsMadeWhileUnlinkedStayInTheWindowAsEdits) {
  const ObjectId head = record_version(*project, *hub, {{clip_key(1, "edit"), edit(cut(1))}}, "v1");
  show({{1, edit(cut(1)), std::nullopt, std::nullopt},
        {2, edit(cut(2)), std::nullopt, std::nullopt},
        {3, edit(cut(3)), grade(0.3), std::nullopt}});
  EXPECT_EQ(relinked(head), CadraRelink{});
  EXPECT_EQ(logged, std::vector<std::string>{edits_line(3)});
  EXPECT_TRUE(window.writes().empty());
  EXPECT_EQ(store->flushes(), 0u);
}

// Clip 1 shows cut(1), which v1 holds, so it is an older state of the project and not an edit,
// although v2 lies between. Clip 2 is not named in v2 or v3 but is carried on from v1, and so
// matches the head.
TEST_F(CadraRelinkTest, AStateTwoVersionsOldIsKeptAndTheWindowGetsTheHeads) {
  record_version(*project, *hub, {{clip_key(1, "edit"), edit(cut(1))}, {clip_key(2, "edit"), edit(cut(20))}}, "v1");
  record_version(*project, *hub, {{clip_key(1, "edit"), edit(cut(2))}}, "v2");
  const ObjectId head = record_version(*project, *hub, {{clip_key(1, "edit"), edit(cut(3))}}, "v3");
  show({{1, edit(cut(1)), std::nullopt, std::nullopt}, {2, edit(cut(20)), std::nullopt, std::nullopt}});

  const CadraRelink r = relinked(head);
  EXPECT_EQ(r.changed, 1u);
  TreeItems want = tree_of(head);
  // The kept tree is the head's with only the window's older state put in, so nothing else appears
  // changed in it.
  want[clip_key(1, "edit")] = id_of(edit(cut(1)));
  EXPECT_EQ(kept_tree(r, head), want);
  EXPECT_TRUE(logged.empty());
  EXPECT_EQ(window.count("holvan.apply"), 1u);
  EXPECT_EQ(window_items(), head_items(head));
}

// The window lacks both the edit and the grade of clip 2, so changed is 2 for one clip. The kept
// version records the absence by leaving both keys out of its tree.
TEST_F(CadraRelinkTest, AHeadClipTheWindowLacksIsKeptAsMissingAndApplied) {
  const ObjectId head = record_version(
      *project, *hub,
      {{clip_key(1, "edit"), edit(cut(1))}, {clip_key(2, "edit"), edit(cut(2))}, {clip_key(2, "grade"), grade(0.2)}},
      "v1");
  show({{1, edit(cut(1)), std::nullopt, std::nullopt}});

  const CadraRelink r = relinked(head);
  EXPECT_EQ(r.changed, 2u);
  TreeItems want = tree_of(head);
  want.erase(clip_key(2, "edit"));
  want.erase(clip_key(2, "grade"));
  EXPECT_EQ(kept_tree(r, head), want);
  EXPECT_EQ(window_items(), head_items(head));
}

// The head no longer has clip 2, but v1 holds the very state the window shows. That makes it an
// older state to remove, where a clip found in no version would stay as an edit.
TEST_F(CadraRelinkTest, AClipTheProjectDeletedIsKeptAndRemovedFromTheWindow) {
  record_version(*project, *hub, {{clip_key(1, "edit"), edit(cut(1))}, {clip_key(2, "edit"), edit(cut(2))}}, "v1");
  const ObjectId head = record_version(*project, *hub, {}, "v2", {clip_key(2, "edit")});
  show({{1, edit(cut(1)), std::nullopt, std::nullopt}, {2, edit(cut(2)), std::nullopt, std::nullopt}});

  const CadraRelink r = relinked(head);
  EXPECT_EQ(r.changed, 1u);
  TreeItems want = tree_of(head);
  // The kept tree gets the deleted clip back, so the version still holds it once the window has
  // dropped it.
  want[clip_key(2, "edit")] = id_of(edit(cut(2)));
  EXPECT_EQ(kept_tree(r, head), want);
  ASSERT_EQ(window.count("holvan.apply"), 1u);
  EXPECT_EQ(window.log_of("holvan.apply")[0].params, Json(JsonObject{{"clip", 2}, {"remove", true}, {"sequence", 1}}));
  EXPECT_EQ(window_items(), head_items(head));
}

TEST_F(CadraRelinkTest, ADeletedClipWhosePartTheUserChangedStaysInTheWindow) {
  record_version(*project, *hub, {{clip_key(1, "edit"), edit(cut(1))}, {clip_key(2, "edit"), edit(cut(2))}}, "v1");
  const ObjectId head = record_version(*project, *hub, {}, "v2", {clip_key(2, "edit")});
  // The window still shows clip 2 as it was, and the user graded it while unlinked.
  show({{1, edit(cut(1)), std::nullopt, std::nullopt}, {2, edit(cut(2)), grade(0.7), std::nullopt}});

  const CadraRelink r = relinked(head);
  EXPECT_EQ(logged, std::vector<std::string>{edits_line(1)});
  TreeItems want = tree_of(head);
  // Only the old edit item goes into the kept version. The grade is in no version, so it is logged
  // as the one edit and is left out of the tree.
  want[clip_key(2, "edit")] = id_of(edit(cut(2)));
  EXPECT_EQ(kept_tree(r, head), want);
  // Removing the clip would take the grade with it: nothing is sent.
  EXPECT_EQ(window.count("holvan.apply"), 0u);
  EXPECT_EQ(window_items(), (ItemMap{{clip_key(1, "edit"), edit(cut(1))},
                                     {clip_key(2, "edit"), edit(cut(2))},
                                     {clip_key(2, "grade"), grade(0.7)}}));
}

// All cases at once. The 3 edits are clip 2's cut(25), which neither version holds, and clip 4's
// edit and grade. The 2 changes are clip 1, still as in v1, and the missing clip 3.
TEST_F(CadraRelinkTest, EditsStayWhileOlderStatesAndRemovalsAreKept) {
  record_version(*project, *hub, {{clip_key(1, "edit"), edit(cut(1))}, {clip_key(2, "edit"), edit(cut(2))}}, "v1");
  const ObjectId head = record_version(
      *project, *hub,
      {{clip_key(1, "edit"), edit(cut(10))}, {clip_key(2, "edit"), edit(cut(20))}, {clip_key(3, "edit"), edit(cut(30))}},
      "v2");
  show({
      {1, edit(cut(1)), std::nullopt, std::nullopt},   // behind the project
      {2, edit(cut(25)), std::nullopt, std::nullopt},  // the user's edit
      {4, edit(cut(40)), grade(0.4), std::nullopt},    // made while unlinked
  });                                                  // and clip 3 is missing

  const CadraRelink r = relinked(head);
  EXPECT_EQ(logged, std::vector<std::string>{edits_line(3)});
  EXPECT_EQ(r.changed, 2u);
  TreeItems want = tree_of(head);
  // Clip 2 keeps the head's cut(20) here, not the user's cut(25): edits stay in the window and do
  // not enter the kept version.
  want[clip_key(1, "edit")] = id_of(edit(cut(1)));
  want.erase(clip_key(3, "edit"));
  EXPECT_EQ(kept_tree(r, head), want);

  // The head's states go to the window, the edits are not applied over.
  std::set<uint64_t> applied;
  // Gathered in a set because what matters is which clips were touched, not how many commands each
  // took. Clips 2 and 4 must not be among them.
  for (const Command& c : window.log_of("holvan.apply")) applied.insert(c.params.get("clip")->as_u64());
  EXPECT_EQ(applied, (std::set<uint64_t>{1, 3}));
  EXPECT_EQ(window_items(), (ItemMap{{clip_key(1, "edit"), edit(cut(10))},
                                     {clip_key(2, "edit"), edit(cut(25))},
                                     {clip_key(3, "edit"), edit(cut(30))},
                                     {clip_key(4, "edit"), edit(cut(40))},
                                     {clip_key(4, "grade"), grade(0.4)}}));
}

// Of the head's four items only clip 1's edit is compared with the window. If the clash, the other
// app's layer or the note were compared too, each would look missing from every Cadra window.
TEST_F(CadraRelinkTest, ClashesAndOtherAppsItemsAreNeverMissingNorApplied) {
  const ObjectId head = record_version(*project, *hub,
                                       {{clip_key(1, "edit"), edit(cut(1))},
                                        {"holvan/conflict/" + clip_key(1, "edit"), edit(cut(9))},
                                        {"imara/layer/1", Item{"imara.layer", "paint", 1, Json::object(), {}}},
                                        {"notes/a", toy_item("a")}},
                                       "v1");
  show({{1, edit(cut(1)), std::nullopt, std::nullopt}});
  EXPECT_EQ(relinked(head), CadraRelink{});
  EXPECT_TRUE(window.writes().empty());

  // With a real difference, still only the Cadra item is touched.
  show({});
  const CadraRelink r = relinked(head);
  EXPECT_EQ(r.changed, 1u);
  TreeItems want = tree_of(head);
  // Just the clip leaves the kept tree. The other three items stay as the head has them, so
  // keeping a window's state never reads as deleting another app's work.
  want.erase(clip_key(1, "edit"));
  EXPECT_EQ(kept_tree(r, head), want);
  ASSERT_EQ(window.count("holvan.apply"), 1u);
  EXPECT_EQ(*window.log_of("holvan.apply")[0].params.get("clip"), Json(1));
  EXPECT_EQ(window_items(), (ItemMap{{clip_key(1, "edit"), edit(cut(1))}}));
  // Nothing else was handed to the window to refuse.
  EXPECT_TRUE(parked.empty());
  EXPECT_TRUE(logged.empty()) << logged.front();
}

TEST_F(CadraRelinkTest, AStateAnotherBaseReachesIsBehindTheProject) {
  const ObjectId v1 = record_version(*project, *hub, {{clip_key(1, "edit"), edit(cut(1))}}, "v1");
  // A member's version beside the head's line.
  const ObjectId side = record_version(*project, *hub, {{clip_key(1, "edit"), edit(cut(5))}}, "side");
  // Recording a version moves the head, so it is put back to v1 first. Both side and v2 then
  // follow v1, and the head's history does not reach side.
  ASSERT_TRUE(write_head(*project, v1));
  const ObjectId head = record_version(*project, *hub, {{clip_key(1, "edit"), edit(cut(2))}}, "v2");

  // Without the base the window's state is no version's: an edit.
  show({{1, edit(cut(5)), std::nullopt, std::nullopt}});
  EXPECT_EQ(relinked(head), CadraRelink{});
  EXPECT_EQ(logged, std::vector<std::string>{edits_line(1)});

  logged.clear();
  // The window was left untouched by the first run, so the same timeline is judged again. With
  // side as a base, cut(5) is a known state: it is kept, and the window goes on to the head's
  // cut(2).
  const CadraRelink r = relinked(head, {side});
  EXPECT_TRUE(logged.empty());
  EXPECT_EQ(r.changed, 1u);
  TreeItems want = tree_of(head);
  want[clip_key(1, "edit")] = id_of(edit(cut(5)));
  EXPECT_EQ(kept_tree(r, head), want);
  EXPECT_EQ(window_items(), head_items(head));
}

// A member's work viewed in the window (also after a restart) shows states
// the member's ref reaches: changed, removed and new clips. None is kept as
// the window's own nor left as an edit; they go back to the head with the
// rest, or, when nothing else differs, by the view's own restore.
TEST_F(CadraRelinkTest, AViewedMembersWorkIsNeitherKeptNorAnEdit) {
  const ObjectId v1 = record_version(
      *project, *hub,
      {{clip_key(1, "edit"), edit(cut(1))}, {clip_key(2, "edit"), edit(cut(2))}, {clip_key(3, "edit"), edit(cut(3))}},
      "v1");
  // The member changes clip 1, deletes clip 3 and adds clip 4, so each kind of difference is
  // tried. Clip 2 is left alone by the member and later changed by the head.
  const ObjectId members = record_version(
      *project, *hub, {{clip_key(1, "edit"), edit(cut(5))}, {clip_key(4, "edit"), edit(cut(4))}}, "Bob's",
      {clip_key(3, "edit")});
  ASSERT_TRUE(write_head(*project, v1));
  const ObjectId head = record_version(*project, *hub, {{clip_key(2, "edit"), edit(cut(20))}}, "v2");
  // Clip 3 must be listed although the window does not show it; its absence comes from the view
  // and would otherwise count as missing.
  const std::set<std::string> viewed{clip_key(1, "edit"), clip_key(3, "edit"), clip_key(4, "edit")};

  for (const bool older_too : {false, true}) {
    SCOPED_TRACE(older_too ? "beside an older state of the window's own" : "only the view differs");
    logged.clear();
    show({{1, edit(cut(5)), std::nullopt, std::nullopt},
          {2, edit(cut(older_too ? 2 : 20)), std::nullopt, std::nullopt},
          {4, edit(cut(4)), std::nullopt, std::nullopt}});
    // Taken before the relink, as the first round has to prove that the window did not change at
    // all.
    const ItemMap shown = window_items();
    auto done = relink(head, {members}, viewed);
    ASSERT_TRUE(done) << done.error().long_form();
    EXPECT_TRUE(logged.empty()) << logged.front();
    // When the view is the sole difference, relinking does nothing and leaves the way back to the
    // view's own restore.
    if (!older_too) {
      EXPECT_EQ(*done, CadraRelink{});
      EXPECT_EQ(window_items(), shown);
      continue;
    }
    // Clips 1, 3 and 4 go back to the head as well, but only clip 2, whose cut(2) comes from v1,
    // counts as changed and enters the kept version.
    EXPECT_EQ(done->changed, 1u);
    TreeItems want = tree_of(head);
    want[clip_key(2, "edit")] = id_of(edit(cut(2)));
    EXPECT_EQ(kept_tree(*done, head), want);
    EXPECT_EQ(window_items(), head_items(head));
  }
}

TEST_F(CadraRelinkTest, OnlyTheHeadsHistoryMustBeReadable) {
  const ObjectId v1 = record_version(*project, *hub, {{clip_key(1, "edit"), edit(cut(1))}}, "v1");
  const ObjectId head = record_version(*project, *hub, {{clip_key(1, "edit"), edit(cut(2))}}, "v2");
  // Two ways for a base to fail: this one reads but its parent does not, and the next cannot be
  // read at all. Neither may stop the relink, as the head's own history already explains cut(1).
  const ObjectId unreadable = orphan_version(v1);
  const ObjectId never_stored = hash_bytes(std::string_view("no such version"));

  show({{1, edit(cut(1)), std::nullopt, std::nullopt}});
  const CadraRelink r = relinked(head, {unreadable, never_stored});
  EXPECT_EQ(r.changed, 1u);
  EXPECT_EQ(window_items(), head_items(head));

  // A head whose own history does not read fails before anything is kept or applied.
  show({{1, edit(cut(9)), std::nullopt, std::nullopt}});
  // Has the head's tree, so the version and its items can be read and only the walk to its parent
  // can fail.
  const ObjectId orphan_head = orphan_version(head);
  // The relink above has already flushed, so the count is compared with this value and not with 0.
  const size_t flushes = store->flushes();
  auto failed = relink(orphan_head);
  EXPECT_FALSE(failed);
  EXPECT_EQ(store->flushes(), flushes);
  EXPECT_TRUE(window.writes().empty());
}

TEST_F(CadraRelinkTest, TheKeptVersionIsDurableBeforeTheWindowChanges) {
  record_version(*project, *hub, {{clip_key(1, "edit"), edit(cut(1))}, {clip_key(2, "edit"), edit(cut(2))}}, "v1");
  const ObjectId head = record_version(*project, *hub, {{clip_key(1, "edit"), edit(cut(10))}},
                                       "v2", {clip_key(2, "edit")});
  // Flushes the project's store directly, past the watcher, so its count still starts at 0 and the
  // one flush expected below is the relink's own.
  ASSERT_TRUE(project->store->flush());
  show({{1, edit(cut(1)), std::nullopt, std::nullopt}, {2, edit(cut(2)), std::nullopt, std::nullopt},
        {3, edit(cut(3)), std::nullopt, std::nullopt}});

  struct AtFirstApply {
    size_t flushes = 0;
    std::set<ObjectId> pending;
  };
  std::optional<AtFirstApply> seen;
  window.script([&](const std::string& command, const Json&) -> std::optional<Answer> {
    // Runs when the first apply arrives, before it is answered. Later applies must not overwrite
    // what was seen, as the order is only shown by the state at the first one.
    if (command == "holvan.apply" && !seen) seen = AtFirstApply{store->flushes(), store->pending()};
    return std::nullopt;
  });
  const CadraRelink r = relinked(head);
  ASSERT_TRUE(r.kept);
  ASSERT_TRUE(seen);
  // By the first apply one flush has succeeded and nothing put since is waiting. If the window
  // were changed first, a crash in between could lose the only copy of the state it had shown.
  EXPECT_EQ(seen->flushes, 1u);
  EXPECT_TRUE(seen->pending.empty()) << seen->pending.size() << " object(s) not flushed yet";
  EXPECT_FALSE(seen->pending.contains(*r.kept));
  EXPECT_TRUE(project->store->has(id_of(edit(cut(3)))));  // the edit's item was stored with it
  EXPECT_EQ(window.count("holvan.apply"), 2u);  // clip 1 brought to the head, clip 2 removed
}

TEST_F(CadraRelinkTest, AClipWhoseFootageTheWindowLacksIsNeitherKeptNorApplied) {
  const std::string missing = hash_hex(hash_bytes(std::string_view("not here")));
  Json state = cut(10);
  state.as_object().insert_or_assign("media", missing);
  // The head's clip refers to footage by a hash that the window has no media for, so its edit
  // could not be applied there.
  const ObjectId head = record_version(
      *project, *hub, {{clip_key(1, "edit"), edit(state, {AssetRef{missing, 8, "original"}})}, {clip_key(1, "grade"), grade(0.1)}},
      "v1");
  // The window shows the clip on a media item it cannot name, without its grade.
  Json shown = cut(11);
  shown.as_object().insert_or_assign("item", 77);
  show({{1, edit(shown), std::nullopt, std::nullopt}});
  // The window's cut(11) differs from the head's cut(10) and the grade is absent, yet this is
  // neither an edit nor an older or missing state. Clips are compared only where the window could
  // show them.
  EXPECT_EQ(relinked(head), CadraRelink{});
  EXPECT_TRUE(logged.empty());
  EXPECT_TRUE(window.writes().empty());
}

TEST_F(CadraRelinkTest, AWindowGoneWhileBroughtToTheHeadFailsAfterTheKeptVersion) {
  record_version(*project, *hub, {{clip_key(1, "edit"), edit(cut(1))}}, "v1");
  const ObjectId head = record_version(*project, *hub, {{clip_key(1, "edit"), edit(cut(2))}}, "v2");
  show({{1, edit(cut(1)), std::nullopt, std::nullopt}});
  // The window hangs up at the first apply, which comes after the kept version is written; other
  // commands get their usual answers.
  window.script([](const std::string& command, const Json&) -> std::optional<Answer> {
    if (command == "holvan.apply") return hang_up();
    return std::nullopt;
  });
  auto failed = relink(head);
  ASSERT_FALSE(failed);
  // A lost connection fails the whole relink as an io error and is not taken for an item the
  // window refused, so nothing is parked. The one flush shows that the older state was stored
  // before the window went away.
  EXPECT_TRUE(failed.error().is(ErrorKind::io)) << failed.error().long_form();
  EXPECT_EQ(store->flushes(), 1u);
  EXPECT_TRUE(parked.empty());
}

}  // namespace
