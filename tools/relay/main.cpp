// holvan-relay: the relay server with address lookup, for tests and demos.
// Prints its URL (the value for HOLVAN_RELAY_URL) and runs until SIGINT/SIGTERM.
#include <cstdio>
#include <cstring>
#include <string>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include "peer/peer_endpoint.hpp"
#include "peer/relay_server.hpp"

int main(int argc, char** argv) {
  holvan::RelayServerConfig cfg;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--bind" && i + 1 < argc) {
      // The scheme is put in front so that the URL parser can read a plain HOST:PORT.
      auto url = holvan::parse_relay_url(std::string("udp://") + argv[++i]);
      // A host name is turned into the same kind of failure as a parse error, so one branch below
      // reports both.
      if (url && !url->host.empty()) url = holvan::fail("--bind takes an IP address, not a host name");
      if (!url) {
        std::fprintf(stderr, "holvan-relay: --bind: %s\n", url.error().joined().c_str());
        return 2;
      }
      cfg.bind = url->address;
    } else {
      // A "--bind" with nothing after it also ends up here.
      std::fputs("usage: holvan-relay [--bind HOST:PORT]\n", stderr);
      return 2;
    }
  }
  asio::io_context io;
  auto server = holvan::RelayServer::start(io.get_executor(), cfg);
  if (!server) {
    std::fprintf(stderr, "holvan-relay: %s\n", server.error().joined().c_str());
    return 1;
  }
  // Flushed before the loop starts, because a program reading the URL through a pipe would
  // otherwise wait for it.
  std::printf("%s\n", (*server)->url().c_str());
  std::fflush(stdout);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](std::error_code, int) {
    (*server)->stop();
    io.stop();
  });
  io.run();
  return 0;
}
