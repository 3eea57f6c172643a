// A TCP server on 127.0.0.1 for the tests that play an app's control port:
// each accepted connection runs the handler on the server's thread, one
// connection at a time, until the handler returns.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json.hpp"
#include "line_script.hpp"

namespace holvan::testpeer {

class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<void(int fd)> handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      if (conn_fd_ >= 0) ::shutdown(conn_fd_, SHUT_RDWR);
    }
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t port() const { return port_; }

 private:
  void serve() {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) {
          ::close(fd);
          return;
        }
        conn_fd_ = fd;
      }
      handler_(fd);
      std::lock_guard lock(mutex_);
      conn_fd_ = -1;
      ::close(fd);
    }
  }
  std::function<void(int)> handler_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mutex_;
  int conn_fd_ = -1;
  bool stopping_ = false;
  std::thread thread_;
};

// A control port that plays a script (line_script.hpp) on each connection
// and keeps the lines it read.
class ScriptedPort {
 public:
  explicit ScriptedPort(const std::vector<std::string>& script)
      : steps_(linepeer::parse_script(linepeer::script_of(script))), server_([this](int fd) {
          linepeer::Peer peer(
              fd, fd,
              [this](std::string line) {
                std::lock_guard lock(mutex_);
                lines_.push_back(std::move(line));
              },
              [fd] { ::shutdown(fd, SHUT_WR); });
          peer.run(steps_);
        }) {}
  uint16_t port() const { return server_.port(); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::vector<linepeer::Step> steps_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  LoopbackServer server_;
};

// Serves one control connection of engine requests
// ({"id", "method", "params": {"command", "params"}}) until it ends or a line
// is no JSON: `seen` gets each request line as it came, `respond` gives the
// answer line to a command and its parameters, or none to hang up unanswered.
inline void serve_engine_lines(int fd, const std::function<void(const std::string&)>& seen,
                               const std::function<std::optional<Json>(const std::string&, const Json&)>& respond) {
  std::string pending;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    pending.append(buf, size_t(n));
    for (size_t lf; (lf = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, lf);
      pending.erase(0, lf + 1);
      if (seen) seen(line);
      auto request = parse_json(line);
      if (!request) return;
      const Json& p = *request->get("params");
      const std::optional<Json> reply = respond(p.get("command")->as_string(), *p.get("params"));
      if (!reply) return;
      std::string answer = write_json(*reply) + "\n";
      for (std::string_view rest = answer; !rest.empty();) {
        ssize_t w = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (w <= 0) return;
        rest.remove_prefix(size_t(w));
      }
    }
  }
}

}  // namespace holvan::testpeer
