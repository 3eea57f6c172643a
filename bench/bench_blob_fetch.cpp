// A 1 GiB blob fetched node to node over QUIC on loopback (verified, into a
// fresh store), beside the raw throughput of one QUIC stream of the same
// endpoints (nothing read or written on disk) and `curl` downloading the
// same file from `python3 -m http.server` on loopback (written to disk like
// the fetch). The fetch also syncs what it wrote (the store's durability);
// TMPDIR=/dev/shm takes the disk out of the comparison. BM_FetchToRawInTurns
// is the figure to compare with: fetch and raw stream alternate there.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <benchmark/benchmark.h>

#include "blob_fetch_harness.hpp"

extern char** environ;

using namespace holvan;
using namespace holvan::blobbench;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t kTotal = 1ull << 30;

Fixture& fixture() {
  static Fixture f(kTotal);
  return f;
}

Result<FetchResult> fetch_once(Pool& pool, Nodes& nodes, BlobStore& requester) {
  return blobbench::fetch_once(pool, nodes, fixture(), requester);
}

bool raw_once(Pool& pool, Nodes& nodes) { return blobbench::raw_once(pool, nodes, kTotal); }

void BM_BlobFetch1GiB(benchmark::State& state) {
  fixture();
  Pool pool(4);
  Nodes nodes(pool, fixture().store);
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<testkit::TempDir>();
    auto requester = *open_blob_store(*dir / "requester");
    state.ResumeTiming();
    double c0 = cpu_seconds();
    auto r = fetch_once(pool, nodes, *requester);
    cpu += cpu_seconds() - c0;
    if (!r) {
      state.SkipWithError(r.error().joined().c_str());
      break;
    }
    // Deleting what was fetched is not part of the fetch.
    state.PauseTiming();
    requester.reset();
    dir.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kTotal));
  state.counters["cpu_s_per_GB"] = cpu / (double(state.iterations() * kTotal) / 1e9);
}
BENCHMARK(BM_BlobFetch1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The same endpoints moving 1 GiB on one raw stream.
void BM_QuicRawStream1GiB(benchmark::State& state) {
  Pool pool(4);
  Nodes nodes(pool, fixture().store);
  double cpu = 0;
  for (auto _ : state) {
    double c0 = cpu_seconds();
    bool ok = raw_once(pool, nodes);
    cpu += cpu_seconds() - c0;
    if (!ok) state.SkipWithError("transfer failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kTotal));
  state.counters["cpu_s_per_GB"] = cpu / (double(state.iterations() * kTotal) / 1e9);
}
BENCHMARK(BM_QuicRawStream1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The fetch and the raw stream taken in turns, so that a machine whose speed
// drifts (a shared VM) weighs on both alike; the medians and their ratio.
void BM_FetchToRawInTurns(benchmark::State& state) {
  fixture();
  Pool pool(4);
  Nodes nodes(pool, fixture().store);
  std::vector<double> fetch_s, raw_s;
  for (auto _ : state) {
    auto dir = std::make_unique<testkit::TempDir>();
    auto requester = *open_blob_store(*dir / "requester");
    auto t0 = std::chrono::steady_clock::now();
    auto r = fetch_once(pool, nodes, *requester);
    auto t1 = std::chrono::steady_clock::now();
    if (!r) {
      state.SkipWithError(r.error().joined().c_str());
      return;
    }
    requester.reset();
    dir.reset();
    auto t2 = std::chrono::steady_clock::now();
    if (!raw_once(pool, nodes)) {
      state.SkipWithError("transfer failed");
      return;
    }
    auto t3 = std::chrono::steady_clock::now();
    fetch_s.push_back(std::chrono::duration<double>(t1 - t0).count());
    raw_s.push_back(std::chrono::duration<double>(t3 - t2).count());
    state.SetIterationTime(std::chrono::duration<double>((t1 - t0) + (t3 - t2)).count());
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double fetch_mbps = double(kTotal) / median(fetch_s) / 1e6;
  const double raw_mbps = double(kTotal) / median(raw_s) / 1e6;
  state.counters["fetch_MB_s"] = fetch_mbps;
  state.counters["raw_MB_s"] = raw_mbps;
  state.counters["fetch_pct_of_raw"] = 100.0 * fetch_mbps / raw_mbps;
}
BENCHMARK(BM_FetchToRawInTurns)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(7);

pid_t spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acc.local_endpoint().port();
}

// `curl` fetching the same file from `python3 -m http.server` on loopback.
void BM_CurlHttp1GiB(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string port = std::to_string(free_port());
  pid_t server = spawn({"python3", "-m", "http.server", port, "--bind", "127.0.0.1", "--directory",
                        (f.dir / "www").string()});
  if (server < 0) {
    state.SkipWithError("python3 did not start");
    return;
  }
  const std::string url = "http://127.0.0.1:" + port + "/" + f.file().filename().string();
  // Waits until the server answers.
  for (int i = 0; i < 100; ++i) {
    pid_t probe = spawn({"curl", "-s", "-o", "/dev/null", "-r", "0-0", url});
    int st = 0;
    waitpid(probe, &st, 0);
    if (WIFEXITED(st) && WEXITSTATUS(st) == 0) break;
    std::this_thread::sleep_for(50ms);
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<testkit::TempDir>();
    state.ResumeTiming();
    pid_t c = spawn({"curl", "-s", "-f", "-o", (*dir / "got.bin").string(), url});
    int st = 0;
    waitpid(c, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
      state.SkipWithError("curl failed");
      break;
    }
    state.PauseTiming();
    dir.reset();
    state.ResumeTiming();
  }
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  state.SetBytesProcessed(int64_t(state.iterations() * kTotal));
}
BENCHMARK(BM_CurlHttp1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The provider's side alone: the answer for the whole blob made from the
// store (cached pages) in 4 MiB batches, as the blob protocol serves it:
// group by group (0) or with the groups of a batch read together (1).
void BM_BlobServeEncode1GiB(benchmark::State& state) {
  Fixture& f = fixture();
  Bytes batch;
  for (auto _ : state) {
    auto src = f.store->open_source(f.hash);
    if (!src) {
      state.SkipWithError(src.error().message().c_str());
      return;
    }
    RangeEncoder enc(**src, GroupRanges::all(blob_group_count(kTotal)));
    for (bool more = true; more;) {
      batch.clear();
      auto r = state.range(0) ? enc.next_batch(batch, 4u << 20) : [&]() -> Result<bool> {
        for (;;) {
          bool m = HV_TRY(enc.next(batch));
          if (!m || batch.size() >= (4u << 20)) return m;
        }
      }();
      if (!r) {
        state.SkipWithError(r.error().message().c_str());
        return;
      }
      more = *r;
      benchmark::DoNotOptimize(batch.data());
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kTotal));
}
BENCHMARK(BM_BlobServeEncode1GiB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
