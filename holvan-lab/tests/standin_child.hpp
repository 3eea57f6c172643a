// A stand-in app (fake-sorel, fake-imara, fake-cadra) driven as a real
// program by its tests: the child with its standard streams on pipes, line
// framing with a bounded wait for each line, loopback connections, its test
// port, and, for the apps with engine commands, one client for both of
// their wire forms (MCP on the tool's standard streams, the window's control
// port). The pipes, sockets and framing here are the tests' own, so they
// check the program's framing rather than share it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "atomic_file.hpp"
#include "json.hpp"
#include "test_process.hpp"

namespace holvan::standin_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr auto kLimit = 30s;  // bound on any wait for the program; never reached when it works

inline Json js(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json();
}

// The value at a JSON pointer ("/a/0/b"), or none.
inline std::optional<Json> at(const Json& v, std::string_view pointer) {
  const Json* cur = &v;
  while (!pointer.empty()) {
    pointer.remove_prefix(1);
    size_t cut = pointer.find('/');
    std::string part(pointer.substr(0, cut));
    pointer = cut == std::string_view::npos ? std::string_view() : pointer.substr(cut);
    if (const Json::Array* a = cur->if_array()) {
      size_t i = std::stoul(part);
      if (i >= a->size()) return std::nullopt;
      cur = &(*a)[i];
    } else {
      cur = cur->get(part);
      if (!cur) return std::nullopt;
    }
  }
  return *cur;
}

// Lines over a file descriptor pair, with a bounded wait for each.
class Lines {
 public:
  Lines(int in, int out) : in_(in), out_(out) {}
  ~Lines() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0 && out_ != in_) ::close(out_);
  }
  Lines(const Lines&) = delete;
  Lines& operator=(const Lines&) = delete;

  void send(const std::string& line) {
    std::string data = line + "\n";
    for (std::string_view rest = data; !rest.empty();) {
      ssize_t n = ::write(out_, rest.data(), rest.size());
      ASSERT_GT(n, 0) << "the program stopped reading";
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Ends the program's input (a pipe only; a socket is closed whole by the destructor).
  void close_output() {
    if (out_ != in_) {
      ::close(out_);
      out_ = -1;
    }
  }
  // The next line, or none at the end of the stream.
  std::optional<std::string> next() {
    auto until = std::chrono::steady_clock::now() + kLimit;
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      pollfd p{in_, POLLIN, 0};
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
      if (left <= 0 || ::poll(&p, 1, left) <= 0) {
        ADD_FAILURE() << "no line from the program";
        return std::nullopt;
      }
      if (!fill()) return std::nullopt;
    }
  }
  // Whether anything was written that is not read yet (no waiting).
  bool pending() {
    pollfd p{in_, POLLIN, 0};
    return !buf_.empty() || (::poll(&p, 1, 0) > 0 && fill());
  }

 private:
  bool fill() {
    char chunk[65536];
    ssize_t n = ::read(in_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  int in_, out_;
  std::string buf_;
};

inline int connect_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A program as a child with its standard input and output on pipes; it is
// killed when the test lets it go still running.
class Program {
 public:
  Program(const std::string& path, std::vector<std::string> args, std::vector<std::string> env) {
    int to_child[2], from_child[2];
    EXPECT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    args.insert(args.begin(), path);
    env.push_back("PATH=/usr/bin:/bin");
    pid_ = testkit::spawn(args, env, &actions);
    EXPECT_GT(pid_, 0) << path;
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    io_ = std::make_unique<Lines>(from_child[0], to_child[1]);
  }
  ~Program() {
    io_.reset();
    if (!code_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  Lines& io() { return *io_; }
  pid_t pid() const { return pid_; }
  void signal(int sig) {
    ::kill(pid_, sig);
    wait();
  }
  void stop() { signal(SIGTERM); }
  // False once the program has ended.
  bool running() {
    if (code_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  // The exit code (128 + the signal for a killed one), waiting at most the test's bound.
  std::optional<int> wait() {
    auto until = std::chrono::steady_clock::now() + kLimit;
    while (running() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    return code_;
  }

 private:
  pid_t pid_ = -1;
  std::unique_ptr<Lines> io_;
  std::optional<int> code_;
};

// The port a tool wrote into its port file once it listened; 0 when it did
// not (before the bound, or before it ended).
inline uint16_t wait_port_file(const fs::path& file, Program& program) {
  auto until = std::chrono::steady_clock::now() + kLimit;
  while (!fs::exists(file) && program.running() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fs::exists(file)) << "the tool did not open its test port";
  return static_cast<uint16_t>(std::stoul(read_file(file).value_or("0")));
}

// A connection to a test port: one request line, one answer line.
class TestPort {
 public:
  TestPort() = default;
  explicit TestPort(uint16_t port) {
    int fd = connect_loopback(port);
    EXPECT_GE(fd, 0) << "test port " << port;
    lines_ = std::make_unique<Lines>(fd, fd);
  }
  // The answer as it came (null when none came).
  Json raw(std::string_view request) {
    lines_->send(std::string(request));
    auto line = lines_->next();
    return line ? js(*line) : Json();
  }
  // The answer, which must have "ok": true.
  Json ok(std::string_view request) {
    Json v = raw(request);
    EXPECT_EQ(v.get("ok") ? *v.get("ok") : Json(), Json(true)) << request << " -> " << std::string(write_json(v));
    return v;
  }

 private:
  std::unique_ptr<Lines> lines_;
};

// The wire forms of an app with engine commands.
enum class Form { mcp, control };
inline std::string form_name(Form f) { return f == Form::mcp ? "mcp" : "control"; }
inline void PrintTo(Form f, std::ostream* os) { *os << form_name(f); }

// One engine answer read back.
struct Answer {
  bool ok = false;
  Json value;         // the command's answer
  std::string text;   // MCP: the result's text
  std::string error;  // the refusal text
  std::vector<Json> before;  // lines read before the answer (MCP)
  Json line;          // the answer line itself
  std::string raw;    // control: the answer line as it came
  bool closed = false;  // the program gave no answer line
};

// How to start an app with engine commands in either form.
struct EngineStart {
  std::string path;                   // the program
  std::vector<std::string> mcp_args;  // the tool's arguments
  std::vector<std::string> env;
  std::string port_file_variable;     // names the tool's test port file
  bool structured = false;            // an MCP answer is its "structuredContent" when it has one
};

// One running app in either form, with its test port: the tool on its
// standard streams after the MCP handshake, or the window with one control
// connection.
class EngineSession {
 public:
  EngineSession(Form form, const fs::path& dir, EngineStart start) : form_(form), structured_(start.structured) {
    if (form == Form::mcp) {
      const fs::path port_file = dir / "test-port";
      fs::remove(port_file);
      start.env.push_back(start.port_file_variable + "=" + port_file.string());
      program_ = std::make_unique<Program>(start.path, start.mcp_args, start.env);
      auto init = rpc("initialize",
                      js(R"({"capabilities":{},"clientInfo":{"name":"t","version":"0"},"protocolVersion":"2025-06-18"})"));
      EXPECT_TRUE(init.get("result")) << std::string(write_json(init));
      program_->io().send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
      test_port_ = wait_port_file(port_file, *program_);
    } else {
      program_ = std::make_unique<Program>(start.path, std::vector<std::string>{"--control-port", "0"}, start.env);
      control_port_ = static_cast<uint16_t>(std::stoul(program_->io().next().value_or("0")));
      test_port_ = static_cast<uint16_t>(std::stoul(program_->io().next().value_or("0")));
      reconnect();
    }
    test_ = TestPort(test_port_);
  }

  Program& program() { return *program_; }
  Lines& control() { return *control_; }
  void reconnect() {
    int c = connect_loopback(control_port_);
    EXPECT_GE(c, 0);
    control_ = std::make_unique<Lines>(c, c);
  }

  // One MCP request; every line up to the one with its id goes to `before`.
  Json rpc(const std::string& method, const Json& params, std::vector<Json>* before = nullptr) {
    uint64_t id = ++counter_;
    Json req = Json::object();
    req["id"] = id;
    req["jsonrpc"] = "2.0";
    req["method"] = method;
    req["params"] = params;
    program_->io().send(write_json(req));
    for (;;) {
      auto line = program_->io().next();
      if (!line) return Json();
      auto parsed = parse_json(*line);
      Json v = parsed ? *parsed : Json(*line);
      const Json* got = v.get("id");
      if (got && got->is_u64() && got->as_u64() == id) return v;
      if (before) before->push_back(v);
    }
  }

  Answer call(const std::string& command, const Json& params) {
    Answer a;
    if (form_ == Form::mcp) {
      Json args = Json::object();
      args["id"] = command;
      args["params"] = params;
      Json call = Json::object();
      call["arguments"] = args;
      call["name"] = "command_run";
      a.line = rpc("tools/call", call, &a.before);
      a.closed = a.line.is_null();
      auto text = at(a.line, "/result/content/0/text");
      auto is_error = at(a.line, "/result/isError");
      a.ok = !a.closed && !a.line.get("error") && text && !(is_error && *is_error == Json(true));
      a.text = text && text->is_string() ? text->as_string() : "";
      if (a.ok) {
        auto structured = structured_ ? at(a.line, "/result/structuredContent") : std::nullopt;
        auto v = parse_json(a.text);
        a.value = structured ? *structured : v ? *v : Json(a.text);
      } else {
        a.error = a.text;
      }
    } else {
      Json req = Json::object();
      req["id"] = ++counter_;
      req["method"] = "engine.execute";
      req["params"] = Json(JsonObject{{"command", Json(command)}, {"params", params}});
      control_->send(write_json(req));
      auto line = control_->next();
      if (!line) {
        a.closed = true;
        return a;
      }
      a.raw = *line;
      a.line = js(*line);
      a.ok = a.line.get("ok") && *a.line.get("ok") == Json(true);
      if (a.ok) a.value = a.line.get("result") ? *a.line.get("result") : Json();
      if (const Json* e = a.line.get("error"); e && e->is_string()) a.error = e->as_string();
    }
    return a;
  }
  Answer engine(const std::string& command, std::string_view params) { return call(command, js(params)); }

  Json test_raw(std::string_view request) { return test_.raw(request); }
  Json test(std::string_view request) { return test_.ok(request); }
  Json log() { return *test(R"({"op":"log"})").get("log"); }

 private:
  Form form_;
  bool structured_;
  std::unique_ptr<Program> program_;
  std::unique_ptr<Lines> control_;
  TestPort test_;
  uint16_t control_port_ = 0, test_port_ = 0;
  uint64_t counter_ = 0;
};

}  // namespace holvan::standin_test
