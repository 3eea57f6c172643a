/*
 * Plays a sign-in and project-sharing service: handle sends /_control/ paths to the test controls
 * and the rest through faults, routing, delays and the request log. A device gets its certificate
 * through link_start, an approval and a link_token poll, then signs its requests, which
 * signed_request checks before a project handler runs. Accounts, devices, projects and provider
 * keys are shared under mutex_, which the _locked methods and route handlers expect to be held.
 * save_state locks it again under such callers, so mutex_ must allow that. open_state has to run
 * before serving.
 */
#include "fake_vnt.hpp"

#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>

#include "atomic_file.hpp"
#include "object_id.hpp"

namespace holvan::fake_vnt {

namespace {

// At this count link_start drops the oldest code, whatever its state, so abandoned sign-ins cannot
// pile up without end.
constexpr size_t kMaxCodes = 1000;
// At this count handle drops the oldest entry, so request_log and count_requests see only the
// latest requests.
constexpr size_t kMaxLog = 10000;

HttpServerReply json_reply(uint16_t status, const Json& body) { return {status, "application/json", write_json(body), 0}; }

HttpServerReply word_reply(uint16_t status, const char* key, const std::string& word) {
  return json_reply(status, Json(JsonObject{{key, Json(word)}}));
}

// Gives two digits a byte: 32 bytes make the 64 digits of a device code, 8 bytes the 16 digits
// after "p-" in a project id.
std::string random_hex(size_t bytes) {
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  return hex_encode(raw);
}

// A code looks like BCDF-GHJK. The dash is part of the stored code, so approve, deny and expire
// must be given it too.
std::string random_user_code() {
  static constexpr char kLetters[] = "BCDFGHJKLMNPQRSTVWXZ";
  std::string code;
  for (int i = 0; i < 8; ++i) {
    if (i == 4) code += '-';
    // sizeof counts the closing NUL, so one is taken off to keep the index within the 20 letters.
    code += kLetters[randombytes_uniform(sizeof kLetters - 1)];
  }
  return code;
}

std::string sha256_hex(const std::string& data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return hex_encode(std::span<const uint8_t>(digest, sizeof digest));
}

// A key or signature that does not parse gives false, the same as a wrong signature, so callers
// need no check of their own before this.
bool verify_hex(const std::string& key_hex, const std::string& message, const std::string& sig_hex) {
  auto key = parse_public_key(key_hex);
  auto sig = parse_signature(sig_hex);
  return key && sig && verify_signature(*key, message, *sig);
}

// Null stands for both a missing member and one that is not a string, so handlers refuse the two
// alike. The pointer leads into `body` and is good only as long as that value is.
const std::string* str(const Json& body, std::string_view key) {
  const Json* v = body.get(key);
  return v ? v->if_string() : nullptr;
}

// Takes digits only, and all of the text: "", "12x", "+5" and a number too large for 64 bits all
// give nothing. The end pointer must be compared because from_chars stops quietly at the first
// character it cannot use.
std::optional<uint64_t> decimal(const std::string& text) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// Both kinds of quote are escaped as well as the brackets, since link_page puts the result inside
// a quoted attribute too.
std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Values stay percent-encoded here; a caller that needs the plain text runs percent_decode on a
// value after the split, so an encoded "&" cannot cut a pair in two. A pair without "=" is dropped
// and the last of a repeated key wins: "a=1&b&a=2" gives only a = "2".
std::map<std::string, std::string> form_fields(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos) out[std::string(pair.substr(0, eq))] = std::string(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return out;
}

// "%2F" and "+" of a form or query value.
std::string percent_decode(std::string_view s) {
  // The digit's value, or -1 for any other character. A "%" without two digits after it is
  // therefore kept as it stands: "%2F" becomes "/" (2 * 16 + 15 = 47), while "%2" and "%zz" come
  // out unchanged.
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Only the letters A to Z are folded, whatever the locale, and other bytes must match exactly.
// account_for_email relies on this to find one account for an address typed in either case.
bool same_email(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (low(a[i]) != low(b[i])) return false;
  }
  return true;
}

// The roles a person can be given; "owner" belongs to the one who shared.
bool is_role_to_give(const std::string& role) {
  // Every path that gives or changes a role asks this first, so "owner" is written only by
  // projects_create and by a loaded state file.
  return role == "editor" || role == "viewer" || role == "approver" || role == "admin";
}

// What a proxy or a captive portal answers in the service's place.
constexpr const char* kProxyPage =
    "<html><head><title>Proxy error</title></head><body><h1>Proxy error</h1>"
    "<p>The page could not be fetched.</p></body></html>";

// Subtracts the smaller from the larger, since an unsigned difference would wrap: 5 and 8 give 3
// in either order. The timestamp checks use it to allow a clock that is ahead as much as one that
// is behind.
uint64_t distance(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

// "2023-11-14T22:13:20.000Z": texts of this form sort in time order.
std::string iso_time(uint64_t ms) {
  // 1700000000123 splits into 1700000000 seconds and 123 milliseconds. Fixed widths with leading
  // zeros are what make the texts sort by time, and gmtime_r keeps them in UTC, as the "Z" says.
  time_t seconds = static_cast<time_t>(ms / 1000);
  tm t{};
  gmtime_r(&seconds, &t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03uZ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec, static_cast<unsigned>(ms % 1000));
  return buf;
}

}  // namespace

// Has the fields that projects_members sends for a person except "status", so a client that fails
// on it fails for that reason alone.
Json member_without_status() {
  return Json(JsonObject{{"avatar_url", Json(nullptr)},
                         {"is_me", Json(false)},
                         {"name", Json("No Status")},
                         {"role", Json("editor")},
                         {"user_id", Json("acct-no-status")}});
}

// Complete but for the type of "user_id", a number where projects_members sends a string.
Json member_with_numeric_user_id() {
  return Json(JsonObject{{"avatar_url", Json(nullptr)},
                         {"is_me", Json(false)},
                         {"name", Json("Number")},
                         {"role", Json("editor")},
                         {"status", Json("active")},
                         {"user_id", Json(42)}});
}

// The client must build the very same text or its signature fails. The target goes in as sent,
// query included, and the timestamp as the header's own text, not a number printed again. The body
// enters as its SHA-256, so an empty body still adds 64 digits after the last colon.
std::string fake_api_string_to_sign(const std::string& method, const std::string& target, const std::string& device,
                                    const std::string& timestamp, const std::string& body) {
  return "holvan-api:v1:" + method + ":" + target + ":" + device + ":" + timestamp + ":" + sha256_hex(body);
}

// Starts with one usable key, because provider_keys_[active_key_] is read without a check. Keys
// are only ever added or marked, and a state file without any is refused, so the list is never
// empty.
FakeVnt::FakeVnt(FakeVntOptions options) : options_(options) {
  provider_keys_.push_back({std::make_shared<SigningKey>(generate_signing_key()), false});
}

// All times of the service come from here, so a test that sets options_.clock controls code
// expiry, polling intervals, timestamp windows and certificate dates together.
uint64_t FakeVnt::now() const { return options_.clock ? options_.clock->now_ms() : holvan::now_ms(); }

void FakeVnt::set_base_url(std::string url) {
  std::lock_guard lock(mutex_);
  base_url_ = std::move(url);
}

// ---------------------------------------------------------------------------
// The kept state: what a real service would still know after a restart.
// Sign-in codes, faults and the request log are left out: they are short-lived.

std::string FakeVnt::state_text_locked() const {
  // The order of the keys matters: "active_key" is an index into this list, so both must be
  // written from the same state. Each secret is written as 64 hex digits, which is why the file is
  // made owner-only.
  Json keys = Json::array();
  for (const auto& k : provider_keys_) {
    keys.push_back(Json(JsonObject{{"retired", Json(k.retired)},
                                   {"secret", Json(hex_encode(std::span<const uint8_t>(k.key->secret())))}}));
  }
  Json accounts = Json::array();
  for (const auto& [user_id, a] : accounts_)
    accounts.push_back(Json(JsonObject{{"email", Json(a.email)}, {"name", Json(a.name)}, {"user_id", Json(user_id)}}));
  Json devices = Json::array();
  for (const auto& [key, d] : devices_) {
    devices.push_back(Json(JsonObject{{"account", Json(d.account)},
                                      {"device", Json(d.device)},
                                      {"label", Json(d.label)},
                                      {"last_seen_ms", Json(d.last_seen_ms)},
                                      {"name", Json(d.name)},
                                      {"revoked", d.revoked ? Json(*d.revoked) : Json(nullptr)}}));
  }
  Json projects = Json::array();
  for (const auto& p : projects_) {
    Json members = Json::array();
    for (const auto& m : p.members)
      members.push_back(
          Json(JsonObject{{"role", Json(m.role)}, {"status", Json(m.status)}, {"user_id", Json(m.user_id)}}));
    projects.push_back(Json(JsonObject{{"holvan_project_id", Json(p.holvan_project_id)},
                                       {"id", Json(p.id)},
                                       {"members", std::move(members)},
                                       {"name", Json(p.name)},
                                       {"owner", Json(p.owner)}}));
  }
  return write_json_pretty(Json(JsonObject{{"accounts", std::move(accounts)},
                                           {"active_key", Json(uint64_t{active_key_})},
                                           {"devices", std::move(devices)},
                                           {"projects", std::move(projects)},
                                           {"provider_keys", std::move(keys)},
                                           {"v", Json(1)}}));
}

namespace {

// The string members of one element of a kept list; fails naming the list.
Result<std::vector<std::string>> kept_strings(const Json& element, std::initializer_list<std::string_view> keys,
                                              std::string_view list) {
  // Values come back in the order of `keys`, and callers pick them by position: asking for
  // "user_id", "name", "email" puts the name in [1] and the email in [2]. Changing a caller's list
  // means changing its indexes as well.
  std::vector<std::string> out;
  for (auto key : keys) {
    const std::string* s = element.is_object() ? str(element, key) : nullptr;
    if (!s) return fail("an entry of \"" + std::string(list) + "\" has no text \"" + std::string(key) + "\"");
    out.push_back(*s);
  }
  return out;
}

// Null for a missing member and for one that is not a list; load_state_locked refuses both with
// one message.
const Json::Array* kept_list(const Json& state, std::string_view key) {
  const Json* v = state.get(key);
  return v ? v->if_array() : nullptr;
}

}  // namespace

// Everything is read into new containers first and moved into the members only at the end, so a
// file that fails halfway leaves the present state as it was. The caller must hold mutex_.
Result<> FakeVnt::load_state_locked(std::string_view text) {
  auto state = HV_TRY(parse_json(text));
  const Json* v = state.is_object() ? state.get("v") : nullptr;
  if (!v || !v->is_u64() || v->as_u64() != 1) return fail("not a state file of this service (no \"v\":1)");
  const Json::Array *keys = kept_list(state, "provider_keys"), *accounts = kept_list(state, "accounts"),
                    *devices = kept_list(state, "devices"), *projects = kept_list(state, "projects");
  if (!keys || !accounts || !devices || !projects)
    return fail("\"provider_keys\", \"accounts\", \"devices\" and \"projects\" must be lists");
  // The index must be below the number of keys: with two keys 0 and 1 pass and 2 is refused. Later
  // code indexes provider_keys_ with it unchecked.
  const Json* active = state.get("active_key");
  if (keys->empty() || !active || !active->is_u64() || active->as_u64() >= keys->size())
    return fail("\"active_key\" must name one of \"provider_keys\"");

  std::vector<ProviderKey> new_keys;
  for (const auto& k : *keys) {
    auto fields = HV_TRY(kept_strings(k, {"secret"}, "provider_keys"));
    std::string raw;
    const Json* retired = k.get("retired");
    // The length has to be checked before the fixed span of 32 bytes is made over `raw` below,
    // which would otherwise read past a shorter secret.
    if (!hex_decode(fields[0], raw) || raw.size() != 32 || !retired || !retired->is_bool())
      return fail("a provider key needs a \"secret\" of 64 hex digits and \"retired\" true or false");
    std::span<const uint8_t, 32> secret(reinterpret_cast<const uint8_t*>(raw.data()), 32);
    new_keys.push_back({std::make_shared<SigningKey>(signing_key_from_secret(secret)), retired->as_bool()});
    sodium_memzero(raw.data(), raw.size());
  }
  std::map<std::string, Account> new_accounts;
  for (const auto& a : *accounts) {
    auto f = HV_TRY(kept_strings(a, {"user_id", "name", "email"}, "accounts"));
    new_accounts[f[0]] = Account{f[1], f[2]};
  }
  std::map<std::string, FakeDevice> new_devices;
  for (const auto& d : *devices) {
    auto f = HV_TRY(kept_strings(d, {"device", "account", "name", "label"}, "devices"));
    const Json* seen = d.get("last_seen_ms");
    const Json* revoked = d.get("revoked");
    // "revoked" must be present even for a linked device, as null. A string is the word the
    // service answers that device with.
    if (!seen || !seen->is_u64() || !revoked || !(revoked->is_null() || revoked->is_string()))
      return fail("a device needs \"last_seen_ms\" and \"revoked\" (null or a word)");
    std::optional<std::string> word;
    if (revoked->is_string()) word = revoked->as_string();
    // The device key is the map's key as well as a field, so of two entries for one device the
    // later one stays.
    new_devices[f[0]] = FakeDevice{f[0], f[1], f[2], f[3], seen->as_u64(), word};
  }
  std::vector<Project> new_projects;
  for (const auto& p : *projects) {
    auto f = HV_TRY(kept_strings(p, {"id", "holvan_project_id", "name", "owner"}, "projects"));
    const Json::Array* members = kept_list(p, "members");
    if (!members) return fail("a project needs a list \"members\"");
    Project project{f[0], f[1], f[2], f[3], {}};
    for (const auto& m : *members) {
      auto mf = HV_TRY(kept_strings(m, {"user_id", "role", "status"}, "members"));
      project.members.push_back({mf[0], mf[1], mf[2]});
    }
    new_projects.push_back(std::move(project));
  }
  provider_keys_ = std::move(new_keys);
  active_key_ = static_cast<size_t>(active->as_u64());
  accounts_ = std::move(new_accounts);
  devices_ = std::move(new_devices);
  projects_ = std::move(new_projects);
  return {};
}

// Without a state file nothing is kept and the key made by the constructor serves. A file that
// exists is loaded, and one that is not there is created at once, so the first key already
// survives a restart. Any other read error stops the start, rather than replacing a file that may
// hold good keys.
Result<> FakeVnt::open_state() {
  std::lock_guard lock(mutex_);
  const std::filesystem::path& path = options_.state_file;
  if (path.empty()) return {};
  auto text = read_file(path);
  if (!text && !text.error().is(ErrorKind::not_found)) return std::unexpected(std::move(text).error());
  if (text) {
    // It holds the signing keys: a file left readable by others is closed
    // at once, not at the first write.
    std::error_code ec;
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, ec);
    if (ec) return std::unexpected(Error::from_error_code(ec).context("cannot make " + path.string() + " owner-only"));
    // A file that cannot be understood is reported as invalid and left in place; nothing is
    // written over it.
    HV_TRYV(with_context(load_state_locked(*text), "cannot read " + path.string(), ErrorKind::invalid));
    // Remembers the file's own text, not a fresh rendering. If the two differ in form only, the
    // next save_state sees a difference and rewrites the file once.
    saved_state_ = std::move(*text);
    return {};
  }
  std::string fresh = state_text_locked();
  HV_TRYV(write_file_atomic(path, fresh, WriteOptions{.owner_only = true}));
  saved_state_ = std::move(fresh);
  return {};
}

// Called after every request, so it compares the text with what was last written and touches the
// file only on a change. Direct calls such as link_device or set_role do not save by themselves;
// their changes go out with the next request or key change.
void FakeVnt::save_state() {
  std::lock_guard lock(mutex_);
  if (options_.state_file.empty()) return;
  std::string text = state_text_locked();
  if (text == saved_state_) return;
  // A failed write is only reported, and the request is still answered. saved_state_ keeps the old
  // text, so the next call finds a difference and tries again.
  if (auto written = write_file_atomic(options_.state_file, text, WriteOptions{.owner_only = true}); !written) {
    std::fprintf(stderr, "fake-vnt: %s\n", written.error().joined().c_str());
    return;
  }
  saved_state_ = std::move(text);
}

// ---------------------------------------------------------------------------
// Identity provider

std::string FakeVnt::provider_key() const {
  std::lock_guard lock(mutex_);
  return provider_keys_[active_key_].key->public_key().hex();
}

// The new key signs from now on. The old ones stay in the list and go on being published by
// keys(), so certificates they signed can still be checked.
std::string FakeVnt::add_provider_key() {
  std::lock_guard lock(mutex_);
  provider_keys_.push_back({std::make_shared<SigningKey>(generate_signing_key()), false});
  active_key_ = provider_keys_.size() - 1;
  save_state();
  return provider_keys_[active_key_].key->public_key().hex();
}

// Sets the flag that keys() publishes as "retired" and leaves active_key_ alone; add_provider_key
// is what moves signing to another key. An unknown key changes nothing.
void FakeVnt::retire_provider_key(const std::string& key_hex) {
  std::lock_guard lock(mutex_);
  for (auto& k : provider_keys_)
    if (k.key->public_key().hex() == key_hex) k.retired = true;
  save_state();
}

// Signs with the active key and looks up nothing: neither the account nor the device has to exist.
// Expiry is counted from the issue time, so a lifetime of 60000 ends one minute after issued_ms.
// The caller must hold mutex_.
SignedClaim FakeVnt::issue_locked(const std::string& device, const std::string& account, const std::string& name,
                                  const std::string& label, uint64_t lifetime_ms) {
  DeviceClaim claim;
  claim.v = 1;
  claim.account = account;
  claim.name = name;
  claim.device = device;
  claim.device_label = label;
  claim.issued_ms = now();
  claim.expires_ms = claim.issued_ms + lifetime_ms;
  return sign_record(claim, *provider_keys_[active_key_].key);
}

// Hands out a certificate without linking the device: devices_ is not touched, so signed_request
// still answers "unknown_device" to a key that was never linked.
SignedClaim FakeVnt::issue_certificate(const std::string& device, const std::string& account, const std::string& name,
                                       const std::string& label, uint64_t lifetime_ms) {
  std::lock_guard lock(mutex_);
  return issue_locked(device, account, name, label, lifetime_ms);
}

// Applies to certificates issued later by link_token and cert_renew; those already handed out keep
// their dates.
void FakeVnt::set_cert_lifetime_ms(uint64_t ms) {
  std::lock_guard lock(mutex_);
  options_.cert_lifetime_ms = ms;
}

// ---------------------------------------------------------------------------
// Controls

std::vector<std::string> FakeVnt::pending_codes() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& c : codes_)
    if (c.state == Code::State::pending) out.push_back(c.user_code);
  return out;
}

// Only records the decision. The account, the device and the certificate come into being when the
// device next polls link_token. False means that no pending code matches, which includes one
// decided before.
bool FakeVnt::approve(const std::string& user_code, const std::string& account, const std::string& name) {
  std::lock_guard lock(mutex_);
  for (auto& c : codes_) {
    if (c.user_code == user_code && c.state == Code::State::pending) {
      c.state = Code::State::approved;
      c.account = account;
      c.name = name;
      return true;
    }
  }
  return false;
}

bool FakeVnt::deny(const std::string& user_code) {
  std::lock_guard lock(mutex_);
  for (auto& c : codes_) {
    if (c.user_code == user_code && c.state == Code::State::pending) {
      c.state = Code::State::denied;
      return true;
    }
  }
  return false;
}

// Works on a code in any state. link_token looks at the time before the state, so even an approved
// code then answers "expired" instead of giving a certificate.
bool FakeVnt::expire(const std::string& user_code) {
  std::lock_guard lock(mutex_);
  for (auto& c : codes_) {
    if (c.user_code == user_code) {
      c.expires_ms = 0;
      return true;
    }
  }
  return false;
}

// Puts a device in the state it would have after a finished sign-in, without a code. An existing
// entry is replaced whole, which also clears an earlier revocation.
void FakeVnt::link_device(const std::string& device, const std::string& account, const std::string& name,
                          const std::string& label) {
  std::lock_guard lock(mutex_);
  ensure_account(account, name);
  devices_[device] = FakeDevice{device, account, name, label, now(), std::nullopt};
}

// try_emplace leaves a known account as it is, so a later sign-in under another name does not
// overwrite the name or email set by add_account. The caller must hold mutex_.
void FakeVnt::ensure_account(const std::string& user_id, const std::string& name) {
  accounts_.try_emplace(user_id, Account{name, user_id + "@vantiro.test"});
}

// Replaces the name and email of an account that exists, unlike ensure_account.
void FakeVnt::add_account(const std::string& user_id, const std::string& name, const std::string& email) {
  std::lock_guard lock(mutex_);
  accounts_[user_id] = Account{name, email};
}

std::optional<std::string> FakeVnt::project_service_id(const std::string& holvan_project_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& p : projects_)
    if (p.holvan_project_id == holvan_project_id) return p.id;
  return std::nullopt;
}

// Finds people who were removed or left as well, since their entries stay with a changed status.
// Callers must look at the status before granting anything. The pointer is good until `members`
// next grows.
FakeVnt::Member* FakeVnt::Project::member(const std::string& user_id) {
  for (auto& m : members)
    if (m.user_id == user_id) return &m;
  return nullptr;
}

const FakeVnt::Member* FakeVnt::Project::member(const std::string& user_id) const {
  for (const auto& m : members)
    if (m.user_id == user_id) return &m;
  return nullptr;
}

// Requests from devices name a project by the service's id only, while operator actions go through
// find_project_any and may use either id.
FakeVnt::Project* FakeVnt::find_project(const std::string& service_id) {
  for (auto& p : projects_)
    if (p.id == service_id) return &p;
  return nullptr;
}

FakeVnt::Project* FakeVnt::find_project_any(const std::string& id) {
  for (auto& p : projects_)
    if (p.id == id || p.holvan_project_id == id) return &p;
  return nullptr;
}

// Keeps the entry and stores the word, so signed_request and cert_renew can answer 403 with that
// very word as "status". Erasing the device would turn a signed request's answer into 401
// "unknown_device".
bool FakeVnt::unlink_device(const std::string& device, const std::string& word) {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(device);
  if (it == devices_.end()) return false;
  it->second.revoked = word;
  return true;
}

std::optional<FakeDevice> FakeVnt::device(const std::string& device) const {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(device);
  if (it == devices_.end()) return std::nullopt;
  return it->second;
}

void FakeVnt::push_fault(Fault fault) {
  std::lock_guard lock(mutex_);
  faults_.push_back(std::move(fault));
}

// The reply is rendered once, here, and each use of the fault sends the same bytes.
void FakeVnt::push_reply(const std::string& path, uint16_t status, Json body, size_t times) {
  push_fault({Fault::Kind::reply, path, times, json_reply(status, body), {}});
}

void FakeVnt::push_raw_reply(const std::string& path, uint16_t status, std::string body, std::string content_type,
                             size_t times) {
  push_fault({Fault::Kind::reply, path, times, {status, std::move(content_type), std::move(body), 0}, {}});
}

void FakeVnt::push_not_json(const std::string& path, size_t times, uint16_t status) {
  push_raw_reply(path, status, kProxyPage, "text/html; charset=utf-8", times);
}

// The path is fixed because the element is added to the "members" list of a real answer; see
// handle.
void FakeVnt::push_broken_member(Json element, size_t times) {
  push_fault({Fault::Kind::broken_member, "/api/holvan/projects/members", times, {}, std::move(element)});
}

void FakeVnt::push_down(const std::string& path, size_t times) {
  push_fault({Fault::Kind::down, path, times, {}, {}});
}

// No path clears every fault. An empty path is something else: it clears only the faults that were
// pushed for any path.
void FakeVnt::clear_faults(std::optional<std::string> path) {
  std::lock_guard lock(mutex_);
  std::erase_if(faults_, [&](const Fault& f) { return !path || f.path == *path; });
}

// A fault for the exact path goes before one for any path (an empty one), and among equals the
// oldest goes first. So two faults pushed for one path with times 2 and 1 serve its first two
// requests and its third.
std::optional<FakeVnt::Fault> FakeVnt::take_fault(const std::string& path) {
  auto it = std::find_if(faults_.begin(), faults_.end(), [&](const Fault& f) { return f.path == path; });
  if (it == faults_.end())
    it = std::find_if(faults_.begin(), faults_.end(), [](const Fault& f) { return f.path.empty(); });
  if (it == faults_.end()) return std::nullopt;
  // Copied before the count goes down, because the last use erases the entry that `it` points to.
  Fault fault = *it;
  if (it->left != kUntilCleared && --it->left == 0) faults_.erase(it);
  return fault;
}

// An empty path sets the delay for all paths without one of their own. Setting 0 removes the
// entry, so a path then falls back to that general delay if there is one.
void FakeVnt::set_delay_ms(const std::string& path, uint64_t ms) {
  std::lock_guard lock(mutex_);
  if (ms == 0)
    delays_.erase(path);
  else
    delays_[path] = ms;
}

std::vector<LoggedRequest> FakeVnt::request_log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

void FakeVnt::clear_log() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

// A path that ends in "/" counts everything below it: "/api/holvan/projects/" takes in
// ".../projects/members" but not "/api/holvan/projects" itself. Other paths must match exactly. An
// empty device counts requests from all devices.
size_t FakeVnt::count_requests(const std::string& path, const std::string& device) const {
  std::lock_guard lock(mutex_);
  bool under = !path.empty() && path.back() == '/';
  return static_cast<size_t>(std::count_if(log_.begin(), log_.end(), [&](const LoggedRequest& r) {
    bool on_path = under ? r.path.rfind(path, 0) == 0 : r.path == path;
    return on_path && (device.empty() || r.device == device);
  }));
}

// The route goes before a built-in one with the same method and path, and a second call for the
// pair replaces the first. Only paths under "/api/holvan/" get as far as signed_request. The
// handler runs while handle holds mutex_, after the caller's signature has been checked.
void FakeVnt::add_signed_route(const std::string& method, const std::string& path, SignedHandler handler) {
  std::lock_guard lock(mutex_);
  signed_routes_[{method, path}] = std::move(handler);
}

// ---------------------------------------------------------------------------
// Serving

HttpServerReply FakeVnt::handle(const HttpServerRequest& request) {
  // Control requests are neither logged nor delayed and meet no faults, so a test can always steer
  // the service and its counts stay those of the client. No lock is taken here; the methods
  // control() calls lock for themselves.
  if (request.path.rfind("/_control/", 0) == 0) {
    HttpServerReply reply = control(request);
    save_state();
    return reply;
  }
  std::lock_guard lock(mutex_);
  std::string device = device_of(request);  // before a sign-in poll uses up its code
  HttpServerReply reply;
  // A fault is used up by any request to its path, whatever the method, and before the signature
  // is looked at.
  std::optional<Fault> fault = take_fault(request.path);
  if (!fault) {
    reply = route(request);
  } else if (fault->kind == Fault::Kind::reply) {
    reply = fault->reply;
  } else if (fault->kind == Fault::Kind::down) {
    reply = {0, "", "", 0, true};
  } else {
    // The real route runs first, so its effects stay. The element is added only to a successful
    // answer that has a "members" list; an error goes out unchanged, though the fault has still
    // been counted.
    reply = route(request);
    auto body = parse_json(reply.body);
    if (reply.status / 100 == 2 && body && body->is_object() && body->get("members") &&
        body->get("members")->is_array()) {
      (*body)["members"].push_back(fault->element);
      reply.body = write_json(*body);
    }
  }
  // Looked up after the reply is made, so delays hold for injected replies as well. The path's own
  // delay wins over the general one.
  auto delay = delays_.find(request.path);
  if (delay == delays_.end()) delay = delays_.find("");
  if (delay != delays_.end()) reply.delay_ms = delay->second;
  if (log_.size() >= kMaxLog) log_.erase(log_.begin());
  // The status logged is the one sent, so a "down" fault shows up as 0.
  log_.push_back({request.method, request.target, request.body, std::move(device), reply.status, request.path});
  save_state();
  return reply;
}

// Names the device for the log only and checks no signature. The header comes first, then a
// "device_key" in the body, then the key behind a "device_code". The last needs the code to be in
// codes_ still, which link_token may erase.
std::string FakeVnt::device_of(const HttpServerRequest& request) const {
  if (const std::string* header = request.header("x-holvan-device")) return *header;
  auto body = parse_json(request.body);
  if (!body || !body->is_object()) return "";
  if (const std::string* key = str(*body, "device_key")) return *key;
  if (const std::string* code = str(*body, "device_code")) {
    for (const auto& c : codes_)
      if (c.device_code == *code) return c.device_key;
  }
  return "";
}

HttpServerReply FakeVnt::route(const HttpServerRequest& request) {
  const std::string& m = request.method;
  const std::string& p = request.path;
  if (m == "GET" && p == "/.well-known/holvan-keys.json") return keys();
  if (m == "GET" && p == "/link") return link_page(request);
  if (m == "POST" && p == "/link/decide") return link_decide(request);
  // Anything outside the API prefix ends here, so the JSON check below never sees a browser's form
  // post.
  if (p.rfind("/api/holvan/", 0) != 0) return word_reply(404, "error", "Not found.");

  Json body;
  if (!request.body.empty()) {
    auto parsed = parse_json(request.body);
    if (!parsed) return word_reply(400, "error", "The request body is not JSON.");
    body = std::move(*parsed);
  }
  if (m == "POST" && p == "/api/holvan/link/start") return link_start(body);
  if (m == "POST" && p == "/api/holvan/link/token") return link_token(body);
  // These three carry their proof, if any, in the body, because a device has no valid certificate
  // at that point. A wrong method on the same path falls through to signed_request and gets 401
  // "not_signed" when the headers are absent.
  if (m == "POST" && p == "/api/holvan/cert/renew") return cert_renew(body);
  return signed_request(request, body);
}

// Retired keys are listed too, marked as such, so a client can tell a retired key from one it has
// never seen.
HttpServerReply FakeVnt::keys() {
  Json list = Json::array();
  for (const auto& k : provider_keys_) {
    list.push_back(Json(JsonObject{{"public_key", Json(k.key->public_key().hex())},
                                   {"status", Json(k.retired ? "retired" : "active")}}));
  }
  return json_reply(200, Json(JsonObject{{"keys", std::move(list)}}));
}

HttpServerReply FakeVnt::link_start(const Json& body) {
  const std::string* device_key = str(body, "device_key");
  // The length is checked along with the parse: the text itself is kept as the device's id and
  // later compared with the header character by character.
  if (!device_key || device_key->size() != 64 || !parse_public_key(*device_key))
    return word_reply(400, "error", "bad_device_key");
  const std::string* computer = str(body, "name");
  const std::string* os = str(body, "os");
  Code code;
  code.user_code = random_user_code();
  code.device_code = random_hex(32);
  code.device_key = *device_key;
  code.computer = computer ? *computer : "Computer";
  code.os = os ? *os : "";
  code.expires_ms = now() + options_.code_lifetime_s * 1000;
  code.interval_s = options_.poll_interval_s;
  // Makes room before adding, so the list never holds more than kMaxCodes. A poll with a dropped
  // code is answered "invalid".
  if (codes_.size() >= kMaxCodes) codes_.pop_front();
  codes_.push_back(code);
  std::string page = base_url_ + "/link";
  return json_reply(200, Json(JsonObject{
                             {"device_code", Json(code.device_code)},
                             {"expires_in", Json(options_.code_lifetime_s)},
                             {"interval", Json(options_.poll_interval_s)},
                             {"user_code", Json(code.user_code)},
                             {"verification_uri", Json(page)},
                             {"verification_uri_complete", Json(page + "?code=" + code.user_code)},
                         }));
}

// The device's poll. The signature is checked before anything about the code is told or changed,
// so knowing a device code is not enough to use it up. Expiry comes next, then the polling rate,
// then the decision. A finished code is erased, and one more poll with it gets "invalid".
HttpServerReply FakeVnt::link_token(const Json& body) {
  const std::string* device_code = str(body, "device_code");
  const std::string* signature = str(body, "signature");
  if (!device_code || !signature) return word_reply(400, "status", "invalid");
  auto it = std::find_if(codes_.begin(), codes_.end(), [&](const Code& c) { return c.device_code == *device_code; });
  if (it == codes_.end()) return word_reply(400, "status", "invalid");
  if (!verify_hex(it->device_key, "holvan-link-token:v1:" + *device_code, *signature))
    return word_reply(401, "status", "bad_signature");
  uint64_t t = now();
  if (t > it->expires_ms) {
    codes_.erase(it);
    return word_reply(400, "status", "expired");
  }
  // The interval is in seconds and grows by 5 at each early poll, counted from that poll. With an
  // interval of 5, polls at 10 s and 13 s give "slow_down" and an interval of 10, so the next one
  // is accepted from 23 s on. A last_poll_ms of 0 means no poll yet, so the first is never too
  // early.
  if (options_.enforce_slow_down && it->last_poll_ms != 0 && t - it->last_poll_ms < it->interval_s * 1000) {
    it->last_poll_ms = t;
    it->interval_s += 5;
    return word_reply(400, "status", "slow_down");
  }
  it->last_poll_ms = t;
  switch (it->state) {
    case Code::State::pending:
      return word_reply(400, "status", "pending");
    case Code::State::denied:
      codes_.erase(it);
      return word_reply(403, "status", "denied");
    case Code::State::approved:
      break;
  }
  ensure_account(it->account, it->name);
  SignedClaim cert = issue_locked(it->device_key, it->account, it->name, it->computer, options_.cert_lifetime_ms);
  // Linking again replaces the device's entry and clears its revocation. It must happen before the
  // erase below, after which `it` may no longer be read.
  devices_[it->device_key] = FakeDevice{it->device_key, it->account, it->name, it->computer, t, std::nullopt};
  codes_.erase(it);
  return json_reply(200, Json(JsonObject{{"cert", to_json_value(cert)}, {"status", Json("approved")}}));
}

HttpServerReply FakeVnt::link_page(const HttpServerRequest& request) {
  // A missing "code" gives an empty string, which matches no code and so leads to the "not
  // waiting" page. The value needs no percent-decoding, since codes hold only letters and a dash.
  std::string code = form_fields(request.query)["code"];
  bool pending = std::any_of(codes_.begin(), codes_.end(), [&](const Code& c) {
    return c.user_code == code && c.state == Code::State::pending;
  });
  std::string html = "<!doctype html><title>Vantiro sign-in</title>";
  if (!pending) {
    html += "<p>This sign-in code is not waiting for approval.</p>";
  } else {
    std::string c = html_escape(code);
    html += "<p>Sign in this computer with the code <b>" + c + "</b>?</p>"
            "<form method=post action=/link/decide><input type=hidden name=code value=\"" + c + "\">"
            "<button name=action value=approve>Approve</button> <button name=action value=deny>Deny</button></form>";
  }
  return {200, "text/html; charset=utf-8", html, 0};
}

HttpServerReply FakeVnt::link_decide(const HttpServerRequest& request) {
  auto fields = form_fields(request.body);
  // The reference stays good while fields["action"] may add an entry below: a std::map does not
  // move its elements.
  const std::string& code = fields["code"];
  // Any action but "approve", a missing one included, counts as a refusal.
  bool approve = fields["action"] == "approve";
  for (auto& c : codes_) {
    if (c.user_code == code && c.state == Code::State::pending) {
      if (approve) {
        c.state = Code::State::approved;
        // The page has no sign-in of its own, so approval always gives the same test account. Use
        // approve() or /_control/approve to choose another.
        c.account = "acct-1";
        c.name = "Test Person";
      } else {
        c.state = Code::State::denied;
      }
      return {200, "text/html; charset=utf-8", approve ? "<p>Approved.</p>" : "<p>Denied.</p>", 0};
    }
  }
  return {404, "text/html; charset=utf-8", "<p>No such code.</p>", 0};
}

// Gives a linked device a new certificate on the strength of its key alone. The signature covers
// the key and the timestamp, and the window limits how long a captured request could be sent
// again. Account, name and label come from the device's entry, not from the request.
HttpServerReply FakeVnt::cert_renew(const Json& body) {
  const std::string* device_key = str(body, "device_key");
  const std::string* signature = str(body, "signature");
  const Json* timestamp = body.get("timestamp");
  if (!device_key || !signature || !timestamp || !timestamp->is_u64())
    return word_reply(400, "error", "bad_request");
  uint64_t ts = timestamp->as_u64();
  uint64_t t = now();
  // The window is open on both sides and includes its edge: with 300000, a timestamp exactly five
  // minutes early or late still passes.
  if (distance(t, ts) > options_.timestamp_window_ms) return word_reply(401, "error", "stale");
  if (!verify_hex(*device_key, "holvan-cert-renew:v1:" + *device_key + ":" + std::to_string(ts), *signature))
    return word_reply(401, "error", "bad_signature");
  auto it = devices_.find(*device_key);
  // A device that was never linked is told "revoked", the same as an unlinked one whose word is
  // "revoked".
  if (it == devices_.end()) return word_reply(403, "status", "revoked");
  if (it->second.revoked) return word_reply(403, "status", *it->second.revoked);
  it->second.last_seen_ms = t;
  SignedClaim cert =
      issue_locked(*device_key, it->second.account, it->second.name, it->second.label, options_.cert_lifetime_ms);
  return json_reply(200, Json(JsonObject{{"cert", to_json_value(cert)}}));
}

// The gate for all project routes and added routes: headers, then time, then signature, then the
// device's entry. The device is looked up only after its signature holds, so "unknown_device" and
// a revocation word are told only to the holder of that key.
HttpServerReply FakeVnt::signed_request(const HttpServerRequest& request, const Json& body) {
  const std::string* device = request.header("x-holvan-device");
  const std::string* timestamp = request.header("x-holvan-timestamp");
  const std::string* signature = request.header("x-holvan-signature");
  if (!device || !timestamp || !signature) return word_reply(401, "error", "not_signed");
  auto ts = decimal(*timestamp);
  if (!ts || distance(now(), *ts) > options_.timestamp_window_ms) return word_reply(401, "error", "stale");
  std::string message = fake_api_string_to_sign(request.method, request.target, *device, *timestamp, request.body);
  if (!verify_hex(*device, message, *signature)) return word_reply(401, "error", "bad_signature");
  auto it = devices_.find(*device);
  if (it == devices_.end()) return word_reply(401, "error", "unknown_device");
  if (it->second.revoked) return word_reply(403, "status", *it->second.revoked);
  it->second.last_seen_ms = now();
  // The account comes from the entry made at linking. Handlers take the caller's identity from
  // here, never from the body.
  SignedCaller caller{*device, it->second.account, it->second.name};

  if (auto route = signed_routes_.find({request.method, request.path}); route != signed_routes_.end())
    return route->second(caller, request, body);
  const std::string& m = request.method;
  const std::string& p = request.path;
  if (p == "/api/holvan/projects" && m == "GET") return projects_list(caller);
  if (p == "/api/holvan/projects" && m == "POST") return projects_create(caller, body);
  if (p == "/api/holvan/projects/accept" && m == "POST") return projects_accept(caller, body);
  if (p == "/api/holvan/projects/members" && m == "GET") return projects_members(caller, request);
  if (p == "/api/holvan/projects/devices" && m == "GET") return projects_devices(caller, request);
  if (p == "/api/holvan/projects/invite" && m == "POST") return projects_invite(caller, body);
  if (p == "/api/holvan/projects/remove" && m == "POST") return projects_remove(caller, body);
  if (p == "/api/holvan/projects/leave" && m == "POST") return projects_leave(caller, body);
  return word_reply(404, "error", "Not found.");
}

// {"mine":[entry],"shared":[entry]}, entry {"holvan_project_id","id","name","role","status"}:
// "mine" the projects the caller owns, "shared" those where the caller is any
// other member, whatever the status.
HttpServerReply FakeVnt::projects_list(const SignedCaller& caller) {
  // People who were removed or left still get the project under "shared", with that status, which
  // is how their client learns of it.
  Json mine = Json::array(), shared = Json::array();
  for (auto& p : projects_) {
    Member* me = p.member(caller.account);
    if (!me) continue;
    Json entry(JsonObject{{"holvan_project_id", Json(p.holvan_project_id)},
                          {"id", Json(p.id)},
                          {"name", Json(p.name)},
                          {"role", Json(me->role)},
                          {"status", Json(me->status)}});
    (p.owner == caller.account ? mine : shared).push_back(std::move(entry));
  }
  return json_reply(200, Json(JsonObject{{"mine", std::move(mine)}, {"shared", std::move(shared)}}));
}

// {"holvan_project_id","name"}: 201 {"id"}; 409 {"error":"conflict"} when
// that project is registered already, by anyone.
HttpServerReply FakeVnt::projects_create(const SignedCaller& caller, const Json& body) {
  const std::string* holvan_id = str(body, "holvan_project_id");
  const std::string* name = str(body, "name");
  if (!holvan_id || !name) return word_reply(400, "error", "bad_request");
  for (const auto& p : projects_)
    if (p.holvan_project_id == *holvan_id) return word_reply(409, "error", "conflict");
  // The owner is entered as the first member, with role "owner". The later checks that protect the
  // owner go by this role and not by p.owner, so the two must agree.
  projects_.push_back({"p-" + random_hex(8), *holvan_id, *name, caller.account, {{caller.account, "owner", "active"}}});
  return json_reply(201, Json(JsonObject{{"id", Json(projects_.back().id)}}));
}

namespace {
const char* const kNoProject = "That project does not exist.";
const char* const kNotOnProject = "You are not on that project.";
const char* const kNotAMember = "That person is not on the project.";
const char* const kOwnerStays = "The owner cannot be removed.";
const char* const kOwnsIt = "That person owns the project.";
const char* const kBadRole = "Choose editor, viewer, approver or admin.";

// The two states in which a person counts as on the project; "removed" and "left" are the others
// written here.
bool is_on(const std::string& status) { return status == "active" || status == "invited"; }
}  // namespace

// {"project_id"}: an invited (or active) caller is "active": 200 {"status":"active"}.
HttpServerReply FakeVnt::projects_accept(const SignedCaller& caller, const Json& body) {
  const std::string* id = str(body, "project_id");
  Project* p = id ? find_project(*id) : nullptr;
  if (!p) return word_reply(404, "error", kNoProject);
  Member* me = p->member(caller.account);
  // Someone who was removed or left cannot come back by accepting and needs a new invitation
  // first. An active member who accepts again gets the same answer and nothing changes.
  if (!me || !is_on(me->status)) return word_reply(403, "error", "You were not invited to that project.");
  me->status = "active";
  return json_reply(200, Json(JsonObject{{"status", Json("active")}}));
}

// {"members":[{"avatar_url","is_me","name","role","status","user_id"}]}: every
// person ever on the project, the owner first with "owner"/"active".
HttpServerReply FakeVnt::projects_members(const SignedCaller& caller, const HttpServerRequest& request) {
  Project* p = find_project(form_fields(request.query)["project_id"]);
  if (!p) return word_reply(404, "error", kNoProject);
  Member* me = p->member(caller.account);
  // An invited person may look at the members before accepting; one who was removed or left may
  // not.
  if (!me || !is_on(me->status)) return word_reply(403, "error", kNotOnProject);
  Json list = Json::array();
  for (const auto& m : p->members) {
    auto a = accounts_.find(m.user_id);
    list.push_back(Json(JsonObject{{"avatar_url", Json(nullptr)},
                                   {"is_me", Json(m.user_id == caller.account)},
                                   {"name", Json(a == accounts_.end() ? "" : a->second.name)},
                                   {"role", Json(m.role)},
                                   {"status", Json(m.status)},
                                   {"user_id", Json(m.user_id)}}));
  }
  return json_reply(200, Json(JsonObject{{"members", std::move(list)}}));
}

// {"devices":[{"device_key","last_seen","user_id"}]}: the linked computers
// of the active members, the owner's included, in device id order.
HttpServerReply FakeVnt::projects_devices(const SignedCaller& caller, const HttpServerRequest& request) {
  Project* p = find_project(form_fields(request.query)["project_id"]);
  if (!p) return word_reply(404, "error", kNoProject);
  Member* me = p->member(caller.account);
  // An invited caller may ask as well, but their own computers are not in the list until they
  // accept, as devices_of takes active members only.
  if (!me || !is_on(me->status)) return word_reply(403, "error", kNotOnProject);
  Json list = Json::array();
  for (const auto& d : devices_of(*p)) {
    list.push_back(Json(JsonObject{{"device_key", Json(d.device_key)},
                                   {"last_seen", Json(d.last_seen)},
                                   {"user_id", Json(d.user_id)}}));
  }
  return json_reply(200, Json(JsonObject{{"devices", std::move(list)}}));
}

// Walks the devices, not the members, which gives the order by device key. A device shows up once
// its account is an active member and disappears when it is revoked or the member leaves. The
// caller must hold mutex_.
std::vector<FakeDeviceView> FakeVnt::devices_of(const Project& p) const {
  std::vector<FakeDeviceView> out;
  for (const auto& [key, d] : devices_) {
    const Member* m = p.member(d.account);
    if (d.revoked || !m || m->status != "active") continue;
    out.push_back({key, d.account, iso_time(d.last_seen_ms)});
  }
  return out;
}

// {"email","project_id","role"} by the owner or an admin: 200 {"status","user_id"}
// with the status the person now has ("invited", or "active" for a member
// whose role changed).
HttpServerReply FakeVnt::projects_invite(const SignedCaller& caller, const Json& body) {
  const std::string* id = str(body, "project_id");
  const std::string* email = str(body, "email");
  const std::string* role = str(body, "role");
  if (!email || !role) return word_reply(400, "error", "bad_request");
  Project* p = id ? find_project(*id) : nullptr;
  if (!p) return word_reply(404, "error", kNoProject);
  Member* me = p->member(caller.account);
  if (!me || me->status != "active" || (me->role != "owner" && me->role != "admin"))
    return word_reply(403, "error", "Only the project's owner or an admin can invite people.");
  // Checked before account_for_email, which may create an account; a request refused for its role
  // therefore leaves nothing behind.
  if (!is_role_to_give(*role)) return word_reply(400, "error", "bad_role");
  std::string user_id = account_for_email(*email);
  auto status = invite_locked(*p, user_id, *role, false);
  // The one refusal left at this point is an invitation for the project's owner.
  if (!status) return word_reply(409, "error", status.error());
  return json_reply(200, Json(JsonObject{{"status", Json(*status)}, {"user_id", Json(user_id)}}));
}

// {"project_id","user_id"} by the owner or an admin: 200 {"status":"removed"}.
HttpServerReply FakeVnt::projects_remove(const SignedCaller& caller, const Json& body) {
  const std::string* id = str(body, "project_id");
  const std::string* user = str(body, "user_id");
  Project* p = id ? find_project(*id) : nullptr;
  if (!p) return word_reply(404, "error", kNoProject);
  Member* me = p->member(caller.account);
  if (!me || me->status != "active" || (me->role != "owner" && me->role != "admin"))
    return word_reply(403, "error", "Only the project's owner or an admin can remove people.");
  Member* m = user ? p->member(*user) : nullptr;
  // A missing "user_id", a stranger and a person already removed all get this answer, so a second
  // removal is a 404.
  if (!m || !is_on(m->status)) return word_reply(404, "error", kNotAMember);
  if (m->role == "owner") return word_reply(403, "error", kOwnerStays);
  // The entry is kept with a new status instead of being erased, so the member list still shows
  // the person and a later invitation revives the same entry.
  m->status = "removed";
  return json_reply(200, Json(JsonObject{{"status", Json("removed")}}));
}

// An unknown address gets an account at once, with the address as its name, so it can be a member
// before that person ever signs in. Inviting the address again finds the same account. The caller
// must hold mutex_.
std::string FakeVnt::account_for_email(const std::string& email) {
  for (const auto& [uid, a] : accounts_)
    if (same_email(a.email, email)) return uid;
  std::string user_id = "acct-" + random_hex(4);
  accounts_[user_id] = Account{email, email};
  return user_id;
}

// A person has at most one entry in a project. For an existing one the role is changed and an
// active member stays active, even with `active` false; a removed one goes back to "invited", or
// straight to "active" when asked. It fails only for the owner. The role must have been checked by
// the caller.
Outcome<std::string> FakeVnt::invite_locked(Project& p, const std::string& user_id, const std::string& role,
                                            bool active) {
  if (Member* m = p.member(user_id)) {
    if (m->role == "owner") return std::unexpected(std::string(kOwnsIt));
    m->role = role;
    if (m->status != "active") m->status = active ? "active" : "invited";
    return m->status;
  }
  p.members.push_back({user_id, role, active ? "active" : "invited"});
  return p.members.back().status;
}

// {"project_id"}: 200 {"status":"left"}; 404 when the caller is not on the
// project (any more); 403 for the owner.
HttpServerReply FakeVnt::projects_leave(const SignedCaller& caller, const Json& body) {
  const std::string* id = str(body, "project_id");
  Project* p = id ? find_project(*id) : nullptr;
  if (!p) return word_reply(404, "error", "Not found.");
  Member* me = p->member(caller.account);
  // Gives the same 404 as an unknown project, so a second "leave" looks like a project that is not
  // there.
  if (!me || !is_on(me->status)) return word_reply(404, "error", "Not found.");
  if (me->role == "owner") return word_reply(403, "error", "The owner cannot leave the project.");
  me->status = "left";
  return json_reply(200, Json(JsonObject{{"status", Json("left")}}));
}

// ---------------------------------------------------------------------------
// Operator actions

Outcome<std::string> FakeVnt::invite_by_email(const std::string& project, const std::string& email,
                                              const std::string& role, bool active) {
  std::lock_guard lock(mutex_);
  Project* p = find_project_any(project);
  if (!p) return std::unexpected(std::string(kNoProject));
  if (!is_role_to_give(role)) return std::unexpected(std::string(kBadRole));
  // The checks all come before account_for_email, so a refused call creates no account. This one
  // only catches a user id given in the place of an address.
  if (email.find('@') == std::string::npos) return std::unexpected(std::string("That is not an email address."));
  std::string user_id = account_for_email(email);
  auto status = invite_locked(*p, user_id, role, active);
  if (!status) return std::unexpected(status.error());
  return user_id;
}

Outcome<std::string> FakeVnt::invite_user(const std::string& project, const std::string& user_id,
                                          const std::string& role, bool active) {
  std::lock_guard lock(mutex_);
  Project* p = find_project_any(project);
  if (!p) return std::unexpected(std::string(kNoProject));
  if (!is_role_to_give(role)) return std::unexpected(std::string(kBadRole));
  if (user_id.empty()) return std::unexpected(std::string("No user id."));
  // A user id that is not known yet becomes an account with the id as its name, so the member has
  // an entry to take a name and email from.
  ensure_account(user_id, user_id);
  auto status = invite_locked(*p, user_id, role, active);
  if (!status) return std::unexpected(status.error());
  return user_id;
}

Outcome<> FakeVnt::remove_member(const std::string& project, const std::string& user_id) {
  std::lock_guard lock(mutex_);
  Project* p = find_project_any(project);
  if (!p) return std::unexpected(std::string(kNoProject));
  Member* m = p->member(user_id);
  if (!m || !is_on(m->status)) return std::unexpected(std::string(kNotAMember));
  if (m->role == "owner") return std::unexpected(std::string(kOwnerStays));
  m->status = "removed";
  return {};
}

// Unlike an invitation, it never adds anyone: the person must be active or invited, and the status
// stays as it is.
Outcome<> FakeVnt::set_role(const std::string& project, const std::string& user_id, const std::string& role) {
  std::lock_guard lock(mutex_);
  Project* p = find_project_any(project);
  if (!p) return std::unexpected(std::string(kNoProject));
  if (!is_role_to_give(role)) return std::unexpected(std::string(kBadRole));
  Member* m = p->member(user_id);
  if (!m || !is_on(m->status)) return std::unexpected(std::string(kNotAMember));
  if (m->role == "owner") return std::unexpected(std::string(kOwnsIt));
  m->role = role;
  return {};
}

// Returns copies made under one lock, so members and devices belong to the same moment and the
// caller may keep them. A member without an account gets an empty name and email.
std::vector<FakeProjectView> FakeVnt::projects() const {
  std::lock_guard lock(mutex_);
  std::vector<FakeProjectView> out;
  for (const auto& p : projects_) {
    FakeProjectView view{p.id, p.holvan_project_id, p.name, p.owner, {}, devices_of(p)};
    for (const auto& m : p.members) {
      auto a = accounts_.find(m.user_id);
      view.members.push_back({m.user_id, a == accounts_.end() ? "" : a->second.name,
                              a == accounts_.end() ? "" : a->second.email, m.role, m.status});
    }
    out.push_back(std::move(view));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Controls over HTTP

HttpServerReply FakeVnt::control(const HttpServerRequest& request) {
  Json body = Json::object();
  if (!request.body.empty()) {
    auto parsed = parse_json(request.body);
    if (!parsed || !parsed->is_object()) return word_reply(400, "error", "The control body is not a JSON object.");
    body = std::move(*parsed);
  }
  const std::string& p = request.path;
  // A member of the wrong type counts as absent and gives the fallback.
  auto text = [&](std::string_view key, std::string fallback = {}) {
    const std::string* s = str(body, key);
    return s ? *s : fallback;
  };
  auto flag = [&](std::string_view key) {
    const Json* v = body.get(key);
    return v && v->is_bool() && v->as_bool();
  };
  // "Not found" and "bad argument" share this form: 404 with "ok" false. Only the operator actions
  // give a reason, through `refused`.
  auto done = [](bool ok) { return json_reply(ok ? 200 : 404, Json(JsonObject{{"ok", Json(ok)}})); };
  auto refused = [](uint16_t status, const std::string& why) {
    return json_reply(status, Json(JsonObject{{"error", Json(why)}, {"ok", Json(false)}}));
  };
  // "times": absent 1, 0 until cleared; anything else is refused.
  std::optional<size_t> times = 1;
  if (const Json* t = body.get("times")) times = t->is_u64() ? std::optional<size_t>(t->as_u64()) : std::nullopt;
  auto has_path = [&] { return str(body, "path") != nullptr; };
  // on_ok runs only on success, so it may read the result's value, as the invite branch does with
  // *invited.
  auto outcome = [&](const auto& result, auto on_ok) {
    if (!result) return refused(400, result.error());
    return on_ok();
  };

  if (p == "/_control/codes") {
    Json list = Json::array();
    for (const auto& c : pending_codes()) list.push_back(Json(c));
    return json_reply(200, Json(JsonObject{{"codes", std::move(list)}}));
  }
  if (p == "/_control/approve")
    return done(approve(text("user_code"), text("account", "acct-1"), text("name", "Test Person")));
  if (p == "/_control/deny") return done(deny(text("user_code")));
  if (p == "/_control/expire") return done(expire(text("user_code")));
  if (p == "/_control/link") {
    link_device(text("device"), text("account", "acct-1"), text("name", "Test Person"), text("label", "Computer"));
    return done(true);
  }
  if (p == "/_control/account") {
    add_account(text("user_id"), text("name"), text("email"));
    return done(true);
  }
  if (p == "/_control/unlink") return done(unlink_device(text("device"), text("word", "revoked")));
  if (p == "/_control/cert-lifetime") {
    const Json* ms = body.get("ms");
    if (!ms || !ms->is_u64()) return done(false);
    set_cert_lifetime_ms(ms->as_u64());
    return done(true);
  }

  // Operator actions.
  if (p == "/_control/invite") {
    const std::string* email = str(body, "email");
    const std::string* user = str(body, "user_id");
    // Refuses both at once as well as neither, since the two lead to different methods.
    if ((email != nullptr) == (user != nullptr)) return refused(400, "Give \"email\" or \"user_id\".");
    auto invited = email ? invite_by_email(text("project"), *email, text("role", "editor"), flag("active"))
                         : invite_user(text("project"), *user, text("role", "editor"), flag("active"));
    return outcome(invited, [&] {
      return json_reply(200, Json(JsonObject{{"ok", Json(true)}, {"user_id", Json(*invited)}}));
    });
  }
  if (p == "/_control/remove") {
    auto removed = remove_member(text("project"), text("user_id"));
    return outcome(removed, [&] { return done(true); });
  }
  if (p == "/_control/role") {
    auto changed = set_role(text("project"), text("user_id"), text("role"));
    return outcome(changed, [&] { return done(true); });
  }
  if (p == "/_control/projects") {
    Json list = Json::array();
    for (const auto& project : projects()) {
      Json members = Json::array(), devices = Json::array();
      for (const auto& m : project.members) {
        members.push_back(Json(JsonObject{{"email", Json(m.email)},
                                          {"name", Json(m.name)},
                                          {"role", Json(m.role)},
                                          {"status", Json(m.status)},
                                          {"user_id", Json(m.user_id)}}));
      }
      for (const auto& d : project.devices) {
        devices.push_back(Json(JsonObject{{"device_key", Json(d.device_key)},
                                          {"last_seen", Json(d.last_seen)},
                                          {"user_id", Json(d.user_id)}}));
      }
      list.push_back(Json(JsonObject{{"devices", std::move(devices)},
                                     {"holvan_project_id", Json(project.holvan_project_id)},
                                     {"id", Json(project.id)},
                                     {"members", std::move(members)},
                                     {"name", Json(project.name)},
                                     {"owner", Json(project.owner)}}));
    }
    return json_reply(200, Json(JsonObject{{"projects", std::move(list)}}));
  }

  // Faults.
  if (p == "/_control/next") {
    const Json* status = body.get("status");
    // The limit must be checked before the cast to 16 bits, which would turn 65736 into 200. A
    // missing "path" is allowed here and makes the fault hold for any path.
    if (!status || !status->is_u64() || status->as_u64() > 999 || !times) return done(false);
    auto code = static_cast<uint16_t>(status->as_u64());
    if (const std::string* raw = str(body, "raw"))
      push_raw_reply(text("path"), code, *raw, text("content_type", "text/html"), *times);
    else
      push_reply(text("path"), code, body.get("body") ? *body.get("body") : Json(nullptr), *times);
    return done(true);
  }
  if (p == "/_control/not-json") {
    const Json* status = body.get("status");
    // "path" must be given here, so that leaving it out does not break every path by accident. An
    // explicit empty string still means any path.
    if ((status && (!status->is_u64() || status->as_u64() > 999)) || !times || !has_path()) return done(false);
    push_not_json(text("path"), *times, status ? static_cast<uint16_t>(status->as_u64()) : 200);
    return done(true);
  }
  if (p == "/_control/broken-member") {
    if (!times) return done(false);
    std::string kind = text("kind", "no-status");
    // An "element" of the caller's own wins over "kind", and may be any JSON value.
    if (const Json* element = body.get("element"))
      push_broken_member(*element, *times);
    else if (kind == "no-status")
      push_broken_member(member_without_status(), *times);
    else if (kind == "numeric-user-id")
      push_broken_member(member_with_numeric_user_id(), *times);
    else
      return done(false);
    return done(true);
  }
  if (p == "/_control/down") {
    if (!times || !has_path()) return done(false);
    push_down(text("path"), *times);
    return done(true);
  }
  if (p == "/_control/clear-faults") {
    // Tells an absent "path", which clears everything, from an empty one, which clears only the
    // faults for any path.
    clear_faults(has_path() ? std::optional<std::string>(text("path")) : std::nullopt);
    return done(true);
  }
  if (p == "/_control/delay") {
    const Json* ms = body.get("ms");
    if (!ms || !ms->is_u64()) return done(false);
    set_delay_ms(text("path"), ms->as_u64());
    return done(true);
  }

  // The request log.
  if (p == "/_control/log") {
    Json list = Json::array();
    for (const auto& r : request_log()) {
      list.push_back(Json(JsonObject{{"body", Json(r.body)},
                                     {"device", Json(r.device)},
                                     {"method", Json(r.method)},
                                     {"path", Json(r.path)},
                                     {"status", Json(r.status)},
                                     {"target", Json(r.target)}}));
    }
    return json_reply(200, Json(JsonObject{{"requests", std::move(list)}}));
  }
  if (p == "/_control/count") {
    // The query's "path" and "device", or the same keys in a JSON body.
    auto query = form_fields(request.query);
    // A key in the query wins over the body, even with an empty value. Decoding comes after the
    // split, so a path sent as "%2Fapi%2F" is compared as "/api/".
    std::string path = query.count("path") ? percent_decode(query["path"]) : text("path");
    std::string device = query.count("device") ? percent_decode(query["device"]) : text("device");
    return json_reply(200, Json(JsonObject{{"count", Json(count_requests(path, device))}}));
  }
  if (p == "/_control/clear-log") {
    clear_log();
    return done(true);
  }
  return word_reply(404, "error", "Not found.");
}

// ---------------------------------------------------------------------------
// Server

FakeVntServer::FakeVntServer(FakeVntOptions options)
    : vnt_(options), server_([this](const HttpServerRequest& r) { return vnt_.handle(r); }) {}

// Serving has to end before the members go, because the server's handler calls into vnt_.
FakeVntServer::~FakeVntServer() { stop(); }

// State is loaded before the port opens, so no request is answered with the throwaway key from the
// constructor, and a bad state file keeps the server from starting. The base URL comes last
// because it is built from the server's port; link_start puts it into the verification links.
Result<> FakeVntServer::start(uint16_t port) {
  HV_TRYV(vnt_.open_state());
  HV_TRYV(server_.start(port));
  vnt_.set_base_url(base_url());
  return {};
}

void FakeVntServer::stop() { server_.stop(); }

std::string FakeVntServer::base_url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

}  // namespace holvan::fake_vnt
