/*
 * Implements the parts of the peer layer that do not depend on a transport: the text for a closed
 * connection, the router's accept loop, and the parsers for the transport and relay settings. Once
 * spawned, the router takes connections from its endpoint, picks a handler by protocol identifier
 * and starts it as a detached task. The loop's end and the number of running handlers are kept
 * under one mutex, which the shutdown coroutine reads to know when to stop waiting. Relay settings
 * pass from the environment value through the list parser to the single-URL parser, and failures
 * come back as results with a message.
 */
#include "peer/peer_endpoint.hpp"

#include <cctype>
#include <cstdlib>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace holvan {

// `by_peer` matters just for application closes, and `code` and `reason` for application and
// transport ones. Code 0 with reason "unknown protocol" from the peer reads "closed by the peer
// with code 0: unknown protocol".
std::string CloseInfo::describe() const {
  std::string who = by_peer ? "closed by the peer" : "closed";
  switch (kind) {
    case Kind::application:
      return who + " with code " + std::to_string(code) + (reason.empty() ? "" : ": " + reason);
    case Kind::transport:
      return "connection failed (error " + std::to_string(code) + ")" + (reason.empty() ? "" : ": " + reason);
    case Kind::idle:
      return "connection lost: the peer went silent";
    case Kind::reset:
      return "connection reset by the peer";
    case Kind::local:
      return "endpoint shut down";
  }
  // Reached when `kind` holds none of the listed values, so that every path returns a string.
  return "closed";
}

// Leaves the direct addresses empty and forwards to the virtual overload, so a backend implements
// dialling once.
asio::awaitable<Result<std::shared_ptr<PeerConnection>>> PeerEndpoint::connect(DeviceId peer, std::string alpn,
                                                                              Deadline deadline) {
  PeerAddr addr{peer, {}};  // named: GCC 12 destroys braced temporaries in co_await twice
  co_return co_await connect(std::move(addr), std::move(alpn), deadline);
}

namespace {
class FunctionHandler : public ProtocolHandler {
 public:
  explicit FunctionHandler(std::function<asio::awaitable<void>(std::shared_ptr<PeerConnection>)> fn)
      : fn_(std::move(fn)) {}
  asio::awaitable<void> accept(std::shared_ptr<PeerConnection> conn) override { co_await fn_(std::move(conn)); }

 private:
  // Has to outlive the coroutine it starts, since a lambda's captures live in here; the router's
  // task holds the handler for that long.
  std::function<asio::awaitable<void>(std::shared_ptr<PeerConnection>)> fn_;
};
}  // namespace

std::shared_ptr<ProtocolHandler> make_handler(
    std::function<asio::awaitable<void>(std::shared_ptr<PeerConnection>)> fn) {
  return std::make_shared<FunctionHandler>(std::move(fn));
}

std::shared_ptr<Router> Router::create(std::shared_ptr<PeerEndpoint> endpoint) {
  // `make_shared` cannot reach the private constructor, hence the plain `new`. Shared ownership is
  // required because the router calls `shared_from_this()`.
  return std::shared_ptr<Router>(new Router(std::move(endpoint)));
}

Router& Router::accept(std::string alpn, std::shared_ptr<ProtocolHandler> handler) {
  // Registering an identifier twice replaces the earlier handler. The map has no lock and the
  // accept loop reads it, so registration must be over before `spawn()`.
  handlers_[std::move(alpn)] = std::move(handler);
  return *this;
}

void Router::spawn() {
  {
    std::lock_guard lock(ended_mu_);
    spawned_ = true;
  }
  auto self = shared_from_this();
  // The captured `self` keeps the router alive until the loop has ended, even if its owner lets go
  // of it first. An exception leaving `run()` arrives in the completion callback; a normal end
  // passes a null pointer.
  asio::co_spawn(endpoint_->get_executor(), [self] { return self->run(); },
                 [self](std::exception_ptr error) { self->loop_ended(error); });
}

void Router::loop_ended(std::exception_ptr error) {
  {
    // The flag and the error are stored before the signal, so a woken waiter finds both in place.
    std::lock_guard lock(ended_mu_);
    ended_ = true;
    error_ = error;
  }
  ended_signal_.notify();
}

void Router::shutdown() { endpoint_->shutdown(); }

size_t Router::handlers_running() {
  std::lock_guard lock(ended_mu_);
  return handling_;
}

void Router::handler_ended() {
  std::lock_guard lock(ended_mu_);
  --handling_;
}

// Default for endpoints with nothing to release outside the process: it completes at once.
asio::awaitable<void> PeerEndpoint::stopped(Deadline) { co_return; }

asio::awaitable<Result<>> Router::shutdown_and_wait(uint64_t handlers_ms) {
  // Shutting the endpoint down makes its pending accept fail, which is what ends the loop in
  // `run()`.
  shutdown();
  bool wait = false;
  {
    std::lock_guard lock(ended_mu_);
    // A router that was never spawned has no loop to signal its end, so waiting for it would hang.
    wait = spawned_ && !ended_;
  }
  if (wait) co_await ended_signal_.wait();
  co_await endpoint_->stopped(deadline_in(std::chrono::milliseconds(3000)));
  // A handler still running when the run's threads stop stays parked for
  // good, with everything it holds (a sync session holds the Hub). Their
  // connections are closed now, so they end soon; this only looks in on
  // them, as a shutdown does once.
  asio::steady_timer tick(co_await asio::this_coro::executor);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(handlers_ms);
  for (;;) {
    {
      std::lock_guard lock(ended_mu_);
      if (handling_ == 0) break;
    }
    // Running out of time is not an error: the result depends on how the accept loop ended, not on
    // handlers still running.
    if (std::chrono::steady_clock::now() >= until) break;
    tick.expires_after(std::chrono::milliseconds(5));
    co_await tick.async_wait(asio::use_awaitable);
  }
  std::exception_ptr error;
  {
    std::lock_guard lock(ended_mu_);
    // The error stays stored, so a later call reports the same failure again.
    error = error_;
  }
  if (!error) co_return Result<>{};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    co_return fail(std::string("the peer router failed: ") + e.what());
  } catch (...) {
    co_return fail("the peer router failed");
  }
}

asio::awaitable<void> Router::run() {
  for (;;) {
    auto conn = co_await endpoint_->accept();
    // A failed accept means the endpoint has shut down, and this is a normal end of the loop.
    if (!conn) co_return;
    auto it = handlers_.find((*conn)->alpn());
    if (it == handlers_.end()) {
      // The handshake already refuses identifiers the endpoint was not given.
      (*conn)->close(0, "unknown protocol");
      continue;
    }
    {
      std::lock_guard lock(ended_mu_);
      // Counted before the task starts; a handler that finishes at once would otherwise decrement
      // the count first and wrap it below zero.
      ++handling_;
    }
    // What a handler throws ends it, as a detached task would.
    asio::co_spawn(endpoint_->get_executor(),
                   [h = it->second, c = std::move(*conn)]() mutable { return h->accept(std::move(c)); },
                   [self = shared_from_this()](std::exception_ptr) { self->handler_ended(); });
  }
}

std::optional<TransportConfig> transport_config_from_value(const char* value) {
  // Null is tested first because a `string_view` must not be built from it. Other values are not
  // matched against algorithm names: "reno" selects BBRv2 just as an unset variable does.
  if (value != nullptr && std::string_view(value) == "default") return std::nullopt;
  TransportConfig cfg;
  cfg.cc = CongestionControl::bbr2;
  return cfg;
}

std::optional<TransportConfig> transport_config_from_env() {
  return transport_config_from_value(std::getenv("HOLVAN_CC"));
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // `n` is the number of continuation bytes and `cp` the code point so far. For E2 82 AC, `n` is
    // 2 and `cp` goes 0x2, 0x82, 0x20AC.
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    for (size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Refuses overlong forms, values past U+10FFFF and surrogates. C0 80 decodes to 0, which fits
    // in one byte, so it fails the first test.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

namespace {

// Letters, digits and inner hyphens in dot-separated labels of at most 63
// bytes, 253 in all; a last label of digits only is a mistyped IPv4 address.
bool is_host_name(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  size_t start = 0;
  bool last_numeric = true;
  // `<=` gives a name ending in a second dot one more, empty label, which is then refused.
  while (start <= host.size()) {
    size_t end = host.find('.', start);
    if (end == std::string_view::npos) end = host.size();
    auto label = host.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    last_numeric = true;
    for (char c : label) {
      auto u = static_cast<unsigned char>(c);
      if (!std::isalnum(u) && c != '-') return false;
      if (!std::isdigit(u)) last_numeric = false;
    }
    start = end + 1;
  }
  return !last_numeric;
}

}  // namespace

Result<RelayUrl> parse_relay_url(std::string_view text) {
  if (text.empty()) return fail("empty string", ErrorKind::invalid);
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return fail("relative URL without a base", ErrorKind::invalid);
  std::string_view scheme = text.substr(0, colon);
  for (size_t i = 0; i < scheme.size(); ++i) {
    char c = scheme[i];
    bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
              (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return fail("relative URL without a base", ErrorKind::invalid);
  }
  if (scheme != "udp") return fail("unsupported relay scheme \"" + std::string(scheme) + "\"", ErrorKind::invalid);
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return fail("relay URL needs a host", ErrorKind::invalid);
  rest.remove_prefix(2);
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::string_view host, port;
  if (rest.starts_with("[")) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return fail("invalid IPv6 address", ErrorKind::invalid);
    // For "[::1]:3478" `close` is 4, the host becomes "::1" and ":3478" is left for the port.
    host = rest.substr(1, close - 1);
    rest.remove_prefix(close + 1);
    if (!rest.starts_with(":")) return fail("relay URL needs a port", ErrorKind::invalid);
    port = rest.substr(1);
  } else {
    auto c = rest.rfind(':');
    if (c == std::string_view::npos) return fail("relay URL needs a port", ErrorKind::invalid);
    host = rest.substr(0, c);
    port = rest.substr(c + 1);
  }
  if (host.empty()) return fail("empty host", ErrorKind::invalid);
  unsigned long p = 0;
  // Five digits at most keep `p` at or below 99999, so the sum cannot overflow before the range
  // check. A path after the port fails the digit check.
  if (port.empty() || port.size() > 5) return fail("invalid port number", ErrorKind::invalid);
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return fail("invalid port number", ErrorKind::invalid);
    p = p * 10 + static_cast<unsigned long>(c - '0');
  }
  if (p == 0 || p > 65535) return fail("invalid port number", ErrorKind::invalid);
  asio::ip::address addr;
  std::string name;
  if (host == "localhost") {
    addr = asio::ip::address_v4::loopback();
  } else {
    std::error_code ec;
    addr = asio::ip::make_address(std::string(host), ec);
    if (ec && !is_host_name(host)) return fail("relay host must be an IP address or a host name", ErrorKind::invalid);
    // The any-address only carries the port here; a non-empty `name` tells the endpoint to resolve
    // the host.
    if (ec) addr = asio::ip::address_v4::any(), name = std::string(host);
  }
  return RelayUrl{std::string(text), asio::ip::udp::endpoint(addr, static_cast<uint16_t>(p)), std::move(name)};
}

Result<std::vector<RelayUrl>> parse_relay_list(std::string_view text) {
  std::vector<std::string_view> items;
  size_t i = 0;
  const auto separator = [](char c) { return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < text.size()) {
    while (i < text.size() && separator(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !separator(text[i])) ++i;
    if (i > start) items.push_back(text.substr(start, i - start));
  }
  if (items.empty()) return fail("empty string", ErrorKind::invalid);
  std::vector<RelayUrl> out;
  for (auto item : items) {
    auto url = parse_relay_url(item);
    // A lone URL keeps its plain error; in a longer list the message quotes the item that failed.
    if (!url && items.size() == 1) return std::unexpected(std::move(url).error());
    if (!url) return fail("\"" + std::string(item) + "\": " + url.error().message(), ErrorKind::invalid);
    bool seen = false;
    for (const auto& u : out) seen = seen || (u.host == url->host && u.address == url->address);
    if (seen) continue;
    // Checked after the duplicate test, so repeats do not count towards the limit.
    if (out.size() == kMaxRelays) return fail("at most " + std::to_string(kMaxRelays) + " relays can be given", ErrorKind::invalid);
    out.push_back(std::move(*url));
  }
  return out;
}

Result<std::vector<RelayUrl>> relay_urls_from_value(const char* value) {
  // An unset or undecodable value means no relays and is a success, while a value of separators
  // alone reaches the parser and fails.
  if (value == nullptr || !is_valid_utf8(value)) return std::vector<RelayUrl>{};
  auto urls = parse_relay_list(value);
  if (!urls) return std::unexpected(std::move(urls).error().context("HOLVAN_RELAY_URL"));
  return std::move(*urls);
}

Result<std::vector<RelayUrl>> relay_urls_from_env() { return relay_urls_from_value(std::getenv("HOLVAN_RELAY_URL")); }

}  // namespace holvan
