// Device-code sign-in (the shared `SignInState`, starting a sign-in, opening
// the sign-in page, the poll task) and the renewal of the device certificate.
//
// Both tasks block on HTTP and on their waits, so each runs on a thread of
// its own (or on the caller's). Time is read through a `Clock` and every wait
// goes through a `Waiter`, so tests run them on a manual clock without sleeping.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "clock.hpp"
#include "account/device_files.hpp"
#include "json.hpp"
#include "account/vnt.hpp"

namespace holvan {

// ---------------------------------------------------------------------------
// Waiting and the browser

// A wait that a stop request cuts short.
class Waiter {
 public:
  virtual ~Waiter() = default;
  // Waits `ms` milliseconds; false when stopped first.
  virtual bool wait_ms(uint64_t ms, std::stop_token stop) = 0;
};

// Waits on the steady clock.
class SystemWaiter final : public Waiter {
 public:
  bool wait_ms(uint64_t ms, std::stop_token stop) override;
  static SystemWaiter& instance();
};

// Moves a manual clock forward instead of waiting, and records each wait.
// After `max_waits` waits it answers as if stopped, which ends the task.
class ManualWaiter final : public Waiter {
 public:
  explicit ManualWaiter(ManualClock& clock, size_t max_waits = SIZE_MAX) : clock_(clock), max_waits_(max_waits) {}
  bool wait_ms(uint64_t ms, std::stop_token stop) override;
  std::vector<uint64_t> waits() const;

 private:
  ManualClock& clock_;
  size_t max_waits_;
  mutable std::mutex mutex_;
  std::vector<uint64_t> waits_;
};

// Opens a link in the person's browser.
class PageOpener {
 public:
  virtual ~PageOpener() = default;
  virtual Result<> open(const std::string& link) = 0;
};

// `xdg-open` (Linux) or `rundll32 url.dll,FileProtocolHandler` (Windows),
// started from an argument vector and not waited for.
class SystemPageOpener final : public PageOpener {
 public:
  Result<> open(const std::string& link) override;
  static SystemPageOpener& instance();
};

// The outside world of the sign-in and the renewal. Pointers left null take
// the system's clock, waiter and browser; a null transport takes libcurl.
// What the pointers name must outlive every task that uses them (cancel the
// sign-in before they go).
struct VntEnv {
  const Clock* clock = nullptr;
  Waiter* waiter = nullptr;
  PageOpener* opener = nullptr;
  std::shared_ptr<HttpTransport> http;
  LogFn log = log_to_stderr;

  const Clock& the_clock() const { return clock ? *clock : SystemClock::instance(); }
  Waiter& the_waiter() const { return waiter ? *waiter : SystemWaiter::instance(); }
  PageOpener& the_opener() const { return opener ? *opener : SystemPageOpener::instance(); }
};

// Opens the link unless HOLVAN_NO_BROWSER is exactly "1" or the link is not
// on the service's own site (base URL + "/"). A failure is logged only.
void open_sign_in_page(const std::string& link, const std::string& base_url, PageOpener& opener, const LogFn& log);

// ---------------------------------------------------------------------------
// Sign-in

struct SignInIdle {
  bool operator==(const SignInIdle&) const = default;
};
struct SignInWaiting {
  std::string code;
  std::string link;
  uint64_t until_ms = 0;
  bool operator==(const SignInWaiting&) const = default;
};
struct SignInFailed {
  std::string message;
  bool operator==(const SignInFailed&) const = default;
};
using SignInPhase = std::variant<SignInIdle, SignInWaiting, SignInFailed>;

inline constexpr std::string_view kCodeRanOut = "The sign-in code ran out. Press Sign in again.";

// Shared by the not-signed-in loop, every API connection and the poll task.
// The two mutexes are never held together nor across a wait.
class SignInState {
 public:
  SignInState(std::filesystem::path home, VntEnv env) : home_(std::move(home)), env_(std::move(env)) {}
  ~SignInState();
  SignInState(const SignInState&) = delete;
  SignInState& operator=(const SignInState&) = delete;

  const std::filesystem::path& home() const { return home_; }
  const VntEnv& env() const { return env_; }

 private:
  friend void set_sign_in_phase(SignInState&, SignInPhase);
  friend SignInPhase get_sign_in_phase(SignInState&);
  friend void cancel_sign_in(SignInState&);
  friend void wait_for_poll_end(SignInState&);
  friend bool set_phase_unless_stopped(SignInState&, SignInPhase, const std::stop_token&);
  friend Result<Json> start_sign_in(const std::shared_ptr<SignInState>&);

  std::filesystem::path home_;
  VntEnv env_;
  std::mutex phase_mutex_;
  SignInPhase phase_;
  std::mutex task_mutex_;
  std::jthread poll_task_;
};

std::shared_ptr<SignInState> new_sign_in_state(const std::filesystem::path& home, VntEnv env = {});
void set_sign_in_phase(SignInState& state, SignInPhase phase);
SignInPhase get_sign_in_phase(SignInState& state);
// Sets the phase only while no stop was asked for; false when it was.
bool set_phase_unless_stopped(SignInState& state, SignInPhase phase, const std::stop_token& stop);
// Stops the running poll (waiting until it has let go), then sets `Idle`.
void cancel_sign_in(SignInState& state);
// Waits until the current poll task, if any, has ended by itself.
void wait_for_poll_end(SignInState& state);
// {"message": ..., "signing_in": ...} for the phase.
Json sign_in_status_fields(SignInState& state);

// The body of "sign-in": {"code", "link", "until_ms"}, or the failure for the app.
Result<Json> start_sign_in(const std::shared_ptr<SignInState>& state);

// The poll task's body; returns when the sign-in ended or `stop` was asked for.
// An aborted poll leaves the phase alone.
void poll_sign_in(ServiceClient client, const SigningKey& key, const std::string& device_code, uint64_t interval_s,
                  uint64_t until_ms, SignInState& state, std::stop_token stop);

// ---------------------------------------------------------------------------
// Renewal

inline constexpr uint64_t kDefaultRenewBeforeMs = 604800000;  // seven days
inline constexpr uint64_t kRenewLookAgainMs = 21600000;       // six hours
inline constexpr uint64_t kRenewRetryMs = 900000;
inline constexpr uint64_t kRenewRetryExpiredMs = 60000;
inline constexpr uint64_t kRenewTestPauseMs = 3600000;

// HOLVAN_RENEW_BEFORE_MS as an optional "+" and decimal digits, else seven days.
uint64_t renew_before_ms();
// Reads a margin text by the same rule; none when it does not read.
std::optional<uint64_t> parse_renew_before(std::string_view text);

// What the renewal needs of the running node.
struct RenewalNode {
  std::filesystem::path home;
  const SigningKey* key = nullptr;
  CertificateCell* cert = nullptr;
  AccountHooks hooks;
};

// Renews the node's certificate ahead of its expiry until the computer is
// signed out, renewal is off for this certificate, or `stop` is asked for.
// Never fails: every failure is logged and retried or ends the task.
void renew_certificate_task(const RenewalNode& node, const VntEnv& env, std::stop_token stop);

}  // namespace holvan
