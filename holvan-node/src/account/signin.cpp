/*
 * Signs a computer in with a short code that a person approves in the browser, and later keeps the
 * resulting certificate fresh. Starting a sign-in asks the service for a code, puts the waiting
 * phase in the shared state, opens the page and hands over to a poll thread, which stores the
 * certificate once approved and sets the phase back to idle. The poll handle and the phase have
 * separate locks, and a stop token ties cancelling to the thread. Renewal is a separate loop that
 * sleeps until expiry is near, swaps the certificate on disk and then in memory, and ends on
 * sign-out.
 */
#include "account/signin.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "tree_node.hpp"

extern char** environ;

namespace holvan {

namespace {

// Sticks at the largest value instead of wrapping, so a huge lifetime sent by the service becomes
// a far-off deadline and not one already past. Dividing the maximum by `a` tests for overflow
// without causing it; zero is let through first because it cannot be a divisor.
uint64_t saturating_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
  return a * b;
}

// Same rule for sums: the maximum minus 2, plus 5, gives the maximum and not 2.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace

// ---------------------------------------------------------------------------
// Waiting and the browser

bool SystemWaiter::wait_ms(uint64_t ms, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // Far-off waits are cut to a year so the time point cannot overflow.
  auto span = std::chrono::milliseconds(std::min<uint64_t>(ms, 365ull * 24 * 3600 * 1000));
  // Nothing notifies this condition variable and the predicate stays false, so the wait ends by
  // timeout or by the stop token. The second test turns a stop that arrives right at the timeout
  // into false as well.
  return !cv.wait_for(lock, stop, span, [] { return false; }) && !stop.stop_requested();
}

SystemWaiter& SystemWaiter::instance() {
  static SystemWaiter waiter;
  return waiter;
}

bool ManualWaiter::wait_ms(uint64_t ms, std::stop_token stop) {
  {
    std::lock_guard lock(mutex_);
    // Tested before recording, so with a limit of 3 the fourth call returns false, leaves the
    // clock alone and the list at three entries.
    if (stop.stop_requested() || waits_.size() >= max_waits_) return false;
    waits_.push_back(ms);
  }
  // The clock moves after the lock is released, so `mutex_` guards the list of waits and is not
  // held while the clock's own code runs.
  clock_.advance(ms);
  return !stop.stop_requested();
}

std::vector<uint64_t> ManualWaiter::waits() const {
  std::lock_guard lock(mutex_);
  return waits_;
}

Result<> SystemPageOpener::open(const std::string& link) {
#ifdef _WIN32
  std::vector<std::string> args = {"rundll32", "url.dll,FileProtocolHandler", link};
#else
  std::vector<std::string> args = {"xdg-open", link};
#endif
  // The pointers lead into the strings of `args`, which must stay alive and unchanged until the
  // spawn returns. The null entry ends the list, as the spawn call requires.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  // posix_spawnp hands back the error number as its result, so `rc` is read here and not errno.
  // Success means that the child was started, not that a page was shown.
  if (rc != 0) return std::unexpected(Error::from_errno(rc).context("cannot start " + args[0]));
  // Not waited for by the caller; a small thread reaps the child when it ends.
  std::thread([pid] {
    int status = 0;
    // Without this wait an ended child would stay behind as a zombie for as long as this process
    // runs. An interrupted wait is repeated.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

SystemPageOpener& SystemPageOpener::instance() {
  static SystemPageOpener opener;
  return opener;
}

void open_sign_in_page(const std::string& link, const std::string& base_url, PageOpener& opener, const LogFn& log) {
  const char* no_browser = std::getenv("HOLVAN_NO_BROWSER");
  if (no_browser && std::strcmp(no_browser, "1") == 0) return;
  // Only pages of the service's own site are opened.
  std::string prefix = base_url + "/";
  // The slash in the prefix closes the host name, so a link whose host merely begins with the same
  // letters does not match.
  if (link.compare(0, prefix.size(), prefix) != 0) return;
  if (auto opened = opener.open(link); !opened && log)
    log("[holvand] could not open the browser: " + opened.error().joined());
}

// ---------------------------------------------------------------------------
// Sign-in state

SignInState::~SignInState() {
  // The last holder may be the poll thread itself, which cannot wait for itself.
  if (poll_task_.joinable()) {
    if (poll_task_.get_id() == std::this_thread::get_id()) {
      poll_task_.detach();
    } else {
      poll_task_.request_stop();
      poll_task_.join();
    }
  }
}

std::shared_ptr<SignInState> new_sign_in_state(const std::filesystem::path& home, VntEnv env) {
  return std::make_shared<SignInState>(home, std::move(env));
}

void set_sign_in_phase(SignInState& state, SignInPhase phase) {
  std::lock_guard lock(state.phase_mutex_);
  state.phase_ = std::move(phase);
}

// Gives a copy, so the caller can look at code, link and deadline together while another thread
// changes the phase.
SignInPhase get_sign_in_phase(SignInState& state) {
  std::lock_guard lock(state.phase_mutex_);
  return state.phase_;
}

bool set_phase_unless_stopped(SignInState& state, SignInPhase phase, const std::stop_token& stop) {
  // Checked under the phase lock: a cancel asks for the stop before it takes
  // this lock, so an aborted poll can never overwrite the cancel's `Idle`.
  std::lock_guard lock(state.phase_mutex_);
  if (stop.stop_requested()) return false;
  state.phase_ = std::move(phase);
  return true;
}

// The handle is moved out under `task_mutex_` and joined after that lock is released, so other
// users of the handle are not held up by a slow poll. `Idle` is set last because the poll may
// still write its own outcome until it notices the stop. When called on the poll thread itself, a
// join would fail, hence the detach.
void cancel_sign_in(SignInState& state) {
  std::jthread task;
  {
    std::lock_guard lock(state.task_mutex_);
    task = std::move(state.poll_task_);
  }
  if (task.joinable()) {
    task.request_stop();
    if (task.get_id() == std::this_thread::get_id())
      task.detach();
    else
      task.join();
  }
  set_sign_in_phase(state, SignInIdle{});
}

// Asks for no stop, so the poll runs to its natural end. Must not be called from the poll thread,
// which cannot join itself.
void wait_for_poll_end(SignInState& state) {
  std::jthread task;
  {
    std::lock_guard lock(state.task_mutex_);
    task = std::move(state.poll_task_);
  }
  if (task.joinable()) task.join();
}

// Works on a single copy of the phase, so the two fields fit each other. Both keys are present in
// every phase, null where there is nothing to tell; when idle the message comes from the home
// folder and not from the phase.
Json sign_in_status_fields(SignInState& state) {
  SignInPhase phase = get_sign_in_phase(state);
  Json message(nullptr), signing_in(nullptr);
  if (std::holds_alternative<SignInIdle>(phase)) {
    if (auto m = signed_out_message(state.home())) message = Json(*m);
  } else if (auto* w = std::get_if<SignInWaiting>(&phase)) {
    signing_in = Json(JsonObject{{"code", Json(w->code)}, {"link", Json(w->link)}, {"until_ms", Json(w->until_ms)}});
  } else {
    message = Json(std::get<SignInFailed>(phase).message);
  }
  return Json(JsonObject{{"message", std::move(message)}, {"signing_in", std::move(signing_in)}});
}

// ---------------------------------------------------------------------------
// Starting and polling

namespace {

Json waiting_answer(const SignInWaiting& w) {
  return Json(JsonObject{{"code", Json(w.code)}, {"link", Json(w.link)}, {"until_ms", Json(w.until_ms)}});
}

// The result points into `body` and lives no longer than it does. A missing key and a value of
// another type both give null.
const std::string* string_member(const Json& body, std::string_view key) {
  const Json* v = body.get(key);
  return v ? v->if_string() : nullptr;
}

}  // namespace

Result<Json> start_sign_in(const std::shared_ptr<SignInState>& state) {
  const VntEnv& env = state->env();
  const Clock& clock = env.the_clock();

  // A code with more than 30 seconds left is shown again.
  SignInPhase phase = get_sign_in_phase(*state);
  // With a deadline of 600000, a call at 569999 shows the same code again, while one at 570000
  // asks for a new one.
  if (auto* w = std::get_if<SignInWaiting>(&phase); w && w->until_ms > saturating_add(clock.now_ms(), 30000)) {
    open_sign_in_page(w->link, service_base_url(state->home()), env.the_opener(), env.log);
    return waiting_answer(*w);
  }
  // The old poll must be gone before a new code is requested, or its late outcome could replace
  // the new phase. It also clears an earlier failure, so the replies rejected below for a missing
  // field reach the caller as an error without setting a failed phase here.
  cancel_sign_in(*state);

  ServiceClient client = HV_TRY(make_service_client(state->home(), env.http));
  client.log = env.log;
  auto secret = HV_TRY(load_device_key(state->home()));
  SigningKey key = signing_key_from_secret(secret);
  std::string device = key.public_key().hex();
  auto [name, os] = computer_name();

  ServiceReply reply = HV_TRY(post_service_json(
      client, "/api/holvan/link/start",
      Json(JsonObject{{"device_key", Json(device)}, {"name", Json(name)}, {"os", Json(os)}})));
  if (!status_is_success(reply)) {
    if (env.log)
      env.log("[holvand] sign-in start: " + std::to_string(reply.status) + " " + write_json(reply.body));
    std::string text = reply.status == 404 ? "Signing in is not available yet." : service_error_message(reply);
    set_sign_in_phase(*state, SignInFailed{text});
    return fail(text);
  }
  const std::string* user_code = string_member(reply.body, "user_code");
  if (!user_code) return fail("no code from Vantiro");
  const std::string* device_code = string_member(reply.body, "device_code");
  if (!device_code) return fail("no code from Vantiro");
  const std::string* link = string_member(reply.body, "verification_uri_complete");
  if (!link) return fail("no link from Vantiro");

  uint64_t now = clock.now_ms();
  const Json* expires_in = reply.body.get("expires_in");
  // A lifetime of 900 seconds received at 1000000 gives 1900000. Without a usable number the code
  // counts as valid for ten minutes.
  uint64_t until_ms = expires_in && expires_in->is_u64() ? saturating_add(now, saturating_mul(expires_in->as_u64(), 1000))
                                                         : saturating_add(now, 600000);
  const Json* interval_value = reply.body.get("interval");
  // Five seconds is the floor: an interval of 2 becomes 5, while 7 stays 7.
  uint64_t interval = interval_value && interval_value->is_u64() && interval_value->as_u64() >= 5
                          ? interval_value->as_u64()
                          : 5;

  SignInWaiting waiting{*user_code, *link, until_ms};
  // Set before the poll thread exists; done later, it could overwrite an outcome the poll had
  // already reached.
  set_sign_in_phase(*state, waiting);
  open_sign_in_page(*link, client.base_url, env.the_opener(), env.log);

  // The thread holds its own share of the state, so the state outlives the poll even if every
  // other holder lets go. The device code is copied because the pointer leads into `reply`, which
  // ends with this function.
  std::jthread task([state, client, key, code = *device_code, interval, until_ms](std::stop_token stop) mutable {
    poll_sign_in(std::move(client), key, code, interval, until_ms, *state, stop);
  });
  std::jthread displaced;
  {
    std::lock_guard lock(state->task_mutex_);
    displaced = std::exchange(state->poll_task_, std::move(task));
  }
  // A sign-in started at the same moment by another connection runs on to its own end.
  if (displaced.joinable()) displaced.detach();
  return waiting_answer(waiting);
}

// Each pass waits first, then checks the deadline, then asks. The status word in the body decides
// what happens, and the HTTP status matters just for words not known here. Phase changes go
// through set_phase_unless_stopped, so a cancelled poll stays silent.
void poll_sign_in(ServiceClient client, const SigningKey& key, const std::string& device_code, uint64_t interval_s,
                  uint64_t until_ms, SignInState& state, std::stop_token stop) {
  const VntEnv& env = state.env();
  const Clock& clock = env.the_clock();
  client.stop = stop;
  // Signed once, since the device code stays the same for the whole poll and every pass sends the
  // same body.
  const std::string signature = sign_hex(key, link_token_string_to_sign(device_code));
  const Json body(JsonObject{{"device_code", Json(device_code)}, {"signature", Json(signature)}});
  auto end_with = [&](std::string message) { set_phase_unless_stopped(state, SignInFailed{std::move(message)}, stop); };

  uint64_t interval = interval_s;
  for (;;) {
    if (!env.the_waiter().wait_ms(saturating_mul(interval, 1000), stop)) return;
    // Checked after the wait, so an unreachable service cannot keep the poll going past the code's
    // lifetime. A pass at exactly `until_ms` still asks.
    if (clock.now_ms() > until_ms) return end_with(std::string(kCodeRanOut));
    auto reply = post_service_json(client, "/api/holvan/link/token", body);
    // Comes before the reply is looked at, so an approval that arrives after a cancel stores no
    // certificate.
    if (stop.stop_requested()) return;
    if (!reply) continue;  // unreachable: try again next pass
    std::string word = reply_status_text(reply->body);
    if (word == "pending" || word == "authorization_pending") continue;
    if (word == "slow_down") {
      // The longer pause stays for the rest of the poll: 5 seconds, then 10 after one such answer,
      // 15 after two.
      interval = saturating_add(interval, 5);
      continue;
    }
    if (word == "denied" || word == "access_denied") return end_with("Sign-in was not approved in the browser.");
    if (word == "expired" || word == "invalid" || word == "expired_token" || word == "invalid_grant")
      return end_with(std::string(kCodeRanOut));
    if (word == "bad_signature" || word == "invalid_signature")
      return end_with("Signing in did not work. Press Sign in again.");
    // An unknown word does not end the sign-in; polling goes on until a known word or the
    // deadline. Status 429 slows it down like "slow_down", and other statuses are logged.
    if (word != "approved") {
      if (reply->status == 429)
        interval = saturating_add(interval, 5);
      else if (env.log)
        env.log("[holvand] sign-in poll: " + std::to_string(reply->status) + " " + write_json(reply->body));
      continue;
    }

    const Json* cert_value = reply->body.get("cert");
    auto cert = signed_claim_from_value(cert_value ? *cert_value : Json(nullptr));
    if (!cert)
      return end_with(std::move(cert).error().context("Vantiro sent a certificate this computer cannot read").joined());
    auto keys = fetch_service_keys(client);
    // The last look at the stop before the certificate is written. A stop that comes later does
    // not undo the storing; it just keeps the phase untouched.
    if (stop.stop_requested()) return;
    if (!keys) return end_with(keys.error().joined());
    if (auto stored = store_service_certificate(state.home(), key.public_key(), *cert, *keys, clock.now_ms()); !stored)
      return end_with(stored.error().joined());
    if (env.log) env.log("[holvand] signed in as " + cert->body.name);
    set_phase_unless_stopped(state, SignInIdle{}, stop);
    return;
  }
}

// ---------------------------------------------------------------------------
// Renewal

std::optional<uint64_t> parse_renew_before(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests whether v * 10 + d still fits, without computing it. With v at 1844674407370955161 a
    // next digit of 5 gives exactly the 64-bit maximum and passes, while 6 is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

uint64_t renew_before_ms() {
  const char* env = std::getenv("HOLVAN_RENEW_BEFORE_MS");
  // Unset, badly encoded and unparsable text all fall back to the default. "0" is a valid margin
  // and means renewal begins once the certificate has expired.
  if (!env || utf8_fault(env)) return kDefaultRenewBeforeMs;
  return parse_renew_before(env).value_or(kDefaultRenewBeforeMs);
}

namespace {

enum class RenewOutcome { renewed, signed_out };

// One attempt with three ends: renewed, signed out on a 403, or an error that the calling loop
// logs and retries.
Result<RenewOutcome> renew_once(const RenewalNode& node, const VntEnv& env, const ServiceClient& client) {
  const Clock& clock = env.the_clock();
  uint64_t ts = clock.now_ms();
  std::string device = node.key->public_key().hex();
  // The signature covers the same device id and timestamp that the body carries, so both must come
  // from the single clock reading above.
  Json body(JsonObject{
      {"device_key", Json(device)},
      {"signature", Json(sign_hex(*node.key, renew_string_to_sign(device, ts)))},
      {"timestamp", Json(ts)},
  });
  ServiceReply reply = HV_TRY(post_service_json(client, "/api/holvan/cert/renew", body));
  if (status_is_success(reply)) {
    const Json* cert_value = reply.body.get("cert");
    auto cert = signed_claim_from_value(cert_value ? *cert_value : Json(nullptr));
    if (!cert) return std::unexpected(std::move(cert).error().context("renewal: unreadable certificate"));
    auto keys = fetch_service_keys(client);
    // If the service's current keys cannot be fetched or the list is empty, the issuers already
    // stored in the home folder are used. The first sign-in has no such fallback and ends with an
    // error when the fetch fails.
    std::vector<std::string> trusted = keys && !keys->empty() ? std::move(*keys) : read_issuers(node.home);
    HV_TRYV(store_service_certificate(node.home, node.key->public_key(), *cert, trusted, clock.now_ms()));
    // Replaced in memory after the store accepted it, so a certificate that could not be stored
    // does not take over in the running node.
    node.cert->replace(*cert);
    uint64_t until = node.cert->get().body.expires_ms;
    emit_event(node.hooks, Json(JsonObject{
                               {"event", Json("account")},
                               {"renewed", Json(true)},
                               {"signed_in", Json(true)},
                               {"signed_in_until_ms", Json(until)},
                           }));
    if (node.hooks.log) node.hooks.log("[holvand] certificate renewed until " + std::to_string(until));
    return RenewOutcome::renewed;
  }
  if (reply.status == 403) {
    HV_TRYV(sign_out(node.hooks, node.home, service_error_message(reply)));
    return RenewOutcome::signed_out;
  }
  return fail("renewal: " + std::to_string(reply.status) + " " + write_json(reply.body));
}

}  // namespace

void renew_certificate_task(const RenewalNode& node, const VntEnv& env, std::stop_token stop) {
  const Clock& clock = env.the_clock();
  Waiter& waiter = env.the_waiter();
  const LogFn& log = node.hooks.log;

  auto read = read_issuers_strict(node.home);
  // A damaged list silently ends renewal, and later the sign-in: name it.
  if (!read && log) log("[holvand] " + read.error().joined() + "; the certificate is not renewed");
  std::vector<std::string> issuers = read ? std::move(*read) : std::vector<std::string>{};
  std::string signer = node.cert->get().signer;
  // A failed read left the list empty, so it ends here too. Otherwise renewal applies just to
  // certificates whose signer is a listed issuer.
  if (std::find(issuers.begin(), issuers.end(), signer) == issuers.end()) return;
  auto made = make_service_client(node.home, env.http);
  if (!made) {
    if (log) log("[holvand] renewal off: " + made.error().joined());
    return;
  }
  ServiceClient client = std::move(*made);
  client.stop = stop;
  client.log = env.log;

  while (!stop.stop_requested()) {
    uint64_t now = clock.now_ms();
    uint64_t expires = node.cert->get().body.expires_ms;
    // Held at zero after expiry; the unsigned subtraction would otherwise wrap to a huge remainder
    // and put renewal off.
    uint64_t remaining = expires > now ? expires - now : 0;
    uint64_t margin = renew_before_ms();
    if (remaining > margin) {
      // Eight days before expiry with the default margin, one day is left to wait, yet the sleep
      // is cut to six hours. Each wake-up reads clock, certificate and margin anew, so a change in
      // any of them is noticed.
      if (!waiter.wait_ms(std::min(remaining - margin, kRenewLookAgainMs), stop)) return;
      continue;
    }
    auto outcome = renew_once(node, env, client);
    // Comes before the outcome is judged, so a request broken off by the stop is not logged as a
    // failed renewal.
    if (stop.stop_requested()) return;
    if (outcome && *outcome == RenewOutcome::signed_out) return;
    if (!outcome) {
      if (log) log("[holvand] " + outcome.error().joined() + "; trying again later");
      // Retries come every 15 minutes while the certificate was still valid at the start of the
      // pass, and every minute once it had expired.
      if (!waiter.wait_ms(remaining > 0 ? kRenewRetryMs : kRenewRetryExpiredMs, stop)) return;
    } else {
      // A service that hands out short-lived certificates must not drive a
      // tight loop: the next pass comes no sooner than a failed one's would.
      if (!waiter.wait_ms(kRenewRetryMs, stop)) return;
    }
    const char* test_margin = std::getenv("HOLVAN_RENEW_BEFORE_MS");
    if (test_margin && !utf8_fault(test_margin)) {
      // Added on top of the wait above, after failures and successes alike: a renewed certificate
      // is looked at again after 900000 + 3600000 = 4500000 ms. This keeps a margin longer than
      // the certificate's whole life from renewing every 15 minutes.
      if (!waiter.wait_ms(kRenewTestPauseMs, stop)) return;
    }
  }
}

}  // namespace holvan
