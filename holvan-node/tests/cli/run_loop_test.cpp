// One signed-in run of the daemon in-process: the node, the renewal and the
// members synchronisation start with it, and everything that holds the hub
// has let go of it when the run returns.
#include "cli/run_loop.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "api/api_unlinked.hpp"
#include "cli/api_client.hpp"
#include "atomic_file.hpp"
#include "blobs/blob_store.hpp"
#include "media/media_server.hpp"
#include "node_fixture.hpp"
#include "program_child.hpp"
#include "record.hpp"
#include "vnt_test_support.hpp"

using namespace holvan;
using namespace holvan::vnt_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kHour = 3600000;

struct RunFixture : ::testing::Test {
  nodetest::NodeHome home;
  NoKeyStore keys;
  LogCapture logs;
  std::mutex mu;
  std::weak_ptr<Hub> hub_seen;
  uint16_t port = testchild::free_port();

  DaemonEnv env() {
    DaemonEnv e;
    e.key_store = &keys;
    e.log = logs.fn();
    e.vnt.log = logs.fn();
    e.node_parts = [this](std::shared_ptr<Hub> hub, Runtime& runtime) {
      {
        std::lock_guard lock(mu);
        hub_seen = hub;
      }
      NodeParts parts;
      parts.media_server = spawn_media_server;
      // No project is open in these runs: nothing to watch.
      parts.watch_teammate = [](const std::shared_ptr<Project>&, const std::string&) {};
      parts.start_app_tasks = [](const std::shared_ptr<Project>&) {};
      auto ex = runtime.executor();
      parts.bind = [ex](QuicEndpointConfig cfg) {
        cfg.bind = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
        return bind_quic_endpoint(ex, std::move(cfg));
      };
      return parts;
    };
    return e;
  }
  RunArgs args() { return RunArgs{home.home(), port, true, false}; }
  std::shared_ptr<Hub> hub() {
    std::lock_guard lock(mu);
    return hub_seen.lock();
  }
  bool logged(std::string_view line, std::chrono::milliseconds limit = 10s) {
    return testchild::wait_until(
        [&] {
          auto lines = logs.lines();
          return std::find(lines.begin(), lines.end(), line) != lines.end();
        },
        limit);
  }
  Result<Json> call(const std::string& request) {
    std::string out;
    HV_TRYV(run_api_client(home.home(), "call", {"--json", request}, port,
                           [&](std::string_view line) { out += line; }));
    return parse_json(out);
  }
  // Waits for the run to end. One that does not end is a hang: its threads'
  // stacks are printed and the process ends here, since the run's future
  // would otherwise block this test until the test runner's own limit.
  template <typename Future>
  void expect_run_ends(Future& run, std::chrono::seconds limit = 20s) {
    if (run.wait_for(limit) == std::future_status::ready) return;
    std::string lines;
    for (const auto& line : logs.lines()) lines += line + "\n";
    std::fprintf(stderr, "the run did not end within %llds; its log:\n%s\nthreads:\n%s\n",
                 static_cast<long long>(limit.count()), lines.c_str(), testchild::thread_stacks(home.home()).c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
  // Waits for a log line; one that does not come is a hang, reported as expect_run_ends does.
  void expect_logged(std::string_view line, std::chrono::seconds limit = 20s) {
    if (logged(line, limit)) return;
    std::string lines;
    for (const auto& l : logs.lines()) lines += l + "\n";
    std::fprintf(stderr, "no \"%.*s\" within %llds; the log:\n%s\nthreads:\n%s\n", static_cast<int>(line.size()),
                 line.data(), static_cast<long long>(limit.count()), lines.c_str(),
                 testchild::thread_stacks(home.home()).c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
  // The run ended, everything that held its hub is gone and its blob store can be opened again.
  void expect_all_let_go() {
    std::lock_guard lock(mu);
    EXPECT_TRUE(hub_seen.expired());
    EXPECT_TRUE(open_blob_store(home.home() / "media" / "store"));
  }
};

TEST_F(RunFixture, StartsTheNodeThenShutsItDownOnSignOut) {
  auto run = std::async(std::launch::async, [&] { return run_daemon_in_fresh_runtime(args(), env()); });
  const std::string status = "[holvand] " + home.cert.body.name + " online as " +
                             home.cert.body.device.substr(0, 8) + ", 0 project(s), app port " + std::to_string(port);
  ASSERT_TRUE(logged(status));
  {
    auto hub = this->hub();
    ASSERT_TRUE(hub);
    EXPECT_TRUE(hub->endpoint.filled());
    EXPECT_TRUE(hub->media.filled());
    EXPECT_TRUE(fs::is_directory(home.home() / "media" / "store"));
  }
  auto answer = call(R"({"op":"sign-out"})");
  ASSERT_TRUE(answer) << answer.error().joined();
  EXPECT_EQ(write_json(*answer), R"({"ok":true,"result":"signed out"})");
  expect_run_ends(run);
  auto outcome = run.get();
  ASSERT_TRUE(outcome) << outcome.error().long_form();
  EXPECT_EQ(*outcome, RunOutcome::restart);

  auto lines = logs.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "[holvand] signed out");
  expect_all_let_go();
}

// Sign-out stops the accept loop while connections keep arriving, so the
// stop often lands while that loop is running on an io thread; the run must
// still end every time.
TEST_F(RunFixture, SignOutEndsTheRunWhileConnectionsKeepArriving) {
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(write_file_atomic(home.home() / "cert.json", write_signed_claim_pretty(home.cert)));
    auto run = std::async(std::launch::async, [&] { return run_daemon_in_fresh_runtime(args(), env()); });
    ASSERT_TRUE(testchild::wait_until([&] { return hub() != nullptr; }, 10s));
    std::atomic<bool> stop{false};
    std::vector<std::jthread> knockers;
    for (int i = 0; i < 4; ++i) {
      knockers.emplace_back([&] {
        asio::io_context io;
        const asio::ip::tcp::endpoint at(asio::ip::address_v4::loopback(), port);
        while (!stop) {
          asio::ip::tcp::socket socket(io);
          std::error_code ec;
          socket.connect(at, ec);
        }
      });
    }
    // The knockers may fill the allowance of connections without a token for
    // a moment, and then ours is closed unanswered: ask again.
    auto answer = call(R"({"op":"sign-out"})");
    for (int i = 0; i < 100 && !answer; ++i) {
      std::this_thread::sleep_for(20ms);
      answer = call(R"({"op":"sign-out"})");
    }
    // The sign-out has fired by now (before its answer was written).
    stop = true;
    knockers.clear();
    if (!answer) {
      ADD_FAILURE() << "no answer to sign-out while connections kept arriving: " << answer.error().joined();
      answer = call(R"({"op":"sign-out"})");
    }
    ASSERT_TRUE(answer) << answer.error().joined();
    expect_run_ends(run);
    auto outcome = run.get();
    ASSERT_TRUE(outcome) << outcome.error().long_form();
    EXPECT_EQ(*outcome, RunOutcome::restart);
    std::lock_guard lock(mu);
    hub_seen.reset();
  }
}

// Work that ignores the end of its run (a blocking job that waits for the
// test) holds up the next run only for the shutdown's limit: then it is left
// behind with one log line and the loop starts the next run.
TEST_F(RunFixture, TheNextRunStartsWhileWorkOfTheLastOneStillRuns) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> stuck{false};
  std::atomic<int> runs{0};
  DaemonEnv e = env();
  e.shutdown_limit_ms = 200;
  e.node_parts = [&, parts = e.node_parts](std::shared_ptr<Hub> hub, Runtime& runtime) {
    if (runs++ == 0)
      asio::post(runtime.blocking_pool(), [&stuck, released] {
        stuck = true;
        released.wait();
      });
    return parts(hub, runtime);
  };
  auto loop = std::async(std::launch::async, [&] { return run_daemon_loop(args(), e); });
  ASSERT_TRUE(testchild::wait_until([&] { return stuck.load(); }, 20s));
  auto answer = call(R"({"op":"sign-out"})");
  ASSERT_TRUE(answer) << answer.error().joined();

  const std::string left = abandoned_work_line(200);
  const std::string next = std::string(kNotSignedInLine);
  expect_logged(left);
  // The next run started (without cert.json it waits for a sign-in), and answers.
  expect_logged(next);
  auto lines = logs.lines();
  auto signed_out = std::find(lines.begin(), lines.end(), "[holvand] signed out");
  ASSERT_NE(signed_out, lines.end());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), left), 1);
  EXPECT_LT(signed_out, std::find(lines.begin(), lines.end(), left));
  EXPECT_LT(std::find(lines.begin(), lines.end(), left), std::find(lines.begin(), lines.end(), next));
  auto hello = call(R"({"op":"hello"})");
  ASSERT_TRUE(hello) << hello.error().joined();
  EXPECT_FALSE(hello->get("result")->get("signed_in")->as_bool()) << write_json(*hello);

  // Ctrl-C ends the loop; the second run holds the signal's handler by now.
  ::kill(::getpid(), SIGINT);
  expect_run_ends(loop);
  auto ended = loop.get();
  EXPECT_TRUE(ended) << ended.error().long_form();
  release.set_value();
}

TEST_F(RunFixture, AStartThatFailsEndsTheRunWithItsError) {
  // A file where the media folder goes: the node cannot start.
  ASSERT_TRUE(write_file_atomic(home.home() / "media", "x"));
  auto outcome = run_daemon_in_fresh_runtime(args(), env());
  ASSERT_FALSE(outcome);
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find(" online as "), std::string::npos) << line;
  std::lock_guard lock(mu);
  EXPECT_TRUE(hub_seen.expired());
}

// The renewal works on the hub's own certificate: a renewed one is what the
// API shows, and a refusal signs the computer out and ends the run.
struct RenewalRun : RunFixture {
  fake_vnt::FakeVnt vnt;
  SigningKey key = home.key;
  SignedClaim cert;

  RenewalRun() {
    const std::string device = key.public_key().hex();
    vnt.link_device(device, "acct-1", "Ada", "Studio PC");
    cert = vnt.issue_certificate(device, "acct-1", "Ada", "Studio PC", kHour);
    EXPECT_TRUE(write_file_atomic(home.home() / "cert.json", write_signed_claim_pretty(cert)));
    EXPECT_TRUE(write_file_atomic(home.home() / "issuers.json", to_json(std::vector<std::string>{vnt.provider_key()})));
    EXPECT_TRUE(write_file_atomic(home.home() / "server.json", R"({"url":"https://vnt.test"})"));
  }
  DaemonEnv renewal_env() {
    DaemonEnv e = env();
    e.vnt.http = std::make_shared<InProcessTransport>(vnt);
    return e;
  }
};

TEST_F(RenewalRun, ARenewedCertificateIsTheOneTheApiShows) {
  auto run = std::async(std::launch::async, [&] { return run_daemon_in_fresh_runtime(args(), renewal_env()); });
  const std::string renewed = "[holvand] certificate renewed until ";
  ASSERT_TRUE(testchild::wait_until(
      [&] {
        for (const auto& line : logs.lines())
          if (line.starts_with(renewed)) return true;
        return false;
      },
      10s));
  auto stored = parse_signed_claim(read_file(home.home() / "cert.json").value_or(""));
  ASSERT_TRUE(stored);
  const uint64_t until = stored->body.expires_ms;
  EXPECT_GT(until, cert.body.expires_ms);
  EXPECT_TRUE(logged(renewed + std::to_string(until)));
  auto hello = call(R"({"op":"hello"})");
  ASSERT_TRUE(hello) << hello.error().joined();
  EXPECT_EQ(hello->get("result")->get("signed_in_until_ms")->as_u64(), until) << write_json(*hello);
  EXPECT_EQ(hub()->identity.certificate()->body.expires_ms, until);

  // The renewal now sleeps for long: the end of the run cuts its wait short.
  ASSERT_TRUE(call(R"({"op":"sign-out"})"));
  expect_run_ends(run);
  EXPECT_EQ(run.get(), RunOutcome::restart);
  expect_all_let_go();
}

TEST_F(RenewalRun, ARefusedRenewalSignsOutAndEndsTheRun) {
  vnt.unlink_device(key.public_key().hex(), "revoked");
  auto outcome = run_daemon_in_fresh_runtime(args(), renewal_env());
  ASSERT_TRUE(outcome) << outcome.error().long_form();
  EXPECT_EQ(*outcome, RunOutcome::restart);
  EXPECT_FALSE(fs::exists(home.home() / "cert.json"));
  EXPECT_EQ(signed_out_message(home.home()), "This computer was unlinked from Vantiro. Sign in again.");
  EXPECT_EQ(logs.lines().back(), "[holvand] signed out");
  expect_all_let_go();
}

}  // namespace
