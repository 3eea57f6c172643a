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

#include "apps/sorel/fake_sorel_process.hpp"
#include "daemon_test.hpp"

using namespace holvan;
using namespace holvan::sorel_test;
using e2e::Teammate;
using namespace std::chrono_literals;

namespace {

constexpr auto kLimit = 60s;

class SorelEndToEnd : public e2e::DaemonTest {
 protected:
  SorelEndToEnd() : DaemonTest(kLimit) {}
  void SetUp() override {
    DaemonTest::SetUp();
    place(ann_);
    fs::create_directories(dir_.path() / "sorel");
  }

  Teammate ann_{"ann", "Ann"};
};

}  // namespace

TEST_F(SorelEndToEnd, EditsAreSavedAndACatalogThatGoesAwayComesBack) {
  FakeSorelApp catalog(dir_.path() / "sorel");
  catalog.ask(R"({"op":"add","content_hash":")" + std::string(64, 'a') + R"(","file_name":"a.raw","captured":"t"})");
  sign_in(ann_);
  if (HasFatalFailure()) return;
  auto watcher = holvand(ann_, {"watch"});
  ASSERT_TRUE(watcher->wait_out("subscribed", kLimit)) << watcher->err();

  Json app(JsonObject{{"kind", Json("sorel-control")}, {"port", Json(uint64_t(catalog.control_port()))}});
  Json made = result(ann_, Json(JsonObject{{"app", app}, {"name", Json("Shoot")}, {"op", Json("create-project")}}));
  ASSERT_EQ(made.get("items")->as_u64(), 3u) << write_json(made);

  catalog.ask(R"({"op":"edit","id":1,"rating":5})");
  ASSERT_TRUE(watcher->wait_out("\"event\":\"saved\"", kLimit)) << ann_.daemon->err();

  catalog.stop();
  ASSERT_TRUE(watcher->wait_out("\"event\":\"app\"", kLimit)) << ann_.daemon->err();

  catalog.restart();
  catalog.ask(R"({"op":"edit","id":1,"flag":"pick"})");
  ASSERT_TRUE(testchild::wait_until(
      [&] { return testchild::count_of(watcher->out(), "\"event\":\"saved\"") >= 2; }, kLimit))
      << ann_.daemon->err();
}
