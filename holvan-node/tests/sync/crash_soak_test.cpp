// Teammates' daemons killed at random moments: while one edits, while the
// other brings the edits in (half of those kills aimed at the moment its
// app file has changed and its head has not), while a third device joins.
// After each restart the restarted side edits once and the test waits for
// every head to meet (the catch-up: from the restarted daemon answering, or
// from the answer to Cy's join when he had to ask again, to equal heads, so a
// teammate that misses the restart shows), then judges the whole history:
// no version a "set" acknowledged may be missing, and no version may be
// signed that no person asked for.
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
// The default run is brief and holds every catch-up to the bounded wait
// only: how fast a catch-up is depends on the machine's load, so it reports
// the goal's misses. HOLVAN_SOAK_ROUNDS sets a length (`make soak` runs it
// long), and such a run also holds every catch-up to the goal.
// HOLVAN_SOAK_SEED repeats a run. A failed or slow round keeps the daemons'
// logs (HOLVAN_SOAK_LOGS names the folder; by default one in the system's
// temporary folder).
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

#include "atomic_file.hpp"
#include "daemon_test.hpp"
#include "node/project_folder.hpp"
#include "project.hpp"
#include "store.hpp"
#include "tree.hpp"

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
// Each kind of round once (twice a bring-in) in the brief run.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kDefaultRounds = 4;
#else
constexpr int kDefaultRounds = 8;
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
};

enum class Kind { ann_edits_ann_killed, ann_edits_bob_killed, both_edit_ann_killed, both_edit_bob_killed,
                  bob_edits_ann_killed, join_ann_killed, join_cy_killed };

const char* kind_text(Kind k) {
  switch (k) {
    case Kind::ann_edits_ann_killed: return "Ann edits, Ann killed";
    case Kind::ann_edits_bob_killed: return "Ann edits, Bob killed during the bring-in";
    case Kind::both_edit_ann_killed: return "both edit, Ann killed";
    case Kind::both_edit_bob_killed: return "both edit, Bob killed";
    case Kind::bob_edits_ann_killed: return "Bob edits, Ann killed during the bring-in";
    case Kind::join_ann_killed: return "Cy joins while Ann edits, Ann killed";
    case Kind::join_cy_killed: return "Cy joins while Ann edits, Cy killed";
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
    for (Teammate* t : {&ann_, &bob_, &cy_}) place(*t);
  }

  std::unique_ptr<Child> spawn(Teammate& t, std::vector<std::string> args) {
    std::lock_guard guard(spawn_mu_);
    return holvand(t, std::move(args));
  }

  fs::path folder(const Teammate& t) const { return project_folder(t, project_); }
  std::optional<ObjectId> head(const Teammate& t) const {
    auto text = read_file(folder(t) / "head");
    if (!text) return std::nullopt;
    auto id = parse_object_id(std::string_view(*text).substr(0, text->find_first_of("\r\n")));
    return id ? std::optional<ObjectId>(*id) : std::nullopt;
  }

  // One "set" through the API: the version it acknowledged, if it answered ok.
  std::optional<std::string> set(Editor& e, int value) {
    Json request(JsonObject{{"field", Json("size")}, {"key", Json(e.item)}, {"op", Json("set")},
                            {"project", Json(project_)}, {"value", Json(value)}});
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
  std::unique_ptr<ObjectStore> store_of(const Teammate& t) {
    for (int tries = 0; tries < 20; ++tries) {
      auto store = open_object_store(folder(t) / kProjectDatabaseFile);
      if (store) return std::move(*store);
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "cannot open " << t.name << "'s store";
    return nullptr;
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

  void round(Kind kind, std::mt19937& rng, int n);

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

void CrashSoak::round(Kind kind, std::mt19937& rng, int n) {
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
    if (*took > kCatchUpGoal) ++slow_;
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

TEST_F(CrashSoak, KillsDuringEditsBringInsAndJoins) {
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

  // Bring-ins are where a crash is hardest to get right: they come up most.
  const std::vector<Kind> kinds{Kind::ann_edits_ann_killed, Kind::ann_edits_bob_killed, Kind::ann_edits_bob_killed,
                                Kind::both_edit_ann_killed, Kind::both_edit_bob_killed, Kind::bob_edits_ann_killed,
                                Kind::join_ann_killed,      Kind::join_cy_killed};
  const auto started = Steady::now();
  int done = 0;
  for (int n = 1; n <= rounds; ++n) {
    if (short_run && Steady::now() - started > kShortRunBudget) break;
    // The first rounds cover each kind once, so that a short run meets them all.
    const Kind kind = n <= static_cast<int>(kinds.size()) && short_run ? kinds[(n * 5) % kinds.size()]
                                                                       : kinds[rng() % kinds.size()];
    round(kind, rng, n);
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
  std::fflush(stdout);

  std::string kept;
  for (const auto& folder : kept_) kept += "\n  " + folder;
  if (!kept.empty()) kept = "; the daemons' logs of the failed rounds are kept in:" + kept;
  EXPECT_TRUE(lost_.empty()) << kept;
  EXPECT_EQ(merges_not_by_user_, 0) << kept;
  EXPECT_EQ(edits_not_by_user_, 0) << kept;
  if (!short_run) {
    EXPECT_EQ(slow_, 0) << "catch-ups over " << in_seconds(kCatchUpGoal) << " s" << kept;
  }
  EXPECT_EQ(missed_, 0) << kept;
}

}  // namespace
