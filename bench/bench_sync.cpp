// The sync protocol between two daemons in one process over loopback QUIC.
//
// Edit latency: Ann changes one photo through the local API's "set" (which
// records the version, writes her app.json and announces the new head); the
// time runs from the call until Bob's event subscriber sees the "sync" event
// for that head (Bob's watcher has read the push, checked it and
// fast-forwarded his app). Beside it the local floor: from the call until
// Ann's own "saved" event. Each version is also pushed without the network
// into a second copy of Bob's folder: the object stream built on Ann's store
// for that copy's head, read into its store, its versions checked and
// brought into its app under the work lock. For 100 to 100,000 photos,
// directly, and for 100 and 10,000 also through the relay (each endpoint
// dropping what it sends to the other's port).
//
// Counters are milliseconds unless named otherwise: lat_* from the call to
// the event, saved_* from the call to Ann's "saved", apply_* the event's own
// "apply_ms" (arrival of the push to the event), inproc_* the push without
// the network and step_* its four steps, set_p50 the call until its answer;
// ratio_* is lat/inproc at that percentile.
//
// Joining: see BM_SyncJoin.
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "api/api_node.hpp"
#include "check.hpp"
#include "node/object_stream_writer.hpp"
#include "object_stream.hpp"
#include "sync/join.hpp"
#include "sync/membership.hpp"
#include "sync_bench_fixture.hpp"

using namespace holvan;
using namespace holvan::syncbench;
using namespace std::chrono_literals;

namespace {

constexpr int kWarmUp = 2;
constexpr int kEdits = 50;

// Edit `n` sets one photo's exposure, through the API, to a value no earlier
// edit gave it. Gives the new head.
Result<ObjectId> set_edit(Pair& pair, HubApiService& api, int n, int items) {
  const int photo = static_cast<int>((static_cast<int64_t>(n) * 7919) % items);
  auto ann = pair.ann.project();
  Json request(JsonObject{{"field", Json("exposure")},
                          {"key", Json(photo_key(photo))},
                          {"op", Json("set")},
                          {"project", Json(ann->id().hex())},
                          {"value", Json(1000 + n)}});
  const Json answer = pair.rt.block_on(api.answer(std::move(request)));
  const Json* ok = answer.get("ok");
  if (!ok || !ok->is_bool() || !ok->as_bool()) return fail("set: " + write_json(answer));
  const std::optional<ObjectId> head = read_head(*ann);
  if (!head) return fail("set left no head");
  return *head;
}

// Milliseconds of each step of one in-process push.
struct Steps {
  double build = 0, read = 0, check = 0, bring = 0;
  double total() const { return build + read + check + bring; }
};

// What Bob's watcher does with a push, minus the frames and the network.
Result<Steps> push_in_process(const Project& from, Hub& hub, Project& to, const ObjectId& head) {
  Steps steps;
  Steady::time_point t = Steady::now();
  auto lap = [&t](double& into) {
    const Steady::time_point now = Steady::now();
    into = ms_between(t, now);
    t = now;
  };
  std::vector<ObjectId> have;
  if (auto h = read_head(to)) have.push_back(*h);
  const std::vector<ObjectId> wants{head};
  const ObjectStream stream = HV_TRY(build_object_stream(*from.store, have, wants, {}));
  lap(steps.build);
  const std::vector<ObjectId> versions = HV_TRY(read_object_stream(*to.store, stream.compressed, stream.raw));
  lap(steps.read);
  const std::set<ObjectId> members_log = snapshot_shared_map(to);
  BringInEnv env;
  for (const auto& version : versions) {
    HV_TRYV(check_version_by_project(*to.store, to.info, version, members_log));
    to.sync.checked_versions.with([&](auto& set) { set.insert(version); });
    if (version == head) env.checked = CheckedVersion{head, members_log};
  }
  lap(steps.check);
  std::optional<AsyncLockGuard> work = to.work_lock.try_lock();
  if (!work) return fail("the work lock is taken");
  const std::optional<BroughtIn> brought = HV_TRY(bring_changes_to_app(hub, to, head, *work, env));
  if (!brought || brought->how != kFastForwardOutcome) return fail("the push was no fast-forward");
  lap(steps.bring);
  return steps;
}

struct Figures {
  std::vector<double> latency, saved, apply, set, bytes;
  std::vector<double> inproc, build, read, check, bring;
  uint64_t other_outcomes = 0;
};

// Each edit goes to Bob over the network, then the same version to Bob's
// local copy in-process. Empty when every edit arrived.
std::string run_edits(Pair& pair, int items, Figures& f) {
  auto ann = pair.ann.project();
  auto bob = pair.bob.project();
  auto bob_local = pair.bob_local.project();
  auto api = std::make_shared<HubApiService>(pair.ann.hub, pair.rt.blocking_pool());
  for (int n = 0; n < kWarmUp + kEdits; ++n) {
    const Steady::time_point t0 = Steady::now();
    auto v = set_edit(pair, *api, n, items);
    if (!v) return v.error().long_form();
    const Steady::time_point answered = Steady::now();
    auto saved = pair.ann.events->wait_saved(v->short_hex(), 20s);
    if (!saved) return "no saved event for edit " + std::to_string(n);
    auto seen = pair.bob.events->wait_head(v->hex(), 20s);
    if (!seen) return "no sync event for edit " + std::to_string(n);
    auto steps = push_in_process(*ann, *pair.bob_local.hub, *bob_local, *v);
    if (!steps) return steps.error().long_form();
    if (n < kWarmUp) continue;
    f.set.push_back(ms_between(t0, answered));
    f.saved.push_back(ms_between(t0, *saved));
    f.latency.push_back(ms_between(t0, seen->at));
    f.apply.push_back(static_cast<double>(seen->apply_ms));
    f.bytes.push_back(static_cast<double>(seen->bytes));
    if (seen->how != kFastForwardOutcome) ++f.other_outcomes;
    f.inproc.push_back(steps->total());
    f.build.push_back(steps->build);
    f.read.push_back(steps->read);
    f.check.push_back(steps->check);
    f.bring.push_back(steps->bring);
  }
  if (read_head(*bob) != read_head(*ann)) return "Bob's head is not Ann's after the edits";
  return {};
}

void BM_SyncEditLatency(benchmark::State& state) {
  const int items = static_cast<int>(state.range(0));
  const bool relayed = state.range(1) != 0;
  Pair pair;
  if (!pair.make_project(items) || !pair.start(relayed)) {
    state.SkipWithError(pair.failure.c_str());
    return;
  }
  Figures f;
  std::string failure;
  for (auto _ : state) failure = run_edits(pair, items, f);
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  auto& c = state.counters;
  c["edits"] = static_cast<double>(f.latency.size());
  c["lat_p50"] = percentile(f.latency, 0.50);
  c["lat_p95"] = percentile(f.latency, 0.95);
  c["lat_max"] = percentile(f.latency, 1.0);
  c["saved_p50"] = percentile(f.saved, 0.50);
  c["saved_p95"] = percentile(f.saved, 0.95);
  c["apply_p50"] = percentile(f.apply, 0.50);
  c["apply_p95"] = percentile(f.apply, 0.95);
  c["inproc_p50"] = percentile(f.inproc, 0.50);
  c["inproc_p95"] = percentile(f.inproc, 0.95);
  c["inproc_max"] = percentile(f.inproc, 1.0);
  c["ratio_p50"] = c["lat_p50"] / c["inproc_p50"];
  c["ratio_p95"] = c["lat_p95"] / c["inproc_p95"];
  c["step_build_p50"] = percentile(f.build, 0.50);
  c["step_read_p50"] = percentile(f.read, 0.50);
  c["step_check_p50"] = percentile(f.check, 0.50);
  c["step_bring_p50"] = percentile(f.bring, 0.50);
  c["set_p50"] = percentile(f.set, 0.50);
  c["push_bytes_p50"] = percentile(f.bytes, 0.50);
  c["not_fast_forward"] = static_cast<double>(f.other_outcomes);
  c["relayed_packets"] = static_cast<double>(pair.relay->relayed_packets());
}
BENCHMARK(BM_SyncEditLatency)
    ->ArgNames({"items", "relay"})
    ->Args({100, 0})
    ->Args({1'000, 0})
    ->Args({10'000, 0})
    ->Args({100'000, 0})
    ->Args({100, 1})
    ->Args({10'000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One pushed edit on a long history: the edit latency above for 100 photos,
// directly, when the project already holds `history` versions. The first
// (warm-up) edits read the whole history once; after that neither side's
// work should grow with it. Counters as above.
void BM_SyncEditHistory(benchmark::State& state) {
  constexpr int kItems = 100;
  const int history = static_cast<int>(state.range(0));
  Pair pair;
  if (!pair.make_history_project(kItems, history) || !pair.start(false)) {
    state.SkipWithError(pair.failure.c_str());
    return;
  }
  Figures f;
  std::string failure;
  for (auto _ : state) failure = run_edits(pair, kItems, f);
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  auto& c = state.counters;
  c["edits"] = static_cast<double>(f.latency.size());
  c["lat_p50"] = percentile(f.latency, 0.50);
  c["lat_p95"] = percentile(f.latency, 0.95);
  c["apply_p50"] = percentile(f.apply, 0.50);
  c["inproc_p50"] = percentile(f.inproc, 0.50);
  c["inproc_p95"] = percentile(f.inproc, 0.95);
  c["step_build_p50"] = percentile(f.build, 0.50);
  c["step_read_p50"] = percentile(f.read, 0.50);
  c["step_check_p50"] = percentile(f.check, 0.50);
  c["step_bring_p50"] = percentile(f.bring, 0.50);
  c["saved_p50"] = percentile(f.saved, 0.50);
  c["saved_p95"] = percentile(f.saved, 0.95);
  c["not_fast_forward"] = static_cast<double>(f.other_outcomes);
}
BENCHMARK(BM_SyncEditHistory)
    ->ArgNames({"history"})
    ->Arg(1'000)
    ->Arg(10'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Resident memory of this process (both daemons) in MB: all of it, and the
// part that maps files (the project databases).
struct Resident {
  double all = 0, files = 0;
};
Resident resident_mb() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return {};
  unsigned long pages = 0, resident = 0, shared = 0;
  const int got = std::fscanf(f, "%lu %lu %lu", &pages, &resident, &shared);
  std::fclose(f);
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
  if (got != 3) return {};
  return {static_cast<double>(resident) * page, static_cast<double>(shared) * page};
}

// Memory under edits: `edits` edits of 100 photos, each awaited at Bob as a
// "sync" event (not pushed in-process), with the process's resident memory
// (both daemons) read after every 1,000: rss_<n>k in MB (files_<n>k of it
// maps files), and growth, the last reading over the one after 1,000.
void BM_SyncEditMemory(benchmark::State& state) {
  constexpr int kItems = 100, kRound = 1'000;
  const int edits = static_cast<int>(state.range(0));
  Pair pair;
  if (!pair.make_project(kItems) || !pair.start(false)) {
    state.SkipWithError(pair.failure.c_str());
    return;
  }
  auto api = std::make_shared<HubApiService>(pair.ann.hub, pair.rt.blocking_pool());
  std::string failure;
  std::vector<Resident> rss{resident_mb()};
  for (auto _ : state) {
    for (int n = 0; n < edits && failure.empty(); ++n) {
      auto v = set_edit(pair, *api, n, kItems);
      if (!v) {
        failure = v.error().long_form();
        break;
      }
      if (!pair.bob.events->wait_head(v->hex(), 20s)) failure = "no sync event for edit " + std::to_string(n);
      if ((n + 1) % kRound == 0) rss.push_back(resident_mb());
    }
  }
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  auto& c = state.counters;
  for (size_t i = 0; i < rss.size(); ++i) {
    c["rss_" + std::to_string(i) + "k"] = rss[i].all;
    c["files_" + std::to_string(i) + "k"] = rss[i].files;
  }
  if (rss.size() > 2) c["growth"] = rss.back().all / rss[1].all;
}
BENCHMARK(BM_SyncEditMemory)->ArgNames({"edits"})->Arg(10'000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Bob joins Ann's project of 10,000 photos and 100 versions over loopback
// QUIC: from the call until his "sync" event for Ann's head (his app.json
// then holds every photo), and the UDP bytes both endpoints sent meanwhile
// against the compressed object stream of the whole project. join_ms is
// milliseconds; udp_bytes is read 500 ms after the event, so that the
// acknowledgements of the last packets count too; udp_per_stream is
// udp_bytes over stream_bytes. Every QUIC connection of the join (the
// genesis fetch, Bob's watcher, Ann's watch of Bob) counts, handshakes
// included.
void BM_SyncJoin(benchmark::State& state) {
  constexpr int kItems = 10'000, kVersions = 100, kPerVersion = 20;
  Pair pair;
  if (!pair.make_ann_project(kItems, kVersions, kPerVersion) || !pair.load_empty(pair.bob) ||
      !pair.start_daemons(false)) {
    state.SkipWithError(pair.failure.c_str());
    return;
  }
  auto ann = pair.ann.project();
  const std::optional<ObjectId> head = read_head(*ann);
  const std::vector<ObjectId> wants{*head};
  auto whole = build_object_stream(*ann->store, {}, wants, {});
  if (!whole) {
    state.SkipWithError(whole.error().long_form().c_str());
    return;
  }
  std::string failure;
  double join_ms = 0;
  uint64_t at_event = 0, settled = 0, to_relay = 0, ann_bytes = 0, ann_datagrams = 0, bob_datagrams = 0;
  for (auto _ : state) {
    pair.ann.sent->reset();
    pair.bob.sent->reset();
    const Steady::time_point t0 = Steady::now();
    auto joined = asio::co_spawn(pair.rt.executor(), join_project(pair.bob.hub, ann->id().hex(), pair.ann.device(), Binding{}),
                                 asio::use_future);
    auto seen = pair.bob.events->wait_head(head->hex(), 60s);
    if (!seen) {
      failure = "no sync event for Ann's head";
      break;
    }
    join_ms = ms_between(t0, seen->at);
    at_event = pair.ann.sent->total() + pair.bob.sent->total();
    std::this_thread::sleep_for(500ms);
    settled = pair.ann.sent->total() + pair.bob.sent->total();
    to_relay = pair.ann.sent->to_relay + pair.bob.sent->to_relay;
    ann_bytes = pair.ann.sent->total();
    ann_datagrams = pair.ann.sent->datagrams;
    bob_datagrams = pair.bob.sent->datagrams;
    auto project = joined.get();
    if (!project) {
      failure = project.error().long_form();
      break;
    }
    if (read_head(**project) != head) failure = "Bob's head is not Ann's";
    auto shown = read_app_items(**project);
    if (!shown || *shown != pair.ann_items) failure = "Bob's app.json does not hold Ann's photos";
  }
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  auto& c = state.counters;
  c["join_ms"] = join_ms;
  c["stream_bytes"] = static_cast<double>(whole->compressed.size());
  c["stream_raw_bytes"] = static_cast<double>(whole->raw);
  c["udp_bytes_at_event"] = static_cast<double>(at_event);
  c["udp_bytes"] = static_cast<double>(settled);
  c["udp_bytes_to_relay"] = static_cast<double>(to_relay);
  c["udp_bytes_ann"] = static_cast<double>(ann_bytes);
  c["datagrams_ann"] = static_cast<double>(ann_datagrams);
  c["datagrams_bob"] = static_cast<double>(bob_datagrams);
  c["udp_per_stream"] = static_cast<double>(settled) / static_cast<double>(whole->compressed.size());
}
BENCHMARK(BM_SyncJoin)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
