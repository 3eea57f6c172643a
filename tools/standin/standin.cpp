#include "standin.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>

namespace holvan::standin {

int listen_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    // close may change errno, so the cause of the failed bind or listen is saved for the caller.
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Needed after listen_loopback(0), where the system picks the port.
uint16_t bound_port(int listener) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A short write is no failure, as the loop goes on with the rest; part of the data may already
    // be out when this gives false.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool write_all(int fd, std::initializer_list<std::string_view> parts) {
  constexpr size_t kMaxParts = 8;
  if (parts.size() > kMaxParts) {
    for (std::string_view part : parts)
      if (!write_all(fd, part)) return false;
    return true;
  }
  iovec iov[kMaxParts];
  // Empty parts are left out, so a write of 0 bytes can be taken as a failure below, and with
  // nothing to send no call is made.
  int count = 0;
  for (std::string_view part : parts)
    if (!part.empty()) iov[count++] = {const_cast<char*>(part.data()), part.size()};
  for (int first = 0; first < count;) {
    ssize_t n = ::writev(fd, iov + first, count - first);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // Past what went out: whole parts, then into the part it stopped in.
    size_t done = static_cast<size_t>(n);
    while (first < count && done >= iov[first].iov_len) done -= iov[first++].iov_len;
    // With parts of 5 and 3 bytes and 6 written, first is now 1 and done is 1, so the next call
    // starts at the second byte of the second part with 2 bytes to go.
    if (first < count) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + done;
      iov[first].iov_len -= done;
    }
  }
  return true;
}

bool LineReader::next(std::string& line) {
  for (;;) {
    // scanned_ marks how far the buffer is known to hold no line feed, so a long line that comes
    // in many reads is not searched from its start each time.
    size_t nl = buf_.find('\n', scanned_);
    if (nl != std::string::npos) {
      line.assign(buf_, 0, nl);
      buf_.erase(0, nl + 1);
      scanned_ = 0;
      if (drop_cr_ && !line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    scanned_ = buf_.size();
    char chunk[65536];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // Text after the last line feed is not given out as a line when the input ends.
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

namespace {

template <typename N>
bool read_number(std::string_view text, N& out) {
  // from_chars takes no leading space or plus sign and fails when the number does not fit, and the
  // whole text must be used up: "80x" and, for a port, "65536" are refused.
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && ec == std::errc() && p == text.data() + text.size();
}

}  // namespace

bool read_port(std::string_view text, uint16_t& out) { return read_number(text, out); }
bool read_u64(std::string_view text, uint64_t& out) { return read_number(text, out); }

Result<> check_params(const Json& params, std::initializer_list<std::string_view> required,
                      std::initializer_list<std::string_view> optional) {
  const JsonObject* obj = params.if_object();
  if (!obj) return fail("the parameters must be a JSON object");
  // Presence is what counts: a required parameter that is null passes.
  for (std::string_view name : required)
    if (!obj->contains(name)) return fail("missing parameter " + std::string(name));
  for (const auto& [name, v] : *obj) {
    bool known = std::find(required.begin(), required.end(), name) != required.end() ||
                 std::find(optional.begin(), optional.end(), name) != optional.end();
    if (!known) return fail("unexpected parameter " + name);
  }
  return {};
}

Result<> each_fault(const Json& faults, const std::function<Result<>(const std::string& name, const Json& v)>& one) {
  // Null faults mean none, and a null member is skipped as if it were not given. The first error
  // stops the walk, after earlier members were already handed to one.
  if (faults.is_null()) return {};
  const JsonObject* obj = faults.if_object();
  if (!obj) return fail("faults must be a JSON object");
  for (const auto& [name, v] : *obj)
    if (!v.is_null()) HV_TRYV(one(name, v));
  return {};
}

Result<bool> fault_flag(const Json& v, std::string_view name) {
  if (!v.is_bool()) return fail("fault " + std::string(name) + " takes true or false");
  return v.as_bool();
}

Result<> fault_texts(const Json& v, std::string_view name, std::set<std::string>& out) {
  if (v.is_bool()) {
    // true is kept as "*", which EngineFaults::matches takes for every command; false adds
    // nothing.
    if (v.as_bool()) out.insert("*");
    return {};
  }
  const Json::Array* list = v.if_array();
  if (!list) return fail("fault " + std::string(name) + " takes a list of texts or true");
  for (const Json& e : *list) {
    if (!e.is_string()) return fail("fault " + std::string(name) + " takes a list of texts or true");
    out.insert(e.as_string());
  }
  return {};
}

Result<uint64_t> fault_count(const Json& v, std::string_view name) {
  if (!v.is_u64()) return fail("fault " + std::string(name) + " takes an unsigned integer");
  return v.as_u64();
}

int run_send(std::string_view program, int argc, char** argv, int (*usage)()) {
  std::optional<uint16_t> port;
  std::optional<std::string> line;
  for (int i = 2; i < argc; i += 2) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage();
    std::string_view value = argv[i + 1];
    // Options come in pairs of name and value from argv[2] on. One given twice fails its test here
    // and ends in usage.
    if (arg == "--port" && !port) {
      uint16_t p = 0;
      if (!read_port(value, p) || p == 0) return usage();
      port = p;
    } else if (arg == "--json" && !line) {
      line = std::string(value);
    } else {
      return usage();
    }
  }
  // A line feed inside would make two requests of one.
  if (!port || !line || line->find('\n') != std::string::npos) return usage();

  const std::string name(program);
  const std::string where = "127.0.0.1:" + std::to_string(*port);
  auto failed = [&](const char* what, int err) {
    std::fprintf(stderr, "%s: %s %s: %s\n", name.c_str(), what, where.c_str(), std::strerror(err));
    return 1;
  };
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed("cannot connect to", errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(*port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc;
  do rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return failed("cannot connect to", errno);
  // Cleared so that a failed write that sets no errno is reported as EPIPE and not with an old
  // error.
  errno = 0;
  if (!write_all(fd, *line + "\n")) return failed("cannot send to", errno ? errno : EPIPE);
  LineReader reader(fd);
  std::string answer;
  // next gives false both for a read error and for a closed connection; errno, cleared here, tells
  // them apart.
  errno = 0;
  if (!reader.next(answer)) {
    if (errno) return failed("no answer from", errno);
    std::fprintf(stderr, "%s: no answer from %s: the connection was closed\n", name.c_str(), where.c_str());
    return 1;
  }
  ::close(fd);
  std::printf("%s\n", answer.c_str());
  std::fflush(stdout);
  auto parsed = parse_json(answer);
  const Json* ok = parsed ? parsed->get("ok") : nullptr;
  // The answer is printed either way, but the exit code is 0 only for the boolean true: a missing
  // "ok" or the text "true" gives 1.
  return ok && ok->is_bool() && ok->as_bool() ? 0 : 1;
}

}  // namespace holvan::standin
