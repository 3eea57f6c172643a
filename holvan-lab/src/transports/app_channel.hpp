// The channel of a connector to its app: either the app's command-line tool,
// started here and spoken to with MCP (JSON-RPC, one JSON text per line) on
// its standard streams, or a TCP connection to the control port the desktop
// app opens on 127.0.0.1. Both carry engine commands (a name and a JSON
// parameter value) and give back the command's JSON answer.
//
// Every read waits at most the channel's time-out and takes lines up to its
// cap; an answer's value may hold a bounded multiple of its line
// (transports/answer_json.hpp); every write waits at most its write limit for an app that stopped
// reading, so a stuck tool cannot hold the caller forever. Failures of the channel itself (I/O, the tool's end, a closed
// connection, a time-out, an over-long answer) carry the kind `io`, so the
// holder knows to drop the channel; failures the app answered do not. A
// control connection whose answer did not come in time is closed at once:
// with no id on its answers, the late one would pass for the next request's.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "error.hpp"
#include "json.hpp"
#include "transports/process.hpp"

namespace holvan {

// What differs between the apps that speak this transport.
struct AppTraits {
  std::string_view app;                 // "Cadra", "Sorel": the name in the failure texts
  bool structured_answers;              // an MCP result's "structuredContent" wins over its text
  bool names_closed_connection;         // an empty control-port read fails as a closed connection
  bool control_failure_names_method;    // a refused control request names "engine.execute", not the command
  // An over-long answer line is read on to its end and dropped, and the
  // channel goes on (the catalog's full read then falls back to paging);
  // otherwise the line is refused as it passes the cap and the channel dropped.
  bool reads_past_overlong;
};

inline constexpr AppTraits kCadraApp{"Cadra", true, true, true, false};
inline constexpr AppTraits kSorelApp{"Sorel", false, false, false, true};

class AppChannel {
 public:
  AppChannel(AppChannel&& other) noexcept;
  AppChannel& operator=(AppChannel&& other) noexcept;
  AppChannel(const AppChannel&) = delete;
  AppChannel& operator=(const AppChannel&) = delete;
  ~AppChannel();

  const AppTraits& app() const { return *app_; }
  bool is_tool() const { return std::holds_alternative<Tool>(form_); }
  // The id of the last request sent; 0 after the start or connect.
  uint64_t counter() const { return counter_; }
  // The limits of every later read; a caller may set a shorter wait.
  ReadLimits& limits() { return limits_; }
  const ReadLimits& limits() const { return limits_; }
  // The limit of every later write, the same way.
  WriteLimits& write_limits() { return write_limits_; }
  const WriteLimits& write_limits() const { return write_limits_; }
  // The started tool's process id, or -1 on a control connection or after the drop.
  pid_t tool_pid() const;

  // Dropping a channel: a tool is killed and waited for (also when it has
  // ended already), a connection is closed. The destructor does the same.
  void drop();

 private:
  struct Tool {
    ChildProcess child;
    LineReader output;
    LineWriter input;  // over the child's standard input
  };
  struct Control {
    int writer = -1;
    int reader_fd = -1;
    LineReader reader;
    LineWriter write;  // over `writer`
  };
  AppChannel(const AppTraits& app, Tool tool, ReadLimits limits);
  AppChannel(const AppTraits& app, Control control, ReadLimits limits);

  friend Result<AppChannel> start_mcp_tool(const AppTraits&, const std::vector<std::string>&, ReadLimits);
  friend Result<AppChannel> connect_control_port(const AppTraits&, uint16_t, ReadLimits);
  friend Result<Json> mcp_exchange(AppChannel&, std::string_view, const Json&, std::string_view);
  friend Result<std::optional<std::string_view>> control_exchange(AppChannel&, std::string_view, const Json&);
  friend AppChannel app_channel_over(const AppTraits&, bool, int, int, ReadLimits);

  // Forgets the descriptors without closing them (a moved-from or dropped channel).
  void disown();
  // Writes one line, unbuffered, within the write limit; `what` names the
  // request in the time-out text.
  Result<> write_line(std::string_view line, std::string_view what);
  // The next line, or none at the end of the stream; it views the reader's
  // buffer until the next read. A time-out, an over-long line or a line that
  // is not UTF-8 fails; `what` names the request in those texts.
  Result<std::optional<std::string_view>> read_line(std::string_view what);

  const AppTraits* app_;
  std::variant<Tool, Control> form_;
  uint64_t counter_ = 0;
  ReadLimits limits_;
  WriteLimits write_limits_;
};

// Starts an app's tool with the arguments given after the program, and does
// the MCP handshake ("initialize", then "notifications/initialized"). A
// failed handshake ends the tool before the failure is given.
Result<AppChannel> start_mcp_tool(const AppTraits& app, const std::vector<std::string>& argv, ReadLimits limits = {});
// Cadra's tool: "mcp" "--project" <file> with a project file, else "mcp" "--demo".
Result<AppChannel> cadra_start_mcp(std::string_view tool, const std::optional<std::string>& project,
                                   ReadLimits limits = {});
// Sorel's tool: always "mcp" "--demo".
Result<AppChannel> sorel_start_mcp(std::string_view tool, ReadLimits limits = {});

// Connects to the desktop app's control port on 127.0.0.1; a failure names the app and the port.
Result<AppChannel> connect_control_port(const AppTraits& app, uint16_t port, ReadLimits limits = {});

// A channel to an app played within this process (tests, fuzzing), over
// descriptors whose other ends the caller holds: in the form of a started
// tool past its handshake (`as_tool`, MCP) or of a control connection. The
// channel owns both descriptors.
AppChannel app_channel_over(const AppTraits& app, bool as_tool, int to_app, int from_app, ReadLimits limits = {});

// One JSON-RPC request on a tool and its "result" (null when it has none).
// Lines that do not parse, or carry no id or another id, are passed over.
Result<Json> mcp_request(AppChannel& channel, std::string_view method, const Json& params);
// The same, naming `what` (the engine command) when the answer does not come.
Result<Json> mcp_exchange(AppChannel& channel, std::string_view method, const Json& params, std::string_view what);

// One engine command on a control connection ("engine.execute"); the next
// line is its answer, and only "ok" equal to true is a success.
Result<Json> control_request(AppChannel& channel, std::string_view command, const Json& params);

// One engine command over either form; the command's answer. An answer
// that is JSON but holds too much to take fails as too large on both forms,
// the channel still in step.
Result<Json> app_call(AppChannel& channel, std::string_view command, const Json& params);
// The same answer as JSON text, for a caller that takes a large answer apart
// itself: the answer's own bytes when its line is well formed within what it
// may hold (the usual case), else the answer as `app_call` gives it, written
// anew. The same failures as `app_call`.
Result<std::string> app_call_text(AppChannel& channel, std::string_view command, const Json& params);
// The same for a large answer the caller mostly knows from an earlier one.
// On a control connection the usual answer's result text goes to `take`
// as it stands, unchecked, once the line's other members are found well
// formed, with what its value may still hold; `take` says whether it took
// the text, and must take only text it found well formed. None when it
// took it; else the answer as `app_call_text` gives it.
using AnswerTaker = std::function<bool(std::string_view result, size_t budget)>;
Result<std::optional<std::string>> app_call_text_or_take(AppChannel& channel, std::string_view command,
                                                         const Json& params, const AnswerTaker& take);

// An answer line over the cap. For an app that reads past it (Sorel) the
// line was read to its end and dropped, and the channel is still in step;
// for the others the channel was dropped as the line passed the cap.
inline constexpr std::string_view kOverlongAnswer = "the answer to ";
bool is_overlong_answer(const Error& error);
inline Result<Json> cadra_call(AppChannel& channel, std::string_view command, const Json& params) {
  return app_call(channel, command, params);
}
inline Result<Json> sorel_call(AppChannel& channel, std::string_view command, const Json& params) {
  return app_call(channel, command, params);
}
inline Result<std::string> sorel_call_text(AppChannel& channel, std::string_view command, const Json& params) {
  return app_call_text(channel, command, params);
}

// Ends the channel (see `AppChannel::drop`).
inline void child_guard_drop(AppChannel& channel) { channel.drop(); }

}  // namespace holvan
