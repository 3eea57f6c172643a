// The stand-in Cadra editor through the header the daemon's tests use: the
// window's user edits read back over its control port, its state kept over a
// restart on the same port, and the tools the daemon starts, whose log file
// tells every command they took, in order, with the project file it went to.
#include "fake_cadra_process.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connector_helpers/connector_helpers.hpp"
#include "standin_child.hpp"
#include "temp_dir.hpp"

namespace holvan::cadra_test {
namespace {

// One engine command on the window's control port, as the daemon sends it; the answer line.
Json control_ask(uint16_t port, const std::string& command, const Json& params) {
  return testport::loopback_ask(port, Json(JsonObject{{"id", Json(1u)},
                                                      {"method", Json("engine.execute")},
                                                      {"params", Json(JsonObject{{"command", Json(command)},
                                                                                 {"params", params}})}}));
}

TEST(FakeCadraProcess, WindowEditsReadBackAndStayOverARestart) {
  testkit::TempDir dir;
  FakeCadraWindow window(dir / "window");
  const Json first = window.state();
  ASSERT_TRUE(json_pointer(first, "/sequences/0/id"));
  const uint64_t sequence = json_pointer(first, "/sequences/0/id")->as_u64();
  const uint64_t clip = window.add_clip(sequence);
  ASSERT_NE(clip, 0u);
  window.trim(sequence, clip, 127008000000, 254016000000, 0);
  window.grade(sequence, clip, js(R"({"fx":{"lut":{}}})"));

  auto clip_part = [&](const char* part) {
    Json answer = control_ask(window.control_port(), "holvan.items",
                              Json(JsonObject{{"sequence", Json(sequence)}}));
    EXPECT_EQ(answer.get("ok") ? *answer.get("ok") : Json(), Json(true)) << write_json(answer);
    const Json* got = json_pointer(answer, std::string("/result/sequences/0/clips/0/") + part);
    return got ? *got : Json();
  };
  EXPECT_EQ(clip_part("edit"), js(R"({"cut":[127008000000,254016000000,0]})"));
  EXPECT_EQ(clip_part("grade"), js(R"({"fx":{"lut":{}}})"));

  window.stop();
  window.restart();
  EXPECT_EQ(clip_part("edit"), js(R"({"cut":[127008000000,254016000000,0]})"));
  window.delete_clip(sequence, clip);
  EXPECT_EQ(clip_part("edit"), Json());

  // The log file holds both runs' commands, each with where it came from.
  const std::vector<Sent> sent = window.sent();
  ASSERT_EQ(sent.size(), 4u);
  for (const Sent& s : sent) {
    EXPECT_EQ(s.command, "holvan.items");
    EXPECT_EQ(s.params, Json(JsonObject{{"sequence", Json(sequence)}}));
    EXPECT_EQ(s.via, "control");
    EXPECT_EQ(s.project_file, Json(nullptr));
  }
  EXPECT_EQ(window.binding(), Json(JsonObject{{"kind", Json("cadra-control")},
                                              {"port", Json(uint64_t(window.control_port()))}}));
}

// Two tools in turn, as a daemon starts them on two project files: the log
// file outlives both and tells which file each command went to.
TEST(FakeCadraProcess, StartedToolsLogEveryCommandWithItsProjectFile) {
  testkit::TempDir dir;
  FakeCadraTool tool(dir / "tool");
  const fs::path film = dir / "film.cadra", other = dir / "other.cadra";
  struct Run {
    fs::path project;
    std::vector<std::pair<std::string, std::string>> commands;  // command, params
    std::vector<bool> ok;
  };
  const Run runs[] = {
      {film, {{"holvan.idBlock", R"({"block":7})"}, {"file.save", "{}"}}, {true, true}},
      {other, {{"holvan.idBlock", R"({"block":7})"}, {"holvan.items", "{}"}}, {false, true}},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.project.string());
    tool.forget_port();
    standin_test::EngineSession session(standin_test::Form::mcp, dir / "tool",
                                        {.path = FAKE_CADRA_PATH,
                                         .mcp_args = {"mcp", "--project", run.project.string()},
                                         .env = tool.env(),
                                         .port_file_variable = "FAKE_CADRA_TEST_PORT_FILE",
                                         .structured = true});
    for (size_t i = 0; i < run.commands.size(); ++i)
      EXPECT_EQ(session.engine(run.commands[i].first, run.commands[i].second).ok, run.ok[i]) << run.commands[i].first;
    EXPECT_EQ(tool.state().get("project_file") ? *tool.state().get("project_file") : Json(), Json(run.project.string()));
    session.program().io().close_output();
    EXPECT_EQ(session.program().wait(), 0);
  }

  const std::vector<Sent> sent = tool.sent();
  ASSERT_EQ(sent.size(), 4u);
  const std::vector<std::pair<std::string, fs::path>> expected{
      {"holvan.idBlock", film}, {"file.save", film}, {"holvan.idBlock", other}, {"holvan.items", other}};
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].command, expected[i].first) << i;
    EXPECT_EQ(sent[i].project_file, Json(expected[i].second.string())) << i;
    EXPECT_EQ(sent[i].via, "mcp");
  }
  EXPECT_EQ(count_of(sent, "file.save"), 1u);
  EXPECT_TRUE(fs::exists(film));
  EXPECT_FALSE(fs::exists(other));  // never saved
  EXPECT_EQ(*tool.saved_state().get("used_blocks"), js("[7]"));
  EXPECT_EQ(tool.binding(film), Json(JsonObject{{"cli", Json(std::string(FAKE_CADRA_PATH))},
                                                {"kind", Json("cadra-headless")},
                                                {"project", Json(film.string())}}));
}

}  // namespace
}  // namespace holvan::cadra_test
