// Signing in with the real programs: `holvand run` against the stand-in
// service program on a temporary home and ports of their own, driven by
// `holvand call` and the stand-in's control interface.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "atomic_file.hpp"
#include "json.hpp"
#include "program_child.hpp"
#include "signed_record.hpp"
#include "temp_dir.hpp"
#include "account/vnt.hpp"

using namespace holvan;
using testchild::Child;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Every sign-in poll comes one interval (at least 5 seconds) after the last,
// and a sanitizer build is slow: outcomes of a poll get this long.
constexpr auto kPollLimit = 30s;

class SignInDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path() / "home";
    vnt_ = std::make_unique<Child>(FAKE_VNT_PATH, std::vector<std::string>{}, dir_.path() / "vnt.out",
                                   dir_.path() / "vnt.err");
    ASSERT_TRUE(vnt_->started());
    // The service is given no port and prints its URL as its first line, so the address can be
    // read only once a whole line is out.
    ASSERT_TRUE(vnt_->wait_out("\n")) << vnt_->err();
    base_url_ = vnt_->out().substr(0, vnt_->out().find('\n'));
    ASSERT_EQ(base_url_.rfind("http://127.0.0.1:", 0), 0u) << base_url_;
    auto client = new_service_client(base_url_);
    ASSERT_TRUE(client) << client.error().joined();
    control_ = std::move(*client);
    port_ = testchild::free_port();
  }
  // The daemon goes first, so the service is still there while it shuts down. `daemon_` is null
  // when SetUp failed early. After a test that stopped the daemon itself, wait_exit has to give
  // the same 0 again.
  void TearDown() override {
    if (daemon_) {
      daemon_->interrupt();
      EXPECT_EQ(daemon_->wait_exit(15s), 0) << daemon_->err();
    }
    vnt_->interrupt();
    vnt_->wait_exit(5s);
  }

  // Daemon and calls get the same home, port and environment. The running number gives each child
  // output files of its own, so a later call does not write over the daemon's standard error,
  // which the tests keep searching.
  std::unique_ptr<Child> holvand(std::vector<std::string> args) {
    args.insert(args.end(), {"--home", home_.string(), "--api-port", std::to_string(port_)});
    auto n = std::to_string(++children_);
    return std::make_unique<Child>(HOLVAND_PATH, args, dir_.path() / ("out" + n), dir_.path() / ("err" + n), env_);
  }
  void start_daemon() {
    daemon_ = holvand({"run"});
    ASSERT_TRUE(daemon_->wait_err("[holvand] not signed in yet; answering apps on the local port only\n"))
        << daemon_->err();
  }
  // A refusal is an answer too: the tests compare bodies with "ok":false that came through here,
  // so exit code 0 is expected for those as well.
  Json call(const std::string& request) {
    auto child = holvand({"call", "--json", request});
    auto code = child->wait_exit(20s);
    EXPECT_EQ(code, 0) << child->err();
    auto parsed = parse_json(child->out());
    EXPECT_TRUE(parsed) << child->out();
    return parsed ? *parsed : Json();
  }
  Json hello() {
    Json answer = call(R"({"op":"hello"})");
    const Json* result = answer.get("result");
    return result ? *result : Json();
  }
  // A sign-in started through the daemon; its user code.
  std::string sign_in() {
    Json answer = call(R"({"op":"sign-in"})");
    EXPECT_EQ(*answer.get("ok"), Json(true)) << write_json(answer);
    const Json* result = answer.get("result");
    if (!result) return {};
    const std::string code = result->get("code")->as_string();
    EXPECT_EQ(result->get("link")->as_string(), base_url_ + "/link?code=" + code);
    Json waiting = hello();
    EXPECT_EQ(write_json(*waiting.get("signing_in")), write_json(*result));
    // When a refused sign-in came before, its message was still showing until now; null here means
    // that starting a new one clears it.
    EXPECT_TRUE(waiting.get("message")->is_null());
    return code;
  }
  void control(const std::string& path, Json body) {
    auto reply = post_service_json(control_, path, body);
    ASSERT_TRUE(reply) << reply.error().joined();
    ASSERT_EQ(reply->status, 200) << path << " " << write_json(reply->body);
  }
  // Waits until "hello" shows `message`.
  bool hello_message_becomes(const std::string& message) {
    // Each try runs a new `holvand call`. The message may still be null, hence the type check
    // before the text is read.
    return testchild::wait_until(
        [&] {
          Json h = hello();
          const Json* m = h.get("message");
          return m && m->is_string() && m->as_string() == message;
        },
        kPollLimit);
  }
  // Keeps at most the first 64 characters of the output; shorter output gives a shorter id, which
  // the caller catches by its size.
  std::string device_id() {
    auto child = holvand({"id"});
    child->wait_exit(20s);
    return child->out().substr(0, 64);
  }

  // Declared first and so destroyed last, after the children whose output files and home lie in
  // it.
  testkit::TempDir dir_;
  fs::path home_;
  uint16_t port_ = 0;
  int children_ = 0;
  std::unique_ptr<Child> vnt_;
  std::string base_url_;
  ServiceClient control_;
  // Can be filled only after SetUp, as it holds the service's URL, and must be filled before
  // start_daemon, as a child gets it when it is created.
  std::vector<std::string> env_;
  std::unique_ptr<Child> daemon_;
};

TEST_F(SignInDaemonTest, CancelledDeniedAndRunOutCodesLeaveTheDaemonNotSignedIn) {
  env_ = {"HOLVAN_VNT_URL=" + base_url_};
  start_daemon();

  sign_in();
  EXPECT_EQ(write_json(call(R"({"op":"sign-in-cancel"})")), R"({"ok":true,"result":"not signing in"})");
  Json idle = hello();
  EXPECT_TRUE(idle.get("signing_in")->is_null());
  // Cancelling leaves no message, unlike the denied and run-out codes below.
  EXPECT_TRUE(idle.get("message")->is_null());

  struct Case {
    const char* control;
    const char* message;
  };
  for (const Case& c : {Case{"/_control/deny", "Sign-in was not approved in the browser."},
                        Case{"/_control/expire", "The sign-in code ran out. Press Sign in again."}}) {
    // Both cases use the same daemon, so the second also shows that a failed sign-in does not stop
    // the next one.
    const std::string code = sign_in();
    control(c.control, Json(JsonObject{{"user_code", Json(code)}}));
    EXPECT_TRUE(hello_message_becomes(c.message)) << c.control << "\n" << daemon_->err();
    EXPECT_TRUE(hello().get("signing_in")->is_null());
  }
  EXPECT_FALSE(fs::exists(home_ / "cert.json"));
  EXPECT_FALSE(fs::exists(home_ / "issuers.json"));
  EXPECT_FALSE(hello().get("signed_in")->as_bool());
}

TEST_F(SignInDaemonTest, ApprovedSignInStartsTheDaemonAndSignOutGoesBack) {
  // A margin longer than the certificate's life: the renewal renews as soon as the node is up.
  env_ = {"HOLVAN_VNT_URL=" + base_url_, "HOLVAN_RENEW_BEFORE_MS=" + std::to_string(60ull * 24 * 3600 * 1000)};
  start_daemon();
  const std::string id = device_id();
  ASSERT_EQ(id.size(), 64u);

  for (const char* name : {"Ada", "Ben"}) {
    SCOPED_TRACE(name);
    // The daemon's standard error keeps growing over both rounds, so a line that comes once a
    // round is waited for by its count: once for Ada, twice for Ben.
    const size_t round = name[0] == 'A' ? 1 : 2;
    const std::string code = sign_in();
    control("/_control/approve",
            Json(JsonObject{{"account", Json(std::string("acct-") + name)}, {"name", Json(name)}, {"user_code", Json(code)}}));
    ASSERT_TRUE(daemon_->wait_err(std::string("[holvand] signed in as ") + name + "\n", kPollLimit)) << daemon_->err();
    EXPECT_TRUE(fs::exists(home_ / "cert.json"));
    EXPECT_TRUE(fs::exists(home_ / "issuers.json"));
    ASSERT_TRUE(daemon_->wait_err("[holvand] signed in; starting\n", 10s, round)) << daemon_->err();
    ASSERT_TRUE(daemon_->wait_err(std::string("[holvand] ") + name + " online as " + id.substr(0, 8) +
                                      ", 0 project(s), app port " + std::to_string(port_) + "\n",
                                  20s))
        << daemon_->err();

    // The renewal's new certificate is the one the API shows and cert.json holds.
    const std::string renewed = "[holvand] certificate renewed until ";
    ASSERT_TRUE(daemon_->wait_err(renewed, 20s, round)) << daemon_->err();
    const std::string err = daemon_->err();
    // The last match is this round's renewal, since Ada's is still in the text during Ben's round.
    // The number runs from there to the line feed.
    const size_t at = err.rfind(renewed) + renewed.size();
    const uint64_t until = std::stoull(err.substr(at, err.find('\n', at) - at));
    auto cert = parse_signed_claim(read_file(home_ / "cert.json").value_or(""));
    ASSERT_TRUE(cert);
    EXPECT_EQ(cert->body.expires_ms, until);
    EXPECT_EQ(cert->body.name, name);

    Json h = hello();
    EXPECT_TRUE(h.get("signed_in")->as_bool()) << write_json(h);
    EXPECT_EQ(h.get("name")->as_string(), name);
    EXPECT_EQ(h.get("account")->as_string(), std::string("acct-") + name);
    EXPECT_EQ(h.get("signed_in_until_ms")->as_u64(), until);
    EXPECT_EQ(write_json(call(R"({"op":"sign-in"})")), R"({"error":"This computer is already signed in.","ok":false})");
    // Ben stays signed in, so that the interrupt after the loop meets a running node.
    if (round == 2) break;

    // Signing out restarts the daemon in the reduced API, and a new sign-in starts it again.
    EXPECT_EQ(write_json(call(R"({"op":"sign-out"})")), R"({"ok":true,"result":"signed out"})");
    ASSERT_TRUE(daemon_->wait_err("[holvand] signed out\n", 20s, round)) << daemon_->err();
    // This line came once at the first start and comes again after each sign-out, so after round 1
    // it is the second one that counts.
    ASSERT_TRUE(daemon_->wait_err("[holvand] not signed in yet", 20s, round + 1)) << daemon_->err();
    EXPECT_FALSE(fs::exists(home_ / "cert.json"));
    Json after = hello();
    EXPECT_FALSE(after.get("signed_in")->as_bool());
    EXPECT_EQ(write_json(call(R"({"op":"items"})")),
              R"({"error":"This computer is not signed in to Vantiro yet.","ok":false})");
  }
  // Ctrl-C while the renewal sleeps: the run shuts down at once, without "signed out".
  daemon_->interrupt();
  EXPECT_EQ(daemon_->wait_exit(15s), 0) << daemon_->err();
  // The one line is from Ada's sign-out; a second would mean that the interrupt had signed Ben
  // out.
  EXPECT_EQ(testchild::count_of(daemon_->err(), "[holvand] signed out\n"), 1u);
}

}  // namespace
