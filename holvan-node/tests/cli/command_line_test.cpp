/*
 * Checks how the daemon's command line is read and acted on: flags, environment, home folder, API
 * port and command word, then whole commands run in-process. Most tests walk a table of inputs,
 * with env_of standing for the environment and args_of for argv, so the real environment is not
 * consulted for these settings. Tests of whole commands go through run_command_line, with output
 * collected in Captured and, for autostart, a RecordingEntry in place of the system's startup
 * entry. The last tests use real resources: a loopback socket served by a thread, and this
 * process's own open-file limit.
 */
#include "cli/command_line.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <map>
#include <thread>

#include "atomic_file.hpp"
#include "cli/api_client.hpp"
#include "cli/run_loop.hpp"
#include "temp_dir.hpp"

using namespace holvan;
namespace fs = std::filesystem;

namespace {

// The lookup holds its own copy of the map, so it outlives the caller's temporary. A name that is
// absent gives nullopt, while a name set to "" gives an empty string; several rules below depend
// on that difference.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Puts the program name at index 0, as in argv, so the command is at index 1: args_of({"run"})
// gives {"holvand", "run"}.
std::vector<std::string> args_of(std::initializer_list<std::string> rest) {
  std::vector<std::string> args{"holvand"};
  args.insert(args.end(), rest);
  return args;
}

}  // namespace

// The argument after the flag is its value whatever it looks like: "--standby" is taken as the
// home, and "" counts as a value. Only a flag that ends the list has none.
TEST(CommandLine, FlagValueTakesTheFirstOccurrenceOnly) {
  EXPECT_EQ(flag_value(args_of({"run", "--home", "a", "--home", "b"}), "--home"), "a");
  EXPECT_EQ(flag_value(args_of({"run", "--home"}), "--home"), std::nullopt);
  EXPECT_EQ(flag_value(args_of({"run", "--home", "--standby"}), "--home"), "--standby");
  // A first occurrence at the end hides a later... there is none after the last.
  EXPECT_EQ(flag_value(args_of({"run", "--home", "", "x"}), "--home"), "");
}

// A value that does not read, or 0, must not take the deadline away.
TEST(CommandLine, TokenWaitFromTheEnvironment) {
  // Taken from a default ApiLimits, so the table still holds if the standard wait changes.
  const uint64_t standard = ApiLimits{}.unproven_ms;
  struct Case {
    std::optional<std::string> value;
    // The expected wait. "+250" reads as 250 but " 250" does not. "9999999999999" would fit a
    // uint64_t and still gives the standard wait, so the accepted range ends below what the type
    // can hold.
    uint64_t ms;
  } cases[] = {
      {std::nullopt, standard}, {"250", 250}, {"+250", 250}, {"", standard},     {"0", standard},
      {"-1", standard},         {"2s", standard}, {" 250", standard}, {"9999999999999", standard},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars;
    // The unset case leaves the name out of the map, so the lookup gives nullopt rather than the
    // empty string of the "" case.
    if (c.value) vars["HOLVAN_API_TOKEN_WAIT_MS"] = *c.value;
    EXPECT_EQ(api_limits_from_env(env_of(vars)).unproven_ms, c.ms) << c.value.value_or("(unset)");
  }
}

// The order is --home, HOLVAN_HOME, LOCALAPPDATA, XDG_DATA_HOME, then HOME. An empty variable is
// passed over, and so is a relative XDG_DATA_HOME, but an empty --home is kept as given. A --home
// with no value after it falls through to the environment.
TEST(CommandLine, HomeFolderRules) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::optional<std::string> home;  // none: "LOCALAPPDATA is not set"
  } cases[] = {
      {args_of({"id", "--home", "/h"}), {{"HOLVAN_HOME", "/e"}}, "/h"},
      {args_of({"id", "--home", ""}), {{"HOLVAN_HOME", "/e"}}, ""},
      {args_of({"id", "--home"}), {{"HOLVAN_HOME", "/e"}}, "/e"},
      {args_of({"id"}), {{"HOLVAN_HOME", ""}, {"LOCALAPPDATA", "/l"}}, "/l/Holvan"},
      {args_of({"id"}), {{"LOCALAPPDATA", "/l"}, {"XDG_DATA_HOME", "/x"}}, "/l/Holvan"},
      {args_of({"id"}), {{"XDG_DATA_HOME", "/x"}, {"HOME", "/u"}}, "/x/Holvan"},
      {args_of({"id"}), {{"XDG_DATA_HOME", "relative"}, {"HOME", "/u"}}, "/u/.local/share/Holvan"},
      {args_of({"id"}), {{"HOME", "/u"}}, "/u/.local/share/Holvan"},
      {args_of({"id"}), {{"LOCALAPPDATA", ""}, {"HOME", ""}}, std::nullopt},
      {args_of({}), {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto home = settle_home(c.args, env_of(c.env));
    if (c.home) {
      ASSERT_TRUE(home) << home.error().message();
      EXPECT_EQ(home->string(), *c.home);
    } else {
      ASSERT_FALSE(home);
      EXPECT_EQ(home.error().long_form(), "LOCALAPPDATA is not set");
    }
  }
}

// Leading zeros and one plus sign are allowed, so "00065535" is 65535, the largest port, and 65536
// is one too many. The twenty nines exceed even 64 bits, so overflow has to be noticed while the
// digits are read, not after a wrap. A lone sign is a bad digit, not an empty string.
TEST(CommandLine, PortTexts) {
  struct Case {
    std::string text;
    std::optional<uint16_t> port;
    std::string cause;
  } cases[] = {
      {"47100", 47100, ""},
      {"+8080", 8080, ""},
      {"0", 0, ""},
      {"00065535", 65535, ""},
      {"", std::nullopt, "cannot parse integer from empty string"},
      {"-1", std::nullopt, "invalid digit found in string"},
      {"8080x", std::nullopt, "invalid digit found in string"},
      {" 8080", std::nullopt, "invalid digit found in string"},
      {"+", std::nullopt, "invalid digit found in string"},
      {"-", std::nullopt, "invalid digit found in string"},
      {"++1", std::nullopt, "invalid digit found in string"},
      {"65536", std::nullopt, "number too large to fit in target type"},
      {"99999999999999999999", std::nullopt, "number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    auto port = parse_api_port(c.text);
    if (c.port) {
      ASSERT_TRUE(port) << c.text;
      EXPECT_EQ(*port, *c.port);
    } else {
      ASSERT_FALSE(port) << c.text;
      // A single cause is printed without a number; ErrorLongFormWithSeveralCauses shows the
      // numbered form.
      EXPECT_EQ(port.error().long_form(), "API port\n\nCaused by:\n    " + c.cause) << c.text;
    }
  }
}

// The flag wins over HOLVAN_API_PORT, and 47100 is used when neither gives a value. An empty
// variable, or one holding the byte 0xff, which is not valid UTF-8, counts as not given. An empty
// flag value is different: it is parsed and fails, even though the variable holds a good port.
TEST(CommandLine, PortSources) {
  auto env = env_of({{"HOLVAN_API_PORT", "5000"}});
  EXPECT_EQ(*settle_api_port(args_of({"id", "--api-port", "6000"}), env), 6000);
  EXPECT_EQ(*settle_api_port(args_of({"id"}), env), 5000);
  EXPECT_EQ(*settle_api_port(args_of({"id", "--api-port"}), env), 5000);
  EXPECT_EQ(*settle_api_port(args_of({"id"}), env_of({{"HOLVAN_API_PORT", ""}})), 47100);
  EXPECT_EQ(*settle_api_port(args_of({"id"}), env_of({{"HOLVAN_API_PORT", "\xff"}})), 47100);
  EXPECT_EQ(*settle_api_port(args_of({"id"}), env_of({})), 47100);
  auto empty = settle_api_port(args_of({"id", "--api-port", ""}), env);
  ASSERT_FALSE(empty);
  // The last link of the chain is the innermost cause; the outer message only names the API port.
  EXPECT_EQ(empty.error().chain().back().message, "cannot parse integer from empty string");
}

// Only the first argument after the program name is tried as the command, and case matters: flags
// ahead of "run" are not skipped to find it.
TEST(CommandLine, CommandMustComeFirst) {
  EXPECT_EQ(*parse_command(args_of({"run", "--home", "h"})), CommandName::run);
  EXPECT_EQ(*parse_command(args_of({"watch"})), CommandName::watch);
  for (auto args : {args_of({}), args_of({"--home", "h", "run"}), args_of({"Run"}), args_of({"help"})}) {
    auto command = parse_command(args);
    ASSERT_FALSE(command);
    EXPECT_EQ(command.error().message(), kUsage);
  }
}

namespace {

// Collects what a command prints. The environment it hands out points back into this object,
// through the output callback and the key store address, so a Captured must stay in place and
// outlive every CommandEnv made from it. Output is appended, so a test clears it between runs to
// compare one command's text.
struct Captured {
  std::string out;
  CommandEnv env(const std::map<std::string, std::string>& vars) {
    CommandEnv e;
    e.env = env_of(vars);
    e.out = [this](std::string_view text) { out += text; };
    e.key_store = &store;
    return e;
  }
  NoKeyStore store;
};

}  // namespace

// Each call has more than one thing wrong or missing, and the error that comes back shows the
// order: home first, then port, then the command. With "nonsense" and port "x" the port is
// reported, not the usage.
TEST(CommandLine, UsageAfterHomeAndPortAreSettled) {
  Captured c;
  auto none = run_command_line(args_of({}), c.env({}));
  EXPECT_EQ(none.error().message(), "LOCALAPPDATA is not set");
  auto usage = run_command_line(args_of({}), c.env({{"HOLVAN_HOME", "/nowhere"}}));
  EXPECT_EQ(usage.error().message(), kUsage);
  auto port = run_command_line(args_of({"nonsense", "--api-port", "x"}), c.env({{"HOLVAN_HOME", "/nowhere"}}));
  EXPECT_EQ(port.error().message(), "API port");
}

TEST(CommandLine, IdCreatesTheKeyOnceAndPrintsTheSameId) {
  testkit::TempDir dir;
  const fs::path home = dir.path() / "home";
  Captured c;
  ASSERT_TRUE(run_command_line(args_of({"id", "--home", home.string()}), c.env({})));
  const std::string first = c.out;
  // 64 characters of id and the newline.
  ASSERT_EQ(first.size(), 65u);
  EXPECT_EQ(first.back(), '\n');
  EXPECT_TRUE(fs::is_directory(home / "projects"));
  auto key = read_file(home / "device.key");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
  // The mask keeps the nine permission bits, so the comparison fails if group or others get any
  // access at all.
  EXPECT_EQ(fs::status(home / "device.key").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  c.out.clear();
  // A second command on the same home must find the existing key: the same id is printed and the
  // key file's bytes are unchanged.
  ASSERT_TRUE(run_command_line(args_of({"init", "--home", home.string()}), c.env({})));
  EXPECT_EQ(c.out, first);
  EXPECT_EQ(*read_file(home / "device.key"), *key);
}

namespace {

// Keeps the last command passed to enable and counts the calls to disable, so a test can see what
// would have been registered without changing the machine's startup settings.
class RecordingEntry final : public StartupEntry {
 public:
  Result<> enable(const StartupCommand& command) override {
    enabled = command;
    return {};
  }
  void disable() override { ++disabled; }
  std::optional<StartupCommand> enabled;
  int disabled = 0;
};

}  // namespace

TEST(CommandLine, AutostartWords) {
  testkit::TempDir dir;
  Captured c;
  RecordingEntry entry;
  auto env = c.env({});
  env.startup = &entry;
  env.program = "/opt/holvan/holvand";
  for (auto word : {"", "ON", "yes"}) {
    auto args = args_of({"autostart", "--home", dir.path().string()});
    // The empty word stands for no word at all: nothing is inserted, and --home directly follows
    // "autostart". Other words go in at index 2, giving "holvand autostart ON --home ...".
    if (*word) args.insert(args.begin() + 2, word);
    auto r = run_command_line(args, env);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "holvand autostart on|off");
  }
  ASSERT_TRUE(run_command_line(args_of({"autostart", "on", "--home", dir.path().string(), "--api-port", "4711"}), env));
  // The output was not cleared after the refused words, so this exact match also shows that they
  // printed nothing.
  EXPECT_EQ(c.out, "{\"autostart\":true}\n");
  ASSERT_TRUE(entry.enabled);
  EXPECT_EQ(entry.enabled->program, "/opt/holvan/holvand");
  EXPECT_EQ(entry.enabled->home, dir.path());
  EXPECT_EQ(entry.enabled->port, 4711);
  c.out.clear();
  ASSERT_TRUE(run_command_line(args_of({"autostart", "off", "--home", dir.path().string()}), env));
  EXPECT_EQ(c.out, "{\"autostart\":false}\n");
  // Exactly one call over the whole test, so neither the refused words nor "on" reached disable.
  EXPECT_EQ(entry.disabled, 1);
}

// With --from as the last argument there is no value to take, and the error names just the flag.
TEST(CommandLine, ImportNeedsFrom) {
  Captured c;
  auto r = run_command_line(args_of({"import", "--home", "/nowhere", "--from"}), c.env({}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "--from");
}

TEST(CommandLine, ErrorLongFormWithSeveralCauses) {
  Error e = Error("innermost").context("middle").context("outer");
  EXPECT_EQ(e.long_form(), "outer\n\nCaused by:\n    0: middle\n    1: innermost");
}

// `call` on a connection that a stand-in for a crowded daemon ends before
// any answer: a reset is an error that says the API is busy, over the
// system's words; a plain close ends the call as the protocol says, with the
// same words on the side; an answer is printed as it came.
TEST(ApiClient, AConnectionEndedBeforeAnyAnswerSaysTheApiIsBusy) {
  enum class End { reset, close, answer };
  struct Case {
    End end;
    // Whether run_api_client returns an error. The next two fields are what its two callbacks
    // receive: the busy text and the printed answer.
    bool fails;
    std::string busy;
    std::string out;
  } cases[] = {
      {End::reset, true, "", ""},
      {End::close, false, std::string(kApiBusyText), ""},
      {End::answer, false, "", "{\"ok\":true,\"result\":1}\n"},
  };
  for (const Case& c : cases) {
    testkit::TempDir dir;
    asio::io_context io;
    // Port 0 lets the system pick a free one. The acceptor is already listening before the thread
    // starts, so the client can connect without waiting for accept.
    asio::ip::tcp::acceptor listener(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const uint16_t port = listener.local_endpoint().port();
    std::thread daemon([&] {
      asio::ip::tcp::socket s(io);
      listener.accept(s);
      char b[512];
      std::error_code ec;
      std::string got;
      // The whole request line is read before the connection ends. Closing a TCP socket with
      // unread input can send a reset, which would make the plain close look like the reset case.
      while (got.find('\n') == std::string::npos) {
        const size_t n = s.read_some(asio::buffer(b), ec);
        if (ec) return;
        got.append(b, n);
      }
      // Lingering for zero seconds makes the close below drop the connection with a reset instead
      // of an orderly end.
      if (c.end == End::reset) s.set_option(asio::socket_base::linger(true, 0), ec);
      if (c.end == End::close) s.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
      if (c.end == End::answer) asio::write(s, asio::buffer(std::string_view("{\"ok\":true,\"result\":1}\n")), ec);
      s.close(ec);
    });
    std::string out, busy;
    auto done = run_api_client(dir.path(), "call", args_of({"call", "--json", "{\"op\":\"hello\"}"}), port,
                               [&](std::string_view line) { out += line; },
                               [&](std::string_view text) { busy += text; });
    // Joined before any check, because the thread uses this round's locals by reference and
    // destroying a joinable std::thread ends the program.
    daemon.join();
    EXPECT_EQ(!done, c.fails);
    if (!done) {
      EXPECT_EQ(done.error().message(), kApiBusyText);
      EXPECT_NE(done.error().long_form().find("Connection reset by peer"), std::string::npos)
          << done.error().long_form();
    }
    EXPECT_EQ(busy, c.busy);
    EXPECT_EQ(out, c.out);
  }
}

// The run raises its soft limit on open files to the hard one.
TEST(OpenFileLimit, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // The test sets the soft limit to 64, which must not exceed the hard limit, and it needs a
  // finite hard limit to compare with.
  if (before.rlim_max == RLIM_INFINITY || before.rlim_max < 64) GTEST_SKIP() << "no usable hard limit here";
  // Only the soft limit is changed. The hard one stays as it was, since an unprivileged process
  // that lowers it cannot raise it again.
  rlimit lowered = before;
  lowered.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  // Nothing is returned when the raise succeeds.
  EXPECT_EQ(raise_open_file_limit(), std::nullopt);
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &before);
}
