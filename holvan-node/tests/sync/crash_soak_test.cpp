// Teammates' daemons killed at random moments: while one edits, while the
// other brings the edits in (half of those kills aimed at the moment its
// app file has changed and its head has not), while a third device joins,
// while Ann's "approve" of Bob's waiting edit is in flight (in a project of
// the approve mode), and while Bob fetches a photo's original from Ann (in a
// project bound to a Sorel catalog on each side).
// After each restart the restarted side edits once and the test waits for
// every head to meet (the catch-up: from the restarted daemon answering, or
// from the answer to Cy's join when he had to ask again, to equal heads, so a
// teammate that misses the restart shows), then judges the whole history:
// no version a "set" acknowledged may be missing, and no version may be
// signed that no person asked for. After every round each teammate's store
// is walked for each project it holds: the head and every listed ref update
// lead to versions that load, whose trees walk, and every object met (ref
// updates and members-log entries too) is present and hashes to its id; no
// file in any home was moved aside (nothing here damages one); and the
// fetched original is the provider's bytes.
//
// What counts as a person's work (judged on the stored history alone):
// - a version with one parent is a person's edit when it changes exactly the
//   item its author edits ("title" for Ann, "poster" for Bob; Cy never edits)
//   to a value that author's "set" asked for, and nothing else;
// - a merge is a person's when each of its two sides (the versions one
//   parent holds and the other does not) holds a person's edit or a merge
//   that is a person's. A merge of a parent with its own ancestor has an
//   empty side; a merge over a version the app's own writes made has a side
//   without work. Both count as merges not made by a user.
//
// Every run holds each catch-up to the bounded wait only, and reports the
// goal's misses by kind: how fast a catch-up is depends on the machine's
// load, and a join's (a whole history sent) on the history's length.
// HOLVAN_SOAK_ROUNDS sets a length (`make soak` runs it long).
// HOLVAN_SOAK_SEED repeats a run. A failed or slow round keeps the daemons'
// logs (HOLVAN_SOAK_LOGS names the folder; by default one in the system's
// temporary folder). Each round kills one daemon once; the last lines count
// the kills by kind.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "apps/sorel/fake_sorel_process.hpp"
#include "node/sync_sets.hpp"
#include "atomic_file.hpp"
#include "daemon_test.hpp"
#include "node/project_folder.hpp"
#include "object_id.hpp"
#include "project.hpp"
#include "random_bytes.hpp"
#include "store.hpp"
#include "tree.hpp"
#include "workflow.hpp"

using namespace holvan;
using e2e::Teammate;
using testchild::Child;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

namespace {

constexpr auto kLimit = 60s;
// How long a catch-up is waited for: far past the goal, so that a slow one is
// measured rather than cut.
constexpr auto kCatchUpWait = 45s;
constexpr auto kCatchUpGoal = 2s;
// Each kind of round once (twice a bring-in) in the brief run; half of
// them under the sanitizers.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kDefaultRounds = 6;
#else
constexpr int kDefaultRounds = 12;
#endif
// A brief run stops starting rounds past this, whatever the machine's load.
constexpr auto kShortRunBudget = 100s;

long env_number(const char* name, long fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  return end && *end == '\0' ? value : fallback;
}

double in_seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

int failed_parts() {
  const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  int n = 0;
  for (int i = 0; i < result->total_part_count(); ++i) n += result->GetTestPartResult(i).failed() ? 1 : 0;
  return n;
}

// The last `count` lines of a log, each indented.
std::string last_lines(const fs::path& file, size_t count) {
  const std::string text = read_file(file).value_or("");
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  std::string out;
  for (size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i)
    out += "    " + lines[i] + "\n";
  return out;
}

// One person's editing: the item they change and every value they asked for.
struct Editor {
  Teammate* who;
  std::string item;
  int next;
  std::mutex mu;
  std::set<int> asked;
  std::vector<std::string> acked;  // short ids of the versions "set" answered with
  const std::string* project = nullptr;  // the live project when none
};

enum class Kind { ann_edits_ann_killed, ann_edits_bob_killed, both_edit_ann_killed, both_edit_bob_killed,
                  bob_edits_ann_killed, join_ann_killed, join_cy_killed, approve_ann_killed, approve_bob_killed,
                  fetch_ann_killed, fetch_bob_killed };
constexpr Kind kAllKinds[] = {Kind::ann_edits_ann_killed, Kind::ann_edits_bob_killed, Kind::both_edit_ann_killed,
                              Kind::both_edit_bob_killed, Kind::bob_edits_ann_killed, Kind::join_ann_killed,
                              Kind::join_cy_killed,       Kind::approve_ann_killed,   Kind::approve_bob_killed,
                              Kind::fetch_ann_killed,     Kind::fetch_bob_killed};

const char* kind_text(Kind k) {
  switch (k) {
    case Kind::ann_edits_ann_killed: return "Ann edits, Ann killed";
    case Kind::ann_edits_bob_killed: return "Ann edits, Bob killed during the bring-in";
    case Kind::both_edit_ann_killed: return "both edit, Ann killed";
    case Kind::both_edit_bob_killed: return "both edit, Bob killed";
    case Kind::bob_edits_ann_killed: return "Bob edits, Ann killed during the bring-in";
    case Kind::join_ann_killed: return "Cy joins while Ann edits, Ann killed";
    case Kind::join_cy_killed: return "Cy joins while Ann edits, Cy killed";
    case Kind::approve_ann_killed: return "Ann approves Bob's edit, Ann killed";
    case Kind::approve_bob_killed: return "Ann approves Bob's edit, Bob killed";
    case Kind::fetch_ann_killed: return "Bob fetches an original, Ann (who holds it) killed";
    case Kind::fetch_bob_killed: return "Bob fetches an original, Bob killed";
  }
  return "";
}

// A version judged once: whose work it is, and why not when it is nobody's.
struct Verdict {
  bool merge = false;
  bool users = false;
  std::string why;
};

class CrashSoak : public e2e::DaemonTest {
 protected:
  CrashSoak() : DaemonTest(kLimit) {}
  void SetUp() override {
    DaemonTest::SetUp();
    if (HasFatalFailure()) return;
    for (Teammate* t : {&ann_, &bob_, &cy_}) place(*t);
    // The catalogs' previews are made by the fake tool, as in the media tests.
    extra_env_ = {"HOLVAN_SOREL_CLI=" + std::string(FAKE_SOREL_PATH)};
  }

  std::unique_ptr<Child> spawn(Teammate& t, std::vector<std::string> args) {
    std::lock_guard guard(spawn_mu_);
    return holvand(t, std::move(args));
  }

  fs::path folder(const Teammate& t) const { return project_folder(t, project_); }
  static std::optional<ObjectId> head_in(const fs::path& folder) {
    auto text = read_file(folder / "head");
    if (!text) return std::nullopt;
    auto id = parse_object_id(std::string_view(*text).substr(0, text->find_first_of("\r\n")));
    return id ? std::optional<ObjectId>(*id) : std::nullopt;
  }
  std::optional<ObjectId> head(const Teammate& t) const { return head_in(folder(t)); }
  std::optional<ObjectId> head(const Teammate& t, const std::string& project) const {
    return head_in(project_folder(t, project));
  }
  bool heads_meet(const std::string& project) const {
    auto a = head(ann_, project);
    return a && a == head(bob_, project);
  }

  // Any answer of a call, refusals too; none when it gave no JSON.
  std::optional<Json> ask(Teammate& t, const Json& request) {
    auto child = spawn(t, {"call", "--json", write_json(request)});
    if (!child->wait_exit(kLimit)) return std::nullopt;
    auto answer = parse_json(child->out());
    return answer ? std::optional<Json>(std::move(*answer)) : std::nullopt;
  }
  static bool is_ok(const std::optional<Json>& answer) {
    const Json* ok = answer ? answer->get("ok") : nullptr;
    return ok && ok->is_bool() && ok->as_bool();
  }
  static std::string text_of(const Json* object, std::string_view key) {
    const Json* v = object && object->is_object() ? object->get(key) : nullptr;
    return v && v->is_string() ? v->as_string() : std::string();
  }

  // One "set" through the API: the version it acknowledged, if it answered ok.
  std::optional<std::string> set(Editor& e, int value) {
    Json request(JsonObject{{"field", Json("size")}, {"key", Json(e.item)}, {"op", Json("set")},
                            {"project", Json(e.project ? *e.project : project_)}, {"value", Json(value)}});
    auto child = spawn(*e.who, {"call", "--json", write_json(request)});
    if (child->wait_exit(kLimit) != 0) return std::nullopt;
    auto answer = parse_json(child->out());
    if (!answer) return std::nullopt;
    const Json* ok = answer->get("ok");
    const Json* result = answer->get("result");
    if (!ok || !ok->is_bool() || !ok->as_bool() || !result) return std::nullopt;
    const Json* version = result->get("version");
    if (!version || !version->is_string()) return std::nullopt;
    return version->as_string();
  }

  // Edits until told to stop, with a short random pause between "set"s.
  std::thread burst(Editor& e, std::atomic<bool>& stop, unsigned seed) {
    return std::thread([this, &e, &stop, seed] {
      std::mt19937 rng(seed);
      while (!stop) {
        int value = 0;
        {
          std::lock_guard guard(e.mu);
          value = e.next++;
          e.asked.insert(value);
        }
        auto acked = set(e, value);
        if (acked) {
          std::lock_guard guard(e.mu);
          e.acked.push_back(*acked);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 40));
      }
    });
  }

  void kill(Teammate& t) {
    ++kills_;
    ASSERT_EQ(::kill(t.daemon->pid(), SIGKILL), 0);
    ASSERT_TRUE(t.daemon->wait_exit(kLimit)) << t.name << " did not end after SIGKILL";
  }
  // Watches the teammate's folder and kills it as soon as its app file has
  // changed while its head has not; true when that happened within `limit`.
  bool kill_in_bring_in(Teammate& t, std::chrono::milliseconds limit) {
    std::error_code ec;
    const fs::path app = folder(t) / "app.json";
    auto app_time = fs::last_write_time(app, ec);
    auto head_text = read_file(folder(t) / "head").value_or("");
    const auto until = Steady::now() + limit;
    while (Steady::now() < until) {
      const auto now_app = fs::last_write_time(app, ec);
      if (!ec && now_app != app_time) {
        const auto now_head = read_file(folder(t) / "head").value_or("");
        if (now_head == head_text) {
          ++kills_;
          ::kill(t.daemon->pid(), SIGKILL);
          EXPECT_TRUE(t.daemon->wait_exit(kLimit)) << t.name << " did not end after SIGKILL";
          return true;
        }
        app_time = now_app;  // that bring-in ended before it was seen: wait for the next
        head_text = now_head;
      }
      std::this_thread::sleep_for(100us);
    }
    return false;
  }

  // Starts the teammate again; the moment it answers on its port.
  Steady::time_point restart(Teammate& t) {
    {
      std::lock_guard guard(spawn_mu_);
      start(t);
    }
    EXPECT_TRUE(t.daemon->wait_err(" online as ", kLimit)) << t.daemon->err();
    return Steady::now();
  }

  Json request(std::initializer_list<JsonObject::Entry> fields) { return Json(JsonObject(fields)); }

  // Cy asks Ann for the project; true when it answered ok.
  bool join(Teammate& t) {
    auto child = spawn(t, {"call", "--json",
                           write_json(request({{"from", Json(ann_.device)}, {"op", Json("join")},
                                               {"project", Json(project_)}}))});
    if (child->wait_exit(kLimit) != 0) return false;
    auto answer = parse_json(child->out());
    const Json* ok = answer ? answer->get("ok") : nullptr;
    last_join_answer_ = child->out();
    return ok && ok->is_bool() && ok->as_bool();
  }

  // Sets up the project: Ann makes it with Bob and Cy as members, gives it
  // the two items, records a first edit, and Bob joins.
  void share() {
    project_ = create_live_project(
        ann_, {&bob_, &cy_},
        R"({"poster":{"kind":"lab.photo","lane":"develop","schema":1,"state":{"size":1},"assets":[]},)"
        R"("title":{"kind":"lab.photo","lane":"develop","schema":1,"state":{"size":1},"assets":[]}})");
    ASSERT_FALSE(project_.empty());
    ASSERT_TRUE(set(ann_edits_, ann_edits_.next++));
    ann_edits_.acked.clear();
    ASSERT_TRUE(join(bob_)) << last_join_answer_;
    ASSERT_TRUE(testchild::wait_until([&] { return head(bob_) && head(bob_) == head(ann_); }, kLimit));
    baseline_ = *head(ann_);
  }

  // Waits until the heads of everyone in `who` are one; how long it took.
  std::optional<Steady::duration> catch_up(const std::vector<Teammate*>& who, Steady::time_point from) {
    const bool met = testchild::wait_until(
        [&] {
          auto first = head(*who.front());
          if (!first) return false;
          for (Teammate* t : who)
            if (head(*t) != first) return false;
          return true;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(kCatchUpWait));
    if (!met) return std::nullopt;
    return Steady::now() - from;
  }

  // Opens a teammate's store beside its running daemon (LMDB readers may
  // share the file); a store resized at that moment is opened again.
  std::unique_ptr<ObjectStore> store_of(const Teammate& t) { return store_at(folder(t), t.name); }
  std::unique_ptr<ObjectStore> store_at(const fs::path& project_folder, const std::string& whose) {
    for (int tries = 0; tries < 20; ++tries) {
      auto store = open_object_store(project_folder / kProjectDatabaseFile);
      if (store) return std::move(*store);
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "cannot open " << whose << "'s store in " << project_folder;
    return nullptr;
  }

  // Walks one project's store from its head and from every ref update its
  // folder lists: each version loads, its tree walks, and every object met
  // (versions, tree nodes, items, ref updates, members-log entries) is
  // present and hashes to its id. What failed, one line each.
  std::vector<std::string> walk_store(const Teammate& t, const std::string& project) {
    const fs::path at = project_folder(t, project);
    std::vector<std::string> problems;
    auto store = store_at(at, t.name);
    if (!store) return {"the store does not open"};
    std::set<ObjectId> checked;
    auto check = [&](const ObjectId& id, const char* what) {
      if (!checked.insert(id).second) return;
      if (!store->has(id)) {
        problems.push_back(std::string(what) + " " + id.short_hex() + " is missing");
      } else if (auto bytes = store->get(id); !bytes) {
        problems.push_back(std::string(what) + " " + id.short_hex() + " does not read: " + bytes.error().long_form());
      } else if (hash_bytes(BytesView(*bytes)) != id) {
        problems.push_back(std::string(what) + " " + id.short_hex() + " does not hash to its id");
      }
    };
    std::vector<ObjectId> tops;
    if (auto top = head_in(at))
      tops.push_back(*top);
    else
      problems.push_back("the head file does not read");
    for (const ObjectId& id : read_json_list(at / "refs.json")) {
      check(id, "ref update");
      auto ref = load_signed_ref(*store, id);
      if (!ref) {
        problems.push_back("ref update " + id.short_hex() + ": " + ref.error().long_form());
        continue;
      }
      auto version = parse_object_id(ref->update.body.version);
      if (!version)
        problems.push_back("ref update " + id.short_hex() + " names no version");
      else
        tops.push_back(*version);
      for (const std::string& member : ref->update.body.members)
        if (auto entry = parse_object_id(member)) check(*entry, "members-log entry");
    }
    for (const ObjectId& id : read_json_list(at / "members.json")) check(id, "members-log entry");
    if (tops.empty()) return problems;
    auto history = version_history(*store, tops);
    if (!history) {
      problems.push_back("the history does not walk: " + history.error().long_form());
      return problems;
    }
    std::map<ObjectId, TreeRoot> roots;
    for (const auto& v : *history) {
      check(v.id, "version");
      auto root = version_tree_root(v.version);
      if (!root) {
        problems.push_back("version " + v.id.short_hex() + " has no tree: " + root.error().long_form());
        continue;
      }
      roots[v.id] = *root;
    }
    for (const auto& v : *history) {
      if (!roots.contains(v.id)) continue;
      // A parent's tree is walked for itself: what is new against it is enough.
      TreeRoot older;
      if (auto parents = version_parents(v.version); parents && !parents->empty() && roots.contains(parents->front()))
        older = roots[parents->front()];
      std::vector<ObjectId> nodes;
      if (auto walked = collect_missing_nodes(*store, roots[v.id], older, nodes); !walked)
        problems.push_back("the tree of " + v.id.short_hex() + " does not walk: " + walked.error().long_form());
      for (const ObjectId& id : nodes) check(id, "tree object");
      if (auto items = read_tree(*store, roots[v.id]); !items)
        problems.push_back("the tree of " + v.id.short_hex() + " does not read: " + items.error().long_form());
    }
    return problems;
  }

  // Every project folder of every home walked; a failure names the teammate,
  // the project and what failed.
  void walk_stores(int n) {
    for (Teammate* t : {&ann_, &bob_, &cy_})
      for (const std::string* p : {&project_, &review_, &shoot_}) {
        if (p->empty() || !fs::exists(project_folder(*t, *p) / "head")) continue;
        for (const std::string& problem : walk_store(*t, *p))
          ADD_FAILURE() << "round " << n << ": " << t->name << "'s store of " << p->substr(0, 8) << ": " << problem;
        ++walks_;
      }
  }

  // Files moved aside in the homes: nothing in this test damages a file, so
  // every one is a fault.
  void no_file_moved_aside(int n) {
    for (Teammate* t : {&ann_, &bob_, &cy_}) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(t->home, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find(".broken") != std::string::npos && moved_aside_.insert(it->path().string()).second)
          ADD_FAILURE() << "round " << n << ": " << it->path() << " was moved aside";
      }
    }
  }

  std::optional<int> size_of(const ObjectStore& store, const TreeRoot& root, const std::string& item) {
    auto id = tree_lookup(store, root, item);
    if (!id || !*id) return std::nullopt;
    auto loaded = load_item(store, **id);
    if (!loaded) return std::nullopt;
    const Json* size = loaded->state.get("size");
    if (!size || !size->is_number()) return std::nullopt;
    return size->is_i64() ? static_cast<int>(size->as_i64()) : static_cast<int>(size->as_u64());
  }

  // Judges every version of `t`'s head not judged before, and counts the
  // acknowledged versions missing from it.
  void judge(const Teammate& t) {
    auto store = store_of(t);
    auto top = head(t);
    ASSERT_TRUE(store && top);
    auto history = version_history(*store, {*top});
    ASSERT_TRUE(history) << history.error().long_form();
    std::map<ObjectId, std::vector<ObjectId>> parents;
    std::map<ObjectId, const Version*> by_id;
    for (const auto& v : *history) {
      auto p = version_parents(v.version);
      ASSERT_TRUE(p) << p.error().long_form();
      parents[v.id] = *p;
      by_id[v.id] = &v.version;
    }
    auto ancestors = [&](const ObjectId& from) {
      std::set<ObjectId> seen{from};
      std::deque<ObjectId> todo{from};
      while (!todo.empty()) {
        ObjectId at = todo.front();
        todo.pop_front();
        for (const auto& p : parents[at])
          if (seen.insert(p).second) todo.push_back(p);
      }
      return seen;
    };
    const std::set<ObjectId> before = ancestors(baseline_);

    // Oldest first: a version after all its parents.
    std::vector<ObjectId> order;
    {
      std::set<ObjectId> done;
      std::vector<std::pair<ObjectId, bool>> stack{{*top, false}};
      while (!stack.empty()) {
        auto [at, expanded] = stack.back();
        stack.pop_back();
        if (done.contains(at)) continue;
        if (expanded) {
          done.insert(at);
          order.push_back(at);
          continue;
        }
        stack.push_back({at, true});
        for (const auto& p : parents[at])
          if (!done.contains(p)) stack.push_back({p, false});
      }
    }

    for (const ObjectId& id : order) {
      if (before.contains(id) || verdicts_.contains(id)) continue;
      const Version& v = *by_id[id];
      const std::string author = v.cert.body.name;
      const std::vector<ObjectId>& ps = parents[id];
      Verdict verdict;
      if (ps.size() == 2) {
        verdict.merge = true;
        const auto first = ancestors(ps[0]), second = ancestors(ps[1]);
        auto side_has_work = [&](const std::set<ObjectId>& mine, const std::set<ObjectId>& theirs) {
          for (const auto& a : mine)
            if (!theirs.contains(a) && verdicts_.contains(a) && verdicts_[a].users) return true;
          return false;
        };
        const bool one = side_has_work(first, second), two = side_has_work(second, first);
        verdict.users = one && two;
        if (!verdict.users)
          verdict.why = first.contains(ps[1]) || second.contains(ps[0]) ? "a merge of a version with its own ancestor"
                                                                        : "a merge with a side nobody worked on";
      } else if (ps.size() == 1) {
        auto root = version_tree_root(v), parent_root = version_tree_root(*by_id[ps[0]]);
        ASSERT_TRUE(root && parent_root);
        Editor* e = v.cert.body.device == ann_.device ? &ann_edits_
                    : v.cert.body.device == bob_.device ? &bob_edits_
                                                        : nullptr;
        std::vector<std::string> changed;
        for (const std::string item : {"poster", "title"})
          if (size_of(*store, *root, item) != size_of(*store, *parent_root, item)) changed.push_back(item);
        if (e && changed == std::vector<std::string>{e->item}) {
          auto value = size_of(*store, *root, e->item);
          std::lock_guard guard(e->mu);
          verdict.users = value && e->asked.contains(*value);
        }
        if (!verdict.users) {
          verdict.why = "an edit nobody asked for, changing";
          for (const auto& c : changed) verdict.why += " " + c;
        }
      } else {
        verdict.why = "a version without parents after the first";
      }
      if (!verdict.users)
        not_by_user_.push_back(id.short_hex() + " by " + author + " (\"" + v.v.body.message + "\"): " + verdict.why);
      if (verdict.merge) {
        ++merges_;
        if (!verdict.users) ++merges_not_by_user_;
      } else if (!verdict.users) {
        ++edits_not_by_user_;
      }
      verdicts_[id] = verdict;
    }

    std::set<std::string> held;
    for (const auto& v : *history) held.insert(v.id.short_hex());
    for (Editor* e : {&ann_edits_, &bob_edits_}) {
      std::lock_guard guard(e->mu);
      for (const auto& acked : e->acked)
        if (!held.contains(acked) && lost_.insert(acked).second)
          ADD_FAILURE() << e->who->name << "'s acknowledged version " << acked << " is missing from " << t.name
                        << "'s history";
    }
  }

  // Ann's project of the approve mode with Bob as a member; she records a
  // first main and he joins it.
  void share_review() {
    Json members = Json::array();
    members.push_back(Json(JsonObject{{"account", Json(bob_.account)}}));
    const Json made = result(ann_, request({{"members", members}, {"name", Json("Review")},
                                            {"op", Json("create-project")}}));
    ASSERT_EQ(text_of(&made, "mode"), "approve") << write_json(made);
    review_ = text_of(&made, "project");
    ASSERT_FALSE(review_.empty()) << write_json(made);
    ASSERT_TRUE(write_file_atomic(
        project_folder(ann_, review_) / "app.json",
        R"({"caption":{"kind":"lab.photo","lane":"develop","schema":1,"state":{"size":1},"assets":[]},)"
        R"("title":{"kind":"lab.photo","lane":"develop","schema":1,"state":{"size":1},"assets":[]}})"));
    Editor first{&ann_, "title", 2, {}, {}, {}, &review_};
    ASSERT_TRUE(set(first, 2));
    ASSERT_TRUE(is_ok(ask(bob_, request({{"from", Json(ann_.device)}, {"op", Json("join")},
                                         {"project", Json(review_)}}))));
    ASSERT_TRUE(testchild::wait_until([&] { return heads_meet(review_); }, kLimit));
  }

  // A photo file of the test's folder added to a catalog.
  void add_photo(const sorel_test::FakeSorelApp& catalog, const std::string& name, const std::string& bytes) {
    const fs::path file = dir_.path() / "photos" / name;
    ASSERT_TRUE(write_file_atomic(file, bytes));
    catalog.ask(write_json(Json(JsonObject{{"op", Json("add")}, {"path", Json(file.string())}})));
  }
  static Json catalog_binding(const sorel_test::FakeSorelApp& catalog) {
    return Json(JsonObject{{"kind", Json("sorel-control")}, {"port", Json(uint64_t(catalog.control_port()))}});
  }

  // Ann's live project bound to her Sorel catalog, which holds one photo;
  // Bob joins it bound to a catalog of his own, and Ann's files name his
  // device (which her media server asks before it sends an original).
  void share_shoot() {
    for (const char* sub : {"photos", "ann-sorel", "bob-sorel"}) fs::create_directories(dir_.path() / sub);
    ann_sorel_ = std::make_unique<sorel_test::FakeSorelApp>(dir_.path() / "ann-sorel");
    bob_sorel_ = std::make_unique<sorel_test::FakeSorelApp>(dir_.path() / "bob-sorel");
    add_photo(*ann_sorel_, "IMG_first.raw", testkit::random_bytes(100'000, seed_));
    Json members = Json::array();
    members.push_back(Json(JsonObject{{"account", Json(bob_.account)}, {"role", Json("editor")}}));
    const Json made = result(ann_, request({{"app", catalog_binding(*ann_sorel_)}, {"members", members},
                                            {"mode", Json("live")}, {"name", Json("Shoot")},
                                            {"op", Json("create-project")}}));
    shoot_ = text_of(&made, "project");
    ASSERT_FALSE(shoot_.empty()) << write_json(made);
    ASSERT_TRUE(is_ok(ask(bob_, request({{"app", catalog_binding(*bob_sorel_)}, {"from", Json(ann_.device)},
                                         {"op", Json("join")}, {"project", Json(shoot_)}}))));
    ASSERT_TRUE(testchild::wait_until([&] { return heads_meet(shoot_); }, kLimit));
    const fs::path hers = project_folder(ann_, shoot_);
    ASSERT_TRUE(testchild::wait_until(
        [&] {
          return read_file(hers / "peers.json").value_or("").find(bob_.device) != std::string::npos &&
                 read_file(hers / "names.json").value_or("").find(bob_.device) != std::string::npos;
        },
        kLimit))
        << ann_.daemon->err();
  }

  // Ann's "pending" lists Bob's work holding his version (a short id): the
  // version itself, or what his daemon made on it since (a merge of main).
  bool waits_for_approval(const std::string& version) {
    auto answer = ask(ann_, request({{"op", Json("pending")}, {"project", Json(review_)}}));
    const Json* r = answer ? answer->get("result") : nullptr;
    const Json* entries = r ? r->get("pending") : nullptr;
    if (!entries || !entries->is_array()) return false;
    for (const Json& e : entries->as_array()) {
      const std::string listed = text_of(&e, "version");
      if (listed.starts_with(version)) return true;
      auto id = parse_object_id(listed);
      if (!id || text_of(&e, "account") != bob_.account) continue;
      auto store = store_at(project_folder(ann_, review_), ann_.name);
      if (!store) return false;
      if (auto history = version_history(*store, {*id}))
        for (const auto& v : *history)
          if (v.id.short_hex() == version) return true;
    }
    return false;
  }
  // The short ids of every version in the history of `t`'s head of `project`.
  std::set<std::string> held_versions(const Teammate& t, const std::string& project) {
    std::set<std::string> held;
    auto top = head(t, project);
    if (!top) return held;
    auto store = store_at(project_folder(t, project), t.name);
    if (!store) return held;
    if (auto history = version_history(*store, {*top}))
      for (const auto& v : *history) held.insert(v.id.short_hex());
    return held;
  }

  void round(Kind kind, std::mt19937& rng, int n);
  void approve_round(Kind kind, std::mt19937& rng, int n);
  void fetch_round(Kind kind, std::mt19937& rng, int n);
  // What every round ends with: the stores walked, the homes searched for
  // files moved aside, and the logs kept when the round failed.
  void after_round(int n, Kind kind, int failed_before, const fs::path& killed_log);

  // Copies the round's daemon logs (the killed run's among them) and the
  // relay's out of the test's folder, which goes with the test; the folder
  // they are in, with the last lines of each.
  std::string keep_logs(int n, const std::vector<fs::path>& logs) {
    if (keep_.empty()) {
      const char* chosen = std::getenv("HOLVAN_SOAK_LOGS");
      keep_ = chosen && *chosen ? fs::path(chosen)
                                : fs::temp_directory_path() / ("holvan-soak-" + std::to_string(seed_) + "-" +
                                                               std::to_string(::getpid()));
    }
    const fs::path to = keep_ / ("round-" + std::to_string(n));
    std::error_code ec;
    fs::create_directories(to, ec);
    std::vector<fs::path> all = logs;
    for (const auto& entry : fs::directory_iterator(dir_.path(), ec))
      if (entry.path().filename().string().starts_with("relay.err")) all.push_back(entry.path());
    std::string text = "logs kept in " + to.string() + "\n";
    for (const auto& log : all) {
      if (log.empty() || !fs::exists(log)) continue;
      fs::copy_file(log, to / log.filename(), fs::copy_options::overwrite_existing, ec);
      if (!log.filename().string().starts_with("relay")) text += "  " + log.filename().string() + ":\n" + last_lines(log, 12);
    }
    kept_.push_back(to.string());
    return text;
  }

  Teammate ann_{"ann", "Ann"};
  Teammate bob_{"bob", "Bob"};
  Teammate cy_{"cy", "Cy"};
  Editor ann_edits_{&ann_, "title", 1000, {}, {}, {}};
  Editor bob_edits_{&bob_, "poster", 500000, {}, {}, {}};
  std::string project_;
  ObjectId baseline_;
  std::string last_join_answer_;
  std::mutex spawn_mu_;
  bool cy_joined_ = false;
  std::string review_, shoot_;
  Editor bob_reviews_{&bob_, "caption", 700000, {}, {}, {}, &review_};
  std::vector<std::string> approved_;  // the mains "approve" answered with
  std::unique_ptr<sorel_test::FakeSorelApp> ann_sorel_, bob_sorel_;

  int kills_ = 0, walks_ = 0;
  std::map<Kind, int> kills_by_kind_;
  std::map<Kind, int> slow_by_kind_;  // catch-ups over the goal
  int approvals_answered_ = 0, fetches_cut_ = 0, fetches_done_before_kill_ = 0;
  std::set<std::string> moved_aside_;

  std::map<ObjectId, Verdict> verdicts_;
  std::vector<std::string> not_by_user_;
  std::set<std::string> lost_;
  int merges_ = 0, merges_not_by_user_ = 0, edits_not_by_user_ = 0;
  std::vector<double> catch_ups_;
  int slow_ = 0, missed_ = 0;
  unsigned seed_ = 0;
  fs::path keep_;
  std::vector<std::string> kept_;
};

void CrashSoak::after_round(int n, Kind kind, int failed_before, const fs::path& killed_log) {
  walk_stores(n);
  no_file_moved_aside(n);
  // The live project lived through the kill too: its history is judged again.
  for (Teammate* t : {&ann_, &bob_}) judge(*t);
  if (failed_parts() > failed_before) {
    std::vector<fs::path> logs{killed_log};
    for (Teammate* t : {&ann_, &bob_, &cy_})
      if (t->daemon) logs.push_back(t->daemon->err_path());
    std::printf("[soak] round %d (%s) failed: %s", n, kind_text(kind), keep_logs(n, logs).c_str());
    std::fflush(stdout);
  }
}

// Bob edits the project of the approve mode; once his edit waits in Ann's
// "pending", her "approve" is started and one of them is killed a moment
// later. After the restart the approval is asked again while his edit
// still waits, as she would, until both heads hold main with his edit.
void CrashSoak::approve_round(Kind kind, std::mt19937& rng, int n) {
  Teammate& victim = kind == Kind::approve_ann_killed ? ann_ : bob_;
  const int failed_before = failed_parts();
  int value = 0;
  {
    std::lock_guard guard(bob_reviews_.mu);
    value = bob_reviews_.next++;
    bob_reviews_.asked.insert(value);
  }
  const auto edit = set(bob_reviews_, value);
  const fs::path killed_log = victim.daemon->err_path();
  if (!edit) {
    ADD_FAILURE() << "round " << n << ": Bob's edit of the review was not acknowledged";
    return after_round(n, kind, failed_before, killed_log);
  }
  {
    std::lock_guard guard(bob_reviews_.mu);
    bob_reviews_.acked.push_back(*edit);
  }
  if (!testchild::wait_until([&] { return waits_for_approval(*edit); }, kLimit)) {
    ADD_FAILURE() << "round " << n << ": Bob's edit " << *edit << " never waited in Ann's review";
    return after_round(n, kind, failed_before, killed_log);
  }
  const Json approve = request({{"member", Json("bob")}, {"op", Json("approve")}, {"project", Json(review_)}});
  auto approver = spawn(ann_, {"call", "--json", write_json(approve)});
  // The call itself takes some tens of milliseconds to start: most kills
  // land while it runs.
  const auto delay = std::chrono::milliseconds(rng() % 150);
  std::this_thread::sleep_for(delay);
  kill(victim);
  if (HasFatalFailure()) return;
  std::optional<std::string> approved;
  if (approver->wait_exit(kLimit)) {
    auto answer = parse_json(approver->out());
    if (answer && is_ok(*answer)) approved = text_of(answer->get("result"), "main");
  }
  if (approved) {
    ++approvals_answered_;
    approved_.push_back(*approved);
  }
  const Steady::time_point answering = restart(victim);
  if (HasFatalFailure()) return;

  auto asked_at = Steady::now() - 1h;
  const bool settled = testchild::wait_until(
      [&] {
        if (Steady::now() - asked_at > 1s && waits_for_approval(*edit)) {
          asked_at = Steady::now();
          ask(ann_, approve);
          return false;
        }
        return heads_meet(review_) && held_versions(ann_, review_).contains(*edit);
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(kCatchUpWait));
  char took[48];
  std::snprintf(took, sizeof took, "%.2f s", in_seconds(Steady::now() - answering));
  std::printf("[soak] round %d: %s after %lld ms, %s; %s\n", n, kind_text(kind),
              static_cast<long long>(delay.count()), approved ? "approved before the kill" : "approval cut short",
              settled ? (std::string("both hold main ") + took + " after it answered").c_str()
                      : "main did not settle");
  std::fflush(stdout);
  if (!settled) {
    ++missed_;
    auto short_of = [](const std::optional<ObjectId>& id) { return id ? id->short_hex() : std::string("none"); };
    ADD_FAILURE() << "round " << n << " (" << kind_text(kind) << "): heads " << short_of(head(ann_, review_))
                  << " and " << short_of(head(bob_, review_))
                  << ", Bob's edit " << *edit << (waits_for_approval(*edit) ? " still waits" : "");
  }
  // Everything acknowledged before the kill: Bob's edits in both histories,
  // every main an "approve" answered with in Ann's.
  const std::set<std::string> ann_held = held_versions(ann_, review_), bob_held = held_versions(bob_, review_);
  {
    std::lock_guard guard(bob_reviews_.mu);
    for (const auto& acked : bob_reviews_.acked)
      for (const auto& [who, held] : {std::pair{&ann_, &ann_held}, std::pair{&bob_, &bob_held}})
        if (!held->contains(acked) && lost_.insert(who->name + ":" + acked).second)
          ADD_FAILURE() << "Bob's acknowledged review edit " << acked << " is missing from " << who->name
                        << "'s history";
  }
  for (const auto& main : approved_)
    if (!ann_held.contains(main.substr(0, 8)) && lost_.insert("main:" + main).second)
      ADD_FAILURE() << "the approved main " << main.substr(0, 8) << " is missing from Ann's history";
  after_round(n, kind, failed_before, killed_log);
}

// Ann's catalog takes a new photo; once Bob's project knows it, his
// "fetch-original" starts and one of them is killed a moment later. After
// the restart Bob asks again until the original is his, byte for byte.
void CrashSoak::fetch_round(Kind kind, std::mt19937& rng, int n) {
  Teammate& victim = kind == Kind::fetch_ann_killed ? ann_ : bob_;
  const int failed_before = failed_parts();
  const fs::path killed_log = victim.daemon->err_path();
  const std::string name = "IMG_" + std::to_string(n) + ".raw";
  const std::string bytes = testkit::random_bytes(3'000'000 + rng() % 9'000'000, rng());
  const std::string key = hash_bytes(BytesView(bytes)).hex();
  add_photo(*ann_sorel_, name, bytes);
  const Json fetch = request({{"key", Json(key + "#develop")}, {"op", Json("fetch-original")},
                              {"project", Json(shoot_)}});
  std::optional<Json> started;
  std::string last;
  testchild::wait_until(
      [&] {
        auto answer = ask(bob_, fetch);
        last = answer ? write_json(*answer) : "(no answer)";
        if (is_ok(answer)) started = answer;
        return started.has_value();
      },
      kLimit);
  if (!started) {
    ADD_FAILURE() << "round " << n << ": Bob's fetch of " << name << " did not start: " << last;
    return after_round(n, kind, failed_before, killed_log);
  }
  const std::string ready = R"("key":")" + key + R"(",)";
  // Bob's log has the fetch's event in `state`.
  auto fetch_event = [&](std::string_view state) {
    const std::string log = bob_.daemon->err();
    const std::string in_state = R"("state":")" + std::string(state) + "\"";
    for (size_t at = log.find(ready); at != std::string::npos; at = log.find(ready, at + 1)) {
      const size_t end = log.find('\n', at), begin = log.rfind('\n', at);
      const std::string line = log.substr(begin == std::string::npos ? 0 : begin, end - begin);
      if (line.find(R"("event":"original")") != std::string::npos && line.find(in_state) != std::string::npos)
        return true;
    }
    return false;
  };
  auto fetched = [&] { return fetch_event("ready"); };
  // Half the kills wait for the transfer's first progress; the others come
  // after a random pause.
  const bool aimed = rng() % 2 == 0;
  const auto delay = std::chrono::milliseconds(rng() % 300);
  if (aimed)
    testchild::wait_until([&] { return fetch_event("downloading") || fetched(); }, 5s);
  else
    std::this_thread::sleep_for(delay);
  const bool done_before = fetched();
  kill(victim);
  if (HasFatalFailure()) return;
  ++(done_before ? fetches_done_before_kill_ : fetches_cut_);
  const Steady::time_point answering = restart(victim);
  if (HasFatalFailure()) return;

  const fs::path original = bob_.home / "media" / "originals" / shoot_.substr(0, 8) / name;
  // Done when the original is there and the fetch said so: in its event, or
  // (when Bob was killed after it ended) in the answer that it is here.
  auto asked_at = Steady::now();
  bool here = false;
  const bool came = testchild::wait_until(
      [&] {
        const bool bytes_here = read_file(original).value_or("") == bytes;
        if (bytes_here && (here || fetched())) return true;
        // A fetch cut short, or one that waits for Ann to be back, is asked again.
        if (bytes_here || Steady::now() - asked_at > 2s) {
          asked_at = Steady::now();
          auto answer = ask(bob_, fetch);
          last = answer ? write_json(*answer) : "(no answer)";
          const Json* r = answer ? answer->get("result") : nullptr;
          const Json* flag = r ? r->get("already_here") : nullptr;
          here = flag && flag->is_bool() && flag->as_bool();
        }
        return false;
      },
      kLimit);
  const bool met = came && testchild::wait_until([&] { return heads_meet(shoot_) && heads_meet(project_); },
                                                  std::chrono::duration_cast<std::chrono::milliseconds>(kCatchUpWait));
  char took[48];
  std::snprintf(took, sizeof took, "%.2f s", in_seconds(Steady::now() - answering));
  const std::string when = aimed ? "at its first progress" : "after " + std::to_string(delay.count()) + " ms";
  std::printf("[soak] round %d: %s (%.1f MB) %s, %s; %s\n", n, kind_text(kind), bytes.size() / 1e6, when.c_str(),
              done_before ? "the fetch had ended" : "the fetch cut short",
              met ? (std::string("the original is Bob's and the heads met ") + took + " after it answered").c_str()
                  : "did not settle");
  std::fflush(stdout);
  if (!came) {
    ++missed_;
    ADD_FAILURE() << "round " << n << " (" << kind_text(kind) << "): " << original
                  << (fs::exists(original) ? " holds other bytes" : " never came") << "; last answer " << last;
  } else if (!met) {
    ++missed_;
    ADD_FAILURE() << "round " << n << " (" << kind_text(kind) << "): the heads did not meet";
  }
  after_round(n, kind, failed_before, killed_log);
}

void CrashSoak::round(Kind kind, std::mt19937& rng, int n) {
  if (kind == Kind::approve_ann_killed || kind == Kind::approve_bob_killed) return approve_round(kind, rng, n);
  if (kind == Kind::fetch_ann_killed || kind == Kind::fetch_bob_killed) return fetch_round(kind, rng, n);
  const bool joining = kind == Kind::join_ann_killed || kind == Kind::join_cy_killed;
  const bool ann_edits = kind != Kind::bob_edits_ann_killed;
  const bool bob_edits = kind == Kind::both_edit_ann_killed || kind == Kind::both_edit_bob_killed ||
                         kind == Kind::bob_edits_ann_killed;
  Teammate& victim = kind == Kind::ann_edits_bob_killed || kind == Kind::both_edit_bob_killed ? bob_
                     : kind == Kind::join_cy_killed                                          ? cy_
                                                                                              : ann_;
  const int failed_before = failed_parts();
  const size_t lost_before = lost_.size();
  if (joining && cy_joined_) {
    // Cy starts over without the project, as a new device of the team would.
    cy_.daemon->interrupt();
    ASSERT_EQ(cy_.daemon->wait_exit(kLimit), 0) << cy_.daemon->err();
    fs::remove_all(folder(cy_));
    restart(cy_);
    cy_joined_ = false;
  }

  std::atomic<bool> stop{false};
  std::vector<std::thread> editing;
  if (ann_edits) editing.push_back(burst(ann_edits_, stop, rng()));
  if (bob_edits) editing.push_back(burst(bob_edits_, stop, rng()));
  std::unique_ptr<Child> joiner;
  if (joining)
    joiner = spawn(cy_, {"call", "--json",
                         write_json(request({{"from", Json(ann_.device)}, {"op", Json("join")},
                                             {"project", Json(project_)}}))});
  const auto delay = std::chrono::milliseconds(rng() % 800);
  // Half the kills of Bob during Ann's edits aim at the moment his app file
  // has changed and his head has not yet: the middle of a bring-in.
  const bool aimed = kind == Kind::ann_edits_bob_killed && rng() % 2 == 0;
  const fs::path killed_log = victim.daemon->err_path();
  const bool hit = aimed ? kill_in_bring_in(bob_, 1500ms) : (std::this_thread::sleep_for(delay), false);
  if (!hit) kill(victim);
  stop = true;
  for (auto& t : editing) t.join();
  if (joiner) joiner->wait_exit(kLimit);
  Steady::time_point answering = restart(victim);
  if (HasFatalFailure()) return;

  std::vector<Teammate*> everyone{&ann_, &bob_};
  if (joining) {
    // A join cut short is asked again, as the person would; the catch-up
    // then counts from its answer, since a join is no catch-up.
    const bool had = fs::exists(folder(cy_) / "head");
    cy_joined_ = had || testchild::wait_until([&] { return join(cy_); }, kLimit);
    EXPECT_TRUE(cy_joined_) << "Cy could not join after the kill: " << last_join_answer_;
    if (cy_joined_) everyone.push_back(&cy_);
    if (!had) answering = Steady::now();
  }
  // The restarted side edits at once: its teammates must notice the restart
  // to take the edit (Cy does not edit; Ann does when Cy restarted).
  Editor& next = &victim == &bob_ ? bob_edits_ : ann_edits_;
  int value = 0;
  {
    std::lock_guard guard(next.mu);
    value = next.next++;
    next.asked.insert(value);
  }
  if (auto acked = set(next, value)) {
    std::lock_guard guard(next.mu);
    next.acked.push_back(*acked);
  } else {
    ADD_FAILURE() << next.who->name << "'s edit after the restart was not acknowledged";
  }
  auto took = catch_up(everyone, answering);
  std::string caught = "did not catch up within " + std::to_string(kCatchUpWait.count()) + " s";
  if (took) {
    catch_ups_.push_back(in_seconds(*took));
    if (*took > kCatchUpGoal) {
      ++slow_;
      ++slow_by_kind_[kind];
    }
    char text[64];
    std::snprintf(text, sizeof text, "caught up %.2f s after it answered%s", in_seconds(*took),
                  *took > kCatchUpGoal ? " (over the goal)" : "");
    caught = text;
  } else {
    ++missed_;
  }
  size_t acked = 0;
  for (Editor* e : {&ann_edits_, &bob_edits_}) {
    std::lock_guard guard(e->mu);
    acked += e->acked.size();
  }
  const std::string when = hit     ? "between its app write and its head write"
                           : aimed ? "(no bring-in met within 1.5 s)"
                                   : "after " + std::to_string(delay.count()) + " ms";
  std::printf("[soak] round %d: %s %s; %zu acknowledged so far; %s\n", n, kind_text(kind), when.c_str(), acked,
              caught.c_str());
  std::fflush(stdout);
  const size_t known = not_by_user_.size();
  for (Teammate* t : everyone) judge(*t);
  for (size_t i = known; i < not_by_user_.size(); ++i)
    std::printf("[soak] round %d: not made by a user: %s\n", n, not_by_user_[i].c_str());
  std::fflush(stdout);
  walk_stores(n);
  no_file_moved_aside(n);

  const bool slow = took && *took > kCatchUpGoal;
  if (!took || slow || lost_.size() > lost_before || not_by_user_.size() > known || failed_parts() > failed_before) {
    std::vector<fs::path> logs{killed_log};
    for (Teammate* t : {&ann_, &bob_, &cy_})
      if (t->daemon) logs.push_back(t->daemon->err_path());
    const std::string kept = keep_logs(n, logs);
    if (!took)
      ADD_FAILURE() << "round " << n << " (" << kind_text(kind) << "): " << caught << "; " << kept;
    else
      std::printf("[soak] round %d: %s", n, kept.c_str());
    std::fflush(stdout);
  }
}

TEST_F(CrashSoak, KillsDuringEditsBringInsJoinsApprovalsAndFetches) {
  const long rounds = env_number("HOLVAN_SOAK_ROUNDS", kDefaultRounds);
  const bool short_run = std::getenv("HOLVAN_SOAK_ROUNDS") == nullptr;
  const unsigned seed = static_cast<unsigned>(env_number("HOLVAN_SOAK_SEED", std::random_device{}()));
  seed_ = seed;
  std::printf("[soak] %ld rounds, seed %u\n", rounds, seed);
  std::mt19937 rng(seed);

  for (Teammate* t : {&ann_, &bob_, &cy_}) {
    sign_in(*t);
    if (HasFatalFailure()) return;
  }
  share();
  if (HasFatalFailure()) return;
  share_review();
  if (HasFatalFailure()) return;
  share_shoot();
  if (HasFatalFailure()) return;

  // Bring-ins are where a crash is hardest to get right: they come up most.
  // The order is the brief run's (each fifth of it next): under the
  // sanitizers its first half meets a bring-in, a join, an approval and a fetch.
  const std::vector<Kind> kinds{Kind::ann_edits_ann_killed, Kind::join_cy_killed,       Kind::fetch_bob_killed,
                                Kind::approve_bob_killed,   Kind::both_edit_ann_killed, Kind::ann_edits_bob_killed,
                                Kind::approve_ann_killed,   Kind::join_ann_killed,      Kind::fetch_ann_killed,
                                Kind::both_edit_bob_killed, Kind::ann_edits_bob_killed, Kind::bob_edits_ann_killed};
  const auto started = Steady::now();
  int done = 0;
  for (int n = 1; n <= rounds; ++n) {
    if (short_run && Steady::now() - started > kShortRunBudget) break;
    // The first rounds cover each kind once, so that a short run meets them all.
    const Kind kind = n <= static_cast<int>(kinds.size()) && short_run ? kinds[(n * 5) % kinds.size()]
                                                                       : kinds[rng() % kinds.size()];
    const int kills_before = kills_;
    round(kind, rng, n);
    kills_by_kind_[kind] += kills_ - kills_before;
    ++done;
    if (HasFatalFailure()) break;
  }

  std::vector<double> sorted = catch_ups_;
  std::sort(sorted.begin(), sorted.end());
  auto at = [&](double q) {
    return sorted.empty() ? 0.0 : sorted[std::min(sorted.size() - 1, static_cast<size_t>(q * sorted.size()))];
  };
  size_t acked = ann_edits_.acked.size() + bob_edits_.acked.size();
  std::printf(
      "[soak] rounds %d, acknowledged versions %zu, lost %zu, merges %d, merges not made by a user %d, other "
      "versions not made by a user %d, catch-up p50 %.2f s p95 %.2f s max %.2f s (over %.0f s: %d, none within %lld "
      "s: %d), seed %u\n",
      done, acked, lost_.size(), merges_, merges_not_by_user_, edits_not_by_user_, at(0.5), at(0.95),
      sorted.empty() ? 0.0 : sorted.back(), in_seconds(kCatchUpGoal), slow_,
      static_cast<long long>(kCatchUpWait.count()), missed_, seed);
  for (const auto& line : not_by_user_) std::printf("[soak] not made by a user: %s\n", line.c_str());
  std::printf("[soak] approvals answered before the kill %d; fetches cut short %d, ended before the kill %d; "
              "store walks %d, files moved aside %zu\n",
              approvals_answered_, fetches_cut_, fetches_done_before_kill_, walks_, moved_aside_.size());
  for (Kind k : kAllKinds) {
    // Approvals and fetches are waited for, not held to the catch-up goal.
    const bool held_to_goal = k != Kind::approve_ann_killed && k != Kind::approve_bob_killed &&
                              k != Kind::fetch_ann_killed && k != Kind::fetch_bob_killed;
    const std::string over = held_to_goal ? ", catch-ups over the goal " + std::to_string(slow_by_kind_[k]) : "";
    std::printf("[soak] kills: %-52s %d%s\n", kind_text(k), kills_by_kind_[k], over.c_str());
  }
  std::printf("[soak] kills in all %d over %d rounds; catch-ups over the %.0f s goal %d, none within %lld s %d\n",
              kills_, done, in_seconds(kCatchUpGoal), slow_, static_cast<long long>(kCatchUpWait.count()), missed_);
  std::fflush(stdout);

  std::string kept;
  for (const auto& folder : kept_) kept += "\n  " + folder;
  if (!kept.empty()) kept = "; the daemons' logs of the failed rounds are kept in:" + kept;
  EXPECT_TRUE(lost_.empty()) << kept;
  EXPECT_EQ(merges_not_by_user_, 0) << kept;
  EXPECT_EQ(edits_not_by_user_, 0) << kept;
  EXPECT_EQ(missed_, 0) << kept;
}

}  // namespace
