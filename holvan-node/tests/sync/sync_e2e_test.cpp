// Two teammates' daemons as real programs: the stand-in service signs both
// in, the relay gives address lookup (and, with the direct path blocked,
// carries the packets), and each `holvand run` has a home and an API port of
// its own, driven by `holvand call`.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "account/vnt.hpp"
#include "atomic_file.hpp"
#include "json.hpp"
#include "program_child.hpp"
#include "temp_dir.hpp"

using namespace holvan;
using testchild::Child;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A sanitizer build on a loaded machine is slow; QUIC, sign-in polls (5 s)
// and first watch sessions all fit in this.
constexpr auto kLimit = 60s;

struct Teammate {
  Teammate(std::string account, std::string name) : account(std::move(account)), name(std::move(name)) {}
  std::string account, name;
  fs::path home;
  uint16_t port = 0;
  std::unique_ptr<Child> daemon;
  std::string device;
  int starts = 0;
};

class SyncEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    vnt_ = std::make_unique<Child>(FAKE_VNT_PATH, std::vector<std::string>{}, dir_.path() / "vnt.out",
                                   dir_.path() / "vnt.err");
    ASSERT_TRUE(vnt_->started());
    ASSERT_TRUE(vnt_->wait_out("\n")) << vnt_->err();
    vnt_url_ = first_line(vnt_->out());
    relay_ = std::make_unique<Child>(RELAY_PATH, std::vector<std::string>{"--bind", "127.0.0.1:" + std::to_string(testchild::free_port())},
                                     dir_.path() / "relay.out", dir_.path() / "relay.err");
    ASSERT_TRUE(relay_->started());
    ASSERT_TRUE(relay_->wait_out("\n")) << relay_->err();
    relay_url_ = first_line(relay_->out());
    auto client = new_service_client(vnt_url_);
    ASSERT_TRUE(client) << client.error().joined();
    control_ = std::move(*client);
    for (Teammate* t : {&ann_, &bob_}) {
      t->home = dir_.path() / t->account;
      t->port = testchild::free_port();
    }
  }
  void TearDown() override {
    for (Teammate* t : {&ann_, &bob_})
      if (t->daemon) {
        t->daemon->interrupt();
        EXPECT_EQ(t->daemon->wait_exit(20s), 0) << t->daemon->err();
      }
    relay_->interrupt();
    relay_->wait_exit(5s);
    vnt_->interrupt();
    vnt_->wait_exit(5s);
  }

  static std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

  std::unique_ptr<Child> holvand(Teammate& t, std::vector<std::string> args) {
    args.insert(args.end(), {"--home", t.home.string(), "--api-port", std::to_string(t.port)});
    auto n = std::to_string(++children_);
    std::vector<std::string> env{"HOLVAN_VNT_URL=" + vnt_url_, "HOLVAN_RELAY_URL=" + relay_url_};
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    return std::make_unique<Child>(HOLVAND_PATH, args, dir_.path() / (t.account + ".out" + n),
                                   dir_.path() / (t.account + ".err" + n), env);
  }
  Json call(Teammate& t, const Json& request) {
    auto child = holvand(t, {"call", "--json", write_json(request)});
    EXPECT_EQ(child->wait_exit(kLimit), 0) << child->err();
    auto parsed = parse_json(child->out());
    EXPECT_TRUE(parsed) << child->out();
    return parsed ? *parsed : Json();
  }
  // The answer's result; a failed call fails the test.
  Json result(Teammate& t, const Json& request) {
    Json answer = call(t, request);
    const Json* ok = answer.get("ok");
    EXPECT_TRUE(ok && ok->is_bool() && ok->as_bool()) << write_json(request) << " -> " << write_json(answer);
    const Json* r = answer.get("result");
    return r ? *r : Json();
  }
  void start(Teammate& t) {
    t.daemon = holvand(t, {"run"});
    ++t.starts;
  }
  // Signs a new home in at the stand-in and waits until its node is up.
  void sign_in(Teammate& t) {
    start(t);
    ASSERT_TRUE(t.daemon->wait_err("[holvand] not signed in yet", kLimit)) << t.daemon->err();
    Json started = result(t, Json(JsonObject{{"op", Json("sign-in")}}));
    const std::string code = started.get("code")->as_string();
    Json approve(JsonObject{{"account", Json(t.account)}, {"name", Json(t.name)}, {"user_code", Json(code)}});
    auto reply = post_service_json(control_, "/_control/approve", approve);
    ASSERT_TRUE(reply) << reply.error().joined();
    ASSERT_EQ(reply->status, 200);
    ASSERT_TRUE(t.daemon->wait_err(" online as ", kLimit)) << t.daemon->err();
    t.device = result(t, Json(JsonObject{{"op", Json("hello")}})).get("device")->as_string();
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

  testkit::TempDir dir_;
  int children_ = 0;
  std::unique_ptr<Child> vnt_, relay_;
  std::string vnt_url_, relay_url_;
  ServiceClient control_;
  std::vector<std::string> extra_env_;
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
  // (Nothing follows main into Bob's app yet, so he starts from an item of his own.)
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

}  // namespace
