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

#include "imara/imara.hpp"
#include "imara/packed_objects.hpp"
#include "image_tile.hpp"
#include "imara_transport_bench.hpp"
#include "atomic_file.hpp"
#include "transports/process.hpp"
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

using benchtiles::image_tile;
using benchtiles::kTileBytes;  // 256 x 256 RGBA
constexpr size_t kTiles = (100u << 20) / kTileBytes;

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

// --- Export -----------------------------------------------------------------
//
// A document of 10,000 layers and 10,000 tiles in the stand-in editor, a
// separate process on its control port (FAKE_IMARA_PATH). The unchanged
// export, in this thread's CPU time (the editor's is not counted; goal under
// 100 ms), beside its steps alone: the request with its answer read and
// parsed, parsing alone, the naming walk, and the look at every object file.
// The first export (every object fetched) in MB/s of packed bytes received.

constexpr int kLayers = 10'000;

struct EditorWorld {
  testkit::TempDir dir;
  ChildProcess editor;
  std::unique_ptr<ImaraConnector> c;
  std::string export_text;  // the editor's answer as JSON text, for the parser alone
  Json manifest;

  EditorWorld() {
    const std::string faults = R"({"layers":)" + std::to_string(kLayers) + R"(,"tiles_per_layer":1})";
    auto started = ChildProcess::start({FAKE_IMARA_PATH, "--control-port", "0", "--token-file",
                                        (dir.path() / "token").string(), "--faults", faults},
                                       StdioChoice{Stdio::null, Stdio::pipe, Stdio::null});
    if (!started) std::abort();
    editor = std::move(*started);
    LineReader out(editor.stdout_fd());
    auto line = out.read_line(ReadLimits{std::chrono::milliseconds(60'000), 64});
    if (!line || line->status != LineReader::Status::line) std::abort();
    const uint16_t port = uint16_t(std::stoul(std::string(line->line)));
    auto token = read_file(dir.path() / "token");
    ImaraConnectorEnv env;
    env.log = [](std::string_view) {};
    auto connected = imara_connect(port, *token, dir.path() / "media", env);
    if (!connected) std::abort();
    c = std::move(*connected);
    const Json answer = *imara_command(*c, "holvan.export", Json::object());
    export_text = write_json(answer);
    manifest = *answer.get("manifest");
    if (!imara_export(*c)) std::abort();
  }
};

EditorWorld& editor_world() {
  static EditorWorld w;
  return w;
}

void BM_ExportUnchanged(benchmark::State& state) {
  EditorWorld& w = editor_world();
  for (auto _ : state)
    if (!imara_export(*w.c)) state.SkipWithError("export failed");
  state.counters["items"] = double(w.c->items_held.size());
}
BENCHMARK(BM_ExportUnchanged)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ExportStepRequest(benchmark::State& state) {
  EditorWorld& w = editor_world();
  for (auto _ : state) benchmark::DoNotOptimize(imara_command(*w.c, "holvan.export", Json::object()));
  state.counters["answer_bytes"] = double(w.export_text.size());
}
BENCHMARK(BM_ExportStepRequest)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ExportStepParse(benchmark::State& state) {
  EditorWorld& w = editor_world();
  for (auto _ : state) benchmark::DoNotOptimize(parse_json(w.export_text));
}
BENCHMARK(BM_ExportStepParse)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ExportStepWalk(benchmark::State& state) {
  EditorWorld& w = editor_world();
  for (auto _ : state) benchmark::DoNotOptimize(imara_name_items(*w.c, w.manifest));
}
BENCHMARK(BM_ExportStepWalk)->Unit(benchmark::kMillisecond)->Iterations(20);

// One look at every asset's file, as the export takes its sizes.
void BM_ExportStepFileChecks(benchmark::State& state) {
  EditorWorld& w = editor_world();
  const std::vector<std::string> all = asset_hashes(w.c->items_held);
  const std::set<std::string> hashes(all.begin(), all.end());
  for (auto _ : state) {
    const MediaFolder media(w.c->media_dir);
    for (const std::string& h : hashes) benchmark::DoNotOptimize(media.length(h));
  }
  state.counters["files"] = double(hashes.size());
}
BENCHMARK(BM_ExportStepFileChecks)->Unit(benchmark::kMillisecond)->Iterations(20);

// Every object fetched into an empty media folder, in real time (the editor's work included).
void BM_ExportFirst(benchmark::State& state) {
  EditorWorld& w = editor_world();
  uint64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(w.c->media_dir);
    std::filesystem::create_directories(w.c->media_dir);
    const uint64_t before = w.c->bytes_received;
    state.ResumeTiming();
    if (!imara_export(*w.c)) state.SkipWithError("export failed");
    bytes += w.c->bytes_received - before;
  }
  state.SetBytesProcessed(int64_t(bytes));
  uint64_t raw = 0;
  for (const auto& [key, item] : w.c->items_held)
    for (const AssetRef& a : item.assets) raw += a.size;
  state.counters["raw_MB/s"] =
      benchmark::Counter(double(raw) * double(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ExportFirst)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
