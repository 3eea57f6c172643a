// A power cut at many points of a run of edits and of a teammate's
// bring-ins. Both daemons run with a preloaded library that logs every file
// operation under their projects folder (tools/disk_log); the disk a cut
// after any one of them may leave is rebuilt from the log (disk_replay.hpp),
// keeping only what was flushed, and opened as the daemon opens it. Every
// version that "set" acknowledged before the cut is in the head's history,
// the head names a whole version, and once the first recording step has run
// the app shows exactly the head, with nothing recorded on the teammate's
// side as its own edit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "apps/app_ops.hpp"
#include "atomic_file.hpp"
#include "daemon_test.hpp"
#include "disk_replay.hpp"
#include "node/folder_files.hpp"
#include "node/project_folder.hpp"
#include "project.hpp"
#include "tree.hpp"

using namespace holvan;
using e2e::Teammate;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kLimit = 60s;
constexpr int kEdits = 6;
// Cuts checked per daemon: every flush's edges when they fit, else a spread of them, plus random ones.
constexpr size_t kEdgeCuts = 40;
constexpr size_t kRandomCuts = 16;

class PowerCutReplay : public e2e::DaemonTest {
 protected:
  PowerCutReplay() : DaemonTest(kLimit) {}
  void SetUp() override {
    DaemonTest::SetUp();
    for (Teammate* t : {&ann_, &bob_}) place(*t);
  }

  fs::path folder(const Teammate& t) const { return project_folder(t, project_); }
  std::string head(const Teammate& t) const { return read_file(folder(t) / "head").value_or(""); }
  fs::path log_of(const Teammate& t) const { return dir_.path() / (t.account + ".disk.log"); }
  fs::path base_of(const Teammate& t) const { return dir_.path() / (t.account + ".base"); }
  // The files the daemon replaced, kept by the log under names of their own.
  fs::path keep_of(const Teammate& t) const { return dir_.path() / (t.account + ".kept"); }

  std::string set_size(int size) {
    Json answer = result(ann_, Json(JsonObject{{"field", Json("size")}, {"key", Json("title")}, {"op", Json("set")},
                                               {"project", Json(project_)}, {"value", Json(size)}}));
    return answer.get("version")->as_string();
  }
  void stop(Teammate& t) {
    t.daemon->interrupt();
    ASSERT_EQ(t.daemon->wait_exit(20s), 0) << t.daemon->err();
    t.earlier_logs += t.daemon->err();
    t.daemon.reset();
  }
  void start_logged(Teammate& t) {
    extra_env_ = {std::string("LD_PRELOAD=") + DISK_LOG_PATH_OR_EMPTY,
                  "DISK_LOG_ROOT=" + (t.home / "projects").string(), "DISK_LOG_FILE=" + log_of(t).string(),
                  "DISK_LOG_KEEP=" + keep_of(t).string()};
    fs::create_directories(keep_of(t));
    start(t);
    extra_env_.clear();
    ASSERT_TRUE(t.daemon->wait_err(" online as ", kLimit)) << t.daemon->err();
  }

  // The items the version's tree holds.
  static std::map<std::string, Item> items_of(const ObjectStore& store, const ObjectId& version) {
    std::map<std::string, Item> items;
    auto root = version_tree_root(*load_version(store, version));
    if (!root) return items;
    auto tree = read_tree(store, *root);
    if (!tree) return items;
    for (const auto& [name, id] : *tree) items.emplace(name, *load_item(store, id));
    return items;
  }

  struct Acknowledged {
    ObjectId version;
    size_t at;  // records in the editor's log when the answer came
  };

  // Every cut of one daemon's log; `editor` for the side that made the edits.
  void check_cuts(const Teammate& t, bool editor) {
    const std::vector<disk_replay::Record> records = disk_replay::read_log(log_of(t));
    ASSERT_FALSE(records.empty());
    disk_replay::Disk probe(base_of(t) / "projects", t.home / "projects");
    std::vector<size_t> edges;  // cut after k records
    for (size_t k = 0; k < records.size(); ++k) {
      if (probe.is_flush(records[k])) {
        edges.push_back(k);
        edges.push_back(k + 1);
      }
      probe.apply(records[k]);
    }
    std::set<size_t> cuts;
    const size_t step = std::max<size_t>(1, edges.size() / kEdgeCuts);
    for (size_t i = 0; i < edges.size(); i += step) cuts.insert(edges[i]);
    std::mt19937 random(static_cast<uint32_t>(records.size()));
    for (size_t i = 0; i < kRandomCuts; ++i) cuts.insert(random() % (records.size() + 1));
    cuts.insert(records.size());

    size_t flushes = 0;
    for (size_t i = 1; i < edges.size(); i += 2) flushes += edges[i] != edges[i - 1] ? 1 : 0;
    std::printf("%s: %zu operations, %zu flushes, %zu cuts\n", t.account.c_str(), records.size(), flushes,
                cuts.size());
    disk_replay::Disk disk(base_of(t) / "projects", t.home / "projects");
    size_t applied = 0;
    const fs::path home = dir_.path() / (t.account + ".cut");
    for (size_t k : cuts) {
      for (; applied < k; ++applied) disk.apply(records[applied]);
      // The unflushed name changes kept: none, all, the first half (a
      // journal's view), the second half and a random choice.
      const size_t pending = disk.pending_names();
      std::vector<std::vector<bool>> choices{std::vector<bool>(pending, false), std::vector<bool>(pending, true)};
      if (pending > 1) {
        std::vector<bool> first(pending, false), second(pending, false), any(pending, false);
        for (size_t i = 0; i < pending; ++i) {
          (i < pending / 2 ? first : second)[i] = true;
          any[i] = random() % 2 == 1;
        }
        choices.insert(choices.end(), {first, second, any});
      }
      for (const std::vector<bool>& kept : choices)
        for (bool written : {false, true}) {
          std::string marks;
          for (bool b : kept) marks += b ? '1' : '0';
          SCOPED_TRACE(t.account + ": cut after " + std::to_string(k) + " of " + std::to_string(records.size()) +
                       " operations, unflushed name changes kept: " + (marks.empty() ? "none" : marks) +
                       (written ? ", unflushed data written back" : ", unflushed data lost"));
          fs::remove_all(home);
          fs::copy(base_of(t), home, fs::copy_options::recursive);
          disk.materialize(home / "projects", kept, written);
          check_home(home, k, editor);
          if (::testing::Test::HasFailure()) return;
        }
    }
  }

  void check_home(const fs::path& home, size_t cut, bool editor) {
    ::testing::internal::CaptureStderr();
    check_home_logged(home, cut, editor);
    const std::string log = ::testing::internal::GetCapturedStderr();
    if (log.find("head taken from its saved copy") != std::string::npos) ++mends_.head;
    if (log.find("app.json taken from version") != std::string::npos) ++mends_.app;
    if (log.find("the head follows it") != std::string::npos) ++mends_.settled;
    if (::testing::Test::HasFailure()) std::fprintf(stderr, "%s", log.c_str());
  }
  void check_home_logged(const fs::path& home, size_t cut, bool editor) {
    std::shared_ptr<Hub> hub;
    {
      auto loaded = load_projects(home);
      ASSERT_TRUE(loaded) << loaded.error().long_form();
      hub = *loaded;
    }
    auto found = find_project(*hub, project_);
    ASSERT_TRUE(found) << found.error().long_form();
    Project& project = **found;
    const ObjectStore& store = *project.store;
    const std::optional<ObjectId> at_open = read_head(project);
    ASSERT_TRUE(at_open) << "no head";
    auto whole = check_head_history(store, *at_open);
    ASSERT_TRUE(whole) << "the head names a version that is not whole: " << whole.error().long_form();
    if (editor)
      for (const Acknowledged& a : acknowledged_)
        if (a.at <= cut) {
          EXPECT_TRUE(a.version == *at_open || history_contains(store, a.version, *at_open).value_or(false))
              << "acknowledged " << a.version.short_hex() << " is not in the head's history";
        }
    // The first recording step, as the daemon's next pass or edit runs it.
    ProjectHandle handle = *project_handle(project, *hub);
    auto recorded = app_op_record_edit(project, *hub, handle);
    ASSERT_TRUE(recorded) << recorded.error().long_form();
    if (!editor) {
      EXPECT_EQ(*recorded, std::nullopt) << "the teammate recorded an edit of its own";
    }
    if (*recorded) {
      ASSERT_TRUE(write_head(project, handle.head));
    }
    const std::optional<ObjectId> now = read_head(project);
    ASSERT_TRUE(now);
    if (!editor) {
      EXPECT_TRUE(editors_versions_.contains(*now)) << "the teammate's head " << now->short_hex()
                                                    << " is not one of the editor's versions";
    }
    auto shown = read_app_items(project);
    ASSERT_TRUE(shown) << shown.error().long_form();
    EXPECT_EQ(*shown, items_of(store, *now)) << "the app does not show the head " << now->short_hex();
  }

  Teammate ann_{"ann", "Ann"};
  Teammate bob_{"bob", "Bob"};
  std::string project_;
  std::vector<Acknowledged> acknowledged_;
  // How many cut disks needed which mending: the head from its saved copy,
  // app.json from the head, the head moved to the note's version.
  struct {
    int head = 0, app = 0, settled = 0;
  } mends_;
  std::set<ObjectId> editors_versions_;

#ifdef DISK_LOG_PATH
  static constexpr const char* DISK_LOG_PATH_OR_EMPTY = DISK_LOG_PATH;
#else
  static constexpr const char* DISK_LOG_PATH_OR_EMPTY = "";
#endif
};

TEST_F(PowerCutReplay, EveryCutOfEditsAndBringInsReadsBackWhole) {
#ifndef DISK_LOG_PATH
  GTEST_SKIP() << "this build has no preloaded file log (a sanitizer build: its runtime must come first)";
#endif
  sign_in(ann_);
  sign_in(bob_);
  project_ = create_live_project(ann_, {&bob_},
                                 R"({"title":{"kind":"lab.photo","lane":"develop","schema":1,"state":{"size":12},"assets":[]}})");
  ASSERT_FALSE(project_.empty());
  result(bob_, Json(JsonObject{{"from", Json(ann_.device)}, {"op", Json("join")}, {"project", Json(project_)}}));
  set_size(13);
  ASSERT_TRUE(testchild::wait_until([&] { return !head(bob_).empty() && head(bob_) == head(ann_); }, kLimit))
      << bob_.daemon->err();
  editors_versions_.insert(*parse_object_id(head(ann_)));

  // Stopped cleanly, the homes are the disk every cut starts from.
  for (Teammate* t : {&bob_, &ann_}) {
    stop(*t);
    fs::copy(t->home, base_of(*t), fs::copy_options::recursive);
  }
  start_logged(ann_);
  start_logged(bob_);
  for (int i = 0; i < kEdits; ++i) {
    set_size(30 + i);
    // The head file names the answered version before the answer goes out.
    const ObjectId version = *parse_object_id(head(ann_));
    acknowledged_.push_back({version, disk_replay::count_records(log_of(ann_))});
    editors_versions_.insert(version);
    // Every other edit waits for the teammate, so some bring-ins run alone.
    if (i % 2 == 1) {
      ASSERT_TRUE(testchild::wait_until([&] { return head(bob_) == head(ann_); }, kLimit)) << bob_.daemon->err();
    }
  }
  ASSERT_TRUE(testchild::wait_until([&] { return head(bob_) == head(ann_); }, kLimit)) << bob_.daemon->err();
  stop(bob_);
  stop(ann_);

  check_cuts(ann_, true);
  std::printf("ann's cuts mended: head %d, app.json %d, settled %d\n", mends_.head, mends_.app, mends_.settled);
  mends_ = {};
  check_cuts(bob_, false);
  std::printf("bob's cuts mended: head %d, app.json %d, settled %d\n", mends_.head, mends_.app, mends_.settled);
}

}  // namespace
