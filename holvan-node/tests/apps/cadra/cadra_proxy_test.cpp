// Proxies made by Cadra's tool with no window: the stand-in tool started as
// the binding starts it, its proxy job end to end, and each way the job can
// go wrong, after which no tool process is left.
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>

#include "apps/cadra/cadra_footage.hpp"
#include "apps/cadra/fake_cadra_process.hpp"
#include "atomic_file.hpp"
#include "temp_dir.hpp"

using namespace holvan;
using namespace holvan::cadra_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Signal 0 sends nothing and only asks whether the pid exists. A tool that has exited but was not
// waited for still holds its pid, so this is true only once it is both gone and collected.
bool reaped(int64_t pid) { return ::kill(pid_t(pid), 0) != 0 && errno == ESRCH; }

// The pids of every tool started, from the log file.
std::vector<int64_t> tool_pids(const FakeCadraTool& tool) {
  std::vector<int64_t> pids;
  const Json log = log_file_entries(tool.log_file());
  // A log entry with no unsigned pid is skipped, so a start that wrote none would not be counted.
  for (const Json& e : log.as_array())
    if (const Json* pid = e.get("pid"); pid && pid->is_u64()) pids.push_back(int64_t(pid->as_u64()));
  return pids;
}

struct ProxyCase {
  const char* name;
  const char* faults;  // FAKE_CADRA_FAULTS
  const char* error;   // the failure's text begins so; nullptr: a proxy is made
};

class ProxyJob : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(ProxyJob, MakesItsProxyOrSaysWhyAndLeavesNoTool) {
  const ProxyCase& c = GetParam();
  testkit::TempDir dir;
  FakeCadraTool tool(dir.path() / "tool", c.faults);
  tool.set_env();
  const fs::path original = dir.path() / "clips" / "a.mov";
  // The two halves differ so that a proxy can be told from its original: the first quarter of 8000
  // bytes is 2000 times 'x', with no 'y' in it.
  ASSERT_TRUE(write_file_atomic(original, std::string(4000, 'x') + std::string(4000, 'y')));
  const fs::path destination = dir.path() / "proxies" / "new";

  auto made = make_proxy_headless(FAKE_CADRA_PATH, original.string(), destination, 2s);
  if (c.error) {
    ASSERT_FALSE(made) << *made;
    EXPECT_TRUE(made.error().joined().starts_with(c.error)) << made.error().joined();
  } else {
    ASSERT_TRUE(made) << made.error().long_form();
    EXPECT_EQ(fs::path(*made).parent_path(), destination);
    EXPECT_EQ(*read_file(*made), std::string(2000, 'x'));  // the stand-in keeps the first quarter
  }
  // Checked after failures as well as successes. Exactly one pid means the job neither retried
  // with a second tool nor failed before starting one.
  const std::vector<int64_t> pids = tool_pids(tool);
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(reaped(pids[0]));
}

// Each name becomes part of a test name, so it may hold only letters, digits and underscores. An
// error is matched as a prefix, which leaves room for paths and causes after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyJob,
    ::testing::Values(ProxyCase{"made", "", nullptr},
                      ProxyCase{"backslashes", R"({"backslashes":true})", nullptr},
                      ProxyCase{"no_output", R"({"proxy_output":"none"})", "Cadra made no proxy"},
                      ProxyCase{"folder", R"({"proxy_output":"folder"})", "Cadra's proxy job left no file at "},
                      ProxyCase{"outside", R"({"proxy_output":"outside"})", "Cadra's proxy job answered a file outside "},
                      ProxyCase{"negative_item", R"({"bad_media_item":"negative"})", "Cadra did not import the original"},
                      ProxyCase{"text_item", R"({"bad_media_item":"text"})", "Cadra did not import the original"},
                      ProxyCase{"import_refused", R"({"refuse":{"file.import":"no codec"}})", "Cadra could not run"},
                      ProxyCase{"crash", R"({"proxy_crash":true})", "Cadra"},
                      ProxyCase{"too_slow", R"({"slow_ms":20000,"slow_commands":["media.createProxies"]})",
                                "Cadra did not answer"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProxyTool, AToolThatCannotStartIsNamed) {
  testkit::TempDir dir;
  const fs::path original = dir.path() / "a.mov";
  ASSERT_TRUE(write_file_atomic(original, "x"));
  // The path lies in a fresh temporary folder, so nothing can be there to start. No time limit is
  // given, as the start itself fails.
  auto made = make_proxy_headless((dir.path() / "no-such-tool").string(), original.string(), dir.path() / "p");
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().joined().starts_with("cannot start ")) << made.error().joined();
}

}  // namespace
