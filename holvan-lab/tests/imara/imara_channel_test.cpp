/*
 * Exercises the channel to the editor from the outside: a test sends requests with
 * `imara_request`, and a peer played by the test reads the lines, answers them, stays silent or
 * breaks off. The peers work over loopback sockets, over pipes inside this process, or as a
 * started tool, so the same expectations can be run against both forms of the channel. Request ids
 * tie a script to its test: the control port spends id 1 on "auth", so its first real request is
 * 2, while the served tool starts at 1. Tests about silence and slowness put a hand-moved clock
 * into the channel's environment. Peers run beside the test thread, so what they record is kept
 * under a mutex, and clocks and logs are declared before the channels that refer to them.
 */
#include "imara/imara_channel.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "loopback_server.hpp"
#include "tool_script.hpp"

using namespace holvan;
using holvan::testpeer::ScriptedPort;
using holvan::testpeer::ToolScript;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls `f` every 2 ms for up to 20 s, for effects that another thread or process brings about.
// The wait is long so that a loaded machine does not fail a test; a condition that already holds
// returns at once.
template <typename F>
bool eventually(F f) {
  const auto end = Clock::now() + 20s;
  while (Clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last try after the deadline, in case the condition came true during the final sleep.
  return f();
}

// Takes only text that parses: the result is dereferenced without a check, so it is meant for
// literals and for lines the channel itself wrote.
Json json(std::string_view text) { return *parse_json(text); }

// Signal 0 only asks whether the process exists. An ended child that nobody has waited for still
// exists as a zombie, so ESRCH means it was both ended and waited for.
bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A clock only the test (or a peer playing the editor) moves.
struct ManualClock {
  // Atomic because peers advance it on their own threads while the channel reads the time on the
  // test's thread.
  std::atomic<int64_t> ms{0};
  // Fixed once, so that time stands still between calls to `advance` and a measured span is
  // exactly the sum of the advances.
  const Clock::time_point origin = Clock::now();
  Clock::time_point now() const { return origin + std::chrono::milliseconds(ms.load()); }
  void advance(std::chrono::milliseconds by) { ms += by.count(); }
};

// The "[imara] ..." lines a channel logged.
struct LogLines {
  // Mutable so that the const readers can lock it; the same mutex is taken by the log function
  // that `env_of` builds.
  mutable std::mutex mutex;
  std::vector<std::string> lines;
  // Returns a copy, so the caller can compare it without holding the lock.
  std::vector<std::string> get() const {
    std::lock_guard lock(mutex);
    return lines;
  }
};

// Both functions capture by reference: the clock and the log must outlive the channel that gets
// this environment. Limits not set here keep their defaults.
ImaraChannelEnv env_of(ManualClock& clock, LogLines& log) {
  ImaraChannelEnv env;
  env.now = [&clock] { return clock.now(); };
  env.log = [&log](std::string_view line) {
    std::lock_guard lock(log.mutex);
    log.lines.emplace_back(line);
  };
  return env;
}

// Buffered lines of one descriptor, for peers that read long requests.
class Lines {
 public:
  // Does not take ownership; whoever opened the descriptor closes it.
  explicit Lines(int fd) : fd_(fd) {}
  // The next line without its line feed; none at the end of the stream.
  std::optional<std::string> next() {
    // Serves from the buffer before reading again, since one read can bring several lines or only
    // a part of one. For example, "a\nb" gives "a" at once, and "b" only after its line feed
    // arrives.
    for (;;) {
      size_t lf = buf_.find('\n');
      if (lf != std::string::npos) {
        std::string line = buf_.substr(0, lf);
        buf_.erase(0, lf + 1);
        return line;
      }
      char chunk[65536];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      // A read interrupted by a signal is no end of the stream and is repeated.
      if (n < 0 && errno == EINTR) continue;
      // An error counts as the end too, and text left without a line feed is dropped rather than
      // returned as a line.
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, size_t(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
};

// Writes the whole text, going on after partial writes. It gives up silently on an error, since a
// channel that has gone away is a normal end for a peer here.
void send_all(int fd, std::string_view text) {
  while (!text.empty()) {
    // MSG_NOSIGNAL keeps a closed connection from killing the test process with SIGPIPE. Pipes
    // refuse `send` with ENOTSOCK, so the next line falls back to `write` for them.
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(size_t(n));
  }
}

// The editor's control port taking any number of connections at once (a
// reopened connection comes while the old one is still open); each runs
// `handler` with its index on a thread of its own, and is closed after it.
class EditorPort {
 public:
  using Handler = std::function<void(int fd, size_t index)>;
  // Binds to port 0 on the loopback address, which lets the system choose a free port, and reads
  // the chosen number back with `getsockname`. The accepting thread starts last, when the
  // listening descriptor is ready for it.
  explicit EditorPort(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accepter_ = std::thread([this] { accept_all(); });
  }
  // Shuts the connections down first, so that handlers blocked in a read see the end, then stops
  // accepting and joins. The lock is released before the joins because a finishing handler thread
  // needs it to clear its slot.
  ~EditorPort() {
    {
      std::lock_guard lock(mutex_);
      // Set under the same lock as the shutdowns: a connection accepted later finds the flag and
      // is closed in `accept_all` instead of being served.
      stopping_ = true;
      for (int fd : fds_)
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(listen_fd_, SHUT_RDWR);
    // The accepter is joined before the handler threads, since it is the one that adds to
    // `threads_`; after this the vector no longer changes.
    accepter_.join();
    for (auto& t : threads_) t.join();
    ::close(listen_fd_);
  }
  EditorPort(const EditorPort&) = delete;
  EditorPort& operator=(const EditorPort&) = delete;

  uint16_t port() const { return port_; }
  // Counts the connections accepted so far, closed ones included, because a finished connection
  // keeps its slot with -1 in it.
  size_t connections() const {
    std::lock_guard lock(mutex_);
    return fds_.size();
  }

 private:
  // Runs on the accepting thread until `accept4` fails, which the shutdown in the destructor
  // brings about.
  void accept_all() {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      // Held while the slot and the thread are added, so index, descriptor and thread belong
      // together. A handler that ends at once waits for this lock before it touches its slot.
      std::lock_guard lock(mutex_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      const size_t index = fds_.size();
      fds_.push_back(fd);
      threads_.emplace_back([this, fd, index] {
        handler_(fd, index);
        std::lock_guard inner(mutex_);
        // Cleared before the descriptor is closed and under the lock, so the destructor cannot
        // shut down a number the system has meanwhile given to something else.
        fds_[index] = -1;
        ::close(fd);
      });
    }
  }
  Handler handler_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  // Indexed by the order of acceptance; -1 marks a connection whose handler has returned.
  std::vector<int> fds_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  std::thread accepter_;
};

// What every connection of a scripted editor port read, and whether it saw
// the channel's end.
struct ConnectionLog {
  mutable std::mutex mutex;
  // Outer index: the connection in order of acceptance; inner: its lines in the order read.
  std::vector<std::vector<std::string>> read;
  std::vector<bool> ended;
  void add(size_t index, std::string line) {
    std::lock_guard lock(mutex);
    grow(index);
    read[index].push_back(std::move(line));
  }
  void end(size_t index) {
    std::lock_guard lock(mutex);
    grow(index);
    ended[index] = true;
  }
  // An index that has recorded nothing gives an empty list, so a test can ask about a connection
  // before it has come.
  std::vector<std::string> of(size_t index) const {
    std::lock_guard lock(mutex);
    return index < read.size() ? read[index] : std::vector<std::string>{};
  }
  bool has_ended(size_t index) const {
    std::lock_guard lock(mutex);
    return index < ended.size() && ended[index];
  }

 private:
  // Called with the mutex held. Handlers run at the same time, so a later connection may record
  // first: with nothing stored, index 2 makes room for three, and the first two stay empty and not
  // ended.
  void grow(size_t index) {
    if (read.size() <= index) read.resize(index + 1);
    if (ended.size() <= index) ended.resize(index + 1);
  }
};

// A handler that answers each line it reads with what `answer` gives for the
// connection and the line (nothing: no answer), until the channel ends.
EditorPort::Handler answering(ConnectionLog& log,
                              std::function<std::string(size_t index, const std::string& line)> answer) {
  // The log is captured by reference and must outlive the port, whose destructor joins the thread
  // running this. Each line is recorded before it is answered, so a test that has its answer
  // already finds the line in the log.
  return [&log, answer](int fd, size_t index) {
    Lines lines(fd);
    while (auto line = lines.next()) {
      log.add(index, *line);
      std::string reply = answer(index, *line);
      if (!reply.empty()) send_all(fd, reply);
    }
    log.end(index);
  };
}

// The id of a request line as the editor reads it.
uint64_t id_of(const std::string& line) { return json(line).get("id")->as_u64(); }

// Builds a successful answer with its line feed; `result` is raw JSON text put in as it is.
// `ok_line(3, "1")` gives {"id":3,"ok":true,"result":1}, and without a result the member is left
// out altogether.
std::string ok_line(uint64_t id, std::string_view result = {}) {
  std::string line = R"({"id":)" + std::to_string(id) + R"(,"ok":true)";
  if (!result.empty()) line += R"(,"result":)" + std::string(result);
  return line + "}\n";
}

// An editor played on a thread of this process over pipes: every request
// line it reads goes to `answer`, whose text (when any) is written back; no
// text at all ends the editor's output. The channel is over the other ends,
// in either form.
class PipeEditor {
 public:
  using Answer = std::function<std::optional<std::string>(const std::string&)>;
  // Makes one pipe for each direction. The editor keeps the read end of the first and the write
  // end of the second, and the channel is handed the other two. No "auth" is exchanged here, so in
  // both forms the first request has id 1.
  PipeEditor(bool as_control, ImaraChannelEnv env, Answer answer)
      : answer_(std::move(answer)) {
    int to_app[2], from_app[2];
    (void)::pipe2(to_app, O_CLOEXEC);
    (void)::pipe2(from_app, O_CLOEXEC);
    in_ = to_app[0];
    out_ = from_app[1];
    channel_.emplace(imara_channel_over(as_control, to_app[1], from_app[0], std::move(env)));
    thread_ = std::thread([this] {
      Lines lines(in_);
      while (auto line = lines.next()) {
        {
          std::lock_guard lock(mutex_);
          // Recorded before `answer_` runs, so a line is kept even when the answer ends the
          // output.
          read_.push_back(*line);
        }
        std::optional<std::string> reply = answer_(*line);
        if (!reply) {
          ::close(std::exchange(out_, -1));
        } else if (out_ >= 0) {
          send_all(out_, *reply);
        }
      }
    });
  }
  ~PipeEditor() { finish(); }
  ImaraChannel& channel() { return *channel_; }
  // Ends the channel and the editor; then `read` holds every line it got.
  void finish() {
    // Makes a second call harmless: a test may finish early to look at the lines, and the
    // destructor calls this again.
    if (!thread_.joinable()) return;
    // Must come before the join: the editor's thread sits in a read until the channel's end of the
    // pipe is closed.
    channel_->drop();
    thread_.join();
    ::close(in_);
    // Looked at only after the join, since until then the thread may close it and set it to -1.
    if (out_ >= 0) ::close(out_);
  }
  // Complete only after `finish`; before that the thread may still be adding lines.
  std::vector<std::string> read() const {
    std::lock_guard lock(mutex_);
    return read_;
  }

 private:
  Answer answer_;
  int in_ = -1;
  int out_ = -1;
  std::optional<ImaraChannel> channel_;
  mutable std::mutex mutex_;
  std::vector<std::string> read_;
  std::thread thread_;
};

// The two ways to reach the editor; tests that loop over both expect the same behaviour apart from
// the numbering of requests.
enum class Transport { control, serve };

const char* name_of(Transport t) { return t == Transport::control ? "control port" : "serve"; }

// A channel over the real transport to a scripted editor: the control port
// (its "auth" answered as id 1, the script after it) or the tool started with
// "serve" (the script from its first line).
class ScriptedEditor {
 public:
  // Sets up the peer first and opens the channel second, as the opening already talks to it. A
  // failed opening is kept in `opened_` for the test to look at rather than reported here.
  ScriptedEditor(Transport transport, std::vector<std::string> script, ImaraChannelEnv env = {}) {
    if (transport == Transport::control) {
      // Steps are written without a line feed, so the one that `ok_line` adds is cut off; the same
      // cut appears in the scripts below.
      std::vector<std::string> steps{"read", "send " + ok_line(1).substr(0, ok_line(1).size() - 1)};
      steps.insert(steps.end(), script.begin(), script.end());
      port_.emplace(steps);
      opened_ = imara_open_control(port_->port(), "token", std::move(env));
    } else {
      tool_.emplace(script);
      opened_ = imara_start_serve(LINE_PEER_PATH, std::move(env));
    }
  }
  Result<ImaraChannel>& opened() { return opened_; }
  // Only for use after `opened()` was checked, as it dereferences the result.
  ImaraChannel& channel() { return *opened_; }
  // The lines the editor read (after the control port's "auth").
  std::vector<std::string> read() const {
    if (port_) {
      auto lines = port_->lines();
      // Drops the "auth" line so both transports give the same list. The check for an empty list
      // comes first because `begin() + 1` is not valid on one.
      return lines.empty() ? lines : std::vector<std::string>(lines.begin() + 1, lines.end());
    }
    return tool_->read_lines();
  }
  // Only the tool keeps such a log; on the control port the list is empty.
  std::vector<std::string> log() const { return tool_ ? tool_->log() : std::vector<std::string>{}; }
  // The lines the editor read, once it read `n` of them.
  std::vector<std::string> read_once(size_t n) const {
    std::vector<std::string> lines;
    // The lambda leaves the latest reading in `lines`. If fewer than `n` arrive in time, the
    // caller gets those that came, and its comparison shows what is absent.
    eventually([&] { return (lines = read()).size() >= n; });
    return lines;
  }

 private:
  std::optional<ScriptedPort> port_;
  std::optional<ToolScript> tool_;
  // Declared after the peers and so destroyed before them: the channel is gone by the time the
  // port or tool script is torn down. It holds an error until the constructor assigns the real
  // outcome.
  Result<ImaraChannel> opened_ = std::unexpected(Error("not opened"));
};

// A JSON array nested `n` deep, with the arrays inside it.
std::string nested(size_t n) { return std::string(n, '[') + std::string(n, ']'); }

constexpr Transport kBoth[] = {Transport::control, Transport::serve};

}  // namespace

TEST(ImaraWire, RequestLinesAndTheirIds) {
  for (Transport t : kBoth) {
    SCOPED_TRACE(name_of(t));
    ScriptedEditor editor(t, {"read", "send " + ok_line(t == Transport::control ? 2 : 1, R"({"n":1})"), "read",
                              "send " + ok_line(t == Transport::control ? 3 : 2), "hang"});
    ASSERT_TRUE(editor.opened()) << editor.opened().error().joined();
    ImaraChannel& channel = editor.channel();
    // The control port has already used id 1 for "auth", which the script's answers above have to
    // match.
    const uint64_t first = t == Transport::control ? 2 : 1;
    EXPECT_EQ(channel.is_control(), t == Transport::control);
    // The counter is the last id used, so before any request it is 1 after "auth" and 0 on a fresh
    // tool.
    EXPECT_EQ(channel.counter(), first - 1);
    auto a = imara_request(channel, "engine.execute", json(R"({"command":"holvan.export","params":{}})"));
    ASSERT_TRUE(a) << a.error().joined();
    EXPECT_EQ(*a, json(R"({"n":1})"));
    // Here the members are given with "params" first, yet the line is expected with "command"
    // first; 1.0 has to stay 1.0 and not become 1.
    auto b = imara_request(channel, "engine.execute", json(R"({"params":{"b":[1.0,2]},"command":"x"})"));
    ASSERT_TRUE(b) << b.error().joined();
    // A success without a result comes back as null, not as an error.
    EXPECT_EQ(*b, Json());
    EXPECT_EQ(channel.counter(), first + 1);
    const std::string one = std::to_string(first), two = std::to_string(first + 1);
    EXPECT_EQ(editor.read_once(2),
              (std::vector<std::string>{
                  R"({"id":)" + one + R"(,"method":"engine.execute","params":{"command":"holvan.export","params":{}}})",
                  R"({"id":)" + two + R"(,"method":"engine.execute","params":{"command":"x","params":{"b":[1.0,2]}}})",
              }));
    // Only the served form has a process behind it, and only the control form has a port, so the
    // other value is 0.
    if (t == Transport::serve) {
      EXPECT_EQ(editor.log().at(1), "args serve");
      EXPECT_GT(channel.tool_pid(), 0);
      EXPECT_EQ(channel.port(), 0);
    }
  }
}

// Runs a table of answer lines on both transports against a request with id 3. Lines that do not
// carry the integer 3 as their id are passed over, and the first that does decides the outcome.
TEST(ImaraWire, AnswersThatDoNotMatchAreSkipped) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;  // sent after request 3 is read
    // The expected result as JSON text; when there is none, the request must fail with `error` and
    // `kind`.
    std::optional<std::string> result;
    std::string error = {};
    // `other` stands for a failure that is neither `io` nor `invalid`; both are checked at the
    // end.
    ErrorKind kind = ErrorKind::other;
  };
  // The enclosing object is one level itself: with 126 arrays inside it the line is 127 deep and
  // still read, and with 127 arrays it is 128 deep and refused.
  const std::string deep_127 = R"({"id":3,"ok":true,"result":)" + nested(126) + "}";
  const std::string deep_128 = R"({"id":3,"ok":true,"result":)" + nested(127) + "}";
  // With an id given twice the last one counts, also in lines too deep to parse fully:
  // {"id":3,...,"id":4} is not the answer to 3, while {"id":4,...,"id":3} is. The long string
  // "]}\"{" checks that brackets and quotes inside text do not disturb that search.
  const std::vector<Case> cases{
      {"ok without a result", {R"({"id":3,"ok":true})"}, "null"},
      {"ok with a result", {R"({"ok":true,"result":{"a":[1]},"id":3})"}, R"({"a":[1]})"},
      {"an id that only looks like it, plain text, an earlier id, other shapes",
       {R"({"id":3.0,"ok":true,"result":1})", "plain text", R"({"id":2,"ok":true,"result":2})", "[3]", "3",
        R"({"id":"3","ok":true})", R"({"id":-3,"ok":true})", R"({"ok":true,"result":4})", R"({"id":3,"ok":true,"result":5})"},
       "5"},
      {"ok as a text, error an object", {R"({"id":3,"ok":"true","error":{"why":1}})"}, std::nullopt,
       "Imara could not run engine.execute: ?"},
      {"ok false with a text", {R"({"id":3,"ok":false,"error":"no such layer"})"}, std::nullopt,
       "Imara could not run engine.execute: no such layer"},
      {"neither ok nor error", {R"({"id":3})"}, std::nullopt, "Imara could not run engine.execute: ?"},
      {"ok as a number", {R"({"id":3,"ok":1,"result":1})"}, std::nullopt, "Imara could not run engine.execute: ?"},
      {"as deep as the reader goes", {deep_127}, nested(126)},
      {"too deep, with the waiting id", {deep_128}, std::nullopt,
       "Imara's answer to engine.execute is nested too deeply", ErrorKind::invalid},
      {"too deep, the id after the deep member",
       {R"({"result":)" + nested(200) + R"(,"s":"]}\"{","id":3})"}, std::nullopt,
       "Imara's answer to engine.execute is nested too deeply", ErrorKind::invalid},
      {"too deep with another id, then the answer",
       {R"({"id":2,"s":"]}\"{","result":)" + nested(200) + "}", R"({"id":3,"ok":true,"result":6})"}, "6"},
      {"too deep, its id given twice and the other one last, then the answer",
       {R"({"id":3,"result":)" + nested(200) + R"(,"id":4})", R"({"id":3,"ok":true,"result":8})"}, "8"},
      {"too deep, its id given twice and the other one last, not a number",
       {R"({"id":3,"result":)" + nested(200) + R"(,"id":null})", R"({"id":3,"ok":true,"result":9})"}, "9"},
      {"too deep, its id given twice and the waiting one last",
       {R"({"id":4,"result":)" + nested(200) + R"(,"id":3})"}, std::nullopt,
       "Imara's answer to engine.execute is nested too deeply", ErrorKind::invalid},
      {"too deep with a look-alike id, then the answer",
       {R"({"id":3.0,"result":)" + nested(200) + "}", R"({"id":3,"ok":true,"result":7})"}, "7"},
      {"the stream ends", {"close"}, std::nullopt, "Imara stopped answering", ErrorKind::io},
      {"a line that is not UTF-8", {"{\"id\":2,\"s\":\"\xff\"}"}, std::nullopt,
       "Imara's answer to engine.execute is not valid UTF-8", ErrorKind::io},
  };
  for (Transport t : kBoth) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name_of(t)) + ": " + c.name);
      // Requests 1 and 2 (or "auth" and 2) are answered first; the case answers request 3.
      std::vector<std::string> script;
      // The tool gets one extra request in the place of "auth", so that the request under test has
      // id 3 on both transports.
      if (t == Transport::serve) script = {"read", "send " + ok_line(1).substr(0, ok_line(1).size() - 1)};
      script.insert(script.end(), {"read", "send " + ok_line(2).substr(0, ok_line(2).size() - 1), "read"});
      // "close" is a step of its own; the other entries are text to be sent.
      for (const auto& line : c.lines) script.push_back(line == "close" ? line : "send " + line);
      script.push_back("hang");
      // A case that waits for an answer that does not come fails in seconds, not after 90.
      ImaraChannelEnv env;
      env.read.timeout = 10s;
      ScriptedEditor editor(t, script, env);
      ASSERT_TRUE(editor.opened()) << editor.opened().error().joined();
      ImaraChannel& channel = editor.channel();
      if (t == Transport::serve) {
        ASSERT_TRUE(imara_request(channel, "engine.execute", Json::object()));
      }
      ASSERT_TRUE(imara_request(channel, "engine.execute", Json::object()));
      auto answer = imara_request(channel, "engine.execute", json(R"({"command":"holvan.stage","params":{}})"));
      if (c.result) {
        ASSERT_TRUE(answer) << answer.error().joined();
        EXPECT_EQ(*answer, json(*c.result));
      } else {
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().joined(), c.error);
        // A chain of one link means the failure is reported directly, without a second message
        // wrapped around it.
        EXPECT_EQ(answer.error().chain().size(), 1u);
        EXPECT_EQ(answer.error().is(ErrorKind::io), c.kind == ErrorKind::io);
        EXPECT_EQ(answer.error().is(ErrorKind::invalid), c.kind == ErrorKind::invalid);
      }
    }
  }
}

TEST(ImaraLimits, TheRequestSizeLimit) {
  // {"id":1,"method":"engine.execute","params":"xx...x"}: the params fill the text to the length wanted.
  const size_t frame = std::string(R"({"id":1,"method":"engine.execute","params":""})").size();
  // `length` counts the request line without its line feed.
  struct Case {
    size_t length;
    bool sent;
  };
  // The limit itself is still allowed; one byte more is refused.
  for (const Case& c : std::vector<Case>{{kImaraRequestLimit, true}, {kImaraRequestLimit + 1, false}}) {
    SCOPED_TRACE(c.length);
    for (bool as_control : {true, false}) {
      SCOPED_TRACE(as_control ? "control" : "serve");
      PipeEditor editor(as_control, {}, [](const std::string& line) { return ok_line(id_of(line)); });
      // A plain "x" needs no escaping, so each adds exactly one byte and the line comes out at
      // `c.length`.
      const Json params(std::string(c.length - frame, 'x'));
      auto answer = imara_request(editor.channel(), "engine.execute", params);
      if (c.sent) {
        ASSERT_TRUE(answer) << answer.error().joined();
      } else {
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().joined(), "request for engine.execute is over Imara's 1 MiB limit");
        // Not an `io` failure: the request is turned down before anything is written, so the
        // connection is as good as before.
        EXPECT_FALSE(answer.error().is(ErrorKind::io));
      }
      // The channel is still in step: the next request is read and answered.
      ASSERT_TRUE(imara_request(editor.channel(), "engine.execute", Json()));
      // Joins the editor's thread, so the list read next is complete.
      editor.finish();
      auto read = editor.read();
      // The oversized request must not have reached the editor, not even in part.
      ASSERT_EQ(read.size(), c.sent ? 2u : 1u);
      if (c.sent) {
        EXPECT_EQ(read[0].size(), c.length);
      }
      // The id is 2 in both cases: a request refused for its size has still used up id 1.
      EXPECT_EQ(read.back(), R"({"id":2,"method":"engine.execute","params":null})");
    }
  }
}

TEST(ImaraIdle, AControlConnectionIdleForMoreThanTwentySecondsIsOpenedAfresh) {
  struct Case {
    std::string name;
    // Time without traffic before the request under test; the clock does not move during the
    // requests, so the silence is exactly this long.
    std::chrono::milliseconds silence;
    std::string method;
    bool reopened;
  };
  // The limit is strict: 20 s still uses the open connection, and 1 ms more replaces it. "auth" is
  // exempt however long the silence, as it is itself the first request of a reopening.
  const std::vector<Case> cases{
      {"exactly 20 s", 20s, "engine.execute", false},
      {"20 s and 1 ms", 20s + 1ms, "engine.execute", true},
      {"an hour, for auth", 3600s, "auth", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    LogLines log;
    ConnectionLog connections;
    EditorPort port(answering(connections, [](size_t, const std::string& line) { return ok_line(id_of(line)); }));
    // The spaces and line feed around the token are there to be trimmed; the "auth" line below
    // expects the bare word.
    auto channel = imara_open_control(port.port(), " token\n", env_of(clock, log));
    ASSERT_TRUE(channel) << channel.error().joined();
    // A request at the start, then the silence before the one under test.
    ASSERT_TRUE(imara_request(*channel, "engine.execute", Json(1)));
    clock.advance(c.silence);
    auto answer = imara_request(*channel, c.method, Json(2));
    ASSERT_TRUE(answer) << answer.error().joined();
    EXPECT_EQ(channel->port(), port.port());
    const std::string first = R"({"id":1,"method":"auth","params":{"token":"token"}})";
    const std::string early = R"({"id":2,"method":"engine.execute","params":1})";
    if (c.reopened) {
      // The old connection is closed by the channel, but the port notices on its own thread, hence
      // the wait.
      ASSERT_TRUE(eventually([&] { return connections.has_ended(0); }));
      EXPECT_EQ(connections.of(0), (std::vector<std::string>{first, early}));
      // The new connection starts with its own "auth" and numbers from 1 again, so the request is
      // 2 there although 2 was already used on the old one.
      EXPECT_EQ(connections.of(1),
                (std::vector<std::string>{first, R"({"id":2,"method":"engine.execute","params":2})"}));
      EXPECT_EQ(channel->counter(), 2u);
    } else {
      const std::string late = R"({"id":3,"method":")" + c.method + R"(","params":2})";
      ASSERT_TRUE(eventually([&] { return connections.of(0).size() == 3; }));
      EXPECT_EQ(connections.of(0), (std::vector<std::string>{first, early, late}));
      EXPECT_EQ(port.connections(), 1u);
      EXPECT_EQ(channel->counter(), 3u);
    }
  }
}

TEST(ImaraIdle, AFailedReopeningKeepsTheOldConnectionAndIsTriedAgain) {
  ManualClock clock;
  LogLines log;
  ConnectionLog connections;
  // The second connection refuses the token; the others take it.
  EditorPort port(answering(connections, [](size_t index, const std::string& line) {
    // Index 1 is the connection opened by the first reopening; the original one is 0 and the
    // second attempt is 2.
    if (index == 1) return std::string(R"({"id":1,"ok":false,"error":"token expired"})") + "\n";
    return ok_line(id_of(line));
  }));
  auto channel = imara_open_control(port.port(), "token", env_of(clock, log));
  ASSERT_TRUE(channel) << channel.error().joined();
  ASSERT_TRUE(imara_request(*channel, "engine.execute", Json(1)));
  // Longer than the 20 s limit, so the next request has to reopen before it is sent.
  clock.advance(30s);
  auto refused = imara_request(*channel, "engine.execute", Json(2));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().joined(), "Imara refused the control token: Imara could not run auth: token expired");
  // The old connection is in place, untouched; the refused one is closed.
  EXPECT_EQ(channel->counter(), 2u);
  EXPECT_TRUE(channel->is_control());
  ASSERT_TRUE(eventually([&] { return connections.has_ended(1); }));
  // Were the old connection given up before the new one is accepted, a refusal would leave the
  // channel with none.
  EXPECT_FALSE(connections.has_ended(0));
  // The silence still counts: the next request opens afresh again, and goes out there.
  auto answer = imara_request(*channel, "engine.execute", Json(3));
  ASSERT_TRUE(answer) << answer.error().joined();
  ASSERT_TRUE(eventually([&] { return connections.has_ended(0); }));
  // Two lines, "auth" and request 1: the request that failed with the refusal was not sent here
  // after all.
  EXPECT_EQ(connections.of(0).size(), 2u);
  EXPECT_EQ(connections.of(2), (std::vector<std::string>{R"({"id":1,"method":"auth","params":{"token":"token"}})",
                                                         R"({"id":2,"method":"engine.execute","params":3})"}));
}

TEST(ImaraIdle, AReopeningThatCannotConnectNamesThePort) {
  ManualClock clock;
  LogLines log;
  ConnectionLog connections;
  // Optional, so that the port can be taken down in the middle of the test while the channel lives
  // on.
  std::optional<EditorPort> port;
  port.emplace(answering(connections, [](size_t, const std::string& line) { return ok_line(id_of(line)); }));
  const uint16_t number = port->port();
  auto channel = imara_open_control(number, "token", env_of(clock, log));
  ASSERT_TRUE(channel) << channel.error().joined();
  port.reset();  // the editor is gone, its port closed
  // Past the limit, so the channel tries a new connection and reports that failure, instead of
  // writing to the dead one.
  clock.advance(21s);
  auto answer = imara_request(*channel, "engine.execute", Json());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().joined(),
            "Norvale Imara is not listening on control port " + std::to_string(number) + ": Connection refused");
  EXPECT_TRUE(answer.error().is(ErrorKind::io));
  // Only the first "auth" has used an id; a reopening that fails to connect uses none.
  EXPECT_EQ(channel->counter(), 1u);
  EXPECT_EQ(channel->port(), number);
}

TEST(ImaraTiming, SlowRequestsAreLogged) {
  struct Case {
    std::string name;
    // What the clock advances between the editor reading the request and answering it, and so
    // exactly what the channel measures.
    std::chrono::milliseconds took;
    std::optional<std::string> answer;  // none: the editor ends the stream
    std::vector<std::string> log;
  };
  // The limit is strict: 1500 ms logs nothing and 1501 ms does. The line is about time only, so
  // failures are logged as well as successes.
  const std::vector<Case> cases{
      {"exactly 1.5 s", 1500ms, ok_line(1), {}},
      {"1501 ms", 1501ms, ok_line(1), {"[imara] engine.execute took 1501 ms"}},
      {"a refusal is logged too", 1501ms, R"({"id":1,"ok":false,"error":"busy"})" "\n",
       {"[imara] engine.execute took 1501 ms"}},
      {"so is the end of the stream", 2000ms, std::nullopt, {"[imara] engine.execute took 2000 ms"}},
  };
  for (bool as_control : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(as_control ? "control: " : "serve: ") + c.name);
      ManualClock clock;
      LogLines log;
      // Runs on the editor's thread while the request waits. The fixed id 1 in the answers fits
      // both forms, because a channel over pipes starts without "auth".
      PipeEditor editor(as_control, env_of(clock, log), [&](const std::string&) {
        clock.advance(c.took);
        return c.answer;
      });
      auto answer = imara_request(editor.channel(), "engine.execute", json(R"({"secret":"p4ram"})"));
      EXPECT_EQ(bool(answer), c.answer == ok_line(1));
      // The whole line is compared, which also shows that nothing from the request's params gets
      // into the log.
      EXPECT_EQ(log.get(), c.log);
    }
  }
}

TEST(ImaraTiming, WithoutALogTheLineGoesToStandardError) {
  ManualClock clock;
  ImaraChannelEnv env;
  env.now = [&clock] { return clock.now(); };
  PipeEditor editor(false, env, [&](const std::string& line) {
    clock.advance(1501ms);
    return ok_line(id_of(line));
  });
  // Capturing starts after the editor is set up and ends right after the request, so the line must
  // be written before `imara_request` returns.
  testing::internal::CaptureStderr();
  auto answer = imara_request(editor.channel(), "engine.execute", Json());
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(answer) << answer.error().joined();
  EXPECT_EQ(err, "[imara] engine.execute took 1501 ms\n");
}

TEST(ImaraFailures, EachFailureItsTextAndKind) {
  struct Case {
    std::string name;
    Transport transport;
    std::vector<std::string> script;  // after "auth" on the control port
    std::string error;
    bool io;
  };
  // The over-long cases send a good answer after the long line; the request has to fail all the
  // same and not read on to it. 1001 bytes is the first length over the limit of 1000.
  const std::vector<Case> cases{
      {"no answer in time", Transport::control, {"read", "hang"}, "Imara did not answer engine.execute within 0.2 s",
       true},
      {"no answer in time", Transport::serve, {"read", "hang"}, "Imara did not answer engine.execute within 0.2 s",
       true},
      // Noise does not keep a request waiting past its limit.
      {"only noise in time", Transport::serve,
       {"read", "send noise", "send {\"id\":9}", "send noise", "hang"},
       "Imara did not answer engine.execute within 0.2 s", true},
      {"the editor closes", Transport::control, {"read", "close"}, "Imara stopped answering", true},
      {"the tool ends", Transport::serve, {"read", "exit 3"}, "Imara stopped answering", true},
      {"an over-long line", Transport::control, {"read", "long 1001", R"(send {"id":2,"ok":true})", "hang"},
       "the answer to engine.execute is longer than 1000 bytes", true},
      {"an over-long line", Transport::serve, {"read", "long 5000", R"(send {"id":1,"ok":true})", "hang"},
       "the answer to engine.execute is longer than 1000 bytes", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(name_of(c.transport)) + ": " + c.name);
    ImaraChannelEnv env;
    // 200 ms for an answer and 1000 bytes for a line. They apply to the opening as well, so "auth"
    // has to be answered within them.
    env.read = ReadLimits{200ms, 1000};
    ScriptedEditor editor(c.transport, c.script, env);
    ASSERT_TRUE(editor.opened()) << editor.opened().error().joined();
    auto answer = imara_request(editor.channel(), "engine.execute", Json::object());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().joined(), c.error);
    EXPECT_EQ(answer.error().is(ErrorKind::io), c.io);
  }
}

TEST(ImaraFailures, AResetConnection) {
  ConnectionLog connections;
  // The handler only sets the option; `EditorPort` closes the descriptor when it returns, and that
  // close sends the reset.
  EditorPort port([&](int fd, size_t index) {
    Lines lines(fd);
    (void)lines.next();  // "auth"
    send_all(fd, ok_line(1));
    (void)lines.next();
    connections.add(index, "request");
    // Closing with lingering off resets the connection.
    linger off{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
  });
  auto channel = imara_open_control(port.port(), "token");
  ASSERT_TRUE(channel) << channel.error().joined();
  auto answer = imara_request(*channel, "engine.execute", Json());
  ASSERT_FALSE(answer);
  // The system's text stands alone here: a reset is told apart from an orderly end, which reads
  // "Imara stopped answering".
  EXPECT_EQ(answer.error().joined(), "Connection reset by peer");
  EXPECT_TRUE(answer.error().is(ErrorKind::io));
}

TEST(ImaraFailures, AToolThatCrashesWhileItWorks) {
  ToolScript tool({"read", "hang"});
  auto channel = imara_start_serve(LINE_PEER_PATH);
  ASSERT_TRUE(channel) << channel.error().joined();
  // Taken before the second thread starts, so that thread uses a plain number and does not touch
  // the channel while a request is under way.
  const pid_t pid = channel->tool_pid();
  // Killed once it has the request, while the request waits for its answer.
  bool had_request = false;
  // Needs its own thread because `imara_request` blocks until the tool is gone. Waiting for the
  // request line first makes sure the kill falls in the middle of the work and not before it.
  std::thread crash([&] {
    had_request = eventually([&] { return tool.read_lines().size() == 1; });
    ::kill(pid, SIGKILL);
  });
  auto answer = imara_request(*channel, "engine.execute", Json());
  crash.join();
  // Checked after the join, which is what makes the plain bool written by the other thread
  // readable here.
  EXPECT_TRUE(had_request);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().joined(), "Imara stopped answering");
  EXPECT_TRUE(answer.error().is(ErrorKind::io));
}

TEST(ImaraFailures, ALateAnswerIsSkippedByTheNextRequest) {
  for (Transport t : kBoth) {
    SCOPED_TRACE(name_of(t));
    const uint64_t first = t == Transport::control ? 2 : 1;
    ImaraChannelEnv env;
    // Short for the first request, which is meant to time out.
    env.read.timeout = 200ms;
    // The first request times out; its answer comes before the second one's.
    ScriptedEditor editor(t,
                          {"read", "read", "send " + ok_line(first, "1").substr(0, ok_line(first, "1").size() - 1),
                           "send " + ok_line(first + 1, "2").substr(0, ok_line(first + 1, "2").size() - 1), "hang"},
                          env);
    ASSERT_TRUE(editor.opened()) << editor.opened().error().joined();
    ASSERT_FALSE(imara_request(editor.channel(), "engine.execute", Json(1)));
    // The limits of an open channel can be changed through `env()`. The second request needs the
    // longer one, so that a slow machine does not time it out too.
    editor.channel().env().read.timeout = 60s;
    auto answer = imara_request(editor.channel(), "engine.execute", Json(2));
    ASSERT_TRUE(answer) << answer.error().joined();
    // 2 and not 1: the late answer carries the earlier id and is passed over.
    EXPECT_EQ(*answer, Json(2));
  }
}

TEST(ImaraFailures, AnEditorThatStopsReading) {
  for (Transport t : kBoth) {
    SCOPED_TRACE(name_of(t));
    ImaraChannelEnv env;
    // Kept very short because the requests that still fit are all waited for in vain: 256 of them
    // at 20 ms take about 5 s at most.
    env.read.timeout = 20ms;
    env.write.timeout = 200ms;
    ScriptedEditor editor(t, {"stall"}, env);
    ASSERT_TRUE(editor.opened()) << editor.opened().error().joined();
    // Requests within the size limit fill what the connection or pipe holds;
    // until then each is written whole and waits in vain for its answer.
    const Json params(std::string(kImaraRequestLimit - 100, 'x'));
    std::optional<Error> write_failure;
    // Nearly 256 MiB in all, meant to be far more than the buffers hold. The 100 bytes left free
    // above cover the rest of the line, which is 46 bytes with a one-digit id.
    for (int i = 0; i < 256 && !write_failure; ++i) {
      auto answer = imara_request(editor.channel(), "engine.execute", params);
      ASSERT_FALSE(answer);
      ASSERT_TRUE(answer.error().is(ErrorKind::io));
      // The read timeout is the expected failure while the buffers take the text; the first
      // different one ends the loop and is examined below.
      if (answer.error().joined() != "Imara did not answer engine.execute within 0.02 s") write_failure = answer.error();
    }
    ASSERT_TRUE(write_failure);
    EXPECT_EQ(write_failure->joined(), "Imara did not read engine.execute within 0.2 s");
  }
}

TEST(ImaraFailures, OpeningAndStarting) {
  // A port is opened and given up again to get a number on which nobody listens.
  uint16_t closed;
  {
    ScriptedPort port({});
    closed = port.port();
  }
  struct Case {
    std::string name;
    std::function<Result<ImaraChannel>()> open;
    // The messages from the outermost to the cause, which `joined()` would run together with
    // colons.
    std::vector<std::string> chain;
    bool io;
  };
  std::optional<ScriptedPort> refusing, ending;
  refusing.emplace(std::vector<std::string>{"read", R"(send {"id":1,"ok":false,"error":"bad token"})", "hang"});
  ending.emplace(std::vector<std::string>{"read", "close"});
  const std::vector<Case> cases{
      {"nobody listening", [&] { return imara_open_control(closed, "token"); },
       {"Norvale Imara is not listening on control port " + std::to_string(closed), "Connection refused"}, true},
      {"the token refused", [&] { return imara_open_control(refusing->port(), "token"); },
       {"Imara refused the control token", "Imara could not run auth: bad token"}, false},
      {"no answer to auth", [&] { return imara_open_control(ending->port(), "token"); },
       {"Imara refused the control token", "Imara stopped answering"}, true},
      {"no such tool", [] { return imara_start_serve("/nonexistent/imara"); },
       {"cannot start /nonexistent/imara serve", "No such file or directory"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto channel = c.open();
    ASSERT_FALSE(channel);
    std::vector<std::string> chain;
    for (const auto& link : channel.error().chain()) chain.push_back(link.message);
    EXPECT_EQ(chain, c.chain);
    // The kind shows through the wrapping: a lost answer to "auth" is `io` although the outer
    // message speaks of a refusal, and a real refusal is not.
    EXPECT_EQ(channel.error().is(ErrorKind::io), c.io);
  }
  // A refused token closes the connection it was sent on.
  refusing.reset();
}

TEST(ImaraToken, TrimmedSentOnlyInAuthAndNeverShown) {
  const std::string secret = "s3cr3t-t0ken";
  ManualClock clock;
  LogLines log;
  ConnectionLog connections;
  // A slow "auth", then refusals of everything, each slow too.
  EditorPort port(answering(connections, [&](size_t, const std::string& line) {
    // Each line costs 2 s, over the 1.5 s from which requests are logged, so that there are log
    // lines to search for the token.
    clock.advance(2s);
    if (id_of(line) == 1) return ok_line(1);
    return std::string(R"({"id":)") + std::to_string(id_of(line)) + R"(,"ok":false,"error":"no"})" "\n";
  }));
  // Whitespace on both sides, with a carriage return as from a file with such line ends; only the
  // inner text may be sent.
  auto channel = imara_open_control(port.port(), "  " + secret + "\r\n", env_of(clock, log));
  ASSERT_TRUE(channel) << channel.error().joined();
  auto refused = imara_request(*channel, "engine.execute", json(R"({"command":"x","params":{"p":"p4ram"}})"));
  ASSERT_FALSE(refused);
  // The silence makes the next request authenticate again, on a new connection.
  clock.advance(25s);
  auto again = imara_request(*channel, "engine.execute", json(R"({"command":"y","params":"p4ram"})"));
  ASSERT_FALSE(again);
  ASSERT_TRUE(eventually([&] { return connections.of(1).size() == 2; }));
  std::vector<std::string> sent = connections.of(0);
  auto more = connections.of(1);
  sent.insert(sent.end(), more.begin(), more.end());
  // Counts the lines that hold the token, over both connections; each of them must be exactly the
  // "auth" line.
  size_t with_token = 0;
  for (const auto& line : sent) {
    if (line.find(secret) == std::string::npos) continue;
    ++with_token;
    EXPECT_EQ(line, R"({"id":1,"method":"auth","params":{"token":")" + secret + R"("}})");
  }
  EXPECT_EQ(with_token, 2u);  // both "auth" requests, and nothing else
  // Compared in full, so neither the token nor the params can be in a line, and "auth" is logged
  // by its name alone.
  EXPECT_EQ(log.get(), (std::vector<std::string>{"[imara] auth took 2000 ms", "[imara] engine.execute took 2000 ms",
                                                 "[imara] auth took 2000 ms", "[imara] engine.execute took 2000 ms"}));
  // The long form is searched as well as the joined one, since it may show more than the message.
  for (const Error* error : {&refused.error(), &again.error()}) {
    EXPECT_EQ(error->long_form().find(secret), std::string::npos);
    EXPECT_EQ(error->long_form().find("p4ram"), std::string::npos);
    EXPECT_EQ(error->joined(), "Imara could not run engine.execute: no");
  }
}

TEST(ImaraDrop, TheToolIsEndedAndTheConnectionClosed) {
  for (Transport t : kBoth) {
    SCOPED_TRACE(name_of(t));
    ConnectionLog connections;
    EditorPort port(answering(connections, [](size_t, const std::string& line) { return ok_line(id_of(line)); }));
    std::optional<ToolScript> tool;
    Result<ImaraChannel> channel = std::unexpected(Error("not opened"));
    if (t == Transport::control) {
      channel = imara_open_control(port.port(), "token");
    } else {
      tool.emplace(std::vector<std::string>{"read", "send " + ok_line(1).substr(0, ok_line(1).size() - 1), "hang"});
      channel = imara_start_serve(LINE_PEER_PATH);
    }
    ASSERT_TRUE(channel) << channel.error().joined();
    const pid_t pid = channel->tool_pid();
    EXPECT_EQ(pid > 0, t == Transport::serve);
    // A moved channel is dropped by its new holder only: the old one's end leaves it working.
    ImaraChannel moved = std::move(*channel);
    // Destroys the moved-from channel on the spot; were it still tied to the descriptors or the
    // tool, the request below would fail.
    channel = std::unexpected(Error("moved"));
    auto answer = imara_request(moved, "engine.execute", Json());
    ASSERT_TRUE(answer) << answer.error().joined();
    if (t == Transport::serve) {
      EXPECT_FALSE(reaped(pid));
    }
    moved.drop();
    // The port sees the close on another thread and is waited for. The tool is checked without
    // waiting, because `drop` must have ended and reaped it before it returns.
    if (t == Transport::control) {
      EXPECT_TRUE(eventually([&] { return connections.has_ended(0); }));
    } else {
      EXPECT_TRUE(reaped(pid));
    }
    // No process id is kept after the end, since the system may give the number to another
    // process.
    EXPECT_EQ(moved.tool_pid(), -1);
    // A dropped channel stays usable as an object and answers with an error.
    auto after = imara_request(moved, "engine.execute", Json());
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().joined(), "Imara's channel is closed");
    EXPECT_TRUE(after.error().is(ErrorKind::io));
  }
}

// What one answer line may cost: a line without end is refused as it passes
// the cap and the channel is closed (its rest would be read as answers); a
// line too large to take is skipped unless it is the waiting answer, which
// fails while the channel stays in step.
TEST(ImaraLimits, ALineWithoutEndAndALineTooLargeToTake) {
  // 40001 zeros in 80003 bytes: under the cap of 100000 set below, so the line is read whole and
  // refused only for what it would take as parsed JSON.
  std::string zeros = "[";
  for (int i = 0; i < 40000; ++i) zeros += "0,";
  zeros += "0]";
  struct Case {
    std::string name;
    std::vector<std::string> lines;  // sent after request 2 is read
    std::string error;               // the start of request 2's failure; empty: answered "6"
    bool closed;                     // the channel is closed after it
  };
  const std::vector<Case> cases{
      {"a line without end", {"endless"}, "the answer to engine.execute is longer than 100000 bytes", true},
      {"too large, the waiting answer",
       {"send " + std::string(R"({"id":2,"ok":true,"result":)") + zeros + "}"},
       "Imara's answer to engine.execute is too large to take: JSON of ", false},
      {"too large with another id, then the answer",
       {"send " + std::string(R"({"id":1,"ok":true,"result":)") + zeros + "}", R"(send {"id":2,"ok":true,"result":6})"},
       "", false},
  };
  for (Transport t : kBoth) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name_of(t)) + ": " + c.name);
      std::vector<std::string> script;
      if (t == Transport::serve) script = {"read", "send " + ok_line(1).substr(0, ok_line(1).size() - 1)};
      script.push_back("read");
      script.insert(script.end(), c.lines.begin(), c.lines.end());
      // One more request, with id 3, shows whether the channel is in step: it can succeed only if
      // nothing of the earlier lines is left to be read as its answer.
      script.insert(script.end(), {"read", "send " + ok_line(3).substr(0, ok_line(3).size() - 1), "hang"});
      ImaraChannelEnv env;
      env.read.max_line = 100000;
      ScriptedEditor editor(t, script, env);
      ASSERT_TRUE(editor.opened()) << editor.opened().error().joined();
      ImaraChannel& channel = editor.channel();
      if (t == Transport::serve) {
        ASSERT_TRUE(imara_request(channel, "engine.execute", Json::object()));
      }
      auto answer = imara_request(channel, "engine.execute", Json::object());
      if (c.error.empty()) {
        ASSERT_TRUE(answer) << answer.error().joined();
        EXPECT_EQ(*answer, Json(6));
      } else {
        ASSERT_FALSE(answer);
        // Only the start is compared, as the size that follows in the message is not fixed here.
        EXPECT_TRUE(answer.error().joined().starts_with(c.error)) << answer.error().joined();
        // The kind goes with the state of the channel: `io` when it was closed, another kind when
        // it can go on.
        EXPECT_EQ(answer.error().is(ErrorKind::io), c.closed);
      }
      auto next = imara_request(channel, "engine.execute", Json::object());
      if (c.closed) {
        ASSERT_FALSE(next);
        EXPECT_EQ(next.error().joined(), "Imara's channel is closed");
        // Holds on both transports: the tool was ended with the channel, and the control port had
        // no process to begin with.
        EXPECT_EQ(channel.tool_pid(), -1);
      } else {
        EXPECT_TRUE(next) << next.error().joined();
      }
    }
  }
}
