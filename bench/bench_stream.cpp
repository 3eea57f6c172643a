// The object stream of an initial join: a project of 10,000 items whose 100
// versions each change 20 items, built from nothing to the tip and read into
// an empty store. Reports throughput over the uncompressed record bytes and
// the compressed size.
#include <benchmark/benchmark.h>

#include <memory>

#include "memory_store.hpp"
#include "node/object_stream_writer.hpp"
#include "teammates.hpp"

using namespace holvan;

namespace {

struct Fixture {
  testkit::MemoryStore store;
  ObjectId tip;
  ObjectStream stream;
};

Fixture& project() {
  static std::unique_ptr<Fixture> f;
  if (f) return *f;
  f = std::make_unique<Fixture>();
  testkit::Teammate ann = testkit::teammate(1, "ann", "Ann");
  ProjectInfo info = testkit::make_project(f->store, ann);
  ManualClock clock(1'700'000'100'000);
  testkit::ItemChanges all;
  for (int i = 0; i < 10'000; ++i) {
    Json state = Json::object();
    state["exposure"] = double(i % 97) / 10;
    state["name"] = "photo " + std::to_string(i);
    all["photo/" + std::to_string(i)] = Item{"sorel.develop", "develop", 1, state, {}};
  }
  f->tip = testkit::commit_items(f->store, info, {}, all, ann, clock);
  for (int v = 1; v < 100; ++v) {
    clock.advance(1000);
    testkit::ItemChanges some;
    for (int k = 0; k < 20; ++k) {
      int i = (v * 37 + k * 499) % 10'000;
      Json state = Json::object();
      state["exposure"] = double(v) / 10;
      state["name"] = "photo " + std::to_string(i);
      some["photo/" + std::to_string(i)] = Item{"sorel.develop", "develop", 1, state, {}};
    }
    f->tip = testkit::commit_items(f->store, info, {f->tip}, some, ann, clock);
  }
  (void)f->store.flush();
  f->stream = *build_object_stream(f->store, {}, {f->tip}, {});
  return *f;
}

void BM_BuildInitialJoin(benchmark::State& state) {
  Fixture& f = project();
  for (auto _ : state) {
    auto s = build_object_stream(f.store, {}, {f.tip}, {});
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(state.iterations() * int64_t(f.stream.raw));
  state.counters["raw_MB"] = double(f.stream.raw) / 1e6;
  state.counters["compressed_MB"] = double(f.stream.compressed.size()) / 1e6;
  state.counters["records"] = double(f.stream.records);
}
BENCHMARK(BM_BuildInitialJoin)->Unit(benchmark::kMillisecond);

void BM_ReadInitialJoin(benchmark::State& state) {
  Fixture& f = project();
  for (auto _ : state) {
    state.PauseTiming();
    auto into = std::make_unique<testkit::MemoryStore>();
    state.ResumeTiming();
    auto r = read_object_stream(*into, f.stream.compressed, f.stream.raw);
    if (!r) state.SkipWithError(r.error().message().c_str());
    state.PauseTiming();
    into.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * int64_t(f.stream.raw));
  state.counters["compressed_MB"] = double(f.stream.compressed.size()) / 1e6;
}
BENCHMARK(BM_ReadInitialJoin)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
