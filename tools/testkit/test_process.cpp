#include "test_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace holvan::testkit {

namespace {

// This process's mark, "NAME=TOKEN", its watcher started with it (once).
const std::string& mark() {
  static const std::string entry = [] {
    std::random_device random;
    char token[64];
    std::snprintf(token, sizeof token, "%d-%08x%08x", static_cast<int>(::getpid()), random(), random());
    std::string made = std::string(kTestProcessMark) + "=" + token;
    std::vector<std::string> args{HOLVAN_TEST_WATCH_PATH, std::to_string(::getpid()), made};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    char* no_env[] = {nullptr};  // unmarked: another test's watcher never takes it for one of its own
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), no_env);
    posix_spawn_file_actions_destroy(&actions);
    // It returns once the watching goes on without it.
    int status = 0;
    if (rc == 0)
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      std::fprintf(stderr, "%s did not start (%s): what this test starts may outlive it\n", HOLVAN_TEST_WATCH_PATH,
                   rc != 0 ? std::strerror(rc) : "it failed");
    return made;
  }();
  return entry;
}

}  // namespace

void watch_this_process() {
  const std::string& entry = mark();
  const size_t eq = entry.find('=');
  ::setenv(entry.substr(0, eq).c_str(), entry.c_str() + eq + 1, 1);
}

std::vector<std::string> marked_env(std::vector<std::string> env) {
  const std::string prefix = std::string(kTestProcessMark) + "=";
  std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
  env.push_back(mark());
  return env;
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const posix_spawn_file_actions_t* actions, const posix_spawnattr_t* attr) {
  std::vector<std::string> args = argv, marked = marked_env(env);
  std::vector<char*> argp, envp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  for (auto& e : marked) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (args.empty()) {
    errno = EINVAL;
    return -1;
  }
  if (const int rc = ::posix_spawn(&pid, argp[0], actions, attr, argp.data(), envp.data()); rc != 0) {
    errno = rc;
    return -1;
  }
  return pid;
}

void end_with_parent(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(1);  // it ended before the line above
}

}  // namespace holvan::testkit
