// The real program with the stand-in catalog on its control port: signed in
// through the stand-in service, a project created bound to the catalog, an
// edit made on the catalog's test port reported as "saved" to `holvand
// watch`; the catalog going away is an "app" event, and its return resumes
// the recording.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "account/vnt.hpp"
#include "apps/sorel/fake_sorel_process.hpp"
#include "atomic_file.hpp"
#include "json.hpp"
#include "program_child.hpp"
#include "temp_dir.hpp"

using namespace holvan;
using namespace holvan::sorel_test;
using testchild::Child;
using namespace std::chrono_literals;

namespace {

constexpr auto kLimit = 60s;

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

class SorelEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    vnt_ = std::make_unique<Child>(FAKE_VNT_PATH, std::vector<std::string>{}, dir_.path() / "vnt.out",
                                   dir_.path() / "vnt.err");
    ASSERT_TRUE(vnt_->started());
    ASSERT_TRUE(vnt_->wait_out("\n")) << vnt_->err();
    vnt_url_ = first_line(vnt_->out());
    relay_ = std::make_unique<Child>(
        RELAY_PATH, std::vector<std::string>{"--bind", "127.0.0.1:" + std::to_string(testchild::free_port())},
        dir_.path() / "relay.out", dir_.path() / "relay.err");
    ASSERT_TRUE(relay_->started());
    ASSERT_TRUE(relay_->wait_out("\n")) << relay_->err();
    relay_url_ = first_line(relay_->out());
    auto client = new_service_client(vnt_url_);
    ASSERT_TRUE(client) << client.error().joined();
    control_ = std::move(*client);
    home_ = dir_.path() / "ann";
    port_ = testchild::free_port();
    fs::create_directories(dir_.path() / "sorel");
  }
  void TearDown() override {
    if (daemon_) {
      daemon_->interrupt();
      EXPECT_EQ(daemon_->wait_exit(20s), 0) << daemon_->err();
    }
    relay_->interrupt();
    relay_->wait_exit(5s);
    vnt_->interrupt();
    vnt_->wait_exit(5s);
  }

  std::unique_ptr<Child> holvand(std::vector<std::string> args) {
    args.insert(args.end(), {"--home", home_.string(), "--api-port", std::to_string(port_)});
    auto n = std::to_string(++children_);
    std::vector<std::string> env{"HOLVAN_VNT_URL=" + vnt_url_, "HOLVAN_RELAY_URL=" + relay_url_};
    return std::make_unique<Child>(HOLVAND_PATH, args, dir_.path() / ("out" + n), dir_.path() / ("err" + n), env);
  }
  Json result(const Json& request) {
    auto child = holvand({"call", "--json", write_json(request)});
    EXPECT_EQ(child->wait_exit(kLimit), 0) << child->err();
    auto answer = parse_json(child->out());
    EXPECT_TRUE(answer) << child->out();
    if (!answer) return Json();
    const Json* ok = answer->get("ok");
    EXPECT_TRUE(ok && ok->is_bool() && ok->as_bool()) << write_json(request) << " -> " << child->out();
    const Json* r = answer->get("result");
    return r ? *r : Json();
  }
  void sign_in() {
    daemon_ = holvand({"run"});
    ASSERT_TRUE(daemon_->wait_err("[holvand] not signed in yet", kLimit)) << daemon_->err();
    Json started = result(Json(JsonObject{{"op", Json("sign-in")}}));
    const std::string code = started.get("code")->as_string();
    Json approve(JsonObject{{"account", Json("ann")}, {"name", Json("Ann")}, {"user_code", Json(code)}});
    auto reply = post_service_json(control_, "/_control/approve", approve);
    ASSERT_TRUE(reply) << reply.error().joined();
    ASSERT_EQ(reply->status, 200);
    ASSERT_TRUE(daemon_->wait_err(" online as ", kLimit)) << daemon_->err();
  }

  testkit::TempDir dir_;
  int children_ = 0;
  std::unique_ptr<Child> vnt_, relay_, daemon_;
  std::string vnt_url_, relay_url_;
  ServiceClient control_;
  fs::path home_;
  uint16_t port_ = 0;
};

}  // namespace

TEST_F(SorelEndToEnd, EditsAreSavedAndACatalogThatGoesAwayComesBack) {
  FakeSorelApp catalog(dir_.path() / "sorel");
  catalog.ask(R"({"op":"add","content_hash":")" + std::string(64, 'a') + R"(","file_name":"a.raw","captured":"t"})");
  sign_in();
  if (HasFatalFailure()) return;
  auto watcher = holvand({"watch"});
  ASSERT_TRUE(watcher->wait_out("subscribed", kLimit)) << watcher->err();

  Json app(JsonObject{{"kind", Json("sorel-control")}, {"port", Json(uint64_t(catalog.control_port()))}});
  Json made = result(Json(JsonObject{{"app", app}, {"name", Json("Shoot")}, {"op", Json("create-project")}}));
  ASSERT_EQ(made.get("items")->as_u64(), 3u) << write_json(made);

  catalog.ask(R"({"op":"edit","id":1,"rating":5})");
  ASSERT_TRUE(watcher->wait_out("\"event\":\"saved\"", kLimit)) << daemon_->err();

  catalog.stop();
  ASSERT_TRUE(watcher->wait_out("\"event\":\"app\"", kLimit)) << daemon_->err();

  catalog.restart();
  catalog.ask(R"({"op":"edit","id":1,"flag":"pick"})");
  ASSERT_TRUE(testchild::wait_until(
      [&] { return testchild::count_of(watcher->out(), "\"event\":\"saved\"") >= 2; }, kLimit))
      << daemon_->err();
}
