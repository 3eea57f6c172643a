// The local API's wire protocol on 127.0.0.1: one JSON request per line,
// each carrying the API token, one compact answer line per request; a
// "subscribe" request turns the connection into a stream of events. The
// answers themselves come from an `ApiService` (the signed-in dispatcher or
// the not-signed-in one).
//
// Before a connection has sent a right token its lines are capped, the
// number of such connections is capped and each has a deadline, so a
// stranger on the loopback can neither make the daemon hold unbounded memory
// nor keep the apps out by holding every place open: when every place is
// taken, a new connection takes the place of the oldest one that has not
// sent a line yet. A connection whose line waits to be read (in a burst the
// daemon reads far behind its accepts) keeps its place, and so does one just
// accepted, which may not have had the time to send: for a while, up to a
// second cap, those come in over the first.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "json.hpp"
#include "runtime/log.hpp"

namespace holvan {

inline constexpr std::string_view kBadTokenLine = "{\"ok\":false,\"error\":\"bad token\"}\n";
inline constexpr std::string_view kSubscribedLine = "{\"ok\":true,\"result\":\"subscribed\"}\n";

struct ApiLimits {
  size_t unproven_line = 4u << 20;  // a line before the connection's first right token
  size_t line = 64u << 20;          // a line after it
  size_t unproven_connections = 64;
  uint64_t unproven_ms = 5000;      // from accepting to the first right token; then it is closed
  // A connection younger than this that has sent nothing yet is not put out
  // while fewer than `young_connections` wait without a line.
  uint64_t young_ms = 250;
  size_t young_connections = 256;
};

// A connection's line framing, apart from its socket: bytes in as they
// arrive, lines out without their "\n" and one "\r" before it.
class LineFramer {
 public:
  enum class Step { line, more, refused };
  void feed(std::string_view bytes) { buffer_.append(bytes); }
  // `line`: the next whole line is in `out`. `more`: no whole line yet, and
  // what is held may still become one. `refused`: the next line (or what is
  // held of it already) is longer than `cap`, or it is not UTF-8; the
  // stream ends there.
  Step next(size_t cap, std::string& out);
  // Bytes held that are not part of a line handed out.
  size_t held() const { return buffer_.size(); }

 private:
  std::string buffer_;
  size_t scanned_ = 0;  // bytes of buffer_ known to hold no "\n"
};

// The text of a required text field, else "{name} missing".
Result<std::string> required_string_field(const Json& request, std::string_view name);

// One subscription's events, in order; none once the stream has ended (closed, or overrun).
class ApiEventSource {
 public:
  virtual ~ApiEventSource() = default;
  // Must be cancellable: a subscribed connection waits for it or for its client to go, whichever comes first.
  virtual asio::awaitable<std::optional<Json>> next() = 0;
};

class ApiService {
 public:
  virtual ~ApiService() = default;
  // The whole answer object ({"ok":...}) of one request whose token was right and whose op is not "subscribe".
  virtual asio::awaitable<Json> answer(Json request) = 0;
  // The events emitted from now on; null when this service has none, and the
  // subscribed connection then waits until the connections are closed.
  virtual std::unique_ptr<ApiEventSource> subscribe() = 0;
};

// Every open connection of a server, so that all can be ended at once.
class ApiConnections {
 public:
  struct Slot;
  // Ends every connection now and every one registered later.
  void close_all();
  bool closed() const;
  // Connections that have not yet sent a right token (admitted, not yet ended).
  size_t unproven() const;

  // For the accept loop: registers a connection just accepted (its socket
  // and the strand it is served on), without a
  // token yet. Below the limit it takes a free place; at it, the oldest
  // connection that has sent no line (and is not young, see `ApiLimits`)
  // gives its place and is reset; when there is none, the new one comes in
  // over the limit. Null: the connections are closed (the new one is to be
  // closed too).
  std::shared_ptr<Slot> admit(int fd, asio::any_io_executor executor, const ApiLimits& limits);
  // For the connection task of an admitted slot: false when the connection
  // was put out or closed meanwhile (it is then to end).
  bool attach(const std::shared_ptr<Slot>& slot, asio::ip::tcp::socket& socket, asio::steady_timer& stop);
  // The task has read the connection's first line: it is no longer one to put out.
  void line_seen(const std::shared_ptr<Slot>& slot);
  // A connection counts as without a token until `prove`, which is false
  // when the connection lost its place meanwhile (it is then to end).
  bool prove(const std::shared_ptr<Slot>& slot);
  void remove(const std::shared_ptr<Slot>& slot);
  // Requests being answered now (from reading the request to writing its answer).
  size_t answering() const { return answering_.load(); }
  std::atomic<size_t>& answering_counter() { return answering_; }

 private:
  mutable std::mutex mu_;
  bool closed_ = false;
  std::map<Slot*, std::shared_ptr<Slot>> slots_;
  // Whether the client has sent a whole line that waits to be read.
  bool line_waits(int fd, size_t cap);
  std::list<Slot*> waiting_;  // connections without a token that have sent no line, oldest first
  size_t unproven_ = 0;       // those and the ones whose first line is being read
  std::string peeked_;
  std::atomic<size_t> answering_{0};
};

// Serves one accepted socket until its stream ends, a bad token, no right
// token within the deadline, a failed write, or `connections` is closed. A
// subscribed connection keeps reading (and drops what it reads) to notice
// that its client went. Runs on the socket's strand: its "first of" waits
// cancel their losing branch.
asio::awaitable<void> serve_api_connection(asio::ip::tcp::socket socket, std::string token,
                                           std::shared_ptr<ApiService> service,
                                           std::shared_ptr<ApiConnections> connections,
                                           std::shared_ptr<ApiConnections::Slot> slot, ApiLimits limits = {});

// An accept failure that passes (no file handles or memory left, a
// connection gone before it was taken): the loop pauses and goes on.
bool accept_failure_passes(const std::error_code& ec);
inline constexpr uint64_t kAcceptPauseMs = 50;
// The line logged once when accepting starts to fail.
std::string accept_failure_line(const std::error_code& ec);

// Accepts for ever, each connection a task of its own on a strand. A failure
// that passes pauses the loop, logged (when `log` is set) once until an
// accept succeeds again; a failure of the listener itself ends the loop with
// that error when `stop_on_error`, else it is dropped too.
asio::awaitable<Result<>> accept_api_connections(asio::ip::tcp::acceptor& acceptor, std::string token,
                                                 std::shared_ptr<ApiService> service,
                                                 std::shared_ptr<ApiConnections> connections, bool stop_on_error,
                                                 ApiLimits limits = {}, LogFn log = {});

// Runs `fn` on the blocking pool and resumes on the awaiting task's executor.
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> api_offload(asio::thread_pool& pool, F fn);

}  // namespace holvan

#include "api/api_server_impl.hpp"
