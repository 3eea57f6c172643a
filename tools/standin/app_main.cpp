#include "app_main.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include "atomic_file.hpp"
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

int open_test_port(std::string_view program, const TestPortSettings& s, bool always) {
  if (!always && s.port.empty() && s.port_file.empty()) return -1;
  const std::string name(program);
  auto cannot = [&] {
    std::fprintf(stderr, "%s: cannot open the test port\n", name.c_str());
    return -2;
  };
  uint16_t port = 0;
  if (!s.port.empty() && !read_port(s.port, port)) return cannot();
  int listener = listen_loopback(port);
  if (listener < 0) return cannot();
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
  ports.control = listen_loopback(control_port);
  if (ports.control < 0) {
    std::fprintf(stderr, "%.*s: cannot listen on 127.0.0.1:%u\n", static_cast<int>(program.size()), program.data(),
                 static_cast<unsigned>(control_port));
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
