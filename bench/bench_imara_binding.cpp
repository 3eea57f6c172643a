// The Imara binding's costs against the stand-in editor (FAKE_IMARA_PATH, a
// separate process), each figure beside what it is compared with, in one run.
//
// BM_ImaraRecordUnchanged: a project bound to "imara-control" on a window of
// 10,000 layers and 10,000 tiles, recorded once so nothing changes; the
// record-edit pass beside the connector's own reading of the same window,
// taken in turns. Goal: record_over_items <= 1.25.
//
// BM_ImaraOneTile: one tile changed in a window of 3,000 layers (the largest
// such document whose push stays under the channel's 1 MiB request limit),
// both ways, in turns with the unchanged pass: a tile painted in the window
// and the pass that records it (edit_ms), a teammate's tile applied into the
// window and pushed (apply_ms; goal <= 100), and the pass after that push
// (after_apply_ms).
//
// BM_ImaraTileFetch: 100 MiB of 256 KiB picture tiles fetched from a teammate
// on loopback QUIC (two daemons in process; the teammate offered them from
// its blob store as its window's sync does), raw (HOLVAN_IMARA_RAW_TILES=1)
// and packed, in turns with one 100 MiB blob fetched by the blob fetch
// harness. Goal: raw_over_blob >= 0.7.
//
// BM_ImaraEditToWindow: two daemons in process, each with its own window and
// app watcher; 50 tiles painted one after another in Ann's window, each
// timed until Bob's window holds it (window_*), in milliseconds, with its
// parts: from the paint to Ann's "saved" (poll_*), from there to Bob's
// "sync" event (push_*: the push as BM_SyncEditLatency times it, here with
// Bob's bring-in and tile fetch) and the fetch's own time (fetch_ms_*).
// paced:1 paints a tile more than 3 s after the last one arrived (tile
// fetches are that far apart), paced:0 as soon as it arrived, so its fetch
// waits for that spacing. Goals (paced:1): window_p95 <= 1.2 x the watcher's
// 1 s period, window_p50 <= that period + 300 ms.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "apps/app_ops.hpp"
#include "apps/app_watcher.hpp"
#include "apps/create_project.hpp"
#include "apps/imara/imara_session.hpp"
#include "apps/imara/raw_tiles.hpp"
#include "apps/imara/tile_transfer.hpp"
#include "atomic_file.hpp"
#include "blob_fetch_harness.hpp"
#include "image_tile.hpp"
#include "imara/imara.hpp"
#include "imara/packed_objects.hpp"
#include "media/tiles_question.hpp"
#include "node/media_service.hpp"
#include "node/teammates.hpp"
#include "node/folder_files.hpp"
#include "node/project_folder.hpp"
#include "standin_window.hpp"
#include "sync_bench_fixture.hpp"
#include "transports/process.hpp"

using namespace holvan;
using namespace holvan::syncbench;
using namespace std::chrono_literals;

namespace {

// The stand-in editor's window with its control port, token file and test port.
struct Window : benchkit::StandinWindow {
  explicit Window(const std::string& faults = "{}") {
    start({FAKE_IMARA_PATH, "--control-port", "0", "--token-file", (dir.path() / "token").string(), "--test-port",
           "0", "--faults", faults});
  }

  Binding binding() const {
    return Binding{Binding::ImaraControl{control_port, (dir.path() / "token").string(), std::nullopt}};
  }
};

// --- The unchanged window ---------------------------------------------------

// A project bound to the window in a fresh home, as in a run: the node's
// media side is there, so the sync offers the window's tiles. Creating the
// project records the window's first state.
struct BoundProject {
  std::shared_ptr<Hub> hub;
  std::shared_ptr<Project> project;
};
Result<BoundProject> bind_window(Home& home, const Window& window) {
  HV_TRYV(home.write_device_files());
  std::shared_ptr<Hub> hub = HV_TRY(load_projects(home.dir.path()));
  hub->media.set(HV_TRY(start_media(home.dir.path())));
  std::shared_ptr<Project> project = HV_TRY(create_project_folder(hub, "P", window.binding(), {}, "live"));
  set_media_service(hub, project);
  return BoundProject{hub, project};
}


constexpr int kLayers = 10'000;

void BM_ImaraRecordUnchanged(benchmark::State& state) {
  Window window(R"({"layers":)" + std::to_string(kLayers) + R"(,"tiles_per_layer":1})");
  if (!window.failure.empty()) return state.SkipWithError(window.failure.c_str());
  Home home(1, {});
  auto bound = bind_window(home, window);
  if (!bound) return state.SkipWithError(bound.error().long_form().c_str());
  const std::shared_ptr<Hub> hub = bound->hub;
  const std::shared_ptr<Project> project = bound->project;

  auto record = [&]() -> Result<std::optional<ObjectId>> {
    ProjectHandle handle = HV_TRY(project_handle(*project, *hub));
    return binding_op_record_edit(*project, *hub, handle);
  };
  // The first pass offers every tile; after it nothing is left to do.
  for (int i = 0; i < 2; ++i) {
    auto warm = record();
    if (!warm) return state.SkipWithError(warm.error().long_form().c_str());
  }
  ImaraSession* session = project->imara_session.value.get();
  if (!session) return state.SkipWithError("no window session after recording");
  ImaraConnector& connector = *session->connector;

  std::vector<double> record_ms, items_ms;
  size_t items = 0;
  for (auto _ : state) {
    const Steady::time_point t0 = Steady::now();
    auto read = imara_items(connector);
    const Steady::time_point t1 = Steady::now();
    auto recorded = record();
    const Steady::time_point t2 = Steady::now();
    if (!read) return state.SkipWithError(read.error().long_form().c_str());
    if (!recorded) return state.SkipWithError(recorded.error().long_form().c_str());
    if (*recorded) return state.SkipWithError("the unchanged window was recorded as an edit");
    items = read->size();
    items_ms.push_back(ms_between(t0, t1));
    record_ms.push_back(ms_between(t1, t2));
    state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
  }
  auto& c = state.counters;
  c["items"] = double(items);
  c["items_ms"] = percentile(items_ms, 0.5);
  c["record_ms"] = percentile(record_ms, 0.5);
  c["record_over_items"] = c["record_ms"] / c["items_ms"];
  c["offered_tiles"] = double(tile_tables_of(*project).offered_tiles.get().size());
}
BENCHMARK(BM_ImaraRecordUnchanged)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(40);

// --- Tile fetch -------------------------------------------------------------

constexpr uint64_t kFetchBytes = 100ull << 20;
constexpr size_t kFetchTiles = kFetchBytes / benchtiles::kTileBytes;

struct PictureTiles {
  std::vector<Bytes> raw;
  std::vector<std::string> names;
};

const PictureTiles& picture_tiles() {
  static const PictureTiles t = [] {
    PictureTiles t;
    for (uint32_t i = 0; i < kFetchTiles; ++i) {
      t.raw.push_back(benchtiles::image_tile(i));
      t.names.push_back(hash_hex(hash_bytes(t.raw.back())));
    }
    return t;
  }();
  return t;
}

// The tile items of one raster layer of 20 x 20 tiles, as the connector names them.
AppItems tile_items(const PictureTiles& tiles) {
  AppItems items;
  for (size_t i = 0; i < tiles.names.size(); ++i) {
    const std::string& h = tiles.names[i];
    items.insert_or_assign(tile_key("layer/bench", "/content/raster", int64_t(i % 20), int64_t(i / 20)),
                           Item{"imara.tile.retouch", "retouch", 1, Json(JsonObject{{"hash", Json(h)}}),
                                {AssetRef{h, tiles.raw[i].size(), "tile"}}});
  }
  return items;
}

// Ann's window's tiles in her media folder, offered as her sync offers them.
Result<size_t> offer_tiles(Daemon& ann, const PictureTiles& tiles) {
  std::shared_ptr<Project> project = ann.project();
  const std::filesystem::path media_dir = imara_media_folder(*project, clone_binding(*project));
  std::filesystem::create_directories(media_dir);
  MediaService& media = **ann.hub->media.get();
  TileTables& tables = tile_tables_of(*project);
  size_t packed_copies = 0;
  for (size_t i = 0; i < tiles.names.size(); ++i) {
    const std::string& name = tiles.names[i];
    HV_TRYV(write_with_part_file(media_dir / name, tiles.raw[i]));
    std::optional<PackedTile> packed = HV_TRY(
        offer_raw_tile(name, *media.store, media_dir / name, true, packed_object_path(media_dir, name), media_dir));
    if (packed) {
      ++packed_copies;
      tables.packed_tile_names.with([&](auto& names_of) { names_of.insert_or_assign(packed->hash, name); });
      tables.packed_tiles.with([&](auto& held) { held.insert_or_assign(name, *packed); });
    }
    tables.offered_tiles.with([&](auto& offered) { offered.insert(name); });
  }
  return packed_copies;
}

struct TileRun {
  double seconds = 0;
  uint64_t tiles = 0, packed = 0, moved = 0, udp = 0;
};

// Until Bob's project is connected to Ann (a watch that starts anew drops out for a moment).
Result<> wait_connected(Pair& pair) {
  const Steady::time_point until = Steady::now() + 20s;
  while (online_teammates(*pair.bob.project()).empty()) {
    if (Steady::now() > until) return fail("Bob is not connected to Ann");
    std::this_thread::sleep_for(5ms);
  }
  return {};
}

// Bob fetches every tile into an empty media folder, as his window's sync would.
Result<TileRun> fetch_tiles(Pair& pair, const PictureTiles& tiles, int round) {
  HV_TRYV(wait_connected(pair));
  testkit::TempDir window_media;
  const std::filesystem::path run_root =
      (*pair.bob.hub->media.get())->media_dir / ("tiles-run-bench-" + std::to_string(round));
  RawTileFetch fetch;
  fetch.media_dir = window_media.path() / "imara-media";
  std::filesystem::create_directories(fetch.media_dir);
  fetch.wanted = std::set<std::string>(tiles.names.begin(), tiles.names.end());
  fetch.project = pair.bob.project();
  fetch.hub = pair.bob.hub;
  fetch.ask = [hub = fetch.hub, project = fetch.project](std::string device, std::vector<ObjectId> wanted) {
    return ask_teammates_for_tiles(hub, project, std::move(device), std::move(wanted),
                                   SystemTaskClock::instance());
  };
  // As the sync opens it: removed after the attempt, so never flushed.
  BlobStoreOptions run_options;
  run_options.durable = false;
  run_options.records_on_disk = false;
  fetch.run_store = HV_TRY(open_blob_store(run_root, std::move(run_options)));
  (void)pair.bob.events->take_tiles();
  const uint64_t udp0 = pair.ann.sent->total();
  const Steady::time_point t0 = Steady::now();
  const uint64_t got = HV_TRY(pair.rt.block_on(fetch_raw_tiles(std::move(fetch))));
  TileRun run;
  run.seconds = std::chrono::duration<double>(Steady::now() - t0).count();
  run.udp = pair.ann.sent->total() - udp0;
  run.tiles = got;
  std::error_code ec;
  std::filesystem::remove_all(run_root, ec);
  if (got != tiles.names.size())
    return fail(std::to_string(got) + " of " + std::to_string(tiles.names.size()) + " tiles fetched");
  // The event comes out before the fetch ends.
  for (const Json& e : pair.bob.events->take_tiles()) {
    if (const Json* kb = e.get("kb"); kb && kb->is_u64()) run.moved += kb->as_u64() * 1000;
    if (const Json* packed = e.get("packed"); packed && packed->is_u64()) run.packed += packed->as_u64();
  }
  return run;
}

struct RawTilesMode {
  explicit RawTilesMode(bool on) {
    if (on) ::setenv("HOLVAN_IMARA_RAW_TILES", "1", 1);
  }
  ~RawTilesMode() { ::unsetenv("HOLVAN_IMARA_RAW_TILES"); }
};

void BM_ImaraTileFetch(benchmark::State& state) {
  const PictureTiles& tiles = picture_tiles();
  testkit::TempDir nowhere;
  Pair pair;
  // Bound to a window that is not there: nothing here asks it.
  pair.binding = Binding{Binding::ImaraControl{1, (nowhere.path() / "token").string(), std::nullopt}};
  pair.media = true;
  if (!pair.make_ann_items_project(tile_items(tiles)) || !pair.copy_to_bob() || !pair.start(false))
    return state.SkipWithError(pair.failure.c_str());
  auto offered = offer_tiles(pair.ann, tiles);
  if (!offered) return state.SkipWithError(offered.error().long_form().c_str());

  blobbench::Fixture blob(kFetchBytes);
  blobbench::Pool pool(4);
  blobbench::Nodes nodes(pool, blob.store);

  std::vector<double> blob_s, raw_s, packed_s;
  TileRun raw_last, packed_last;
  int round = 0;
  for (auto _ : state) {
    Steady::time_point t0 = Steady::now();
    {
      testkit::TempDir dir;
      auto requester = open_blob_store(dir.path() / "requester");
      if (!requester) return state.SkipWithError(requester.error().long_form().c_str());
      auto got = blobbench::fetch_once(pool, nodes, blob, **requester);
      if (!got) return state.SkipWithError(got.error().joined().c_str());
      blob_s.push_back(std::chrono::duration<double>(Steady::now() - t0).count());
    }
    for (bool raw : {true, false}) {
      RawTilesMode mode(raw);
      auto run = fetch_tiles(pair, tiles, round++);
      if (!run) return state.SkipWithError(run.error().long_form().c_str());
      (raw ? raw_s : packed_s).push_back(run->seconds);
      (raw ? raw_last : packed_last) = *run;
    }
    state.SetIterationTime(blob_s.back() + raw_s.back() + packed_s.back());
  }
  const double pixels_mb = double(kFetchBytes) / 1e6;
  auto& c = state.counters;
  c["blob_MB_s"] = pixels_mb / percentile(blob_s, 0.5);
  c["raw_MB_s"] = pixels_mb / percentile(raw_s, 0.5);
  c["packed_MB_s"] = pixels_mb / percentile(packed_s, 0.5);
  c["raw_over_blob"] = c["raw_MB_s"] / c["blob_MB_s"];
  c["packed_over_blob"] = c["packed_MB_s"] / c["blob_MB_s"];
  c["raw_moved_bytes"] = double(raw_last.moved);
  c["packed_moved_bytes"] = double(packed_last.moved);
  c["packed_udp_bytes"] = double(packed_last.udp);
  c["raw_udp_bytes"] = double(raw_last.udp);
  c["packed_tiles"] = double(packed_last.packed);
  c["packed_copies_offered"] = double(*offered);
}
BENCHMARK(BM_ImaraTileFetch)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(9);

// --- An edit reaching the teammate's window ---------------------------------

constexpr int kWarmUp = 2;
constexpr int kEdits = 50;
// Tile fetches are more than 3 s apart: with `paced`, each paint waits that
// long after the last one arrived, so no edit waits for the spacing. Every
// paint also waits a random part of the watcher's period, so paints fall
// anywhere between two of Ann's passes (else they keep one phase).
constexpr auto kFetchGap = std::chrono::milliseconds(kTileAttemptGapMs + 200);

// Whether the window's document names the tile.
Result<bool> window_holds(const Window& w, const std::string& hash) {
  const Json answer = HV_TRY(w.ask(Json(JsonObject{{"op", Json("document")}})));
  const Json* doc = json_pointer(answer, "/manifest/document");
  if (!doc) return fail("the editor's document answer has no document");
  return write_json(*doc).find(hash) != std::string::npos;
}

// The layer the editor paints into, by its test port.
Result<uint64_t> painted_layer(const Window& w) {
  const Json answer = HV_TRY(w.ask(Json(JsonObject{{"op", Json("document")}})));
  const Json* layer = answer.get("current_layer");
  if (!layer || !layer->is_u64()) return fail("the editor paints no layer");
  return layer->as_u64();
}

// The largest window of such layers whose staged document stays under the
// channel's 1 MiB request limit, so that it can be pushed at all.
constexpr int kApplyLayers = 3'000;

// One tile changed in a window of kApplyLayers layers, both ways. Each round: a tile painted
// in the window and the pass that records it (edit_ms: the export and the
// recording of Ann's pass); then one tile item applied from the project, as
// a teammate's change arrives, into the window (apply_ms: the apply and the
// push), and the pass after it (after_apply_ms: the export that follows a
// push); the unchanged pass beside them (unchanged_ms).
void BM_ImaraOneTile(benchmark::State& state) {
  Window window(R"({"layers":)" + std::to_string(kApplyLayers) + R"(,"tiles_per_layer":1})");
  if (!window.failure.empty()) return state.SkipWithError(window.failure.c_str());
  Home home(1, {});
  auto bound = bind_window(home, window);
  if (!bound) return state.SkipWithError(bound.error().long_form().c_str());
  const std::shared_ptr<Hub> hub = bound->hub;
  const std::shared_ptr<Project> project = bound->project;
  // As the app watcher does: a version recorded becomes the head.
  auto record = [&]() -> Result<std::optional<ObjectId>> {
    ProjectHandle handle = HV_TRY(project_handle(*project, *hub));
    auto made = HV_TRY(binding_op_record_edit(*project, *hub, handle));
    if (made) HV_TRYV(write_head(*project, handle.head));
    return made;
  };
  for (int i = 0; i < 2; ++i)
    if (auto warm = record(); !warm) return state.SkipWithError(warm.error().long_form().c_str());
  auto layer = painted_layer(window);
  if (!layer) return state.SkipWithError(layer.error().long_form().c_str());
  ImaraSession* session = project->imara_session.value.get();
  if (!session) return state.SkipWithError("no window session after recording");
  const std::filesystem::path media_dir = session->connector->media_dir;

  std::vector<double> edit_ms, apply_ms, after_ms, unchanged_ms;
  uint64_t n = 0;
  for (auto _ : state) {
    ++n;
    const Steady::time_point t0 = Steady::now();
    auto unchanged = record();
    const Steady::time_point t1 = Steady::now();
    if (!unchanged) return state.SkipWithError(unchanged.error().long_form().c_str());
    if (*unchanged) return state.SkipWithError("the unchanged window was recorded as an edit");
    const Json paint(JsonObject{{"layer", Json(*layer)},
                                {"op", Json("paint_tile")},
                                {"seed", Json(uint64_t(9000 + n))},
                                {"tx", Json(int64_t(n % 30))},
                                {"ty", Json(int64_t(20))}});
    if (auto painted = window.ask(paint); !painted) return state.SkipWithError(painted.error().long_form().c_str());
    const Steady::time_point t2 = Steady::now();
    auto edited = record();
    const Steady::time_point t3 = Steady::now();
    if (!edited || !*edited) return state.SkipWithError("the painted tile was not recorded");
    // A teammate's repaint of the same tile, its file already fetched.
    std::optional<std::string> key;
    for (const auto& [k, item] : session->connector->items_held)
      if (item.kind.starts_with("imara.tile.") && k.ends_with("@" + std::to_string(n % 30) + "_20")) key = k;
    if (!key) return state.SkipWithError("the painted tile has no item");
    Bytes bytes(16384, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 131 + n * 7919) >> 3);
    const std::string hash = hash_hex(hash_bytes(bytes));
    if (auto wrote = write_with_part_file(media_dir / hash, bytes); !wrote)
      return state.SkipWithError(wrote.error().long_form().c_str());
    Item item = session->connector->items_held.at(*key);
    item.state = Json(JsonObject{{"hash", Json(hash)}});
    item.assets = {AssetRef{hash, bytes.size(), "tile"}};
    const Steady::time_point t4 = Steady::now();
    auto applied = app_op_apply_item(*project, *hub, *key, item);
    const Steady::time_point t5 = Steady::now();
    if (!applied) return state.SkipWithError(applied.error().long_form().c_str());
    auto after = record();
    const Steady::time_point t6 = Steady::now();
    if (!after || !*after) return state.SkipWithError("the applied tile was not recorded");
    unchanged_ms.push_back(ms_between(t0, t1));
    edit_ms.push_back(ms_between(t2, t3));
    apply_ms.push_back(ms_between(t4, t5));
    after_ms.push_back(ms_between(t5, t6));
    state.SetIterationTime(std::chrono::duration<double>((t1 - t0) + (t3 - t2) + (t6 - t4)).count());
  }
  auto& c = state.counters;
  c["unchanged_ms"] = percentile(unchanged_ms, 0.5);
  c["edit_ms"] = percentile(edit_ms, 0.5);
  c["apply_ms"] = percentile(apply_ms, 0.5);
  c["apply_p95_ms"] = percentile(apply_ms, 0.95);
  c["after_apply_ms"] = percentile(after_ms, 0.5);
}
BENCHMARK(BM_ImaraOneTile)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(15);

struct EditFigures {
  std::vector<double> window, poll, push, after_push, fetch_ms;
  uint64_t packed = 0, raw = 0;
};

Result<> run_paints(Pair& pair, const Window& a, const Window& b, bool paced, EditFigures& f) {
  const uint64_t layer = HV_TRY(painted_layer(a));
  auto ann = pair.ann.project();
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> phase(0, int(kAppWatchPeriodMs) - 1);
  for (int n = 0; n < kWarmUp + kEdits; ++n) {
    if (paced) std::this_thread::sleep_for(kFetchGap);
    std::this_thread::sleep_for(std::chrono::milliseconds(phase(rng)));
    (void)pair.bob.events->take_tiles();
    const Json paint(JsonObject{{"layer", Json(layer)},
                                {"op", Json("paint_tile")},
                                {"seed", Json(uint64_t(5000 + n))},
                                {"tx", Json(int64_t(8 + n % 40))},
                                {"ty", Json(int64_t(8 + n / 40))}});
    const Json painted = HV_TRY(a.ask(paint));
    const Steady::time_point t0 = Steady::now();
    const std::string hash = painted.get("hash")->as_string();
    const Steady::time_point until = t0 + 30s;
    for (;;) {
      if (HV_TRY(window_holds(b, hash))) break;
      if (Steady::now() > until) return fail("edit " + std::to_string(n) + " never reached Bob's window");
      std::this_thread::sleep_for(2ms);
    }
    const Steady::time_point held = Steady::now();
    // The version that carried it: Ann's head, recorded once since the paint.
    const std::optional<ObjectId> head = read_head(*ann);
    if (!head) return fail("Ann has no head");
    auto saved = pair.ann.events->wait_saved(head->short_hex(), 10s);
    auto seen = pair.bob.events->wait_head(head->hex(), 10s);
    if (!saved || !seen) return fail("no saved or sync event for edit " + std::to_string(n));
    if (n >= kWarmUp) {
      f.window.push_back(ms_between(t0, held));
      f.poll.push_back(ms_between(t0, *saved));
      f.push.push_back(ms_between(*saved, seen->at));
      f.after_push.push_back(ms_between(seen->at, held));
      for (const Json& e : pair.bob.events->take_tiles()) {
        if (const Json* ms = e.get("ms"); ms && ms->is_u64()) f.fetch_ms.push_back(double(ms->as_u64()));
        const Json* packed = e.get("packed");
        const Json* count = e.get("tiles");
        if (packed && packed->is_u64() && count && count->is_u64()) {
          f.packed += packed->as_u64();
          f.raw += count->as_u64() - packed->as_u64();
        }
      }
    }
  }
  return {};
}

void BM_ImaraEditToWindow(benchmark::State& state) {
  const bool paced = state.range(0) != 0;
  // Two windows drawn from one seed hold the same document, as after a join.
  Window a, b;
  if (!a.failure.empty() || !b.failure.empty()) return state.SkipWithError("an editor did not start");
  Pair pair;
  pair.binding = a.binding();
  pair.bob_binding = b.binding();
  pair.media = true;
  pair.app_tasks = true;
  if (!pair.make_ann_app_project() || !pair.copy_to_bob() || !pair.start(false))
    return state.SkipWithError(pair.failure.c_str());
  EditFigures f;
  for (auto _ : state) {
    auto done = run_paints(pair, a, b, paced, f);
    if (!done) return state.SkipWithError(done.error().long_form().c_str());
  }
  auto& c = state.counters;
  c["edits"] = double(f.window.size());
  c["window_p50"] = percentile(f.window, 0.50);
  c["window_p95"] = percentile(f.window, 0.95);
  c["window_max"] = percentile(f.window, 1.0);
  c["poll_p50"] = percentile(f.poll, 0.50);
  c["poll_p95"] = percentile(f.poll, 0.95);
  c["push_p50"] = percentile(f.push, 0.50);
  c["push_p95"] = percentile(f.push, 0.95);
  c["after_push_p95"] = percentile(f.after_push, 0.95);
  c["fetch_ms_p50"] = percentile(f.fetch_ms, 0.50);
  c["fetch_ms_p95"] = percentile(f.fetch_ms, 0.95);
  c["tiles_packed"] = double(f.packed);
  c["tiles_raw"] = double(f.raw);
  c["window_p95_over_period"] = c["window_p95"] / double(kAppWatchPeriodMs);
}
BENCHMARK(BM_ImaraEditToWindow)
    ->ArgNames({"paced"})
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
