// The owner's review report on an approve project: Ann owns it, Bob's branch
// waits with a number of changed items. Cases: 10,000 items with 100
// changes; the same at 100,000 items; 10,000 items with 1,000 changes; and a
// long-lived project of 10,000 items whose stored ref updates number 200 or
// 2,000 (Ann edits main and Bob follows it, once per round).
//
// Each case runs in three states:
// - Warm: the report built before, nothing changed since.
// - AfterUpdate: one more ref update stored before each report (Ann refreshes
//   main at its own version): the table is rebuilt, every verdict and checked
//   version is still at hand. This is the state after every edit.
// - FirstAfterStart: the project loaded again from its home, so every
//   version behind every ref is checked once more (the newcomer's admission
//   gives up after 25 s).
// Mine is Bob's own report of the first case, for its share.
//
// The report should cost what the waiting changes cost, not what the
// project's size or history cost.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <tuple>

#include "approve/review_report.hpp"
#include "approve/watch_records.hpp"
#include "apps/create_project.hpp"
#include "node/sync_sets.hpp"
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
  int updates = 0;  // stored ref updates: 2 without rounds, 2 more per round
};

struct Fixture {
  Home ann_home{1, {}};
  Home bob_home{5, {.account = "bob", .name = "Bob", .device_label = "BOB-PC"}};
  std::shared_ptr<Hub> ann, bob;
  std::shared_ptr<Project> project;
  ObjectId main_version;
  RefAt main_ref;
  size_t report_bytes = 0;
};


std::shared_ptr<Project> only_project(const Hub& hub) {
  auto all = registered_projects(hub);
  if (all.size() != 1) die(Error{"expected one project"});
  return all.front();
}

Item bob_item(int i, int round) { return photo_item(-1 - i - 1'000'000 * round); }

// Ann records every item on main; Bob branches off it and changes the first
// `changes` items. Each round Ann changes one other item on main and Bob
// merges main into his branch with one of his items changed again.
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

  std::vector<std::pair<std::string, Item>> all;
  all.reserve(static_cast<size_t>(c.items));
  for (int i = 0; i < c.items; ++i) all.emplace_back(photo_key(i), photo_item(i));
  ObjectId main = commit(p, *f.ann, {}, TreeRoot{}, all, "Everything");
  all.clear();

  std::vector<std::pair<std::string, Item>> mine;
  for (int i = 0; i < c.changes; ++i) mine.emplace_back(photo_key(i), bob_item(i, 0));
  ObjectId branch = commit(p, *f.bob, {main}, root_of(p, main), mine, "Bob's work");

  std::vector<ObjectId> ids;
  RefAt main_ref = sign(p, *f.ann, kMainRef, main, std::nullopt);
  RefAt branch_ref = sign(p, *f.bob, branch_ref_name("bob"), branch, std::nullopt);
  ids.push_back(main_ref.id);
  ids.push_back(branch_ref.id);
  const int rounds = (c.updates - 2) / 2;
  for (int r = 1; r <= rounds; ++r) {
    const int other = c.changes + (r % (c.items - c.changes));
    main = commit(p, *f.ann, {main}, root_of(p, main), {{photo_key(other), photo_item(c.items + r)}}, "Ann's edit");
    main_ref = sign(p, *f.ann, kMainRef, main, main_ref);
    mine[static_cast<size_t>(r % c.changes)].second = bob_item(r % c.changes, r);
    branch = commit(p, *f.bob, {branch, main}, root_of(p, main), mine, "Follow main");
    branch_ref = sign(p, *f.bob, branch_ref_name("bob"), branch, branch_ref);
    ids.push_back(main_ref.id);
    ids.push_back(branch_ref.id);
  }
  must(p.store->flush());
  must(save_refs_and_members(p, ids, {}));
  must(write_head(p, main));
  f.main_version = main;
  f.main_ref = main_ref;
  return f;
}

Case case_of(const benchmark::State& state) {
  return Case{static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), static_cast<int>(state.range(2))};
}

// The report, checked for the one pending entry it must hold.
void build_report(benchmark::State& state, Fixture& f, const Hub& who, bool owner) {
  auto report = review_report(who, *f.project);
  if (!report) {
    state.SkipWithError(report.error().long_form().c_str());
    return;
  }
  const Json* pending = report->get("pending");
  if (!pending || pending->as_array().size() != (owner ? 1u : 0u)) state.SkipWithError("unexpected pending list");
  f.report_bytes = write_json(*report).size();
}

void counters(benchmark::State& state, const Fixture& f) {
  state.counters["items"] = static_cast<double>(state.range(0));
  state.counters["changes"] = static_cast<double>(state.range(1));
  state.counters["updates"] = static_cast<double>(f.project->sync.ref_ids.get().size());
  state.counters["report_bytes"] = static_cast<double>(f.report_bytes);
}

void BM_ReviewWarm(benchmark::State& state) {
  Fixture& f = fixture(case_of(state));
  build_report(state, f, *f.ann, true);  // the memo, verdicts and checked versions settled
  for (auto _ : state) build_report(state, f, *f.ann, true);
  counters(state, f);
}

void BM_ReviewAfterUpdate(benchmark::State& state) {
  Fixture& f = fixture(case_of(state));
  build_report(state, f, *f.ann, true);
  Project& p = *f.project;
  for (auto _ : state) {
    state.PauseTiming();
    f.main_ref = sign(p, *f.ann, kMainRef, f.main_version, f.main_ref);
    must(p.store->flush());
    must(save_refs_and_members(p, {f.main_ref.id}, {}));
    state.ResumeTiming();
    build_report(state, f, *f.ann, true);
  }
  counters(state, f);
}

// What one new ref update costs the daemon that stores it, besides the
// report: saving it into the sets (refs.json among them) and the watch
// request its next push names (the versions behind the refs, each chain's end).
void BM_SaveAndWatchRequestAfterUpdate(benchmark::State& state) {
  Fixture& f = fixture(case_of(state));
  Project& p = *f.project;
  benchmark::DoNotOptimize(build_watch_request(p));
  size_t named = 0;
  for (auto _ : state) {
    state.PauseTiming();
    f.main_ref = sign(p, *f.ann, kMainRef, f.main_version, f.main_ref);
    must(p.store->flush());
    state.ResumeTiming();
    must(save_refs_and_members(p, {f.main_ref.id}, {}));
    const Json request = build_watch_request(p);
    named = request.get("have_refs")->as_array().size();
  }
  state.counters["chain_ends"] = static_cast<double>(named);
  counters(state, f);
}

// One new ref update saved as a running daemon saves it: recorded in the
// project database before the save returns, refs.json written at most once
// a second. "file_writes" counts the saves that wrote refs.json themselves.
void BM_SaveRefUpdate(benchmark::State& state) {
  Fixture& f = fixture(case_of(state));
  Project& p = *f.project;
  p.sync.later.with([](auto& slot) { slot = run_later_work(); });
  const auto file_time = [&] {
    std::error_code ec;
    return std::filesystem::last_write_time(p.folder / "refs.json", ec);
  };
  double file_writes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    f.main_ref = sign(p, *f.ann, kMainRef, f.main_version, f.main_ref);
    must(p.store->flush());
    const auto before = file_time();
    state.ResumeTiming();
    must(save_refs_and_members(p, {f.main_ref.id}, {}));
    state.PauseTiming();
    if (file_time() != before) ++file_writes;
    state.ResumeTiming();
  }
  p.sync.later.with([](auto& slot) { slot = nullptr; });
  finish_refs_file(p);
  state.counters["file_writes"] = file_writes;
  counters(state, f);
}

// Every check behind every ref runs again: the project is opened afresh.
void BM_ReviewFirstAfterStart(benchmark::State& state) {
  Fixture& f = fixture(case_of(state));
  double load_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    f.project.reset();
    f.ann.reset();  // the store closes before it opens again
    const auto start = std::chrono::steady_clock::now();
    f.ann = must(load_projects(f.ann_home.dir.path()));
    f.project = only_project(*f.ann);
    load_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    state.ResumeTiming();
    build_report(state, f, *f.ann, true);
  }
  state.counters["load_ms"] = benchmark::Counter(load_ms, benchmark::Counter::kAvgIterations);
  state.counters["newcomer_limit_ms"] = 25'000;
  counters(state, f);
}

void BM_ReviewMine(benchmark::State& state) {
  Fixture& f = fixture(case_of(state));
  build_report(state, f, *f.bob, false);
  for (auto _ : state) build_report(state, f, *f.bob, false);
  counters(state, f);
}

}  // namespace

BENCHMARK(BM_ReviewWarm)->Apply(cases);
BENCHMARK(BM_ReviewFirstAfterStart)->Apply(cases)->Iterations(2);
// Each iteration stores one more update: a bounded count keeps the long-lived
// cases at their size.
BENCHMARK(BM_ReviewAfterUpdate)->Apply(cases)->Iterations(20);
BENCHMARK(BM_ReviewAfterUpdate)->Apply(ref_update_cases)->Iterations(20);
BENCHMARK(BM_SaveAndWatchRequestAfterUpdate)->Apply(ref_update_cases)->Iterations(20);
BENCHMARK(BM_SaveRefUpdate)->Apply(ref_update_cases)->Iterations(20);
BENCHMARK(BM_ReviewMine)->Args({10'000, 100, 2})->ArgNames({"items", "changes", "updates"})->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
