// The media operations of the local API between real daemons: A (Ann) and B
// (Bob, later Cleo) are `holvand run` children (HOLVAND_PATH) signed in at
// the stand-in service (FAKE_VNT_PATH) and reaching each other through the
// relay (RELAY_PATH), each with a stand-in catalog of its own
// (FAKE_SOREL_PATH), all homes on /dev/shm. Ann's project is bound to her
// catalog, which holds one 2 GiB photo; her store holds its file in place
// already, as after her first offer of it. B joins with an empty catalog.
//
// - BM_FetchOriginal2GiB: on B, "fetch-original" through B's API, timed from
//   the request to the end of the transfer (the "downloading" event that
//   says the whole size), beside the in-process figure of the same bytes in
//   the same run (bench_media's 2 GiB original between two started nodes:
//   media_nodes.hpp). Apart: the time from the answer to "ready", and the
//   swap into B's catalog as its "ready" event and its log line give it
//   (the catalog hashes the new file, which the goal leaves out).
// - BM_KilledFetchOriginal: the same fetch on a new teammate, SIGKILLed at
//   seeded random points (the first "downloading" event past a random
//   figure), started again and asked again until the file is whole and
//   verifies. The first "downloading" event after each start must show at
//   least the last one before the kill, less what a kill can waste; the
//   bytes sent again are the differences of those events.
// - BM_PreviewsWorker: Bob's previews worker brings 100, then 1,000, then
//   10,000 photos of Ann's catalogs into his own, each from a 200 KiB
//   preview in her previews index, timed from the pass's first "media" event
//   to its last; beside bench_media's in-process fetch of as many of its
//   previews in the same run (100 and 1,000; the 10,000 beside the 1,000's
//   pass: "vs_1000"), and with the gaps between the per-photo events in the
//   first and the last tenth of the pass (where the cost grows faster than
//   the photo count) and each process's CPU time. The 10,000 have daemons
//   of their own, made once the smaller ones are gone.
//
// Before B asks for the original it shows the photo from its preview: the
// previews pass is over and does not fall into the timing.
//
// Every process started here is killed by its id when the world goes, and
// also when the set-up fails (die()).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "blobs/blob_store.hpp"
#include "node/media_records.hpp"
#include "random_bytes.hpp"
#include "media_nodes.hpp"
#include "real_daemons.hpp"

using namespace holvan;

namespace {

namespace mb = mediabench;
using namespace daemonbench;

constexpr uint64_t kPhotoBytes = mb::kOriginalBytes;
constexpr const char* kPhotoName = "IMG_0001.raw";
constexpr int kKills = 4;
// A 2 GiB fetch on a loaded machine, with the catalog's hashing after it.
constexpr auto kFetchLimit = 900s;

double ms_between(Steady::time_point from, Steady::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

bool is_original_of(const Events::Got& got, const std::string& key) {
  return text_at(got.event, "event") == "original" && text_at(got.event, "key") == key;
}

// The last line of `log` holding `part`, without its line feed.
std::string last_line_with(const std::string& log, std::string_view part) {
  const size_t at = log.rfind(part);
  if (at == std::string::npos) return {};
  const size_t begin = log.rfind('\n', at);
  const size_t end = log.find('\n', at);
  return log.substr(begin == std::string::npos ? 0 : begin + 1,
                    (end == std::string::npos ? log.size() : end) - (begin == std::string::npos ? 0 : begin + 1));
}

// The number after `label` in `line`; -1 without one.
double figure_after(const std::string& line, std::string_view label) {
  const size_t at = line.find(label);
  if (at == std::string::npos) return -1;
  return std::strtod(line.c_str() + at + label.size(), nullptr);
}

// The daemons' folders, removed by die() too, after their processes: a
// set-up that fails leaves nothing behind on /dev/shm.
std::vector<fs::path>& worlds() {
  static auto* folders = new std::vector<fs::path>;
  return *folders;
}
void before_dying() {
  kill_children();
  for (const fs::path& folder : worlds()) {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
}

struct Pair {
  mb::Folder dir{"/dev/shm"};
  Services services;
  Daemon ann{"ann", "Ann", dir.path}, bob{"bob", "Bob", dir.path}, cleo{"cleo", "Cleo", dir.path};
  Window ann_catalog, bob_catalog, cleo_catalog;
  fs::path photo_file = dir.path / "ann-files" / kPhotoName;
  std::string photo_hash, project, key;
  double setup_s = 0;
  uint64_t whole_fetch_read = 0;  // Ann's reads beyond the photo's size in a fetch that was not killed

  Pair() {
    mb::before_dying = before_dying;
    worlds().push_back(dir.path);
    const Steady::time_point start = Steady::now();
    if (auto made = make(); !made) mb::die("set-up: " + made.error().long_form());
    setup_s = mb::seconds(Steady::now() - start);
    std::fprintf(stderr, "%s: the daemons under %s are ready (%.1f s)\n", program_invocation_short_name,
                 dir.path.c_str(), setup_s);
  }
  ~Pair() {
    for (Daemon* d : {&cleo, &bob, &ann}) d->stop();
    for (Window* w : {&cleo_catalog, &bob_catalog, &ann_catalog}) w->stop();
    services.stop();
  }

  Result<> start_catalog(Window& catalog, const std::string& who) {
    const fs::path folder = dir.path / (who + "-sorel");
    return catalog.start(FAKE_SOREL_PATH, {"--control-port", "0", "--catalog", (folder / "catalog.json").string()},
                         folder);
  }

  Result<> make() {
    HV_TRYV(services.start(dir.path));
    HV_TRYV(mb::write_random_file(photo_file, kPhotoBytes, 21));
    {
      std::shared_ptr<BlobStore> store = HV_TRY(open_blob_store(ann.home / "media" / "store"));
      const AddedBlob added = HV_TRY(store->add_file(photo_file, AddMode::reference));
      photo_hash = added.hash.hex();
      HV_TRYV(store->shutdown());
    }
    HV_TRYV(start_catalog(ann_catalog, "ann"));
    (void)HV_TRY(ann_catalog.ask(Json(JsonObject{{"op", "add"}, {"path", photo_file.string()}})));
    HV_TRYV(start_catalog(bob_catalog, "bob"));
    HV_TRYV(ann.sign_in(services));
    HV_TRYV(bob.sign_in(services));

    Json members = Json::array();
    for (const char* account : {"bob", "cleo"})
      members.push_back(Json(JsonObject{{"account", account}, {"role", "editor"}}));
    const Json app(JsonObject{{"kind", "sorel-control"}, {"port", uint64_t(ann_catalog.control_port)}});
    const Json made = HV_TRY(ann.result(Json(JsonObject{
        {"app", app}, {"members", members}, {"mode", "live"}, {"name", "Shoot"}, {"op", "create-project"}})));
    project = text_at(made, "project");
    if (project.empty()) return fail("create-project gave no project: " + write_json(made));
    HV_TRYV(join(bob, bob_catalog));

    const Json media = HV_TRY(bob.result(Json(JsonObject{{"op", "media"}, {"project", project}})));
    const Json* items = media.get("items");
    if (!items || !items->is_array() || items->as_array().size() != 1)
      return fail("B's media answer is not the one photo: " + write_json(media));
    key = text_at(items->as_array()[0], "key");
    return {};
  }

  // `d` joins Ann's project with its catalog, and they are teammates both ways.
  Result<> join(Daemon& d, const Window& catalog) {
    const Json app(JsonObject{{"kind", "sorel-control"}, {"port", uint64_t(catalog.control_port)}});
    (void)HV_TRY(d.result(Json(JsonObject{{"app", app}, {"from", ann.device}, {"op", "join"}, {"project", project}})));
    return meet(d);
  }

  // Ann is online to `d` and lists its device; `d`'s head names the photo,
  // which its catalog shows from the preview its previews worker brought.
  Result<> meet(const Daemon& d) {
    const fs::path hers = project_folder(ann, project);
    const bool met = testchild::wait_until(
        [&] {
          if (read_file(hers / "peers.json").value_or("").find(d.device) == std::string::npos ||
              read_file(hers / "names.json").value_or("").find(d.device) == std::string::npos)
            return false;
          auto status = d.result(Json(JsonObject{{"op", "status"}, {"project", project}}), 10s);
          const Json* online = status ? status->get("online") : nullptr;
          if (!online || !online->get(ann.device)) return false;
          auto media = d.result(Json(JsonObject{{"op", "media"}, {"project", project}}), 10s);
          return media && number_at(*media, "photos") == 1 && number_at(*media, "from_preview") == 1;
        },
        kLimit);
    if (!met) return fail(d.account + " and Ann did not meet: " + d.err());
    return {};
  }

  fs::path fetched_file(const Daemon& d) const {
    return d.home / "media" / "originals" / project.substr(0, 8) / kPhotoName;
  }
  Json fetch_request() const { return Json(JsonObject{{"key", key}, {"op", "fetch-original"}, {"project", project}}); }
};

std::unique_ptr<Pair> the_pair;
Pair& pair() {
  if (!the_pair) the_pair = std::make_unique<Pair>();
  return *the_pair;
}

// What one "fetch-original" on a daemon showed on its events.
struct Seen {
  Steady::time_point asked, answered, transferred, ended;
  Json answer, end;                  // the answer's result; the last event ("ready" or "failed")
  std::vector<Events::Got> progress;  // the "downloading" events
};

// The events of `key` until the fetch ends (or `stop` holds for them).
std::vector<Events::Got> originals_of(const std::vector<Events::Got>& all, const std::string& key) {
  std::vector<Events::Got> out;
  for (const Events::Got& g : all)
    if (is_original_of(g, key)) out.push_back(g);
  return out;
}

bool ended_fetch(const std::vector<Events::Got>& got) {
  return !got.empty() && text_at(got.back().event, "state") != "downloading";
}

// ---------------------------------------------------------------------------------------------

void BM_FetchOriginal2GiB(benchmark::State& state) {
  // The in-process figure first, its world gone again before the daemons start: both hold 4 GiB.
  mb::OriginalTurn inproc;
  {
    mb::World& w = mb::world(false);
    const std::shared_ptr<Project> film = w.bob.project(w.film);
    BroadcastReceiver<Json> events = w.bob.hub->node_events.subscribe();
    inproc = mb::fetch_original_once(w, film, events);
    mb::shm_world.reset();
  }
  if (!inproc.failure.empty()) {
    state.SkipWithError(("in process: " + inproc.failure).c_str());
    return;
  }

  Pair& p = pair();
  Seen seen;
  const uint64_t ann_read_before = p.ann.bytes_read();
  for (auto _ : state) {
    Events events;
    if (auto opened = events.open(p.bob.port, p.bob.token); !opened) {
      state.SkipWithError(opened.error().joined().c_str());
      return;
    }
    seen.asked = Steady::now();
    Result<Json> answer = p.bob.result(p.fetch_request());
    seen.answered = Steady::now();
    if (!answer || !answer->get("started")) {
      state.SkipWithError(("fetch-original: " + (answer ? write_json(*answer) : answer.error().joined())).c_str());
      return;
    }
    seen.answer = *answer;
    const std::string key = p.key;
    if (!events.wait([&](const auto& got) { return ended_fetch(originals_of(got, key)); }, kFetchLimit)) {
      state.SkipWithError("the fetch did not end");
      return;
    }
    const std::vector<Events::Got> got = originals_of(events.snapshot(), key);
    seen.end = got.back().event;
    seen.ended = got.back().at;
    // What Ann reads for a fetch that is not killed: the killed fetches' reads are set beside it.
    const uint64_t ann_read = p.ann.bytes_read() - ann_read_before;
    p.whole_fetch_read = ann_read > kPhotoBytes ? ann_read - kPhotoBytes : 0;
    for (const Events::Got& g : got)
      if (text_at(g.event, "state") == "downloading") seen.progress.push_back(g);
    state.SetIterationTime(mb::seconds(seen.ended - seen.asked));
  }
  if (text_at(seen.end, "state") != "ready") {
    state.SkipWithError(("the fetch ended " + write_json(seen.end)).c_str());
    return;
  }
  if (seen.progress.empty() || number_at(seen.progress.back().event, "mb_done") !=
                                   number_at(seen.progress.back().event, "mb_total")) {
    state.SkipWithError("no \"downloading\" event said the whole size");
    return;
  }
  seen.transferred = seen.progress.back().at;
  const std::string swap_line = last_line_with(p.bob.err(), " file(s) in Sorel: import ");

  // The file is the photo's, whole; B's catalog and media answer show it.
  Result<ObjectId> hash = hash_file(p.fetched_file(p.bob).string());
  if (!hash || hash->hex() != p.photo_hash) {
    state.SkipWithError("the fetched file is not the photo's");
    return;
  }
  Result<Json> media = p.bob.result(Json(JsonObject{{"op", "media"}, {"project", p.project}}));
  const Json* items = media ? media->get("items") : nullptr;
  if (!items || text_at(items->as_array().at(0), "shown_from") != "original" || number_at(*media, "from_original") != 1) {
    state.SkipWithError(("B's media answer: " + (media ? write_json(*media) : media.error().joined())).c_str());
    return;
  }

  const double ours_s = mb::seconds(seen.transferred - seen.asked);
  const double mb_bytes = double(kPhotoBytes) / 1e6;
  state.counters["api_transfer_s"] = ours_s;
  state.counters["api_MB_s"] = mb_bytes / ours_s;
  state.counters["inproc_s"] = inproc.fetch_s;
  state.counters["inproc_MB_s"] = mb_bytes / inproc.fetch_s;
  state.counters["ratio"] = ours_s / inproc.fetch_s;
  state.counters["goal"] = 1.1;
  state.counters["answer_ms"] = ms_between(seen.asked, seen.answered);
  state.counters["answer_to_ready_ms"] = ms_between(seen.answered, seen.ended);
  state.counters["ready_ms_field"] = number_at(seen.end, "ms");
  state.counters["swap_ms"] = number_at(seen.end, "swap_ms");
  state.counters["swap_import_ms"] = figure_after(swap_line, "import ");
  state.counters["swap_shown_ms"] = figure_after(swap_line, "shown ");
  state.counters["swap_settings_ms"] = figure_after(swap_line, "settings ");
  state.counters["progress_events"] = double(seen.progress.size());
  state.counters["ann_read_beyond_MB"] = double(p.whole_fetch_read) / 1e6;
  state.counters["inproc_transfer_ms"] = inproc.transfer_ms;
  state.counters["inproc_swap_ms"] = inproc.swap_ms;
  std::printf("\nfetch-original of 2 GiB between daemons\n");
  std::printf("  %-44s %12s %12s %8s %6s\n", "measure", "ours", "in process", "ratio", "goal");
  std::printf("  %-44s %10.0f ms %10.0f ms %8.3f %6s\n", "request to end of transfer", ours_s * 1e3,
              inproc.fetch_s * 1e3, ours_s / inproc.fetch_s, "<=1.1");
  std::printf("  %-44s %9.1f MB/s %9.1f MB/s\n", "throughput", mb_bytes / ours_s, mb_bytes / inproc.fetch_s);
  std::printf("  %-44s %10.0f ms\n", "request to answer", ms_between(seen.asked, seen.answered));
  std::printf("  %-44s %10.0f ms\n", "answer to \"ready\"", ms_between(seen.answered, seen.ended));
  std::printf("  %-44s %10.0f ms %10.0f ms (Cadra window)\n", "swap_ms", number_at(seen.end, "swap_ms"),
              inproc.swap_ms);
  std::printf("  swap log line: %s\n", swap_line.c_str());
  std::fflush(stdout);

  // B's copy goes: the killed fetches bring the photo to a new teammate.
  p.bob.stop();
  p.bob_catalog.stop();
  std::error_code ec;
  fs::remove_all(p.bob.home / "media", ec);
}
BENCHMARK(BM_FetchOriginal2GiB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// ---------------------------------------------------------------------------------------------

struct KilledRun {
  double first_mb = -1;  // its first "downloading" event
  double last_mb = -1;   // its last one before the kill (or the end)
  double allowed_mb = 0;  // the least the first event may show: the last run's last, less the waste bound
  bool killed = false;
};

void BM_KilledFetchOriginal(benchmark::State& state) {
  Pair& p = pair();
  const uint64_t seed = std::getenv("BENCH_SEED") ? std::strtoull(std::getenv("BENCH_SEED"), nullptr, 10) : 20250611;
  std::printf("\nkilled fetch-original: seed %llu\n", static_cast<unsigned long long>(seed));
  std::fflush(stdout);
  std::mt19937_64 rng(seed);
  const double bound_mb = double(mb::kill_waste_bound()) / 1e6;
  const double total_mb = double(kPhotoBytes) / 1e6;

  if (p.cleo.device.empty()) {
    Result<> ready = p.start_catalog(p.cleo_catalog, "cleo");
    if (ready) ready = p.cleo.sign_in(p.services);
    if (ready) ready = p.join(p.cleo, p.cleo_catalog);
    if (!ready) {
      state.SkipWithError(("Cleo's set-up: " + ready.error().joined()).c_str());
      return;
    }
  }
  std::vector<KilledRun> runs;
  std::vector<std::string> faults;
  Json end;
  const uint64_t ann_read_before = p.ann.bytes_read();
  for (auto _ : state) {
    const Steady::time_point t0 = Steady::now();
    for (bool done = false; !done;) {
      if (!runs.empty()) {
        Result<> again = p.cleo.restart(p.services);
        if (again) again = p.meet(p.cleo);
        if (!again) {
          state.SkipWithError(("the restart: " + again.error().joined()).c_str());
          return;
        }
      }
      KilledRun run;
      run.allowed_mb = runs.empty() ? 0 : runs.back().last_mb - bound_mb;
      Events events;
      if (auto opened = events.open(p.cleo.port, p.cleo.token); !opened) {
        state.SkipWithError(opened.error().joined().c_str());
        return;
      }
      Result<Json> answer = p.cleo.result(p.fetch_request());
      if (!answer || !answer->get("started")) {
        state.SkipWithError(("fetch-original: " + (answer ? write_json(*answer) : answer.error().joined())).c_str());
        return;
      }
      const std::string key = p.key;
      auto downloading = [&key](const std::vector<Events::Got>& all) {
        std::vector<Events::Got> out;
        for (const Events::Got& g : originals_of(all, key))
          if (text_at(g.event, "state") == "downloading") out.push_back(g);
        return out;
      };
      if (!events.wait([&](const auto& got) { return !downloading(got).empty() || ended_fetch(originals_of(got, key)); },
                       kLimit)) {
        state.SkipWithError("no \"downloading\" event after the request");
        return;
      }
      const std::vector<Events::Got> first = downloading(events.snapshot());
      if (first.empty()) {
        state.SkipWithError(("the fetch ended at once: " + write_json(originals_of(events.snapshot(), key).back().event)).c_str());
        return;
      }
      run.first_mb = number_at(first.front().event, "mb_done");
      if (run.first_mb < run.allowed_mb)
        faults.push_back("run " + std::to_string(runs.size() + 1) + " began at " + std::to_string(run.first_mb) +
                         " MB, below " + std::to_string(run.allowed_mb) + " MB");
      // Killed at the first event past a point between a tenth and six tenths of what is left.
      std::uniform_real_distribution<double> part(0.1, 0.6);
      const double kill_at = run.first_mb + part(rng) * (total_mb - run.first_mb);
      const int kills = int(std::count_if(runs.begin(), runs.end(), [](const KilledRun& r) { return r.killed; }));
      auto past = [&](const std::vector<Events::Got>& got) {
        if (ended_fetch(originals_of(got, key))) return true;
        const std::vector<Events::Got> d = downloading(got);
        return kills < kKills && !d.empty() && number_at(d.back().event, "mb_done") >= kill_at;
      };
      if (!events.wait(past, kFetchLimit)) {
        state.SkipWithError("the fetch neither passed its kill point nor ended");
        return;
      }
      if (!ended_fetch(originals_of(events.snapshot(), key))) {
        p.cleo.kill_now();
        run.killed = true;
      }
      const std::vector<Events::Got> all = originals_of(events.snapshot(), key);
      const std::vector<Events::Got> d = downloading(events.snapshot());
      run.last_mb = number_at(d.back().event, "mb_done");
      if (!run.killed) {
        end = all.back().event;
        done = true;
      }
      runs.push_back(run);
      if (runs.size() > size_t(kKills) + 1) {
        state.SkipWithError("the fetch was started again after its last planned kill");
        return;
      }
    }
    state.SetIterationTime(mb::seconds(Steady::now() - t0));
  }
  if (text_at(end, "state") != "ready") {
    state.SkipWithError(("the fetch ended " + write_json(end)).c_str());
    return;
  }
  Result<ObjectId> hash = hash_file(p.fetched_file(p.cleo).string());
  if (!hash || hash->hex() != p.photo_hash) {
    state.SkipWithError("the fetched file is not the photo's");
    return;
  }
  const uint64_t ann_read = p.ann.bytes_read() - ann_read_before;
  double resent_mb = 0;
  int kills = 0;
  std::printf("  %-4s %12s %12s %14s %7s\n", "run", "first MB", "last MB", "least first MB", "killed");
  for (size_t i = 0; i < runs.size(); ++i) {
    const KilledRun& r = runs[i];
    std::printf("  %-4zu %12.2f %12.2f %14.2f %7s\n", i + 1, r.first_mb, r.last_mb, r.allowed_mb,
                r.killed ? "yes" : "no");
    if (i > 0) resent_mb += std::max(0.0, runs[i - 1].last_mb - r.first_mb);
    kills += r.killed;
  }
  for (const std::string& f : faults) std::printf("  FAULT: %s\n", f.c_str());
  std::printf("  sent again (events): %.2f MB in %d kill(s), bound %.2f MB per kill\n", resent_mb, kills, bound_mb);
  const double beyond_mb = ann_read > kPhotoBytes ? double(ann_read - kPhotoBytes) / 1e6 : 0.0;
  std::printf("  Ann's reads beyond the photo's size: %.2f MB (%.2f MB in the fetch that was not killed)\n", beyond_mb,
              double(p.whole_fetch_read) / 1e6);
  std::fflush(stdout);
  state.counters["seed"] = double(seed);
  state.counters["kills"] = kills;
  state.counters["resent_MB"] = resent_mb;
  state.counters["resent_MB_per_kill"] = kills ? resent_mb / kills : 0.0;
  state.counters["bound_MB_per_kill"] = bound_mb;
  state.counters["ann_read_beyond_MB"] = beyond_mb;
  state.counters["ann_read_beyond_unkilled_MB"] = double(p.whole_fetch_read) / 1e6;
  state.counters["resume_faults"] = double(faults.size());
  if (!faults.empty()) state.SkipWithError("a restarted fetch began below its last figure");
  // Its 4 GiB go before the previews' worlds come.
  the_pair.reset();
}
BENCHMARK(BM_KilledFetchOriginal)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// ---------------------------------------------------------------------------------------------

// Ann's two catalogs of small photo files (100 and 1,000), each bound to a
// project of hers, with a 200 KiB preview of every photo in her previews
// index, the same sizes as bench_media's (its 1,000 are its own bytes, and
// the 100 others, so that no blob of one set is held for the other). Her
// catalogs cannot export Prevex packages, so her answers come from the index.
// Bob joins each project with an empty catalog, and his previews worker
// brings the photos in.
struct PreviewSet {
  int photos = 0;
  uint64_t photo_seed = 0, preview_seed = 0;
  Window ann_catalog, bob_catalog;
  std::string project;
};

constexpr int kManyPreviews = 10'000;

// The photo count and the seeds of each set: no blob of one set is held for another.
PreviewSet preview_set(int photos) {
  PreviewSet set;
  set.photos = photos;
  if (photos == 100) {
    set.photo_seed = 9000;
    set.preview_seed = 300'000;
  } else if (photos == mb::kPreviews) {
    set.photo_seed = 5000;           // bench_media's catalog files
    set.preview_seed = 100'000;      // and its previews
  } else {
    set.photo_seed = 1'000'000;
    set.preview_seed = 2'000'000;
  }
  return set;
}

struct PreviewsWorld {
  mb::Folder dir{"/dev/shm"};
  Services services;
  Daemon ann{"ann", "Ann", dir.path}, bob{"bob", "Bob", dir.path};
  std::vector<PreviewSet> sets;

  explicit PreviewsWorld(const std::vector<int>& photos) {
    mb::before_dying = before_dying;
    worlds().push_back(dir.path);
    for (int n : photos) sets.push_back(preview_set(n));
    const Steady::time_point start = Steady::now();
    if (auto made = make(); !made) mb::die("set-up: " + made.error().long_form());
    std::fprintf(stderr, "%s: the previews' daemons under %s are ready (%.1f s)\n", program_invocation_short_name,
                 dir.path.c_str(), mb::seconds(Steady::now() - start));
  }
  ~PreviewsWorld() {
    for (Daemon* d : {&bob, &ann}) d->stop();
    for (PreviewSet& set : sets)
      for (Window* w : {&set.bob_catalog, &set.ann_catalog}) w->stop();
    services.stop();
  }

  PreviewSet& set(int photos) {
    for (PreviewSet& s : sets)
      if (s.photos == photos) return s;
    return sets.front();
  }

  Result<> make() {
    HV_TRYV(services.start(dir.path));
    std::shared_ptr<BlobStore> store = HV_TRY(open_blob_store(ann.home / "media" / "store"));
    PreviewIndex index;
    for (PreviewSet& set : sets) {
      const std::string n = std::to_string(set.photos);
      const fs::path files = dir.path / ("ann-files-" + n);
      fs::create_directories(files);
      Json adds = Json::array();
      for (int i = 0; i < set.photos; ++i) {
        const std::string bytes = testkit::random_bytes(4096, set.photo_seed + uint64_t(i));
        const fs::path file = files / ("p" + std::to_string(i) + ".raw");
        HV_TRYV(write_file_atomic(file, bytes));
        adds.push_back(Json(JsonObject{{"path", file.string()}, {"rating", 1}}));
        const AddedBlob added =
            HV_TRY(store->add_bytes(testkit::random_bytes(mb::kPreviewBytes, set.preview_seed + uint64_t(i))));
        index.insert_or_assign(hash_bytes(std::string_view(bytes)).hex(),
                               Offer{added.hash.hex(), mb::kPreviewBytes, "photo-" + std::to_string(i) + ".jpg"});
      }
      const fs::path anns = dir.path / ("ann-sorel-" + n);
      HV_TRYV(set.ann_catalog.start(FAKE_SOREL_PATH,
                                    {"--control-port", "0", "--catalog", (anns / "catalog.json").string(), "--faults",
                                     R"({"unknown":["photo.exportPrevex"]})"},
                                    anns));
      (void)HV_TRY(set.ann_catalog.ask(Json(JsonObject{{"op", "add_many"}, {"photos", adds}})));
      const fs::path bobs = dir.path / ("bob-sorel-" + n);
      HV_TRYV(set.bob_catalog.start(FAKE_SOREL_PATH,
                                    {"--control-port", "0", "--catalog", (bobs / "catalog.json").string()}, bobs));
    }
    HV_TRYV(store->shutdown());
    store.reset();  // its lock goes with it, before Ann's daemon opens the store
    const Bytes previews = write_previews_file(index);
    HV_TRYV(write_file_atomic(ann.home / "media" / "previews.json",
                              std::string_view(reinterpret_cast<const char*>(previews.data()), previews.size())));

    HV_TRYV(ann.sign_in(services));
    HV_TRYV(bob.sign_in(services));
    for (PreviewSet& set : sets) {
      Json members = Json::array();
      members.push_back(Json(JsonObject{{"account", "bob"}, {"role", "editor"}}));
      const Json app(JsonObject{{"kind", "sorel-control"}, {"port", uint64_t(set.ann_catalog.control_port)}});
      const Json made = HV_TRY(ann.result(Json(JsonObject{{"app", app},
                                                          {"members", members},
                                                          {"mode", "live"},
                                                          {"name", "Shoot " + std::to_string(set.photos)},
                                                          {"op", "create-project"}})));
      set.project = text_at(made, "project");
      if (set.project.empty()) return fail("create-project gave no project: " + write_json(made));
    }
    return {};
  }
};

std::unique_ptr<PreviewsWorld> the_previews;      // 100 and 1,000
std::unique_ptr<PreviewsWorld> the_many_previews;  // 10,000
// The daemons' pass of each count, for the 10,000's "vs_1000".
std::map<int, double> daemon_previews_s;

// The in-process figure: Bob's node fetches the first n of the catalog's
// previews from Ann's as bench_media's previews fetch does (BM_Previews, sorel=1).
std::map<int, double> inproc_previews_s;
std::string inproc_previews_figures() {
  if (!inproc_previews_s.empty()) return {};
  mb::World& w = mb::world(false);
  const std::shared_ptr<Project> project = w.bob.project(w.catalog_photos.id);
  for (int n : {100, mb::kPreviews}) {
    const std::vector<std::string> some(w.catalog_photos.originals.begin(), w.catalog_photos.originals.begin() + n);
    w.forget_previews();
    const Steady::time_point t0 = Steady::now();
    const mb::PreviewPass pass = w.bob.rt->block_on(mb::fetch_previews(w.bob.hub, project, w.ann.device(), &some));
    if (!pass.failure.empty()) return pass.failure;
    inproc_previews_s[n] = mb::seconds(Steady::now() - t0);
  }
  mb::shm_world.reset();
  return {};
}

bool is_media_of(const Events::Got& got, const std::string& project) {
  return text_at(got.event, "event") == "media" && text_at(got.event, "project") == project;
}

void BM_PreviewsWorker(benchmark::State& state) {
  const int photos = int(state.range(0));
  if (std::string failed = inproc_previews_figures(); !failed.empty()) {
    state.SkipWithError(("in process: " + failed).c_str());
    return;
  }
  std::unique_ptr<PreviewsWorld>& held = photos == kManyPreviews ? the_many_previews : the_previews;
  if (photos == kManyPreviews) the_previews.reset();  // their memory goes before the 10,000's come
  if (!held) held = std::make_unique<PreviewsWorld>(photos == kManyPreviews ? std::vector<int>{kManyPreviews}
                                                                             : std::vector<int>{100, mb::kPreviews});
  PreviewsWorld& world = *held;
  PreviewSet& set = world.set(photos);
  Daemon& ann = world.ann;
  Daemon& bob = world.bob;

  std::vector<Events::Got> media;
  double pass_s = 0;
  struct Cpu {
    double ann, ann_catalog, bob, bob_catalog;
  } before{}, after{};
  auto cpu_now = [&] {
    return Cpu{ann.cpu_s(), set.ann_catalog.cpu_s(), bob.cpu_s(), set.bob_catalog.cpu_s()};
  };
  for (auto _ : state) {
    Events events;
    if (auto opened = events.open(bob.port, bob.token); !opened) {
      state.SkipWithError(opened.error().joined().c_str());
      return;
    }
    before = cpu_now();
    const Json app(JsonObject{{"kind", "sorel-control"}, {"port", uint64_t(set.bob_catalog.control_port)}});
    Result<Json> joined =
        bob.result(Json(JsonObject{{"app", app}, {"from", ann.device}, {"op", "join"}, {"project", set.project}}));
    if (!joined) {
      state.SkipWithError(("the join: " + joined.error().joined()).c_str());
      return;
    }
    const std::string project = set.project;
    // A pass that ran before Ann was online to Bob ends with "done" false
    // and is followed by the one that brings the photos: that one is timed.
    auto pass_ended = [&project](const std::vector<Events::Got>& got) {
      for (const Events::Got& g : got)
        if (is_media_of(g, project) && (g.event.get("done") == Json(true) || g.event.get("error"))) return true;
      return false;
    };
    if (!events.wait(pass_ended, photos == kManyPreviews ? 4 * kFetchLimit : kFetchLimit)) {
      state.SkipWithError("the previews pass did not end");
      return;
    }
    after = cpu_now();
    for (const Events::Got& g : events.snapshot()) {
      if (!is_media_of(g, project)) continue;
      const bool starts = !g.event.get("photo") && !g.event.get("done") && !g.event.get("error");
      if (starts) media.clear();  // the events of the pass that ends are kept
      media.push_back(g);
      if (g.event.get("done") == Json(true) || g.event.get("error")) break;
    }
    pass_s = mb::seconds(media.back().at - media.front().at);
    state.SetIterationTime(pass_s);
  }
  const Json& end = media.back().event;
  // "applied" counts the items put back on the photos (three lanes each), not the photos.
  if (end.get("error") || end.get("done") != Json(true) || number_at(end, "photos_ready") != photos ||
      number_at(end, "photos_waiting") != 0 || number_at(media.front().event, "photos_waiting") != photos) {
    state.SkipWithError(("the pass: " + write_json(media.front().event) + " ... " + write_json(end)).c_str());
    return;
  }
  Result<Json> catalog = set.bob_catalog.ask(Json(JsonObject{{"op", "photos"}}));
  const Json* shown = catalog ? catalog->get("photos") : nullptr;
  if (!shown || shown->as_array().size() != size_t(photos)) {
    state.SkipWithError("Bob's catalog does not hold every preview");
    return;
  }

  // The per-photo events' gaps in the first and the last tenth of the pass.
  std::vector<double> gaps;
  for (size_t i = 1; i + 1 < media.size(); ++i) gaps.push_back(ms_between(media[i - 1].at, media[i].at));
  const size_t tenth = std::max<size_t>(1, gaps.size() / 10);
  auto mean = [](auto from, auto to) { return std::accumulate(from, to, 0.0) / double(std::distance(from, to)); };
  const double first_ms = mean(gaps.begin(), gaps.begin() + long(tenth));
  const double last_ms = mean(gaps.end() - long(tenth), gaps.end());

  daemon_previews_s[photos] = pass_s;
  const double bytes = double(photos) * double(mb::kPreviewBytes);
  state.counters["pass_s"] = pass_s;
  state.counters["pass_ms_field"] = number_at(end, "ms");
  state.counters["applied_items"] = number_at(end, "applied");
  state.counters["MB_s"] = bytes / pass_s / 1e6;
  std::printf("\npreviews worker, %d photos of 200 KiB\n", photos);
  if (auto inproc = inproc_previews_s.find(photos); inproc != inproc_previews_s.end()) {
    const double inproc_s = inproc->second;
    state.counters["inproc_s"] = inproc_s;
    state.counters["inproc_MB_s"] = bytes / inproc_s / 1e6;
    state.counters["ratio"] = pass_s / inproc_s;
    std::printf("  %-40s %10.0f ms %10.0f ms (in process) ratio %.2f\n", "pass (start to end event)", pass_s * 1e3,
                inproc_s * 1e3, pass_s / inproc_s);
    std::printf("  %-40s %9.1f MB/s %9.1f MB/s\n", "throughput", bytes / pass_s / 1e6, bytes / inproc_s / 1e6);
  } else {
    std::printf("  %-40s %10.0f ms\n", "pass (start to end event)", pass_s * 1e3);
    std::printf("  %-40s %9.1f MB/s\n", "throughput", bytes / pass_s / 1e6);
  }
  const auto thousand = daemon_previews_s.find(mb::kPreviews);
  if (photos == kManyPreviews && thousand != daemon_previews_s.end()) {
    state.counters["vs_1000"] = pass_s / thousand->second;
    std::printf("  %-40s %10.2f\n", "beside the 1,000 photos' pass", pass_s / thousand->second);
  }
  state.counters["ms_per_photo"] = pass_s * 1e3 / photos;
  state.counters["first_tenth_ms"] = first_ms;
  state.counters["last_tenth_ms"] = last_ms;
  state.counters["cpu_ann_s"] = after.ann - before.ann;
  state.counters["cpu_ann_catalog_s"] = after.ann_catalog - before.ann_catalog;
  state.counters["cpu_bob_s"] = after.bob - before.bob;
  state.counters["cpu_bob_catalog_s"] = after.bob_catalog - before.bob_catalog;
  std::printf("  %-40s %10.2f ms (first tenth %.2f, last tenth %.2f)\n", "per photo", pass_s * 1e3 / photos, first_ms,
              last_ms);
  std::printf("  CPU s: Ann %.2f, Ann's catalog %.2f, Bob %.2f, Bob's catalog %.2f\n", after.ann - before.ann,
              after.ann_catalog - before.ann_catalog, after.bob - before.bob, after.bob_catalog - before.bob_catalog);
  std::fflush(stdout);
}
BENCHMARK(BM_PreviewsWorker)
    ->ArgNames({"photos"})
    ->Arg(100)
    ->Arg(mb::kPreviews)
    ->Arg(kManyPreviews)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  the_pair.reset();
  the_previews.reset();
  the_many_previews.reset();
  mb::shm_world.reset();
  mb::disk_world.reset();
  return 0;
}
