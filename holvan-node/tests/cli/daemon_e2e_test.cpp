// The real program end to end: a temporary home, a free port, a test
// issuer's certificate, driven by `holvand call` and `watch` and raw sockets.
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "atomic_file.hpp"
#include "closing_port.hpp"
#include "damaged_database.hpp"
#include "json.hpp"
#include "program_child.hpp"
#include "signed_record.hpp"
#include "signing.hpp"
#include "temp_dir.hpp"
#include "test_issuer.hpp"

using namespace holvan;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using testchild::Child;
using testchild::free_port;

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path() / "home";
    port_ = free_port();
  }
  std::vector<std::string> with_home(std::vector<std::string> args) {
    args.insert(args.end(), {"--home", home_.string(), "--api-port", std::to_string(port_)});
    return args;
  }
  std::unique_ptr<Child> start(std::vector<std::string> args, std::vector<std::string> env = {}) {
    ++children_;
    auto n = std::to_string(children_);
    return std::make_unique<Child>(HOLVAND_PATH, with_home(std::move(args)), dir_.path() / ("out" + n),
                                   dir_.path() / ("err" + n), env);
  }
  struct Ran {
    int code;
    std::string out, err;
  };
  Ran run(std::vector<std::string> args) {
    auto child = start(std::move(args));
    auto code = child->wait_exit(20s);
    return Ran{code.value_or(-1), child->out(), child->err()};
  }
  Json call(const std::string& request) {
    auto r = run({"call", "--json", request});
    EXPECT_EQ(r.code, 0) << r.err;
    auto parsed = parse_json(r.out);
    EXPECT_TRUE(parsed) << r.out;
    return parsed ? *parsed : Json();
  }
  std::string device_id() {
    auto r = run({"id"});
    return r.out.substr(0, 64);
  }
  void sign_in() {
    auto secret = read_file(home_ / "device.key");
    ASSERT_TRUE(secret && secret->size() == 32);
    std::array<uint8_t, 32> raw;
    std::memcpy(raw.data(), secret->data(), 32);
    testkit::TestIssuer issuer;
    auto cert = issuer.issue(signing_key_from_secret(raw).public_key());
    ASSERT_TRUE(write_file_atomic(home_ / "cert.json", write_signed_claim_pretty(cert)));
  }
  std::string raw_exchange(const std::string& bytes, size_t lines) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port_));
    asio::write(s, asio::buffer(bytes));
    std::string got;
    char buf[4096];
    std::error_code ec;
    while (static_cast<size_t>(std::count(got.begin(), got.end(), '\n')) < lines) {
      size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec) break;
      got.append(buf, n);
    }
    return got;
  }
  std::string token() { return *read_file(home_ / "api.token"); }

  std::unique_ptr<asio::ip::tcp::socket> connect(asio::io_context& io) {
    auto s = std::make_unique<asio::ip::tcp::socket>(io);
    s->connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port_));
    return s;
  }
  // The next line the daemon sends (with its "\n"); empty when none comes within 20 s.
  static std::string read_line(asio::ip::tcp::socket& s) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{s.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char b[512];
      ssize_t n = ::recv(s.native_handle(), b, sizeof b, 0);
      if (n <= 0) break;
      got.append(b, static_cast<size_t>(n));
    }
    return got;
  }
  // True once the daemon has closed its side (end of stream or a reset), within `limit`.
  static bool closed_by_daemon(asio::ip::tcp::socket& s, std::chrono::steady_clock::time_point until) {
    for (;;) {
      pollfd p{s.native_handle(), POLLIN, 0};
      const int ready = ::poll(&p, 1, 100);
      if (ready > 0) {
        char b[64];
        ssize_t n = ::recv(s.native_handle(), b, sizeof b, MSG_DONTWAIT);
        if (n <= 0) return n == 0 || errno != EAGAIN;
      }
      if (std::chrono::steady_clock::now() > until) return false;
    }
  }
  // What a test prints when the daemon did not do what it waited for: its log and its threads.
  std::string daemon_state(const Child& daemon) {
    return "daemon log:\n" + daemon.err() + "\nthreads:\n" + testchild::thread_stacks(dir_.path(), daemon.pid());
  }
  size_t descriptors(const Child& daemon) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(daemon.pid()) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
      ++n;
    return n;
  }

  testkit::TempDir dir_;
  fs::path home_;
  uint16_t port_ = 0;
  int children_ = 0;
};

}  // namespace

TEST_F(DaemonTest, NotSignedInThenSignedInAndSignedOut) {
  auto daemon = start({"run"});
  ASSERT_TRUE(daemon->wait_err("[holvand] not signed in yet; answering apps on the local port only\n"));
  const std::string id = device_id();
  auto hello = call(R"({"op":"hello"})");
  ASSERT_TRUE(hello.is_object());
  EXPECT_EQ(write_json(hello),
            R"({"ok":true,"result":{"account":"","device":")" + id +
                R"(","message":null,"name":"","projects":[],"signed_in":false,"signed_in_until_ms":null,"signing_in":null}})");
  EXPECT_EQ(write_json(call(R"({"op":"items"})")),
            R"({"error":"This computer is not signed in to Vantiro yet.","ok":false})");

  auto watcher = start({"watch"});
  ASSERT_TRUE(watcher->wait_out("{\"ok\":true,\"result\":\"subscribed\"}\n"));
  sign_in();
  // Noticed within one check; the watcher is let go and the signed-in API follows on the same port.
  EXPECT_EQ(watcher->wait_exit(6s), 0);
  EXPECT_EQ(watcher->out(), "{\"ok\":true,\"result\":\"subscribed\"}\n");
  ASSERT_TRUE(daemon->wait_err("[holvand] signed in; starting\n"));
  ASSERT_TRUE(daemon->wait_err("[holvand] Ann online as " + id.substr(0, 8) + ", 0 project(s), app port " +
                               std::to_string(port_) + "\n"));
  hello = call(R"({"op":"hello"})");
  EXPECT_EQ(hello.get("result")->get("name")->as_string(), "Ann");
  EXPECT_EQ(hello.get("result")->get("account")->as_string(), "ann");
  EXPECT_TRUE(hello.get("result")->get("signed_in")->as_bool());
  EXPECT_EQ(write_json(call(R"({"op":"Hello"})")), R"({"error":"unknown op Hello","ok":false})");
  EXPECT_EQ(write_json(call(R"({"op":7})")), R"({"error":"op missing","ok":false})");
  EXPECT_EQ(write_json(call(R"({"op":"sign-in"})")), R"({"error":"This computer is already signed in.","ok":false})");

  // Sign-out: cert.json goes, the run restarts and answers as not signed in again.
  EXPECT_EQ(write_json(call(R"({"op":"sign-out"})")), R"({"ok":true,"result":"signed out"})");
  ASSERT_TRUE(daemon->wait_err("[holvand] signed out\n"));
  EXPECT_FALSE(fs::exists(home_ / "cert.json"));
  // The first run logged this line too: only its second copy says the new run holds the port.
  ASSERT_TRUE(daemon->wait_err("[holvand] not signed in yet", 10s, 2));
  auto again = call(R"({"op":"hello"})");
  EXPECT_FALSE(again.get("result")->get("signed_in")->as_bool());

  daemon->interrupt();
  EXPECT_EQ(daemon->wait_exit(10s), 0) << daemon->err();
}

TEST_F(DaemonTest, SecondInstanceRefusedAndStandbyTakesOver) {
  auto first = start({"run"});
  ASSERT_TRUE(first->wait_err("not signed in yet"));
  const std::string id = device_id();
  auto second = run({"run"});
  EXPECT_EQ(second.code, 1);
  EXPECT_EQ(second.err, "Error: holvand is already running on this computer (port " + std::to_string(port_) +
                            " is taken)\n\nCaused by:\n    Address already in use\n");

  auto standby = start({"run", "--standby"});
  const std::string standing = "[holvand] another holvand runs on this computer (port " + std::to_string(port_) +
                               "); standing by\n";
  ASSERT_TRUE(standby->wait_err(standing));
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(standby->err(), standing);  // logged once however long it waits
  first->interrupt();
  EXPECT_EQ(first->wait_exit(10s), 0);
  ASSERT_TRUE(standby->wait_err("not signed in yet", 8s));
  EXPECT_EQ(call(R"({"op":"hello"})").get("result")->get("device")->as_string(), id);
  standby->interrupt();
  EXPECT_EQ(standby->wait_exit(10s), 0);
}

// A connection that some program opened from the API port and that is
// closing holds the port, past any option of a listener: the daemon says
// so, waits instead of calling itself already running, and starts once the
// port is free.
TEST_F(DaemonTest, AClosingConnectionOnThePortIsWaitedFor) {
  testport::ClosingPort closing;
  ASSERT_TRUE(closing.make(false, port_)) << closing.why;
  ASSERT_FALSE(testport::can_bind(port_));
  auto daemon = start({"run"});
  const std::string waiting = "[holvand] port " + std::to_string(port_) +
                              " is held only by connections that are closing; waiting for the system to let it go\n";
  ASSERT_TRUE(daemon->wait_err(waiting)) << daemon->err();
  EXPECT_FALSE(daemon->wait_exit(300ms)) << daemon->err();
  closing.release();
  ASSERT_TRUE(daemon->wait_err("not signed in yet", 10s)) << daemon->err();
  EXPECT_EQ(testchild::count_of(daemon->err(), waiting), 1u) << daemon->err();
  EXPECT_EQ(daemon->err().find("already running"), std::string::npos) << daemon->err();
  daemon->interrupt();
  EXPECT_EQ(daemon->wait_exit(10s), 0) << daemon->err();
}

TEST_F(DaemonTest, StandbyEndsOnCtrlC) {
  auto first = start({"run"});
  ASSERT_TRUE(first->wait_err("not signed in yet"));
  auto standby = start({"run", "--standby"});
  ASSERT_TRUE(standby->wait_err("standing by"));
  standby->interrupt();
  EXPECT_EQ(standby->wait_exit(10s), 0);
  first->interrupt();
  EXPECT_EQ(first->wait_exit(10s), 0);
}

// A token file emptied or spoiled while the daemon runs: `call` does not
// write a new one behind the daemon's back, it names the file and the way
// out; the daemon's restart makes a new token that both then use.
TEST_F(DaemonTest, ASpoiledTokenFileIsNamedNotReplacedByTheClient) {
  auto daemon = start({"run"});
  ASSERT_TRUE(daemon->wait_err("not signed in yet"));
  const fs::path file = home_ / "api.token";
  const std::string way_out = "restart the daemon (holvand run): it makes a new token as it starts\n";
  for (const std::string& spoiled : {std::string(), std::string(" \n"), std::string("not-a-token")}) {
    ASSERT_TRUE(write_file_atomic(file, spoiled));
    auto r = run({"call", "--json", R"({"op":"hello"})"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    const std::string what = spoiled == "not-a-token" ? " does not hold an API token (48 lowercase hex digits)" : " is empty";
    EXPECT_EQ(r.err, "Error: " + file.string() + what + "\n\nCaused by:\n    " + way_out) << r.err;
    EXPECT_EQ(*read_file(file), spoiled) << "the client left the file as it was";
  }
  daemon->interrupt();
  EXPECT_EQ(daemon->wait_exit(10s), 0) << daemon->err();
  daemon = start({"run"});
  ASSERT_TRUE(daemon->wait_err("not signed in yet"));
  EXPECT_TRUE(call(R"({"op":"hello"})").get("ok")->as_bool());
  daemon->interrupt();
  EXPECT_EQ(daemon->wait_exit(10s), 0) << daemon->err();
}

TEST_F(DaemonTest, ClientWithoutDaemonAndWithAnotherToken) {
  auto none = run({"call", "--json", R"({"op":"hello"})"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err.rfind("Error: holvand is not running\n\nCaused by:\n    ", 0), 0u) << none.err;
  EXPECT_TRUE(fs::exists(home_ / "api.token"));
  auto no_json = run({"call"});
  EXPECT_EQ(no_json.err, "Error: --json\n");
  auto bad_json = run({"call", "--json", "{"});
  EXPECT_EQ(bad_json.code, 1);

  auto daemon = start({"run"});
  ASSERT_TRUE(daemon->wait_err("not signed in yet"));
  auto other = std::make_unique<Child>(
      HOLVAND_PATH, std::vector<std::string>{"call", "--json", R"({"op":"hello"})", "--home", (dir_.path() / "other").string(),
                               "--api-port", std::to_string(port_)},
      dir_.path() / "o.out", dir_.path() / "o.err");
  EXPECT_EQ(other->wait_exit(10s), 0);
  EXPECT_EQ(other->out(), "{\"ok\":false,\"error\":\"bad token\"}\n");
  daemon->interrupt();
  EXPECT_EQ(daemon->wait_exit(10s), 0) << daemon->err();
}

TEST_F(DaemonTest, LineProtocol) {
  // Idle connections below stay open as long as this part needs them.
  auto daemon = start({"run"}, {"HOLVAN_API_TOKEN_WAIT_MS=600000"});
  ASSERT_TRUE(daemon->wait_err("not signed in yet"));
  sign_in();
  ASSERT_TRUE(daemon->wait_err("online as"));
  const std::string t = token();
  const std::string bad = "{\"ok\":false,\"error\":\"bad token\"}\n";
  for (std::string line : {std::string("\n"), std::string("   \n"), std::string("[1]\n"),
                           "{\"token\":\"" + t + "\"} {}\n", "{\"token\":\"" + t + " \",\"op\":\"hello\"}\n",
                           std::string("{\"op\":\"hello\"}\n")})
    EXPECT_EQ(raw_exchange(line, 1), bad) << line;

  // Two requests back to back, one with a CR LF ending: two answers in order.
  const std::string two = "{\"op\":\"nope\",\"token\":\"" + t + "\"}\r\n{\"token\":\"" + t + "\"}\n";
  EXPECT_EQ(raw_exchange(two, 2), "{\"error\":\"unknown op nope\",\"ok\":false}\n{\"error\":\"op missing\",\"ok\":false}\n");

  // After "subscribe" nothing more is answered.
  const std::string sub = "{\"op\":\"subscribe\",\"token\":\"" + t + "\"}\n{\"op\":\"hello\",\"token\":\"" + t + "\"}\n";
  {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port_));
    asio::write(s, asio::buffer(sub));
    std::this_thread::sleep_for(300ms);
    char buf[256];
    size_t n = s.read_some(asio::buffer(buf));
    EXPECT_EQ(std::string(buf, n), "{\"ok\":true,\"result\":\"subscribed\"}\n");
    s.non_blocking(true);
    std::error_code ec;
    s.read_some(asio::buffer(buf), ec);
    EXPECT_EQ(ec, asio::error::would_block);
  }

  // A line over the cap before any right token ends the connection without a word.
  {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port_));
    std::string big(5u << 20, 'x');
    std::error_code ec;
    asio::write(s, asio::buffer(big), ec);
    char buf[64];
    size_t n = s.read_some(asio::buffer(buf), ec);
    EXPECT_TRUE(ec) << std::string(buf, n);
  }
  // Connections that never send a right token are capped; one over the cap
  // takes the place of the oldest, which is reset at once.
  {
    asio::io_context io;
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> idle;
    for (int i = 0; i < 64; ++i) {
      idle.push_back(std::make_unique<asio::ip::tcp::socket>(io));
      idle.back()->connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port_));
    }
    auto put_out = [](asio::ip::tcp::socket& s) {
      pollfd p{s.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 250) <= 0) return false;
      char b;
      const ssize_t n = ::recv(s.native_handle(), &b, 1, 0);
      return n == 0 || (n < 0 && errno == ECONNRESET);
    };
    // The daemon may not have taken every idle one yet (a loaded machine): a
    // connection it still lets in takes a free place, and the next is tried.
    bool oldest_out = false;
    for (int attempt = 0; attempt < 40 && !oldest_out; ++attempt) {
      idle.push_back(std::make_unique<asio::ip::tcp::socket>(io));
      idle.back()->connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port_));
      oldest_out = put_out(*idle.front());
    }
    EXPECT_TRUE(oldest_out);
    char buf[8];
    std::error_code ec;
    // The newest proves itself and is answered as usual.
    const std::string hello = "{\"op\":\"nope\",\"token\":\"" + t + "\"}\n";
    asio::write(*idle.back(), asio::buffer(hello));
    size_t n = idle.back()->read_some(asio::buffer(buf), ec);
    EXPECT_FALSE(ec);
    EXPECT_GT(n, 0u);
  }
  daemon->interrupt();
  EXPECT_EQ(daemon->wait_exit(10s), 0) << daemon->err();
}

// Connections that never send a right token are closed after the deadline,
// so however many there were, the apps get in again; a connection that
// proved itself in time stays.
TEST_F(DaemonTest, ConnectionsWithoutATokenAreClosedAfterTheDeadline) {
  auto daemon = start({"run"}, {"HOLVAN_API_TOKEN_WAIT_MS=300"});
  ASSERT_TRUE(daemon->wait_err("not signed in yet"));
  sign_in();
  ASSERT_TRUE(daemon->wait_err("online as"));
  const std::string nope = "{\"op\":\"nope\",\"token\":\"" + token() + "\"}\n";
  const std::string unknown = "{\"error\":\"unknown op nope\",\"ok\":false}\n";
  asio::io_context io;
  auto proven = connect(io);
  asio::write(*proven, asio::buffer(nope));
  ASSERT_EQ(read_line(*proven), unknown);

  std::vector<std::unique_ptr<asio::ip::tcp::socket>> idle;
  for (int i = 0; i < 70; ++i) idle.push_back(connect(io));
  // Past the cap at once, the others at their deadline.
  const auto until = std::chrono::steady_clock::now() + 20s;
  for (size_t i = 0; i < idle.size(); ++i)
    ASSERT_TRUE(closed_by_daemon(*idle[i], until)) << "idle connection " << i << " is still open\n"
                                                   << daemon_state(*daemon);

  asio::write(*proven, asio::buffer(nope));
  EXPECT_EQ(read_line(*proven), unknown) << "the proven connection was closed too";
  auto hello = call(R"({"op":"hello"})");
  EXPECT_TRUE(hello.get("ok") && hello.get("ok")->as_bool()) << write_json(hello);
  daemon->interrupt();
  EXPECT_EQ(daemon->wait_exit(10s), 0) << daemon->err();
}

// A subscriber whose client goes away lets go of its connection then, not
// at the next event (there is none here), signed in or not.
TEST_F(DaemonTest, SubscribersThatGoAwayLetGoOfTheirConnections) {
  auto daemon = start({"run"});
  ASSERT_TRUE(daemon->wait_err("not signed in yet"));
  const std::string subscribe = "{\"op\":\"subscribe\",\"token\":\"" + token() + "\"}\n";
  for (bool signed_in : {false, true}) {
    if (signed_in) {
      sign_in();
      ASSERT_TRUE(daemon->wait_err("online as"));
    }
    EXPECT_TRUE(call(R"({"op":"hello"})").get("ok")->as_bool());
    const size_t before = descriptors(*daemon);
    for (int i = 0; i < 50; ++i) {
      asio::io_context io;
      auto s = connect(io);
      asio::write(*s, asio::buffer(subscribe));
      ASSERT_EQ(read_line(*s), "{\"ok\":true,\"result\":\"subscribed\"}\n") << "signed in: " << signed_in;
    }
    ASSERT_TRUE(testchild::wait_until([&] { return descriptors(*daemon) <= before; }, 20s))
        << "signed in: " << signed_in << "; descriptors " << descriptors(*daemon) << ", " << before << " before\n"
        << daemon_state(*daemon);
  }
  daemon->interrupt();
  EXPECT_EQ(daemon->wait_exit(10s), 0) << daemon->err();
}

TEST_F(DaemonTest, ToyProjectSetSavedAndLoadedAfterRestart) {
  run({"id"});
  sign_in();
  auto daemon = start({"run"});
  ASSERT_TRUE(daemon->wait_err("online as"));
  auto created = call(R"({"op":"create-project","name":"Poster"})");
  ASSERT_TRUE(created.get("ok")->as_bool()) << write_json(created);
  const std::string id = created.get("result")->get("project")->as_string();
  EXPECT_EQ(created.get("result")->get("mode")->as_string(), "approve");
  EXPECT_EQ(created.get("result")->get("items")->as_u64(), 0u);

  // The toy editor's document is app.json in the project folder.
  const fs::path app = home_ / "projects" / id.substr(0, 8) / "app.json";
  ASSERT_TRUE(fs::exists(app)) << app;
  ASSERT_TRUE(write_file_atomic(
      app, R"({"title":{"kind":"lab.photo","lane":"develop","schema":1,"state":{"text":{"size":12},"color":"red"},"assets":[]}})"));
  EXPECT_EQ(write_json(call(R"({"op":"items","project":")" + id.substr(0, 8) + R"("})")),
            R"({"ok":true,"result":["title"]})");
  EXPECT_EQ(write_json(call(R"({"op":"items","project":")" + id.substr(0, 7) + R"("})")),
            R"({"error":"no such project on this device","ok":false})");

  auto watcher = start({"watch"});
  ASSERT_TRUE(watcher->wait_out("subscribed"));
  auto set = call(R"({"op":"set","project":")" + id + R"(","key":"title","field":"text.size","value":14})");
  ASSERT_TRUE(set.get("ok")->as_bool()) << write_json(set);
  const std::string version = set.get("result")->get("version")->as_string();
  EXPECT_EQ(version.size(), 8u);
  ASSERT_TRUE(watcher->wait_out("\"event\":\"saved\""));
  EXPECT_NE(watcher->out().find("\"head\":\"" + version + "\""), std::string::npos) << watcher->out();
  EXPECT_EQ(write_json(call(R"({"op":"get","project":")" + id + R"(","key":"title","field":"text.size"})")),
            R"({"ok":true,"result":14})");
  EXPECT_EQ(write_json(call(R"({"op":"get","project":")" + id + R"(","key":"title","field":"text.nothing"})")),
            R"({"ok":true,"result":null})");
  EXPECT_EQ(write_json(call(R"({"op":"set","project":")" + id + R"(","key":"title","field":"nope","value":1})")),
            R"({"error":"no such setting","ok":false})");
  auto same = call(R"({"op":"set","project":")" + id + R"(","key":"title","field":"text.size","value":14})");
  EXPECT_TRUE(same.get("result")->get("version")->is_null());
  // A hand-written item of a kind the toy editor does not own is refused by the repository.
  ASSERT_TRUE(write_file_atomic(
      app, R"({"title":{"kind":"toy","lane":"develop","schema":1,"state":{"text":{"size":12}},"assets":[]}})"));
  auto foreign = call(R"({"op":"set","project":")" + id + R"(","key":"title","field":"text.size","value":15})");
  EXPECT_FALSE(foreign.get("ok")->as_bool());
  EXPECT_NE(write_json(foreign).find("of kind toy it does not own"), std::string::npos) << write_json(foreign);

  daemon->interrupt();
  EXPECT_EQ(daemon->wait_exit(10s), 0) << daemon->err();
  EXPECT_EQ(watcher->wait_exit(10s), 0);

  auto again = start({"run"});
  ASSERT_TRUE(again->wait_err(", 1 project(s), app port"));
  auto hello = call(R"({"op":"hello"})");
  const auto& projects = hello.get("result")->get("projects")->as_array();
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0].get("id")->as_string(), id);
  EXPECT_EQ(write_json(*projects[0].get("app")), R"({"kind":"toy"})");
  auto status = call(R"({"op":"status","project":")" + id + R"("})");
  EXPECT_EQ(status.get("result")->get("head")->as_string().substr(0, 8), version) << write_json(status);
  again->interrupt();
  EXPECT_EQ(again->wait_exit(10s), 0) << again->err();
}

// A project database cut short used to end the whole daemon at start with
// SIGBUS and no word. The real program now starts, names the file and the
// reason, leaves the file alone, and every other project answers.
TEST_F(DaemonTest, ProjectDatabaseCutShortIsSkippedAtStart) {
  run({"id"});
  sign_in();
  auto daemon = start({"run"});
  ASSERT_TRUE(daemon->wait_err("online as"));
  std::string ids[2];
  for (int i = 0; i < 2; ++i) {
    auto created = call(R"({"op":"create-project","name":"P)" + std::to_string(i) + R"("})");
    ASSERT_TRUE(created.get("ok")->as_bool()) << write_json(created);
    ids[i] = created.get("result")->get("project")->as_string();
  }
  const std::string& healthy = ids[0];
  const std::string& damaged = ids[1];
  // A version with a large setting gives the damaged project's database some size.
  const fs::path folder = home_ / "projects" / damaged.substr(0, 8);
  ASSERT_TRUE(write_file_atomic(
      folder / "app.json", R"({"title":{"kind":"lab.photo","lane":"develop","schema":1,"state":{"text":"x"},"assets":[]}})"));
  auto set = call(R"({"op":"set","project":")" + damaged + R"(","key":"title","field":"text","value":")" +
                  std::string(60000, 'y') + R"("})");
  ASSERT_TRUE(set.get("ok")->as_bool()) << write_json(set);
  daemon->interrupt();
  ASSERT_EQ(daemon->wait_exit(10s), 0) << daemon->err();

  const fs::path db = folder / "store.lmdb";
  const std::string whole = *read_file(db);
  ASSERT_GE(whole.size(), 44u * 1024);
  for (const auto& c : holvan::nodetest::damaged_databases(whole)) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(write_file_atomic(db, c.bytes));
    auto again = start({"run"});
    ASSERT_TRUE(again->wait_err(", 1 project(s), app port")) << again->err();
    EXPECT_NE(again->err().find("[holvand] skipped " + folder.string() + ": cannot open " + db.string() + ": " +
                                c.reason),
              std::string::npos)
        << again->err();
    // No teammate is known to the owner's folder: the command says where the device id goes.
    EXPECT_NE(again->err().find(": join the project again from a teammate: this folder is then kept as " +
                                folder.string() + R"(.broken: holvand call --json '{"op":"join","project":")" +
                                damaged + R"(","from":"TEAMMATE"}' with TEAMMATE the device id of a teammate )"
                                "who holds it\n"),
              std::string::npos)
        << again->err();
    auto status = call(R"({"op":"status","project":")" + healthy + R"("})");
    EXPECT_TRUE(status.get("ok")->as_bool()) << write_json(status);
    EXPECT_EQ(write_json(call(R"({"op":"status","project":")" + damaged + R"("})")),
              R"({"error":"no such project on this device","ok":false})");
    again->interrupt();
    EXPECT_EQ(again->wait_exit(10s), 0) << again->err();
    EXPECT_EQ(*read_file(db), c.bytes) << "the file is left as it is";
  }
}

// A cert.json that does not read stops the daemon with the file's name and
// the way out; taking that way (removing it, signing in again) brings the
// daemon back with its projects.
TEST_F(DaemonTest, ADamagedCertificateNamesTheWayOutAndTheWayOutWorks) {
  run({"id"});
  sign_in();
  {
    auto daemon = start({"run"});
    ASSERT_TRUE(daemon->wait_err("online as")) << daemon->err();
    auto created = call(R"({"op":"create-project","name":"Kept"})");
    ASSERT_TRUE(created.get("ok")->as_bool()) << write_json(created);
    daemon->interrupt();
    ASSERT_EQ(daemon->wait_exit(10s), 0) << daemon->err();
  }
  const fs::path cert = home_ / "cert.json";
  for (const char* damaged : {"{\"body\":1}", "", "{\"body\":"}) {
    SCOPED_TRACE(damaged);
    ASSERT_TRUE(write_file_atomic(cert, std::string(damaged)));
    auto stopped = start({"run"});
    EXPECT_EQ(stopped->wait_exit(20s), 1) << stopped->err();
    const std::string err = stopped->err();
    EXPECT_NE(err.find("cannot read " + cert.string()), std::string::npos) << err;
    EXPECT_NE(err.find("remove it and sign in again"), std::string::npos) << err;

    fs::remove(cert);
    auto again = start({"run"});
    ASSERT_TRUE(again->wait_err("not signed in yet")) << again->err();
    sign_in();
    ASSERT_TRUE(again->wait_err(", 1 project(s), app port")) << again->err();
    again->interrupt();
    EXPECT_EQ(again->wait_exit(10s), 0) << again->err();
  }
}

// A server.json that does not read is named at start with the address that
// is used instead: HOLVAN_VNT_URL's when it is set, else the default.
TEST_F(DaemonTest, AServerFileThatDoesNotReadNamesTheAddressUsed) {
  ASSERT_EQ(run({"id"}).code, 0);
  const fs::path server = home_ / "server.json";
  ASSERT_TRUE(write_file_atomic(server, "{\"url\":"));
  struct Case {
    std::vector<std::string> env;
    std::string used;
  } cases[] = {
      {{}, "the service's default address is used: https://vantiro.com"},
      {{"HOLVAN_VNT_URL=http://127.0.0.1:9/"}, "the service's address from HOLVAN_VNT_URL is used: http://127.0.0.1:9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.used);
    auto daemon = start({"run"}, c.env);
    ASSERT_TRUE(daemon->wait_err("not signed in yet")) << daemon->err();
    const std::string err = daemon->err();
    const std::string named = "[holvand] cannot read " + server.string() + ": ";
    const size_t at = err.find(named);
    ASSERT_NE(at, std::string::npos) << err;
    const std::string line = err.substr(at, err.find('\n', at) - at);
    EXPECT_TRUE(line.ends_with("; " + c.used)) << line;
    daemon->interrupt();
    ASSERT_EQ(daemon->wait_exit(10s), 0) << daemon->err();
  }
}

// Other users of the computer must not read the projects: a home the daemon
// makes is owner-only; an existing one keeps its mode and is named when open.
TEST_F(DaemonTest, HomeFolderIsMadeOwnerOnlyAndAnOpenOneIsNamed) {
  ASSERT_FALSE(fs::exists(home_));
  ASSERT_EQ(run({"id"}).code, 0);
  struct stat st {};
  ASSERT_EQ(::stat(home_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  auto daemon = start({"run"});
  ASSERT_TRUE(daemon->wait_err("not signed in yet")) << daemon->err();
  EXPECT_EQ(daemon->err().find("open to other users"), std::string::npos) << daemon->err();
  daemon->interrupt();
  ASSERT_EQ(daemon->wait_exit(10s), 0) << daemon->err();

  ASSERT_EQ(::chmod(home_.c_str(), 0755), 0);
  auto open = start({"run"});
  ASSERT_TRUE(open->wait_err("[holvand] the home folder " + home_.string() +
                             " is open to other users of this computer (mode 0755)"))
      << open->err();
  ASSERT_TRUE(open->wait_err("not signed in yet")) << open->err();
  open->interrupt();
  ASSERT_EQ(open->wait_exit(10s), 0) << open->err();
  ASSERT_EQ(::stat(home_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "an existing home keeps its mode";
}
