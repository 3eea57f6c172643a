// fake-cadra: the stand-in video editor, for tests and demos. Three modes:
//   fake-cadra --control-port P            the window with its control port
//   fake-cadra mcp --project F | --demo    the command-line tool, MCP on stdio
//   fake-cadra send --port T --json LINE   one request to a running one's test port
// The tool's arguments are the daemon's and fixed, so every other setting
// comes from FAKE_CADRA_ variables; see README.md.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app_main.hpp"
#include "project.hpp"
#include "server.hpp"
#include "standin.hpp"

using holvan::Json;
using namespace fake_cadra;
namespace standin = holvan::standin;

namespace {

constexpr std::string_view kProgram = "fake-cadra";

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
  std::string state = standin::env("FAKE_CADRA_STATE");
  std::string faults = standin::env("FAKE_CADRA_FAULTS");
  std::string log = standin::env("FAKE_CADRA_LOG");
  standin::TestPortSettings test{standin::env("FAKE_CADRA_TEST_PORT"), standin::env("FAKE_CADRA_TEST_PORT_FILE"),
                                 "FAKE_CADRA_TEST_PORT"};
};

std::optional<Fake> make_fake(const Settings& s, const std::optional<std::string>& project, bool demo) {
  auto window = Window::open(s.state, project, demo);
  if (!window) {
    std::fprintf(stderr, "fake-cadra: %s\n", window.error().joined().c_str());
    return std::nullopt;
  }
  auto faults = standin::faults_from_text(kProgram, s.faults);
  if (!faults) return std::nullopt;
  try {
    return std::optional<Fake>(std::in_place, std::move(*window), *faults, s.log);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake-cadra: %s\n", e.what());
    return std::nullopt;
  }
}

// The first line of each run in the log file: a test tells by the pid
// whether a tool it saw start has ended.
void log_start(const Settings& s, std::string_view mode) {
  if (s.log.empty()) return;
  Json entry = Json::object();
  entry["pid"] = static_cast<int64_t>(::getpid());
  entry["started"] = mode;
  standin::append_line(s.log, holvan::write_json(entry));
}

int run_window(int argc, char** argv) {
  if (argc != 3 || std::string_view(argv[1]) != "--control-port") return usage();
  uint16_t control_port = 0;
  if (!standin::read_port(argv[2], control_port)) return usage();
  Settings s;
  const sigset_t stop = standin::block_stop_signals();
  // The window opens again the project file it had open, as its state says.
  auto fake = make_fake(s, std::nullopt, false);
  if (!fake) return 1;
  log_start(s, "window");
  auto ports = standin::open_window_ports(kProgram, control_port, s.test);
  if (!ports) return 1;
  standin::announce(*ports);
  std::thread(standin::serve_control, std::ref(*fake), ports->control).detach();
  std::thread([&app = *fake, test = ports->test] { standin::serve_test_port(app, test); }).detach();
  standin::wait_for_stop(stop);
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
  log_start(s, "mcp");
  int test = standin::open_test_port(kProgram, s.test, false);
  if (test == -2) return 1;
  if (test >= 0) std::thread([&app = *fake, test] { standin::serve_test_port(app, test); }).detach();
  ::_exit(standin::serve_mcp(*fake, mcp_look(), STDIN_FILENO, STDOUT_FILENO));
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);  // a peer that went away is a failed write, not the end
  if (argc >= 2 && std::string_view(argv[1]) == "mcp") return run_mcp(argc, argv);
  if (argc >= 2 && std::string_view(argv[1]) == "send") return standin::run_send(kProgram, argc, argv, usage);
  return run_window(argc, argv);
}
