/*
 * Checks who counts as a project member: by device claim, by account name and by the certificate a
 * connecting peer shows. The fixture creates projects in ann's hub, appends signed entries to
 * their members log and builds claims, and each test runs a table of cases against those projects.
 * All entries are signed before the table runs, because the checks read the project's current
 * state.
 */
#include <gtest/gtest.h>

#include "apps/create_project.hpp"
#include "node_fixture.hpp"
#include "peer/device_key.hpp"
#include "sync/membership.hpp"

using namespace holvan;
using namespace holvan::nodetest;

namespace {

DeviceId device_of(const SigningKey& key) { return *parse_device_id(key.public_key().hex()); }

struct MembershipFixture : ::testing::Test {
  NodeHome home;  // ann, device 1
  // Built from `home`, so it must stay declared after it.
  std::shared_ptr<Hub> hub = home.load();
  SigningKey bob_key = testkit::test_key(2), carl_pc = testkit::test_key(3), carl_laptop = testkit::test_key(4);

  // `members` leaves ann out: as the owner she is in the genesis anyway, so bob and carl make
  // three.
  std::shared_ptr<Project> make(std::map<std::string, Member> members, std::string_view mode) {
    auto project = create_project_folder(hub, "P", Binding{}, std::move(members), mode);
    EXPECT_TRUE(project) << project.error().long_form();
    return *project;
  }
  // Signs as ann, the hub's identity. The new entry follows the heads of the ids noted so far, so
  // the order of calls is the order of the log.
  void sign(Project& project, MemberOp op) {
    auto heads = members_log_heads(*project.store, project.sync.member_ids.get());
    auto id = sign_member_entry(*project.store, project.info, heads, op, *hub->identity.certificate(),
                                hub->identity.key);
    ASSERT_TRUE(id) << id.error().long_form();
    // Without this the next call would take its heads from a set that lacks this entry.
    project.sync.member_ids.with([&](auto& ids) { ids.insert(*id); });
  }
  // A bare claim with no issuer's signature: these cases test membership alone, not certificates.
  DeviceClaim claim(const std::string& account, const SigningKey& key) {
    return DeviceClaim{1, account, account, key.public_key().hex(), "PC", 0, 4'000'000'000'000};
  }
};

TEST_F(MembershipFixture, GenesisRuleAndMembersLogRule) {
  auto live = make({}, "live");
  auto approve = make({{"bob", Member{Role::editor, {}}}, {"carl", Member{Role::editor, {}}}}, "approve");
  // The log takes bob off and blocks one of carl's devices.
  sign(*approve, MemberOpRemove{"bob"});
  // Names a key and not an account, so carl himself stays a member and his laptop still passes.
  sign(*approve, MemberOpBlockDevice{carl_pc.public_key().hex()});
  auto alone = make({}, "approve");
  sign(*alone, MemberOpSet{"dana", Role::viewer, {}, false});

  struct Case {
    const char* what;
    std::shared_ptr<Project> project;
    std::string account;
    const SigningKey* device;
    // The two answers differ only for the blocked device, since the account check is given no
    // device.
    bool project_member, account_member;
  } cases[] = {
      {"live: the owner", live, "ann", &home.key, true, true},
      {"live: anyone else", live, "bob", &bob_key, false, false},
      {"live: case differs", live, "Ann", &home.key, false, false},
      {"live: trailing blank", live, "ann ", &home.key, false, false},
      {"approve: removed by the log", approve, "bob", &bob_key, false, false},
      {"approve: blocked device", approve, "carl", &carl_pc, false, true},
      {"approve: other device of that account", approve, "carl", &carl_laptop, true, true},
      {"approve: the owner", approve, "ann", &home.key, true, true},
      {"approve: added by the log", alone, "dana", &bob_key, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(is_project_member(*c.project, claim(c.account, *c.device)), c.project_member);
    EXPECT_EQ(is_account_member(*c.project, c.account), c.account_member);
  }
  EXPECT_FALSE(project_has_teammates(*live));
  EXPECT_TRUE(project_has_teammates(*approve));  // the genesis lists three, whatever the log says
  EXPECT_TRUE(project_has_teammates(*alone));    // ann and dana in the log
  // Nothing was signed on `live`, while `approve` got two entries, the removal and the block.
  EXPECT_EQ(snapshot_shared_map(*live), std::set<ObjectId>{});
  EXPECT_EQ(snapshot_shared_map(*approve).size(), 2u);
}

TEST_F(MembershipFixture, PeerCertificate) {
  auto project = make({{"bob", Member{Role::editor, {}}}}, "live");
  // Issues bob the same claim as the accepted case, so only the issuer differs.
  testkit::TestIssuer stranger(testkit::test_key(9));
  struct Case {
    const char* what;
    SignedClaim cert;
    DeviceId connecting;
    std::string error;  // empty: accepted
  } cases[] = {
      {"a member's device", home.issuer.issue(bob_key.public_key(), {.account = "bob", .name = "Bob"}),
       device_of(bob_key), ""},
      {"another device than the one connecting",
       home.issuer.issue(bob_key.public_key(), {.account = "bob", .name = "Bob"}), device_of(carl_pc),
       "certificate is for another device than the one connecting"},
      {"not a member", home.issuer.issue(carl_pc.public_key(), {.account = "carl", .name = "Carl"}),
       device_of(carl_pc), "Carl is not a member of this project"},
      {"expired", home.issuer.issue(bob_key.public_key(), {.account = "bob", .name = "Bob", .expires_ms = 1}),
       device_of(bob_key), "*"},
      {"untrusted issuer", stranger.issue(bob_key.public_key(), {.account = "bob", .name = "Bob"}),
       device_of(bob_key), "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto checked = check_peer_certificate(*project, c.cert, c.connecting);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().long_form();
    } else {
      // Stops the test here, since an accepted certificate has no error to read below.
      ASSERT_FALSE(checked);
      // "*" takes any refusal without comparing its wording.
      if (c.error != "*") {
        EXPECT_EQ(checked.error().message(), c.error);
      }
    }
  }
}

}  // namespace
