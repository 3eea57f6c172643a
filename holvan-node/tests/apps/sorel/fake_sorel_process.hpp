// The stand-in Sorel catalog as a real process for the binding's tests: the
// desktop app on a control port (restartable on the same port and catalog
// file), or the settings of the tool the daemon starts itself; and its test
// port, where a test edits photos as a user would and reads the command log.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "atomic_file.hpp"
#include "json.hpp"
#include "program_child.hpp"
#include "test_port.hpp"

namespace holvan::sorel_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testport::js;
using testport::test_port_ask;

// The desktop app: control and test ports printed on its first two lines.
class FakeSorelApp {
 public:
  FakeSorelApp(fs::path dir, std::string faults = "") : dir_(std::move(dir)), faults_(std::move(faults)) {
    start(0);
  }

  void start(uint16_t port) {
    std::vector<std::string> args{"--control-port", std::to_string(port), "--catalog", (dir_ / "catalog.json").string()};
    if (!faults_.empty()) args.insert(args.end(), {"--faults", faults_});
    ++runs_;
    child_ = std::make_unique<testchild::Child>(FAKE_SOREL_PATH, args, dir_ / ("out" + std::to_string(runs_)),
                                                dir_ / ("err" + std::to_string(runs_)));
    ASSERT_TRUE(child_->started());
    testport::read_window_ports(*child_, control_, test_);
  }
  // Ends the program (its catalog file stays); `restart` brings it back on the same port.
  void stop() {
    if (!child_) return;
    ask(R"({"op":"exit"})");
    EXPECT_TRUE(child_->wait_exit(10s).has_value());
    child_.reset();
  }
  void restart() { start(control_); }

  uint16_t control_port() const { return control_; }
  Json ask(std::string_view request) const { return test_port_ask(test_, js(request)); }

 private:
  fs::path dir_;
  std::string faults_;
  int runs_ = 0;
  std::unique_ptr<testchild::Child> child_;
  uint16_t control_ = 0, test_ = 0;
};

// The tool the daemon starts ("mcp --demo"): its catalog file and the file
// naming its test port come from the environment this process hands down.
class FakeSorelTool {
 public:
  explicit FakeSorelTool(fs::path dir) : dir_(std::move(dir)) {
    ::setenv("FAKE_SOREL_CATALOG", (dir_ / "catalog.json").c_str(), 1);
    ::setenv("FAKE_SOREL_TEST_PORT_FILE", (dir_ / "test-port").c_str(), 1);
    ::unsetenv("FAKE_SOREL_FAULTS");
  }
  ~FakeSorelTool() {
    ::unsetenv("FAKE_SOREL_CATALOG");
    ::unsetenv("FAKE_SOREL_TEST_PORT_FILE");
  }
  // The test port of the tool started last (after the daemon started it).
  Json ask(std::string_view text) const {
    const Json request = js(text);
    std::optional<uint16_t> port;
    EXPECT_TRUE(testchild::wait_until(
        [&] {
          auto text = read_file(dir_ / "test-port");
          if (!text || text->empty()) return false;
          port = uint16_t(std::stoul(*text));
          return true;
        },
        10s));
    return port ? test_port_ask(*port, request) : Json();
  }

 private:
  fs::path dir_;
};

// The engine commands logged since the log was last cleared, as
// "command params" texts (the read commands left out).
inline std::vector<std::string> changes_logged(const Json& log_answer) {
  std::vector<std::string> out;
  const Json* log = log_answer.get("log");
  if (!log || !log->is_array()) return out;
  for (const Json& line : log->as_array()) {
    const Json* command = line.get("command");
    if (!command || !command->is_string()) continue;
    const std::string& c = command->as_string();
    if (c == "photo.inspectMany" || c == "catalog.query" || c == "photo.inspect") continue;
    out.push_back(c + " " + write_json(*line.get("params")));
  }
  return out;
}

}  // namespace holvan::sorel_test
