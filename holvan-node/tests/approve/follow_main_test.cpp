// Following main into the head and the app on one project folder that
// several devices share: Ann's desktop and laptop (both the owner's), Bo and
// Dee (members). Refs are signed explicitly, as each device would sign them;
// the device that follows main is the Hub handed to follow_main.
#include "approve/follow_main.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "approve/member_changes.hpp"
#include "apps/create_project.hpp"
#include "node/own_ref.hpp"
#include "node/sync_sets.hpp"
#include "node/work_tests.hpp"
#include "apps/app_ops.hpp"
#include "node/folder_files.hpp"
#include "node/project_folder.hpp"
#include "fake_connector.hpp"
#include "log_lines.hpp"
#include "approve_fixture.hpp"
#include "node_fixture.hpp"
#include "workflow.hpp"

using namespace holvan;
using namespace holvan::nodetest;

namespace {

// One folder stands for what all the devices share, and there is one head and one window in it.
// Which device is acting depends only on the Hub passed to a helper, so a test must set the head
// and window to what that device would hold before it follows main.
struct Follow {
  Runtime rt{2, 2};
  NodeHome ann_home;
  // The same account as the desktop but a home and key of its own, so updates by both count as the
  // owner's while either device can be blocked alone.
  NodeHome laptop_home{7, {.account = "ann", .name = "Ann", .device_label = "ANN-LAPTOP"}};
  NodeHome bo_home{5, {.account = "bo", .name = "Bo", .device_label = "BO-PC"}};
  NodeHome dee_home{8, {.account = "dee", .name = "Dee", .device_label = "DEE-PC"}};
  std::shared_ptr<Hub> ann = ann_home.load();
  std::shared_ptr<Hub> laptop = laptop_home.load();
  std::shared_ptr<Hub> bo = bo_home.load();
  std::shared_ptr<Hub> dee = dee_home.load();
  // Bo and Dee start as editors without the right to approve; tests that need it give it through
  // members(). The folder is made with Ann's hub, which makes her the owner and is why the hubs
  // are declared above.
  std::shared_ptr<Project> project = *create_project_folder(
      ann, "P", Binding{}, {{"bo", Member{Role::editor, {}}}, {"dee", Member{Role::editor, {}}}}, "approve");
  Lines log;
  // The pauses that following main asks for, in tenths of a second. They are noted and not waited
  // for, so the retry test can check them and still run quickly.
  std::vector<uint32_t> pauses;
  BringInEnv env;

  Follow() {
    // The callback holds this object's address, so a Follow has to stay where it was built for as
    // long as env is used.
    env.pause = [this](uint32_t tenths) { pauses.push_back(tenths); };
  }

  // A version by `who` on `parents` (none: the first), the first parent's tree with `items` set.
  ObjectId edit(const Hub& who, std::vector<ObjectId> parents, const AppItems& items) {
    // Only makes the version. No ref, head or window moves, so a test decides separately what is
    // published with sign() and what the device shows with show().
    return commit_items(*project, who, parents, items);
  }
  std::optional<RefEntry> entry(const std::string& name) { return ref_entry(*project, name); }
  // Gives the version of the update that counts now for this name. When two updates crossed this
  // is the winner's, so after a test has signed both it tells which one the fold prefers.
  std::optional<ObjectId> ref(const std::string& name) {
    auto e = entry(name);
    if (!e) return std::nullopt;
    return *parse_object_id(e->update.version);
  }
  // `who` moves `name` to `version` after `after` (default: the ref's current
  // update). With `beneath`, signed again a moment later until its id sorts
  // below that update's, so that the fold prefers the other one.
  ObjectId sign(const Hub& who, const std::string& name, const ObjectId& version,
                std::optional<RefEntry> after = std::nullopt, std::optional<ObjectId> beneath = std::nullopt) {
    // Passing an older entry as `after` makes the new update replace one that another update has
    // replaced already. That is how the tests build a crossing: two updates with the same
    // predecessor and the same seq.
    if (!after) after = entry(name);
    std::optional<ReplacedRef> previous;
    if (after) previous = ReplacedRef{after->update_id, after->update.seq};
    ManualClock clock{now_ms()};
    Result<ObjectId> id;
    // The clock moves on before each try, so each signature covers another time and gives another
    // id. The loop ends once the id is below the given one, or when signing fails. Without
    // `beneath` it runs once.
    do {
      clock.advance(1);
      id = sign_ref_update(*project->store, project->info, name, version, previous,
                           members_log_heads(*project->store, project->sync.member_ids.get()),
                           *who.identity.certificate(), who.identity.key, clock);
      EXPECT_TRUE(id) << id.error().long_form();
    } while (id && beneath && !(*id < *beneath));
    // The update is flushed to the store before its id is saved among the refs, so that the saved
    // refs name an object that is there to be read.
    EXPECT_TRUE(project->store->flush());
    EXPECT_TRUE(save_refs_and_members(*project, {*id}, {}));
    return *id;
  }
  // `version` is what this device's head and window hold.
  void show(const ObjectId& version) {
    // Head and window are set together, as after a finished bring-in. If they differed, the window
    // would look like an edit that nobody has recorded. An ASSERT here leaves only this helper,
    // not the test that called it.
    ASSERT_TRUE(write_head(*project, version));
    ASSERT_TRUE(write_app_items(*project, items_of(version)));
  }
  void members(MemberOp op) {
    // The changes are made as Ann, who owns the project, whichever device the test is about, so a
    // device can lose its rights without taking part in that.
    auto done = rt.block_on(apply_member_changes({std::move(op)}, ann, project, ReviewHooks{}));
    ASSERT_TRUE(done) << done.error().long_form();
  }

  Result<FollowedMain> follow(Hub& who) {
    // The lock is taken here and held until follow_main has returned. It is tried and not waited
    // for, so a lock that something still holds fails the test instead of hanging it.
    auto work = project->work_lock.try_lock();
    EXPECT_TRUE(work);
    return follow_main(who, *project, *work, env);
  }

  std::optional<ObjectId> head() const { return read_head(*project); }
  // The items of a version, clash records left out.
  AppItems items_of(const ObjectId& version) const { return version_items(*project, version); }
  // The window's items, clash records left out.
  AppItems app() const { return window_items(*project); }
  std::string message(const ObjectId& version) const { return load_version(*project->store, version)->v.body.message; }
  std::vector<ObjectId> parents(const ObjectId& version) const {
    return *version_parents(*load_version(*project->store, version));
  }
  // The first version of every case: three photos at exposure 1, on main.
  ObjectId start() {
    // Publishes main but writes neither head nor window. A test that wants the device to hold this
    // version calls show(), and one that does not starts with no head.
    const ObjectId base = edit(*ann, {}, {{"p1", photo(1)}, {"p2", photo(1)}, {"p3", photo(1)}});
    sign(*ann, "main", base);
    return base;
  }
  // The whole line, ending in the short id of the version that the approval became on the new
  // main. That is the merge made while following, not the version first approved.
  std::string again_line(const ObjectId& approval) const {
    return "[holvand] " + project->id().short_hex() +
           ": an approval made here crossed another approver's; applied it again on the main that won (" +
           approval.short_hex() + ")";
  }
  // Counts the lines for whatever version, so 0 proves that no approval at all was applied again,
  // where again_line() asks about one.
  size_t again_lines() const { return log.count("an approval made here crossed another approver's"); }
};

AppItems photos(std::initializer_list<std::pair<const char*, int>> exposures) {
  AppItems out;
  for (const auto& [key, exposure] : exposures) out.emplace(key, photo(exposure));
  return out;
}

// What a case leaves to check once main was followed.
struct Arranged {
  std::shared_ptr<Hub> who;
  // Runs after follow(), when the locals of the case's build function are gone, so the ids it
  // needs are captured by value.
  std::function<void(Follow&)> check;
};

struct OutcomeCase {
  const char* name;
  std::function<Arranged(Follow&)> build;
  // This is the outcome's name as follow_main gives it. None is not a failure: the call succeeds
  // and reports that there was nothing to do.
  std::optional<std::string> how;  // none: no outcome
  uint64_t clashes = 0;
};

TEST(FollowMain, Outcomes) {
  const OutcomeCase cases[] = {
      {"no main: nothing, and nothing published",
       [](Follow& t) {
         const ObjectId base = t.edit(*t.ann, {}, photos({{"p1", 1}}));
         t.show(base);
         return Arranged{t.ann, [base](Follow& t) {
                        // The owner has a head here, yet following does not publish it as the
                        // first main. Main has to exist before this device moves it.
                        EXPECT_TRUE(t.project->sync.ref_ids.get().empty());
                        EXPECT_EQ(t.head(), base);
                      }};
       },
       std::nullopt},
      {"the window shows an older version: nothing",
       [](Follow& t) {
         const ObjectId base = t.start();
         t.sign(*t.ann, "main", t.edit(*t.ann, {base}, photos({{"p1", 2}})));
         t.show(base);
         // This mark says that the window shows somebody's older version and not the head. Main is
         // one version ahead, so without the mark the case would fast-forward and replace what the
         // person is looking at.
         t.project->sync.shown.with([&](auto& shown) { shown = ShownVersion{"bo", {"p1"}, "member", base}; });
         const std::set<ObjectId> refs = t.project->sync.ref_ids.get();
         return Arranged{t.ann, [base, refs](Follow& t) {
                        EXPECT_EQ(t.head(), base);
                        EXPECT_EQ(t.app(), t.items_of(base));
                        EXPECT_EQ(t.project->sync.ref_ids.get(), refs);
                      }};
       },
       std::nullopt},
      {"the owner fast-forwards",
       [](Follow& t) {
         const ObjectId base = t.start();
         const ObjectId m2 = t.edit(*t.ann, {base}, photos({{"p1", 2}}));
         t.sign(*t.ann, "main", m2);
         t.show(base);
         // Taken after main was signed, so equal ids afterwards mean that the device signed
         // nothing of its own for a head that main already has.
         const std::set<ObjectId> refs = t.project->sync.ref_ids.get();
         return Arranged{t.ann, [m2, refs](Follow& t) {
                        EXPECT_EQ(t.head(), m2);
                        EXPECT_EQ(t.app(), t.items_of(m2));
                        EXPECT_EQ(t.project->sync.ref_ids.get(), refs) << "main stands at the head already";
                      }};
       },
       "fast-forward"},
      {"a member fast-forwards",
       [](Follow& t) {
         const ObjectId base = t.start();
         const ObjectId m2 = t.edit(*t.ann, {base}, photos({{"p1", 2}}));
         t.sign(*t.ann, "main", m2);
         t.show(base);
         return Arranged{t.bo, [m2](Follow& t) {
                        EXPECT_EQ(t.head(), m2);
                        EXPECT_EQ(t.app(), t.items_of(m2));
                        // Bo has no work beyond main, so a branch would say nothing. His first
                        // branch update comes only with a head that main does not hold.
                        EXPECT_EQ(t.entry("branch/bo"), std::nullopt) << "a head main holds is not published";
                      }};
       },
       "fast-forward"},
      {"no head: main's whole tree goes to the app",
       [](Follow& t) {
         const ObjectId m = t.edit(*t.ann, {}, photos({{"p1", 1}, {"p2", 3}}));
         t.sign(*t.ann, "main", m);
         EXPECT_EQ(t.head(), std::nullopt);
         return Arranged{t.ann, [m](Follow& t) {
                        EXPECT_EQ(t.head(), m);
                        EXPECT_EQ(t.app(), photos({{"p1", 1}, {"p2", 3}}));
                      }};
       },
       "fast-forward"},
      {"no head, and the member's own branch comes in after main",
       [](Follow& t) {
         const ObjectId base = t.start();
         const ObjectId m2 = t.edit(*t.ann, {base}, photos({{"p1", 2}}));
         t.sign(*t.ann, "main", m2);
         // Branch and main parted at the base, so neither holds the other. With no head Bo takes
         // main first and merges his branch into it, which is why m2 is the first parent and b1
         // the second. Exposure 2 on p1 comes from main and 5 on p2 from the branch.
         const ObjectId b1 = t.edit(*t.bo, {base}, photos({{"p2", 5}}));
         t.sign(*t.bo, "branch/bo", b1);
         return Arranged{t.bo, [m2, b1](Follow& t) {
                        ASSERT_TRUE(t.head());
                        EXPECT_EQ(t.parents(*t.head()), (std::vector<ObjectId>{m2, b1}));
                        EXPECT_EQ(t.app(), photos({{"p1", 2}, {"p2", 5}, {"p3", 1}}));
                        EXPECT_EQ(t.ref("branch/bo"), t.head()) << "published";
                      }};
       },
       "merged"},
      {"the owner's merge with clashes keeps no own values",
       [](Follow& t) {
         const ObjectId base = t.start();
         // The head and main both change p1 and p2 from 1, which gives the two clashes. The change
         // of p3 to 2 is on main alone and comes in without one.
         const ObjectId h = t.edit(*t.ann, {base}, photos({{"p1", 5}, {"p2", 5}}));
         t.show(h);
         // Another of Ann's devices moved main meanwhile.
         const ObjectId m2 = t.edit(*t.laptop, {base}, photos({{"p1", 7}, {"p2", 7}, {"p3", 2}}));
         t.sign(*t.laptop, "main", m2);
         return Arranged{t.ann, [h, m2](Follow& t) {
                        ASSERT_TRUE(t.head());
                        EXPECT_EQ(t.parents(*t.head()), (std::vector<ObjectId>{h, m2}));
                        // The merge took 7 over this device's 5 for both photos. For the owner
                        // that stands: the merge is the head itself, with no version on top that
                        // puts the 5s back.
                        EXPECT_NE(t.message(*t.head()), kKeptOwnValuesMessage);
                        EXPECT_EQ(t.app(), photos({{"p1", 7}, {"p2", 7}, {"p3", 2}}));
                        EXPECT_EQ(t.ref("main"), t.head()) << "the owner publishes the merge onto main";
                      }};
       },
       "merged", 2},
      {"a member's merge whose clashes lost this device's values keeps them",
       [](Follow& t) {
         const ObjectId base = t.start();
         // The same values as in the owner's case before, now with a member as the one who
         // follows. Comparing the two cases shows that the role alone decides whether lost values
         // are put back.
         const ObjectId h = t.edit(*t.bo, {base}, photos({{"p1", 5}, {"p2", 5}}));
         t.show(h);
         const ObjectId m2 = t.edit(*t.ann, {base}, photos({{"p1", 7}, {"p2", 7}, {"p3", 2}}));
         t.sign(*t.ann, "main", m2);
         return Arranged{t.bo, [h, m2](Follow& t) {
                        ASSERT_TRUE(t.head());
                        const ObjectId kept = *t.head();
                        EXPECT_EQ(t.message(kept), kKeptOwnValuesMessage);
                        // Two versions were made: the merge of the head and main, which holds 7
                        // and 7, and one on top of it that puts Bo's 5 and 5 back. The second has
                        // one parent, and p3 keeps the 2 that came from main.
                        const std::vector<ObjectId> merge = t.parents(kept);
                        ASSERT_EQ(merge.size(), 1u);
                        EXPECT_EQ(t.parents(merge[0]), (std::vector<ObjectId>{h, m2}));
                        EXPECT_EQ(t.items_of(merge[0]), photos({{"p1", 7}, {"p2", 7}, {"p3", 2}}));
                        const AppItems own = photos({{"p1", 5}, {"p2", 5}, {"p3", 2}});
                        EXPECT_EQ(t.items_of(kept), own);
                        EXPECT_EQ(t.app(), own) << "the app got the two kept items";
                        EXPECT_EQ(t.ref("branch/bo"), kept);
                      }};
       },
       "merged", 2},
      {"a member's merge that carries this device's values already commits nothing more",
       [](Follow& t) {
         const ObjectId base = t.start();
         // With 8 against main's 7 the merge itself ends up with Bo's values. Both photos still
         // count as clashes, but nothing of his was lost, so the merge stays the head and no
         // version follows it.
         const ObjectId h = t.edit(*t.bo, {base}, photos({{"p1", 8}, {"p2", 8}}));
         t.show(h);
         const ObjectId m2 = t.edit(*t.ann, {base}, photos({{"p1", 7}, {"p2", 7}, {"p3", 2}}));
         t.sign(*t.ann, "main", m2);
         return Arranged{t.bo, [h, m2](Follow& t) {
                        ASSERT_TRUE(t.head());
                        EXPECT_EQ(t.parents(*t.head()), (std::vector<ObjectId>{h, m2}));
                        EXPECT_NE(t.message(*t.head()), kKeptOwnValuesMessage);
                        EXPECT_EQ(t.app(), photos({{"p1", 8}, {"p2", 8}, {"p3", 2}}));
                      }};
       },
       "merged", 2},
      {"nothing arrived, but the owner's main was behind the head",
       [](Follow& t) {
         const ObjectId base = t.start();
         // The head is ahead of main, so there is nothing to bring in and the head stays. What
         // remains is to publish it, and the outcome says so although no item changed.
         const ObjectId h = t.edit(*t.ann, {base}, photos({{"p1", 2}}));
         t.show(h);
         return Arranged{t.ann, [h](Follow& t) {
                        EXPECT_EQ(t.head(), h);
                        EXPECT_EQ(t.ref("main"), h);
                      }};
       },
       "saved an edit made meanwhile"},
      {"nothing arrived, but the member's branch was behind the head",
       [](Follow& t) {
         const ObjectId base = t.start();
         const ObjectId b0 = t.edit(*t.bo, {base}, photos({{"p1", 2}}));
         t.sign(*t.bo, "branch/bo", b0);
         // The branch stands one version behind the head. The member's own ref is moved up to it,
         // while main is left at the base, since a member's work waits for approval.
         const ObjectId h = t.edit(*t.bo, {b0}, photos({{"p2", 2}}));
         t.show(h);
         return Arranged{t.bo, [h](Follow& t) {
                        EXPECT_EQ(t.head(), h);
                        EXPECT_EQ(t.ref("branch/bo"), h);
                      }};
       },
       "saved an edit made meanwhile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own project, devices and log, so refs or log lines of one case cannot
    // reach the next.
    Follow t;
    const Arranged arranged = c.build(t);
    auto got = t.follow(*arranged.who);
    ASSERT_TRUE(got) << got.error().long_form();
    EXPECT_EQ(got->how, c.how);
    EXPECT_EQ(got->clashes, c.clashes);
    arranged.check(t);
    EXPECT_EQ(t.again_lines(), 0u) << t.log.dump();
  }
}

TEST(FollowMain, NeedsTheWorkLock) {
  Follow t;
  t.start();
  // A guard built this way holds no lock. The call has to refuse before it touches anything, so
  // the head is still missing afterwards although main has a version to take.
  auto got = follow_main(*t.ann, *t.project, AsyncLockGuard{}, t.env);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "following main needs the project's work lock");
  EXPECT_EQ(t.head(), std::nullopt);
}

// Ann's desktop and laptop approve from the same main at once; the fold
// keeps the laptop's update, and the desktop follows main.
TEST(FollowMain, ACrossedApprovalIsAppliedAgainOnlyWhenMainLacksItAndTakesItCleanly) {
  struct Case {
    const char* name;
    int desktop, laptop;  // the exposure each approval gives p1; Bo's work gave 2
    // With the same decision main already holds Bo's work, so there is nothing to add. With 3
    // against 4 for p1 the two approvals clash, and choosing is left to a person. In the last case
    // the laptop changed only p2, so the approval of p1 fits on top.
    bool applied;
  } cases[] = {
      {"the same decision: main holds the work already", 2, 2, false},
      {"decisions that clash with each other wait for a person", 3, 4, false},
      {"work main lacks and takes without a clash", 2, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Follow t;
    const ObjectId base = t.start();
    // Kept before either approval is signed. Both updates below replace this one, which makes them
    // cross; with the default the second would simply follow the first.
    const RefEntry first = *t.entry("main");
    const ObjectId b1 = t.edit(*t.bo, {base}, photos({{"p1", 2}}));
    t.sign(*t.bo, "branch/bo", b1);
    // Where the work is applied again, the laptop approved something else.
    const ObjectId won = c.applied ? t.edit(*t.laptop, {base}, photos({{"p2", 3}}))
                                   : t.edit(*t.laptop, {base, b1}, photos({{"p1", c.laptop}}));
    const ObjectId here = t.edit(*t.ann, {base, b1}, photos({{"p1", c.desktop}}));
    const ObjectId won_update = t.sign(*t.laptop, "main", won, first);
    // Signed until its id is below the laptop's, so the desktop's approval loses each time the
    // test runs. Without this the winner would depend on the time of signing.
    t.sign(*t.ann, "main", here, first, won_update);
    ASSERT_EQ(checked_refs(*t.project)->crossed, std::vector<ObjectId>{here});
    ASSERT_EQ(t.ref("main"), won);
    // The head stands at the base and not at the desktop's own approval, so it moves forward to
    // wherever main ends up, and the outcome is the same in all three cases.
    t.show(base);

    auto got = t.follow(*t.ann);
    ASSERT_TRUE(got) << got.error().long_form();
    EXPECT_EQ(got->how, "fast-forward") << "the head moves onto main either way";
    ASSERT_TRUE(t.ref("main"));
    EXPECT_EQ(t.head(), t.ref("main"));
    if (!c.applied) {
      // The update's id is compared and not only the version, so signing main again at the same
      // version would be noticed as well.
      EXPECT_EQ(t.entry("main")->update_id, won_update) << "main is not moved";
      EXPECT_EQ(t.again_lines(), 0u) << t.log.dump();
      continue;
    }
    const ObjectId again = *t.ref("main");
    // The winner is the first parent and the approval that lost is the second, so the history of
    // the main that won goes on unbroken and the new version holds both decisions.
    EXPECT_EQ(t.parents(again), (std::vector<ObjectId>{won, here}));
    const RefEntry now = *t.entry("main");
    EXPECT_EQ(now.update.previous, hash_hex(won_update));
    // The first main had seq 1, the two crossed updates both had 2, and the one made here replaces
    // the winner with 3.
    EXPECT_EQ(now.update.seq, 3u);
    EXPECT_EQ(t.log.count(t.again_line(again)), 1u) << t.log.dump();
    EXPECT_EQ(t.app(), photos({{"p1", 2}, {"p2", 3}, {"p3", 1}}));
  }
}

TEST(FollowMain, TwoCrossedApprovalsAreAppliedOneAfterTheOther) {
  Follow t;
  const ObjectId base = t.start();
  const RefEntry first = *t.entry("main");
  // Round one: the laptop's update wins, and round two goes on from it.
  const ObjectId w1 = t.edit(*t.laptop, {base}, photos({{"p2", 3}}));
  const ObjectId x1 = t.edit(*t.ann, {base}, photos({{"p1", 2}}));
  const ObjectId w1_update = t.sign(*t.laptop, "main", w1, first);
  t.sign(*t.ann, "main", x1, first, w1_update);
  // Read after the crossing, so this is the laptop's update. Round two starts from it on both
  // devices, which makes a second crossing at the next seq.
  const RefEntry second = *t.entry("main");
  const ObjectId w2 = t.edit(*t.laptop, {w1}, photos({{"p4", 2}}));
  const ObjectId x2 = t.edit(*t.ann, {w1}, photos({{"p3", 2}}));
  const ObjectId w2_update = t.sign(*t.laptop, "main", w2, second);
  t.sign(*t.ann, "main", x2, second, w2_update);
  ASSERT_EQ(second.update_id, w1_update);
  const std::vector<ObjectId> crossed = checked_refs(*t.project)->crossed;
  // Compared as sets because the order of the list is not fixed by this test. Further down the
  // list's own order is used to tell which approval must be applied first.
  ASSERT_EQ(std::set<ObjectId>(crossed.begin(), crossed.end()), (std::set<ObjectId>{x1, x2}));
  ASSERT_EQ(t.ref("main"), w2);
  // The head is already at the main that won, so any movement afterwards comes from the two
  // approvals applied again.
  t.show(w2);

  auto got = t.follow(*t.ann);
  ASSERT_TRUE(got) << got.error().long_form();
  EXPECT_EQ(got->how, "fast-forward");
  // In the order they were set aside, each on the main the one before left.
  const ObjectId a2 = *t.ref("main");
  // The steps are read backwards from main. Its first parent is the result of the first approval
  // applied, whose own first parent is w2, so the two are stacked and not both built on w2.
  const std::vector<ObjectId> a2_parents = t.parents(a2);
  ASSERT_EQ(a2_parents.size(), 2u);
  const ObjectId a1 = a2_parents[0];
  EXPECT_EQ(t.parents(a1), (std::vector<ObjectId>{w2, crossed[0]}));
  EXPECT_EQ(a2_parents[1], crossed[1]);
  const RefEntry last = *t.entry("main");
  // Seq 1 is the start, 2 and 3 are the laptop's two winning updates, and the approvals applied
  // again take 4 and 5. A single update for both would end at 4.
  EXPECT_EQ(last.update.seq, 5u);
  ASSERT_TRUE(last.update.previous);
  // The update before the last one has to move main to the first result, and its predecessor has
  // to be the laptop's winner. Each approval therefore gets a published step of its own.
  const ObjectId first_again = *parse_object_id(*last.update.previous);
  const SignedRef first_update = *load_signed_ref(*t.project->store, first_again);
  EXPECT_EQ(first_update.update.body.version, a1.hex());
  EXPECT_EQ(first_update.update.body.previous, hash_hex(w2_update));
  EXPECT_EQ(t.log.count(t.again_line(a1)), 1u) << t.log.dump();
  EXPECT_EQ(t.log.count(t.again_line(a2)), 1u) << t.log.dump();
  EXPECT_EQ(t.head(), a2);
  // One photo for each approval: p2 and p4 from the laptop's two, p1 and p3 from the two that had
  // lost. No two touch the same photo, so they all fit without a clash.
  EXPECT_EQ(t.app(), photos({{"p1", 2}, {"p2", 3}, {"p3", 2}, {"p4", 2}}));
}

// A crossed approval signed on a device that since lost the right to
// approve, or was blocked, is never applied again from that device.
TEST(FollowMain, OnlyAnActiveApproverAppliesCrossedApprovalsAgain) {
  enum class Lost { approver_flag, device_blocked };
  for (Lost lost : {Lost::approver_flag, Lost::device_blocked}) {
    SCOPED_TRACE(lost == Lost::approver_flag ? "no longer an approver" : "blocked");
    Follow t;
    const ObjectId base = t.start();
    // Dee gets the right to approve before she signs, so her update counted when it was made and
    // ends up among the crossed ones. The right is taken away only after that.
    if (lost == Lost::approver_flag) t.members(MemberOpSet{"dee", Role::editor, {}, true});
    const std::shared_ptr<Hub> device = lost == Lost::approver_flag ? t.dee : t.laptop;
    const RefEntry first = *t.entry("main");
    const ObjectId won = t.edit(*t.ann, {base}, photos({{"p2", 3}}));
    const ObjectId here = t.edit(*device, {base}, photos({{"p1", 2}}));
    const ObjectId won_update = t.sign(*t.ann, "main", won, first);
    t.sign(*device, "main", here, first, won_update);
    if (lost == Lost::approver_flag)
      t.members(MemberOpSet{"dee", Role::editor, {}, false});
    else
      t.members(MemberOpBlockDevice{t.laptop_home.key.public_key().hex()});
    // Losing the right does not take the update off the list of crossed ones. The device's present
    // rights must therefore be checked at the moment of applying.
    ASSERT_EQ(checked_refs(*t.project)->crossed, std::vector<ObjectId>{here});
    t.show(base);

    auto got = t.follow(*device);
    EXPECT_EQ(t.ref("main"), won);
    EXPECT_EQ(t.again_lines(), 0u) << t.log.dump();
    // Dee lost only the right to approve and is still a member, so she follows main as usual. The
    // blocked laptop is refused altogether, although its account is the owner's.
    if (lost == Lost::approver_flag) {
      ASSERT_TRUE(got) << got.error().long_form();
      EXPECT_EQ(got->how, "fast-forward");
      EXPECT_EQ(t.head(), won);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "you are no longer on this project");
    }
  }
}

// Dee approves, and her two devices published her branch at once: the
// update that lost names her own work, which nobody approved.
TEST(FollowMain, AnApproversOwnBranchUpdateThatCrossedIsNoApproval) {
  Follow t;
  // A second device of Dee's, made only for this test, with her account and a home of its own. Two
  // updates of one person's branch cross only when two devices sign from the same state.
  NodeHome other_home{9, {.account = "dee", .name = "Dee", .device_label = "DEE-LAPTOP"}};
  std::shared_ptr<Hub> other = other_home.load();
  const ObjectId base = t.start();
  t.members(MemberOpSet{"dee", Role::editor, {}, true});
  t.sign(*t.dee, "branch/dee", base);
  const RefEntry first = *t.entry("branch/dee");
  const ObjectId d1 = t.edit(*t.dee, {base}, photos({{"p1", 2}}));
  const ObjectId d2 = t.edit(*other, {base}, photos({{"p2", 2}}));
  const ObjectId won = t.sign(*other, "branch/dee", d2, first);
  t.sign(*t.dee, "branch/dee", d1, first, won);
  // The list of crossed updates covers branches as well as main, so being an approver and finding
  // one's own version on it is not enough. The ref's name has to be looked at before anything is
  // applied to main.
  ASSERT_EQ(checked_refs(*t.project)->crossed, std::vector<ObjectId>{d1});
  const std::optional<ObjectId> main = t.ref("main");
  // This device holds d1, the version whose update lost, while the branch now names d2. Each has
  // work the other lacks, so following merges them: p1 is 2 from here and p2 is 2 from the other
  // device.
  t.show(d1);

  auto got = t.follow(*t.dee);
  ASSERT_TRUE(got) << got.error().long_form();
  EXPECT_EQ(t.ref("main"), main) << "her work waits for review";
  EXPECT_EQ(t.again_lines(), 0u) << t.log.dump();
  EXPECT_EQ(got->how, "merged") << "the other device's branch comes in";
  EXPECT_EQ(t.app(), photos({{"p1", 2}, {"p2", 2}, {"p3", 1}}));
}

// An app whose document keeps changing under the bring-in: up to 8 retries,
// pausing n tenths before retry n.
TEST(FollowMain, RetriesTheAppsStaleUpdateRefusalEightTimes) {
  struct Case {
    int refusals;
    bool ok;
  } cases[] = {{8, true}, {9, false}};
  // The two cases stand on either side of the limit: 8 refusals leave the ninth and last try free
  // to succeed, and 9 use up that one too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusals);
    Follow t;
    const ObjectId base = t.edit(*t.ann, {}, photos({{"a", 1}}));
    t.sign(*t.ann, "main", base);
    // Only the head is written. The project is bound to an app below, so the photos the device
    // shows are the ones held by the fake app.
    ASSERT_TRUE(write_head(*t.project, base));
    ASSERT_TRUE(set_binding(*t.project, Binding{Binding::ImaraControl{47200, "token", std::nullopt}}));
    testkit::FakeConnector app(testkit::FakeConnector::default_info(), {{"a", photo(1)}});
    app.fail_apply_after(0, revision_changed("document changed since revision 4"));
    int tries = 0;
    // Called once for each try, so the counter also counts the tries. The refusal set above stays
    // in force until it is cleared at the start of the first try beyond the wanted number, which
    // for 8 refusals is the ninth.
    t.env.app_form = [&](Project&, Hub&, const ConnectorBody& body) {
      if (++tries > c.refusals) app.clear_faults();
      return body(app);
    };
    const ObjectId m2 = t.edit(*t.ann, {base}, photos({{"a", 5}}));
    t.sign(*t.ann, "main", m2);

    auto got = t.follow(*t.ann);
    // The same in both cases: one first try and eight retries. In the failing case no tenth try
    // follows, so the ninth refusal is the one that is returned.
    EXPECT_EQ(tries, 9);
    // The pause grows by a tenth each time, 36 tenths in all. There is none before the first try
    // and none after the last refusal, since nothing comes after it.
    EXPECT_EQ(t.pauses, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    const std::string retry_line = "[holvand] " + t.project->id().short_hex() +
                                   ": the app was edited while changes came in; trying again (";
    // The text stops before the number, so this counts all the retry lines together. The loop then
    // finds each number once, which rules out a repeated or skipped one.
    EXPECT_EQ(t.log.count(retry_line), 8u) << t.log.dump();
    for (int n = 1; n <= 8; ++n) EXPECT_EQ(t.log.count(retry_line + std::to_string(n) + ")"), 1u) << n;
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().long_form();
      EXPECT_EQ(got->how, "fast-forward");
      EXPECT_EQ(t.head(), m2);
      EXPECT_EQ(app.app(), (ItemMap{{"a", photo(5)}}));
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().is(ErrorKind::revision_changed)) << got.error().long_form();
      // After giving up, head and app are both as they were before. The head must not move ahead
      // of an app that refused the change, or the app's old photos would next look like an edit
      // that undoes main.
      EXPECT_EQ(t.head(), base);
      EXPECT_EQ(app.app(), (ItemMap{{"a", photo(1)}}));
    }
  }
}

}  // namespace

namespace {

// A window with no head takes main whole; when the head file cannot follow
// (as if the daemon stopped there), the next recording takes the window for
// main, not for a first edit of this device's made from nothing.
TEST(FollowMain, AnEmptyWindowLeftShowingMainIsTakenForMain) {
  Follow t;
  const ObjectId base = t.start();
  // A directory of that name stands where the file belongs, so writing the head fails after the
  // window has been filled. That leaves the state of a stop between the two steps.
  std::filesystem::create_directory(t.project->folder / "head");  // the head file cannot be written
  auto failed = t.follow(*t.bo);
  ASSERT_FALSE(failed) << "the head did not move";
  // The directory is empty, so remove() takes it away and the head can be written again by the
  // recording below.
  std::filesystem::remove(t.project->folder / "head");
  EXPECT_EQ(t.app(), t.items_of(base));
  // The window now holds main's photos while no head says where they came from. Recorded as they
  // stand, they would become a first version without parents that has nothing to do with main.
  ASSERT_EQ(t.head(), std::nullopt);

  ProjectHandle handle = *project_handle(*t.project, *t.bo);
  auto recorded = app_op_record_edit(*t.project, *t.bo, handle);
  ASSERT_TRUE(recorded) << recorded.error().long_form();
  // Recording succeeds without making a version, because the window equals main's tree. It only
  // sets the head to main, so the next edit Bo makes will have main as its parent.
  EXPECT_EQ(*recorded, std::nullopt) << "nothing of this device's to record";
  EXPECT_EQ(t.head(), base);
}

}  // namespace
