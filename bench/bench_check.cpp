// check_version of a merge version: a project of 10,000 items, two lines that
// each change 50 items since their base (10 of them on both lines), merged
// by someone who may change no lane, so every change the merge took from the
// second parent or merged is explained by the parents or by re-running the merge.
//
// And a hostile history any member can push: many independent versions
// merged in two orders, then the two ends merged both ways, so the check of
// a merge on top has two merge bases whose own merge bases are all the
// independent versions. Checked over the virtual base and by the single
// bases alone; "objects" is the size of the history's store.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <span>

#include "check.hpp"
#include "history_sets.hpp"
#include "memory_store.hpp"
#include "merge.hpp"
#include "teammates.hpp"

using namespace holvan;

namespace {

struct Fixture {
  testkit::MemoryStore store;
  ProjectInfo info;
  ObjectId merge;
  size_t changes = 0;
};

Item photo(int i, int a, int b) {
  Json state = Json::object();
  state["a"] = a;
  state["b"] = b;
  state["name"] = "photo " + std::to_string(i);
  return Item{"sorel.develop", "develop", 1, state, {}};
}

Fixture& fixture() {
  static std::unique_ptr<Fixture> f;
  if (f) return *f;
  f = std::make_unique<Fixture>();
  testkit::Teammate ann = testkit::teammate(1, "ann", "Ann");
  testkit::Teammate vic = testkit::teammate(6, "vic", "Vic");
  f->info = testkit::make_project(f->store, ann);
  ManualClock clock(1'700'000'100'000);
  testkit::ItemChanges all;
  for (int i = 0; i < 10'000; ++i) all["photo/" + std::to_string(i)] = photo(i, 0, 0);
  ObjectId base = testkit::commit_items(f->store, f->info, {}, all, ann, clock);
  testkit::ItemChanges ours, theirs;
  for (int k = 0; k < 50; ++k) ours["photo/" + std::to_string(k * 7)] = photo(k * 7, 1, 0);
  for (int k = 0; k < 50; ++k) {
    int i = k < 10 ? k * 7 : 5000 + k * 3;
    theirs["photo/" + std::to_string(i)] = photo(i, 0, 2);
  }
  clock.advance(1);
  ObjectId o = testkit::commit_items(f->store, f->info, {base}, ours, ann, clock);
  clock.advance(1);
  ObjectId t = testkit::commit_items(f->store, f->info, {base}, theirs, ann, clock);
  auto root = [&](const ObjectId& v) { return *version_tree_root(*load_version(f->store, v)); };
  TreeMerge m = *merge_trees(f->store, root(base), root(o), root(t), FixedMergePolicy(true));
  clock.advance(1);
  f->merge = *commit_version(f->store, f->info, {o, t}, m.root, "Merged", vic.cert, vic.key, clock);
  f->changes = diff_trees(f->store, root(o), m.root)->size();
  (void)f->store.flush();
  if (!check_version(f->store, f->info, f->merge, [](std::string_view, std::string_view) { return false; }))
    std::abort();
  return *f;
}

void BM_CheckMergeVersion(benchmark::State& state) {
  Fixture& f = fixture();
  LanePolicy none = [](std::string_view, std::string_view) { return false; };
  for (auto _ : state) {
    auto r = check_version(f.store, f.info, f.merge, none);
    benchmark::DoNotOptimize(r);
  }
  state.counters["changes"] = double(f.changes);
}
BENCHMARK(BM_CheckMergeVersion)->Unit(benchmark::kMillisecond);

struct Hostile {
  testkit::MemoryStore store;
  ProjectInfo info;
  ObjectId merge;
};

// About `objects` objects: each independent version brings an item, a tree
// node or two and itself, and each of the two orders a merge version.
Hostile& hostile_history(int64_t objects) {
  static std::map<int64_t, std::unique_ptr<Hostile>> cache;
  auto& slot = cache[objects];
  if (slot) return *slot;
  slot = std::make_unique<Hostile>();
  Hostile& f = *slot;
  testkit::Teammate ann = testkit::teammate(1, "ann", "Ann");
  testkit::Teammate vic = testkit::teammate(6, "vic", "Vic");
  f.info = testkit::make_project(f.store, ann);
  ManualClock clock(1'700'000'100'000);
  auto title = [](int a, int b) {
    Json state = Json::object();
    state["a"] = a;
    state["b"] = b;
    return Item{"sorel.develop", "develop", 1, state, {}};
  };
  auto order = [](const char* which) { return Item{"sorel.develop", "develop", 1, Json(which), {}}; };
  auto root = [&](const ObjectId& v) { return *version_tree_root(*load_version(f.store, v)); };
  auto commit = [&](const std::vector<ObjectId>& parents, const TreeRoot& tree) {
    clock.advance(1);
    return *commit_version(f.store, f.info, parents, tree, "v", ann.cert, ann.key, clock);
  };
  auto edit = [&](const TreeRoot& tree, const std::string& name, const Item& item) {
    TreeEdit e{name, *store_item(f.store, item)};
    return *update_tree(f.store, tree, std::span(&e, 1));
  };
  const ObjectId start = testkit::commit_items(f.store, f.info, {}, {{"title", title(0, 0)}}, ann, clock);
  std::vector<ObjectId> independent;
  while (f.store.size() + 8 * independent.size() < static_cast<size_t>(objects))
    independent.push_back(commit({start}, edit(root(start), "x/" + std::to_string(independent.size()),
                                               order("x"))));
  auto merged_in = [&](std::vector<ObjectId> order_of, const char* which) {
    ObjectId head = order_of[0];
    TreeRoot tree = root(head);
    for (size_t i = 1; i < order_of.size(); ++i) {
      TreeEdit e{"x/" + std::to_string(std::find(independent.begin(), independent.end(), order_of[i]) -
                                       independent.begin()),
                 *store_item(f.store, order("x"))};
      tree = *update_tree(f.store, tree, std::span(&e, 1));
      head = commit({head, order_of[i]}, edit(tree, "order", order(which)));
    }
    return head;
  };
  const ObjectId forward = merged_in(independent, "forward");
  const ObjectId backward = merged_in(std::vector<ObjectId>(independent.rbegin(), independent.rend()), "backward");
  const ObjectId ann_head = commit({forward, backward}, edit(root(forward), "title", title(1, 0)));
  const ObjectId bob_head = commit({backward, forward}, edit(root(backward), "title", title(0, 1)));
  OverlayStore scratch(f.store);
  MergeBase base = *merge_base_of(f.store, scratch, ann_head, bob_head, FixedMergePolicy(true));
  scratch.keep_puts(false);  // the merge's own objects go to the store
  TreeMerge m = *merge_trees(scratch, base.root, root(ann_head), root(bob_head), FixedMergePolicy(true));
  clock.advance(1);
  f.merge = *commit_version(f.store, f.info, {ann_head, bob_head}, m.root, "Merged", vic.cert, vic.key, clock);
  (void)f.store.flush();
  LanePolicy none = [](std::string_view, std::string_view) { return false; };
  if (auto r = check_version(f.store, f.info, f.merge, none); !r) {
    std::fprintf(stderr, "%s\n", r.error().long_form().c_str());
    std::abort();
  }
  return f;
}

void BM_CheckHostileHistory(benchmark::State& state) {
  Hostile& f = hostile_history(state.range(0));
  const MergeBaseRule rule = state.range(1) ? MergeBaseRule::with_virtual : MergeBaseRule::single_only;
  LanePolicy any = [](std::string_view, std::string_view) { return true; };
  for (auto _ : state) {
    // A push is checked once: nothing of an earlier check helps.
    state.PauseTiming();
    forget_kept_history();
    state.ResumeTiming();
    auto r = check_version(f.store, f.info, f.merge, any, rule);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.counters["objects"] = double(f.store.size());
}
BENCHMARK(BM_CheckHostileHistory)
    ->ArgNames({"objects", "virtual"})
    ->ArgsProduct({{4000, 16000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
