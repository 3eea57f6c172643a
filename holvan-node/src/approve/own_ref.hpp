// This device's own ref in a project that works by approval: "main" for the
// owner, "branch/" and the account for anyone else, moved to the head by a
// signed ref update; and the two id files that record the stored ref updates
// and members-log entries.
#pragma once

#include "node/hub.hpp"

namespace holvan {

// Writes refs.json and members.json from the project's sync sets.
Result<> save_refs_and_members(const Project& project);

// Nothing in a live project. In an "approve" project: fails with "you are no
// longer on this project" unless this device's account is an active member;
// else moves the own ref to the head (flushing the store and saving the id
// files). True when the ref moved.
Result<bool> publish_own_ref(const Hub& hub, Project& project);

// The version that the own ref of the device with `cert` names in an
// "approve" project, as the stored ref updates resolve it; none in a live
// project, or when there is no such ref.
std::optional<ObjectId> own_ref_version(const Project& project, const SignedClaim& cert);

}  // namespace holvan
