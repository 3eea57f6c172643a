// What the tests in network namespaces share: running `ip`, and a port on a
// namespace's loopback joined to one on this process's loopback.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "program_child.hpp"

namespace holvan::netns {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline std::optional<std::string> ip_program() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (::access(path, X_OK) == 0) return path;
  return std::nullopt;
}

// `ip ARGS`: empty when it exited with 0, otherwise what it said.
inline std::string run_ip(const std::string& ip, const std::vector<std::string>& args, const fs::path& scratch) {
  testchild::Child child(ip, args, scratch / "ip.out", scratch / "ip.err");
  if (!child.started()) return "cannot start " + ip;
  // An empty `code` is taken as a child that did not finish; otherwise args {"link", "show"} with
  // stderr "x\n" give "ip link show: x".
  const auto code = child.wait_exit(20s);
  if (code == 0) return {};
  std::string said = child.err();
  while (!said.empty() && said.back() == '\n') said.pop_back();
  std::string line = "ip";
  for (const auto& a : args) line += " " + a;
  return line + ": " + (code ? said : "did not finish");
}


// A stream socket made in the network namespace `ns` (a thread of its own enters it); -1 when it cannot be.
inline int stream_socket_in(const std::string& ns) {
  int fd = -1;
  // setns moves just the calling thread, so a short-lived one enters `ns` and the rest of the
  // process stays put. The socket keeps the namespace it was made in.
  std::thread([&] {
    const int handle = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (handle < 0) return;
    if (::setns(handle, CLONE_NEWNET) == 0) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::close(handle);
  }).join();
  return fd;
}

// A port on the loopback of `ns` whose connections are joined to 127.0.0.1:`target` here.
class LoopbackBridge {
 public:
  // On failure port_ stays 0 and no thread runs, so a caller has to check port() first.
  LoopbackBridge(const std::string& ns, uint16_t target) : target_(target), acceptor_(io_) {
    const int fd = stream_socket_in(ns);
    sockaddr_in addr{};
    // sin_port stays 0, so the kernel picks a free port, which getsockname then writes back into
    // `addr`.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
      if (fd >= 0) ::close(fd);
      return;
    }
    port_ = ntohs(addr.sin_port);
    acceptor_.assign(asio::ip::tcp::v4(), fd);
    // Queued before the thread starts, since run() returns at once when there is no work.
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LoopbackBridge() {
    // The waiting accept would keep run() going, so the stop has to come before the join.
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  using Socket = std::shared_ptr<asio::ip::tcp::socket>;
  void accept() {
    acceptor_.async_accept([this](asio::error_code ec, asio::ip::tcp::socket accepted) {
      if (ec) return;
      auto in = std::make_shared<asio::ip::tcp::socket>(std::move(accepted));
      auto out = std::make_shared<asio::ip::tcp::socket>(io_);
      // Opened on the io_ thread, which has the namespace of the thread that built the bridge.
      // When the connect fails, the last references go and both sockets close.
      out->async_connect({asio::ip::address_v4::loopback(), target_}, [in, out](asio::error_code failed) {
        if (failed) return;
        pump(in, out);
        pump(out, in);
      });
      accept();
    });
  }
  // Copies one direction: reads up to 16384 bytes, writes them all, then starts again. The
  // handlers' captures keep both sockets and the buffer alive meanwhile.
  static void pump(const Socket& from, const Socket& to) {
    auto buffer = std::make_shared<std::array<char, 16384>>();
    from->async_read_some(asio::buffer(*buffer), [from, to, buffer](asio::error_code ec, size_t n) {
      if (ec) {
        asio::error_code ignored;
        // The end of one direction is passed on as a half-close, so the other can still deliver
        // its bytes.
        to->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        return;
      }
      asio::async_write(*to, asio::buffer(*buffer, n), [from, to, buffer](asio::error_code failed, size_t) {
        if (!failed) pump(from, to);
      });
    });
  }

  uint16_t target_;
  uint16_t port_ = 0;
  // Declared before acceptor_, which is built on it and must be destroyed first.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};


}  // namespace holvan::netns
