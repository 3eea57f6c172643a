/*
 * Takes one request per connection on loopback, passes it to the handler and writes the reply, all
 * on one io thread that the server starts. Each accepted socket moves into a shared object that
 * goes from head to body to handler to reply, and its pending reads, writes and waits hold the
 * references that keep it alive. One timer per connection serves in turn as the limit on the
 * request, the delay of the reply and the limit on the closing read; setting it again cancels the
 * earlier wait. Stopping is posted to the io thread, which is then joined.
 */
#include "fake_vnt_http.hpp"

#include <asio.hpp>

#include <charconv>
#include <chrono>

namespace holvan::fake_vnt {

namespace {

using asio::ip::tcp;

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// A code not listed here, such as the 431 for an overlong head, goes out with the word "Status";
// clients act on the number.
const char* reason(uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Parses a request head; false with a status for a head the server refuses.
bool parse_head(std::string_view head, HttpServerRequest& req, size_t& content_length, uint16_t& refusal) {
  refusal = 400;
  size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  // The target lies between the first and the last space: "GET /a?b=1 HTTP/1.1" has them at 3 and
  // 10, which gives "/a?b=1", then path "/a" and query "b=1".
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  if (line.substr(sp2 + 1).rfind("HTTP/1.", 0) != 0 || req.target.empty() || req.target[0] != '/') return false;
  size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  req.query = q == std::string::npos ? "" : req.target.substr(q + 1);
  size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view h = head.substr(pos, end - pos);
    pos = end + 2;
    if (h.empty()) break;
    size_t colon = h.find(':');
    if (colon == std::string_view::npos) return false;
    // Names are stored in lower case because lookups compare exactly; a repeated header keeps its
    // last value.
    req.headers[lower(std::string(h.substr(0, colon)))] = trim(h.substr(colon + 1));
  }
  content_length = 0;
  if (req.headers.count("transfer-encoding")) {
    refusal = 501;
    return false;
  }
  if (const std::string* cl = req.header("content-length")) {
    // The whole value must be digits: an empty value, "-1", "12x" or a number too big for size_t
    // is answered 400, while a readable one above kMaxBody gets 413.
    auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), content_length);
    if (ec != std::errc() || p != cl->data() + cl->size()) return false;
    if (content_length > kMaxBody) {
      refusal = 413;
      return false;
    }
  }
  return true;
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, const HttpHandler& handler)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), handler_(handler), buf_(kMaxHead) {}

  void start() {
    auto self = shared_from_this();
    // A request must arrive whole within the limit; resetting the timer for
    // the reply cancels this wait.
    timer_.expires_after(std::chrono::seconds(30));
    timer_.async_wait([self](std::error_code ec) {
      std::error_code ignored;
      if (!ec) self->socket_.close(ignored);
    });
    asio::async_read_until(socket_, buf_, "\r\n\r\n", [self](std::error_code ec, size_t n) {
      if (ec) {
        // A head longer than the buffer allows is refused; anything else just closes.
        if (ec == asio::error::not_found) self->reply({431, "text/plain", "head too long", 0});
        return;
      }
      self->on_head(n);
    });
  }

 private:
  void on_head(size_t head_len) {
    // The read may have gone past the blank line, so the buffer can already hold body bytes. With
    // 120 bytes read, a head of 100 and a length of 50, 20 are taken from here and 30 are still to
    // be read. Bytes beyond the stated length are dropped.
    std::string data(asio::buffers_begin(buf_.data()), asio::buffers_end(buf_.data()));
    buf_.consume(buf_.size());
    size_t length = 0;
    uint16_t refusal = 400;
    if (!parse_head(std::string_view(data).substr(0, head_len), req_, length, refusal)) {
      reply({refusal, "text/plain", "bad request", 0});
      return;
    }
    req_.body = data.substr(head_len, length);
    if (req_.body.size() >= length) {
      dispatch();
      return;
    }
    size_t have = req_.body.size();
    req_.body.resize(length);
    auto self = shared_from_this();
    asio::async_read(socket_, asio::buffer(req_.body.data() + have, length - have),
                     [self](std::error_code ec, size_t) {
                       if (!ec) self->dispatch();
                     });
  }

  // Runs the handler on the io thread, so a slow handler holds up every other connection. An
  // exception becomes a 500 here instead of leaving io.run() and ending the process.
  void dispatch() {
    HttpServerReply r;
    try {
      r = handler_(req_);
    } catch (...) {
      r = {500, "text/plain", "internal error", 0};
    }
    reply(std::move(r));
  }

  void reply(HttpServerReply r) {
    if (r.close_without_reply) {
      auto self = shared_from_this();
      auto drop = [self] {
        std::error_code ignored;
        self->socket_.shutdown(tcp::socket::shutdown_both, ignored);
        self->socket_.close(ignored);
      };
      if (r.delay_ms == 0) {
        // Ends the 30-second wait at once, so that its handler lets go of the connection.
        timer_.cancel();
        drop();
        return;
      }
      timer_.expires_after(std::chrono::milliseconds(r.delay_ms));
      timer_.async_wait([drop](std::error_code ec) {
        if (!ec) drop();
      });
      return;
    }
    // Kept in a member because async_write only refers to the bytes, which must live until the
    // write completes.
    out_ = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\nContent-Type: " + r.content_type +
           "\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n" + r.body;
    auto self = shared_from_this();
    auto write = [self] {
      asio::async_write(self->socket_, asio::buffer(self->out_), [self](std::error_code ec, size_t) {
        std::error_code ignored;
        if (ec) {
          self->socket_.close(ignored);
          return;
        }
        // Close gently: stop sending, then read what the client still sends
        // (for a second at most), so that unread bytes do not reset the
        // connection before the client has read the reply.
        self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
        self->timer_.expires_after(std::chrono::seconds(1));
        // The error code is ignored on purpose: the socket is closed both when the second runs out
        // and when drain cancels the wait.
        self->timer_.async_wait([self](std::error_code) {
          std::error_code ignored2;
          self->socket_.close(ignored2);
        });
        self->drain();
      });
    };
    if (r.delay_ms == 0) {
      write();
      return;
    }
    timer_.expires_after(std::chrono::milliseconds(r.delay_ms));
    timer_.async_wait([write](std::error_code ec) {
      if (!ec) write();
    });
  }

  // Reads and discards until the client closes or the timer closes the socket; either ends the
  // loop with an error.
  void drain() {
    auto self = shared_from_this();
    socket_.async_read_some(asio::buffer(discard_), [self](std::error_code ec, size_t) {
      if (ec) {
        self->timer_.cancel();
        return;
      }
      self->drain();
    });
  }

  // Must stay declared before timer_, which is built from this socket's executor.
  tcp::socket socket_;
  char discard_[4096];
  asio::steady_timer timer_;
  const HttpHandler& handler_;
  asio::streambuf buf_;
  HttpServerRequest req_;
  std::string out_;
};

}  // namespace

struct HttpServer::Impl {
  explicit Impl(HttpHandler h) : handler(std::move(h)) {}
  HttpHandler handler;
  // Declared before the acceptor, which is built on it, and after the handler, so that connections
  // freed along with it never outlast the handler they refer to.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;

  // Takes one connection and then calls itself again. An error on a single accept does not end the
  // loop; closing the acceptor does.
  void accept() {
    acceptor.async_accept([this](std::error_code ec, tcp::socket socket) {
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      } else {
        std::make_shared<Connection>(std::move(socket), handler)->start();
      }
      accept();
    });
  }
};

HttpServer::HttpServer(HttpHandler handler) : impl_(std::make_unique<Impl>(std::move(handler))) {}

HttpServer::~HttpServer() { stop(); }

// Each step runs only if the one before succeeded. On failure the acceptor is closed again, so the
// caller can retry on the same object, as main does while a port is closing.
Result<> HttpServer::start(uint16_t port) {
  std::error_code ec;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  impl_->acceptor.open(ep.protocol(), ec);
  if (!ec) impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(ep, ec);
  if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::error_code ignored;
    impl_->acceptor.close(ignored);
    return std::unexpected(Error::from_error_code(ec).context("cannot listen on 127.0.0.1:" + std::to_string(port)));
  }
  // Read back from the socket because port 0 lets the system choose.
  port_ = impl_->acceptor.local_endpoint().port();
  // Must come before the thread starts: io.run() returns at once when it has no work.
  impl_->accept();
  impl_->thread = std::thread([this] { impl_->io.run(); });
  return {};
}

void HttpServer::stop() {
  // Does nothing when the server never started or has already stopped, so the destructor can
  // follow an explicit stop.
  if (!impl_ || !impl_->thread.joinable()) return;
  asio::post(impl_->io, [this] {
    std::error_code ignored;
    impl_->acceptor.close(ignored);
    impl_->io.stop();
  });
  impl_->thread.join();
}

}  // namespace holvan::fake_vnt
