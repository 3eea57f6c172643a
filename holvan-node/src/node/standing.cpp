#include "node/standing.hpp"

#include <algorithm>

#include "runtime/log.hpp"

namespace holvan {

namespace {

std::string key_short(std::string_view key) { return std::string(key.substr(0, 16)); }

}  // namespace

std::optional<std::string> untrusted_service_key(const Hub& hub, const Project& project) {
  const std::shared_ptr<const SignedClaim> cert = hub.identity.certificate();
  if (!cert) return std::nullopt;
  const auto& trusted = project.info.providers;
  if (std::find(trusted.begin(), trusted.end(), cert->signer) != trusted.end()) return std::nullopt;
  return cert->signer;
}

bool note_no_longer_member(Hub& hub, Project& project) {
  if (project.no_longer_member.exchange(true)) return false;
  node_log(project.id().short_hex() + ": " + std::string(kNoLongerOnProject) +
           " (Vantiro no longer lists this account on it); what was made here is kept on this computer, and "
           "\"set\" takes no more edits. To come back, ask its owner to invite you again, then join-shared.");
  emit_event(hub, Json(JsonObject{{"event", Json("no-longer-member")},
                                  {"message", Json(std::string(kNoLongerOnProject))},
                                  {"project", Json(project.id().hex())}}));
  return true;
}

void note_member_again(Hub& hub, Project& project) {
  (void)hub;
  if (project.no_longer_member.exchange(false))
    node_log(project.id().short_hex() + ": Vantiro lists this account on the project again");
}

bool session_retries_quiet(Hub& hub, Project& project) {
  if (project.no_longer_member) return true;
  const std::optional<std::string> key = untrusted_service_key(hub, project);
  if (!key) return false;
  if (!project.service_key_told.exchange(true)) {
    std::string trusted;
    for (const std::string& provider : project.info.providers)
      trusted += (trusted.empty() ? "" : ", ") + key_short(provider);
    node_log(project.id().short_hex() + ": this project trusts only the Vantiro key(s) it was made with (" + trusted +
             "…), but Vantiro now signs with another (" + key_short(*key) +
             "…), so its teammates refuse each other's certificates and it does not sync. Either start the "
             "earlier Vantiro again with its saved state, or the owner makes a new project and invites the members. "
             "Sessions are still tried, without a line each time.");
  }
  return true;
}

}  // namespace holvan
