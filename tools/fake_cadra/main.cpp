// fake-cadra: the stand-in video editor, for tests and demos. Three modes:
//   fake-cadra --control-port P            the window with its control port
//   fake-cadra mcp --project F | --demo    the command-line tool, MCP on stdio
//   fake-cadra send --port T --json LINE   one request to a running one's test port
// The tool's arguments are the daemon's and fixed, so every other setting
// comes from FAKE_CADRA_ variables; see README.md.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "atomic_file.hpp"
#include "project.hpp"
#include "server.hpp"

using namespace fake_cadra;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

using holvan::standin::read_port;

int usage() {
  std::fputs(
      "usage: fake-cadra --control-port P\n"
      "       fake-cadra mcp --project FILE\n"
      "       fake-cadra mcp --demo\n"
      "       fake-cadra send --port T --json LINE\n",
      stderr);
  return 2;
}

struct Settings {
  std::string state = env("FAKE_CADRA_STATE");
  std::string faults = env("FAKE_CADRA_FAULTS");
  std::string log = env("FAKE_CADRA_LOG");
  std::string test_port_file = env("FAKE_CADRA_TEST_PORT_FILE");
  std::string test_port = env("FAKE_CADRA_TEST_PORT");
};

std::optional<Fake> make_fake(const Settings& s, const std::optional<std::string>& project, bool demo) {
  auto window = Window::open(s.state, project, demo);
  if (!window) {
    std::fprintf(stderr, "fake-cadra: %s\n", window.error().joined().c_str());
    return std::nullopt;
  }
  holvan::Json faults = holvan::Json::object();
  if (!s.faults.empty()) {
    auto parsed = holvan::parse_json(s.faults);
    if (!parsed) {
      std::fprintf(stderr, "fake-cadra: the faults are not JSON: %s\n", parsed.error().joined().c_str());
      return std::nullopt;
    }
    faults = std::move(*parsed);
  }
  try {
    return std::optional<Fake>(std::in_place, std::move(*window), faults, s.log);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake-cadra: %s\n", e.what());
    return std::nullopt;
  }
}

// Opens the test port and names it in the port file, when one is asked for.
int open_test_port(const Settings& s, bool always) {
  if (!always && s.test_port.empty() && s.test_port_file.empty()) return -1;
  uint16_t port = 0;
  if (!s.test_port.empty() && !read_port(s.test_port, port)) return -2;
  int listener = listen_loopback(port);
  if (listener < 0) return -2;
  if (!s.test_port_file.empty()) {
    auto written = holvan::write_file_atomic(s.test_port_file, std::to_string(bound_port(listener)) + "\n");
    if (!written) {
      std::fprintf(stderr, "fake-cadra: %s\n", written.error().joined().c_str());
      return -2;
    }
  }
  return listener;
}

int run_window(int argc, char** argv) {
  if (argc != 3 || std::string_view(argv[1]) != "--control-port") return usage();
  uint16_t control_port = 0;
  if (!read_port(argv[2], control_port)) return usage();
  Settings s;

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts

  // The window opens again the project file it had open, as its state says.
  auto fake = make_fake(s, std::nullopt, false);
  if (!fake) return 1;
  int control = listen_loopback(control_port);
  if (control < 0) {
    std::fprintf(stderr, "fake-cadra: cannot listen on 127.0.0.1:%u\n", static_cast<unsigned>(control_port));
    return 1;
  }
  int test = open_test_port(s, true);
  if (test < 0) {
    std::fprintf(stderr, "fake-cadra: cannot open the test port\n");
    return 1;
  }
  std::printf("%u\n%u\n", static_cast<unsigned>(bound_port(control)), static_cast<unsigned>(bound_port(test)));
  std::fflush(stdout);
  std::thread(serve_control, std::ref(*fake), control).detach();
  std::thread(serve_test_port, std::ref(*fake), test).detach();
  int sig = 0;
  sigwait(&signals, &sig);
  ::_exit(0);  // the serving threads hold the window; none may run its destructors
}

int run_mcp(int argc, char** argv) {
  std::optional<std::string> project;
  if (argc == 3 && std::string_view(argv[2]) == "--demo") {
  } else if (argc == 4 && std::string_view(argv[2]) == "--project" && argv[3][0] != '\0') {
    project = argv[3];
  } else {
    return usage();
  }
  Settings s;
  auto fake = make_fake(s, project, !project);
  if (!fake) return 1;
  int test = open_test_port(s, false);
  if (test == -2) {
    std::fprintf(stderr, "fake-cadra: cannot open the test port\n");
    return 1;
  }
  if (test >= 0) std::thread(serve_test_port, std::ref(*fake), test).detach();
  ::_exit(serve_mcp(*fake, STDIN_FILENO, STDOUT_FILENO));
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);  // a peer that went away is a failed write, not the end
  if (argc >= 2 && std::string_view(argv[1]) == "mcp") return run_mcp(argc, argv);
  if (argc >= 2 && std::string_view(argv[1]) == "send") return holvan::standin::run_send("fake-cadra", argc, argv, usage);
  return run_window(argc, argv);
}
