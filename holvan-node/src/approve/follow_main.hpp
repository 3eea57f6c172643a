// Bringing a moved "main" into this device's head and app window: first the
// approvals made here that another approver's update of main displaced are
// applied again on the main that won (an approver's active device only);
// then this device's own branch and main are brought in, a member keeping
// its own values where main changed the same settings; last the own ref is
// published. Nothing happens while the window shows another version.
#pragma once

#include <string_view>
#include <vector>

#include "approve/review_hooks.hpp"
#include "apps/bring_to_app.hpp"
#include "merge.hpp"
#include "node/hub.hpp"

namespace holvan {

inline constexpr std::string_view kApprovedAgainOutcome = "approved again";
inline constexpr std::string_view kKeptOwnValuesMessage =
    "Kept my own values where main changed the same settings (for the approver)";

inline constexpr std::string_view kMovedBackMessage =
    "Moved back before a version teammates refuse; kept my changes in my lanes";

// When this device's head holds a version of its branch that teammates
// refused (a change outside the member's lanes, made by an older daemon):
// commits, on the branch's last version that passed (else main), the head's
// changes that the member's lanes allow, shows the window that version for
// the changes left out, makes it the head and says so in the log, once.
// True when the head moved. Blocking; for a caller that holds the work lock.
Result<bool> move_back_before_refused(Hub& hub, Project& project);

// For a caller that holds the project's work lock (`work`; fails at once
// otherwise). Blocking. The bring-in takes its pause and app seam from `env`.
// `how` is none when nothing was brought in, signed or published.
Result<FollowedMain> follow_main(Hub& hub, Project& project, const AsyncLockGuard& work,
                                 const BringInEnv& env = {});

// After main was merged into a member's head with these clashes: commits
// this device's values of the clashing settings on top of the head, hands
// them to the app, then moves the head. Nothing when no record changes an item.
Result<> keep_approver_values(Hub& hub, Project& project, const std::vector<ClashRecord>& clashes);

}  // namespace holvan
