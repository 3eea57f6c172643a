// One bring-in merge against history length: two heads on top of 100 or
// 10,000 versions: two short branches of a straight history (one merge
// base); the heads of two members who keep editing their own field and
// merging each other (several merge bases, each made of crossing merges); or
// one member who makes nearly every version and merges each of the other's
// few, as after the other's disk was full for minutes (one base, far below
// the busy member's head by count, level with it by time). The generations are learnt before timing, as a running daemon has
// them; the goal is a merge that costs the same (within 2x) on either
// history. "gets" counts the objects loaded per merge.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>

#include "bring_in.hpp"
#include "fake_connector.hpp"
#include "memory_store.hpp"
#include "project.hpp"
#include "teammates.hpp"

using namespace holvan;

namespace {

struct Fixture {
  testkit::MemoryStore store;
  ManualClock clock{1'700'000'000'000};
  testkit::Teammate ann = testkit::teammate(1, "ann", "Ann");
  testkit::Teammate bob = testkit::teammate(2, "bob", "Bob");
  ProjectInfo info = testkit::make_project(store, ann, {{"bob", Member{Role::editor, {}}}});
  ObjectId ours, theirs;
  size_t versions = 0;

  ObjectId commit(const std::vector<ObjectId>& parents, int a, int b, const testkit::Teammate& who) {
    clock.advance(1);
    ++versions;
    Json state = Json::object();
    state["a0"] = a;
    state["b0"] = b;
    return testkit::commit_items(store, info, parents, {{"title", testkit::fake_item(std::move(state))}}, who, clock);
  }
};

enum Shape : int64_t { kStraight = 0, kCrossing = 1, kLopsided = 2 };

Fixture& history_of(int64_t size, int64_t shape) {
  static std::map<std::pair<int64_t, int64_t>, std::unique_ptr<Fixture>> cache;
  auto& slot = cache[{size, shape}];
  if (slot) return *slot;
  slot = std::make_unique<Fixture>();
  Fixture& f = *slot;
  int a = 0, b = 0;
  ObjectId start = f.commit({}, a, b, f.ann);
  if (shape == kStraight) {
    ObjectId tip = start;
    while (f.versions < static_cast<size_t>(size) - 3) tip = f.commit({tip}, ++a, b, f.ann);
    f.ours = f.commit({f.commit({tip}, a + 1, b, f.ann)}, a + 2, b, f.ann);
    f.theirs = f.commit({tip}, a, b + 1, f.bob);
  } else if (shape == kLopsided) {
    ObjectId ann = start, bob = start;
    while (f.versions < static_cast<size_t>(size) - 2) {
      if (f.versions % 100 == 50) {
        bob = f.commit({bob}, 0, ++b, f.bob);  // the other never sees the busy one's edits
        ann = f.commit({ann, bob}, a, b, f.ann);
      } else {
        ann = f.commit({ann}, ++a, b, f.ann);
      }
    }
    f.ours = f.commit({ann}, a + 1, b, f.ann);
    f.theirs = f.commit({bob}, 0, b + 1, f.bob);
  } else {
    // Each round both edit their own field, then each merges the other's edit.
    ObjectId ann = start, bob = start;
    while (f.versions < static_cast<size_t>(size) - 2) {
      const ObjectId ann_edit = f.commit({ann}, ++a, b, f.ann);
      const ObjectId bob_edit = f.commit({bob}, a - 1, ++b, f.bob);
      ann = f.commit({ann_edit, bob_edit}, a, b, f.ann);
      bob = f.commit({bob_edit, ann_edit}, a, b, f.bob);
    }
    f.ours = f.commit({ann}, a + 1, b, f.ann);
    f.theirs = f.commit({bob}, a, b + 1, f.bob);
  }
  (void)f.store.flush();
  (void)version_generation(f.store, f.ours);
  (void)version_generation(f.store, f.theirs);
  return f;
}

void BM_BringInMerge(benchmark::State& state) {
  Fixture& f = history_of(state.range(0), state.range(1));
  const TreeItems ours_items = *read_tree(f.store, *version_tree_root(*load_version(f.store, f.ours)));
  ItemMap shown;
  for (const auto& [name, id] : ours_items) shown[name] = *load_item(f.store, id);
  testkit::FakeConnector app;
  ProjectHandle handle{f.info, f.ann.cert, f.store, f.ann.key, f.ours, f.clock};
  size_t bases = (*merge_bases(f.store, f.ours, f.theirs)).size();
  f.store.reset_counters();
  for (auto _ : state) {
    state.PauseTiming();
    handle.head = f.ours;
    app.app() = shown;
    f.clock.advance(1);
    state.ResumeTiming();
    auto r = bring_in_changes(handle, app, f.theirs);
    if (!r || !std::holds_alternative<BringInOutcome::Merged>(r->value)) {
      state.SkipWithError("no merge");
      break;
    }
    const auto& merged = std::get<BringInOutcome::Merged>(r->value);
    if (!merged.clashes.empty()) state.SkipWithError("the merge clashed");
  }
  state.counters["gets"] =
      benchmark::Counter(static_cast<double>(f.store.gets()), benchmark::Counter::kAvgIterations);
  state.counters["versions"] = static_cast<double>(f.versions);
  state.counters["bases"] = static_cast<double>(bases);
}

}  // namespace

BENCHMARK(BM_BringInMerge)
    ->ArgNames({"versions", "shape"})
    ->ArgsProduct({{100, 10000}, {kStraight, kCrossing, kLopsided}})
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
