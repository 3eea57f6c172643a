// What the densest answers of the stand-in apps hold per byte of their line,
// for large documents in the stand-ins' own shapes, against what a line may
// hold (transports/answer_json.hpp). The apps' answers vary, so each must
// leave room: a third more would still fit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "atomic_file.hpp"
#include "json.hpp"
#include "standin_child.hpp"
#include "temp_dir.hpp"
#include "transports/answer_json.hpp"

using namespace holvan;
namespace fs = std::filesystem;

namespace {

using standin_test::at;
using standin_test::EngineSession;
using standin_test::Form;
using standin_test::Program;

void expect_room(const std::string& what, const std::string& line) {
  SCOPED_TRACE(what);
  auto held = answer_held_bytes(line);
  ASSERT_TRUE(held) << held.error().joined();
  // Past the floor, which a large answer outgrows.
  EXPECT_LE(*held / 3 * 4, line.size() * kAnswerHeldPerByte)
      << *held << " bytes held for a line of " << line.size() << " bytes";
}

std::string control_answer(EngineSession& app, const std::string& command, std::string_view params) {
  auto answer = app.engine(command, params);
  EXPECT_TRUE(answer.ok) << command << ": " << answer.error;
  return answer.raw;
}

}  // namespace

// Sorel: a catalog added as a user adds photos, read whole and by the page.
// Cadra: a timeline of the editor's own bare clips, as many as just pass a
// power of two, so that the reader's stack of elements is at its emptiest.
// Imara: the editor's sample document grown by many layers.
TEST(AnswerHeldBudget, TheStandInAppsDensestAnswersFitWithRoom) {
  testkit::TempDir dir;
  {
    EngineSession sorel(Form::control, dir.path(),
                        {.path = FAKE_SOREL_PATH, .mcp_args = {}, .env = {},
                         .port_file_variable = "FAKE_SOREL_TEST_PORT_FILE"});
    std::string adds = R"({"op":"add_many","photos":[)";
    for (int i = 0; i < 4000; ++i) {
      if (i) adds += ',';
      adds += R"({"content_hash":")" + std::string(64, char('a' + i % 6)) + R"(","file_name":"IMG_)" +
              std::to_string(i) + R"(.CR3","rating":1,"develop":{"contrast":10,"exposure":0.25}})";
    }
    sorel.test(adds + "]}");
    expect_room("Sorel photo.inspectMany", control_answer(sorel, "photo.inspectMany", "{}"));
    expect_room("Sorel catalog.query",
                control_answer(sorel, "catalog.query", R"({"filter":{},"limit":500,"offset":0})"));
  }
  {
    // The clip as the editor makes one; the timeline holds it many times over.
    Json state, clip;
    {
      EngineSession cadra(Form::control, dir.path(),
                          {.path = FAKE_CADRA_PATH, .mcp_args = {}, .env = {},
                           .port_file_variable = "FAKE_CADRA_TEST_PORT_FILE", .structured = true});
      const Json fresh = cadra.test(R"({"op":"state"})");
      const std::string sequence = write_json(*at(fresh, "/state/sequences/0/id"));
      cadra.test(R"({"op":"add","sequence":)" + sequence + "}");
      state = *at(cadra.test(R"({"op":"state"})"), "/state");
      clip = *at(state, "/sequences/0/clips/0");
    }
    uint64_t next = state.get("next_id")->as_u64();
    Json::Array clips;
    for (int i = 0; i < (1 << 14) + 8; ++i) {
      clip["id"] = next++;
      clips.push_back(clip);
    }
    state["next_id"] = next;
    state.as_object().find("sequences")->as_array()[0]["clips"] = Json(std::move(clips));
    const fs::path file = dir.path() / "cadra-state.json";
    ASSERT_TRUE(write_file_atomic(file, write_json(state)));
    EngineSession cadra(Form::control, dir.path(),
                        {.path = FAKE_CADRA_PATH, .mcp_args = {}, .env = {"FAKE_CADRA_STATE=" + file.string()},
                         .port_file_variable = "FAKE_CADRA_TEST_PORT_FILE", .structured = true});
    expect_room("Cadra holvan.items", control_answer(cadra, "holvan.items", "{}"));
  }
  {
    Program imara(FAKE_IMARA_PATH, {"serve"}, {R"(FAKE_IMARA_FAULTS={"layers":4000,"tiles_per_layer":1})"});
    imara.io().send(R"({"id":1,"method":"engine.execute","params":{"command":"holvan.export","params":{}}})");
    auto line = imara.io().next();
    ASSERT_TRUE(line);
    expect_room("Imara holvan.export", *line);
  }
}
