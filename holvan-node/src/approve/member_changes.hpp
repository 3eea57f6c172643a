// Signing members-log entries on this device: each planned change becomes
// one entry chained after the last, then "main" is re-signed to record the
// new heads, so that teammates who watch this daemon are sent both.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "approve/review_hooks.hpp"
#include "node/hub.hpp"
#include "records.hpp"
#include "runtime/runtime.hpp"

namespace holvan {

inline constexpr std::string_view kNotOwnerOrAdmin = "Only the project's owner or an admin can change its people.";

// Signs `ops` in order under the project's work lock (an empty list takes no
// lock). Only an owner or admin signs: any other account fails with
// kNotOwnerOrAdmin and nothing is written. Each entry is flushed and listed
// before the next; an entry written before a failure stays. Gives the
// number of entries. Runs on the io side; the store work runs on `blocking`
// when given.
// The same signing for a caller that holds the work lock already; blocking.
Result<size_t> sign_member_changes(const std::vector<MemberOp>& ops, Hub& hub, Project& project);

Task<Result<size_t>> apply_member_changes(std::vector<MemberOp> ops, std::shared_ptr<Hub> hub,
                                          std::shared_ptr<Project> project, const ReviewHooks& review,
                                          asio::thread_pool* blocking = nullptr);

}  // namespace holvan
