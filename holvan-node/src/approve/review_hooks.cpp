/*
 * Fills the two hook tables with lambdas that forward to the approval workflow.
 */
#include "approve/review_hooks.hpp"

#include "approve/approval.hpp"
#include "approve/follow_main.hpp"
#include "approve/review_report.hpp"

namespace holvan {

ReviewHooks run_review_hooks(const BringInEnv& bring_in) {
  ReviewHooks hooks;
  // Captures a copy of `bring_in`, because the hook can be called after the caller's object is
  // gone. This is also what lets the overload below pass a temporary.
  hooks.follow_main = [bring_in](Hub& hub, Project& project, const AsyncLockGuard& work) {
    return follow_main(hub, project, work, bring_in);
  };
  hooks.emit_review_event = [](Hub& hub, Project& project) { emit_review_event(hub, project); };
  return hooks;
}

ReviewHooks run_review_hooks() { return run_review_hooks(BringInEnv{}); }

AppWatchHooks run_app_watch_hooks() {
  // These lambdas capture nothing, so the table depends on no object's lifetime.
  AppWatchHooks hooks;
  hooks.restore_left_view = [](Hub& hub, Project& project, const ShownVersion& left) {
    return restore_left_view(hub, project, left);
  };
  hooks.emit_review_event = [](Hub& hub, Project& project) { emit_review_event(hub, project); };
  hooks.before_publish = [](Hub& hub, Project& project) { return move_back_before_refused(hub, project); };
  return hooks;
}

}  // namespace holvan
