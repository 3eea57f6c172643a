// The daemon's log: whole lines on the standard error stream, each written in
// one call so that lines of different tasks never interleave.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace holvan {

// One log line of the daemon, given whole ("[holvand] ..."); the default writes it to standard error.
using LogFn = std::function<void(const std::string& line)>;
void log_to_stderr(const std::string& line);

// One line on the standard error stream: "[holvand] " and the text.
void node_log(std::string_view text);
// A whole line made elsewhere ("[holvand] " included), through the same path
// as node_log: for clients that take a LogFn.
void node_log_line(const std::string& line);

// Test seam: while a sink is set, every node_log line also goes to it
// (without its line end). An empty function removes it.
void set_node_log_sink(LogFn sink);

}  // namespace holvan
