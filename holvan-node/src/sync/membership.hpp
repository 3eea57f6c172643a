// Who belongs to a project. In a project that works by approval the members
// log decides, replayed anew for every test; in any other project the
// members fixed in its genesis do. Nothing is cached: callers ask once per
// connection or request, and a change of the log counts at the next one.
#pragma once

#include <set>
#include <string_view>

#include "node/hub.hpp"
#include "peer/device_key.hpp"
#include "signed_record.hpp"
#include "workflow.hpp"

namespace holvan {

// The end of the refusal of a certificate whose account is not on the project.
inline constexpr std::string_view kNotAMemberTail = " is not a member of this project";

// The holder of the certificate: an active member (device not blocked) of an
// approval project, or a genesis member of any other.
bool is_project_member(const Project& project, const DeviceClaim& claim);
bool is_account_member(const Project& project, std::string_view account);
// More than one genesis member, or two or more in an approval project's log.
bool project_has_teammates(const Project& project);
// A copy of the ids of the members-log entries the project holds.
std::set<ObjectId> snapshot_shared_map(const Project& project);

// A teammate's certificate: trusted by the project's providers and not
// expired, for the device that connected, and of a member.
Result<> check_peer_certificate(const Project& project, const SignedClaim& cert, const DeviceId& device);
// What holds of a connecting device's certificate whatever project it names:
// its signature, a provider this device or some project here trusts, its
// time and its device. The same failures, in the same order, as
// `check_peer_certificate`.
Result<> check_connecting_certificate(const Hub& hub, const SignedClaim& cert, const DeviceId& device);
// The project a connecting device is admitted to: the lookup's failure as it
// is, else the project when the device's certificate passes for it.
Result<std::shared_ptr<Project>> check_peer_member(Result<std::shared_ptr<Project>> found, const SignedClaim& cert,
                                                   const DeviceId& device);

}  // namespace holvan
