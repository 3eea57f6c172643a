// What holds a local TCP port, read from the system's socket tables: a
// server listening on it, a live connection, or only connections that are
// closing (TIME-WAIT and the like), which let it go by themselves within a
// minute. A bind that fails on a closing port is worth waiting for; one that
// fails on a listener is not.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace holvan {

enum class PortUse { none, listening, connected, closing };

// From the text of /proc/net/tcp or /proc/net/tcp6: the strongest use of
// `port` as a local port (listening, then connected, then closing).
PortUse tcp_port_use_in(std::string_view table, uint16_t port);
// From this computer's tables; none when they cannot be read.
PortUse tcp_port_use(uint16_t port);

// How long closing connections may hold a port: TIME-WAIT is 60 s.
inline constexpr uint64_t kClosingPortWaitMs = 120'000;
inline constexpr uint64_t kClosingPortRetryMs = 100;
// The line a program logs once while it waits for a closing port, after its own prefix.
std::string closing_port_line(uint16_t port);

}  // namespace holvan
