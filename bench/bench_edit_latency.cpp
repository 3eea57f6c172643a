// The edit latency between two teammates' real daemons: one edits in their
// app, and the time runs until the other's app shows the edit, both ways
// (Ann owns the projects, Bob joined them: "from_bob"). Ann and Bob are
// `holvand run` children (HOLVAND_PATH) signed in at the stand-in service
// (FAKE_VNT_PATH), with the relay (RELAY_PATH) for address lookups; in the
// relayed cases both daemons run with HOLVAN_TEST_BLOCK_DIRECT=1, so every
// packet goes through the relay. Homes on /dev/shm.
//
// - toy: the toy editor built into the daemon, which has no watcher: the
//   edit is a "set" on the editor's API, which records it at once; the
//   other's app shows it when their project's app.json holds the new value.
// - sorel: the stand-in catalog (FAKE_SOREL_PATH), one photo. The edit is a
//   user's develop edit on the editor's catalog test port, which the daemon's
//   app watcher finds at its next pass (once a second); the other's app
//   shows it when their catalog file holds the new value.
//
// Each edit waits for the one before it to show on the other side, then a
// seeded random pause of up to one watcher period, so the edits never merge
// into one version and fall at every moment of the watcher's period.
//
// Counters: p50_ms, p95_ms and max_ms of the whole road; goal_p95_ms, the
// goal for p95 (1200). Beside them, the median and p95 of each stretch as
// the daemons' events give it (all clocks are this machine's wall clock):
//   to_saved   the edit to the editor's "saved" event (the app watcher's
//              wait and the recording)
//   to_sent    "saved" to the push of it (the sync event's "sent_ms")
//   wire       the push leaving to its arrival at the other daemon (the
//              sync event's "now_ms" less "apply_ms", less "sent_ms")
//   apply      the other's bring-in: check, store, the app's write ("apply_ms")
//   to_shown   that sync event to the app showing the edit (as this bench
//              sees it, polling every 2 ms)
//
// BM_EditFloor: the toy editor only, with 100 or 10,000 items, the homes on
// this machine's disk or on /dev/shm, one after the other in one run. Each
// "set" waits for the one before it to show on the other side, no pause
// between. Counters: floor_p50_ms ("set" to the editor's own "saved", by
// the daemon's whole-ms clock), floor_client_p50_ms (the same span by this
// bench's clock: the "set" sent to the "saved" event read), teammate_p50_ms
// (the edit to the other's "sync" event for its version, which comes once
// its app.json is replaced; the file is read once then, not polled), cpu_ms
// per edit of both daemons together, and the flushes per edit of each side
// (fsync, fdatasync and the like, counted by strace attached to the
// daemons for a second, shorter series of edits, so its slowness stays out
// of the times).
//
// Every process started here is killed by its id when the world goes, and
// also when the set-up fails.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "atomic_replace.hpp"
#include "clock.hpp"
#include "random_bytes.hpp"
#include "real_daemons.hpp"
#include "store.hpp"

using namespace holvan;
using namespace daemonbench;

namespace {

constexpr int kEdits = 40;
constexpr uint64_t kGoalP95Ms = 1200;
constexpr auto kShowLimit = 30s;
constexpr auto kPoll = 2ms;
constexpr const char* kPhotoName = "IMG_0001.jpg";

// The daemons' folders, removed after their processes when the set-up dies.
std::vector<fs::path>& worlds() {
  static auto* folders = new std::vector<fs::path>;
  return *folders;
}

[[noreturn]] void die(const std::string& what) {
  kill_children();
  for (const fs::path& folder : worlds()) {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

struct Folder {
  fs::path path;
  explicit Folder(const fs::path& under = "/dev/shm") {
    std::string tmpl = (under / "holvan-edit-latency-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) die("cannot make a folder under " + under.string());
    path = tmpl;
    worlds().push_back(path);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const size_t at = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
  return v[at];
}

// The photo in a catalog file, or null.
std::optional<Json> photo_in(const fs::path& catalog) {
  auto text = read_file(catalog);
  if (!text) return std::nullopt;
  auto parsed = parse_json(*text);
  const Json* photos = parsed ? parsed->get("photos") : nullptr;
  if (!photos || !photos->is_array()) return std::nullopt;
  for (const Json& photo : photos->as_array())
    if (text_at(photo, "file_name") == kPhotoName) return photo;
  return std::nullopt;
}

// The photo's develop "exposure" in a catalog file; -1 when it has none.
double exposure_in(const fs::path& catalog) {
  const std::optional<Json> photo = photo_in(catalog);
  const Json* develop = photo ? photo->get("develop") : nullptr;
  return develop ? number_at(*develop, "exposure") : -1;
}

struct World {
  Folder dir;
  Services services;
  Daemon ann{"ann", "Ann", dir.path}, bob{"bob", "Bob", dir.path};
  Window ann_catalog, bob_catalog;
  std::string toy, sorel;  // the two projects
  bool relayed;

  explicit World(bool through_relay) : relayed(through_relay) {
    const Steady::time_point start = Steady::now();
    if (auto made = make(); !made) die("set-up: " + made.error().long_form());
    std::fprintf(stderr, "%s: the daemons under %s are ready (%.1f s)%s\n", program_invocation_short_name,
                 dir.path.c_str(), std::chrono::duration<double>(Steady::now() - start).count(),
                 relayed ? ", direct paths blocked" : "");
  }
  ~World() {
    for (Daemon* d : {&bob, &ann}) d->stop();
    for (Window* w : {&bob_catalog, &ann_catalog}) w->stop();
    services.stop();
  }

  fs::path catalog_file(const std::string& who) const { return dir.path / (who + "-sorel") / "catalog.json"; }
  fs::path app_file(const Daemon& d) const { return project_folder(d, toy) / "app.json"; }

  Result<> start_catalog(Window& catalog, const std::string& who) {
    const fs::path file = catalog_file(who);
    return catalog.start(FAKE_SOREL_PATH, {"--control-port", "0", "--catalog", file.string()}, file.parent_path());
  }

  Result<std::string> create(const Json& app, const std::string& name) {
    Json members = Json::array();
    members.push_back(Json(JsonObject{{"account", "bob"}, {"role", "editor"}}));
    JsonObject request{{"members", members}, {"mode", "live"}, {"name", name}, {"op", "create-project"}};
    if (!app.is_null()) request.insert_or_assign("app", app);
    const Json made = HV_TRY(ann.result(Json(std::move(request))));
    const std::string project = text_at(made, "project");
    if (project.empty()) return fail("create-project gave no project: " + write_json(made));
    return project;
  }

  // Both ways online in `project`, and Ann lists Bob's device.
  Result<> meet(const std::string& project) {
    const bool met = testchild::wait_until(
        [&] {
          if (read_file(project_folder(ann, project) / "peers.json").value_or("").find(bob.device) ==
              std::string::npos)
            return false;
          for (auto [d, other] : {std::pair{&ann, &bob}, std::pair{&bob, &ann}}) {
            auto status = d->result(Json(JsonObject{{"op", "status"}, {"project", project}}), 10s);
            const Json* online = status ? status->get("online") : nullptr;
            if (!online || !online->get(other->device)) return false;
          }
          return true;
        },
        kLimit);
    if (!met) return fail("Ann and Bob did not meet in " + project + ": " + ann.err() + "\n" + bob.err());
    return {};
  }

  Result<> make() {
    HV_TRYV(services.start(dir.path));
    if (relayed)
      for (Daemon* d : {&ann, &bob}) d->env.push_back("HOLVAN_TEST_BLOCK_DIRECT=1");
    HV_TRYV(ann.sign_in(services));
    HV_TRYV(bob.sign_in(services));
    if (relayed && !ann.logged("direct peer paths are blocked", 5s)) return fail("the direct paths are not blocked");

    // The toy editor: one item, given before Bob joins.
    toy = HV_TRY(create(Json(), "Poster"));
    HV_TRYV(write_file_atomic(
        app_file(ann), R"({"title":{"kind":"lab.photo","lane":"develop","schema":1,"state":{"size":0},"assets":[]}})"));
    (void)HV_TRY(ann.result(Json(JsonObject{
        {"field", "size"}, {"key", "title"}, {"op", "set"}, {"project", toy}, {"value", Json(uint64_t(1))}})));
    (void)HV_TRY(bob.result(Json(JsonObject{{"from", ann.device}, {"op", "join"}, {"project", toy}})));
    HV_TRYV(meet(toy));

    // The catalog: one photo of a small file.
    const fs::path photo = dir.path / "ann-files" / kPhotoName;
    fs::create_directories(photo.parent_path());
    HV_TRYV(write_file_atomic(photo, testkit::random_bytes(4096, 7)));
    HV_TRYV(start_catalog(ann_catalog, "ann"));
    HV_TRYV(start_catalog(bob_catalog, "bob"));
    (void)HV_TRY(ann_catalog.ask(Json(JsonObject{{"op", "add"}, {"path", photo.string()}})));
    (void)HV_TRY(ann_catalog.ask(Json(JsonObject{
        {"develop", Json(JsonObject{{"exposure", Json(uint64_t(1))}})}, {"id", Json(uint64_t(1))}, {"op", "edit"}})));
    sorel = HV_TRY(create(Json(JsonObject{{"kind", "sorel-control"}, {"port", uint64_t(ann_catalog.control_port)}}),
                          "Shoot"));
    const Json bob_app(JsonObject{{"kind", "sorel-control"}, {"port", uint64_t(bob_catalog.control_port)}});
    (void)HV_TRY(bob.result(Json(JsonObject{{"app", bob_app}, {"from", ann.device}, {"op", "join"}, {"project", sorel}})));
    HV_TRYV(meet(sorel));
    const bool shown =
        testchild::wait_until([&] { return exposure_in(catalog_file("bob")) == 1; }, kLimit);
    if (!shown) return fail("Bob's catalog never showed the photo: " + bob.err());
    // Blocked direct paths leave the relay as the only way, which Ann's log says.
    const std::string from_bob = "test switch: sync connection from " + bob.device.substr(0, 8);
    if (relayed && (!ann.logged(from_bob + " came through the relay", 5s) ||
                    ann.err().find(from_bob + " came directly") != std::string::npos))
      return fail("Bob's sessions did not all come through the relay: " + ann.err());
    return {};
  }
};

std::unique_ptr<World> the_world;
World& world(bool relayed) {
  if (!the_world || the_world->relayed != relayed) {
    the_world.reset();
    the_world = std::make_unique<World>(relayed);
  }
  return *the_world;
}

enum class App { toy, sorel };

// What one edit showed: its times, all in wall-clock ms.
struct Edit {
  uint64_t made = 0, saved = 0, sent = 0, arrived = 0, applied = 0, shown = 0;
};

// The last event of `kind` for `project` built at or after `since` (its "now_ms").
const Json* last_event(const std::vector<Events::Got>& got, std::string_view kind, const std::string& project,
                       uint64_t since) {
  for (auto it = got.rbegin(); it != got.rend(); ++it) {
    if (text_at(it->event, "event") != kind || text_at(it->event, "project") != project) continue;
    if (number_at(it->event, "now_ms") < double(since)) return nullptr;
    return &it->event;
  }
  return nullptr;
}

void BM_EditLatency(benchmark::State& state) {
  const bool relayed = state.range(0) != 0;
  const App app = state.range(1) == 0 ? App::toy : App::sorel;
  const bool from_bob = state.range(2) != 0;
  World& w = world(relayed);
  const std::string& project = app == App::toy ? w.toy : w.sorel;
  // The one who edits and the one whose app shows it.
  const Daemon& editor = from_bob ? w.bob : w.ann;
  const Daemon& viewer = from_bob ? w.ann : w.bob;
  const Window& editor_catalog = from_bob ? w.bob_catalog : w.ann_catalog;
  const fs::path viewer_catalog = w.catalog_file(viewer.account);
  const std::optional<Json> photo = photo_in(w.catalog_file(editor.account));
  const double photo_id = photo ? number_at(*photo, "id") : -1;
  if (app == App::sorel && photo_id < 0) {
    state.SkipWithError("the editor's catalog has no photo");
    return;
  }

  Events editor_events, viewer_events;
  for (auto [events, d] : {std::pair{&editor_events, &editor}, std::pair{&viewer_events, &viewer}})
    if (auto opened = events->open(d->port, d->token); !opened) {
      state.SkipWithError(opened.error().joined().c_str());
      return;
    }

  std::mt19937_64 random(uint64_t(state.range(0) * 4 + state.range(1) * 2 + state.range(2) + 11));
  std::uniform_int_distribution<int> pause_ms(0, 1000);
  std::vector<Edit> edits;
  // Values never used before in this world, whichever case ran first.
  static uint64_t next_value = 100;
  for (auto _ : state) {
    edits.clear();
    for (int i = 0; i < kEdits; ++i) {
      const uint64_t value = next_value++;
      // Held off with a wait on nothing: the pause only spaces the edits.
      (void)editor_events.wait([](const auto&) { return false; }, std::chrono::milliseconds(pause_ms(random)));
      Edit e;
      e.made = now_ms();
      Result<Json> done = app == App::toy
                              ? editor.result(Json(JsonObject{{"field", "size"},
                                                              {"key", "title"},
                                                              {"op", "set"},
                                                              {"project", project},
                                                              {"value", Json(value)}}))
                              : editor_catalog.ask(Json(JsonObject{
                                    {"develop", Json(JsonObject{{"exposure", Json(value)}})},
                                    {"id", Json(uint64_t(photo_id))},
                                    {"op", "edit"}}));
      if (!done) {
        state.SkipWithError(("the edit: " + done.error().joined()).c_str());
        return;
      }
      const std::string want = "\"size\": " + std::to_string(value);
      auto shows = [&] {
        if (app == App::toy) return read_file(w.app_file(viewer)).value_or("").find(want) != std::string::npos;
        return exposure_in(viewer_catalog) == double(value);
      };
      const Steady::time_point limit = Steady::now() + kShowLimit;
      bool shown = false;
      while (!(shown = shows()) && Steady::now() < limit) std::this_thread::sleep_for(kPoll);
      e.shown = now_ms();
      if (!shown) {
        state.SkipWithError((viewer.name + "'s app did not show edit " + std::to_string(i) + ":\n" + viewer.err()).c_str());
        return;
      }
      // The events of this edit: the editor's "saved" and the viewer's "sync" built since the edit.
      (void)viewer_events.wait([&](const auto& got) { return last_event(got, "sync", project, e.made) != nullptr; }, 5s);
      (void)editor_events.wait([&](const auto& got) { return last_event(got, "saved", project, e.made) != nullptr; },
                               5s);
      const auto editor_got = editor_events.snapshot();
      const auto viewer_got = viewer_events.snapshot();
      if (const Json* saved = last_event(editor_got, "saved", project, e.made))
        e.saved = uint64_t(number_at(*saved, "now_ms"));
      if (const Json* sync = last_event(viewer_got, "sync", project, e.made)) {
        e.sent = uint64_t(std::max(0.0, number_at(*sync, "sent_ms")));
        e.applied = uint64_t(number_at(*sync, "now_ms"));
        e.arrived = e.applied - uint64_t(std::max(0.0, number_at(*sync, "apply_ms")));
      }
      edits.push_back(e);
    }
  }

  std::vector<double> total, to_saved, to_sent, wire, apply, to_shown;
  for (const Edit& e : edits) {
    total.push_back(double(e.shown - e.made));
    if (!e.saved || !e.applied) continue;
    to_saved.push_back(double(e.saved) - double(e.made));
    to_sent.push_back(double(e.sent) - double(e.saved));
    wire.push_back(double(e.arrived) - double(e.sent));
    apply.push_back(double(e.applied) - double(e.arrived));
    to_shown.push_back(double(e.shown) - double(e.applied));
  }
  state.counters["p50_ms"] = percentile(total, 0.5);
  state.counters["p95_ms"] = percentile(total, 0.95);
  state.counters["max_ms"] = percentile(total, 1.0);
  state.counters["goal_p95_ms"] = double(kGoalP95Ms);
  state.counters["edits"] = double(total.size());
  const std::pair<const char*, const std::vector<double>*> stretches[] = {
      {"to_saved", &to_saved}, {"to_sent", &to_sent}, {"wire", &wire}, {"apply", &apply}, {"to_shown", &to_shown}};
  for (const auto& [name, values] : stretches) {
    state.counters[std::string(name) + "_p50_ms"] = percentile(*values, 0.5);
    state.counters[std::string(name) + "_p95_ms"] = percentile(*values, 0.95);
  }
  std::printf("\nedit latency, %s, %s, %s: p50 %.0f ms, p95 %.0f ms, max %.0f ms (goal p95 <= %llu ms)\n",
              app == App::toy ? "toy editor" : "catalog", relayed ? "through the relay" : "direct",
              from_bob ? "Bob to Ann" : "Ann to Bob",
              percentile(total, 0.5), percentile(total, 0.95), percentile(total, 1.0),
              static_cast<unsigned long long>(kGoalP95Ms));
  for (const auto& [name, values] : stretches)
    std::printf("  %-10s p50 %6.0f ms  p95 %6.0f ms\n", name, percentile(*values, 0.5), percentile(*values, 0.95));
  std::fflush(stdout);
}
BENCHMARK(BM_EditLatency)
    ->ArgNames({"relayed", "sorel", "from_bob"})
    // The direct cases first, then the relayed ones: one world each.
    ->Args({0, 0, 0})
    ->Args({0, 0, 1})
    ->Args({0, 1, 0})
    ->Args({0, 1, 1})
    ->Args({1, 0, 0})
    ->Args({1, 0, 1})
    ->Args({1, 1, 0})
    ->Args({1, 1, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// --- The floor, on disk and on tmpfs -----------------------------------------

constexpr int kFloorEdits = 60;
constexpr int kCountedEdits = 20;

// The syscalls that flush a file or the disk's cache.
constexpr const char* kFlushCalls[] = {"fsync", "fdatasync", "msync", "sync_file_range", "syncfs", "sync"};

// strace counting the flushes of one process while it lives; the count once stopped.
class FlushCount {
 public:
  explicit FlushCount(pid_t pid, const fs::path& out) : out_(out) {
    std::string calls;
    for (const char* c : kFlushCalls) calls += (calls.empty() ? "" : ",") + std::string(c);
    const std::string pid_text = std::to_string(pid), trace = "trace=" + calls, file = out.string();
    const char* argv[] = {"strace", "-f", "-c", "-e", trace.c_str(), "-o", file.c_str(), "-p", pid_text.c_str(), nullptr};
    // Its own lines (attached, detached) stay out of the bench's output.
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    if (::posix_spawnp(&strace_, "strace", &quiet, nullptr, const_cast<char* const*>(argv), environ) != 0) strace_ = -1;
    posix_spawn_file_actions_destroy(&quiet);
    // Attached once the process names its tracer.
    const Steady::time_point limit = Steady::now() + 10s;
    while (strace_ > 0 && Steady::now() < limit) {
      const std::string status = read_file("/proc/" + pid_text + "/status").value_or("");
      const size_t at = status.find("TracerPid:");
      if (at != std::string::npos && std::atoi(status.c_str() + at + 10) != 0) break;
      std::this_thread::sleep_for(5ms);
    }
  }
  // -1 when strace could not run.
  long stop() {
    if (strace_ <= 0) return -1;
    ::kill(strace_, SIGINT);
    int status = 0;
    ::waitpid(strace_, &status, 0);
    strace_ = -1;
    long total = 0;
    std::istringstream lines(read_file(out_).value_or(""));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::vector<std::string> w;
      for (std::string word; words >> word;) w.push_back(word);
      if (w.size() < 5) continue;
      for (const char* c : kFlushCalls)
        if (w.back() == c) total += std::atol(w[3].c_str());
    }
    return total;
  }
  ~FlushCount() { (void)stop(); }

 private:
  fs::path out_;
  pid_t strace_ = -1;
};

struct FloorWorld {
  Folder dir;
  Services services;
  Daemon ann{"ann", "Ann", dir.path}, bob{"bob", "Bob", dir.path};
  std::string toy;
  int items;
  bool on_disk;

  FloorWorld(bool disk, int item_count) : dir(disk ? fs::path(BENCH_DISK_DIR) : fs::path("/dev/shm")), items(item_count), on_disk(disk) {
    if (auto made = make(); !made) die("set-up: " + made.error().long_form());
  }
  ~FloorWorld() {
    for (Daemon* d : {&bob, &ann}) d->stop();
    services.stop();
  }
  fs::path app_file(const Daemon& d) const { return project_folder(d, toy) / "app.json"; }

  Result<> make() {
    HV_TRYV(services.start(dir.path));
    HV_TRYV(ann.sign_in(services));
    HV_TRYV(bob.sign_in(services));
    Json members = Json::array();
    members.push_back(Json(JsonObject{{"account", "bob"}, {"role", "editor"}}));
    const Json made = HV_TRY(ann.result(Json(JsonObject{
        {"members", members}, {"mode", "live"}, {"name", "Floor"}, {"op", "create-project"}})));
    toy = text_at(made, "project");
    if (toy.empty()) return fail("create-project gave no project");
    std::string app = "{";
    for (int i = 0; i < items; ++i) {
      char key[32];
      std::snprintf(key, sizeof key, "item-%05d", i);
      app += std::string(i ? "," : "") + "\"" + key +
             R"(":{"kind":"lab.photo","lane":"develop","schema":1,"state":{"size":0},"assets":[]})";
    }
    app += "}";
    HV_TRYV(write_file_atomic(app_file(ann), app));
    (void)HV_TRY(ann.result(Json(JsonObject{
        {"field", "size"}, {"key", "item-00000"}, {"op", "set"}, {"project", toy}, {"value", Json(uint64_t(1))}})));
    (void)HV_TRY(bob.result(Json(JsonObject{{"from", ann.device}, {"op", "join"}, {"project", toy}})));
    const bool joined = testchild::wait_until(
        [&] { return read_file(app_file(bob)).value_or("").find("\"size\": 1") != std::string::npos; }, kLimit);
    if (!joined) return fail("Bob's app never showed the project: " + bob.err());
    return {};
  }
};

// The newest event of `kind` for `project` built at or after `since`, with
// the moment this bench read it.
const Events::Got* last_got(const std::vector<Events::Got>& got, std::string_view kind, const std::string& project,
                            uint64_t since) {
  for (auto it = got.rbegin(); it != got.rend(); ++it) {
    if (text_at(it->event, "event") != kind || text_at(it->event, "project") != project) continue;
    if (number_at(it->event, "now_ms") < double(since)) return nullptr;
    return &*it;
  }
  return nullptr;
}

// A teammate's "sync" event that brought in `version` (a short id) at or after `since`.
const Events::Got* sync_of(const std::vector<Events::Got>& got, const std::string& project, const std::string& version,
                           uint64_t since) {
  for (auto it = got.rbegin(); it != got.rend(); ++it) {
    if (text_at(it->event, "event") != "sync" || text_at(it->event, "project") != project) continue;
    if (number_at(it->event, "now_ms") < double(since)) return nullptr;
    if (!version.empty() && text_at(it->event, "head").starts_with(version)) return &*it;
  }
  return nullptr;
}

double ms_between(Steady::time_point from, Steady::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

void BM_EditFloor(benchmark::State& state) {
  const bool disk = state.range(0) != 0;
  const int items = int(state.range(1));
  FloorWorld w(disk, items);
  Events ann_events, bob_events;
  for (auto [events, d] : {std::pair{&ann_events, &w.ann}, std::pair{&bob_events, &w.bob}})
    if (auto opened = events->open(d->port, d->token); !opened) {
      state.SkipWithError(opened.error().joined().c_str());
      return;
    }
  uint64_t value = 100;
  // One edit in the middle of the list: its floor by the daemon's clock
  // (whole ms) and by this bench's (the "set" sent to the "saved" event
  // read), and its road to Bob's "sync" event for the version, in ms.
  // Bob's app.json is replaced before that event; it is read once then, so
  // the bench's own reads of a large file stay out of the daemons' way.
  auto edit = [&](double& floor_ms, double& floor_client_ms, double& road_ms) -> bool {
    const uint64_t v = value++;
    const Steady::time_point made = Steady::now();
    const uint64_t made_ms = now_ms();
    auto done = w.ann.result(Json(JsonObject{
        {"field", "size"}, {"key", "item-00042"}, {"op", "set"}, {"project", w.toy}, {"value", Json(v)}}));
    if (!done) return false;
    const std::string version = text_at(*done, "version");
    (void)ann_events.wait([&](const auto& got) { return last_got(got, "saved", w.toy, made_ms) != nullptr; }, 10s);
    {
      const auto got = ann_events.snapshot();
      const Events::Got* saved = last_got(got, "saved", w.toy, made_ms);
      floor_ms = saved ? number_at(saved->event, "now_ms") - double(made_ms) : -1;
      floor_client_ms = saved ? ms_between(made, saved->at) : -1;
    }
    const bool synced = bob_events.wait(
        [&](const auto& got) { return sync_of(got, w.toy, version, made_ms) != nullptr; },
        std::chrono::duration_cast<std::chrono::milliseconds>(kShowLimit));
    Steady::time_point arrived = Steady::now();
    if (synced) {
      const auto got = bob_events.snapshot();
      if (const Events::Got* sync = sync_of(got, w.toy, version, made_ms)) arrived = sync->at;
    }
    const std::string want = "\"item-00042\": {\n    \"kind\": \"lab.photo\",\n    \"lane\": \"develop\",\n    \"schema\": 1,\n    \"state\": {\n      \"size\": " + std::to_string(v);
    // Without the event (a daemon that sends none), the file is polled.
    const Steady::time_point limit = Steady::now() + kShowLimit;
    bool shown = false;
    while (!(shown = read_file(w.app_file(w.bob)).value_or("").find(want) != std::string::npos) && !synced &&
           Steady::now() < limit)
      std::this_thread::sleep_for(kPoll);
    road_ms = ms_between(made, synced ? arrived : Steady::now());
    return shown;
  };
  std::vector<double> floors, client_floors, roads;
  double cpu_s = 0;
  for (auto _ : state) {
    const double cpu_before = w.ann.cpu_s() + w.bob.cpu_s();
    for (int i = 0; i < kFloorEdits; ++i) {
      double floor_ms = 0, floor_client_ms = 0, road_ms = 0;
      if (!edit(floor_ms, floor_client_ms, road_ms)) {
        state.SkipWithError(("edit " + std::to_string(i) + " did not reach Bob: " + w.bob.err()).c_str());
        return;
      }
      if (floor_ms >= 0) floors.push_back(floor_ms);
      if (floor_client_ms >= 0) client_floors.push_back(floor_client_ms);
      roads.push_back(road_ms);
    }
    cpu_s = w.ann.cpu_s() + w.bob.cpu_s() - cpu_before;
  }
  // The flushes, in a series of their own under strace.
  long ann_flushes = -1, bob_flushes = -1;
  {
    FlushCount ann_count(w.ann.proc->pid(), w.dir.path / "ann.strace"), bob_count(w.bob.proc->pid(), w.dir.path / "bob.strace");
    for (int i = 0; i < kCountedEdits; ++i) {
      double floor_ms = 0, floor_client_ms = 0, road_ms = 0;
      if (!edit(floor_ms, floor_client_ms, road_ms)) break;
    }
    // The receiving side's last writes end after its app shows the edit.
    std::this_thread::sleep_for(200ms);
    ann_flushes = ann_count.stop();
    bob_flushes = bob_count.stop();
  }
  state.counters["floor_p50_ms"] = percentile(floors, 0.5);
  state.counters["floor_p95_ms"] = percentile(floors, 0.95);
  state.counters["floor_client_p50_ms"] = percentile(client_floors, 0.5);
  state.counters["floor_client_p95_ms"] = percentile(client_floors, 0.95);
  state.counters["teammate_p50_ms"] = percentile(roads, 0.5);
  state.counters["teammate_p95_ms"] = percentile(roads, 0.95);
  state.counters["cpu_ms_per_edit"] = cpu_s * 1000 / kFloorEdits;
  state.counters["editor_flushes_per_edit"] = ann_flushes < 0 ? -1 : double(ann_flushes) / kCountedEdits;
  state.counters["teammate_flushes_per_edit"] = bob_flushes < 0 ? -1 : double(bob_flushes) / kCountedEdits;
  std::printf("\nedit floor, %d items, %s: floor p50 %.3f ms, to teammate p50 %.2f ms, cpu %.2f ms/edit, flushes/edit %.2f + %.2f\n",
              items, disk ? "disk" : "tmpfs", percentile(client_floors, 0.5), percentile(roads, 0.5), cpu_s * 1000 / kFloorEdits,
              ann_flushes < 0 ? -1.0 : double(ann_flushes) / kCountedEdits,
              bob_flushes < 0 ? -1.0 : double(bob_flushes) / kCountedEdits);
  std::fflush(stdout);
}
BENCHMARK(BM_EditFloor)
    ->ArgNames({"disk", "items"})
    ->Args({1, 100})
    ->Args({0, 100})
    ->Args({1, 10000})
    ->Args({0, 10000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// --- What the disk itself costs -----------------------------------------------

constexpr int kDiskFloorRounds = 60;

// An app.json of `items` toy items as the daemon lays it out (indented), the
// size the floor's edits write.
std::string indented_items(int items) {
  std::string out = "{";
  for (int i = 0; i < items; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "item-%05d", i);
    out += std::string(i ? "," : "") + "\n  \"" + key +
           "\": {\n    \"kind\": \"lab.photo\",\n    \"lane\": \"develop\",\n    \"schema\": 1,\n"
           "    \"state\": {\n      \"size\": 0\n    },\n    \"assets\": []\n  }";
  }
  return out + (items ? "\n}" : "}");
}

// BM_DiskFloor: on this machine's disk or on /dev/shm, what one edit's
// writes cost with no daemon around them, so the floors above can be read
// against them. Counters, p50 in ms of 60 rounds each:
//   fdatasync_ms      4 KiB written over a file's start, then fdatasync
//   commit_ms         one project database commit of a small object and a
//                     named value (what an edit's version commit is at least)
//   app_write_100_ms  the atomic write of a 100-item app.json (fsync, rename,
//   app_write_10k_ms  no folder flush), and of a 10,000-item one (1.5 MB)
//   app_write_10k_unflushed_ms  the same without the fsync (an edit's own)
//   app_replace_10k_ms  the same by exchange with the old file (what each
//                     side of an edit does now)
//   head_write_ms     the head's 64 digits through an unflushed atomic write
//   head_replace_ms   the same by exchange (what an edit does now)
//   head_in_place_ms  the same 64 digits written over the file's start
void BM_DiskFloor(benchmark::State& state) {
  const bool disk = state.range(0) != 0;
  Folder dir(disk ? fs::path(BENCH_DISK_DIR) : fs::path("/dev/shm"));
  std::vector<double> syncs, commits, small_writes, large_writes, unflushed_writes, head_writes, head_overwrites;
  std::vector<double> replaces, head_replaces;
  const std::string small = indented_items(100), large = indented_items(10'000);
  for (auto _ : state) {
    const fs::path plain = dir.path / "plain";
    const int fd = ::open(plain.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      state.SkipWithError("cannot open a file on the disk");
      return;
    }
    const std::string page(4096, 'x');
    for (int i = 0; i < kDiskFloorRounds; ++i) {
      const Steady::time_point start = Steady::now();
      if (::pwrite(fd, page.data(), page.size(), 0) != ssize_t(page.size()) || ::fdatasync(fd) != 0) break;
      syncs.push_back(ms_between(start, Steady::now()));
    }
    ::close(fd);
    auto store = open_object_store(dir.path / "store.lmdb");
    if (!store) {
      state.SkipWithError(store.error().joined().c_str());
      return;
    }
    for (int i = 0; i < kDiskFloorRounds; ++i) {
      const Steady::time_point start = Steady::now();
      auto put = (*store)->put(testkit::random_bytes(512, uint64_t(i) + 1));
      if (!put) break;
      const ObjectStore::StateWrite writes[] = {{"head", hash_hex(*put)}};
      if (!(*store)->flush_with(writes)) break;
      commits.push_back(ms_between(start, Steady::now()));
    }
    for (auto [bytes, times] : {std::pair{&small, &small_writes}, std::pair{&large, &large_writes}})
      for (int i = 0; i < kDiskFloorRounds; ++i) {
        const Steady::time_point start = Steady::now();
        if (!write_file_atomic(dir.path / "app.json", *bytes, {.sync_folder = false})) break;
        times->push_back(ms_between(start, Steady::now()));
      }
    // Each round's time while `write` succeeds.
    auto rounds = [](std::vector<double>& times, const auto& write) {
      for (int i = 0; i < kDiskFloorRounds; ++i) {
        const Steady::time_point start = Steady::now();
        if (!write()) break;
        times.push_back(ms_between(start, Steady::now()));
      }
    };
    const std::string digits(64, 'a');
    rounds(unflushed_writes, [&] { return write_file_atomic(dir.path / "app.json", large, {.sync = false}).has_value(); });
    rounds(replaces, [&] { return replace_file_unflushed(dir.path / "app.json", large).has_value(); });
    rounds(head_replaces, [&] { return replace_file_unflushed(dir.path / "head", digits).has_value(); });
    rounds(head_writes, [&] { return write_file_atomic(dir.path / "head", digits, {.sync = false}).has_value(); });
    rounds(head_overwrites, [&] {
      const int head = ::open((dir.path / "head").c_str(), O_WRONLY | O_CLOEXEC);
      const bool written = head >= 0 && ::pwrite(head, digits.data(), digits.size(), 0) == ssize_t(digits.size());
      if (head >= 0) ::close(head);
      return written;
    });
  }
  state.counters["fdatasync_ms"] = percentile(syncs, 0.5);
  state.counters["commit_ms"] = percentile(commits, 0.5);
  state.counters["app_write_100_ms"] = percentile(small_writes, 0.5);
  state.counters["app_write_10k_ms"] = percentile(large_writes, 0.5);
  state.counters["app_write_10k_unflushed_ms"] = percentile(unflushed_writes, 0.5);
  state.counters["head_write_ms"] = percentile(head_writes, 0.5);
  state.counters["app_replace_10k_ms"] = percentile(replaces, 0.5);
  state.counters["head_replace_ms"] = percentile(head_replaces, 0.5);
  state.counters["head_in_place_ms"] = percentile(head_overwrites, 0.5);
  std::printf("\ndisk floor, %s: fdatasync %.3f ms, database commit %.3f ms, app.json write 100 items %.3f ms, "
              "10,000 items (%zu bytes) %.3f ms, unflushed %.3f ms, by exchange %.3f ms; head unflushed %.3f ms, "
              "by exchange %.3f ms, in place %.3f ms\n",
              disk ? "disk" : "tmpfs", percentile(syncs, 0.5), percentile(commits, 0.5), percentile(small_writes, 0.5),
              large.size(), percentile(large_writes, 0.5), percentile(unflushed_writes, 0.5), percentile(replaces, 0.5),
              percentile(head_writes, 0.5), percentile(head_replaces, 0.5), percentile(head_overwrites, 0.5));
  std::fflush(stdout);
}
BENCHMARK(BM_DiskFloor)->ArgNames({"disk"})->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1);

// --- A burst of edits -----------------------------------------------------------

constexpr int kBurstEdits = 3'000;

// BM_EditBurst: 3,000 "set"s one after another as fast as the editor answers
// (100 items, homes on /dev/shm), nobody waiting for the teammate between
// them. Counters: burst_ms (the first "set" to the last answer), shown_ms
// (to Bob's app showing the last value), sets_per_s, cpu_ms_per_edit of
// both daemons until then.
void BM_EditBurst(benchmark::State& state) {
  FloorWorld w(false, 100);
  uint64_t value = 1'000'000;
  double burst_ms = 0, shown_ms = 0, cpu_s = 0;
  for (auto _ : state) {
    const double cpu_before = w.ann.cpu_s() + w.bob.cpu_s();
    const Steady::time_point start = Steady::now();
    for (int i = 0; i < kBurstEdits; ++i) {
      auto done = w.ann.result(Json(JsonObject{
          {"field", "size"}, {"key", "item-00042"}, {"op", "set"}, {"project", w.toy}, {"value", Json(++value)}}));
      if (!done) {
        state.SkipWithError(("set " + std::to_string(i) + ": " + done.error().joined()).c_str());
        return;
      }
    }
    burst_ms = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
    const std::string want = "\"size\": " + std::to_string(value);
    const Steady::time_point limit = Steady::now() + 120s;
    bool shown = false;
    while (!(shown = read_file(w.app_file(w.bob)).value_or("").find(want) != std::string::npos) && Steady::now() < limit)
      std::this_thread::sleep_for(kPoll);
    if (!shown) {
      state.SkipWithError(("Bob's app never showed the last edit: " + w.bob.err()).c_str());
      return;
    }
    shown_ms = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
    cpu_s = w.ann.cpu_s() + w.bob.cpu_s() - cpu_before;
  }
  state.counters["burst_ms"] = burst_ms;
  state.counters["shown_ms"] = shown_ms;
  state.counters["sets_per_s"] = kBurstEdits / (burst_ms / 1000);
  state.counters["cpu_ms_per_edit"] = cpu_s * 1000 / kBurstEdits;
  std::printf("\nedit burst, %d sets: %.0f ms, shown at the teammate at %.0f ms, cpu %.2f ms/edit\n", kBurstEdits,
              burst_ms, shown_ms, cpu_s * 1000 / kBurstEdits);
  std::fflush(stdout);
}
BENCHMARK(BM_EditBurst)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  the_world.reset();
  return 0;
}
