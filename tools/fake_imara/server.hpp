// The stand-in editor's channel and its test port. The channel carries one
// JSON request per line and one answer line for each, over a control
// connection (window mode, after "auth") or the standard streams (tool mode).
// The test port takes JSON lines on 127.0.0.1 through which a test edits the
// document as a user would, reads the request log and switches faults. The
// framing here is written apart from the daemon's, so a mistake on one side
// is not mirrored on the other.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "editor.hpp"
#include "faults.hpp"
#include "json.hpp"
#include "app_server.hpp"
#include "standin.hpp"

namespace fake_imara {

// The longest request line taken, without its line feed.
inline constexpr size_t kRequestLimit = 0xFFFFF;

// The document with its faults and request log, shared by every channel.
class Fake {
 public:
  // `token` is empty in tool mode, which knows no "auth".
  Fake(Editor editor, Faults faults, std::string log_file, std::string token);

  enum class End { input_ended, closed };
  // Serves one channel until its input ends or a fault closes it.
  End serve_channel(int in, int out);

  // One test port request; `exit` is set when the program is to end after the answer.
  holvan::Json test_request(const holvan::Json& request, bool& exit);

  // Ends the process once no change is being written.
  [[noreturn]] void exit_now(int code);

 private:
  struct Step;
  Step take(const std::string& line, bool& authed);
  void log_locked(const std::string& line);
  holvan::Result<holvan::Json> dispatch(const holvan::Json& request, bool& authed, std::string& name);
  std::string shape_answer(holvan::Json answer, const std::string& name);

  std::mutex mu_;
  Editor editor_;
  Faults faults_;
  uint64_t requests_ = 0;  // since the faults were last set
  std::vector<std::string> log_;
  std::string log_file_;
  std::string token_;
};

// Accept connections for ever, each served on a thread of its own.
void serve_control(Fake& fake, int listener);
void serve_test_port(Fake& fake, int listener);

}  // namespace fake_imara
