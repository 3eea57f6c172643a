// The log of sessions that never showed a certificate: one line per source a
// minute, the count of those left out on the next, and a table of fixed size.
#include "media/media_request.hpp"
#include "sync/refusal_log.hpp"

#include <gtest/gtest.h>

#include "log_lines.hpp"
#include "node/node_start.hpp"
#include "node_fixture.hpp"
#include "peer/connection_source.hpp"
#include "sync/server.hpp"
#include "test_keys.hpp"

using namespace holvan;
using namespace holvan::nodetest;

namespace {

constexpr uint64_t kMinute = RefusalLog::kWindowMs;

TEST(RefusalLog, OneLineASourceAMinuteWithTheCountOnTheNext) {
  struct Step {
    uint64_t at_ms;
    std::string source;
    std::optional<std::string> logged;
  };
  const std::vector<Step> steps{
      {0, "192.0.2.7", "x"},
      {1, "192.0.2.7", std::nullopt},
      {kMinute - 1, "192.0.2.7", std::nullopt},
      {5, "198.51.100.1", "x"},  // another source has its own minute
      {kMinute, "192.0.2.7", "x (and 2 more from 192.0.2.7 since its last line)"},
      {kMinute + 1, "192.0.2.7", std::nullopt},
      {10 * kMinute, "192.0.2.7", "x (and 1 more from 192.0.2.7 since its last line)"},
      {20 * kMinute, "192.0.2.7", "x"},  // nothing was left out
      {20 * kMinute + 1, "192.0.2.7", std::nullopt},
      {20 * kMinute - 5, "192.0.2.7", "x (and 1 more from 192.0.2.7 since its last line)"},  // the clock went back
      {20 * kMinute - 4, "192.0.2.7", std::nullopt},
  };
  RefusalLog log;
  for (const Step& s : steps) EXPECT_EQ(log.note(s.at_ms, s.source, "x"), s.logged) << s.at_ms << " " << s.source;
}

TEST(RefusalLog, AFullTableSharesOneLineAndForgetsQuietSources) {
  RefusalLog log(3);
  for (const char* source : {"a", "b", "c"}) EXPECT_EQ(log.note(0, source, "x"), "x");
  // Full, and every source spoke within the minute: newcomers share a line.
  EXPECT_EQ(log.note(1, "d", "x"), "x");
  EXPECT_EQ(log.note(2, "e", "x"), std::nullopt);
  EXPECT_EQ(log.note(3, "a", "x"), std::nullopt) << "a known source keeps its own minute";
  EXPECT_EQ(log.note(kMinute, "a", "x"), "x (and 1 more from a since its last line)");
  EXPECT_EQ(log.note(kMinute, "b", "x"), "x");
  EXPECT_EQ(log.note(kMinute, "c", "x"), "x");
  EXPECT_EQ(log.note(kMinute + 1, "f", "x"), "x (and 1 more from other sources since its last line)");
  EXPECT_EQ(log.sources(), 4u) << "three sources and the shared line, never more";
  // Once they are quiet for a minute, the sources are forgotten and a newcomer has its own line again.
  EXPECT_EQ(log.note(3 * kMinute, "g", "x"), "x");
  EXPECT_EQ(log.sources(), 2u);
  // A flood from ever new sources keeps the table at its size.
  for (uint64_t i = 0; i < 5000; ++i) log.note(3 * kMinute + i, "s" + std::to_string(i), "x");
  EXPECT_LE(log.sources(), 4u);
}

// A connection that never opens its stream.
struct Unshown final : PeerConnection {
  DeviceId id;
  std::string protocol = std::string(kSyncAlpn);
  explicit Unshown(DeviceId from) : id(from) {}
  const DeviceId& remote_id() const override { return id; }
  const std::string& alpn() const override { return protocol; }
  bool is_dialer() const override { return false; }
  asio::awaitable<Result<std::shared_ptr<PeerStream>>> open_bi() override { co_return fail("no streams"); }
  asio::awaitable<Result<std::shared_ptr<PeerStream>>> accept_bi(Deadline) override { co_return fail("no streams"); }
  void close(uint64_t, std::string_view) override {}
  asio::awaitable<CloseInfo> closed() override { co_return CloseInfo{}; }
  std::optional<CloseInfo> close_info() const override { return std::nullopt; }
};

// 750 connections from one source that never show a certificate: one line,
// and the count on the line a minute later. (Without an address, as on the
// memory network, the source is the device.)
TEST(RefusalLog, AFloodOfConnectionsWithoutCertificatesLogsALineAMinute) {
  Runtime rt{2, 2};
  NodeHome home;
  std::shared_ptr<Hub> hub = home.load();
  ManualTaskClock clock(1'000'000);
  PeerAdmission admission;
  SyncServerEnv env;
  env.clock = &clock;
  env.admission = &admission;
  env.serve_media = answer_media_request;
  // Devices of this test alone: the daemon's log of refusals is the process's.
  const DeviceId flood = *parse_device_id(testkit::test_key(41).public_key().hex());
  const DeviceId other = *parse_device_id(testkit::test_key(42).public_key().hex());
  const std::string flood_source = connection_source(Unshown(flood));
  EXPECT_EQ(flood_source, "device " + flood.hex().substr(0, 16));
  Lines lines;
  auto serve = [&](const DeviceId& from) { rt.block_on(accept_peer(hub, std::make_shared<Unshown>(from), env)); };
  for (int i = 0; i < 750; ++i) serve(flood);
  serve(other);
  EXPECT_EQ(lines.count("connection ended: "), 2u) << lines.dump();
  EXPECT_EQ(lines.count("[holvand] connection ended: no streams"), 2u) << lines.dump();

  clock.advance(kMinute);
  serve(flood);
  auto last = lines.with("connection ended: ");
  ASSERT_EQ(last.size(), 3u) << lines.dump();
  EXPECT_EQ(last.back(),
            "[holvand] connection ended: no streams (and 749 more from " + flood_source + " since its last line)");
}

}  // namespace
