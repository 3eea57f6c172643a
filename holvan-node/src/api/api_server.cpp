#include "api/api_server.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "api/api_token.hpp"
#include "tree_node.hpp"
#include "api/unlinked.hpp"

namespace holvan {

using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

struct LineReader {
  asio::ip::tcp::socket& socket;
  LineFramer framer;
  // Told of the first line, which makes the connection one not to put out.
  ApiConnections* first_line_to;
  std::shared_ptr<ApiConnections::Slot> slot;

  // The next line; none at the end of the stream, on a read error, on a line
  // longer than `cap` or one that is not UTF-8.
  asio::awaitable<std::optional<std::string>> next(size_t cap) {
    for (;;) {
      std::string line;
      const LineFramer::Step step = framer.next(cap, line);
      if (step == LineFramer::Step::line) {
        if (first_line_to) first_line_to->line_seen(slot);
        first_line_to = nullptr;
        co_return line;
      }
      if (step == LineFramer::Step::refused) co_return std::nullopt;
      char chunk[8192];
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), use_tuple);
      if (ec || n == 0) co_return std::nullopt;
      framer.feed(std::string_view(chunk, n));
    }
  }
};

asio::awaitable<bool> write_line(asio::ip::tcp::socket& socket, std::string_view line) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(line.data(), line.size()), use_tuple);
  (void)n;
  co_return !ec;
}

bool token_ok(const Json& request, const std::string& token) {
  const Json* given = request.get("token");
  if (!given || !given->is_string()) return false;
  return api_token_matches(token, given->as_string());
}

asio::awaitable<void> timer_ends(asio::steady_timer& timer) { co_await timer.async_wait(use_tuple); }

// Reads and drops whatever the client sends until it closes its side or the
// read fails (the connection was closed here).
asio::awaitable<void> client_gone(asio::ip::tcp::socket& socket) {
  char sink[1024];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), use_tuple);
    (void)n;
    if (ec) co_return;
  }
}

bool is_subscribe(const Json& request) {
  const Json* op = request.get("op");
  return op && op->is_string() && op->as_string() == "subscribe";
}

}  // namespace

LineFramer::Step LineFramer::next(size_t cap, std::string& out) {
  size_t nl = buffer_.find('\n', scanned_);
  if (nl == std::string::npos) {
    scanned_ = buffer_.size();
    return buffer_.size() > cap + 1 ? Step::refused : Step::more;  // + 1: room for a "\r"
  }
  out.assign(buffer_, 0, nl);
  buffer_.erase(0, nl + 1);
  scanned_ = 0;
  if (!out.empty() && out.back() == '\r') out.pop_back();
  if (out.size() > cap || utf8_fault(out)) return Step::refused;
  return Step::line;
}

struct ApiConnections::Slot {
  int fd = -1;  // open while the slot is in `waiting_`: the task closes only after `remove`
  std::chrono::steady_clock::time_point accepted;
  asio::any_io_executor executor;
  // Set by `attach`, on the connection's strand.
  asio::ip::tcp::socket* socket = nullptr;
  asio::steady_timer* stop = nullptr;
  // Under the connections' lock: counted among those without a token (and in
  // `waiting_` at `at` while no line was seen); or put out for a newer one.
  bool counted = true;
  bool waiting = true;
  bool put_out = false;
  std::list<Slot*>::iterator at;
};

namespace {

// Reset, not closed in order: the client learns at once that it was put out.
void reset_socket(asio::ip::tcp::socket& socket) {
  std::error_code ec;
  socket.set_option(asio::socket_base::linger(true, 0), ec);
  socket.close(ec);
}

}  // namespace

void ApiConnections::close_all() {
  std::map<Slot*, std::shared_ptr<Slot>> slots;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    slots.swap(slots_);
    // Every one is ending: none is left to give its place.
    for (auto& entry : slots) {
      Slot* slot = entry.first;
      if (slot->counted) --unproven_;
      slot->counted = false;
      slot->waiting = false;
    }
    waiting_.clear();
  }
  for (auto& entry : slots) {
    // The connection's own strand touches its socket and timer; the slot
    // stays alive until then, and the task removes nothing it no longer has.
    std::shared_ptr<Slot> slot = entry.second;
    asio::post(slot->executor, [slot] {
      if (!slot->socket) return;
      std::error_code ec;
      slot->stop->cancel();
      slot->socket->shutdown(asio::ip::tcp::socket::shutdown_both, ec);
      slot->socket->close(ec);
    });
  }
}

bool ApiConnections::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

size_t ApiConnections::unproven() const {
  std::lock_guard lock(mu_);
  return unproven_;
}

bool ApiConnections::line_waits(int fd, size_t cap) {
  int queued = 0;
  if (::ioctl(fd, FIONREAD, &queued) != 0 || queued <= 0) return false;
  peeked_.resize(std::min(static_cast<size_t>(queued), cap));
  const ssize_t n = ::recv(fd, peeked_.data(), peeked_.size(), MSG_PEEK | MSG_DONTWAIT);
  const bool found = n > 0 && std::memchr(peeked_.data(), '\n', static_cast<size_t>(n)) != nullptr;
  if (peeked_.capacity() > (64u << 10)) std::string().swap(peeked_);
  return found;
}

std::shared_ptr<ApiConnections::Slot> ApiConnections::admit(int fd, asio::any_io_executor executor,
                                                            const ApiLimits& limits) {
  const auto now = std::chrono::steady_clock::now();
  auto slot = std::make_shared<Slot>();
  slot->fd = fd;
  slot->accepted = now;
  slot->executor = std::move(executor);
  std::shared_ptr<Slot> oldest;
  {
    std::lock_guard lock(mu_);
    if (closed_) return nullptr;
    if (unproven_ >= limits.unproven_connections) {
      const size_t cap = limits.unproven_line + 2;  // a whole line and its "\r\n"
      const auto young = std::chrono::milliseconds(limits.young_ms);
      while (!waiting_.empty()) {
        Slot* front = waiting_.front();
        if (line_waits(front->fd, cap)) {
          // Its line is there: it is answered (or refused) as soon as it is read.
          waiting_.pop_front();
          front->waiting = false;
          continue;
        }
        if (now - front->accepted < young && waiting_.size() < limits.young_connections) break;
        waiting_.pop_front();
        front->waiting = false;
        front->counted = false;
        front->put_out = true;  // its place goes to the new connection
        --unproven_;
        if (auto found = slots_.find(front); found != slots_.end()) oldest = found->second;
        break;
      }
    }
    ++unproven_;
    slots_.emplace(slot.get(), slot);
    slot->at = waiting_.insert(waiting_.end(), slot.get());
  }
  if (oldest) {
    asio::post(oldest->executor, [oldest] {
      if (oldest->socket) reset_socket(*oldest->socket);
    });
  }
  return slot;
}

bool ApiConnections::attach(const std::shared_ptr<Slot>& slot, asio::ip::tcp::socket& socket,
                            asio::steady_timer& stop) {
  std::lock_guard lock(mu_);
  if (slot->put_out || closed_) return false;
  slot->socket = &socket;
  slot->stop = &stop;
  return true;
}

void ApiConnections::line_seen(const std::shared_ptr<Slot>& slot) {
  std::lock_guard lock(mu_);
  if (!slot->waiting) return;
  waiting_.erase(slot->at);
  slot->waiting = false;
}

bool ApiConnections::prove(const std::shared_ptr<Slot>& slot) {
  std::lock_guard lock(mu_);
  if (slot->put_out) return false;
  if (slot->waiting) waiting_.erase(slot->at);
  slot->waiting = false;
  if (slot->counted) --unproven_;
  slot->counted = false;
  return true;
}

void ApiConnections::remove(const std::shared_ptr<Slot>& slot) {
  if (!slot) return;
  std::lock_guard lock(mu_);
  slots_.erase(slot.get());
  if (slot->waiting) waiting_.erase(slot->at);
  slot->waiting = false;
  if (slot->counted) --unproven_;
  slot->counted = false;
  // Runs on the connection's strand, so a pending close sees the cleared pointer.
  slot->socket = nullptr;
  slot->fd = -1;
}

bool accept_failure_passes(const std::error_code& ec) {
  // Asio gives the system's numbers in a category of its own.
  if (ec.category() != asio::error::get_system_category() && ec.category() != std::system_category() &&
      ec.category() != std::generic_category())
    return false;
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EPERM:
    // A connection's own network failure, met as it was taken.
    case EPROTO: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN: case ENONET: case EHOSTUNREACH:
    case ENETUNREACH: case ETIMEDOUT: case ECONNRESET: case EAGAIN: case EINTR:
      return true;
    default: return false;
  }
}

std::string accept_failure_line(const std::error_code& ec) {
  std::string line = "[holvand] cannot take an API connection: " + ec.message();
  if (ec.value() == EMFILE || ec.value() == ENFILE) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
      line += " (open files limited to " + std::to_string(limit.rlim_cur) + ")";
  }
  return line + "; the daemon goes on and takes them again once it can";
}

Result<std::string> required_string_field(const Json& request, std::string_view name) {
  const Json* v = request.get(name);
  if (!v || !v->is_string()) return fail(std::string(name) + " missing");
  return v->as_string();
}

asio::awaitable<void> serve_api_connection(asio::ip::tcp::socket socket, std::string token,
                                           std::shared_ptr<ApiService> service,
                                           std::shared_ptr<ApiConnections> connections,
                                           std::shared_ptr<ApiConnections::Slot> slot, ApiLimits limits) {
  asio::steady_timer stop(socket.get_executor(), asio::steady_timer::time_point::max());
  const bool attached = connections->attach(slot, socket, stop);
  bool proven = false;
  struct Finish {
    asio::ip::tcp::socket& socket;
    std::shared_ptr<ApiConnections>& connections;
    std::shared_ptr<ApiConnections::Slot>& slot;
    ~Finish() {
      connections->remove(slot);
      std::error_code ec;
      socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
      socket.close(ec);
    }
  } finish{socket, connections, slot};
  if (!attached) {
    reset_socket(socket);  // put out before it started
    co_return;
  }

  LineReader reader{socket, {}, connections.get(), slot};
  asio::steady_timer deadline(socket.get_executor(), std::chrono::milliseconds(limits.unproven_ms));
  for (;;) {
    std::optional<std::string> line;
    if (proven) {
      line = co_await reader.next(limits.line);
    } else {
      // The first line either proves the token or ends the connection, so only it races the deadline.
      auto first = co_await (reader.next(limits.unproven_line) || timer_ends(deadline));
      if (first.index() == 1) co_return;
      line = std::move(std::get<0>(first));
    }
    if (!line) co_return;
    auto parsed = parse_json(*line);
    Json request = parsed ? std::move(*parsed) : Json(nullptr);
    if (!token_ok(request, token)) {
      co_await write_line(socket, kBadTokenLine);
      co_return;
    }
    if (!proven) {
      if (!connections->prove(slot)) co_return;  // put out for a newer connection meanwhile
      proven = true;
    }
    if (is_subscribe(request)) {
      auto source = service->subscribe();
      if (!co_await write_line(socket, kSubscribedLine)) co_return;
      if (!source) {
        co_await (timer_ends(stop) || client_gone(socket));
        co_return;
      }
      for (;;) {
        auto next = co_await (source->next() || client_gone(socket));
        if (next.index() == 1) co_return;
        auto& event = std::get<0>(next);
        if (!event) co_return;
        std::string text = write_json(*event);
        text += '\n';
        if (!co_await write_line(socket, text)) co_return;
      }
    }
    struct Answering {
      std::atomic<size_t>& count;
      explicit Answering(std::atomic<size_t>& c) : count(c) { count.fetch_add(1); }
      ~Answering() { count.fetch_sub(1); }
    } answering(connections->answering_counter());
    Json answer = co_await service->answer(std::move(request));
    std::string text = write_json(answer);
    text += '\n';
    if (!co_await write_line(socket, text)) co_return;
  }
}

asio::awaitable<Result<>> accept_api_connections(asio::ip::tcp::acceptor& acceptor, std::string token,
                                                 std::shared_ptr<ApiService> service,
                                                 std::shared_ptr<ApiConnections> connections, bool stop_on_error,
                                                 ApiLimits limits, LogFn log) {
  bool failing = false;  // since the last accept that succeeded
  for (;;) {
    auto strand = asio::make_strand(acceptor.get_executor());
    auto [ec, socket] = co_await acceptor.async_accept(strand, use_tuple);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return fail("accepting was cancelled");
      const bool passes = accept_failure_passes(ec);
      if (!passes && stop_on_error) co_return std::unexpected(Error::from_error_code(ec));
      if (passes && !failing && log) log(accept_failure_line(ec));
      failing = true;
      // A failure that repeats (no file handles left) must not spin the loop.
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(kAcceptPauseMs));
      auto [waited] = co_await pause.async_wait(use_tuple);
      if (waited == asio::error::operation_aborted) co_return fail("accepting was cancelled");
      continue;
    }
    failing = false;
    auto slot = connections->admit(socket.native_handle(), socket.get_executor(), limits);
    if (!slot) {
      std::error_code ignored;
      socket.close(ignored);
      continue;
    }
    asio::co_spawn(strand, serve_api_connection(std::move(socket), token, service, connections, std::move(slot), limits),
                   asio::detached);
  }
}

}  // namespace holvan
