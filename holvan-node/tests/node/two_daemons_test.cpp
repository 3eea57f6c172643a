// Two daemons in one process, each with its own store, app and clock, and one
// test identity provider: one records, builds a stream of what the other
// lacks, the other reads it, checks every received version and brings the
// head in. Concurrent edits must meet in byte-identical trees, clocks that
// disagree must not stop syncing, members added through the members log must
// be able to work, and a version outside its author's lanes is refused.
#include <gtest/gtest.h>

#include "bring_in.hpp"
#include "check.hpp"
#include "fake_connector.hpp"
#include "memory_store.hpp"
#include "node/object_stream_writer.hpp"
#include "repo.hpp"
#include "teammates.hpp"
#include "workflow.hpp"

using namespace holvan;
using testkit::FakeConnector;
using testkit::fake_item;
using testkit::Teammate;

namespace {

Json state_of(std::initializer_list<JsonObject::Entry> members) { return Json(JsonObject(members)); }

struct Daemon {
  Teammate me;
  ManualClock clock;
  testkit::MemoryStore store;
  FakeConnector app;
  std::optional<ProjectInfo> info;
  std::set<ObjectId> members_log;  // entry ids this daemon knows
  std::optional<ObjectId> head;

  Daemon(Teammate who, uint64_t now_ms) : me(std::move(who)), clock(now_ms) {}

  ProjectHandle handle() { return ProjectHandle{*info, me.cert, store, me.key, head, clock}; }

  // A person edits the app and the daemon records it.
  void edit(const std::string& key, Json state) {
    clock.advance(1000);
    app.app()[key] = fake_item(std::move(state));
    ProjectHandle h = handle();
    auto v = commit_app_state(h, app, "Edit");
    ASSERT_TRUE(v) << v.error().long_form();
    head = h.head;
  }

  ObjectId add_member(const std::string& account, Role role, std::vector<std::string> lanes) {
    clock.advance(1000);
    std::set<ObjectId> known = members_log;
    ObjectId id = *sign_member_entry(store, *info, members_log_heads(store, known),
                                     MemberOpSet{account, role, std::move(lanes), false}, me.cert, me.key, clock);
    EXPECT_TRUE(store.flush());
    members_log.insert(id);
    return id;
  }

  TreeRoot tree() { return head ? *version_tree_root(*load_version(store, *head)) : TreeRoot{}; }
};

// The stream `from` sends `to`: the versions it lacks, the genesis on first
// contact and the members-log entries it lacks.
ObjectStream stream_for(Daemon& from, Daemon& to) {
  std::vector<ObjectId> haves;
  if (to.head && from.store.has(*to.head)) haves.push_back(*to.head);
  std::vector<Bytes> extras;
  if (!to.info) extras.push_back(*from.store.get(from.info->id));
  for (const auto& id : from.members_log)
    if (!to.members_log.contains(id)) extras.push_back(*from.store.get(id));
  auto s = build_object_stream(from.store, haves, {*from.head}, extras);
  EXPECT_TRUE(s) << s.error().long_form();
  return *s;
}

// Reads the stream, checks each received version, then brings `head` in.
Result<BringInOutcome> receive(Daemon& to, const ObjectStream& stream, const ObjectId& head,
                               const ProjectInfo& project_of_sender, const std::vector<ObjectId>& entries = {}) {
  std::vector<ObjectId> versions = HV_TRY(read_object_stream(to.store, stream.compressed, stream.raw));
  HV_TRYV(to.store.flush());
  if (!to.info) to.info = HV_TRY(open_project(to.store, project_of_sender.id));
  // The members-log entries the sender listed join the known set once they load as this project's.
  for (const auto& id : entries)
    if (auto e = load_member_entry(to.store, id); e && e->entry.body.project == to.info->id.hex())
      to.members_log.insert(id);
  for (const auto& v : versions) HV_TRYV(check_version_by_project(to.store, *to.info, v, to.members_log));
  ProjectHandle h = to.handle();
  BringInOutcome outcome = HV_TRY(check_and_bring_in(h, to.app, head, to.members_log));
  to.head = h.head;
  return outcome;
}

Result<BringInOutcome> sync(Daemon& from, Daemon& to) {
  ObjectStream s = stream_for(from, to);
  std::vector<ObjectId> entries(from.members_log.begin(), from.members_log.end());
  return receive(to, s, *from.head, *from.info, entries);
}

class TwoDaemons : public ::testing::Test {
 protected:
  static constexpr uint64_t kStart = 1'700'000'100'000;
  Daemon a{testkit::teammate(1, "ann", "Ann"), kStart};
  Daemon b{testkit::teammate(2, "bob", "Bob"), kStart};

  void start(std::map<std::string, Member> members = {{"bob", Member{Role::editor, {}}}}) {
    a.info = testkit::make_project(a.store, a.me, std::move(members), std::nullopt, kStart);
  }
};

}  // namespace

TEST_F(TwoDaemons, ATeammatesWorkArrivesInTheApp) {
  start();
  a.edit("p1", state_of({{"exposure", 0.5}}));
  a.edit("p2", state_of({{"exposure", 1.0}}));
  auto first = sync(a, b);
  ASSERT_TRUE(first) << first.error().long_form();
  EXPECT_TRUE(std::holds_alternative<BringInOutcome::FastForward>(first->value));
  EXPECT_EQ(b.head, a.head);
  EXPECT_EQ(b.app.app(), a.app.app());

  // Back the other way.
  b.edit("p1", state_of({{"exposure", 0.7}}));
  auto back = sync(b, a);
  ASSERT_TRUE(back) << back.error().long_form();
  EXPECT_EQ(a.head, b.head);
  EXPECT_EQ(a.app.app().at("p1").state, state_of({{"exposure", 0.7}}));
}

TEST_F(TwoDaemons, ConcurrentEditsMeetInTheSameTree) {
  start();
  a.edit("p1", state_of({{"exposure", 0.5}, {"tint", 1}}));
  ASSERT_TRUE(sync(a, b));
  // Both edit at once: different photos, and different fields of one photo.
  a.edit("p1", state_of({{"exposure", 0.9}, {"tint", 1}}));
  a.edit("p2", state_of({{"exposure", 2}}));
  b.edit("p1", state_of({{"exposure", 0.5}, {"tint", 5}}));
  b.edit("p3", state_of({{"exposure", 3}}));
  // The streams cross: each is built before the other side brings anything in.
  ObjectStream to_b = stream_for(a, b), to_a = stream_for(b, a);
  ObjectId a_head = *a.head, b_head = *b.head;
  auto at_b = receive(b, to_b, a_head, *a.info);
  auto at_a = receive(a, to_a, b_head, *b.info);
  ASSERT_TRUE(at_b) << at_b.error().long_form();
  ASSERT_TRUE(at_a) << at_a.error().long_form();
  ASSERT_TRUE(std::holds_alternative<BringInOutcome::Merged>(at_a->value));
  EXPECT_TRUE(std::get<BringInOutcome::Merged>(at_a->value).clashes.empty());
  EXPECT_NE(a.head, b.head) << "two merge versions, parents in opposite order";
  EXPECT_EQ(a.tree(), b.tree()) << "the same tree, byte for byte";
  EXPECT_EQ(a.app.app(), b.app.app());
  EXPECT_EQ(a.app.app().at("p1").state, state_of({{"exposure", 0.9}, {"tint", 5}}));

  // They settle: one more round and both stand on one head.
  ASSERT_TRUE(sync(a, b));
  ASSERT_TRUE(sync(b, a));
  EXPECT_EQ(a.head, b.head);
}

TEST_F(TwoDaemons, AClockTenMinutesBehindStillSyncsBothWays) {
  start();
  b.clock.set(kStart - 600'000);
  a.edit("p1", state_of({{"exposure", 1}}));
  ASSERT_TRUE(sync(a, b));
  b.edit("p2", state_of({{"exposure", 2}}));  // a child older than its parent
  a.edit("p3", state_of({{"exposure", 3}}));
  auto at_a = sync(b, a);
  ASSERT_TRUE(at_a) << at_a.error().long_form();
  auto at_b = sync(a, b);
  ASSERT_TRUE(at_b) << at_b.error().long_form();
  EXPECT_EQ(a.head, b.head);
  EXPECT_EQ(a.app.app(), b.app.app());

  // A third teammate joining now gets the whole history in one stream.
  Daemon c{testkit::teammate(3, "cy", "Cy"), kStart};
  auto joined = sync(a, c);
  ASSERT_TRUE(joined) << joined.error().long_form();
  EXPECT_EQ(c.tree(), a.tree());
  EXPECT_EQ(c.app.app(), a.app.app());
}

TEST_F(TwoDaemons, AMemberAddedThroughTheMembersLogMayWork) {
  start({});  // Bob is not in the genesis
  a.edit("p1", state_of({{"exposure", 1}}));
  a.add_member("bob", Role::editor, {std::string(testkit::kFakeLane)});
  ASSERT_TRUE(sync(a, b));
  EXPECT_EQ(b.members_log, a.members_log);
  b.edit("p1", state_of({{"exposure", 2}}));
  auto at_a = sync(b, a);
  ASSERT_TRUE(at_a) << at_a.error().long_form();
  EXPECT_EQ(a.head, b.head);

  // A daemon that never learnt of the entry refuses the same work.
  Daemon c{testkit::teammate(3, "cy", "Cy"), kStart};
  ObjectStream s = stream_for(b, c);
  auto refused = receive(c, s, *b.head, *b.info);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Bob may not change the develop lane (version " + b.head->short_hex() + ")");
}

TEST_F(TwoDaemons, WorkOutsideTheAuthorsLanesIsRefused) {
  start({{"bob", Member{Role::commenter, {}}}});
  a.edit("p1", state_of({{"exposure", 1}}));
  ASSERT_TRUE(sync(a, b));
  b.edit("p1", state_of({{"exposure", 9}}));
  ObjectId before = *a.head;
  auto at_a = sync(b, a);
  ASSERT_FALSE(at_a);
  EXPECT_EQ(at_a.error().message(), "Bob may not change the develop lane (version " + b.head->short_hex() + ")");
  EXPECT_EQ(a.head, before);
  EXPECT_EQ(a.app.app().at("p1").state, state_of({{"exposure", 1}}));
}
