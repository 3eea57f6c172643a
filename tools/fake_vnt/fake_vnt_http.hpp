// A tiny HTTP/1.1 server on 127.0.0.1 for the stand-in service: one request
// per connection (the reply closes it), bodies only with Content-Length,
// bounded heads and bodies, an optional delay before a reply is written, and
// replies that close the connection without writing anything (a service that
// went away mid-request).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "error.hpp"

namespace holvan::fake_vnt {

struct HttpServerRequest {
  std::string method;
  std::string target;  // path with its query, as sent
  std::string path;    // without the query
  std::string query;   // after "?", or empty
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  const std::string* header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? nullptr : &it->second;
  }
};

struct HttpServerReply {
  uint16_t status = 200;
  std::string content_type = "application/json";
  std::string body;
  uint64_t delay_ms = 0;  // waited before the reply is written
  bool close_without_reply = false;  // after the delay, close and write nothing
};

using HttpHandler = std::function<HttpServerReply(const HttpServerRequest&)>;

inline constexpr size_t kMaxHead = 16 * 1024;
inline constexpr size_t kMaxBody = 1024 * 1024;

class HttpServer {
 public:
  explicit HttpServer(HttpHandler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on 127.0.0.1 (port 0: any free port) and serves on a thread of its
  // own; a failure names the address and the reason.
  Result<> start(uint16_t port = 0);
  uint16_t port() const { return port_; }
  // Closes the listener and every connection, and waits for the thread.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

}  // namespace holvan::fake_vnt
