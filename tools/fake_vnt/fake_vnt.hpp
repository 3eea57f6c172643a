// The stand-in for the Vantiro cloud service that tests and demos run on a
// loopback port. It is an identity provider (its own Ed25519 keys, published
// at "/.well-known/holvan-keys.json", certificates with a chosen lifetime),
// runs the device-code sign-in, renews certificates and checks the signature
// of every device-signed request. Tests drive it in-process through the
// methods below; the program exposes the same controls under "/_control/".
//
// The project endpoints ("/api/holvan/projects" and its "accept", "members",
// "devices", "invite", "remove" and "leave" paths) work on the accounts,
// projects and linked devices kept here; the operator actions do what the
// service's web page would (invite, remove, change a role); more
// device-signed endpoints are added with `add_signed_route`. Faults are set
// per path: scripted replies, pages that are not JSON, a broken members
// element, a delay, and a service that closes the connection unanswered.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "clock.hpp"
#include "fake_vnt_http.hpp"
#include "json.hpp"
#include "signed_record.hpp"
#include "signing.hpp"

namespace holvan::fake_vnt {

struct FakeVntOptions {
  const Clock* clock = nullptr;               // the system clock when null
  uint64_t cert_lifetime_ms = 30ull * 24 * 3600 * 1000;
  uint64_t code_lifetime_s = 600;             // "expires_in" of a sign-in start
  uint64_t poll_interval_s = 5;               // "interval" of a sign-in start
  uint64_t timestamp_window_ms = 300000;      // signed requests and renewals
  bool enforce_slow_down = false;             // answer "slow_down" to polls faster than the interval
  // Where the service keeps what outlives a restart (its signing keys,
  // accounts, linked devices, shared projects); empty: nothing is kept.
  std::filesystem::path state_file{};
};

// A device-signed request that passed its checks.
struct SignedCaller {
  std::string device;   // 64 hex
  std::string account;
  std::string name;
};

// One request as it came in ("/_control/" requests are not logged).
struct LoggedRequest {
  std::string method;
  std::string target;  // path with its query, as sent
  std::string body;
  // The device that sent it: the "x-holvan-device" header, else the body's
  // "device_key" (sign-in start, renewal), else the device of the polled
  // sign-in code; empty when none is known.
  std::string device;
  uint16_t status = 0;  // 0: the connection was closed without a reply
  std::string path;     // without the query
};

// A linked device: the account it is signed in with; `revoked` holds the word
// of a refusal once the device was unlinked (or the account suspended).
struct FakeDevice {
  std::string device;
  std::string account;
  std::string name;
  std::string label;
  uint64_t last_seen_ms = 0;
  std::optional<std::string> revoked;
};

// What the operator sees of a project (`FakeVnt::projects`).
struct FakeMemberView {
  std::string user_id, name, email, role, status;
};
struct FakeDeviceView {
  std::string device_key, user_id, last_seen;  // as the devices reply lists them
};
struct FakeProjectView {
  std::string id, holvan_project_id, name, owner;
  std::vector<FakeMemberView> members;  // the owner first, then in order of invitation
  std::vector<FakeDeviceView> devices;  // what the devices reply gives a member
};

// The outcome of an operator action: a value, or the sentence of the refusal.
template <typename T = void>
using Outcome = std::expected<T, std::string>;

// A fault stays for this many requests; kUntilCleared keeps it until
// `clear_faults`.
inline constexpr size_t kUntilCleared = 0;

// Members elements that readers must pass over.
Json member_without_status();
Json member_with_numeric_user_id();

using SignedHandler = std::function<HttpServerReply(const SignedCaller&, const HttpServerRequest&, const Json& body)>;

class FakeVnt {
 public:
  explicit FakeVnt(FakeVntOptions options = {});

  // Serves one request (thread-safe).
  HttpServerReply handle(const HttpServerRequest& request);

  // The base URL that verification links begin with.
  void set_base_url(std::string url);

  // Takes up what `options.state_file` kept, or writes the file afresh when
  // there is none; either way the file is owner-only from here on (it holds
  // signing keys). A request that changes the kept state writes it again
  // (atomically, owner-only).
  Result<> open_state();

  // --- Identity provider.
  std::string provider_key() const;            // the key that signs now, 64 hex
  std::string add_provider_key();              // a new signing key, now the active one
  void retire_provider_key(const std::string& key_hex);
  SignedClaim issue_certificate(const std::string& device, const std::string& account, const std::string& name,
                                const std::string& label, uint64_t lifetime_ms);
  void set_cert_lifetime_ms(uint64_t ms);

  // --- Device-code sign-in.
  std::vector<std::string> pending_codes() const;  // user codes still waiting, oldest first
  bool approve(const std::string& user_code, const std::string& account = "acct-1",
               const std::string& name = "Test Person");
  bool deny(const std::string& user_code);
  // The code runs out now: the next poll is answered "expired".
  bool expire(const std::string& user_code);

  // --- Devices.
  void link_device(const std::string& device, const std::string& account, const std::string& name,
                   const std::string& label = "Computer");
  bool unlink_device(const std::string& device, const std::string& word = "revoked");
  std::optional<FakeDevice> device(const std::string& device) const;

  // --- Accounts (made by an approval too; invitations find them by email).
  void add_account(const std::string& user_id, const std::string& name, const std::string& email);
  // The service id of a registered project (by its own 64-hex id).
  std::optional<std::string> project_service_id(const std::string& holvan_project_id) const;

  // --- Operator actions, as the service's web page does them. A project is
  // named by its service id or its own 64-hex id. Roles to give: "admin",
  // "approver", "editor", "viewer"; the owner's place cannot be changed.
  // Invites an account by email (an unknown email makes an account) or by
  // user id (an unknown id makes an account too); gives the user id. The
  // person becomes "invited", or "active" at once with `active`; an active
  // member invited again keeps "active" and takes the new role.
  Outcome<std::string> invite_by_email(const std::string& project, const std::string& email, const std::string& role,
                                       bool active = false);
  Outcome<std::string> invite_user(const std::string& project, const std::string& user_id, const std::string& role,
                                   bool active = false);
  // An invited or active person becomes "removed".
  Outcome<> remove_member(const std::string& project, const std::string& user_id);
  // A new role for an invited or active person; the status stays.
  Outcome<> set_role(const std::string& project, const std::string& user_id, const std::string& role);
  std::vector<FakeProjectView> projects() const;

  // --- Faults, per path (without query). Each path keeps its faults in the
  // order they were set; the first serves the next request to that path,
  // `times` requests in a row (kUntilCleared: until cleared). Path "" holds
  // faults for requests to paths that have none of their own. A faulted
  // request does not reach the service's data, except a broken members
  // element, which is added to the real reply.
  // A scripted reply instead of the service's own.
  void push_reply(const std::string& path, uint16_t status, Json body, size_t times = 1);
  // Raw reply bytes, for bodies that are not JSON.
  void push_raw_reply(const std::string& path, uint16_t status, std::string body, std::string content_type,
                      size_t times = 1);
  // A proxy's HTML page (content type "text/html") instead of the reply.
  void push_not_json(const std::string& path, size_t times = 1, uint16_t status = 200);
  // The members reply gets this element added after the real ones.
  void push_broken_member(Json element, size_t times = 1);
  // The connection is closed without any reply.
  void push_down(const std::string& path, size_t times = 1);
  // Forgets the faults of one path, or of every path.
  void clear_faults(std::optional<std::string> path = std::nullopt);
  // Every reply (to `path`, or to all when empty) waits this long; 0 clears.
  // The request itself is served at once, so a late reply still took effect.
  void set_delay_ms(const std::string& path, uint64_t ms);

  // --- The request log.
  std::vector<LoggedRequest> request_log() const;
  void clear_log();
  // Requests to `path` (without query; a path ending in "/" counts every path
  // under it), from `device` when that is not empty.
  size_t count_requests(const std::string& path, const std::string& device = "") const;

  // --- Extension: a device-signed endpoint.
  void add_signed_route(const std::string& method, const std::string& path, SignedHandler handler);

 private:
  struct Code {
    std::string user_code, device_code, device_key, computer, os;
    uint64_t expires_ms = 0, interval_s = 0, last_poll_ms = 0;
    enum class State { pending, approved, denied } state = State::pending;
    std::string account, name;
  };
  struct ProviderKey {
    std::shared_ptr<SigningKey> key;
    bool retired = false;
  };
  struct Fault {
    enum class Kind { reply, broken_member, down } kind = Kind::reply;
    std::string path;
    size_t left = 1;  // kUntilCleared: for ever
    HttpServerReply reply;
    Json element;
  };

  uint64_t now() const;
  std::string state_text_locked() const;
  Result<> load_state_locked(std::string_view text);
  void save_state();
  SignedClaim issue_locked(const std::string& device, const std::string& account, const std::string& name,
                           const std::string& label, uint64_t lifetime_ms);
  HttpServerReply route(const HttpServerRequest& request);
  HttpServerReply control(const HttpServerRequest& request);
  std::string device_of(const HttpServerRequest& request) const;
  void push_fault(Fault fault);
  std::optional<Fault> take_fault(const std::string& path);
  HttpServerReply keys();
  HttpServerReply link_start(const Json& body);
  HttpServerReply link_token(const Json& body);
  HttpServerReply link_page(const HttpServerRequest& request);
  HttpServerReply link_decide(const HttpServerRequest& request);
  HttpServerReply cert_renew(const Json& body);
  HttpServerReply signed_request(const HttpServerRequest& request, const Json& body);
  HttpServerReply projects_list(const SignedCaller& caller);
  HttpServerReply projects_create(const SignedCaller& caller, const Json& body);
  HttpServerReply projects_accept(const SignedCaller& caller, const Json& body);
  HttpServerReply projects_members(const SignedCaller& caller, const HttpServerRequest& request);
  HttpServerReply projects_devices(const SignedCaller& caller, const HttpServerRequest& request);
  HttpServerReply projects_invite(const SignedCaller& caller, const Json& body);
  HttpServerReply projects_remove(const SignedCaller& caller, const Json& body);
  HttpServerReply projects_leave(const SignedCaller& caller, const Json& body);

  FakeVntOptions options_;
  mutable std::recursive_mutex mutex_;  // signed routes may call back in
  std::string base_url_;
  std::vector<ProviderKey> provider_keys_;
  size_t active_key_ = 0;
  std::deque<Code> codes_;
  std::map<std::string, FakeDevice> devices_;
  std::deque<Fault> faults_;
  std::map<std::string, uint64_t> delays_;
  std::vector<LoggedRequest> log_;
  std::map<std::pair<std::string, std::string>, SignedHandler> signed_routes_;
  struct Account {
    std::string name, email;
  };
  struct Member {
    std::string user_id, role, status;  // status: "invited", "active", "removed", "left"
  };
  struct Project {
    std::string id, holvan_project_id, name, owner;
    std::vector<Member> members;  // the owner first
    Member* member(const std::string& user_id);
    const Member* member(const std::string& user_id) const;
  };
  Project* find_project(const std::string& service_id);
  // By service id or own id, for the operator.
  Project* find_project_any(const std::string& id);
  void ensure_account(const std::string& user_id, const std::string& name);
  // Adds or re-invites one person; the status the person ends with.
  Outcome<std::string> invite_locked(Project& p, const std::string& user_id, const std::string& role, bool active);
  std::string account_for_email(const std::string& email);
  Outcome<> remove_locked(Project& p, const std::string& user_id);
  std::vector<FakeDeviceView> devices_of(const Project& p) const;
  std::map<std::string, Account> accounts_;
  std::vector<Project> projects_;
  std::string saved_state_;  // what the state file holds now
};

// The stand-in on a loopback port, serving on a thread of its own.
class FakeVntServer {
 public:
  explicit FakeVntServer(FakeVntOptions options = {});
  ~FakeVntServer();
  // Takes up the state file, when one is set, then listens on 127.0.0.1
  // (port 0: any free port); a failure names the file, or the address, and the reason.
  Result<> start(uint16_t port = 0);
  void stop();
  uint16_t port() const { return server_.port(); }
  std::string base_url() const;
  FakeVnt& vnt() { return vnt_; }

 private:
  FakeVnt vnt_;
  HttpServer server_;
};

// The string a device signs for a service request, written here on its own
// so that the daemon's client is checked against an independent copy.
std::string fake_api_string_to_sign(const std::string& method, const std::string& target, const std::string& device,
                                    const std::string& timestamp, const std::string& body);

}  // namespace holvan::fake_vnt
