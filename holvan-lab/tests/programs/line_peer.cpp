// Plays an app's tool on its standard streams from the script named by
// LINE_PEER_SCRIPT, appending "pid N", "args ..." and every line it reads to the file
// named by LINE_PEER_LOG.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "line_script.hpp"

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const char* script_path = std::getenv("LINE_PEER_SCRIPT");
  const char* log_path = std::getenv("LINE_PEER_LOG");
  if (!script_path || !log_path) return 3;
  std::ifstream script_file(script_path);
  std::stringstream script;
  script << script_file.rdbuf();
  auto log = [&](const std::string& line) {
    std::ofstream out(log_path, std::ios::app);
    out << line << "\n";
  };
  log("pid " + std::to_string(::getpid()));
  std::string args = "args";
  for (int i = 1; i < argc; ++i) args += std::string(" ") + argv[i];
  log(args);
  holvan::linepeer::Peer peer(0, 1, log, [] { ::close(1); });
  return peer.run(holvan::linepeer::parse_script(script.str()));
}
