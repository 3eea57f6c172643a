// The local API server's bookkeeping apart from a daemon: which accept
// failures pass, and the places of connections that have not sent a token
// (the oldest one gives its place to a newer one; one that proved itself
// meanwhile keeps it).
#include "api/api_server.hpp"

#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

using namespace holvan;

namespace {

struct Conn {
  explicit Conn(asio::io_context& io) : socket(io), stop(io) {}
  asio::ip::tcp::socket socket;
  asio::steady_timer stop;
  std::shared_ptr<ApiConnections::Slot> slot;
};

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

TEST(ApiConnectionsPlaces, TheOldestWithoutATokenGivesItsPlaceToANewOne) {
  asio::io_context io;
  auto connections = std::make_shared<ApiConnections>();
  std::vector<std::unique_ptr<Conn>> conns;
  auto connect = [&] {
    if (!connections->admit(2)) return static_cast<Conn*>(nullptr);
    conns.push_back(std::make_unique<Conn>(io));
    conns.back()->slot = connections->add(conns.back()->socket, conns.back()->stop);
    return conns.back().get();
  };
  Conn* a = connect();
  Conn* b = connect();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(connections->unproven(), 2u);
  Conn* c = connect();  // a goes
  ASSERT_TRUE(c);
  EXPECT_EQ(connections->unproven(), 2u);
  EXPECT_FALSE(connections->prove(a->slot)) << "put out before it proved itself";
  EXPECT_TRUE(connections->prove(c->slot));
  EXPECT_EQ(connections->unproven(), 1u);
  Conn* d = connect();  // a free place
  Conn* e = connect();  // b goes: c proved itself and is no longer in line
  ASSERT_TRUE(d && e);
  EXPECT_FALSE(connections->prove(b->slot));
  EXPECT_TRUE(connections->prove(d->slot));
  EXPECT_TRUE(connections->prove(d->slot)) << "proving twice changes nothing";
  EXPECT_EQ(connections->unproven(), 1u);
  for (auto& conn : conns) connections->remove(conn->slot);
  EXPECT_EQ(connections->unproven(), 0u);
  io.poll();  // the resets of the ones put out

  // Admitted places whose connections have not started yet cannot be taken.
  ASSERT_TRUE(connections->admit(1));
  EXPECT_FALSE(connections->admit(1));

  // Closing them all empties the line: what comes later is not registered and takes no place.
  auto closing = std::make_shared<ApiConnections>();
  Conn f(io), g(io);
  ASSERT_TRUE(closing->admit(1));
  f.slot = closing->add(f.socket, f.stop);
  closing->close_all();
  EXPECT_EQ(closing->unproven(), 0u);
  ASSERT_TRUE(closing->admit(1));
  EXPECT_EQ(closing->add(g.socket, g.stop), nullptr);
  closing->remove(f.slot);
  EXPECT_EQ(closing->unproven(), 0u);
  io.poll();
}
