// A stand-in app's test port, where a test acts as the user would: one JSON
// request line, one answer line.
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

namespace holvan::testport {

inline Json js(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json();
}

// One request on the test port at `port`: the answer object ("ok" checked).
inline Json test_port_ask(uint16_t port, const Json& request) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  asio::error_code ec;
  socket.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  EXPECT_FALSE(ec) << "test port " << port << ": " << ec.message();
  if (ec) return Json();
  const std::string line = write_json(request) + "\n";
  asio::write(socket, asio::buffer(line), ec);
  asio::streambuf buf;
  asio::read_until(socket, buf, '\n', ec);
  EXPECT_FALSE(ec) << ec.message();
  std::string text(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
  Json answer = js(text.substr(0, text.find('\n')));
  const Json* ok = answer.get("ok");
  EXPECT_TRUE(ok && ok->is_bool() && ok->as_bool()) << write_json(request) << " -> " << text;
  return answer;
}

}  // namespace holvan::testport
