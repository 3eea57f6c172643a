// Signed refs: the stored update, the check of one update with its messages,
// and resolving a set of updates into chains, chain ends and winners.
#include <gtest/gtest.h>

#include "memory_store.hpp"
#include "teammates.hpp"
#include "workflow.hpp"

using namespace holvan;
using testkit::Teammate;

namespace {

class Refs : public ::testing::Test {
 protected:
  testkit::MemoryStore store;
  ManualClock clock{1'700'000'100'000};
  Teammate ann = testkit::teammate(1, "ann", "Ann");  // owner
  Teammate bob = testkit::teammate(2, "bob", "Bob");  // admin
  Teammate cy = testkit::teammate(3, "cy", "Cy");     // editor
  Teammate dee = testkit::teammate(4, "dee", "Dee");  // editor with the approver flag (from the log)
  ProjectInfo info = testkit::make_project(store, ann,
                                           {{"bob", Member{Role::admin, {}}},
                                            {"cy", Member{Role::editor, {}}},
                                            {"dee", Member{Role::editor, {}}}},
                                           "approve");
  ObjectId v1 = hash_bytes("version 1"), v2 = hash_bytes("version 2"), v3 = hash_bytes("version 3");
  ObjectId approver_entry = *sign_member_entry(store, info, {}, MemberOpSet{"dee", Role::editor, {}, true}, ann.cert,
                                               ann.key, clock);
  MembersState state = replay_members_log(store, info, {approver_entry});

  ObjectId move(const Teammate& who, const std::string& name, const ObjectId& version,
                std::optional<ReplacedRef> replaces = std::nullopt, std::vector<ObjectId> members = {}) {
    clock.advance(1);
    auto id = sign_ref_update(store, info, name, version, replaces, members, who.cert, who.key, clock);
    EXPECT_TRUE(id) << id.error().long_form();
    return *id;
  }
  ObjectId stored(SignedRef ref) {
    Bytes bytes;
    serialize_signed_ref(ref, bytes);
    return *store.put(bytes);
  }
  ResolvedRefs resolve(const std::set<ObjectId>& ids) { return resolve_refs(store, info, state, ids); }
  std::optional<ObjectId> winner(const ResolvedRefs& r, const std::string& name) {
    auto it = r.refs.find(name);
    if (it == r.refs.end()) return std::nullopt;
    return it->second.update_id;
  }
};

}  // namespace

TEST_F(Refs, NamesAndApprovalRefs) {
  EXPECT_EQ(branch_ref_name("cy"), "branch/cy");
  EXPECT_EQ(review_ref_name("cy"), "review/cy");
  struct Case {
    const char* name;
    bool approval;
  } cases[] = {{"main", true}, {"review/", true}, {"review/cy", true}, {"mainline", false},
               {"review", false}, {"branch/cy", false}, {"Main", false}};
  for (const auto& c : cases) EXPECT_EQ(is_approval_ref(c.name), c.approval) << c.name;
}

TEST_F(Refs, SignedUpdateAndRefresh) {
  ObjectId first = move(bob, "main", v1, std::nullopt, {approver_entry});
  auto loaded = load_signed_ref(store, first);
  ASSERT_TRUE(loaded);
  const RefUpdate& u = loaded->update.body;
  EXPECT_EQ(u.kind, "holvan.ref");
  EXPECT_EQ(u.project, info.id.hex());
  EXPECT_EQ(u.version, v1.hex());
  EXPECT_EQ(u.previous, std::nullopt);
  EXPECT_EQ(u.seq, 1u);
  EXPECT_EQ(u.members, std::vector<std::string>{approver_entry.hex()});
  EXPECT_EQ(u.time_ms, clock.now_ms());
  EXPECT_EQ(loaded->cert, bob.cert);
  EXPECT_TRUE(store.get(first)->starts_with(R"({"update":{"body":{"kind":"holvan.ref","project":")"));

  ObjectId refreshed = *refresh_main(store, info, RefEntry{first, u}, {approver_entry}, ann.cert, ann.key, clock);
  const RefUpdate r = load_signed_ref(store, refreshed)->update.body;
  EXPECT_EQ(r.version, v1.hex());
  EXPECT_EQ(r.previous, first.hex());
  EXPECT_EQ(r.seq, 2u);

  RefUpdate bad = u;
  bad.version = "not hex";
  EXPECT_FALSE(refresh_main(store, info, RefEntry{first, bad}, {}, ann.cert, ann.key, clock));
  EXPECT_FALSE(sign_ref_update(store, info, "main", v1, ReplacedRef{first, UINT64_MAX}, {}, ann.cert, ann.key, clock))
      << "a wrapping seq is refused";
  EXPECT_EQ(load_signed_ref(store, info.id).error().message(), "not a ref update");
}

TEST_F(Refs, CheckMessages) {
  auto forge = [&](const Teammate& signer, const Teammate& certified, auto change) {
    RefUpdate u{"holvan.ref", info.id.hex(), "main", v1.hex(), std::nullopt, 1, {}, clock.now_ms()};
    change(u);
    return stored(SignedRef{sign_record(u, signer.key), certified.cert});
  };
  auto none = [](RefUpdate&) {};
  MembersState without_cy = state;
  without_cy.members.erase("cy");
  MembersState cy_blocked = state;
  cy_blocked.blocked.insert(cy.device());
  struct Case {
    const char* what;
    ObjectId id;
    const MembersState* with;
    const char* error;  // nullptr: passes
  } cases[] = {
      {"owner moves main", move(ann, "main", v1), &state, nullptr},
      {"admin moves a review", move(bob, "review/cy", v1), &state, nullptr},
      {"approver recorded by the update's heads", move(dee, "main", v1, std::nullopt, {approver_entry}), &state,
       nullptr},
      {"approver flag unseen by the update", move(dee, "main", v1), &state, "Dee may not approve into main"},
      {"editor moves a review", move(cy, "review/cy", v1), &state, "Cy may not approve into review/cy"},
      {"own branch", move(cy, "branch/cy", v1), &state, nullptr},
      {"another's branch", move(ann, "branch/cy", v1), &state, "Ann may not move branch/cy"},
      {"unknown name", move(ann, "tags/x", v1), &state, "Ann may not move tags/x"},
      {"own branch after leaving", move(cy, "branch/cy", v1), &without_cy,
       "Cy is no longer on the project (or this device is blocked)"},
      {"own branch from a blocked device", move(cy, "branch/cy", v1), &cy_blocked,
       "Cy is no longer on the project (or this device is blocked)"},
      {"certificate of another device", forge(ann, bob, none), &state,
       "ref update signed by a device its certificate does not name"},
      {"another project", forge(ann, ann, [](RefUpdate& u) { u.project = std::string(64, 'a'); }), &state,
       "ref update for another project"},
      {"changed after signing", [&] {
         RefUpdate u{"holvan.ref", info.id.hex(), "main", v1.hex(), std::nullopt, 1, {}, clock.now_ms()};
         SignedRef s{sign_record(u, ann.key), ann.cert};
         s.update.body.version = v2.hex();
         return stored(s);
       }(), &state, "signature check failed"},
      {"not a ref update", info.id, &state, "not a ref update"},
  };
  for (const auto& c : cases) {
    auto r = check_ref_update(store, info, *c.with, c.id);
    if (!c.error) {
      EXPECT_TRUE(r) << c.what << ": " << r.error().long_form();
      EXPECT_TRUE(check_stored_ref(store, info, *c.with, c.id)) << c.what;
      continue;
    }
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << c.what << ": " << r.error().message();
    EXPECT_FALSE(check_stored_ref(store, info, *c.with, c.id)) << c.what;
  }
}

TEST_F(Refs, ChainsStartAtSeqOneAndFollowTheirPrevious) {
  ObjectId good = move(ann, "main", v1);
  ObjectId next = move(ann, "main", v2, ReplacedRef{good, 1});
  // Starts that are no start, and what follows them.
  RefUpdate late{"holvan.ref", info.id.hex(), "review/cy", v1.hex(), std::nullopt, 2, {}, clock.now_ms()};
  ObjectId seq_two = stored(SignedRef{sign_record(late, ann.key), ann.cert});
  ObjectId after_seq_two = move(ann, "review/cy", v2, ReplacedRef{seq_two, 2});
  ObjectId with_previous = move(ann, "review/dee", v1, ReplacedRef{hash_bytes("x"), 0});
  // A seq that skips one.
  ObjectId skipping = move(ann, "main", v3, ReplacedRef{next, 2});
  RefUpdate skip = load_signed_ref(store, skipping)->update.body;
  ASSERT_EQ(skip.seq, 3u);
  ObjectId jump = stored([&] {
    RefUpdate u = skip;
    u.seq = 5;
    return SignedRef{sign_record(u, ann.key), ann.cert};
  }());

  ResolvedRefs r = resolve({good, next, seq_two, after_seq_two, with_previous, jump});
  EXPECT_EQ(r.refs.size(), 1u);
  EXPECT_EQ(winner(r, "main"), next);
  EXPECT_TRUE(r.displaced.empty()) << "a followed update is no chain end";
  EXPECT_EQ(r.refs["main"].update.version, v2.hex());
}

TEST_F(Refs, CompetingChainEnds) {
  ObjectId first = move(ann, "main", v1);
  // Two updates that replace the same one: the greater id wins when both stand.
  ObjectId x = move(ann, "main", v2, ReplacedRef{first, 1});
  ObjectId y = move(bob, "main", v3, ReplacedRef{first, 1});
  ResolvedRefs r = resolve({first, x, y});
  EXPECT_EQ(winner(r, "main"), std::max(x, y));
  EXPECT_EQ(r.displaced, std::vector<ObjectId>{x < y ? v2 : v3});

  // A chain end whose signer lost the right loses to one that stands, whatever the ids.
  MembersState bob_gone = state;
  bob_gone.members.erase("bob");
  ResolvedRefs after = resolve_refs(store, info, bob_gone, {first, x, y});
  EXPECT_EQ(winner(after, "main"), x);
  EXPECT_EQ(after.displaced, std::vector<ObjectId>{v3});

  // Alone, a chain end without standing still wins.
  ResolvedRefs alone = resolve_refs(store, info, bob_gone, {first, y});
  EXPECT_EQ(winner(alone, "main"), y);

  // Two first updates: the chain end with the higher seq wins.
  ObjectId other = move(ann, "main", v3);
  ObjectId other2 = move(ann, "main", v1, ReplacedRef{other, 1});
  ObjectId other3 = move(ann, "main", v2, ReplacedRef{other2, 2});
  ResolvedRefs longer = resolve({first, x, other, other2, other3});
  EXPECT_EQ(winner(longer, "main"), other3);
  EXPECT_EQ(longer.displaced, std::vector<ObjectId>{v2});
}

TEST_F(Refs, NewMainMustReachTheMembersLogItsPredecessorReached) {
  ObjectId first = move(ann, "main", v1, std::nullopt, {approver_entry});
  ObjectId forgetful = move(ann, "main", v2, ReplacedRef{first, 1});
  EXPECT_EQ(winner(resolve({first, forgetful}), "main"), first);
  ObjectId later_entry =
      *sign_member_entry(store, info, {approver_entry}, MemberOpRemove{"cy"}, ann.cert, ann.key, clock);
  ObjectId keeps_up = move(ann, "main", v2, ReplacedRef{first, 1}, {later_entry});
  EXPECT_EQ(winner(resolve({first, keeps_up}), "main"), keeps_up);
  // Review refs have no such rule.
  ObjectId review = move(ann, "review/cy", v1, std::nullopt, {approver_entry});
  ObjectId review2 = move(ann, "review/cy", v2, ReplacedRef{review, 1});
  EXPECT_EQ(winner(resolve({review, review2}), "review/cy"), review2);
}

TEST_F(Refs, ApproversMainStaysAfterLosingTheFlag) {
  ObjectId first = move(ann, "main", v1, std::nullopt, {approver_entry});
  ObjectId by_dee = move(dee, "main", v2, ReplacedRef{first, 1}, {approver_entry});
  ObjectId unflag = *sign_member_entry(store, info, {approver_entry}, MemberOpSet{"dee", Role::editor, {}, false},
                                       ann.cert, ann.key, clock);
  MembersState now = replay_members_log(store, info, {approver_entry, unflag});
  EXPECT_FALSE(may_approve(now, "dee"));
  ResolvedRefs r = resolve_refs(store, info, now, {first, by_dee});
  EXPECT_EQ(winner(r, "main"), by_dee) << "checked against the log its own heads recorded";
  // It loses to a standing chain end of main.
  ObjectId rival = move(ann, "main", v3, ReplacedRef{first, 1}, {approver_entry, unflag});
  EXPECT_EQ(winner(resolve_refs(store, info, now, {first, by_dee, rival}), "main"), rival);
}
