// Bringing a teammate's head into a project on real project folders: what is
// decided without the app, the toy binding's fast-forward and merge, the
// equal-content rule, the version-check guard, the retry on the app's
// stale-update refusal (through a fake app), the work lock, and the two
// figures events report.
#include "apps/bring_to_app.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "apps/create_project.hpp"
#include "atomic_file.hpp"
#include "fake_connector.hpp"
#include "node/folder_files.hpp"
#include "async_test_util.hpp"
#include "node_fixture.hpp"
#include "teammates.hpp"

using namespace holvan;
using nodetest::NodeHome;
using nodetest::photo;
using holvan::testing::eventually;
namespace fs = std::filesystem;

namespace {

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

struct Bring {
  NodeHome home;
  std::shared_ptr<Hub> hub = home.load();
  std::shared_ptr<Project> project;
  const testkit::Teammate bob = testkit::teammate(2, "bob", "Bob");
  ManualClock clock{now_ms() + 1000};
  std::vector<uint32_t> pauses;
  BringInEnv env;

  Bring() {
    auto created = create_project_folder(hub, "P", Binding{}, {{"bob", Member{Role::editor, {}}}}, "live");
    EXPECT_TRUE(created) << created.error().long_form();
    project = *created;
    env.pause = [this](uint32_t tenths) { pauses.push_back(tenths); };
  }

  // This device's edit: the app shows `items`, recorded as the new head.
  ObjectId edit(const ItemMap& items) {
    EXPECT_TRUE(write_app_items(*project, items));
    ProjectHandle handle = *project_handle(*project, *hub);
    auto recorded = app_op_record_edit(*project, *hub, handle);
    EXPECT_TRUE(recorded && *recorded);
    EXPECT_TRUE(write_head(*project, handle.head));
    return *handle.head;
  }
  // Bob's version; checked, as the sync session does before bringing it in, unless told otherwise.
  ObjectId theirs(std::vector<ObjectId> parents, const testkit::ItemChanges& changes, bool checked = true) {
    clock.advance(1000);
    ObjectId id = testkit::commit_items(*project->store, project->info, parents, changes, bob, clock);
    if (checked) mark_checked(id);
    return id;
  }
  void mark_checked(const ObjectId& id) {
    project->sync.checked_versions.with([&](auto& set) { set.insert(id); });
  }
  Result<std::optional<BroughtIn>> bring(const ObjectId& incoming) {
    auto work = project->work_lock.try_lock();
    EXPECT_TRUE(work);
    return bring_changes_to_app(*hub, *project, incoming, *work, env);
  }
  std::optional<ObjectId> head() const { return read_head(*project); }
  // The daemon starts again from its folder; nothing of the old run's memory stays.
  void restart() {
    project.reset();
    hub.reset();
    hub = home.load();
    project = registered_projects(*hub).at(0);
    env.after_app_write = nullptr;
  }
  std::optional<ObjectId> note() const { return read_bring_in_note(*project).value_or(std::nullopt); }
  // A stop between the app's change and the head file, as a crash there leaves the folder.
  void bring_until_the_app_changed(const ObjectId& incoming) {
    env.after_app_write = [] { return fail("stopped before the head"); };
    auto got = bring(incoming);
    ASSERT_FALSE(got);
    ASSERT_EQ(got.error().message(), "stopped before the head");
  }
  Bytes app_json() const { return read_file(project->folder / "app.json").value_or("<missing>"); }
  ItemMap app() const { return read_app_items(*project).value_or(ItemMap{}); }
};

const std::optional<BroughtIn> kNothing = std::nullopt;

// The folder flushes made in one project folder.
std::atomic<int> g_folder_flushes{0};
std::mutex g_flushes_mu;
std::filesystem::path g_flushed_folder;
void count_flush(const std::filesystem::path& folder) {
  std::lock_guard lock(g_flushes_mu);
  if (folder == g_flushed_folder) ++g_folder_flushes;
}

}  // namespace

TEST(BringChangesToApp, WhatTheHeadHoldsAlreadyChangesNothing) {
  Bring t;
  const ObjectId base = t.edit({{"a", photo(1)}});
  const ObjectId head = t.edit({{"a", photo(1)}, {"b", photo(2)}});
  // An edit the app shows but nobody recorded: a binding operation would record it first.
  ASSERT_TRUE(write_app_items(*t.project, {{"a", photo(9)}}));
  const Bytes app_before = t.app_json();
  for (const ObjectId& incoming : {head, base}) {
    auto got = t.bring(incoming);
    ASSERT_TRUE(got) << got.error().long_form();
    EXPECT_EQ(*got, kNothing);
    EXPECT_EQ(t.head(), head);
    EXPECT_EQ(t.app_json(), app_before) << "the app was not called";
  }
}

TEST(BringChangesToApp, FastForwardsTheAppAndTheHead) {
  Bring t;
  ASSERT_EQ(t.head(), std::nullopt);
  // Without a head the binding takes the version whole.
  const ObjectId first = t.theirs({}, {{"a", photo(1)}});
  auto got = t.bring(first);
  ASSERT_TRUE(got) << got.error().long_form();
  EXPECT_EQ(*got, (BroughtIn{"fast-forward", 0}));
  EXPECT_EQ(t.head(), first);
  EXPECT_EQ(t.app(), (ItemMap{{"a", photo(1)}}));

  const ObjectId next = t.theirs({first}, {{"b", photo(2)}});
  got = t.bring(next);
  ASSERT_TRUE(got) << got.error().long_form();
  EXPECT_EQ(*got, (BroughtIn{"fast-forward", 0}));
  EXPECT_EQ(t.head(), next);
  EXPECT_EQ(t.app(), (ItemMap{{"a", photo(1)}, {"b", photo(2)}}));
}

TEST(BringChangesToApp, MergesAndLogsAtMostSixClashLines) {
  for (int clashes : {0, 1, 9}) {
    SCOPED_TRACE(clashes);
    Bring t;
    ItemMap base_items;
    for (int i = 0; i < 9; ++i) base_items["p" + std::to_string(i)] = photo(0);
    const ObjectId base = t.edit(base_items);
    ItemMap mine = base_items;
    testkit::ItemChanges bobs{{"theirs", photo(7)}};
    for (int i = 0; i < clashes; ++i) {
      mine["p" + std::to_string(i)] = photo(1);
      bobs["p" + std::to_string(i)] = photo(2);
    }
    mine["mine"] = photo(6);
    const ObjectId head = t.edit(mine);
    const ObjectId incoming = t.theirs({base}, bobs);

    ::testing::internal::CaptureStderr();
    auto got = t.bring(incoming);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(got) << got.error().long_form();
    EXPECT_EQ(*got, (BroughtIn{"merged", static_cast<uint64_t>(clashes)}));
    const std::string prefix = "[holvand] " + t.project->id().short_hex() + ": clashes kept for review: ";
    if (clashes == 0) {
      EXPECT_EQ(log.find("clashes kept"), std::string::npos) << log;
    } else {
      const size_t at = log.find(prefix);
      ASSERT_NE(at, std::string::npos) << log;
      const std::string line = log.substr(at + prefix.size(), log.find('\n', at) - at - prefix.size());
      EXPECT_TRUE(line.starts_with("p0 [")) << line;
      EXPECT_EQ(count_of(line, "; ") + 1, static_cast<size_t>(std::min(clashes, 6))) << line;
      EXPECT_EQ(line.find("p6 ["), std::string::npos) << "clashes beyond the sixth are not named";
    }
    // The merge is the new head, on both sides, and the app shows both sides' additions.
    ASSERT_TRUE(t.head());
    auto parents = *version_parents(*load_version(*t.project->store, *t.head()));
    EXPECT_EQ(parents, (std::vector<ObjectId>{head, incoming}));
    EXPECT_TRUE(t.app().contains("mine"));
    EXPECT_TRUE(t.app().contains("theirs"));
  }
}

// What a power cut can leave of a bring-in into the toy editor. One commit,
// before app.json changes, holds the version brought in, its objects, the
// note naming it, the head the app showed and the app.json it replaces; after
// it neither app.json's nor the head's rename is flushed. Whichever of the
// two the cut undoes, the next start ends on one whole state, the old or the
// new, and records nothing as this member's edit.
TEST(BringChangesToApp, APowerCutAfterTheCommitLeavesAWholeState) {
  enum class Cut { app_back, app_only, head_only, head_zeros, head_empty };
  struct Case {
    const char* what;
    Cut cut;
    bool brought;  // the head ends on the version brought in
  } cases[] = {
      {"both renames undone", Cut::app_back, false},
      {"app.json's rename kept, the head's not made", Cut::app_only, true},
      {"the head's rename kept, app.json's undone", Cut::head_only, true},
      {"both kept, the head's bytes lost", Cut::head_zeros, true},
      {"both kept, the head's file empty", Cut::head_empty, true},
  };
  for (bool merge : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(merge ? "merge, " : "fast-forward, ") + c.what);
      Bring t;
      const ObjectId base = t.edit({{"a", photo(1)}});
      ItemMap old_items{{"a", photo(1)}};
      if (merge) {
        old_items["m"] = photo(5);
        t.edit(old_items);
      }
      const ObjectId old_head = *t.head();
      const ObjectId incoming = t.theirs({base}, {{"b", photo(2)}});
      ItemMap new_items = old_items;
      new_items["b"] = photo(2);
      // A hard link keeps the app.json the bring-in replaces, inode and all.
      const fs::path kept = t.project->folder / "app.kept";
      fs::create_hard_link(t.project->folder / "app.json", kept);
      {
        std::lock_guard lock(g_flushes_mu);
        g_flushed_folder = t.project->folder;
        g_folder_flushes = 0;
      }
      set_folder_sync_hook(count_flush);
      const bool stop_before_head = c.cut == Cut::app_back || c.cut == Cut::app_only;
      if (stop_before_head)
        t.bring_until_the_app_changed(incoming);
      else
        ASSERT_TRUE(t.bring(incoming));
      set_folder_sync_hook(nullptr);
      EXPECT_EQ(g_folder_flushes.load(), 0) << "the folder is not flushed per bring-in";
      const std::optional<ObjectId> target = t.note();
      ASSERT_TRUE(target) << "the note is in the database";
      if (!merge) {
        EXPECT_EQ(*target, incoming);
      }
      if (!stop_before_head) {
        EXPECT_EQ(t.head(), target);
      }
      switch (c.cut) {
        case Cut::app_back:
        case Cut::head_only: fs::rename(kept, t.project->folder / "app.json"); break;
        case Cut::app_only: break;
        case Cut::head_zeros: ASSERT_TRUE(write_file_atomic(t.project->folder / "head", std::string(64, '\0'))); break;
        case Cut::head_empty: ASSERT_TRUE(write_file_atomic(t.project->folder / "head", "")); break;
      }
      fs::remove(kept);
      // Whatever was pending is lost with the process; the commit stays.
      t.restart();
      ASSERT_TRUE(load_version(*t.project->store, *target)) << "the version brought in is stored";
      ProjectHandle handle = *project_handle(*t.project, *t.hub);
      auto recorded = app_op_record_edit(*t.project, *t.hub, handle);
      ASSERT_TRUE(recorded) << recorded.error().long_form();
      EXPECT_EQ(*recorded, std::nullopt) << "nothing is recorded as this member's edit";
      EXPECT_EQ(t.head(), c.brought ? *target : old_head);
      EXPECT_EQ(t.app(), c.brought ? new_items : old_items);
    }
  }
}

TEST(BringChangesToApp, AnAppChangedBeforeACrashIsTheVersionBroughtIn) {
  enum class Then { record, same_push, later_push, user_edit };
  for (Then then : {Then::record, Then::same_push, Then::later_push, Then::user_edit}) {
    SCOPED_TRACE(static_cast<int>(then));
    Bring t;
    const ObjectId base = t.edit({{"a", photo(1)}});
    const ObjectId incoming = t.theirs({base}, {{"b", photo(2)}});
    t.bring_until_the_app_changed(incoming);
    ASSERT_EQ(t.head(), base);
    ASSERT_EQ(t.app(), (ItemMap{{"a", photo(1)}, {"b", photo(2)}}));
    ASSERT_EQ(t.note(), incoming);
    t.restart();

    ProjectHandle handle = *project_handle(*t.project, *t.hub);
    switch (then) {
      case Then::record: {
        // The app watcher's pass: nothing to record, the head follows the app.
        auto recorded = app_op_record_edit(*t.project, *t.hub, handle);
        ASSERT_TRUE(recorded) << recorded.error().long_form();
        EXPECT_EQ(*recorded, std::nullopt);
        EXPECT_EQ(t.head(), incoming);
        EXPECT_EQ(handle.head, incoming);
        break;
      }
      case Then::same_push: {
        t.mark_checked(incoming);  // the new run's session checks it again
        auto got = t.bring(incoming);
        ASSERT_TRUE(got) << got.error().long_form();
        EXPECT_EQ(*got, (BroughtIn{"fast-forward", 0}));
        EXPECT_EQ(t.head(), incoming);
        break;
      }
      case Then::later_push: {
        t.mark_checked(incoming);
        const ObjectId later = t.theirs({incoming}, {{"c", photo(3)}});
        auto got = t.bring(later);
        ASSERT_TRUE(got) << got.error().long_form();
        EXPECT_EQ(*got, (BroughtIn{"fast-forward", 0}));
        EXPECT_EQ(t.head(), later);
        EXPECT_EQ(t.app(), (ItemMap{{"a", photo(1)}, {"b", photo(2)}, {"c", photo(3)}}));
        break;
      }
      case Then::user_edit: {
        // Edited after the start: no longer exactly the version, so it is the user's edit.
        ASSERT_TRUE(write_app_items(*t.project, {{"a", photo(1)}, {"b", photo(2)}, {"d", photo(4)}}));
        auto recorded = app_op_record_edit(*t.project, *t.hub, handle);
        ASSERT_TRUE(recorded && *recorded);
        EXPECT_EQ(*version_parents(*load_version(*t.project->store, **recorded)), std::vector<ObjectId>{base});
        break;
      }
    }
    // Settled: no note, or one the head names (the next head commit ends it).
    EXPECT_TRUE(!t.note() || t.note() == t.head());
  }
}

// A daemon of before kept the note in a file of its own: taken at the start.
TEST(BringChangesToApp, ANoteFileLeftByAnOlderDaemonIsTakenAtTheStart) {
  Bring t;
  const ObjectId base = t.edit({{"a", photo(1)}});
  const ObjectId incoming = t.theirs({base}, {{"b", photo(2)}});
  t.bring_until_the_app_changed(incoming);
  remove_bring_in_note(*t.project);
  ASSERT_TRUE(write_file_atomic(t.project->folder / "bringing-in", incoming.hex()));
  t.restart();
  EXPECT_FALSE(fs::exists(t.project->folder / "bringing-in"));
  EXPECT_EQ(t.note(), incoming);
  ProjectHandle handle = *project_handle(*t.project, *t.hub);
  auto recorded = app_op_record_edit(*t.project, *t.hub, handle);
  ASSERT_TRUE(recorded) << recorded.error().long_form();
  EXPECT_EQ(*recorded, std::nullopt);
  EXPECT_EQ(t.head(), incoming);
}

TEST(BringChangesToApp, AMergeCutShortByACrashIsTakenNotMadeAgain) {
  Bring t;
  const ObjectId base = t.edit({{"a", photo(1)}});
  const ObjectId mine = t.edit({{"a", photo(1)}, {"m", photo(5)}});
  const ObjectId incoming = t.theirs({base}, {{"b", photo(2)}});
  t.bring_until_the_app_changed(incoming);
  const std::optional<ObjectId> merge = t.note();
  ASSERT_TRUE(merge);
  ASSERT_EQ(*version_parents(*load_version(*t.project->store, *merge)), (std::vector<ObjectId>{mine, incoming}));
  ASSERT_EQ(t.head(), mine);
  t.restart();

  t.mark_checked(incoming);
  ::testing::internal::CaptureStderr();
  auto got = t.bring(incoming);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got) << got.error().long_form();
  EXPECT_EQ(t.head(), merge) << "the merge stored before the crash, not a second one";
  EXPECT_NE(log.find("the head follows it"), std::string::npos) << log;
  EXPECT_EQ(t.note(), t.head());
}

TEST(BringChangesToApp, ANoteTheHeadHasPassedIsDropped) {
  // A note left behind (its removal lost) while the head moved on.
  Bring t;
  const ObjectId first = t.edit({{"a", photo(1)}});
  const ObjectId second = t.edit({{"a", photo(2)}});
  ASSERT_TRUE(write_bring_in_note(*t.project, first));
  ASSERT_TRUE(write_app_items(*t.project, {{"a", photo(1)}}));  // the user undid the edit
  ProjectHandle handle = *project_handle(*t.project, *t.hub);
  auto recorded = app_op_record_edit(*t.project, *t.hub, handle);
  ASSERT_TRUE(recorded && *recorded) << "an undo is an edit, not a way back to the note";
  EXPECT_EQ(*version_parents(*load_version(*t.project->store, **recorded)), std::vector<ObjectId>{second});
  EXPECT_EQ(t.note(), std::nullopt);
}

TEST(BringChangesToApp, SameContentIsSettledByHistoryWithoutTheApp) {
  // The incoming version has the longer history: the head moves, the app is not touched.
  {
    Bring t;
    const ObjectId base = t.edit({{"a", photo(1)}});
    t.edit({{"a", photo(1)}, {"b", photo(2)}});
    const ObjectId t1 = t.theirs({base}, {{"c", photo(3)}});
    const ObjectId t2 = t.theirs({t1}, {{"c", std::nullopt}, {"b", photo(2)}});
    ASSERT_TRUE(write_app_items(*t.project, {{"a", photo(9)}}));
    const Bytes app_before = t.app_json();
    auto got = t.bring(t2);
    ASSERT_TRUE(got) << got.error().long_form();
    EXPECT_EQ(*got, (BroughtIn{"same content, settled", 0}));
    EXPECT_EQ(t.head(), t2);
    EXPECT_EQ(t.app_json(), app_before);
  }
  // The incoming version has the shorter history: nothing.
  {
    Bring t;
    const ObjectId base = t.edit({{"a", photo(1)}});
    t.edit({{"a", photo(1)}, {"c", photo(3)}});
    const ObjectId head = t.edit({{"a", photo(1)}, {"b", photo(2)}});
    const ObjectId incoming = t.theirs({base}, {{"b", photo(2)}});
    auto got = t.bring(incoming);
    ASSERT_TRUE(got) << got.error().long_form();
    EXPECT_EQ(*got, kNothing);
    EXPECT_EQ(t.head(), head);
  }
  // Equal histories: the smaller id wins, whichever side it is on.
  for (bool incoming_is_bobs : {true, false}) {
    SCOPED_TRACE(incoming_is_bobs);
    Bring t;
    const ObjectId base = t.edit({{"a", photo(1)}});
    const ObjectId mine = t.edit({{"a", photo(1)}, {"b", photo(2)}});
    const ObjectId bobs = t.theirs({base}, {{"b", photo(2)}});
    ObjectId old = mine, incoming = bobs;
    if (!incoming_is_bobs) {
      std::swap(old, incoming);
      ASSERT_TRUE(write_head(*t.project, old));
      t.mark_checked(incoming);
    }
    auto got = t.bring(incoming);
    ASSERT_TRUE(got) << got.error().long_form();
    if (incoming < old) {
      EXPECT_EQ(*got, (BroughtIn{"same content, settled", 0}));
      EXPECT_EQ(t.head(), incoming);
    } else {
      EXPECT_EQ(*got, kNothing);
      EXPECT_EQ(t.head(), old);
    }
  }
  // Two crossing merges of the same two heads, one made on each side, hold
  // the same tree: each side, given the other's merge, ends on the smaller
  // id, so one moves and neither merges again.
  {
    Bring t;
    const ObjectId base = t.edit({{"a", photo(1)}});
    const ObjectId mine = t.edit({{"a", photo(2)}});
    const ObjectId bobs = t.theirs({base}, {{"b", photo(3)}});
    const ObjectId ours = t.theirs({mine, bobs}, {{"b", photo(3)}});
    const ObjectId their_merge = t.theirs({bobs, mine}, {{"a", photo(2)}});
    ASSERT_EQ(*version_tree_root(*load_version(*t.project->store, ours)),
              *version_tree_root(*load_version(*t.project->store, their_merge)));
    const ObjectId settled = std::min(ours, their_merge);
    int moved = 0;
    for (const auto& [held, incoming] : {std::pair{ours, their_merge}, std::pair{their_merge, ours}}) {
      ASSERT_TRUE(write_head(*t.project, held));
      auto got = t.bring(incoming);
      ASSERT_TRUE(got) << got.error().long_form();
      if (*got) {
        EXPECT_EQ(**got, (BroughtIn{"same content, settled", 0}));
        ++moved;
      }
      EXPECT_EQ(t.head(), settled);
      // The winner sent back to the side that moved is nothing to do.
      auto again = t.bring(settled);
      ASSERT_TRUE(again) << again.error().long_form();
      EXPECT_EQ(*again, kNothing);
    }
    EXPECT_EQ(moved, 1);
  }
  // Two unrelated versions without a tree are the same content too.
  {
    Bring t;
    const ObjectId a = t.theirs({}, {});
    const ObjectId b = t.theirs({}, {});
    const auto [old, incoming] = std::minmax(a, b);
    ASSERT_TRUE(write_head(*t.project, incoming));  // the larger id
    auto got = t.bring(old);
    ASSERT_TRUE(got) << got.error().long_form();
    EXPECT_EQ(*got, (BroughtIn{"same content, settled", 0}));
    EXPECT_EQ(t.head(), old);
  }
}

TEST(BringChangesToApp, NeverMovesTheHeadToAnUncheckedVersion) {
  struct Case {
    const char* name;
    // Builds the case on a project whose head is `base`; gives the incoming version and the one left unchecked.
    std::function<std::pair<ObjectId, ObjectId>(Bring&, const ObjectId& base)> make;
  };
  const Case cases[] = {
      {"fast-forward to an unchecked version",
       [](Bring& t, const ObjectId& base) {
         ObjectId v = t.theirs({base}, {{"b", photo(2)}}, false);
         return std::pair{v, v};
       }},
      {"fast-forward over an unchecked ancestor",
       [](Bring& t, const ObjectId& base) {
         ObjectId middle = t.theirs({base}, {{"b", photo(2)}}, false);
         return std::pair{t.theirs({middle}, {{"c", photo(3)}}), middle};
       }},
      {"same content, the unchecked version winning",
       [](Bring& t, const ObjectId& base) {
         t.edit({{"a", photo(1)}, {"b", photo(2)}});
         ObjectId t1 = t.theirs({base}, {{"c", photo(3)}});
         ObjectId t2 = t.theirs({t1}, {{"c", std::nullopt}, {"b", photo(2)}}, false);
         return std::pair{t2, t2};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bring t;
    const ObjectId base = t.edit({{"a", photo(1)}});
    auto [incoming, unchecked] = c.make(t, base);
    const auto head = t.head();
    const Bytes app_before = t.app_json();
    auto got = t.bring(incoming);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "version " + unchecked.short_hex() + " has not passed the version check");
    EXPECT_EQ(t.head(), head);
    EXPECT_EQ(t.app_json(), app_before);
  }
  // Without a head every version behind the incoming one must be checked.
  Bring t;
  const ObjectId v = t.theirs({}, {{"a", photo(1)}}, false);
  EXPECT_FALSE(t.bring(v));
  EXPECT_EQ(t.head(), std::nullopt);
}

TEST(BringChangesToApp, RefusesToRunWithoutTheWorkLock) {
  Bring t;
  const ObjectId v = t.theirs({}, {{"a", photo(1)}});
  AsyncLockGuard none;
  auto got = bring_changes_to_app(*t.hub, *t.project, v, none, t.env);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "bringing changes in needs the project's work lock");
  EXPECT_EQ(t.head(), std::nullopt);
}

TEST(BringChangesToApp, RetriesOnlyTheAppsStaleUpdateRefusal) {
  struct Case {
    const char* name;
    Error error;
    int refusals;  // tries that fail before the app takes the update
    int tries;
    std::vector<uint32_t> pauses;
    bool ok;
  };
  const Error stale = revision_changed("document changed since revision 4");
  const Case cases[] = {
      {"refused three times", stale, 3, 4, {1, 2, 3}, true},
      {"refused on every try", stale.context("cannot import"), 100, 9, {1, 2, 3, 4, 5, 6, 7, 8}, false},
      {"another failure", Error("Imara is not running"), 100, 1, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bring t;
    const ObjectId base = t.edit({{"a", photo(1)}});
    ASSERT_TRUE(set_binding(*t.project, Binding{Binding::ImaraControl{47200, "token", std::nullopt}}));
    testkit::FakeConnector app(testkit::FakeConnector::default_info(), {{"a", photo(1)}});
    app.fail_apply_after(0, c.error);
    int tries = 0;
    t.env.app_form = [&](Project&, Hub&, const ConnectorBody& body) {
      if (++tries > c.refusals) app.clear_faults();
      return body(app);
    };
    const ObjectId incoming = t.theirs({base}, {{"a", photo(5)}});

    ::testing::internal::CaptureStderr();
    auto got = t.bring(incoming);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(tries, c.tries);
    EXPECT_EQ(t.pauses, c.pauses);
    const std::string retry_line =
        "[holvand] " + t.project->id().short_hex() + ": the app was edited while changes came in; trying again (";
    EXPECT_EQ(count_of(log, retry_line), c.pauses.size()) << log;
    for (uint32_t n : c.pauses) EXPECT_NE(log.find(retry_line + std::to_string(n) + ")\n"), std::string::npos);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().long_form();
      EXPECT_EQ(*got, (BroughtIn{"fast-forward", 0}));
      EXPECT_EQ(t.head(), incoming);
      EXPECT_EQ(app.app(), (ItemMap{{"a", photo(5)}}));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error.message()) << "returned as it came";
      EXPECT_EQ(t.head(), base);
    }
  }
}

// An app with a document of its own (here a fake Imara window that stops at
// its first change): before anything reaches it, one commit holds the
// version, its objects, the note and the head the app showed, and no folder
// is flushed.
TEST(BringChangesToApp, AnAppOfItsOwnChangesOnlyAfterOneCommitHoldsTheVersionAndTheNote) {
  Bring t;
  const ObjectId base = t.edit({{"a", photo(1)}});
  ASSERT_TRUE(set_binding(*t.project, Binding{Binding::ImaraControl{47200, "token", std::nullopt}}));
  testkit::FakeConnector app(testkit::FakeConnector::default_info(), {{"a", photo(1)}});
  app.fail_apply_after(0, Error("stopped at the first change"));
  t.env.app_form = [&](Project&, Hub&, const ConnectorBody& body) { return body(app); };
  const ObjectId incoming = t.theirs({base}, {{"a", photo(5)}});
  {
    std::lock_guard lock(g_flushes_mu);
    g_flushed_folder = t.project->folder;
    g_folder_flushes = 0;
  }
  set_folder_sync_hook(count_flush);
  auto got = t.bring(incoming);
  set_folder_sync_hook(nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "stopped at the first change");
  EXPECT_EQ(g_folder_flushes.load(), 0);
  EXPECT_EQ(app.app(), (ItemMap{{"a", photo(1)}})) << "nothing reached the app";
  EXPECT_EQ(t.note(), incoming);
  EXPECT_EQ(t.project->store->read_state("head").value_or(std::nullopt), base.hex());
  EXPECT_EQ(t.head(), base);
  // What was pending is lost with the process; the version is not.
  t.restart();
  EXPECT_TRUE(load_version(*t.project->store, incoming));
}

TEST(BringChangesToApp, TheTaskFormWaitsForTheWorkLock) {
  Bring t;
  const ObjectId v = t.theirs({}, {{"a", photo(1)}});
  Runtime rt(2, 2);
  auto held = t.project->work_lock.try_lock();
  ASSERT_TRUE(held);
  std::atomic<bool> done{false};
  std::optional<Result<std::optional<BroughtIn>>> got;
  rt.spawn([](Bring& t, Runtime& rt, ObjectId v, auto& got, std::atomic<bool>& done) -> Task<> {
    got.emplace(co_await bring_changes_to_app(rt.blocking_pool(), *t.hub, *t.project, v, t.env));
    done = true;
  }(t, rt, v, got, done));
  ASSERT_TRUE(eventually([&] { return t.project->work_lock.waiting() == 1; }));
  EXPECT_FALSE(done);
  EXPECT_EQ(t.head(), std::nullopt);
  held->unlock();
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  ASSERT_TRUE(*got) << got->error().long_form();
  EXPECT_EQ(**got, (BroughtIn{"fast-forward", 0}));
  EXPECT_EQ(t.head(), v);
  EXPECT_FALSE(t.project->work_lock.locked());
}

TEST(CountChangedItems, CountsItemGroupsNotClashes) {
  Bring t;
  auto item = [](int v) { return testkit::test_item("develop", Json(v)); };
  const ObjectId v0 = t.theirs({}, {{"p1#develop", item(1)}, {"p1#meta", item(1)}, {"p2#develop", item(1)},
                                    {"solo", item(1)}});
  const ObjectId both_parts = t.theirs({v0}, {{"p1#develop", item(2)}, {"p1#meta", item(2)}});
  const ObjectId clash_and_new =
      t.theirs({v0}, {{std::string(kClashPrefix) + "p2#develop", item(3)}, {"p3#develop", item(1)}});
  const ObjectId removed = t.theirs({v0}, {{"solo", std::nullopt}});
  const ObjectId unknown = hash_bytes(std::string_view("no such version"));
  ASSERT_TRUE(t.project->store->flush());
  const ObjectId broken = nodetest::record_version_with_missing_tree(*t.project, *t.hub);

  struct Case {
    const char* name;
    std::optional<ObjectId> older, newer;
    uint64_t want;
  } cases[] = {
      {"both none", std::nullopt, std::nullopt, 0},
      {"from none", std::nullopt, v0, 3},
      {"to none", v0, std::nullopt, 3},
      {"two parts of one photo", v0, both_parts, 1},
      {"clash items do not count, added items do", v0, clash_and_new, 1},
      {"a removal", v0, removed, 1},
      {"an unreadable version is empty", unknown, v0, 3},
      {"an unreadable tree gives 0", v0, broken, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(count_changed_items(*t.project, c.older, c.newer), c.want) << c.name;
}

TEST(CollectClashLines, KeyAndFieldsOfTheFirstOnes) {
  const std::vector<ClashRecord> clashes{
      {"a", {"state.exposure", "assets"}, std::nullopt, std::nullopt},
      {"b", {}, std::nullopt, std::nullopt},
      {"c", {"state"}, std::nullopt, std::nullopt},
  };
  EXPECT_EQ(collect_clash_lines(clashes, 2), (std::vector<std::string>{"a [state.exposure, assets]", "b []"}));
  EXPECT_EQ(collect_clash_lines(clashes, 6).size(), 3u);
  EXPECT_TRUE(collect_clash_lines(clashes, 0).empty());
}

