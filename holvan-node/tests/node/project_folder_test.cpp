// Project folders: creating one, loading the home folder at start (healthy,
// broken and left projects, and the folders that are no project), and
// importing a folder of this device.
#include "apps/create_project.hpp"
#include "damaged_database.hpp"
#include "node/project_folder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "api/api_node.hpp"
#include "memory_store.hpp"
#include "node_fixture.hpp"
#include "workflow.hpp"

using namespace holvan;
using namespace holvan::nodetest;
namespace fs = std::filesystem;

namespace {

// An unreadable file gives the text "<missing>" and not an error, so a comparison fails with a
// line that can be read. Two missing files compare equal, and RefusesAnotherDevicesFolder relies
// on that when the home has no device.key before or after the import.
std::string read_text(const fs::path& p) {
  auto r = read_file(p);
  return r ? *r : std::string("<missing>");
}

// The error_code form of the iterator makes a folder that does not exist give an empty list, with
// no exception; the import tests need this, since a refused import may leave no projects folder at
// all. The names are sorted because a directory is listed in no fixed order, so callers write
// their expected lists in sorted order.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The sync hook is a plain function that carries no context, so what it records goes into these
// file-wide variables. The mutex guards the list on whichever thread a sync happens.
std::mutex g_synced_mu;
std::vector<fs::path> g_synced;
void record_sync(const fs::path& folder) {
  std::lock_guard lock(g_synced_mu);
  g_synced.push_back(folder);
}

// A process id that no longer runs.
pid_t ended_pid() {
  // The child leaves through _exit, which skips exit handlers and does not flush the stdio buffers
  // it copied from the parent, so test output is not written twice.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  // The child has been reaped by now. Without the waitpid it would stay a zombie, whose process id
  // still counts as existing when another process asks after it.
  return pid;
}

// Lines written to stderr while `f` runs.
template <typename F>
std::string stderr_of(F f) {
  // GoogleTest allows one stderr capture at a time, so `f` must not call stderr_of itself. An
  // ASSERT inside `f` returns from `f` alone: the capture is still closed here and the caller goes
  // on.
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(CreateProjectFolder, WritesTheFolderFilesAndRegisters) {
  NodeHome home;
  auto hub = home.load();
  auto project = create_project_folder(hub, "Film", Binding{}, {}, "live");
  ASSERT_TRUE(project) << project.error().long_form();
  const std::string id = hash_hex((*project)->id());
  // A project's folder is named by the first eight hex digits of its id, while the `project` file
  // in it holds the whole id. Tests that look into a folder build its path in this way or with
  // short_hex.
  const fs::path folder = home.projects() / id.substr(0, 8);
  EXPECT_EQ((*project)->folder, folder);
  EXPECT_EQ(entries(home.projects()), std::vector<std::string>{id.substr(0, 8)}) << "no temporary folder is left";
  EXPECT_EQ(read_text(folder / "project"), id);
  EXPECT_EQ(read_text(folder / "app.json"), "{}");
  EXPECT_EQ(read_text(folder / "binding.json"), R"({"kind":"toy"})");
  EXPECT_TRUE(fs::exists(folder / kProjectDatabaseFile));
  EXPECT_FALSE(fs::exists(folder / "head")) << "an empty toy app records no first version";
  EXPECT_EQ(clone_binding(**project), Binding{});
  EXPECT_EQ((*project)->info.providers, home.issuer.providers());
  EXPECT_EQ((*project)->info.owner, "ann");

  auto found = find_project(*hub, id);
  ASSERT_TRUE(found);
  // The pointers are compared, not the ids: the lookup must give the very object that the creation
  // returned, so that both share one store and one state.
  EXPECT_EQ(found->get(), project->get());
}

// Every file of a new project and the rename of its folder reach the disk
// before the creation answers.
TEST(CreateProjectFolder, SyncsItsFilesAndTheRename) {
  NodeHome home;
  auto hub = home.load();
  {
    // This lock has a block of its own because record_sync takes the same mutex during the
    // creation below. Held any longer, it would block the hook, and the creation would never
    // finish if it syncs on this thread.
    std::lock_guard lock(g_synced_mu);
    g_synced.clear();
  }
  set_folder_sync_hook(record_sync);
  auto project = create_project_folder(hub, "Film", Binding{}, {}, "live");
  // The hook is taken out before the first ASSERT, which may leave the test; otherwise a failed
  // creation would leave it recording through the tests that follow.
  set_folder_sync_hook(nullptr);
  ASSERT_TRUE(project) << project.error().long_form();
  std::lock_guard lock(g_synced_mu);
  // The hook saw the paths as they were at the time of each sync. The folder has its final name by
  // now, but the syncs of its files were recorded under the temporary "new-" name, so that is the
  // name to count.
  size_t in_new_folder = 0;
  for (const fs::path& folder : g_synced)
    if (folder.parent_path() == home.projects() && folder.filename().string().starts_with("new-")) ++in_new_folder;
  EXPECT_EQ(in_new_folder, 3u) << "project, binding.json and app.json, each written through the atomic write";
  auto renamed = std::find(g_synced.begin(), g_synced.end(), home.projects());
  EXPECT_NE(renamed, g_synced.end()) << "the projects folder is synced after the rename";
}

TEST(CreateProjectFolder, AFailedCreationLeavesNoFolderBehind) {
  NodeHome home;
  auto hub = home.load();
  // "review" is neither of the two known modes, so the creation is refused. The checks below cover
  // both places where a trace could stay: the projects folder, temporary folders included, and the
  // hub's register.
  auto project = create_project_folder(hub, "Film", Binding{}, {}, "review");
  ASSERT_FALSE(project);
  EXPECT_EQ(project.error().message(), "unknown project mode review (live or approve)");
  EXPECT_TRUE(entries(home.projects()).empty());
  EXPECT_TRUE(registered_projects(*hub).empty());
}

TEST(CreateProjectFolder, RestartLoadsWhatWasCreatedAndRecorded) {
  NodeHome home;
  ObjectId id, head;
  {
    // The block ends the first hub and its project before the second load opens the same database.
    // LMDB does not allow one process to have the same database open twice at once.
    auto hub = home.load();
    auto project = *create_project_folder(hub, "Film", Binding{}, {}, "approve");
    id = project->id();
    head = record_version(*project, *hub, {{"a", toy_item("one")}}, "Edit in Sorel");
    head = record_version(*project, *hub, {{"b", toy_item("two")}}, "Edit in Sorel");
  }
  std::string log = stderr_of([&] {
    auto hub = home.load();
    auto projects = registered_projects(*hub);
    // A failure here leaves the lambda and not the test, so the log is still compared afterwards.
    // The ASSERT is needed before projects[0] is read, which would be out of range in an empty
    // list.
    ASSERT_EQ(projects.size(), 1u);
    EXPECT_EQ(projects[0]->id(), id);
    EXPECT_EQ(read_head(*projects[0]), head);
    EXPECT_EQ(projects[0]->info.mode, "approve");
    EXPECT_EQ(clone_binding(*projects[0]), Binding{});
  });
  EXPECT_EQ(log, "") << "a healthy project loads without a word";
}

TEST(LoadProjects, HealthyBrokenLeftAndForeignFolders) {
  NodeHome home;
  ObjectId healthy_id, broken_id, left_id, broken_head, healthy_head;
  std::set<ObjectId> kept_ids;
  {
    auto hub = home.load();
    auto healthy = *create_project_folder(hub, "Healthy", Binding{}, {}, "live");
    record_version(*healthy, *hub, {{"a", toy_item("1")}}, "one");
    healthy_head = record_version(*healthy, *hub, {{"b", toy_item("2")}}, "two");
    healthy_id = healthy->id();

    auto broken = *create_project_folder(hub, "Broken", Binding{}, {}, "live");
    // This head is a readable id of a stored version, but the tree which that version names is not
    // in the store. The damage therefore shows when the history is read back, not when the head
    // file is parsed.
    broken_head = record_version_with_missing_tree(*broken, *hub);
    broken_id = broken->id();

    auto left = *create_project_folder(hub, "Left", Binding{}, {}, "live");
    left_id = left->id();
    // The marker is an empty file: that `left` exists is enough for the load to pass the project
    // over, whatever it holds.
    ASSERT_TRUE(write_file_atomic(left->folder / "left", ""));

    // Whole projects under the names of folders a join kept aside: opened,
    // one would stand in for its project's own folder.
    for (const char* name : {"Kept", "Kept again"}) {
      auto kept = *create_project_folder(hub, name, Binding{}, {}, "live");
      kept_ids.insert(kept->id());
    }
  }
  std::vector<std::string> kept_names;
  for (const ObjectId& kept : kept_ids) {
    // The suffix is chosen before the name is added, so the first id gets ".broken" and the second
    // ".broken.2". The set orders the ids by value and not by creation, which does not matter,
    // since both folders must be passed over.
    kept_names.push_back(short_hex(kept) + (kept_names.empty() ? ".broken" : ".broken.2"));
    fs::rename(home.projects() / short_hex(kept), home.projects() / kept_names.back());
  }
  // Folders that are no project: no `project` file, a plain file, an unfinished creation.
  fs::create_directories(home.projects() / "junk");
  ASSERT_TRUE(write_file_atomic(home.projects() / "notes.txt", "x"));
  fs::create_directories(home.projects() / "new-0a0b0c0d");

  // The hub is declared outside the lambda so that it outlives the capture; the checks below need
  // its projects still open.
  std::shared_ptr<Hub> hub;
  std::string log = stderr_of([&] { hub = home.load(); });

  std::set<ObjectId> ids;
  for (const auto& p : registered_projects(*hub)) ids.insert(p->id());
  // The broken project is still expected here: an incomplete history costs a project its head, not
  // its place in the register. It stays open without a head, so that its state can come from
  // teammates again.
  EXPECT_EQ(ids, (std::set<ObjectId>{healthy_id, broken_id})) << "the left and kept-aside projects are passed over";
  for (const std::string& name : kept_names) EXPECT_EQ(log.find(name), std::string::npos) << log;

  const fs::path broken_folder = home.projects() / short_hex(broken_id);
  EXPECT_FALSE(fs::exists(broken_folder / "head"));
  EXPECT_EQ(read_text(broken_folder / "head.broken"), hash_hex(broken_head));
  EXPECT_EQ(read_head(**find_project(*hub, hash_hex(broken_id))), std::nullopt);
  EXPECT_EQ(read_head(**find_project(*hub, hash_hex(healthy_id))), healthy_head);

  // The text hashed here must be the one that record_version_with_missing_tree uses for its
  // missing tree, because the log is searched for the first eight digits of that id.
  const std::string missing = hash_bytes(std::string_view("never stored")).hex();
  EXPECT_NE(log.find("[holvand] " + short_hex(broken_id) + ": saved state was incomplete ("), std::string::npos) << log;
  EXPECT_NE(log.find(missing.substr(0, 8)), std::string::npos) << "the line names the missing object: " << log;
  EXPECT_NE(log.find("); taking it from teammates again\n"), std::string::npos);
  EXPECT_NE(log.find("[holvand] skipped " + (home.projects() / "junk").string() + ": "), std::string::npos) << log;
  EXPECT_NE(log.find("[holvand] skipped " + (home.projects() / "notes.txt").string() + ": "), std::string::npos);
  EXPECT_EQ(log.find("new-0a0b0c0d"), std::string::npos);
  EXPECT_EQ(log.find(short_hex(left_id)), std::string::npos) << "a left project is not logged";
  EXPECT_TRUE(fs::exists(home.projects() / "junk" / kProjectDatabaseFile)) << "opening created the database first";
}

// The trees of a history for the load check, made in a scratch store: a tree
// of many items, the same with one item of its last leaf changed, and more
// edits of items elsewhere on top. Copied into a project's store with that
// last leaf of the first tree left out when asked.
struct ScratchTrees {
  // The trees are built here and not in a project because building one reads the nodes of the tree
  // before it, which would fail in a store that lacks a leaf. The constructor fills `roots` and
  // `dropped`; copy_into then moves the finished objects over.
  testkit::MemoryStore scratch;
  std::vector<TreeRoot> roots;  // the first tree, then each edit's
  ObjectId dropped;             // the first tree's last leaf

  ScratchTrees() {
    std::vector<TreeEdit> edits;
    // The value is the same for the 300 items, so the trees differ from one another just in the
    // names edited later. The tree must be larger than one leaf, or there would be no nodes for
    // the later trees to share with the first.
    for (int i = 0; i < 300; ++i) edits.emplace_back("item-" + std::to_string(i), *store_item(scratch, toy_item("a")));
    roots.push_back(*update_tree(scratch, {}, edits));
    std::vector<ChangedNode> nodes;
    EXPECT_TRUE(collect_changed_nodes(scratch, roots[0], {}, nodes));
    dropped = nodes.back().node;  // children come after their parents: a leaf
    const TreeNode leaf = *decode_tree_node(*scratch.get(dropped));
    // A name taken from the dropped leaf itself. Editing it first gives that leaf new content and
    // so a new id, which takes the dropped leaf out of the second tree and those built on it.
    const std::string in_leaf = leaf.leaf().entries.begin()->first;
    std::vector<std::string> names{in_leaf};
    // With the name from the leaf in front this makes four edits, hence five trees: roots[0] is
    // the first, roots[1] replaces the dropped leaf, and roots[2] to roots[4] edit item-0, item-1
    // and item-2. The numbers in the test's cases are these indices.
    for (int i = 0; i < 3; ++i) names.push_back("item-" + std::to_string(i));
    for (const std::string& name : names) {
      // The new value starts with "b" where the old one was "a", so it is certain to differ. An
      // edit that changed nothing would give the same nodes, and the same ids, as the tree before.
      const std::vector<TreeEdit> one{{name, *store_item(scratch, toy_item("b" + name))}};
      roots.push_back(*update_tree(scratch, roots.back(), one));
    }
  }
  // Every node and item of the trees, but the dropped leaf when `drop`.
  void copy_into(const ObjectStore& to, bool drop) {
    // The ids of the five trees are gathered into one list before anything is copied. The scratch
    // store is complete, so the walk does not meet the gap that the copy is to have.
    std::vector<ObjectId> ids;
    for (const TreeRoot& root : roots) EXPECT_TRUE(collect_missing_nodes(scratch, root, {}, ids));
    for (const ObjectId& id : ids) {
      if (!(drop && id == dropped)) {
        // An object's id is the hash of its bytes, so putting the same bytes gives the same id in
        // the project's store. The nodes copied here therefore still find their children by the
        // ids they hold.
        EXPECT_TRUE(to.put(*scratch.get(id)));
      }
    }
  }
};

// A signed version of `tree` on `parent`, stored without reading any tree.
ObjectId stored_version(const Project& project, const Hub& hub, const std::optional<ObjectId>& parent,
                        const TreeRoot& tree, uint64_t time_ms) {
  // Without a parent the body lists none, which makes the version a root. The tree is named by its
  // id and not looked up, which is what lets a version with an incomplete tree be stored at all.
  VersionBody body;
  body.project = project.id().hex();
  if (parent) body.parents.push_back(parent->hex());
  body.tree = tree->hex();
  body.time_ms = time_ms;
  body.message = "Edit";
  // The body is signed with the device key of the hub, and the certificate the hub holds at that
  // moment goes with it, so the version carries what is needed to check its signature.
  Version v{sign_record(body, hub.identity.key), *hub.identity.certificate()};
  Bytes bytes;
  serialize_version(v, bytes);
  return *project.store->put(bytes);
}

// Loading reads back the head's whole history: a tree node that any version
// of it names and the store lacks sets the head aside, whether that tree is
// the head's or an older one's, and however many nodes it shares with the
// trees after it; a history whose nodes are all there loads without a word.
TEST(LoadProjects, AHeadWhoseHistoryLacksATreeNodeIsSetAside) {
  struct Case {
    const char* name;
    bool drop;                     // the first tree's last leaf is missing
    std::vector<size_t> versions;  // the trees of the versions, oldest first
  };
  // With the leaf dropped, roots[0] is the one incomplete tree. Thus {1, 0} puts the gap in the
  // head's own tree, {0, 1} puts it one version back behind a complete head, and {0, 1, 2, 3, 4}
  // puts it four versions back. A check of the head's tree alone would miss the last two.
  const std::vector<Case> cases = {
      {"every node there, a history of edits", false, {0, 1, 2, 3, 4}},
      {"the head's tree lacks a leaf", true, {1, 0}},
      {"the version before the head lacks a leaf the head replaced", true, {0, 1}},
      {"an old version lacks it, behind edits elsewhere", true, {0, 1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeHome home;
    ObjectId id, head;
    {
      auto hub = home.load();
      auto project = *create_project_folder(hub, "Film", Binding{}, {}, "live");
      id = project->id();
      ScratchTrees trees;
      trees.copy_into(*project->store, c.drop);
      std::optional<ObjectId> parent = read_head(*project);
      uint64_t time_ms = 1'800'000'000'000;
      // Each version becomes the parent of the next, so the list turns into one chain with the
      // last tree at its head. The time grows by one millisecond per version, which keeps parents
      // older than their children.
      for (size_t tree : c.versions) parent = stored_version(*project, *hub, parent, trees.roots[tree], time_ms++);
      head = *parent;
      // The versions are flushed before the head names them. In the other order a stop in between
      // could leave a head whose version is not on disk.
      ASSERT_TRUE(project->store->flush());
      ASSERT_TRUE(write_head(*project, head));
    }
    std::shared_ptr<Hub> hub;
    const std::string log = stderr_of([&] { hub = home.load(); });
    const fs::path folder = home.projects() / short_hex(id);
    // The complete history is the control for the other cases: it must load with an empty log and
    // keep its head, which shows that a leaf edited away later is not taken for a missing one.
    if (!c.drop) {
      EXPECT_EQ(log, "");
      EXPECT_EQ(read_head(**find_project(*hub, hash_hex(id))), head);
      continue;
    }
    EXPECT_EQ(read_text(folder / "head.broken"), hash_hex(head));
    EXPECT_EQ(read_head(**find_project(*hub, hash_hex(id))), std::nullopt);
    EXPECT_NE(log.find(short_hex(id) + ": saved state was incomplete ("), std::string::npos) << log;
  }
}

// Damaged small files still open the project, with what they fall back to;
// each damaged file is named in the log, so its loss is not silent.
TEST(LoadProjects, FolderFilesReadLenientlyAndDamageIsNamed) {
  NodeHome home;
  ObjectId id, ref;
  fs::path folder;
  {
    auto hub = home.load();
    auto project = *create_project_folder(hub, "Film", Binding{}, {}, "live");
    id = project->id();
    folder = project->folder;
  }
  ref = hash_bytes(std::string_view("a ref"));
  // The line end after the id must be accepted, as an editor may add one; the project is still
  // found under its plain id below.
  ASSERT_TRUE(write_file_atomic(folder / "project", hash_hex(id) + "\n"));
  ASSERT_TRUE(write_file_atomic(folder / "binding.json", "{not json"));
  // One entry that is no id and one id given twice: the load must end with a set of exactly one
  // id. The file as a whole is a valid list, so unlike the other two damaged files it is not named
  // in the log.
  ASSERT_TRUE(write_file_atomic(folder / "refs.json", "[\"zz\",\"" + hash_hex(ref) + "\",\"" + hash_hex(ref) + "\"]"));
  // This is valid JSON of the wrong kind, an object where a list belongs. It counts as a file that
  // cannot be read and leaves the member list empty.
  ASSERT_TRUE(write_file_atomic(folder / "members.json", "{}"));

  std::string log;
  std::shared_ptr<Hub> hub;
  log = stderr_of([&] { hub = home.load(); });
  auto project = find_project(*hub, hash_hex(id));
  ASSERT_TRUE(project);
  EXPECT_EQ(clone_binding(**project), Binding{}) << "a malformed binding.json gives the toy binding";
  EXPECT_EQ((*project)->sync.ref_ids.get(), std::set<ObjectId>{ref}) << "entries that are no id are left out quietly";
  EXPECT_TRUE((*project)->sync.member_ids.get().empty());
  EXPECT_NE(log.find("[holvand] cannot read " + (folder / "binding.json").string() + ": "), std::string::npos) << log;
  EXPECT_NE(log.find("; the project is bound to the toy editor until an app is attached again\n"), std::string::npos);
  EXPECT_NE(log.find("[holvand] cannot read " + (folder / "members.json").string() + ": "), std::string::npos) << log;
  EXPECT_EQ(log.find("refs.json"), std::string::npos) << log;
  // Two lines in total, one for binding.json and one for members.json. The count also catches a
  // message about the line end in `project` or about the entries left out of refs.json.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
}

// A head file that holds no id would make the next version a new root. It is
// kept aside, and in an approval project the head comes back from this
// device's own ref, so the next version follows the last one recorded.
TEST(LoadProjects, UnreadableHeadIsKeptAsideAndTakenFromTheOwnRef) {
  NodeHome home;
  Runtime rt{1, 1};
  std::string approve_id, live_id;
  ObjectId before_damage;
  // The edit goes through the API service, as a client's would, since that path also moves the
  // device's own ref in an approval project; the recovery below depends on it. The head is read
  // after the answer, so what is returned is the version that this edit recorded.
  auto set = [&](const std::shared_ptr<Hub>& hub, const std::string& project, int exposure) {
    auto api = std::make_shared<HubApiService>(hub, rt.blocking_pool());
    Json answer = rt.block_on(api->answer(Json(JsonObject{{"field", Json("exposure")},
                                                          {"key", Json("title")},
                                                          {"op", Json("set")},
                                                          {"project", Json(project)},
                                                          {"value", Json(exposure)}})));
    const Json* result = answer.get("result");
    EXPECT_TRUE(result) << write_json(answer);
    if (result) {
      EXPECT_FALSE(result->get("version")->is_null()) << "each set records a version";
    }
    auto found = find_project(*hub, project);
    return read_head(**found);
  };
  {
    auto hub = home.load();
    for (const char* mode : {"approve", "live"}) {
      auto project = *create_project_folder(hub, mode, Binding{}, {}, mode);
      // The item has to be in app.json before the first "set", which changes one field of an
      // existing item. It starts at exposure 1 and the edits use 2 and more, so each edit is a
      // real change.
      ASSERT_TRUE(write_app_items(*project, {{"title", photo(1)}}));
      (mode == std::string("approve") ? approve_id : live_id) = hash_hex(project->id());
    }
    set(hub, approve_id, 2);
    // Just the approval project's version is kept, because the text of the log and the parents of
    // later versions are checked against it. It is the version with exposure 3, the last one
    // before the first damage.
    before_damage = *set(hub, approve_id, 3);
    set(hub, live_id, 2);
  }
  const fs::path approve_folder = home.projects() / approve_id.substr(0, 8);
  const fs::path live_folder = home.projects() / live_id.substr(0, 8);
  struct Damage {
    const char* what;
    std::string bytes;
    // What a power cut leaves of a head written without a flush: its new
    // name on disk before its bytes. The database's saved copy gives it back.
    bool unflushed = false;
  } damages[] = {{"garbage", "garbage"}, {"an id cut short", approve_id.substr(0, 40)}, {"empty", "", true},
                 {"not UTF-8", "\xff\xfe"}};
  // The four rounds set 11, 12, 13 and 14, values not used before, so each round's edit changes
  // the item and records a version.
  int exposure = 10;
  for (const auto& d : damages) {
    SCOPED_TRACE(d.what);
    ++exposure;
    for (const auto& folder : {approve_folder, live_folder}) ASSERT_TRUE(write_file_atomic(folder / "head", d.bytes));
    std::shared_ptr<Hub> hub;
    std::string log = stderr_of([&] { hub = home.load(); });
    // An empty head takes another way back than a garbled one: both projects get it from the
    // database's saved copy, nothing is called unreadable, and the live project keeps its history.
    // The other rounds fall through to the checks on head.broken and the own ref.
    if (d.unflushed) {
      EXPECT_NE(log.find("[holvand] " + approve_id.substr(0, 8) + ": head taken from its saved copy (version " +
                         short_hex(before_damage) + ")\n"),
                std::string::npos)
          << log;
      EXPECT_EQ(log.find("unreadable"), std::string::npos) << log;
      EXPECT_EQ(read_head(**find_project(*hub, approve_id)), before_damage);
      EXPECT_TRUE(read_head(**find_project(*hub, live_id))) << "the live project's head comes back too";
      ObjectId next = *set(hub, approve_id, exposure);
      EXPECT_EQ(load_version(*(*find_project(*hub, approve_id))->store, next)->v.body.parents,
                std::vector<std::string>{hash_hex(before_damage)});
      // The version just recorded becomes the one the next round must recover, so the rounds build
      // one chain and their order matters.
      before_damage = next;
      ASSERT_TRUE(set(hub, live_id, exposure));
      continue;
    }
    EXPECT_NE(log.find("[holvand] " + approve_id.substr(0, 8) +
                       ": head was unreadable; kept as head.broken; took the head from this device's ref (version " +
                       short_hex(before_damage) + ")\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[holvand] " + live_id.substr(0, 8) +
                       ": head was unreadable; kept as head.broken; loaded without a head\n"),
              std::string::npos)
        << log;
    // The file must hold this round's bytes although an earlier round left a head.broken too: a
    // newly damaged head replaces the one kept before it.
    for (const auto& folder : {approve_folder, live_folder}) EXPECT_EQ(read_text(folder / "head.broken"), d.bytes);
    EXPECT_EQ(read_head(**find_project(*hub, approve_id)), before_damage);
    EXPECT_FALSE(fs::exists(live_folder / "head")) << "a live project has no ref of its own to take it from";

    ObjectId next = *set(hub, approve_id, exposure);
    auto version = load_version(*(*find_project(*hub, approve_id))->store, next);
    ASSERT_TRUE(version);
    EXPECT_EQ(version->v.body.parents, std::vector<std::string>{hash_hex(before_damage)});
    before_damage = next;
    ASSERT_TRUE(set(hub, live_id, exposure));  // the live project records again, as a new root
  }
}

// A head that cannot be moved aside (here `head.broken` is a folder that
// holds a file) is not said to be kept: the line names the failure. An
// unreadable head is still taken from the own ref; a head whose history does
// not read back stays, and the project goes on from it.
TEST(LoadProjects, AHeadThatCannotBeKeptAsideIsSaidSo) {
  NodeHome home;
  Runtime rt{1, 1};
  ObjectId unreadable_id, incomplete_id, own_head, incomplete_head;
  {
    auto hub = home.load();
    auto unreadable = *create_project_folder(hub, "Unreadable", Binding{}, {}, "approve");
    ASSERT_TRUE(write_app_items(*unreadable, {{"title", photo(1)}}));
    unreadable_id = unreadable->id();
    // "set" moves this device's own ref too.
    auto api = std::make_shared<HubApiService>(hub, rt.blocking_pool());
    for (int exposure : {2, 3}) {
      Json answer = rt.block_on(api->answer(Json(JsonObject{{"field", Json("exposure")},
                                                            {"key", Json("title")},
                                                            {"op", Json("set")},
                                                            {"project", Json(hash_hex(unreadable_id))},
                                                            {"value", Json(exposure)}})));
      ASSERT_TRUE(answer.get("result")) << write_json(answer);
    }
    // Read while the hub is still open, after both edits, so it is the version with exposure 3.
    // The device's own ref points to the same version, which is why the load can be expected to
    // come back to it.
    own_head = *read_head(*unreadable);
    auto incomplete = *create_project_folder(hub, "Incomplete", Binding{}, {}, "live");
    incomplete_head = record_version_with_missing_tree(*incomplete, *hub);
    incomplete_id = incomplete->id();
  }
  for (const ObjectId& id : {unreadable_id, incomplete_id}) {
    // A file cannot be renamed over a folder, and a folder that holds something is not removed by
    // a plain remove either, so the way to head.broken stays blocked in both projects.
    fs::create_directories(home.projects() / short_hex(id) / "head.broken");
    ASSERT_TRUE(write_file_atomic(home.projects() / short_hex(id) / "head.broken" / "earlier", "x"));
  }
  // The two projects fail in different ways. This one loses the id itself and needs the ref; the
  // other keeps a readable head whose history has a gap, and for want of a place to put it that
  // head must stay in use.
  ASSERT_TRUE(write_file_atomic(home.projects() / short_hex(unreadable_id) / "head", "garbage"));

  std::shared_ptr<Hub> hub;
  const std::string log = stderr_of([&] { hub = home.load(); });
  EXPECT_EQ(log.find("; kept as head.broken"), std::string::npos) << log;
  EXPECT_EQ(log.find("taking it from teammates again"), std::string::npos) << log;
  EXPECT_NE(log.find("[holvand] " + short_hex(unreadable_id) +
                     ": head was unreadable; it could not be kept as head.broken ("),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("); took the head from this device's ref (version " + short_hex(own_head) + ")\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[holvand] " + short_hex(incomplete_id) + ": saved state was incomplete ("), std::string::npos)
      << log;
  EXPECT_NE(log.find("; the head could not be kept as head.broken ("), std::string::npos) << log;
  EXPECT_NE(log.find("), so the project goes on from it\n"), std::string::npos) << log;
  EXPECT_EQ(read_head(**find_project(*hub, hash_hex(unreadable_id))), own_head);
  EXPECT_EQ(read_head(**find_project(*hub, hash_hex(incomplete_id))), incomplete_head);
}

TEST(LoadProjects, TemporariesOfEndedWritesGoWhenTheProjectLoads) {
  NodeHome home;
  fs::path folder;
  {
    auto hub = home.load();
    folder = (*create_project_folder(hub, "Film", Binding{}, {}, "live"))->folder;
  }
  pid_t ended = ::fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  // A temporary is named after its file, then ".tmp" and the process id of its writer. The load
  // can tell from the number whether the writer may still be at work: the ended child's files go,
  // and the one with this test's own id stays.
  const std::string dead = std::to_string(ended), self = std::to_string(::getpid());
  for (const std::string& name : {"head.tmp" + dead, "refs.tmp" + dead, "app.tmp" + self})
    ASSERT_TRUE(write_file_atomic(folder / name, "partial"));
  auto hub = home.load();
  ASSERT_EQ(registered_projects(*hub).size(), 1u);
  EXPECT_FALSE(fs::exists(folder / ("head.tmp" + dead)));
  EXPECT_FALSE(fs::exists(folder / ("refs.tmp" + dead)));
  EXPECT_TRUE(fs::exists(folder / ("app.tmp" + self))) << "a running process may be writing it";
}

// A creation killed before its rename leaves its "new-<pid>-…" folder; the
// next start removes those of ended processes and keeps any other.
TEST(LoadProjects, UnfinishedCreationsOfEndedProcessesGo) {
  NodeHome home;
  {
    auto hub = home.load();
    ASSERT_TRUE(create_project_folder(hub, "Film", Binding{}, {}, "live"));
  }
  const std::string dead = std::to_string(ended_pid());
  const std::string self = std::to_string(::getpid());
  const std::string parent = std::to_string(::getppid());
  struct Case {
    std::string name;
    bool kept;
  };
  // A folder goes when its name is exactly "new-", the id of an ended process, "-" and eight hex
  // digits. If that id is 1234, "new-1234-0a0b0c0d" goes, while "new-1234-0a0b" has too few digits
  // and "new-01234-0a0b0c0d" has a leading zero that a printed process id does not have, so both
  // stay.
  const std::vector<Case> cases = {
      {"new-" + dead + "-0a0b0c0d", false},
      {"new-" + self + "-0a0b0c0d", true},    // this process may be creating it now
      {"new-" + parent + "-0a0b0c0d", true},  // a running process
      {"new-0a0b0c0d", true},                 // no pid: whose it is cannot be told
      {"new-" + dead + "-0a0b", true},        // not a name a creation makes
      {"new-0" + dead + "-0a0b0c0d", true},
  };
  for (const Case& c : cases) {
    fs::create_directories(home.projects() / c.name);
    // A file inside makes the folder non-empty, so its removal has to take the contents too. The
    // file is called `project`, so a load that did not know these folders by name would try to
    // open them.
    ASSERT_TRUE(write_file_atomic(home.projects() / c.name / "project", "partial"));
  }
  std::shared_ptr<Hub> hub;
  std::string log = stderr_of([&] { hub = home.load(); });
  EXPECT_EQ(registered_projects(*hub).size(), 1u);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(home.projects() / c.name), c.kept) << c.name;
  EXPECT_NE(log.find("[holvand] removed the unfinished creation " + (home.projects() / cases[0].name).string()),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("skipped"), std::string::npos) << "an unfinished creation is never read as a project: " << log;

  // The leftovers that stay must not hinder later work: a new project is created beside them and
  // registered as the second one.
  auto created = create_project_folder(hub, "Second", Binding{}, {}, "live");
  ASSERT_TRUE(created) << created.error().long_form();
  EXPECT_EQ(registered_projects(*hub).size(), 2u);
}

// A project database cut short used to kill the daemon at start (the
// database maps the file and faults on a page past its end). It is skipped
// instead, named with the reason, left as it is, and every other project loads.
TEST(LoadProjects, ADatabaseCutShortIsSkippedAndTheOthersLoad) {
  NodeHome home;
  ObjectId healthy_id, healthy_head, damaged_id;
  fs::path damaged_folder;
  {
    auto hub = home.load();
    auto healthy = *create_project_folder(hub, "Healthy", Binding{}, {}, "live");
    healthy_head = record_version(*healthy, *hub, {{"a", toy_item("1")}}, "one");
    healthy_id = healthy->id();
    auto damaged = *create_project_folder(hub, "Damaged", Binding{}, {}, "live");
    // Twelve notes of 4000 bytes, each of another letter from "a" to "l". Equal texts would have
    // the same id and be stored once; different ones add up to 48000 bytes, which takes the file
    // past the 45056 bytes (44 * 1024) asked for below.
    for (int i = 0; i < 12; ++i)
      record_version(*damaged, *hub, {{"n" + std::to_string(i), toy_item(std::string(4000, static_cast<char>('a' + i)))}},
                     "note");
    damaged_id = damaged->id();
    damaged_folder = damaged->folder;
  }
  const fs::path db = damaged_folder / kProjectDatabaseFile;
  // The bytes are read after the block above has closed the hub, so they are a finished database.
  // Each case is made from this whole copy and not from the damage of the case before.
  const std::string whole = read_text(db);
  ASSERT_GE(whole.size(), 44u * 1024);
  for (const auto& c : holvan::nodetest::damaged_databases(whole)) {
    SCOPED_TRACE(c.what);
    // The atomic write puts a new file in place by rename and does not shorten the old one, so no
    // mapping of the earlier file can fault. The hub of each round is gone before the next round
    // writes.
    ASSERT_TRUE(write_file_atomic(db, c.bytes));
    std::shared_ptr<Hub> hub;
    std::string log = stderr_of([&] { hub = home.load(); });
    const std::string line = "[holvand] skipped " + damaged_folder.string() + ": cannot open " + db.string() + ": " + c.reason;
    EXPECT_NE(log.find(line), std::string::npos) << log;
    auto projects = registered_projects(*hub);
    ASSERT_EQ(projects.size(), 1u);
    EXPECT_EQ(projects[0]->id(), healthy_id);
    EXPECT_EQ(read_head(*projects[0]), healthy_head);
    EXPECT_FALSE(find_project(*hub, hash_hex(damaged_id)));
    EXPECT_EQ(read_text(db), c.bytes) << "the damaged file is left as it is";
  }
}

TEST(LoadProjects, WithoutProjectsFolderOrIdentity) {
  NodeHome home;
  auto hub = home.load();
  EXPECT_TRUE(registered_projects(*hub).empty());

  testkit::TempDir empty;
  auto none = load_projects(empty.path());
  ASSERT_FALSE(none);
  // A home with neither key nor certificate may be refused for the one or the other, depending on
  // which is read first, so both messages are accepted.
  EXPECT_TRUE(none.error().joined().find("no device key") != std::string::npos ||
              none.error().message() == "no cert.json: link this device first");
  fs::remove(home.home() / "cert.json");
  auto no_cert = load_projects(home.home());
  ASSERT_FALSE(no_cert);
  EXPECT_EQ(no_cert.error().message(), "no cert.json: link this device first");

  NodeHome other(2);
  // The copy works because cert.json was removed above; copy_file refuses a target that exists.
  // The home now has its own key beside a certificate made for the other device's key.
  fs::copy_file(other.home() / "cert.json", home.home() / "cert.json");
  auto mismatch = load_projects(home.home());
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "cert.json is for another device key");
}

TEST(LoadProjects, TwoFoldersOfOneProjectRegisterOnce) {
  NodeHome home;
  ObjectId id;
  {
    auto hub = home.load();
    auto project = *create_project_folder(hub, "Film", Binding{}, {}, "live");
    id = project->id();
    // The copy has the same `project` file under a folder name that is no id, so the two are known
    // as one project by what the file says and not by the folder. The check holds whichever of
    // them the load meets first.
    fs::copy(project->folder, home.projects() / "copy");
  }
  auto hub = home.load();
  auto projects = registered_projects(*hub);
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0]->id(), id);
}

// ---------------------------------------------------------------------------
// Import

namespace {

// An older one-folder layout: the device's files beside one project's files.
struct OldFolder {
  NodeHome source;
  testkit::TempDir dir;
  ObjectId id;
  // Without a head the folder keeps just the database and the `project` file beside the device's
  // two files. That is the smallest folder the tests import, used to show that absent files are
  // not made up.
  explicit OldFolder(bool with_head = true) {
    auto hub = source.load();
    auto project = *create_project_folder(hub, "Film", Binding{}, {}, "live");
    id = project->id();
    if (with_head) record_version(*project, *hub, {{"a", toy_item("1")}}, "one");
    // binding.json is not in this list, so an imported project has none and falls back to the toy
    // editor. The head is copied if it exists, since a project without a version has no such file.
    for (const char* f : {"store.lmdb", "project", "head", "app.json"})
      if (fs::exists(project->folder / f)) fs::copy_file(project->folder / f, dir.path() / f);
    if (!with_head) fs::remove(dir.path() / "app.json");
    fs::copy_file(source.home() / "device.key", dir.path() / "device.key");
    fs::copy_file(source.home() / "cert.json", dir.path() / "cert.json");
  }
};

}  // namespace

TEST(ImportProjectFolder, IntoAnEmptyHomeCopiesTheDeviceAndTheProject) {
  OldFolder from;
  ASSERT_TRUE(write_file_atomic(from.dir.path() / "project", hash_hex(from.id) + "\r\n"));
  testkit::TempDir home;
  auto id = import_project_folder(home.path(), from.dir.path());
  ASSERT_TRUE(id) << id.error().long_form();
  EXPECT_EQ(*id, hash_hex(from.id)) << "the id without its line end";
  for (const char* f : {"device.key", "cert.json"}) {
    EXPECT_EQ(read_text(home.path() / f), read_text(from.dir.path() / f));
    struct stat st {};
    ASSERT_EQ(::stat((home.path() / f).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f << " is created owner-only";
  }
  const fs::path target = home.path() / "projects" / short_hex(from.id);
  // The device's two files belong in the home and must not turn up in the project's folder. The
  // list is exact, so an extra or forgotten file fails it.
  EXPECT_EQ(entries(target), (std::vector<std::string>{"app.json", "head", "project", "store.lmdb"}));

  // The imported folder loads at the next start, bound to the toy editor.
  auto hub = load_projects(home.path());
  ASSERT_TRUE(hub);
  auto project = find_project(**hub, hash_hex(from.id));
  ASSERT_TRUE(project);
  EXPECT_TRUE(read_head(**project));
}

TEST(ImportProjectFolder, RefusesAnotherDevicesFolder) {
  struct Case {
    const char* what;
    // Each setup changes one side before the import: the home that receives or the folder that is
    // brought. An ASSERT inside it ends the setup and not the test.
    std::function<void(const fs::path& home, const fs::path& from)> setup;
    std::string error;
  } cases[] = {
      {"differing device.key",
       [](const fs::path& home, const fs::path&) {
         ASSERT_TRUE(write_file_atomic(home / "device.key", std::string(32, 'k')));
         // Both files differ from the folder's here, yet the error names device.key, so the key is
         // compared before the certificate. The next case copies the right key to get as far as
         // the certificate.
         ASSERT_TRUE(write_file_atomic(home / "cert.json", "other"));
       },
       "device.key differs: that folder belongs to another device"},
      {"differing cert.json",
       [](const fs::path& home, const fs::path& from) {
         fs::copy_file(from / "device.key", home / "device.key");
         ASSERT_TRUE(write_file_atomic(home / "cert.json", "other"));
       },
       "cert.json differs: that folder belongs to another device"},
      {"a certificate for another key",
       [](const fs::path&, const fs::path& from) {
         // The home stays empty, so there is nothing to compare the folder with. The refusal comes
         // from the folder itself, whose certificate does not fit its own key.
         NodeHome other(9);
         fs::copy_file(other.home() / "cert.json", from / "cert.json", fs::copy_options::overwrite_existing);
       },
       "cert.json is for another device key"},
      {"a project file that is no id",
       [](const fs::path&, const fs::path& from) { ASSERT_TRUE(write_file_atomic(from / "project", "../../x")); },
       "not an object id: ../../x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OldFolder from;
    testkit::TempDir home;
    c.setup(home.path(), from.dir.path());
    // In the cases with an empty home this is "<missing>", and the comparison at the end then
    // shows that a refused import did not leave a device key behind.
    auto before_key = read_text(home.path() / "device.key");
    auto id = import_project_folder(home.path(), from.dir.path());
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message(), c.error);
    EXPECT_TRUE(entries(home.path() / "projects").empty()) << "nothing of the project is copied";
    EXPECT_EQ(read_text(home.path() / "device.key"), before_key);
  }
}

TEST(ImportProjectFolder, CopiesOnlyWhatIsThereAndNeverOverwritesAProject) {
  OldFolder from(false);
  testkit::TempDir home;
  ASSERT_TRUE(import_project_folder(home.path(), from.dir.path()));
  const fs::path target = home.path() / "projects" / short_hex(from.id);
  EXPECT_EQ(entries(target), (std::vector<std::string>{"project", "store.lmdb"}));

  // The home now holds the same key and certificate as the folder, so the second import passes the
  // device checks and is refused because the project's folder is already there.
  ASSERT_TRUE(write_file_atomic(target / "app.json", "mine"));
  auto again = import_project_folder(home.path(), from.dir.path());
  ASSERT_FALSE(again);
  EXPECT_EQ(read_text(target / "app.json"), "mine");
}

// A handle is a picture of one moment: it copies the head, the certificate and the project's
// details, and refers to the store. One handle is taken before a version is recorded and the
// certificate replaced, and one after, to show what each of them sees.
TEST(ProjectHandleOf, IsBuiltFreshForEachOperation) {
  NodeHome home;
  auto hub = home.load();
  auto project = *create_project_folder(hub, "Film", Binding{}, {}, "live");
  auto first = project_handle(*project, *hub);
  ASSERT_TRUE(first) << first.error().long_form();
  EXPECT_EQ(first->head, std::nullopt);
  EXPECT_EQ(first->info, project->info);
  // The addresses are compared: the handle refers to the project's own store and does not open
  // another, so the project must outlive its handles.
  EXPECT_EQ(&first->store, project->store.get());
  EXPECT_EQ(first->key.public_key(), home.key.public_key());
  EXPECT_EQ(first->app_cache, nullptr);

  ObjectId head = record_version(*project, *hub, {{"a", toy_item("1")}}, "one");
  // The new certificate is for the same key and differs in its expiry time, so the two can be told
  // apart below while the device stays the same.
  auto renewed = home.issuer.issue(home.key.public_key(), {.expires_ms = 5'000'000'000'000});
  replace_certificate(*hub, renewed);
  auto second = *project_handle(*project, *hub);
  EXPECT_EQ(second.head, head) << "the head at that moment";
  EXPECT_EQ(second.cert, renewed) << "the certificate at that moment";
  EXPECT_EQ(first->cert, home.cert) << "an earlier handle keeps its copy";
}

