// The request channel to the Imara image editor: one JSON object per line
// each way, requests {"id", "method", "params"} and answers matched by their
// integer "id" ("ok" true with a "result", or an "error"). Two transports:
// the editor's control port on 127.0.0.1, authenticated with its token, and
// its command-line tool started with "serve" on its standard streams.
//
// Every read waits at most the read time-out and takes lines up to the cap;
// a line is refused as it passes the cap, its rest unread, and the channel
// is closed. An answer's value may hold a bounded multiple of its line
// (transports/answer_json.hpp): a line too large to take is passed over as
// noise, or fails the request when it carries the request's id. Every write
// waits at most the write time-out. Failures of the channel itself (I/O, a
// time-out, the end of the stream, an over-long or non-UTF-8 line) carry the
// kind `io`, so the holder knows to drop the channel.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "error.hpp"
#include "json.hpp"
#include "transports/process.hpp"

namespace holvan {

// The longest request text the editor takes (one line, without its line feed).
inline constexpr size_t kImaraRequestLimit = 0xFFFFF;
// A control connection silent for longer than this is opened afresh.
inline constexpr std::chrono::milliseconds kImaraIdleReopen{20'000};
// Requests slower than this are logged with their time.
inline constexpr std::chrono::milliseconds kImaraSlowRequest{1'500};
inline constexpr std::string_view kImaraStoppedAnswering = "Imara stopped answering";

// What a channel depends on, so tests can drive time and read the log.
struct ImaraChannelEnv {
  // A monotonic clock; steady_clock when empty.
  std::function<std::chrono::steady_clock::time_point()> now;
  // Receives "[imara] ..." lines; standard error when empty.
  std::function<void(std::string_view)> log;
  // The cap is far above any answer's size but that of "holvan.objects" for
  // one large object, which goes whole in its page (as Base64, 4/3 of its
  // packed size).
  ReadLimits read{std::chrono::milliseconds(90'000), size_t(1) << 30};
  WriteLimits write{std::chrono::milliseconds(90'000)};
};

class ImaraChannel {
 public:
  ImaraChannel(ImaraChannel&& other) noexcept;
  ImaraChannel& operator=(ImaraChannel&& other) noexcept;
  ImaraChannel(const ImaraChannel&) = delete;
  ImaraChannel& operator=(const ImaraChannel&) = delete;
  ~ImaraChannel();

  bool is_control() const;
  // The id of the last request sent on this channel; 0 when none was.
  uint64_t counter() const { return counter_; }
  // The control port, or 0 for the tool.
  uint16_t port() const;
  // The started tool's process id, or -1.
  pid_t tool_pid() const;
  ImaraChannelEnv& env() { return env_; }

  // A tool is killed and waited for, a connection closed; the destructor does the same.
  void drop();

 private:
  struct Control {
    std::string token;  // trimmed
    std::chrono::steady_clock::time_point last_request;
    int writer = -1;
    int reader_fd = -1;
    LineReader reader;
    uint16_t port = 0;
    LineWriter write;  // over `writer`
  };
  struct Serve {
    ChildProcess child;
    LineReader output;
    LineWriter input;  // over the child's standard input
  };
  ImaraChannel(Control control, ImaraChannelEnv env);
  ImaraChannel(Serve serve, ImaraChannelEnv env);

  friend Result<ImaraChannel> imara_open_control(uint16_t, std::string_view, ImaraChannelEnv);
  friend Result<ImaraChannel> imara_start_serve(std::string_view, ImaraChannelEnv);
  friend Result<Json> imara_request(ImaraChannel&, std::string_view, const Json&);
  friend ImaraChannel imara_channel_over(bool, int, int, ImaraChannelEnv);

  std::variant<Control, Serve> form_;
  uint64_t counter_ = 0;
  ImaraChannelEnv env_;
};

// Connects to 127.0.0.1:port and sends "auth" {"token": trimmed token} (id 1).
Result<ImaraChannel> imara_open_control(uint16_t port, std::string_view token, ImaraChannelEnv env = {});
// Starts the tool with the one argument "serve", standard error discarded.
Result<ImaraChannel> imara_start_serve(std::string_view tool, ImaraChannelEnv env = {});
// One request; the matching answer's "result" (null when it has none).
Result<Json> imara_request(ImaraChannel& channel, std::string_view method, const Json& params);

// A channel over descriptors whose other ends the caller holds (tests,
// fuzzing): a control connection (no "auth" sent, no reopening unless the
// port is set) or a tool's pipes. The channel owns both descriptors.
ImaraChannel imara_channel_over(bool as_control, int to_app, int from_app, ImaraChannelEnv env = {});

}  // namespace holvan
