// The service's records as the daemon reads them, the link file's byte form,
// the role words and the plan that brings a members log to the service's list.
#include <gtest/gtest.h>

#include "apps/create_project.hpp"
#include "node/project_folder.hpp"
#include "node_fixture.hpp"
#include "share/members_line.hpp"
#include "share/own_standing.hpp"
#include "share/service_link.hpp"
#include "share/service_records.hpp"
#include "share/sharing.hpp"

using namespace holvan;
using namespace holvan::nodetest;

namespace {

// A text that does not parse marks the test failed but yields a default Json, so the caller goes
// on with its other cases instead of dereferencing an empty result.
Json J(std::string_view text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : Json();
}

// The parameters run in the reverse order of MemberState's own fields, so that most calls can
// leave the lanes out.
MemberState member(Role role, bool approver, std::vector<std::string> lanes = {}) {
  return MemberState{std::move(lanes), approver, role};
}

// Role words are matched exactly: "Editor" with a capital falls to viewer without approval, just
// as "commenter" and the empty word do. Admin carries the approver flag by itself, while editor
// needs the word "approver" to get it.
TEST(ShareRecords, RoleWordsAndThePlan) {
  struct Word {
    std::string word;
    RoleWord meaning;
  } words[] = {
      {"approver", {Role::editor, true}}, {"editor", {Role::editor, false}}, {"admin", {Role::admin, true}},
      {"viewer", {Role::viewer, false}},  {"commenter", {Role::viewer, false}}, {"Editor", {Role::viewer, false}},
      {"", {Role::viewer, false}},
  };
  for (const auto& w : words) EXPECT_EQ(role_word_meaning(w.word), w.meaning) << w.word;

  // One members log serves all the plan cases below. Ann is both the owner and a listed admin, and
  // Bob is the one member with a lane, so a set that dropped lanes would show up on him.
  MembersState state;
  state.owner = "ann";
  state.members = {{"ann", member(Role::admin, true)},
                   {"bob", member(Role::editor, false, {"develop"})},
                   {"cat", member(Role::editor, true)},
                   {"dan", member(Role::viewer, false)},
                   {"eve", member(Role::editor, false)}};
  // `roles` is what the service lists now and `synced` the accounts earlier taken from it. A
  // removal needs an account that is synced, no longer listed, in the log and not the owner. With
  // cat, dan, zed and ann synced and only gus and fay listed, cat and dan go, zed is no member and
  // ann owns the project. Bob and eve are missing from the list too, but were never synced, so
  // they stay.
  struct Case {
    std::string name;
    std::map<std::string, std::string> roles;
    std::set<std::string> synced;
    std::vector<MemberOp> plan;
  } cases[] = {
      {"nothing to change; lanes are not compared", {{"bob", "editor"}, {"cat", "approver"}}, {"bob", "cat"}, {}},
      {"the owner listed with another role is left alone", {{"ann", "viewer"}}, {}, {}},
      {"a newcomer gets a set without lanes", {{"fay", "approver"}}, {}, {MemberOpSet{"fay", Role::editor, {}, true}}},
      {"a changed flag keeps the lanes",
       {{"bob", "approver"}},
       {},
       {MemberOpSet{"bob", Role::editor, {"develop"}, true}}},
      {"sets in account order, then removals of synced accounts no longer listed",
       {{"gus", "viewer"}, {"fay", "admin"}},
       {"cat", "dan", "zed", "ann"},
       {MemberOpSet{"fay", Role::admin, {}, true}, MemberOpSet{"gus", Role::viewer, {}, false},
        MemberOpRemove{"cat"}, MemberOpRemove{"dan"}}},
      {"members never synced are kept", {}, {}, {}},
      {"eve, never synced, stays when the list is empty", {}, {"bob"}, {MemberOpRemove{"bob"}}},
  };
  // The plans are compared as vectors, so the order of the operations counts as well as their
  // content.
  for (const auto& c : cases) EXPECT_EQ(plan_member_changes(state, c.roles, c.synced), c.plan) << c.name;
}

// An empty map is a valid answer that plan_member_changes turns into removals of synced members. A
// reply that cannot be relied on therefore has to be an error, not an empty map. A single
// malformed row refuses the whole reply, since skipping it would make that person look unlisted.
TEST(ShareRecords, OnlyAListThatHoldsItsOwnerCanRemoveAnyone) {
  const std::string unreadable(kUnreadableMembers);
  // In the first reply only Bob is left: the owner rows are not put in the map, cat is only
  // invited, and dan's "Active" does not equal "active". Bob is listed twice and the later row
  // wins, giving approver. In the second, Ann's owner row counts even with the status "removed",
  // so the result is an empty map and not a refusal.
  struct Case {
    std::string reply;
    std::optional<std::map<std::string, std::string>> roles;  // none: refused
  } cases[] = {
      {R"({"members":[{"user_id":"ann","role":"owner","status":"active"},
                      {"user_id":"bob","role":"editor","status":"active"},
                      {"user_id":"cat","role":"viewer","status":"invited"},
                      {"user_id":"dan","role":"admin","status":"Active"},
                      {"user_id":"bob","role":"approver","status":"active"},
                      {"user_id":"eve","role":"owner","status":"active"}]})",
       std::map<std::string, std::string>{{"bob", "approver"}}},
      {R"({"members":[{"user_id":"ann","role":"owner","status":"removed"}]})", std::map<std::string, std::string>{}},
      {"null", std::nullopt},
      {R"({"members":{}})", std::nullopt},
      {R"({"people":[]})", std::nullopt},
      {R"({"members":[]})", std::nullopt},
      {R"({"members":[{"user_id":"bob","role":"editor","status":"active"}]})", std::nullopt},
      {R"({"members":[{"user_id":"ann","role":"owner","status":"active"},{"user_id":7,"role":"editor","status":"active"}]})",
       std::nullopt},
      {R"({"members":[{"user_id":"ann","role":"owner","status":"active"},{"user_id":"bob","role":"editor"}]})",
       std::nullopt},
      {R"({"members":[{"user_id":"ann","role":"owner","status":"active"},"bob"]})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto roles = service_roles_map(J(c.reply));
    // This asks whether a map is expected at all; an expected map that is empty still takes this
    // branch.
    if (c.roles) {
      ASSERT_TRUE(roles) << c.reply;
      EXPECT_EQ(*roles, *c.roles) << c.reply;
    } else {
      ASSERT_FALSE(roles) << c.reply;
      EXPECT_EQ(roles.error().message(), unreadable);
    }
  }
}

// Ann is deliberately not in `members`: she is on the project through `state.owner` alone.
TEST(ShareRecords, PersonEntries) {
  MembersState state;
  state.owner = "ann";
  state.members = {{"bob", member(Role::editor, false)}};
  // Ann is not in this set either, yet her entries expect online to be true, because a row whose
  // "is_me" is true counts as online.
  const std::set<std::string> online{"bob"};
  struct Case {
    std::string member;
    // False passes a null state, and then on_project is false even for the owner.
    bool with_state;
    // Fields are copied as they come, so the role 3 and the "yes" of "is_me" pass through, but
    // "yes" is not the boolean true and does not make the person online. A user_id that is not a
    // string becomes the empty user, and a row that is not an object still gives a full entry.
    std::string entry;
  } cases[] = {
      {R"({"user_id":"ann","name":"Ann","avatar_url":"a.png","role":"owner","status":"active","is_me":true})", true,
       R"({"avatar":"a.png","me":true,"name":"Ann","on_project":true,"online":true,"role":"owner","status":"active","user":"ann"})"},
      {R"({"user_id":"bob","role":"editor","status":"active"})", true,
       R"({"avatar":null,"me":null,"name":null,"on_project":true,"online":true,"role":"editor","status":"active","user":"bob"})"},
      {R"({"user_id":"ann","is_me":true})", false,
       R"({"avatar":null,"me":true,"name":null,"on_project":false,"online":true,"role":null,"status":null,"user":"ann"})"},
      {R"({"user_id":7,"is_me":"yes","role":3})", true,
       R"({"avatar":null,"me":"yes","name":null,"on_project":false,"online":false,"role":3,"status":null,"user":""})"},
      {R"("cat")", true,
       R"({"avatar":null,"me":null,"name":null,"on_project":false,"online":false,"role":null,"status":null,"user":""})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(write_json(person_entry(J(c.member), online, c.with_state ? &state : nullptr)), c.entry) << c.member;
}

TEST(ShareRecords, DeviceCandidatesInJoiningOrder) {
  // The key of the device that is asking; it must not be offered as a candidate to join from.
  const std::string own(64, 'f');
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c'), d(64, 'd'), e(64, 'e');
  // A key has to be exactly 64 characters: 63 and 65 are both refused. Its characters are not
  // checked here, so 64 times 'z' passes. A user_id that is not a string only makes the device not
  // the owner's, and a missing last_seen becomes the empty string.
  struct Case {
    std::string entry;
    std::string owner;
    std::optional<DeviceCandidate> candidate;
  } cases[] = {
      {R"({"device_key":")" + a + R"(","user_id":"ann","last_seen":"2026-01-02"})", "ann",
       DeviceCandidate{a, true, "2026-01-02"}},
      {R"({"device_key":")" + a.substr(1) + R"(","user_id":"ann"})", "ann", std::nullopt},
      {R"({"device_key":")" + a + R"(a","user_id":"ann"})", "ann", std::nullopt},
      {R"({"device_key":")" + std::string(64, 'z') + R"(","user_id":7})", "ann",
       DeviceCandidate{std::string(64, 'z'), false, ""}},
      {R"({"device_key":")" + own + R"(","user_id":"ann"})", "ann", std::nullopt},
      {R"({"device_key":")" + b + R"(","user_id":""})", "", DeviceCandidate{b, true, ""}},
      {R"({"device_key":7})", "ann", std::nullopt},
  };
  for (const auto& cs : cases) EXPECT_EQ(read_device_entry(J(cs.entry), cs.owner, own), cs.candidate) << cs.entry;

  // The rows are listed out of joining order, and the asking device has the newest date of all, so
  // it would come first if it were not left out.
  const Json devices = J(R"({"devices":[
      {"device_key":")" + a + R"(","user_id":"bob","last_seen":"2026-03-01"},
      {"device_key":")" + b + R"(","user_id":"ann","last_seen":"2026-01-01"},
      {"device_key":")" + c + R"(","user_id":"bob"},
      {"device_key":")" + d + R"(","user_id":"ann","last_seen":"2026-02-01"},
      {"device_key":")" + own + R"(","user_id":"ann","last_seen":"2027-01-01"},
      {"device_key":")" + e + R"(","user_id":"cat","last_seen":"2026-03-01"}]})");
  std::vector<std::string> order;
  for (const auto& cand : join_candidates(devices, "ann", own)) order.push_back(cand.device_key);
  // The owner's devices come first, then the others, each group with the latest last_seen first.
  // So d (February) precedes b (January) although a and e were seen later than both. Of the
  // others, a and e share a date and keep the order of the list, and c, which has no date, comes
  // last.
  EXPECT_EQ(order, (std::vector<std::string>{d, b, a, e, c}));
  // A "devices" value that is not an array gives no candidates rather than an error.
  EXPECT_TRUE(join_candidates(J(R"({"devices":{}})"), "ann", own).empty());
}

TEST(ShareRecords, SmallReaders) {
  // The second entry's account is a number, which reads the same as no account. The names are
  // looked up by exact key, so "D1" does not find "d1".
  const PeerNames names{{"d1", J(R"({"account":"bob","name":"Bob"})")}, {"d2", J(R"({"account":7})")}};
  EXPECT_EQ(names_entry_account(names, "d1"), "bob");
  EXPECT_EQ(names_entry_account(names, "d2"), std::nullopt);
  EXPECT_EQ(names_entry_account(names, "D1"), std::nullopt);

  const Json list = J(R"(["a", 1, null, {"b":1}, "b"])");
  // next_string_value moves this iterator forward, past the values that are not strings, which is
  // why the loop below ends. The number, the null and the object are skipped without stopping it.
  auto it = list.as_array().begin();
  std::vector<std::string> strings;
  while (auto s = next_string_value(it, list.as_array().end())) strings.push_back(*s);
  EXPECT_EQ(strings, (std::vector<std::string>{"a", "b"}));

  for (Role r : {Role::viewer, Role::commenter, Role::editor, Role::admin})
    EXPECT_EQ(role_from_json(role_to_json(r)), r);
  // A role may also be written as an object with the role as its one key and null as the value.
  // The refused forms below include the same object with another value or with two keys.
  EXPECT_EQ(role_from_json(J(R"({"editor":null})")), Role::editor);
  for (std::string_view bad : {R"("Editor")", R"({"editor":1})", R"({"editor":null,"admin":null})", "{}", "3", "null",
                               "[]", "true"})
    EXPECT_FALSE(role_from_json(J(bad))) << bad;
  // The error has to name the word it refused. Ownership is not a Role: it is held in the `owner`
  // field of MembersState.
  EXPECT_NE(role_from_json(J(R"("owner")")).error().message().find("owner"), std::string::npos);

  const std::string id(64, 'a');
  // A listed id is brought to lower case and must be 64 hex digits, so 63 digits or a 'g' at the
  // end give nothing.
  EXPECT_EQ(listed_project_id(std::string(32, 'A') + std::string(32, '0')), std::string(32, 'a') + std::string(32, '0'));
  EXPECT_EQ(listed_project_id(std::string(63, 'a')), std::nullopt);
  EXPECT_EQ(listed_project_id(std::string(63, 'a') + "g"), std::nullopt);

  // An entry matches by its service id or its project id, compared whole and with case: "s-" is no
  // match for "s-1", and the upper-case id is not folded as listed_project_id would do. The status
  // plays no part in matching, so callers must check it separately.
  const Json entry = J(R"({"id":"s-1","holvan_project_id":")" + id + R"(","status":"removed"})");
  EXPECT_TRUE(matches_project_id("s-1", entry));
  EXPECT_TRUE(matches_project_id(id, entry));
  EXPECT_FALSE(matches_project_id("s-", entry));
  EXPECT_FALSE(matches_project_id(std::string(64, 'A'), entry));
  EXPECT_FALSE(is_invited_or_active(entry));
  EXPECT_TRUE(is_invited_or_active(J(R"({"status":"invited"})")));
  EXPECT_FALSE(is_invited_or_active(J(R"({"status":"Active"})")));
}

TEST(ShareRecords, TheLinkFileForm) {
  testkit::TempDir dir;
  // The bytes are compared exactly, including the two-space indent and the missing newline at the
  // end. The synced accounts are written sorted and once each, whatever order they were given in.
  struct Case {
    Link link;
    std::string bytes;
  } written[] = {
      {Link{"s-1", {}}, "{\n  \"id\": \"s-1\",\n  \"synced\": []\n}"},
      {Link{"s-1", {"cat", "bob", "bob"}}, "{\n  \"id\": \"s-1\",\n  \"synced\": [\n    \"bob\",\n    \"cat\"\n  ]\n}"},
  };
  for (const auto& c : written) {
    ASSERT_TRUE(write_project_link(dir.path(), c.link));
    EXPECT_EQ(*read_file(dir.path() / "vnt.json"), c.bytes);
    EXPECT_EQ(read_project_link(dir.path()), c.link);
  }
  // Unknown keys are ignored and a missing "synced" means an empty one, but the id must be a
  // string. Text after the object, a repeated key or a synced entry that is not a string makes the
  // whole file unreadable, with no partial link returned.
  struct Read {
    std::string bytes;
    std::optional<Link> link;
  } read[] = {
      {R"({"id":"x"})", Link{"x", {}}},
      {R"({"other":1,"id":"x","synced":["b","a"]})", Link{"x", {"a", "b"}}},
      {R"({"synced":[]})", std::nullopt},
      {R"({"id":7})", std::nullopt},
      {R"({"id":"x"} x)", std::nullopt},
      {R"({"id":"x","id":"y"})", std::nullopt},
      {R"({"id":"x","synced":[1]})", std::nullopt},
  };
  for (const auto& c : read) {
    ASSERT_TRUE(write_file_atomic(dir.path() / "vnt.json", c.bytes));
    EXPECT_EQ(read_project_link(dir.path()), c.link) << c.bytes;
  }
  // A missing file reads as no link, the same answer as a malformed one.
  fs::remove(dir.path() / "vnt.json");
  EXPECT_EQ(read_project_link(dir.path()), std::nullopt);
}

TEST(ShareRecords, ListingRowsAndLookupsByServiceId) {
  NodeHome home;
  auto hub = home.load();
  auto made = create_project_folder(hub, "P", Binding{}, {}, "approve");
  ASSERT_TRUE(made) << made.error().long_form();
  auto other = create_project_folder(hub, "Q", Binding{}, {}, "approve");
  ASSERT_TRUE(other);
  const std::string id = (*made)->id().hex();
  ASSERT_TRUE(write_project_link((*made)->folder, Link{"svc-1", {}}));
  // Q's link is made to collide on purpose: its service id is the first eight characters of P's
  // own id. The lookup by those characters below must then give P, not Q.
  ASSERT_TRUE(write_project_link((*other)->folder, Link{id.substr(0, 8), {}}));

  EXPECT_EQ(find_project_by_service_id(*hub, "svc-1"), *made);
  // Service ids are compared with case, and an id nobody has gives a null pointer.
  EXPECT_EQ(find_project_by_service_id(*hub, "SVC-1"), nullptr);
  EXPECT_EQ(find_project_by_service_id(*hub, id.substr(0, 8)), *made) << "its own id comes first";
  EXPECT_EQ(find_project_by_service_id(*hub, "svc-2"), nullptr);

  // "here" needs the full project id: the eight-character prefix that find_project_by_service_id
  // accepts is not enough for a row. Missing fields become null, except the project id, which
  // becomes the empty string, and an id of 3 is passed through as a number.
  struct Row {
    std::string entry;
    std::string row;
  } rows[] = {
      {R"({"id":"svc-1","holvan_project_id":")" + id + R"(","name":"P","role":"owner","status":"active"})",
       R"({"here":true,"name":"P","project":")" + id + R"(","role":"owner","shared":"svc-1","status":"active"})"},
      {R"({"holvan_project_id":")" + id.substr(0, 8) + R"("})",
       R"({"here":false,"name":null,"project":")" + id.substr(0, 8) + R"(","role":null,"shared":null,"status":null})"},
      {R"({"id":3})", R"({"here":false,"name":null,"project":"","role":null,"shared":3,"status":null})"},
  };
  for (const auto& r : rows) EXPECT_EQ(write_json(shared_project_row(*hub, J(r.entry))), r.row);
  std::string upper = id;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values,
  // which a plain char may hold.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The upper-case id must not count as here, so the text is searched for and expected to be
  // absent.
  EXPECT_EQ(write_json(shared_project_row(*hub, J(R"({"holvan_project_id":")" + upper + R"("})"))).find("\"here\":true"),
            std::string::npos);
}

// Whether the service's list of projects still has this account on one:
// only invited or active counts; a list without the project says no; a
// reply without either list tells nothing.
TEST(ShareRecords, WhetherTheListStillHasThisAccountOnTheProject) {
  struct Case {
    std::string reply;
    // None means the reply could not tell, which a caller must keep apart from false, the answer
    // that the account is no longer on the project.
    std::optional<bool> listed;
  };
  // The project is looked for under "id" in both lists, so a row with "p-1" only as its
  // holvan_project_id does not count. One list is enough for a no, as `{"shared":[]}` shows, while
  // lists of the wrong type count as missing and give none. A row without a status is a no.
  const std::vector<Case> cases = {
      {R"({"mine":[],"shared":[{"id":"p-1","status":"active"}]})", true},
      {R"({"mine":[],"shared":[{"id":"p-1","status":"invited"}]})", true},
      {R"({"mine":[{"id":"p-1","status":"active"}],"shared":[]})", true},
      {R"({"mine":[],"shared":[{"id":"p-1","status":"removed"}]})", false},
      {R"({"mine":[],"shared":[{"id":"p-1","status":"left"}]})", false},
      {R"({"mine":[],"shared":[{"id":"p-1"}]})", false},
      {R"({"mine":[],"shared":[{"id":"p-2","status":"active"}]})", false},
      {R"({"shared":[]})", false},
      {R"({"mine":[],"shared":[{"holvan_project_id":"p-1","status":"active"}]})", false},
      {R"({})", std::nullopt},
      {R"({"mine":{},"shared":"p-1"})", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(listed_on_project(J(c.reply), "p-1"), c.listed) << c.reply;
}

}  // namespace
