// The app transport: the round trip of a small engine command and of a 10 MB
// answer, over a control port and over a tool's pipes, each beside a bare
// echo of the same bytes on the same kind of channel (and the JSON reader on
// the big answer alone). Goals: the small command within 1.5x its echo; the
// big answer within 1.2x (echo + JSON reader).
//
// Recording a catalog of 10,000 photos with the stand-in catalog as a
// separate process (FAKE_SOREL_PATH), as CPU time of this thread: the pass
// over an unchanged catalog (goal under 100 ms), the pass with 1 % of the
// photos changed (goal at most 1.5x the unchanged one), the first pass
// (hashing every file) and the first pass after a reconnect (which must
// hash nothing) apart, and the pass's phases one by one: the catalog's
// answer read and parsed, parsing alone, naming, the stat and hash lookups
// alone, the whole export (building the items on top), the adapter's items
// (the base fill-in on top) and the pass (the recording compare on top).
//
// The tool and the pipe echo are this program itself, started again with
// "mcp" (as the transport starts a catalog tool) or "echo".
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>

#include "apps/app_ops.hpp"
#include "apps/create_project.hpp"
#include "apps/sorel/sorel_binding.hpp"
#include "atomic_file.hpp"
#include "json.hpp"
#include "node/folder_files.hpp"
#include "node/project_folder.hpp"
#include "signed_record.hpp"
#include "sorel/sorel.hpp"
#include "temp_dir.hpp"
#include "test_issuer.hpp"
#include "test_keys.hpp"
#include "transports/app_channel.hpp"

using namespace holvan;

namespace {

constexpr size_t kBig = 10u << 20;

std::string big_text() { return std::string(kBig, 'x'); }

// The answer lines, fixed once.
const std::string& control_small() {
  static const std::string line = R"({"ok":true,"result":{"n":1}})" "\n";
  return line;
}
const std::string& control_big() {
  static const std::string line = R"({"ok":true,"result":")" + big_text() + "\"}\n";
  return line;
}
// An MCP answer after its id: made once, so the tool's own time stays out of the figures.
const std::string& mcp_tail(bool big) {
  // The text is itself JSON: a JSON text holding the big string.
  static const auto make = [](bool b) {
    std::string text = b ? "\\\"" + big_text() + "\\\"" : R"({\"n\":1})";
    return R"(,"jsonrpc":"2.0","result":{"content":[{"type":"text","text":")" + text + "\"}]}}\n";
  };
  static const std::string small = make(false), large = make(true);
  return big ? large : small;
}
std::string mcp_answer(uint64_t id, bool big) { return R"({"id":)" + std::to_string(id) + mcp_tail(big); }

bool read_line(int fd, std::string& buf, std::string& line) {
  for (;;) {
    size_t lf = buf.find('\n');
    if (lf != std::string::npos) {
      line.assign(buf, 0, lf + 1);
      buf.erase(0, lf + 1);
      return true;
    }
    char chunk[65536];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, size_t(n));
  }
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(size_t(n));
  }
}

// The tool: answers "initialize" and every "tools/call" by its id; a command named "big" gets the big answer.
int run_tool() {
  std::string buf, line;
  while (read_line(0, buf, line)) {
    auto at = line.find("\"id\":");
    if (at == std::string::npos) continue;
    uint64_t id = std::strtoull(line.c_str() + at + 5, nullptr, 10);
    write_all(1, R"({"id":)" + std::to_string(id));
    write_all(1, mcp_tail(line.find("\"big\"") != std::string::npos));
  }
  return 0;
}

// The pipe echo: each line read is answered with a line of the size asked for.
int run_echo() {
  std::string buf, line;
  while (read_line(0, buf, line)) {
    write_all(1, R"({"id":2)");
    write_all(1, mcp_tail(line.find("\"big\"") != std::string::npos));
  }
  return 0;
}

// A control port (and a bare socket echo) on 127.0.0.1, one connection at a time.
class Port {
 public:
  Port() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string buf, line;
        while (read_line(c, buf, line))
          write_all(c, line.find("\"big\"") != std::string::npos ? control_big() : control_small());
        ::close(c);
      }
    });
  }
  ~Port() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

std::string self_path() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return std::string(buf, n > 0 ? size_t(n) : 0);
}

const char* command_of(bool big) { return big ? "big" : "small"; }

void BM_ControlPort(benchmark::State& state) {
  const bool big = state.range(0) != 0;
  Port port;
  auto channel = connect_control_port(kSorelApp, port.port());
  if (!channel) return state.SkipWithError(channel.error().joined().c_str());
  for (auto _ : state) {
    auto answer = sorel_call(*channel, command_of(big), Json::object());
    if (!answer) return state.SkipWithError(answer.error().joined().c_str());
    benchmark::DoNotOptimize(answer);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(big ? control_big().size() : control_small().size()));
}

void BM_ControlPortEcho(benchmark::State& state) {
  const bool big = state.range(0) != 0;
  Port port;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return state.SkipWithError("connect");
  // The same request bytes the transport writes.
  const std::string request = R"({"id":1,"method":"engine.execute","params":{"command":")" +
                              std::string(command_of(big)) + R"(","params":{}}})" "\n";
  std::string buf, line;
  for (auto _ : state) {
    write_all(fd, request);
    if (!read_line(fd, buf, line)) return state.SkipWithError("closed");
    benchmark::DoNotOptimize(line);
  }
  ::close(fd);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(big ? control_big().size() : control_small().size()));
}

void BM_McpPipes(benchmark::State& state) {
  const bool big = state.range(0) != 0;
  auto channel = sorel_start_mcp(self_path());
  if (!channel) return state.SkipWithError(channel.error().joined().c_str());
  for (auto _ : state) {
    auto answer = sorel_call(*channel, command_of(big), Json::object());
    if (!answer) return state.SkipWithError(answer.error().joined().c_str());
    benchmark::DoNotOptimize(answer);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(mcp_answer(2, big).size()));
}

void BM_McpPipesEcho(benchmark::State& state) {
  const bool big = state.range(0) != 0;
  auto child = ChildProcess::start({self_path(), "echo"}, StdioChoice{Stdio::pipe, Stdio::pipe, Stdio::null});
  if (!child) return state.SkipWithError(child.error().joined().c_str());
  const std::string request =
      R"({"id":2,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"id":")" + std::string(command_of(big)) +
      R"(","params":{}},"name":"command_run"}})" "\n";
  std::string buf, line;
  for (auto _ : state) {
    write_all(child->stdin_fd(), request);
    if (!read_line(child->stdout_fd(), buf, line)) return state.SkipWithError("closed");
    benchmark::DoNotOptimize(line);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(mcp_answer(2, big).size()));
}

// The JSON reader alone on the big answers, for the echo + reader figure.
void BM_ReadBigAnswer(benchmark::State& state) {
  const bool mcp = state.range(0) != 0;
  const std::string line = mcp ? mcp_answer(2, true) : control_big();
  for (auto _ : state) {
    auto parsed = parse_json(line);
    if (mcp) {
      // The tool's text is JSON again.
      const Json* text = parsed->get("result")->get("content")->as_array()[0].get("text");
      auto inner = parse_json(text->as_string());
      benchmark::DoNotOptimize(inner);
    }
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(line.size()));
}

BENCHMARK(BM_ControlPort)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ControlPortEcho)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_McpPipes)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_McpPipesEcho)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ReadBigAnswer)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// --- Recording a catalog of 10,000 photos.

constexpr int kPhotos = 10'000;

// The stand-in catalog on a control port, a signed-in home and a project bound to it.
struct CatalogWorld {
  testkit::TempDir dir;
  pid_t pid = -1;
  uint16_t control = 0, test = 0;
  std::shared_ptr<Hub> hub;
  std::shared_ptr<Project> project;
  std::string inspect_text;  // the catalog's answer as JSON text, for the parser alone

  int photos = 0;
  int edits = 0;  // the user's edits so far, so each one changes another photo

  explicit CatalogWorld(int n) : photos(n) {
    namespace fs = std::filesystem;
    const fs::path files = dir.path() / "photos";
    fs::create_directories(files);
    std::string adds = R"({"op":"add_many","photos":[)";
    for (int i = 0; i < photos; ++i) {
      const fs::path file = files / ("p" + std::to_string(i) + ".raw");
      (void)write_file_atomic(file, "raw photo " + std::to_string(i) + std::string(200, 'x'));
      if (i) adds += ',';
      adds += R"({"path":")" + file.string() + R"(","rating":1,"develop":{"exposure":0.25,"contrast":10}})";
    }
    adds += "]}";
    start_catalog();
    ask(adds);

    const fs::path home = dir.path() / "home";
    fs::create_directories(home);
    SigningKey key = testkit::test_key(1);
    testkit::TestIssuer issuer;
    auto secret = key.secret();
    (void)write_file_atomic(home / "device.key",
                            std::string_view(reinterpret_cast<const char*>(secret.data()), secret.size()),
                            {.owner_only = true});
    (void)write_file_atomic(home / "cert.json", write_signed_claim_pretty(issuer.issue(key.public_key())));
    hub = *load_projects(home);
    auto created = create_project_folder(hub, "Bench", Binding{Binding::SorelControl{control}}, {}, "live");
    if (!created) std::abort();
    project = *created;
    SorelConnector& session = *project->sorel_session.get();
    inspect_text = write_json(*sorel_call(session.channel, "photo.inspectMany", Json::object()));
  }
  ~CatalogWorld() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }

  void start_catalog() {
    const std::string out = (dir.path() / "catalog.out").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string program = FAKE_SOREL_PATH, flag = "--control-port", zero = "0";
    char* argv[] = {program.data(), flag.data(), zero.data(), nullptr};
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; i < 500; ++i) {
      std::string text = read_file(out).value_or("");
      if (std::count(text.begin(), text.end(), '\n') >= 2) {
        control = uint16_t(std::stoul(text.substr(0, text.find('\n'))));
        test = uint16_t(std::stoul(text.substr(text.find('\n') + 1)));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::abort();
  }
  // One request on the catalog's test port.
  void ask(const std::string& request) const {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), test));
    asio::write(socket, asio::buffer(request + "\n"));
    asio::streambuf buf;
    asio::read_until(socket, buf, '\n');
  }

  // One recording pass, as the app watcher runs it; whether it recorded a version.
  bool record() {
    ProjectHandle handle = *project_handle(*project, *hub);
    auto recorded = binding_op_record_edit(*project, *hub, handle);
    if (!recorded) std::abort();
    if (*recorded) (void)write_head(*project, handle.head);
    return recorded->has_value();
  }
  SorelConnector& session() { return *project->sorel_session.get(); }
};

// One world per catalog size, made on first use; the 10,000-photo one is
// every phase's.
CatalogWorld& world(int photos = kPhotos) {
  static std::map<int, std::unique_ptr<CatalogWorld>> worlds;
  std::unique_ptr<CatalogWorld>& w = worlds[photos];
  if (!w) w = std::make_unique<CatalogWorld>(photos);
  return *w;
}

void BM_RecordUnchanged(benchmark::State& state) {
  CatalogWorld& w = world();
  // The steady state: caches warm, as in a watcher's second and later passes.
  for (int i = 0; i < 3; ++i) w.record();
  int versions = 0;
  for (auto _ : state) versions += w.record();
  state.counters["versions"] = versions;
}

void BM_RecordOnePercentChanged(benchmark::State& state) {
  CatalogWorld& w = world();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++round;
    for (int i = 0; i < kPhotos / 100; ++i)
      w.ask(R"({"op":"edit","id":)" + std::to_string(1 + (i * 97 + round) % kPhotos) + R"(,"rating":)" +
            std::to_string(round % 5) + "}");
    state.ResumeTiming();
    w.record();
  }
}

// The first pass with an empty hash cache: reconnect, relink and record, hashing every file.
void BM_FirstPassHashing(benchmark::State& state) {
  CatalogWorld& w = world();
  for (auto _ : state) {
    state.PauseTiming();
    w.project->sorel_session.with([](auto& slot) { slot.reset(); });
    sorel_keep(*w.project).hashes->clear();
    state.ResumeTiming();
    w.record();
  }
}

// The first pass after a reconnect: the project's cache answers every file.
void BM_FirstPassAfterReconnect(benchmark::State& state) {
  CatalogWorld& w = world();
  w.record();
  const size_t known = sorel_keep(*w.project).hashes->size();
  for (auto _ : state) {
    state.PauseTiming();
    w.project->sorel_session.with([](auto& slot) { slot.reset(); });
    state.ResumeTiming();
    w.record();
  }
  state.counters["hashed"] = double(sorel_keep(*w.project).hashes->size() - known);
}

// The user edits one photo (its rating, on the catalog's test port, outside
// the timing) and the watcher's pass records it as a version: on 10,000 and
// on 100,000 photos. The catalog's one "photo.inspectMany" answer per pass
// grows with the photos; `read_parse_ms` is that answer's read and parse
// alone, in the same world.
void BM_EditOnePhoto(benchmark::State& state) {
  CatalogWorld& w = world(int(state.range(0)));
  for (int i = 0; i < 3; ++i) w.record();
  int versions = 0, cached = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const int edit = ++w.edits;
    // Another photo each time, and a rating none has yet (they start at 1).
    w.ask(R"({"op":"edit","id":)" + std::to_string(1 + (edit * 7919) % w.photos) + R"(,"rating":)" +
          std::to_string(2 + edit % 4) + "}");
    state.ResumeTiming();
    versions += w.record();
    state.PauseTiming();
    const AppStateCache& cache = w.project->app_cache;
    cached += cache.has_tree && cache.tree_head == read_head(*w.project);
    state.ResumeTiming();
  }
  state.counters["tree_kept"] = cached;
  // The catalog's answer alone, read and parsed as a pass reads it.
  const auto t0 = std::chrono::steady_clock::now();
  constexpr int kReads = 3;
  for (int i = 0; i < kReads; ++i)
    benchmark::DoNotOptimize(sorel_call(w.session().channel, "photo.inspectMany", Json::object()));
  state.counters["read_parse_ms"] =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / kReads;
  state.counters["versions"] = versions;
}

void BM_PhaseReadAndParse(benchmark::State& state) {
  CatalogWorld& w = world();
  for (auto _ : state) benchmark::DoNotOptimize(sorel_call(w.session().channel, "photo.inspectMany", Json::object()));
}

void BM_PhaseParse(benchmark::State& state) {
  CatalogWorld& w = world();
  for (auto _ : state) benchmark::DoNotOptimize(parse_json(w.inspect_text));
}

void BM_PhaseNaming(benchmark::State& state) {
  CatalogWorld& w = world();
  const Json photos = *parse_json(w.inspect_text);
  for (auto _ : state)
    benchmark::DoNotOptimize(sorel_name_photos(photos.as_array(), w.session().preview_files, std::nullopt));
}

// The stat and hash-cache lookup of every photo file, the cache warm.
void BM_PhaseStatAndHash(benchmark::State& state) {
  CatalogWorld& w = world();
  std::vector<std::string> paths;
  const Json photos = *parse_json(w.inspect_text);
  for (const Json& photo : photos.as_array())
    if (const Json* path = json_pointer(photo, "/source/path")) paths.push_back(path->as_string());
  FileHashCache& cache = *sorel_keep(*w.project).hashes;
  for (auto _ : state)
    for (const std::string& path : paths) benchmark::DoNotOptimize(file_hash(cache, path));
  state.counters["files"] = double(paths.size());
}

void BM_PhaseExport(benchmark::State& state) {
  CatalogWorld& w = world();
  for (auto _ : state) benchmark::DoNotOptimize(sorel_export_items(w.session()));
}

void BM_PhaseAdapterItems(benchmark::State& state) {
  CatalogWorld& w = world();
  auto adapter = sorel_adapter(*w.project, w.session());
  for (auto _ : state) benchmark::DoNotOptimize(adapter->items());
}

}  // namespace

BENCHMARK(BM_RecordUnchanged)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_RecordOnePercentChanged)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_FirstPassHashing)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_FirstPassAfterReconnect)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_EditOnePhoto)->ArgNames({"photos"})->Arg(kPhotos)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_EditOnePhoto)
    ->Name("BM_EditOnePhotoReal")
    ->ArgNames({"photos"})
    ->Arg(kPhotos)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);
BENCHMARK(BM_PhaseReadAndParse)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_PhaseParse)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_PhaseNaming)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_PhaseStatAndHash)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_PhaseExport)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_PhaseAdapterItems)->Unit(benchmark::kMillisecond)->Iterations(20);

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "mcp") == 0) return run_tool();
  if (argc >= 2 && std::strcmp(argv[1], "echo") == 0) return run_echo();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
