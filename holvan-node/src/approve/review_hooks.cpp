#include "approve/review_hooks.hpp"

#include <mutex>
#include <set>

namespace holvan {

namespace {

struct Placeholder {
  std::shared_ptr<ReviewPlaceholderCounts> counts;
  std::mutex mu;
  std::set<ObjectId> told;

  void tell_once(const Project& project) {
    {
      std::lock_guard lock(mu);
      if (!told.insert(project.id()).second) return;
    }
    node_log(project.id().short_hex() +
             ": following main and review reports are not built in this daemon yet; "
             "teammates' approval records are stored, and nothing else changes");
  }
};

}  // namespace

ReviewHooks review_hooks_not_built(std::shared_ptr<ReviewPlaceholderCounts> counts) {
  auto state = std::make_shared<Placeholder>();
  state->counts = counts ? std::move(counts) : std::make_shared<ReviewPlaceholderCounts>();
  ReviewHooks hooks;
  hooks.follow_main = [state](Hub&, Project& project, const AsyncLockGuard&) -> Result<FollowedMain> {
    state->counts->follow_main.fetch_add(1);
    state->tell_once(project);
    return FollowedMain{};
  };
  hooks.emit_review_event = [state](Hub&, Project& project) {
    state->counts->review_events.fetch_add(1);
    state->tell_once(project);
  };
  return hooks;
}

}  // namespace holvan
