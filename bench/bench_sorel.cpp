// The app transport: the round trip of a small engine command and of a 10 MB
// answer, over a control port and over a tool's pipes, each beside a bare
// echo of the same bytes on the same kind of channel (and the JSON reader on
// the big answer alone). Goals: the small command within 1.5x its echo; the
// big answer within 1.2x (echo + JSON reader).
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

#include "json.hpp"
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

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "mcp") == 0) return run_tool();
  if (argc >= 2 && std::strcmp(argv[1], "echo") == 0) return run_echo();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
