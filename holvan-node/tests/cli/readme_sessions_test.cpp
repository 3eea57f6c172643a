// The README's sessions, run as written: each command of a marked block goes
// to one bash, as a newcomer would type it, against the real daemons, the
// stand-ins and the stand-in catalog, in a temporary home and with free ports
// in place of the README's; each answer must have the shape the README shows.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "cli/readme_sessions.hpp"
#include "cli/shell_session.hpp"
#include "program_child.hpp"
#include "temp_dir.hpp"

using namespace holvan;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Each row of the table is one expected line and one printed line for line(). The checks after the
// table use a matcher that keeps what it has seen, so their order matters.
TEST(ReadmeMatcher, ShapesPlaceholdersAndBindings) {
  // Both ids hold digits and letters and differ in their first 8 characters, 596c2adb and
  // 0b0de3ae, which is what tells them apart once one is bound.
  const std::string id = "596c2adb18adac8141f1f54be221fd6fb4157a810d890ece75070d671f7281e7";
  const std::string other = "0b0de3ae97acd1aa38957829c3eaaab1aa56d765b106fc8fc0ddef1df10ebd7f";
  struct Case {
    const char* what;
    std::string expected, actual;
    bool matches;
  } cases[] = {
      {"same keys, literal values", R"({"ok":true,"result":{"mode":"live"}})", R"({"ok":true,"result":{"mode":"live"}})",
       true},
      {"a literal value differs", R"({"ok":true,"result":{"mode":"live"}})", R"({"ok":true,"result":{"mode":"approve"}})",
       false},
      {"a key more", R"({"ok":true})", R"({"ok":true,"x":1})", false},
      {"a key less", R"({"ok":true,"x":1})", R"({"ok":true})", false},
      {"… for any value", R"({"ms":…,"v":…})", R"({"ms":17,"v":{"a":[1]}})", true},
      {"… inside a text", R"({"link":"…/link?code=…"})", R"({"link":"http://h/link?code=AB"})", true},
      {"… inside a text, wrong literal", R"({"link":"…/link?code=…"})", R"({"link":"http://h/other"})", false},
      {"an id shortened", R"({"project":"abcdef12…"})", R"({"project":")" + id + R"("})", true},
      {"an id where a number stands", R"({"project":"abcdef12…"})", R"({"project":12})", false},
      {"a short id of its own length", R"({"version":"12abcdef"})", R"({"version":"64d3450f"})", true},
      {"a short id of another length", R"({"version":"12abcdef"})", R"({"version":"64d3450f1"})", false},
      {"keys that are ids", R"({"online":{"abcdef12…":"Ann"}})", R"({"online":{")" + other + R"(":"Ann"}})", true},
      {"arrays by position", R"([1,"x"])", R"(["x",1])", false},
      {"plain text lines", "[holvand] Bo online as abcdef12, 0 project(s)",
       "[holvand] Bo online as 0b0de3ae, 0 project(s)", true},
      {"plain text, other words", "[holvand] Bo online as abcdef12", "[holvand] Bo offline as 0b0de3ae", false},
      {"a number is not a text", R"({"n":1})", R"({"n":"1"})", false},
      {"a sign-in code", R"({"code":"ABCD-EFGH"})", R"({"code":"KXRB-MPDW"})", true},
  };
  for (const auto& c : cases) {
    // A new matcher for each row: several rows use abcdef12 for different values, and a binding
    // left from one row would fail the next.
    readme::Matcher m;
    EXPECT_EQ(m.line(c.expected, c.actual), c.matches) << c.what;
  }

  // What an answer showed is bound, must stay the same and goes into commands.
  readme::Matcher m;
  // This binds abcdef12 to the whole 64-digit id, as the "…" after it lets the run be longer than
  // 8, and ABCD-EFGH to KXRB-MPDW.
  ASSERT_TRUE(m.lines({R"({"project":"abcdef12…","code":"ABCD-EFGH"})"},
                      {R"({"project":")" + id + R"(","code":"KXRB-MPDW"})"}));
  // With abcdef12 bound, the pattern starts with 596c2adb in place of any 8 hex digits, so an id
  // that starts with 0b0de3ae no longer fits.
  EXPECT_FALSE(m.line(R"({"head":"abcdef12…"})", R"({"head":")" + other + R"("})")) << "another id in its place";
  EXPECT_TRUE(m.line(R"({"head":"abcdef12…"})", R"({"head":")" + id + R"("})"));
  std::string error;
  // A bound id is cut to the length the command uses: 8 digits give 596c2adb, and the 10 of
  // abcdef1234 give 596c2adb18, since both are looked up by their first 8. A code goes in whole.
  EXPECT_EQ(m.command("x projects/abcdef12/app.json ABCD-EFGH abcdef1234", error),
            "x projects/596c2adb/app.json KXRB-MPDW 596c2adb18");
  EXPECT_EQ(error, "");
  EXPECT_EQ(m.command("join 9999ffff0000", error), "");
  EXPECT_NE(error, "") << "an id no answer showed";
  // Lines that do not match bind nothing.
  readme::Matcher n;
  // The first line fits and binds its id in a trial copy; "x" against "y" then fails the whole,
  // and the copy is dropped with its binding.
  EXPECT_FALSE(n.lines({R"({"a":"abcdef12…"})", "x"}, {R"({"a":")" + id + R"("})", "y"}));
  // command() sets the error but does not clear it, so the text left by the check above must go
  // first.
  error.clear();
  n.command("abcdef12", error);
  EXPECT_NE(error, "");
}

TEST(ReadmeMatcher, FindsTheMarkedBlocks) {
  const std::string text =
      "# Title\n"
      "<!-- tested: one -->\n"
      "```console\n"
      "$ echo a \\\n"
      "    b\n"
      "a b\n"
      "$ true\n"
      "```\n"
      "```console\n"
      "$ not marked\n"
      "```\n"
      "<!-- tested: two -->\n"
      "```console\n"
      "$ two\n"
      "```\n"
      "<!-- tested: one -->\n"
      "```\n"
      "$ again\n"
      "x\n"
      "y\n"
      "```\n";
  auto one = readme::session_commands(text, "one");
  // Two blocks carry this mark, with two commands and one; the block without a mark between them
  // adds nothing.
  ASSERT_EQ(one.size(), 3u);
  // The backslash and the line break stay in the text, so that bash itself joins the two lines.
  EXPECT_EQ(one[0].text, "echo a \\\n    b");
  EXPECT_EQ(one[0].line, 4u);
  EXPECT_EQ(one[0].expected, std::vector<std::string>{"a b"});
  EXPECT_TRUE(one[1].expected.empty());
  EXPECT_EQ(one[2].expected, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(readme::session_commands(text, "two").size(), 1u);
  EXPECT_TRUE(readme::session_commands(text, "three").empty());
}

// Commands that only look: a person runs them again a moment later when the
// answer is not there yet; so does the test, for a while.
bool only_looks(const std::string& command) {
  // Only commands that change nothing belong in these two sets: step() may run them many times,
  // and a repeated edit would change what later answers show.
  static const std::set<std::string> tools{"cat", "grep", "tail", "head", "ls"};
  static const std::set<std::string> ops{"hello", "status", "get", "items", "shared-projects", "people", "pending",
                                         "photo", "photos", "ping", "log"};
  if (tools.contains(command.substr(0, command.find(' ')))) return true;
  // The raw string needs its own delimiter, as the pattern holds a parenthesis followed by a
  // quote, which would end a plain one. The first "op" in the command decides: "status" may be
  // repeated, "sign-in" may not.
  static const std::regex op(R"re("op":"([a-z-]+)")re");
  std::smatch m;
  return std::regex_search(command, m, op) && ops.contains(m[1].str());
}

std::string show(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += "    " + l + "\n";
  return out.empty() ? "    (nothing)\n" : out;
}

// The ports and the matcher's bindings live as long as the fixture, so an id shown in one session
// can be typed in a later one.
class ReadmeSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    auto text = read_file(fs::path(HOLVAN_SOURCE_DIR) / "README.md");
    ASSERT_TRUE(text) << text.error().joined();
    readme_ = *text;
    home_ = dir_.path() / "home";
    work_ = dir_.path() / "work";
    fs::create_directories(home_);
    fs::create_directories(work_);
    // The README's paths are the repository's: its build folder and tools.
    fs::create_directory_symlink(HOLVAN_BUILD_DIR, work_ / "build");
    fs::create_directory_symlink(fs::path(HOLVAN_SOURCE_DIR) / "tools", work_ / "tools");
  }

  // The README's port (47000-47999) as a free one of this run.
  std::string port(const std::string& readme_port) {
    auto [it, added] = ports_.try_emplace(readme_port, "");
    if (added) it->second = std::to_string(testchild::free_port());
    return it->second;
  }
  std::string with_ports(const std::string& text) {
    static const std::regex readme_port(R"(\b47\d\d\d\b)");
    std::string out;
    auto last = text.cbegin();
    for (std::sregex_iterator i(text.begin(), text.end(), readme_port), end; i != end; ++i) {
      out.append(last, text.cbegin() + i->position());
      out += port(i->str());
      last = text.cbegin() + i->position() + i->length();
    }
    out.append(last, text.cend());
    return out;
  }

  std::string logs() const {
    std::string out;
    // A log that cannot be read shows as an empty section, so that a failure report is still
    // printed in full.
    for (const char* name : {"holvan-ann.log", "holvan-bo.log", "ann-events", "bo-events"})
      out += std::string("--- ~/") + name + ":\n" + read_file(home_ / name).value_or("") + "\n";
    return out + "--- the shell's standard error:\n" + read_file(dir_.path() / "shell.err").value_or("");
  }

  // Runs one command of the README and checks what it printed.
  void step(testshell::Shell& shell, const readme::Command& c) {
    std::string error;
    // Made once, before the tries: a try that fails binds nothing, so the command would come out
    // the same each time.
    const std::string command = matcher_.command(with_ports(c.text), error);
    ASSERT_EQ(error, "") << "README line " << c.line << ": " << c.text;
    std::vector<std::string> expected;
    // The answers name ports too, as in "app port 47100", so they get the same replacements as the
    // command.
    for (const auto& line : c.expected) expected.push_back(with_ports(line));
    const bool background = command.ends_with("&");
    const auto until = std::chrono::steady_clock::now() + 90s;
    for (;;) {
      testshell::Ran ran = shell.run(command, 60s, background ? expected.size() : 0);
      // A negative status fails the try before the matcher sees its lines, so nothing from it is
      // bound.
      bool ok = ran.status >= 0 && matcher_.lines(expected, ran.lines);
      // With no lines shown, the exit status is the only sign of success and must be 0. Where the
      // README shows lines, they decide and the status is not checked.
      if (ok && expected.empty() && ran.status != 0) ok = false;
      if (ok) return;
      // A command that does more than look gets one try. For the others the time is checked only
      // after a failed try, so the last one may end later than the 90 s.
      if (!only_looks(command) || std::chrono::steady_clock::now() > until) {
        FAIL() << "README line " << c.line << ": $ " << command << "\nexit status " << ran.status
               << "\nthe README shows:\n"
               << show(expected) << "it printed:\n"
               << show(ran.lines) << logs();
      }
      std::this_thread::sleep_for(250ms);
    }
  }

  void run_session(testshell::Shell& shell, const std::string& name) {
    auto commands = readme::session_commands(readme_, name);
    // Without this, a mark renamed or removed in the README would leave a session with no commands
    // that passes.
    ASSERT_FALSE(commands.empty()) << "README.md has no block marked <!-- tested: " << name << " -->";
    const auto start = std::chrono::steady_clock::now();
    for (const auto& c : commands) {
      step(shell, c);
      // A fatal failure in step() returns only from step(), so it must be asked for here to keep
      // later commands from running on a broken state.
      if (HasFatalFailure()) return;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::printf("[ readme   ] the session \"%s\" took %.1f s\n", name.c_str(), ms.count() / 1000.0);
  }

  testkit::TempDir dir_;
  fs::path home_, work_;
  std::string readme_;
  std::map<std::string, std::string> ports_;
  readme::Matcher matcher_;
};

TEST_F(ReadmeSessions, RunAsWritten) {
  // The stand-ins, started by the one command the README names, with their
  // state in this test's folder.
  auto start_standins = [&](int run) {
    // The number goes only into the names of the output files, which keeps the first run's output
    // apart; ports and state file are the same for each run.
    const std::string n = std::to_string(run);
    return std::make_unique<testchild::Child>(
        STANDINS_PATH,
        std::vector<std::string>{"--service-port", port("47900"), "--relay-port", port("47901"), "--build",
                                 HOLVAN_BUILD_DIR, "--state", (dir_.path() / "standins" / "service.json").string()},
        dir_.path() / ("standins" + n + ".out"), dir_.path() / ("standins" + n + ".err"));
  };
  std::unique_ptr<testchild::Child> standins = start_standins(1);
  // Ctrl-C, as a person stops them: a killed script would leave both running.
  struct Stop {
    std::unique_ptr<testchild::Child>& c;
    ~Stop() {
      if (!c) return;
      c->interrupt();
      c->wait_exit(20s);
    }
  } stop{standins};
  // The exports are read from this output just below, so it must have got as far as this name
  // first.
  ASSERT_TRUE(standins->wait_out("HOLVAN_CADRA_CLI", 30s)) << standins->out() << standins->err();
  std::vector<std::string> env{"HOME=" + home_.string(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8",
                               "DBUS_SESSION_BUS_ADDRESS=",
                               // The first session's daemon answers on the README's 47100.
                               "HOLVAN_API_PORT=" + port("47100")};
  {
    std::istringstream out(standins->out());
    static const std::regex exported(R"(export ([A-Z_]+=\S+))");
    std::smatch m;
    for (std::string line; std::getline(out, line);)
      if (std::regex_match(line, m, exported)) env.push_back(m[1].str());
  }
  // Five entries are set above and five must come from the exports, so a missing or reshaped
  // export stops the test here.
  ASSERT_EQ(env.size(), 10u) << standins->out();

  testshell::Shell shell(work_, env, dir_.path() / "shell.err");
  ASSERT_TRUE(shell.started());
  // The first session: Ann's daemon, signed in at the stand-in.
  for (const auto& c : std::vector<readme::Command>{
           {0, "build/holvan-node/holvand run 2> ~/holvan-ann.log &", {}},
           {0, "grep 'not signed in' ~/holvan-ann.log", {"[holvand] not signed in yet; answering apps on the local port only"}},
           {0, "build/holvan-node/holvand call --json '{\"op\":\"sign-in\"}'",
            {R"({"ok":true,"result":{"code":"ANNA-CODE","link":"…","until_ms":…}})"}},
           {0,
            "curl -sS -XPOST http://127.0.0.1:47900/_control/approve -d "
            "'{\"user_code\":\"ANNA-CODE\",\"account\":\"ann\",\"name\":\"Ann\"}'",
            {R"({"ok":true})"}},
           {0, "grep 'online as' ~/holvan-ann.log", {"[holvand] Ann online as …, 0 project(s), app port 47100"}},
       }) {
    // The sign-in answer binds ANNA-CODE to the real code, which the approve command after it then
    // sends. The greps are repeated until the daemon in the background has written its line.
    step(shell, c);
    ASSERT_FALSE(HasFatalFailure());
  }
  // The sessions share one shell and run in this order; the first that fails ends the test, as
  // later ones may build on what it left.
  for (const char* name : {"two-teammates", "sharing", "catalog", "cadra", "imara"}) {
    run_session(shell, name);
    ASSERT_FALSE(HasFatalFailure()) << name;
  }

  // Ctrl-C on the stand-ins and the same command again: the daemons go on.
  standins->interrupt();
  // The exit must be waited for: the second run takes the same two ports and the same state file.
  ASSERT_EQ(standins->wait_exit(20s), 0) << standins->err();
  standins = start_standins(2);
  ASSERT_TRUE(standins->wait_out("HOLVAN_CADRA_CLI", 30s)) << standins->out() << standins->err();
  // Runs in the same shell with the bindings made so far, so ids shown before the restart must
  // still be the same after it.
  run_session(shell, "restart");
}

}  // namespace
