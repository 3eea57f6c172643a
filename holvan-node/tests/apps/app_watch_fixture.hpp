// A project's app watcher run with the real forms on a manual clock, so a
// test decides when each pass runs and reads the events it sent.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "approve/review_hooks.hpp"
#include "apps/app_watcher.hpp"
#include "async_test_util.hpp"
#include "node/hub.hpp"
#include "runtime/runtime.hpp"

namespace holvan::nodetest {

struct AppWatch {
  std::shared_ptr<Project> project;
  Runtime rt{2, 2};
  ManualTaskClock clock{1'700'000'000'000};
  BroadcastReceiver<Json> events;
  std::atomic<bool> ended{false};

  AppWatch(std::shared_ptr<Project> p, const std::shared_ptr<Hub>& hub)
      : project(std::move(p)), events(hub->node_events.subscribe()) {
    AppWatchEnv env{&clock, &rt.blocking_pool(), {}, run_app_watch_hooks()};
    rt.spawn([](std::shared_ptr<Project> p, std::weak_ptr<Hub> h, AppWatchEnv env, std::atomic<bool>& ended) -> Task<> {
      co_await app_watch_task(std::move(p), std::move(h), std::move(env));
      ended = true;
    }(project, hub, std::move(env), ended));
    EXPECT_TRUE(asleep());
  }
  ~AppWatch() {
    project->left = true;
    for (int i = 0; i < 20 && !ended; ++i)
      if (asleep()) clock.advance(kAppWatchPeriodMs + kAppWatchFailurePauseMs);
  }
  bool asleep() {
    return testing::eventually([&] { return clock.sleepers() == 1 || ended; });
  }
  // One pass: the period passes (waking the sleeper at once), and the
  // watcher sleeps again; the kinds of the events it sent.
  std::vector<std::string> pass(uint64_t ms = kAppWatchPeriodMs) {
    EXPECT_TRUE(asleep());
    clock.advance(ms);
    EXPECT_TRUE(asleep());
    std::vector<std::string> kinds;
    for (auto got = events.try_recv(); got.kind == Received<Json>::Kind::value; got = events.try_recv())
      kinds.push_back(got.value->get("event")->as_string());
    return kinds;
  }
};

}  // namespace holvan::nodetest
