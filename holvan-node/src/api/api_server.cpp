#include "api/api_server.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <sys/resource.h>

#include <cerrno>
#include <chrono>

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

  // The next line; none at the end of the stream, on a read error, on a line
  // longer than `cap` or one that is not UTF-8.
  asio::awaitable<std::optional<std::string>> next(size_t cap) {
    for (;;) {
      std::string line;
      const LineFramer::Step step = framer.next(cap, line);
      if (step == LineFramer::Step::line) co_return line;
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
  asio::ip::tcp::socket* socket;
  asio::steady_timer* stop;
  asio::any_io_executor executor;
  // Under the connections' lock: without a token and in `waiting_` at `at`; or put out for a newer one.
  bool waiting = true;
  bool put_out = false;
  std::list<Slot*>::iterator at;
};

void ApiConnections::close_all() {
  std::map<Slot*, std::shared_ptr<Slot>> slots;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    slots.swap(slots_);
    // Every one is ending: none is left to give its place.
    for (Slot* slot : waiting_) slot->waiting = false;
    unproven_ -= waiting_.size();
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

bool ApiConnections::admit(size_t limit) {
  std::shared_ptr<Slot> oldest;
  {
    std::lock_guard lock(mu_);
    if (unproven_ < limit) {
      ++unproven_;
      return true;
    }
    if (waiting_.empty()) return false;
    Slot* front = waiting_.front();
    waiting_.pop_front();
    front->waiting = false;
    front->put_out = true;  // its place goes to the new connection: the count stays
    if (auto found = slots_.find(front); found != slots_.end()) oldest = found->second;
  }
  if (!oldest) return true;
  // Reset, not closed in order: the client learns at once that it was put out.
  asio::post(oldest->executor, [oldest] {
    if (!oldest->socket) return;
    std::error_code ec;
    oldest->socket->set_option(asio::socket_base::linger(true, 0), ec);
    oldest->socket->close(ec);
  });
  return true;
}

std::shared_ptr<ApiConnections::Slot> ApiConnections::add(asio::ip::tcp::socket& socket, asio::steady_timer& stop) {
  auto slot = std::make_shared<Slot>(Slot{&socket, &stop, socket.get_executor(), true, false, {}});
  std::lock_guard lock(mu_);
  if (closed_) {
    --unproven_;  // the place it was admitted to
    return nullptr;
  }
  slots_.emplace(slot.get(), slot);
  slot->at = waiting_.insert(waiting_.end(), slot.get());
  return slot;
}

bool ApiConnections::prove(const std::shared_ptr<Slot>& slot) {
  std::lock_guard lock(mu_);
  if (slot->put_out) return false;
  if (slot->waiting) {
    waiting_.erase(slot->at);
    slot->waiting = false;
    --unproven_;
  }
  return true;
}

void ApiConnections::remove(const std::shared_ptr<Slot>& slot) {
  if (!slot) return;
  std::lock_guard lock(mu_);
  slots_.erase(slot.get());
  if (slot->waiting) {
    waiting_.erase(slot->at);
    slot->waiting = false;
    --unproven_;
  }
  // Runs on the connection's strand, so a pending close sees the cleared pointer.
  slot->socket = nullptr;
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
                                           std::shared_ptr<ApiConnections> connections, ApiLimits limits) {
  asio::steady_timer stop(socket.get_executor(), asio::steady_timer::time_point::max());
  auto slot = connections->add(socket, stop);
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
  if (!slot) co_return;

  LineReader reader{socket, {}};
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
    if (!connections->admit(limits.unproven_connections)) {
      std::error_code ignored;
      socket.close(ignored);
      continue;
    }
    asio::co_spawn(strand, serve_api_connection(std::move(socket), token, service, connections, limits), asio::detached);
  }
}

}  // namespace holvan
