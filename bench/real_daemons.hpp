// Real `holvand run` children for the benches: the stand-in service and the
// relay as child processes, daemons signed in through the service's
// device-code flow, and the local API spoken on 127.0.0.1 as an app speaks
// it (one JSON line per request; a subscribed connection for the events,
// each kept with the time it arrived). Every child is killed by its id when
// its handle goes, and also when a bench ends at once in its set-up
// (`kill_children`, for die() and atexit).
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "account/vnt.hpp"
#include "api/api_token.hpp"
#include "atomic_file.hpp"
#include "error.hpp"
#include "json.hpp"
#include "program_child.hpp"
#include "transports/process.hpp"

namespace holvan::daemonbench {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A daemon's start on a loaded machine, a sign-in's polls, a join.
inline constexpr auto kLimit = 120s;

// --- Child processes ---------------------------------------------------------------

// The children started and not reaped yet: their ids are still theirs.
struct Alive {
  std::mutex mu;
  std::set<pid_t> pids;
};
inline Alive& alive() {
  static Alive* a = new Alive;  // never destroyed: atexit handlers still use it
  return *a;
}

inline void kill_children() {
  std::lock_guard lock(alive().mu);
  for (pid_t pid : alive().pids) ::kill(pid, SIGKILL);
}

// A program of the build as a child, its output in files; killed by its id
// when the handle goes (or by kill_children) unless it was reaped before.
class Proc {
 public:
  Proc(const std::string& program, const std::vector<std::string>& args, const fs::path& out, const fs::path& err,
       const std::vector<std::string>& env = {})
      : child_(program, args, out, err, env) {
    static const bool registered = [] { return std::atexit(kill_children) == 0; }();
    (void)registered;
    if (child_.started()) {
      std::lock_guard lock(alive().mu);
      alive().pids.insert(child_.pid());
    }
  }
  ~Proc() {
    if (child_.started() && !reaped_) {
      ::kill(child_.pid(), SIGKILL);
      (void)wait_exit(10s);
    }
  }
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  bool started() const { return child_.started(); }
  pid_t pid() const { return child_.pid(); }
  void send(int signal) {
    if (child_.started() && !reaped_) ::kill(child_.pid(), signal);
  }
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    std::optional<int> code = child_.wait_exit(limit);
    if (code && !reaped_) {
      reaped_ = true;
      std::lock_guard lock(alive().mu);
      alive().pids.erase(child_.pid());
    }
    return code;
  }
  // Ctrl-C, then SIGKILL when it has not ended within `limit`; the exit code.
  std::optional<int> stop(std::chrono::milliseconds limit = 20s) {
    send(SIGINT);
    if (std::optional<int> code = wait_exit(limit)) return code;
    send(SIGKILL);
    (void)wait_exit(10s);
    return std::nullopt;
  }
  std::string out() const { return child_.out(); }
  std::string err() const { return child_.err(); }
  // The first `n` lines of the standard output, once it printed them.
  std::optional<std::vector<std::string>> first_lines(size_t n, std::chrono::milliseconds limit = kLimit) const {
    std::vector<std::string> lines;
    const bool printed = testchild::wait_until(
        [&] {
          lines.clear();
          const std::string text = out();
          for (size_t at = 0, nl; lines.size() < n && (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
            lines.push_back(text.substr(at, nl - at));
          return lines.size() == n;
        },
        limit);
    if (!printed) return std::nullopt;
    return lines;
  }

 private:
  testchild::Child child_;
  bool reaped_ = false;
};

// The CPU time (user and system) a process has used, in seconds; 0 when it cannot be read.
inline double cpu_seconds(pid_t pid) {
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return 0;
  // The fields after the command name, which is in parentheses and may hold spaces.
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  for (size_t at = close + 2, end; at < stat->size(); at = end + 1) {
    end = stat->find(' ', at);
    if (end == std::string::npos) end = stat->size();
    fields.push_back(stat->substr(at, end - at));
  }
  // utime and stime are the 14th and 15th fields, the 12th and 13th after the name.
  if (fields.size() < 13) return 0;
  return double(std::strtoull(fields[11].c_str(), nullptr, 10) + std::strtoull(fields[12].c_str(), nullptr, 10)) /
         double(::sysconf(_SC_CLK_TCK));
}

// --- The local API ---------------------------------------------------------------

// One connection to 127.0.0.1:port; closed when it goes.
struct Connection {
  int writer = -1, reader = -1;
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { close(); }
  Result<> open(uint16_t port) {
    auto fds = HV_TRY(connect_loopback(port));
    writer = fds.first;
    reader = fds.second;
    return {};
  }
  void close() {
    if (reader >= 0 && reader != writer) ::close(reader);
    if (writer >= 0) ::close(writer);
    reader = writer = -1;
  }
};

// One JSON line and the one line that answers it, read within `limit`.
inline Result<Json> ask_line(uint16_t port, const Json& request, std::chrono::milliseconds limit) {
  Connection conn;
  HV_TRYV(conn.open(port));
  HV_TRYV(write_fully(conn.writer, write_json(request) + "\n"));
  LineReader reader(conn.reader);
  auto got = HV_TRY(reader.read_line(ReadLimits{limit, size_t(1) << 30}));
  if (got.status != LineReader::Status::line) return fail("no answer on port " + std::to_string(port));
  return parse_json(got.line);
}

// A subscribed connection's events, in order, each with the time it arrived.
class Events {
 public:
  struct Got {
    Steady::time_point at;
    Json event;
  };
  using Test = std::function<bool(const std::vector<Got>&)>;

  Events() = default;
  Events(const Events&) = delete;
  Events& operator=(const Events&) = delete;
  ~Events() { close(); }

  Result<> open(uint16_t port, const std::string& token) {
    HV_TRYV(conn_.open(port));
    HV_TRYV(write_fully(conn_.writer, write_json(Json(JsonObject{{"op", "subscribe"}, {"token", token}})) + "\n"));
    LineReader first(conn_.reader);
    auto line = HV_TRY(first.read_line(ReadLimits{kLimit, 1 << 20}));
    if (line.status != LineReader::Status::line || line.line.find("\"subscribed\"") == std::string_view::npos)
      return fail("the subscription was not taken: " + std::string(line.line));
    // The reader starts after the answer: nothing was sent behind it before the first line was read.
    reading_ = std::thread([this] { read(); });
    return {};
  }
  void close() {
    if (conn_.reader >= 0) ::shutdown(conn_.reader, SHUT_RDWR);
    if (reading_.joinable()) reading_.join();
    conn_.close();
  }
  std::vector<Got> snapshot() const {
    std::lock_guard lock(mu_);
    return got_;
  }
  // Waits until `done` holds for the events so far, or `limit` has passed.
  bool wait(const Test& done, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return done(got_); });
  }
  bool ended() const {
    std::lock_guard lock(mu_);
    return ended_;
  }

 private:
  void read() {
    LineReader reader(conn_.reader);
    for (;;) {
      auto line = reader.read_line(ReadLimits{kLimit * 10, size_t(64) << 20});
      const Steady::time_point at = Steady::now();
      if (!line || line->status == LineReader::Status::end) break;
      if (line->status != LineReader::Status::line) continue;
      auto event = parse_json(line->line);
      if (!event) continue;
      std::lock_guard lock(mu_);
      got_.push_back(Got{at, std::move(*event)});
      changed_.notify_all();
    }
    std::lock_guard lock(mu_);
    ended_ = true;
    changed_.notify_all();
  }

  Connection conn_;
  std::thread reading_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Got> got_;
  bool ended_ = false;
};

inline std::string text_at(const Json& value, std::string_view key) {
  const Json* v = value.get(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

inline double number_at(const Json& value, std::string_view key) {
  const Json* v = value.get(key);
  if (!v) return -1;
  if (v->is_f64()) return v->as_f64();
  if (v->is_u64()) return double(v->as_u64());
  return -1;
}

// --- The stand-in service, the relay and the daemons --------------------------------

struct Services {
  std::unique_ptr<Proc> vnt, relay;
  std::string vnt_url, relay_url;
  ServiceClient control;

  Result<> start(const fs::path& dir) {
    vnt = std::make_unique<Proc>(FAKE_VNT_PATH, std::vector<std::string>{}, dir / "vnt.out", dir / "vnt.err");
    auto vnt_lines = vnt->first_lines(1);
    if (!vnt_lines) return fail("the stand-in service did not start: " + vnt->err());
    vnt_url = vnt_lines->at(0);
    const uint16_t port = testchild::free_port();
    relay = std::make_unique<Proc>(RELAY_PATH, std::vector<std::string>{"--bind", "127.0.0.1:" + std::to_string(port)},
                                   dir / "relay.out", dir / "relay.err");
    auto relay_lines = relay->first_lines(1);
    if (!relay_lines) return fail("the relay did not start: " + relay->err());
    relay_url = relay_lines->at(0);
    control = HV_TRY(new_service_client(vnt_url));
    return {};
  }
  void stop() {
    for (std::unique_ptr<Proc>* p : {&relay, &vnt})
      if (*p) (*p)->stop(5s);
  }
};

struct Daemon {
  std::string account, name;
  fs::path home, logs;
  uint16_t port = 0;
  std::unique_ptr<Proc> proc;
  std::string device, token;
  int starts = 0;
  std::vector<std::string> env;  // set for its children besides the service's and the relay's addresses

  Daemon(std::string account_name, std::string person, const fs::path& dir)
      : account(std::move(account_name)), name(std::move(person)), home(dir / account), logs(dir / "logs"),
        port(testchild::free_port()) {}

  std::string err() const { return proc ? proc->err() : std::string(); }
  bool logged(std::string_view text, std::chrono::milliseconds limit = kLimit, size_t times = 1) const {
    return testchild::wait_until([&] { return testchild::count_of(err(), text) >= times; }, limit);
  }

  // `holvand run`; returns once its API answers with the token of its home.
  Result<> start(const Services& services) {
    fs::create_directories(logs);
    const std::string n = std::to_string(++starts);
    // They meet through the relay, announce nothing to the machine's networks
    // and ask its router for no port.
    std::vector<std::string> child_env{"HOLVAN_VNT_URL=" + services.vnt_url, "HOLVAN_RELAY_URL=" + services.relay_url,
                                       "HOLVAN_LOCAL_LOOKUP=off", "HOLVAN_PORT_MAPPING=off"};
    child_env.insert(child_env.end(), env.begin(), env.end());
    // HOLVAN_BENCH_HOLVAND runs another build's daemon (an older one, side by side).
    const char* other = std::getenv("HOLVAN_BENCH_HOLVAND");
    proc = std::make_unique<Proc>(
        other && *other ? other : HOLVAND_PATH,
        std::vector<std::string>{"run", "--home", home.string(), "--api-port", std::to_string(port)},
        logs / (account + ".out" + n), logs / (account + ".err" + n), child_env);
    if (!proc->started()) return fail("holvand did not start");
    const bool up = testchild::wait_until(
        [&] {
          auto text = read_file(home / "api.token");
          if (!text) return false;
          token = std::string(trim_unicode_space(*text));
          return ask_line(port, Json(JsonObject{{"op", "hello"}, {"token", token}}), 5s).has_value();
        },
        kLimit);
    if (!up) return fail(account + "'s daemon did not answer: " + err());
    return {};
  }

  Result<Json> call(Json request, std::chrono::milliseconds limit = kLimit) const {
    request["token"] = token;
    return ask_line(port, request, limit);
  }
  // The answer's "result"; an answer that is not ok fails with its error.
  Result<Json> result(const Json& request, std::chrono::milliseconds limit = kLimit) const {
    const Json answer = HV_TRY(call(request, limit));
    const Json* ok = answer.get("ok");
    if (!ok || !ok->is_bool() || !ok->as_bool())
      return fail(text_at(request, "op") + " was refused: " + write_json(answer));
    const Json* r = answer.get("result");
    return r ? *r : Json();
  }

  // A new home signed in at the stand-in service, its node up.
  Result<> sign_in(Services& services) {
    HV_TRYV(start(services));
    if (!logged("[holvand] not signed in yet")) return fail(account + " never waited for a sign-in: " + err());
    const Json started = HV_TRY(result(Json(JsonObject{{"op", "sign-in"}})));
    const Json approve(
        JsonObject{{"account", account}, {"name", name}, {"user_code", text_at(started, "code")}});
    const ServiceReply reply = HV_TRY(post_service_json(services.control, "/_control/approve", approve));
    if (reply.status != 200) return fail("the sign-in was not approved: " + write_json(reply.body));
    if (!logged(" online as ")) return fail(account + " did not come online: " + err());
    device = text_at(HV_TRY(result(Json(JsonObject{{"op", "hello"}}))), "device");
    return {};
  }
  // Started again on the same home and port, signed in already.
  Result<> restart(const Services& services) {
    HV_TRYV(start(services));
    if (!logged(" online as ")) return fail(account + " did not come online again: " + err());
    return {};
  }
  double cpu_s() const { return proc ? cpu_seconds(proc->pid()) : 0; }
  void kill_now() {
    if (!proc) return;
    proc->send(SIGKILL);
    (void)proc->wait_exit(30s);
  }
  void stop() {
    if (proc) proc->stop();
  }
  // Bytes this daemon has read with read calls (files and pipes; not sockets' datagrams).
  uint64_t bytes_read() const {
    if (!proc) return 0;
    auto io = read_file("/proc/" + std::to_string(proc->pid()) + "/io");
    if (!io) return 0;
    const size_t at = io->find("rchar: ");
    return at == std::string::npos ? 0 : std::strtoull(io->c_str() + at + 7, nullptr, 10);
  }
};

// The folder of `project` in the daemon's home.
inline fs::path project_folder(const Daemon& d, const std::string& project) {
  return d.home / "projects" / project.substr(0, 8);
}

// A stand-in app's window as a child: its control and test ports from the first two lines it prints.
struct Window {
  std::unique_ptr<Proc> proc;
  uint16_t control_port = 0, test_port = 0;

  Result<> start(const std::string& program, std::vector<std::string> args, const fs::path& dir) {
    fs::create_directories(dir);
    proc = std::make_unique<Proc>(program, args, dir / "window.out", dir / "window.err");
    auto lines = proc->first_lines(2);
    if (!lines) return fail("the window did not print its ports: " + proc->err());
    control_port = uint16_t(std::stoul(lines->at(0)));
    test_port = uint16_t(std::stoul(lines->at(1)));
    return {};
  }
  // A request on the test port; its answer, which must say "ok".
  Result<Json> ask(const Json& request, std::chrono::milliseconds limit = kLimit) const {
    const Json answer = HV_TRY(ask_line(test_port, request, limit));
    const Json* ok = answer.get("ok");
    if (!ok || !ok->is_bool() || !ok->as_bool()) return fail("the window refused: " + write_json(answer));
    return answer;
  }
  double cpu_s() const { return proc ? cpu_seconds(proc->pid()) : 0; }
  void stop() {
    if (proc) proc->stop(10s);
  }
};

}  // namespace holvan::daemonbench
