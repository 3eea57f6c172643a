// Publishing this device's own ref: when nothing is signed, what the owner
// and a member sign, a member whose work main already holds, and a member
// who is no longer on the project. Ann owns the project; Bob is a member.
// Both devices work on one project folder here: its head is "the head" of
// whichever device publishes.
#include <gtest/gtest.h>

#include "apps/create_project.hpp"
#include "node/own_ref.hpp"
#include "node/sync_sets.hpp"
#include "node_fixture.hpp"
#include "workflow.hpp"

using namespace holvan;
using namespace holvan::nodetest;

namespace {

struct OwnRef : ::testing::Test {
  NodeHome ann_home;
  NodeHome bob_home{5, {.account = "bob", .name = "Bob", .device_label = "BOB-PC"}};
  std::shared_ptr<Hub> ann = ann_home.load();
  std::shared_ptr<Hub> bob = bob_home.load();
  std::shared_ptr<Project> project = make("approve");

  std::shared_ptr<Project> make(std::string_view mode) {
    auto p = create_project_folder(ann, "P", Binding{}, {{"bob", Member{Role::editor, {}}}}, mode);
    EXPECT_TRUE(p) << p.error().long_form();
    return *p;
  }
  Result<bool> publish(const Hub& who) { return publish_own_ref(who, *project); }
  // Publishes and expects the outcome.
  void published(const Hub& who, bool expected) {
    auto r = publish(who);
    ASSERT_TRUE(r) << r.error().long_form();
    EXPECT_EQ(*r, expected);
  }
  std::optional<RefEntry> entry(std::string_view name) {
    auto refs = checked_refs(*project);
    EXPECT_TRUE(refs) << refs.error().long_form();
    if (!refs || !refs->table.contains(std::string(name))) return std::nullopt;
    return refs->table.at(std::string(name));
  }
  // A version on `parents` with the tree of `tree_of`, signed by `who`.
  ObjectId commit_on(const Hub& who, std::vector<ObjectId> parents, const ObjectId& tree_of) {
    TreeRoot root = *version_tree_root(*load_version(*project->store, tree_of));
    auto v = commit_version(*project->store, project->info, parents, root, "merge", *who.identity.certificate(),
                            who.identity.key);
    EXPECT_TRUE(v) << v.error().long_form();
    return *v;
  }
  // Ann moves main to `version`, as an approval does.
  void move_main(const ObjectId& version) {
    auto main = entry("main");
    std::optional<ReplacedRef> previous;
    if (main) previous = ReplacedRef{main->update_id, main->update.seq};
    auto id = sign_ref_update(*project->store, project->info, "main", version, previous,
                              members_log_heads(*project->store, project->sync.member_ids.get()),
                              *ann->identity.certificate(), ann->identity.key);
    ASSERT_TRUE(id) << id.error().long_form();
    ASSERT_TRUE(project->store->flush());
    ASSERT_TRUE(save_refs_and_members(*project, {*id}, {}));
  }
};

TEST_F(OwnRef, NamesMainForTheOwnerAndTheBranchForAMember) {
  EXPECT_EQ(own_ref_name(*ann, *project), "main");
  EXPECT_EQ(own_ref_name(*bob, *project), "branch/bob");
}

TEST_F(OwnRef, NothingIsSignedInALiveProjectOrWithoutAHead) {
  auto live = make("live");
  record_version(*live, *ann, {{"a", photo(1)}}, "one");
  auto r = publish_own_ref(*ann, *live);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_FALSE(fs::exists(live->folder / "refs.json"));

  published(*ann, false);
  EXPECT_TRUE(project->sync.ref_ids.get().empty()) << "no head yet";
}

TEST_F(OwnRef, TheOwnerMovesMainAlongItsChain) {
  const ObjectId v1 = record_version(*project, *ann, {{"a", photo(1)}}, "one");
  published(*ann, true);
  published(*ann, false);  // main names the head already
  const RefEntry first = *entry("main");
  EXPECT_EQ(first.update.version, hash_hex(v1));
  EXPECT_EQ(first.update.seq, 1u);
  EXPECT_EQ(first.update.previous, std::nullopt);

  const ObjectId v2 = record_version(*project, *ann, {{"a", photo(2)}}, "two");
  published(*ann, true);
  const RefEntry second = *entry("main");
  EXPECT_EQ(second.update.version, hash_hex(v2));
  EXPECT_EQ(second.update.seq, 2u);
  EXPECT_EQ(second.update.previous, hash_hex(first.update_id));
  EXPECT_EQ(project->sync.ref_ids.get(), (std::set<ObjectId>{first.update_id, second.update_id}));
  EXPECT_EQ(*read_file(project->folder / "refs.json"), write_json(id_set_as_hex(project->sync.ref_ids.get())));
}

TEST_F(OwnRef, AMembersFirstPublicationStartsTheBranch) {
  const ObjectId b1 = record_version(*project, *bob, {{"a", photo(1)}}, "bob's");
  published(*bob, true);
  published(*bob, false);
  const RefEntry branch = *entry("branch/bob");
  EXPECT_EQ(branch.update.version, hash_hex(b1));
  EXPECT_EQ(branch.update.seq, 1u);
  EXPECT_EQ(branch.update.previous, std::nullopt);
  EXPECT_FALSE(entry("main"));
}

// Main is at v1 or further: a member whose head main holds signs nothing and stays where it is.
TEST_F(OwnRef, AMemberWhoseHeadMainHoldsSignsNothing) {
  const ObjectId v1 = record_version(*project, *ann, {{"a", photo(1)}}, "one");
  published(*ann, true);
  const size_t refs = project->sync.ref_ids.get().size();
  published(*bob, false);  // the head is main's version
  record_version(*project, *ann, {{"a", photo(2)}}, "two");
  published(*ann, true);
  ASSERT_TRUE(write_head(*project, v1));
  published(*bob, false);  // the head lies in main's history
  EXPECT_EQ(read_head(*project), v1);
  EXPECT_EQ(project->sync.ref_ids.get().size(), refs + 1) << "only the owner's second update";
  EXPECT_FALSE(entry("branch/bob"));
}

// Bob published b1; main approved it as m (parents v1 and b1). Bob's head b2
// merged main back (parents b1 and m): it has main's content and is not in
// main's history.
TEST_F(OwnRef, AMemberWithMainsContentMovesToMainWhenMainHoldsTheBranch) {
  const ObjectId v1 = record_version(*project, *ann, {{"a", photo(1)}}, "one");
  published(*ann, true);
  const ObjectId b1 = record_version(*project, *bob, {{"b", photo(2)}}, "bob's");
  published(*bob, true);
  const ObjectId m = commit_on(*ann, {v1, b1}, b1);
  move_main(m);
  const ObjectId b2 = commit_on(*bob, {b1, m}, m);
  ASSERT_TRUE(write_head(*project, b2));

  const std::set<ObjectId> refs = project->sync.ref_ids.get();
  published(*bob, false);
  EXPECT_EQ(read_head(*project), m) << "the device sits on main";
  EXPECT_EQ(project->sync.ref_ids.get(), refs) << "nothing signed";
}

// Bob published b1, then undid it: his head has main's content, but main
// does not hold the branch's work, so the branch moves to the head.
TEST_F(OwnRef, AMemberWithMainsContentPublishesWhenMainLacksTheBranch) {
  const ObjectId v1 = record_version(*project, *ann, {{"a", photo(1)}}, "one");
  published(*ann, true);
  const ObjectId b1 = record_version(*project, *bob, {{"a", photo(2)}}, "bob's");
  published(*bob, true);
  const ObjectId undone = commit_on(*bob, {b1}, v1);
  ASSERT_TRUE(write_head(*project, undone));

  published(*bob, true);
  const RefEntry branch = *entry("branch/bob");
  EXPECT_EQ(branch.update.version, hash_hex(undone));
  EXPECT_EQ(branch.update.seq, 2u);
  EXPECT_EQ(read_head(*project), undone);
}

TEST_F(OwnRef, ADeviceNoLongerOnTheProjectIsRefused) {
  // A second device of the owner's account: blocked, it must not sign a
  // "main" that every check would refuse.
  NodeHome laptop_home{7, {.account = "ann", .name = "Ann", .device_label = "ANN-LAPTOP"}};
  std::shared_ptr<Hub> laptop = laptop_home.load();
  struct Case {
    MemberOp op;
    const Hub& device;
  } cases[] = {
      {MemberOpRemove{"bob"}, *bob},
      {MemberOpBlockDevice{bob_home.key.public_key().hex()}, *bob},
      {MemberOpBlockDevice{laptop_home.key.public_key().hex()}, *laptop},
  };
  for (const auto& [op, device] : cases) {
    project = make("approve");
    record_version(*project, device, {{"a", photo(1)}}, "edit");
    auto entry_id = sign_member_entry(*project->store, project->info, {}, op, *ann->identity.certificate(),
                                      ann->identity.key);
    ASSERT_TRUE(entry_id);
    ASSERT_TRUE(project->store->flush());
    ASSERT_TRUE(save_refs_and_members(*project, {}, {*entry_id}));

    auto refused = publish(device);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "you are no longer on this project");
    EXPECT_TRUE(project->sync.ref_ids.get().empty());
    published(*ann, true);  // the owner's device that is not blocked still publishes
  }
}

}  // namespace
