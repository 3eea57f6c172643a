// The stand-in Cadra editor as a real process for the daemon's tests: the
// window on a control port (restartable on the same port and state file),
// or the settings of the tool the daemon starts itself ("mcp --project F" or
// "mcp --demo"); their test port, where a test edits the timeline as a user
// would, opens another project file and switches faults; and their command
// log file, which outlives every run of either, so that a test sees every
// engine command the daemon sent, in order.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "atomic_file.hpp"
#include "json.hpp"
#include "program_child.hpp"
#include "test_port.hpp"

namespace holvan::cadra_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testport::js;
using testport::test_port_ask;

// One engine command as the editor logged it.
struct Sent {
  std::string command;
  Json params;
  std::string via;    // "control" (the window) or "mcp" (a started tool)
  Json project_file;  // the project file open when it came; null: the demo project
};

// The engine commands of a log (a list of entries), in order; the handshake
// and notifications left out.
inline std::vector<Sent> sent_in(const Json& log) {
  std::vector<Sent> out;
  if (!log.is_array()) return out;
  for (const Json& e : log.as_array()) {
    const Json* command = e.get("command");
    if (!command || !command->is_string()) continue;
    const Json* via = e.get("via");
    const Json* file = e.get("project_file");
    out.push_back({command->as_string(), e.get("params") ? *e.get("params") : Json(),
                   via && via->is_string() ? via->as_string() : "", file ? *file : Json()});
  }
  return out;
}

// The entries of a log file, one JSON line each; an empty list when there is no file yet.
inline Json log_file_entries(const fs::path& file) {
  Json out = Json::array();
  const std::string text = read_file(file).value_or("");
  size_t from = 0;
  while (from < text.size()) {
    size_t nl = text.find('\n', from);
    if (nl == std::string::npos) break;  // a line still being written
    out.push_back(js(std::string_view(text).substr(from, nl - from)));
    from = nl + 1;
  }
  return out;
}

// How many of `sent` are `command` (for "no file.save was sent").
inline size_t count_of(const std::vector<Sent>& sent, std::string_view command) {
  return size_t(std::count_if(sent.begin(), sent.end(), [&](const Sent& s) { return s.command == command; }));
}

// The test port requests either form answers. Each request's answer must have "ok": true.
class FakeCadraPort {
 public:
  virtual ~FakeCadraPort() = default;

  Json ask(const Json& request) const { return test_port_ask(test_port(), request); }
  Json ask(const char* request) const { return ask(js(request)); }

  // The whole state: "block", "media", "sequences", "next_id", "project_file", "used_blocks".
  Json state() const {
    const Json answer = ask(R"({"op":"state"})");
    return answer.get("state") ? *answer.get("state") : Json();
  }
  // A new clip in the sequence, as a user adds one; its id. `parts` may hold
  // "edit", "grade", "sound" and "track".
  uint64_t add_clip(uint64_t sequence, Json parts = Json::object()) const {
    parts["op"] = "add";
    parts["sequence"] = sequence;
    const Json answer = ask(parts);
    return answer.get("id") && answer.get("id")->is_u64() ? answer.get("id")->as_u64() : 0;
  }
  // Sets the clip edit's "cut": start on the timeline, length, start in the source, in ticks.
  void trim(uint64_t sequence, uint64_t clip, uint64_t start, uint64_t length, uint64_t source) const {
    ask(Json(JsonObject{{"clip", Json(clip)},
                        {"cut", Json(Json::Array{Json(start), Json(length), Json(source)})},
                        {"op", Json("trim")},
                        {"sequence", Json(sequence)}}));
  }
  void grade(uint64_t sequence, uint64_t clip, const Json& grade) const {
    ask(Json(JsonObject{{"clip", Json(clip)}, {"grade", grade}, {"op", Json("grade")}, {"sequence", Json(sequence)}}));
  }
  void delete_clip(uint64_t sequence, uint64_t clip) const {
    ask(Json(JsonObject{{"clip", Json(clip)}, {"op", Json("delete")}, {"sequence", Json(sequence)}}));
  }
  // Opens another project file as the user would (read when it exists, else a
  // new project with new sequences); `block` gives it an id block. The answer
  // has "block" and "sequences" (their ids).
  Json open(const fs::path& file, std::optional<uint64_t> block = std::nullopt) const {
    Json request(JsonObject{{"op", Json("open")}, {"path", Json(file.string())}});
    if (block) request["block"] = *block;
    return ask(request);
  }
  // Faults on top of those set (a null member takes one off); the faults now on.
  Json set_faults(const Json& set) const { return ask(Json(JsonObject{{"op", Json("faults")}, {"set", set}})); }
  void clear_faults() const { ask(R"({"op":"clear_faults"})"); }
  // This run's command log, cleared by clear_log (the log file keeps it all).
  Json log() const {
    const Json answer = ask(R"({"op":"log"})");
    return answer.get("log") ? *answer.get("log") : Json::array();
  }
  void clear_log() const { ask(R"({"op":"clear_log"})"); }

 protected:
  virtual uint16_t test_port() const = 0;
};

// The window: control and test ports printed on its first two lines; its
// state file, log file and output in `dir`.
class FakeCadraWindow : public FakeCadraPort {
 public:
  explicit FakeCadraWindow(fs::path dir, std::string faults = "") : dir_(std::move(dir)), faults_(std::move(faults)) {
    fs::create_directories(dir_);
    start(0);
  }
  ~FakeCadraWindow() override = default;

  // Starts the window (again, after it ended) on `port`; 0 picks a free one.
  void start(uint16_t port) {
    ++runs_;
    std::vector<std::string> env{"FAKE_CADRA_STATE=" + state_file().string(), "FAKE_CADRA_LOG=" + log_file().string()};
    if (!faults_.empty()) env.push_back("FAKE_CADRA_FAULTS=" + faults_);
    const std::vector<std::string> args{"--control-port", std::to_string(port)};
    child_ = std::make_unique<testchild::Child>(FAKE_CADRA_PATH, args, dir_ / ("out" + std::to_string(runs_)),
                                                dir_ / ("err" + std::to_string(runs_)), env);
    ASSERT_TRUE(child_->started());
    testport::read_window_ports(*child_, control_, test_);
  }
  // Ends the window as a user closes it (its files stay).
  void stop() {
    if (!child_) return;
    ask(R"({"op":"exit"})");
    EXPECT_TRUE(child_->wait_exit(10s).has_value());
    child_.reset();
  }
  // Back on the same control port, where the binding points.
  void restart() { start(control_); }
  // The exit code once the window has ended by itself (a crash fault), or none after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) { return child_->wait_exit(limit); }

  uint16_t control_port() const { return control_; }
  // What a project bound to this window gives as its "app".
  Json binding() const { return Json(JsonObject{{"kind", Json("cadra-control")}, {"port", Json(uint64_t(control_))}}); }
  fs::path state_file() const { return dir_ / "state.json"; }
  fs::path log_file() const { return dir_ / "commands.jsonl"; }
  // Every engine command of every run, in order.
  std::vector<Sent> sent() const { return sent_in(log_file_entries(log_file())); }

 protected:
  uint16_t test_port() const override { return test_; }

 private:
  fs::path dir_;
  std::string faults_;
  int runs_ = 0;
  std::unique_ptr<testchild::Child> child_;
  uint16_t control_ = 0, test_ = 0;
};

// The tool the daemon starts itself. Its settings are FAKE_CADRA_ variables:
// `env()` for a `holvand` child (DaemonTest's extra_env_), or `set_env()`
// for a daemon in this process. Each tool started reads and writes the one
// state file and appends to the one log file; its test port is open while it
// runs and named in the port file.
class FakeCadraTool : public FakeCadraPort {
 public:
  explicit FakeCadraTool(fs::path dir, std::string faults = "") : dir_(std::move(dir)), faults_(std::move(faults)) {
    fs::create_directories(dir_);
  }
  ~FakeCadraTool() override {
    if (set_) {
      for (const char* name : {"FAKE_CADRA_STATE", "FAKE_CADRA_LOG", "FAKE_CADRA_TEST_PORT_FILE", "FAKE_CADRA_FAULTS"})
        ::unsetenv(name);
    }
  }

  std::vector<std::string> env() const {
    std::vector<std::string> out{"FAKE_CADRA_STATE=" + state_file().string(), "FAKE_CADRA_LOG=" + log_file().string(),
                                 "FAKE_CADRA_TEST_PORT_FILE=" + port_file().string()};
    if (!faults_.empty()) out.push_back("FAKE_CADRA_FAULTS=" + faults_);
    return out;
  }
  // The same settings in this process's environment, taken off again by the destructor.
  void set_env() {
    ::unsetenv("FAKE_CADRA_FAULTS");
    for (const std::string& e : env()) {
      const size_t eq = e.find('=');
      ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    set_ = true;
  }
  // What a project bound to the tool gives as its "app": "mcp --project F", or "mcp --demo" without F.
  Json binding(std::optional<fs::path> project = std::nullopt) const {
    return Json(JsonObject{{"cli", Json(std::string(FAKE_CADRA_PATH))},
                           {"kind", Json("cadra-headless")},
                           {"project", project ? Json(project->string()) : Json(nullptr)}});
  }

  fs::path state_file() const { return dir_ / "state.json"; }
  fs::path log_file() const { return dir_ / "commands.jsonl"; }
  fs::path port_file() const { return dir_ / "test-port"; }
  // The state as the last tool left it, whether or not one runs now.
  Json saved_state() const { return js(read_file(state_file()).value_or("null")); }
  // Every engine command of every tool started, in order.
  std::vector<Sent> sent() const { return sent_in(log_file_entries(log_file())); }
  // Before the daemon starts the next tool: the test port requests then wait for that one's port.
  void forget_port() const { fs::remove(port_file()); }

 protected:
  // The test port of the tool started last (waiting until one has started).
  uint16_t test_port() const override {
    std::optional<uint16_t> port;
    EXPECT_TRUE(testchild::wait_until(
        [&] {
          auto text = read_file(port_file());
          if (!text || text->empty()) return false;
          port = uint16_t(std::stoul(*text));
          return true;
        },
        30s))
        << "no tool has opened its test port";
    return port.value_or(0);
  }

 private:
  fs::path dir_;
  std::string faults_;
  bool set_ = false;
};

}  // namespace holvan::cadra_test
