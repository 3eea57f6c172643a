/*
 * Creates, stores and loads the device's signing key. device.key holds either the 32 raw key bytes
 * or "keystore:" and a user name under which the system's key store holds them. A new key is first
 * written plain, then copied into the store, read back and compared, and only then replaced in the
 * file by the reference. If the store fails at any step the plain file stays, and loading accepts
 * both forms, so the device keeps its identity either way.
 */
#include "account/device_key_file.hpp"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "atomic_file.hpp"
#include "signing.hpp"
#include "tree_node.hpp"

namespace holvan {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReferencePrefix = "keystore:";

// Callers must test this before the length. A reference written by keep_device_key is itself 32
// bytes long: 9 for "keystore:", 7 for "device-" and 16 hex digits. Testing the size first would
// take the reference text for a raw key.
bool is_reference(BytesView bytes) {
  return bytes.size() >= kReferencePrefix.size() && bytes.substr(0, kReferencePrefix.size()) == kReferencePrefix;
}

std::string_view trim_ascii_space(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Call only when is_reference holds, since the prefix is cut off unchecked. The result points into
// the caller's bytes and must not outlive them.
Result<std::string_view> reference_user(BytesView bytes) {
  BytesView rest = bytes.substr(kReferencePrefix.size());
  if (auto fault = utf8_fault(rest)) return fail(*fault);
  return rest;
}

// --- libsecret

const SecretSchema* device_key_schema() {
  // Static, because callers are handed its address. The entry with a null name ends the attribute
  // list.
  static const SecretSchema schema = {
      "org.holvan.DeviceKey",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Takes ownership of the error and frees it, so the text is copied out first. A null error, or one
// without a message, gives the fallback.
Error take_gerror(GError* error, std::string_view fallback) {
  std::string text = error && error->message ? error->message : std::string(fallback);
  if (error) g_error_free(error);
  return Error(std::move(text));
}

class SecretServiceEntry final : public KeyStoreEntry {
 public:
  SecretServiceEntry(std::string service, std::string user) : service_(std::move(service)), user_(std::move(user)) {}

  Result<> set_secret(BytesView secret) override {
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "application/octet-stream");
    GError* error = nullptr;
    std::string label = "holvan " + user_;
    // The service and user pair identifies the item, so storing again under the same pair updates
    // it. The last null ends the list of attribute names and values; without it the call would
    // read on past its arguments.
    gboolean ok = secret_password_store_binary_sync(device_key_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                     value, nullptr, &error, "service", service_.c_str(), "user",
                                                     user_.c_str(), nullptr);
    secret_value_unref(value);
    if (!ok) return std::unexpected(take_gerror(error, "the secret service refused the secret"));
    return {};
  }

  Result<Bytes> get_secret() override {
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(device_key_schema(), nullptr, &error, "service",
                                                            service_.c_str(), "user", user_.c_str(), nullptr);
    // A null value alone does not tell a failed lookup from a missing entry, so the error is
    // tested first.
    if (error) return std::unexpected(take_gerror(error, ""));
    if (!value) return fail("no such entry");
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    // Copied before the unref, because the data belongs to the value.
    Bytes out(data, length);
    secret_value_unref(value);
    return out;
  }

 private:
  std::string service_;
  std::string user_;
};

class SecretServiceStore final : public KeyStore {
 public:
  Result<std::unique_ptr<KeyStoreEntry>> open(std::string_view service, std::string_view user) override {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // An unset or empty address is refused here, before libsecret is called. Opening an entry does
    // not contact the service; that first happens when a secret is set or read.
    if (!bus || !*bus) return fail("no session bus for the secret service");
    return std::unique_ptr<KeyStoreEntry>(std::make_unique<SecretServiceEntry>(std::string(service), std::string(user)));
  }
};

}  // namespace

Result<std::unique_ptr<KeyStoreEntry>> NoKeyStore::open(std::string_view, std::string_view) {
  return fail("this system has no key store");
}

KeyStore& system_key_store() {
  static SecretServiceStore store;
  return store;
}

// The name comes from the key itself, so the same key always gets the same entry. The first 8
// bytes of its hash become 16 hex digits after "device-".
std::string key_store_user_name(BytesView secret) {
  ObjectId hash = hash_bytes(secret);
  return "device-" + hex_encode(BytesView(reinterpret_cast<const char*>(hash.bytes.data()), 8));
}

namespace {

// Names the file, which the fixed message does not.
Error bad_device_key(const fs::path& home) {
  return Error((home / "device.key").string() + " is neither a 32-byte key nor a key store reference")
      .context("bad device key");
}

}  // namespace

Result<std::array<uint8_t, 32>> load_device_key(const fs::path& home, KeyStore& store) {
  auto bytes = read_file(home / "device.key");
  if (!bytes) return std::unexpected(std::move(bytes).error().context("no device key"));
  Bytes secret;
  if (is_reference(*bytes)) {
    // Trimmed so that a reference file ending in a line feed still names its entry.
    std::string user(trim_ascii_space(HV_TRY(reference_user(*bytes))));
    auto entry = store.open(kKeyStoreService, user);
    if (!entry) return fail("key store unavailable: " + entry.error().joined());
    auto got = (*entry)->get_secret();
    if (!got)
      return fail("device key " + user + " not in this user's key store (" + got.error().joined() +
                  "); was the folder copied from another user or machine?");
    // Both ways of getting the secret must prove its length, because the copy at the end takes 32
    // bytes unconditionally.
    if (got->size() != 32) return fail("bad device key in key store");
    secret = std::move(*got);
  } else if (bytes->size() == 32) {
    secret = std::move(*bytes);
  } else {
    return std::unexpected(bad_device_key(home));
  }
  std::array<uint8_t, 32> out;
  std::memcpy(out.data(), secret.data(), 32);
  return out;
}

Result<std::array<uint8_t, 32>> load_device_key(const fs::path& home) { return load_device_key(home, system_key_store()); }

Result<std::string> keep_device_key(const fs::path& home, KeyStore& store) {
  Bytes bytes = HV_TRY(read_file(home / "device.key"));
  // A key that is already a reference is left alone, and the store is not asked whether it still
  // holds the entry.
  if (is_reference(bytes)) return std::string(HV_TRY(reference_user(bytes)));
  if (bytes.size() != 32) return std::unexpected(bad_device_key(home));
  std::string user = key_store_user_name(bytes);
  {
    auto entry = store.open(kKeyStoreService, user);
    if (!entry) return fail("key store unavailable: " + entry.error().joined());
    if (auto set = (*entry)->set_secret(bytes); !set) return fail("key store refused the key: " + set.error().joined());
  }
  // The entry is opened afresh, after the one that wrote the key has been destroyed, so the check
  // does not rest on anything that object remembers.
  auto entry = store.open(kKeyStoreService, user);
  if (!entry) return fail("key store unavailable: " + entry.error().joined());
  auto back = (*entry)->get_secret();
  if (!back) return fail("key store did not keep the key: " + back.error().joined());
  if (*back != bytes) return fail("key store returned a different key; plain key kept");
  // The plain key is given up only here, once the store has returned the same bytes. Doing this
  // any earlier could lose the only copy when the store fails.
  HV_TRYV(write_file_atomic(home / "device.key", std::string(kReferencePrefix) + user, {.owner_only = true}));
  return user;
}

Result<> create_home_folder(const fs::path& home) {
  std::error_code ec;
  // A folder that already exists keeps its mode, whatever it is.
  if (fs::exists(home, ec)) return {};
  if (home.has_parent_path()) {
    fs::create_directories(home.parent_path(), ec);
    if (ec) return std::unexpected(Error::from_error_code(ec));
  }
  // Made with owner-only rights from the start, so there is no moment when others could enter it.
  // Missing parents above get the default rights.
  if (::mkdir(home.c_str(), 0700) != 0) {
    if (errno == EEXIST) return {};  // made by someone else meanwhile: theirs to decide
    return std::unexpected(Error::from_errno(errno));
  }
  // The process's umask may have taken rights from the owner as well.
  if (::chmod(home.c_str(), 0700) != 0) return std::unexpected(Error::from_errno(errno));
  return {};
}

std::optional<std::string> home_open_to_others_line(const fs::path& home) {
  struct stat st{};
  if (::stat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  const mode_t mode = st.st_mode & 07777;
  // Read or search rights for group or others count. Mode 0755 leaves 0055 here and is reported as
  // "0755"; mode 0700 leaves 0 and gives no line.
  if ((mode & (S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH)) == 0) return std::nullopt;
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
  return "[holvand] the home folder " + home.string() + " is open to other users of this computer (mode " + octal +
         "); they can read its projects and certificate (chmod 700 makes it yours only)";
}

Result<std::string> load_or_create_device_identity(const fs::path& home, KeyStore& store, const LogFn& log) {
  HV_TRYV(create_home_folder(home));
  std::error_code ec;
  fs::create_directories(home / "projects", ec);
  if (ec) return std::unexpected(Error::from_error_code(ec));
  const fs::path key_file = home / "device.key";
  if (!fs::exists(key_file, ec)) {
    // When the check itself fails, the file may well exist, and going on would write a new key
    // over it.
    if (ec) return std::unexpected(Error::from_error_code(ec));
    SigningKey fresh = generate_signing_key();
    auto secret = fresh.secret();
    HV_TRYV(write_file_atomic(key_file, BytesView(reinterpret_cast<const char*>(secret.data()), secret.size()),
                              {.owner_only = true}));
    // A failure here is logged and does not stop the start: the plain file just written is still
    // in place and is loaded below.
    auto kept = keep_device_key(home, store);
    if (!kept && log) log("[holvand] " + kept.error().joined());
    // A certificate names the old key: the person must learn that this key
    // is new, and where it is, before the start stops over it.
    if (log && fs::exists(home / "cert.json", ec))
      log("[holvand] no device key was found beside cert.json: a new one is kept " +
          (kept ? "in this user's key store as " + *kept + " (named in " + key_file.string() + ")"
                : "in " + key_file.string()));
  }
  // A key just made is loaded back the same way as an old one, so the identity returned is the one
  // the next start will find. An existing plain key is used as it is and not moved into the store.
  auto secret = HV_TRY(load_device_key(home, store));
  SigningKey key = signing_key_from_secret(secret);
  return key.public_key().hex();
}

}  // namespace holvan
