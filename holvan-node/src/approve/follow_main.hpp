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
