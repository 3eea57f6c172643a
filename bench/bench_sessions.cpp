// What an idle admitted session costs: Bob opens N sessions to Ann over QUIC
// on 127.0.0.1 and leaves them waiting for their next request; the resident
// set of the process is read before and after. Both ends live in this one
// process, so "bytes_per_session" holds a client's and a server's share: an
// upper bound of what one idle session costs the accepting daemon, which is
// what the bound on admitted sessions is sized from.
//
//   build/bench/bench_sessions --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <vector>

#include "sync/client.hpp"
#include "sync_bench_fixture.hpp"

namespace holvan::syncbench {
namespace {

uint64_t resident_bytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long size = 0, resident = 0;
  const int got = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  return got == 2 ? uint64_t{resident} * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

bool open_sessions(Pair& p, size_t n, std::vector<SyncSession>& into) {
  const DeviceId ann = p.ann.endpoint->id();
  const std::string project = p.bob.project()->id().hex();
  for (size_t i = 0; i < n; ++i) {
    auto opened =
        p.rt.block_on(open_sync_session(p.bob.hub, ann, project, p.bob.project(), SystemTaskClock::instance()));
    if (!opened) return p.fail_with(opened.error());
    into.push_back(std::move(*opened));
  }
  return true;
}

void BM_IdleSessionMemory(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    Pair p;
    // One device and one project here, so its share of questions is lifted:
    // the sessions are what is measured, not the share.
    p.admission.questions_per_project = 1'000'000;
    p.admission.max_sessions = 1'000'000;
    if (!p.make_project(10) || !p.start_daemons(false)) {
      state.SkipWithError(p.failure.c_str());
      return;
    }
    // The first sessions warm the allocator, the crypto and the code paths.
    std::vector<SyncSession> warm;
    if (!open_sessions(p, 16, warm)) {
      state.SkipWithError(p.failure.c_str());
      return;
    }
    const uint64_t before = resident_bytes();
    std::vector<SyncSession> idle;
    if (!open_sessions(p, n, idle)) {
      state.SkipWithError(p.failure.c_str());
      return;
    }
    // Every session admitted on Ann's side and waiting.
    const auto until = Steady::now() + std::chrono::seconds(30);
    while (p.admission.member_sessions < n + 16 && Steady::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const uint64_t after = resident_bytes();
    state.counters["sessions"] = static_cast<double>(p.admission.member_sessions.load());
    state.counters["rss_before_MB"] = static_cast<double>(before) / 1e6;
    state.counters["rss_after_MB"] = static_cast<double>(after) / 1e6;
    state.counters["bytes_per_session"] = static_cast<double>(after - before) / static_cast<double>(n);
    for (auto* list : {&idle, &warm})
      for (auto& s : *list) s.conn->close(0, "done");
  }
}
BENCHMARK(BM_IdleSessionMemory)->Arg(250)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace holvan::syncbench

BENCHMARK_MAIN();
