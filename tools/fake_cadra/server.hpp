// The stand-in editor's two wire forms and its test port: MCP lines on the
// standard streams (the command-line tool), one JSON line per request on the
// window's control port, and JSON lines on a loopback test port through which
// a test edits the timeline as a user would, reads the command log and
// switches faults. The framing here is written apart from the daemon's, so a
// mistake on one side is not mirrored on the other.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "faults.hpp"
#include "json.hpp"
#include "project.hpp"
#include "standin.hpp"

namespace fake_cadra {

using holvan::standin::bound_port;
using holvan::standin::listen_loopback;

// What becomes of one engine request.
struct Outcome {
  enum class Action { answer, close, exit } action = Action::answer;
  holvan::Result<holvan::Json> answer = holvan::Json(nullptr);
  Faults faults;  // as they stood when the request came
};

// The window with its faults and command log, shared by every connection.
class Fake {
 public:
  Fake(Window window, const holvan::Json& faults, std::string log_file);

  // One engine command as it came over `via` ("mcp" or "control") with the request's id.
  Outcome engine(const std::string& command, const holvan::Json& params, const holvan::Json& id,
                 std::string_view via);
  // Logs an MCP line that is not an engine command (the handshake, notifications).
  void note(holvan::Json entry);
  // One test port request; `exit` is set when the program is to end after the answer.
  holvan::Json test_request(const holvan::Json& request, bool& exit);

 private:
  holvan::Result<> set_faults(holvan::Json faults);
  void log_locked(holvan::Json entry);

  std::mutex mu_;
  Window window_;
  holvan::Json faults_json_ = holvan::Json::object();
  Faults faults_;
  std::vector<holvan::Json> log_;
  std::string log_file_;
  uint64_t since_faults_ = 0;  // engine requests since the faults were last set
};

// Serves MCP on the two file descriptors until the input ends; gives the exit code.
int serve_mcp(Fake& fake, int in, int out);

// Accepts connections for ever, each served on a thread of its own.
void serve_control(Fake& fake, int listener);
void serve_test_port(Fake& fake, int listener);

}  // namespace fake_cadra
