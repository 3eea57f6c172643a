// What the lossy link decides, apart from sockets and clocks: the rates, the
// one seeded generator every random choice comes from, and one direction's
// queue (which datagrams are dropped, duplicated or held back, and when each
// goes out). Also the parsing of the program's switches and commands, so
// that both are tested without a process.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace holvan::lossy {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Micros = std::chrono::microseconds;

struct Rates {
  double loss = 0;       // chance a datagram is dropped
  double duplicate = 0;  // chance a datagram that is kept goes out twice
  double reorder = 0;    // chance a datagram is held back until a later one has gone out
  std::chrono::milliseconds delay{0};
  // Each datagram's delay is `delay` plus a uniform draw in [-jitter, +jitter]
  // (never below zero). Jitter alone never reorders: a datagram never goes out
  // before one that came in ahead of it, so `reordered` counts only the
  // reorder rate's work.
  std::chrono::milliseconds jitter{0};
  // A held datagram goes out at the latest this long after its own time when
  // nothing comes after it, so a quiet link does not lose it.
  std::chrono::milliseconds hold{100};
  // The link's bandwidth in kilobytes a second (none when 0): a datagram
  // goes out no sooner than the one before it has had its time on the wire,
  // so a transfer takes at least its size over the rate.
  uint64_t kbytes_per_s = 0;
};

// Every random choice of one run, in the order they are made, so that a seed
// replays the run's decisions for the same arrivals.
class Random {
 public:
  explicit Random(uint64_t seed) : gen_(seed) {}
  // Uniform in [0, 1), from the top 53 bits (the same on every library).
  double unit() { return static_cast<double>(gen_() >> 11) * 0x1.0p-53; }
  bool chance(double p) { return p > 0 && unit() < p; }
  // Uniform in [-range, +range].
  Micros spread(Micros range);

 private:
  std::mt19937_64 gen_;
};

struct Counters {
  uint64_t in = 0, dropped = 0, duplicated = 0, reordered = 0, sent = 0;
  friend bool operator==(const Counters&, const Counters&) = default;
};
// "in=1 dropped=0 duplicated=0 reordered=0 sent=1"
std::string describe(const Counters& c);

// A datagram and the client it belongs to (the program's route back).
struct Datagram {
  std::vector<uint8_t> bytes;
  uint32_t client = 0;
};

// One direction of the link. Arrivals are decided at once; the caller asks
// for what is due and sleeps until next_due().
class Direction {
 public:
  explicit Direction(Random& random) : random_(random) {}

  // New arrivals use the new rates; queued datagrams keep their times.
  void set_rates(const Rates& rates) { rates_ = rates; }
  const Rates& rates() const { return rates_; }
  // Until `until`, everything that arrives or falls due is dropped.
  void cut_until(TimePoint until) { cut_until_ = until; }

  void arrive(Datagram d, TimePoint now);
  // The datagrams due at `now`, in the order they go out.
  std::vector<Datagram> due(TimePoint now);
  // When the next datagram falls due; none when nothing waits.
  std::optional<TimePoint> next_due() const;
  // Datagrams queued or held.
  size_t waiting() const { return queue_.size() + held_.size(); }

  const Counters& counters() const { return counters_; }

 private:
  struct Held {
    Datagram d;
    TimePoint latest;
  };
  bool cut(TimePoint t) const { return t < cut_until_; }
  void queue(Datagram d, TimePoint at);

  Random& random_;
  Rates rates_;
  TimePoint cut_until_{};
  // Ordered by time, then by the order they were queued in.
  std::map<std::pair<TimePoint, uint64_t>, Datagram> queue_;
  std::vector<Held> held_;
  uint64_t order_ = 0;
  TimePoint last_out_{};
  TimePoint wire_free_{};  // when the bandwidth lets the next datagram out
  Counters counters_;
};

// "HOST:PORT" with HOST an IPv4 literal, a bracketed IPv6 literal or
// "localhost" (127.0.0.1); port 0 only where `any_port`.
struct HostPort {
  std::string host;
  uint16_t port = 0;
};
std::optional<HostPort> parse_host_port(std::string_view text, bool any_port, std::string& error);

// A chance "0", "0.05", "1"; false with `error` set otherwise.
bool parse_chance(std::string_view text, double& out, std::string& error);
// Kilobytes a second, a whole number of at most a million (0: no cap).
bool parse_bandwidth(std::string_view text, uint64_t& out, std::string& error);
// Whole milliseconds, at most a day.
bool parse_millis(std::string_view text, std::chrono::milliseconds& out, std::string& error);
bool parse_seed(std::string_view text, uint64_t& out, std::string& error);

// One line of standard input.
struct Command {
  enum class Kind { cut, rates, stats };
  Kind kind = Kind::stats;
  std::chrono::milliseconds cut{0};
  Rates rates;  // for `rates`: the current rates with the named ones changed
};
// "cut MS", "rates loss=P delay=MS jitter=MS reorder=P duplicate=P" (any of
// them, at least one), "stats". `current` gives the rates a `rates` line
// leaves alone.
std::optional<Command> parse_command(std::string_view line, const Rates& current, std::string& error);

}  // namespace holvan::lossy
