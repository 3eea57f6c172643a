/*
 * Tracks whether this account was dropped from a project, as a flag in memory backed by a file in
 * the project folder, and whether a certificate's signer is outside the project's trusted
 * providers, compared anew at each call. Marks on the project hold a notice back once it was
 * given. A start restores the dropped flag from the file, and session_retries_quiet joins both
 * facts into one answer.
 */
#include "node/standing.hpp"

#include <algorithm>

#include "atomic_file.hpp"
#include "clock.hpp"
#include "runtime/log.hpp"

namespace holvan {

namespace {

// For log lines only: trust is decided on whole keys. A shorter key comes out unchanged.
std::string key_short(std::string_view key) { return std::string(key.substr(0, 16)); }

// `said`: "you are no longer on this project" and who said so.
void log_no_longer_member(const Project& project, std::string_view said) {
  node_log(project.id().short_hex() + ": " + std::string(said) +
           "; what was made here is kept on this computer, and "
           "\"set\" takes no more edits. To come back, ask its owner to invite you again, then join-shared.");
}

}  // namespace

std::optional<std::string> untrusted_service_key(const Hub& hub, const Project& project) {
  const std::shared_ptr<const SignedClaim> cert = hub.identity.certificate();
  // Without a certificate there is no signer to compare, so nothing is reported.
  if (!cert) return std::nullopt;
  const auto& trusted = project.info.providers;
  if (std::find(trusted.begin(), trusted.end(), cert->signer) != trusted.end()) return std::nullopt;
  return cert->signer;
}

std::optional<std::string> untrusted_teammate_key(const Hub& hub, Project& project, const SignedClaim& cert) {
  const auto& trusted = project.info.providers;
  if (std::find(trusted.begin(), trusted.end(), cert.signer) != trusted.end()) return std::nullopt;
  // Looking up and marking are one step, so two sessions refused at once cannot both count as
  // first. The mark is per device: a teammate's second device gets its own line.
  const bool first = project.key_refusals_told.with([&](auto& told) { return told.insert(cert.body.device).second; });
  if (!first) return std::string();
  std::string keys;
  for (const std::string& provider : trusted) keys += (keys.empty() ? "" : ", ") + key_short(provider);
  const std::shared_ptr<const SignedClaim> own = hub.identity.certificate();
  // Without a certificate of our own we cannot tell which key is in use now, and the hint is left
  // out.
  const bool as_now = own && own->signer == cert.signer;
  return "; project " + project.id().short_hex() + " trusts only the Vantiro key(s) it was made with (" + keys +
         "…), but " + cert.body.name + "'s certificate is signed with another (" + key_short(cert.signer) + "…" +
         (as_now ? ", the one Vantiro now signs with)" : ")") +
         ": either start the earlier Vantiro again with its saved state, or the owner makes a new project and "
         "invites the members; " +
         cert.body.name + "'s further sessions to this project are refused without a line each time";
}

bool note_no_longer_member(Hub& hub, Project& project) {
  // The exchange lets one caller through. The flag is set before the file is written, so a failed
  // write costs the mark only at the next start.
  if (project.no_longer_member.exchange(true)) return false;
  log_no_longer_member(project, "you are no longer on this project (Vantiro no longer lists this account on it)");
  emit_event(hub, Json(JsonObject{{"event", Json("no-longer-member")},
                                  {"message", Json(std::string(kNoLongerOnProject))},
                                  {"project", Json(project.id().hex())}}));
  // Kept for the next start, which then needs no refusal to know it.
  const std::filesystem::path file = project.folder / kNoLongerMemberFile;
  if (auto wrote = write_file_atomic(file, std::to_string(SystemClock::instance().now_ms())); !wrote)
    node_log(project.id().short_hex() + ": " + wrote.error().joined());
  return true;
}

void load_no_longer_member(Project& project) {
  std::error_code ec;
  (void)std::filesystem::symlink_status(project.folder / kNoLongerMemberFile, ec);
  // A missing file sets ec, and the project stays unmarked. The content is not read: an empty file
  // marks it too.
  if (ec) return;
  project.no_longer_member = true;
  log_no_longer_member(project, "you are no longer on this project (Vantiro said so before this start)");
}

void note_member_again(Hub& hub, Project& project) {
  (void)hub;
  const bool was = project.no_longer_member.exchange(false);
  std::error_code ec;
  // Tried even when the flag was not set, so a leftover file cannot mark the next start. A missing
  // file is no error and gives false, which keeps this silent for an ordinary member.
  const bool removed = std::filesystem::remove(project.folder / kNoLongerMemberFile, ec);
  if (ec) node_log(project.id().short_hex() + ": cannot remove " + (project.folder / kNoLongerMemberFile).string() +
                   ": " + ec.message());
  if (was || removed) node_log(project.id().short_hex() + ": Vantiro lists this account on the project again");
}

bool session_retries_quiet(Hub& hub, Project& project) {
  if (project.no_longer_member) return true;
  const std::optional<std::string> key = untrusted_service_key(hub, project);
  if (!key) return false;
  // Only the notice is held back: the key was compared again above, so a certificate from a
  // trusted key ends the quiet.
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
