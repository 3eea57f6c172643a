// tools/standins.sh, the one command that starts the stand-in service and the
// relay for a session by hand, run as a person runs it: the lines it prints,
// both programs answering, and nothing left running however it ends.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "account/vnt.hpp"
#include "atomic_file.hpp"
#include "closing_port.hpp"
#include "peer/peer_endpoint.hpp"
#include "peer/relay_protocol.hpp"
#include "program_child.hpp"
#include "temp_dir.hpp"

using namespace holvan;
using testchild::Child;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The script gives each program 10 s to print its URL.
constexpr auto kLimit = 30s;

// A process named by its id and its start time, so that an id handed on to
// another process meanwhile is not taken for the same one.
struct Proc {
  pid_t pid = 0;
  std::string start;
};

// The fields of /proc/PID/stat after the command name (the state first).
std::vector<std::string> stat_fields(pid_t pid) {
  auto text = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  if (!text) return {};
  size_t close = text->rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream in(text->substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}
constexpr size_t kState = 0, kParent = 1, kStart = 19;

bool running(const Proc& p) {
  auto f = stat_fields(p.pid);
  return f.size() > kStart && f[kStart] == p.start && f[kState] != "Z";
}

// The child of `parent` running the program file `name`.
std::optional<Proc> child_running(pid_t parent, const std::string& name) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename();
    if (entry.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(entry);
    auto f = stat_fields(pid);
    if (f.size() <= kStart || f[kParent] != std::to_string(parent)) continue;
    std::error_code link_ec;
    if (fs::read_symlink(it->path() / "exe", link_ec).filename() == name && !link_ec) return Proc{pid, f[kStart]};
  }
  return std::nullopt;
}

// A loopback socket holding `port`: a TCP listener or a bound UDP socket.
class PortHolder {
 public:
  PortHolder(int type, uint16_t port) : fd_(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    held_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            (type != SOCK_STREAM || ::listen(fd_, 4) == 0);
  }
  ~PortHolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

// The relay at `url` answers a lookup from a device it does not know with
// "not registered" for the same query.
bool relay_answers(const std::string& url) {
  auto parsed = parse_relay_url(url);
  if (!parsed) return false;
  const asio::ip::udp::endpoint to = parsed->address;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval wait{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  relay::Message lookup;
  lookup.type = relay::MsgType::lookup;
  lookup.query = 4242;
  const Bytes request = relay::encode(lookup);
  bool answered = testchild::wait_until(
      [&] {
        ::sendto(fd, request.data(), request.size(), 0, to.data(), static_cast<socklen_t>(to.size()));
        char buf[2048];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        auto answer = relay::decode(BytesView(buf, static_cast<size_t>(n)));
        return answer && answer->type == relay::MsgType::not_registered && answer->query == 4242;
      },
      10s);
  ::close(fd);
  return answered;
}

// A build folder whose two programs are the shell texts given (each run
// with the program's arguments).
fs::path build_of(const fs::path& folder, const std::string& service, const std::string& relay) {
  for (const auto& [path, text] : {std::pair{folder / "tools/fake_vnt/fake-vnt", service},
                                   std::pair{folder / "tools/relay/holvan-relay", relay}}) {
    fs::create_directories(path.parent_path());
    EXPECT_TRUE(write_file_atomic(path, "#!/bin/sh\n" + text + "\n"));
    fs::permissions(path, fs::perms::owner_all);
  }
  return folder;
}
const std::string kRealService = std::string("exec ") + HOLVAN_BUILD_DIR + "/tools/fake_vnt/fake-vnt \"$@\"";
const std::string kRealRelay = std::string("exec ") + HOLVAN_BUILD_DIR + "/tools/relay/holvan-relay \"$@\"";

// What the script prints, for a build folder as it names it (absolute) and its state file.
std::string exports(uint16_t service, uint16_t relay, const std::string& build, const fs::path& state) {
  const std::string s = "http://127.0.0.1:" + std::to_string(service), r = "udp://127.0.0.1:" + std::to_string(relay);
  return "# stand-in service on " + s + ", relay on " + r + "; Ctrl-C stops both\n" +
         "# the service keeps its keys, accounts and projects in " + state.string() + " (remove it to start afresh)\n" +
         "# in each daemon's terminal:\n" + "export HOLVAN_VNT_URL=" + s + "\n" + "export HOLVAN_RELAY_URL=" + r +
         "\n" + "export HOLVAN_NO_BROWSER=1\n" + "export HOLVAN_SOREL_CLI=" + build + "/tools/fake_sorel/fake-sorel\n" +
         "export HOLVAN_CADRA_CLI=" + build + "/tools/fake_cadra/fake-cadra\n";
}

// The line of every stop.
const std::string kStopped = "standins: the stand-in service and the relay are stopped\n";

class StandIns : public ::testing::Test {
 protected:
  // The script with `args` and, unless told otherwise, the state file of this test.
  std::unique_ptr<Child> script(std::vector<std::string> args, bool with_state = true) {
    if (with_state) {
      args.push_back("--state");
      args.push_back(state().string());
    }
    return child(STANDINS_PATH, args);
  }
  // The script as the leader of a process group of its own, as a terminal's
  // foreground job, after the shell text `before`; its id stays the child's.
  std::unique_ptr<Child> script_in_group(const std::string& before, std::vector<std::string> args) {
    args.insert(args.begin(), {"-c", before + "exec setsid \"$0\" \"$@\"", STANDINS_PATH});
    args.push_back("--state");
    args.push_back(state().string());
    return child("/bin/bash", args);
  }
  std::unique_ptr<Child> child(const std::string& program, const std::vector<std::string>& args) {
    const std::string n = std::to_string(++runs_);
    return std::make_unique<Child>(program, args, dir_.path() / ("out" + n), dir_.path() / ("err" + n));
  }
  fs::path state() const { return dir_.path() / "state" / "service.json"; }
  // The script's two programs, once its export lines are out; noted so that a
  // failed test does not leave them behind.
  void programs_of(const Child& s, std::optional<Proc>& service, std::optional<Proc>& relay) {
    service = child_running(s.pid(), "fake-vnt");
    relay = child_running(s.pid(), "holvan-relay");
    for (auto* p : {&service, &relay})
      if (*p) seen_.push_back(**p);
  }
  // Starts the script on free ports with `build` and waits for its export lines and both programs.
  struct Started {
    std::unique_ptr<Child> script;
    std::optional<Proc> service, relay;
  };
  // With `group_before`, the script leads a process group of its own (see script_in_group).
  void start_both(const std::string& build, Started& out, std::optional<std::string> group_before = std::nullopt) {
    const uint16_t service_port = testchild::free_port(), relay_port = testchild::free_port();
    std::vector<std::string> args{"--service-port", std::to_string(service_port), "--relay-port",
                                  std::to_string(relay_port), "--build", build};
    out.script = group_before ? script_in_group(*group_before, args) : script(args);
    ASSERT_TRUE(out.script->wait_out("HOLVAN_CADRA_CLI=", kLimit)) << out.script->out() << out.script->err();
    ASSERT_TRUE(testchild::wait_until([&] { return out.script->out().ends_with("\n"); }, kLimit));
    const std::string named = build.starts_with("/") ? build : fs::current_path().string() + "/" + build;
    EXPECT_EQ(out.script->out(), exports(service_port, relay_port, named, state()));
    programs_of(*out.script, out.service, out.relay);
    ASSERT_TRUE(out.service && out.relay);
  }
  // The signal (to the script, or to its whole group when `to` is its
  // negative id) ends it with 0 and the one line, once both programs are gone.
  void stop_both(Started& s, int signal, std::optional<pid_t> to = std::nullopt) {
    ASSERT_EQ(::kill(to.value_or(s.script->pid()), signal), 0);
    EXPECT_EQ(s.script->wait_exit(kLimit), 0) << s.script->err();
    EXPECT_TRUE(s.script->err().ends_with(kStopped)) << s.script->err();
    EXPECT_FALSE(running(*s.service));
    EXPECT_FALSE(running(*s.relay));
  }
  void TearDown() override {
    for (const Proc& p : seen_)
      if (running(p)) ::kill(p.pid, SIGKILL);
  }

  testkit::TempDir dir_;
  std::vector<Proc> seen_;
  int runs_ = 0;
};


class StandInsUntilSignal : public StandIns, public ::testing::WithParamInterface<int> {};

TEST_P(StandInsUntilSignal, BothAnswerUntilTheSignalStopsThem) {
  // A relative build folder, as `make standins` gives it, is the current folder's.
  const fs::path build = fs::relative(HOLVAN_BUILD_DIR);
  ASSERT_FALSE(build.empty() || build.is_absolute()) << build;
  Started s;
  ASSERT_NO_FATAL_FAILURE(start_both(build.string(), s));
  const std::string out = s.script->out();
  const auto url = [&](std::string_view name) {
    const size_t at = out.find(name) + name.size() + 1;
    return out.substr(at, out.find('\n', at) - at);
  };

  auto client = new_service_client(url("HOLVAN_VNT_URL"));
  ASSERT_TRUE(client) << client.error().joined();
  auto codes = read_service_reply(
      *client, HttpRequest{"GET", client->base_url + "/_control/codes", {}, std::nullopt});
  ASSERT_TRUE(codes) << codes.error().joined();
  EXPECT_EQ(codes->status, 200);
  EXPECT_EQ(write_json(codes->body), R"({"codes":[]})");
  EXPECT_TRUE(relay_answers(url("HOLVAN_RELAY_URL")));

  // It waited for both: they are gone the moment it is.
  stop_both(s, GetParam());
  EXPECT_EQ(s.script->err(), kStopped);
}

INSTANTIATE_TEST_SUITE_P(Signals, StandInsUntilSignal, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return info.param == SIGINT ? "Interrupt" : "Terminate"; });

// Ctrl-C in a terminal goes to the whole foreground process group: the
// programs, which stop on it by themselves, and the script. Started in the
// background of another script, the script has SIGINT ignored and cannot
// catch it: it sees only its programs end, and that is the same stop.
TEST_F(StandIns, CtrlCToTheProcessGroupIsAStop) {
  struct Case {
    const char* name;
    std::string before;  // shell text before the script starts
  };
  for (const Case& c : {Case{"from a terminal", ""}, Case{"with SIGINT ignored", "trap '' INT; "}}) {
    SCOPED_TRACE(c.name);
    Started s;
    ASSERT_NO_FATAL_FAILURE(start_both(HOLVAN_BUILD_DIR, s, c.before));
    ASSERT_EQ(::getpgid(s.script->pid()), s.script->pid());
    stop_both(s, SIGINT, -s.script->pid());
    EXPECT_EQ(s.script->err(), kStopped);
  }
}

// Programs that take their time to start are waited for.
TEST_F(StandIns, SlowProgramsAreWaitedFor) {
  const fs::path build = build_of(dir_.path() / "slow", "sleep 2\n" + kRealService, "sleep 3\n" + kRealRelay);
  Started s;
  ASSERT_NO_FATAL_FAILURE(start_both(build.string(), s));
  stop_both(s, SIGTERM);
}

// One program ending on its own stops the other, with one line on why.
TEST_F(StandIns, OneProgramEndingStopsTheOther) {
  struct Case {
    const char* killed;
    const char* message;
  };
  for (const Case& c : {Case{"fake-vnt", "standins: the stand-in service stopped on its own (exit code 137); "
                                         "the relay is stopped too\n"},
                        Case{"holvan-relay", "standins: the relay stopped on its own (exit code 137); "
                                             "the stand-in service is stopped too\n"}}) {
    SCOPED_TRACE(c.killed);
    Started s;
    ASSERT_NO_FATAL_FAILURE(start_both(HOLVAN_BUILD_DIR, s));
    const Proc& killed = std::string(c.killed) == "fake-vnt" ? *s.service : *s.relay;
    const Proc& other = std::string(c.killed) == "fake-vnt" ? *s.relay : *s.service;
    ASSERT_EQ(::kill(killed.pid, SIGKILL), 0);
    EXPECT_EQ(s.script->wait_exit(kLimit), 1);
    EXPECT_EQ(s.script->err(), c.message);
    EXPECT_FALSE(running(other));
  }
}

// A start that cannot happen: one line that says why, exit code 1 (2 for a
// wrong command line), and neither port left held.
TEST_F(StandIns, StartThatCannotHappen) {
  const uint16_t service_port = testchild::free_port(), relay_port = testchild::free_port();
  const std::string service = std::to_string(service_port), relay = std::to_string(relay_port);
  const fs::path empty_build = dir_.path() / "empty-build";
  fs::create_directories(empty_build);
  struct Case {
    const char* name;
    int held_type;  // the socket type of the port held meanwhile, 0 for none
    uint16_t held_port;
    std::vector<std::string> args;
    int exit;
    std::string line;  // standard error's whole text, or its start for a usage text
  };
  const std::vector<Case> cases{
      {"service port taken", SOCK_STREAM, service_port,
       {"--service-port", service, "--relay-port", relay, "--build", HOLVAN_BUILD_DIR}, 1,
       "standins: cannot start the stand-in service: fake-vnt: cannot listen on 127.0.0.1:" + service +
           ": Address already in use: wait a little, or give another port with --service-port\n"},
      {"relay port taken", SOCK_DGRAM, relay_port,
       {"--service-port", service, "--relay-port", relay, "--build", HOLVAN_BUILD_DIR}, 1,
       "standins: cannot start the relay: holvan-relay: cannot bind the relay server to 127.0.0.1:" + relay +
           ": Address already in use: wait a little, or give another port with --relay-port\n"},
      {"programs not built", 0, 0, {"--service-port", service, "--relay-port", relay, "--build", empty_build.string()}, 1,
       "standins: " + (empty_build / "tools/fake_vnt/fake-vnt").string() +
           " is not built; build it with `make standins` (or `make run`)\n"},
      {"service ends without a word", 0, 0,
       {"--service-port", service, "--relay-port", relay, "--build",
        build_of(dir_.path() / "silent", "exit 3", kRealRelay).string()},
       1, "standins: the stand-in service ended without a word\n"},
      {"port out of range", 0, 0, {"--relay-port", "65536", "--build", HOLVAN_BUILD_DIR}, 2, "usage: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::optional<PortHolder> holder;
      if (c.held_type) {
        holder.emplace(c.held_type, c.held_port);
        ASSERT_TRUE(holder->held());
      }
      auto s = script(c.args);
      EXPECT_EQ(s->wait_exit(kLimit), c.exit) << s->err();
      EXPECT_EQ(s->out(), "");
      if (c.exit == 2)
        EXPECT_EQ(s->err().rfind(c.line, 0), 0u) << s->err();
      else
        EXPECT_EQ(s->err(), c.line);
    }
    // Nothing the script started holds either port once it is gone.
    EXPECT_TRUE(PortHolder(SOCK_STREAM, service_port).held());
    EXPECT_TRUE(PortHolder(SOCK_DGRAM, relay_port).held());
  }
}

// A service port held only by a connection that is closing (a client bound
// to it, as the system binds outgoing connections in its range): the script
// says the service waits, and both come up once the port is free.
TEST_F(StandIns, AServicePortHeldByAClosingConnectionIsWaitedFor) {
  const uint16_t relay_port = testchild::free_port();
  testport::ClosingPort closing;
  ASSERT_TRUE(closing.make(false, testchild::free_port())) << closing.why;
  const std::string service = std::to_string(closing.port);
  auto s = script({"--service-port", service, "--relay-port", std::to_string(relay_port), "--build", HOLVAN_BUILD_DIR});
  const std::string waits = "standins: the stand-in service waits: port " + service +
                            " is held only by connections that are closing; waiting for the system to let it go\n";
  ASSERT_TRUE(s->wait_err(waits, kLimit)) << s->err();
  EXPECT_EQ(s->out(), "");
  closing.release();
  ASSERT_TRUE(s->wait_out("HOLVAN_CADRA_CLI=", kLimit)) << s->out() << s->err();
  EXPECT_NE(s->out().find("HOLVAN_VNT_URL=http://127.0.0.1:" + service), std::string::npos) << s->out();
  EXPECT_EQ(s->err(), waits);
  std::optional<Proc> service_proc, relay_proc;
  programs_of(*s, service_proc, relay_proc);
  ASSERT_TRUE(service_proc && relay_proc);
  Started started{std::move(s), service_proc, relay_proc};
  stop_both(started, SIGINT);
}

// Stopped and started again, the service is the same one: the keys that
// signed the daemons' certificates, and the state file stays owner-only.
TEST_F(StandIns, AServiceStartedAgainKeepsItsKeys) {
  auto keys = [](const Started& s) -> std::string {
    const std::string out = s.script->out();
    const size_t at = out.find("HOLVAN_VNT_URL=") + 15;
    auto client = new_service_client(out.substr(at, out.find('\n', at) - at));
    if (!client) return client.error().joined();
    auto reply = read_service_reply(*client, HttpRequest{"GET", client->base_url + "/.well-known/holvan-keys.json", {},
                                                         std::nullopt});
    return reply ? write_json(reply->body) : reply.error().joined();
  };
  std::string first;
  {
    Started s;
    ASSERT_NO_FATAL_FAILURE(start_both(HOLVAN_BUILD_DIR, s));
    first = keys(s);
    stop_both(s, SIGINT);
  }
  ASSERT_NE(first.find("public_key"), std::string::npos) << first;
  EXPECT_EQ(fs::status(state()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(state().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  Started again;
  ASSERT_NO_FATAL_FAILURE(start_both(HOLVAN_BUILD_DIR, again));
  EXPECT_EQ(keys(again), first);
  stop_both(again, SIGTERM);

  // A state file that does not read stops the start, with the way out.
  ASSERT_TRUE(write_file_atomic(state(), "{"));
  const uint16_t service_port = testchild::free_port(), relay_port = testchild::free_port();
  auto broken = script({"--service-port", std::to_string(service_port), "--relay-port", std::to_string(relay_port),
                        "--build", HOLVAN_BUILD_DIR});
  EXPECT_EQ(broken->wait_exit(kLimit), 1);
  const std::string err = broken->err();
  EXPECT_TRUE(err.starts_with("standins: cannot start the stand-in service: fake-vnt: cannot read " + state().string() +
                              ": "))
      << err;
  EXPECT_TRUE(err.ends_with(": remove it to start afresh (every daemon then signs in again)\n")) << err;
}

// Without --state the file goes under the user's state folder; with no home
// to find that in, the script says what to give.
TEST_F(StandIns, WithoutAHomeTheStateFileMustBeGiven) {
  auto s = script({"--build", HOLVAN_BUILD_DIR}, false);
  EXPECT_EQ(s->wait_exit(kLimit), 2);
  EXPECT_EQ(s->err(), "standins: no HOME to keep the service's state in; give --state FILE\n");
  EXPECT_EQ(s->out(), "");
}

}  // namespace
