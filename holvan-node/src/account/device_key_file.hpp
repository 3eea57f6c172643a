// The device key: `device.key` in the home folder, either the 32 raw secret
// bytes or "keystore:" and the user name of a credential-store entry that
// holds them; reading it in either form, moving a fresh plain key into the
// store, and making the key on first use.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <memory>
#include <string>
#include <string_view>

#include "error.hpp"
#include "object_id.hpp"
#include "account/vnt.hpp"

namespace holvan {

inline constexpr std::string_view kKeyStoreService = "holvan";

// One entry of a credential store (service name and user name).
class KeyStoreEntry {
 public:
  virtual ~KeyStoreEntry() = default;
  virtual Result<> set_secret(BytesView secret) = 0;
  // Fails when the entry holds no secret.
  virtual Result<Bytes> get_secret() = 0;
};

// The user's credential store; opening an entry fails when the store cannot be used.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  virtual Result<std::unique_ptr<KeyStoreEntry>> open(std::string_view service, std::string_view user) = 0;
};

// No store: every open fails, so keys stay plain.
class NoKeyStore final : public KeyStore {
 public:
  Result<std::unique_ptr<KeyStoreEntry>> open(std::string_view service, std::string_view user) override;
};

// The Secret Service through libsecret when a session bus is announced
// (DBUS_SESSION_BUS_ADDRESS), otherwise no store.
KeyStore& system_key_store();

// "device-" and 16 hex digits of the secret's BLAKE3 hash.
std::string key_store_user_name(BytesView secret);

// The 32 secret bytes from either form of `device.key`.
Result<std::array<uint8_t, 32>> load_device_key(const std::filesystem::path& home, KeyStore& store);
Result<std::array<uint8_t, 32>> load_device_key(const std::filesystem::path& home);

// Moves a plain `device.key` into the store and leaves a reference behind;
// gives the entry's user name. The file changes only after the store gave
// the same secret back.
Result<std::string> keep_device_key(const std::filesystem::path& home, KeyStore& store);

// Creates the home folder, when it does not exist, readable by its owner only
// (0700): it holds every project's store and the device's certificate. An
// existing home folder keeps its mode.
Result<> create_home_folder(const std::filesystem::path& home);

// The log line that names a home folder other users of this computer can
// read or enter; none when it is owner-only or cannot be looked at.
std::optional<std::string> home_open_to_others_line(const std::filesystem::path& home);

// Creates the home folder (create_home_folder), `projects` in it and, when
// missing, an owner-only `device.key` with a new
// key (then offered to the store; a refusal is only logged; a new key made
// beside an existing cert.json is logged with where it is kept); gives the
// device id as 64 lowercase hex digits.
Result<std::string> load_or_create_device_identity(const std::filesystem::path& home, KeyStore& store,
                                                   const LogFn& log = log_to_stderr);

}  // namespace holvan
