// Child processes and line reading for the app transports and the tools the
// daemon runs. A program starts from an argument vector, never through a
// shell; each of its three standard streams is a pipe, the null device or
// collected into text. A started child is always killed and waited for when
// its holder lets it go, so no tool outlives the session that started it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"

namespace holvan {

// The program to start for `program`: an absolute path as it is, or a bare
// name looked up in the entries of PATH that are absolute paths (empty and
// relative entries such as "." are passed over, so the current folder never
// supplies a program). A relative path with a folder in it is refused.
Result<std::string> find_program(std::string_view program, std::optional<std::string_view> path_variable);
Result<std::string> find_program(std::string_view program);  // PATH of this process

// How one standard stream of a child is set up.
enum class Stdio : uint8_t {
  pipe,     // a pipe the holder reads or writes
  null,     // the null device
  collect,  // read to the end into text (only by `run_to_end`); stdin: the null device
};

struct StdioChoice {
  Stdio in = Stdio::null;
  Stdio out = Stdio::null;
  Stdio err = Stdio::null;
};

// A started child. Moving it moves the ownership; the destructor kills the
// child (when it has not been waited for) and waits for it.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Starts argv[0] (see `find_program`) with the rest as its arguments,
  // inheriting the environment and working folder. Pipe ends the child does
  // not use never leak into it or into other children. With `own_group` the
  // child leads a process group of its own, and ending it ends the group:
  // whatever it started goes with it.
  static Result<ChildProcess> start(const std::vector<std::string>& argv, StdioChoice stdio, bool own_group = false);

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  // The parent's ends of the pipes, or -1; the holder may close and reset them.
  int& stdin_fd() { return in_; }
  int& stdout_fd() { return out_; }
  int& stderr_fd() { return err_; }

  // Ends the child and waits for it. A child that has ended already counts
  // as ended; failures are ignored, as there is nothing left to do about them.
  void kill_and_wait();
  // Waits for the child to end; gives its exit code (128 + the signal when a
  // signal ended it).
  Result<int> wait();

 private:
  void close_fds();
  pid_t pid_ = -1;
  bool own_group_ = false;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
};

struct ProgramRun {
  int exit_code = 0;
  std::string out;  // collected standard output (empty unless collected)
  std::string err;  // collected standard error (empty unless collected)
};

// How long `run_to_end` lets a program run unless told otherwise.
inline constexpr std::chrono::milliseconds kRunToEndLimit{std::chrono::minutes(2)};

// Runs a program to its end. Streams chosen `collect` are read together (so
// a chatty child cannot block on a full pipe), each kept up to `keep` bytes;
// `pipe` is taken as the null device here. The program runs in a process
// group of its own; when it has not ended (and closed its streams) within
// `limit`, the whole group is killed and the run fails, naming the program
// and the limit. Fails too when the program cannot start, with the reason of
// `find_program` or of the system.
Result<ProgramRun> run_to_end(const std::vector<std::string>& argv, StdioChoice stdio, size_t keep = 1u << 20,
                              std::chrono::milliseconds limit = kRunToEndLimit);
// The failure of a run stopped at its limit (not one that could not start).
inline constexpr std::string_view kRunLimitReached = " did not finish within ";
bool is_run_limit(const Error& error);

// What a read of one line may cost: how long it waits for the peer, and how
// long the line may grow before it is refused.
struct ReadLimits {
  std::chrono::milliseconds timeout{90'000};
  size_t max_line = size_t(256) << 20;
  // An over-long line is read on to its end and dropped, so the next read
  // starts at the next line. Otherwise it is refused the moment it passes
  // `max_line`, its rest unread: a peer streaming a line without end cannot
  // hold the reader, and the holder drops the stream, now out of step.
  bool read_past_limit = false;
};

// Reads lines of a pipe or socket through an 8192-byte buffer.
class LineReader {
 public:
  enum class Status : uint8_t { line, end, timed_out, too_long };
  struct Outcome {
    Status status = Status::end;
    // With its line feed when there was one; empty but for `line`. It views
    // the reader's own buffer, valid until the next read: a long answer is
    // so read without growing a new string each time.
    std::string_view line;
  };

  LineReader() = default;
  explicit LineReader(int fd) : fd_(fd) {}
  int fd() const { return fd_; }

  // The next line, up to and including its line feed; a last line without
  // one at the end of the stream is given as it is. A line longer than the
  // cap is `too_long` (see `ReadLimits::read_past_limit`). The line's buffer
  // never grows past the cap, and one kept from a long line is let go at the
  // next read. A read error is an I/O failure.
  Result<Outcome> read_line(const ReadLimits& limits);

 private:
  // Refills the buffer; 0 at the end of the stream, -1 when the deadline
  // passed. `streaming`: a line is under way, so its rest is likely there.
  Result<ssize_t> fill(std::chrono::steady_clock::time_point deadline, bool streaming);
  // Room in `line_` for `more` bytes.
  void grow_line(size_t more, size_t max_line);
  // The most a line's buffer keeps between reads.
  static constexpr size_t kKeptLineBuffer = size_t(1) << 20;
  // Past kKeptLineBuffer, a line's buffer is reserved for the cap at once
  // when the cap is at most this (see grow_line).
  static constexpr size_t kReservedLineBuffer = size_t(2) << 30;
  int fd_ = -1;
  // Cleared once the descriptor proves not to be a socket.
  bool maybe_socket_ = true;
  std::string line_;
  std::vector<char> buf_ = std::vector<char>(8192);
  size_t begin_ = 0;
  size_t end_ = 0;
};

// How long a write may wait for a peer that stopped reading.
struct WriteLimits {
  std::chrono::milliseconds timeout{90'000};
};

// Writes all of `bytes` to a pipe or socket, unbuffered.
Result<> write_fully(int fd, std::string_view bytes);
// The same, failing with kind `io` when the peer takes nothing for the limit.
// The wait starts again whenever the peer takes some bytes, so a large write
// to a slow reader is not cut off. A pipe's reader that has gone is EPIPE,
// never SIGPIPE.
Result<> write_fully(int fd, std::string_view bytes, const WriteLimits& limits);
// What a writer has learnt of its descriptor.
enum class WriteForm : uint8_t { unknown, socket, pipe, nonblocking_pipe };

// Writes to one pipe or socket, each write within a limit as `write_fully`
// does. It learns once what the descriptor is, and leaves a pipe end
// non-blocking for good, so a write the peer keeps up with costs one system
// call (two more on a pipe, for SIGPIPE). Other writes of the same pipe go
// through `write_fully`, which waits for room on a non-blocking one.
class LineWriter {
 public:
  LineWriter() = default;
  explicit LineWriter(int fd) : fd_(fd) {}
  int fd() const { return fd_; }
  Result<> write(std::string_view bytes, const WriteLimits& limits);

 private:
  int fd_ = -1;
  WriteForm form_ = WriteForm::unknown;
};

// The failure of a write stopped at its limit (not one the system refused).
inline constexpr std::string_view kWriteLimitReached = "the peer took nothing for ";
bool is_write_limit(const Error& error);

// A limit in seconds as the app channels word it: whole seconds as an
// integer, anything finer as a decimal fraction ("90", "0.2").
std::string seconds_text(std::chrono::milliseconds limit);

// A TCP connection to 127.0.0.1:port as two descriptors (the writer, and a
// second handle for the reader), both close-on-exec; the system's error on failure.
Result<std::pair<int, int>> connect_loopback(uint16_t port);

// True when `text` is valid UTF-8.
bool is_utf8(std::string_view text);

// The text with each byte that does not begin valid UTF-8 replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

// The text without white space at both ends.
std::string trim_space(std::string_view s);

}  // namespace holvan
