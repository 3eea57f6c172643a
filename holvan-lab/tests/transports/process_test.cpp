#include "transports/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "temp_dir.hpp"
#include "test_process.hpp"

using namespace holvan;
namespace fs = std::filesystem;

namespace {

void write_program(const fs::path& path, int mode) {
  std::ofstream(path) << "#!/bin/sh\nexit 0\n";
  ::chmod(path.c_str(), mode);
}

// Runs a test body with the process's working folder moved, and back.
class InFolder {
 public:
  explicit InFolder(const fs::path& folder) : old_(fs::current_path()) { fs::current_path(folder); }
  ~InFolder() { fs::current_path(old_); }

 private:
  fs::path old_;
};

}  // namespace

TEST(FindProgram, ThePathRule) {
  testkit::TempDir dir;
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "here");
  write_program(dir / "bin" / "tool", 0755);
  write_program(dir / "bin" / "plain", 0644);
  write_program(dir / "here" / "tool", 0755);
  write_program(dir / "here" / "near", 0755);
  const std::string bin = (dir / "bin").string();
  InFolder in(dir / "here");

  struct Case {
    std::string program;
    std::optional<std::string> path;
    std::optional<std::string> found;  // none: refused
  };
  std::vector<Case> cases{
      {"tool", bin, bin + "/tool"},
      {"tool", ".:" + bin, bin + "/tool"},          // "." comes first and is passed over
      {"tool", "::here:" + bin + "/", bin + "/tool"},  // so are empty and relative entries
      {"near", ".", std::nullopt},                  // the current folder never supplies a program
      {"near", ":", std::nullopt},
      {"near", std::nullopt, std::nullopt},
      {"plain", bin, std::nullopt},                 // not executable
      {"missing", bin, std::nullopt},
      {"/bin/sh", std::nullopt, "/bin/sh"},         // an absolute path as it is
      {"/no/such/thing", std::nullopt, "/no/such/thing"},
      {"./near", bin, std::nullopt},                // a relative path with a folder
      {"here/near", bin, std::nullopt},
      {"", bin, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " in " + c.path.value_or("(no PATH)"));
    auto found = find_program(c.program, c.path ? std::optional<std::string_view>(*c.path) : std::nullopt);
    if (c.found) {
      ASSERT_TRUE(found) << found.error().joined();
      EXPECT_EQ(*found, *c.found);
    } else {
      EXPECT_FALSE(found);
    }
  }
}

TEST(RunToEnd, CollectsWhatWasAskedFor) {
  struct Case {
    std::vector<std::string> argv;
    StdioChoice stdio;
    int code;
    std::string out;
    std::string err;
  };
  const std::string script = "printf out; printf err >&2; exit 3";
  std::vector<Case> cases{
      {{"sh", "-c", script}, {Stdio::null, Stdio::collect, Stdio::collect}, 3, "out", "err"},
      {{"sh", "-c", script}, {Stdio::null, Stdio::null, Stdio::collect}, 3, "", "err"},
      {{"sh", "-c", script}, {Stdio::null, Stdio::collect, Stdio::null}, 3, "out", ""},
      // Standard input is the null device: a reader sees its end at once.
      {{"sh", "-c", "cat; echo done"}, {Stdio::pipe, Stdio::collect, Stdio::null}, 0, "done\n", ""},
      {{"sh", "-c", "kill -9 $$"}, {}, 128 + 9, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.back());
    auto outcome = run_to_end(c.argv, c.stdio);
    ASSERT_TRUE(outcome) << outcome.error().joined();
    EXPECT_EQ(outcome->exit_code, c.code);
    EXPECT_EQ(outcome->out, c.out);
    EXPECT_EQ(outcome->err, c.err);
  }
}

TEST(RunToEnd, ReadsBothStreamsTogetherAndKeepsABoundedPart) {
  // Far more than a pipe holds on each stream: reading one to its end first would block.
  auto outcome = run_to_end({"sh", "-c", "head -c 300000 /dev/zero >&2; head -c 300000 /dev/zero"},
                            {Stdio::null, Stdio::collect, Stdio::collect}, 1000);
  ASSERT_TRUE(outcome) << outcome.error().joined();
  EXPECT_EQ(outcome->exit_code, 0);
  EXPECT_EQ(outcome->out.size(), 1000u);
  EXPECT_EQ(outcome->err.size(), 1000u);
}

TEST(RunToEnd, AProgramThatCannotStart) {
  auto missing = run_to_end({"/nonexistent/program"}, {});
  ASSERT_FALSE(missing);
  EXPECT_FALSE(is_run_limit(missing.error()));
  EXPECT_FALSE(run_to_end({"./relative"}, {}));
  EXPECT_FALSE(run_to_end({}, {}));
}

namespace {

// True once the process no longer runs: gone, or a zombie nobody has reaped yet.
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  size_t paren = line.rfind(')');
  return paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] == 'Z' || line[paren + 2] == 'X';
}

bool gone_within(pid_t pid, std::chrono::seconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!process_gone(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

pid_t pid_in(const fs::path& file) {
  long pid = 0;
  std::ifstream(file) >> pid;
  return static_cast<pid_t>(pid);
}

}  // namespace

// A hung tool and whatever it started are ended at the limit, however it
// hangs: holding its streams, having closed them, or gone itself while a
// child of its own holds them.
TEST(RunToEnd, AHungProgramAndItsChildrenEndAtTheLimit) {
  struct Case {
    std::string name;
    std::string then;  // after starting the grandchild and noting both pids
  };
  const std::vector<Case> cases{
      {"holds its streams", "wait"},
      {"closed its streams", "exec >/dev/null 2>&1; wait"},
      {"ended, its child holds the streams", "exit 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    const fs::path child_pid = dir / "child", grandchild_pid = dir / "grandchild";
    const std::string script = "sleep 600 & echo $! > '" + grandchild_pid.string() + "'; echo $$ > '" +
                               child_pid.string() + "'; echo started; " + c.then;
    auto ran = run_to_end({"/bin/sh", "-c", script}, {Stdio::null, Stdio::collect, Stdio::collect}, 1000,
                          std::chrono::milliseconds(2000));
    ASSERT_FALSE(ran);
    EXPECT_TRUE(is_run_limit(ran.error()));
    EXPECT_EQ(ran.error().message(), "/bin/sh did not finish within 2 s; it was stopped with what it started");
    const pid_t child = pid_in(child_pid), grandchild = pid_in(grandchild_pid);
    ASSERT_GT(child, 0) << "the script ran";
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(gone_within(child, std::chrono::seconds(10)));
    EXPECT_TRUE(gone_within(grandchild, std::chrono::seconds(10))) << "the whole group is ended";
  }
}

TEST(RunToEnd, AProgramWithinItsLimitIsNotStopped) {
  auto ran = run_to_end({"sh", "-c", "sleep 0.2; echo done"}, {Stdio::null, Stdio::collect, Stdio::null}, 1000,
                        std::chrono::milliseconds(60'000));
  ASSERT_TRUE(ran) << ran.error().joined();
  EXPECT_EQ(ran->out, "done\n");
  EXPECT_EQ(ran->exit_code, 0);
}

TEST(Utf8, LossyAndTrimmed) {
  EXPECT_TRUE(is_utf8("plain \xC3\xA9"));
  EXPECT_FALSE(is_utf8("\xC3"));
  EXPECT_FALSE(is_utf8("\xED\xA0\x80"));  // a surrogate
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(trim_space(" \n\t reason \r\n"), "reason");
  EXPECT_EQ(trim_space("  "), "");
}

namespace {

// The two ends of a channel a test writes into: `write_end` is written,
// `read_end` is the peer's.
struct Ends {
  int write_end = -1;
  int read_end = -1;
  ~Ends() {
    if (write_end >= 0) ::close(write_end);
    if (read_end >= 0) ::close(read_end);
  }
};

enum class Kind { pipe, socket_pair, loopback };

const char* name_of(Kind kind) {
  return kind == Kind::pipe ? "pipe" : kind == Kind::socket_pair ? "socket pair" : "loopback TCP";
}

void make_ends(Kind kind, Ends& ends) {
  int fds[2] = {-1, -1};
  if (kind == Kind::pipe) {
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ends.read_end = fds[0];
    ends.write_end = fds[1];
  } else if (kind == Kind::socket_pair) {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ends.write_end = fds[0];
    ends.read_end = fds[1];
  } else {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    auto connected = connect_loopback(ntohs(addr.sin_port));
    ASSERT_TRUE(connected) << connected.error().joined();
    ends.write_end = connected->first;
    ::close(connected->second);
    ends.read_end = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    ASSERT_GE(ends.read_end, 0);
  }
}

// More than any pipe or socket buffer takes without a reader.
const std::string& flood() {
  static const std::string bytes(size_t(48) << 20, 'x');
  return bytes;
}

size_t open_descriptors() {
  return size_t(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

}  // namespace

// The one-shot write and the writer that keeps what it learnt of its descriptor.
enum class Writer { once, kept };

const char* name_of(Writer w) { return w == Writer::once ? "write_fully" : "LineWriter"; }

Result<> write_with(Writer w, int fd, std::string_view bytes, const WriteLimits& limits) {
  if (w == Writer::once) return write_fully(fd, bytes, limits);
  LineWriter writer(fd);
  // Twice through one writer: the second write starts from what the first learnt.
  const size_t half = bytes.size() / 2;
  HV_TRYV(writer.write(bytes.substr(0, half), limits));
  return writer.write(bytes.substr(half), limits);
}

TEST(WriteLimit, APeerThatNeverReadsFailsAtTheLimit) {
  using namespace std::chrono_literals;
  for (Writer w : {Writer::once, Writer::kept}) {
    for (Kind kind : {Kind::pipe, Kind::socket_pair, Kind::loopback}) {
      SCOPED_TRACE(std::string(name_of(w)) + " " + name_of(kind));
      Ends ends;
      ASSERT_NO_FATAL_FAILURE(make_ends(kind, ends));
      auto written = write_with(w, ends.write_end, flood(), WriteLimits{100ms});
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().joined(), "the peer took nothing for 100 ms");
      EXPECT_TRUE(written.error().is(ErrorKind::io));
      EXPECT_TRUE(is_write_limit(written.error()));
      // The one-shot write leaves a pipe end blocking, as it found it.
      if (w == Writer::once) {
        EXPECT_EQ(::fcntl(ends.write_end, F_GETFL) & O_NONBLOCK, 0);
      }
    }
  }
}

TEST(WriteLimit, AReadingPeerGetsEveryByte) {
  using namespace std::chrono_literals;
  for (Writer w : {Writer::once, Writer::kept}) {
    for (Kind kind : {Kind::pipe, Kind::socket_pair, Kind::loopback}) {
      SCOPED_TRACE(std::string(name_of(w)) + " " + name_of(kind));
      Ends ends;
      ASSERT_NO_FATAL_FAILURE(make_ends(kind, ends));
      std::string got;
      std::thread reader([&] {
        char buf[65536];
        ssize_t n;
        while ((n = ::read(ends.read_end, buf, sizeof buf)) > 0) got.append(buf, size_t(n));
      });
      // Each byte differs from its neighbours, so a lost or repeated chunk shows.
      std::string bytes(size_t(8) << 20, '\0');
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7 + i / 4099);
      auto written = write_with(w, ends.write_end, bytes, WriteLimits{60s});
      // A write without a limit after it, on a pipe the writer may have left non-blocking.
      auto after = write_fully(ends.write_end, bytes);
      ::close(std::exchange(ends.write_end, -1));
      reader.join();
      ASSERT_TRUE(written) << written.error().joined();
      ASSERT_TRUE(after) << after.error().joined();
      EXPECT_TRUE(got == bytes + bytes);
    }
  }
}

TEST(WriteLimit, AReaderThatHasGoneIsBrokenPipeNotASignal) {
  using namespace std::chrono_literals;
  for (Writer w : {Writer::once, Writer::kept}) {
    for (Kind kind : {Kind::pipe, Kind::socket_pair}) {
      SCOPED_TRACE(std::string(name_of(w)) + " " + name_of(kind));
      // In a child with the default disposition, which SIGPIPE would end.
      const pid_t test = ::getpid();
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        testkit::end_with_parent(test);
        ::signal(SIGPIPE, SIG_DFL);
        Ends ends;
        make_ends(kind, ends);
        ::close(std::exchange(ends.read_end, -1));
        auto written = write_with(w, ends.write_end, "line\n", WriteLimits{60s});
        bool as_wanted = !written && written.error().joined() == "Broken pipe" && written.error().is(ErrorKind::io) &&
                         !is_write_limit(written.error());
        sigset_t pending;
        sigpending(&pending);
        // No signal left waiting for the thread either.
        ::_exit(as_wanted && !sigismember(&pending, SIGPIPE) ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
  }
}

TEST(LineReaderStreams, LongLinesInChunksComeBackWhole) {
  for (Kind kind : {Kind::pipe, Kind::socket_pair, Kind::loopback}) {
    SCOPED_TRACE(name_of(kind));
    Ends ends;
    ASSERT_NO_FATAL_FAILURE(make_ends(kind, ends));
    std::string long_line(size_t(3) << 20, 'y');
    for (size_t i = 0; i < long_line.size(); i += 4093) long_line[i] = char('a' + i % 26);
    const std::vector<std::string> lines{"first\n", long_line + "\n", "\n", "last"};
    std::thread writer([&] {
      std::string all;
      for (const auto& l : lines) all += l;
      // Chunks of odd sizes, so lines and buffers end anywhere.
      for (size_t at = 0, chunk = 1; at < all.size(); at += chunk, chunk = chunk * 3 % 70'001 + 1)
        (void)write_fully(ends.write_end, std::string_view(all).substr(at, chunk));
      ::close(std::exchange(ends.write_end, -1));
    });
    LineReader reader(ends.read_end);
    std::vector<std::string> got;
    for (;;) {
      auto line = reader.read_line(ReadLimits{std::chrono::milliseconds(60'000), size_t(8) << 20});
      ASSERT_TRUE(line) << line.error().joined();
      if (line->status != LineReader::Status::line) break;
      got.emplace_back(line->line);
    }
    writer.join();
    EXPECT_TRUE(got == lines);
  }
}

// A line past the cap: refused as it passes, its rest unread (so a line
// that never ends is refused too), or with `read_past_limit` read on to its
// end so the next line comes whole. Lengths at and past the cap, which is
// past the reader's kept buffer.
TEST(LineReaderStreams, ALinePastTheCap) {
  const size_t cap = size_t(3) << 20;
  constexpr size_t kEndless = 0;
  struct Case {
    size_t length;  // of the first line, without its line feed; kEndless: no end
    bool read_past;
    std::vector<LineReader::Status> statuses;  // of the reads, in order (refused: the first only)
  };
  using S = LineReader::Status;
  const std::vector<Case> cases{
      {cap, false, {S::line, S::line, S::end}},
      {cap, true, {S::line, S::line, S::end}},
      {cap + 1, true, {S::too_long, S::line, S::end}},
      {cap * 3, true, {S::too_long, S::line, S::end}},
      {cap + 1, false, {S::too_long}},
      {kEndless, false, {S::too_long}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + (c.read_past ? ", read past" : ", refused"));
    Ends ends;
    ASSERT_NO_FATAL_FAILURE(make_ends(Kind::socket_pair, ends));
    std::thread writer([&] {
      if (c.length == kEndless) {
        const std::string chunk(65536, 'z');
        while (write_fully(ends.write_end, chunk)) {
        }
      } else {
        (void)write_fully(ends.write_end, std::string(c.length, 'z') + "\nnext\n");
      }
      ::close(std::exchange(ends.write_end, -1));
    });
    LineReader reader(ends.read_end);
    ReadLimits limits{std::chrono::milliseconds(60'000), cap, c.read_past};
    std::vector<S> got;
    std::string last;
    while (got.size() < c.statuses.size()) {
      auto line = reader.read_line(limits);
      ASSERT_TRUE(line) << line.error().joined();
      got.push_back(line->status);
      if (line->status == S::line) last = line->line;
    }
    // What the writer still sends goes nowhere.
    ::close(std::exchange(ends.read_end, -1));
    writer.join();
    EXPECT_EQ(got, c.statuses);
    if (c.read_past) {
      EXPECT_EQ(last, "next\n");
    }
  }
}

TEST(ConnectLoopback, TwoCloseOnExecHandlesOfOneConnection) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  auto connected = connect_loopback(ntohs(addr.sin_port));
  ASSERT_TRUE(connected) << connected.error().joined();
  auto [writer, reader] = *connected;
  int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(peer, 0);
  EXPECT_NE(writer, reader);
  EXPECT_TRUE(::fcntl(writer, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(reader, F_GETFD) & FD_CLOEXEC);
  // What goes out on the writer comes back on the reader.
  ASSERT_TRUE(write_fully(writer, "ping\n"));
  char buf[16];
  ASSERT_EQ(::read(peer, buf, sizeof buf), 5);
  ASSERT_EQ(::write(peer, buf, 5), 5);
  LineReader lines(reader);
  auto line = lines.read_line({});
  ASSERT_TRUE(line && line->status == LineReader::Status::line);
  EXPECT_EQ(line->line, "ping\n");
  for (int fd : {writer, reader, peer, listener}) ::close(fd);
}

TEST(ConnectLoopback, AClosedPortIsTheSystemsErrorAndLeavesNothingOpen) {
  // A port that was just listened on and is closed again.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(listener);
  const size_t before = open_descriptors();
  auto connected = connect_loopback(ntohs(addr.sin_port));
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().joined(), "Connection refused");
  EXPECT_EQ(connected.error().chain().size(), 1u);
  EXPECT_TRUE(connected.error().is(ErrorKind::io));
  EXPECT_EQ(open_descriptors(), before);
}
