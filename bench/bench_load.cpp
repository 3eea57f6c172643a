// Start-up load of a home folder: every project folder opened and its saved
// head read back whole (every version of its history and every item tree).
// The main case is 100 projects of 1,000 versions each; the second family
// holds 10 projects and varies the history length to show how the check
// grows with it. Each version edits one item of a project of 20 items, so
// each version has a tree of its own.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>

#include "apps/create_project.hpp"
#include "atomic_file.hpp"
#include "node/folder_files.hpp"
#include "node/project_folder.hpp"
#include "temp_dir.hpp"
#include "test_issuer.hpp"
#include "tree.hpp"

using namespace holvan;
namespace fs = std::filesystem;

namespace {

struct Home {
  testkit::TempDir dir;
};

Item note(int key, int64_t rev) {
  return Item{"toy.note", "main", 1, Json(JsonObject{{"key", key}, {"rev", rev}}), {}};
}

Home& home_of(int64_t projects, int64_t versions) {
  static std::map<std::pair<int64_t, int64_t>, std::unique_ptr<Home>> cache;
  auto& slot = cache[{projects, versions}];
  if (slot) return *slot;
  slot = std::make_unique<Home>();
  const fs::path home = slot->dir.path();
  testkit::TestIssuer issuer;
  SigningKey key = testkit::test_key(1);
  SignedClaim cert = issuer.issue(key.public_key());
  auto secret = key.secret();
  (void)write_file_atomic(home / "device.key", std::string_view(reinterpret_cast<const char*>(secret.data()), 32),
                          {.owner_only = true});
  (void)write_file_atomic(home / "cert.json", write_signed_claim_pretty(cert));
  auto hub = *load_projects(home);
  ManualClock clock(1'700'000'000'000);
  for (int64_t p = 0; p < projects; ++p) {
    auto project = *create_project_folder(hub, "bench " + std::to_string(p), Binding{}, {}, "live");
    const ObjectStore& store = *project->store;
    TreeRoot root;
    std::optional<ObjectId> head;
    for (int64_t v = 0; v < versions; ++v) {
      std::vector<TreeEdit> edits;
      if (v == 0) {
        for (int k = 0; k < 20; ++k) edits.emplace_back("note" + std::to_string(k), *store_item(store, note(k, 0)));
      } else {
        int k = static_cast<int>(v % 20);
        edits.emplace_back("note" + std::to_string(k), *store_item(store, note(k, v)));
      }
      root = *update_tree(store, root, edits);
      std::vector<ObjectId> parents;
      if (head) parents.push_back(*head);
      clock.advance(1);
      head = *commit_version(store, project->info, parents, root, "Edit in Sorel", cert, key, clock);
    }
    (void)write_head(*project, head);
  }
  return *slot;
}

void run_load(benchmark::State& state, int64_t projects, int64_t versions) {
  Home& home = home_of(projects, versions);
  for (auto _ : state) {
    auto hub = load_projects(home.dir.path());
    if (!hub || (*hub)->projects.size() != static_cast<size_t>(projects)) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(hub);
  }
  state.counters["versions"] = static_cast<double>(projects * versions);
  state.counters["per_version"] = benchmark::Counter(
      static_cast<double>(projects * versions), benchmark::Counter::kIsIterationInvariantRate |
                                                   benchmark::Counter::kInvert);
}

// 100 projects of 1,000 versions.
void BM_LoadHome(benchmark::State& state) { run_load(state, 100, 1000); }
BENCHMARK(BM_LoadHome)->Unit(benchmark::kMillisecond)->Iterations(3);

// 10 projects, history length varied.
void BM_LoadByHistoryLength(benchmark::State& state) { run_load(state, 10, state.range(0)); }
BENCHMARK(BM_LoadByHistoryLength)->Arg(250)->Arg(500)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
