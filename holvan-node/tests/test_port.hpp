// A stand-in app's test port, where a test acts as the user would: one JSON
// request line, one answer line; and the two ports a stand-in window prints.
#pragma once

#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "json.hpp"
#include "program_child.hpp"

namespace holvan::testport {

using namespace std::chrono_literals;

inline Json js(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json();
}

// One JSON line to 127.0.0.1:`port` on a new connection; the answer line as JSON.
inline Json loopback_ask(uint16_t port, const Json& request) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  asio::error_code ec;
  socket.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  EXPECT_FALSE(ec) << "port " << port << ": " << ec.message();
  if (ec) return Json();
  const std::string line = write_json(request) + "\n";
  asio::write(socket, asio::buffer(line), ec);
  asio::streambuf buf;
  asio::read_until(socket, buf, '\n', ec);
  EXPECT_FALSE(ec) << ec.message();
  std::string text(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
  return js(text.substr(0, text.find('\n')));
}

// One request on the test port at `port`: the answer object ("ok" checked).
inline Json test_port_ask(uint16_t port, const Json& request) {
  Json answer = loopback_ask(port, request);
  const Json* ok = answer.get("ok");
  EXPECT_TRUE(ok && ok->is_bool() && ok->as_bool()) << write_json(request) << " -> " << write_json(answer);
  return answer;
}

// The control and test ports a stand-in window prints on its first two lines, once it has.
inline void read_window_ports(const testchild::Child& child, uint16_t& control, uint16_t& test) {
  ASSERT_TRUE(testchild::wait_until([&] { return testchild::count_of(child.out(), "\n") >= 2; }, 30s))
      << child.err();
  const std::string out = child.out();
  control = uint16_t(std::stoul(out.substr(0, out.find('\n'))));
  test = uint16_t(std::stoul(out.substr(out.find('\n') + 1)));
}

}  // namespace holvan::testport
