/*
 * Plays scripted peers against the channel to two apps, Sorel and Cadra, and checks the request
 * lines it writes, the answers it returns and the failures it reports. A channel comes in two
 * forms: MCP, spoken to a started tool process after a handshake that uses up id 1, and control,
 * spoken to a loopback port with no handshake. A script runs in order, "read" taking a request
 * line and "send" giving an answer line, so its steps must match the order in which the channel
 * writes and reads. Failure tests often make a second call on the same channel, which tells a
 * channel still in step from a closed one.
 */
#include "transports/app_channel.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "loopback_server.hpp"
#include "tool_script.hpp"

using namespace holvan;
using holvan::testpeer::ScriptedPort;
using holvan::testpeer::ToolScript;

namespace {

using namespace std::chrono_literals;

// Polls until the condition holds or 20 seconds have passed on the steady clock, which changes of
// the wall clock do not move. The condition is asked once more after the deadline, so one that
// came true during the last sleep still counts.
template <typename F>
bool eventually(F f) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return f();
}

// Dereferences the parse result unchecked, so the text must be valid JSON; the callers pass
// literals or expected values written by the test itself.
Json json(std::string_view text) { return *parse_json(text); }

// A name other than "Cadra" gives Sorel's traits, so a misspelt name in a table would quietly test
// Sorel.
const AppTraits& traits_of(std::string_view app) { return app == "Cadra" ? kCadraApp : kSorelApp; }

// Signal 0 delivers nothing and just asks whether the pid exists. A process that has ended but was
// not waited for still has its pid, so ESRCH means that it has been waited for, not merely that it
// ended.
bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Reads the state letter that follows the command name in the stat line. The name stands in
// parentheses and may itself hold a closing one, so the last is searched for: in "42 (a) b) Z" it
// is at index 8 and the state at index 10. A stat file that cannot be opened leaves the text empty
// and gives false.
bool is_zombie(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// The handshake as the tool plays it.
std::vector<std::string> with_handshake(std::vector<std::string> rest) {
  // The first read takes initialize, which is answered under id 1; the second takes the
  // initialized notification, which has no id and gets no answer. The steps in `rest` therefore
  // begin at the first tool call, whose id is 2.
  std::vector<std::string> steps{"read", R"(send {"id":1,"jsonrpc":"2.0","result":{"protocolVersion":"2025-06-18"}})",
                                 "read"};
  steps.insert(steps.end(), rest.begin(), rest.end());
  return steps;
}

// Starts Cadra without a project. The limits are already in force during the handshake, so a very
// short timeout given here would also time the start of the tool.
Result<AppChannel> start(std::string_view app, ReadLimits limits = {}) {
  if (app == "Cadra") return cadra_start_mcp(LINE_PEER_PATH, std::nullopt, limits);
  return sorel_start_mcp(LINE_PEER_PATH, limits);
}

}  // namespace

// The handshake leaves the counter at 1, so the two calls go out as 2 and 3 and the scripted
// answers must carry those ids. The expected lines also pin the written form: object keys in
// alphabetical order, and an empty Json as params written as null.
TEST(AppChannelMcp, HandshakeAndRequestLinesCountFromOne) {
  struct Case {
    std::string app;
    std::optional<std::string> project;
    std::string args;
  };
  // Without a project both apps are started with --demo; a project path given to Cadra takes the
  // place of that flag.
  for (const Case& c : std::vector<Case>{{"Sorel", std::nullopt, "args mcp --demo"},
                                         {"Cadra", std::nullopt, "args mcp --demo"},
                                         {"Cadra", "/work/a b.cdp", "args mcp --project /work/a b.cdp"}}) {
    SCOPED_TRACE(c.app + " " + c.args);
    ToolScript tool(with_handshake({"read", R"(send {"id":2,"result":{"content":[{"text":"7"}]}})", "read",
                                    R"(send {"id":3,"result":{"content":[{"text":"8"}]}})", "hang"}));
    auto channel = c.app == "Cadra" ? cadra_start_mcp(LINE_PEER_PATH, c.project) : sorel_start_mcp(LINE_PEER_PATH);
    ASSERT_TRUE(channel) << channel.error().joined();
    EXPECT_EQ(channel->counter(), 1u);
    // The answer holds the text "7", which is parsed as JSON in its turn and so comes back as a
    // number, not as a string.
    EXPECT_EQ(*app_call(*channel, "photo.inspect", json(R"({"id":7})")), Json(7));
    EXPECT_EQ(*app_call(*channel, "photo.list", Json()), Json(8));
    channel->drop();
    EXPECT_EQ(tool.log().at(1), c.args);
    EXPECT_EQ(tool.read_lines(),
              (std::vector<std::string>{
                  R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"holvan","version":"0"},"protocolVersion":"2025-06-18"}})",
                  R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                  R"({"id":2,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"id":"photo.inspect","params":{"id":7}},"name":"command_run"}})",
                  R"({"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"id":"photo.list","params":null},"name":"command_run"}})",
              }));
  }
}

// The call under test has id 2, as the handshake took 1. An answer counts when its id is the
// integer 2: lines with id 1, 2.0 or "2", or with no id, are skipped and reading goes on. In the
// chosen answer an error member beats a result, and isError makes a failure just when it is the
// boolean true.
TEST(AppChannelMcp, AnswersOfBothApps) {
  struct Case {
    std::string name;
    std::string app;
    std::vector<std::string> lines;  // what the tool sends after reading the request
    // The expected value as JSON text; nullopt means that the call must fail with `error`, and
    // then `io` tells whether the failure is of the io kind.
    std::optional<std::string> result;
    std::string error = {};
    bool io = false;
  };
  // One member of a result object without the braces around it, so that a case can put
  // structuredContent in front of it. The text is itself a JSON document within a string, and its
  // value is {"a":7}.
  const std::string text_7 = R"("content":[{"type":"text","text":"{\"a\":7}"}])";
  std::vector<Case> cases{
      {"noise, foreign and look-alike ids are passed over", "Sorel",
       {"send not json at all", R"(send {"jsonrpc":"2.0","method":"notifications/message"})",
        R"(send {"id":1,"result":{"content":[{"text":"1"}]}})", R"(send {"id":2.0,"result":{"content":[{"text":"2"}]}})",
        R"(send {"id":"2","result":{"content":[{"text":"3"}]}})",
        R"(send {"id":2,"result":{)" + text_7 + "}}"},
       R"({"a":7})"},
      {"error wins over result", "Sorel", {R"(send {"id":2,"error":{"code":-32000,"message":"no"},"result":{}})"},
       std::nullopt, R"(Sorel refused tools/call: {"code":-32000,"message":"no"})"},
      {"error wins over result", "Cadra", {R"(send {"id":2,"error":"busy","result":{}})"}, std::nullopt,
       R"(Cadra refused tools/call: "busy")"},
      {"no result and no error", "Sorel", {R"(send {"id":2})"}, "null"},
      {"no content", "Cadra", {R"(send {"id":2,"result":{}})"}, "null"},
      {"a text that is not JSON", "Sorel", {R"(send {"id":2,"result":{"content":[{"text":"plain words"}]}})"},
       R"("plain words")"},
      {"a text that is not a text", "Sorel", {R"(send {"id":2,"result":{"content":[{"text":5}]}})"}, "null"},
      {"isError", "Sorel", {R"(send {"id":2,"result":{"isError":true,"content":[{"text":"boom"}]}})"}, std::nullopt,
       "Sorel could not run photo.inspect: boom"},
      {"isError without a text", "Cadra", {R"(send {"id":2,"result":{"isError":true}})"}, std::nullopt,
       "Cadra could not run photo.inspect: null"},
      {"isError that is not true", "Sorel", {R"(send {"id":2,"result":{"isError":"true","content":[{"text":"1"}]}})"},
       "1"},
      {"structured content wins for Cadra", "Cadra", {R"(send {"id":2,"result":{"structuredContent":[1],)" + text_7 + "}}"},
       "[1]"},
      {"structured content is not read for Sorel", "Sorel",
       {R"(send {"id":2,"result":{"structuredContent":[1],)" + text_7 + "}}"}, R"({"a":7})"},
      {"the tool ends its output", "Sorel", {"close"}, std::nullopt, "Sorel's engine stopped", true},
      {"the tool ends its output", "Cadra", {"exit 0"}, std::nullopt, "Cadra's engine stopped", true},
      {"a line that is not UTF-8", "Sorel", {"send {\"id\":2,\"result\":\"\xff\"}"}, std::nullopt,
       "stream did not contain valid UTF-8", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.app + ": " + c.name);
    // The leading read takes the tool call before any scripted line is sent. The closing hang
    // keeps the tool from ending by itself, so the end of its output is seen where a case asks for
    // it with close or exit.
    std::vector<std::string> steps{"read"};
    steps.insert(steps.end(), c.lines.begin(), c.lines.end());
    steps.push_back("hang");
    ToolScript tool(with_handshake(steps));
    auto channel = start(c.app);
    ASSERT_TRUE(channel) << channel.error().joined();
    auto answer = app_call(*channel, "photo.inspect", json(R"({"id":7})"));
    if (c.result) {
      ASSERT_TRUE(answer) << answer.error().joined();
      // Both sides are compared as parsed values, so spacing in the expected text does not matter.
      EXPECT_EQ(*answer, json(*c.result));
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().joined(), c.error);
      EXPECT_EQ(answer.error().is(ErrorKind::io), c.io);
    }
  }
}

// Dropping must both end a running tool and collect one that has ended, or a zombie would stay
// behind for as long as the calling process lives.
TEST(AppChannelMcp, DropEndsTheToolAndWaitsForIt) {
  // A tool that keeps running, and one that has ended already (not yet waited for).
  for (bool ended_first : {false, true}) {
    SCOPED_TRACE(ended_first ? "ended" : "running");
    ToolScript tool(with_handshake({ended_first ? "exit 0" : "hang"}));
    auto channel = sorel_start_mcp(LINE_PEER_PATH);
    ASSERT_TRUE(channel) << channel.error().joined();
    // Kept aside because tool_pid() gives -1 after the drop. It must be positive before it goes to
    // kill, where 0 and negative numbers name groups of processes rather than one.
    pid_t pid = channel->tool_pid();
    ASSERT_GT(pid, 0);
    if (ended_first) {
      // Waits until the tool has really exited, so that this round drops an ended process and not
      // one that is still on its way out.
      ASSERT_TRUE(eventually([&] { return is_zombie(pid); }));
    }
    // Holds in both rounds, since a zombie still answers signal 0; it shows that nothing had
    // waited for the tool before the drop.
    EXPECT_FALSE(reaped(pid));
    child_guard_drop(*channel);
    // Asked once, without polling: the wait for the tool must be over when the drop returns.
    EXPECT_TRUE(reaped(pid));
    EXPECT_EQ(channel->tool_pid(), -1);
    // A call on a dropped channel has to come back as an io error.
    auto after = app_call(*channel, "photo.inspect", Json());
    ASSERT_FALSE(after);
    EXPECT_TRUE(after.error().is(ErrorKind::io));
  }
}

// When the handshake fails the caller gets no channel and so has nothing to drop; the start itself
// must end the tool and wait for it. In the first case the tool hangs after its refusal and would
// otherwise go on running. The pid is taken from the script, as there is no channel to ask.
TEST(AppChannelMcp, FailedHandshakeEndsTheTool) {
  struct Case {
    std::vector<std::string> steps;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {{"read", R"(send {"id":1,"error":{"code":1}})", "hang"}, R"(Sorel refused initialize: {"code":1})"},
           {{"read", "close"}, "Sorel's engine stopped"},
       }) {
    ToolScript tool(c.steps);
    auto channel = sorel_start_mcp(LINE_PEER_PATH);
    ASSERT_FALSE(channel);
    EXPECT_EQ(channel.error().joined(), c.error);
    pid_t pid = tool.pid();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(reaped(pid));
  }
}

TEST(AppChannelMcp, ToolThatCannotStart) {
  auto missing = sorel_start_mcp("/nonexistent/sorel");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "cannot start /nonexistent/sorel");
  // The chain holds the message shown first and, below it, the cause that made the start fail.
  EXPECT_EQ(missing.error().chain().size(), 2u);
  EXPECT_TRUE(missing.error().is(ErrorKind::io));

  auto relative = cadra_start_mcp("bin/cadra", std::nullopt);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message(), "cannot start bin/cadra");
}

// With no handshake the counter starts at 0 and the first request has id 1. The scripted answers
// carry no id at all: on this form an answer belongs to the request just sent because of its place
// in the stream. An answer that is ok but has no result gives null.
TEST(AppChannelControl, RequestLinesCountFromOne) {
  ScriptedPort port({"read", R"(send {"ok":true,"result":{"n":1}})", "read", R"(send {"ok":true})", "hang"});
  auto channel = connect_control_port(kSorelApp, port.port());
  ASSERT_TRUE(channel) << channel.error().joined();
  EXPECT_EQ(channel->counter(), 0u);
  EXPECT_EQ(*sorel_call(*channel, "photo.inspect", json(R"({"id":7})")), json(R"({"n":1})"));
  EXPECT_EQ(*sorel_call(*channel, "library.import", json(R"({"paths":[],"mode":"add"})")), Json());
  channel->drop();
  // Waits for both recorded lines first, so that the comparison below is not made against a list
  // still being filled.
  ASSERT_TRUE(eventually([&] { return port.lines().size() == 2; }));
  EXPECT_EQ(port.lines(),
            (std::vector<std::string>{
                R"({"id":1,"method":"engine.execute","params":{"command":"photo.inspect","params":{"id":7}}})",
                R"({"id":2,"method":"engine.execute","params":{"command":"library.import","params":{"mode":"add","paths":[]}}})",
            }));
}

// Unlike on the MCP form, the next line is taken as the answer whatever it holds: a foreign id is
// accepted, and a line that is not JSON fails the call instead of being skipped. Success needs ok
// to be the boolean true; otherwise the error is shown if it is a string, and "?" if it is missing
// or of another type. The apps differ in wording: Sorel's failures name the command, Cadra's name
// engine.execute, and a closed connection reaches Sorel's caller as the JSON reader's complaint
// about an empty text, though still of the io kind.
TEST(AppChannelControl, AnswersOfBothApps) {
  struct Case {
    std::string name;
    std::string app;
    std::vector<std::string> lines;
    std::optional<std::string> result;
    std::string error = {};
    bool io = false;
  };
  std::vector<Case> cases{
      {"ok with a result", "Sorel", {R"(send {"ok":true,"result":[1,2]})"}, "[1,2]"},
      {"ok without a result", "Cadra", {R"(send {"ok":true})"}, "null"},
      {"the id is not looked at", "Sorel", {R"(send {"id":99,"ok":true,"result":3})"}, "3"},
      {"ok as a text", "Sorel", {R"(send {"ok":"true","result":1})"}, std::nullopt, "Sorel could not run photo.inspect: ?"},
      {"ok as a text", "Cadra", {R"(send {"ok":"true","result":1})"}, std::nullopt, "Cadra could not run engine.execute: ?"},
      {"failure with a text", "Sorel", {R"(send {"ok":false,"error":"no such photo"})"}, std::nullopt,
       "Sorel could not run photo.inspect: no such photo"},
      {"failure whose error is no text", "Cadra", {R"(send {"ok":false,"error":{"why":1}})"}, std::nullopt,
       "Cadra could not run engine.execute: ?"},
      {"closed connection", "Cadra", {"close"}, std::nullopt, "Cadra closed the control connection", true},
      {"closed connection", "Sorel", {"close"}, std::nullopt, "EOF while parsing a value at line 1 column 0", true},
      {"a line that is not JSON", "Sorel", {"send nonsense"}, std::nullopt, "expected ident at line 1 column 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.app + ": " + c.name);
    std::vector<std::string> steps{"read"};
    steps.insert(steps.end(), c.lines.begin(), c.lines.end());
    steps.push_back("hang");
    ScriptedPort port(steps);
    auto channel = connect_control_port(traits_of(c.app), port.port());
    ASSERT_TRUE(channel) << channel.error().joined();
    auto answer = app_call(*channel, "photo.inspect", json(R"({"id":7})"));
    if (c.result) {
      ASSERT_TRUE(answer) << answer.error().joined();
      EXPECT_EQ(*answer, json(*c.result));
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().joined(), c.error);
      EXPECT_EQ(answer.error().is(ErrorKind::io), c.io);
    }
  }
}

TEST(AppChannelControl, NobodyListening) {
  uint16_t port;
  {
    // Opened just to get a port number from the system; the end of this scope closes it again, so
    // the connection attempts below are refused.
    ScriptedPort closed({});
    port = closed.port();
  }
  for (const auto& [app, text] : std::vector<std::pair<std::string, std::string>>{
           {"Sorel", "Norvale Sorel is not listening on control port "},
           {"Cadra", "Norvale Cadra is not listening on control port "}}) {
    auto channel = connect_control_port(traits_of(app), port);
    ASSERT_FALSE(channel);
    EXPECT_EQ(channel.error().message(), text + std::to_string(port));
    // The first entry is the app's own message with the port, the second the system's reason,
    // which must stay reachable for the caller.
    ASSERT_EQ(channel.error().chain().size(), 2u);
    EXPECT_EQ(channel.error().chain()[1].message, "Connection refused");
    EXPECT_TRUE(channel.error().is(ErrorKind::io));
  }
}

// The message takes its seconds from the limit, so 200 ms is shown as 0.2 s, and it names the
// command that was waiting. The control channel can be given the short limit at once, as it reads
// nothing while connecting.
TEST(AppChannelLimits, AnAppThatDoesNotAnswer) {
  ReadLimits limits;
  limits.timeout = 200ms;
  {
    ScriptedPort port({"read", "hang"});
    auto channel = connect_control_port(kCadraApp, port.port(), limits);
    ASSERT_TRUE(channel);
    auto answer = cadra_call(*channel, "holvan.items", Json());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().joined(), "Cadra did not answer holvan.items within 0.2 s");
    EXPECT_TRUE(answer.error().is(ErrorKind::io));
    // The late answer must not be taken for the next request's.
    auto next = cadra_call(*channel, "holvan.items", Json());
    ASSERT_FALSE(next);
    EXPECT_TRUE(next.error().is(ErrorKind::io));
  }
  {
    ToolScript tool(with_handshake({"read", "hang"}));
    // The short wait starts after the handshake: starting the tool is not what this times.
    auto channel = sorel_start_mcp(LINE_PEER_PATH);
    ASSERT_TRUE(channel) << channel.error().joined();
    channel->limits() = limits;
    auto answer = sorel_call(*channel, "photo.inspectMany", Json::object());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().joined(), "Sorel did not answer photo.inspectMany within 0.2 s");
    EXPECT_TRUE(answer.error().is(ErrorKind::io));
  }
}

// A request that does not fit in the buffers blocks the writer, so writing has a time limit of its
// own beside the one for reading. It must run out with an io error on both forms and for both
// apps.
TEST(AppChannelLimits, AnAppThatStopsReading) {
  struct Case {
    std::string app;
    bool tool;
    std::string error;
  };
  // More than the socket and pipe buffers hold for a peer that reads nothing.
  const Json params(std::string(size_t(32) << 20, 'x'));
  for (const Case& c : std::vector<Case>{{"Sorel", false, "Sorel did not read photo.inspect within 0.2 s"},
                                         {"Cadra", false, "Cadra did not read photo.inspect within 0.2 s"},
                                         {"Sorel", true, "Sorel did not read photo.inspect within 0.2 s"},
                                         {"Cadra", true, "Cadra did not read photo.inspect within 0.2 s"}}) {
    SCOPED_TRACE(c.app + (c.tool ? " tool" : " control"));
    // The peers are declared before the channel, and locals are destroyed in reverse order, so the
    // channel goes first and its peer outlives it. The channel starts out as an error because it
    // is made in one of the two branches below.
    std::optional<ScriptedPort> port;
    std::optional<ToolScript> script;
    Result<AppChannel> channel = std::unexpected(Error("not made"));
    if (c.tool) {
      script.emplace(with_handshake({"stall"}));
      channel = start(c.app);
    } else {
      port.emplace(std::vector<std::string>{"stall"});
      channel = connect_control_port(traits_of(c.app), port->port());
    }
    ASSERT_TRUE(channel) << channel.error().joined();
    // The limit a new channel comes with is 90 s. It is shortened after the start, so the
    // handshake, whose lines the tool still reads, ran under the long one.
    EXPECT_EQ(channel->write_limits().timeout, 90s);
    channel->write_limits().timeout = 200ms;
    auto answer = app_call(*channel, "photo.inspect", params);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().joined(), c.error);
    EXPECT_TRUE(answer.error().is(ErrorKind::io));
    if (!c.tool) {
      // Half a line went out: the connection is closed rather than written on.
      auto next = app_call(*channel, "photo.inspect", Json());
      ASSERT_FALSE(next);
      EXPECT_EQ(next.error().joined(), c.app + "'s channel is closed");
    }
  }
}

// Sorel's way with a line over the cap: the rest of it is read and thrown away, so the channel
// stays in step. The failure is of the io kind all the same, so for Sorel that kind alone does not
// mean that the channel is lost.
TEST(AppChannelLimits, AnOverLongAnswerIsReadToItsEndAndDropped) {
  ReadLimits limits;
  limits.max_line = 1000;
  {
    // 1000 bytes pass; 1001 do not, and the next answer is read whole.
    ScriptedPort port({"read", R"(send {"ok":true,"result":1})", "read", "long 1000", "read", "long 50000", "read",
                       R"(send {"ok":true,"result":2})", "hang"});
    auto channel = connect_control_port(kSorelApp, port.port(), limits);
    ASSERT_TRUE(channel);
    EXPECT_EQ(*sorel_call(*channel, "a", Json()), Json(1));
    auto fits = sorel_call(*channel, "b", Json());
    ASSERT_FALSE(fits);  // a JSON text, not an answer object
    // Not an io error, which shows that the line of exactly 1000 bytes passed the cap and failed
    // over its content.
    EXPECT_FALSE(fits.error().is(ErrorKind::io));
    auto answer = sorel_call(*channel, "photo.inspectMany", Json());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().joined(), "the answer to photo.inspectMany is longer than 1000 bytes");
    EXPECT_TRUE(answer.error().is(ErrorKind::io));
    // The 50000 bytes before this are gone from the stream; had any been left, this call would
    // read them in place of its own answer.
    auto d = sorel_call(*channel, "d", Json());
    ASSERT_TRUE(d) << d.error().joined();
    EXPECT_EQ(*d, Json(2));
  }
  {
    // An over-long line fails the waiting call at once, even though a good answer with the right
    // id comes right after it.
    ToolScript tool(with_handshake({"read", "long 4000", R"(send {"id":2,"result":{"content":[{"text":"5"}]}})",
                                    "hang"}));
    auto channel = sorel_start_mcp(LINE_PEER_PATH, limits);
    ASSERT_TRUE(channel) << channel.error().joined();
    auto answer = sorel_call(*channel, "photo.inspectMany", Json());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().joined(), "the answer to photo.inspectMany is longer than 1000 bytes");
  }
}

// Cadra's answer line is refused the moment it passes the cap, its rest
// unread, and the channel is dropped; a line too large to take fails when it
// is the waiting answer and is passed over when it is not (MCP), the channel
// still in step.
TEST(AppChannelLimits, CadraRefusesALineAsItPassesTheCapAndOneTooLargeToTake) {
  // The text has 1 + 40000 * 2 + 2 = 80003 bytes and 40001 values. With the little around it, it
  // stays below the cap of 100000 set below, so it is refused for what its values would hold in
  // memory and not for its length.
  std::string zeros = "[";
  for (int i = 0; i < 40000; ++i) zeros += "0,";
  zeros += "0]";
  struct Case {
    std::string name;
    bool tool;
    std::vector<std::string> steps;  // after the request is read
    std::string error;               // the start of the failure; empty: answered 6
    // Also the expected io flag of the failure: passing the cap is an io error and closes the
    // channel, while a line too large to take is neither.
    bool dropped;
  };
  const std::vector<Case> cases{
      {"control: a line without end", false, {"endless"}, "the answer to holvan.items is longer than 100000 bytes", true},
      {"tool: a line without end", true, {"endless"}, "the answer to holvan.items is longer than 100000 bytes", true},
      {"control: too large", false, {"send {\"ok\":true,\"result\":" + zeros + "}"},
       "the answer to holvan.items is too large to take: JSON of ", false},
      {"tool: too large, the waiting answer", true, {"send {\"id\":2,\"result\":{\"structuredContent\":" + zeros + "}}"},
       "the answer to holvan.items is too large to take: JSON of ", false},
      {"tool: too large with another id, then the answer", true,
       {"send {\"id\":1,\"result\":" + zeros + "}", R"(send {"id":2,"result":{"structuredContent":6}})"}, "", false},
  };
  ReadLimits limits;
  limits.max_line = 100000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> steps{"read"};
    steps.insert(steps.end(), c.steps.begin(), c.steps.end());
    // A second exchange follows, answered with 7. A channel still in step gets just that; on the
    // endless cases the script does not come this far. The tool's answer needs id 3, as the first
    // call had 2.
    steps.insert(steps.end(), {"read", c.tool ? R"(send {"id":3,"result":{"structuredContent":7}})"
                                              : R"(send {"ok":true,"result":7})",
                               "hang"});
    std::optional<ToolScript> tool;
    std::optional<ScriptedPort> port;
    Result<AppChannel> channel = std::unexpected(Error("not opened"));
    if (c.tool) {
      tool.emplace(with_handshake(steps));
      channel = cadra_start_mcp(LINE_PEER_PATH, std::nullopt, limits);
    } else {
      port.emplace(steps);
      channel = connect_control_port(kCadraApp, port->port(), limits);
    }
    ASSERT_TRUE(channel) << channel.error().joined();
    auto answer = cadra_call(*channel, "holvan.items", Json::object());
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << answer.error().joined();
      EXPECT_EQ(*answer, Json(6));
    } else {
      ASSERT_FALSE(answer);
      EXPECT_TRUE(answer.error().joined().starts_with(c.error)) << answer.error().joined();
      EXPECT_EQ(answer.error().is(ErrorKind::io), c.dropped);
    }
    auto next = cadra_call(*channel, "holvan.items", Json::object());
    if (c.dropped) {
      ASSERT_FALSE(next);
      EXPECT_EQ(next.error().joined(), "Cadra's channel is closed");
      // Holds for the control case too: a channel without a tool reports -1 as well.
      EXPECT_EQ(channel->tool_pid(), -1);
    } else {
      ASSERT_TRUE(next) << next.error().joined();
      EXPECT_EQ(*next, Json(7));
    }
  }
}

// A tool's text is its JSON value, or the text itself when it is no JSON; a
// text that is JSON but holds too much to take fails as a control answer
// does, the channel still in step, rather than pass for a text. Both the
// value and the text form of a call, for both apps.
TEST(AppChannelLimits, AToolsTextIsItsValueItsTextOrTooLargeToTake) {
  // Writes n zeros, one more, and then the ending: zeros(2) is "[0,0,0]", and zeros(2, ",") is
  // "[0,0,0,", a list that is never closed.
  auto zeros = [](int n, std::string_view end = "]") {
    std::string text = "[";
    for (int i = 0; i < n; ++i) text += "0,";
    return text + "0" + std::string(end);
  };
  // 8000 elements of 14 bytes, comma included, plus 7 bytes make 112007. That is longer than the
  // 80003 bytes of zeros(40000), yet it is taken, because it has 8001 values against 40001: the
  // number of values for the size decides, not the length.
  std::string words = "[";
  for (int i = 0; i < 8000; ++i) words += "\"word " + std::to_string(100000 + i) + "\",";
  words += "\"end\"]";
  // The brackets balance, 200 opened and 201 closed, the last one ending the outer list. Nothing
  // but the depth keeps this from being JSON, and it comes after the part that already holds too
  // much.
  const std::string deep = zeros(40000, "," + std::string(200, '[') + std::string(201, ']'));
  struct Case {
    std::string name;
    std::string text;  // the tool's text
    std::optional<std::string> value;  // none: too large to take
  };
  // The last two texts also hold too much, but they are no JSON for the reader and so must come
  // back as plain strings. Refusing as soon as the budget is passed would fail them wrongly; the
  // rest of the text has to be looked at first.
  const std::vector<Case> cases{
      {"JSON", R"({"a":[7,8]})", R"({"a":[7,8]})"},
      {"long JSON within what it may hold", words, words},
      {"JSON over what it may hold", zeros(40000), std::nullopt},
      {"not JSON", "plain words", R"("plain words")"},
      {"cut short past what it may hold", zeros(40000, ","), write_json(Json(zeros(40000, ",")))},
      {"past what it may hold, then deeper than the reader goes", deep, write_json(Json(deep))},
  };
  for (const Case& c : cases)
    for (std::string app : {"Sorel", "Cadra"})
      for (bool as_text : {false, true}) {
        SCOPED_TRACE(c.name + ", " + app + (as_text ? ", as text" : ", as value"));
        // The line is built as a value and then written, so quotes and backslashes in the text are
        // escaped as JSON needs.
        JsonObject content{{"text", c.text}, {"type", "text"}};
        JsonObject result{{"content", Json(Json::Array{Json(std::move(content))})}};
        JsonObject line{{"id", 2}, {"result", Json(std::move(result))}};
        ToolScript tool(with_handshake({"read", "send " + write_json(Json(std::move(line))), "read",
                                        R"(send {"id":3,"result":{"content":[{"text":"7"}]}})", "hang"}));
        auto channel = start(app);
        ASSERT_TRUE(channel) << channel.error().joined();
        // Both forms are brought to JSON text here, so that the checks below serve them alike; a
        // value is written back for that.
        Result<std::string> answer = std::unexpected(Error("not asked"));
        if (as_text) {
          answer = app_call_text(*channel, "photo.inspectMany", Json::object());
        } else if (auto value = app_call(*channel, "photo.inspectMany", Json::object())) {
          answer = write_json(*value);
        } else {
          answer = std::unexpected(std::move(value).error());
        }
        if (c.value) {
          ASSERT_TRUE(answer) << answer.error().joined();
          EXPECT_EQ(json(*answer), json(*c.value));
          // When the tool's text is already the expected JSON, the text form must hand over those
          // very bytes, not a rewritten equal value.
          if (as_text && c.text == c.value) {
            EXPECT_EQ(*answer, c.text);  // its own bytes
          }
        } else {
          ASSERT_FALSE(answer);
          EXPECT_TRUE(answer.error().joined().starts_with("the answer to photo.inspectMany is too large to take: JSON of " +
                                                          std::to_string(c.text.size()) + " bytes holds too many values"))
              << answer.error().joined();
          // The line arrived whole and the channel can go on, so this is not an io failure, as the
          // call below confirms.
          EXPECT_FALSE(answer.error().is(ErrorKind::io));
        }
        auto next = app_call(*channel, "photo.inspect", Json::object());
        ASSERT_TRUE(next) << next.error().joined();
        EXPECT_EQ(*next, Json(7));
      }
}

// An app played within the process, over pipes: the same requests as on a
// real channel, and its answers read as they would be.
TEST(AppChannelOver, BothFormsOverPipes) {
  // Neither form makes a handshake here, so the first request has id 1 even as a tool call, and
  // the scripted answer carries that id.
  struct Case {
    bool as_tool;
    std::string answers;
    std::string request;
  };
  const std::vector<Case> cases{
      {false, "{\"ok\":true,\"result\":{\"n\":1}}\n",
       R"({"id":1,"method":"engine.execute","params":{"command":"photo.inspect","params":{"id":7}}})"},
      {true,
       "noise\n{\"id\":1,\"result\":{\"content\":[{\"text\":\"{\\\"n\\\":1}\",\"type\":\"text\"}]}}\n",
       R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"id":"photo.inspect","params":{"id":7}},"name":"command_run"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.as_tool ? "tool" : "control");
    // Index 0 of a pipe is its read end and 1 its write end: the channel writes to to_app[1] and
    // reads from from_app[0], and the test holds the other two.
    int to_app[2], from_app[2];
    ASSERT_EQ(::pipe(to_app), 0);
    ASSERT_EQ(::pipe(from_app), 0);
    // One thread plays both sides, so the answers are laid in the pipe before the question is
    // asked. This works because they are short enough for the pipe's buffer. Closing the write end
    // afterwards lets the channel see the end of the stream once it has read them.
    ASSERT_TRUE(write_fully(from_app[1], c.answers));
    ::close(from_app[1]);
    AppChannel channel = app_channel_over(kSorelApp, c.as_tool, to_app[1], from_app[0]);
    EXPECT_EQ(*app_call(channel, "photo.inspect", json(R"({"id":7})")), json(R"({"n":1})"));
    // The second request still goes out, but no answer is left to read, so the call fails with an
    // io error instead of waiting.
    auto ended = app_call(channel, "photo.inspect", json(R"({"id":8})"));
    ASSERT_FALSE(ended);
    EXPECT_TRUE(ended.error().is(ErrorKind::io)) << ended.error().joined();
    channel.drop();
    // The requests have waited in the pipe until now. The first is compared; the one with id 8
    // stays unread behind it.
    LineReader requests(to_app[0]);
    auto first = requests.read_line({});
    ASSERT_TRUE(first && first->status == LineReader::Status::line);
    EXPECT_EQ(first->line, c.request + "\n");
    ::close(to_app[0]);
  }
}
