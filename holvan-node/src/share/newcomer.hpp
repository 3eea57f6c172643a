// One more chance for a device that failed the admission check of a shared
// project: ask the service who is on the project, bring the members log in
// line, and check the device again on the same connection. The service is
// asked at most once every 4 s per project, whoever asked last.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "node/hub.hpp"
#include "peer/device_key.hpp"
#include "runtime/runtime.hpp"
#include "signed_record.hpp"

namespace holvan {

inline constexpr uint64_t kMembersAskPauseMs = 4000;

// The project the device is now admitted to, or none. Nothing of it reaches
// the refused device: the server refuses with its first check's failure.
Task<std::shared_ptr<Project>> admit_newcomer(std::shared_ptr<Hub> hub, std::string project_text,
                                              std::shared_ptr<const SignedClaim> cert, DeviceId device);

}  // namespace holvan
