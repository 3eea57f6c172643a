// fake-vnt: the stand-in Vantiro service on a loopback port, for demos and
// scripts. Prints its base URL on the first line of standard output and
// serves until SIGINT or SIGTERM. With --state FILE it keeps its signing keys,
// accounts, devices and shared projects there, so a restart changes nothing
// for the daemons signed in at it.
#include <signal.h>

#include <charconv>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "fake_vnt.hpp"
#include "runtime/port_use.hpp"

namespace {

bool read_number(const char* text, uint64_t& out) {
  std::string_view s(text);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

int usage() {
  std::fputs(
      "usage: fake-vnt [--port P] [--cert-lifetime-ms N] [--code-lifetime-s N] [--interval-s N] "
      "[--enforce-slow-down] [--state FILE]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  holvan::fake_vnt::FakeVntOptions options;
  uint64_t port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    uint64_t* target = nullptr;
    if (arg == "--port") target = &port;
    else if (arg == "--cert-lifetime-ms") target = &options.cert_lifetime_ms;
    else if (arg == "--code-lifetime-s") target = &options.code_lifetime_s;
    else if (arg == "--interval-s") target = &options.poll_interval_s;
    else if (arg == "--enforce-slow-down") {
      options.enforce_slow_down = true;
      continue;
    } else if (arg == "--state") {
      if (i + 1 >= argc || !*argv[i + 1]) return usage();
      options.state_file = argv[++i];
      continue;
    } else {
      return usage();
    }
    if (i + 1 >= argc || !read_number(argv[++i], *target)) return usage();
  }
  if (port > 65535) return usage();

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the server's thread starts

  holvan::fake_vnt::FakeVntServer server(options);
  auto started = server.start(static_cast<uint16_t>(port));
  // A connection closing on the port holds it for up to a minute: wait for it, saying so.
  const auto closing_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(holvan::kClosingPortWaitMs);
  for (bool said = false; !started && port != 0 && std::chrono::steady_clock::now() < closing_until &&
                          holvan::tcp_port_use(static_cast<uint16_t>(port)) == holvan::PortUse::closing;) {
    if (!said) std::fprintf(stderr, "fake-vnt: %s\n", holvan::closing_port_line(static_cast<uint16_t>(port)).c_str());
    said = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(holvan::kClosingPortRetryMs));
    started = server.start(static_cast<uint16_t>(port));
  }
  if (!started) {
    holvan::Error error = std::move(started).error();
    // A state file that does not read is the one thing a person can mend here.
    if (!options.state_file.empty() && error.is(holvan::ErrorKind::invalid))
      error = holvan::with_way_out(error, "remove it to start afresh (every daemon then signs in again)");
    std::fprintf(stderr, "fake-vnt: %s\n", error.joined().c_str());
    return 1;
  }
  std::printf("%s\n", server.base_url().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&signals, &sig);
  server.stop();
  return 0;
}
