#include "app_main.hpp"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "atomic_file.hpp"
#include "runtime/port_use.hpp"
#include "standin.hpp"

namespace holvan::standin {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::optional<Json> faults_from_text(std::string_view program, const std::string& text) {
  if (text.empty()) return Json::object();
  auto parsed = parse_json(text);
  if (!parsed) {
    std::fprintf(stderr, "%.*s: the faults are not JSON: %s\n", static_cast<int>(program.size()), program.data(),
                 parsed.error().joined().c_str());
    return std::nullopt;
  }
  return std::move(*parsed);
}

void cannot_listen(std::string_view program, uint16_t port, int err, std::string_view given_by) {
  Error error = Error::from_errno(err).context("cannot listen on 127.0.0.1:" + std::to_string(port));
  // A port taken now is most often an earlier run still closing, or another
  // program's: waiting helps the first, another port both.
  if (port != 0)
    error = with_way_out(error, std::string(err == EADDRINUSE ? "wait a little, or give" : "give") +
                                    " another port with " + std::string(given_by));
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(program.size()), program.data(), error.joined().c_str());
}

namespace {

bool stop_pending() {
  sigset_t pending;
  sigemptyset(&pending);
  return ::sigpending(&pending) == 0 && (sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1);
}

// A port that was asked for, held only by connections that are closing (an
// earlier run's, or an outgoing connection the system gave that port), lets
// go within a minute: waited for, saying so once; Ctrl-C ends the wait.
int listen_asked_port(std::string_view program, uint16_t port) {
  int listener = listen_loopback(port);
  int err = errno;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kClosingPortWaitMs);
  for (bool said = false; listener < 0 && err == EADDRINUSE && port != 0 && std::chrono::steady_clock::now() < until &&
                          !stop_pending() && tcp_port_use(port) == PortUse::closing;) {
    if (!said)
      std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(program.size()), program.data(),
                   closing_port_line(port).c_str());
    said = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(kClosingPortRetryMs));
    listener = listen_loopback(port);
    err = errno;
  }
  errno = err;
  return listener;
}

}  // namespace

int open_test_port(std::string_view program, const TestPortSettings& s, bool always) {
  if (!always && s.port.empty() && s.port_file.empty()) return -1;
  const std::string name(program);
  auto cannot = [&] {
    std::fprintf(stderr, "%s: cannot open the test port\n", name.c_str());
    return -2;
  };
  uint16_t port = 0;
  if (!s.port.empty() && !read_port(s.port, port)) return cannot();
  int listener = listen_asked_port(program, port);
  if (listener < 0) {
    cannot_listen(program, port, errno, s.given_by);
    return -2;
  }
  if (!s.port_file.empty()) {
    auto written = write_file_atomic(s.port_file, std::to_string(bound_port(listener)) + "\n");
    if (!written) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), written.error().joined().c_str());
      return cannot();
    }
  }
  return listener;
}

std::optional<WindowPorts> open_window_ports(std::string_view program, uint16_t control_port,
                                             const TestPortSettings& test) {
  WindowPorts ports;
  ports.control = listen_asked_port(program, control_port);
  if (ports.control < 0) {
    cannot_listen(program, control_port, errno, "--control-port");
    return std::nullopt;
  }
  ports.test = open_test_port(program, test, true);
  if (ports.test < 0) return std::nullopt;
  return ports;
}

void announce(const WindowPorts& ports) {
  std::printf("%u\n%u\n", static_cast<unsigned>(bound_port(ports.control)), static_cast<unsigned>(bound_port(ports.test)));
  std::fflush(stdout);
}

sigset_t block_stop_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

void wait_for_stop(const sigset_t& signals) {
  int sig = 0;
  sigwait(&signals, &sig);
  std::fflush(stdout);
}

}  // namespace holvan::standin
