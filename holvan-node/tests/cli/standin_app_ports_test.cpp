// The stand-in apps started by hand on a port that is taken: one line with
// the system's reason and the way out, naming the flag or variable that
// gives another port, and an exit code a script can test.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "closing_port.hpp"
#include "program_child.hpp"
#include "temp_dir.hpp"

using namespace holvan;
using testchild::Child;
using namespace std::chrono_literals;

namespace {

// A loopback TCP listener on a free port, held while it lives.
class TakenPort {
 public:
  TakenPort() : port_(testchild::free_port()), fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    held_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 4) == 0;
  }
  ~TakenPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  bool held() const { return held_; }
  std::string port() const { return std::to_string(port_); }

 private:
  uint16_t port_;
  int fd_;
  bool held_ = false;
};

TEST(StandInAppPorts, ATakenPortGivesTheReasonAndTheWayOut) {
  testkit::TempDir dir;
  const TakenPort taken;
  ASSERT_TRUE(taken.held());
  const std::string t = taken.port(), token = (dir.path() / "imara.token").string();
  const std::string state = "FAKE_CADRA_STATE=" + (dir.path() / "cadra-state.json").string();
  struct Case {
    const char* program;
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char* given_by;  // what the way out names
  };
  const std::vector<Case> cases{
      {FAKE_SOREL_PATH, {"--control-port", t}, {}, "--control-port"},
      {FAKE_SOREL_PATH, {"--control-port", "0", "--test-port", t}, {}, "--test-port"},
      {FAKE_SOREL_PATH, {"--control-port", "0"}, {"FAKE_SOREL_TEST_PORT=" + t}, "FAKE_SOREL_TEST_PORT"},
      {FAKE_CADRA_PATH, {"--control-port", t}, {state}, "--control-port"},
      {FAKE_CADRA_PATH, {"--control-port", "0"}, {state, "FAKE_CADRA_TEST_PORT=" + t}, "FAKE_CADRA_TEST_PORT"},
      {FAKE_IMARA_PATH, {"--control-port", t, "--token-file", token}, {}, "--control-port"},
      {FAKE_IMARA_PATH, {"--control-port", "0", "--test-port", t, "--token-file", token}, {}, "--test-port"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = std::filesystem::path(c.program).filename();
    SCOPED_TRACE(name + " " + c.given_by);
    const std::string tag = std::to_string(++n);
    Child app(c.program, c.args, dir.path() / ("out" + tag), dir.path() / ("err" + tag), c.env);
    ASSERT_TRUE(app.started());
    EXPECT_EQ(app.wait_exit(30s), 1) << app.err();
    EXPECT_EQ(app.err(), name + ": cannot listen on 127.0.0.1:" + t +
                             ": Address already in use: wait a little, or give another port with " + c.given_by +
                             "\n");
    // No port was announced.
    EXPECT_EQ(app.out(), "");
  }
}

// A port asked for that is held only by a connection that is closing (a
// client bound to it, as the system binds outgoing connections in its
// range): the app says once that it waits, and listens there once it is free.
TEST(StandInAppPorts, APortHeldByAClosingConnectionIsWaitedFor) {
  testkit::TempDir dir;
  const std::string token = (dir.path() / "imara.token").string();
  const std::string state = "FAKE_CADRA_STATE=" + (dir.path() / "cadra-state.json").string();
  struct Case {
    const char* program;
    std::vector<std::string> args;  // the held port is added last
    std::vector<std::string> env;
  };
  const std::vector<Case> cases{
      {FAKE_SOREL_PATH, {"--control-port"}, {}},
      {FAKE_SOREL_PATH, {"--control-port", "0", "--test-port"}, {}},
      {FAKE_CADRA_PATH, {"--control-port"}, {state}},
      {FAKE_IMARA_PATH, {"--token-file", token, "--control-port"}, {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = std::filesystem::path(c.program).filename();
    SCOPED_TRACE(name + " " + c.args[c.args.size() - 1]);
    holvan::testport::ClosingPort closing;
    ASSERT_TRUE(closing.make(false, testchild::free_port())) << closing.why;
    const std::string port = std::to_string(closing.port);
    std::vector<std::string> args = c.args;
    args.push_back(port);
    const std::string tag = "closing" + std::to_string(++n);
    Child app(c.program, args, dir.path() / ("out" + tag), dir.path() / ("err" + tag), c.env);
    ASSERT_TRUE(app.started());
    const std::string waits =
        name + ": port " + port + " is held only by connections that are closing; waiting for the system to let it go\n";
    ASSERT_TRUE(app.wait_err(waits, 30s)) << app.err();
    EXPECT_EQ(app.out(), "");
    closing.release();
    // The control port, then the test port, a line each.
    ASSERT_TRUE(testchild::wait_until([&] { return testchild::count_of(app.out(), "\n") == 2; }, 30s))
        << app.out() << app.err();
    EXPECT_NE(("\n" + app.out()).find("\n" + port + "\n"), std::string::npos) << app.out();
    EXPECT_EQ(app.err(), waits);
    app.interrupt();
    EXPECT_EQ(app.wait_exit(30s), 0) << app.err();
  }
}

}  // namespace
