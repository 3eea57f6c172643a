// Sharing between two real daemons: Ann shares an approval project through
// the stand-in service and invites Bob by email; Bob finds it, joins it, and
// is admitted by Ann's daemon once it has asked the service who is on the
// project. Both edit; then Ann removes Bob, whose connections and later ref
// updates her daemon refuses, and Bob leaves. Each `holvand run` has a home
// and an API port of its own and is driven by `holvand call`; the relay
// gives address lookup.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "atomic_file.hpp"
#include "daemon_test.hpp"
#include "node/media_records.hpp"

using namespace holvan;
using e2e::Teammate;
using testchild::Child;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// QUIC, sign-in polls (5 s), a join's passes 3 s apart and watcher retries
// all fit in this, on a loaded machine too.
constexpr auto kLimit = 90s;
constexpr std::string_view kMembersPath = "/api/holvan/projects/members";
constexpr std::string_view kLeavePath = "/api/holvan/projects/leave";

using IdSet = std::set<std::string>;

class ShareEndToEnd : public e2e::DaemonTest {
 protected:
  ShareEndToEnd() : DaemonTest(kLimit) {}
  void SetUp() override {
    DaemonTest::SetUp();
    // Short service requests: a reply the stand-in holds back fails fast.
    extra_env_ = {"HOLVAN_VNT_REQUEST_MS=10000"};
    for (Teammate* t : {&ann_, &bob_}) place(*t);
  }
  void TearDown() override {
    if (HasFailure())
      for (Teammate* t : {&ann_, &bob_})
        if (t->daemon) std::cerr << "---- " << t->name << "'s log\n" << t->daemon->err() << "\n";
    if (watch_) watch_->interrupt();
    DaemonTest::TearDown();
    if (watch_) watch_->wait_exit(5s);
  }

  uint64_t count_requests(std::string_view path, const std::string& device) {
    Json answer = control("/_control/count", Json(JsonObject{{"device", Json(device)}, {"path", Json(path)}}));
    const Json* count = answer.get("count");
    EXPECT_TRUE(count && count->is_u64()) << write_json(answer);
    return count && count->is_u64() ? count->as_u64() : 0;
  }
  // Bob's status on the service's record of the project.
  std::string service_status(const std::string& project, const std::string& user) {
    Json answer = control("/_control/projects", Json(JsonObject{}));
    const Json* projects = answer.get("projects");
    if (!projects || !projects->is_array()) return "";
    for (const Json& p : projects->as_array()) {
      const Json* id = p.get("holvan_project_id");
      if (!id || !id->is_string() || id->as_string() != project) continue;
      for (const Json& m : p.get("members")->as_array())
        if (m.get("user_id")->as_string() == user) return m.get("status")->as_string();
    }
    return "";
  }

  std::string log(const Teammate& t) const { return t.daemon->err(); }
  size_t logged_times(const Teammate& t, std::string_view text) const { return testchild::count_of(log(t), text); }
  bool logged(const Teammate& t, std::string_view text, size_t times = 1) const {
    return t.daemon->wait_err(text, kLimit, times);
  }

  static std::string link_bytes(const std::string& id, std::set<std::string> synced) {
    const Bytes bytes = write_link_file(Link{id, std::move(synced)});
    return std::string(bytes.begin(), bytes.end());
  }
  static fs::path folder(const Teammate& t, const std::string& project) {
    return t.home / "projects" / project.substr(0, 8);
  }
  // The ids a project's refs.json or members.json lists (none when missing).
  static IdSet ids(const Teammate& t, const std::string& project, const char* file) {
    IdSet out;
    auto text = read_file(folder(t, project) / file);
    if (!text) return out;
    auto parsed = parse_json(*text);
    if (!parsed || !parsed->is_array()) return out;
    for (const Json& id : parsed->as_array())
      if (id.is_string()) out.insert(id.as_string());
    return out;
  }
  static IdSet refs(const Teammate& t, const std::string& project) { return ids(t, project, "refs.json"); }
  static IdSet members(const Teammate& t, const std::string& project) { return ids(t, project, "members.json"); }
  static IdSet added(const IdSet& before, const IdSet& after) {
    IdSet out;
    for (const auto& id : after)
      if (!before.contains(id)) out.insert(id);
    return out;
  }
  static bool holds_all(const IdSet& set, const IdSet& wanted) {
    for (const auto& id : wanted)
      if (!set.contains(id)) return false;
    return true;
  }

  void set_size(Teammate& t, const std::string& project, int size) {
    result(t, Json(JsonObject{{"field", Json("size")}, {"key", Json("title")}, {"op", Json("set")},
                              {"project", Json(project)}, {"value", Json(size)}}));
  }
  // B's edit: a new ref update of B's own, the ids B's refs.json gained.
  IdSet edit(Teammate& t, const std::string& project, int size) {
    const IdSet before = refs(t, project);
    set_size(t, project, size);
    IdSet gained;
    EXPECT_TRUE(testchild::wait_until(
        [&] {
          gained = added(before, refs(t, project));
          return !gained.empty();
        },
        kLimit))
        << log(t);
    return gained;
  }

  std::unique_ptr<Child> watch_;
  Teammate ann_{"ann", "Ann"};
  Teammate bob_{"bob", "Bob"};
};

TEST_F(ShareEndToEnd, ShareInviteJoinEditRemoveLeave) {
  // Bob's account has an email of its own, which Ann types with spaces and capitals.
  ASSERT_EQ(write_json(control("/_control/account",
                               Json(JsonObject{{"email", Json("bob.builder@example.test")},
                                               {"name", Json("Bob")},
                                               {"user_id", Json("bob")}}))),
            R"({"ok":true})");
  sign_in(ann_);
  sign_in(bob_);
  ASSERT_NE(ann_.device, bob_.device);

  // 1. Ann makes an approval project with an item, moves main once, and shares it.
  watch_ = holvand(ann_, {"watch"});
  ASSERT_TRUE(watch_->wait_out("subscribed", kLimit)) << watch_->err();
  Json made = result(ann_, Json(JsonObject{{"mode", Json("approve")}, {"name", Json("Poster")},
                                           {"op", Json("create-project")}}));
  ASSERT_EQ(made.get("mode")->as_string(), "approve");
  const std::string project = made.get("project")->as_string();
  ASSERT_TRUE(write_file_atomic(
      folder(ann_, project) / "app.json",
      R"({"title":{"kind":"lab.photo","lane":"develop","schema":1,"state":{"size":12},"assets":[]}})"));
  set_size(ann_, project, 13);
  ASSERT_TRUE(testchild::wait_until([&] { return !refs(ann_, project).empty(); }, kLimit)) << log(ann_);

  Json shared = result(ann_, Json(JsonObject{{"op", Json("share")}, {"project", Json(project)}}));
  const std::string service_id = shared.get("shared")->as_string();
  ASSERT_EQ(service_id.rfind("p-", 0), 0u) << service_id;
  EXPECT_EQ(read_file(folder(ann_, project) / "vnt.json").value_or(""),
            link_bytes(service_id, {}));
  ASSERT_TRUE(watch_->wait_out(R"({"event":"people","project":")" + project + "\"}", kLimit)) << watch_->out();
  // Sharing again answers from the link, without a request.
  const uint64_t shares = count_requests("/api/holvan/projects", ann_.device);
  EXPECT_EQ(result(ann_, Json(JsonObject{{"op", Json("share")}, {"project", Json(project)}})).get("shared")->as_string(),
            service_id);
  EXPECT_EQ(count_requests("/api/holvan/projects", ann_.device), shares);

  // 2. Ann invites Bob's email.
  Json invited = result(ann_, Json(JsonObject{{"email", Json("  Bob.Builder@Example.test ")},
                                              {"op", Json("invite")},
                                              {"project", Json(project)},
                                              {"role", Json("editor")}}));
  EXPECT_EQ(write_json(invited), R"({"message":"Invite sent."})");
  EXPECT_EQ(service_status(project, "bob"), "invited");

  // 3. Bob finds it among the projects shared with him, and joins it by its service id.
  Json listed = result(bob_, Json(JsonObject{{"op", Json("shared-projects")}}));
  EXPECT_EQ(write_json(listed), R"({"mine":[],"shared":[{"here":false,"name":"Poster","project":")" + project +
                                    R"(","role":"editor","shared":")" + service_id + R"(","status":"invited"}]})");
  const IdSet ann_refs_before_join = refs(ann_, project);
  ASSERT_EQ(count_requests(kMembersPath, ann_.device), 0u);
  Json joined = result(bob_, Json(JsonObject{{"op", Json("join-shared")}, {"shared", Json(service_id)}}));
  EXPECT_EQ(write_json(joined), R"({"name":"Poster","project":")" + project + "\"}");

  // 4. Ann's daemon asked the service once, signed Bob in, re-signed main and admitted him.
  EXPECT_EQ(count_requests(kMembersPath, ann_.device), 1u);
  ASSERT_TRUE(logged(ann_, project.substr(0, 8) + ": members log brought to Vantiro's list (1 change(s))"));
  EXPECT_EQ(members(ann_, project).size(), 1u);
  // refs.json follows the stored updates within about a second.
  IdSet ann_added;
  EXPECT_TRUE(testchild::wait_until(
      [&] {
        ann_added = added(ann_refs_before_join, refs(ann_, project));
        return !ann_added.empty();
      },
      kLimit))
      << "main was not signed again";
  EXPECT_EQ(ann_added.size(), 1u);
  EXPECT_EQ(read_file(folder(ann_, project) / "vnt.json").value_or(""),
            link_bytes(service_id, {"bob"}));
  EXPECT_EQ(service_status(project, "bob"), "active");

  // 5. Bob has the joined event, then the members log and the refs.
  ASSERT_TRUE(logged(bob_, R"("event":"joined")")) << log(bob_);
  EXPECT_EQ(read_file(folder(bob_, project) / "vnt.json").value_or(""),
            link_bytes(service_id, {}));
  ASSERT_TRUE(testchild::wait_until(
      [&] { return members(bob_, project) == members(ann_, project) && refs(bob_, project) == refs(ann_, project); },
      kLimit));
  EXPECT_EQ(count_requests(kMembersPath, ann_.device), 1u);

  // 6. Both edit; each ref update reaches the other. Bob's app follows
  // Ann's main before he edits it.
  ASSERT_TRUE(logged(bob_, R"("name":"Ann","online":true)")) << log(bob_);
  ASSERT_TRUE(logged(ann_, R"("name":"Bob","online":true)")) << log(ann_);
  const IdSet from_ann = edit(ann_, project, 20);
  ASSERT_TRUE(testchild::wait_until([&] { return holds_all(refs(bob_, project), from_ann); }, kLimit));
  ASSERT_TRUE(testchild::wait_until(
      [&] { return read_file(folder(bob_, project) / "app.json").value_or("").find("\"size\": 20") != std::string::npos; },
      kLimit))
      << log(bob_);
  const IdSet from_bob = edit(bob_, project, 21);
  ASSERT_TRUE(testchild::wait_until([&] { return holds_all(refs(ann_, project), from_bob); }, kLimit));

  // 7. Ann removes Bob: the service marks him removed and her daemon signs his removal.
  const IdSet members_before = members(ann_, project);
  EXPECT_EQ(write_json(result(ann_, Json(JsonObject{{"op", Json("remove-person")},
                                                    {"project", Json(project)},
                                                    {"user", Json("bob")}}))),
            R"({"removed":true})");
  EXPECT_EQ(service_status(project, "bob"), "removed");
  EXPECT_EQ(added(members_before, members(ann_, project)).size(), 1u);
  EXPECT_EQ(read_file(folder(ann_, project) / "vnt.json").value_or(""),
            link_bytes(service_id, {}));
  // The session that served Bob ends; his next connection is refused.
  ASSERT_TRUE(logged(ann_, "connection ended: Bob is not a member of this project"));
  ASSERT_TRUE(logged(bob_, "refused: Bob is not a member of this project")) << log(bob_);

  // Bob's daemon takes Ann's refusal only as a reason to ask the service,
  // which no longer lists him: it says so once, keeps what he made, refuses
  // his edits, and tries Ann again without a line each time.
  ASSERT_TRUE(logged(bob_, project.substr(0, 8) + ": you are no longer on this project")) << log(bob_);
  ASSERT_TRUE(logged(bob_, R"({"event":"no-longer-member","message":"you are no longer on this project","project":")" +
                               project + "\"}"))
      << log(bob_);
  const Json bob_status = result(bob_, Json(JsonObject{{"op", Json("status")}, {"project", Json(project)}}));
  ASSERT_TRUE(bob_status.get("no_longer_member")) << write_json(bob_status);
  EXPECT_TRUE(bob_status.get("no_longer_member")->as_bool());
  const IdSet bob_refs = refs(bob_, project);
  EXPECT_EQ(refusal(bob_, Json(JsonObject{{"field", Json("size")}, {"key", Json("title")}, {"op", Json("set")},
                                          {"project", Json(project)}, {"value", Json(22)}})),
            "you are no longer on this project");
  EXPECT_EQ(refs(bob_, project), bob_refs);
  EXPECT_NE(read_file(folder(bob_, project) / "app.json").value_or("").find("\"size\": 21"), std::string::npos);
  // Two more of his tries refused at Ann's; his log has the refusal once.
  const std::string refused_bob = "refused Bob: Bob is not a member of this project";
  ASSERT_TRUE(logged(ann_, refused_bob, logged_times(ann_, refused_bob) + 2)) << log(ann_);
  EXPECT_EQ(logged_times(bob_, "refused: Bob is not a member of this project"), 1u) << log(bob_);
  EXPECT_EQ(logged_times(bob_, ": you are no longer on this project"), 1u) << log(bob_);
  // "join" of it names the way back.
  const Json join_op(JsonObject{{"from", Json(ann_.device)}, {"op", Json("join")}, {"project", Json(project)}});
  EXPECT_EQ(refusal(bob_, join_op),
            "You are no longer on this project: ask its owner to invite you again, then join it with join-shared.");

  // 7b. Restarted, Bob's daemon knows it at once, with no refusal first: the folder keeps it.
  const fs::path kept = folder(bob_, project) / "no-longer-member";
  ASSERT_TRUE(fs::exists(kept));
  const std::string said_at = read_file(kept).value_or("");
  EXPECT_FALSE(said_at.empty());
  EXPECT_EQ(said_at.find_first_not_of("0123456789"), std::string::npos) << said_at;
  bob_.daemon->interrupt();
  ASSERT_EQ(bob_.daemon->wait_exit(20s), 0) << log(bob_);
  start(bob_);
  ASSERT_TRUE(logged(bob_, " online as ")) << log(bob_);
  EXPECT_NE(log(bob_).find(project.substr(0, 8) +
                           ": you are no longer on this project (Vantiro said so before this start)"),
            std::string::npos)
      << log(bob_);
  const Json set_22(JsonObject{{"field", Json("size")}, {"key", Json("title")}, {"op", Json("set")},
                               {"project", Json(project)}, {"value", Json(22)}});
  EXPECT_EQ(refusal(bob_, set_22), "you are no longer on this project");
  const Json restarted_status = result(bob_, Json(JsonObject{{"op", Json("status")}, {"project", Json(project)}}));
  EXPECT_TRUE(restarted_status.get("no_longer_member")) << write_json(restarted_status);

  // 7c. Invited again, Bob joins it with join-shared: it is his again, and his edits are taken.
  EXPECT_EQ(write_json(result(ann_, Json(JsonObject{{"email", Json("bob.builder@example.test")},
                                                    {"op", Json("invite")},
                                                    {"project", Json(project)},
                                                    {"role", Json("editor")}}))),
            R"({"message":"Invite sent."})");
  result(bob_, Json(JsonObject{{"op", Json("join-shared")}, {"shared", Json(service_id)}}));
  EXPECT_FALSE(fs::exists(kept));
  ASSERT_TRUE(logged(bob_, project.substr(0, 8) + ": Vantiro lists this account on the project again")) << log(bob_);
  const Json again_status = result(bob_, Json(JsonObject{{"op", Json("status")}, {"project", Json(project)}}));
  EXPECT_FALSE(again_status.get("no_longer_member")) << write_json(again_status);
  result(bob_, set_22);

  // 8. Bob leaves, though the service answers 404; Ann cannot leave what she owns.
  Json scripted = control("/_control/next", Json(JsonObject{{"body", Json(JsonObject{{"error", Json("Not found.")}})},
                                                            {"path", Json(kLeavePath)},
                                                            {"status", Json(404)}}));
  ASSERT_EQ(write_json(scripted), R"({"ok":true})");
  EXPECT_EQ(write_json(result(bob_, Json(JsonObject{{"op", Json("leave")}, {"project", Json(service_id)}}))),
            R"({"left":true})");
  EXPECT_EQ(count_requests(kLeavePath, bob_.device), 1u);
  ASSERT_TRUE(logged(bob_, R"({"event":"left","project":")" + project + "\"}")) << log(bob_);
  EXPECT_EQ(logged_times(bob_, project.substr(0, 8) + ": you left this project, so you are no longer on it; "
                                                    "what was made here is kept in " +
                                   folder(bob_, project).string() +
                                   "; to come back, ask its owner to invite you again, then join-shared"),
            1u)
      << log(bob_);
  EXPECT_EQ(refusal(ann_, Json(JsonObject{{"op", Json("leave")}, {"project", Json(project)}})),
            "You own this project, so you cannot leave it.");
  EXPECT_EQ(count_requests(kLeavePath, ann_.device), 0u);
  // Ann's daemon goes on watching Bob's device, which is still in her
  // peers.json, and his daemon refuses each try: it no longer holds the project.
  ASSERT_TRUE(logged(bob_, "connection ended: refused Ann: no such project on this device")) << log(bob_);
  ASSERT_TRUE(logged(ann_, bob_.device.substr(0, 8) + " on " + project.substr(0, 8) +
                               ": refused: no such project on this device; retrying in "))
      << log(ann_);

  // 9. A member removed and then gone keeps the mark in the folder he left;
  // invited again, "join-shared" brings the project back without it.
  ASSERT_TRUE(write_file_atomic(kept, "1"));
  EXPECT_EQ(write_json(result(ann_, Json(JsonObject{{"email", Json("bob.builder@example.test")},
                                                    {"op", Json("invite")},
                                                    {"project", Json(project)},
                                                    {"role", Json("editor")}}))),
            R"({"message":"Invite sent."})");
  result(bob_, Json(JsonObject{{"op", Json("join-shared")}, {"shared", Json(service_id)}}));
  EXPECT_FALSE(fs::exists(kept));
  const Json back_status = result(bob_, Json(JsonObject{{"op", Json("status")}, {"project", Json(project)}}));
  EXPECT_FALSE(back_status.get("no_longer_member")) << write_json(back_status);
}

}  // namespace

namespace {

// Whether `teammates` of a "status" answer says `device` is online.
bool shown_online(const Json& status, const std::string& device) {
  for (const Json& t : status.get("teammates")->as_array())
    if (t.get("device")->as_string() == device) return t.get("online")->as_bool();
  return false;
}

}  // namespace

// A member who leaves while online: the owner's daemon shows the device
// offline at once, in "status" and "people", without waiting for the
// members check or a restart; the leaver's daemon says so.
TEST_F(ShareEndToEnd, ALeaverIsShownOfflineAtOnce) {
  ASSERT_EQ(write_json(control("/_control/account", Json(JsonObject{{"email", Json("bob@example.test")},
                                                                    {"name", Json("Bob")},
                                                                    {"user_id", Json("bob")}}))),
            R"({"ok":true})");
  sign_in(ann_);
  sign_in(bob_);
  const std::string project = result(ann_, Json(JsonObject{{"mode", Json("approve")}, {"name", Json("Poster")},
                                                           {"op", Json("create-project")}}))
                                  .get("project")
                                  ->as_string();
  const std::string service_id =
      result(ann_, Json(JsonObject{{"op", Json("share")}, {"project", Json(project)}})).get("shared")->as_string();
  result(ann_, Json(JsonObject{{"email", Json("bob@example.test")}, {"op", Json("invite")},
                               {"project", Json(project)}, {"role", Json("editor")}}));
  result(bob_, Json(JsonObject{{"op", Json("join-shared")}, {"shared", Json(service_id)}}));
  const Json status_op(JsonObject{{"op", Json("status")}, {"project", Json(project)}});
  ASSERT_TRUE(testchild::wait_until([&] { return shown_online(result(ann_, status_op), bob_.device); }, kLimit))
      << log(ann_);

  ASSERT_EQ(write_json(result(bob_, Json(JsonObject{{"op", Json("leave")}, {"project", Json(service_id)}}))),
            R"({"left":true})");
  // Well within the members check's 300 s.
  ASSERT_TRUE(testchild::wait_until([&] { return !shown_online(result(ann_, status_op), bob_.device); }, 20s))
      << log(ann_);
  ASSERT_TRUE(logged(ann_, R"({"device":")" + bob_.device + R"(","event":"teammate","online":false)")) << log(ann_);
  ASSERT_TRUE(logged(bob_, "connection ended: this device left the project")) << log(bob_);
  // The project is gone from the leaver's daemon: the log and the "left" event said so.
  EXPECT_EQ(refusal(bob_, status_op), "no such project on this device");
  const Json people = result(ann_, Json(JsonObject{{"op", Json("people")}, {"project", Json(project)}}));
  for (const Json& person : people.get("people")->as_array()) {
    if (person.get("user")->as_string() == "bob") {
      EXPECT_FALSE(person.get("online")->as_bool()) << write_json(people);
    }
  }
}
