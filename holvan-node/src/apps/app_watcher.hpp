// The app watcher: once a second it records the bound app's items of a
// project whose binding is not the toy editor. A recorded edit moves the
// head file and this device's own ref (approval projects), goes out on the
// project's `head_updates` and is reported as a "saved" event; a failure is
// reported as an "app" event and the next pass waits 4 seconds more.
//
// The task holds its project and, only during a pass, the Hub: it ends at
// the first pass that finds the project left or the run's Hub gone. Time and
// sleeps go through the environment's clock, so tests drive it by hand.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "apps/bring_to_app.hpp"
#include "node/hub.hpp"
#include "runtime/runtime.hpp"

namespace holvan {

inline constexpr uint64_t kAppWatchPeriodMs = 1000;
// Added to the period after a failed pass: the next one starts 5 s later.
inline constexpr uint64_t kAppWatchFailurePauseMs = 4000;

// What the approval workflow does around the watcher's passes; the run fills
// them (sync/run_parts.cpp).
struct AppWatchHooks {
  // Puts a view the last run left in the window back on the head; false
  // while it stays. Blocking, under the work lock. None: the view stays,
  // and nothing is recorded while it does.
  std::function<bool(Hub&, Project&, const ShownVersion& left)> restore_left_view;
  // Sends the apps the review report after a recorded edit when it changed.
  // Blocking. None: no report.
  std::function<void(Hub&, Project&)> emit_review_event;
  // After a recorded edit moved the head, before the own ref is published:
  // moves a branch whose head holds a version teammates refuse back before
  // it. Blocking, under the work lock. None: nothing.
  std::function<Result<bool>(Hub&, Project&)> before_publish;
};

struct AppWatchEnv {
  TaskClock* clock = &SystemTaskClock::instance();
  BlockingPool* blocking = nullptr;  // where the app is called; required
  AppFormHook app_form;              // test seam (bring_to_app.hpp)
  AppWatchHooks hooks;
};

// The "saved" event: the head's short id (null without one), the time, the
// number of changed item groups and the project id.
Json saved_event(const Project& project, const std::optional<ObjectId>& head, uint64_t now_ms, uint64_t photos);
// The "app" event: the error with its causes, joined by ": ".
Json app_failure_event(const Project& project, const Error& error);

Task<> app_watch_task(std::shared_ptr<Project> project, std::weak_ptr<Hub> hub, AppWatchEnv env);

}  // namespace holvan
