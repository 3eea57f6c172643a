// A test process killed with SIGKILL (as a harness's time-out or the OOM
// killer ends one) runs none of its code, yet nothing it started outlives it:
// not the stand-ins that a script started through a shell, not the daemon,
// not what left the test's process group, session or process tree, not what
// make ran. This test runs its own program again as the test that is killed.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "atomic_file.hpp"
#include "cli/shell_session.hpp"
#include "program_child.hpp"
#include "temp_dir.hpp"
#include "test_process.hpp"

using namespace holvan;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Set for the run of this program that plays the killed test: a tag of the
// test that started it, which everything under it inherits.
constexpr char kRole[] = "KILLED_TEST_PROCESS_TAG";

struct Proc {
  pid_t pid;
  std::string name;  // the program's name as the kernel keeps it
};

// The running processes (not the zombies) whose environment holds `entry`.
std::vector<Proc> tagged(const std::string& entry) {
  std::vector<Proc> found;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string id = it->path().filename();
    if (id.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string env = read_file(it->path() / "environ").value_or("");
    std::istringstream entries(env);
    bool has = false;
    for (std::string e; !has && std::getline(entries, e, '\0');) has = e == entry;
    if (!has) continue;
    const std::string stat = read_file(it->path() / "stat").value_or("");
    const size_t close = stat.rfind(") ");
    if (close == std::string::npos || stat[close + 2] == 'Z' || stat[close + 2] == 'X') continue;
    std::string name = read_file(it->path() / "comm").value_or("");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    found.push_back({static_cast<pid_t>(std::stoi(id)), name});
  }
  return found;
}

std::map<std::string, int> names_of(const std::vector<Proc>& procs) {
  std::map<std::string, int> names;
  for (const Proc& p : procs) ++names[p.name];
  return names;
}

std::string listed(const std::vector<Proc>& procs) {
  std::string text;
  for (const Proc& p : procs) text += "  " + std::to_string(p.pid) + " " + p.name + "\n";
  return text;
}

// The killed test: through one bash, as a README session runs, it starts the
// stand-ins by their script and a daemon in the background, and the ways
// out of its process group, session and tree; then it waits to be killed.
void play_the_killed_test(const std::string& tag) {
  testkit::TempDir dir;
  const std::string service = std::to_string(testchild::free_port()), relay = std::to_string(testchild::free_port());
  ASSERT_TRUE(write_file_atomic(dir / "Makefile", "all:\n\tsleep 1003\n"));
  testshell::Shell shell(dir.path(), {tag, "PATH=/usr/bin:/bin", "HOME=" + dir.path().string()}, dir / "shell.err");
  ASSERT_TRUE(shell.started());
  const std::string commands[] = {
      std::string(STANDINS_PATH) + " --service-port " + service + " --relay-port " + relay + " --build " +
          HOLVAN_BUILD_DIR + " --state state/service.json >standins.out 2>standins.err &",
      std::string("HOLVAN_NO_BROWSER=1 HOLVAN_VNT_URL=http://127.0.0.1:") + service +
          " HOLVAN_RELAY_URL=udp://127.0.0.1:" + relay + " " + HOLVAND_PATH + " run --home home --api-port " +
          std::to_string(testchild::free_port()) + " >daemon.out 2>daemon.err &",
      "setsid sleep 1001 &",  // a session and a process group of its own
      "(sleep 1002 &)",       // orphaned at once: out of the test's process tree
      "make -s >/dev/null &",
  };
  for (const std::string& command : commands) ASSERT_EQ(shell.run(command, 30s).status, 0) << command;
  // And a child forked without exec, as some tests make.
  const pid_t test = ::getpid();
  if (::fork() == 0) {
    testkit::end_with_parent(test);
    ::prctl(PR_SET_NAME, "forked");
    for (;;) ::pause();
  }
  std::printf("started\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(300s);  // the test kills it long before
}

TEST(KilledTestProcess, TakesEveryProcessItStartedWithIt) {
  if (const char* tag = std::getenv(kRole)) return play_the_killed_test(std::string(kRole) + "=" + tag);

  testkit::TempDir dir;
  const std::string tag = std::string(kRole) + "=" + std::to_string(::getpid()) + "-" +
                          std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  testchild::Child test(self, {"--gtest_filter=KilledTestProcess.TakesEveryProcessItStartedWithIt"}, dir / "out",
                        dir / "err", {tag});
  ASSERT_TRUE(test.started());
  ASSERT_TRUE(test.wait_out("started\n")) << test.out() << test.err();

  // All of it runs: the shell, the script, the stand-ins and the script's
  // readers of their output, the daemon, the three sleeps, make and the forked child.
  const std::map<std::string, int> wanted{{"fake-vnt", 1}, {"holvan-relay", 1}, {"holvand", 1},
                                          {"make", 1},     {"sleep", 3},        {"forked", 1}};
  auto has_all = [&](const std::map<std::string, int>& names) {
    for (const auto& [name, count] : wanted)
      if (!names.contains(name) || names.at(name) < count) return false;
    return true;
  };
  std::vector<Proc> before;
  EXPECT_TRUE(testchild::wait_until([&] { return has_all(names_of(before = tagged(tag))); }, 60s))
      << listed(before) << test.err();

  ASSERT_EQ(::kill(test.pid(), SIGKILL), 0);
  ASSERT_EQ(test.wait_exit(30s), 128 + SIGKILL);
  const auto died = std::chrono::steady_clock::now();
  std::vector<Proc> left;
  const bool gone = testchild::wait_until([&] { return (left = tagged(tag)).empty(); }, 10s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - died);
  EXPECT_TRUE(gone) << "still running:\n" << listed(left);
  EXPECT_LT(took, 1s) << "of:\n" << listed(before);
  RecordProperty("gone_within_ms", static_cast<int>(took.count()));
  for (const Proc& p : left) ::kill(p.pid, SIGKILL);
}

}  // namespace
