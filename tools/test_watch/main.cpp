// The watcher of one test process: once that process is gone, however it
// ended (a SIGKILL too), it kills every process whose environment carries
// the test's mark, which whatever the test started inherits through shells,
// scripts, make and setsid alike.
//
//   holvan-test-watch PID NAME=TOKEN
//
// PID must be the caller, which starts this program itself (the check that
// the caller is still the parent rules out a process id handed on
// meanwhile). It returns at once: the watching goes on in a process of its
// own, outside the test's process tree and session, so that neither a
// terminal's Ctrl-C nor a harness that kills the test's tree or group ends
// it first. The watcher carries no mark itself.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Whether the environment of `pid` holds the entry `mark`. A process that
// has let go of its memory (a zombie, one past its exit) has none to read.
bool marked(const char* pid, std::string_view mark) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%s/environ", pid);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string env;
  char buf[16384];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) env.append(buf, static_cast<size_t>(n));
  ::close(fd);
  for (size_t at = 0; at < env.size();) {
    const size_t end = std::min(env.find('\0', at), env.size());
    if (std::string_view(env).substr(at, end - at) == mark) return true;
    at = end + 1;
  }
  return false;
}

// SIGKILL to every marked process but this one; how many there were.
int kill_marked(std::string_view mark) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  const std::string self = std::to_string(::getpid());
  int found = 0;
  while (const dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9' || self == e->d_name || !marked(e->d_name, mark)) continue;
    ::kill(static_cast<pid_t>(std::atoi(e->d_name)), SIGKILL);
    ++found;
  }
  ::closedir(proc);
  return found;
}

// Kills until a look finds none left. A process still being started when
// the test died (between its fork and its exec) shows its mark only after
// the exec, so the looks go on for a short while after the first empty one.
void sweep(std::string_view mark) {
  const auto start = Clock::now();
  for (;;) {
    const int found = kill_marked(mark);
    const auto spent = Clock::now() - start;
    if ((found == 0 && spent >= 100ms) || spent >= 30s) return;
    std::this_thread::sleep_for(found ? 2ms : 25ms);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::strchr(argv[2], '=') == nullptr) {
    std::fprintf(stderr, "usage: holvan-test-watch PID NAME=TOKEN\n");
    return 2;
  }
  const pid_t watched = static_cast<pid_t>(std::atol(argv[1]));
  const std::string mark = argv[2];
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, watched, 0));
  if (pidfd < 0 && errno != ESRCH) {
    std::perror("holvan-test-watch: pidfd_open");
    return 1;
  }
  // Gone already (or never this program's caller): sweep at once.
  if (pidfd < 0 || ::getppid() != watched) {
    sweep(mark);
    return 0;
  }
  const pid_t watcher = ::fork();
  if (watcher < 0) {
    std::perror("holvan-test-watch: fork");
    return 1;
  }
  if (watcher > 0) ::_exit(0);
  ::setsid();
  if (::chdir("/") != 0) std::perror("holvan-test-watch: chdir /");
  // Only the test process's descriptor stays open: the test's pipes and
  // files (a harness waits for the end of its output) are not held here.
  const int moved = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 10), keep = moved >= 0 ? moved : pidfd;
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd : {0, 1, 2}) ::dup2(null, fd);
  ::close_range(3, static_cast<unsigned>(keep) - 1, 0);
  ::close_range(static_cast<unsigned>(keep) + 1, ~0u, 0);
  pollfd p{keep, POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  sweep(mark);
  ::_exit(0);
}
