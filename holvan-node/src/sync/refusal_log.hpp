// The log lines of sessions that end before the device showed a certificate
// (a flood of connections, handshakes that never come): at most one line per
// source a minute, so a flood cannot fill the log. The next line of a source
// tells how many were left out. The table of sources has a fixed size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace holvan {

class RefusalLog {
 public:
  static constexpr uint64_t kWindowMs = 60'000;
  static constexpr size_t kMaxSources = 1024;
  // Refusals of sources that find the table full and none of its sources
  // quiet for a window share this one (the table's one entry past its size).
  static constexpr std::string_view kOtherSources = "other sources";

  explicit RefusalLog(size_t max_sources = kMaxSources, uint64_t window_ms = kWindowMs);

  // The line to log for a refusal of `source` at `now_ms` (a task clock's
  // time), or none while that source had its line within the window. A line
  // after some were left out ends "(and N more from SOURCE since its last line)".
  std::optional<std::string> note(uint64_t now_ms, std::string_view source, std::string_view line);

  size_t sources() const;

 private:
  struct Entry {
    uint64_t logged_ms = 0;  // when its last line was given
    uint64_t left_out = 0;
  };
  // Drops the sources whose window has passed (not the shared line).
  void drop_quiet(uint64_t now_ms);

  const size_t max_sources_;
  const uint64_t window_ms_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

// The daemon's own, shared by its sessions.
RefusalLog& process_refusal_log();

}  // namespace holvan
