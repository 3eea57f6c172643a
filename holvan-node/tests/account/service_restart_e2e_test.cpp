// A service that lost its state (started afresh on the same address): the
// signed-in daemon's service ops answer the 401 sentence while "sign-in"
// says it is signed in already; "sign-out" and then "sign-in" at the new
// service is the way out. What the new sign-in does not bring back: the
// project's service id in vnt.json, which the new service does not know,
// until the project is shared there again.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "daemon_test.hpp"

using namespace holvan;
using e2e::Teammate;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kLimit = 60s;
constexpr std::string_view kNotSignedIn = "This computer is not signed in to Vantiro. Sign in again.";

class ServiceStartedAfresh : public e2e::DaemonTest {
 protected:
  ServiceStartedAfresh() : DaemonTest(kLimit) {}
  void SetUp() override {
    DaemonTest::SetUp();
    if (HasFatalFailure()) return;
    port_ = testchild::free_port();
    start_service();
    if (HasFatalFailure()) return;
    place(ann_);
    ann_.vnt_url = url_;
  }
  void TearDown() override {
    DaemonTest::TearDown();
    if (service_) {
      service_->interrupt();
      service_->wait_exit(5s);
    }
  }

  // A stand-in without a state file on `port_`: each start is a new service.
  void start_service() {
    const std::string n = std::to_string(++starts_);
    service_ = std::make_unique<testchild::Child>(FAKE_VNT_PATH, std::vector<std::string>{"--port", std::to_string(port_)},
                                                  dir_.path() / ("own-vnt.out" + n), dir_.path() / ("own-vnt.err" + n));
    ASSERT_TRUE(service_->started());
    ASSERT_TRUE(service_->wait_out("\n")) << service_->err();
    const std::string url = service_->out().substr(0, service_->out().find('\n'));
    if (!url_.empty()) {
      ASSERT_EQ(url, url_);
    }
    url_ = url;
    auto client = new_service_client(url_);
    ASSERT_TRUE(client) << client.error().joined();
    client_ = std::move(*client);
  }
  void restart_service() {
    service_->interrupt();
    ASSERT_EQ(service_->wait_exit(kLimit), 0) << service_->err();
    start_service();
  }

  // The daemon's sign-in at this test's own service, once it waits for one.
  void sign_in_here(size_t nth) { sign_in_here(ann_, nth); }
  void sign_in_here(Teammate& t, size_t nth) {
    ASSERT_TRUE(t.daemon->wait_err("[holvand] not signed in yet", kLimit, nth)) << t.daemon->err();
    Json started = result(t, Json(JsonObject{{"op", Json("sign-in")}}));
    ASSERT_TRUE(started.get("code")) << write_json(started);
    Json approve(JsonObject{{"account", Json(t.account)},
                            {"name", Json(t.name)},
                            {"user_code", Json(started.get("code")->as_string())}});
    auto reply = post_service_json(client_, "/_control/approve", approve);
    ASSERT_TRUE(reply) << reply.error().joined();
    ASSERT_EQ(reply->status, 200) << write_json(reply->body);
    ASSERT_TRUE(t.daemon->wait_err(" online as ", kLimit, nth)) << t.daemon->err();
    t.device = result(t, Json(JsonObject{{"op", Json("hello")}})).get("device")->as_string();
  }
  // "hello"'s "signed_in", as JSON.
  std::string signed_in() {
    const Json hello = result(ann_, Json(JsonObject{{"op", Json("hello")}}));
    return write_json(hello.get("signed_in") ? *hello.get("signed_in") : Json());
  }
  // "share"'s id; empty when it gave none.
  std::string shared_id(const std::string& project) {
    const Json answer = result(ann_, op("share", project));
    const Json* id = answer.get("shared");
    return id && id->is_string() ? id->as_string() : std::string();
  }
  Json op(const char* name, const std::string& project) {
    return Json(JsonObject{{"op", Json(name)}, {"project", Json(project)}});
  }

  Teammate ann_{"ann", "Ann"};
  Teammate bob_{"bob", "Bob"};
  uint16_t port_ = 0;
  int starts_ = 0;
  std::string url_;
  std::unique_ptr<testchild::Child> service_;
  ServiceClient client_;
};

TEST_F(ServiceStartedAfresh, SignOutThenSignInIsTheWayAndTheOldServiceIdStays) {
  start(ann_);
  sign_in_here(1);
  const Json made = result(ann_, Json(JsonObject{{"mode", Json("approve")},
                                                 {"name", Json("Poster")},
                                                 {"op", Json("create-project")}}));
  ASSERT_TRUE(made.get("project")) << write_json(made);
  const std::string project = made.get("project")->as_string();
  const std::string shared = shared_id(project);
  ASSERT_FALSE(shared.empty());
  const fs::path vnt_json = project_folder(ann_, project) / "vnt.json";
  ASSERT_TRUE(fs::exists(vnt_json));

  restart_service();
  if (HasFatalFailure()) return;
  // The certificate is the old service's: this daemon still counts itself signed in.
  EXPECT_EQ(refusal(ann_, Json(JsonObject{{"op", Json("shared-projects")}})), kNotSignedIn);
  EXPECT_EQ(refusal(ann_, Json(JsonObject{{"op", Json("sign-in")}})), "This computer is already signed in.");
  EXPECT_EQ(signed_in(), "true");

  EXPECT_EQ(write_json(result(ann_, Json(JsonObject{{"op", Json("sign-out")}}))), R"("signed out")");
  sign_in_here(2);
  if (HasFatalFailure()) return;
  EXPECT_EQ(signed_in(), "true");
  EXPECT_EQ(write_json(result(ann_, Json(JsonObject{{"op", Json("shared-projects")}}))),
            R"({"mine":[],"shared":[]})");

  // The project stays, and so does its old service id, which the new service does not know.
  EXPECT_EQ(shared_id(project), shared);
  const Json invite(JsonObject{{"email", Json("bob@example.com")}, {"op", Json("invite")}, {"project", Json(project)}});
  const std::string invite_refusal = refusal(ann_, invite);
  const std::string people_refusal = refusal(ann_, op("people", project));
  EXPECT_EQ(invite_refusal, "That project does not exist.");
  EXPECT_EQ(people_refusal, "That project does not exist.");
  const Json status = result(ann_, op("status", project));
  EXPECT_EQ(write_json(status.get("name") ? *status.get("name") : Json()), R"("Poster")");
  // The project trusts only the first service's key, and says so.
  const Json* key = status.get("service_key");
  ASSERT_TRUE(key && key->get("signs_with") && key->get("trusted")) << write_json(status);
  ASSERT_EQ(key->get("trusted")->as_array().size(), 1u) << write_json(status);
  const std::string old_key = key->get("trusted")->as_array()[0].as_string();
  const std::string new_key = key->get("signs_with")->as_string();
  EXPECT_NE(old_key, new_key);
  // A teammate's sessions on it fail: one line for the project, with both
  // keys and the ways out, not one for each try.
  const std::string teammate(64, 'a');
  EXPECT_EQ(write_json(result(ann_, Json(JsonObject{{"device", Json(teammate)}, {"op", Json("add-teammate")},
                                                    {"project", Json(project)}}))),
            R"("following")");
  const std::string told = project.substr(0, 8) + ": this project trusts only the Vantiro key(s) it was made with (" +
                           old_key.substr(0, 16) + "…), but Vantiro now signs with another (" + new_key.substr(0, 16) +
                           "…)";
  ASSERT_TRUE(ann_.daemon->wait_err(told, kLimit)) << ann_.daemon->err();
  EXPECT_NE(ann_.daemon->err().find("the owner makes a new project and invites the members"), std::string::npos);
  EXPECT_EQ(testchild::count_of(ann_.daemon->err(), teammate.substr(0, 8) + " on " + project.substr(0, 8)), 0u)
      << ann_.daemon->err();

  // Without the old id, "share" registers the project at the new service under a new one.
  ASSERT_TRUE(fs::remove(vnt_json));
  const std::string again = shared_id(project);
  EXPECT_NE(again, shared);
  EXPECT_EQ(write_json(result(ann_, invite)), R"({"message":"Invite sent."})");
  const Json people = result(ann_, op("people", project));
  EXPECT_EQ(write_json(people.get("shared") ? *people.get("shared") : Json()), write_json(Json(again)));
}

// Two teammates on a project made before the service started afresh, each
// signed in anew: each daemon refuses the other's sessions, for a certificate
// signed with a key the project does not trust, with one line per project
// and teammate that names both keys and the ways out, not one for each try.
TEST_F(ServiceStartedAfresh, ATeammateRefusedForTheOldKeyIsToldOnce) {
  // Under this switch each connection that comes in says so: the tries can be counted.
  extra_env_ = {"HOLVAN_TEST_BLOCK_DIRECT=1"};
  place(bob_);
  bob_.vnt_url = url_;
  start(ann_);
  sign_in_here(ann_, 1);
  start(bob_);
  sign_in_here(bob_, 1);
  if (HasFatalFailure()) return;
  const std::string project = create_live_project(ann_, {&bob_}, "{}");
  ASSERT_FALSE(project.empty());
  result(bob_, Json(JsonObject{{"from", Json(ann_.device)}, {"op", Json("join")}, {"project", Json(project)}}));
  ASSERT_TRUE(ann_.daemon->wait_err(R"("name":"Bob","online":true)", kLimit)) << ann_.daemon->err();
  const Json status_op = op("status", project);

  restart_service();
  if (HasFatalFailure()) return;
  for (Teammate* t : {&ann_, &bob_}) {
    EXPECT_EQ(write_json(result(*t, Json(JsonObject{{"op", Json("sign-out")}}))), R"("signed out")");
    sign_in_here(*t, 2);
    if (HasFatalFailure()) return;
  }
  const Json status = result(ann_, status_op);
  const Json* key = status.get("service_key");
  ASSERT_TRUE(key && key->get("signs_with") && key->get("trusted")) << write_json(status);
  const std::string trusted = key->get("trusted")->as_array()[0].as_string().substr(0, 16);
  const std::string signs_with = key->get("signs_with")->as_string().substr(0, 16);

  for (auto [serving, dialling] : {std::pair{&ann_, &bob_}, std::pair{&bob_, &ann_}}) {
    SCOPED_TRACE(serving->name + " serving " + dialling->name);
    const std::string& name = dialling->name;
    // (The refusal line's first part may be the connection's end instead,
    // when the teammate closes it before the refusal is finished.)
    const std::string refused = "device certificate for " + name + " is not signed by a trusted identity provider";
    const std::string told = "; project " + project.substr(0, 8) +
                             " trusts only the Vantiro key(s) it was made with (" + trusted + "…), but " + name +
                             "'s certificate is signed with another (" + signs_with +
                             "…, the one Vantiro now signs with): either start the earlier Vantiro again with its "
                             "saved state, or the owner makes a new project and invites the members; " +
                             name + "'s further sessions to this project are refused without a line each time\n";
    ASSERT_TRUE(serving->daemon->wait_err(told, 3 * kLimit)) << serving->daemon->err();
    // Two more tries of the teammate come in, and are refused without a line.
    const std::string came = "test switch: sync connection from " + dialling->device.substr(0, 8);
    const size_t tries = testchild::count_of(serving->daemon->err(), came);
    ASSERT_TRUE(serving->daemon->wait_err(came, 3 * kLimit, tries + 2)) << serving->daemon->err();
    const std::string log = serving->daemon->err();
    EXPECT_EQ(testchild::count_of(log, told), 1u) << log;
    EXPECT_LE(testchild::count_of(log, refused), 1u) << log;
    EXPECT_EQ(testchild::count_of(log.substr(log.find(told)), "connection ended: "), 0u) << log;
  }
}

}  // namespace
