#include "sync/refusal_log.hpp"

namespace holvan {

RefusalLog::RefusalLog(size_t max_sources, uint64_t window_ms)
    : max_sources_(max_sources == 0 ? 1 : max_sources), window_ms_(window_ms) {}

void RefusalLog::drop_quiet(uint64_t now_ms) {
  // The shared line stays: its count is given when the table is full again.
  std::erase_if(entries_, [&](const auto& e) {
    return e.first != kOtherSources && now_ms - e.second.logged_ms >= window_ms_;
  });
}

std::optional<std::string> RefusalLog::note(uint64_t now_ms, std::string_view source, std::string_view line) {
  std::lock_guard lock(mu_);
  std::string key(source);
  auto it = entries_.find(key);
  if (it == entries_.end() && entries_.size() >= max_sources_) {
    // A full table forgets the sources quiet for a window, with any count
    // left out since their last line; still full, the newcomer shares a line.
    drop_quiet(now_ms);
    if (entries_.size() >= max_sources_) {
      key = kOtherSources;
      it = entries_.find(key);
    }
  }
  if (it == entries_.end()) {
    entries_.emplace(key, Entry{now_ms, 0});
    return std::string(line);
  }
  Entry& entry = it->second;
  // A clock that went back counts as a new window rather than a silence.
  if (now_ms >= entry.logged_ms && now_ms - entry.logged_ms < window_ms_) {
    ++entry.left_out;
    return std::nullopt;
  }
  std::string out(line);
  if (entry.left_out > 0)
    out += " (and " + std::to_string(entry.left_out) + " more from " + key + " since its last line)";
  entry = Entry{now_ms, 0};
  return out;
}

size_t RefusalLog::sources() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

RefusalLog& process_refusal_log() {
  static RefusalLog log;
  return log;
}

}  // namespace holvan
