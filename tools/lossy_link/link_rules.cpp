/*
 * Decides what happens to each datagram on one direction of the link, and turns switch and command
 * text into checked values. An arrival is dropped, put into a time-ordered queue, or held until a
 * later one passes it or its wait ends; the caller then collects what is due and asks when to come
 * back. Time is passed in by the caller and random draws come from a shared generator, so the
 * order of calls decides the outcome. The parsers report bad input through their return value and
 * an error text.
 */
#include "link_rules.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace holvan::lossy {

// Scales one draw to a whole step, so both ends of the range can come up. With a range of 2 the
// width is 5, the floor gives 0 to 4, and taking away 2 gives -2 to 2. A range of zero returns
// without using a draw.
Micros Random::spread(Micros range) {
  if (range.count() <= 0) return Micros(0);
  const auto width = static_cast<double>(2 * range.count() + 1);
  const auto step = static_cast<int64_t>(std::floor(unit() * width));
  return Micros(step - range.count());
}

std::string describe(const Counters& c) {
  return "in=" + std::to_string(c.in) + " dropped=" + std::to_string(c.dropped) +
         " duplicated=" + std::to_string(c.duplicated) + " reordered=" + std::to_string(c.reordered) +
         " sent=" + std::to_string(c.sent);
}

// The running number breaks ties, so datagrams with equal times keep the order they were queued in
// and no two keys collide. last_out_ takes the maximum because an expired hold can be queued at a
// time earlier than one already queued.
void Direction::queue(Datagram d, TimePoint at) {
  queue_.emplace(std::make_pair(at, order_++), std::move(d));
  last_out_ = std::max(last_out_, at);
}

void Direction::arrive(Datagram d, TimePoint now) {
  ++counters_.in;
  // The draws come in one fixed order so that a seed replays a run.
  if (cut(now) || random_.chance(rates_.loss)) {
    // During a cut the loss draw is skipped, so such an arrival uses up no random number.
    ++counters_.dropped;
    return;
  }
  const bool twice = random_.chance(rates_.duplicate);
  const bool hold = random_.chance(rates_.reorder);
  if (twice) ++counters_.duplicated;
  // Each copy gets its own jitter draw and its own time on the wire. The first copy duplicates the
  // bytes and the last one takes them over.
  for (int copy = twice ? 2 : 1; copy > 0; --copy) {
    // A jitter larger than the delay can make the sum negative: 5 ms with a draw of -8 ms would be
    // -3 ms, and becomes 0.
    const Micros delay = std::max(Micros(0), Micros(rates_.delay) + random_.spread(rates_.jitter));
    // Keeps arrival order under jitter: if the previous datagram leaves at 30 ms, one that drew 20
    // ms leaves at 30 ms too.
    TimePoint at = std::max(now + delay, last_out_);
    if (rates_.kbytes_per_s > 0) {
      at = std::max(at, wire_free_);
      // Bytes times 1000 over kilobytes a second is microseconds: 1500 bytes at 100 KB/s occupy
      // the wire for 15000, that is 15 ms.
      wire_free_ = at + Micros(uint64_t(d.bytes.size()) * 1000 / rates_.kbytes_per_s);
    }
    Datagram one;
    if (copy > 1) one = d;
    else one = std::move(d);
    // A held datagram still moves last_out_, so later ones cannot be timed before its own slot.
    // When a datagram is both duplicated and held, both copies wait here and neither releases the
    // other.
    if (hold) {
      last_out_ = at;
      held_.push_back(Held{std::move(one), at + rates_.hold});
      continue;
    }
    // Queued before the held ones are released, so that at an equal time it has the lower number
    // and goes out ahead of them.
    queue(std::move(one), at);
    // Held datagrams go right after this one, unless their wait ends first.
    for (Held& h : held_) {
      // A hold ending at 150 ms when this datagram leaves at 200 ms goes out first, in its
      // original place, and is not counted as reordered. Had this one left at 120 ms, the held one
      // would follow it at 120 ms and be counted.
      if (h.latest < at) {
        queue(std::move(h.d), h.latest);
      } else {
        ++counters_.reordered;
        queue(std::move(h.d), at);
      }
    }
    held_.clear();
  }
}

std::vector<Datagram> Direction::due(TimePoint now) {
  // Held datagrams whose wait ended go out at its end, in the order they came.
  auto expired = std::stable_partition(held_.begin(), held_.end(), [&](const Held& h) { return h.latest > now; });
  // They pass through the queue instead of straight to the result, so they are sorted by time
  // among the datagrams already waiting.
  for (auto it = expired; it != held_.end(); ++it) queue(std::move(it->d), it->latest);
  held_.erase(expired, held_.end());

  std::vector<Datagram> out;
  while (!queue_.empty() && queue_.begin()->first.first <= now) {
    auto node = queue_.extract(queue_.begin());
    // The cut is checked again at departure, so a datagram accepted earlier can still be dropped.
    // Counters need not add up to the arrivals: one datagram sent twice gives in=1 and sent=2.
    if (cut(now)) {
      ++counters_.dropped;
      continue;
    }
    ++counters_.sent;
    out.push_back(std::move(node.mapped()));
  }
  return out;
}

// Held datagrams are looked at as well, since they are not in the queue yet; without them the
// caller would sleep past the end of a hold.
std::optional<TimePoint> Direction::next_due() const {
  std::optional<TimePoint> next;
  if (!queue_.empty()) next = queue_.begin()->first.first;
  for (const Held& h : held_)
    if (!next || h.latest < *next) next = h.latest;
  return next;
}

namespace {

// Succeeds only if the number fills the whole text: "12x", "" and a value too large for T, such as
// 70000 for 16 bits, all fail. The output may already have been written on failure, as with "12x",
// so callers must check the result first.
template <typename T>
bool whole_number(std::string_view text, T& out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && ec == std::errc() && p == text.data() + text.size();
}

}  // namespace

std::optional<HostPort> parse_host_port(std::string_view text, bool any_port, std::string& error) {
  // The last colon is the separator, so "[::1]:80" splits into "[::1]" and "80".
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    error = "expected HOST:PORT, got \"" + std::string(text) + "\"";
    return std::nullopt;
  }
  std::string host(text.substr(0, colon));
  const std::string_view port_text = text.substr(colon + 1);
  uint16_t port = 0;
  if (!whole_number(port_text, port) || (port == 0 && !any_port)) {
    error = "bad port \"" + std::string(port_text) + "\"" + (any_port ? "" : " (0 is allowed only for --listen)");
    return std::nullopt;
  }
  bool v6 = false;
  // The brackets choose the address family; an IPv6 address without them is checked as IPv4 and
  // refused.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    v6 = true;
  }
  if (!v6 && host == "localhost") host = "127.0.0.1";
  unsigned char addr[16];
  // Only the verdict is used here; the result carries the host as text.
  if (inet_pton(v6 ? AF_INET6 : AF_INET, host.c_str(), addr) != 1) {
    error = "bad host \"" + std::string(text.substr(0, colon)) +
            "\" (an IPv4 address, a bracketed IPv6 address or localhost)";
    return std::nullopt;
  }
  return HostPort{host, port};
}

bool parse_chance(std::string_view text, double& out, std::string& error) {
  double v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::fixed);
  // The range test is written as a negated "inside" so that NaN, for which every comparison is
  // false, is refused too. The fixed format stops at an exponent, so "1e-3" fails for its leftover
  // text.
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || !(v >= 0 && v <= 1)) {
    error = "bad chance \"" + std::string(text) + "\" (a number from 0 to 1)";
    return false;
  }
  out = v;
  return true;
}

bool parse_millis(std::string_view text, std::chrono::milliseconds& out, std::string& error) {
  uint64_t v = 0;
  if (!whole_number(text, v) || v > 86'400'000) {
    error = "bad milliseconds \"" + std::string(text) + "\" (a whole number up to 86400000)";
    return false;
  }
  out = std::chrono::milliseconds(v);
  return true;
}

bool parse_bandwidth(std::string_view text, uint64_t& out, std::string& error) {
  // Parses straight into the output, so a number over the limit is refused but stays there.
  // parse_command gives up its whole copy of the rates in that case.
  if (!whole_number(text, out) || out > 1'000'000) {
    error = "bad bandwidth \"" + std::string(text) + "\" (kilobytes a second, at most 1000000)";
    return false;
  }
  return true;
}

bool parse_seed(std::string_view text, uint64_t& out, std::string& error) {
  if (!whole_number(text, out)) {
    error = "bad seed \"" + std::string(text) + "\" (a whole number)";
    return false;
  }
  return true;
}

std::optional<Command> parse_command(std::string_view line, const Rates& current, std::string& error) {
  std::vector<std::string_view> words;
  for (size_t at = 0; at < line.size();) {
    const size_t start = line.find_first_not_of(" \t\r", at);
    if (start == std::string_view::npos) break;
    // The last word has no separator after it; the minimum turns "not found" into the end of the
    // line. The words are views into the line and must not outlive it.
    const size_t end = std::min(line.find_first_of(" \t\r", start), line.size());
    words.push_back(line.substr(start, end - start));
    at = end;
  }
  Command c;
  if (words.size() == 1 && words[0] == "stats") return c;
  if (!words.empty() && words[0] == "cut") {
    if (words.size() != 2) {
      error = "usage: cut MILLISECONDS";
      return std::nullopt;
    }
    c.kind = Command::Kind::cut;
    if (!parse_millis(words[1], c.cut, error)) return std::nullopt;
    return c;
  }
  if (!words.empty() && words[0] == "rates") {
    if (words.size() < 2) {
      error = "usage: rates [loss=P] [delay=MS] [jitter=MS] [reorder=P] [duplicate=P] [kbps=KB]";
      return std::nullopt;
    }
    c.kind = Command::Kind::rates;
    // Changes go into a copy, so one bad word rejects the whole line: "rates loss=0.1 delay=x"
    // changes nothing. If a name is repeated, the last value wins.
    c.rates = current;
    for (size_t i = 1; i < words.size(); ++i) {
      const size_t eq = words[i].find('=');
      const std::string_view key = words[i].substr(0, eq);
      const std::string_view value = eq == std::string_view::npos ? std::string_view() : words[i].substr(eq + 1);
      bool ok = false;
      if (eq == std::string_view::npos) error = "expected NAME=VALUE, got \"" + std::string(words[i]) + "\"";
      else if (key == "loss") ok = parse_chance(value, c.rates.loss, error);
      else if (key == "reorder") ok = parse_chance(value, c.rates.reorder, error);
      else if (key == "duplicate") ok = parse_chance(value, c.rates.duplicate, error);
      else if (key == "delay") ok = parse_millis(value, c.rates.delay, error);
      else if (key == "jitter") ok = parse_millis(value, c.rates.jitter, error);
      else if (key == "kbps") ok = parse_bandwidth(value, c.rates.kbytes_per_s, error);
      else error = "unknown rate \"" + std::string(key) + "\"";
      if (!ok) return std::nullopt;
    }
    return c;
  }
  error = "unknown command \"" + std::string(line) + "\" (cut, rates or stats)";
  return std::nullopt;
}

}  // namespace holvan::lossy
