// What one answer of an app costs the real daemon: the stand-in Cadra and
// Imara windows answer the daemon's read of their items with one line of
// zeros (`[0,0,...]`), or with a line that never ends, and the daemon's peak
// resident size (VmHWM) is read from /proc before and after.
// - AppAnswerMemory.OneLargeAnswerCostsAboutItsLine asserts a bound generous
//   enough for a loaded machine, with lines of a few tens of MB.
// - The probe (run by hand: --gtest_also_run_disabled_tests
//   --gtest_filter='AppAnswerMemory.*') prints the figures of the sizes the
//   fault was found with: about 104 MB to Cadra and 210 MB to Imara, and a
//   line without end to each, with how long the daemon took to give it up.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "apps/cadra/fake_cadra_process.hpp"
#include "apps/imara/fake_imara_process.hpp"
#include "daemon_test.hpp"
#include "proc_status.hpp"

using namespace holvan;
using holvan::testing::mb;
using holvan::testing::status_kb;
using e2e::Teammate;
using namespace std::chrono_literals;

namespace {

constexpr auto kLimit = 120s;

enum class App { cadra, imara };
const char* name_of(App app) { return app == App::cadra ? "Cadra" : "Imara"; }

struct Figures {
  long before_kb = 0;  // the peak once the project was made
  long after_kb = 0;   // the peak after the answer was refused
  double seconds = 0;  // from the request to its failure
  std::string error;
};

struct Case {
  App app;
  std::string what;
  const char* faults;
  uint64_t line = 0;  // the line asserted about; 0: figures only
};

class AppAnswerMemory : public e2e::DaemonTest, public ::testing::WithParamInterface<Case> {
 protected:
  AppAnswerMemory() : DaemonTest(kLimit) {}
  void SetUp() override {
    DaemonTest::SetUp();
    place(ann_);
  }

  // A project bound to a fresh window of `app`; then the window answers
  // every read of its items with `faults`, and "items" is asked once.
  Figures measure(App app, const Json& faults) {
    Figures out;
    std::unique_ptr<cadra_test::FakeCadraWindow> cadra;
    std::unique_ptr<imara_test::FakeImaraWindow> imara;
    Json binding;
    if (app == App::cadra) {
      cadra = std::make_unique<cadra_test::FakeCadraWindow>(dir_.path() / "cadra");
      cadra->open(dir_.path() / "cadra" / "film.cadra");
      binding = cadra->binding();
    } else {
      imara = std::make_unique<imara_test::FakeImaraWindow>(dir_.path() / "imara");
      imara->start();
      binding = imara->binding();
    }
    sign_in(ann_);
    if (::testing::Test::HasFatalFailure()) return out;
    const Json made = result(ann_, Json(JsonObject{{"app", binding}, {"name", Json("Film")}, {"op", Json("create-project")}}));
    const Json* project = made.get("project");
    EXPECT_TRUE(project && project->is_string()) << write_json(made);
    if (!project || !project->is_string()) return out;
    const pid_t pid = ann_.daemon->pid();
    out.before_kb = status_kb(pid, "VmHWM");
    if (cadra) cadra->set_faults(faults);
    else imara->ask(Json(JsonObject{{"op", Json("set_faults")}, {"faults", faults}}));
    const auto start = std::chrono::steady_clock::now();
    out.error = refusal(ann_, Json(JsonObject{{"op", Json("items")}, {"project", *project}}));
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    out.after_kb = status_kb(pid, "VmHWM");
    // The window answers again as it should, so the app watcher's next read is a small one.
    if (cadra) cadra->clear_faults();
    else imara->ask(R"({"op":"clear_faults"})");
    return out;
  }

  Teammate ann_{"ann", "Ann"};
};

void print(App app, const std::string& what, const Figures& f) {
  std::printf("[probe] %s, %s: peak %.1f MB -> %.1f MB (+%.1f MB), given up after %.1f s: %s\n", name_of(app),
              what.c_str(), mb(f.before_kb), mb(f.after_kb), mb(f.after_kb - f.before_kb), f.seconds, f.error.c_str());
}

}  // namespace

// One answer of a few tens of MB whose value would hold far more than its
// line is refused having cost the daemon about the line once: the bound
// asserted (three times the line and 48 MB) leaves room for the allocator
// and a loaded machine, and is still well below what building it would take
// (about forty times the line). The probe only prints its figures.
TEST_P(AppAnswerMemory, OneAnswerCostsAboutItsLine) {
  const Case& c = GetParam();
  const Figures f = measure(c.app, *parse_json(c.faults));
  if (HasFatalFailure()) return;
  print(c.app, c.what, f);
  if (c.line == 0) return;
  EXPECT_NE(f.error.find("too large to take"), std::string::npos) << f.error;
#if !defined(__SANITIZE_ADDRESS__)
  // The sanitizer's own redzones and quarantine hold memory no run of the
  // daemon does: the bound is the release daemon's.
  EXPECT_LT(f.after_kb - f.before_kb, long(3 * c.line / 1024) + 48 * 1024);
#endif
}

INSTANTIATE_TEST_SUITE_P(Bounded, AppAnswerMemory,
                         ::testing::Values(Case{App::cadra, "24 MiB of zeros", R"({"zeros_answer":25165824})", 24u << 20},
                                           Case{App::imara, "24 MiB of zeros", R"({"zeros_answer":25165824})", 24u << 20}),
                         [](const auto& info) { return std::string(name_of(info.param.app)); });

INSTANTIATE_TEST_SUITE_P(
    DISABLED_Probe, AppAnswerMemory,
    ::testing::Values(Case{App::cadra, "one line of about 104 MB of zeros", R"({"zeros_answer":103800000})"},
                      Case{App::cadra, "a line without end", R"({"endless_answer":true})"},
                      Case{App::imara, "one line of about 210 MB of zeros", R"({"zeros_answer":210000000})"},
                      Case{App::imara, "a line without end", R"({"endless_answer":true})"}),
    [](const auto& info) {
      return std::string(name_of(info.param.app)) + (std::string(info.param.faults).find("endless") != std::string::npos
                                                         ? "_Endless"
                                                         : "_Zeros");
    });
