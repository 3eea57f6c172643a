/*
 * Drives the sign-in code with a scripted HTTP transport and a clock that is moved by hand, so
 * replies, pauses and deadlines are exact and no real time passes. The poll tests run the poll
 * directly on the test's thread, while the start tests let start_sign_in launch it and must wait
 * for its end before they read what it recorded. Replies are used up in the order they were
 * queued, so each test queues them before the call that needs them. Results are read from the
 * sign-in phase, the recorded requests and waits, the log, and the files in a temporary home. The
 * later tests cover the browser page, the answers given before and after sign-in, and the checks
 * made before a certificate is stored.
 */
#include "account/signin.hpp"

#include <gtest/gtest.h>

#include "record.hpp"
#include "temp_dir.hpp"
#include "test_keys.hpp"
#include "api/unlinked.hpp"
#include "vnt_test_support.hpp"

using namespace holvan;
using namespace holvan::vnt_test;

namespace {

// A fixed start time in milliseconds, so expected deadlines can be written as exact sums such as
// kStart + 600000.
constexpr uint64_t kStart = 1700000000000;
const std::string kRanOut(kCodeRanOut);

// Account, person and computer name are fixed, so the error texts below can quote "Test Person"
// and "Studio PC". Only the issuer, the device and the expiry vary.
SignedClaim make_cert(const SigningKey& issuer, const std::string& device, uint64_t expires_ms) {
  return sign_record(DeviceClaim{1, "acct-1", "Test Person", device, "Studio PC", kStart, expires_ms}, issuer);
}

std::string keys_body(const SigningKey& issuer) {
  return R"({"keys":[{"public_key":")" + issuer.public_key().hex() + R"("}]})";
}

// Everything a sign-in touches, with a device key already in the home. The clock is declared
// before the waiter that is built on it.
struct SignInFixture {
  testkit::TempDir home;
  ManualClock clock{kStart};
  std::unique_ptr<ManualWaiter> waiter;
  RecordingOpener opener;
  LogCapture logs;
  std::shared_ptr<ScriptedTransport> http = std::make_shared<ScriptedTransport>();
  SigningKey key = testkit::test_key(3);
  SigningKey provider = testkit::test_provider_key();
  EnvVar url{"HOLVAN_VNT_URL", "https://vnt.test"};
  EnvVar no_browser{"HOLVAN_NO_BROWSER", nullptr};
  // The spaces are deliberate: the start request must carry the trimmed name "Studio PC".
  EnvVar computer{"COMPUTERNAME", "  Studio PC "};
  std::shared_ptr<SignInState> state;

  // max_waits limits how many pauses the poll gets. With 0 the poll task ends at once, which
  // leaves a started code waiting; the default sets no practical limit.
  explicit SignInFixture(size_t max_waits = SIZE_MAX) {
    waiter = std::make_unique<ManualWaiter>(clock, max_waits);
    VntEnv env;
    env.clock = &clock;
    env.waiter = waiter.get();
    env.opener = &opener;
    // Puts the script in place of the network for every request made through this state.
    env.http = http;
    env.log = logs.fn();
    state = new_sign_in_state(home.path(), env);
    write_device_key(home.path(), key);
  }
  // The poll task uses the clock, waiter and logs above: stop it before they go.
  ~SignInFixture() { cancel_sign_in(*state); }
  std::string device() const { return key.public_key().hex(); }
  // The certificate runs for 86400000 ms, one day from kStart. Passing another device's key gives
  // a certificate that is signed correctly but belongs to the wrong computer.
  std::string approved_body(const std::string& device_hex) const {
    return R"({"status":"approved","cert":)" + to_json(make_cert(provider, device_hex, kStart + 86400000)) + "}";
  }
  // Runs the poll on the calling thread, so its result is ready when this returns. The phase is
  // set to waiting first, since no start request was made. The interval of 5 is in seconds and
  // shows up as waits of 5000 ms.
  void poll(uint64_t until_ms) {
    ServiceClient client = *new_service_client("https://vnt.test", http);
    client.log = logs.fn();
    set_sign_in_phase(*state, SignInWaiting{"ABCD-EFGH", "https://vnt.test/link", until_ms});
    poll_sign_in(client, key, "dc", 5, until_ms, *state, std::stop_token());
  }
  // The timing fields are a parameter, so a case can leave them out or give them odd types.
  std::string start_reply(const std::string& extra = R"("expires_in":600,"interval":5)") const {
    return R"({"user_code":"ABCD-EFGH","device_code":"dc","verification_uri_complete":"https://vnt.test/link?code=ABCD-EFGH",)" +
           extra + "}";
  }
};

// Runs the poll against each reply the token endpoint can give and checks the final phase and
// every pause. A pause comes before each token request, the first one included, so a case has as
// many waits as token replies.
TEST(SignInPoll, EndsOnEachReplyWord) {
  struct Case {
    std::vector<std::pair<uint16_t, std::string>> replies;  // the token replies, then keys
    SignInPhase phase;
    std::vector<uint64_t> waits;
  };
  const std::string approved = "APPROVED";  // replaced by a certificate for this device
  const std::string denied = "Sign-in was not approved in the browser.";
  const std::string bad_sig = "Signing in did not work. Press Sign in again.";
  // The word may stand under "status" or "error", and it decides the outcome whatever the HTTP
  // status is. Matching is case-sensitive: "Denied" counts as unknown, so polling goes on until
  // "denied". Each slow_down adds 5000 ms, giving 5000, 10000, 15000. A 429 that says "pending"
  // keeps the pause at 5000, while one with an empty object raises it to 10000.
  const Case cases[] = {
      {{{400, R"({"status":"pending"})"}, {400, R"({"error":"authorization_pending"})"}, {200, approved}},
       SignInIdle{}, {5000, 5000, 5000}},
      {{{403, R"({"status":"denied"})"}}, SignInFailed{denied}, {5000}},
      {{{400, R"({"error":"access_denied"})"}}, SignInFailed{denied}, {5000}},
      {{{400, R"({"status":"expired"})"}}, SignInFailed{kRanOut}, {5000}},
      {{{400, R"({"status":"invalid"})"}}, SignInFailed{kRanOut}, {5000}},
      {{{400, R"({"error":"expired_token"})"}}, SignInFailed{kRanOut}, {5000}},
      {{{400, R"({"error":"invalid_grant"})"}}, SignInFailed{kRanOut}, {5000}},
      {{{401, R"({"status":"bad_signature"})"}}, SignInFailed{bad_sig}, {5000}},
      {{{401, R"({"error":"invalid_signature"})"}}, SignInFailed{bad_sig}, {5000}},
      // slow_down grows the pause for every later pass; a 429 only when its word is unknown.
      {{{400, R"({"status":"slow_down"})"}, {400, R"({"status":"slow_down"})"}, {403, R"({"status":"denied"})"}},
       SignInFailed{denied}, {5000, 10000, 15000}},
      {{{429, R"({"status":"pending"})"}, {403, R"({"status":"denied"})"}}, SignInFailed{denied}, {5000, 5000}},
      {{{429, "{}"}, {403, R"({"status":"denied"})"}}, SignInFailed{denied}, {5000, 10000}},
      {{{500, R"({"status":"weird"})"}, {403, R"({"status":"Denied"})"}, {403, R"({"status":"denied"})"}},
       SignInFailed{denied}, {5000, 5000, 5000}},
      {{{0, ""}, {403, R"({"status":"denied"})"}}, SignInFailed{denied}, {5000, 5000}},  // 0: unreachable
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SignInFixture f;
    for (const auto& [status, body] : cases[i].replies) {
      if (status == 0)
        f.http->fail_send("connection refused");
      else
        f.http->reply(status, body == approved ? f.approved_body(f.device()) : body);
    }
    // Queued in every case but needed only after an approval, when the certificate's signer is
    // checked.
    f.http->reply(200, keys_body(f.provider));
    // The longest case waits 5000 + 10000 + 15000 = 30000 ms, far inside this limit, so no case
    // ends merely because time ran out.
    f.poll(kStart + 600000);
    EXPECT_EQ(get_sign_in_phase(*f.state), cases[i].phase) << "case " << i;
    EXPECT_EQ(f.waiter->waits(), cases[i].waits) << "case " << i;
    // Only the approved case ends idle, and the certificate must exist in that case alone.
    bool signed_in = std::holds_alternative<SignInIdle>(cases[i].phase);
    EXPECT_EQ(std::filesystem::exists(f.home / "cert.json"), signed_in) << "case " << i;
  }
}

TEST(SignInPoll, SignsTheDeviceCodeAndStoresTheCertificate) {
  SignInFixture f;
  // A message left by an earlier sign-out; a successful sign-in must remove it.
  ASSERT_TRUE(write_file_atomic(f.home / "signed-out.json", R"({"message":"Bye."})"));
  f.http->reply(200, f.approved_body(f.device()));
  f.http->reply(200, keys_body(f.provider));
  f.poll(kStart + 600000);
  auto sent = f.http->requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].url, "https://vnt.test/api/holvan/link/token");
  // The signed text is a fixed prefix followed by the device code, here "dc". The signature ties
  // the token request to the holder of the device key.
  EXPECT_EQ(*sent[0].body, R"({"device_code":"dc","signature":")" +
                               sign_hex(f.key, "holvan-link-token:v1:dc") + R"("})");
  EXPECT_EQ(sent[1].url, "https://vnt.test/.well-known/holvan-keys.json");
  auto cert = read_file(f.home / "cert.json");
  ASSERT_TRUE(cert);
  // The file must match the pretty form byte for byte, so a change to the writer shows up here.
  EXPECT_EQ(*cert, write_signed_claim_pretty(make_cert(f.provider, f.device(), kStart + 86400000)));
  EXPECT_EQ(*read_file(f.home / "issuers.json"), "[\"" + f.provider.public_key().hex() + "\"]");
  EXPECT_FALSE(std::filesystem::exists(f.home / "signed-out.json"));
  EXPECT_EQ(f.logs.lines(), std::vector<std::string>{"[holvand] signed in as Test Person"});
}

// An approval alone is not enough: the certificate must be readable, name this device and be
// signed by a key the service publishes. Any failure ends the sign-in with a sentence and leaves
// no certificate behind.
TEST(SignInPoll, UnusableCertificatesFail) {
  struct Case {
    std::string token_body;  // "OTHER" = approved for another device
    // "KEYS" stands for the real provider's key list, and an empty text makes the key request fail
    // with 503. That failure ends the sign-in, whereas an unreachable token request is simply
    // tried again.
    std::string keys;
    // Only the start is compared, because the reader's own detail follows the colon in the
    // unreadable case.
    std::string failure_prefix;
  };
  const Case cases[] = {
      {"OTHER", "KEYS", "Vantiro sent a certificate for another computer"},
      {R"({"status":"approved"})", "KEYS", "Vantiro sent a certificate this computer cannot read: "},
      {"THIS", R"({"keys":[]})",
       "Vantiro sent a certificate this computer cannot trust: device certificate for Test Person is not signed by a "
       "trusted identity provider"},
      {"THIS", "", "Vantiro is not answering right now. Try again in a few minutes."},
  };
  for (const Case& c : cases) {
    SignInFixture f;
    std::string body = c.token_body == "OTHER" ? f.approved_body(testkit::test_key(9).public_key().hex())
                       : c.token_body == "THIS" ? f.approved_body(f.device())
                                                : c.token_body;
    f.http->reply(200, body);
    if (c.keys.empty())
      f.http->reply(503, "");
    else
      f.http->reply(200, c.keys == "KEYS" ? keys_body(f.provider) : c.keys);
    f.poll(kStart + 600000);
    SignInPhase phase = get_sign_in_phase(*f.state);
    ASSERT_TRUE(std::holds_alternative<SignInFailed>(phase)) << c.failure_prefix;
    EXPECT_EQ(std::get<SignInFailed>(phase).message.rfind(c.failure_prefix, 0), 0u)
        << std::get<SignInFailed>(phase).message;
    EXPECT_FALSE(std::filesystem::exists(f.home / "cert.json"));
  }
}

TEST(SignInPoll, RunsOutAfterTheCodesTimeButPollsAtItsLastMillisecond) {
  SignInFixture f;
  // More replies than the poll should use, so one request too many would show in the count below.
  for (int i = 0; i < 5; ++i) f.http->reply(400, R"({"status":"pending"})");
  // With 5 s pauses the polls fall at +5000 and +10000 ms. The end time itself still counts; the
  // next poll at +15000 would be too late.
  f.poll(kStart + 10000);
  EXPECT_EQ(get_sign_in_phase(*f.state), SignInPhase(SignInFailed{kRanOut}));
  EXPECT_EQ(f.http->requests().size(), 2u);  // at +5 s and at exactly +10 s
}

// Checks how the start reply's timing is read, through the deadline given to the caller and the
// poll's first pause.
TEST(SignInStart, ReadsCodeTimeAndInterval) {
  struct Case {
    std::string extra;
    uint64_t until_delta;
    uint64_t first_wait;
  };
  // Missing, negative, fractional or quoted numbers fall back to 600 s and 5 s. An interval below
  // 5 is raised to 5, so 3 gives 5000 ms, while 7 is kept as 7000 ms. An expires_in of 0 is a
  // valid value and puts the deadline at kStart itself.
  const Case cases[] = {
      {R"("x":0)", 600000, 5000},
      {R"("expires_in":90.5,"interval":0)", 600000, 5000},
      {R"("expires_in":120,"interval":3)", 120000, 5000},
      {R"("expires_in":0,"interval":7)", 0, 7000},
      {R"("expires_in":-5,"interval":"7")", 600000, 5000},
      {R"("expires_in":"60","interval":7.5)", 600000, 5000},
  };
  for (const Case& c : cases) {
    SignInFixture f(1);
    f.http->reply(200, f.start_reply(c.extra));
    auto answer = start_sign_in(f.state);
    ASSERT_TRUE(answer) << answer.error().joined();
    // The poll runs as its own task, so its recorded waits are read only after it has ended.
    wait_for_poll_end(*f.state);
    EXPECT_EQ(write_json(*answer), R"({"code":"ABCD-EFGH","link":"https://vnt.test/link?code=ABCD-EFGH","until_ms":)" +
                                       std::to_string(kStart + c.until_delta) + "}")
        << c.extra;
    // Holds even when the code runs out at once, because the poll pauses before anything else.
    ASSERT_FALSE(f.waiter->waits().empty());
    EXPECT_EQ(f.waiter->waits()[0], c.first_wait) << c.extra;
    auto sent = f.http->requests();
    // Only the first request is checked; it is the start request, whatever the poll sends after
    // it.
    EXPECT_EQ(sent[0].url, "https://vnt.test/api/holvan/link/start");
    EXPECT_EQ(*sent[0].body, R"({"device_key":")" + f.device() + R"(","name":"Studio PC","os":"Windows"})");
    EXPECT_EQ(f.opener.opened, std::vector<std::string>{"https://vnt.test/link?code=ABCD-EFGH"});
  }
}

// Each failure reaches the caller as an error, but only the 404 and 429 answers also stay in the
// phase. An incomplete reply, an unreachable service or a missing device key leaves it idle.
TEST(SignInStart, FailuresAndTheirPhase) {
  const std::string not_available = "Signing in is not available yet.";
  struct Case {
    int status;  // 0: unreachable; -1: no device key
    std::string body;
    std::string error;
    bool failed_phase;
  };
  const Case cases[] = {
      {404, R"({"error":"Not found."})", not_available, true},
      {429, "{}", "Too many tries. Wait a few minutes and try again.", true},
      {200, R"({"device_code":"dc","verification_uri_complete":"l"})", "no code from Vantiro", false},
      {200, R"({"user_code":"A","device_code":5,"verification_uri_complete":"l"})", "no code from Vantiro", false},
      {200, R"({"user_code":"A","device_code":"dc"})", "no link from Vantiro", false},
      {0, "", std::string(kUnreachable), false},
      {-1, "", "no device key", false},
  };
  for (const Case& c : cases) {
    SignInFixture f(0);
    if (c.status == 0) f.http->fail_send("refused");
    if (c.status > 0) f.http->reply(static_cast<uint16_t>(c.status), c.body);
    // The fixture wrote this key, so it has to be taken away again. No reply is queued for this
    // case.
    if (c.status == -1) std::filesystem::remove(f.home / "device.key");
    auto answer = start_sign_in(f.state);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), c.error);
    SignInPhase phase = get_sign_in_phase(*f.state);
    EXPECT_EQ(phase, c.failed_phase ? SignInPhase(SignInFailed{c.error}) : SignInPhase(SignInIdle{})) << c.error;
    if (c.status == 404) {
      // The log keeps the status and the raw body, which the sentence shown to the user leaves
      // out.
      EXPECT_EQ(f.logs.lines(), std::vector<std::string>{R"([holvand] sign-in start: 404 {"error":"Not found."})"});
      // Every later "hello" shows the sentence until a cancel.
      Json hello = handle_unlinked_request(f.device(), f.state, Json(JsonObject{{"op", Json("hello")}}));
      EXPECT_EQ(*hello.get("result")->get("message"), Json(not_available));
      // Cancel also clears a failed phase, not just a running sign-in.
      handle_unlinked_request(f.device(), f.state, Json(JsonObject{{"op", Json("sign-in-cancel")}}));
      hello = handle_unlinked_request(f.device(), f.state, Json(JsonObject{{"op", Json("hello")}}));
      EXPECT_TRUE(hello.get("result")->get("message")->is_null());
    }
  }
}

TEST(SignInStart, ReusesACodeWithMoreThanThirtySecondsLeft) {
  SignInFixture f(0);  // the poll task ends at once, leaving the code waiting
  f.http->reply(200, f.start_reply());
  auto first = start_sign_in(f.state);
  ASSERT_TRUE(first);
  wait_for_poll_end(*f.state);
  // The code lasts 600000 ms, so 30001 ms are left here, just enough to use it again.
  f.clock.advance(569999);
  auto again = start_sign_in(f.state);
  ASSERT_TRUE(again);
  // The whole answer is the same, including until_ms: using a code again does not extend it.
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(f.http->requests().size(), 1u);
  // Pressing sign-in again opens the page a second time, although no new request was sent.
  EXPECT_EQ(f.opener.opened.size(), 2u);

  f.clock.advance(1);  // exactly 30 s left: a new code
  f.http->reply(200, R"({"user_code":"WXYZ-BCDF","device_code":"dc2","verification_uri_complete":"https://vnt.test/l2"})");
  auto fresh = start_sign_in(f.state);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh->get("code"), Json("WXYZ-BCDF"));
  EXPECT_EQ(f.http->requests().size(), 2u);
}

// A link is opened only if it starts with the service's address followed by a slash, and only if
// the environment does not forbid it.
TEST(SignInPage, OpensOnlyTheServicesOwnPages) {
  struct Case {
    const char* no_browser;
    std::string link;
    bool opened;
  };
  // Only the exact value "1" keeps the browser closed; "true", "0" and an empty value do not. The
  // links that fail differ in one way each: the host goes on after the address, the address
  // appears only later in the text, or the slash is missing.
  const Case cases[] = {
      {nullptr, "https://vnt.test/link?code=A", true},
      {"1", "https://vnt.test/link?code=A", false},
      {"true", "https://vnt.test/link?code=A", true},
      {"0", "https://vnt.test/link?code=A", true},
      {"", "https://vnt.test/link?code=A", true},
      {nullptr, "https://vnt.test.evil/link", false},
      {nullptr, "https://evil.test/?https://vnt.test/", false},
      {nullptr, "https://vnt.test", false},
  };
  for (const Case& c : cases) {
    EnvVar env("HOLVAN_NO_BROWSER", c.no_browser);
    RecordingOpener opener;
    open_sign_in_page(c.link, "https://vnt.test", opener, nullptr);
    EXPECT_EQ(opener.opened.size(), c.opened ? 1u : 0u) << c.link << " " << (c.no_browser ? c.no_browser : "-");
  }
  EnvVar env("HOLVAN_NO_BROWSER", nullptr);
  RecordingOpener refusing;
  // A browser that will not open is only logged. The call reports nothing back, so the sign-in can
  // go on with the link the app shows.
  refusing.refuse = true;
  LogCapture logs;
  open_sign_in_page("https://vnt.test/x", "https://vnt.test", refusing, logs.fn());
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"[holvand] could not open the browser: no browser here"});
}

// Covers hello, sign-in, sign-in-cancel and sign-out on a computer without a certificate. Answers
// are compared as text, so the key order counts too.
TEST(UnlinkedApi, AnswersFourOperations) {
  SignInFixture f(0);
  const std::string id = f.device();
  auto ask = [&](Json request) { return write_json(handle_unlinked_request(id, f.state, request)); };
  const std::string not_yet = R"({"error":"This computer is not signed in to Vantiro yet.","ok":false})";
  // An unknown operation, a missing one, a number, a wrong capital and a request that is not an
  // object all get the same answer.
  EXPECT_EQ(ask(Json(JsonObject{{"op", Json("items")}})), not_yet);
  EXPECT_EQ(ask(Json::object()), not_yet);
  EXPECT_EQ(ask(Json(JsonObject{{"op", Json(5)}})), not_yet);
  EXPECT_EQ(ask(Json(JsonObject{{"op", Json("Hello")}})), not_yet);
  EXPECT_EQ(ask(Json(nullptr)), not_yet);

  EXPECT_EQ(ask(Json(JsonObject{{"op", Json("hello")}})),
            R"({"ok":true,"result":{"account":"","device":")" + id +
                R"(","message":null,"name":"","projects":[],"signed_in":false,"signed_in_until_ms":null,"signing_in":null}})");

  // Signing out here succeeds but must leave this file alone, so that "hello" can still say why
  // the computer was signed out.
  ASSERT_TRUE(write_file_atomic(f.home / "signed-out.json", R"({"message":"This Vantiro account is suspended."})"));
  EXPECT_EQ(ask(Json(JsonObject{{"op", Json("sign-out")}})), R"({"ok":true,"result":"signed out"})");
  EXPECT_TRUE(std::filesystem::exists(f.home / "signed-out.json"));
  Json hello = handle_unlinked_request(id, f.state, Json(JsonObject{{"op", Json("hello")}}));
  EXPECT_EQ(*hello.get("result")->get("message"), Json("This Vantiro account is suspended."));

  f.http->reply(200, f.start_reply());
  EXPECT_EQ(ask(Json(JsonObject{{"op", Json("sign-in")}})),
            R"({"ok":true,"result":{"code":"ABCD-EFGH","link":"https://vnt.test/link?code=ABCD-EFGH","until_ms":)" +
                std::to_string(kStart + 600000) + "}}");
  hello = handle_unlinked_request(id, f.state, Json(JsonObject{{"op", Json("hello")}}));
  // While a code is waiting, "hello" shows that code and no longer the old sign-out message.
  EXPECT_TRUE(hello.get("result")->get("message")->is_null());
  EXPECT_EQ(write_json(*hello.get("result")->get("signing_in")),
            R"({"code":"ABCD-EFGH","link":"https://vnt.test/link?code=ABCD-EFGH","until_ms":)" +
                std::to_string(kStart + 600000) + "}");
  // The answer is worded as the resulting state, so it is the same whether or not a sign-in was
  // running.
  EXPECT_EQ(ask(Json(JsonObject{{"op", Json("sign-in-cancel")}})), R"({"ok":true,"result":"not signing in"})");
  EXPECT_EQ(get_sign_in_phase(*f.state), SignInPhase(SignInIdle{}));
}

// Once signed in, the sign-in and cancel answers are fixed and need no state. Sign-out is the one
// that changes files, sends an event and notifies.
TEST(SignedInAccount, SignInCancelAndSignOut) {
  testkit::TempDir home;
  RecordingEvents events;
  CountingNotifier notifier;
  LogCapture logs;
  AccountHooks hooks{&events, &notifier, logs.fn()};
  EXPECT_EQ(write_json(signed_in_sign_in()), R"({"error":"This computer is already signed in.","ok":false})");
  EXPECT_EQ(write_json(signed_in_sign_in_cancel()), R"({"ok":true,"result":"not signing in"})");

  // Nothing to remove still tells the apps and wakes the run loop.
  EXPECT_EQ(write_json(signed_in_sign_out(hooks, home.path())), R"({"ok":true,"result":"signed out"})");
  const std::string event = R"({"event":"account","message":null,"signed_in":false})";
  ASSERT_EQ(events.events.size(), 1u);
  EXPECT_EQ(write_json(events.events[0]), event);
  EXPECT_EQ(notifier.count, 1);
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"[holvand] " + event});

  // The content is not a real certificate, which shows that sign-out removes the file without
  // needing to read it.
  ASSERT_TRUE(write_file_atomic(home / "cert.json", "{}"));
  ASSERT_TRUE(write_file_atomic(home / "signed-out.json", "{}"));
  // Without a message, sign-out also clears the one left from before; with a message, as below, it
  // writes a new one.
  signed_in_sign_out(hooks, home.path());
  EXPECT_FALSE(std::filesystem::exists(home / "cert.json"));
  EXPECT_FALSE(std::filesystem::exists(home / "signed-out.json"));

  ASSERT_TRUE(write_file_atomic(home / "cert.json", "{}"));
  ASSERT_TRUE(sign_out(hooks, home.path(), std::string("Gone.")));
  EXPECT_EQ(*read_file(home / "signed-out.json"), R"({"message":"Gone."})");
  EXPECT_EQ(signed_out_message(home.path()), std::optional<std::string>("Gone."));
  EXPECT_EQ(write_json(events.events.back()), R"({"event":"account","message":"Gone.","signed_in":false})");
  // One notification for each of the three sign-outs above, whether or not there was a file to
  // remove.
  EXPECT_EQ(notifier.count, 3);
}

// A certificate is stored only if it belongs to this device, has a well-formed and trusted signer,
// matches its signature and has not expired.
TEST(DeviceFiles, StoredCertificatesAreCheckedFirst) {
  SigningKey device = testkit::test_key(3);
  SigningKey provider = testkit::test_provider_key();
  const std::vector<std::string> trusted = {provider.public_key().hex()};
  SignedClaim good = make_cert(provider, device.public_key().hex(), kStart + 1000);
  SignedClaim tampered = good;
  // Changed after signing, so the signature no longer fits the body although the signer is
  // trusted.
  tampered.body.account = "acct-2";
  SignedClaim bad_signer = good;
  // Not a hex key. It is not in the trusted list either, yet the error names the bad format, so
  // that is checked before trust.
  bad_signer.signer = "zz";
  struct Case {
    SignedClaim cert;
    std::vector<std::string> keys;
    uint64_t now;
    std::string error;  // empty: stored
  };
  const std::string untrusted = "Vantiro sent a certificate this computer cannot trust: ";
  // The expiry is inclusive: a certificate that ends at kStart + 1000 is stored at exactly that
  // time and refused at kStart + 1001.
  const Case cases[] = {
      {good, trusted, kStart + 1000, ""},
      {make_cert(provider, testkit::test_key(4).public_key().hex(), kStart + 1000), trusted, kStart,
       "Vantiro sent a certificate for another computer"},
      {good, {}, kStart, untrusted + "device certificate for Test Person is not signed by a trusted identity provider"},
      {good, trusted, kStart + 1001, untrusted + "device certificate for Test Person (Studio PC) has expired"},
      {tampered, trusted, kStart, untrusted + "signature check failed: the data was changed after it was signed"},
      {bad_signer, trusted, kStart, untrusted + "malformed public key"},
  };
  for (const Case& c : cases) {
    testkit::TempDir home;
    auto stored = store_service_certificate(home.path(), device.public_key(), c.cert, c.keys, c.now);
    if (c.error.empty()) {
      ASSERT_TRUE(stored) << stored.error().joined();
      // The keys used for the check are saved beside the certificate as its trusted issuers.
      EXPECT_EQ(read_issuers(home.path()), trusted);
    } else {
      ASSERT_FALSE(stored);
      EXPECT_EQ(stored.error().joined(), c.error);
      // A refusal must leave neither file, so a new home is used for each case.
      EXPECT_FALSE(std::filesystem::exists(home / "cert.json"));
      EXPECT_FALSE(std::filesystem::exists(home / "issuers.json"));
    }
  }
}

// HOSTNAME is used only when COMPUTERNAME is absent. If it is set but blank after trimming, the
// name becomes "Computer", even with a host name at hand.
TEST(DeviceFiles, ComputerName) {
  struct Case {
    const char* computer;
    const char* host;
    std::string name;
  };
  const Case cases[] = {
      {" Studio PC\n", "box", "Studio PC"},
      {"   ", "box", "Computer"},
      {"", "box", "Computer"},
      {nullptr, "box", "box"},
  };
  for (const Case& c : cases) {
    EnvVar a("COMPUTERNAME", c.computer);
    EnvVar b("HOSTNAME", c.host);
    // The second value is the system name that the start request sends as "os".
    EXPECT_EQ(computer_name(), std::make_pair(c.name, std::string("Windows")));
  }
}

}  // namespace
