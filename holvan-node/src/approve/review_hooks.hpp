// What an approve push sets off beyond storing its records: following "main"
// into the app and sending the apps the review report. The sync side calls
// them through these hooks, which the run fills. Until the review workflow
// exists the run fills them with placeholders that change nothing: each says
// so once per project and counts its calls, and none reports an outcome.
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
  // Sends the apps the project's review report.
  std::function<void(Hub&, Project&)> emit_review_event;
};

struct ReviewPlaceholderCounts {
  std::atomic<uint64_t> follow_main{0};
  std::atomic<uint64_t> review_events{0};
};

ReviewHooks review_hooks_not_built(std::shared_ptr<ReviewPlaceholderCounts> counts = nullptr);

}  // namespace holvan
