// Certificate renewal on a manual clock, against the stand-in service in-process.
#include <gtest/gtest.h>

#include <algorithm>

#include "record.hpp"
#include "account/signin.hpp"
#include "temp_dir.hpp"
#include "test_keys.hpp"
#include "vnt_test_support.hpp"

using namespace holvan;
using namespace holvan::vnt_test;

namespace {

// Each test builds a fixture around one stored certificate, scripts the service's answers where
// needed, and runs the renewal task on the calling thread until it returns. Waits move the shared
// clock instead of sleeping, so weeks pass at once and the recorded waits show the task's schedule
// exactly. Results are read afterwards from the certificate cell, the files in the temporary home,
// the events, the log lines and the service's request log. Scripted replies and environment
// settings must be in place before the run. The last test checks the parsing of the margin setting
// without running the task.
constexpr uint64_t kStart = 1700000000000;
constexpr uint64_t kHour = 3600000;
constexpr uint64_t kDay = 24 * kHour;
const std::string kRenew = "/api/holvan/cert/renew";

// Member order matters: the service takes the clock's address, so the clock must be built first
// and destroyed last. The margin variable is cleared here so that a value from the developer's
// shell cannot change the expected waits.
struct RenewalFixture {
  ManualClock clock{kStart};
  fake_vnt::FakeVnt vnt{fake_vnt::FakeVntOptions{.clock = &clock, .cert_lifetime_ms = 30 * kDay}};
  testkit::TempDir home;
  SigningKey key = testkit::test_key(3);
  std::unique_ptr<CertificateCell> cell;
  RecordingEvents events;
  CountingNotifier notifier;
  LogCapture logs;
  EnvVar url{"HOLVAN_VNT_URL", "https://vnt.test"};
  EnvVar margin{"HOLVAN_RENEW_BEFORE_MS", nullptr};
  std::unique_ptr<ManualWaiter> waiter;

  // `left_ms` sets the life of the starting certificate only; later renewals get the service's own
  // 30 days. The cell and cert.json start out with the same certificate, and issuers.json names
  // the key that signed it.
  explicit RenewalFixture(uint64_t left_ms) {
    vnt.link_device(device(), "acct-1", "Test Person", "Studio PC");
    SignedClaim cert = vnt.issue_certificate(device(), "acct-1", "Test Person", "Studio PC", left_ms);
    (void)write_file_atomic(home / "cert.json", write_signed_claim_pretty(cert));
    (void)write_file_atomic(home / "issuers.json", to_json(std::vector<std::string>{vnt.provider_key()}));
    cell = std::make_unique<CertificateCell>(cert);
  }
  std::string device() const { return key.public_key().hex(); }
  // The waiter lets `max_waits` waits through and ends the run at the next one, which is not
  // recorded: `run(0)` allows one pass, `run(1)` two. The default stop token can never ask for a
  // stop, so otherwise the task has to return by itself. The waiter is a member so that its waits
  // can still be read after the run.
  void run(size_t max_waits) {
    waiter = std::make_unique<ManualWaiter>(clock, max_waits);
    VntEnv env;
    env.clock = &clock;
    env.waiter = waiter.get();
    env.http = std::make_shared<InProcessTransport>(vnt);
    env.log = logs.fn();
    RenewalNode node{home.path(), &key, cell.get(), AccountHooks{&events, &notifier, logs.fn()}};
    renew_certificate_task(node, env, std::stop_token());
  }
  size_t renew_requests() const {
    auto log = vnt.request_log();
    return static_cast<size_t>(
        std::count_if(log.begin(), log.end(), [](const fake_vnt::LoggedRequest& r) { return r.target == kRenew; }));
  }
};

// With the default margin of 7 days, a 30-day certificate comes due after 23 days: 23 * 24 / 6 =
// 92 looks. The 93rd wait follows the renewal.
TEST(Renewal, SleepsSixHoursAtATimeUntilTheMarginThenRenews) {
  RenewalFixture f(30 * kDay);
  f.run(93);
  std::vector<uint64_t> expected(92, 6 * kHour);  // 23 days of six-hour looks
  expected.push_back(900000);                     // the floor after a success
  EXPECT_EQ(f.waiter->waits(), expected);
  EXPECT_EQ(f.renew_requests(), 1u);
  uint64_t renewed_at = kStart + 23 * kDay;
  SignedClaim now = f.cell->get();
  // The new life counts from the moment of renewal, not from the old expiry: 23 + 30 = 53 days
  // after the start.
  EXPECT_EQ(now.body.expires_ms, renewed_at + 30 * kDay);
  EXPECT_EQ(*read_file(f.home / "cert.json"), write_signed_claim_pretty(now));
  ASSERT_EQ(f.events.events.size(), 1u);
  EXPECT_EQ(write_json(f.events.events[0]), R"({"event":"account","renewed":true,"signed_in":true,"signed_in_until_ms":)" +
                                                std::to_string(renewed_at + 30 * kDay) + "}");
  auto lines = f.logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "[holvand] certificate renewed until " + std::to_string(renewed_at + 30 * kDay));
}

// The retry delay depends on what is left: 900000 ms while the certificate still has a day, 60000
// ms once it has expired. The first row has no failure and shows a wait shorter than six hours,
// cut to the single hour before the margin.
TEST(Renewal, WaitsForTheMarginOrRetriesAfterFailures) {
  struct Case {
    uint64_t left_ms;        // 0: expired an hour ago
    uint16_t status;         // scripted reply to the renewal, 0: the service's own
    std::string body;
    std::vector<uint64_t> waits;
    std::string log;         // the failure's log line, if any
  };
  const Case cases[] = {
      {7 * kDay + kHour, 0, "", {kHour}, ""},
      {0, 500, "{}", {60000}, "[holvand] renewal: 500 {}; trying again later"},
      {kDay, 500, "{}", {900000}, "[holvand] renewal: 500 {}; trying again later"},
      {kDay, 401, R"({"error":"nope"})", {900000}, R"([holvand] renewal: 401 {"error":"nope"}; trying again later)"},
      {kDay, 200, "{}", {900000}, "[holvand] renewal: unreadable certificate: "},
  };
  for (const Case& c : cases) {
    RenewalFixture f(c.left_ms == 0 ? 0 : c.left_ms);
    if (c.left_ms == 0) f.clock.advance(kHour);
    // Twice: the pass after the first retry fails the same way and its wait ends the run.
    for (int i = 0; i < 2 && c.status != 0; ++i) f.vnt.push_reply(kRenew, c.status, *parse_json(c.body));
    SignedClaim before = f.cell->get();
    f.run(1);
    EXPECT_EQ(f.waiter->waits(), c.waits) << c.log;
    if (!c.log.empty()) {
      auto lines = f.logs.lines();
      ASSERT_EQ(lines.size(), 2u) << c.log;
      for (const auto& line : lines) {
        // A prefix match, because the unreadable-certificate row goes on with details that the
        // table leaves out.
        EXPECT_EQ(line.rfind(c.log, 0), 0u) << line;
        EXPECT_TRUE(line.ends_with("; trying again later"));
      }
      // A failed attempt must leave the certificate in use untouched and announce nothing.
      EXPECT_EQ(f.cell->get(), before);
      EXPECT_TRUE(f.events.events.empty());
    }
  }
}

TEST(Renewal, KeepsTheOldCertificateWhenTheNewOneIsForAnotherComputer) {
  RenewalFixture f(kDay);
  // The same service signs this one for the same account, so a signature check alone would let it
  // through; the device key has to be compared too.
  SignedClaim other = f.vnt.issue_certificate(testkit::test_key(9).public_key().hex(), "acct-1", "X", "Y", 30 * kDay);
  f.vnt.push_reply(kRenew, 200, Json(JsonObject{{"cert", to_json_value(other)}}));
  SignedClaim before = f.cell->get();
  f.run(0);
  EXPECT_EQ(f.logs.lines(), std::vector<std::string>{
                                "[holvand] Vantiro sent a certificate for another computer; trying again later"});
  EXPECT_EQ(f.cell->get(), before);
  EXPECT_TRUE(f.events.events.empty());
}

TEST(Renewal, AnUnlinkedComputerIsSignedOut) {
  RenewalFixture f(kDay);
  f.vnt.unlink_device(f.device(), "revoked");
  // With no practical limit on waits, the return itself shows that the task ends for good after an
  // unlink instead of retrying.
  f.run(SIZE_MAX);
  EXPECT_TRUE(f.waiter->waits().empty());
  EXPECT_FALSE(std::filesystem::exists(f.home / "cert.json"));
  EXPECT_EQ(signed_out_message(f.home.path()),
            std::optional<std::string>("This computer was unlinked from Vantiro. Sign in again."));
  EXPECT_EQ(f.notifier.count, 1);
  ASSERT_EQ(f.events.events.size(), 1u);
  EXPECT_EQ(write_json(f.events.events[0]),
            R"({"event":"account","message":"This computer was unlinked from Vantiro. Sign in again.","signed_in":false})");
}

// A 60000 ms life is always inside the margin, so every pass finds a renewal due. Only the 900000
// ms floor spaces them out: one request before the first wait and one after each of the three
// makes four.
TEST(Renewal, ShortLivedCertificatesCannotDriveATightLoop) {
  RenewalFixture f(kDay);
  f.vnt.set_cert_lifetime_ms(60000);
  f.run(3);
  EXPECT_EQ(f.waiter->waits(), (std::vector<uint64_t>{900000, 900000, 900000}));
  EXPECT_EQ(f.renew_requests(), 4u);
  EXPECT_EQ(f.events.events.size(), 4u);
}

TEST(Renewal, TheTestMarginAddsAnHourAfterEveryAttempt) {
  RenewalFixture f(2 * kHour);
  // Set after the fixture, which clears the same variable in its constructor.
  EnvVar margin("HOLVAN_RENEW_BEFORE_MS", "+3600000");
  f.run(3);
  // The first hour leads up to the margin (2 h left - 1 h), then comes the floor after the
  // renewal. The last wait is one hour, not six, although the new certificate has almost 30 days
  // left.
  EXPECT_EQ(f.waiter->waits(), (std::vector<uint64_t>{kHour, 900000, kHour}));
  EXPECT_EQ(f.renew_requests(), 1u);
}

TEST(Renewal, FallsBackToStoredIssuersWhenTheKeyListFails) {
  RenewalFixture f(kDay);
  // The signing key can then come only from issuers.json, which the fixture filled with the
  // service's real key.
  f.vnt.push_reply("/.well-known/holvan-keys.json", 500, Json::object());
  f.run(1);
  EXPECT_EQ(f.events.events.size(), 1u);
  EXPECT_GT(f.cell->get().body.expires_ms, kStart + kDay);
}

// In each block the task must give up before its first request, and return although the waiter
// would let it go on.
TEST(Renewal, IsOffForUntrustedSignersAndBadAddresses) {
  {
    RenewalFixture f(kDay);
    (void)write_file_atomic(f.home / "issuers.json", R"(["someone-else"])");
    f.run(SIZE_MAX);
    EXPECT_TRUE(f.vnt.request_log().empty());
    EXPECT_TRUE(f.logs.lines().empty());
  }
  {
    RenewalFixture f(kDay);
    std::filesystem::remove(f.home / "issuers.json");
    f.run(SIZE_MAX);
    EXPECT_TRUE(f.vnt.request_log().empty());
  }
  {
    RenewalFixture f(kDay);
    // The address is refused even though the in-process transport would never dial it. Unlike the
    // signer block above, this one leaves a log line.
    EnvVar url("HOLVAN_VNT_URL", "http://vantiro.com");
    f.run(SIZE_MAX);
    EXPECT_TRUE(f.vnt.request_log().empty());
    auto lines = f.logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[holvand] renewal off: HTTP client: ", 0), 0u) << lines[0];
  }
}

// One leading plus is allowed, but digits must follow it and nothing else may. The largest 64-bit
// value is accepted and the next one refused, not wrapped round to 0.
TEST(Renewal, MarginSetting) {
  struct Case {
    const char* text;
    std::optional<uint64_t> value;
  };
  const Case cases[] = {
      {"+3600000", 3600000},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"-5", std::nullopt},
      {"7d", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {" 5", std::nullopt},
      {"++5", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_renew_before(c.text), c.value) << c.text;
  EnvVar unset("HOLVAN_RENEW_BEFORE_MS", nullptr);
  EXPECT_EQ(renew_before_ms(), kDefaultRenewBeforeMs);
  // An unreadable setting counts as unset, so a typing error gives the default margin rather than
  // none.
  EnvVar bad("HOLVAN_RENEW_BEFORE_MS", "7d");
  EXPECT_EQ(renew_before_ms(), kDefaultRenewBeforeMs);
}

}  // namespace
