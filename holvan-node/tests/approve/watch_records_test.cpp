/*
 * Exercises the exchange in which a watcher names the ids it holds and the project side answers
 * with the rest. A request, or bare id lists, becomes a plan through plan_watch_answer, and
 * build_records_answer turns that plan into a JSON header plus an object stream. The streams are
 * unpacked into empty memory stores, so has() shows exactly what travelled. A plan is carried from
 * one answer to the next and remembers what was sent, so the order of calls on it matters.
 */
#include <gtest/gtest.h>

#include "approve/watch_records.hpp"
#include "apps/create_project.hpp"
#include "memory_store.hpp"
#include "node/own_ref.hpp"
#include "node_fixture.hpp"
#include "object_stream.hpp"
#include "workflow.hpp"

using namespace holvan;
using namespace holvan::nodetest;

namespace {

struct ApproveProject : ::testing::Test {
  NodeHome home;
  std::shared_ptr<Hub> hub = home.load();
  // Runs during member initialization and reads hub, so hub must stay declared above it.
  // ASSERT_TRUE cannot be used here, because its bare return does not fit a lambda that returns a
  // value.
  std::shared_ptr<Project> project = [&] {
    auto p = create_project_folder(hub, "P", Binding{}, {{"bob", Member{Role::editor, {}}}}, "approve");
    EXPECT_TRUE(p) << p.error().long_form();
    return *p;
  }();

  // Publishing after recording moves the owner's ref to the new version, so repeated calls grow
  // one chain of ref updates.
  ObjectId record(int exposure) {
    ObjectId v = record_version(*project, *hub, {{"a", photo(exposure)}}, "edit");
    EXPECT_TRUE(publish_own_ref(*hub, *project));
    return v;
  }
  ObjectId add_member(const std::string& account) {
    auto heads = members_log_heads(*project->store, project->sync.member_ids.get());
    auto id = sign_member_entry(*project->store, project->info, heads, MemberOpSet{account, Role::viewer, {}, false},
                                *hub->identity.certificate(), hub->identity.key);
    EXPECT_TRUE(id);
    // The sync set has to learn the new id, since both the next call's heads and the members a
    // test passes on are computed from it.
    project->sync.member_ids.with([&](auto& ids) { ids.insert(*id); });
    return *id;
  }
  static std::vector<std::string> texts(const Json& list) {
    std::vector<std::string> out;
    for (const Json& e : list.as_array()) out.push_back(e.as_string());
    return out;
  }
};

TEST(WatchLists, ReadLeniently) {
  const std::string id = std::string(64, 'a');
  struct Case {
    const char* json;
    size_t ids;
  } cases[] = {
      {R"({})", 0},
      {R"({"have":"x"})", 0},
      {R"({"have":[1,null,"nope"]})", 0},
      {R"({"have":["aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",7,"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"]})", 2},
  };
  // A missing field, a wrong type or a bad element is skipped instead of failing the parse. In the
  // last case the 7 is dropped but the repeated id is kept, giving 2.
  for (const auto& c : cases) EXPECT_EQ(parse_have_list(*parse_json(c.json), "have").size(), c.ids) << c.json;
  EXPECT_EQ(write_json(head_as_hex_list(std::nullopt)), "[]");
}

// A fresh watcher gets every record and version; one that holds everything
// gets nothing; a change of the members log alone brings just its entries.
TEST_F(ApproveProject, PushesCarryOnlyWhatTheWatcherLacks) {
  const ObjectId v1 = record(1);
  const ObjectId v2 = record(2);
  // This is the log entry that adds carl; bob was already a member when the folder was created.
  const ObjectId bob = add_member("carl");

  // The string under have_refs counts as an empty list, so all ref updates are expected in the
  // first push.
  const Json fresh = *parse_json(R"({"have":[],"have_members":[],"have_refs":"not a list","op":"watch"})");
  WatchPlan plan = plan_watch_answer(*project->store, fresh);
  auto first = build_records_answer(plan, *project);
  ASSERT_TRUE(first) << first.error().long_form();
  // Two layers to check: the outer result reports failure, the inner one is empty when there is
  // nothing to send.
  ASSERT_TRUE(*first);
  const Json& header = (*first)->header;
  EXPECT_EQ(header.get("head")->as_string(), v2.hex());  // "main" of the owner's ref
  EXPECT_EQ(texts(*header.get("refs")).size(), project->sync.ref_ids.get().size());
  EXPECT_EQ(texts(*header.get("members")), std::vector<std::string>{bob.hex()});
  testkit::MemoryStore watcher;
  ASSERT_TRUE(read_object_stream(watcher, (*first)->stream.compressed, (*first)->stream.raw));
  EXPECT_TRUE(watcher.has(v1) && watcher.has(v2) && watcher.has(bob));

  // Nothing moved: nothing to send.
  auto again = build_records_answer(plan, *project);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);

  // Only the members log moves.
  const ObjectId dana = add_member("dana");
  auto members_only = build_records_answer(plan, *project);
  ASSERT_TRUE(members_only && *members_only);
  EXPECT_TRUE((*members_only)->header.get("refs")->as_array().empty());
  EXPECT_EQ(texts(*(*members_only)->header.get("members")), std::vector<std::string>{dana.hex()});

  // A watcher's own summary of the same state draws nothing.
  WatchPlan caught_up = plan_watch_answer(*project->store, build_watch_request(*project));
  // Unlike the plan above, this one has sent nothing; all it knows comes from the request.
  auto none = build_records_answer(caught_up, *project);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// Each push carries exactly the versions the watcher lacks, whatever part of
// a long history of ref updates it names, and then only what is new.
TEST_F(ApproveProject, APushCarriesTheVersionsAboveWhatTheWatcherHolds) {
  std::vector<ObjectId> versions;
  for (int i = 0; i < 30; ++i) versions.push_back(record(i));
  const std::vector<ObjectId> members = members_log_heads(*project->store, project->sync.member_ids.get());
  struct Case {
    const char* name;
    int holds;  // the watcher holds versions[0, holds)
  } cases[] = {{"fresh", 0}, {"an old version", 5}, {"one behind", 29}};
  for (const Case& c : cases) {
    std::vector<ObjectId> have;
    // Only the newest held version is named and its ancestors must be inferred: with holds = 5 the
    // list is versions[4] alone, and versions 5 to 29 are expected.
    if (c.holds > 0) have.push_back(versions[c.holds - 1]);
    // The watcher claims the whole ref chain and members log, so missing versions alone must cause
    // the push.
    WatchPlan plan = plan_watch_answer(*project->store, have, ref_chain_ends(*project), members);
    auto push = build_records_answer(plan, *project);
    ASSERT_TRUE(push) << push.error().long_form();
    ASSERT_TRUE(*push) << c.name;
    testkit::MemoryStore watcher;
    ASSERT_TRUE(read_object_stream(watcher, (*push)->stream.compressed, (*push)->stream.raw)) << c.name;
    for (int i = 0; i < 30; ++i) EXPECT_EQ(watcher.has(versions[i]), i >= c.holds) << c.name << ", version " << i;

    // The next one carries the new version alone.
    const ObjectId next = record(100 + c.holds);
    auto later = build_records_answer(plan, *project);
    ASSERT_TRUE(later && *later) << c.name;
    testkit::MemoryStore after;
    ASSERT_TRUE(read_object_stream(after, (*later)->stream.compressed, (*later)->stream.raw)) << c.name;
    EXPECT_TRUE(after.has(next)) << c.name;
    for (const ObjectId& v : versions) EXPECT_FALSE(after.has(v)) << c.name;
  }
}

TEST_F(ApproveProject, TheNewestUpdateOfAChainStandsForTheChain) {
  record(1);
  record(2);
  record(3);
  const Json request = build_watch_request(*project);
  // One id is enough for three updates, because the plan walks back from the chain's end to the
  // full set compared below.
  EXPECT_EQ(request.get("have_refs")->as_array().size(), 1u);
  WatchPlan plan = plan_watch_answer(*project->store, request);
  EXPECT_EQ(plan.known_refs, project->sync.ref_ids.get());
}

TEST_F(ApproveProject, NoMainAndNoHeadSendsANullHead) {
  // With no version recorded there is no main ref, so this entry is what gives the push something
  // to carry. The head key is still present, as null.
  add_member("carl");
  WatchPlan plan = plan_watch_answer(*project->store, *parse_json(R"({"op":"watch"})"));
  auto push = build_records_answer(plan, *project);
  ASSERT_TRUE(push && *push);
  EXPECT_TRUE((*push)->header.get("head")->is_null());
}

}  // namespace
