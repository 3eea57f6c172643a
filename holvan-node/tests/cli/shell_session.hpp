// One bash process fed commands one at a time, as a person types them in a
// terminal: what a command exports or starts in the background stays for the
// next. Its standard error goes to a file; its process group is stopped with it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "test_process.hpp"

namespace holvan::testshell {

struct Ran {
  std::vector<std::string> lines;  // what it printed, a line each
  int status = -1;                 // its exit status; -1 when the time ran out
};

class Shell {
 public:
  Shell(const std::filesystem::path& cwd, const std::vector<std::string>& env, const std::filesystem::path& err) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);  // its own group, so everything it started stops with it
    pid_ = testkit::spawn({"/bin/bash", "--noprofile", "--norc"}, env, &actions, &attr);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Shell() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (pid_ <= 0) return;
    // Ctrl-C for the daemons, so they end as a person's would; then whatever is left.
    ::kill(-pid_, SIGINT);
    ::kill(-pid_, SIGTERM);
    for (int i = 0; i < 250 && ::kill(-pid_, 0) == 0; ++i) {
      ::waitpid(pid_, nullptr, WNOHANG);
      usleep(20'000);
    }
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  bool started() const { return pid_ > 0; }

  // Runs one command. A command that ends in "&" runs on: what it prints
  // until `wanted` lines have come (or the limit passes) is taken as its output.
  Ran run(const std::string& command, std::chrono::milliseconds limit, size_t wanted = 0) {
    const std::string mark = "\x1f" "done-" + std::to_string(++count_);
    // The mark comes in one write: bash's own printf writes at each line
    // feed, so a program in the background could print between its parts.
    const std::string input = command + "\n/usr/bin/printf '\\n%s %d\\n' '" + mark + "' $?\n";
    if (::write(in_, input.data(), input.size()) != static_cast<ssize_t>(input.size())) return {};
    Ran ran;
    const auto until = std::chrono::steady_clock::now() + limit;
    bool marked = false;
    for (;;) {
      size_t nl;
      while ((nl = pending_.find('\n')) != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        if (size_t at = line.find(mark); at != std::string::npos) {
          ran.status = std::atoi(line.c_str() + at + mark.size() + 1);
          marked = true;
          // The mark starts with a line feed, which ends output that did not end
          // its line, and otherwise leaves one empty line.
          if (!ran.lines.empty() && ran.lines.back().empty()) ran.lines.pop_back();
          continue;
        }
        ran.lines.push_back(line);
      }
      if (marked && ran.lines.size() >= wanted) break;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        if (!marked) ran.status = -1;
        break;
      }
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) {
        ran.status = -1;
        break;
      }
      pending_.append(buf, static_cast<size_t>(n));
    }
    return ran;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string pending_;
  int count_ = 0;
};

}  // namespace holvan::testshell
