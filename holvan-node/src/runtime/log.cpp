/*
 * Writes each line, its line end included, to standard error in a single call, then hands it
 * without the line end to the sink if one is set.
 */
#include "runtime/log.hpp"

#include <cstdio>
#include <memory>
#include <mutex>

namespace holvan {

void log_to_stderr(const std::string& line) {
  std::string out = line;
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
}

namespace {

std::mutex sink_mu;
std::shared_ptr<const LogFn> sink;

}  // namespace

void set_node_log_sink(LogFn fn) {
  std::shared_ptr<const LogFn> next = fn ? std::make_shared<const LogFn>(std::move(fn)) : nullptr;
  std::lock_guard lock(sink_mu);
  sink = std::move(next);
}

void node_log(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 10);
  line += "[holvand] ";
  line += text;
  node_log_line(line);
}

void node_log_line(const std::string& whole) {
  std::string line = whole;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::shared_ptr<const LogFn> to;
  {
    // Only the pointer is copied under the lock, so the sink may replace itself while it runs and
    // still lives until its call ends.
    std::lock_guard lock(sink_mu);
    to = sink;
  }
  if (to) {
    line.pop_back();
    (*to)(line);
  }
}

}  // namespace holvan
