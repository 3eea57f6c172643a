// The lossy link's decisions on a manual time line: which datagrams are
// dropped, duplicated or held back, and when each goes out.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "link_rules.hpp"

using namespace holvan::lossy;
using namespace std::chrono_literals;

namespace {

// One hour past the clock's epoch, so a time a little before an arrival stays positive and none
// here equals a default TimePoint{}.
const TimePoint t0 = TimePoint{} + 1h;

// The number is spread over three bytes, lowest first, so any n below 2^24 survives the trip:
// 20,000 is 0x4E20 and is stored as 0x20, 0x4E, 0x00. The second field, n % 7, ties the client to
// the number, which lets a test check it on the way out.
Datagram numbered(uint32_t n) {
  return Datagram{{static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16)}, n % 7};
}
// Needs at least three bytes. Anything after them is ignored, so a padded datagram still gives its
// number.
uint32_t number_of(const Datagram& d) { return d.bytes[0] | (d.bytes[1] << 8) | (d.bytes[2] << 16); }

// `at` is the due time the test handed to due(), not a time read from the datagram.
struct Out {
  uint32_t n;
  TimePoint at;
};

// Runs the queue to its end, stepping from one due time to the next.
std::vector<Out> drain(Direction& link) {
  std::vector<Out> out;
  // This ends only because due() takes out what it returns and next_due() is empty once nothing
  // waits.
  while (auto next = link.next_due())
    for (Datagram& d : link.due(*next)) out.push_back({number_of(d), *next});
  return out;
}

std::vector<uint32_t> numbers(const std::vector<Out>& out) {
  std::vector<uint32_t> n;
  for (const Out& o : out) n.push_back(o.n);
  return n;
}

// `count` datagrams, one every `gap`, each due time handled as it comes.
std::vector<Out> run(Direction& link, uint32_t count, std::chrono::microseconds gap) {
  std::vector<Out> out;
  for (uint32_t i = 0; i < count; ++i) {
    const TimePoint now = t0 + i * gap;
    // Everything due up to and including `now` leaves before the new arrival, so the link sees
    // events in time order. Without this, a late due() call would mix departures with arrivals
    // that came after them.
    while (auto next = link.next_due()) {
      if (*next > now) break;
      for (Datagram& d : link.due(*next)) out.push_back({number_of(d), *next});
    }
    link.arrive(numbered(i), now);
  }
  // The last arrivals are still queued when the loop ends; leaving them out would make the
  // callers' counts too short.
  for (Out& o : drain(link)) out.push_back(o);
  return out;
}

TEST(LossyLinkRules, AQuietLinkDelaysEveryDatagramAndKeepsItsOrder) {
  Random random(1);
  Direction link(random);
  link.set_rates(Rates{.delay = 50ms});
  link.arrive(numbered(1), t0);
  link.arrive(numbered(2), t0 + 10ms);
  EXPECT_EQ(link.next_due(), t0 + 50ms);
  // Asking one millisecond early must return nothing and also leave the datagram queued, since the
  // next call expects it.
  EXPECT_TRUE(link.due(t0 + 49ms).empty());
  auto first = link.due(t0 + 50ms);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(number_of(first[0]), 1u);
  EXPECT_EQ(first[0].client, 1u);  // the route back stays with the datagram
  EXPECT_EQ(link.next_due(), t0 + 60ms);
  auto second = link.due(t0 + 60ms);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(number_of(second[0]), 2u);
  EXPECT_FALSE(link.next_due());
  // The whole struct is compared, so the counters not named here must still be at their defaults.
  EXPECT_EQ(link.counters(), (Counters{.in = 2, .sent = 2}));
}

TEST(LossyLinkRules, DueHandsOverEverythingLateInOrder) {
  Random random(1);
  Direction link(random);
  link.set_rates(Rates{.delay = 5ms});
  for (uint32_t i = 0; i < 5; ++i) link.arrive(numbered(i), t0 + i * 1ms);
  std::vector<uint32_t> got;
  // The five fall due from +5 ms to +9 ms; one call at +1 s has to return them all, oldest first.
  for (Datagram& d : link.due(t0 + 1s)) got.push_back(number_of(d));
  EXPECT_EQ(got, (std::vector<uint32_t>{0, 1, 2, 3, 4}));
}

// Each rate alone, measured over many datagrams: the share it touched is the
// rate, and only its own counter moves.
struct RateCase {
  const char* name;
  Rates rates;
  // A pointer to member lets one test body read whichever counter the case is about, as
  // n.*c.counter.
  uint64_t Counters::*counter;
  double expected;
};

class LossyLinkRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(LossyLinkRate, TouchesItsShareOfTheDatagrams) {
  const RateCase& c = GetParam();
  // Fixed seeds make each run repeatable, so the tolerance below cannot pass on one run and fail
  // on the next.
  for (uint64_t seed : {1u, 2u, 3u}) {
    Random random(seed);
    Direction link(random);
    link.set_rates(c.rates);
    constexpr uint32_t kCount = 20000;
    run(link, kCount, 1ms);
    const Counters& n = link.counters();
    EXPECT_EQ(n.in, kCount);
    const double share = static_cast<double>(n.*c.counter) / kCount;
    // At a rate of 0.5, the share over 20,000 independent draws has a standard deviation of about
    // 0.0035, so 0.01 leaves nearly three of them. Fewer datagrams would need a wider tolerance.
    EXPECT_NEAR(share, c.expected, 0.01) << "seed " << seed;
    for (auto other : {&Counters::dropped, &Counters::duplicated, &Counters::reordered})
      if (other != c.counter) {
        // Exactly zero, not merely small: a rate left at its default must never fire.
        EXPECT_EQ(n.*other, 0u) << "seed " << seed;
      }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Each, LossyLinkRate,
    ::testing::Values(RateCase{"loss", Rates{.loss = 0.05}, &Counters::dropped, 0.05},
                      RateCase{"half_loss", Rates{.loss = 0.5}, &Counters::dropped, 0.5},
                      RateCase{"all_lost", Rates{.loss = 1}, &Counters::dropped, 1},
                      RateCase{"duplicate", Rates{.duplicate = 0.1}, &Counters::duplicated, 0.1},
                      // 1 ms apart, well within the hold: every held datagram is overtaken.
                      RateCase{"reorder", Rates{.reorder = 0.2, .delay = 5ms}, &Counters::reordered, 0.2}),
    [](const auto& info) { return std::string(info.param.name); });

// Whatever the rates, every datagram in is dropped or goes out (twice when duplicated).
TEST(LossyLinkRules, EveryDatagramIsAccountedFor) {
  const Rates cases[] = {
      Rates{.loss = 0.05, .delay = 50ms},
      Rates{.loss = 0.1, .duplicate = 0.1, .reorder = 0.1, .delay = 20ms, .jitter = 15ms},
      Rates{.duplicate = 0.5, .reorder = 0.5, .jitter = 3ms},
      Rates{.reorder = 1, .delay = 1ms},
  };
  for (const Rates& rates : cases) {
    // A fresh generator and link for each case, so the counters start from zero and no case
    // depends on the one before.
    Random random(7);
    Direction link(random);
    link.set_rates(rates);
    auto out = run(link, 3000, 700us);
    const Counters& n = link.counters();
    EXPECT_EQ(link.waiting(), 0u);
    EXPECT_EQ(n.sent, out.size());
    // A duplicate adds one datagram and a drop removes one. With 3,000 in, 300 duplicated and 290
    // dropped, 3,010 must have been sent.
    EXPECT_EQ(n.in + n.duplicated, n.sent + n.dropped);
    // Each number goes out at most twice, and twice only as often as duplicated.
    std::vector<int> seen(3000);
    for (const Out& o : out) ++seen[o.n];
    size_t twice = 0;
    for (int s : seen) {
      EXPECT_LE(s, 2);
      twice += s == 2;
    }
    // Equality holds only if a datagram counted as duplicated really goes out in both copies; one
    // that was also lost would leave `twice` short.
    EXPECT_EQ(twice, n.duplicated);
  }
}

TEST(LossyLinkRules, OneSeedReplaysTheSameDecisions) {
  const Rates rates{.loss = 0.1, .duplicate = 0.1, .reorder = 0.1, .delay = 20ms, .jitter = 10ms};
  // Builds its own generator and link on every call, so the seed is the only thing that differs
  // between two results.
  auto once = [&](uint64_t seed) {
    Random random(seed);
    Direction link(random);
    link.set_rates(rates);
    std::vector<std::pair<uint32_t, TimePoint::duration>> out;
    // Number, position and time are all kept, so equal results mean the same datagrams left in the
    // same order at the same moments.
    for (const Out& o : run(link, 2000, 1ms)) out.emplace_back(o.n, o.at - t0);
    return out;
  };
  EXPECT_EQ(once(42), once(42));
  EXPECT_NE(once(42), once(43));
}

// Jitter spreads the delays over [delay - jitter, delay + jitter], and a
// datagram never overtakes one that came before it: on a busy link it waits
// for the one ahead.
TEST(LossyLinkRules, JitterSpreadsDelaysWithoutReordering) {
  // Delays run from 10 ms to 70 ms. At a gap of 70 ms the next datagram is due no earlier than 70
  // + 10 = 80 ms, after the latest time of the one before, so they never meet; at 100 us they
  // overlap heavily.
  for (auto gap : {std::chrono::microseconds(70ms), std::chrono::microseconds(100us)}) {
    Random random(5);
    Direction link(random);
    link.set_rates(Rates{.delay = 40ms, .jitter = 30ms});
    constexpr uint32_t kCount = 2000;
    auto out = run(link, kCount, gap);
    ASSERT_EQ(out.size(), kCount);
    // Both start at the opposite extreme, so the first delay replaces them.
    auto min_delay = TimePoint::duration::max(), max_delay = TimePoint::duration::min();
    for (uint32_t i = 0; i < kCount; ++i) {
      // This checks the order, and it also makes i * gap the arrival time of this very datagram;
      // the delay computed below would be meaningless otherwise.
      ASSERT_EQ(out[i].n, i) << "gap " << gap.count() << " us";
      const auto delay = out[i].at - (t0 + i * gap);
      min_delay = std::min(min_delay, delay);
      max_delay = std::max(max_delay, delay);
    }
    EXPECT_GE(min_delay, 10ms);
    // Waiting for the one ahead cannot break this bound: that one arrived earlier, so its own
    // latest time comes before this one's.
    EXPECT_LE(max_delay, 70ms);
    EXPECT_GT(max_delay, 65ms);  // the spread is used, not only its middle
    // Datagrams further apart than the spread are each delayed on their own.
    if (gap > 60ms) {
      // Checked only on the spaced run, because on the busy one a datagram with a short delay may
      // be held up behind a slower one.
      EXPECT_LT(min_delay, 15ms);
    }
    EXPECT_EQ(link.counters().reordered, 0u);
  }
}

TEST(LossyLinkRules, ADelayBelowTheJitterNeverGoesBeforeItsArrival) {
  Random random(9);
  Direction link(random);
  // 2 ms less 20 ms could give -18 ms, a departure before the arrival, so the delay has to stop at
  // zero.
  link.set_rates(Rates{.delay = 2ms, .jitter = 20ms});
  auto out = run(link, 500, 3ms);
  ASSERT_EQ(out.size(), 500u);
  for (const Out& o : out) EXPECT_GE(o.at, t0 + o.n * 3ms);
}

TEST(LossyLinkRules, AHeldDatagramGoesRightAfterTheNextOne) {
  Random random(1);
  Direction link(random);
  // A rate of 1 makes the hold certain whatever the seed draws. The rates are reset before the
  // next arrival, so only datagram 1 is held.
  link.set_rates(Rates{.reorder = 1, .delay = 10ms});
  link.arrive(numbered(1), t0);
  link.set_rates(Rates{.delay = 10ms});
  link.arrive(numbered(2), t0 + 5ms);
  link.arrive(numbered(3), t0 + 6ms);
  auto out = drain(link);
  ASSERT_EQ(numbers(out), (std::vector<uint32_t>{2, 1, 3}));
  // Datagram 2 is due at 5 + 10 = 15 ms. Datagram 1 would have gone at 10 ms but leaves at that
  // same moment, listed after 2; datagram 3 keeps its own 6 + 10 = 16 ms.
  EXPECT_EQ(out[0].at, t0 + 15ms);
  EXPECT_EQ(out[1].at, t0 + 15ms);
  EXPECT_EQ(out[2].at, t0 + 16ms);
  EXPECT_EQ(link.counters().reordered, 1u);
}

TEST(LossyLinkRules, AHeldDatagramOnAQuietLinkGoesOutAtTheEndOfItsHold) {
  Random random(1);
  Direction link(random);
  link.set_rates(Rates{.reorder = 1, .delay = 10ms, .hold = 100ms});
  link.arrive(numbered(1), t0);
  // The hold is added to the delay: 10 + 100 = 110 ms.
  EXPECT_EQ(link.next_due(), t0 + 110ms);
  EXPECT_TRUE(link.due(t0 + 109ms).empty());
  // One that comes after its hold ended does not overtake it.
  link.set_rates(Rates{.delay = 10ms});
  link.arrive(numbered(2), t0 + 105ms);
  auto out = drain(link);
  ASSERT_EQ(numbers(out), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(out[0].at, t0 + 110ms);
  EXPECT_EQ(out[1].at, t0 + 115ms);
  // The counter records datagrams that were really overtaken, so one that was held but still left
  // first does not count.
  EXPECT_EQ(link.counters().reordered, 0u);
}

TEST(LossyLinkRules, ADuplicateFollowsItsOriginal) {
  Random random(1);
  Direction link(random);
  link.set_rates(Rates{.duplicate = 1, .delay = 10ms});
  link.arrive(numbered(1), t0);
  link.arrive(numbered(2), t0 + 1ms);
  // Each copy goes out before the next datagram, not at the end of the queue.
  EXPECT_EQ(numbers(drain(link)), (std::vector<uint32_t>{1, 1, 2, 2}));
  EXPECT_EQ(link.counters(), (Counters{.in = 2, .duplicated = 2, .sent = 4}));
}

TEST(LossyLinkRules, ACutDropsWhatArrivesAndWhatFallsDueUntilItEnds) {
  Random random(1);
  Direction link(random);
  link.set_rates(Rates{.delay = 50ms});
  link.arrive(numbered(1), t0);          // due at +50, inside the cut
  link.arrive(numbered(2), t0 + 30ms);   // due at +80, after it
  link.cut_until(t0 + 60ms);
  link.arrive(numbered(3), t0 + 40ms);   // arrives inside it
  link.arrive(numbered(4), t0 + 60ms);   // arrives as it ends
  // 1 is lost on leaving and 3 on arriving. The end of the cut is exclusive, so 4, arriving
  // exactly at +60 ms, gets through.
  EXPECT_EQ(numbers(drain(link)), (std::vector<uint32_t>{2, 4}));
  EXPECT_EQ(link.counters(), (Counters{.in = 4, .dropped = 2, .sent = 2}));
}

TEST(LossyLinkRules, ACutEndsEarlyWhenSetToNow) {
  Random random(1);
  Direction link(random);
  link.cut_until(t0 + 30s);
  link.arrive(numbered(1), t0);
  // A later call replaces the end of the cut even when the new end is earlier.
  link.cut_until(t0 + 1s);
  link.arrive(numbered(2), t0 + 1s);
  EXPECT_EQ(numbers(drain(link)), (std::vector<uint32_t>{2}));
}

// A capped link spaces datagrams by their size: 1,000 bytes at 100 KB/s take
// 10 ms on the wire, whatever the delay, and a quiet spell frees the wire.
TEST(LossyLinkRules, ABandwidthSpacesDatagramsByTheirSize) {
  Random random(1);
  Direction link(random);
  link.set_rates(Rates{.delay = 5ms, .kbytes_per_s = 100});
  auto sized = [](uint32_t n, size_t bytes) {
    Datagram d = numbered(n);
    // Resizing keeps the leading bytes that carry the number, as long as the size is at least
    // three.
    d.bytes.resize(bytes);
    return d;
  };
  link.arrive(sized(1, 1000), t0);
  link.arrive(sized(2, 1000), t0);
  link.arrive(sized(3, 500), t0 + 1ms);
  link.arrive(sized(4, 1000), t0 + 100ms);
  const std::vector<Out> out = drain(link);
  ASSERT_EQ(numbers(out), (std::vector<uint32_t>{1, 2, 3, 4}));
  // A datagram's time on the wire holds up the next one, not itself. 1 starts at 0 and leaves at 5
  // ms; 2 starts at 10 and leaves at 15; 3 starts at 20 and leaves at 25. The wire is idle again
  // by 100 ms, so 4 leaves at 105.
  EXPECT_EQ(out[0].at, t0 + 5ms);
  EXPECT_EQ(out[1].at, t0 + 15ms);
  EXPECT_EQ(out[2].at, t0 + 25ms);
  EXPECT_EQ(out[3].at, t0 + 105ms);
}

TEST(LossyLinkRules, NewRatesApplyToNewArrivalsOnly) {
  Random random(1);
  Direction link(random);
  link.set_rates(Rates{.delay = 100ms});
  link.arrive(numbered(1), t0);
  link.set_rates(Rates{.loss = 1});
  link.arrive(numbered(2), t0 + 1ms);
  auto out = drain(link);
  ASSERT_EQ(numbers(out), (std::vector<uint32_t>{1}));
  // Datagram 1 keeps the delay it arrived under, and the later loss of 1 does not reach back to
  // it.
  EXPECT_EQ(out[0].at, t0 + 100ms);
}

TEST(LossyLinkRules, SpreadCoversItsRangeAndNoMore) {
  Random random(3);
  int64_t low = 0, high = 0;
  // Only 11 whole values lie between -5 and 5, so 10,000 draws are ample to meet both ends, which
  // have to be included.
  for (int i = 0; i < 10000; ++i) {
    const int64_t v = random.spread(5us).count();
    low = std::min(low, v);
    high = std::max(high, v);
  }
  EXPECT_EQ(low, -5);
  EXPECT_EQ(high, 5);
  EXPECT_EQ(random.spread(0us).count(), 0);
}

struct AddressCase {
  const char* text;
  // Whether port 0 is accepted; the same port is refused where this is false.
  bool any_port;
  const char* host;  // nullptr: refused
  uint16_t port;
};

TEST(LossyLinkSwitches, Addresses) {
  // Apart from localhost, hosts must be numeric, and an IPv6 address needs brackets: "::1:5" does
  // not show where the address ends. The ports tried sit on both sides of the 65535 limit.
  const AddressCase cases[] = {
      {"127.0.0.1:4000", false, "127.0.0.1", 4000},
      {"localhost:9", false, "127.0.0.1", 9},
      {"[::1]:65535", false, "::1", 65535},
      {"0.0.0.0:0", true, "0.0.0.0", 0},
      {"127.0.0.1:0", false, nullptr, 0},
      {"127.0.0.1:65536", true, nullptr, 0},
      {"127.0.0.1:", true, nullptr, 0},
      {"127.0.0.1", true, nullptr, 0},
      {"::1:5", true, nullptr, 0},
      {"example.com:80", true, nullptr, 0},
      {"[localhost]:80", true, nullptr, 0},
      {"127.0.0.1:+5", true, nullptr, 0},
  };
  for (const AddressCase& c : cases) {
    std::string error;
    auto got = parse_host_port(c.text, c.any_port, error);
    if (!c.host) {
      EXPECT_FALSE(got) << c.text;
      // Refusing is not enough; the parser must also say why.
      EXPECT_FALSE(error.empty()) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text << ": " << error;
    EXPECT_EQ(got->host, c.host) << c.text;
    EXPECT_EQ(got->port, c.port) << c.text;
  }
}

TEST(LossyLinkSwitches, ChancesAndMilliseconds) {
  const std::pair<const char*, double> chances[] = {{"0", 0}, {"0.05", 0.05}, {"1", 1}, {"1.0", 1}, {".5", 0.5}};
  for (auto [text, want] : chances) {
    // Starts outside the valid range, so a parser that reports success without storing a value is
    // caught.
    double v = -1;
    std::string error;
    EXPECT_TRUE(parse_chance(text, v, error)) << text << ": " << error;
    EXPECT_EQ(v, want) << text;
  }
  // Several of these, such as "nan", "inf" and "1e-2", are valid to strtod, so a plain call to it
  // would accept too much.
  for (const char* text : {"", "-0.1", "1.01", "5%", "nan", "inf", "0.1x", "1e-2"}) {
    double v = 0;
    std::string error;
    EXPECT_FALSE(parse_chance(text, v, error)) << text;
  }
  std::chrono::milliseconds ms{};
  std::string error;
  EXPECT_TRUE(parse_millis("30000", ms, error));
  EXPECT_EQ(ms, 30000ms);
  for (const char* text : {"", "-1", "1.5", "86400001", "50ms"}) EXPECT_FALSE(parse_millis(text, ms, error)) << text;
}

TEST(LossyLinkCommands, Lines) {
  // What the link is using before the command. The values are unlike the defaults of zero, so a
  // rate that was reset instead of kept shows up.
  const Rates current{.loss = 0.2, .delay = 10ms};
  std::string error;

  auto stats = parse_command("stats", current, error);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->kind, Command::Kind::stats);

  auto cut = parse_command("cut 30000", current, error);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->kind, Command::Kind::cut);
  EXPECT_EQ(cut->cut, 30000ms);

  // Named rates change; the others stay as they are.
  auto rates = parse_command("rates loss=0.05 delay=50  jitter=5\r", current, error);
  ASSERT_TRUE(rates) << error;
  EXPECT_EQ(rates->kind, Command::Kind::rates);
  EXPECT_EQ(rates->rates.loss, 0.05);
  EXPECT_EQ(rates->rates.delay, 50ms);
  // The last value stands right before a carriage return, which must be dropped rather than read
  // as part of the number.
  EXPECT_EQ(rates->rates.jitter, 5ms);
  auto one = parse_command("rates reorder=0.1 duplicate=0.2", current, error);
  ASSERT_TRUE(one) << error;
  EXPECT_EQ(one->rates.loss, 0.2);
  EXPECT_EQ(one->rates.delay, 10ms);
  EXPECT_EQ(one->rates.reorder, 0.1);
  EXPECT_EQ(one->rates.duplicate, 0.2);
  auto capped = parse_command("rates kbps=2000", current, error);
  ASSERT_TRUE(capped) << error;
  // The number goes in as given, in kilobytes per second, with no conversion from bits.
  EXPECT_EQ(capped->rates.kbytes_per_s, 2000u);
  EXPECT_EQ(capped->rates.loss, 0.2);

  for (const char* bad : {"", "cut", "cut x", "cut 1 2", "rates", "rates loss", "rates loss=2", "rates speed=1",
                          "rates delay=-1", "rates kbps=x", "rates kbps=1000001", "stats now", "heal"}) {
    // The string is shared by all the cases, so a message left from one would hide a silent
    // refusal in the next.
    error.clear();
    EXPECT_FALSE(parse_command(bad, current, error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

}  // namespace
