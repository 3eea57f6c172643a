// The sync sets and the checked ref table of a project that works by
// approval: what a save admits and which file it rewrites, lenient reading of
// the id files, refusals (logged once per check that runs), the caches that
// answer later calls, and what makes a refusal final.
#include <gtest/gtest.h>

#include <thread>

#include "apps/create_project.hpp"
#include "node/project_folder.hpp"
#include "node/sync_sets.hpp"
#include "async_test_util.hpp"
#include "log_lines.hpp"
#include "runtime/runtime.hpp"
#include "memory_store.hpp"
#include "tree.hpp"
#include "node_fixture.hpp"
#include "workflow.hpp"

using namespace holvan;
using namespace holvan::nodetest;
using namespace std::chrono_literals;

namespace {

std::string text_of(const fs::path& path) {
  auto bytes = read_file(path);
  return bytes ? *bytes : "(missing)";
}

std::string json_ids(std::initializer_list<ObjectId> ids) {
  return write_json(id_set_as_hex(std::set<ObjectId>(ids)));
}

template <typename F>
std::string stderr_of(F f) {
  ::testing::internal::CaptureStderr();
  f();
  return ::testing::internal::GetCapturedStderr();
}

size_t lines_in(const std::string& log) { return static_cast<size_t>(std::count(log.begin(), log.end(), '\n')); }

// Ann owns the project; Bob is an editor of the "develop" lane only.
struct SyncSets : ::testing::Test {
  NodeHome ann_home;
  NodeHome bob_home{5, {.account = "bob", .name = "Bob", .device_label = "BOB-PC"}};
  std::shared_ptr<Hub> ann = ann_home.load();
  std::shared_ptr<Hub> bob = bob_home.load();
  std::shared_ptr<Project> project = make("approve", {{"bob", Member{Role::editor, {"develop"}}}});

  std::shared_ptr<Project> make(std::string_view mode, std::map<std::string, Member> members = {}) {
    auto p = create_project_folder(ann, "P", Binding{}, std::move(members), mode);
    EXPECT_TRUE(p) << p.error().long_form();
    return *p;
  }
  // A ref update signed by `who`, stored and flushed, not yet in the sets.
  ObjectId sign_ref(const Hub& who, std::string_view name, const ObjectId& version,
                    const ProjectInfo* info = nullptr) {
    auto heads = members_log_heads(*project->store, project->sync.member_ids.get());
    auto id = sign_ref_update(*project->store, info ? *info : project->info, name, version, std::nullopt, heads,
                              *who.identity.certificate(), who.identity.key);
    EXPECT_TRUE(id) << id.error().long_form();
    EXPECT_TRUE(project->store->flush());
    return *id;
  }
  ObjectId sign_entry(MemberOp op) {
    auto heads = members_log_heads(*project->store, project->sync.member_ids.get());
    auto id = sign_member_entry(*project->store, project->info, heads, op, *ann->identity.certificate(),
                                ann->identity.key);
    EXPECT_TRUE(id) << id.error().long_form();
    EXPECT_TRUE(project->store->flush());
    return *id;
  }
  void save(std::vector<ObjectId> refs, std::vector<ObjectId> members = {}) {
    auto saved = save_refs_and_members(*project, refs, members);
    ASSERT_TRUE(saved) << saved.error().long_form();
  }
  CheckedRefs checked() {
    auto refs = checked_refs(*project);
    EXPECT_TRUE(refs) << refs.error().long_form();
    return refs ? *refs : CheckedRefs{};
  }
  std::optional<bool> verdict(const ObjectId& id) {
    return project->sync.ref_verdicts.with([&](const auto& v) -> std::optional<bool> {
      auto it = v.find(id);
      return it == v.end() ? std::nullopt : std::optional<bool>(it->second);
    });
  }
  std::string refused_line(std::string_view name) {
    return "[holvand] " + short_hex(project->id()) + ": " + std::string(name) + " refused: ";
  }
};

// Saves that run at once write their files in turn: whichever write comes
// last holds every id that any of them added.
TEST_F(SyncSets, SavesAtOnceLoseNoIdInTheFiles) {
  std::vector<ObjectId> entries;
  for (int i = 0; i < 8; ++i)
    entries.push_back(sign_entry(MemberOpSet{"m" + std::to_string(i), Role::viewer, {}, false}));
  std::vector<std::thread> savers;
  for (const ObjectId& id : entries)
    savers.emplace_back([&, id] { EXPECT_TRUE(save_refs_and_members(*project, {}, {id})); });
  for (auto& t : savers) t.join();
  const std::set<ObjectId> saved = read_json_list(project->folder / "members.json");
  for (const ObjectId& id : entries) EXPECT_TRUE(saved.contains(id));
  EXPECT_EQ(saved, project->sync.member_ids.get());
}

TEST_F(SyncSets, NoStoredRefs) {
  EXPECT_EQ(checked(), CheckedRefs{});
  EXPECT_TRUE(ref_heads(*project).empty()) << "no head either";
  ObjectId head = record_version(*project, *ann, {{"a", photo(1)}}, "one");
  EXPECT_EQ(ref_heads(*project), std::vector<ObjectId>{head});
}

// Each step runs on the sets the steps before it left. Both files are
// overwritten with a marker first, so a file that was not rewritten shows it.
TEST_F(SyncSets, SaveAdmitsNewRecordsOfThisProjectAndRewritesOnlyTheGrownFile) {
  const ObjectId v = record_version(*project, *ann, {{"a", photo(1)}}, "one");
  const ObjectId ref = sign_ref(*ann, "main", v);
  const ObjectId entry = sign_entry(MemberOpSet{"carl", Role::viewer, {}, false});
  auto other = make("approve");
  const ObjectId foreign_ref = sign_ref(*ann, "main", v, &other->info);
  const ObjectId unknown = hash_bytes(std::string_view("never stored"));
  const std::string marker = "untouched";

  struct Step {
    const char* what;
    std::vector<ObjectId> refs, members;
    bool grew;
    std::string refs_file, members_file;  // after the call
  } steps[] = {
      {"a ref update of another project", {foreign_ref}, {}, false, marker, marker},
      {"ids not stored, a version, each record offered as the other kind", {unknown, v, entry}, {unknown, v, ref},
       false, marker, marker},
      {"one new ref update, offered twice", {ref, ref}, {}, true, json_ids({ref}), marker},
      {"known candidates only", {ref}, {}, false, marker, marker},
      {"one new members-log entry", {}, {entry}, true, marker, json_ids({entry})},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    ASSERT_TRUE(write_file_atomic(project->folder / "refs.json", marker));
    ASSERT_TRUE(write_file_atomic(project->folder / "members.json", marker));
    auto grew = save_refs_and_members(*project, s.refs, s.members);
    ASSERT_TRUE(grew) << grew.error().long_form();
    EXPECT_EQ(*grew, s.grew);
    EXPECT_EQ(text_of(project->folder / "refs.json"), s.refs_file);
    EXPECT_EQ(text_of(project->folder / "members.json"), s.members_file);
  }
  EXPECT_EQ(project->sync.ref_ids.get(), std::set<ObjectId>{ref});
  EXPECT_EQ(project->sync.member_ids.get(), std::set<ObjectId>{entry});
}

TEST_F(SyncSets, DamagedIdFilesLoadLeniently) {
  const ObjectId v = record_version(*project, *ann, {{"a", photo(1)}}, "one");
  const ObjectId ref = sign_ref(*ann, "main", v);
  const std::string id = hash_hex(ref);
  struct Case {
    const char* what;
    std::optional<std::string> refs_json;  // none: no file
    std::set<ObjectId> loaded;
    bool named_in_log;
  } cases[] = {
      {"a text that is no id, one id twice", R"(["zz",")" + id + R"(",")" + id + R"("])", {ref}, false},
      {"an object", "{}", {}, true},
      {"an element that is no text", "[1,\"" + id + "\"]", {}, true},
      {"cut short", "[\"" + id, {}, true},
      {"missing", std::nullopt, {}, false},
  };
  const fs::path file = project->folder / "refs.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(file);
    if (c.refs_json) {
      ASSERT_TRUE(write_file_atomic(file, *c.refs_json));
    }
    std::string log = stderr_of([&] { read_sync_sets(project->folder, project->sync); });
    EXPECT_EQ(project->sync.ref_ids.get(), c.loaded);
    EXPECT_EQ(log.find(file.string()) != std::string::npos, c.named_in_log) << log;
    if (!c.loaded.empty()) continue;
    // What the file held comes back from teammates; the next new id is written as the whole set.
    save({ref});
    EXPECT_EQ(text_of(file), json_ids({ref}));
  }
}

// Bob may change only the "develop" lane; his branch names a version that
// changes the "main" lane.
TEST_F(SyncSets, ABranchOverALaneItsSignerMayNotChangeIsRefusedOnceAndLoggedOnce) {
  const ObjectId bad = record_version(*project, *bob, {{"n", toy_item("x")}}, "main lane");
  const ObjectId update = sign_ref(*bob, "branch/bob", bad);
  save({update});

  std::string log = stderr_of([&] { EXPECT_FALSE(checked().table.contains("branch/bob")); });
  EXPECT_EQ(lines_in(log), 1u) << log;
  EXPECT_EQ(log.rfind(refused_line("branch/bob"), 0), 0u) << log;
  EXPECT_NE(log.find("may not change the main lane"), std::string::npos) << log;
  EXPECT_EQ(verdict(update), false) << "refused for good: the record and its history are stored";

  log = stderr_of([&] { EXPECT_TRUE(checked().table.empty()); });
  EXPECT_EQ(log, "") << "answered from the memo";

  // A grown members log empties the verdicts: the update is checked (and
  // logged) again; it still fails under the log its signer saw.
  save({}, {sign_entry(MemberOpSet{"bob", Role::editor, {}, false})});
  EXPECT_EQ(verdict(update), std::nullopt);
  log = stderr_of([&] { EXPECT_FALSE(checked().table.contains("branch/bob")); });
  EXPECT_EQ(lines_in(log), 1u) << log;
  EXPECT_EQ(log.rfind(refused_line("branch/bob"), 0), 0u) << log;

  // Signed under the new log, the same version passes.
  const ObjectId again = sign_ref(*bob, "branch/bob", bad);
  save({again});
  log = stderr_of([&] {
    const CheckedRefs refs = checked();
    ASSERT_TRUE(refs.table.contains("branch/bob"));
    EXPECT_EQ(refs.table.at("branch/bob").update_id, again);
    EXPECT_EQ(ref_hash(refs.table, "branch/bob"), bad);
  });
  EXPECT_EQ(log, "") << "the old update's verdict is settled; the new one passes";
}

// A members log that grew in memory counts even when members.json could not
// be written: the verdicts taken under the old log go, and the next growth
// writes the whole set.
TEST_F(SyncSets, AFailedMembersWriteStillEmptiesTheVerdicts) {
  const ObjectId bad = record_version(*project, *bob, {{"n", toy_item("x")}}, "main lane");
  const ObjectId update = sign_ref(*bob, "branch/bob", bad);
  save({update});
  stderr_of([&] { checked(); });
  ASSERT_EQ(verdict(update), false);

  // A folder in the file's place: the write's final move fails.
  fs::remove(project->folder / "members.json");
  fs::create_directory(project->folder / "members.json");
  const ObjectId first = sign_entry(MemberOpSet{"bob", Role::editor, {}, false});
  auto failed = save_refs_and_members(*project, {}, {first});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().joined().find("cannot write"), std::string::npos) << failed.error().joined();
  EXPECT_EQ(verdict(update), std::nullopt);
  EXPECT_TRUE(project->sync.member_ids.get().contains(first));

  fs::remove(project->folder / "members.json");
  const ObjectId second = sign_entry(MemberOpSet{"bob", Role::editor, {}, true});
  save({}, {second});
  EXPECT_EQ(text_of(project->folder / "members.json"), write_json(id_set_as_hex(project->sync.member_ids.get())));
  EXPECT_TRUE(project->sync.member_ids.get().contains(first));
}

// Whichever file cannot be written, the save that fails keeps the new ids of
// both sets in memory, and the next growth of a set writes its whole file.
TEST_F(SyncSets, AFailedWriteKeepsTheNewIdsOfBothSetsInMemory) {
  for (const char* blocked : {"members.json", "refs.json"}) {
    SCOPED_TRACE(blocked);
    project = make("approve");
    const ObjectId v = record_version(*project, *ann, {{"a", photo(1)}}, "one");
    const ObjectId ref = sign_ref(*ann, "main", v);
    const ObjectId entry = sign_entry(MemberOpSet{"carl", Role::viewer, {}, false});
    // A folder in the file's place: the write's final move fails.
    const fs::path in_the_way = project->folder / blocked;
    fs::remove(in_the_way);
    fs::create_directory(in_the_way);

    auto failed = save_refs_and_members(*project, {ref}, {entry});
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().joined().find("cannot write " + in_the_way.string()), std::string::npos)
        << failed.error().joined();
    EXPECT_EQ(project->sync.ref_ids.get(), std::set<ObjectId>{ref});
    EXPECT_EQ(project->sync.member_ids.get(), std::set<ObjectId>{entry});

    fs::remove(in_the_way);
    const ObjectId ref2 = sign_ref(*ann, "branch/ann", v);
    const ObjectId entry2 = sign_entry(MemberOpSet{"dora", Role::viewer, {}, false});
    save({ref2}, {entry2});
    EXPECT_EQ(text_of(project->folder / "refs.json"), json_ids({ref, ref2}));
    EXPECT_EQ(text_of(project->folder / "members.json"), json_ids({entry, entry2}));
  }
}

// An update's signature is verified once per run, but the signer's rights
// answer to the members log on every rebuild: a removed member's branch
// leaves the table.
TEST_F(SyncSets, AVerifiedUpdateStillAnswersToTheMembersLog) {
  const ObjectId work = record_version(*project, *bob, {{"p", photo(1)}}, "develop");
  const ObjectId update = sign_ref(*bob, "branch/bob", work);
  save({update});
  EXPECT_EQ(ref_hash(checked().table, "branch/bob"), work);
  EXPECT_NE(project->sync.verified_refs.find(update), nullptr);

  save({}, {sign_entry(MemberOpRemove{"bob"})});
  EXPECT_FALSE(checked().table.contains("branch/bob"));
  EXPECT_EQ(verdict(update), false);
}

// The version arrives after the update that names it: no verdict, no memo,
// no log line, until it is there.
TEST_F(SyncSets, AnUpdateWhoseVersionIsNotStoredYetIsLookedAtAgain) {
  testkit::MemoryStore elsewhere;
  auto made = commit_version(elsewhere, project->info, {}, TreeRoot{}, "made elsewhere", *ann->identity.certificate(),
                             ann->identity.key);
  ASSERT_TRUE(made) << made.error().long_form();
  const ObjectId update = sign_ref(*ann, "main", *made);
  save({update});

  std::string log = stderr_of([&] { EXPECT_TRUE(checked().table.empty()); });
  EXPECT_EQ(log, "");
  EXPECT_EQ(verdict(update), std::nullopt);
  EXPECT_EQ(project->sync.checked_refs_memo.get(), nullptr) << "a result waiting for records is not remembered";

  ASSERT_TRUE(project->store->put(*elsewhere.get(*made)));
  const CheckedRefs refs = checked();
  EXPECT_EQ(ref_hash(refs.table, "main"), *made) << "the sets are unchanged, and the update is accepted now";
  EXPECT_EQ(verdict(update), true);
  EXPECT_TRUE(project->sync.checked_versions.with([&](const auto& s) { return s.contains(*made); }));
}

// Before: a version stored without the tree it names (its items came by
// another teammate's push, still on its way) was refused for good, and main
// stood still on that daemon until the next update of main passed.
TEST_F(SyncSets, AnUpdateWhoseTreeIsNotStoredYetIsLookedAtAgain) {
  testkit::MemoryStore elsewhere;
  const ObjectId item = *store_item(elsewhere, photo(3));
  const TreeRoot root = *update_tree(elsewhere, TreeRoot{}, std::vector<TreeEdit>{{"p1", item}});
  auto made = commit_version(elsewhere, project->info, {}, root, "made elsewhere", *ann->identity.certificate(),
                             ann->identity.key);
  ASSERT_TRUE(made) << made.error().long_form();
  ASSERT_TRUE(project->store->put(*elsewhere.get(*made)));
  const ObjectId update = sign_ref(*ann, "main", *made);
  save({update});

  std::string log = stderr_of([&] { EXPECT_TRUE(checked().table.empty()); });
  EXPECT_EQ(log, "") << "nothing refused: the tree is on its way";
  EXPECT_EQ(verdict(update), std::nullopt);

  for (const ObjectId& id : {*root, item}) ASSERT_TRUE(project->store->put(*elsewhere.get(id)));  // one leaf and its item
  ASSERT_TRUE(project->store->flush());
  EXPECT_EQ(ref_hash(checked().table, "main"), *made) << "the sets are unchanged, and the update is accepted now";
  EXPECT_EQ(verdict(update), true);
}

// Every version behind an update is checked unless it passed already. A
// version that passed by itself (a live push checks each version alone)
// does not stand for the versions behind it; one whose whole history passed
// behind an accepted update does.
TEST_F(SyncSets, TheVersionsBehindAnUpdateAreCheckedDownToAHistoryThatPassedWhole) {
  enum class Below : uint8_t { accepted_update, passed_alone };
  struct Case {
    const char* name;
    bool bad_first;  // the first version changes a lane Bob may not change
    Below below;     // how the second version passed before the update of the third
    bool accepted;
  } cases[] = {
      {"on a branch accepted before", false, Below::accepted_update, true},
      {"a refused version behind one that passed alone", true, Below::passed_alone, false},
      {"a good history behind one that passed alone", false, Below::passed_alone, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    project = make("approve", {{"bob", Member{Role::editor, {"develop"}}}});
    if (c.bad_first)
      record_version(*project, *bob, {{"n", toy_item("x")}}, "main lane");
    else
      record_version(*project, *bob, {{"p", photo(1)}}, "develop");
    const ObjectId second = record_version(*project, *bob, {{"p", photo(2)}}, "develop");
    if (c.below == Below::accepted_update) {
      const ObjectId earlier = sign_ref(*bob, "branch/bob", second);
      save({earlier});
      stderr_of([&] { checked(); });
      ASSERT_EQ(verdict(earlier), true);
    } else {
      project->sync.checked_versions.with([&](auto& set) { set.insert(second); });
    }
    const ObjectId third = record_version(*project, *bob, {{"p", photo(3)}}, "develop");
    const ObjectId update = sign_ref(*bob, "branch/bob", third);
    save({update});
    const std::string log = stderr_of([&] { checked(); });
    EXPECT_EQ(verdict(update), c.accepted);
    EXPECT_EQ(log.find(refused_line("branch/bob")) != std::string::npos, !c.accepted) << log;
    EXPECT_EQ(project->sync.checked_versions.with([&](const auto& set) { return set.contains(third); }), c.accepted);
  }
}

TEST(RefHash, NamesAStoredVersionOnlyWhenItsTextIsAnId) {
  const ObjectId v = hash_bytes(std::string_view("v"));
  auto entry = [](std::string version) {
    RefUpdate u;
    u.version = std::move(version);
    return RefEntry{hash_bytes(std::string_view("u")), u};
  };
  const std::map<std::string, RefEntry> table{
      {"main", entry(hash_hex(v))}, {"branch/bob", entry(hash_hex(v).substr(0, 63))}, {"branch/carl", entry("zz")}};
  struct Case {
    const char* name;
    std::optional<ObjectId> version;
  } cases[] = {{"main", v}, {"branch/bob", std::nullopt}, {"branch/carl", std::nullopt}, {"Main", std::nullopt},
               {"review/bob", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(ref_hash(table, c.name), c.version) << c.name;
}

// The table moved on by the updates stored since is the table built whole,
// whatever order the updates arrive in: a follower before the update it
// follows, a fork, a new branch.
TEST_F(SyncSets, TheTableMovedOnByNewUpdatesIsTheTableBuiltWhole) {
  const ObjectId v = record_version(*project, *ann, {{"a", photo(1)}}, "one");
  auto follow = [&](const Hub& who, std::string_view name, const ObjectId& previous, uint64_t seq) {
    auto heads = members_log_heads(*project->store, project->sync.member_ids.get());
    auto id = sign_ref_update(*project->store, project->info, name, v, ReplacedRef{previous, seq}, heads,
                              *who.identity.certificate(), who.identity.key);
    EXPECT_TRUE(id) << id.error().long_form();
    EXPECT_TRUE(project->store->flush());
    return *id;
  };
  const ObjectId m1 = sign_ref(*ann, "main", v);
  const ObjectId m2 = follow(*ann, "main", m1, 1);
  const ObjectId m3 = follow(*ann, "main", m2, 2);
  const ObjectId fork = follow(*ann, "main", m1, 1);
  const ObjectId b1 = sign_ref(*bob, "branch/bob", v);
  const ObjectId b2 = follow(*bob, "branch/bob", b1, 1);
  const ObjectId m4 = follow(*ann, "main", m3, 3);

  const std::vector<std::vector<ObjectId>> orders{
      {m1, m2, m3, b1, b2, m4, fork},
      {m2, m1, b2, b1, m3, m4, fork},
      {m1, fork, m2, m3, b1, m4, b2},
  };
  for (const auto& order : orders) {
    project->sync.ref_ids.with([](auto& ids) { ids.clear(); });
    project->sync.checked_refs_memo.with([](auto& slot) { slot = nullptr; });
    (void)checked();
    for (const ObjectId& id : order) {
      save({id});
      const CheckedRefs moved_on = checked();
      project->sync.checked_refs_memo.with([](auto& slot) { slot = nullptr; });
      const CheckedRefs whole = checked();
      EXPECT_EQ(moved_on, whole) << "after " << short_hex(id);
    }
  }
}

// The newest update of each chain, and what a teammate lacks.
TEST_F(SyncSets, WatchListsNameTheChainEnds) {
  const ObjectId v = record_version(*project, *ann, {{"a", photo(1)}}, "one");
  const ObjectId first = sign_ref(*ann, "main", v);
  auto second = sign_ref_update(*project->store, project->info, "main", v, ReplacedRef{first, 1}, {},
                                *ann->identity.certificate(), ann->identity.key);
  ASSERT_TRUE(second);
  const ObjectId bobs = sign_ref(*bob, "branch/bob", v);
  const ObjectId unloadable = hash_bytes(std::string_view("not stored"));
  const std::set<ObjectId> ids{first, *second, bobs, unloadable};

  std::vector<ObjectId> ends{*second, bobs, unloadable};
  std::sort(ends.begin(), ends.end());
  EXPECT_EQ(collect_have_ids(*project->store, ids), std::set<std::string>{hash_hex(first)});
  EXPECT_EQ(collect_watch_ids(ids, collect_have_ids(*project->store, ids)), ends);
  EXPECT_EQ(collect_answer_records(ids, {first, bobs}), (std::vector<ObjectId>{std::min(*second, unloadable),
                                                                                std::max(*second, unloadable)}));
  EXPECT_EQ(write_json(ids_as_hex({bobs, first})), "[\"" + hash_hex(bobs) + "\",\"" + hash_hex(first) + "\"]")
      << "order kept";
}

// What a push names (the versions behind the stored updates, the newest of
// each chain) moved on by each new update is what a scan of every stored
// update gives, in any order of arrival, also for an update whose version
// is stored only later.
TEST_F(SyncSets, TheWatchListsMovedOnByNewUpdatesAreTheListsOfAWholeScan) {
  const ObjectId v = record_version(*project, *ann, {{"a", photo(1)}}, "one");
  testkit::MemoryStore elsewhere;
  auto later = commit_version(elsewhere, project->info, {}, TreeRoot{}, "stored later", *ann->identity.certificate(),
                              ann->identity.key);
  ASSERT_TRUE(later) << later.error().long_form();
  auto follow = [&](const Hub& who, std::string_view name, const ObjectId& version, const ObjectId& previous,
                    uint64_t seq) {
    auto heads = members_log_heads(*project->store, project->sync.member_ids.get());
    auto id = sign_ref_update(*project->store, project->info, name, version, ReplacedRef{previous, seq}, heads,
                              *who.identity.certificate(), who.identity.key);
    EXPECT_TRUE(id) << id.error().long_form();
    EXPECT_TRUE(project->store->flush());
    return *id;
  };
  const ObjectId m1 = sign_ref(*ann, "main", v);
  const ObjectId m2 = follow(*ann, "main", *later, m1, 1);
  const ObjectId fork = follow(*ann, "main", v, m1, 1);
  const ObjectId b1 = sign_ref(*bob, "branch/bob", v);
  const ObjectId b2 = follow(*bob, "branch/bob", v, b1, 1);

  auto whole = [&] {
    const std::set<ObjectId> ids = project->sync.ref_ids.get();
    std::set<ObjectId> heads;
    for (const ObjectId& id : ids) {
      auto ref = load_signed_ref(*project->store, id);
      if (!ref) continue;
      auto version = parse_object_id(ref->update.body.version);
      if (version && project->store->has(*version)) heads.insert(*version);
    }
    if (auto head = read_head(*project)) heads.insert(*head);
    return std::pair{std::vector<ObjectId>(heads.begin(), heads.end()),
                     collect_watch_ids(ids, collect_have_ids(*project->store, ids))};
  };
  for (const std::vector<ObjectId>& order : {std::vector{m1, m2, fork, b1, b2}, std::vector{b2, m2, b1, fork, m1}}) {
    project->sync.ref_ids.with([](auto& ids) { ids.clear(); });
    for (const ObjectId& id : order) {
      save({id});
      const auto [heads, ends] = whole();
      EXPECT_EQ(ref_heads(*project), heads) << "after " << short_hex(id);
      EXPECT_EQ(ref_chain_ends(*project), ends) << "after " << short_hex(id);
    }
    const std::vector<ObjectId> named = ref_heads(*project);
    EXPECT_EQ(std::count(named.begin(), named.end(), *later), 0) << "not stored yet";
  }
  ASSERT_TRUE(project->store->put(*elsewhere.get(*later)));
  ASSERT_TRUE(project->store->flush());
  const std::vector<ObjectId> heads = ref_heads(*project);
  EXPECT_EQ(heads, whole().first);
  EXPECT_EQ(std::count(heads.begin(), heads.end(), *later), 1) << "the version stored later is named now";
}

// The ids the project database records as stored ref updates.
std::set<ObjectId> recorded_refs(const Project& p) {
  std::set<ObjectId> out;
  auto keys = p.store->state_keys(kRefRecordPrefix);
  EXPECT_TRUE(keys) << keys.error().long_form();
  if (!keys) return out;
  for (const std::string& key : *keys) out.insert(*parse_object_id(std::string_view(key).substr(kRefRecordPrefix.size())));
  return out;
}

// Lets the hub and the test go of `p`, then opens its folder again.
std::shared_ptr<Project> reopen(Hub& hub, std::shared_ptr<Project>& p) {
  const fs::path folder = p->folder;
  {
    std::unique_lock lock(hub.projects_lock);
    hub.projects.erase(p->id());
  }
  p.reset();
  auto opened = open_project_folder(folder);
  EXPECT_TRUE(opened) << opened.error().long_form();
  return opened ? *opened : nullptr;
}

// Updates that come faster than once a second are each recorded before the
// save returns; refs.json is written at once for the first, then once the
// second is over, and whole when the project is let go.
TEST_F(SyncSets, EachRefUpdateIsRecordedAtOnceAndTheFileFollowsAtMostOnceASecond) {
  Runtime runtime(1, 1);
  ManualTaskClock clock(50'000);
  auto later = std::make_shared<LaterWork>();
  later->clock = &clock;
  later->io = runtime.executor();
  later->blocking = &runtime.blocking_pool();
  project->sync.later.with([&](auto& slot) { slot = later; });

  const ObjectId v = record_version(*project, *ann, {{"a", photo(1)}}, "one");
  std::vector<ObjectId> refs;
  for (const char* name : {"main", "branch/ann", "review/ann", "branch/bob"})
    refs.push_back(sign_ref(name == std::string_view("branch/bob") ? *bob : *ann, name, v));
  const fs::path file = project->folder / "refs.json";

  save({refs[0]});
  EXPECT_EQ(text_of(file), json_ids({refs[0]})) << "the first after a quiet second: at once";
  save({refs[1]});
  save({refs[2]});
  EXPECT_EQ(recorded_refs(*project), std::set<ObjectId>(refs.begin(), refs.begin() + 3));
  EXPECT_EQ(text_of(file), json_ids({refs[0]})) << "within the second: put off";
  EXPECT_EQ(clock.sleepers(), 1u) << "one write is due for both";

  clock.advance(kRefsFileEveryMs - 1);
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(1);
  EXPECT_TRUE(holvan::testing::eventually([&] { return text_of(file) == json_ids({refs[0], refs[1], refs[2]}); }, 30s))
      << text_of(file);

  // Within the next second again; the project's release writes it.
  save({refs[3]});
  EXPECT_EQ(text_of(file), json_ids({refs[0], refs[1], refs[2]}));
  std::shared_ptr<Project> again = reopen(*ann, project);
  ASSERT_TRUE(again);
  EXPECT_EQ(text_of(file), json_ids({refs[0], refs[1], refs[2], refs[3]}));
  EXPECT_EQ(again->sync.ref_ids.get(), std::set<ObjectId>(refs.begin(), refs.end()));
  clock.advance(kRefsFileEveryMs);  // the alarm of the project let go finds nothing to do
}

// What opening does with a refs.json and the records: the file written
// again when the records hold more (a run killed before the file caught
// up), ids only the file holds kept and recorded, a damaged file rebuilt.
TEST_F(SyncSets, OpeningMendsARefsFileTheRecordsAreAheadOf) {
  struct Case {
    const char* what;
    std::optional<std::string> file;  // written over refs.json before the open; none: removed
    int unrecord = 0;                 // records removed before the open (of the first ones)
    bool mended;                      // the file written again, named in the log
  };
  const ObjectId unknown = hash_bytes(std::string_view("never stored"));
  for (int pick = 0; pick < 5; ++pick) {
    project = make("approve");
    const ObjectId v = record_version(*project, *ann, {{"a", photo(1)}}, "one");
    const ObjectId r1 = sign_ref(*ann, "main", v), r2 = sign_ref(*ann, "branch/ann", v);
    save({r1, r2});
    const Case cases[] = {
        {"the file behind the records", json_ids({r1}), 0, true},
        {"the file removed", std::nullopt, 0, true},
        {"the file damaged", "[\"" + hash_hex(r1), 0, true},
        {"a folder of an older daemon: no records", json_ids({r1, r2}), 2, false},
        {"an id only the file holds", json_ids({r1, r2, unknown}), 0, false},
    };
    const Case& c = cases[pick];
    SCOPED_TRACE(c.what);
    const fs::path file = project->folder / "refs.json";
    if (c.file)
      ASSERT_TRUE(write_file_atomic(file, *c.file));
    else
      fs::remove(file);
    std::set<ObjectId> expected{r1, r2};
    if (c.file && c.file->find(hash_hex(unknown)) != std::string::npos) expected.insert(unknown);
    for (const ObjectId& id : std::vector<ObjectId>{r1, r2}) {
      if (c.unrecord == 0) break;
      const ObjectStore::StateWrite forget[] = {{std::string(kRefRecordPrefix) + hash_hex(id), std::nullopt}};
      ASSERT_TRUE(project->store->flush_with(forget));
    }
    const std::string before = text_of(file);

    Lines lines;
    std::shared_ptr<Project> opened = reopen(*ann, project);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->sync.ref_ids.get(), expected);
    EXPECT_EQ(recorded_refs(*opened), expected) << "every id of the set recorded";
    if (c.mended) {
      EXPECT_EQ(text_of(file), write_json(id_set_as_hex(expected)));
      EXPECT_EQ(lines.count("refs.json lacked "), 1u) << lines.dump();
    } else {
      EXPECT_EQ(text_of(file), before) << "the file already held the whole set";
      EXPECT_EQ(lines.count("refs.json lacked "), 0u) << lines.dump();
    }
    project = opened;
    register_project(*ann, project);
  }
}

// Once the table is remembered, a new update is checked by itself: no
// other update's verdict is taken again.
TEST_F(SyncSets, ANewRefUpdateIsCheckedOnItsOwn) {
  const ObjectId v = record_version(*project, *ann, {{"a", photo(1)}}, "one");
  std::vector<ObjectId> refs;
  for (const char* name : {"main", "branch/ann", "review/ann"}) refs.push_back(sign_ref(*ann, name, v));
  save(refs);
  (void)checked();
  const ObjectId next = sign_ref(*bob, "branch/bob", v);
  save({next});
  project->sync.ref_verdicts.with([](auto& verdicts) { verdicts.clear(); });
  const CheckedRefs refs_now = checked();
  EXPECT_TRUE(refs_now.table.contains("branch/bob"));
  EXPECT_EQ(refs_now.table.size(), 4u);
  const auto verdicts = project->sync.ref_verdicts.get();
  EXPECT_EQ(verdicts.size(), 1u);
  EXPECT_TRUE(verdicts.contains(next));
}

}  // namespace
