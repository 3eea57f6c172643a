#include "runtime/log.hpp"

#include <cstdio>

namespace holvan {

void log_to_stderr(const std::string& line) {
  std::string out = line;
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
}

void node_log(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 11);
  line += "[holvand] ";
  line += text;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace holvan
