// fake-sorel: the stand-in photo catalog, for tests and demos. Four modes:
//   fake-sorel --control-port P [...]   the desktop app with its control port
//   fake-sorel mcp --demo               the command-line tool, MCP on stdio
//   fake-sorel render IN -o OUT --size N --quality Q --settings S
//   fake-sorel send --port T --json LINE  one request to a running one's test port
// See README.md for the options, the environment and the faults.
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app_main.hpp"
#include "atomic_file.hpp"
#include "catalog.hpp"
#include "preview.hpp"
#include "server.hpp"
#include "standin.hpp"

using namespace fake_sorel;
namespace standin = holvan::standin;
using standin::env;

namespace {

constexpr std::string_view kProgram = "fake-sorel";

// Returns the exit code for bad arguments, so a mode can end with `return usage()`; main also
// hands it to run_send as a callback.
int usage() {
  std::fputs(
      "usage: fake-sorel --control-port P [--test-port T] [--test-port-file F] [--catalog FILE] [--faults JSON] "
      "[--log FILE]\n"
      "       fake-sorel mcp --demo\n"
      "       fake-sorel render IN -o OUT --size N --quality Q --settings S\n"
      "       fake-sorel send --port T --json LINE\n",
      stderr);
  return 2;
}

// The environment is read when a Settings is constructed. run_desktop then lets its options
// overwrite these values, while run_mcp uses them as they are.
struct Settings {
  std::string catalog = env("FAKE_SOREL_CATALOG");
  std::string faults = env("FAKE_SOREL_FAULTS");
  std::string log = env("FAKE_SOREL_LOG");
  standin::TestPortSettings test{env("FAKE_SOREL_TEST_PORT"), env("FAKE_SOREL_TEST_PORT_FILE"), "FAKE_SOREL_TEST_PORT"};
};

// The catalog and its faults, or a message on stderr and none.
std::optional<Fake> make_fake(const Settings& s) {
  auto catalog = Catalog::open(s.catalog);
  if (!catalog) {
    std::fprintf(stderr, "fake-sorel: %s\n", catalog.error().joined().c_str());
    return std::nullopt;
  }
  auto faults = standin::faults_from_text(kProgram, s.faults);
  if (!faults) return std::nullopt;
  // Constructing the Fake may throw, and this turns the exception into the same empty result as
  // the other failures. std::in_place builds it directly inside the optional, so no Fake is moved.
  try {
    return std::optional<Fake>(std::in_place, std::move(*catalog), *faults, s.log);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake-sorel: %s\n", e.what());
    return std::nullopt;
  }
}

int run_desktop(int argc, char** argv) {
  Settings s;
  std::optional<uint16_t> control_port;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Every option takes a value, so a last word without a partner is refused before its name is
    // looked at. When an option is repeated, the later value wins.
    if (i + 1 >= argc) return usage();
    std::string_view value = argv[++i];
    if (arg == "--control-port") {
      uint16_t p = 0;
      if (!standin::read_port(value, p)) return usage();
      control_port = p;
    } else if (arg == "--test-port") {
      s.test.port = value;
      s.test.given_by = "--test-port";
    } else if (arg == "--test-port-file") {
      s.test.port_file = value;
    } else if (arg == "--catalog") {
      s.catalog = value;
    } else if (arg == "--faults") {
      s.faults = value;
    } else if (arg == "--log") {
      s.log = value;
    } else {
      return usage();
    }
  }
  // The control port is the one setting here with no environment variable to fall back on.
  if (!control_port) return usage();

  // This comes before the serving threads start because a new thread inherits its creator's signal
  // mask. A thread started earlier could receive a stop signal itself, and wait_for_stop would not
  // see it.
  const sigset_t stop = standin::block_stop_signals();
  auto fake = make_fake(s);
  if (!fake) return 1;
  auto ports = standin::open_window_ports(kProgram, *control_port, s.test);
  if (!ports) return 1;
  // Announced only once the ports are open, so a reader of the announcement does not try them too
  // early.
  standin::announce(*ports);
  // The detached threads refer to the Fake in this function's frame. That holds because the
  // function does not return after this point: it ends the process with _exit.
  std::thread(standin::serve_control, std::ref(*fake), ports->control).detach();
  std::thread([&app = *fake, test = ports->test] { standin::serve_test_port(app, test); }).detach();
  standin::wait_for_stop(stop);
  // Must come before _exit, which runs no destructors and flushes no stdio buffers.
  fake->shutdown();
  ::_exit(0);  // the serving threads hold the catalog; none may run its destructors
}

int run_mcp(int argc, char** argv) {
  if (argc != 3 || std::string_view(argv[2]) != "--demo") return usage();
  Settings s;
  auto fake = make_fake(s);
  if (!fake) return 1;
  int test = standin::open_test_port(kProgram, s.test, false);
  // A result of -2 is a failure and ends the program; any other negative value means there is no
  // test port, and MCP is served without one.
  if (test == -2) return 1;
  if (test >= 0) std::thread([&app = *fake, test] { standin::serve_test_port(app, test); }).detach();
  // Runs on the main thread until the session ends, and its result becomes the exit code.
  int code = standin::serve_mcp(*fake, mcp_look(), STDIN_FILENO, STDOUT_FILENO);
  fake->shutdown();
  ::_exit(code);
}

// A whole decimal number from `low` to `high`, or none.
std::optional<int> whole_number(std::string_view text, int low, int high) {
  int value = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end pointer check refuses trailing characters: "12x" parses as 12 but stops at the x.
  // Empty text, a leading space or plus sign and a number too big for int fail in from_chars
  // itself; "-5" parses and is then refused when `low` is 1.
  if (ec != std::errc() || p != text.data() + text.size() || value < low || value > high) return std::nullopt;
  return value;
}

// A JPEG's edges are at most 65535 pixels long, so no larger size means anything.
constexpr int kLargestSize = 65535;

// Exit code 2 means the arguments, the environment or the settings file were refused; 1 means that
// reading, rendering or writing failed. When all goes well, the code comes from
// FAKE_SOREL_RENDER_EXIT.
int run_render(int argc, char** argv) {
  std::vector<std::string_view> a(argv + 1, argv + argc);
  // The program name is left out, so a[0] is "render" and a full command has ten words. The size
  // test comes first because it makes the indexes after it valid.
  if (a.size() != 10 || a[2] != "-o" || a[4] != "--size" || a[6] != "--quality" || a[8] != "--settings")
    return usage();
  const std::string in(a[1]), out(a[3]), settings_path(a[9]);
  const std::optional<int> size = whole_number(a[5], 1, kLargestSize);
  if (!size) {
    std::fprintf(stderr, "fake-sorel: --size must be a whole number from 1 to %d, not \"%.*s\"\n", kLargestSize,
                 int(a[5].size()), a[5].data());
    return 2;
  }
  const std::optional<int> quality = whole_number(a[7], 1, 100);
  if (!quality) {
    std::fprintf(stderr, "fake-sorel: --quality must be a whole number from 1 to 100, not \"%.*s\"\n",
                 int(a[7].size()), a[7].data());
    return 2;
  }
  const std::string slow_text = env("FAKE_SOREL_RENDER_SLOW_MS");
  const std::optional<int> slow_ms =
      slow_text.empty() ? std::optional<int>(0) : whole_number(slow_text, 0, std::numeric_limits<int>::max());
  if (!slow_ms) {
    std::fprintf(stderr, "fake-sorel: FAKE_SOREL_RENDER_SLOW_MS must be a whole number of milliseconds, not \"%s\"\n",
                 slow_text.c_str());
    return 2;
  }
  std::string log = env("FAKE_SOREL_LOG");
  // Logged before the settings are checked, so a render refused for its settings still leaves an
  // entry. One with a bad size or quality has already returned and leaves none.
  if (!log.empty()) {
    holvan::Json entry = holvan::Json::object();
    holvan::Json args = holvan::Json::array();
    for (size_t i = 1; i < a.size(); ++i) args.push_back(a[i]);
    entry["args"] = std::move(args);
    entry["command"] = "render";
    auto settings = holvan::read_file(settings_path);
    entry["settings"] = settings ? holvan::Json(*settings) : holvan::Json(nullptr);
    // Appends one JSON line per run. A log that cannot be opened is skipped and the render goes
    // on.
    if (FILE* f = std::fopen(log.c_str(), "a")) {
      std::string line = holvan::write_json(entry) + "\n";
      std::fwrite(line.data(), 1, line.size(), f);
      std::fclose(f);
    }
  }
  auto settings = holvan::read_file(settings_path);
  // The comparison is exact, so even an added newline at the end of the file is refused.
  if (!settings || *settings != kRenderSettings) {
    std::fprintf(stderr, "fake-sorel: %s does not hold the render settings\n", settings_path.c_str());
    return 2;
  }
  auto input = holvan::read_file(in);
  if (!input) {
    std::fprintf(stderr, "fake-sorel: cannot read %s\n", in.c_str());
    return 1;
  }
  auto preview = render_preview(*input, *size, *quality);
  if (!preview) {
    std::fprintf(stderr, "fake-sorel: %s\n", preview.error().joined().c_str());
    return 1;
  }
  // A slow render: the caller sees nothing at the output until the end.
  if (*slow_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(*slow_ms));
  // Only the exact text "1" suppresses the output file; the render has still been done, and the
  // exit code is not changed by it.
  if (env("FAKE_SOREL_RENDER_NO_OUTPUT") != "1") {
    auto written = holvan::write_file_atomic(out, *preview);
    if (!written) {
      std::fprintf(stderr, "fake-sorel: %s\n", written.error().joined().c_str());
      return 1;
    }
  }
  std::string err = env("FAKE_SOREL_RENDER_STDERR");
  if (!err.empty()) std::fputs(err.c_str(), stderr);
  // Unset or empty gives 0 and "3" gives 3. Text that is not wholly a number, such as "3x", gives
  // 1, replacing the 3 that from_chars had already stored. The output is written by now, so a
  // failing code can come with a complete file.
  int code = 0;
  std::string code_text = env("FAKE_SOREL_RENDER_EXIT");
  if (!code_text.empty()) {
    auto [p, ec] = std::from_chars(code_text.data(), code_text.data() + code_text.size(), code);
    if (ec != std::errc() || p != code_text.data() + code_text.size()) code = 1;
  }
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);  // a peer that went away is a failed write, not the end
  if (argc >= 2 && std::string_view(argv[1]) == "mcp") return run_mcp(argc, argv);
  if (argc >= 2 && std::string_view(argv[1]) == "render") return run_render(argc, argv);
  if (argc >= 2 && std::string_view(argv[1]) == "send") return standin::run_send(kProgram, argc, argv, usage);
  // Anything that is not a known mode word is read as desktop options, so a run without arguments
  // ends in the usage text for want of a control port.
  return run_desktop(argc, argv);
}
