// Every node log line while it lives, for tests that read the log.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/log.hpp"

namespace holvan::nodetest {

class Lines {
 public:
  Lines() {
    // The sink holds `this`, so the object must stay in place while registered.
    set_node_log_sink([this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    });
  }
  // Replaces the sink with an empty one, so that later log lines do not reach a destroyed object.
  ~Lines() { set_node_log_sink({}); }
  std::vector<std::string> with(std::string_view part) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }
  // Takes no lock itself: `with` does, and locking the same mutex twice would hang.
  size_t count(std::string_view part) const { return with(part).size(); }
  std::string dump() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace holvan::nodetest
