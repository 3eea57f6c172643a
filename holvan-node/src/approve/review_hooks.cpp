#include "approve/review_hooks.hpp"

#include "approve/review_report.hpp"

#include <mutex>
#include <set>

namespace holvan {

namespace {

struct Placeholder {
  std::shared_ptr<ReviewHookCounts> counts;
  std::mutex mu;
  std::set<ObjectId> told;

  void tell_once(const Project& project) {
    {
      std::lock_guard lock(mu);
      if (!told.insert(project.id()).second) return;
    }
    node_log(project.id().short_hex() +
             ": following main into the app is not built in this daemon yet; "
             "teammates' approval records are stored and the review report shows them");
  }
};

}  // namespace

ReviewHooks run_review_hooks(std::shared_ptr<ReviewHookCounts> counts) {
  auto state = std::make_shared<Placeholder>();
  state->counts = counts ? std::move(counts) : std::make_shared<ReviewHookCounts>();
  ReviewHooks hooks;
  hooks.follow_main = [state](Hub&, Project& project, const AsyncLockGuard&) -> Result<FollowedMain> {
    state->counts->follow_main.fetch_add(1);
    state->tell_once(project);
    return FollowedMain{};
  };
  hooks.emit_review_event = [state](Hub& hub, Project& project) {
    state->counts->review_events.fetch_add(1);
    emit_review_event(hub, project);
  };
  return hooks;
}

}  // namespace holvan
