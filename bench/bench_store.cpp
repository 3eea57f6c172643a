// Hashing and object-store throughput, with a plain LMDB loop as the yardstick
// for flush.
#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <sys/resource.h>

#include <fstream>
#include <random>

#include "object_id.hpp"
#include "store.hpp"
#include "random_bytes.hpp"
#include "temp_dir.hpp"

using namespace holvan;

namespace {

using testkit::random_bytes;

std::vector<std::string> objects(size_t count, size_t size) {
  std::vector<std::string> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) out.push_back(random_bytes(size, i + 1));
  return out;
}

void BM_Blake3(benchmark::State& state) {
  std::string data = random_bytes(static_cast<size_t>(state.range(0)), 1);
  for (auto _ : state) benchmark::DoNotOptimize(hash_bytes(data));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Blake3)->Arg(1 << 10)->Arg(64 << 10)->Arg(64 << 20);

// One 1 GiB file, hashed the way the blob store hashes files.
void BM_HashFile1GiB(benchmark::State& state) {
  static testkit::TempDir dir;
  static std::string path = [] {
    std::string p = (dir / "one-gib.bin").string();
    std::ofstream out(p, std::ios::binary);
    std::string block = random_bytes(1 << 20, 99);
    for (int i = 0; i < 1024; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    return p;
  }();
  for (auto _ : state) benchmark::DoNotOptimize(*hash_file(path));
  state.SetBytesProcessed(int64_t(state.iterations()) << 30);
}
BENCHMARK(BM_HashFile1GiB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PutFlush(benchmark::State& state) {
  auto objs = objects(static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1)));
  for (auto _ : state) {
    state.PauseTiming();
    testkit::TempDir dir;
    auto store = std::move(*open_object_store(dir / "p.db"));
    state.ResumeTiming();
    for (const auto& o : objs) benchmark::DoNotOptimize(store->put(o));
    if (!store->flush()) state.SkipWithError("flush failed");
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0) * state.range(1));
}
BENCHMARK(BM_PutFlush)->Args({100000, 1 << 10})->Args({1000, 1 << 20})->Unit(benchmark::kMillisecond)->Iterations(3);

// The flush alone, to compare with the plain LMDB loop below.
void BM_Flush(benchmark::State& state) {
  auto objs = objects(static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1)));
  for (auto _ : state) {
    state.PauseTiming();
    testkit::TempDir dir;
    auto store = std::move(*open_object_store(dir / "p.db"));
    for (const auto& o : objs) store->put(o);
    state.ResumeTiming();
    if (!store->flush()) state.SkipWithError("flush failed");
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Flush)->Args({100000, 1 << 10})->Args({1000, 1 << 20})->Unit(benchmark::kMillisecond)->Iterations(3);

// The yardstick: the same pairs inserted by a plain loop in one transaction.
void BM_PlainLmdbInsert(benchmark::State& state) {
  auto objs = objects(static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1)));
  std::vector<ObjectId> ids;
  for (const auto& o : objs) ids.push_back(hash_bytes(o));
  for (auto _ : state) {
    state.PauseTiming();
    testkit::TempDir dir;
    MDB_env* env;
    mdb_env_create(&env);
    mdb_env_set_maxdbs(env, 4);
    mdb_env_set_mapsize(env, size_t{4} << 30);
    mdb_env_open(env, (dir / "plain.db").c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0644);
    state.ResumeTiming();
    MDB_txn* txn;
    MDB_dbi dbi;
    mdb_txn_begin(env, nullptr, 0, &txn);
    mdb_dbi_open(txn, "objects", MDB_CREATE, &dbi);
    for (size_t i = 0; i < objs.size(); ++i) {
      MDB_val k{32, ids[i].bytes.data()}, v{objs[i].size(), objs[i].data()};
      mdb_put(txn, dbi, &k, &v, 0);
    }
    mdb_txn_commit(txn);
    state.PauseTiming();
    mdb_env_close(env);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PlainLmdbInsert)->Args({100000, 1 << 10})->Args({1000, 1 << 20})->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Get(benchmark::State& state) {
  testkit::TempDir dir;
  auto store = std::move(*open_object_store(dir / "p.db"));
  auto objs = objects(static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1)));
  std::vector<ObjectId> ids;
  for (const auto& o : objs) ids.push_back(*store->put(o));
  (void)store->flush();
  for (auto _ : state)
    for (const auto& id : ids) benchmark::DoNotOptimize(store->get(id));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0) * state.range(1));
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Get)->Args({100000, 1 << 10})->Args({1000, 1 << 20})->Unit(benchmark::kMillisecond);

// An edit's worth of store work on a grown history: a few reads of stored
// objects, a few new ones and their commit, which gives the read pages back.
// "map_kb" is how much of the database file is resident in the process after
// the last edit.
void BM_EditCommit(benchmark::State& state) {
  testkit::TempDir dir;
  const std::filesystem::path db = dir / "p.db";
  auto store = std::move(*open_object_store(db));
  std::vector<ObjectId> ids;
  const auto history = objects(static_cast<size_t>(state.range(0)), 300);
  for (const auto& o : history) ids.push_back(*store->put(o));
  (void)store->flush();
  std::mt19937_64 pick(7);
  uint64_t n = 0;
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  for (auto _ : state) {
    for (int i = 0; i < 10; ++i) benchmark::DoNotOptimize(store->get(ids[pick() % ids.size()]));
    for (int i = 0; i < 5; ++i) benchmark::DoNotOptimize(store->put(random_bytes(300, (1ull << 40) + n++)));
    if (!store->flush()) state.SkipWithError("flush failed");
  }
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  state.counters["faults"] =
      benchmark::Counter(static_cast<double>(after.ru_minflt - before.ru_minflt), benchmark::Counter::kAvgIterations);
  // The resident share of the database map, from this process's smaps.
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool in_db = false;
  double kb = 0;
  while (std::getline(smaps, line)) {
    if (line.find(" r--s ") != std::string::npos || line.find(" rw-p ") != std::string::npos ||
        line.find(" r-xp ") != std::string::npos || line.find(" ---p ") != std::string::npos ||
        line.find(" r--p ") != std::string::npos || line.find(" rw-s ") != std::string::npos)
      in_db = line.size() >= db.native().size() && line.ends_with(db.native());
    else if (in_db && line.rfind("Rss:", 0) == 0)
      kb += std::strtod(line.c_str() + 4, nullptr);
  }
  state.counters["map_kb"] = kb;
  state.counters["file_kb"] = static_cast<double>(std::filesystem::file_size(db)) / 1024;
}
BENCHMARK(BM_EditCommit)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
