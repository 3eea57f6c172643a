// The media exchange between two nodes over real QUIC on loopback, each
// started with start_node on its own home (and an in-process relay, which
// answers the address lookups a dial by device id needs): Ann holds the
// media, Bob fetches them. One set of homes on /dev/shm, another on disk
// (under the build folder) for the previews. The nodes start no app tasks:
// an app watcher's passes would fall into the timings at random.
//
// - BM_Previews: 1,000 previews of 200 KiB (random bytes) in Ann's previews
//   index, under the originals' hashes of a project whose head names the
//   1,000 photo originals, fetched by Bob one after another as the previews
//   fetcher will (one FetchRun: the "media" question, then the blob), against
//   one raw QUIC stream of the same bytes between two endpoints on the
//   nodes' io threads. The project is bound to the toy editor, or (sorel=1)
//   to the stand-in catalog (FAKE_SOREL_PATH, a separate process), which
//   Ann's answer asks for the photo's file first.
// - BM_PreviewSteps: the same fetches taken apart into their steps, and
//   BM_StreamRoundTrip, the floor of a question between the raw endpoints.
// - BM_Original2GiB: one 2 GiB footage original through
//   fetch_original_file with its progress events into Bob's window of the
//   stand-in Cadra editor (FAKE_CADRA_PATH), timed to the end of the export,
//   against a raw stream of 2 GiB; the registration in the window
//   (swap_ms: cadra.json, the relink, the footage refresh) apart; ready_ms,
//   the whole fetch until the window plays the file, beside transfer_ms.
//   BM_Original1GiBOnDisk: the same with a 1 GiB footage and the homes on
//   this machine's disk (under the build folder), removed after it.
// - BM_KilledFetches: a fetch of a 256 MiB original from Ann's node in a
//   process of its own (this program with --fetch-child: Bob's key, the
//   daemon's transport settings and store), SIGKILLed at random points and
//   started again until the blob is whole; the group bytes Ann's blob
//   protocol sent beyond the blob's size, per kill.
//
// Each comparison is timed in turns, the fetch first and then the raw stream
// or the other way round, so that the machine's load falls on both alike;
// the figures are medians. Goals: previews at least 0.4x the raw stream on
// /dev/shm, the original at least 0.8x.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "media/media_request.hpp"
#include "media_nodes.hpp"

extern char** environ;

using namespace holvan;

namespace {

using namespace mediabench;

constexpr int kStepPreviews = 250;
constexpr int kKills = 5;

void BM_Previews(benchmark::State& state) {
  const bool disk = state.range(0) != 0;
  const bool sorel = state.range(1) != 0;
  World& w = world(disk);
  const Shared& shared = sorel ? w.catalog_photos : w.photos;
  const std::shared_ptr<Project> project = w.bob.project(shared.id);
  std::vector<double> fetch_s, raw_s;
  double question_s = 0, blob_s = 0;
  bool fetch_first = true;
  for (auto _ : state) {
    double took = 0;
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == fetch_first) {
        w.forget_previews();
        const Steady::time_point t0 = Steady::now();
        const PreviewPass pass =
            w.bob.rt->block_on(fetch_previews(w.bob.hub, project, w.ann.device(), &shared.originals));
        const double s = seconds(Steady::now() - t0);
        if (!pass.failure.empty()) {
          state.SkipWithError(pass.failure.c_str());
          return;
        }
        if (pass.received != kPreviewTotal) {
          state.SkipWithError("the previews did not all come over the connection");
          return;
        }
        fetch_s.push_back(s);
        question_s += pass.question_s;
        blob_s += pass.blob_s;
        took += s;
      } else {
        const Steady::time_point t0 = Steady::now();
        if (!w.raw_stream(kPreviewTotal)) {
          state.SkipWithError("the raw stream failed");
          return;
        }
        const double s = seconds(Steady::now() - t0);
        raw_s.push_back(s);
        took += s;
      }
    }
    fetch_first = !fetch_first;
    state.SetIterationTime(took);
  }
  const double passes = double(fetch_s.size()) * kPreviews;
  const double fetch_mbps = double(kPreviewTotal) / median(fetch_s) / 1e6;
  const double raw_mbps = double(kPreviewTotal) / median(raw_s) / 1e6;
  state.counters["fetch_MB_s"] = fetch_mbps;
  state.counters["raw_MB_s"] = raw_mbps;
  state.counters["ratio"] = fetch_mbps / raw_mbps;
  state.counters["goal"] = 0.4;
  state.counters["fetch_s"] = median(fetch_s);
  state.counters["raw_s"] = median(raw_s);
  state.counters["question_ms"] = question_s * 1e3 / passes;
  state.counters["blob_ms"] = blob_s * 1e3 / passes;
}
// On disk each preview costs the store's syncs: three turns there.
BENCHMARK(BM_Previews)
    ->ArgNames({"disk", "sorel"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);
BENCHMARK(BM_Previews)
    ->ArgNames({"disk", "sorel"})
    ->Args({1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

// The same fetches taken apart into the steps of a blob fetch, each timed
// on Bob's side with the calls the fetch run makes: the question, the store's
// status, the dial of the blob connection (once), the size, the space, the
// partial blob opened (its space reserved), the transfer of the groups and
// the completion (from the last group verified to the blob complete). And on
// Ann's side alone, with no network: the answer to the question, and the
// media server's decision on one blob request (a fetch asks two: the size,
// then the groups). The first 250 previews are enough for the means.
struct StepTimes {
  double question = 0, status = 0, connect = 0, size = 0, space = 0, open = 0, transfer = 0, completion = 0;
  std::string failure;
};

Task<StepTimes> preview_steps(std::shared_ptr<Hub> hub, std::shared_ptr<Project> project, std::string from,
                              const std::vector<std::string>* originals) {
  StepTimes t;
  const std::shared_ptr<MediaService> media = media_service_or_null(*hub);
  asio::thread_pool& pool = *app_task_env(*hub)->blocking;
  BlobProtocolOptions opts;
  opts.blocking = pool.get_executor();
  std::shared_ptr<FetchRun> run = FetchRun::make(hub, project);
  const DeviceId id = *parse_device_id(from);
  const std::shared_ptr<PeerEndpoint> endpoint = *hub->endpoint.get();
  Steady::time_point at = Steady::now();
  // Each step's time, from the end of the one before.
  auto lap = [&at](double& into) {
    const Steady::time_point now = Steady::now();
    into += seconds(now - at);
    at = now;
  };
  auto dialled = co_await endpoint->connect(id, std::string(kBlobAlpn), deadline_in(30s));
  lap(t.connect);
  if (!dialled) {
    t.failure = "the dial: " + dialled.error().joined();
    co_return t;
  }
  std::shared_ptr<PeerConnection> conn = *dialled;
  std::atomic<int64_t> last_group{0};
  std::atomic<int64_t>* last = &last_group;
  FetchProgress on_item = [last](uint64_t) { last->store(Steady::now().time_since_epoch().count()); };
  for (const std::string& original : *originals) {
    if (!t.failure.empty()) break;
    Json request(JsonObject{{"hash", Json(original)}, {"op", Json("media")}, {"role", Json("preview")}});
    at = Steady::now();
    Result<Json> answer = co_await run->ask(from, request);
    lap(t.question);
    Result<Offer> offer = answer ? offer_from_value(*answer) : Result<Offer>(std::unexpected(answer.error()));
    if (!offer) {
      t.failure = "the question: " + offer.error().joined();
      continue;
    }
    const ObjectId blob = *parse_blob_hash(offer->hash);
    at = Steady::now();
    auto query = [&media, &blob] { return media->store->status(blob); };
    Result<BlobStatus> status = co_await run_blocking(pool, query);
    lap(t.status);
    Result<uint64_t> size = co_await request_remote_blob_size(*conn, blob, opts);
    lap(t.size);
    if (!status || !size) {
      t.failure = "the size: " + (status ? size.error() : status.error()).joined();
      continue;
    }
    const uint64_t needed = *size - status->held_bytes + kSpaceMargin;
    auto check = [&media, &needed] { return check_space(media->media_dir, needed, {}); };
    Result<> space = co_await run_blocking(pool, check);
    lap(t.space);
    const uint64_t length = *size;
    auto open = [&media, &blob, &length] { return media->store->open_partial(blob, length); };
    Result<std::shared_ptr<PartialBlob>> partial = co_await run_blocking(pool, open);
    lap(t.open);
    if (!space || !partial) {
      t.failure = "the space: " + (space ? partial.error() : space.error()).joined();
      continue;
    }
    Result<FetchResult> got = co_await fetch_remote_blob(*conn, *media->store, blob, length, on_item, opts);
    const Steady::time_point end = Steady::now();
    const Steady::time_point verified{Steady::duration(last_group.load())};
    t.transfer += seconds(verified - at);
    t.completion += seconds(end - verified);
    partial->reset();
    if (!got) t.failure = "the transfer: " + got.error().joined();
  }
  conn->close(0, "done");
  run->close();
  co_return t;
}

Task<double> answer_all(std::shared_ptr<Hub> hub, std::shared_ptr<Project> project,
                        const std::vector<std::string>* originals) {
  const Steady::time_point start = Steady::now();
  for (const std::string& original : *originals) {
    Json request(JsonObject{{"hash", Json(original)}, {"op", Json("media")}, {"role", Json("preview")}});
    const Json answer = co_await answer_media_request(hub, project, request);
    if (answer.get("error")) die("Ann's answer: " + write_json(answer));
  }
  co_return seconds(Steady::now() - start);
}

void BM_PreviewSteps(benchmark::State& state) {
  const bool disk = state.range(0) != 0;
  const bool sorel = state.range(1) != 0;
  World& w = world(disk);
  const Shared& shared = sorel ? w.catalog_photos : w.photos;
  const std::shared_ptr<Project> project = w.bob.project(shared.id);
  const std::shared_ptr<Project> anns = w.ann.project(shared.id);
  const DeviceId bob = *parse_device_id(w.bob.device());
  const std::vector<std::string> some(shared.originals.begin(), shared.originals.begin() + kStepPreviews);
  StepTimes sum;
  double answer_s = 0, vet_s = 0;
  for (auto _ : state) {
    w.forget_previews();
    const Steady::time_point t0 = Steady::now();
    const StepTimes t = w.bob.rt->block_on(preview_steps(w.bob.hub, project, w.ann.device(), &some));
    state.SetIterationTime(seconds(Steady::now() - t0));
    if (!t.failure.empty()) {
      state.SkipWithError(t.failure.c_str());
      return;
    }
    for (auto [into, from] : {std::pair{&sum.question, t.question}, std::pair{&sum.status, t.status},
                              std::pair{&sum.connect, t.connect}, std::pair{&sum.size, t.size},
                              std::pair{&sum.space, t.space}, std::pair{&sum.open, t.open},
                              std::pair{&sum.transfer, t.transfer}, std::pair{&sum.completion, t.completion}})
      *into += from;
    answer_s += w.ann.rt->block_on(answer_all(w.ann.hub, anns, &some));
    const Steady::time_point v0 = Steady::now();
    for (size_t i = 0; i < some.size(); ++i)
      if (!media_hash_allowed(*w.ann.hub, bob, w.previews[i])) die("Ann's media server refuses a preview");
    vet_s += seconds(Steady::now() - v0);
  }
  const double per = 1e3 / (double(state.iterations()) * kStepPreviews);
  state.counters["question_ms"] = sum.question * per;
  state.counters["status_ms"] = sum.status * per;
  state.counters["connect_ms"] = sum.connect * 1e3 / double(state.iterations());
  state.counters["size_ms"] = sum.size * per;
  state.counters["space_ms"] = sum.space * per;
  state.counters["open_ms"] = sum.open * per;
  state.counters["transfer_ms"] = sum.transfer * per;
  state.counters["completion_ms"] = sum.completion * per;
  state.counters["ann_answer_ms"] = answer_s * per;
  state.counters["ann_vet_ms"] = vet_s * per;
}
BENCHMARK(BM_PreviewSteps)
    ->ArgNames({"disk", "sorel"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

// The floor of a question: one byte each way on a new stream of one
// connection, as a size request goes, between the raw endpoints.
Task<Result<double>> round_trips(std::shared_ptr<PeerEndpoint> client, PeerAddr to, int count) {
  auto conn = co_await client->connect(std::move(to), kEchoAlpn, deadline_in(5s));
  if (!conn) co_return std::unexpected(std::move(conn).error());
  const Steady::time_point start = Steady::now();
  Result<void> out;
  for (int i = 0; i < count && out; ++i) {
    auto s = co_await (*conn)->open_bi();
    if (!s) {
      out = std::unexpected(std::move(s).error());
      break;
    }
    out = co_await (*s)->write_all("q");
    if (out) out = co_await (*s)->finish();
    std::array<uint8_t, 1> k;
    if (out) out = co_await (*s)->read_exact(k);
  }
  const double took = seconds(Steady::now() - start);
  (*conn)->close(0, "done");
  if (!out) co_return std::unexpected(std::move(out).error());
  co_return took;
}

void BM_StreamRoundTrip(benchmark::State& state) {
  World& w = world(false);
  double took = 0;
  for (auto _ : state) {
    const Result<double> s = w.bob.rt->block_on(round_trips(w.raw_client, w.raw_server->addr(), kPreviews));
    if (!s) {
      state.SkipWithError(s.error().joined().c_str());
      return;
    }
    took += *s;
    state.SetIterationTime(*s);
  }
  state.counters["round_trip_ms"] = took * 1e3 / (double(state.iterations()) * kPreviews);
}
BENCHMARK(BM_StreamRoundTrip)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);


// The fetch of the film's footage against a raw stream of as many bytes, in turns.
void run_original(benchmark::State& state, World& w) {
  const std::shared_ptr<Project> project = w.bob.project(w.film);
  BroadcastReceiver<Json> events = w.bob.hub->node_events.subscribe();
  std::vector<double> fetch_s, raw_s, swap_ms, transfer_ms, export_ms, ready_ms;
  size_t progress = 0;
  bool fetch_first = true;
  for (auto _ : state) {
    double took = 0;
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == fetch_first) {
        const OriginalTurn t = fetch_original_once(w, project, events);
        if (!t.failure.empty()) {
          state.SkipWithError(t.failure.c_str());
          return;
        }
        fetch_s.push_back(t.fetch_s);
        swap_ms.push_back(t.swap_ms);
        transfer_ms.push_back(t.transfer_ms);
        export_ms.push_back(t.export_ms);
        ready_ms.push_back(t.fetch_s * 1e3 + t.swap_ms);
        progress += t.progress_events;
        took += t.fetch_s;
      } else {
        const Steady::time_point t0 = Steady::now();
        if (!w.raw_stream(w.film_bytes)) {
          state.SkipWithError("the raw stream failed");
          return;
        }
        const double s = seconds(Steady::now() - t0);
        raw_s.push_back(s);
        took += s;
      }
    }
    fetch_first = !fetch_first;
    state.SetIterationTime(took);
  }
  const double fetch_mbps = double(w.film_bytes) / median(fetch_s) / 1e6;
  const double raw_mbps = double(w.film_bytes) / median(raw_s) / 1e6;
  state.counters["fetch_MB_s"] = fetch_mbps;
  state.counters["raw_MB_s"] = raw_mbps;
  state.counters["ratio"] = fetch_mbps / raw_mbps;
  state.counters["goal"] = 0.8;
  state.counters["transfer_ms"] = median(transfer_ms);
  state.counters["export_ms"] = median(export_ms);
  state.counters["swap_ms"] = median(swap_ms);
  // The window plays the fetched file, against the end of the transfer.
  state.counters["ready_ms"] = median(ready_ms);
  state.counters["ready_vs_transfer"] = median(ready_ms) / median(transfer_ms);
  state.counters["progress_events"] = double(progress) / double(fetch_s.size());
}
void BM_Original2GiB(benchmark::State& state) { run_original(state, world(false)); }
BENCHMARK(BM_Original2GiB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// A 1 GiB footage with the homes on this machine's disk; its files go with the run.
void BM_Original1GiBOnDisk(benchmark::State& state) {
  run_original(state, film_world_on_disk(uint64_t{1} << 30));
  disk_film_world.reset();
}
BENCHMARK(BM_Original1GiBOnDisk)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// --- Killed fetches -------------------------------------------------------------

pid_t spawn_child(const std::vector<std::string>& args, const fs::path& out) {
  std::vector<std::string> all{"/proc/self/exe", "--fetch-child"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// True once the child has ended, without reaping it (its id stays its own).
bool ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

void BM_KilledFetches(benchmark::State& state) {
  World& w = world(false);
  const std::string port = std::to_string(w.ann.endpoint()->local_addrs().at(0).port());
  std::mt19937_64 rng(20240611);
  for (auto _ : state) {
    const fs::path store = w.dir.path / "killed-fetch-store";
    std::error_code ec;
    fs::remove_all(store, ec);
    SentGroups& groups = *w.groups;
    uint64_t before = 0;
    {
      std::lock_guard lock(groups.mu);
      before = groups.sent;
    }
    int runs = 0, kills = 0;
    const Steady::time_point t0 = Steady::now();
    for (bool done = false; !done;) {
      ++runs;
      {
        std::lock_guard lock(groups.mu);
        // Each run is killed once Ann has sent 4 to 44 MiB more.
        groups.kill_at = kills < kKills ? groups.sent + (uint64_t{4} << 20) + rng() % (uint64_t{40} << 20) : UINT64_MAX;
      }
      const fs::path out = w.dir.path / ("killed-fetch-" + std::to_string(runs) + ".out");
      const pid_t pid = spawn_child({store.string(), w.ann.device(), port, w.killed.hash, w.bob.home.string()}, out);
      if (pid < 0) {
        state.SkipWithError("the fetch process did not start");
        return;
      }
      {
        std::lock_guard lock(groups.mu);
        groups.victim = pid;
      }
      const Steady::time_point until = Steady::now() + 240s;
      while (!ended(pid) && Steady::now() < until) std::this_thread::sleep_for(2ms);
      {
        std::lock_guard lock(groups.mu);
        groups.victim = 0;
      }
      if (!ended(pid)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        state.SkipWithError("a fetch process did not end");
        return;
      }
      int status = 0;
      ::waitpid(pid, &status, 0);
      if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
        ++kills;
      } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        done = true;
      } else {
        const std::string why = "the fetch process failed: " + read_file(out).value_or("(no output)");
        state.SkipWithError(why.c_str());
        return;
      }
      if (runs > kKills + 1) {
        state.SkipWithError("the fetch was started again after its last planned kill");
        return;
      }
    }
    state.SetIterationTime(seconds(Steady::now() - t0));
    uint64_t sent = 0;
    {
      std::lock_guard lock(groups.mu);
      sent = groups.sent - before;
    }
    const double mib = double(1 << 20);
    const double resent = sent > kKilledBytes ? double(sent - kKilledBytes) : 0.0;
    state.counters["kills"] = kills;
    state.counters["sent_MiB"] = double(sent) / mib;
    state.counters["resent_MiB_per_kill"] = kills ? resent / kills / mib : 0.0;
    state.counters["bound_MiB_per_kill"] = double(kill_waste_bound()) / mib;
  }
}
BENCHMARK(BM_KilledFetches)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// --- The fetch process ------------------------------------------------------------

Task<Result<uint64_t>> child_fetch(std::shared_ptr<PeerEndpoint> ep, std::shared_ptr<BlobStore> store, DeviceId node,
                                   uint16_t port, ObjectId hash, asio::any_io_executor blocking) {
  PeerAddr addr{node, {asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port)}};
  std::string alpn(kBlobAlpn);
  auto conn = co_await ep->connect(std::move(addr), std::move(alpn), deadline_in(60s));
  if (!conn) co_return std::unexpected(std::move(conn).error());
  BlobProtocolOptions opts;
  opts.blocking = blocking;
  auto size = co_await request_remote_blob_size(**conn, hash, opts);
  if (!size) co_return std::unexpected(std::move(size).error());
  auto got = co_await fetch_remote_blob(**conn, *store, hash, *size, {}, opts);
  (*conn)->close(0, "done");
  if (!got) co_return std::unexpected(std::move(got).error());
  co_return got->received;
}

// bench_media --fetch-child STORE NODE_ID PORT HASH HOME: the blob from the
// node into the store, as Bob's daemon (his key, its transport settings and
// store) fetches it; ends with 0 once the store holds it whole.
int fetch_child(int argc, char** argv) {
  if (argc != 7) die("usage: bench_media --fetch-child STORE NODE_ID PORT HASH HOME");
  auto node = parse_device_id(argv[3]);
  const long port = std::strtol(argv[4], nullptr, 10);
  auto hash = parse_blob_hash(argv[5]);
  auto secret = read_file(fs::path(argv[6]) / "device.key");
  if (!node || !hash || port <= 0 || port > 65535 || !secret || secret->size() != 32) die("bad arguments");
  auto store = open_blob_store(argv[2]);
  if (!store) die(store.error().long_form());

  Runtime rt(2, 2);
  QuicEndpointConfig cfg;
  cfg.secret_key = SecretKey::from_seed(std::span<const uint8_t, 32>(reinterpret_cast<const uint8_t*>(secret->data()), 32));
  cfg.bind = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
  cfg.transport = transport_config_from_env();
  auto ep = bind_quic_endpoint(rt.executor(), std::move(cfg));
  if (!ep) die(ep.error().long_form());
  Result<uint64_t> got =
      rt.block_on(child_fetch(*ep, *store, *node, uint16_t(port), *hash, rt.blocking_pool().get_executor()));
  (*ep)->shutdown();
  rt.shutdown();
  if (!got) die(got.error().long_form());
  auto status = (*store)->status(*hash);
  if (!status || !status->complete()) die("the store does not hold the blob whole");
  std::printf("received %llu\n", static_cast<unsigned long long>(*got));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--fetch-child") return fetch_child(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  shm_world.reset();
  disk_world.reset();
  disk_film_world.reset();
  return 0;
}
