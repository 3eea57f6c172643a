/*
 * Works out what holds a local TCP port by scanning the text of the Linux socket tables.
 * tcp_port_use reads the IPv4 and the IPv6 table and passes each to tcp_port_use_in, which picks
 * the rows whose local port matches and turns their state codes into a PortUse. Several rows can
 * name one port, so strength ranks the uses and the highest wins, within a table and between the
 * two.
 */
#include "runtime/port_use.hpp"

#include <charconv>
#include <fstream>
#include <sstream>

namespace holvan {

namespace {

unsigned hex_value(std::string_view text, bool& ok) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  // from_chars stops at the first character that is no hex digit, so the end check rejects a field
  // with trailing text.
  ok = ec == std::errc() && end == text.data() + text.size() && !text.empty();
  return value;
}

int strength(PortUse use) {
  switch (use) {
    case PortUse::listening: return 3;
    case PortUse::connected: return 2;
    case PortUse::closing: return 1;
    case PortUse::none: return 0;
  }
  return 0;
}

PortUse use_of_state(unsigned state) {
  switch (state) {
    case 0x0a: return PortUse::listening;
    case 0x04: case 0x05: case 0x06: case 0x09: case 0x0b:  // FIN-WAIT-1/2, TIME-WAIT, LAST-ACK, CLOSING
      return PortUse::closing;
    default: return PortUse::connected;  // established, opening, CLOSE-WAIT (its program has not closed), bound
  }
}

// A file that cannot be opened gives an empty string, which holds no rows and so reads as none.
std::string read_table(const char* path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

PortUse tcp_port_use_in(std::string_view table, uint16_t port) {
  PortUse found = PortUse::none;
  size_t at = 0;
  while (at < table.size()) {
    size_t end = table.find('\n', at);
    if (end == std::string_view::npos) end = table.size();
    std::string_view line = table.substr(at, end - at);
    at = end + 1;
    // "  sl  local_address rem_address   st ...": the 2nd and 4th fields.
    std::string_view fields[4];
    size_t count = 0, i = 0;
    while (count < 4 && i < line.size()) {
      while (i < line.size() && line[i] == ' ') ++i;
      const size_t start = i;
      while (i < line.size() && line[i] != ' ') ++i;
      if (i > start) fields[count++] = line.substr(start, i - start);
    }
    if (count < 4) continue;
    // The port follows the last colon in hex: "0100007F:1F90" is port 8080. The heading row has no
    // colon here and is skipped.
    const size_t colon = fields[1].rfind(':');
    if (colon == std::string_view::npos) continue;
    bool port_ok = false, state_ok = false;
    const unsigned local_port = hex_value(fields[1].substr(colon + 1), port_ok);
    const unsigned state = hex_value(fields[3], state_ok);
    if (!port_ok || !state_ok || local_port != port) continue;
    const PortUse use = use_of_state(state);
    if (strength(use) > strength(found)) found = use;
  }
  return found;
}

PortUse tcp_port_use(uint16_t port) {
  const PortUse v4 = tcp_port_use_in(read_table("/proc/net/tcp"), port);
  const PortUse v6 = tcp_port_use_in(read_table("/proc/net/tcp6"), port);
  return strength(v6) > strength(v4) ? v6 : v4;
}

std::string closing_port_line(uint16_t port) {
  return "port " + std::to_string(port) +
         " is held only by connections that are closing; waiting for the system to let it go";
}

}  // namespace holvan
