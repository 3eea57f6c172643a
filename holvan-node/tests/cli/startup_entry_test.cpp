/*
 * Checks how the start-at-login entry is written, replaced and removed, on the Windows registry
 * and as an XDG desktop file, and how the API token file is made, kept and judged. The registry
 * tests hand the entry a recording runner, so they compare argument lists and touch no registry.
 * The runner test starts real small programs, and the desktop-file and token tests read back real
 * files in temporary folders.
 */
#include "cli/startup_entry.hpp"

#include <gtest/gtest.h>

#include "api/api_token.hpp"
#include "atomic_file.hpp"
#include "temp_dir.hpp"

using namespace holvan;
namespace fs = std::filesystem;

namespace {

// Records each argument list and answers with a prepared outcome, so a test sees both what was
// asked and how the entry takes the reply.
class FakeRunner final : public CommandRunner {
 public:
  std::vector<std::vector<std::string>> calls;
  // Outcome by the argument after "reg": "add" / "delete".
  std::map<std::string, CommandOutcome> outcomes;
  bool cannot_start = false;
  Result<CommandOutcome> run(const std::vector<std::string>& argv) override {
    calls.push_back(argv);
    // The call is recorded before this return, so an attempt that could not start still counts in
    // `calls`.
    if (cannot_start) return fail("No such file or directory");
    auto it = outcomes.find(argv.size() > 1 ? argv[1] : "");
    // A subcommand with no prepared outcome gets a default one, which `enable` must take as
    // success in the first registry test.
    return it == outcomes.end() ? CommandOutcome{} : it->second;
  }
};

const StartupCommand kCommand{"C:\\Program Files\\Holvan\\holvand.exe", "C:\\Users\\ann\\AppData\\Local\\Holvan", 47100};

}  // namespace

TEST(StartupEntry, CommandLine) {
  EXPECT_EQ(startup_command_line(kCommand),
            "\"C:\\Program Files\\Holvan\\holvand.exe\" run --home \"C:\\Users\\ann\\AppData\\Local\\Holvan\" "
            "--api-port 47100 --standby");
}

TEST(StartupEntry, RegAddAfterRemovingTheOldValue) {
  FakeRunner runner;
  RegStartupEntry entry(runner);
  ASSERT_TRUE(entry.enable(kCommand));
  const std::string key = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  ASSERT_EQ(runner.calls.size(), 2u);
  // The delete names the old value and the add below a different one; without the delete, two
  // values would start the daemon at login. `/f` keeps reg from asking for confirmation.
  EXPECT_EQ(runner.calls[0], (std::vector<std::string>{"reg", "delete", key, "/v", "Holvan", "/f"}));
  EXPECT_EQ(runner.calls[1], (std::vector<std::string>{"reg", "add", key, "/v", "Vantiro collaboration", "/t", "REG_SZ",
                                                      "/d", startup_command_line(kCommand), "/f"}));
  // Cleared so that the count below covers `disable` alone.
  runner.calls.clear();
  entry.disable();
  ASSERT_EQ(runner.calls.size(), 2u);
  EXPECT_EQ(runner.calls[1], (std::vector<std::string>{"reg", "delete", key, "/v", "Vantiro collaboration", "/f"}));
}

TEST(StartupEntry, RegFailures) {
  FakeRunner runner;
  runner.outcomes["add"] = CommandOutcome{1, "  ERROR: Access is denied.\r\n"};
  // This outcome also meets the delete that `enable` runs first, yet the error checked below is
  // the add's, so the failed delete neither stops `enable` nor hides the later message.
  runner.outcomes["delete"] = CommandOutcome{1, "ERROR: not found"};
  RegStartupEntry entry(runner);
  auto added = entry.enable(kCommand);
  ASSERT_FALSE(added);
  // The spaces in front and the line end behind are trimmed from the program's output.
  EXPECT_EQ(added.error().message(), "ERROR: Access is denied.");
  entry.disable();  // a failing delete is no failure

  FakeRunner missing;
  missing.cannot_start = true;
  RegStartupEntry unstartable(missing);
  EXPECT_FALSE(unstartable.enable(kCommand));
}

TEST(StartupEntry, SystemRunnerReportsExitCodeAndErrorOutput) {
  SystemCommandRunner runner;
  auto ok = run_command(runner, {"true"});
  EXPECT_TRUE(ok);
  // With text on the error output, that text is the message, trimmed from " refused " to
  // "refused"; exit code 3 does not appear in it.
  auto failed = run_command(runner, {"sh", "-c", "echo ' refused ' >&2; exit 3"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "refused");
  // A program that prints nothing leaves only its name and exit code to report.
  auto silent = run_command(runner, {"false"});
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message(), "false exited with code 1");
  EXPECT_FALSE(run_command(runner, {"/no/such/program"}));
}

TEST(StartupEntry, XdgDesktopFile) {
  testkit::TempDir dir;
  // Nothing here creates the autostart folder, so `enable` has to.
  XdgStartupEntry entry(dir.path() / "autostart");
  StartupCommand command{"/opt/holvan/bin/holvand", "/home/ann/my \"data\" 100%$x\\y", 4711};
  ASSERT_TRUE(entry.enable(command));
  auto text = read_file(dir.path() / "autostart" / "holvand.desktop");
  ASSERT_TRUE(text);
  // Two escapes are stacked in Exec. Quoting puts a backslash before each quote, dollar and
  // backslash, then the desktop file's string rule doubles every backslash: `$x` becomes `\\$x`
  // and a single `\` becomes `\\\\`. A percent sign is doubled because a single one starts a field
  // code.
  EXPECT_EQ(*text,
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Vantiro collaboration\n"
            "Exec=\"/opt/holvan/bin/holvand\" run --home \"/home/ann/my \\\\\"data\\\\\" 100%%\\\\$x\\\\\\\\y\" "
            "--api-port 4711 --standby\n"
            "Terminal=false\n"
            "NoDisplay=true\n"
            "X-GNOME-Autostart-enabled=true\n");
  entry.disable();
  EXPECT_FALSE(fs::exists(dir.path() / "autostart" / "holvand.desktop"));
  // The file is already gone, and a second removal must still pass quietly.
  entry.disable();
}

TEST(ApiToken, CreatedOwnerOnlyAndKept) {
  testkit::TempDir dir;
  auto token = load_or_create_api_token(dir.path());
  ASSERT_TRUE(token);
  EXPECT_TRUE(is_api_token(*token));
  EXPECT_EQ(*read_file(dir.path() / "api.token"), *token);
  // The match is exact: any group or other bit, or an owner execute bit, fails it.
  EXPECT_EQ(fs::status(dir.path() / "api.token").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(*load_or_create_api_token(dir.path()), *token);

  // An editor's trailing newline or a no-break space still serves.
  ASSERT_TRUE(write_file_atomic(dir.path() / "api.token", " " + *token + "\xc2\xa0\r\n"));
  EXPECT_EQ(*load_or_create_api_token(dir.path()), *token);
}

TEST(ApiToken, AnythingButATokenIsReplaced) {
  // Length, case and alphabet each count: 48 characters in upper case, 48 of a letter beyond f and
  // 49 of a good letter are all turned down.
  for (std::string bad : {std::string(), std::string("short"), std::string(48, 'A'), std::string(48, 'g'),
                          std::string(49, 'a')}) {
    testkit::TempDir dir;
    ASSERT_TRUE(write_file_atomic(dir.path() / "api.token", bad));
    auto token = load_or_create_api_token(dir.path());
    ASSERT_TRUE(token);
    EXPECT_TRUE(is_api_token(*token));
    EXPECT_NE(*token, bad);
  }
}

// A client makes the file only where there is none, and never over one:
// what is there and is no token is named, with its path, and left alone.
TEST(ApiToken, AClientMakesAMissingTokenButReplacesNone) {
  testkit::TempDir dir;
  const fs::path file = dir.path() / "api.token";
  auto made = load_api_token_for_client(dir.path());
  ASSERT_TRUE(made) << made.error().joined();
  EXPECT_EQ(*load_or_create_api_token(dir.path()), *made) << "the daemon takes the client's token";
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename(), "api.token") << "nothing else is left behind";

  struct Case {
    std::string content;
    std::string what;
  } cases[] = {{"", " is empty"}, {"\r\n", " is empty"}, {std::string(48, 'A'), " does not hold an API token"}};
  // A lone line end counts as empty because blanks are trimmed before the content is judged.
  for (const Case& c : cases) {
    ASSERT_TRUE(write_file_atomic(file, c.content));
    auto token = load_api_token_for_client(dir.path());
    ASSERT_FALSE(token);
    EXPECT_TRUE(token.error().joined().starts_with(file.string() + c.what)) << token.error().joined();
    EXPECT_TRUE(token.error().joined().ends_with(": restart the daemon (holvand run): it makes a new token as it starts"))
        << token.error().joined();
    EXPECT_EQ(*read_file(file), c.content);
  }
  // One that cannot be read at all (here a folder in its place).
  fs::remove(file);
  // A folder fails to read even for root, whom permission bits would not stop.
  fs::create_directory(file);
  auto unreadable = load_api_token_for_client(dir.path());
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().joined().starts_with("cannot read " + file.string())) << unreadable.error().joined();
  EXPECT_NE(unreadable.error().joined().find("make it readable, or restart the daemon"), std::string::npos);
}

TEST(ApiToken, Matching) {
  const std::string token(48, 'a');
  EXPECT_TRUE(api_token_matches(token, token));
  // Unlike loading from the file, matching trims nothing.
  EXPECT_FALSE(api_token_matches(token, token + " "));
  EXPECT_FALSE(api_token_matches(token, std::string(48, 'A')));
  EXPECT_FALSE(api_token_matches(token, ""));
  // Two empty strings are equal but must not match, or a missing token would let in a caller who
  // sends none.
  EXPECT_FALSE(api_token_matches("", ""));
}
