// The Cadra binding against the stand-in editor (FAKE_CADRA_PATH, a separate
// process, its window's state written beforehand through FAKE_CADRA_STATE),
// each figure beside what it is compared with, in one run.
//
// BM_CadraRecordUnchanged: a project bound to "cadra-control" on a window of
// 10,000 items (sequences of tracks and of clips with edit, grade and sound
// parts, a quarter of the clip edits naming footage on this computer),
// linked and recorded by creating the project; the record-edit pass through
// the window session, in turns with the recording over the bare connector
// on the same window, each as this thread's CPU time (the editor's own work
// is another process's). Goals: record_ms < 50; record_over_bare <= 1.3.
// head_loads: how many times the head's items were loaded (once per head).
//
// BM_CadraRecordSplit: the pass's parts, calling what the session calls, in
// its order, on the same session: load_cadra_media, the id-block request,
// the items request with its answer parsed, the media listing, the whole
// export (building the items on top), the adapter's read as the recording
// makes it, its answer kept in the adapter (on top: the head's items from
// the project's cache and the footage check) and the recording (its compare
// on top); rest_ms is what the pass spends beyond them.
// head_cold_ms: loading the head's items afresh, which the project's cache
// saves on every pass but the first of a head.
//
// BM_CadraFirstExport: a window listing 20 footage files of 50 MB here; the
// export with an empty hash cache, in MB/s of footage, in turns with
// `b3sum` (all its threads) over the same files (both from the page cache).
// Goal: export_over_b3sum >= 0.8. The second export, and the first one after
// a reconnect (a new session, so a new connector with the project's hash
// cache), must read no file: second_reads, reconnect_reads.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "apps/app_ops.hpp"
#include "apps/app_steps.hpp"
#include "apps/cadra/cadra_adapter.hpp"
#include "apps/cadra/cadra_blocks.hpp"
#include "apps/cadra/cadra_window.hpp"
#include "atomic_file.hpp"
#include "bench_pool.hpp"
#include "cadra_world.hpp"
#include "blobs/blob_store.hpp"
#include "cadra/cadra.hpp"
#include "node/folder_files.hpp"
#include "node/project_folder.hpp"
#include "repo.hpp"
#include "standin_window.hpp"
#include "sync_bench_fixture.hpp"
#include "transports/process.hpp"

using namespace holvan;
using namespace holvan::syncbench;
using namespace holvan::cadrabench;
using benchkit::thread_cpu_seconds;

namespace {

constexpr Timeline kTimeline{10, 2, 332, 4};  // 10 x (2 x 2 + 332 x 3) = 10,000 items
constexpr Footage kSmallFootage{40, 64 << 10};

CadraWorld& timeline_world() {
  static CadraWorld w(kSmallFootage, kTimeline);
  return w;
}

// --- The unchanged pass --------------------------------------------------------

void BM_CadraRecordUnchanged(benchmark::State& state) {
  CadraWorld& w = timeline_world();
  if (!w.failure.empty()) return state.SkipWithError(w.failure.c_str());
  AppStateCache bare_cache;
  // Warm: the frame's caches after a pass, the bare connector's after its own.
  for (int i = 0; i < 2; ++i) {
    auto framed = w.record();
    if (!framed) return state.SkipWithError(framed.error().long_form().c_str());
    auto bare = w.record_bare(bare_cache);
    if (!bare) return state.SkipWithError(bare.error().long_form().c_str());
  }
  // A window in waiting mode would be answered from the head: the pass must read the linked window.
  const CadraLink* link = w.project->cadra_link.value.get();
  if (!link || !link->block || link->needs_link) return state.SkipWithError("the window is not linked");
  std::set<const ItemMap*> head_loads;
  std::vector<double> record_ms, bare_ms, record_wall_ms;
  for (auto _ : state) {
    const Steady::time_point w0 = Steady::now();
    const double c0 = thread_cpu_seconds();
    auto framed = w.record();
    const double c1 = thread_cpu_seconds();
    const Steady::time_point w1 = Steady::now();
    auto bare = w.record_bare(bare_cache);
    const double c2 = thread_cpu_seconds();
    if (!framed) return state.SkipWithError(framed.error().long_form().c_str());
    if (!bare) return state.SkipWithError(bare.error().long_form().c_str());
    if (*framed || *bare) return state.SkipWithError("the unchanged window was recorded as an edit");
    const CadraHeadItems& cached = w.keep().head_items;
    if (cached.head != read_head(*w.project)) return state.SkipWithError("the head items cache is not the head's");
    head_loads.insert(cached.items.get());
    record_ms.push_back(ms(c1 - c0));
    bare_ms.push_back(ms(c2 - c1));
    record_wall_ms.push_back(ms_between(w0, w1));
    state.SetIterationTime(c1 - c0);
  }
  auto& c = state.counters;
  c["items"] = double(w.keep().head_items.items ? w.keep().head_items.items->size() : 0);
  link = w.project->cadra_link.value.get();
  c["footage_known"] = double(link ? link->connector.window_media.size() : 0);
  c["record_ms"] = percentile(record_ms, 0.5);
  c["record_p95_ms"] = percentile(record_ms, 0.95);
  c["record_wall_ms"] = percentile(record_wall_ms, 0.5);
  c["bare_ms"] = percentile(bare_ms, 0.5);
  c["record_over_bare"] = c["record_ms"] / c["bare_ms"];
  c["head_loads"] = double(head_loads.size());
}
BENCHMARK(BM_CadraRecordUnchanged)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(40);

// Times `f` in this thread's CPU time into `into`, in ms. What it makes it
// also drops, as the pass drops each part's result before the next.
template <typename F>
Result<> timed(std::vector<double>& into, F&& f) {
  const double c0 = thread_cpu_seconds();
  Result<> done = f();
  into.push_back(ms(thread_cpu_seconds() - c0));
  return done;
}

// One round of the parts on the held session, in the order the pass calls them.
Result<> run_parts(CadraWorld& w, std::map<std::string, std::vector<double>>& t) {
  std::lock_guard lock(w.project->cadra_link.mu);
  CadraLink* link = w.project->cadra_link.value.get();
  if (!link) return fail("no window session is held");
  CadraConnector& connector = link->connector;
  Project& project = *w.project;
  HV_TRYV(timed(t["load_media"], [&]() -> Result<> {
    load_cadra_media(project, connector);
    return {};
  }));
  HV_TRYV(timed(t["id_block"], [&]() -> Result<> {
    HV_TRYV(window_id_block(connector));
    return {};
  }));
  const std::optional<ObjectId> head = read_head(project);
  {
    std::optional<Json> answer;
    HV_TRYV(timed(t["request"], [&]() -> Result<> {
      answer = HV_TRY(cadra_window_call(connector, "holvan.items", Json::object()));
      return {};
    }));
    HV_TRYV(timed(t["media_list"], [&]() -> Result<> {
      HV_TRYV(cadra_list_media(connector, *answer));
      return {};
    }));
  }
  HV_TRYV(timed(t["export"], [&]() -> Result<> {
    HV_TRYV(cadra_export_items(connector));
    return {};
  }));
  // Each adapter as the session makes one: for this call, over the project's head items cache.
  auto adapter = [&] {
    return std::make_unique<CadraAdapter>(*project.store, connector, link->parked, head, false, link->block,
                                          &cadra_keep(project).head_items);
  };
  HV_TRYV(timed(t["adapter_items"], [&]() -> Result<> {
    auto a = adapter();
    HV_TRYV(a->read_held_items());
    return {};
  }));
  ProjectHandle handle = HV_TRY(project_handle(project, *w.hub));
  handle.app_cache = &project.app_cache;
  HV_TRYV(timed(t["commit"], [&]() -> Result<> {
    auto a = adapter();
    if (HV_TRY(commit_app_state(handle, *a, "split"))) return fail("the unchanged window was recorded as an edit");
    return {};
  }));
  // Once per head: the head's items read from the store, no cache.
  ParkedItems none;
  return timed(t["head_cold"], [&]() -> Result<> {
    CadraAdapter cold(*project.store, connector, none, head, true, link->block);
    HV_TRYV(cold.items());
    return {};
  });
}

void BM_CadraRecordSplit(benchmark::State& state) {
  CadraWorld& w = timeline_world();
  if (!w.failure.empty()) return state.SkipWithError(w.failure.c_str());
  if (auto warm = w.record(); !warm) return state.SkipWithError(warm.error().long_form().c_str());
  std::map<std::string, std::vector<double>> t;
  for (auto _ : state) {
    auto framed = timed(t["frame"], [&]() -> Result<> {
      if (HV_TRY(w.record())) return fail("the unchanged window was recorded as an edit");
      return {};
    });
    if (!framed) return state.SkipWithError(framed.error().long_form().c_str());
    if (auto parts = run_parts(w, t); !parts) return state.SkipWithError(parts.error().long_form().c_str());
    state.SetIterationTime(t["frame"].back() / 1e3);
  }
  auto med = [&](const char* name) { return percentile(t[name], 0.5); };
  auto& c = state.counters;
  c["frame_ms"] = med("frame");
  c["load_media_ms"] = med("load_media");
  c["id_block_ms"] = med("id_block");
  c["request_ms"] = med("request");
  c["media_list_ms"] = med("media_list");
  c["export_build_ms"] = med("export") - med("request") - med("media_list");
  c["adapter_head_ms"] = med("adapter_items") - med("export");
  c["compare_ms"] = med("commit") - med("adapter_items");
  c["rest_ms"] = med("frame") - med("commit") - med("id_block") - med("load_media");
  c["head_cold_ms"] = med("head_cold");
  // The size of what the request reads and parses.
  std::lock_guard lock(w.project->cadra_link.mu);
  if (CadraLink* link = w.project->cadra_link.value.get())
    if (auto answer = cadra_window_call(link->connector, "holvan.items", Json::object()))
      c["answer_bytes"] = double(write_json(*answer).size());
}
BENCHMARK(BM_CadraRecordSplit)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

// --- Footage hashing -------------------------------------------------------------

constexpr Footage kBigFootage{20, 50'000'000};
constexpr Timeline kFootageTimeline{1, 1, 20, 1};

// Counts the files the project's hasher reads.
struct ReadCount {
  std::atomic<uint64_t> files{0};
};

FileHasher counting_hasher(std::shared_ptr<ReadCount> count) {
  return [count](const std::string& path, uint64_t size) {
    count->files.fetch_add(1);
    return hash_file_on_every_core(path, size);
  };
}

// `b3sum` over the files, all its threads; its hashes by path.
Result<std::map<std::string, std::string>> run_b3sum(const std::vector<std::string>& files) {
  std::vector<std::string> argv{"b3sum"};
  argv.insert(argv.end(), files.begin(), files.end());
  ChildProcess child = HV_TRY(ChildProcess::start(argv, StdioChoice{Stdio::null, Stdio::pipe, Stdio::null}));
  std::map<std::string, std::string> hashes;
  LineReader out(child.stdout_fd());
  for (;;) {
    auto line = HV_TRY(out.read_line(ReadLimits{std::chrono::milliseconds(120'000), 1 << 16}));
    if (line.status != LineReader::Status::line) break;
    std::string text(line.line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const size_t space = text.find("  ");
    if (space == std::string::npos) return fail("b3sum wrote " + text);
    hashes.insert_or_assign(text.substr(space + 2), text.substr(0, space));
  }
  if (HV_TRY(child.wait()) != 0) return fail("b3sum failed");
  return hashes;
}

void BM_CadraFirstExport(benchmark::State& state) {
  static CadraWorld w(kBigFootage, kFootageTimeline);
  if (!w.failure.empty()) return state.SkipWithError(w.failure.c_str());
  auto count = std::make_shared<ReadCount>();
  CadraKeep& keep = w.keep();
  // The hasher the daemon uses, counted; a new session takes it.
  keep.hasher = counting_hasher(count);
  w.project->cadra_link.with([](auto& held) { held.reset(); });
  if (auto warm = w.record(); !warm) return state.SkipWithError(warm.error().long_form().c_str());
  if (count->files != 0) return state.SkipWithError("the reconnect after creating the project read footage");

  const double total_mb = double(kBigFootage.files) * double(kBigFootage.bytes) / 1e6;
  std::vector<double> export_s, b3sum_s;
  uint64_t first_reads = 0, second_reads = 0, reconnect_reads = 0;
  for (auto _ : state) {
    {
      std::lock_guard lock(w.project->cadra_link.mu);
      CadraLink* link = w.project->cadra_link.value.get();
      if (!link) return state.SkipWithError("no window session is held");
      if (link->connector.hash_cache != keep.hashes) return state.SkipWithError("the session has its own hash cache");
      keep.hashes->clear();
      uint64_t before = count->files;
      const Steady::time_point t0 = Steady::now();
      auto first = cadra_export_items(link->connector);
      const Steady::time_point t1 = Steady::now();
      if (!first) return state.SkipWithError(first.error().long_form().c_str());
      first_reads = count->files - before;
      export_s.push_back(std::chrono::duration<double>(t1 - t0).count());

      before = count->files;
      auto second = cadra_export_items(link->connector);
      if (!second) return state.SkipWithError(second.error().long_form().c_str());
      second_reads = count->files - before;
    }
    const Steady::time_point t2 = Steady::now();
    auto b3 = run_b3sum(w.footage);
    const Steady::time_point t3 = Steady::now();
    if (!b3) return state.SkipWithError(b3.error().long_form().c_str());
    b3sum_s.push_back(std::chrono::duration<double>(t3 - t2).count());
    for (const std::string& file : w.footage) {
      auto ours = keep.hashes->find(file);
      auto theirs = b3->find(file);
      if (ours == keep.hashes->end() || theirs == b3->end() || ours->second.hash != theirs->second)
        return state.SkipWithError(("the hash of " + file + " is not b3sum's").c_str());
    }

    // A reconnect: the next pass opens a new session, whose connector has the project's cache.
    w.project->cadra_link.with([](auto& held) { held.reset(); });
    const uint64_t before = count->files;
    auto again = w.record();
    if (!again) return state.SkipWithError(again.error().long_form().c_str());
    reconnect_reads = count->files - before;
    state.SetIterationTime(export_s.back() + b3sum_s.back());
  }
  auto& c = state.counters;
  c["files"] = double(w.footage.size());
  c["export_MB_s"] = total_mb / percentile(export_s, 0.5);
  c["b3sum_MB_s"] = total_mb / percentile(b3sum_s, 0.5);
  c["export_over_b3sum"] = c["export_MB_s"] / c["b3sum_MB_s"];
  c["first_reads"] = double(first_reads);
  c["second_reads"] = double(second_reads);
  c["reconnect_reads"] = double(reconnect_reads);
}
BENCHMARK(BM_CadraFirstExport)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
