// fake-imara: the stand-in image editor, for tests and demos. Three modes:
//   fake-imara --control-port P --token-file F [...]  the editor's window with its control port
//   fake-imara serve                                  the command-line tool, the channel on stdio
//   fake-imara send --port T --json LINE              one request to a running one's test port
// See README.md for the options, the environment and the faults.
#include <signal.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app_main.hpp"
#include "atomic_file.hpp"
#include "editor.hpp"
#include "object_id.hpp"
#include "server.hpp"

using namespace fake_imara;

namespace {

namespace standin = holvan::standin;
using standin::env;
using standin::read_port;

constexpr std::string_view kProgram = "fake-imara";

int usage() {
  std::fputs(
      "usage: fake-imara --control-port P --token-file F [--test-port T] [--test-port-file F] [--document FILE]\n"
      "                  [--faults JSON] [--log FILE] [--seed N]\n"
      "       fake-imara serve\n"
      "       fake-imara send --port T --json LINE\n",
      stderr);
  return 2;
}

struct Settings {
  std::string document = env("FAKE_IMARA_DOCUMENT");
  std::string faults = env("FAKE_IMARA_FAULTS");
  std::string log = env("FAKE_IMARA_LOG");
  std::string seed = env("FAKE_IMARA_SEED");
  standin::TestPortSettings test{env("FAKE_IMARA_TEST_PORT"), env("FAKE_IMARA_TEST_PORT_FILE"), "FAKE_IMARA_TEST_PORT"};
};

// The document and its faults, or a message on stderr and none.
std::optional<Fake> make_fake(const Settings& s, std::string token) {
  uint64_t seed = 0;
  if (!s.seed.empty() && !holvan::standin::read_u64(s.seed, seed)) {
    std::fprintf(stderr, "fake-imara: the seed is not an unsigned integer: %s\n", s.seed.c_str());
    return std::nullopt;
  }
  auto faults_value = standin::faults_from_text(kProgram, s.faults);
  if (!faults_value) return std::nullopt;
  auto faults = parse_faults(*faults_value);
  if (!faults) {
    std::fprintf(stderr, "fake-imara: %s\n", faults.error().joined().c_str());
    return std::nullopt;
  }
  auto editor = Editor::open(s.document, seed, *faults);
  if (!editor) {
    std::fprintf(stderr, "fake-imara: %s\n", editor.error().joined().c_str());
    return std::nullopt;
  }
  return std::optional<Fake>(std::in_place, std::move(*editor), std::move(*faults), s.log, std::move(token));
}

int run_window(int argc, char** argv) {
  Settings s;
  std::optional<uint16_t> control_port;
  std::string token_file;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage();
    std::string_view value = argv[++i];
    if (arg == "--control-port") {
      uint16_t p = 0;
      if (!read_port(value, p)) return usage();
      control_port = p;
    } else if (arg == "--token-file") {
      token_file = value;
    } else if (arg == "--test-port") {
      s.test.port = value;
      s.test.given_by = "--test-port";
    } else if (arg == "--test-port-file") {
      s.test.port_file = value;
    } else if (arg == "--document") {
      s.document = value;
    } else if (arg == "--faults") {
      s.faults = value;
    } else if (arg == "--log") {
      s.log = value;
    } else if (arg == "--seed") {
      s.seed = value;
    } else {
      return usage();
    }
  }
  if (!control_port || token_file.empty()) return usage();

  const sigset_t stop = standin::block_stop_signals();

  if (sodium_init() < 0) return 1;
  unsigned char raw[16];
  randombytes_buf(raw, sizeof raw);
  std::string token = holvan::hex_encode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  auto fake = make_fake(s, token);
  if (!fake) return 1;
  auto ports = standin::open_window_ports(kProgram, *control_port, s.test);
  if (!ports) return 1;
  // White space around the token, as the editor writes it: the reader must trim it.
  auto written = holvan::write_file_atomic(token_file, "  " + token + "\n", holvan::WriteOptions{.owner_only = true});
  if (!written) {
    std::fprintf(stderr, "fake-imara: %s\n", written.error().joined().c_str());
    return 1;
  }
  standin::announce(*ports);
  std::thread(serve_control, std::ref(*fake), ports->control).detach();
  std::thread(serve_test_port, std::ref(*fake), ports->test).detach();
  standin::wait_for_stop(stop);
  fake->exit_now(0);  // the serving threads hold the document; none may run its destructors
}

int run_serve(int argc) {
  if (argc != 2) return usage();
  Settings s;
  auto fake = make_fake(s, "");
  if (!fake) return 1;
  int test = standin::open_test_port(kProgram, s.test, false);
  if (test == -2) return 1;
  if (test >= 0) std::thread(serve_test_port, std::ref(*fake), test).detach();
  if (fake->serve_channel(STDIN_FILENO, STDOUT_FILENO) == Fake::End::closed) {
    // The channel is cut: nothing more is answered, and the tool ends with its input.
    ::close(STDOUT_FILENO);
    char chunk[65536];
    while (::read(STDIN_FILENO, chunk, sizeof chunk) > 0) {
    }
  }
  fake->exit_now(0);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);  // a peer that went away is a failed write, not the end
  if (argc >= 2 && std::string_view(argv[1]) == "serve") return run_serve(argc);
  if (argc >= 2 && std::string_view(argv[1]) == "send") return standin::run_send(kProgram, argc, argv, usage);
  return run_window(argc, argv);
}
