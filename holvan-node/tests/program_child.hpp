// A program of the build run as a child process with its output in files,
// for the tests that drive the real `holvand` (and the stand-in service).
#pragma once

#include <algorithm>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>


#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "atomic_file.hpp"
#include "test_process.hpp"

namespace holvan::testchild {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A port for a program that cannot report the one it chose, which a test
// may also hand again to the program's next start. It lies outside the
// kernel's ephemeral range, so no outgoing connection or bind to port 0 can
// take it between starts, and a lock file held until this process ends
// keeps the tests running beside it from choosing it too.
inline uint16_t free_port() {
  unsigned low = 32768, high = 60999;
  if (auto range = read_file("/proc/sys/net/ipv4/ip_local_port_range"))
    if (std::sscanf(range->c_str(), "%u %u", &low, &high) != 2) low = 32768, high = 60999;
  // Below the range when there is room, otherwise above it.
  const unsigned first = low > 12000 ? 10000 : high + 1, last = low > 12000 ? low - 1 : 65535;
  const fs::path folder = fs::temp_directory_path() / "holvan-test-ports";
  std::error_code ec;
  fs::create_directories(folder, ec);
  static std::atomic<unsigned> turn{static_cast<unsigned>(::getpid()) * 7919u};
  for (unsigned tries = 0; tries < 4 * (last - first + 1); ++tries) {
    const auto port = static_cast<uint16_t>(first + turn.fetch_add(1) % (last - first + 1));
    const int lock = ::open((folder / std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) continue;
    if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
      ::close(lock);
      continue;
    }
    // Free now for TCP and for UDP.
    bool free = true;
    for (int kind : {SOCK_STREAM, SOCK_DGRAM}) {
      const int fd = ::socket(AF_INET, kind | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const int on = 1;
      if (kind == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      free = free && fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
      if (fd >= 0) ::close(fd);
    }
    if (free) return port;  // the lock stays open until this process ends
    ::close(lock);
  }
  return 0;
}

// Polls `done` every 20 ms until it holds or `limit` has passed.
template <typename F>
bool wait_until(F done, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

inline size_t count_of(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class Child {
 public:
  // `env` comes on top of an environment without a session bus (the key
  // stays in device.key and the user's key store is left alone) and with
  // HOLVAN_NO_BROWSER=1, and with the local lookup and the port mapping off
  // unless `env` sets them: a test's announcements and requests to a router
  // go only to the namespaces it makes.
  Child(const std::string& program, const std::vector<std::string>& args, const fs::path& out, const fs::path& err,
        const std::vector<std::string>& env = {})
      : out_(out), err_(err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<std::string> env_text{"DBUS_SESSION_BUS_ADDRESS=", "HOLVAN_NO_BROWSER=1", "PATH=/usr/bin:/bin"};
    env_text.insert(env_text.end(), env.begin(), env.end());
    if (std::none_of(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("HOLVAN_LOCAL_LOOKUP="); }))
      env_text.push_back("HOLVAN_LOCAL_LOOKUP=off");
    if (std::none_of(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("HOLVAN_PORT_MAPPING="); }))
      env_text.push_back("HOLVAN_PORT_MAPPING=off");
    pid_ = testkit::spawn(all, env_text, &actions);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ > 0 && !exit_code_) {
      ::kill(pid_, SIGKILL);
      wait_exit(5s);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Ctrl-C; never to a child already reaped, whose id may be someone else's now.
  void interrupt() {
    if (pid_ > 0 && !exit_code_) ::kill(pid_, SIGINT);
  }
  // The exit code, or none when it is still running after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    if (exit_code_ || pid_ <= 0) return exit_code_;
    wait_until(
        [&] {
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
          exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          return true;
        },
        limit);
    return exit_code_;
  }
  std::string out() const { return read_file(out_).value_or(""); }
  std::string err() const { return read_file(err_).value_or(""); }
  const fs::path& err_path() const { return err_; }
  // Waits until the standard error holds `text` at least `times` times. The
  // default bound is for a loaded machine: a daemon's start there took over 10 s.
  bool wait_err(std::string_view text, std::chrono::milliseconds limit = 60s, size_t times = 1) const {
    return wait_until([&] { return count_of(err(), text) >= times; }, limit);
  }
  bool wait_out(std::string_view text, std::chrono::milliseconds limit = 60s) const {
    return wait_until([&] { return out().find(text) != std::string::npos; }, limit);
  }

 private:
  pid_t pid_ = -1;
  fs::path out_, err_;
  std::optional<int> exit_code_;
};

// Every thread's stack of this process (or of the child `pid`), by gdb when
// it is there: what a test prints before it gives up on a run that does not end.
inline std::string thread_stacks(const fs::path& scratch, pid_t pid = ::getpid()) {
  ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  const fs::path out = scratch / "stacks.txt";
  {
    Child gdb("/usr/bin/gdb",
              {"-p", std::to_string(pid), "-batch", "-ex", "thread apply all bt"}, out, scratch / "gdb.err");
    if (!gdb.started()) return "no gdb here";
    if (!gdb.wait_exit(60s)) return "gdb did not finish";
  }
  auto text = read_file(out);
  return text ? *text : "no gdb output";
}

}  // namespace holvan::testchild
