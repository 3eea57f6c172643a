#include "transports/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

extern char** environ;

namespace holvan {

namespace {

Error errno_error(int err) { return Error::from_errno(err); }

// A write to a pipe whose reader has gone must fail with EPIPE rather than
// end the whole daemon; only a default disposition is changed.
void ignore_broken_pipes() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current{};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
  });
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool is_executable_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0.
size_t utf8_sequence(std::string_view s) {
  auto b = [&](size_t i) { return uint8_t(s[i]); };
  uint8_t c = b(0);
  if (c < 0x80) return 1;
  // F5 to FF begin no sequence at all.
  size_t n = c >= 0xF0 ? (c <= 0xF4 ? 4 : 0) : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i)
    if ((b(i) & 0xC0) != 0x80) return 0;
  if (n == 3 && ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) >= 0xA0))) return 0;
  if (n == 4 && ((c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) >= 0x90))) return 0;
  return n;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

Result<std::string> find_program(std::string_view program, std::optional<std::string_view> path_variable) {
  if (program.empty()) return std::unexpected(errno_error(ENOENT));
  if (program.find('/') != std::string_view::npos) {
    if (program.front() == '/') return std::string(program);
    return fail("a program is started from an absolute path or a bare name", ErrorKind::invalid);
  }
  if (path_variable) {
    std::string_view rest = *path_variable;
    for (;;) {
      size_t colon = rest.find(':');
      std::string_view entry = rest.substr(0, colon);
      // Empty and relative entries would let the current folder supply the program.
      if (entry.starts_with('/')) {
        std::string candidate(entry);
        if (!candidate.ends_with('/')) candidate += '/';
        candidate += program;
        if (is_executable_file(candidate)) return candidate;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return std::unexpected(errno_error(ENOENT));
}

Result<std::string> find_program(std::string_view program) {
  const char* path = std::getenv("PATH");
  return find_program(program, path ? std::optional<std::string_view>(path) : std::nullopt);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      own_group_(std::exchange(other.own_group_, false)),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    kill_and_wait();
    pid_ = std::exchange(other.pid_, -1);
    own_group_ = std::exchange(other.own_group_, false);
    in_ = std::exchange(other.in_, -1);
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
  }
  return *this;
}

ChildProcess::~ChildProcess() { kill_and_wait(); }

void ChildProcess::close_fds() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

Result<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv, StdioChoice stdio, bool own_group) {
  if (argv.empty()) return fail("no program to run");
  std::string program = HV_TRY(find_program(argv.front()));
  if (stdio.in == Stdio::pipe) ignore_broken_pipes();

  // pipes[i] = {read end, write end}; the parent keeps one end of each.
  std::array<std::array<int, 2>, 3> pipes{{{-1, -1}, {-1, -1}, {-1, -1}}};
  auto close_all = [&] {
    for (auto& p : pipes) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  const std::array<Stdio, 3> choice{stdio.in == Stdio::pipe ? Stdio::pipe : Stdio::null, stdio.out, stdio.err};
  for (size_t i = 0; i < 3; ++i) {
    if (choice[i] == Stdio::null) continue;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      int err = errno;
      close_all();
      return std::unexpected(errno_error(err));
    }
    pipes[i] = {fds[0], fds[1]};
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int i = 0; i < 3; ++i) {
    if (choice[i] == Stdio::null) {
      posix_spawn_file_actions_addopen(&actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    } else {
      // The child reads its stdin from the read end and writes the others.
      posix_spawn_file_actions_adddup2(&actions, i == 0 ? pipes[0][0] : pipes[i][1], i);
    }
  }
  // Descriptors that other code opened without close-on-exec stay out of the tool.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (own_group) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);

  ChildProcess child;
  if (rc == 0) {
    child.pid_ = pid;
    child.own_group_ = own_group;
    child.in_ = std::exchange(pipes[0][1], -1);
    child.out_ = std::exchange(pipes[1][0], -1);
    child.err_ = std::exchange(pipes[2][0], -1);
  }
  close_all();
  if (rc != 0) return std::unexpected(errno_error(rc));
  return child;
}

void ChildProcess::kill_and_wait() {
  if (pid_ > 0) {
    // The group outlives its leader only while a member runs; the leader is
    // not yet waited for here, so its id still names this group alone.
    if (own_group_) (void)::kill(-pid_, SIGKILL);
    (void)::kill(pid_, SIGKILL);
    close_fd(in_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  close_fds();
}

Result<int> ChildProcess::wait() {
  if (pid_ <= 0) return fail("the program was waited for already");
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  if (r < 0) return std::unexpected(errno_error(errno));
  pid_ = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

namespace {

std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

// True once the child has ended; it is left to be waited for.
bool child_ended(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
    if (errno != EINTR) return true;  // nothing left to wait for
  }
  return info.si_pid == pid;
}

}  // namespace

Result<ProgramRun> run_to_end(const std::vector<std::string>& argv, StdioChoice stdio, size_t keep,
                              std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  auto as_run = [](Stdio s) { return s == Stdio::collect ? Stdio::pipe : Stdio::null; };
  // Its own group, so that what a hung tool started goes with it.
  ChildProcess child =
      HV_TRY(ChildProcess::start(argv, StdioChoice{Stdio::null, as_run(stdio.out), as_run(stdio.err)}, true));
  const auto start = Clock::now();
  const auto deadline = limit >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - start)
                            ? Clock::time_point::max()
                            : start + limit;
  auto ms_left = [&]() -> int {
    const auto now = Clock::now();
    if (now >= deadline) return 0;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return static_cast<int>(std::min<int64_t>(left, 60'000));
  };
  ProgramRun outcome;
  std::array<std::string*, 2> sinks{&outcome.out, &outcome.err};
  std::array<int*, 2> fds{&child.stdout_fd(), &child.stderr_fd()};
  char buf[8192];
  bool in_time = true;
  // The streams first: a chatty child would block on a full pipe.
  while (in_time) {
    std::array<pollfd, 2> polls{};
    nfds_t n = 0;
    std::array<size_t, 2> which{};
    for (size_t i = 0; i < 2; ++i) {
      if (*fds[i] < 0) continue;
      polls[n] = pollfd{*fds[i], POLLIN, 0};
      which[n++] = i;
    }
    if (n == 0) break;
    const int wait_ms = ms_left();
    if (wait_ms == 0) {
      in_time = false;
      break;
    }
    int ready = ::poll(polls.data(), n, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t k = 0; k < n; ++k) {
      if (polls[k].revents == 0) continue;
      size_t i = which[k];
      ssize_t got = ::read(*fds[i], buf, sizeof buf);
      if (got > 0) {
        // Bounded: a runaway program's output is not all kept.
        std::string& sink = *sinks[i];
        if (sink.size() < keep) sink.append(buf, std::min(size_t(got), keep - sink.size()));
      } else if (got == 0 || errno != EINTR) {
        close_fd(*fds[i]);
      }
    }
  }
  // Then its end: a child may close its streams and still hang.
  for (int pause_ms = 1; in_time && !child_ended(child.pid()); pause_ms = std::min(pause_ms * 2, 50)) {
    const int left = ms_left();
    if (left == 0) {
      in_time = false;
      break;
    }
    ::poll(nullptr, 0, std::min(pause_ms, left));
  }
  if (!in_time) {
    child.kill_and_wait();
    return fail(argv.front() + std::string(kRunLimitReached) + limit_text(limit) +
                "; it was stopped with what it started");
  }
  outcome.exit_code = HV_TRY(child.wait());
  return outcome;
}

bool is_run_limit(const Error& error) {
  return error.chain().size() == 1 && error.message().find(kRunLimitReached) != std::string::npos;
}

Result<LineReader::Outcome> LineReader::read_line(const ReadLimits& limits) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  const auto deadline =
      limits.timeout >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)
          ? Clock::time_point::max()
          : now + limits.timeout;
  // A buffer grown for a long line is not kept for the short ones after it.
  if (line_.capacity() > kKeptLineBuffer) std::string().swap(line_);
  line_.clear();
  bool dropping = false;
  for (;;) {
    const char* from = buf_.data() + begin_;
    const char* to = buf_.data() + end_;
    const char* lf = static_cast<const char*>(std::memchr(from, '\n', size_t(to - from)));
    if (!lf) lf = to;
    size_t take = size_t(lf - from) + (lf != to ? 1 : 0);
    if (dropping || line_.size() + size_t(lf - from) > limits.max_line) {  // the length without the line feed
      if (!limits.read_past_limit) {
        // Refused here: what is left of the line stays unread.
        std::string().swap(line_);
        begin_ = end_ = 0;
        return Outcome{Status::too_long, {}};
      }
      dropping = true;
      std::string().swap(line_);
    } else {
      grow_line(take, limits.max_line);
      line_.append(from, take);
    }
    begin_ += take;
    if (lf != to) {
      if (dropping) return Outcome{Status::too_long, {}};
      return Outcome{Status::line, line_};
    }
    begin_ = end_ = 0;
    ssize_t got = HV_TRY(fill(deadline, dropping || !line_.empty()));
    if (got < 0) return Outcome{Status::timed_out, {}};
    if (got == 0) {
      if (dropping) return Outcome{Status::too_long, {}};
      if (line_.empty()) return Outcome{Status::end, {}};
      return Outcome{Status::line, line_};
    }
  }
}

void LineReader::grow_line(size_t more, size_t max_line) {
  const size_t need = line_.size() + more;
  if (need <= line_.capacity()) return;
  const size_t cap = max_line < SIZE_MAX ? max_line + 1 : max_line;  // with its line feed
  // A long line takes room for the longest one at once: address space only,
  // its pages come as the line fills them, so the line costs its own size
  // and is never copied, where growing by doubling holds up to twice it.
  if (need > kKeptLineBuffer && cap <= kReservedLineBuffer) {
    try {
      line_.reserve(std::max(need, cap));
      return;
    } catch (const std::bad_alloc&) {
      // A system that lends no address space it cannot back: grow as usual.
    }
  }
  line_.reserve(std::max(need, std::min(line_.capacity() * 2, cap)));
}

Result<ssize_t> LineReader::fill(std::chrono::steady_clock::time_point deadline, bool streaming) {
  using namespace std::chrono;
  // The rest of a long line on a socket is read at once when it is there:
  // one call per buffer rather than two. A new line waits first, as it
  // rarely is there yet.
  while (streaming && maybe_socket_) {
    ssize_t got = ::recv(fd_, buf_.data(), buf_.size(), MSG_DONTWAIT);
    if (got >= 0) {
      end_ = size_t(got);
      return got;
    }
    if (errno == ENOTSOCK) maybe_socket_ = false;
    else if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    else if (errno != EINTR) return std::unexpected(errno_error(errno));
  }
  for (;;) {
    int wait_ms = -1;
    if (deadline != steady_clock::time_point::max()) {
      auto left = ceil<milliseconds>(deadline - steady_clock::now()).count();
      wait_ms = int(std::clamp<int64_t>(left, 0, 1 << 30));
    }
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error(errno));
    }
    if (ready == 0) return ssize_t(-1);
    ssize_t got = ::read(fd_, buf_.data(), buf_.size());
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(errno_error(errno));
    }
    end_ = size_t(got);
    return got;
  }
}

Result<> write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A pipe a `LineWriter` made non-blocking: wait for room, as a blocking write would.
        pollfd p{fd, POLLOUT, 0};
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
        continue;
      }
      return std::unexpected(errno_error(errno));
    }
    bytes.remove_prefix(size_t(n));
  }
  return {};
}

namespace {

// Waits until `fd` takes bytes again; false when the deadline passed first.
Result<bool> wait_writable(int fd, std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  for (;;) {
    int wait_ms = -1;
    if (deadline != steady_clock::time_point::max()) {
      auto left = ceil<milliseconds>(deadline - steady_clock::now()).count();
      wait_ms = int(std::clamp<int64_t>(left, 0, 1 << 30));
    }
    pollfd p{fd, POLLOUT, 0};
    int ready = ::poll(&p, 1, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error(errno));
    }
    // An error or hang-up is reported by the write that follows.
    return ready > 0;
  }
}

std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  if (limit >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now))
    return Clock::time_point::max();
  return now + limit;
}

// Writes to a pipe hold SIGPIPE back on this thread, and take away one the
// write raised unseen: a reader that has gone is EPIPE, whatever the
// process's disposition of the signal. The pipe end is made non-blocking
// first, and with `restore` set back as it was after.
class PipeWrite {
 public:
  PipeWrite(int fd, bool known_nonblocking, bool restore) : fd_(fd) {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    masked_ = ::pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_mask_) == 0;
    if (known_nonblocking) return;
    flags_ = ::fcntl(fd, F_GETFL);
    if (flags_ < 0) {
      ok_ = false;
    } else if (!(flags_ & O_NONBLOCK)) {
      ok_ = ::fcntl(fd, F_SETFL, flags_ | O_NONBLOCK) == 0;
      changed_ = ok_ && restore;
    }
  }
  ~PipeWrite() {
    const int saved = errno;
    if (changed_) (void)::fcntl(fd_, F_SETFL, flags_);
    if (masked_) {
      if (broken_ && !sigismember(&old_mask_, SIGPIPE)) {
        timespec zero{};
        while (::sigtimedwait(&pipe_set_, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
      (void)::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    }
    errno = saved;
  }
  PipeWrite(const PipeWrite&) = delete;
  PipeWrite& operator=(const PipeWrite&) = delete;
  bool ok() const { return ok_; }

  ssize_t write(std::string_view bytes) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EPIPE) broken_ = true;
    return n;
  }

 private:
  int fd_;
  int flags_ = 0;
  bool ok_ = true;
  bool changed_ = false;
  sigset_t pipe_set_;
  sigset_t old_mask_;
  bool masked_ = false;
  bool broken_ = false;
};

// The loop of `write_fully` and `LineWriter`; `form` is learnt on the way.
Result<> write_within(int fd, std::string_view bytes, const WriteLimits& limits, WriteForm& form, bool keep_nonblocking) {
  std::optional<PipeWrite> pipe;
  auto deadline = deadline_after(limits.timeout);
  while (!bytes.empty()) {
    ssize_t n;
    if (form != WriteForm::pipe && form != WriteForm::nonblocking_pipe) {
      n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == ENOTSOCK) {
        form = WriteForm::pipe;
        continue;
      }
      form = WriteForm::socket;
    } else {
      if (!pipe) {
        pipe.emplace(fd, form == WriteForm::nonblocking_pipe, !keep_nonblocking);
        if (!pipe->ok()) return std::unexpected(errno_error(errno));
        if (keep_nonblocking) form = WriteForm::nonblocking_pipe;
      }
      n = pipe->write(bytes);
    }
    if (n >= 0) {
      bytes.remove_prefix(size_t(n));
      if (n > 0) deadline = deadline_after(limits.timeout);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(errno_error(errno));
    if (!HV_TRY(wait_writable(fd, deadline)))
      return fail(std::string(kWriteLimitReached) + limit_text(limits.timeout), ErrorKind::io);
  }
  return {};
}

}  // namespace

Result<> write_fully(int fd, std::string_view bytes, const WriteLimits& limits) {
  WriteForm form = WriteForm::unknown;
  return write_within(fd, bytes, limits, form, false);
}

Result<> LineWriter::write(std::string_view bytes, const WriteLimits& limits) {
  return write_within(fd_, bytes, limits, form_, true);
}

bool is_write_limit(const Error& error) {
  return error.chain().size() == 1 && error.message().starts_with(kWriteLimitReached);
}

std::string seconds_text(std::chrono::milliseconds limit) {
  auto ms = limit.count();
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
    while (fraction.ends_with('0')) fraction.pop_back();
    text += "." + fraction;
  }
  return text;
}

Result<std::pair<int, int>> connect_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno_error(errno));
  auto failed = [&](int err) -> Result<std::pair<int, int>> {
    ::close(fd);
    return std::unexpected(errno_error(err));
  };
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) {
    if (errno != EINTR) return failed(errno);
    // An interrupted connect goes on by itself; calling it again would only
    // say so (EALREADY). Wait for its outcome instead.
    for (;;) {
      pollfd p{fd, POLLOUT, 0};
      int ready = ::poll(&p, 1, -1);
      if (ready > 0) break;
      if (ready < 0 && errno != EINTR) return failed(errno);
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return failed(errno);
    if (err != 0) return failed(err);
  }
  int reader = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (reader < 0) return failed(errno);
  return std::pair<int, int>{fd, reader};
}

bool is_utf8(std::string_view text) {
  while (!text.empty()) {
    // Runs of ASCII are the common case of a JSON line: eight bytes at a time.
    while (text.size() >= 8) {
      uint64_t word;
      std::memcpy(&word, text.data(), 8);
      if (word & 0x8080808080808080ull) break;
      text.remove_prefix(8);
    }
    if (text.empty()) break;
    if (uint8_t(text.front()) < 0x80) {
      text.remove_prefix(1);
      continue;
    }
    size_t n = utf8_sequence(text);
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    size_t n = utf8_sequence(s);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      n = 1;
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

std::string trim_space(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace holvan
