// A signed-in computer whose device.key was deleted: the daemon makes a new
// key and says where it went, stops over the certificate that names the old
// one with the way out as its cause, and the way out brings it back as a new
// device of the same account.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "daemon_test.hpp"

using namespace holvan;
using e2e::Teammate;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Calls, sign-in and a node coming up on a loaded sanitizer build.
constexpr auto kLimit = 60s;

class DeletedDeviceKey : public e2e::DaemonTest {
 protected:
  DeletedDeviceKey() : DaemonTest(kLimit) {}
  void SetUp() override {
    DaemonTest::SetUp();
    if (HasFatalFailure()) return;
    place(ann_);
  }
  Teammate ann_{"ann", "Ann"};
};

TEST_F(DeletedDeviceKey, TheNewKeyIsNamedAndTheStopGivesTheWayOut) {
  sign_in(ann_);
  const std::string old_device = ann_.device;
  ann_.daemon->interrupt();
  ASSERT_EQ(ann_.daemon->wait_exit(kLimit), 0) << ann_.daemon->err();

  const fs::path key = ann_.home / "device.key", cert = ann_.home / "cert.json";
  ASSERT_TRUE(fs::remove(key));
  auto stopped = holvand(ann_, {"run"});
  EXPECT_EQ(stopped->wait_exit(kLimit), 1) << stopped->err();
  const std::string err = stopped->err();
  // The children run without a session bus: no key store, so the key stays in the file.
  EXPECT_NE(err.find("[holvand] no device key was found beside cert.json: a new one is kept in " + key.string() +
                     "\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Error: cert.json is for another device key\n\nCaused by:\n    remove " + cert.string() +
                     " and sign in again; teammates will see this computer as a new device\n"),
            std::string::npos)
      << err;
  EXPECT_TRUE(fs::exists(cert)) << "the certificate is the person's to remove";

  ASSERT_TRUE(fs::remove(cert));
  sign_in(ann_);
  EXPECT_NE(ann_.device, old_device);
  EXPECT_EQ(ann_.device.size(), 64u);
}

}  // namespace
