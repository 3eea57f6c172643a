// What an approve push sets off beyond storing its records: following "main"
// into the app and sending the apps the review report. The sync side, the
// members synchronisation and the API's approval operations call them
// through these hooks, which the run fills; and what the app watcher asks of
// the approval workflow.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "apps/app_watcher.hpp"
#include "node/hub.hpp"
#include "runtime/runtime.hpp"

namespace holvan {

struct BringInEnv;

// What following "main" brought into the app; `how` is none when nothing came in.
struct FollowedMain {
  std::optional<std::string> how;
  uint64_t clashes = 0;
};

struct ReviewHooks {
  // Blocking; runs under the project's work lock (`work`).
  std::function<Result<FollowedMain>(Hub&, Project&, const AsyncLockGuard& work)> follow_main;
  // Sends the apps the project's review report when it changed. Blocking:
  // it builds the report, so callers run it on the blocking pool.
  std::function<void(Hub&, Project&)> emit_review_event;
};

// The run's hooks: following main, whose bring-in pauses and reaches the app
// as `bring_in` says, and the review event.
ReviewHooks run_review_hooks(const BringInEnv& bring_in);
ReviewHooks run_review_hooks();

// The app watcher's: a view the last run left goes back on the head before
// the first recording, and each recorded edit sends the review report.
AppWatchHooks run_app_watch_hooks();

}  // namespace holvan
