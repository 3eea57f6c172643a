/*
 * Answers whether an account or a connecting device belongs to a project, reading the project's
 * mode at each call to choose between the members log and the genesis members. A handshake runs
 * the checks in two steps: check_connecting_certificate before a project is looked up, then
 * check_peer_member, which repeats them against the one project found and adds membership.
 * Sessions call check_peer_certificate again before each answer and push.
 */
#include "sync/membership.hpp"

#include <algorithm>

#include "node/own_ref.hpp"
#include "clock.hpp"

namespace holvan {

bool is_project_member(const Project& project, const DeviceClaim& claim) {
  if (project_mode_is_approve(project)) return is_active_member(current_members(project), claim);
  return project.info.members.contains(claim.account);
}

bool is_account_member(const Project& project, std::string_view account) {
  if (project_mode_is_approve(project)) return is_member(current_members(project), account);
  return project.info.members.contains(std::string(account));
}

bool project_has_teammates(const Project& project) {
  // Two genesis members settle it without a replay of the log; an approval project that began with
  // one still counts once its log holds two.
  if (project.info.members.size() > 1) return true;
  return project_mode_is_approve(project) && current_members(project).members.size() >= 2;
}

std::set<ObjectId> snapshot_shared_map(const Project& project) { return project.sync.member_ids.get(); }

Result<> check_peer_certificate(const Project& project, const SignedClaim& cert, const DeviceId& device) {
  HV_TRYV(check_device_certificate(cert, project.info.providers, SystemClock::instance().now_ms()));
  // Ties the certificate to this connection: a valid one issued for another device stops here.
  if (cert.body.device != device.hex()) return fail("certificate is for another device than the one connecting");
  if (!is_project_member(project, cert.body)) return fail(cert.body.name + std::string(kNotAMemberTail));
  return {};
}

Result<> check_connecting_certificate(const Hub& hub, const SignedClaim& cert, const DeviceId& device) {
  // The provider of this device's own certificate, and every one a project here trusts.
  std::vector<std::string> providers{hub.identity.certificate()->signer};
  // A union without repeats: own signer P and projects trusting {P, Q} and {Q} give {P, Q}.
  for (const auto& project : registered_projects(hub))
    for (const auto& provider : project->info.providers)
      if (std::find(providers.begin(), providers.end(), provider) == providers.end()) providers.push_back(provider);
  HV_TRYV(check_device_certificate(cert, providers, SystemClock::instance().now_ms()));
  if (cert.body.device != device.hex()) return fail("certificate is for another device than the one connecting");
  return {};
}

Result<std::shared_ptr<Project>> check_peer_member(Result<std::shared_ptr<Project>> found, const SignedClaim& cert,
                                                   const DeviceId& device) {
  // Must come first: `**found` below may only be read when the lookup succeeded.
  if (!found) return found;
  HV_TRYV(check_peer_certificate(**found, cert, device));
  return found;
}

}  // namespace holvan
