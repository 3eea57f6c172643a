// holvand: the collaboration daemon and its command line.
#include <csignal>
#include <string>
#include <vector>

#include "cli/command_line.hpp"

int main(int argc, char** argv) {
  // A client that goes away must not end the daemon.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  return holvan::holvand_main(args);
}
