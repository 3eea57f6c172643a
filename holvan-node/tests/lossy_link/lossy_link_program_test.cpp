// The lossy-link program between two UDP sockets of the test: datagrams both
// ways, rates changed while it runs, a cut and its end, its counters, its
// exit, and its refusal of bad switches.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "program_child.hpp"
#include "standin_child.hpp"
#include "temp_dir.hpp"

using namespace std::chrono_literals;
using holvan::standin_test::Program;

namespace {

constexpr auto kLimit = 30s;  // bound on any wait; never reached when it works

// A UDP socket of the test on 127.0.0.1.
class Udp {
 public:
  Udp() {
    // Close-on-exec keeps the socket out of the programs the tests start.
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the system choose a free port, so tests running side by side do not collide;
    // port() reads back the choice.
    sockaddr_in a = loopback(0);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~Udp() { ::close(fd_); }
  // The destructor closes the descriptor, so a copy would close it twice.
  Udp(const Udp&) = delete;
  Udp& operator=(const Udp&) = delete;

  uint16_t port() const {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
  }
  void send(const std::string& text, uint16_t to) {
    sockaddr_in a = loopback(to);
    // UDP sends a datagram whole or not at all, so a shorter count is a failure and there is no
    // rest to send.
    EXPECT_EQ(::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
              static_cast<ssize_t>(text.size()));
  }
  struct Got {
    std::string text;
    // In host byte order, so it can be passed straight back to send().
    uint16_t from;
  };
  // The next datagram, waiting at most `limit`.
  std::optional<Got> receive(std::chrono::milliseconds limit = kLimit) {
    pollfd p{fd_, POLLIN, 0};
    // A time-out gives 0 and an error gives -1; both come back as no datagram.
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    // A longer datagram would be cut off at this size without notice; the texts sent here are far
    // shorter.
    char buf[2048];
    sockaddr_in from{};
    socklen_t n = sizeof from;
    ssize_t got = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &n);
    if (got < 0) return std::nullopt;
    return Got{std::string(buf, static_cast<size_t>(got)), ntohs(from.sin_port)};
  }
  // Everything already waiting, without waiting for more.
  std::vector<Got> drain() {
    std::vector<Got> all;
    while (auto g = receive(0ms)) all.push_back(*g);
    return all;
  }

 private:
  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  int fd_ = -1;
};

// "stats up in=3 ... down in=1 ..." as numbers by "up.in", "down.sent", ...
std::map<std::string, uint64_t> read_stats(const std::string& line) {
  std::map<std::string, uint64_t> out;
  std::string side;
  size_t at = 0;
  while (at < line.size()) {
    size_t end = line.find(' ', at);
    // The last word has no space after it and runs to the end of the line. Setting `at` to end + 1
    // then ends the loop.
    if (end == std::string::npos) end = line.size();
    const std::string word = line.substr(at, end - at);
    at = end + 1;
    const size_t eq = word.find('=');
    // A word without '=' names the side for the words after it. "stats" is replaced by "up" before
    // any value comes, so "stats up in=3" stores 3 under "up.in".
    if (eq == std::string::npos) side = word;
    else out[side + "." + word.substr(0, eq)] = std::stoull(word.substr(eq + 1));
  }
  return out;
}

class LossyLinkProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    link_ = std::make_unique<Program>(LOSSY_LINK_PATH,
                                      std::vector<std::string>{"--listen", "127.0.0.1:0", "--to",
                                                               "127.0.0.1:" + std::to_string(target_.port()),
                                                               "--seed", "11"},
                                      std::vector<std::string>{});
    // The program listens on port 0, so its first line of output is the only way to learn the real
    // port.
    auto address = link_->io().next();
    ASSERT_TRUE(address);
    ASSERT_EQ(address->rfind("127.0.0.1:", 0), 0u) << *address;
    port_ = static_cast<uint16_t>(std::stoul(address->substr(10)));
    // Reading this line also takes it off the output; left there, it would be mistaken for the
    // answer to the first command.
    EXPECT_EQ(link_->io().next(), "seed 11");
  }

  // One line out, one line back. It relies on every earlier line having been read, or the answers
  // would be off by one.
  std::string command(const std::string& line) {
    link_->io().send(line);
    return link_->io().next().value_or("(nothing)");
  }
  std::map<std::string, uint64_t> stats() {
    const std::string line = command("stats");
    EXPECT_EQ(line.rfind("stats up in=", 0), 0u) << line;
    return read_stats(line);
  }
  // Waits until the link has taken `n` datagrams from its clients in all.
  bool link_took(uint64_t n) {
    // Datagrams and commands reach the program by different routes, so a "stats" sent later may be
    // answered before the datagrams are taken. Polling closes that gap.
    return holvan::testchild::wait_until([&] { return stats()["up.in"] >= n; }, kLimit);
  }

  // Members are destroyed in reverse order, so the program object goes before the sockets it talks
  // to.
  Udp target_, client_;
  std::unique_ptr<Program> link_;
  uint16_t port_ = 0;
};

TEST_F(LossyLinkProgram, CarriesBothWaysAndAnswersReachTheirOwnClient) {
  Udp other;
  std::map<uint16_t, std::string> source_of;  // the target sees one upstream port per client
  for (int i = 0; i < 20; ++i) {
    client_.send("a" + std::to_string(i), port_);
    other.send("b" + std::to_string(i), port_);
  }
  for (int i = 0; i < 40; ++i) {
    auto got = target_.receive();
    ASSERT_TRUE(got) << "datagram " << i << " did not reach the target";
    // Collects the first letter of each text under the port it came from: one port should end up
    // with twenty a's and the other with twenty b's.
    source_of[got->from] += got->text.substr(0, 1);
    // The upstream port is all that tells the link which client this answer belongs to.
    target_.send("re:" + got->text, got->from);
  }
  ASSERT_EQ(source_of.size(), 2u);
  for (auto& [port, sides] : source_of) {
    EXPECT_NE(port, client_.port());
    // Finds a letter unlike the first one; npos means that a single client used this port.
    EXPECT_EQ(sides.find_first_not_of(sides[0]), std::string::npos) << "one upstream port served both clients";
  }
  for (auto [socket, side] : {std::pair{&client_, 'a'}, std::pair{&other, 'b'}}) {
    for (int i = 0; i < 20; ++i) {
      auto got = socket->receive();
      ASSERT_TRUE(got) << side << ": answer " << i;
      EXPECT_EQ(got->from, port_) << "answers come from the link's own address";
      // No loss, no reordering: the order the target answered in.
      EXPECT_EQ(got->text, std::string("re:") + side + std::to_string(i));
    }
  }
  auto n = stats();
  EXPECT_EQ(n["up.in"], 40u);
  EXPECT_EQ(n["up.sent"], 40u);
  EXPECT_EQ(n["down.in"], 40u);
  EXPECT_EQ(n["down.sent"], 40u);
  EXPECT_EQ(n["up.dropped"] + n["down.dropped"] + n["up.duplicated"] + n["up.reordered"], 0u);
}

TEST_F(LossyLinkProgram, RatesChangedWhileRunning) {
  // Loss: the target gets exactly what the link counts as sent.
  ASSERT_EQ(command("rates loss=0.5"), "ok");
  for (int i = 0; i < 200; ++i) client_.send("x" + std::to_string(i), port_);
  ASSERT_TRUE(link_took(200));
  auto n = stats();
  // This balances only because no delay is set, so nothing is waiting in between.
  EXPECT_EQ(n["up.in"], n["up.sent"] + n["up.dropped"]);
  EXPECT_GT(n["up.dropped"], 0u);
  EXPECT_GT(n["up.sent"], 0u);
  size_t received = 0;
  ASSERT_TRUE(holvan::testchild::wait_until(
      [&] {
        // drain() removes what it returns, so the count has to add up over the passes.
        received += target_.drain().size();
        return received >= n["up.sent"];
      },
      kLimit));
  EXPECT_EQ(received, n["up.sent"]);

  // Duplicates: every datagram twice.
  ASSERT_EQ(command("rates loss=0 duplicate=1"), "ok");
  // The command above had to set loss back to 0: rates it does not name keep their values, and
  // half the datagrams would still be lost.
  client_.send("twice", port_);
  for (int copy = 0; copy < 2; ++copy) {
    auto got = target_.receive();
    ASSERT_TRUE(got) << "copy " << copy;
    EXPECT_EQ(got->text, "twice");
  }
  // The counters run from the program's start, and this was the first datagram sent with
  // duplication on.
  EXPECT_EQ(stats()["up.duplicated"], 1u);

  // A delay holds each datagram at least that long; a loaded machine only adds to it.
  ASSERT_EQ(command("rates duplicate=0 delay=80"), "ok");
  // Taken before the send, so the measured time covers the whole trip and cannot come out shorter
  // than the delay.
  const auto sent = std::chrono::steady_clock::now();
  client_.send("late", port_);
  auto got = target_.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, "late");
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 80ms);

  EXPECT_EQ(command("rates loss=3"), "error: bad chance \"3\" (a number from 0 to 1)");
  EXPECT_EQ(command("bogus").rfind("error: unknown command", 0), 0u);
}

TEST_F(LossyLinkProgram, ACutDropsEverythingUntilItEnds) {
  ASSERT_EQ(command("cut 600000"), "ok");
  // The cut lasts ten minutes, far beyond the limit on any wait, so it cannot end by itself during
  // these checks.
  for (int i = 0; i < 5; ++i) client_.send("lost", port_);
  ASSERT_TRUE(link_took(5));
  EXPECT_EQ(stats()["up.dropped"], 5u);
  // Looked at only after the link has counted all five, so an empty socket does not just mean that
  // they are still on their way.
  EXPECT_TRUE(target_.drain().empty());

  // Ended by a command.
  ASSERT_EQ(command("cut 0"), "ok");
  client_.send("through", port_);
  auto got = target_.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, "through");

  // Ended by its own time: probes go until one comes through.
  ASSERT_EQ(command("cut 300"), "ok");
  bool through = holvan::testchild::wait_until(
      [&] {
        // A new probe goes out on each pass, because those sent during the cut are dropped, not
        // delayed.
        client_.send("probe", port_);
        return !target_.drain().empty();
      },
      kLimit);
  EXPECT_TRUE(through) << "the cut did not end";
  // The answers come back once more too.
  target_.send("back", got->from);
  // The answer went to the port that "through" came from, so that port must still lead to this
  // client after the second cut.
  auto back = client_.receive();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->text, "back");
}

TEST_F(LossyLinkProgram, ATerminatedLinkPrintsItsCountersAndExitsCleanly) {
  client_.send("one", port_);
  // Waiting here makes sure the datagram has gone through before the program is told to stop;
  // otherwise the counters could still be 0.
  ASSERT_TRUE(target_.receive());
  link_->stop();
  EXPECT_EQ(link_->wait(), 0);
  // The line can be read after the exit, because what the program wrote stays in the pipe.
  auto line = link_->io().next();
  ASSERT_TRUE(line);
  auto n = read_stats(*line);
  EXPECT_EQ(n["up.in"], 1u);
  EXPECT_EQ(n["up.sent"], 1u);
}

TEST(LossyLinkSwitchErrors, BadSwitchesExitWithTwo) {
  struct Case {
    std::vector<std::string> args;
    // The text expected right after the "lossy-link: " prefix.
    const char* says;
  };
  const Case cases[] = {
      {{}, "--to is required"},
      {{"--to", "127.0.0.1:0"}, "--to: bad port \"0\""},
      {{"--to", "nowhere:5"}, "--to: bad host \"nowhere\""},
      {{"--to", "127.0.0.1:5", "--listen", "127.0.0.1"}, "--listen: expected HOST:PORT"},
      {{"--to", "127.0.0.1:5", "--loss", "0.5%"}, "--loss: bad chance \"0.5%\""},
      {{"--to", "127.0.0.1:5", "--delay-ms", "-3"}, "--delay-ms: bad milliseconds \"-3\""},
      {{"--to", "127.0.0.1:5", "--seed", "x"}, "--seed: bad seed \"x\""},
      {{"--to", "127.0.0.1:5", "--jitter-ms"}, "--jitter-ms needs a value"},
      {{"--to", "127.0.0.1:5", "--speed", "1"}, "unknown switch --speed"},
  };
  holvan::testkit::TempDir dir;
  int n = 0;
  for (const Case& c : cases) {
    // Each case writes to files of its own, so one case's output is never read as another's.
    const std::string name = std::to_string(++n);
    holvan::testchild::Child child(LOSSY_LINK_PATH, c.args, dir.path() / (name + ".out"),
                                   dir.path() / (name + ".err"));
    EXPECT_EQ(child.wait_exit(kLimit), 2) << c.says;
    EXPECT_NE(child.err().find(std::string("lossy-link: ") + c.says), std::string::npos) << child.err();
    EXPECT_NE(child.err().find("usage: lossy-link"), std::string::npos) << child.err();
    // Errors go to standard error only, so whoever reads the address from standard output never
    // gets a message in its place.
    EXPECT_EQ(child.out(), "") << c.says;
  }
}

}  // namespace
