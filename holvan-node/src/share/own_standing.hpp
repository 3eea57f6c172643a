// Whether this account is still on a shared project, asked of the service:
// a teammate's refusal ("is not a member of this project") is only a reason
// to ask, never taken on its own word. The answer is what the project's
// standing says (node/standing.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "json.hpp"
#include "node/hub.hpp"
#include "runtime/runtime.hpp"

namespace holvan {

// The service is asked at most once a minute per project.
inline constexpr uint64_t kOwnStandingPauseMs = 60000;

// Whether the service's list of projects ("mine" and "shared") has this
// account invited to or active on the project with service id `service_id`;
// none when the reply holds neither list.
std::optional<bool> listed_on_project(const Json& list, std::string_view service_id);

// Asks the service (paused as above) and notes the answer. Nothing for a
// project without a link or one this account owns; a failed call is logged.
Task<> check_own_standing(std::shared_ptr<Hub> hub, std::shared_ptr<Project> project);

}  // namespace holvan
