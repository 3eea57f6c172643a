// The Imara connector's costs, one section per step of its work.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zstd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <random>
#include <vector>

#include "imara/packed_objects.hpp"
#include "object_id.hpp"
#include "temp_dir.hpp"

using namespace holvan;

namespace {

// --- Packing ----------------------------------------------------------------
//
// 100 MiB of 256 KiB tiles on one thread: packing beside the plain level-1
// compressor, reading back (limit and hash included) beside the plain
// decompressor and BLAKE3, and libdeflate at level 1 and the write of the
// packed copies for context.

constexpr size_t kTileBytes = 256 * 1024;        // 256 x 256 RGBA
constexpr size_t kTiles = (100u << 20) / kTileBytes;

// Pixels as a picture has them: smooth gradients per channel with a little
// noise, so they pack about as well as real ones.
Bytes image_tile(uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> slope(-0.6, 0.6), base(0, 255);
  std::uniform_int_distribution<int> noise(-2, 2);
  double dx[4], dy[4], b[4];
  for (int c = 0; c < 4; ++c) dx[c] = slope(rng), dy[c] = slope(rng), b[c] = base(rng);
  Bytes tile(kTileBytes, '\0');
  size_t at = 0;
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x)
      for (int c = 0; c < 4; ++c) {
        double v = b[c] + dx[c] * x + dy[c] * y + 12 * std::sin((x + 2 * y) / 40.0 + c);
        int px = c == 3 ? 255 : int(std::lround(v)) + noise(rng);
        tile[at++] = char(std::clamp(px, 0, 255));
      }
  return tile;
}

struct Tiles {
  std::vector<Bytes> raw, packed;
  std::vector<std::string> hashes;
  size_t raw_bytes = 0, packed_bytes = 0;
};

const Tiles& tiles() {
  static const Tiles t = [] {
    Tiles t;
    for (uint32_t i = 0; i < kTiles; ++i) {
      t.raw.push_back(image_tile(i));
      t.packed.push_back(zstd_pack(t.raw.back()));
      t.hashes.push_back(hash_hex(hash_bytes(t.raw.back())));
      t.raw_bytes += t.raw.back().size();
      t.packed_bytes += t.packed.back().size();
    }
    return t;
  }();
  return t;
}

void report(benchmark::State& state, size_t bytes_per_pass) {
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes_per_pass));
  state.counters["raw/packed"] = double(tiles().raw_bytes) / double(tiles().packed_bytes);
}

void BM_Pack(benchmark::State& state) {
  const Tiles& t = tiles();
  for (auto _ : state)
    for (const Bytes& raw : t.raw) benchmark::DoNotOptimize(zstd_pack(raw));
  report(state, t.raw_bytes);
}
BENCHMARK(BM_Pack)->Unit(benchmark::kMillisecond)->UseRealTime();

// The yardstick: the one-shot compressor into a buffer made once.
void BM_ZstdCompressLevel1(benchmark::State& state) {
  const Tiles& t = tiles();
  Bytes out(ZSTD_compressBound(kTileBytes), '\0');
  for (auto _ : state)
    for (const Bytes& raw : t.raw)
      benchmark::DoNotOptimize(ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 1));
  report(state, t.raw_bytes);
}
BENCHMARK(BM_ZstdCompressLevel1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Unpack(benchmark::State& state) {
  const Tiles& t = tiles();
  for (auto _ : state)
    for (size_t i = 0; i < t.raw.size(); ++i) {
      auto r = unpack_object(t.packed[i], t.hashes[i], t.raw[i].size());
      if (!r) state.SkipWithError(r.error().message().c_str());
      benchmark::DoNotOptimize(r);
    }
  report(state, t.raw_bytes);
}
BENCHMARK(BM_Unpack)->Unit(benchmark::kMillisecond)->UseRealTime();

// The yardstick: the one-shot decompressor into a buffer made once, then the hash.
void BM_ZstdDecompressAndBlake3(benchmark::State& state) {
  const Tiles& t = tiles();
  Bytes out(kTileBytes, '\0');
  for (auto _ : state)
    for (size_t i = 0; i < t.raw.size(); ++i) {
      size_t n = ZSTD_decompress(out.data(), out.size(), t.packed[i].data(), t.packed[i].size());
      benchmark::DoNotOptimize(hash_bytes(BytesView(out.data(), n)));
    }
  report(state, t.raw_bytes);
}
BENCHMARK(BM_ZstdDecompressAndBlake3)->Unit(benchmark::kMillisecond)->UseRealTime();

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

void BM_DeflateLevel1(benchmark::State& state) {
  const Tiles& t = tiles();
  std::unique_ptr<libdeflate_compressor, CompressorFree> c(libdeflate_alloc_compressor(1));
  Bytes out(libdeflate_deflate_compress_bound(c.get(), kTileBytes), '\0');
  size_t packed = 0;
  for (auto _ : state) {
    packed = 0;
    for (const Bytes& raw : t.raw)
      packed += libdeflate_deflate_compress(c.get(), raw.data(), raw.size(), out.data(), out.size());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.raw_bytes));
  state.counters["raw/packed"] = double(t.raw_bytes) / double(packed);
}
BENCHMARK(BM_DeflateLevel1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The packed copies written to a fresh folder (the part file and its rename
// included, no sync); the bytes counted are the packed ones.
void BM_WritePackedObjects(benchmark::State& state) {
  const Tiles& t = tiles();
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<testkit::TempDir>();
    state.ResumeTiming();
    for (size_t i = 0; i < t.raw.size(); ++i) {
      auto r = write_packed_object(dir->path(), t.hashes[i], t.packed[i], t.raw[i].size());
      if (!r) state.SkipWithError(r.error().message().c_str());
    }
    state.PauseTiming();
    dir.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.packed_bytes));
}
BENCHMARK(BM_WritePackedObjects)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
