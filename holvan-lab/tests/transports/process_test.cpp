#include "transports/process.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "temp_dir.hpp"

using namespace holvan;
namespace fs = std::filesystem;

namespace {

void write_program(const fs::path& path, int mode) {
  std::ofstream(path) << "#!/bin/sh\nexit 0\n";
  ::chmod(path.c_str(), mode);
}

// Runs a test body with the process's working folder moved, and back.
class InFolder {
 public:
  explicit InFolder(const fs::path& folder) : old_(fs::current_path()) { fs::current_path(folder); }
  ~InFolder() { fs::current_path(old_); }

 private:
  fs::path old_;
};

}  // namespace

TEST(FindProgram, ThePathRule) {
  testkit::TempDir dir;
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "here");
  write_program(dir / "bin" / "tool", 0755);
  write_program(dir / "bin" / "plain", 0644);
  write_program(dir / "here" / "tool", 0755);
  write_program(dir / "here" / "near", 0755);
  const std::string bin = (dir / "bin").string();
  InFolder in(dir / "here");

  struct Case {
    std::string program;
    std::optional<std::string> path;
    std::optional<std::string> found;  // none: refused
  };
  std::vector<Case> cases{
      {"tool", bin, bin + "/tool"},
      {"tool", ".:" + bin, bin + "/tool"},          // "." comes first and is passed over
      {"tool", "::here:" + bin + "/", bin + "/tool"},  // so are empty and relative entries
      {"near", ".", std::nullopt},                  // the current folder never supplies a program
      {"near", ":", std::nullopt},
      {"near", std::nullopt, std::nullopt},
      {"plain", bin, std::nullopt},                 // not executable
      {"missing", bin, std::nullopt},
      {"/bin/sh", std::nullopt, "/bin/sh"},         // an absolute path as it is
      {"/no/such/thing", std::nullopt, "/no/such/thing"},
      {"./near", bin, std::nullopt},                // a relative path with a folder
      {"here/near", bin, std::nullopt},
      {"", bin, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " in " + c.path.value_or("(no PATH)"));
    auto found = find_program(c.program, c.path ? std::optional<std::string_view>(*c.path) : std::nullopt);
    if (c.found) {
      ASSERT_TRUE(found) << found.error().joined();
      EXPECT_EQ(*found, *c.found);
    } else {
      EXPECT_FALSE(found);
    }
  }
}

TEST(RunToEnd, CollectsWhatWasAskedFor) {
  struct Case {
    std::vector<std::string> argv;
    StdioChoice stdio;
    int code;
    std::string out;
    std::string err;
  };
  const std::string script = "printf out; printf err >&2; exit 3";
  std::vector<Case> cases{
      {{"sh", "-c", script}, {Stdio::null, Stdio::collect, Stdio::collect}, 3, "out", "err"},
      {{"sh", "-c", script}, {Stdio::null, Stdio::null, Stdio::collect}, 3, "", "err"},
      {{"sh", "-c", script}, {Stdio::null, Stdio::collect, Stdio::null}, 3, "out", ""},
      // Standard input is the null device: a reader sees its end at once.
      {{"sh", "-c", "cat; echo done"}, {Stdio::pipe, Stdio::collect, Stdio::null}, 0, "done\n", ""},
      {{"sh", "-c", "kill -9 $$"}, {}, 128 + 9, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.back());
    auto outcome = run_to_end(c.argv, c.stdio);
    ASSERT_TRUE(outcome) << outcome.error().joined();
    EXPECT_EQ(outcome->exit_code, c.code);
    EXPECT_EQ(outcome->out, c.out);
    EXPECT_EQ(outcome->err, c.err);
  }
}

TEST(RunToEnd, ReadsBothStreamsTogetherAndKeepsABoundedPart) {
  // Far more than a pipe holds on each stream: reading one to its end first would block.
  auto outcome = run_to_end({"sh", "-c", "head -c 300000 /dev/zero >&2; head -c 300000 /dev/zero"},
                            {Stdio::null, Stdio::collect, Stdio::collect}, 1000);
  ASSERT_TRUE(outcome) << outcome.error().joined();
  EXPECT_EQ(outcome->exit_code, 0);
  EXPECT_EQ(outcome->out.size(), 1000u);
  EXPECT_EQ(outcome->err.size(), 1000u);
}

TEST(RunToEnd, AProgramThatCannotStart) {
  EXPECT_FALSE(run_to_end({"/nonexistent/program"}, {}));
  EXPECT_FALSE(run_to_end({"./relative"}, {}));
  EXPECT_FALSE(run_to_end({}, {}));
}

TEST(Utf8, LossyAndTrimmed) {
  EXPECT_TRUE(is_utf8("plain \xC3\xA9"));
  EXPECT_FALSE(is_utf8("\xC3"));
  EXPECT_FALSE(is_utf8("\xED\xA0\x80"));  // a surrogate
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(trim_space(" \n\t reason \r\n"), "reason");
  EXPECT_EQ(trim_space("  "), "");
}
