// Sharing against the stand-in service in process: daemons' Hubs on one
// memory network, each with a manual task clock, the service answering
// through an in-process transport, so its request log counts every question.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <condition_variable>
#include <mutex>

#include "api/op_table.hpp"
#include "approve/member_changes.hpp"
#include "apps/create_project.hpp"
#include "node/own_ref.hpp"
#include "node/sync_sets.hpp"
#include "apps/app_tasks.hpp"
#include "async_test_util.hpp"
#include "node/folder_files.hpp"
#include "node/project_folder.hpp"
#include "log_lines.hpp"
#include "media/media_request.hpp"
#include "node_fixture.hpp"
#include "review_counts.hpp"
#include "peer/memory_endpoint.hpp"
#include "share/members_line.hpp"
#include "share/members_sync.hpp"
#include "share/newcomer.hpp"
#include "share/service_link.hpp"
#include "share/service_records.hpp"
#include "share/share_env.hpp"
#include "share/sharing.hpp"
#include "sync/frames.hpp"
#include "sync/join.hpp"
#include "sync/server.hpp"
#include "vnt_test_support.hpp"

using namespace holvan;
using namespace holvan::nodetest;
using holvan::testing::eventually;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kMembersPath = "/api/holvan/projects/members";

SecretKey secret_of(const SigningKey& key) { return SecretKey::from_seed(key.secret()); }

Json J(std::string_view text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : Json();
}

// Holds every request to one path until the test lets it through.
class GatedTransport final : public HttpTransport {
 public:
  GatedTransport(std::shared_ptr<HttpTransport> inner, std::string path) : inner_(std::move(inner)), path_(std::move(path)) {}
  std::expected<HttpResponse, HttpFailure> send(const HttpRequest& request, std::stop_token stop) override {
    if (request.url.find(path_) != std::string::npos) {
      std::unique_lock lock(mu_);
      ++waiting;
      cv_.wait(lock, [&] { return open_; });
      --waiting;
    }
    return inner_->send(request, stop);
  }
  void close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  std::atomic<int> waiting{0};

 private:
  std::shared_ptr<HttpTransport> inner_;
  std::string path_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
};

// One daemon: its home, Hub, endpoint and serving side, a manual clock for
// its sharing and sync waits, and the service through the in-process transport.
struct Party {
  NodeHome home;
  std::shared_ptr<Hub> hub;
  ManualTaskClock clock{1'000'000};
  std::shared_ptr<PeerEndpoint> ep;
  std::shared_ptr<Router> router;
  PeerAdmission admission;
  std::atomic<int> sessions{0};
  std::shared_ptr<ReviewHookCounts> reviews = std::make_shared<ReviewHookCounts>();

  Party(uint8_t device, testkit::ClaimSpec spec, Runtime& rt, MemoryNetwork& net, fake_vnt::FakeVnt& vnt,
        std::shared_ptr<HttpTransport> http, const std::string& email)
      : home(device, spec) {
    EXPECT_TRUE(write_file_atomic(home.home() / "server.json", R"({"url":"http://127.0.0.1:9"})"));
    hub = home.load();
    ep = net.bind(secret_of(home.key), {std::string(kSyncAlpn)});
    hub->endpoint.set(ep);
    AppTaskParts parts;
    parts.clock = &clock;
    install_app_tasks(*hub, rt.executor(), rt.blocking_pool(), std::move(parts));
    ShareEnv env;
    env.clock = &clock;
    env.blocking = &rt.blocking_pool();
    env.review = counted_review_hooks(reviews);
    env.http = std::move(http);
    install_share_env(*hub, std::move(env));
    vnt.add_account(spec.account, spec.name, email);
    vnt.link_device(id(), spec.account, spec.name);

    SyncServerEnv server;
    server.clock = &clock;
    server.admission = &admission;
    server.admit_newcomer = admit_newcomer;
    server.serve_media = answer_media_request;
    std::shared_ptr<Hub> h = hub;
    std::atomic<int>* count = &sessions;
    router = Router::create(ep);
    router->accept(std::string(kSyncAlpn), make_handler([h, server, count](std::shared_ptr<PeerConnection> conn) {
                     return counted(h, std::move(conn), server, *count);
                   }));
    router->spawn();
  }
  static Task<> counted(std::shared_ptr<Hub> hub, std::shared_ptr<PeerConnection> conn, SyncServerEnv env,
                        std::atomic<int>& sessions) {
    ++sessions;
    co_await accept_peer(std::move(hub), std::move(conn), env);
    --sessions;
  }
  std::string id() const { return home.key.public_key().hex(); }
  std::string account() const { return home.cert.body.account; }
};

struct ShareFixture : ::testing::Test {
  Runtime rt{2, 2};
  MemoryNetwork net{rt.executor()};
  // The service's clock, so that "last_seen" can order computers.
  ManualClock vnt_clock{SystemClock::instance().now_ms()};
  fake_vnt::FakeVnt vnt{fake_vnt::FakeVntOptions{.clock = &vnt_clock}};
  std::shared_ptr<GatedTransport> http = std::make_shared<GatedTransport>(
      std::make_shared<vnt_test::InProcessTransport>(vnt), std::string(kMembersPath));
  Lines log;
  std::vector<std::unique_ptr<Party>> parties;

  ~ShareFixture() override {
    for (auto& p : parties) p->router->shutdown();
    for (auto& p : parties) EXPECT_TRUE(eventually([&] { return p->sessions == 0; }));
  }

  Party& party(uint8_t device, std::string account, std::string name) {
    parties.push_back(std::make_unique<Party>(device, testkit::ClaimSpec{.account = account, .name = name}, rt, net,
                                              vnt, http, account + "@example.com"));
    return *parties.back();
  }

  std::shared_ptr<Project> project(Party& p, std::string_view mode = "approve",
                                   std::map<std::string, Member> members = {}) {
    auto made = create_project_folder(p.hub, "P", Binding{}, std::move(members), mode);
    EXPECT_TRUE(made) << made.error().long_form();
    return made ? *made : nullptr;
  }

  Result<Json> call(Party& p, std::string_view request) {
    return rt.block_on(dispatch_signed_in(signed_in_ops(), p.hub, J(request), rt.blocking_pool()));
  }

  // Runs a task to its end, moving the party's clock on by `step` each time
  // `ready` says the task now only sleeps.
  template <typename T>
  T drive(Party& p, Task<T> task, uint64_t step, const std::function<bool()>& ready) {
    auto pending = asio::co_spawn(rt.executor(), std::move(task), asio::use_future);
    for (int i = 0; i < 20000 && pending.wait_for(1ms) != std::future_status::ready; ++i)
      if (p.clock.sleepers() > 0 && ready()) p.clock.advance(step);
    if (pending.wait_for(20s) != std::future_status::ready) {
      std::fprintf(stderr, "the task did not end; the log:\n%s\n", log.dump().c_str());
      std::_Exit(1);
    }
    return pending.get();
  }

  size_t members_questions(const Party& asker) { return vnt.count_requests(std::string(kMembersPath), asker.id()); }
  std::string share(Party& p, const Project& project) {
    auto answer = call(p, R"({"op":"share","project":")" + project.id().hex() + R"("})");
    EXPECT_TRUE(answer) << answer.error().long_form();
    return answer ? answer->get("shared")->as_string() : std::string();
  }
};

TEST_F(ShareFixture, SharingAnswersEveryReplyOfTheService) {
  Party& ann = party(1, "ann", "Ann");
  auto p = project(ann);
  const std::string req = R"({"op":"share","project":")" + p->id().hex() + R"("})";
  const std::string projects = "/api/holvan/projects";

  // A refusal of the service is logged with its body and answered with its sentence.
  vnt.push_reply(projects, 500, J(R"({"error":"boom"})"));
  auto refused = call(ann, req);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), service_error_message(ServiceReply{500, J(R"({"error":"boom"})")}));
  EXPECT_EQ(log.count(R"([holvand] share: 500 {"error":"boom"})"), 1u);
  EXPECT_FALSE(read_project_link(p->folder));

  // 201 without an id stores nothing.
  vnt.push_reply(projects, 201, J(R"({"id":7})"));
  auto no_id = call(ann, req);
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().message(), "Vantiro did not answer with an id");

  // The real service registers it: a link without synced accounts and one "people" event.
  auto shared = call(ann, req);
  ASSERT_TRUE(shared) << shared.error().long_form();
  const std::string service_id = shared->get("shared")->as_string();
  EXPECT_EQ(vnt.project_service_id(p->id().hex()), service_id);
  EXPECT_EQ(read_project_link(p->folder), (Link{service_id, {}}));
  EXPECT_EQ(log.count(R"({"event":"people","project":")" + p->id().hex()), 1u);

  // Shared already: answered from the link, nothing asked.
  const size_t asked = vnt.count_requests(projects);
  EXPECT_EQ(write_json(*call(ann, req)), R"({"shared":")" + service_id + R"("})");
  EXPECT_EQ(vnt.count_requests(projects), asked);

  // The link lost: the service answers 409 and the own entry of "mine" gives the id back.
  ASSERT_TRUE(fs::remove(p->folder / "vnt.json"));
  EXPECT_EQ(write_json(*call(ann, req)), R"({"shared":")" + service_id + R"("})");
  EXPECT_EQ(vnt.count_requests(projects), asked + 2);

  // A 409 whose list does not hold this project as one of "mine".
  ASSERT_TRUE(fs::remove(p->folder / "vnt.json"));
  vnt.push_reply(projects, 409, J(R"({"error":"taken"})"));
  vnt.push_reply(projects, 200, J(R"({"mine":[{"holvan_project_id":"other","id":"x"}],"shared":[]})"));
  auto taken = call(ann, req);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "That project is already shared by someone else.");

  // A live project cannot take people.
  auto live = project(ann, "live");
  auto live_answer = call(ann, R"({"op":"share","project":")" + live->id().hex() + R"("})");
  ASSERT_FALSE(live_answer);
  EXPECT_EQ(live_answer.error().message(), "This project cannot take new people. Start a new project to share it.");
}

// A new project's name is checked where it is made and where it is shared:
// empty, blank, with a control character or over 200 characters is refused
// with its sentence and nothing is made or asked; a project that already
// holds such a name (made before, or joined from a teammate) still opens.
TEST_F(ShareFixture, NewProjectNamesAreCheckedAtCreateAndShare) {
  Party& ann = party(1, "ann", "Ann");
  const std::string empty = "A project needs a name.";
  const std::string blank = "A project needs a name, not only spaces.";
  const std::string control = "A project name cannot hold control characters such as line breaks or tabs.";
  const std::string too_long = "A project name is at most 200 characters long.";
  std::string e_acute_200;
  for (int i = 0; i < 200; ++i) e_acute_200 += "\xc3\xa9";
  struct Case {
    std::string name;
    std::string refusal;  // empty: taken
  } cases[] = {
      {"", empty},
      {"   ", blank},
      {"\xc2\xa0\xe3\x80\x80", blank},  // no-break and ideographic spaces
      {std::string("a\0b", 3), control},
      {"Poster\n", control},
      {"tab\there", control},
      {"bell\x7f", control},
      {"c1\xc2\x85", control},
      {"line\xe2\x80\xa8sep", control},
      {std::string(3000, 'x'), too_long},
      {std::string(201, 'x'), too_long},
      {e_acute_200, ""},  // characters, not bytes
      {" Poster 2026 ", ""},
      {"Ann's \xf0\x9f\x93\xb7 shoot", ""},
  };
  const size_t asked = vnt.count_requests("/api/holvan/projects");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 40));
    const std::string request = write_json(Json(JsonObject{{"name", Json(c.name)}, {"op", Json("create-project")}}));
    size_t before;
    {
      std::shared_lock lock(ann.hub->projects_lock);
      before = ann.hub->projects.size();
    }
    auto made = call(ann, request);
    size_t after;
    {
      std::shared_lock lock(ann.hub->projects_lock);
      after = ann.hub->projects.size();
    }
    if (c.refusal.empty()) {
      ASSERT_TRUE(made) << made.error().long_form();
      EXPECT_EQ(after, before + 1);
      continue;
    }
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().joined(), c.refusal);
    EXPECT_EQ(after, before) << "nothing was made";

    // Held already: it opens, and is not shared under that name.
    auto held = create_project_folder(ann.hub, c.name, Binding{}, {}, "approve");
    ASSERT_TRUE(held) << held.error().long_form();
    const std::string id = (*held)->id().hex();
    auto status = call(ann, R"({"op":"status","project":")" + id + R"("})");
    ASSERT_TRUE(status) << status.error().long_form();
    EXPECT_EQ(status->get("name")->as_string(), c.name);
    auto shared = call(ann, R"({"op":"share","project":")" + id + R"("})");
    ASSERT_FALSE(shared);
    EXPECT_EQ(shared.error().joined(), "This project cannot be shared under its name: " + c.refusal);
  }
  EXPECT_EQ(vnt.count_requests("/api/holvan/projects"), asked) << "no refused name reached the service";
}

TEST_F(ShareFixture, InviteChecksTheAddressAndRoleBeforeSharing) {
  Party& ann = party(1, "ann", "Ann");
  auto p = project(ann);
  const std::string id = p->id().hex();
  struct Case {
    std::string fields;
    std::string error;
  } refused[] = {
      {R"("email":"bob example.com")", "Type the teammate's email address."},
      {R"("email":"b ob@example.com")", "Type the teammate's email address."},
      {R"("email":")" + std::string(245, 'b') + R"(@example.com")", "Type the teammate's email address."},
      {R"("email":"bob@example.com","role":"Editor")", "Choose editor, viewer, approver or admin."},
      {R"("email":7)", "email missing"},
  };
  for (const auto& c : refused) {
    auto answer = call(ann, R"({"op":"invite","project":")" + id + R"(",)" + c.fields + "}");
    ASSERT_FALSE(answer) << c.fields;
    EXPECT_EQ(answer.error().message(), c.error);
  }
  EXPECT_FALSE(read_project_link(p->folder)) << "nothing shared before the checks pass";

  auto invited = call(ann, R"({"op":"invite","project":")" + id + R"(","email":"  bob@example.com ","role":3})");
  ASSERT_TRUE(invited) << invited.error().long_form();
  EXPECT_EQ(write_json(*invited), R"({"message":"Invite sent."})");
  ASSERT_TRUE(read_project_link(p->folder)) << "shared first";
  bool found = false;
  for (const auto& view : vnt.projects())
    for (const auto& m : view.members)
      if (m.email == "bob@example.com") {
        found = true;
        EXPECT_EQ(m.role, "editor");
        EXPECT_EQ(m.status, "invited");
      }
  EXPECT_TRUE(found);
}

// The newcomer's road: listed, accepted, joined through the second computer
// the service lists, and admitted by the owner's daemon after one question.
TEST_F(ShareFixture, ANewcomerJoinsThroughTheServiceAndTheSecondCandidate) {
  Party& ann = party(1, "ann", "Ann");
  Party& bob = party(2, "bob", "Bob");
  auto p = project(ann);
  const std::string id = p->id().hex();
  const std::string service_id = share(ann, *p);
  ASSERT_TRUE(call(ann, R"({"op":"invite","project":")" + id + R"(","email":"bob@example.com"})"));

  // A computer of ann's that the service saw last but that is not running.
  const std::string ghost = testkit::test_key(9).public_key().hex();
  vnt_clock.advance(2000);
  vnt.link_device(ghost, "ann", "Ann");

  auto listed = call(bob, R"({"op":"shared-projects"})");
  ASSERT_TRUE(listed) << listed.error().long_form();
  EXPECT_EQ(write_json(*listed), R"({"mine":[],"shared":[{"here":false,"name":"P","project":")" + id +
                                     R"(","role":"editor","shared":")" + service_id + R"(","status":"invited"}]})");

  // The service may list the project id in upper case: it is joined, answered and announced in lower case.
  std::string upper = id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  vnt.push_reply("/api/holvan/projects", 200,
                 J(R"({"mine":[],"shared":[{"holvan_project_id":")" + upper + R"(","id":")" + service_id +
                   R"(","name":"P","role":"editor","status":"invited"}]})"));
  auto joined = call(bob, R"({"op":"join-shared","shared":")" + service_id + R"("})");
  ASSERT_TRUE(joined) << joined.error().long_form() << log.dump();
  EXPECT_EQ(write_json(*joined), R"({"name":"P","project":")" + id + R"("})");
  EXPECT_EQ(log.count(R"({"event":"joined","name":"P","project":")" + id + R"("})"), 1u);
  EXPECT_EQ(log.count("[holvand] join " + id.substr(0, 8) + ": " + ghost.substr(0, 8) + ": "), 1u);

  auto bobs = find_project(*bob.hub, id);
  ASSERT_TRUE(bobs);
  EXPECT_EQ(read_project_link((*bobs)->folder), (Link{service_id, {}}));
  EXPECT_EQ(read_peers(**bobs), (std::set<std::string>{ann.id(), ghost})) << "the other candidate is followed too";

  // ann asked the service once, signed bob in and admitted him.
  EXPECT_EQ(members_questions(ann), 1u);
  const MembersState members = current_members(*p);
  ASSERT_TRUE(members.members.contains("bob"));
  EXPECT_EQ(members.members.at("bob").role, Role::editor);
  EXPECT_EQ(read_project_link(p->folder), (Link{service_id, {"bob"}}));
  EXPECT_EQ(log.count("[holvand] " + p->id().short_hex() + ": members log brought to Vantiro's list (1 change(s))"), 1u);
  EXPECT_TRUE(eventually([&] { return read_peers(*p).contains(bob.id()); }));
  EXPECT_EQ(ann.reviews->review_events, 1u);

  // Joining again: already here, the link keeps its synced accounts, no event.
  ASSERT_TRUE(write_project_link((*bobs)->folder, Link{"old", {"cat"}}));
  auto again = call(bob, R"({"op":"join-shared","shared":")" + service_id + R"("})");
  ASSERT_TRUE(again) << again.error().long_form();
  EXPECT_EQ(write_json(*again), R"({"already_here":true,"name":"P","project":")" + id + R"("})");
  EXPECT_EQ(read_project_link((*bobs)->folder), (Link{service_id, {"cat"}}));
  EXPECT_EQ(log.count(R"("event":"joined")"), 1u);

  // bob is no owner: the synchronisation never asks for him, and he cannot share.
  const size_t bob_asked = members_questions(bob);
  rt.block_on(members_sync_pass(bob.hub));
  EXPECT_EQ(members_questions(bob), bob_asked);
  ASSERT_TRUE(fs::remove((*bobs)->folder / "vnt.json"));
  auto not_owner = call(bob, R"({"op":"share","project":")" + id + R"("})");
  ASSERT_FALSE(not_owner);
  EXPECT_EQ(not_owner.error().message(), "Only the project's owner can share it.");
}

TEST_F(ShareFixture, JoinPassesEndAfterAMinuteWithTheirSentence) {
  Party& ann = party(1, "ann", "Ann");
  Party& bob = party(2, "bob", "Bob");
  auto p = project(ann);
  const std::string id = p->id().hex();
  const std::string service_id = share(ann, *p);
  ASSERT_TRUE(vnt.invite_user(service_id, "bob", "editor"));
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string sentence;
  } cases[] = {
      // ann's daemon answers but no longer has the link, so it never asks the service.
      {"refused as a stranger", [&] { ASSERT_TRUE(fs::remove(p->folder / "vnt.json")); },
       "The owner's computer has not let you in yet. Try again in a minute."},
      {"nobody answers", [&] { ann.ep->shutdown(); }, "The project owner's computer is not online. Try again when it is."},
  };
  for (const auto& c : cases) {
    c.arrange();
    const size_t before = log.count("[holvand] join " + id.substr(0, 8) + ": ");
    const uint64_t start = bob.clock.now_ms();
    // One candidate: a pass is over when its line is written.
    size_t passes_seen = before;
    // The join's own pause, not another task's sleep: after the last pass the
    // join returns with no pause, and the clock must not move again.
    const size_t others_asleep = bob.clock.sleepers();
    auto pass_over = [&] {
      if (bob.clock.sleepers() <= others_asleep) return false;
      const size_t now = log.count("[holvand] join " + id.substr(0, 8) + ": ");
      if (now == passes_seen) return false;
      passes_seen = now;
      return true;
    };
    auto joined = drive(bob, join_shared_project(bob.hub, service_id, Binding{}), kJoinPassPauseMs, pass_over);
    ASSERT_FALSE(joined) << c.name;
    EXPECT_EQ(joined.error().message(), c.sentence) << c.name;
    // Passes at 0, 3, ..., 63 s: the one that ends past 60 s is the last.
    EXPECT_EQ(log.count("[holvand] join " + id.substr(0, 8) + ": ") - before, 22u) << c.name;
    EXPECT_EQ(bob.clock.now_ms() - start, 63000u) << c.name;
  }
  EXPECT_FALSE(find_project(*bob.hub, id));
  EXPECT_EQ(members_questions(ann), 0u);
}

// A proxy page, a cut reply or a list without its owner removes no one.
TEST_F(ShareFixture, AMembersReplyThatCannotBeReadChangesNothing) {
  Party& ann = party(1, "ann", "Ann");
  auto p = project(ann);
  const std::string service_id = share(ann, *p);
  ASSERT_TRUE(vnt.invite_user(service_id, "bob", "approver", true));
  ASSERT_TRUE(rt.block_on(fetch_project_members(ann.hub, p)));
  ASSERT_TRUE(current_members(*p).members.contains("bob"));
  const auto members_before = p->sync.member_ids.get();
  const auto refs_before = p->sync.ref_ids.get();
  const Bytes link_before = *read_file(p->folder / "vnt.json");
  EXPECT_EQ(read_project_link(p->folder), (Link{service_id, {"bob"}}));

  const std::string path(kMembersPath);
  struct Case {
    std::string name;
    std::function<void()> fault;
  } cases[] = {
      {"a proxy's page", [&] { vnt.push_not_json(path); }},
      {"no members list", [&] { vnt.push_reply(path, 200, J(R"({"people":[]})")); }},
      {"an empty list", [&] { vnt.push_reply(path, 200, J(R"({"members":[]})")); }},
      {"a list without its owner",
       [&] { vnt.push_reply(path, 200, J(R"({"members":[{"user_id":"cat","role":"editor","status":"active"}]})")); }},
      {"one broken element", [&] { vnt.push_broken_member(J(R"({"user_id":7,"role":"editor","status":"active"})")); }},
  };
  for (const auto& c : cases) {
    c.fault();
    auto fetched = rt.block_on(fetch_project_members(ann.hub, p));
    ASSERT_FALSE(fetched) << c.name;
    EXPECT_EQ(fetched.error().message(), kUnreadableMembers) << c.name;
    EXPECT_EQ(p->sync.member_ids.get(), members_before) << c.name;
    EXPECT_EQ(p->sync.ref_ids.get(), refs_before) << c.name;
    EXPECT_EQ(*read_file(p->folder / "vnt.json"), link_before) << c.name;
  }
  EXPECT_TRUE(current_members(*p).members.contains("bob"));

  // Removed on the service: the next pass signs the removal and forgets him.
  ASSERT_TRUE(vnt.remove_member(service_id, "bob"));
  ASSERT_TRUE(rt.block_on(fetch_project_members(ann.hub, p)));
  EXPECT_FALSE(current_members(*p).members.contains("bob"));
  EXPECT_EQ(read_project_link(p->folder), (Link{service_id, {}}));
}

// A device the members log does not name makes the owner's daemon ask the
// service at most once every 4 s; once listed it is admitted.
TEST_F(ShareFixture, TheServiceIsAskedAtMostOnceEveryFourSeconds) {
  Party& ann = party(1, "ann", "Ann");
  Party& bob = party(2, "bob", "Bob");
  auto p = project(ann);
  const std::string id = p->id().hex();
  const std::string service_id = share(ann, *p);
  auto join = [&] { return rt.block_on(join_project(bob.hub, id, ann.id(), Binding{}, bob.clock)); };
  struct Step {
    uint64_t advance_ms;
    size_t questions;
  } steps[] = {{0, 1}, {3999, 1}, {1, 2}, {0, 2}};
  for (const auto& s : steps) {
    ann.clock.advance(s.advance_ms);
    auto joined = join();
    ASSERT_FALSE(joined);
    EXPECT_NE(joined.error().message().find("Bob is not a member of this project"), std::string::npos)
        << joined.error().long_form();
    EXPECT_EQ(members_questions(ann), s.questions) << "after " << s.advance_ms;
  }

  // The service cannot be asked: said in the log, and still refused.
  ann.clock.advance(4000);
  vnt.push_down(std::string(kMembersPath));
  ASSERT_FALSE(join());
  EXPECT_EQ(log.count("[holvand] could not ask Vantiro who is on " + p->id().short_hex() + ": " +
                      std::string(kUnreachable)),
            1u);

  ASSERT_TRUE(vnt.invite_user(service_id, "bob", "viewer", true));
  ann.clock.advance(4000);
  auto joined = join();
  ASSERT_TRUE(joined) << joined.error().long_form();
  EXPECT_EQ(members_questions(ann), 4u);
  EXPECT_EQ(current_members(*p).members.at("bob").role, Role::viewer);
}

TEST_F(ShareFixture, TheSynchronisationAsksOnlyWhereThisAccountAdministers) {
  Party& ann = party(1, "ann", "Ann");
  auto owned = project(ann);
  const std::string service_id = share(ann, *owned);
  auto live = project(ann, "live");
  ASSERT_TRUE(write_project_link(live->folder, Link{"live-1", {}}));
  auto left = project(ann);
  ASSERT_TRUE(write_project_link(left->folder, Link{"left-1", {}}));
  left->left = true;
  project(ann);  // not shared

  auto task = asio::co_spawn(rt.executor(), members_sync_task(ann.hub), asio::use_future);
  ASSERT_TRUE(eventually([&] { return ann.clock.sleepers() == 1; }));
  EXPECT_EQ(members_questions(ann), 1u);
  for (const auto& r : vnt.request_log())
    if (r.path == kMembersPath) {
      EXPECT_EQ(r.target, std::string(kMembersPath) + "?project_id=" + service_id);
    }

  // The next pass comes 300 s after this one ended; a failure is logged and the task goes on.
  vnt.push_down(std::string(kMembersPath));
  ann.clock.advance(kMembersSyncPauseMs - 1);
  EXPECT_EQ(members_questions(ann), 1u);
  ann.clock.advance(1);
  ASSERT_TRUE(eventually([&] { return log.count(owned->id().short_hex() + ": " + std::string(kUnreachable)) == 1; }));
  ASSERT_TRUE(eventually([&] { return ann.clock.sleepers() == 1; }));
  ann.clock.advance(kMembersSyncPauseMs);  // the unanswered question is in the log too
  ASSERT_TRUE(eventually([&] { return ann.clock.sleepers() == 1 && members_questions(ann) == 3u; }));

  // The run ends: the task ends at its next wake-up.
  ann.hub->stopping = true;
  ann.clock.advance(kMembersSyncPauseMs);
  EXPECT_EQ(task.wait_for(10s), std::future_status::ready);
}

TEST_F(ShareFixture, OnlyAnOwnerOrAdminSignsMembersChanges) {
  Party& ann = party(1, "ann", "Ann");
  Party& bob = party(2, "bob", "Bob");
  auto p = project(ann, "approve", {{"bob", Member{Role::editor, {}}}, {"cat", Member{Role::editor, {}}}});
  const std::string id = p->id().hex();
  const std::string service_id = share(ann, *p);
  auto joined = rt.block_on(join_project(bob.hub, id, ann.id(), Binding{}, bob.clock));
  ASSERT_TRUE(joined) << joined.error().long_form();
  std::shared_ptr<Project> bobs = *joined;
  ASSERT_TRUE(write_project_link(bobs->folder, *read_project_link(p->folder)));
  const auto before = bobs->sync.member_ids.get();

  // The service takes the removal; bob's daemon does not sign it.
  vnt.push_reply("/api/holvan/projects/remove", 200, J(R"({"status":"removed"})"));
  auto removed = call(bob, R"({"op":"remove-person","project":")" + id + R"(","user":"cat"})");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), kNotOwnerOrAdmin);
  EXPECT_EQ(bobs->sync.member_ids.get(), before);
  EXPECT_EQ(members_questions(bob), 0u);

  // The owner removes cat: signed once, with "main" untouched when there is none.
  ASSERT_TRUE(vnt.invite_user(service_id, "cat", "editor", true));
  auto by_owner = call(ann, R"({"op":"remove-person","project":")" + id + R"(","user":"cat"})");
  ASSERT_TRUE(by_owner) << by_owner.error().long_form();
  EXPECT_EQ(write_json(*by_owner), R"({"removed":true})");
  EXPECT_FALSE(current_members(*p).members.contains("cat"));
  EXPECT_TRUE(current_members(*p).members.contains("bob"));

  // Removing the owner never reaches the log.
  vnt.push_reply("/api/holvan/projects/remove", 200, J(R"({"status":"removed"})"));
  const auto owner_before = p->sync.member_ids.get();
  ASSERT_TRUE(call(ann, R"({"op":"remove-person","project":")" + id + R"(","user":"ann"})"));
  EXPECT_EQ(p->sync.member_ids.get(), owner_before);
}

// The connecting side waits 30 s for its answer, so the second chance gives
// up after 25 s; what the reconciliation then writes stays.
TEST_F(ShareFixture, TheSecondChanceGivesUpAfterTwentyFiveSeconds) {
  Party& ann = party(1, "ann", "Ann");
  Party& bob = party(2, "bob", "Bob");
  auto p = project(ann);
  const std::string service_id = share(ann, *p);
  ASSERT_TRUE(vnt.invite_user(service_id, "bob", "editor", true));
  http->close();
  auto pending = asio::co_spawn(rt.executor(), join_project(bob.hub, p->id().hex(), ann.id(), Binding{}, bob.clock),
                                asio::use_future);
  ASSERT_TRUE(eventually([&] { return http->waiting == 1; }));
  ann.clock.advance(24999);
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  ann.clock.advance(1);
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  auto joined = pending.get();
  ASSERT_FALSE(joined);
  EXPECT_NE(joined.error().message().find("Bob is not a member of this project"), std::string::npos);
  http->open();
  EXPECT_TRUE(eventually([&] { return current_members(*p).members.contains("bob"); }));
}

// Changes signed in one call follow each other, and "main" is signed again
// to record the new heads.
TEST_F(ShareFixture, MembersChangesFormAChainAndMainRecordsIt) {
  Party& ann = party(1, "ann", "Ann");
  auto p = project(ann);
  record_version(*p, *ann.hub, {{"a#develop", photo(1)}}, "edit");
  ASSERT_TRUE(publish_own_ref(*ann.hub, *p));
  const auto before = members_log_heads(*p->store, p->sync.member_ids.get());
  std::vector<MemberOp> ops{MemberOpSet{"bob", Role::editor, {}, false}, MemberOpSet{"cat", Role::viewer, {}, false},
                            MemberOpRemove{"bob"}};
  auto written = rt.block_on(apply_member_changes(ops, ann.hub, p, counted_review_hooks(ann.reviews),
                                                  &rt.blocking_pool()));
  ASSERT_TRUE(written) << written.error().long_form();
  EXPECT_EQ(*written, 3u);
  EXPECT_EQ(ann.reviews->review_events, 1u);

  // Walk the log back from its one head: each entry names the one before.
  auto heads = members_log_heads(*p->store, p->sync.member_ids.get());
  ASSERT_EQ(heads.size(), 1u);
  std::vector<MemberOp> seen;
  std::optional<ObjectId> at = heads[0];
  for (int i = 0; i < 3; ++i) {
    auto entry = load_member_entry(*p->store, *at);
    ASSERT_TRUE(entry) << entry.error().long_form();
    seen.insert(seen.begin(), entry->entry.body.op);
    std::vector<std::string> after = entry->entry.body.after;
    if (i < 2) {
      ASSERT_EQ(after.size(), 1u);
      at = *parse_object_id(after[0]);
    } else {
      std::vector<std::string> expected;
      for (const auto& id : before) expected.push_back(id.hex());
      EXPECT_EQ(after, expected);
    }
  }
  EXPECT_EQ(seen, ops);
  EXPECT_TRUE(fs::exists(p->folder / "members.json"));
  for (const auto& id : p->sync.member_ids.get())
    EXPECT_NE(read_file(p->folder / "members.json")->find(id.hex()), std::string::npos);

  auto refs = checked_refs(*p);
  ASSERT_TRUE(refs) << refs.error().long_form();
  const RefEntry& main = refs->table.at(std::string(kMainRef));
  EXPECT_EQ(main.update.members, (std::vector<std::string>{heads[0].hex()}));
}

TEST_F(ShareFixture, PeopleAndLeaving) {
  Party& ann = party(1, "ann", "Ann");
  Party& bob = party(2, "bob", "Bob");
  auto p = project(ann);
  const std::string id = p->id().hex();
  auto alone = call(ann, R"({"op":"people","project":")" + id + R"("})");
  ASSERT_TRUE(alone) << alone.error().long_form();
  EXPECT_EQ(write_json(*alone),
            R"({"people":[{"me":true,"name":"Ann","online":true,"role":"owner","status":"active","user":"ann"}],"shared":false})");
  EXPECT_EQ(vnt.request_log().size(), 0u);

  const std::string service_id = share(ann, *p);
  ASSERT_TRUE(vnt.invite_user(service_id, "bob", "editor", true));
  auto people = call(ann, R"({"op":"people","project":")" + id + R"("})");
  ASSERT_TRUE(people) << people.error().long_form();
  const std::string text = write_json(*people);
  EXPECT_NE(text.find(R"("on_project":true,"online":false,"role":"editor","status":"active","user":"bob")"),
            std::string::npos)
      << text << " (brought in line before the answer)";
  EXPECT_NE(text.find(R"("shared":")" + service_id + "\""), std::string::npos);

  // The owner cannot leave; a member leaves, also when the service no longer knows him.
  auto owner_leaves = call(ann, R"({"op":"leave","project":")" + id + R"("})");
  ASSERT_FALSE(owner_leaves);
  EXPECT_EQ(owner_leaves.error().message(), "You own this project, so you cannot leave it.");
  auto joined = rt.block_on(join_project(bob.hub, id, ann.id(), Binding{}, bob.clock));
  ASSERT_TRUE(joined) << joined.error().long_form();
  auto unshared = call(bob, R"({"op":"leave","project":")" + id + R"("})");
  ASSERT_FALSE(unshared);
  EXPECT_EQ(unshared.error().message(), "That project was not shared through Vantiro.");
  ASSERT_TRUE(write_project_link((*joined)->folder, Link{service_id, {}}));
  vnt.push_reply("/api/holvan/projects/leave", 404, J(R"({"error":"Not found."})"));
  auto left = call(bob, R"({"op":"leave","project":")" + service_id + R"("})");
  ASSERT_TRUE(left) << left.error().long_form();
  EXPECT_EQ(write_json(*left), R"({"left":true})");
  EXPECT_TRUE(fs::exists((*joined)->folder / "left"));
  EXPECT_FALSE(find_project(*bob.hub, id));
  EXPECT_EQ(log.count(R"({"event":"left","project":")" + id + R"("})"), 1u);

  // A service id this computer does not hold: only the service is told.
  auto elsewhere = call(bob, R"({"op":"leave","project":"p-unknown"})");
  ASSERT_TRUE(elsewhere) << elsewhere.error().long_form();
  EXPECT_EQ(vnt.count_requests("/api/holvan/projects/leave"), 2u);
}

}  // namespace
