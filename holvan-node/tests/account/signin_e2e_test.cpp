// Sign-in, denial, expiry, cancel, renewal and signed requests end to end:
// the daemon's real HTTP client against the stand-in service on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "record.hpp"
#include "account/signin.hpp"
#include "temp_dir.hpp"
#include "test_keys.hpp"
#include "api/unlinked.hpp"
#include "vnt_test_support.hpp"

using namespace holvan;
using namespace holvan::vnt_test;

namespace {

// Member order matters, since the waiter is built on the clock. The state gets raw pointers to the
// clock, waiter and opener, so the destructor has to stop the poll while they still exist.
struct EndToEnd {
  fake_vnt::FakeVntServer server;
  testkit::TempDir home;
  SigningKey key = testkit::test_key(3);
  ManualClock clock{now_ms()};
  GatedWaiter waiter{clock};
  RecordingOpener opener;
  LogCapture logs;
  // Filled in the constructor, because the base URL is only known once the server has started.
  std::optional<EnvVar> url;
  EnvVar no_browser{"HOLVAN_NO_BROWSER", nullptr};
  std::shared_ptr<SignInState> state;

  // The server must start first, then the URL is put in the environment, and only then is the
  // state built. env.http stays unset, so requests go over the real HTTP client.
  EndToEnd() {
    EXPECT_TRUE(server.start());
    url.emplace("HOLVAN_VNT_URL", server.base_url().c_str());
    write_device_key(home.path(), key);
    VntEnv env;
    env.clock = &clock;
    env.waiter = &waiter;
    env.opener = &opener;
    env.log = logs.fn();
    state = new_sign_in_state(home.path(), env);
  }
  ~EndToEnd() { cancel_sign_in(*state); }
  std::string device() const { return key.public_key().hex(); }
  // Sends one operation through the same handler that answers apps on a computer that is not
  // signed in yet.
  Json ask(const char* op) { return handle_unlinked_request(device(), state, Json(JsonObject{{"op", Json(op)}})); }
  // Starts a sign-in and gives its user code.
  std::string sign_in() {
    Json answer = ask("sign-in");
    EXPECT_EQ(*answer.get("ok"), Json(true)) << write_json(answer);
    const Json* result = answer.get("result");
    std::string code = result->get("code")->as_string();
    EXPECT_EQ(result->get("link")->as_string(), server.base_url() + "/link?code=" + code);
    // Compares with a list of exactly one link, so this helper fits one call per fixture. A second
    // sign-in would open a second page.
    EXPECT_EQ(opener.opened, std::vector<std::string>{server.base_url() + "/link?code=" + code});
    return code;
  }
  // Gives the service's request log in order as "METHOD target", so a test can prove which calls
  // were made and that no others were.
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto& r : server.vnt().request_log()) out.push_back(r.method + " " + r.target);
    return out;
  }
};

TEST(SignInEndToEnd, ApprovedInTheBrowser) {
  EndToEnd e;
  std::string code = e.sign_in();
  EXPECT_EQ(e.server.vnt().pending_codes(), std::vector<std::string>{code});
  ASSERT_TRUE(e.server.vnt().approve(code, "acct-7", "Ada"));
  // The poll is held at its first wait until here. Approving before the gate opens means the first
  // token request already finds the approval.
  e.waiter.open();
  wait_for_poll_end(*e.state);

  // A cancel also ends in the idle phase, so idle alone does not prove a sign-in. The certificate
  // checks below do that.
  EXPECT_EQ(get_sign_in_phase(*e.state), SignInPhase(SignInIdle{}));
  auto cert = parse_signed_claim(*read_file(e.home / "cert.json"));
  ASSERT_TRUE(cert);
  EXPECT_EQ(cert->body.device, e.device());
  EXPECT_EQ(cert->body.account, "acct-7");
  EXPECT_EQ(cert->body.name, "Ada");
  EXPECT_EQ(read_issuers(e.home.path()), std::vector<std::string>{e.server.vnt().provider_key()});
  // The exact list shows a single token poll, then the key fetch that the certificate check needs.
  EXPECT_EQ(e.targets(), (std::vector<std::string>{"POST /api/holvan/link/start", "POST /api/holvan/link/token",
                                                   "GET /.well-known/holvan-keys.json"}));
  auto lines = e.logs.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[holvand] signed in as Ada"), lines.end());
  Json hello = e.ask("hello");
  EXPECT_TRUE(hello.get("result")->get("signing_in")->is_null());
  EXPECT_TRUE(hello.get("result")->get("message")->is_null());

  // The stand-in now knows the device: signed requests pass its checks.
  ServiceClient client = *make_service_client(e.home.path());
  client.log = e.logs.fn();
  auto projects = service_call(client, e.key, {"GET", "/api/holvan/projects", std::nullopt});
  ASSERT_TRUE(projects) << projects.error().joined();
  EXPECT_EQ(write_json(*projects), R"({"mine":[],"shared":[]})");
  auto created = service_call(client, e.key,
                              {"POST", "/api/holvan/projects",
                               Json(JsonObject{{"holvan_project_id", Json(std::string(64, 'a'))}, {"name", Json("P")}})});
  ASSERT_TRUE(created) << created.error().joined();
  EXPECT_TRUE(created->get("id")->is_string());
  // The last argument replaces the request's time. 3600000 ms puts it one hour behind, and the
  // refusal is reported as a wrong clock.
  auto stale = service_call(client, e.key, {"GET", "/api/holvan/projects", std::nullopt}, now_ms() - 3600000);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "This computer's clock is wrong. Set the time automatically and try again.");
  // Key 8 was never linked, so a well-formed signature from it is still refused.
  auto stranger = service_call(client, testkit::test_key(8), {"GET", "/api/holvan/projects", std::nullopt});
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().message(), "This computer is not signed in to Vantiro. Sign in again.");
  // The same key passed a moment ago. The reason given here picks the sentence the user sees.
  e.server.vnt().unlink_device(e.device(), "suspended");
  auto suspended = service_call(client, e.key, {"GET", "/api/holvan/projects", std::nullopt});
  ASSERT_FALSE(suspended);
  EXPECT_EQ(suspended.error().message(), "This Vantiro account is suspended.");
}

// Both endings must leave no certificate and keep their sentence, in the phase and in the "hello"
// answer. Each case builds its own fixture, so no code or phase carries over.
TEST(SignInEndToEnd, RefusedOrRunOut) {
  struct Case {
    bool deny;
    std::string message;
  };
  const Case cases[] = {
      {true, "Sign-in was not approved in the browser."},
      {false, std::string(kCodeRanOut)},
  };
  for (const Case& c : cases) {
    EndToEnd e;
    std::string code = e.sign_in();
    // Settled while the poll is still gated, so its first token request gets the final word.
    ASSERT_TRUE(c.deny ? e.server.vnt().deny(code) : e.server.vnt().expire(code));
    e.waiter.open();
    wait_for_poll_end(*e.state);
    EXPECT_EQ(get_sign_in_phase(*e.state), SignInPhase(SignInFailed{c.message}));
    EXPECT_EQ(*e.ask("hello").get("result")->get("message"), Json(c.message));
    EXPECT_FALSE(std::filesystem::exists(e.home / "cert.json"));
  }
}

TEST(SignInEndToEnd, CancelStopsThePoll) {
  EndToEnd e;
  e.sign_in();
  // Makes sure the poll is already waiting, so the cancel has to wake a sleeping task and not one
  // that has yet to start.
  e.waiter.wait_for_waiter();
  EXPECT_EQ(write_json(e.ask("sign-in-cancel")), R"({"ok":true,"result":"not signing in"})");
  EXPECT_EQ(get_sign_in_phase(*e.state), SignInPhase(SignInIdle{}));
  EXPECT_TRUE(e.ask("hello").get("result")->get("signing_in")->is_null());
  e.waiter.open();  // a stopped poll does not come back
  // Only the start request was sent: the cancel came before the first token request.
  EXPECT_EQ(e.targets(), std::vector<std::string>{"POST /api/holvan/link/start"});
}

TEST(SignInEndToEnd, CancelAbortsARequestInFlight) {
  EndToEnd e;
  // Holds the token reply back for 15 s, so the cancel lands while the client is still waiting for
  // it.
  e.server.vnt().set_delay_ms("/api/holvan/link/token", 15000);
  e.sign_in();
  e.waiter.open();
  // Waits up to 500 x 10 ms = 5 s for the token request to show in the log, the second entry after
  // the start request.
  for (int i = 0; i < 500 && e.targets().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(e.targets().size(), 2u);
  auto started = std::chrono::steady_clock::now();
  e.ask("sign-in-cancel");
  // Waiting for the delayed reply would take close to 15 s, so returning in under 10 s shows that
  // the request was aborted.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(get_sign_in_phase(*e.state), SignInPhase(SignInIdle{}));
}

TEST(SignInEndToEnd, RenewsOverHttp) {
  EndToEnd e;
  auto& vnt = e.server.vnt();
  vnt.link_device(e.device(), "acct-1", "Ada", "Studio PC");
  // Valid for 3600000 ms, one hour, so it can still be stored now but is replaced by the renewal
  // below.
  SignedClaim old = vnt.issue_certificate(e.device(), "acct-1", "Ada", "Studio PC", 3600000);
  ASSERT_TRUE(store_service_certificate(e.home.path(), e.key.public_key(), old, {vnt.provider_key()}, now_ms()));
  CertificateCell cell(old);
  RecordingEvents events;
  CountingNotifier notifier;
  // The limit of one wait is what ends the renewal loop. The task runs on this thread with an
  // empty stop token, which can never ask it to stop.
  ManualWaiter waiter(e.clock, 1);
  VntEnv env;
  env.clock = &e.clock;
  env.waiter = &waiter;
  env.log = e.logs.fn();
  renew_certificate_task(RenewalNode{e.home.path(), &e.key, &cell, AccountHooks{&events, &notifier, e.logs.fn()}}, env,
                         std::stop_token());
  // The new certificate must reach both the cell in memory and the file, and the two must match.
  EXPECT_GT(cell.get().body.expires_ms, old.body.expires_ms);
  EXPECT_EQ(*parse_signed_claim(*read_file(e.home / "cert.json")), cell.get());
  // A renewal tells the apps once but does not notify the run loop, unlike a sign-out.
  EXPECT_EQ(events.events.size(), 1u);
  EXPECT_EQ(notifier.count, 0);
}

}  // namespace

namespace {

TEST(ServiceClientOverHttp, UnreachableAndOversizedReplies) {
  fake_vnt::FakeVntServer server;
  ASSERT_TRUE(server.start());
  // One byte over the limit on reply bodies, sent with status 200, so only its size can make the
  // fetch fail.
  server.vnt().push_raw_reply("/.well-known/holvan-keys.json", 200, std::string(kMaxReplyBody + 1, ' '),
                              "application/json");
  // The running case must come first, because the server is stopped for the second one and not
  // started again.
  for (bool running : {true, false}) {
    if (!running) server.stop();
    LogCapture logs;
    ServiceClient client = *new_service_client(server.base_url());
    client.log = logs.fn();
    auto keys = fetch_service_keys(client);
    ASSERT_FALSE(keys);
    // Both failures give the caller the same sentence; only the log tells them apart.
    EXPECT_EQ(keys.error().message(), kUnreachable);
    // Only a failure before any reply head is logged.
    auto lines = logs.lines();
    EXPECT_EQ(lines.size(), running ? 0u : 1u);
    if (!running && !lines.empty()) {
      EXPECT_EQ(lines[0].rfind("[holvand] Vantiro: ", 0), 0u) << lines[0];
    }
  }
}

}  // namespace
