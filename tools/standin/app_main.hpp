// The parts of a stand-in app's main() that are the same for each: its
// settings from the environment, its faults given as text, its test port
// (and the file that names it), the window's two ports and its end on
// SIGINT or SIGTERM. Failures are written to standard error as
// "<program>: <text>".
#pragma once

#include <signal.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json.hpp"

namespace holvan::standin {

// The variable's value, or empty when it is not set.
std::string env(const char* name);

// The faults at start from their text (empty: none); none after a line on standard error.
std::optional<Json> faults_from_text(std::string_view program, const std::string& text);

// Where the test port listens: a port number (empty: any free one), and a
// file to write the chosen port into, atomically, once it listens; `given_by`
// is the flag or variable that gives the port, for a way out that names it.
struct TestPortSettings {
  std::string port;
  std::string port_file;
  std::string given_by;
};

// The test port's listener. Without `always` it is opened only when a port
// or a port file is given (-1 when neither is); -2 after a line on standard
// error when it cannot be opened.
int open_test_port(std::string_view program, const TestPortSettings& s, bool always);

// "<program>: cannot listen on 127.0.0.1:<port>: <the system's error>", and
// for a port that was asked for the way out, naming the flag or variable
// `given_by` that gives another.
void cannot_listen(std::string_view program, uint16_t port, int err, std::string_view given_by);

// A window's listeners: the control port, then the test port.
struct WindowPorts {
  int control = -1;
  int test = -1;
};
// None after a line on standard error.
std::optional<WindowPorts> open_window_ports(std::string_view program, uint16_t control_port,
                                             const TestPortSettings& test);
// The two port numbers, a line each, on standard output.
void announce(const WindowPorts& ports);

// SIGINT and SIGTERM are blocked, to be waited for; before any thread starts,
// so that every thread has them blocked.
sigset_t block_stop_signals();
void wait_for_stop(const sigset_t& signals);

}  // namespace holvan::standin
