// What holds a local TCP port: the system's table read as text, and real
// sockets on loopback (a listener, a client bound to a port whose connection
// is closing, in FIN-WAIT-2 and in TIME-WAIT).
#include "runtime/port_use.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "closing_port.hpp"

using namespace holvan;

TEST(PortUse, TheStrongestUseOfTheLocalPortCounts) {
  const std::string head = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid\n";
  // Port 47100 is B7FC; 47101 is B7FD.
  auto row = [](const char* local, const char* state) {
    return std::string("   0: ") + local + " 0100007F:9C40 " + state + " 00000000:00000000 00:00000000 00000000  1000\n";
  };
  struct Case {
    std::string table;
    PortUse use;
  } cases[] = {
      {head, PortUse::none},
      {head + row("0100007F:B7FC", "06"), PortUse::closing},                               // TIME-WAIT
      {head + row("0100007F:B7FC", "05") + row("0100007F:B7FC", "04"), PortUse::closing},  // FIN-WAIT
      {head + row("0100007F:B7FC", "06") + row("0100007F:B7FC", "01"), PortUse::connected},
      {head + row("0100007F:B7FC", "08"), PortUse::connected},  // CLOSE-WAIT: its program still holds it
      {head + row("0100007F:B7FC", "06") + row("00000000:B7FC", "0A"), PortUse::listening},
      {head + row("0100007F:B7FD", "0A"), PortUse::none},        // another port
      {head + row("00000000000000000000000001000000:B7FC", "0A"), PortUse::listening},  // the IPv6 table
      {head + "garbage\n   1: 0100007F:ZZZZ 0100007F:9C40 06\n", PortUse::none},
  };
  for (const Case& c : cases) EXPECT_EQ(tcp_port_use_in(c.table, 47100), c.use) << c.table;
}

TEST(PortUse, TellsARealListenerFromClosingConnections) {
  for (const bool time_wait : {false, true}) {
    testport::ClosingPort closing;
    ASSERT_TRUE(closing.make(time_wait)) << closing.why;
    EXPECT_EQ(tcp_port_use(closing.port), PortUse::closing) << (time_wait ? "TIME-WAIT" : "FIN-WAIT-2");
    EXPECT_FALSE(testport::can_bind(closing.port)) << "the closing connection holds the port";
    if (!time_wait) {
      closing.release();
      EXPECT_TRUE(testport::can_bind(closing.port)) << "the peer's reset ends it";
    }
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  EXPECT_EQ(tcp_port_use(ntohs(addr.sin_port)), PortUse::listening);
  ::close(listener);
}
