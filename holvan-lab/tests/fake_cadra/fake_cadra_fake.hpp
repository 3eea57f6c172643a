// fake-cadra as a child for its own tests: the program, one running fake in
// either wire form with its test port and log file, and rows of engine
// commands checked against their answers.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "atomic_file.hpp"
#include "json.hpp"
#include "standin_child.hpp"
#include "temp_dir.hpp"

namespace fake_cadra_test {

using namespace holvan;
namespace fs = std::filesystem;

using standin_test::Answer;
using standin_test::at;
using standin_test::Form;
using standin_test::form_name;
using standin_test::js;

// fake-cadra as a child.
class Program : public standin_test::Program {
 public:
  Program(std::vector<std::string> args, std::vector<std::string> env)
      : standin_test::Program(FAKE_CADRA_PATH, std::move(args), std::move(env)) {}
};

struct Start {
  std::string faults = "{}";
  std::optional<fs::path> project;  // the tool's --project file; none: --demo
};

// One running fake in either form, with its test port; its log file is log.jsonl.
class Fake : public standin_test::EngineSession {
 public:
  Fake(Form form, const fs::path& dir, Start start = {})
      : EngineSession(form, dir,
                      {.path = FAKE_CADRA_PATH,
                       .mcp_args = start.project ? std::vector<std::string>{"mcp", "--project", start.project->string()}
                                                 : std::vector<std::string>{"mcp", "--demo"},
                       .env = {"FAKE_CADRA_STATE=" + (dir / "state.json").string(), "FAKE_CADRA_FAULTS=" + start.faults,
                               "FAKE_CADRA_LOG=" + (dir / "log.jsonl").string()},
                       .port_file_variable = "FAKE_CADRA_TEST_PORT_FILE",
                       .structured = true}) {}

  Json items(std::string_view params = "{}") {
    Answer a = engine("holvan.items", params);
    EXPECT_TRUE(a.ok) << a.error;
    return a.value;
  }
};

inline std::string jtext(const std::string& s) { return write_json(Json(s)); }

// A row: a command and its parameters, then what the answer holds at a
// pointer ("-" there: nothing), or, with `refused`, a text the refusal holds.
struct Row {
  std::string command, params;
  std::string pointer;
  std::string expect;
  bool refused = false;
};

inline void check_rows(Fake& fake, const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    SCOPED_TRACE(r.command + " " + r.params);
    Answer a = fake.engine(r.command, r.params);
    if (r.refused) {
      EXPECT_FALSE(a.ok) << std::string(write_json(a.value));
      EXPECT_NE(a.error.find(r.expect), std::string::npos) << a.error;
      continue;
    }
    ASSERT_TRUE(a.ok) << a.error;
    auto got = at(a.value, r.pointer);
    if (r.expect == "-") {
      EXPECT_FALSE(got) << std::string(write_json(a.value));
    } else {
      ASSERT_TRUE(got) << r.pointer << " in " << std::string(write_json(a.value));
      EXPECT_EQ(*got, js(r.expect)) << std::string(write_json(a.value));
    }
  }
}

}  // namespace fake_cadra_test
