/*
 * Checks how a device's 32-byte secret is made, kept and read back, where device.key holds either
 * the raw bytes or "keystore:" and the name of an entry in a key store. The tests write a file
 * into a temporary folder, call the code under test with a store kept in memory, then compare the
 * resulting file, key or message. Faults are switched on in that store before the call, so a test
 * can follow one from the store to the text a person reads. The last test turns to the folder
 * around the key and checks its mode and the warning about it.
 */
#include "account/device_key_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <map>

#include "atomic_file.hpp"
#include "signing.hpp"
#include "temp_dir.hpp"

using namespace holvan;
namespace fs = std::filesystem;

namespace {

// A credential store in memory, with the faults a real one can show.
class FakeKeyStore final : public KeyStore {
 public:
  // Keyed by service, a slash and the user name, as in "holvan/device-short"; a test may fill it
  // directly to stand for a secret stored earlier.
  std::map<std::string, Bytes> secrets;
  bool unavailable = false;
  bool refuse = false;
  bool drop = false;         // accepts a secret but keeps none
  std::string replace_with;  // accepts a secret but keeps these bytes
  // Goes up before the check for an unavailable store, so failed opens count too; an unchanged
  // number proves that the store was not touched.
  int opens = 0;

  // Holds a reference to the store, which must therefore outlive the entry. The faults of
  // set_secret are read when it is called, not when the entry was opened.
  class Entry final : public KeyStoreEntry {
   public:
    Entry(FakeKeyStore& store, std::string key) : store_(store), key_(std::move(key)) {}
    Result<> set_secret(BytesView secret) override {
      if (store_.refuse) return fail("locked");
      // Reports success, so the loss shows up only when the secret is read back.
      if (store_.drop) return {};
      store_.secrets[key_] = store_.replace_with.empty() ? Bytes(secret) : store_.replace_with;
      return {};
    }
    Result<Bytes> get_secret() override {
      auto it = store_.secrets.find(key_);
      if (it == store_.secrets.end()) return fail("no entry");
      return it->second;
    }

   private:
    FakeKeyStore& store_;
    std::string key_;
  };

  // Opening succeeds even when nothing is stored under the name; the absence comes out later, as
  // "no entry" from get_secret.
  Result<std::unique_ptr<KeyStoreEntry>> open(std::string_view service, std::string_view user) override {
    ++opens;
    if (unavailable) return fail("no store here");
    return std::unique_ptr<KeyStoreEntry>(std::make_unique<Entry>(*this, std::string(service) + "/" + std::string(user)));
  }
};

Bytes secret_bytes(char fill) { return Bytes(32, fill); }

}  // namespace

// A plain key must be exactly 32 bytes, so 31 and 33 both fail. The store stays empty throughout,
// so the well-formed reference fails with the store's own "no entry" inside the message.
TEST(DeviceKeyFile, LoadForms) {
  testkit::TempDir dir;
  FakeKeyStore store;
  const fs::path file = dir.path() / "device.key";
  struct Case {
    Bytes content;
    std::string error;  // empty: loads
  } cases[] = {
      {secret_bytes('a'), ""},
      {Bytes(31, 'a'), "bad device key"},
      {Bytes(33, 'a'), "bad device key"},
      {"keystore:device-0000000000000000", "device key device-0000000000000000 not in this user's key store (no entry); was "
                                           "the folder copied from another user or machine?"},
      {"keystore:\xff", "invalid"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_file_atomic(file, c.content));
    auto key = load_device_key(dir.path(), store);
    if (c.error.empty()) {
      ASSERT_TRUE(key);
      EXPECT_EQ(Bytes(reinterpret_cast<const char*>(key->data()), 32), c.content);
    } else {
      ASSERT_FALSE(key);
      // "invalid" is a marker of this table, not a message: that row asks for a failure and leaves
      // its wording open.
      if (c.error != "invalid") {
        EXPECT_EQ(key.error().message(), c.error);
      }
    }
  }
  fs::remove(file);
  auto missing = load_device_key(dir.path(), store);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no device key");
  // The short message stands on top of at least one underlying cause, which must stay in the
  // chain.
  EXPECT_GE(missing.error().chain().size(), 2u);
}

// "keystore:" is 9 bytes, and with 23 more the file is 32 long, the length of a plain key. Real
// references have that length too (9 + 7 + 16), so the prefix has to decide before the length
// does.
TEST(DeviceKeyFile, A32ByteKeyThatLooksLikeAReferenceIsOne) {
  testkit::TempDir dir;
  FakeKeyStore store;
  ASSERT_TRUE(write_file_atomic(dir.path() / "device.key", "keystore:" + Bytes(23, 'x')));
  auto key = load_device_key(dir.path(), store);
  ASSERT_FALSE(key);
  EXPECT_NE(key.error().message().find("not in this user's key store"), std::string::npos);
}

TEST(DeviceKeyFile, KeepMovesThePlainKeyIntoTheStore) {
  testkit::TempDir dir;
  FakeKeyStore store;
  const Bytes secret = secret_bytes('k');
  ASSERT_TRUE(write_file_atomic(dir.path() / "device.key", secret));
  auto user = keep_device_key(dir.path(), store);
  ASSERT_TRUE(user) << user.error().joined();
  EXPECT_EQ(*user, key_store_user_name(secret));
  // "device-" makes 7 characters, and 16 more follow it.
  EXPECT_EQ(user->size(), 7u + 16u);
  EXPECT_EQ(*read_file(dir.path() / "device.key"), "keystore:" + *user);
  auto key = load_device_key(dir.path(), store);
  ASSERT_TRUE(key);
  EXPECT_EQ(Bytes(reinterpret_cast<const char*>(key->data()), 32), secret);

  // A reference with a line end loads (trimmed); keeping it again touches no store.
  ASSERT_TRUE(write_file_atomic(dir.path() / "device.key", "keystore:" + *user + "\n"));
  EXPECT_TRUE(load_device_key(dir.path(), store));
  // Taken after the load above, which opens the store itself, so that the comparison covers the
  // second keep alone.
  const int opens = store.opens;
  auto again = keep_device_key(dir.path(), store);
  ASSERT_TRUE(again);
  // Keeping returns the name as the file has it, line end included; the trimming happens on
  // loading.
  EXPECT_EQ(*again, *user + "\n");
  EXPECT_EQ(store.opens, opens);
}

// The four faults strike in turn at opening, storing, reading back and comparing. The plain key
// must survive each of them, so the file may be replaced by a reference only after the store has
// returned the same bytes. The "changes" case returns 32 bytes, so a check of the length alone
// would miss it.
TEST(DeviceKeyFile, KeepFailuresLeaveThePlainKey) {
  const Bytes secret = secret_bytes('p');
  struct Case {
    const char* name;
    void (*setup)(FakeKeyStore&);
    std::string error;
  } cases[] = {
      {"unavailable", [](FakeKeyStore& s) { s.unavailable = true; }, "key store unavailable: no store here"},
      {"refuses", [](FakeKeyStore& s) { s.refuse = true; }, "key store refused the key: locked"},
      {"drops", [](FakeKeyStore& s) { s.drop = true; }, "key store did not keep the key: no entry"},
      {"changes", [](FakeKeyStore& s) { s.replace_with = Bytes(32, 'z'); },
       "key store returned a different key; plain key kept"},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    // A new store for each case, so that faults do not add up.
    FakeKeyStore store;
    c.setup(store);
    ASSERT_TRUE(write_file_atomic(dir.path() / "device.key", secret));
    auto user = keep_device_key(dir.path(), store);
    ASSERT_FALSE(user) << c.name;
    EXPECT_EQ(user.error().message(), c.error) << c.name;
    EXPECT_EQ(*read_file(dir.path() / "device.key"), secret) << c.name;
  }
}

TEST(DeviceKeyFile, StoredSecretOfTheWrongLength) {
  testkit::TempDir dir;
  FakeKeyStore store;
  // The entry is found but holds 16 bytes, and the message names the key store, unlike the one for
  // a plain file of the wrong length.
  store.secrets["holvan/device-short"] = Bytes(16, 's');
  ASSERT_TRUE(write_file_atomic(dir.path() / "device.key", "keystore:device-short"));
  auto key = load_device_key(dir.path(), store);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(), "bad device key in key store");
}

TEST(DeviceKeyFile, CreateOfferingTheKeyToTheStore) {
  testkit::TempDir dir;
  FakeKeyStore store;
  std::vector<std::string> logged;
  auto id = load_or_create_device_identity(dir.path(), store, [&](const std::string& l) { logged.push_back(l); });
  ASSERT_TRUE(id);
  EXPECT_TRUE(logged.empty());
  auto text = read_file(dir.path() / "device.key");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->rfind("keystore:device-", 0), 0u);
  // The same identity from a second call shows that the key was loaded through its reference and
  // not made anew; it also shows that a null log function is accepted.
  auto again = load_or_create_device_identity(dir.path(), store, nullptr);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *id);

  testkit::TempDir plain;
  FakeKeyStore refusing;
  refusing.refuse = true;
  // A store that refuses does not stop the start: the key stays raw in the file and one line is
  // logged. The log is shared with the first half, which left it empty, so the count of one
  // belongs to this call.
  auto kept_plain = load_or_create_device_identity(plain.path(), refusing,
                                                   [&](const std::string& l) { logged.push_back(l); });
  ASSERT_TRUE(kept_plain);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "[holvand] key store refused the key: locked");
  auto secret = read_file(plain.path() / "device.key");
  ASSERT_EQ(secret->size(), 32u);
  std::array<uint8_t, 32> raw;
  std::memcpy(raw.data(), secret->data(), 32);
  // The identity is the public key in hex, derived here again from the secret in the file.
  EXPECT_EQ(*kept_plain, signing_key_from_secret(raw).public_key().hex());
}

// A key made anew beside a certificate (device.key was deleted) is named with
// where it is kept, since the certificate now names another key; a first
// start, with no certificate yet, says nothing.
TEST(DeviceKeyFile, ANewKeyBesideACertificateIsNamedWithItsPlace) {
  struct Case {
    const char* what;
    bool refuse;
    bool cert;
  } cases[] = {{"kept in the store", false, true}, {"kept in the file", true, true}, {"no certificate", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::TempDir dir;
    ASSERT_TRUE(create_home_folder(dir.path()));
    if (c.cert) {
      // An empty JSON object is enough, since what counts here is that the certificate exists.
      ASSERT_TRUE(write_file_atomic(dir.path() / "cert.json", "{}"));
    }
    FakeKeyStore store;
    store.refuse = c.refuse;
    std::vector<std::string> logged;
    ASSERT_TRUE(load_or_create_device_identity(dir.path(), store, [&](const std::string& l) { logged.push_back(l); }));
    const fs::path key_file = dir.path() / "device.key";
    const std::string text = read_file(key_file).value_or("");
    std::vector<std::string> expected;
    // The order matters: with both a refusal and a certificate, the refusal is logged first and
    // the place of the new key second.
    if (c.refuse) expected.push_back("[holvand] key store refused the key: locked");
    // For a key in the store, substr(9) cuts "keystore:" off the file's text and leaves the
    // entry's name; for a refused one the text is the raw key and is not used.
    if (c.cert)
      expected.push_back("[holvand] no device key was found beside cert.json: a new one is kept " +
                         (c.refuse ? "in " + key_file.string()
                                   : "in this user's key store as " + text.substr(9) + " (named in " +
                                         key_file.string() + ")"));
    EXPECT_EQ(logged, expected);
  }
}

// The home holds every project's store and the certificate: one the daemon
// makes is its owner's alone, whatever the umask; one that exists keeps its
// mode, and is named when others can read or enter it.
TEST(HomeFolder, MadeOwnerOnlyAndAnOpenOneIsNamed) {
  testkit::TempDir dir;
  FakeKeyStore store;
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky.
    return st.st_mode & 07777;
  };
  // With nothing masked, 0700 can come only from the code under test. The old value is put back
  // before the next assertion, because a failed one leaves the test and the umask belongs to the
  // whole process.
  const mode_t old_umask = ::umask(0);  // the widest a umask allows
  // The parent "new" does not exist either, so both levels have to be made.
  const fs::path made = dir / "new" / "Holvan";
  auto id = load_or_create_device_identity(made, store, nullptr);
  ::umask(old_umask);
  ASSERT_TRUE(id) << id.error().long_form();
  EXPECT_EQ(mode_of(made), 0700u);
  EXPECT_EQ(home_open_to_others_line(made), std::nullopt);

  // Read or enter permission for group or others gets a folder named, even a lone enter bit as in
  // 0701. Mode 0720 gives the group write alone, which allows neither listing nor entering, so it
  // is passed over.
  struct Case {
    mode_t mode;
    bool named;
  } cases[] = {{0700, false}, {0755, true}, {0750, true}, {0711, true}, {0701, true}, {0720, false}};
  for (const auto& c : cases) {
    // The number is printed in decimal, so 0755 gives "home493"; it only has to differ between
    // cases.
    const fs::path home = dir / ("home" + std::to_string(c.mode));
    fs::create_directories(home);
    // Set explicitly, because the mode of a newly created folder depends on the umask.
    ASSERT_EQ(::chmod(home.c_str(), c.mode), 0);
    ASSERT_TRUE(load_or_create_device_identity(home, store, nullptr));
    EXPECT_EQ(mode_of(home), c.mode) << "an existing home keeps its mode";
    auto line = home_open_to_others_line(home);
    ASSERT_EQ(line.has_value(), c.named) << std::oct << c.mode;
    if (!line) continue;
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(c.mode));
    EXPECT_EQ(*line, "[holvand] the home folder " + home.string() + " is open to other users of this computer (mode " +
                         octal + "); they can read its projects and certificate (chmod 700 makes it yours only)");
  }
  // A folder that does not exist gives no line, not an error.
  EXPECT_EQ(home_open_to_others_line(dir / "missing"), std::nullopt);
}
