// A Cadra project's footage against the stand-in editor (FAKE_CADRA_PATH, a
// separate process), each figure beside what it is compared with, in one run.
//
// BM_FootageStatus: a window of 1,000 clips over 500 footage files, created
// as a person creates a project, then brought to mixed states: a quarter of
// the files still here ("original"); a quarter gone with a proxy recorded in
// cadra.json and attached by bringing the footage in ("proxy"); a quarter
// gone with only their name and size recorded ("missing"); a quarter the
// window no longer lists, a teammate's footage this computer never had, its
// clips parked ("waiting"). The "media" answer in turns with one plain
// export of the same window on the held session. Goal: status_over_export
// <= 2, in this thread's CPU time (the editor's work is another process's);
// the wall-clock ratio beside it.
//
// BM_FootageStatusSplit: the answer's steps, calling what it calls in its
// order: list_footage, cadra_footage_table_op, read_cadra_state,
// cadra_waiting_keys_op, footage_states, cadra_window_block_op, each in ms
// and as its share of the whole answer; rest_ms is what the answer spends
// beyond them (building the answer).
//
// BM_ProxyToolStart: starting Cadra's tool (cadra_start_mcp, the MCP
// handshake) and dropping it, alone.
// BM_ProxyHeadless/<bytes>: make_proxy_headless on an original of 1 MB and
// of 1 GiB (written once), in turns with a plain copy of the bytes the
// stand-in's job writes (the original's first quarter, read and written
// through one buffer). Goals: at 1 GiB, job_over_copy >= 0.9 (throughput);
// at 1 MB, fixed_ms (the job's time beyond the copy's: tool start,
// handshake, the four requests, the drop) < 50.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "apps/cadra/cadra_blocks.hpp"
#include "apps/cadra/cadra_footage.hpp"
#include "apps/cadra/cadra_window.hpp"
#include "atomic_file.hpp"
#include "bench_pool.hpp"
#include "cadra/cadra.hpp"
#include "cadra_world.hpp"
#include "json.hpp"
#include "node/folder_files.hpp"
#include "temp_dir.hpp"
#include "transports/app_channel.hpp"

using namespace holvan;
using namespace holvan::syncbench;
using namespace holvan::cadrabench;
using benchkit::thread_cpu_seconds;

namespace {

// --- The footage status -------------------------------------------------------

constexpr Footage kFootage{500, 64 << 10};
constexpr Timeline kClips{1, 2, 1000, 1};  // every clip names a file: two clips each

enum class Shown { original, proxy, missing, waiting };
Shown shown_for(size_t file) { return Shown(file % 4); }

// The footage world brought to its mixed states.
struct FootageWorld {
  CadraWorld world{kFootage, kClips};
  std::string failure;
  size_t parked = 0;

  FootageWorld() {
    failure = world.failure;
    if (failure.empty())
      if (auto made = mix(); !made) failure = made.error().long_form();
  }

  Result<> mix() {
    Project& project = *world.project;
    // The footage hashes by file, as the window's session knows them.
    std::map<std::string, std::string> hash_of;
    {
      std::lock_guard lock(project.cadra_link.mu);
      CadraLink* link = project.cadra_link.value.get();
      if (!link) return fail("no window session is held");
      HV_TRYV(cadra_export_items(link->connector));
      for (const auto& [hash, media] : link->connector.window_media_info) hash_of[media.path] = hash;
    }
    if (hash_of.size() != world.footage.size()) return fail("the window does not list every footage file");

    // cadra.json: name and size of the files that leave, a proxy for a quarter.
    const fs::path proxies = world.window.dir.path() / "proxies";
    fs::create_directories(proxies);
    std::set<uint64_t> gone_items;  // the window's media items of the waiting files
    HV_TRYV(update_cadra_state(project, [&](CadraState& s) -> Result<> {
      for (size_t i = 0; i < world.footage.size(); ++i) {
        const std::string& path = world.footage[i];
        const Shown shown = shown_for(i);
        if (shown == Shown::original || shown == Shown::waiting) continue;
        CadraMedia m{fs::path(path).filename().string(), kFootage.bytes, {}, {}, {}};
        if (shown == Shown::proxy) {
          const fs::path proxy = proxies / (fs::path(path).stem().string() + "_proxy.mov");
          HV_TRYV(write_file_atomic(proxy, std::string(size_t(kFootage.bytes / 4), 'p')));
          m.proxy = proxy.string();
        }
        s.media[hash_of.at(path)] = std::move(m);
      }
      return {};
    }));
    for (size_t i = 0; i < world.footage.size(); ++i) {
      if (shown_for(i) == Shown::original) continue;
      fs::remove(world.footage[i]);
      if (shown_for(i) == Shown::waiting) gone_items.insert(uint64_t(i) + 1);  // items count from 1
    }

    // The window restarted on a state without the waiting files and their clips.
    HV_TRYV(world.window.ask(Json(JsonObject{{"op", "exit"}})));
    HV_TRYV(world.window.child.wait());
    const fs::path state_file = world.window.dir.path() / "state.json";
    Json state = HV_TRY(parse_json(HV_TRY(read_file(state_file))));
    auto gone = [&](const Json& v) {
      const Json* item = v.is_object() ? v.get("item") : nullptr;
      return item && item->is_u64() && gone_items.contains(item->as_u64());
    };
    std::erase_if(state.as_object()["media"].as_array(), gone);
    for (Json& seq : state.as_object()["sequences"].as_array())
      std::erase_if(seq.as_object()["clips"].as_array(), [&](const Json& clip) {
        const Json* edit = clip.get("edit");
        return edit && gone(*edit);
      });
    HV_TRYV(write_file_atomic(state_file, write_json(state)));
    world.window.start({"/usr/bin/env", "FAKE_CADRA_STATE=" + state_file.string(), FAKE_CADRA_PATH, "--control-port",
                        "0"});
    if (!world.window.failure.empty()) return fail(world.window.failure);
    HV_TRYV(set_binding(project, Binding{Binding::CadraControl{world.window.control_port}}));

    // Bringing the footage in links the window again (parking the clips whose
    // footage it lacks) and attaches the proxies.
    const FootageBrought brought = HV_TRY(
        cadra_bring_footage_op(project, clone_binding(project), *world.hub, read_cadra_state(project).media));
    if (brought.version) return fail("bringing the footage in recorded an edit");
    if (brought.changed != world.footage.size() / 4) return fail("not every proxy was attached");
    parked = HV_TRY(cadra_waiting_count_op(project, *world.hub));
    return {};
  }

  Result<Json> status() { return footage_media_status(*world.hub, *world.project); }

  Result<> plain_export() {
    std::lock_guard lock(world.project->cadra_link.mu);
    CadraLink* link = world.project->cadra_link.value.get();
    if (!link) return fail("no window session is held");
    HV_TRYV(cadra_export_items(link->connector));
    return {};
  }
};

FootageWorld& footage_world() {
  static FootageWorld w;
  return w;
}

// The answer must show the mixed states: a quarter of the files each way.
Result<> check_status(const Json& answer, size_t files, size_t parked) {
  std::map<std::string, size_t> shown;
  const Json* items = answer.get("items");
  if (!items || !items->is_array() || items->as_array().size() != files) return fail("the answer lists other footage");
  for (const Json& e : items->as_array()) ++shown[e.get("shown_from")->as_string()];
  for (const char* s : {"original", "proxy", "missing", "waiting"})
    if (shown[s] != files / 4) return fail(std::string("the answer shows ") + std::to_string(shown[s]) + " " + s);
  const Json* waiting = answer.get("items_waiting");
  if (!waiting || waiting->as_array().size() != parked) return fail("the answer lists other waiting items");
  return {};
}

void BM_FootageStatus(benchmark::State& state) {
  FootageWorld& w = footage_world();
  if (!w.failure.empty()) return state.SkipWithError(w.failure.c_str());
  for (int i = 0; i < 2; ++i) {
    auto warm = w.status();
    if (!warm) return state.SkipWithError(warm.error().long_form().c_str());
    if (auto checked = check_status(*warm, w.world.footage.size(), w.parked); !checked)
      return state.SkipWithError(checked.error().long_form().c_str());
    if (auto bare = w.plain_export(); !bare) return state.SkipWithError(bare.error().long_form().c_str());
  }
  std::vector<double> status_ms, export_ms, status_wall_ms, export_wall_ms;
  size_t answer_bytes = 0;
  for (auto _ : state) {
    const Steady::time_point w0 = Steady::now();
    const double c0 = thread_cpu_seconds();
    auto answer = w.status();
    const double c1 = thread_cpu_seconds();
    const Steady::time_point w1 = Steady::now();
    auto bare = w.plain_export();
    const double c2 = thread_cpu_seconds();
    const Steady::time_point w2 = Steady::now();
    if (!answer) return state.SkipWithError(answer.error().long_form().c_str());
    if (!bare) return state.SkipWithError(bare.error().long_form().c_str());
    answer_bytes = write_json(*answer).size();
    status_ms.push_back(ms(c1 - c0));
    export_ms.push_back(ms(c2 - c1));
    status_wall_ms.push_back(ms_between(w0, w1));
    export_wall_ms.push_back(ms_between(w1, w2));
    state.SetIterationTime(c1 - c0);
  }
  auto& c = state.counters;
  c["files"] = double(w.world.footage.size());
  c["parked"] = double(w.parked);
  c["answer_bytes"] = double(answer_bytes);
  c["status_ms"] = percentile(status_ms, 0.5);
  c["status_p95_ms"] = percentile(status_ms, 0.95);
  c["export_ms"] = percentile(export_ms, 0.5);
  c["status_over_export"] = c["status_ms"] / c["export_ms"];
  c["status_wall_ms"] = percentile(status_wall_ms, 0.5);
  c["export_wall_ms"] = percentile(export_wall_ms, 0.5);
  c["wall_over_export"] = c["status_wall_ms"] / c["export_wall_ms"];
}
BENCHMARK(BM_FootageStatus)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(40);

// Times `f` in this thread's CPU time into `into`, in ms.
template <typename F>
auto timed(std::vector<double>& into, F&& f) {
  const double c0 = thread_cpu_seconds();
  auto done = f();
  into.push_back(ms(thread_cpu_seconds() - c0));
  return done;
}

void BM_FootageStatusSplit(benchmark::State& state) {
  FootageWorld& w = footage_world();
  if (!w.failure.empty()) return state.SkipWithError(w.failure.c_str());
  Project& project = *w.world.project;
  Hub& hub = *w.world.hub;
  std::map<std::string, std::vector<double>> t;
  for (auto _ : state) {
    auto whole = timed(t["status"], [&] { return w.status(); });
    if (!whole) return state.SkipWithError(whole.error().long_form().c_str());
    // The same calls in the same order.
    auto footage = timed(t["list_footage"], [&] { return list_footage(project); });
    if (!footage) return state.SkipWithError(footage.error().long_form().c_str());
    auto links = timed(t["cadra_footage_table_op"], [&] { return cadra_footage_table_op(project, hub); });
    if (!links) return state.SkipWithError(links.error().long_form().c_str());
    const CadraState cadra = timed(t["read_cadra_state"], [&] { return read_cadra_state(project); });
    auto keys = timed(t["cadra_waiting_keys_op"], [&] { return cadra_waiting_keys_op(project, hub); });
    if (!keys) return state.SkipWithError(keys.error().long_form().c_str());
    const FootageStates states = timed(t["footage_states"], [&] {
      return footage_states(
          *footage, *links, cadra, [&](uint64_t item) { return has_attached_proxy(project, item); }, nullptr);
    });
    auto block = timed(t["cadra_window_block_op"], [&] { return cadra_window_block_op(project, hub); });
    if (!block) return state.SkipWithError(block.error().long_form().c_str());
    if (states.from_proxy != w.world.footage.size() / 4) return state.SkipWithError("the states differ");
    state.SetIterationTime(t["status"].back() / 1e3);
  }
  auto med = [&](const char* name) { return percentile(t[name], 0.5); };
  auto& c = state.counters;
  c["status_ms"] = med("status");
  double parts = 0;
  for (const char* name : {"list_footage", "cadra_footage_table_op", "read_cadra_state", "cadra_waiting_keys_op",
                           "footage_states", "cadra_window_block_op"}) {
    c[std::string(name) + "_ms"] = med(name);
    c[std::string(name) + "_share"] = med(name) / med("status");
    parts += med(name);
  }
  c["rest_ms"] = med("status") - parts;
}
BENCHMARK(BM_FootageStatusSplit)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

// --- Proxies made by the tool ---------------------------------------------------

// An original of `bytes` bytes in a folder of its own: one random MiB repeated.
struct Original {
  testkit::TempDir dir;
  fs::path path;
  std::string failure;

  explicit Original(uint64_t bytes) : path(dir.path() / "clips" / "shot.mov") {
    fs::create_directories(path.parent_path());
    std::mt19937_64 rng(7);
    std::string block(size_t(1) << 20, '\0');
    for (size_t at = 0; at + 8 <= block.size(); at += 8) {
      const uint64_t r = rng();
      std::memcpy(block.data() + at, &r, 8);
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      failure = "cannot write " + path.string();
      return;
    }
    for (uint64_t done = 0; done < bytes;) {
      const size_t n = size_t(std::min<uint64_t>(block.size(), bytes - done));
      if (!write_fully(fd, std::string_view(block.data(), n))) {
        failure = "cannot write " + path.string();
        break;
      }
      done += n;
    }
    ::close(fd);
  }
};

// The plain copy: the original's first quarter read and written through one buffer.
Result<> copy_quarter(const fs::path& from, const fs::path& to) {
  const uint64_t quarter = fs::file_size(from) / 4;
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail("cannot open " + from.string());
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    ::close(in);
    return fail("cannot write " + to.string());
  }
  std::vector<char> buf(size_t(1) << 20);
  Result<> done;
  for (uint64_t copied = 0; copied < quarter && done;) {
    const ssize_t n = ::read(in, buf.data(), size_t(std::min<uint64_t>(buf.size(), quarter - copied)));
    if (n <= 0) {
      done = fail("cannot read " + from.string());
      break;
    }
    done = write_fully(out, std::string_view(buf.data(), size_t(n)));
    copied += uint64_t(n);
  }
  ::close(in);
  if (::close(out) != 0 && done) done = fail("cannot write " + to.string());
  return done;
}

void BM_ProxyToolStart(benchmark::State& state) {
  std::vector<double> start_ms, drop_ms;
  for (auto _ : state) {
    const Steady::time_point t0 = Steady::now();
    auto channel = cadra_start_mcp(FAKE_CADRA_PATH, std::nullopt);
    const Steady::time_point t1 = Steady::now();
    if (!channel) return state.SkipWithError(channel.error().long_form().c_str());
    channel->drop();
    const Steady::time_point t2 = Steady::now();
    start_ms.push_back(ms_between(t0, t1));
    drop_ms.push_back(ms_between(t1, t2));
    state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
  }
  auto& c = state.counters;
  c["start_ms"] = percentile(start_ms, 0.5);
  c["drop_ms"] = percentile(drop_ms, 0.5);
  c["start_and_drop_ms"] = c["start_ms"] + c["drop_ms"];
}
BENCHMARK(BM_ProxyToolStart)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

void BM_ProxyHeadless(benchmark::State& state) {
  const uint64_t bytes = uint64_t(state.range(0));
  static std::map<uint64_t, std::unique_ptr<Original>> originals;
  auto& original = originals[bytes];
  if (!original) original = std::make_unique<Original>(bytes);
  if (!original->failure.empty()) return state.SkipWithError(original->failure.c_str());
  const fs::path proxies = original->dir.path() / "proxies";
  const fs::path copied = original->dir.path() / "copy.mov";
  const uint64_t quarter = bytes / 4;
  std::vector<double> job_s, copy_s;
  for (auto _ : state) {
    fs::remove_all(proxies);
    fs::remove(copied);
    const Steady::time_point t0 = Steady::now();
    auto made = make_proxy_headless(FAKE_CADRA_PATH, original->path.string(), proxies);
    const Steady::time_point t1 = Steady::now();
    if (!made) return state.SkipWithError(made.error().long_form().c_str());
    if (fs::file_size(*made) != quarter) return state.SkipWithError("the proxy is not the original's quarter");
    auto copy = copy_quarter(original->path, copied);
    const Steady::time_point t2 = Steady::now();
    if (!copy) return state.SkipWithError(copy.error().long_form().c_str());
    job_s.push_back(std::chrono::duration<double>(t1 - t0).count());
    copy_s.push_back(std::chrono::duration<double>(t2 - t1).count());
    state.SetIterationTime(job_s.back());
  }
  fs::remove_all(proxies);
  fs::remove(copied);
  auto& c = state.counters;
  const double mb = double(quarter) / 1e6;
  const double job = percentile(job_s, 0.5), copy = percentile(copy_s, 0.5);
  c["proxy_MB"] = mb;
  c["job_ms"] = ms(job);
  c["copy_ms"] = ms(copy);
  c["fixed_ms"] = ms(job - copy);
  c["job_MB_s"] = mb / job;
  c["copy_MB_s"] = mb / copy;
  c["job_over_copy"] = copy / job;
}
BENCHMARK(BM_ProxyHeadless)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(20);
BENCHMARK(BM_ProxyHeadless)
    ->Arg(int64_t(1) << 30)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
