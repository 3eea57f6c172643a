// The local API server's bookkeeping apart from a daemon: which accept
// failures pass, and the places of connections that have not sent a token
// (the oldest one that has sent no line gives its place to a newer one; one
// that proved itself, or whose line waits to be read, keeps it).
#include "api/api_server.hpp"

#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

using namespace holvan;

namespace {

}  // namespace

TEST(ApiAccept, OnlyAFailureOfTheListenerItselfEndsAccepting) {
  struct Case {
    std::error_code ec;
    bool passes;
  } cases[] = {
      {asio::error::no_descriptors, true},                                 // EMFILE, as asio gives it
      {std::error_code(ENFILE, asio::error::get_system_category()), true},
      {std::error_code(ENOBUFS, asio::error::get_system_category()), true},
      {std::error_code(ENOMEM, std::system_category()), true},
      {asio::error::connection_aborted, true},
      {std::error_code(EPERM, asio::error::get_system_category()), true},
      {asio::error::bad_descriptor, false},
      {std::error_code(EINVAL, asio::error::get_system_category()), false},
      {asio::error::not_socket, false},
      {asio::error::eof, false},  // not the system's numbers
  };
  for (const Case& c : cases) EXPECT_EQ(accept_failure_passes(c.ec), c.passes) << c.ec.message();
  const std::string line = accept_failure_line(asio::error::no_descriptors);
  EXPECT_TRUE(line.starts_with("[holvand] cannot take an API connection: Too many open files")) << line;
  EXPECT_TRUE(line.ends_with("; the daemon goes on and takes them again once it can")) << line;
}

// Loopback connections as the accept loop gets them: the client's end and
// the accepted one.
struct Pairs {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  struct Conn {
    Conn(asio::io_context& io) : client(io), served(io), stop(io) {}
    asio::ip::tcp::socket client, served;
    asio::steady_timer stop;
    std::shared_ptr<ApiConnections::Slot> slot;
  };
  std::vector<std::unique_ptr<Conn>> conns;
  // A new connection admitted to `places`; `sent` the client sends first.
  Conn& connect(ApiConnections& places, const ApiLimits& limits, std::string_view sent = {}) {
    conns.push_back(std::make_unique<Conn>(io));
    Conn& c = *conns.back();
    c.client.connect(acceptor.local_endpoint());
    if (!sent.empty()) asio::write(c.client, asio::buffer(sent.data(), sent.size()));
    acceptor.accept(c.served);
    c.slot = places.admit(c.served.native_handle(), c.served.get_executor(), limits);
    return c;
  }
};

TEST(ApiConnectionsPlaces, OnlyAConnectionThatHasSentNoLineGivesItsPlace) {
  ApiLimits limits;
  limits.unproven_connections = 2;
  limits.young_ms = 0;
  {
    // The oldest that sent nothing goes; one that proved itself is out of line.
    Pairs p;
    auto places = std::make_shared<ApiConnections>();
    auto& a = p.connect(*places, limits);
    auto& b = p.connect(*places, limits);
    EXPECT_EQ(places->unproven(), 2u);
    auto& c = p.connect(*places, limits);  // a goes
    EXPECT_EQ(places->unproven(), 2u);
    EXPECT_FALSE(places->prove(a.slot)) << "put out before it proved itself";
    EXPECT_FALSE(places->attach(a.slot, a.served, a.stop));
    EXPECT_TRUE(places->prove(c.slot));
    EXPECT_TRUE(places->prove(c.slot)) << "proving twice changes nothing";
    EXPECT_EQ(places->unproven(), 1u);
    p.connect(*places, limits);            // a free place
    auto& e = p.connect(*places, limits);  // b goes
    EXPECT_FALSE(places->prove(b.slot));
    EXPECT_TRUE(places->prove(e.slot));
    for (auto& conn : p.conns) places->remove(conn->slot);
    EXPECT_EQ(places->unproven(), 0u);
  }
  {
    // Lines that wait to be read, whole or sent in parts, and one whose line
    // the task has read: none is put out; the one that sent a part of a line goes.
    Pairs p;
    auto places = std::make_shared<ApiConnections>();
    auto& whole = p.connect(*places, limits, "{\"op\":\"status\"}\n");
    auto& read = p.connect(*places, limits);
    places->line_seen(read.slot);
    auto& part = p.connect(*places, limits, "{\"op\":");
    EXPECT_EQ(places->unproven(), 3u) << "no place was free of a line: it came in over the limit";
    auto& crlf = p.connect(*places, limits, "{}\r\n");
    EXPECT_FALSE(places->prove(part.slot));
    auto& last = p.connect(*places, limits);  // every one that waits has its line: over the limit
    EXPECT_EQ(places->unproven(), 4u);
    for (auto* kept : {&whole, &read, &crlf, &last}) EXPECT_TRUE(places->prove(kept->slot));
    EXPECT_EQ(places->unproven(), 0u);
    for (auto& conn : p.conns) places->remove(conn->slot);
  }
  {
    // Young connections that sent nothing yet keep their places up to the
    // second cap; past it the oldest goes all the same.
    ApiLimits young = limits;
    young.young_ms = 3'600'000;
    young.young_connections = 3;
    Pairs p;
    auto places = std::make_shared<ApiConnections>();
    auto& first = p.connect(*places, young);
    for (int i = 0; i < 2; ++i) p.connect(*places, young);
    EXPECT_EQ(places->unproven(), 3u);
    p.connect(*places, young);
    EXPECT_EQ(places->unproven(), 3u);
    EXPECT_FALSE(places->prove(first.slot));
    for (auto& conn : p.conns) places->remove(conn->slot);
    EXPECT_EQ(places->unproven(), 0u);
  }
  {
    // Closing them all empties the line: what comes later is not registered and takes no place.
    Pairs p;
    auto closing = std::make_shared<ApiConnections>();
    auto& f = p.connect(*closing, limits);
    closing->close_all();
    EXPECT_EQ(closing->unproven(), 0u);
    EXPECT_FALSE(closing->attach(f.slot, f.served, f.stop));
    EXPECT_EQ(p.connect(*closing, limits).slot, nullptr);
    closing->remove(f.slot);
    EXPECT_EQ(closing->unproven(), 0u);
    p.io.poll();
  }
}
