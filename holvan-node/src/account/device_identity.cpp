/*
 * Keeps a home folder's signed-in state in three small files. Storing a checked certificate writes
 * its issuers and the certificate, then clears the sign-out reason; signing out records or clears
 * that reason, removes the certificate and only then calls the hooks. A sign-out leaves
 * issuers.json in place. The other functions read these files back or work out a name for the
 * computer.
 */
#include "account/device_identity.hpp"

#include <cstdlib>
#include <cstring>
#include <system_error>

#include "atomic_file.hpp"
#include "record.hpp"
#include "tree_node.hpp"

namespace holvan {

namespace fs = std::filesystem;

void emit_event(const AccountHooks& hooks, const Json& event) {
  if (hooks.log) hooks.log("[holvand] " + write_json(event));
  if (hooks.events) hooks.events->emit(event);
}

Result<> store_service_certificate(const fs::path& home, const PublicKey& device, const SignedClaim& cert,
                                   const std::vector<std::string>& keys, uint64_t now) {
  if (cert.body.device != device.hex()) return fail("Vantiro sent a certificate for another computer");
  if (auto checked = check_device_certificate(cert, keys, now); !checked)
    return std::unexpected(std::move(checked).error().context("Vantiro sent a certificate this computer cannot trust"));
  // The issuers go first, so a failure between the two writes cannot leave the new certificate
  // beside an older key list. The sign-out reason goes last and a failure to remove it is ignored,
  // as the certificate is stored by then.
  HV_TRYV(write_file_atomic(home / "issuers.json", to_json(keys)));
  HV_TRYV(write_file_atomic(home / "cert.json", write_signed_claim_pretty(cert)));
  std::error_code ec;
  fs::remove(home / "signed-out.json", ec);
  return {};
}

Result<std::vector<std::string>> read_issuers_strict(const fs::path& home) {
  auto keys = HV_TRY(read_file_parsed(home / "issuers.json", from_json<std::vector<std::string>>));
  if (!keys) return std::vector<std::string>{};
  return std::move(*keys);
}

std::vector<std::string> read_issuers(const fs::path& home) {
  auto keys = read_issuers_strict(home);
  if (!keys) return {};
  return std::move(*keys);
}

Result<> sign_out(const AccountHooks& hooks, const fs::path& home, std::optional<std::string> reason) {
  std::error_code ec;
  if (reason) {
    // Written before anything is removed: if this fails, the certificate is still in place and no
    // hook has been called.
    HV_TRYV(write_file_atomic(home / "signed-out.json", write_json(Json(JsonObject{{"message", Json(*reason)}}))));
  } else {
    fs::remove(home / "signed-out.json", ec);
  }
  const fs::path cert = home / "cert.json";
  if (fs::exists(cert, ec)) {
    // False without an error code means the file went away after the check above, which is as good
    // as removing it. A real failure returns here, before the apps hear of a sign-out.
    if (!fs::remove(cert, ec) && ec)
      return std::unexpected(Error::from_error_code(ec).context("cannot remove " + cert.string(), ErrorKind::io));
  }
  emit_event(hooks, Json(JsonObject{
                        {"event", Json("account")},
                        {"message", reason ? Json(*reason) : Json(nullptr)},
                        {"signed_in", Json(false)},
                    }));
  if (hooks.signed_out) hooks.signed_out->notify();
  return {};
}

std::optional<std::string> signed_out_message(const fs::path& home) {
  auto text = read_file(home / "signed-out.json");
  if (!text) return std::nullopt;
  auto value = parse_json(*text);
  if (!value) return std::nullopt;
  const Json* message = value->get("message");
  if (!message || !message->is_string()) return std::nullopt;
  return message->as_string();
}

std::pair<std::string, std::string> computer_name() {
  std::string name;
  bool found = false;
  for (const char* var : {"COMPUTERNAME", "HOSTNAME"}) {
    const char* v = std::getenv(var);
    // A value that is not UTF-8 is passed over for the next source. One that holds only spaces
    // still ends the search and becomes "Computer" below.
    if (v && !utf8_fault(v)) {
      name = v;
      found = true;
      break;
    }
  }
  if (!found) {
    if (auto text = read_file("/etc/hostname"))
      name = std::move(*text);
    else
      name = "Computer";
  }
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  size_t b = 0, e = name.size();
  while (b < e && is_space(name[b])) ++b;
  while (e > b && is_space(name[e - 1])) --e;
  name = name.substr(b, e - b);
  if (name.empty()) name = "Computer";
  return {name, "Windows"};
}

}  // namespace holvan
