// A team's stories over real daemons, the stand-in service and the relay on
// loopback: a member's work approved by a second approver, a member removed
// while the others go on, and media between two teammates' catalogs. Each
// story runs as it goes, and once more with one daemon killed (SIGKILL) and
// started again on its home before a step a seed chooses: the seed comes
// from HOLVAN_SCENARIO_SEED when set (to repeat a run), else at random, and
// is printed. A restarted story must end where the plain one does, with
// every version a daemon acknowledged still there.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "media/two_daemons.hpp"
#include "random_bytes.hpp"
#include "scenario/seeded_restart.hpp"
#include "standin_child.hpp"

using namespace holvan;
using e2e::PhotoFile;
using e2e::Teammate;
using e2e::object_at;
using e2e::size_in;
using e2e::text_at;
using e2e::written;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

enum class Story { approve, remove, media };
struct StoryCase {
  const char* name;
  Story story;
};
struct RestartCase {
  const char* name;
  bool restart;
};
const StoryCase kStories[] = {
    {"ApproveBySecondApprover", Story::approve}, {"RemovedMember", Story::remove}, {"Media", Story::media}};
const RestartCase kRestarts[] = {{"AsItGoes", false}, {"WithASeededRestart", true}};
void PrintTo(const StoryCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }
using Param = std::tuple<StoryCase, RestartCase>;
std::string case_name(const ::testing::TestParamInfo<Param>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

constexpr std::string_view kItems =
    R"({"caption":{"kind":"lab.photo","lane":"develop","schema":1,"state":{"text":{"size":8}},"assets":[]},)"
    R"("title":{"kind":"lab.photo","lane":"develop","schema":1,"state":{"text":{"size":12}},"assets":[]}})";

// A step of a story; a restart may come before any of them.
struct Step {
  const char* name;
  std::function<void()> run;
};

class TeamScenario : public e2e::TeamDaemons, public ::testing::WithParamInterface<Param> {
 protected:
  void SetUp() override {
    TeamDaemons::SetUp();
    if (HasFatalFailure()) return;
    place(c_);
    if (story() != Story::media) return;
    // Every peer packet of Ann's goes through a link in front of the relay,
    // which can slow a transfer down enough to kill her in the middle of it.
    const std::string relay = relay_url_.substr(relay_url_.find("://") + 3);
    link_ = std::make_unique<standin_test::Program>(LOSSY_LINK_PATH, std::vector<std::string>{"--to", relay},
                                                    std::vector<std::string>{});
    auto address = link_->io().next();
    ASSERT_TRUE(address);
    a_.relay_url = "udp://" + *address;
    ASSERT_TRUE(link_->io().next());  // its seed
  }
  void TearDown() override {
    if (HasFailure() && c_.daemon) std::cerr << "---- " << c_.name << "'s log\n" << log(c_) << "\n";
    TeamDaemons::TearDown();
    if (link_) {
      link_->stop();
      EXPECT_EQ(link_->wait(), 0);
    }
  }

  Story story() const { return std::get<0>(GetParam()).story; }
  bool relayed() const override { return story() == Story::media; }

  // The steps in order; with a restart, one of `team` is killed and started
  // again before the step the seed chooses.
  void play(const std::vector<Step>& steps, const std::vector<Teammate*>& team) {
    std::optional<size_t> at;
    Teammate* who = nullptr;
    if (std::get<1>(GetParam()).restart) {
      const e2e::SeededKill kill = e2e::pick_kill(e2e::scenario_seed(), steps.size(), team.size());
      at = kill.step;
      who = team[kill.victim];
      std::cout << "[   seed   ] " << who->name << "'s daemon restarted before \"" << steps[*at].name << "\"" << std::endl;
    }
    for (size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(steps[i].name);
      if (at == i) {
        ASSERT_NO_FATAL_FAILURE(kill_and_start(*who)) << log(*who);
      }
      steps[i].run();
      if (HasFatalFailure()) return;
    }
  }

  Json ask(Teammate& t, std::string_view op, JsonObject fields = {}) {
    fields.insert_or_assign("op", Json(std::string(op)));
    fields.insert_or_assign("project", Json(project_));
    return api_result(t, Json(std::move(fields)));
  }
  // A toy window's setting; the short id of the version it recorded.
  std::string set_size(Teammate& t, std::string_view key, int size) {
    return text_at(ask(t, "set", {{"field", Json("text.size")}, {"key", Json(std::string(key))}, {"value", Json(size)}}),
                   "version");
  }
  fs::path items_of(const Teammate& t) const { return project_folder(t, project_) / "app.json"; }
  bool window_shows(const Teammate& t, std::string_view key, int size) const {
    return testchild::wait_until([&] { return size_in(items_of(t), key) == std::to_string(size); }, kLimit);
  }
  // Waits until the teammate's "pending" lists `account`'s work at `version`; that entry.
  std::optional<Json> pending_at(Teammate& t, std::string_view account, const std::string& version) {
    std::optional<Json> found;
    testchild::wait_until(
        [&] {
          const Json answer = object_at(api(t, Json(JsonObject{{"op", Json("pending")}, {"project", Json(project_)}})),
                                        "result");
          const Json* entries = answer.get("pending");
          if (!entries || !entries->is_array()) return false;
          for (const Json& e : entries->as_array())
            if (text_at(e, "account") == account && text_at(e, "version") == version) found = e;
          return found.has_value();
        },
        kLimit);
    return found;
  }
  // The member joins, and its window follows main, where the title's size is 14.
  void join_and_follow(Teammate& t, JsonObject request) {
    const Json joined = api_result(t, Json(std::move(request)));
    ASSERT_EQ(text_at(joined, "project"), project_) << write_json(joined) << logs();
    ASSERT_TRUE(window_shows(t, "title", 14)) << size_in(items_of(t), "title") << "\n" << logs();
  }
  // The ids a project's refs.json lists.
  std::set<std::string> refs(const Teammate& t) const {
    std::set<std::string> out;
    auto parsed = parse_json(read_file(project_folder(t, project_) / "refs.json").value_or(""));
    if (parsed && parsed->is_array())
      for (const Json& id : parsed->as_array())
        if (id.is_string()) out.insert(id.as_string());
    return out;
  }
  // refs.json follows the stored updates within about a second: the set
  // once the file has stayed the same for longer than that.
  std::set<std::string> settled_refs(const Teammate& t) const {
    std::set<std::string> last = refs(t);
    auto since = std::chrono::steady_clock::now();
    EXPECT_TRUE(testchild::wait_until(
        [&] {
          std::set<std::string> now = refs(t);
          if (now != last) {
            last = std::move(now);
            since = std::chrono::steady_clock::now();
          }
          return std::chrono::steady_clock::now() - since > 1500ms;
        },
        kLimit))
        << t.name << "'s refs.json kept changing";
    return last;
  }
  std::string logs() const {
    std::string out;
    for (const Teammate* t : {&a_, &b_, &c_})
      if (t->daemon) out += "---- " + t->name + "\n" + log(*t) + "\n";
    return out;
  }

  void approve_story();
  void remove_story();
  void media_story();

  Teammate c_{"cy", "Cy"};
  std::unique_ptr<standin_test::Program> link_;
};

// Ann owns an approval project, Bob and Cy are its members, and Cy approves
// too. Bob's edit waits in Cy's "pending"; Cy looks at it in her window,
// then approves it, and every window shows the new main.
void TeamScenario::approve_story() {
  for (Teammate* t : {&a_, &b_, &c_}) ASSERT_NO_FATAL_FAILURE(sign_in_with(*t));
  Json members = Json::array();
  for (const Teammate* t : {&b_, &c_}) members.push_back(Json(JsonObject{{"account", Json(t->account)}}));
  const Json made = api_result(a_, Json(JsonObject{{"members", members}, {"name", Json("Poster")},
                                                   {"op", Json("create-project")}}));
  ASSERT_EQ(text_at(made, "mode"), "approve") << write_json(made);
  project_ = text_at(made, "project");
  ASSERT_FALSE(project_.empty());
  ASSERT_TRUE(write_file_atomic(items_of(a_), std::string(kItems)));
  ASSERT_EQ(set_size(a_, "title", 14).size(), 8u) << log(a_);

  std::string bob_version, main;
  const std::vector<Step> steps{
      {"Ann makes Cy an approver",
       [&] {
         EXPECT_EQ(write_json(ask(a_, "set-approver", {{"account", Json("cy")}})), R"({"account":"cy","approver":true})");
       }},
      {"Bob and Cy join; their windows follow main",
       [&] {
         for (Teammate* t : {&b_, &c_})
           ASSERT_NO_FATAL_FAILURE(join_and_follow(*t, JsonObject{{"from", Json(a_.device)}, {"op", Json("join")},
                                                                  {"project", Json(project_)}}));
       }},
      {"Bob edits",
       [&] {
         const std::string short_id = set_size(b_, "title", 20);
         ASSERT_EQ(short_id.size(), 8u) << log(b_);
         const Json mine = object_at(object_at(ask(b_, "status"), "review"), "mine");
         EXPECT_EQ(text_at(mine, "state"), "waiting") << write_json(mine);
         bob_version = text_at(mine, "version");
         ASSERT_TRUE(bob_version.starts_with(short_id)) << write_json(mine);
       }},
      {"Cy's pending lists it",
       [&] {
         const std::optional<Json> entry = pending_at(c_, "bob", bob_version);
         ASSERT_TRUE(entry) << write_json(ask(c_, "pending")) << "\n" << logs();
         EXPECT_EQ(written(*entry, "keys"), R"(["title"])");
         EXPECT_EQ(written(*entry, "clashes"), "[]");
         EXPECT_EQ(written(*entry, "changes"), R"x([{"fields":["Text size 14.00 → 20.00 (+6.00)"],"photo":"title"}])x");
         EXPECT_EQ(written(ask(c_, "pending"), "approver"), "true");
       }},
      {"Cy views it in her window, then goes back to main",
       [&] {
         const Json viewing = object_at(ask(c_, "view", {{"member", Json("bob")}}), "viewing");
         EXPECT_EQ(text_at(viewing, "version"), bob_version) << write_json(viewing);
         EXPECT_EQ(size_in(items_of(c_), "title"), "20");
         EXPECT_EQ(write_json(ask(c_, "view", {{"show", Json("off")}})), R"({"viewing":null})");
         EXPECT_EQ(size_in(items_of(c_), "title"), "14");
       }},
      {"Cy approves it",
       [&] {
         const Json approved = ask(c_, "approve", {{"member", Json("bob")}});
         EXPECT_EQ(text_at(approved, "approved"), bob_version) << write_json(approved);
         main = text_at(approved, "main");
         ASSERT_EQ(main.size(), 64u) << write_json(approved) << "\n" << log(c_);
       }},
      {"Every window shows main",
       [&] {
         for (Teammate* t : {&a_, &b_, &c_}) {
           SCOPED_TRACE(t->name);
           EXPECT_TRUE(window_shows(*t, "title", 20)) << size_in(items_of(*t), "title") << "\n" << logs();
           EXPECT_TRUE(testchild::wait_until([&] { return head(*t) == main; }, kLimit)) << head(*t) << "\n" << logs();
           const Json report = ask(*t, "pending");
           EXPECT_EQ(text_at(report, "main"), main) << write_json(report);
           EXPECT_EQ(written(report, "pending"), "[]") << write_json(report);
         }
         // Bob's acknowledged version is still his, and approved.
         const Json mine = object_at(object_at(ask(b_, "status"), "review"), "mine");
         EXPECT_EQ(text_at(mine, "version"), bob_version) << write_json(mine);
         EXPECT_EQ(text_at(mine, "state"), "approved") << write_json(mine);
       }},
  };
  play(steps, {&a_, &b_, &c_});
}

// Ann shares an approval project through the service with Bob and Cy, who
// join it; then she removes Bob. His sessions end, his daemon learns it
// from the service and takes no later edit, none reaches the others, and Ann
// and Cy go on.
void TeamScenario::remove_story() {
  for (Teammate* t : {&a_, &b_, &c_}) ASSERT_NO_FATAL_FAILURE(sign_in_with(*t));
  const Json made =
      api_result(a_, Json(JsonObject{{"mode", Json("approve")}, {"name", Json("Poster")}, {"op", Json("create-project")}}));
  project_ = text_at(made, "project");
  ASSERT_FALSE(project_.empty()) << write_json(made);
  ASSERT_TRUE(write_file_atomic(items_of(a_), std::string(kItems)));
  ASSERT_EQ(set_size(a_, "title", 14).size(), 8u) << log(a_);
  const std::string shared = text_at(ask(a_, "share"), "shared");
  ASSERT_TRUE(shared.starts_with("p-")) << shared;
  for (const Teammate* t : {&b_, &c_})
    EXPECT_EQ(write_json(ask(a_, "invite", {{"email", Json(t->account + "@vantiro.test")}, {"role", Json("editor")}})),
              R"({"message":"Invite sent."})");

  const std::string not_member = "Bob is not a member of this project";
  std::string bob_version, cy_version;
  std::set<std::string> late;
  const std::vector<Step> steps{
      {"Bob and Cy join; their windows follow main",
       [&] {
         for (Teammate* t : {&b_, &c_})
           ASSERT_NO_FATAL_FAILURE(join_and_follow(*t, JsonObject{{"op", Json("join-shared")}, {"shared", Json(shared)}}));
       }},
      {"Bob edits; Ann's pending lists it",
       [&] {
         const std::string short_id = set_size(b_, "title", 21);
         ASSERT_EQ(short_id.size(), 8u) << log(b_);
         bob_version = text_at(object_at(object_at(ask(b_, "status"), "review"), "mine"), "version");
         ASSERT_TRUE(bob_version.starts_with(short_id));
         ASSERT_TRUE(pending_at(a_, "bob", bob_version)) << write_json(ask(a_, "pending")) << "\n" << logs();
       }},
      {"Ann removes Bob; his sessions end",
       [&] {
         EXPECT_EQ(write_json(ask(a_, "remove-person", {{"user", Json("bob")}})), R"({"removed":true})");
         EXPECT_TRUE(testchild::wait_until([&] { return log(b_).find("refused: " + not_member) != std::string::npos; },
                                           kLimit))
             << logs();
       }},
      {"Bob's daemon learns it and refuses his later edit",
       [&] {
         // Ann's refusal makes his daemon (started again or not) ask the
         // service, which no longer lists him.
         ASSERT_TRUE(testchild::wait_until([&] { return ask(b_, "status").get("no_longer_member") != nullptr; }, kLimit))
             << logs();
         EXPECT_NE(log(b_).find(project_.substr(0, 8) + ": you are no longer on this project"), std::string::npos);
         const std::set<std::string> before = settled_refs(b_);
         const size_t ann_refusals = testchild::count_of(log(a_), "refused Bob: " + not_member);
         EXPECT_EQ(api_error(b_, Json(JsonObject{{"field", Json("text.size")}, {"key", Json("title")}, {"op", Json("set")},
                                                 {"project", Json(project_)}, {"value", Json(22)}})),
                   "you are no longer on this project");
         EXPECT_EQ(settled_refs(b_), before);
         // His sessions are still tried, and still refused.
         EXPECT_TRUE(testchild::wait_until(
             [&] { return testchild::count_of(log(a_), "refused Bob: " + not_member) > ann_refusals; }, kLimit))
             << logs();
         // Cy holds the members log with his removal too.
         EXPECT_TRUE(testchild::wait_until([&] { return log(c_).find(not_member) != std::string::npos; }, kLimit))
             << logs();
       }},
      {"Ann and Cy go on syncing",
       [&] {
         ASSERT_EQ(set_size(a_, "caption", 11).size(), 8u) << log(a_);
         EXPECT_TRUE(window_shows(c_, "caption", 11)) << size_in(items_of(c_), "caption") << "\n" << logs();
         ASSERT_EQ(set_size(c_, "title", 23).size(), 8u) << log(c_);
         cy_version = text_at(object_at(object_at(ask(c_, "status"), "review"), "mine"), "version");
         EXPECT_TRUE(pending_at(a_, "cy", cy_version)) << write_json(ask(a_, "pending")) << "\n" << logs();
       }},
      {"Bob's later version reached neither",
       [&] {
         for (Teammate* t : {&a_, &c_}) {
           SCOPED_TRACE(t->name);
           const std::set<std::string> held = refs(*t);
           for (const std::string& id : late) EXPECT_FALSE(held.contains(id)) << id;
         }
         const Json pending = ask(a_, "pending");
         const Json* entries = pending.get("pending");
         ASSERT_TRUE(entries && entries->is_array()) << write_json(pending);
         for (const Json& e : entries->as_array()) EXPECT_NE(text_at(e, "account"), "bob") << write_json(pending);
         EXPECT_EQ(size_in(items_of(a_), "title"), "14");
         // Every version acknowledged is still where it was made.
         const std::set<std::string> bobs = refs(b_);
         for (const std::string& id : late) EXPECT_TRUE(bobs.contains(id)) << id;
         EXPECT_EQ(text_at(object_at(object_at(ask(c_, "status"), "review"), "mine"), "version"), cy_version);
       }},
  };
  play(steps, {&a_, &b_, &c_});
}

// Ann's catalog holds three photos, Bob's only the first: previews of the
// other two reach him. He fetches one's original; Ann's daemon is killed in
// the middle of the transfer and started again, and the fetch takes up
// where it stopped.
void TeamScenario::media_story() {
  const std::string big = testkit::random_bytes(8'000'000, 3);
  const std::string big_hash = hash_bytes(std::string_view(big)).hex();
  const std::vector<PhotoFile> photos{{"IMG_0000.raw", testkit::random_bytes(200'000, 1), true},
                                      {"IMG_0001.raw", testkit::random_bytes(200'000, 2), false},
                                      {"IMG_0002.raw", big, false}};
  ASSERT_NO_FATAL_FAILURE(sign_in_both({"HOLVAN_SOREL_CLI=" + std::string(FAKE_SOREL_PATH)}));
  ASSERT_NO_FATAL_FAILURE(share_sorel(photos));

  auto original_events = [&] {
    std::vector<Json> out;
    for (const Json& e : events(b_, "original"))
      if (text_at(e, "key") == big_hash) out.push_back(e);
    return out;
  };
  auto fetch = [&] {
    return api(b_, Json(JsonObject{{"key", Json(big_hash + "#develop")}, {"op", Json("fetch-original")},
                                   {"project", Json(project_)}}));
  };
  size_t events_at_kill = 0;
  pid_t bob_pid = 0;
  double held_at_kill = 0;  // MB
  auto mb_done = [](const Json& event) {
    const Json* done = event.get("mb_done");
    return done && done->is_f64() ? done->as_f64() : done && done->is_u64() ? double(done->as_u64()) : -1.0;
  };
  const std::vector<Step> steps{
      {"Previews reach Bob's catalog",
       [&] {
         for (const PhotoFile& p : photos) {
           if (p.at_b) continue;
           const std::string hash = hash_bytes(std::string_view(p.bytes)).hex();
           EXPECT_TRUE(testchild::wait_until(
               [&] {
                 const MediaIndex index = read_media_index(project_folder(b_, project_));
                 auto it = index.find(hash);
                 return it != index.end() && it->second.preview.has_value();
               },
               kLimit))
               << p.file_name << ": " << read_file(project_folder(b_, project_) / "media.json").value_or("(none)")
               << "\n" << logs();
         }
         EXPECT_TRUE(testchild::wait_until([&] { return catalog_photos(*b_sorel_).size() == photos.size(); }, kLimit))
             << write_json(Json(catalog_photos(*b_sorel_))) << "\n" << logs();
       }},
      {"Bob fetches an original; Ann is killed in the middle of it",
       [&] {
         // Asked before Ann is a teammate online to Bob (just after a restart), nobody could send it.
         ASSERT_TRUE(testchild::wait_until([&] { return online(b_, a_); }, kLimit)) << logs();
         // Slow enough on Ann's side to be caught in the middle: the cap keeps
         // the 8 MB on the wire for seconds, so progress is reported (once a
         // second) before the end, however fast the machine.
         link_->io().send("rates loss=0.1 delay=20 kbps=2000");
         ASSERT_EQ(link_->io().next(), std::optional<std::string>("ok"));
         EXPECT_EQ(write_json(fetch()), R"({"ok":true,"result":{"mb_total":8.0,"started":true}})");
         std::optional<Json> midway;
         ASSERT_TRUE(testchild::wait_until(
             [&] {
               for (const Json& e : original_events()) {
                 if (text_at(e, "state") != "downloading") return true;
                 if (written(e, "mb_done") != "0.0" && written(e, "mb_done") != written(e, "mb_total")) midway = e;
               }
               return midway.has_value();
             },
             kLimit))
             << logs();
         ASSERT_TRUE(midway) << "the transfer ended before the kill: " << write_json(Json(original_events()));
         std::cout << "[ midway   ] " << write_json(*midway) << std::endl;
         held_at_kill = mb_done(*midway);
         link_->io().send("rates loss=0 delay=0 kbps=0");
         ASSERT_EQ(link_->io().next(), std::optional<std::string>("ok"));
         ASSERT_NO_FATAL_FAILURE(kill_and_start(a_));
         events_at_kill = original_events().size();
         bob_pid = b_.daemon->pid();
       }},
      {"Ann is back, and the fetch goes on where it stopped",
       [&] {
         // Bob's new daemon knows of no fetch: it is asked again. Otherwise
         // nobody asks: Bob's daemon hears that Ann's started again and
         // takes the transfer up with it.
         if (b_.daemon->pid() != bob_pid) {
           ASSERT_TRUE(testchild::wait_until([&] { return online(b_, a_); }, kLimit)) << logs();
           const Json again = fetch();
           EXPECT_TRUE(text_at(again, "error").empty()) << write_json(again);
         }
         std::vector<Json> seen;
         ASSERT_TRUE(testchild::wait_until(
             [&] {
               seen = original_events();
               return !seen.empty() && text_at(seen.back(), "state") != "downloading";
             },
             2 * kLimit))
             << logs();
         std::cout << "[ ended    ] " << write_json(seen.back()) << std::endl;
         ASSERT_EQ(text_at(seen.back(), "state"), "ready") << write_json(Json(seen)) << "\n" << logs();
         EXPECT_EQ(text_at(seen.back(), "photo"), "IMG_0002.raw");
         // What came before the kill is not asked for again.
         for (size_t i = events_at_kill; i + 1 < seen.size(); ++i)
           EXPECT_GE(mb_done(seen[i]), held_at_kill) << write_json(seen[i]);
       }},
      {"Bob's catalog shows the original",
       [&] {
         const fs::path original = media_subfolder(b_, "originals") / "IMG_0002.raw";
         EXPECT_EQ(read_file(original).value_or("") == big, true) << original;
         EXPECT_TRUE(testchild::wait_until(
             [&] {
               for (const Json& p : catalog_photos(*b_sorel_))
                 if (const Json* source = p.get("source"); source && text_at(*source, "path") == original.string())
                   return true;
               return false;
             },
             kLimit))
             << write_json(Json(catalog_photos(*b_sorel_)));
         EXPECT_EQ(write_json(fetch()), R"({"ok":true,"result":{"already_here":true}})");
       }},
  };
  play(steps, {&a_, &b_});
}

TEST_P(TeamScenario, EndsInTheSameState) {
  switch (story()) {
    case Story::approve: return approve_story();
    case Story::remove: return remove_story();
    case Story::media: return media_story();
  }
}

INSTANTIATE_TEST_SUITE_P(Stories, TeamScenario,
                         ::testing::Combine(::testing::ValuesIn(kStories), ::testing::ValuesIn(kRestarts)), case_name);

}  // namespace
