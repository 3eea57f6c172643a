// The device identity on disk: the device key (device_key_file.hpp), storing a
// certificate the service sent (`cert.json`, `issuers.json`), signing out
// (`signed-out.json`), the computer's name, and the small hooks into the
// running daemon (its certificate cell, its event channel, its sign-out
// notifier).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "account/device_key_file.hpp"
#include "error.hpp"
#include "json.hpp"
#include "signed_record.hpp"
#include "signing.hpp"
#include "account/vnt.hpp"

namespace holvan {

// Where events for the apps go (the daemon's broadcast channel).
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(const Json& event) = 0;
};

// Wakes the run loop after a sign-out.
class SignOutNotifier {
 public:
  virtual ~SignOutNotifier() = default;
  virtual void notify() = 0;
};

// What a sign-out or a renewal tells the running daemon; either hook may be absent.
struct AccountHooks {
  EventSink* events = nullptr;
  SignOutNotifier* signed_out = nullptr;
  LogFn log = log_to_stderr;
};

// Logs "[holvand] " and the event's compact JSON, then sends it.
void emit_event(const AccountHooks& hooks, const Json& event);

// The certificate the running node presents; readers copy it, the renewal swaps it.
// The Hub's identity holds one, so the node, the API and the renewal see the same certificate.
class CertificateCell {
 public:
  explicit CertificateCell(SignedClaim cert) : cert_(std::make_shared<const SignedClaim>(std::move(cert))) {}
  SignedClaim get() const { return *share(); }
  // The current certificate; a reader keeps the one it took even after a replacement.
  std::shared_ptr<const SignedClaim> share() const {
    std::shared_lock lock(mutex_);
    return cert_;
  }
  void replace(SignedClaim cert) {
    auto next = std::make_shared<const SignedClaim>(std::move(cert));
    std::unique_lock lock(mutex_);
    cert_.swap(next);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<const SignedClaim> cert_;
};

// Checks a certificate the service sent (for this device, trusted, not
// expired at `now`), then writes `issuers.json` and `cert.json` and removes
// `signed-out.json`.
Result<> store_service_certificate(const std::filesystem::path& home, const PublicKey& device, const SignedClaim& cert,
                                   const std::vector<std::string>& keys, uint64_t now);

// Keys of `issuers.json`; empty when missing or not a list of texts.
std::vector<std::string> read_issuers(const std::filesystem::path& home);
// The same, but a file that exists and does not read is an error naming it.
Result<std::vector<std::string>> read_issuers_strict(const std::filesystem::path& home);

// Writes the reason into `signed-out.json` (or removes it), removes
// `cert.json`, emits {"event":"account","message":...,"signed_in":false} and
// wakes the sign-out notifier.
Result<> sign_out(const AccountHooks& hooks, const std::filesystem::path& home, std::optional<std::string> reason);

// The "message" of `signed-out.json`, when it holds a text.
std::optional<std::string> signed_out_message(const std::filesystem::path& home);

// The computer's name (COMPUTERNAME, HOSTNAME, /etc/hostname, else "Computer") and "Windows".
std::pair<std::string, std::string> computer_name();

}  // namespace holvan
