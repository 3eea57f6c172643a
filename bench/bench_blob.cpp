// Adding a 1 GiB file to the blob store (hash and outboard on every core), next
// to hashing the same file on one thread; bench/compare_b3sum_blob.sh puts
// `b3sum` with all its threads beside these figures. Also the verified
// response: encoding from the store and decoding it.
#include <benchmark/benchmark.h>

#include <fstream>
#include <random>

#include "blobs/blob_store.hpp"
#include "blobs/blob_verify.hpp"
#include "object_id.hpp"
#include "random_bytes.hpp"
#include "temp_dir.hpp"

using namespace holvan;

namespace {

using testkit::random_bytes;

// The file to add: HOLVAN_BENCH_FILE when set (the comparison script passes
// the file it gives b3sum), else 1 GiB of random bytes made once.
const std::string& big_file() {
  static testkit::TempDir dir;
  static std::string path = [] {
    if (const char* p = std::getenv("HOLVAN_BENCH_FILE")) return std::string(p);
    std::string p = (dir / "one-gib.bin").string();
    std::ofstream out(p, std::ios::binary);
    std::string block = random_bytes(1 << 20, 99);
    for (int i = 0; i < 1024; ++i) {
      block[0] = char(i);
      out.write(block.data(), std::streamsize(block.size()));
    }
    return p;
  }();
  return path;
}

int64_t file_size(const std::string& p) { return int64_t(std::filesystem::file_size(p)); }

// Hash and outboard, every core; the store refers to the file in place.
void BM_AddFileReference(benchmark::State& state) {
  const std::string& path = big_file();
  for (auto _ : state) {
    state.PauseTiming();
    testkit::TempDir dir;
    auto store = *open_blob_store(dir / "store");
    state.ResumeTiming();
    auto added = store->add_file(path, AddMode::reference);
    if (!added) state.SkipWithError(added.error().message().c_str());
    benchmark::DoNotOptimize(added);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * file_size(path));
}
BENCHMARK(BM_AddFileReference)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The same with the bytes copied into the store as they are hashed.
void BM_AddFileCopy(benchmark::State& state) {
  const std::string& path = big_file();
  for (auto _ : state) {
    state.PauseTiming();
    testkit::TempDir dir;
    auto store = *open_blob_store(dir / "store");
    state.ResumeTiming();
    auto added = store->add_file(path, AddMode::copy);
    if (!added) state.SkipWithError(added.error().message().c_str());
    benchmark::DoNotOptimize(added);
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * file_size(path));
}
BENCHMARK(BM_AddFileCopy)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The yardstick on one thread: the plain incremental hash of the file.
void BM_HashFileOneThread(benchmark::State& state) {
  const std::string& path = big_file();
  for (auto _ : state) benchmark::DoNotOptimize(*hash_file(path));
  state.SetBytesProcessed(int64_t(state.iterations()) * file_size(path));
}
BENCHMARK(BM_HashFileOneThread)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Encoding the whole of a 64 MiB stored blob (read, check against the outboard, frame).
void BM_EncodeFromStore(benchmark::State& state) {
  testkit::TempDir dir;
  auto store = *open_blob_store(dir / "store");
  std::string data = random_bytes(64 << 20, 5);
  auto h = store->add_bytes(data)->hash;
  for (auto _ : state) {
    auto src = *store->open_source(h);
    RangeEncoder enc(*src, GroupRanges::all(blob_group_count(data.size())));
    Bytes out;
    while (*enc.next(out)) {
      if (out.size() > (1 << 20)) out.clear();
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_EncodeFromStore)->Unit(benchmark::kMillisecond);

// Decoding and checking a whole 64 MiB response, fed in 64 KiB pieces.
void BM_DecodeResponse(benchmark::State& state) {
  std::string data = random_bytes(64 << 20, 6);
  MemoryBlobSource src(make_outboard(data), data);
  GroupRanges all = GroupRanges::all(blob_group_count(data.size()));
  Bytes stream = *encode_ranges(src, all);
  for (auto _ : state) {
    RangeDecoder dec(src.root(), data.size(), all);
    for (size_t at = 0; at < stream.size(); at += 64 << 10)
      benchmark::DoNotOptimize(dec.feed(BytesView(stream).substr(at, 64 << 10), {}));
    if (!dec.done()) state.SkipWithError("not done");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_DecodeResponse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
