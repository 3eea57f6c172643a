// One daemon at scale: an owner with SCALE_PROJECTS projects (100) of
// SCALE_ITEMS items (10,000) each, every project shared with SCALE_TEAMMATES
// teammates (5) who are members of all of them and whose daemons run and
// hold a copy of each project, so that every project has a watch session to
// every teammate and from each of them. Real `holvand run` children, the
// stand-in service and the relay as child processes.
//
// Measured on the owner's daemon, started last on homes made ahead:
//   online_ms    process start to its " online as " line;
//   startup_ms   process start to every project showing every teammate
//                online in "status" (the watch sessions are up);
//   rss_mb, hwm_mb  VmRSS and VmHWM from /proc/PID/status at the end of the
//                idle window (open_rss_mb: VmRSS once every project is open;
//                rss_anon_mb and rss_file_mb: its allocated and file-mapped parts);
//   idle_*       over SCALE_IDLE_SECONDS (600) once every teammate also shows
//                the owner online in every project, nobody asking anything:
//                idle_wakeups   voluntary + involuntary context switches of
//                               every thread (/proc/PID/task/*/status);
//                idle_cpu_ms    utime + stime of /proc/PID/stat;
//                idle_bytes_sent every byte the process handed to a socket
//                               send call (a preloaded counter: UDP datagrams
//                               to teammates and the relay, and TCP to the
//                               service; the bench's API connections are
//                               closed during the window).
// Each case names the history length: every project's versions after its
// creation, the first holding every item and the rest one item's edit each.
// A 10-minute idle is one measured pass, so each case runs once; its time is
// the start-up. SCALE_HOLVAND names another daemon program to measure.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>

#include <dirent.h>

#include <cctype>
#include <cstdio>

#include "apps/create_project.hpp"
#include "node/binding.hpp"
#include "node/folder_files.hpp"
#include "node/project_folder.hpp"
#include "real_daemons.hpp"
#include "send_count.hpp"
#include "temp_dir.hpp"
#include "tree.hpp"

namespace {

using namespace holvan;
using namespace holvan::daemonbench;

uint64_t env_number(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  return std::strtoull(text, nullptr, 10);
}

struct Size {
  uint64_t projects = env_number("SCALE_PROJECTS", 100);
  uint64_t items = env_number("SCALE_ITEMS", 10'000);
  uint64_t teammates = env_number("SCALE_TEAMMATES", 5);
  uint64_t idle_s = env_number("SCALE_IDLE_SECONDS", 600);
};

double ms_since(Steady::time_point from) {
  return std::chrono::duration<double, std::milli>(Steady::now() - from).count();
}

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_scale: %s\n", why.c_str());
  kill_children();
  std::_Exit(1);
}

template <typename T>
T must(Result<T> r, std::string_view what) {
  if (!r) die(std::string(what) + ": " + r.error().long_form());
  return std::move(*r);
}
void must(Result<> r, std::string_view what) {
  if (!r) die(std::string(what) + ": " + r.error().long_form());
}

std::string item_key(uint64_t i) {
  char name[48];
  std::snprintf(name, sizeof name, "photo-%05llu#develop", static_cast<unsigned long long>(i));
  return name;
}
Item item(int64_t exposure) {
  return Item{"lab.photo", "develop", 1, Json(JsonObject{{"exposure", Json(exposure)}}), {}};
}

// --- /proc ---------------------------------------------------------------------

uint64_t status_field(const std::string& text, std::string_view key) {
  const size_t at = text.find(std::string(key) + ":");
  if (at == std::string::npos) return 0;
  return std::strtoull(text.c_str() + at + key.size() + 1, nullptr, 10);
}

// VmRSS or VmHWM in MiB.
double memory_mb(pid_t pid, std::string_view key) {
  auto text = read_file("/proc/" + std::to_string(pid) + "/status");
  return text ? double(status_field(*text, key)) / 1024.0 : 0;
}

// Context switches of every thread now alive (an ended thread's are lost,
// so the bench reads this only when no thread starts or ends).
struct Switches {
  uint64_t total = 0;
  size_t threads = 0;
};
Switches switches(pid_t pid) {
  Switches s;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (!dir) return s;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    auto text = read_file(tasks + "/" + e->d_name + "/status");
    if (!text) continue;
    s.total += status_field(*text, "voluntary_ctxt_switches") + status_field(*text, "nonvoluntary_ctxt_switches");
    ++s.threads;
  }
  ::closedir(dir);
  return s;
}

// The preloaded counter's file, mapped.
class SendCounts {
 public:
  explicit SendCounts(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, sizeof(holvan_send_counts)) != 0) die("the send count file");
    void* at = ::mmap(nullptr, sizeof(holvan_send_counts), PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (at == MAP_FAILED) die("the send count file does not map");
    counts_ = static_cast<const holvan_send_counts*>(at);
  }
  ~SendCounts() { ::munmap(const_cast<holvan_send_counts*>(counts_), sizeof(holvan_send_counts)); }
  holvan_send_counts now() const {
    holvan_send_counts c;
    c.datagram_bytes = std::atomic_ref(const_cast<uint64_t&>(counts_->datagram_bytes)).load();
    c.datagrams = std::atomic_ref(const_cast<uint64_t&>(counts_->datagrams)).load();
    c.stream_bytes = std::atomic_ref(const_cast<uint64_t&>(counts_->stream_bytes)).load();
    c.stream_sends = std::atomic_ref(const_cast<uint64_t&>(counts_->stream_sends)).load();
    return c;
  }

 private:
  const holvan_send_counts* counts_ = nullptr;
};

// --- The homes -------------------------------------------------------------------

// The owner's projects in its home: each made as "create-project" makes it,
// its items recorded, its history grown by single-item edits (flushed once),
// its app file written and its teammates' devices listed. The ids.
std::vector<std::string> make_projects(const fs::path& home, const Size& size, uint64_t versions,
                                       const std::vector<std::string>& accounts,
                                       const std::vector<std::string>& devices) {
  std::shared_ptr<Hub> hub = must(load_projects(home), "the owner's home");
  std::map<std::string, Member> members;
  for (const std::string& a : accounts) members.emplace(a, Member{Role::editor, {}});
  auto cert = hub->identity.certificate();
  std::vector<std::string> ids;
  for (uint64_t p = 0; p < size.projects; ++p) {
    char name[32];
    std::snprintf(name, sizeof name, "Shoot %03llu", static_cast<unsigned long long>(p));
    std::shared_ptr<Project> project = must(create_project_folder(hub, name, Binding{}, members, "live"), name);
    const ObjectStore& store = *project->store;
    AppItems items;
    std::vector<TreeEdit> edits;
    edits.reserve(size.items);
    for (uint64_t i = 0; i < size.items; ++i) {
      Item it = item(int64_t(i % 97));
      edits.emplace_back(item_key(i), must(store_item(store, it), "an item"));
      items.insert_or_assign(item_key(i), std::move(it));
    }
    std::optional<ObjectId> head = read_head(*project);
    TreeRoot root;
    if (head) root = must(version_tree_root(must(load_version(store, *head), "the head")), "its tree");
    root = must(update_tree(store, root, edits), "the tree");
    std::vector<ObjectId> parents;
    if (head) parents.push_back(*head);
    head = must(commit_version(store, project->info, parents, root, "photos", *cert, hub->identity.key), "a version");
    for (uint64_t n = 1; n < versions; ++n) {
      const std::string key = item_key((n * 7919) % size.items);
      Item it = item(-int64_t(n));
      const std::vector<TreeEdit> one{{key, must(store_item(store, it), "an item")}};
      root = must(update_tree(store, root, one), "the tree");
      head = must(commit_version(store, project->info, {*head}, root, "edit", *cert, hub->identity.key), "a version");
      items.insert_or_assign(key, std::move(it));
    }
    must(write_head(*project, *head), "the head");
    must(store.flush(), "the store");
    must(write_app_items(*project, items), "the app file");
    for (const std::string& d : devices) must(add_peer(*project, d), "a teammate");
    ids.push_back(project->id().hex());
  }
  return ids;
}

// A copy of each of the owner's project folders in a teammate's home, the
// owner's device its one teammate there.
void copy_projects(const fs::path& owner_home, const fs::path& home, const std::string& owner_device) {
  for (const auto& entry : fs::directory_iterator(owner_home / "projects")) {
    const fs::path to = home / "projects" / entry.path().filename();
    fs::create_directories(to);
    fs::copy(entry.path(), to, fs::copy_options::recursive);
    const Bytes peers = write_peers_file({owner_device});
    must(write_file_atomic(to / "peers.json",
                           std::string_view(reinterpret_cast<const char*>(peers.data()), peers.size())),
         "a teammate's peers");
  }
}

uint64_t folder_bytes(const fs::path& folder) {
  uint64_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) n += e.file_size();
  return n;
}

// The projects whose "status" shows `want` teammates online, asking only
// those not seen so yet; true once all are.
bool all_online(const Daemon& d, const std::vector<std::string>& ids, size_t want, std::set<std::string>& done) {
  for (const std::string& id : ids) {
    if (done.contains(id)) continue;
    auto status = d.result(Json(JsonObject{{"op", "status"}, {"project", id}}), 30s);
    if (!status) continue;
    const Json* online = status->get("online");
    if (online && online->is_object() && online->as_object().size() >= want) done.insert(id);
  }
  return done.size() == ids.size();
}

bool wait_all_online(const Daemon& d, const std::vector<std::string>& ids, size_t want,
                     std::chrono::milliseconds limit) {
  std::set<std::string> done;
  return testchild::wait_until([&] { return all_online(d, ids, want, done); }, limit);
}

// A start-up that reads a hundred projects on a loaded machine.
constexpr auto kStartLimit = 20min;

// `holvand run` on the daemon's home, signed in already.
void launch(Daemon& d, const Services& services, const std::string& program, std::vector<std::string> env) {
  fs::create_directories(d.logs);
  const std::string n = std::to_string(++d.starts);
  env.push_back("HOLVAN_VNT_URL=" + services.vnt_url);
  env.push_back("HOLVAN_RELAY_URL=" + services.relay_url);
  d.proc = std::make_unique<Proc>(
      program, std::vector<std::string>{"run", "--home", d.home.string(), "--api-port", std::to_string(d.port)},
      d.logs / (d.account + ".out" + n), d.logs / (d.account + ".err" + n), env);
  if (!d.proc->started()) die(d.account + "'s daemon did not start");
}

// Waits for the " online as " line, then takes the API token.
void come_online(Daemon& d) {
  if (!d.logged(" online as ", kStartLimit)) die(d.account + " never came online: " + d.err());
  auto token = read_file(d.home / "api.token");
  if (!token) die("no API token in " + d.home.string());
  d.token = std::string(trim_unicode_space(*token));
}

const std::vector<std::string> kNames = {"Ann", "Bob", "Cleo", "Dev", "Eli", "Fay", "Gus", "Hal", "Ida"};

void BM_Scale(benchmark::State& state) {
  const Size size;
  const uint64_t versions = uint64_t(state.range(0));
  if (size.teammates + 1 > kNames.size()) die("at most " + std::to_string(kNames.size() - 1) + " teammates");
  for (auto _ : state) {
    testkit::TempDir dir;
    Services services;
    must(services.start(dir.path()), "the stand-in service and the relay");

    // Every home signed in at the service once, then stopped.
    std::vector<std::unique_ptr<Daemon>> people;
    for (uint64_t i = 0; i <= size.teammates; ++i) {
      std::string account = kNames[i];
      for (char& c : account) c = char(std::tolower(static_cast<unsigned char>(c)));
      people.push_back(std::make_unique<Daemon>(account, kNames[i], dir.path()));
      must(people.back()->sign_in(services), account + "'s sign-in");
      people.back()->stop();
    }
    Daemon& owner = *people[0];
    std::vector<std::string> accounts, devices;
    for (uint64_t i = 1; i <= size.teammates; ++i) {
      accounts.push_back(people[i]->account);
      devices.push_back(must(load_identity(people[i]->home), "a teammate's identity").certificate()->body.device);
    }
    const std::string owner_device = must(load_identity(owner.home), "the owner's identity").certificate()->body.device;

    const Steady::time_point made_from = Steady::now();
    const std::vector<std::string> ids = make_projects(owner.home, size, versions, accounts, devices);
    for (uint64_t i = 1; i <= size.teammates; ++i) copy_projects(owner.home, people[i]->home, owner_device);
    const double make_s = std::chrono::duration<double>(Steady::now() - made_from).count();
    const double disk_mb = double(folder_bytes(owner.home / "projects")) / (1 << 20);
    std::fprintf(stderr, "bench_scale: %zu projects of %llu items, %llu versions each, made in %.1f s (%.0f MiB a home)\n",
                 ids.size(), static_cast<unsigned long long>(size.items), static_cast<unsigned long long>(versions),
                 make_s, disk_mb);

    // The teammates first, so that the owner finds them running. A daemon
    // answers its API only once its projects are read, so each is waited for
    // by its " online as " line.
    for (uint64_t i = 1; i <= size.teammates; ++i) launch(*people[i], services, HOLVAND_PATH, {});
    for (uint64_t i = 1; i <= size.teammates; ++i) come_online(*people[i]);

    // The owner, timed from its process start; SCALE_HOLVAND measures another
    // build of the daemon against the same teammates.
    const fs::path counts_file = dir.path() / "send-counts";
    SendCounts counts(counts_file);
    const char* program = std::getenv("SCALE_HOLVAND");
    const Steady::time_point started = Steady::now();
    launch(owner, services, program && *program ? program : HOLVAND_PATH,
           {std::string("LD_PRELOAD=") + SEND_COUNT_PATH, "HOLVAN_SEND_COUNT_FILE=" + counts_file.string()});
    if (!owner.logged(" online as ", kStartLimit)) die("the owner never came online: " + owner.err());
    const double online_ms = ms_since(started);
    come_online(owner);
    const pid_t pid = owner.proc->pid();
    if (!wait_all_online(owner, ids, size.teammates, kStartLimit)) die("not every project saw every teammate online");
    const double startup_ms = ms_since(started);
    const double open_rss_mb = memory_mb(pid, "VmRSS");

    // Every teammate shows the owner online in every project too.
    for (uint64_t i = 1; i <= size.teammates; ++i)
      if (!wait_all_online(*people[i], ids, 1, 5min)) die(people[i]->account + " never saw the owner in every project");

    // Idle: nobody asks the owner anything.
    const Switches s0 = switches(pid);
    const double cpu0 = cpu_seconds(pid);
    const holvan_send_counts c0 = counts.now();
    const Steady::time_point idle_from = Steady::now();
    std::this_thread::sleep_for(std::chrono::seconds(size.idle_s));
    const double idle_s = std::chrono::duration<double>(Steady::now() - idle_from).count();
    const Switches s1 = switches(pid);
    const double cpu1 = cpu_seconds(pid);
    const holvan_send_counts c1 = counts.now();
    const double rss_mb = memory_mb(pid, "VmRSS");
    const double hwm_mb = memory_mb(pid, "VmHWM");
    // The resident part the daemon allocated, and the part that is mapped store files.
    const double anon_mb = memory_mb(pid, "RssAnon");
    const double file_mb = memory_mb(pid, "RssFile");
    if (owner.proc->wait_exit(0ms)) die("the owner's daemon ended while idle: " + owner.err());

    state.SetIterationTime(startup_ms / 1000.0);
    state.counters["projects"] = double(ids.size());
    state.counters["items"] = double(size.items * ids.size());
    state.counters["teammates"] = double(size.teammates);
    state.counters["versions"] = double(versions);
    state.counters["disk_mb"] = disk_mb;
    state.counters["online_ms"] = online_ms;
    state.counters["startup_ms"] = startup_ms;
    state.counters["open_rss_mb"] = open_rss_mb;
    state.counters["rss_mb"] = rss_mb;
    state.counters["hwm_mb"] = hwm_mb;
    state.counters["rss_anon_mb"] = anon_mb;
    state.counters["rss_file_mb"] = file_mb;
    state.counters["threads"] = double(s1.threads);
    state.counters["idle_s"] = idle_s;
    state.counters["idle_wakeups"] = double(s1.total - s0.total);
    state.counters["idle_cpu_ms"] = (cpu1 - cpu0) * 1000.0;
    state.counters["idle_bytes_sent"] = double((c1.datagram_bytes - c0.datagram_bytes) + (c1.stream_bytes - c0.stream_bytes));
    state.counters["idle_udp_bytes"] = double(c1.datagram_bytes - c0.datagram_bytes);
    state.counters["idle_datagrams"] = double(c1.datagrams - c0.datagrams);
    state.counters["idle_tcp_bytes"] = double(c1.stream_bytes - c0.stream_bytes);
    if (s1.threads != s0.threads) state.counters["threads_changed"] = 1;

    for (auto it = people.rbegin(); it != people.rend(); ++it) (*it)->stop();
    services.stop();
  }
}

}  // namespace

BENCHMARK(BM_Scale)->ArgName("versions")->Arg(1)->Arg(200)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
