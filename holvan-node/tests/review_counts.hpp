// The run's review hooks with a count of their calls, for tests that check
// a path reached them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "approve/review_hooks.hpp"

namespace holvan::nodetest {

struct ReviewHookCounts {
  std::atomic<uint64_t> follow_main{0};
  std::atomic<uint64_t> review_events{0};
};

inline ReviewHooks counted_review_hooks(std::shared_ptr<ReviewHookCounts> counts,
                                        ReviewHooks hooks = run_review_hooks()) {
  ReviewHooks counted;
  counted.follow_main = [counts, inner = hooks.follow_main](Hub& hub, Project& project, const AsyncLockGuard& work) {
    counts->follow_main.fetch_add(1);
    return inner(hub, project, work);
  };
  counted.emit_review_event = [counts, inner = hooks.emit_review_event](Hub& hub, Project& project) {
    counts->review_events.fetch_add(1);
    inner(hub, project);
  };
  return counted;
}

}  // namespace holvan::nodetest
