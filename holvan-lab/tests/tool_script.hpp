// An app's tool played by the line peer program (LINE_PEER_PATH) from a
// script (line_script.hpp); its log holds its pid, its arguments and every
// line it read. The script and log live in a folder of their own, named to
// the program through its environment.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "line_script.hpp"
#include "temp_dir.hpp"

namespace holvan::testpeer {

class ToolScript {
 public:
  explicit ToolScript(const std::vector<std::string>& steps) {
    std::ofstream(dir_ / "script") << linepeer::script_of(steps);
    ::setenv("LINE_PEER_SCRIPT", (dir_ / "script").c_str(), 1);
    ::setenv("LINE_PEER_LOG", (dir_ / "log").c_str(), 1);
  }
  std::vector<std::string> log() const {
    std::ifstream in(dir_ / "log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The lines the tool read, without its own pid and arguments.
  std::vector<std::string> read_lines() const {
    auto lines = log();
    return lines.size() > 2 ? std::vector<std::string>(lines.begin() + 2, lines.end()) : std::vector<std::string>{};
  }
  pid_t pid() const {
    auto lines = log();
    return lines.empty() ? -1 : pid_t(std::stol(lines[0].substr(4)));
  }

 private:
  testkit::TempDir dir_;
};

}  // namespace holvan::testpeer
