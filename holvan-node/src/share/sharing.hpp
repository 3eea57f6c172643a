// Sharing a project through the service, and joining one shared with this
// account: the service lists it, the invitation is accepted, and the project
// itself comes from the owner's (or another member's) daemon, tried device
// by device, pass after pass, 3 s apart, for about a minute.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "node/binding.hpp"
#include "json.hpp"
#include "node/hub.hpp"
#include "runtime/runtime.hpp"

namespace holvan {

inline constexpr uint64_t kJoinPassPauseMs = 3000;
inline constexpr uint64_t kJoinGiveUpMs = 60000;

// {"shared": the service id}. An existing link answers at once. Blocking.
Result<Json> share_project(Hub& hub, const Project& project);

// {"name", "project"} after a join, {"already_here": true, "name", "project"}
// for a project on this computer. `text` is the service id or the project id.
Task<Result<Json>> join_shared_project(std::shared_ptr<Hub> hub, std::string text, Binding binding);

// The 64 hexadecimal digits of a listed project id in lower case, or none.
std::optional<std::string> listed_project_id(std::string_view text);

}  // namespace holvan
