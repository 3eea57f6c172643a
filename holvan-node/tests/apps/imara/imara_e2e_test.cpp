// Two teammates' daemons as real programs, each with a stand-in Imara window
// of its own: Ann's live project is bound to her window, and Bob joins it
// from her device with his. Both windows start from the same seeded
// document, so the first filling needs no tiles; what is painted afterwards
// has to travel. An edit in Ann's window reaches Bob's with its tiles (packed,
// or raw when Ann's daemon runs in raw-tiles mode); an update that Bob's
// window turns stale is tried again and keeps his own edit; a window that
// crashed is linked again and brought up to date once it is back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "apps/imara/fake_imara_process.hpp"
#include "atomic_file.hpp"
#include "daemon_test.hpp"
#include "imara/imara_channel.hpp"
#include "node/project_folder.hpp"
#include "object_id.hpp"
#include "project.hpp"
#include "store.hpp"

using namespace holvan;
using namespace holvan::imara_test;
using e2e::Teammate;
using namespace std::chrono_literals;

namespace {

// A sanitizer build on a loaded machine is slow; QUIC, sign-in polls, the
// app watcher's pauses after a failure and the tile attempts' spacing all fit.
constexpr auto kLimit = 60s;

class ImaraEndToEnd : public e2e::DaemonTest {
 protected:
  ImaraEndToEnd() : DaemonTest(kLimit) {}
  void SetUp() override {
    DaemonTest::SetUp();
    if (HasFatalFailure()) return;
    for (Teammate* t : {&ann_, &bob_}) place(*t);
    ann_window_ = std::make_unique<FakeImaraWindow>(dir_.path() / "ann-imara");
    bob_window_ = std::make_unique<FakeImaraWindow>(dir_.path() / "bob-imara");
    ann_window_->start();
    bob_window_->start();
  }

  // Both signed in (Ann's daemon with `ann_env`), Ann's project bound to her
  // window with Bob as an editor, and Bob joined with his window, which then
  // holds the project's first state.
  void share(std::vector<std::string> ann_env = {}) {
    extra_env_ = std::move(ann_env);
    sign_in(ann_);
    extra_env_.clear();
    if (HasFatalFailure()) return;
    sign_in(bob_);
    if (HasFatalFailure()) return;
    Json members = Json::array();
    members.push_back(Json(JsonObject{{"account", Json(bob_.account)}, {"role", Json("editor")}}));
    const Json made = result(ann_, Json(JsonObject{{"app", ann_window_->binding()},
                                                   {"members", members},
                                                   {"mode", Json("live")},
                                                   {"name", Json("Poster")},
                                                   {"op", Json("create-project")}}));
    const Json* id = made.get("project");
    ASSERT_TRUE(id && id->is_string()) << write_json(made);
    project_ = id->as_string();
    result(bob_, Json(JsonObject{{"app", bob_window_->binding()},
                                 {"from", Json(ann_.device)},
                                 {"op", Json("join")},
                                 {"project", Json(project_)}}));
    ASSERT_TRUE(heads_agree()) << log(bob_);
  }

  std::string head(const Teammate& t) const { return read_file(project_folder(t, project_) / "head").value_or(""); }
  // Waits until both have a head and it is the same.
  bool heads_agree() const {
    return testchild::wait_until([&] { return !head(ann_).empty() && head(ann_) == head(bob_); }, kLimit);
  }
  static std::string log(const Teammate& t) { return t.daemon->err(); }
  std::string short_project() const { return project_.substr(0, 8); }

  // The events of that kind in the teammate's log, in order.
  static std::vector<Json> events(const Teammate& t, std::string_view kind) {
    std::vector<Json> out;
    const std::string text = log(t);
    constexpr std::string_view kPrefix = "[holvand] {";
    for (size_t at = 0, end; at < text.size(); at = end + 1) {
      end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      const std::string_view line(text.data() + at, end - at);
      if (!line.starts_with(kPrefix)) continue;
      auto event = parse_json(line.substr(kPrefix.size() - 1));
      if (!event) continue;
      const Json* name = event->get("event");
      if (name && name->is_string() && name->as_string() == kind) out.push_back(std::move(*event));
    }
    return out;
  }
  // The "tiles" events of tiles that `to` fetched from `from`.
  static std::vector<Json> tiles_moved(const Teammate& to, const Teammate& from) {
    std::vector<Json> out;
    for (Json& event : events(to, "tiles"))
      if (*event.get("from") == Json(from.device.substr(0, 8))) out.push_back(std::move(event));
    return out;
  }
  static uint64_t sum(const std::vector<Json>& list, std::string_view key) {
    uint64_t total = 0;
    for (const Json& event : list) total += event.get(key)->as_u64();
    return total;
  }

  // Stops the teammate's daemon and reads the messages of its project's
  // history from its store, newest first.
  std::vector<std::string> history_after_stop(Teammate& t) {
    t.daemon->interrupt();
    EXPECT_EQ(t.daemon->wait_exit(20s), 0) << log(t);
    std::vector<std::string> out;
    auto id = parse_object_id(head(t));
    EXPECT_TRUE(id) << head(t);
    auto store = open_object_store(project_folder(t, project_) / kProjectDatabaseFile);
    EXPECT_TRUE(store) << store.error().joined();
    if (!id || !store) return out;
    auto history = version_history(**store, {*id});
    EXPECT_TRUE(history) << history.error().joined();
    if (history)
      for (const LoadedVersion& v : *history) out.push_back(v.version.v.body.message);
    return out;
  }

  Teammate ann_{"ann", "Ann"};
  Teammate bob_{"bob", "Bob"};
  // Outlive the daemons, which TearDown stops.
  std::unique_ptr<FakeImaraWindow> ann_window_, bob_window_;
  std::string project_;
};

struct OwnerMode {
  const char* name;
  bool raw_tiles;  // HOLVAN_IMARA_RAW_TILES=1 for Ann's daemon
};

void PrintTo(const OwnerMode& mode, std::ostream* os) { *os << mode.name; }

class ImaraTilesEndToEnd : public ImaraEndToEnd, public ::testing::WithParamInterface<OwnerMode> {};

TEST_P(ImaraTilesEndToEnd, AnEditTravelsWithItsTiles) {
  const bool raw = GetParam().raw_tiles;
  share(raw ? std::vector<std::string>{"HOLVAN_IMARA_RAW_TILES=1"} : std::vector<std::string>{});
  if (HasFatalFailure()) return;

  // New tiles in Ann's window, none of which Bob's media folder holds.
  struct Painted {
    int64_t tx;
    uint64_t seed;
    std::string hash;
  };
  std::vector<Painted> painted{{3, 5, ""}, {4, 6, ""}, {5, 7, ""}};
  for (Painted& p : painted) p.hash = ann_window_->paint("Background", p.tx, 0, p.seed);

  // Bob holds Ann's edit until her tiles are in, then his window's layer has
  // the tiles hers has: the window takes an object only when it unpacks to its hash.
  const auto ann_tiles = ann_window_->tiles("Background");
  for (const Painted& p : painted) {
    auto it = ann_tiles.find({p.tx, 0});
    ASSERT_TRUE(it != ann_tiles.end() && it->second == p.hash) << "Ann's window did not take the paint at " << p.tx;
  }
  ASSERT_TRUE(testchild::wait_until([&] { return bob_window_->tiles("Background") == ann_tiles; }, kLimit))
      << log(bob_);
  const Json objects = *bob_window_->state().get("objects");
  for (const Painted& p : painted)
    EXPECT_NE(std::find(objects.as_array().begin(), objects.as_array().end(), Json(p.hash)), objects.as_array().end())
        << p.hash;

  const std::vector<Json> moved = tiles_moved(bob_, ann_);
  ASSERT_FALSE(moved.empty()) << log(bob_);
  EXPECT_EQ(sum(moved, "tiles"), painted.size()) << log(bob_);
  for (const Json& event : moved) EXPECT_EQ(*event.get("project"), Json(project_)) << write_json(event);
  if (raw)
    EXPECT_EQ(sum(moved, "packed"), 0u) << "Ann offers no packed copies: " << log(bob_);
  else
    EXPECT_GT(sum(moved, "packed"), 0u) << log(bob_);

  // Ann's edit was recorded as made in Imara, and Bob's head is hers.
  ASSERT_TRUE(heads_agree()) << log(bob_);
  const std::vector<std::string> history = history_after_stop(ann_);
  ASSERT_GE(history.size(), 2u);
  EXPECT_EQ(history.front(), "Edit in Imara");
}

INSTANTIATE_TEST_SUITE_P(OwnerModes, ImaraTilesEndToEnd,
                         ::testing::Values(OwnerMode{"Packed", false}, OwnerMode{"RawTiles", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Title and Exposure are layers of the seeded document that nobody paints.
bool shows_both_edits(const FakeImaraWindow& window) {
  const Json exposure = window.layer("Exposure"), title = window.layer("Title");
  return exposure.get("visible") && *exposure.get("visible") == Json(false) && title.get("opacity") &&
         *title.get("opacity") == Json(0.5);
}

TEST_F(ImaraEndToEnd, AStaleUpdateIsTriedAgainAndTheUsersEditKept) {
  share();
  if (HasFatalFailure()) return;

  // Bob changes the title just as Ann's change is being put into his window.
  const Json title_edit(JsonObject{{"id", Json(bob_window_->layer_id("Title"))},
                                   {"op", Json("edit_layer")},
                                   {"set", Json(JsonObject{{"opacity", Json(0.5)}})}});
  bob_window_->ask(Json(JsonObject{{"edit", title_edit}, {"op", Json("user_edit_between_stage_and_import")}}));
  ann_window_->edit_layer("Exposure", Json(JsonObject{{"visible", Json(false)}}));

  ASSERT_TRUE(testchild::wait_until([&] { return shows_both_edits(*bob_window_); }, kLimit)) << log(bob_);
  ASSERT_TRUE(testchild::wait_until([&] { return shows_both_edits(*ann_window_); }, kLimit)) << log(ann_);
  const std::string retry = short_project() + ": the app was edited while changes came in; trying again (";
  EXPECT_EQ(testchild::count_of(log(bob_), retry), 1u) << log(bob_);
  EXPECT_EQ(testchild::count_of(log(bob_), retry + "1)"), 1u) << log(bob_);

  // Bob's edit became a version of its own before Ann's change came in, and Ann has it.
  ASSERT_TRUE(heads_agree()) << log(ann_) << "\n" << log(bob_);
  const std::vector<std::string> history = history_after_stop(ann_);
  EXPECT_EQ(std::count(history.begin(), history.end(), "Before bringing in changes"), 1) << testing::PrintToString(history);
}

TEST_F(ImaraEndToEnd, ACrashedWindowIsLinkedAgainOnceItIsBack) {
  share();
  if (HasFatalFailure()) return;

  // The next request Bob's window reads, the daemon's next look at it, ends it unanswered.
  bob_window_->ask(R"({"op":"set_faults","faults":{"exit_after":0}})");
  ASSERT_EQ(bob_window_->wait_exit(kLimit), std::optional<int>(3));
  // The call failed with the window gone, which gives the session up.
  ASSERT_TRUE(testchild::wait_until([&] { return !events(bob_, "app").empty(); }, kLimit)) << log(bob_);
  const std::string error = events(bob_, "app").front().get("error")->as_string();
  EXPECT_NE(error.find(kImaraStoppedAnswering), std::string::npos) << error;

  // Ann changes the document while Bob's window is away.
  const std::string ann_before = head(ann_);
  ann_window_->edit_layer("Exposure", Json(JsonObject{{"visible", Json(false)}}));
  ASSERT_TRUE(testchild::wait_until([&] { return head(ann_) != ann_before; }, kLimit)) << log(ann_);
  const size_t syncs = events(bob_, "sync").size();

  // Started again on the same port with the same files (and a new token): the
  // next call connects anew, links the window again and brings it up to date.
  bob_window_->start();
  if (HasFatalFailure()) return;
  auto exposure_hidden = [&] {
    const Json exposure = bob_window_->layer("Exposure");
    return exposure.get("visible") && *exposure.get("visible") == Json(false);
  };
  ASSERT_TRUE(testchild::wait_until(exposure_hidden, kLimit)) << log(bob_);
  ASSERT_TRUE(heads_agree()) << log(bob_);
  EXPECT_TRUE(testchild::wait_until([&] { return events(bob_, "sync").size() > syncs; }, kLimit)) << log(bob_);
  const std::vector<Json> requests = bob_window_->requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(*requests.front().get("method"), Json("auth")) << "a new connection";
}

}  // namespace
