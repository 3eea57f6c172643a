// The real program with the stand-in Cadra window on its control port:
// signed in through the stand-in service, a project created bound to the
// window, and a trim made on the window's test port reported as "saved" to
// `holvand watch`.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "apps/cadra/fake_cadra_process.hpp"
#include "daemon_test.hpp"

using namespace holvan;
using namespace holvan::cadra_test;
using e2e::Teammate;
using namespace std::chrono_literals;

namespace {

constexpr auto kLimit = 60s;

class CadraEndToEnd : public e2e::DaemonTest {
 protected:
  CadraEndToEnd() : DaemonTest(kLimit) {}
  void SetUp() override {
    DaemonTest::SetUp();
    place(ann_);
  }

  Teammate ann_{"ann", "Ann"};
};

}  // namespace

TEST_F(CadraEndToEnd, ATrimInTheWindowIsSaved) {
  FakeCadraWindow window(dir_.path() / "cadra");
  const Json opened = window.open(dir_.path() / "cadra" / "film.cadra");
  const uint64_t sequence = opened.get("sequences")->as_array().at(0).as_u64();
  const uint64_t clip = window.add_clip(sequence);
  sign_in(ann_);
  if (HasFatalFailure()) return;
  auto watcher = holvand(ann_, {"watch"});
  ASSERT_TRUE(watcher->wait_out("subscribed", kLimit)) << watcher->err();

  const Json made = result(ann_, Json(JsonObject{{"app", window.binding()},
                                                 {"name", Json("Film")},
                                                 {"op", Json("create-project")}}));
  ASSERT_EQ(made.get("items") ? *made.get("items") : Json(), Json(uint64_t{3}))
      << "the track's two parts and the clip's edit\n"
      << write_json(made);
  EXPECT_NE(window.state().get("block")->as_u64(), 0u) << "the window was linked";

  window.trim(sequence, clip, 0, 254016000000 / 2, 0);
  ASSERT_TRUE(watcher->wait_out("\"event\":\"saved\"", kLimit)) << ann_.daemon->err();
  EXPECT_EQ(count_of(window.sent(), "file.save"), 0u) << "recording applies nothing";
}
