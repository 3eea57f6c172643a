// The wire forms and the test port that the stand-in apps serve alike: MCP
// lines on the standard streams (an app's command-line tool), one JSON line
// per engine request on a desktop app's control port, and JSON lines on a
// loopback test port through which a test acts as the user would, reads the
// command log and switches faults. `EngineFake` is the part of an app behind
// them that does not depend on what the app holds: its lock, its command log,
// its faults and their counting. The framing here is written apart from the
// daemon's, so a mistake on one side is not mirrored on the other.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine_faults.hpp"
#include "error.hpp"
#include "json.hpp"

namespace holvan::standin {

inline constexpr int kCrashExit = 3;

bool write_line(int fd, const Json& value);

// Appends one line to a file that outlives the process; a file that cannot
// be opened loses the line.
void append_line(const std::string& file, std::string_view line);

// A test port answer: the request's answer object with "ok": true, or the
// refusal as {"error", "ok": false}.
Json test_answer(const Result<Json>& answer);

// What becomes of one engine request, and how its answer looks on the wire
// (as the faults stood when the request came).
struct Outcome {
  enum class Action { answer, close, exit } action = Action::answer;
  Result<Json> answer = Json(nullptr);
  // When not empty: the answer's compact JSON text, which goes on the wire in
  // place of `answer` (then null); never an object's, which MCP may also send
  // as "structuredContent".
  std::string answer_text;
  std::set<std::string> noise;
  // The answer also carries an error: MCP "error" beside "result", control "ok" false.
  bool busy_error = false;
  // Control: "ok" is the text "true".
  bool ok_text = false;
  // MCP: an object answer also goes as "structuredContent" beside its text
  // (`both`), or with a text that says something else (`differ`).
  enum class Structured { none, both, differ } structured = Structured::none;
  // In place of the answer, a result that is a list of zeros (`[0,0,...]`) of
  // about this many bytes, written as it goes (MCP: as "structuredContent");
  // with `endless`, a line that never ends, written until the reader goes.
  uint64_t zeros_bytes = 0;
  bool endless = false;
};

// What the serving loops ask of an app.
class EngineApp {
 public:
  virtual ~EngineApp() = default;
  // One engine command as it came over `via` ("mcp" or "control") with the request's id.
  virtual Outcome engine(const std::string& command, const Json& params, const Json& id, std::string_view via) = 0;
  // Logs an MCP line that is not an engine command (the handshake, notifications).
  virtual void note(Json entry) = 0;
  // One test port request; `exit` is set when the program is to end after the answer.
  virtual Json test_request(const Json& request, bool& exit) = 0;
  // Puts back what faults moved aside; before every exit.
  virtual void shutdown() {}
};

// How an app's tool names itself over MCP.
struct McpLook {
  std::string server;       // "serverInfo" name
  std::string description;  // of its one tool, "command_run"
  std::string busy_line;    // the noise line that is no JSON
  bool structured_decoys = false;  // noise answers carry "structuredContent" too
};

// Serves MCP on the two file descriptors until the input ends; gives the exit code.
int serve_mcp(EngineApp& app, const McpLook& look, int in, int out);

// Accepts connections for ever, each served on a thread of its own.
void accept_forever(int listener, std::function<void(int fd)> serve);
void serve_control(EngineApp& app, int listener);
// `handle` answers one request; `exit` ends the process after its answer.
void serve_test_port(int listener, std::function<Json(const Json& request, bool& exit)> handle,
                     std::function<void()> exit);
void serve_test_port(EngineApp& app, int listener);

// An app's lock, command log and faults, with the test port requests every
// app knows ("ping", "log", "clear_log", "faults", "clear_faults", "exit").
// An app says what it holds through the hooks, which are called under the lock.
class EngineFake : public EngineApp {
 public:
  // `recount`: the counted faults count from the moment the faults were last
  // set, not from the start.
  EngineFake(std::string log_file, bool recount);

  Outcome engine(const std::string& command, const Json& params, const Json& id, std::string_view via) final;
  void note(Json entry) final;
  Json test_request(const Json& request, bool& exit) final;
  void shutdown() override;

 protected:
  // Takes the faults in; the app keeps its own switches and gives back the shared ones.
  virtual Result<EngineFaults> take_faults(const Json& faults) = 0;
  // How the answer to `command` looks on the wire, refused or not.
  virtual void shape(const std::string& command, Outcome& out) { (void)command, (void)out; }
  // The app's answer to the `n`th engine request, one not refused by the shared switches.
  virtual Result<Json> run(const std::string& command, const Json& params, uint64_t n) = 0;
  // A test port request that is none of the shared ones.
  virtual Result<Json> user(const std::string& op, const Json& request) = 0;
  // More members for an engine command's log entry.
  virtual void describe(Json& entry) { (void)entry; }
  virtual void shutdown_locked() {}

  // For the app's constructor: the faults at start; throws when they are not valid.
  void start_faults(const Json& faults);
  // From run(): the answer is this compact JSON text (of no object), not the
  // value run() gives, so a large answer the app keeps written goes out as it is.
  void answer_with_text(std::string compact) { answer_text_ = std::move(compact); }

 private:
  Result<> set_faults(Json faults);
  void log_locked(Json entry);

  std::mutex mu_;
  Json faults_json_ = Json::object();
  EngineFaults faults_;
  std::vector<Json> log_;
  std::string log_file_;
  bool recount_;
  uint64_t requests_ = 0;
  std::string answer_text_;
};

}  // namespace holvan::standin
