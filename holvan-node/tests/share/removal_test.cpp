// A removal travels as a signed members-log entry that every daemon checks:
// three daemons on one memory network, Ann the owner, Bob and Cat members.
// Cat follows Bob; Ann hears of Bob only through Cat.
#include <gtest/gtest.h>

#include "approve/member_changes.hpp"
#include "apps/create_project.hpp"
#include "node/own_ref.hpp"
#include "node/sync_sets.hpp"
#include "node/folder_files.hpp"
#include "node/project_folder.hpp"
#include "sync/daemon_mesh.hpp"
#include "workflow.hpp"

using namespace holvan;
using namespace holvan::nodetest;
using namespace std::chrono_literals;

namespace {

template <typename F>
bool eventually(F f) {
  return holvan::testing::eventually(std::move(f), std::chrono::seconds(20));
}

struct RemovalFixture : ::testing::Test {
  Lines logs;
  Runtime rt{2, 4};
  MemoryNetwork net{rt.executor(), 400ms};
  ManualTaskClock clock;
  PeerAdmission admission;
  Daemon ann{1, {}};
  Daemon bob{2, {.account = "bob", .name = "Bob", .device_label = "BOB-PC"}};
  Daemon cat{3, {.account = "cat", .name = "Cat", .device_label = "CAT-PC"}};

  ~RemovalFixture() override { EXPECT_TRUE(end_watchers({&ann, &bob, &cat}, clock)); }

  // Ann's approval project, Bob and Cat members; each home gets its folder, as a join leaves it.
  void make_project() {
    ann.hub = ann.home.load();
    auto made = create_project_folder(ann.hub, "P", Binding{},
                                      {{"bob", Member{Role::editor, {}}}, {"cat", Member{Role::editor, {}}}}, "approve");
    ASSERT_TRUE(made) << made.error().long_form();
    for (Daemon* d : {&bob, &cat}) {
      const fs::path to = d->home.projects() / (*made)->folder.filename();
      fs::create_directories(to);
      fs::copy((*made)->folder, to, fs::copy_options::recursive);
      d->hub = d->home.load();
    }
    for (Daemon* d : {&ann, &bob, &cat}) start_daemon(*d, rt, net, clock, admission);
  }

  // Bob records an edit and signs his branch onto it, as his app watcher does.
  ObjectId bob_edits(int exposure) {
    auto p = bob.project();
    const ObjectId v = record_version(*p, *bob.hub, {{"a#develop", photo(exposure)}}, "edit");
    auto published = publish_own_ref(*bob.hub, *p);
    EXPECT_TRUE(published && *published) << (published ? "nothing published" : published.error().long_form());
    p->head_updates.send(v);
    return v;
  }

  static std::optional<ObjectId> branch_of_bob(const Project& p) {
    auto refs = checked_refs(p);
    EXPECT_TRUE(refs) << refs.error().long_form();
    return refs ? ref_hash(refs->table, branch_ref_name("bob")) : std::nullopt;
  }

  void link(Daemon& a, Daemon& b, LinkMode mode) {
    net.set_link(a.endpoint->id(), b.endpoint->id(), mode);
    net.set_link(b.endpoint->id(), a.endpoint->id(), mode);
  }
};

TEST_F(RemovalFixture, TheOwnersRemovalHoldsEverywhereAndCatPassesOnNothingMore) {
  make_project();
  auto anns = ann.project();
  auto bobs = bob.project();
  auto cats = cat.project();
  link(ann, bob, LinkMode::dropped);
  watch_teammate(cat.hub, cats, bob.device());
  watch_teammate(ann.hub, anns, cat.device());

  // Bob's first edit reaches Ann through Cat.
  const ObjectId first = bob_edits(1);
  ASSERT_TRUE(eventually([&] { return branch_of_bob(*anns) == first; }));

  // Ann removes Bob while Cat is out of her reach.
  link(ann, cat, LinkMode::dropped);
  auto removed = rt.block_on(
      apply_member_changes({MemberOpRemove{"bob"}}, ann.hub, anns, counted_review_hooks(ann.review), nullptr));
  ASSERT_TRUE(removed) << removed.error().long_form();
  EXPECT_FALSE(current_members(*anns).members.contains("bob"));

  // Cat, who holds no removal yet, takes Bob's next edit.
  const ObjectId second = bob_edits(2);
  ASSERT_TRUE(eventually([&] { return branch_of_bob(*cats) == second; }));

  // Back in reach: Ann's removal reaches Cat, Cat's copy of Bob's edit reaches Ann.
  link(ann, cat, LinkMode::up);
  for (const auto& p : {anns, cats})
    p->watch_restarts.with([](auto& map) {
      for (auto& [id, n] : map) n->wake_waiting();
    });
  // Small steps: a handshake has 5 s of the same clock.
  ASSERT_TRUE(eventually([&] {
    clock.advance(200);
    return !current_members(*cats).members.contains("bob");
  }));
  ASSERT_TRUE(eventually([&] {
    clock.advance(200);
    return anns->sync.ref_ids.get().size() == cats->sync.ref_ids.get().size();
  }));
  EXPECT_NE(branch_of_bob(*anns), second) << "the owner takes no update of Bob's after his removal";
  EXPECT_NE(branch_of_bob(*cats), second) << "nor does Cat, once it holds the removal";

  // From then on Cat's server turns Bob away, and Cat's watcher of Bob
  // brings in nothing more of his: its check fails at his next push.
  const std::string refused_line = retry_prefix(cat.device(), *bobs) + "refused: Bob is not a member of this project";
  ASSERT_TRUE(eventually([&] {
    clock.advance(200);
    return logs.count(refused_line) >= 1;
  }));
  const size_t refs = cats->sync.ref_ids.get().size();
  bob_edits(3);
  const std::string watcher_line = retry_prefix(bob.device(), *cats) + "Bob is not a member of this project";
  ASSERT_TRUE(eventually([&] {
    clock.advance(200);
    return logs.count(watcher_line) >= 1;
  }));
  EXPECT_EQ(cats->sync.ref_ids.get().size(), refs);
}

TEST_F(RemovalFixture, ARemovalSignedByAPlainMemberChangesNothingAnywhere) {
  make_project();
  auto anns = ann.project();
  auto cats = cat.project();
  watch_teammate(ann.hub, anns, cat.device());
  watch_teammate(cat.hub, cats, ann.device());

  // Cat's daemon will not sign it; a hand-made entry in Cat's log stands for a forged one.
  auto refused = rt.block_on(
      apply_member_changes({MemberOpRemove{"bob"}}, cat.hub, cats, counted_review_hooks(cat.review), nullptr));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kNotOwnerOrAdmin);
  auto heads = members_log_heads(*cats->store, cats->sync.member_ids.get());
  auto entry = sign_member_entry(*cats->store, cats->info, heads, MemberOpRemove{"bob"},
                                 *cat.hub->identity.certificate(), cat.hub->identity.key);
  ASSERT_TRUE(entry) << entry.error().long_form();
  ASSERT_TRUE(cats->store->flush());
  ASSERT_TRUE(save_refs_and_members(*cats, {}, {*entry}));
  EXPECT_TRUE(current_members(*cats).members.contains("bob")) << "Cat's own replay ignores it";

  // It travels with Cat's next push and Ann ignores it too.
  record_version(*cats, *cat.hub, {{"a#develop", photo(5)}}, "edit");
  ASSERT_TRUE(publish_own_ref(*cat.hub, *cats));
  cats->head_updates.send(*read_head(*cats));
  ASSERT_TRUE(eventually([&] { return anns->sync.member_ids.get().contains(*entry); }));
  EXPECT_TRUE(current_members(*anns).members.contains("bob"));
}

}  // namespace
