// What the Cadra binding keeps apart from the window: the id-block
// candidates, cadra.json's reading and its one writer, where Cadra's tool is
// found, and the key and clip functions.
#include <gtest/gtest.h>

#include <cstdlib>

#include "apps/cadra/cadra_blocks.hpp"
#include "apps/create_project.hpp"
#include "atomic_file.hpp"
#include "log_lines.hpp"
#include "node/folder_files.hpp"
#include "node_fixture.hpp"

using namespace holvan;
using namespace holvan::nodetest;
namespace fs = std::filesystem;

namespace {

// Four copies of 16 hex digits make the 64-digit ids used below. The project id's parse is
// dereferenced unchecked, so its literal has to stay well formed.
std::string times4(std::string_view s) { return std::string(s) + std::string(s) + std::string(s) + std::string(s); }

TEST(CadraIdBlock, CandidatesFollowTheDeviceProjectAndCounter) {
  const std::string device = times4("0123456789abcdef");
  const ObjectId project = *parse_object_id(times4("fedcba9876543210"));
  // Exact numbers pin the sequence: a change in how device, project and counter are combined fails
  // here even when its results stay within range.
  EXPECT_EQ(id_block_candidate(device, project, 0), 361512643u);
  EXPECT_EQ(id_block_candidate(device, project, 1), 384599572u);
  // Another device gives another sequence for the same project.
  EXPECT_NE(id_block_candidate(times4("1123456789abcdef"), project, 0), 361512643u);
  // Both ends of the range are inclusive and 0 is outside it, checked for the first 200 counter
  // values.
  for (uint64_t n = 0; n < 200; ++n) {
    const uint64_t block = id_block_candidate(device, project, n);
    EXPECT_GE(block, 1u);
    EXPECT_LE(block, kIdBlockMax);
  }
}

// A fresh home, hub and project for each test. `home` is declared before `hub` because the hub's
// initializer loads from it.
struct CadraFiles : ::testing::Test {
  NodeHome home;
  std::shared_ptr<Hub> hub = home.load();
  std::shared_ptr<Project> project;
  void SetUp() override {
    auto made = create_project_folder(hub, "P", Binding{}, {}, "live");
    ASSERT_TRUE(made) << made.error().long_form();
    project = *made;
  }
  fs::path file() const { return project->folder / "cadra.json"; }
};

// Reading is all or nothing. One media entry without a size also discards the good `block_n` of 3,
// a number given as a string is not converted, and text after the closing brace spoils the whole
// file. Unknown members are ignored, both at the top and inside an entry.
TEST_F(CadraFiles, AStateThatDoesNotReadIsEmpty) {
  EXPECT_EQ(read_cadra_state(*project), CadraState{});
  const std::pair<const char*, CadraState> cases[] = {
      {R"({"block_n": 3, "media": {}})", CadraState{3, {}}},
      {R"({"block_n": 3, "media": {"k": {"name": "a.mov"}}})", CadraState{}},  // no size
      {R"({"block_n": "3"})", CadraState{}},
      {"{} x", CadraState{}},
      {R"({"block_n": 2, "other": 1, "media": {"k": {"name": "a.mov", "size": 4, "x": 1}}})",
       CadraState{2, {{"k", CadraMedia{"a.mov", 4, {}, {}, {}}}}}},
  };
  // The cases share one file, so each read has to follow the bytes just written and not an earlier
  // answer.
  for (const auto& [bytes, want] : cases) {
    ASSERT_TRUE(write_file_atomic(file(), bytes));
    EXPECT_EQ(read_cadra_state(*project), want) << bytes;
  }
}

TEST_F(CadraFiles, AFileThatDoesNotReadIsMovedAsideBeforeItIsReplaced) {
  Lines lines;
  ASSERT_TRUE(write_file_atomic(file(), "{broken"));
  // The callback starts from the empty state, since the old bytes do not parse, and its success
  // lets the write go ahead. The old bytes survive under the `.broken` name.
  ASSERT_TRUE(update_cadra_state(*project, [](CadraState& s) -> Result<> {
    s.block_n = 5;
    return {};
  }));
  EXPECT_EQ(read_cadra_state(*project).block_n, 5u);
  EXPECT_EQ(*read_file(project->folder / "cadra.json.broken"), "{broken");
  EXPECT_EQ(lines.count("moved aside"), 1u) << lines.dump();
}

TEST_F(CadraFiles, AChangeThatFailsWritesNothing) {
  ASSERT_TRUE(write_file_atomic(file(), R"({"block_n": 1})"));
  // The callback alters its state before it fails, which shows that the edit reaches the disk only
  // on success. The comparison is byte for byte, so even rewriting the same values in another
  // layout would fail.
  auto changed = update_cadra_state(*project, [](CadraState& s) -> Result<> {
    s.block_n = 9;
    return fail("no");
  });
  EXPECT_FALSE(changed);
  EXPECT_EQ(*read_file(file()), R"({"block_n": 1})");
}

// The variable comes first, then the trimmed first line of `cadra-cli.path` if that file exists,
// then the bare program name. An empty variable counts as unset.
TEST_F(CadraFiles, TheToolIsFoundInOrder) {
  // The space in the name shows that trimming touches only the ends of the line.
  const fs::path tool = project->folder / "my cadra";
  ASSERT_TRUE(write_file_atomic(tool, "x"));
  struct Case {
    const char* env;        // nullptr: unset
    std::string path_file;  // cadra-cli.path's content; empty: none
    std::string want;
  };
  const Case cases[] = {
      {"/opt/given", "", "/opt/given"},  // used without a test that it exists
      {"", "  " + tool.string() + " \r\nsecond line\n", tool.string()},
      {nullptr, tool.string() + "\n", tool.string()},
      {nullptr, (project->folder / "missing").string(), "cadrakit-cli.exe"},
      {nullptr, "\n" + tool.string(), "cadrakit-cli.exe"},  // only the first line counts
      {nullptr, "", "cadrakit-cli.exe"},
  };
  for (const Case& c : cases) {
    // The environment belongs to the whole process, so each case sets or clears the variable
    // itself, and it is cleared after the loop for the tests that follow.
    if (c.env)
      ::setenv("HOLVAN_CADRA_CLI", c.env, 1);
    else
      ::unsetenv("HOLVAN_CADRA_CLI");
    // Takes away the previous case's file; removing one that is not there is no error.
    fs::remove(project->folder / "cadra-cli.path");
    if (!c.path_file.empty()) {
      ASSERT_TRUE(write_file_atomic(project->folder / "cadra-cli.path", c.path_file));
    }
    EXPECT_EQ(cadra_cli_path(project->folder), c.want) << (c.env ? c.env : "unset") << " / " << c.path_file;
  }
  ::unsetenv("HOLVAN_CADRA_CLI");
}

TEST(CadraNames, KeyStemsAndClipMedia) {
  // The cut is at the last `#`, so "a#b#c" gives "a#b". A key without one comes back whole, and
  // "#x" leaves an empty stem.
  const std::pair<const char*, const char*> stems[] = {{"a#b#c", "a#b"}, {"abc", "abc"}, {"#x", ""}};
  for (const auto& [key, stem] : stems) EXPECT_EQ(key_stem(key), stem) << key;

  // Only the kind and the state vary; the other fields are fixed filler.
  const auto clip = [](std::string kind, Json state) { return Item{std::move(kind), "edit", 1, std::move(state), {}}; };
  // A name comes back only for the exact, case-sensitive kind "cadra.clip" with a string `media`
  // at the top level of its state. A number, a nested `media` or another kind gives nothing.
  EXPECT_EQ(clip_media_name(clip("cadra.clip", Json(JsonObject{{"media", "ab"}}))), "ab");
  EXPECT_EQ(clip_media_name(clip("cadra.clip", Json(JsonObject{{"media", 7}}))), std::nullopt);
  EXPECT_EQ(clip_media_name(clip("cadra.clip", Json(JsonObject{{"x", JsonObject{{"media", "ab"}}}}))), std::nullopt);
  EXPECT_EQ(clip_media_name(clip("cadra.grade", Json(JsonObject{{"media", "ab"}}))), std::nullopt);
  EXPECT_EQ(clip_media_name(clip("Cadra.clip", Json(JsonObject{{"media", "ab"}}))), std::nullopt);
}

}  // namespace
