// Two teammates' daemons as real programs: the stand-in service signs both
// in, the relay gives address lookup (and, with the direct path blocked,
// carries the packets), and each `holvand run` has a home and an API port of
// its own, driven by `holvand call`.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "atomic_file.hpp"
#include "daemon_test.hpp"
#include "sync/client.hpp"

using namespace holvan;
using e2e::Teammate;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A sanitizer build on a loaded machine is slow; QUIC, sign-in polls (5 s)
// and first watch sessions all fit in this.
constexpr auto kLimit = 60s;

class SyncEndToEnd : public e2e::DaemonTest {
 protected:
  SyncEndToEnd() : DaemonTest(kLimit) {}
  void SetUp() override {
    DaemonTest::SetUp();
    for (Teammate* t : {&ann_, &bob_}) place(*t);
  }

  void restart(Teammate& t) {
    t.daemon->interrupt();
    ASSERT_EQ(t.daemon->wait_exit(20s), 0) << t.daemon->err();
    start(t);
    ASSERT_TRUE(t.daemon->wait_err(" online as ", kLimit)) << t.daemon->err();
  }
  std::string log(const Teammate& t) const { return t.daemon->err(); }
  bool logged(const Teammate& t, std::string_view text, size_t times = 1) const {
    return t.daemon->wait_err(text, kLimit, times);
  }

  // Ann makes a project with Bob as a member, gives it one item, and Bob joins it from Ann's device.
  std::string share(const char* mode) {
    Json members = Json::array();
    members.push_back(Json(JsonObject{{"account", Json(bob_.account)}, {"role", Json("editor")}}));
    Json made = result(ann_, Json(JsonObject{{"members", members}, {"mode", Json(mode)}, {"name", Json("Poster")},
                                             {"op", Json("create-project")}}));
    const std::string project = made.get("project")->as_string();
    const fs::path folder = ann_.home / "projects" / project.substr(0, 8);
    EXPECT_TRUE(write_file_atomic(
        folder / "app.json",
        R"({"title":{"kind":"lab.photo","lane":"develop","schema":1,"state":{"size":12},"assets":[]}})"));
    Json joined = result(bob_, Json(JsonObject{{"from", Json(ann_.device)}, {"op", Json("join")},
                                               {"project", Json(project)}}));
    EXPECT_EQ(joined.get("project")->as_string(), project);
    return project;
  }
  void set_size(Teammate& t, const std::string& project, int size) {
    result(t, Json(JsonObject{{"field", Json("size")}, {"key", Json("title")}, {"op", Json("set")},
                              {"project", Json(project)}, {"value", Json(size)}}));
  }
  static std::string app_json(const Teammate& t, const std::string& project) {
    return read_file(t.home / "projects" / project.substr(0, 8) / "app.json").value_or("");
  }
  bool app_shows(const Teammate& t, const std::string& project, int size) {
    const std::string want = "\"size\": " + std::to_string(size);
    return testchild::wait_until([&] { return app_json(t, project).find(want) != std::string::npos; }, kLimit);
  }

  // Whether the teammate's daemon is registered at every relay it has, as
  // "status" of `project` says: a signed-in daemon registers a moment later.
  bool registered(Teammate& t, const std::string& project) {
    const Json status_op(JsonObject{{"op", Json("status")}, {"project", Json(project)}});
    return testchild::wait_until(
        [&] {
          const Json status = result(t, status_op);
          const Json* reach = status.get("reach");
          const Json* relays = reach ? reach->get("relays") : nullptr;
          if (!relays || !relays->is_array() || relays->as_array().empty()) return false;
          for (const Json& relay : relays->as_array())
            if (!relay.get("registered") || !relay.get("registered")->as_bool()) return false;
          return true;
        },
        kLimit);
  }

  Teammate ann_{"ann", "Ann"};
  Teammate bob_{"bob", "Bob"};
};

TEST_F(SyncEndToEnd, LiveProjectBothWays) {
  sign_in(ann_);
  sign_in(bob_);
  const std::string project = share("live");

  const fs::path folder = bob_.home / "projects" / project.substr(0, 8);
  EXPECT_EQ(read_file(folder / "project").value_or(""), project);
  EXPECT_EQ(read_file(folder / "binding.json").value_or(""), R"({"kind":"toy"})");
  EXPECT_TRUE(testchild::wait_until(
      [&] {
        return read_file(ann_.home / "projects" / project.substr(0, 8) / "peers.json").value_or("").find(bob_.device) !=
               std::string::npos;
      },
      kLimit));

  set_size(ann_, project, 14);
  ASSERT_TRUE(app_shows(bob_, project, 14)) << log(bob_);
  ASSERT_TRUE(logged(bob_, R"("event":"sync","from":"Ann")")) << log(bob_);
  set_size(bob_, project, 15);
  ASSERT_TRUE(app_shows(ann_, project, 15)) << log(ann_);
  ASSERT_TRUE(logged(ann_, R"("event":"sync","from":"Bob")")) << log(ann_);

  // Bob restarts: his new boot wakes Ann's watcher of him, which comes online again.
  ASSERT_TRUE(logged(ann_, R"("name":"Bob","online":true)")) << log(ann_);
  restart(bob_);
  ASSERT_TRUE(logged(ann_, R"("name":"Bob","online":true)", 2)) << log(ann_);
  set_size(ann_, project, 16);
  ASSERT_TRUE(app_shows(bob_, project, 16)) << log(bob_);

  // Bob stops: Ann's log shows the first retry.
  bob_.daemon->interrupt();
  ASSERT_EQ(bob_.daemon->wait_exit(20s), 0) << bob_.daemon->err();
  bob_.daemon.reset();
  ASSERT_TRUE(logged(ann_, "; retrying in 1 s")) << log(ann_);
}

TEST_F(SyncEndToEnd, ApprovalProjectRefsAndMembersAgree) {
  sign_in(ann_);
  sign_in(bob_);
  const std::string project = share("approve");
  const fs::path ann_folder = ann_.home / "projects" / project.substr(0, 8);
  const fs::path bob_folder = bob_.home / "projects" / project.substr(0, 8);

  // Bob's edit moves his own ref; Ann's moves main. Each reaches the other's refs.json.
  // (Ann's main holds no version yet, so Bob has nothing to follow: he starts from an item of his own.)
  ASSERT_TRUE(logged(bob_, R"("name":"Ann","online":true)")) << log(bob_);
  ASSERT_TRUE(write_file_atomic(bob_folder / "app.json", read_file(ann_folder / "app.json").value_or("")));
  set_size(bob_, project, 20);
  set_size(ann_, project, 21);
  auto refs_agree = [&] {
    auto a = read_file(ann_folder / "refs.json"), b = read_file(bob_folder / "refs.json");
    return a && b && *a == *b && parse_json(*a) && parse_json(*a)->as_array().size() >= 2;
  };
  ASSERT_TRUE(testchild::wait_until(refs_agree, kLimit)) << log(ann_) << "\n" << log(bob_);
  // (A project whose log has no entries yet has no members.json on either side.)
  EXPECT_EQ(read_file(ann_folder / "members.json").value_or("[]"), read_file(bob_folder / "members.json").value_or("[]"));
}

// The same exchange with every direct path blocked: the packets go through the relay.
TEST_F(SyncEndToEnd, ThroughTheRelay) {
  extra_env_ = {"HOLVAN_TEST_BLOCK_DIRECT=1"};
  sign_in(ann_);
  sign_in(bob_);
  ASSERT_TRUE(logged(ann_, "direct peer paths are blocked")) << log(ann_);
  const std::string project = share("live");
  set_size(ann_, project, 30);
  ASSERT_TRUE(app_shows(bob_, project, 30)) << log(bob_);
  set_size(bob_, project, 31);
  ASSERT_TRUE(app_shows(ann_, project, 31)) << log(ann_);
  const std::string from_bob = "test switch: sync connection from " + bob_.device.substr(0, 8);
  EXPECT_NE(log(ann_).find(from_bob + " came through the relay"), std::string::npos) << log(ann_);
  EXPECT_EQ(log(ann_).find(from_bob + " came directly"), std::string::npos) << log(ann_);
}

// A teammate registered at the relay that does not answer (a suspended
// computer: its daemon stopped with SIGSTOP) is tried for the join's whole
// dial limit, and the join answers that it is not reachable; the endpoint's
// shorter handshake limit does not decide. A join from this device's own id
// fails with the dial's own error.
TEST_F(SyncEndToEnd, JoinFromASilentTeammateIsNotReachable) {
  sign_in(ann_);
  sign_in(bob_);
  const std::string project = create_live_project(ann_, {&bob_}, "{}");
  ASSERT_FALSE(project.empty());
  const Json from_self(JsonObject{{"from", Json(bob_.device)}, {"op", Json("join")}, {"project", Json(project)}});
  EXPECT_EQ(refusal(bob_, from_self), "cannot dial this device itself");
  // Both are registered at the relay before Ann's computer goes silent: Bob
  // finds her there, and may ask (a project of his own shows his "reach").
  ASSERT_TRUE(registered(ann_, project)) << log(ann_);
  const std::string own = create_live_project(bob_, {}, "{}");
  ASSERT_FALSE(own.empty());
  ASSERT_TRUE(registered(bob_, own)) << log(bob_);

  ASSERT_EQ(::kill(ann_.daemon->pid(), SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{ann_.daemon->pid()};
  const auto began = std::chrono::steady_clock::now();
  const Json from_ann(JsonObject{{"from", Json(ann_.device)}, {"op", Json("join")}, {"project", Json(project)}});
  EXPECT_EQ(refusal(bob_, from_ann), "that teammate is not reachable") << log(bob_);
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(kDialMs));
  EXPECT_FALSE(fs::exists(bob_.home / "projects" / project.substr(0, 8)));
}

}  // namespace
