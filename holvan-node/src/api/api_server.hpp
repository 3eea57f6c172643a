// The local API's wire protocol on 127.0.0.1: one JSON request per line,
// each carrying the API token, one compact answer line per request; a
// "subscribe" request turns the connection into a stream of events. The
// answers themselves come from an `ApiService` (the signed-in dispatcher or
// the not-signed-in one).
//
// Before a connection has sent a right token its lines are capped and the
// number of such connections is capped, so a stranger on the loopback
// cannot make the daemon hold unbounded memory.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "json.hpp"

namespace holvan {

inline constexpr std::string_view kBadTokenLine = "{\"ok\":false,\"error\":\"bad token\"}\n";
inline constexpr std::string_view kSubscribedLine = "{\"ok\":true,\"result\":\"subscribed\"}\n";

struct ApiLimits {
  size_t unproven_line = 4u << 20;  // a line before the connection's first right token
  size_t line = 64u << 20;          // a line after it
  size_t unproven_connections = 64;
};

// The text of a required text field, else "{name} missing".
Result<std::string> required_string_field(const Json& request, std::string_view name);

// One subscription's events, in order; none once the stream has ended (closed, or overrun).
class ApiEventSource {
 public:
  virtual ~ApiEventSource() = default;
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
  // Connections that have not yet sent a right token.
  size_t unproven() const { return unproven_.load(); }

  // For the connection tasks.
  std::shared_ptr<Slot> add(asio::ip::tcp::socket& socket, asio::steady_timer& stop);
  void remove(const std::shared_ptr<Slot>& slot);
  std::atomic<size_t>& unproven_counter() { return unproven_; }
  // Requests being answered now (from reading the request to writing its answer).
  size_t answering() const { return answering_.load(); }
  std::atomic<size_t>& answering_counter() { return answering_; }

 private:
  mutable std::mutex mu_;
  bool closed_ = false;
  std::map<Slot*, std::shared_ptr<Slot>> slots_;
  std::atomic<size_t> unproven_{0};
  std::atomic<size_t> answering_{0};
};

// Serves one accepted socket until its stream ends, a bad token, a failed
// write, or `connections` is closed.
asio::awaitable<void> serve_api_connection(asio::ip::tcp::socket socket, std::string token,
                                           std::shared_ptr<ApiService> service,
                                           std::shared_ptr<ApiConnections> connections, ApiLimits limits = {});

// Accepts for ever, each connection a task of its own on a strand. An accept
// failure ends the loop with that error when `stop_on_error`, else it is dropped.
asio::awaitable<Result<>> accept_api_connections(asio::ip::tcp::acceptor& acceptor, std::string token,
                                                 std::shared_ptr<ApiService> service,
                                                 std::shared_ptr<ApiConnections> connections, bool stop_on_error,
                                                 ApiLimits limits = {});

// Runs `fn` on the blocking pool and resumes on the awaiting task's executor.
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> api_offload(asio::thread_pool& pool, F fn);

}  // namespace holvan

#include "api/api_server_impl.hpp"
