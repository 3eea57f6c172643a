/*
 * Admits a device to a linked project once the members list has been asked for afresh. Local
 * checks come first, so a bad certificate or a recent request costs no call, and each refusal is a
 * null result.
 */
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "share/newcomer.hpp"

#include "share/members_line.hpp"
#include "share/service_link.hpp"
#include "share/share_env.hpp"
#include "sync/membership.hpp"

namespace holvan {

namespace {

// Whether the service was asked about the project less than 4 whole seconds ago.
bool asked_lately(Hub& hub, const Project& project, uint64_t now) {
  return hub.members_asked.with([&](const auto& map) {
    auto it = map.find(project.id());
    // A recorded time ahead of `now` counts as recent, which also keeps the unsigned subtraction
    // from wrapping. Whole seconds are compared: 3999 ms gives 3 and is recent, 4000 ms gives 4
    // and is not.
    return it != map.end() && (now < it->second || (now - it->second) / 1000 < kMembersAskPauseMs / 1000);
  });
}

}  // namespace

Task<std::shared_ptr<Project>> admit_newcomer(std::shared_ptr<Hub> hub, std::string project_text,
                                              std::shared_ptr<const SignedClaim> cert, DeviceId device) {
  auto found = find_project_for_api(*hub, project_text);
  if (!found) co_return nullptr;
  std::shared_ptr<Project> project = *found;
  if (!read_project_link(project->folder)) co_return nullptr;
  const std::shared_ptr<ShareEnv> env = share_env(*hub);
  if (!check_device_certificate(*cert, project->info.providers, SystemClock::instance().now_ms())) co_return nullptr;
  if (device.hex() != cert->body.device) co_return nullptr;
  if (asked_lately(*hub, *project, env->clock->now_ms())) co_return nullptr;
  auto fetched = co_await fetch_project_members(hub, project);
  if (!fetched) {
    node_log("could not ask Vantiro who is on " + project->id().short_hex() + ": " + fetched.error().joined());
    co_return nullptr;
  }
  // The fetch also succeeds when it asked nothing, as when this account is no admin, so admission
  // rests on this check.
  if (!check_peer_certificate(*project, *cert, device)) co_return nullptr;
  co_return project;
}

}  // namespace holvan
