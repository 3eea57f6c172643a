// "approve" of Bob's branch into main on Ann's approve project, as the
// operation's locked body runs it (approve_work with the run's review
// hooks). Ann owns the project; her window is an app held in memory
// (FakeConnector) behind the run's app seam, the project bound to an app
// family so that every app call takes that seam. Cases: Bob's branch with
// 100 changed items on 10,000 items; the same at 100,000 items; 1,000
// changes at 10,000 items; and a long-lived project of 10,000 items whose
// stored ref updates number 200 or 2,000 (Ann edits main and Bob follows
// it, once per round).
//
// - Approve: each round Bob changes his items again on the last approved
//   main (untimed), then Ann approves it and follows main into her window.
// - BringInRecord: the recording that the bring-in makes of the window
//   before it changes anything, with nothing changed in the app (a bring-in
//   of the head itself stops right after it), beside one app-watcher pass
//   over the same unchanged app (watcher_pass_ms, and the ratio); its time
//   is the recording's alone, its CPU time covers both.
//
// The recording should cost what a watcher pass costs; what is left of an
// approval should cost what the changes cost, not the project's size or
// its history.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <tuple>

#include "approve/approval.hpp"
#include "approve/review_hooks.hpp"
#include "apps/create_project.hpp"
#include "node/sync_sets.hpp"
#include "apps/app_ops.hpp"
#include "apps/app_tasks.hpp"
#include "apps/bring_to_app.hpp"
#include "fake_connector.hpp"
#include "node/folder_files.hpp"
#include "node/project_folder.hpp"
#include "approval_bench_fixture.hpp"
#include "sync_bench_fixture.hpp"
#include "workflow.hpp"

using namespace holvan;
using namespace holvan::syncbench;

namespace {

struct Case {
  int items = 0;
  int changes = 0;
  int updates = 0;  // stored ref updates before the first approval: 2, and 2 more per round
};

struct Fixture {
  Runtime rt{1, 1};
  Home ann_home{1, {}};
  Home bob_home{5, {.account = "bob", .name = "Bob", .device_label = "BOB-PC"}};
  std::shared_ptr<Hub> ann, bob;
  std::shared_ptr<Project> project;
  testkit::FakeConnector app;  // Ann's window
  ReviewHooks review = run_review_hooks();
  ObjectId main;  // the last approved main
  RefAt bob_ref;
  int round = 0;
};


Item bob_item(int i, int round) { return photo_item(-1 - i - 1'000'000 * round); }

std::vector<std::pair<std::string, Item>> bob_changes(int changes, int round) {
  std::vector<std::pair<std::string, Item>> mine;
  mine.reserve(static_cast<size_t>(changes));
  for (int i = 0; i < changes; ++i) mine.emplace_back(photo_key(i), bob_item(i, round));
  return mine;
}

// One unchanged pass of the app watcher: the head there, a handle, the
// recording through the run's app seam.
void watcher_pass(Fixture& f) {
  Project& p = *f.project;
  if (p.sync.shown.get() || !read_head(p)) die(Error{"the watcher would not record"});
  ProjectHandle handle = must(project_handle(p, *f.ann));
  if (must(app_op_record_edit(p, *f.ann, handle))) die(Error{"the unchanged app was recorded"});
}

// Bob changes his items again on the last approved main and moves his branch.
void bob_works(Fixture& f, const Case& c) {
  Project& p = *f.project;
  ++f.round;
  const ObjectId v = commit(p, *f.bob, {f.main}, root_of(p, f.main), bob_changes(c.changes, f.round), "Bob's work");
  f.bob_ref = sign(p, *f.bob, branch_ref_name("bob"), v, f.bob_ref);
  must(p.store->flush());
  must(save_refs_and_members(p, {f.bob_ref.id}, {}));
}

// Ann records every item on main and her app shows them; Bob branches off
// it with the first `changes` items changed. Each round Ann changes one
// other item on main and Bob merges main into his branch with one of his
// items changed again. The table is built and the window recorded once, as
// a running daemon has them.
Fixture& fixture(const Case& c) {
  static std::map<std::tuple<int, int, int>, std::unique_ptr<Fixture>> cache;
  auto& slot = cache[{c.items, c.changes, c.updates}];
  if (slot) return *slot;
  slot = std::make_unique<Fixture>();
  Fixture& f = *slot;
  must(f.ann_home.write_device_files());
  must(f.bob_home.write_device_files());
  f.ann = must(load_projects(f.ann_home.dir.path()));
  f.bob = must(load_projects(f.bob_home.dir.path()));
  f.project = must(create_project_folder(f.ann, "P", Binding{}, {{"bob", Member{Role::editor, {}}}}, "approve"));
  Project& p = *f.project;
  // The window is read where it lies, as an app held in memory is: copying
  // it on each export would time the stand-in, not the daemon.
  f.app.read_in_place(true);
  must(set_binding(p, Binding{Binding::ImaraControl{47200, "token", std::nullopt}}));
  AppTaskParts parts;
  parts.app_form = [app = &f.app](Project&, Hub&, const ConnectorBody& body) { return body(*app); };
  install_app_tasks(*f.ann, f.rt.executor(), f.rt.blocking_pool(), std::move(parts));

  std::vector<std::pair<std::string, Item>> all;
  all.reserve(static_cast<size_t>(c.items));
  for (int i = 0; i < c.items; ++i) all.emplace_back(photo_key(i), photo_item(i));
  ObjectId main = commit(p, *f.ann, {}, TreeRoot{}, all, "Everything");
  for (auto& [key, item] : all) f.app.app().emplace(std::move(key), std::move(item));
  all.clear();

  std::vector<std::pair<std::string, Item>> mine = bob_changes(c.changes, 0);
  ObjectId branch = commit(p, *f.bob, {main}, root_of(p, main), mine, "Bob's work");
  std::vector<ObjectId> ids;
  RefAt main_ref = sign(p, *f.ann, kMainRef, main, std::nullopt);
  RefAt branch_ref = sign(p, *f.bob, branch_ref_name("bob"), branch, std::nullopt);
  ids.push_back(main_ref.id);
  ids.push_back(branch_ref.id);
  const int rounds = (c.updates - 2) / 2;
  for (int r = 1; r <= rounds; ++r) {
    const int other = c.changes + (r % (c.items - c.changes));
    const Item edited = photo_item(c.items + r);
    main = commit(p, *f.ann, {main}, root_of(p, main), {{photo_key(other), edited}}, "Ann's edit");
    f.app.app().insert_or_assign(photo_key(other), edited);
    main_ref = sign(p, *f.ann, kMainRef, main, main_ref);
    mine[static_cast<size_t>(r % c.changes)].second = bob_item(r % c.changes, -r);
    branch = commit(p, *f.bob, {branch, main}, root_of(p, main), mine, "Follow main");
    branch_ref = sign(p, *f.bob, branch_ref_name("bob"), branch, branch_ref);
    ids.push_back(main_ref.id);
    ids.push_back(branch_ref.id);
  }
  must(p.store->flush());
  must(save_refs_and_members(p, ids, {}));
  // Each approval saves its updates as a running daemon does.
  p.sync.later.with([](auto& slot) { slot = run_later_work(); });
  must(write_head(p, main));
  f.main = main;
  f.bob_ref = branch_ref;
  must(checked_refs(p));
  watcher_pass(f);
  f.app.clear_calls();
  return f;
}

Case case_of(const benchmark::State& state) {
  return Case{static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), static_cast<int>(state.range(2))};
}

void counters(benchmark::State& state, const Fixture& f) {
  state.counters["items"] = static_cast<double>(state.range(0));
  state.counters["changes"] = static_cast<double>(state.range(1));
  state.counters["updates"] = static_cast<double>(f.project->sync.ref_ids.get().size());
}

// Ann approves Bob's waiting work; her window follows the new main.
bool approve(benchmark::State& state, Fixture& f, const Case& c) {
  Project& p = *f.project;
  const ClashDecision decision(nullptr, nullptr);
  std::optional<AsyncLockGuard> work = p.work_lock.try_lock();
  if (!work) die(Error{"the work lock is held"});
  auto approved = approve_work(*f.ann, p, "bob", std::nullopt, decision, f.review, *work);
  work.reset();
  if (!approved) {
    state.SkipWithError(approved.error().long_form().c_str());
    return false;
  }
  if (approved->how != kFastForwardOutcome || approved->photos != static_cast<uint64_t>(c.changes) ||
      read_head(p) != approved->main) {
    state.SkipWithError("the window did not follow the approved main");
    return false;
  }
  f.main = approved->main;
  return true;
}

void BM_Approve(benchmark::State& state) {
  const Case c = case_of(state);
  Fixture& f = fixture(c);
  for (auto _ : state) {
    if (!approve(state, f, c)) break;
    state.PauseTiming();
    f.app.clear_calls();
    bob_works(f, c);
    state.ResumeTiming();
  }
  counters(state, f);
}

// The bring-in's recording of the unchanged window (bringing in the head
// itself records the app and then finds nothing to do), timed alone; each
// iteration also times one unchanged app-watcher pass, in turns first and
// second, so that both see the machine alike.
void BM_BringInRecord(benchmark::State& state) {
  Fixture& f = fixture(case_of(state));
  Project& p = *f.project;
  const std::optional<ObjectId> head = read_head(p);
  if (!head) die(Error{"no head"});
  using Clock = std::chrono::steady_clock;
  auto record = [&]() -> bool {
    std::optional<ObjectId> after;
    const BringInOutcome outcome =
        must(bring_in_with_retries(*f.ann, p, *head, BringInEnv{}, BringInCheck::already, after));
    return std::holds_alternative<BringInOutcome::Unchanged>(outcome.value) && after == head;
  };
  double record_s = 0, watcher_s = 0;
  bool record_first = true;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      const Clock::time_point start = Clock::now();
      if ((turn == 0) == record_first) {
        if (!record()) {
          state.SkipWithError("the bring-in of the head changed something");
          return;
        }
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        record_s += took;
        state.SetIterationTime(took);
      } else {
        watcher_pass(f);
        watcher_s += std::chrono::duration<double>(Clock::now() - start).count();
      }
    }
    record_first = !record_first;
    f.app.clear_calls();
  }
  state.counters["watcher_pass_ms"] = benchmark::Counter(watcher_s * 1000, benchmark::Counter::kAvgIterations);
  state.counters["vs_watcher_pass"] = watcher_s > 0 ? record_s / watcher_s : 0;
  counters(state, f);
}

}  // namespace

// Each approval adds a version to main and two ref updates: a bounded count
// keeps the long-lived cases at their size.
BENCHMARK(BM_Approve)->Apply(cases)->Iterations(20);
BENCHMARK(BM_Approve)->Apply(ref_update_cases)->Iterations(20);
BENCHMARK(BM_BringInRecord)->Apply(cases)->UseManualTime();

BENCHMARK_MAIN();
