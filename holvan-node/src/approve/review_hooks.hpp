// What an approve push sets off beyond storing its records: following "main"
// into the app and sending the apps the review report. The sync side and the
// members synchronisation call them through these hooks, which the run
// fills. Following main is not in this daemon yet: its placeholder changes
// nothing, says so once per project and reports no outcome. Both count
// their calls, for tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "node/hub.hpp"
#include "runtime/runtime.hpp"

namespace holvan {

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

struct ReviewHookCounts {
  std::atomic<uint64_t> follow_main{0};
  std::atomic<uint64_t> review_events{0};
};

// The run's hooks: the real review event and following main's placeholder.
ReviewHooks run_review_hooks(std::shared_ptr<ReviewHookCounts> counts = nullptr);

}  // namespace holvan
