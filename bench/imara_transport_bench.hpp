// The Imara channel's transport: the round trip of a small command and of a
// 10 MB answer over the control port and over the serve tool's pipes, each
// beside a bare echo of the same bytes on the same kind of descriptor, and
// beside that echo with the answer parsed by the JSON reader. Goals: the
// channel within 1.5x its echo, and within 1.2x echo + reader.
//
// The editor is a thread of this program: a loopback server for the control
// port, two pipes for the tool. It answers each request by its id; a command
// named "big" gets the big answer. Both answers are made once, so the
// editor's own time stays out of the figures as far as it can.
#pragma once

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "imara/imara_channel.hpp"
#include "json.hpp"

namespace holvan::imara_transport_bench {

constexpr size_t kBigAnswer = 10u << 20;

// The answer after its id.
inline const std::string& answer_tail(bool big) {
  static const std::string small = R"(,"ok":true,"result":{"n":1}})" "\n";
  static const std::string large = R"(,"ok":true,"result":")" + std::string(kBigAnswer, 'x') + "\"}\n";
  return big ? large : small;
}

inline size_t answer_bytes(bool big) { return answer_tail(big).size() + 8; }

inline const char* command_of(bool big) { return big ? "big" : "small"; }

inline Json params_of(bool big) { return JsonObject{{"command", command_of(big)}, {"params", Json::object()}}; }

// The line the channel writes for request `id`, written out for the echo.
inline std::string request_line(uint64_t id, bool big) {
  return R"({"id":)" + std::to_string(id) + R"(,"method":"engine.execute","params":{"command":")" + command_of(big) +
         R"(","params":{}}})" "\n";
}

// A line through a 64 KiB read buffer; only the bytes not yet looked at are searched.
inline bool read_line(int fd, std::string& buf, std::string& line) {
  size_t searched = 0;
  for (;;) {
    size_t lf = buf.find('\n', searched);
    if (lf != std::string::npos) {
      line.assign(buf, 0, lf + 1);
      buf.erase(0, lf + 1);
      return true;
    }
    searched = buf.size();
    char chunk[65536];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(chunk, size_t(n));
  }
}

// Both parts in one write where the descriptor takes them, so a reader is
// not woken for the first alone (nor a TCP peer held up by Nagle's rule).
inline void write_all(int fd, std::string_view first, std::string_view second = {}) {
  while (!first.empty() || !second.empty()) {
    iovec parts[2] = {{const_cast<char*>(first.data()), first.size()}, {const_cast<char*>(second.data()), second.size()}};
    ssize_t n = ::writev(fd, parts, 2);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    size_t done = size_t(n);
    const size_t from_first = std::min(done, first.size());
    first.remove_prefix(from_first);
    second.remove_prefix(done - from_first);
  }
}

// The editor's side: every line read is answered under its id until the end.
inline void answer_all(int in, int out) {
  std::string buf, line;
  while (read_line(in, buf, line)) {
    auto at = line.find("\"id\":");
    if (at == std::string::npos) continue;
    uint64_t id = std::strtoull(line.c_str() + at + 5, nullptr, 10);
    write_all(out, R"({"id":)" + std::to_string(id), answer_tail(line.find("\"big\"") != std::string::npos));
  }
}

// A control port on 127.0.0.1 answering one connection at a time ("auth" too).
class EditorPort {
 public:
  EditorPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        answer_all(c, c);
        ::close(c);
      }
    });
  }
  ~EditorPort() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  EditorPort(const EditorPort&) = delete;
  EditorPort& operator=(const EditorPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// The tool's side over two pipes; the channel (or the echo) holds `to_tool`
// and `from_tool`, and closing `to_tool` ends the tool.
class PipeTool {
 public:
  PipeTool() {
    int a[2], b[2];
    (void)::pipe2(a, O_CLOEXEC);
    (void)::pipe2(b, O_CLOEXEC);
    to_tool = a[1];
    from_tool = b[0];
    in_ = a[0];
    out_ = b[1];
    thread_ = std::thread([this] { answer_all(in_, out_); });
  }
  // The holder closes `to_tool` (or drops the channel over it) first.
  ~PipeTool() {
    thread_.join();
    ::close(in_);
    ::close(out_);
  }
  PipeTool(const PipeTool&) = delete;
  PipeTool& operator=(const PipeTool&) = delete;
  int to_tool = -1;
  int from_tool = -1;

 private:
  int in_ = -1;
  int out_ = -1;
  std::thread thread_;
};

inline void run_channel(benchmark::State& state, ImaraChannel& channel, bool big) {
  const Json params = params_of(big);
  for (auto _ : state) {
    auto answer = imara_request(channel, "engine.execute", params);
    if (!answer) return state.SkipWithError(answer.error().joined().c_str());
    benchmark::DoNotOptimize(answer);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(answer_bytes(big)));
}

// The echo writes what the channel writes, with the ids the channel would give.
inline void run_echo(benchmark::State& state, int to, int from, uint64_t first_id, bool big, bool parse) {
  std::string buf, line;
  uint64_t id = first_id;
  for (auto _ : state) {
    write_all(to, request_line(id++, big));
    if (!read_line(from, buf, line)) return state.SkipWithError("closed");
    if (parse) {
      auto parsed = parse_json(line);
      if (!parsed) return state.SkipWithError("not JSON");
      benchmark::DoNotOptimize(parsed);
    }
    benchmark::DoNotOptimize(line);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(answer_bytes(big)));
}

inline void BM_ImaraControlPort(benchmark::State& state) {
  const bool big = state.range(0) != 0;
  EditorPort port;
  auto channel = imara_open_control(port.port(), "token");
  if (!channel) return state.SkipWithError(channel.error().joined().c_str());
  run_channel(state, *channel, big);
}

inline void control_echo(benchmark::State& state, bool parse) {
  const bool big = state.range(0) != 0;
  EditorPort port;
  auto fds = connect_loopback(port.port());
  if (!fds) return state.SkipWithError(fds.error().joined().c_str());
  run_echo(state, fds->first, fds->second, 2, big, parse);
  ::close(fds->first);
  ::close(fds->second);
}
inline void BM_ImaraControlPortEcho(benchmark::State& state) { control_echo(state, false); }
inline void BM_ImaraControlPortEchoJson(benchmark::State& state) { control_echo(state, true); }

inline void BM_ImaraServePipes(benchmark::State& state) {
  const bool big = state.range(0) != 0;
  PipeTool tool;
  ImaraChannel channel = imara_channel_over(false, tool.to_tool, tool.from_tool);
  run_channel(state, channel, big);
  channel.drop();
}

inline void serve_echo(benchmark::State& state, bool parse) {
  const bool big = state.range(0) != 0;
  PipeTool tool;
  run_echo(state, tool.to_tool, tool.from_tool, 1, big, parse);
  ::close(tool.to_tool);
  ::close(tool.from_tool);
}
inline void BM_ImaraServePipesEcho(benchmark::State& state) { serve_echo(state, false); }
inline void BM_ImaraServePipesEchoJson(benchmark::State& state) { serve_echo(state, true); }

BENCHMARK(BM_ImaraControlPort)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ImaraControlPortEcho)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ImaraControlPortEchoJson)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ImaraServePipes)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ImaraServePipesEcho)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ImaraServePipesEchoJson)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace holvan::imara_transport_bench
