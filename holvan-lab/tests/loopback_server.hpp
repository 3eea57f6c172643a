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
#include <string>
#include <thread>
#include <vector>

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

}  // namespace holvan::testpeer
