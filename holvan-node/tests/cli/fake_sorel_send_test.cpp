// `fake-sorel send`, the shell's way to make a user's edit in a running
// stand-in catalog: the answer on standard output and an exit code a script
// can test.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "program_child.hpp"
#include "temp_dir.hpp"

using namespace holvan;
using testchild::Child;
using namespace std::chrono_literals;

namespace {

TEST(FakeSorelSend, AnswersAndExitCodes) {
  testkit::TempDir dir;
  Child app(FAKE_SOREL_PATH, {"--control-port", "0"}, dir.path() / "app.out", dir.path() / "app.err");
  ASSERT_TRUE(app.started());
  // The control port on the first line, the test port on the second.
  ASSERT_TRUE(testchild::wait_until([&] { return testchild::count_of(app.out(), "\n") >= 2; }, 10s)) << app.err();
  const std::string out = app.out();
  const std::string test_port = out.substr(out.find('\n') + 1, out.size() - out.find('\n') - 2);
  const std::string nobody = std::to_string(testchild::free_port());

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit;
    std::string out;
    std::string err;  // the whole text, or the start of a usage text
  };
  const std::vector<Case> cases{
      {"an edit done",
       {"--port", test_port, "--json", R"({"op":"add","file_name":"a.jpg","captured":"2024-05-01T10:00:00"})"},
       0,
       "{\"id\":1,\"ok\":true}\n",
       ""},
      {"an edit refused", {"--port", test_port, "--json", R"({"op":"edit","id":9,"rating":4})"}, 1,
       "{\"error\":\"no photo 9\",\"ok\":false}\n", ""},
      {"nothing listening", {"--port", nobody, "--json", R"({"op":"ping"})"}, 1, "",
       "fake-sorel: cannot connect to 127.0.0.1:" + nobody + ": Connection refused\n"},
      {"no line", {"--port", test_port}, 2, "", "usage: "},
      {"port 0", {"--port", "0", "--json", R"({"op":"ping"})"}, 2, "", "usage: "},
      {"two lines in one", {"--port", test_port, "--json", "{\"op\":\"ping\"}\n{\"op\":\"exit\"}"}, 2, "", "usage: "},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"send"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const std::string tag = std::to_string(++n);
    Child send(FAKE_SOREL_PATH, args, dir.path() / ("send.out" + tag), dir.path() / ("send.err" + tag));
    EXPECT_EQ(send.wait_exit(30s), c.exit) << send.err();
    EXPECT_EQ(send.out(), c.out);
    if (c.exit == 2)
      EXPECT_EQ(send.err().rfind(c.err, 0), 0u) << send.err();
    else
      EXPECT_EQ(send.err(), c.err);
  }
  // The refused line of two left the program running.
  app.interrupt();
  EXPECT_EQ(app.wait_exit(10s), 0) << app.err();
}

}  // namespace
