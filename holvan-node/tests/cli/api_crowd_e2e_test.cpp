// The real signed-in daemon crowded on its API port: more connections than
// it has file handles for (it pauses accepting and goes on, answering every
// one once others close), a flood of connections that never send a token
// from another process (a right client still gets in at once), and a burst
// of right calls, each on its own connection, on a daemon held to one core
// (every one is answered).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "atomic_file.hpp"
#include "daemon_test.hpp"

using namespace holvan;
using e2e::Teammate;
using namespace std::chrono_literals;

namespace {

constexpr auto kLimit = 60s;
constexpr std::string_view kAcceptFailed = "[holvand] cannot take an API connection: Too many open files";

sockaddr_in loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A connected socket, or -1.
int connect_to(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const sockaddr_in addr = loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Whether a whole line arrives on `fd` within `limit`.
bool line_within(int fd, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string got;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char b[512];
    const ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) return false;
    got.append(b, static_cast<size_t>(n));
    if (got.find('\n') != std::string::npos) return true;
  }
}

class ApiCrowdEndToEnd : public e2e::DaemonTest {
 protected:
  ApiCrowdEndToEnd() : DaemonTest(kLimit) {}
  void SetUp() override {
    DaemonTest::SetUp();
    place(ann_);
  }
  void TearDown() override {
    stop_flood();
    DaemonTest::TearDown();
  }
  std::string hello_line() const {
    return R"({"op":"hello","token":")" + *read_file(ann_.home / "api.token") + "\"}\n";
  }

  // Another process that holds `idle` connections which send nothing and
  // `dribbling` ones which send a byte every 0.5 s and never a line; each one
  // the daemon closes is opened again at the next beat. It ends when the
  // pipe from this process closes (this process died, or stop_flood); it
  // says when its first beat has passed. Only calls that are safe after
  // fork() run in it.
  void start_flood(uint16_t port, int idle, int dribbling) {
    int fds[2], ready[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    flood_ = ::fork();
    ASSERT_GE(flood_, 0);
    if (flood_ == 0) {
      ::close(fds[1]);
      ::close(ready[0]);
      constexpr int kMost = 1024;
      static int held[kMost];
      const int count = std::min(idle + dribbling, kMost);
      const sockaddr_in addr = loopback(port);
      auto open_one = [&]() {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd >= 0) ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        return fd;
      };
      for (int i = 0; i < count; ++i) held[i] = open_one();
      for (;;) {
        pollfd parent{fds[0], POLLIN, 0};
        if (::poll(&parent, 1, 500) != 0) ::_exit(0);  // the pipe closed
        for (int i = 0; i < count; ++i) {
          bool closed = held[i] < 0;
          if (!closed) {
            char b;
            const ssize_t n = ::recv(held[i], &b, 1, MSG_DONTWAIT);
            closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
          }
          if (!closed && i >= idle) {
            const ssize_t n = ::send(held[i], "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            closed = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN;
          }
          if (closed) {
            if (held[i] >= 0) ::close(held[i]);
            held[i] = open_one();
          }
        }
        if (ready[1] >= 0) {
          (void)::write(ready[1], "r", 1);
          ::close(ready[1]);
          ready[1] = -1;
        }
      }
    }
    ::close(fds[0]);
    ::close(ready[1]);
    flood_pipe_ = fds[1];
    pollfd p{ready[0], POLLIN, 0};
    const int polled = ::poll(&p, 1, 30000);
    ::close(ready[0]);
    ASSERT_EQ(polled, 1) << "the flood did not start";
  }
  void stop_flood() {
    if (flood_ <= 0) return;
    ::close(flood_pipe_);
    int status = 0;
    ::waitpid(flood_, &status, 0);
    flood_ = -1;
  }

  // Holds every thread of the daemon to one core.
  bool pin_to_one_core(pid_t pid) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    int pinned = 0;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
      const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
      if (::sched_setaffinity(tid, sizeof one, &one) == 0) ++pinned;
    }
    return !ec && pinned > 0;
  }

  // In a child of its own (killed when this process dies, or past `limit`):
  // `count` connections opened one right after the other, each sending
  // `line` at once, then every answer read. How many answered "ok":true; -1
  // when the child did not report.
  int burst(uint16_t port, int count, const std::string& line, std::chrono::seconds limit) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return -1;
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
      ::close(report[0]);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      constexpr int kMost = 1000;
      static int fds[kMost];
      static char got[kMost][128];
      static int have[kMost];
      const int n = std::min(count, kMost);
      const sockaddr_in addr = loopback(port);
      for (int i = 0; i < n; ++i) {
        fds[i] = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fds[i] < 0 || ::connect(fds[i], reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
            ::send(fds[i], line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
          if (fds[i] >= 0) ::close(fds[i]);
          fds[i] = -1;
        }
      }
      int ok = 0, open = 0;
      static pollfd polls[kMost];
      for (int i = 0; i < n; ++i) open += fds[i] >= 0;
      while (open > 0) {
        for (int i = 0; i < n; ++i) polls[i] = pollfd{fds[i], POLLIN, 0};
        if (::poll(polls, static_cast<nfds_t>(n), 1000) < 0) break;
        for (int i = 0; i < n; ++i) {
          if (fds[i] < 0 || !polls[i].revents) continue;
          const ssize_t r = ::recv(fds[i], got[i] + have[i], sizeof got[i] - 1 - static_cast<size_t>(have[i]), 0);
          if (r > 0) have[i] += static_cast<int>(r);
          const bool whole = r > 0 && (std::memchr(got[i], '\n', static_cast<size_t>(have[i])) ||
                                       have[i] >= static_cast<int>(sizeof got[i]) - 1);
          if (r > 0 && !whole) continue;
          if (have[i] >= 11 && std::memcmp(got[i], "{\"ok\":true,", 11) == 0) ++ok;
          ::close(fds[i]);
          fds[i] = -1;
          --open;
        }
      }
      (void)!::write(report[1], &ok, sizeof ok);
      ::_exit(0);
    }
    ::close(report[1]);
    int answered = -1;
    pollfd p{report[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(limit).count())) == 1 &&
        ::read(report[0], &answered, sizeof answered) != static_cast<ssize_t>(sizeof answered))
      answered = -1;
    ::close(report[0]);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return answered;
  }

  Teammate ann_{"ann", "Ann"};
  pid_t flood_ = -1;
  int flood_pipe_ = -1;
};

// With fewer file handles than connections (a hard limit of 128, which the
// daemon cannot raise) accepting fails for a while: the daemon says so once
// for the burst, not once a try, stays, and answers every connection that
// waited once the answered ones close; its project is as it was.
TEST_F(ApiCrowdEndToEnd, RunningOutOfFileHandlesPausesAcceptingAndLosesNothing) {
  sign_in(ann_);
  const Json made = result(ann_, Json(JsonObject{{"name", Json("Kept")}, {"op", Json("create-project")}}));
  const std::string project = made.get("project")->as_string();
  const rlimit low{128, 128};
  if (::prlimit(ann_.daemon->pid(), RLIMIT_NOFILE, &low, nullptr) != 0)
    GTEST_SKIP() << "the daemon's open-file limit cannot be lowered here: " << std::strerror(errno);

  const std::string hello = hello_line();
  constexpr int kConnections = 200;
  std::vector<int> waiting;
  for (int i = 0; i < kConnections; ++i) {
    const int fd = connect_to(ann_.port);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_TRUE(send_all(fd, hello));
    waiting.push_back(fd);
  }
  ASSERT_TRUE(ann_.daemon->wait_err(kAcceptFailed, kLimit)) << ann_.daemon->err();
  EXPECT_NE(ann_.daemon->err().find(std::string(kAcceptFailed) + " (open files limited to 128)"), std::string::npos)
      << ann_.daemon->err();
  ASSERT_FALSE(ann_.daemon->wait_exit(0ms)) << "the daemon ended: " << ann_.daemon->err();

  // Each answered connection closes; the ones that waited are taken and answered in turn.
  size_t answered = 0;
  const auto until = std::chrono::steady_clock::now() + kLimit;
  while (!waiting.empty() && std::chrono::steady_clock::now() < until) {
    std::vector<pollfd> polls;
    for (int fd : waiting) polls.push_back(pollfd{fd, POLLIN, 0});
    if (::poll(polls.data(), polls.size(), 200) <= 0) continue;
    std::vector<int> still;
    for (const pollfd& p : polls) {
      if (!p.revents) {
        still.push_back(p.fd);
        continue;
      }
      char b[4096];
      const ssize_t n = ::recv(p.fd, b, sizeof b, 0);
      EXPECT_GT(n, 0) << "a connection was closed without its answer";
      EXPECT_EQ(std::string_view(b, std::max<ssize_t>(n, 0)).substr(0, 6), R"({"ok":)");
      ++answered;
      ::close(p.fd);
    }
    waiting.swap(still);
  }
  for (int fd : waiting) ::close(fd);
  EXPECT_EQ(answered, size_t{kConnections});
  ASSERT_FALSE(ann_.daemon->wait_exit(0ms)) << "the daemon ended: " << ann_.daemon->err();
  // One line a burst: the connections come free in a few waves, each try is 50 ms apart.
  const size_t lines = testchild::count_of(ann_.daemon->err(), kAcceptFailed);
  std::printf("accept-failure lines logged: %zu\n", lines);
  EXPECT_LE(lines, 8u) << ann_.daemon->err();
  const Json status = result(ann_, Json(JsonObject{{"op", Json("status")}, {"project", Json(project)}}));
  EXPECT_EQ(status.get("name")->as_string(), "Kept");
}

// 500 connections that never send anything and 80 that dribble a byte every
// 0.5 s, held by another process and opened again whenever the daemon closes
// them: a right client's "hello" still gets in and is answered within 1 s,
// nearly every time.
TEST_F(ApiCrowdEndToEnd, AFloodWithoutATokenDoesNotKeepTheAppsOut) {
  sign_in(ann_);
  const std::string hello = hello_line();
  start_flood(ann_.port, 500, 80);
  ASSERT_GT(flood_, 0);

  constexpr int kCalls = 40;
  int answered = 0;
  for (int i = 0; i < kCalls; ++i) {
    const auto began = std::chrono::steady_clock::now();
    const int fd = connect_to(ann_.port);
    if (fd < 0) continue;
    const bool sent = send_all(fd, hello);
    const auto left = 1000ms - std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - began);
    if (sent && left.count() > 0 && line_within(fd, left)) ++answered;
    ::close(fd);
  }
  std::printf("right-token calls answered within 1 s under the flood: %d of %d\n", answered, kCalls);
  EXPECT_GE(answered * 100, kCalls * 95) << answered << " of " << kCalls;
  stop_flood();
  ASSERT_FALSE(ann_.daemon->wait_exit(0ms)) << "the daemon ended: " << ann_.daemon->err();
}

// 300 and 500 right calls at once, "status" and "set", each on its own
// connection, on a daemon held to one core: every one is answered, five
// rounds in a row, and every "set" is stored.
TEST_F(ApiCrowdEndToEnd, ABurstOfRightCallsIsAnsweredEveryOne) {
  sign_in(ann_);
  const std::string project = create_live_project(
      ann_, {}, R"({"title":{"kind":"lab.photo","lane":"develop","schema":1,"state":{"text":{"size":0}},"assets":[]}})");
  ASSERT_FALSE(project.empty());
  ASSERT_TRUE(pin_to_one_core(ann_.daemon->pid())) << "the daemon cannot be held to one core";
  const std::string token = *read_file(ann_.home / "api.token");
  auto line_of = [&](const std::string& op, int value) {
    JsonObject request{{"op", Json(op)}, {"project", Json(project)}, {"token", Json(token)}};
    if (op == "set") {
      request.insert_or_assign("key", Json("title"));
      request.insert_or_assign("field", Json("text.size"));
      request.insert_or_assign("value", Json(value));
    }
    return write_json(Json(std::move(request))) + "\n";
  };
  int value = 0;
  for (int round = 1; round <= 5; ++round)
    for (const char* op : {"status", "set"})
      for (int count : {300, 500}) {
        const int answered = burst(ann_.port, count, line_of(op, ++value), 120s);
        std::printf("round %d, %d \"%s\" calls at once: %d answered\n", round, count, op, answered);
        EXPECT_EQ(answered, count) << "round " << round << ", \"" << op << "\"";
        if (std::string(op) == "set") {
          const Json got = result(ann_, Json(JsonObject{{"field", Json("text.size")}, {"key", Json("title")},
                                                        {"op", Json("get")}, {"project", Json(project)}}));
          EXPECT_EQ(write_json(got), std::to_string(value));
        }
      }
  ASSERT_FALSE(ann_.daemon->wait_exit(0ms)) << "the daemon ended: " << ann_.daemon->err();
}

}  // namespace
