// Memory figures of real daemons, measured rather than asserted: they are
// run by hand (--gtest_also_run_disabled_tests --gtest_filter='MemoryProbe.*')
// and print one line per figure.
// - One oversized request: a member's session sends one 63 MiB JSON request
//   and the daemon's peak (VmHWM) is read before and after; then four at once
//   from four sessions against a fresh start.
// - Edits over time: Ann's "set"s over one API connection, Bob bringing them
//   in; both daemons' resident size after every thousand synced edits
//   (HOLVAN_PROBE_EDITS, 10,000 by default).
// HOLVAN_PROBE_DAEMON_ENV ("K=V K=V") adds to the daemons' environment.
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "api/api_token.hpp"
#include "async_test_util.hpp"
#include "atomic_file.hpp"
#include "daemon_test.hpp"
#include "node/node_start.hpp"
#include "peer/quic_endpoint.hpp"
#include "proc_status.hpp"
#include "signed_record.hpp"

using namespace holvan;
using holvan::testing::mb;
using holvan::testing::status_kb;
using e2e::Teammate;
using holvan::testing::AsyncRunner;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kLimit = 60s;

// The process's CPU time so far (user and system), in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // state is field 3; utime and stime are 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// One API connection kept open: a request per line, an answer per line.
class ApiLine {
 public:
  ApiLine(uint16_t port, std::string token) : socket_(io_), token_(std::move(token)) {
    socket_.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
  }
  Json ask(Json request) {
    request.as_object().insert_or_assign("token", Json(token_));
    std::string line = write_json(request);
    line += '\n';
    asio::write(socket_, asio::buffer(line));
    const size_t n = asio::read_until(socket_, asio::dynamic_buffer(buffer_), '\n');
    std::string answer = buffer_.substr(0, n);
    buffer_.erase(0, n);
    auto parsed = parse_json(answer);
    return parsed ? *parsed : Json();
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  std::string token_;
  std::string buffer_;
};

class MemoryProbe : public e2e::DaemonTest {
 protected:
  MemoryProbe() : DaemonTest(kLimit) {}
  void SetUp() override {
    DaemonTest::SetUp();
    // Settings for the daemons' environment, for experiments (allocator options…): "K=V K=V".
    if (const char* given = std::getenv("HOLVAN_PROBE_DAEMON_ENV")) {
      std::istringstream words(given);
      for (std::string word; words >> word;) extra_env_.push_back(word);
    }
    for (Teammate* t : {&ann_, &bob_}) place(*t);
  }

  fs::path folder(const Teammate& t) const { return project_folder(t, project_); }
  std::string head(const Teammate& t) const { return read_file(folder(t) / "head").value_or(""); }

  // Ann's live project with Bob as a member, one item, Bob joined.
  void share() {
    project_ = create_live_project(ann_, {&bob_}, R"({"title":{"kind":"lab.photo","lane":"develop","schema":1,"state":{"size":1},"assets":[]}})");
    ASSERT_FALSE(project_.empty());
    result(bob_, Json(JsonObject{{"from", Json(ann_.device)}, {"op", Json("join")}, {"project", Json(project_)}}));
  }

  void print(const std::string& what, const Teammate& t) {
    // The store's mapped pages count in the resident size: RssFile shows them apart from the heap's RssAnon.
    const pid_t pid = t.daemon->pid();
    std::printf("[probe] %s: %s RSS %.1f MB (anonymous %.1f, files %.1f), peak %.1f MB, CPU %.1f s\n", what.c_str(),
                t.name.c_str(), mb(status_kb(pid, "VmRSS")), mb(status_kb(pid, "RssAnon")),
                mb(status_kb(pid, "RssFile")), mb(status_kb(pid, "VmHWM")), cpu_seconds(pid));
    std::fflush(stdout);
  }

  // `sessions` sessions of Bob's device at once, each sending one request of
  // `bytes` bytes of "[0,0,…]" once admitted; each answer's first bytes.
  std::vector<std::string> oversized_requests(const SecretKey& key, const Bytes& cert, int sessions, size_t bytes) {
    std::string request = "[";
    while (request.size() + 3 < bytes) request += "0,";
    request += "0]";
    std::vector<std::string> answers(static_cast<size_t>(sessions));
    AsyncRunner runner(4);
    QuicEndpointConfig config;
    config.secret_key = key;
    config.alpns = {std::string(kSyncAlpn)};
    config.bind = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    auto relay = parse_relay_url(relay_url_);
    EXPECT_TRUE(relay);
    if (relay) config.relay = *relay;
    auto endpoint = bind_quic_endpoint(runner.executor(), std::move(config));
    EXPECT_TRUE(endpoint) << endpoint.error().long_form();
    if (!endpoint) return answers;
    auto peer = parse_device_id(ann_.device);
    EXPECT_TRUE(peer);
    const std::string project = project_;

    auto frame = [](const std::string& payload) {
      std::string out(4, '\0');
      const uint32_t n = static_cast<uint32_t>(payload.size());
      for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xff);
      return out + payload;
    };
    auto read_answer = [](PeerStream& stream) -> asio::awaitable<std::string> {
      std::array<uint8_t, 4> header{};
      auto got = co_await stream.read_exact(header, deadline_in(300s));
      if (!got) co_return "(no answer: " + got.error().message() + ")";
      const uint32_t n = header[0] | header[1] << 8 | header[2] << 16 | static_cast<uint32_t>(header[3]) << 24;
      std::vector<uint8_t> payload(std::min<uint32_t>(n, 64u << 10));
      auto body = co_await stream.read_exact(payload, deadline_in(300s));
      if (!body) co_return "(answer cut: " + body.error().message() + ")";
      co_return std::string(payload.begin(), payload.end());
    };
    auto one = [&](size_t index) -> asio::awaitable<void> {
      auto conn = co_await (*endpoint)->connect(*peer, std::string(kSyncAlpn), deadline_in(60s));
      if (!conn) {
        answers[index] = "(no connection: " + conn.error().message() + ")";
        co_return;
      }
      auto stream = co_await (*conn)->open_bi();
      if (!stream) {
        answers[index] = "(no stream)";
        co_return;
      }
      const std::string hello = frame(cert) + frame(project);
      auto wrote = co_await (*stream)->write_all(hello, deadline_in(60s));
      const std::string admitted = co_await read_answer(**stream);
      if (!wrote || admitted.rfind("refused", 0) == 0 || admitted.rfind("(", 0) == 0) {
        answers[index] = "(not admitted: " + admitted + ")";
        co_return;
      }
      const std::string big = frame(request);
      auto sent = co_await (*stream)->write_all(big, deadline_in(300s));
      // (No co_await inside a conditional expression: GCC 12 miscompiles it.)
      if (sent) {
        std::string answer = co_await read_answer(**stream);
        answers[index] = answer.substr(0, 120);
      } else {
        answers[index] = "(request cut: " + sent.error().message() + ")";
      }
      (*conn)->close(0, "done");
    };
    runner.run(
        [&]() -> asio::awaitable<void> {
          co_await (*endpoint)->online(deadline_in(30s));
          auto finished = std::make_shared<std::atomic<size_t>>(0);
          for (size_t i = 0; i < answers.size(); ++i)
            asio::co_spawn(runner.executor(), one(i), [finished](std::exception_ptr) { ++*finished; });
          while (*finished < answers.size()) co_await holvan::testing::sleep_for(20ms);
        },
        600s);
    return answers;
  }

  Teammate ann_{"ann", "Ann"};
  Teammate bob_{"bob", "Bob"};
  std::string project_;
};

TEST_F(MemoryProbe, DISABLED_OneOversizedRequest) {
  sign_in(ann_);
  sign_in(bob_);
  share();
  // Bob's device speaks from this process: his daemon steps aside.
  bob_.daemon->interrupt();
  ASSERT_EQ(bob_.daemon->wait_exit(20s), 0) << bob_.daemon->err();
  bob_.daemon.reset();
  auto seed = read_file(bob_.home / "device.key");
  ASSERT_TRUE(seed && seed->size() == 32);
  std::array<uint8_t, 32> raw{};
  std::memcpy(raw.data(), seed->data(), 32);
  const SecretKey key = SecretKey::from_seed(raw);
  auto cert = parse_signed_claim(read_file(bob_.home / "cert.json").value_or(""));
  ASSERT_TRUE(cert) << cert.error().long_form();
  const Bytes shown = certificate_json(*cert);
  constexpr size_t kRequest = 63u << 20;

  for (int sessions : {1, 4}) {
    // A fresh start for each, so that the peak is this measure's.
    ann_.daemon->interrupt();
    ASSERT_EQ(ann_.daemon->wait_exit(20s), 0) << ann_.daemon->err();
    start(ann_);
    ASSERT_TRUE(ann_.daemon->wait_err(" online as ", kLimit)) << ann_.daemon->err();
    print("before " + std::to_string(sessions) + " request(s) of 63 MiB", ann_);
    const long before = status_kb(ann_.daemon->pid(), "VmHWM");
    auto answers = oversized_requests(key, shown, sessions, kRequest);
    const long after = status_kb(ann_.daemon->pid(), "VmHWM");
    print("after " + std::to_string(sessions) + " request(s) of 63 MiB", ann_);
    std::printf("[probe] %d session(s): peak rose by %.1f MB (%.2f times one request)\n", sessions,
                mb(after - before), static_cast<double>(after - before) * 1024.0 / kRequest);
    for (const auto& a : answers) std::printf("[probe]   answer: %s\n", a.c_str());
    std::fflush(stdout);
  }
}

TEST_F(MemoryProbe, DISABLED_EditsOverTime) {
  const char* given = std::getenv("HOLVAN_PROBE_EDITS");
  const long edits = given ? std::strtol(given, nullptr, 10) : 10000;
  sign_in(ann_);
  sign_in(bob_);
  share();
  auto token = load_or_create_api_token(ann_.home);
  ASSERT_TRUE(token);
  ApiLine api(ann_.port, *token);
  print("0 edits", ann_);
  print("0 edits", bob_);
  const auto started = std::chrono::steady_clock::now();
  for (long n = 1; n <= edits; ++n) {
    Json answer = api.ask(Json(JsonObject{{"field", Json("size")}, {"key", Json("title")}, {"op", Json("set")},
                                          {"project", Json(project_)}, {"value", Json(static_cast<int64_t>(n + 1))}}));
    const Json* ok = answer.get("ok");
    ASSERT_TRUE(ok && ok->is_bool() && ok->as_bool()) << write_json(answer);
    if (n % 1000 != 0 && n != edits) continue;
    // Synced: Bob stands on Ann's head.
    const bool met = testchild::wait_until([&] { return !head(ann_).empty() && head(ann_) == head(bob_); }, 600s);
    EXPECT_TRUE(met) << "Bob did not catch up after " << n << " edits";
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("[probe] %ld edits (%.0f s):\n", n, s);
    print(std::to_string(n) + " edits", ann_);
    print(std::to_string(n) + " edits", bob_);
    std::printf("[probe]   store: Ann %.1f MB, Bob %.1f MB\n",
                mb(static_cast<long>(fs::file_size(folder(ann_) / "store.lmdb") / 1024)),
                mb(static_cast<long>(fs::file_size(folder(bob_) / "store.lmdb") / 1024)));
  }
}

}  // namespace
