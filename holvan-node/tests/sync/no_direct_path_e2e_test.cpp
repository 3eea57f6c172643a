// Two teammates' daemons on networks that cannot reach each other: each in a
// network namespace of its own, joined by a veth pair to a third one that
// holds the relay and forwards nothing. Nothing switches the direct path off;
// there is none, so sync, approval and a media fetch have only the relay.
//
//   ann  10.77.1.2 <-> 10.77.1.1  relay  10.77.2.1 <-> 10.77.2.2  bob
//
// The stand-in service listens on loopback only, and a daemon takes plain
// http only from a loopback host, so each teammate's namespace has a port on
// its own loopback that this process joins to the service; so too for each
// teammate's Sorel catalog, which runs here beside the test that drives it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "answer_reading.hpp"
#include "apps/sorel/fake_sorel_process.hpp"
#include "atomic_file.hpp"
#include "daemon_test.hpp"
#include "netns_helpers.hpp"
#include "random_bytes.hpp"

using namespace holvan;
using netns::LoopbackBridge;
using netns::ip_program;
using netns::run_ip;
using e2e::Teammate;
using e2e::text_at;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// QUIC through the relay, sign-in polls and first watch sessions on a loaded sanitizer build.
constexpr auto kLimit = 60s;
constexpr std::string_view kPrefix = "hvnd-";

// Three namespaces of this process, removed when it goes (and those of
// earlier runs whose process is gone, when it comes).
class Namespaces {
 public:
  struct Side {
    std::string ns, address, relay_side;  // the teammate's namespace, its address, the relay's address towards it
  };

  // Empty when made; otherwise why not.
  std::string make(const fs::path& scratch) {
    auto found = ip_program();
    if (!found) return "no ip program";
    ip_ = *found;
    scratch_ = scratch;
    clear_leftovers();
    const std::string base = std::string(kPrefix) + std::to_string(::getpid()) + "-";
    relay_ = base + "r";
    sides_ = {Side{base + "a", "10.77.1.2", "10.77.1.1"}, Side{base + "b", "10.77.2.2", "10.77.2.1"}};
    std::vector<std::vector<std::string>> steps;
    for (const std::string& ns : {relay_, sides_[0].ns, sides_[1].ns}) {
      steps.push_back({"netns", "add", ns});
      made_.push_back(ns);  // before it is made, so that a set made halfway is removed too
      steps.push_back({"-n", ns, "link", "set", "lo", "up"});
    }
    for (size_t i = 0; i < sides_.size(); ++i) {
      const Side& s = sides_[i];
      const std::string near = "to-" + std::to_string(i), far = "up-" + std::to_string(i);
      steps.push_back({"-n", relay_, "link", "add", near, "type", "veth", "peer", "name", far, "netns", s.ns});
      steps.push_back({"-n", relay_, "addr", "add", s.relay_side + "/24", "dev", near});
      steps.push_back({"-n", relay_, "link", "set", near, "up"});
      steps.push_back({"-n", s.ns, "addr", "add", s.address + "/24", "dev", far});
      steps.push_back({"-n", s.ns, "link", "set", far, "up"});
    }
    for (const auto& step : steps)
      if (std::string failed = run_ip(ip_, step, scratch_); !failed.empty()) return failed;
    return {};
  }
  ~Namespaces() {
    for (const std::string& ns : made_) run_ip(ip_, {"netns", "delete", ns}, scratch_);
  }

  // What runs a program in `ns`.
  std::vector<std::string> exec_in(const std::string& ns) const { return {ip_, "netns", "exec", ns}; }
  const std::string& relay() const { return relay_; }
  const Side& side(size_t i) const { return sides_.at(i); }

 private:
  // Namespaces of this test's prefix whose process has ended.
  void clear_leftovers() {
    testchild::Child list(ip_, {"netns", "list"}, scratch_ / "netns.out", scratch_ / "netns.err");
    if (list.wait_exit(20s) != 0) return;
    std::istringstream lines(list.out());
    for (std::string line; std::getline(lines, line);) {
      const std::string name = line.substr(0, line.find(' '));
      if (!name.starts_with(kPrefix)) continue;
      const pid_t pid = static_cast<pid_t>(std::atol(name.c_str() + kPrefix.size()));
      if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) run_ip(ip_, {"netns", "delete", name}, scratch_);
    }
  }

  std::string ip_;
  fs::path scratch_;
  std::string relay_;
  std::vector<Side> sides_;
  std::vector<std::string> made_;
};

uint16_t port_of(const std::string& url) { return static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1))); }

class NoDirectPath : public e2e::DaemonTest {
 protected:
  NoDirectPath() : DaemonTest(kLimit) {}

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
    if (std::string why = nets_.make(dir_.path()); !why.empty()) GTEST_SKIP() << "ip netns is unavailable: " << why;
    relay_prefix_ = nets_.exec_in(nets_.relay());
    relay_host_ = "0.0.0.0";
    DaemonTest::SetUp();
    if (HasFatalFailure()) return;
    Teammate* both[] = {&ann_, &bob_};
    for (size_t i = 0; i < 2; ++i) {
      Teammate& t = *both[i];
      const Namespaces::Side& side = nets_.side(i);
      place(t);
      t.command_prefix = nets_.exec_in(side.ns);
      t.relay_url = "udp://" + side.relay_side + ":" + std::to_string(port_of(relay_url_));
      bridges_.push_back(std::make_unique<LoopbackBridge>(side.ns, port_of(vnt_url_)));
      ASSERT_NE(bridges_.back()->port(), 0) << "no loopback port for the service in " << side.ns;
      t.vnt_url = "http://127.0.0.1:" + std::to_string(bridges_.back()->port());
    }
  }
  void TearDown() override {
    if (HasFailure()) std::fprintf(stderr, "%s\n", logs().c_str());
    DaemonTest::TearDown();
  }

  std::string log(const Teammate& t) const { return t.daemon ? t.daemon->err() : std::string(); }
  std::string logs() const { return "---- ann:\n" + log(ann_) + "\n---- bob:\n" + log(bob_); }

  Json request(std::string_view op, const std::string& project, JsonObject fields = {}) {
    fields.insert_or_assign("op", Json(std::string(op)));
    fields.insert_or_assign("project", Json(project));
    return Json(std::move(fields));
  }
  // The binding of a teammate's project to `catalog`, through a port on the teammate's loopback.
  Json sorel_binding(size_t side, const sorel_test::FakeSorelApp& catalog) {
    bridges_.push_back(std::make_unique<LoopbackBridge>(nets_.side(side).ns, catalog.control_port()));
    EXPECT_NE(bridges_.back()->port(), 0);
    return Json(JsonObject{{"kind", Json("sorel-control")}, {"port", Json(uint64_t(bridges_.back()->port()))}});
  }
  // `who` lists `other` as online in the project's "status".
  bool online(Teammate& who, const Teammate& other, const std::string& project) {
    const Json status = result(who, request("status", project));
    const Json* teammates = status.get("teammates");
    if (!teammates || !teammates->is_array()) return false;
    for (const Json& t : teammates->as_array())
      if (text_at(t, "device") == other.device && e2e::written(t, "online") == "true") return true;
    return false;
  }
  // Ann's project with Bob as a member (`mode` empty: the default), holding `items`.
  std::string share(const char* mode, const std::string& items) {
    JsonObject member{{"account", Json(bob_.account)}};
    if (*mode) member.insert_or_assign("role", Json("editor"));
    Json members = Json::array();
    members.push_back(Json(std::move(member)));
    JsonObject fields{{"members", members}, {"name", Json("Poster")}, {"op", Json("create-project")}};
    if (*mode) fields.insert_or_assign("mode", Json(mode));
    const std::string project = text_at(result(ann_, Json(std::move(fields))), "project");
    EXPECT_FALSE(project.empty());
    EXPECT_TRUE(write_file_atomic(project_folder(ann_, project) / "app.json", items));
    return project;
  }
  void join(const std::string& project, JsonObject fields = {}) {
    fields.insert_or_assign("from", Json(ann_.device));
    const Json joined = result(bob_, request("join", project, std::move(fields)));
    ASSERT_EQ(text_at(joined, "project"), project) << logs();
  }
  void set(Teammate& t, const std::string& project, const char* key, int size) {
    result(t, request("set", project, {{"field", Json("size")}, {"key", Json(key)}, {"value", Json(size)}}));
  }
  std::string app_json(const Teammate& t, const std::string& project) const {
    return read_file(project_folder(t, project) / "app.json").value_or("");
  }
  bool app_shows(const Teammate& t, const std::string& project, int size) const {
    const std::string want = "\"size\": " + std::to_string(size);
    return testchild::wait_until([&] { return app_json(t, project).find(want) != std::string::npos; }, kLimit);
  }
  std::string head(Teammate& t, const std::string& project) {
    return text_at(result(t, request("status", project)), "head");
  }

  Namespaces nets_;  // outlives the children and the bridges
  std::vector<std::unique_ptr<LoopbackBridge>> bridges_;
  // The catalogs outlive the daemons, which TearDown stops.
  std::unique_ptr<sorel_test::FakeSorelApp> ann_catalog_, bob_catalog_;
  Teammate ann_{"ann", "Ann"};
  Teammate bob_{"bob", "Bob"};
};

constexpr std::string_view kTitle =
    R"({"title":{"kind":"lab.photo","lane":"develop","schema":1,"state":{"size":12},"assets":[]}})";

TEST_F(NoDirectPath, SyncApprovalAndAFetchGoThroughTheRelay) {
  ASSERT_NO_FATAL_FAILURE(sign_in(ann_));
  ASSERT_NO_FATAL_FAILURE(sign_in(bob_));

  // Sync: a live project, joined, an edit each way.
  const std::string live = share("live", std::string(kTitle));
  ASSERT_FALSE(live.empty());
  set(ann_, live, "title", 13);
  ASSERT_NO_FATAL_FAILURE(join(live));
  ASSERT_TRUE(app_shows(bob_, live, 13)) << logs();
  set(bob_, live, "title", 20);
  ASSERT_TRUE(app_shows(ann_, live, 20)) << logs();
  set(ann_, live, "title", 21);
  ASSERT_TRUE(app_shows(bob_, live, 21)) << logs();
  EXPECT_TRUE(testchild::wait_until([&] { return head(ann_, live) == head(bob_, live); }, kLimit)) << logs();

  // A media fetch: a photo in Ann's catalog, whose original Bob fetches into his.
  const std::string photo = testkit::random_bytes(1'000'000, 7);
  const std::string photo_hash = hash_bytes(std::string_view(photo)).hex();
  const fs::path photo_file = dir_.path() / "photos" / "IMG_0001.raw";
  fs::create_directories(photo_file.parent_path());
  ASSERT_TRUE(write_file_atomic(photo_file, photo));
  for (const char* who : {"ann-sorel", "bob-sorel"}) fs::create_directories(dir_.path() / who);
  ann_catalog_ = std::make_unique<sorel_test::FakeSorelApp>(dir_.path() / "ann-sorel");
  bob_catalog_ = std::make_unique<sorel_test::FakeSorelApp>(dir_.path() / "bob-sorel");
  ann_catalog_->ask(write_json(Json(JsonObject{{"op", Json("add")}, {"path", Json(photo_file.string())}})));
  Json members = Json::array();
  members.push_back(Json(JsonObject{{"account", Json(bob_.account)}, {"role", Json("editor")}}));
  const std::string shoot = text_at(result(ann_, Json(JsonObject{{"app", sorel_binding(0, *ann_catalog_)},
                                                                 {"members", members},
                                                                 {"mode", Json("live")},
                                                                 {"name", Json("Shoot")},
                                                                 {"op", Json("create-project")}})),
                                    "project");
  ASSERT_FALSE(shoot.empty()) << logs();
  ASSERT_NO_FATAL_FAILURE(join(shoot, {{"app", sorel_binding(1, *bob_catalog_)}}));
  // Once Ann's catalog is recorded and has reached Bob, and Ann is online to him.
  ASSERT_TRUE(testchild::wait_until(
      [&] {
        return write_json(result(bob_, request("media", shoot))).find(photo_hash) != std::string::npos &&
               online(bob_, ann_, shoot);
      },
      kLimit))
      << logs();
  const Json started = result(bob_, request("fetch-original", shoot, {{"key", Json(photo_hash + "#develop")}}));
  ASSERT_EQ(e2e::written(started, "started"), "true") << write_json(started);
  std::optional<Json> ended;
  ASSERT_TRUE(testchild::wait_until(
      [&] {
        ended = e2e::last_event(log(bob_), "original", "");
        return ended && text_at(*ended, "state") != "downloading";
      },
      kLimit))
      << logs();
  ASSERT_EQ(text_at(*ended, "state"), "ready") << write_json(*ended);
  const fs::path fetched = bob_.home / "media" / "originals" / shoot.substr(0, 8) / "IMG_0001.raw";
  EXPECT_TRUE(read_file(fetched) == photo) << fetched;
  const Json held = bob_catalog_->ask(R"({"op":"photos"})");
  EXPECT_NE(write_json(held).find(fetched.string()), std::string::npos) << write_json(held);

  // Approval: Bob's edit waits for Ann, who approves it, and Bob follows main.
  const std::string approve = share("", std::string(kTitle));
  ASSERT_FALSE(approve.empty());
  set(ann_, approve, "title", 14);
  ASSERT_NO_FATAL_FAILURE(join(approve));
  ASSERT_TRUE(app_shows(bob_, approve, 14)) << logs();
  set(bob_, approve, "title", 30);
  ASSERT_TRUE(ann_.daemon->wait_err(R"("pending":[{"account":"bob")", kLimit)) << logs();
  const Json approved = result(ann_, request("approve", approve, {{"member", Json("bob")}}));
  const std::string main = text_at(approved, "main");
  ASSERT_EQ(main.size(), 64u) << write_json(approved);
  ASSERT_TRUE(bob_.daemon->wait_err(R"("state":"approved")", kLimit)) << logs();
  EXPECT_TRUE(testchild::wait_until([&] { return head(bob_, approve) == main; }, kLimit)) << logs();
  EXPECT_TRUE(app_shows(bob_, approve, 30)) << logs();

  // Each daemon's log says its teammate's connections came through the relay, and none came directly.
  for (auto [to, from] : {std::pair{&ann_, &bob_}, std::pair{&bob_, &ann_}}) {
    const std::string line = "sync connection from " + from->device.substr(0, 8);
    EXPECT_NE(log(*to).find(line + " came through the relay"), std::string::npos) << log(*to);
    EXPECT_EQ(log(*to).find(line + " came directly"), std::string::npos) << log(*to);
  }
}

}  // namespace
