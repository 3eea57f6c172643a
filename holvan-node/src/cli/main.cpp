// holvand: the collaboration daemon and its command line.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/command_line.hpp"
#include "runtime/runtime.hpp"

int main(int argc, char** argv) {
  // A client that goes away must not end the daemon.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  const int code = holvan::holvand_main(args);
  // Work a run left behind may still be running: leave without the static
  // destructors that would free what it uses.
  if (holvan::Runtime::any_abandoned()) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
  }
  return code;
}
