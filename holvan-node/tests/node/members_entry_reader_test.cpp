// The daemon's members-entry reader gives what the repository's reader gives,
// on the forms the approval workflow meets: compact, array, unknown keys, and
// the refusals.
#include "node/members_entry_reader.hpp"

#include <gtest/gtest.h>

#include "memory_store.hpp"
#include "teammates.hpp"
#include "workflow.hpp"

using namespace holvan;

TEST(MembersEntryReader, AgreesWithTheRepository) {
  testkit::MemoryStore store;
  testkit::Teammate ann = testkit::teammate(1, "ann", "Ann");
  ProjectInfo info = testkit::make_project(store, ann);
  ObjectId id = *sign_member_entry(store, info, {}, MemberOpSet{"bob", Role::editor, {"cut"}, true}, ann.cert, ann.key,
                                   ManualClock(5));
  // The stored bytes are the base for the variants below, which are made by editing text, so the
  // edits rely on the compact spelling with no spaces.
  Bytes compact = *store.get(id);
  SignedMemberEntry e = *parse_signed_member_entry(compact);
  const Signed<MemberEntry>& s = e.entry;
  const std::string cert = write_signed_claim(e.cert);
  // Body, signed entry and outer entry become arrays in field order, but the operation stays an
  // object, because its "op" key selects the kind.
  const std::string array_form = R"([[[ "holvan.members",")" + s.body.project +
                                 R"(",[],{"op":"set","account":"bob","role":"editor","lanes":["cut"],"approver":true},5],")" +
                                 s.signer + R"(",")" + s.sig + R"("],)" + cert + "]";
  Bytes with_unknown = compact;
  // Position 1 is just after the opening brace, so the unknown key comes before all known ones.
  with_unknown.insert(1, R"("note":{"deep":[1,2]},)");
  const std::string set_op = R"({"op":"set","account":"bob","role":"editor","lanes":["cut"],"approver":true})";
  // The searched text must occur in the compact form; if it did not, replace would throw on the
  // position that find returns.
  auto body_with = [&](const std::string& from, const std::string& to) {
    Bytes b = compact;
    b.replace(b.find(from), from.size(), to);
    return b;
  };
  const Bytes inputs[] = {
      compact,
      array_form,
      with_unknown,
      body_with(set_op, R"({"op":"promote","account":"bob"})"),
      body_with(set_op, R"("set")"),
      body_with(R"(,"time_ms":5)", ""),
      body_with(R"("cert":)", R"("certificate":)"),
      "[]",
  };
  for (const auto& input : inputs) {
    auto ours = read_stored_member_entry(input);
    auto repo = parse_signed_member_entry(input);
    // Both readers must accept or both refuse; going on with a mismatch would read a value or an
    // error that is not there.
    ASSERT_EQ(bool(ours), bool(repo)) << input;
    if (ours) EXPECT_EQ(*ours, *repo) << input;
    else EXPECT_EQ(ours.error().message(), repo.error().message()) << input;
  }
  // Agreement alone would also hold if both readers refused, so these forms are checked against
  // the real entry.
  EXPECT_EQ(*read_stored_member_entry(array_form), e);
  EXPECT_EQ(*read_stored_member_entry(with_unknown), e);
  EXPECT_NE(read_stored_member_entry(body_with(set_op, R"("set")")).error().message().find("internally tagged enum MemberOp"),
            std::string::npos);
}
