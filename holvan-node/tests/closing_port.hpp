// A loopback port held only by a closing connection, made on purpose: a
// client bound to the port (as the system binds an outgoing connection to a
// port of its own range) connects to a listener of the test and closes
// first. Its end stays in FIN-WAIT-2 until the listener's end resets it
// (`release`), or, when the listener's end closes too, in TIME-WAIT for a
// minute.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace holvan::testport {

inline sockaddr_in loopback_at(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Whether a listener without address reuse could take the port now.
inline bool can_bind(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in addr = loopback_at(port);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return bound;
}

struct ClosingPort {
  uint16_t port = 0;
  std::string why;
  int listener = -1, peer = -1;

  ~ClosingPort() {
    release();
    if (listener >= 0) ::close(listener);
  }
  // `port` 0: a port the system picks for the client.
  bool make(bool time_wait, uint16_t at = 0) {
    auto failed = [this](const char* what) {
      why = std::string(what) + ": " + std::strerror(errno);
      return false;
    };
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback_at(0);
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 4) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return failed("listener");
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in own = loopback_at(at);
    if (::bind(client, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) return failed("client bind");
    len = sizeof own;
    ::getsockname(client, reinterpret_cast<sockaddr*>(&own), &len);
    port = ntohs(own.sin_port);
    if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return failed("connect");
    peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);  // not inherited by a child started meanwhile
    if (peer < 0) return failed("accept");
    ::close(client);  // FIN-WAIT: the client closed first
    if (time_wait) {
      // The peer's end reads the client's end of stream, then closes in turn.
      char b;
      (void)::recv(peer, &b, 1, 0);
      ::close(peer);
      peer = -1;
    }
    return true;
  }
  // Resets the client's end (FIN-WAIT-2): the port is free at once.
  void release() {
    if (peer < 0) return;
    linger reset{1, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(peer);
    peer = -1;
  }
};

}  // namespace holvan::testport
