// Members limited to lanes: Ann owns the project, Bo may change the "color"
// lane and Cy the "layout" lane. An edit outside one's lanes is refused by the
// editor's own daemon; a version outside them that still reaches a branch (an
// older daemon signed it) is refused once by every daemon and answered by no
// new ref update, and the author's daemon moves the branch back before it,
// keeping the author's own-lane work.
#include <gtest/gtest.h>

#include "api/api_node.hpp"
#include "approve_fixture.hpp"
#include "apps/create_project.hpp"
#include "node/folder_files.hpp"
#include "node/own_ref.hpp"
#include "node/project_folder.hpp"
#include "node/sync_sets.hpp"
#include "node/work_tests.hpp"
#include "sync/daemon_mesh.hpp"
#include "tree.hpp"
#include "workflow.hpp"

using namespace holvan;
using namespace holvan::nodetest;
using namespace std::chrono_literals;

namespace {

Item in_lane(std::string lane, int exposure) {
  return Item{"lab.photo", std::move(lane), 1, Json(JsonObject{{"exposure", Json(exposure)}}), {}};
}

const AppItems kWindow{{"color-1", in_lane("color", 1)}, {"layout-1", in_lane("layout", 1)}};

Json set_request(std::string_view key, int exposure) {
  return Json(JsonObject{{"field", Json("exposure")},
                         {"key", Json(std::string(key))},
                         {"op", Json("set")},
                         {"value", Json(exposure)}});
}

std::string error_of(const Json& answer) {
  const Json* e = answer.get("error");
  return e && e->is_string() ? e->as_string() : "ok: " + write_json(answer);
}

std::string lane_refusal_prefix(std::string_view name, std::string_view lane) {
  return std::string(name) + " may not change the " + std::string(lane) + " lane (version ";
}

// Ann and Bo on one project of each mode, no network: Bo's own daemon answers his edits.
struct LanesAtTheSource : ::testing::TestWithParam<const char*> {
  Runtime rt{2, 4};
  NodeHome ann_home{1, {}};
  NodeHome bo_home{5, {.account = "bo", .name = "Bo", .device_label = "BO-PC"}};
  std::shared_ptr<Hub> ann, bo;

  void SetUp() override {
    ann = ann_home.load();
    auto made = create_project_folder(ann, "P", Binding{}, {{"bo", Member{Role::editor, {"color"}}}}, GetParam());
    ASSERT_TRUE(made) << made.error().long_form();
    ASSERT_TRUE(write_app_items(**made, kWindow));
    const Json first = ask(ann, set_request("color-1", 2));  // Ann's first version
    ASSERT_FALSE(first.get("error")) << write_json(first);
  }

  Json ask(const std::shared_ptr<Hub>& hub, Json request) {
    request.as_object().insert_or_assign("project", Json(registered_projects(*hub).at(0)->id().hex()));
    auto api = std::make_shared<HubApiService>(hub, rt.blocking_pool());
    return rt.block_on(api->answer(std::move(request)));
  }
};

TEST_P(LanesAtTheSource, AnEditOutsideTheLanesIsRefusedWhereItIsMade) {
  // Bo gets Ann's folder as a join leaves it.
  const auto project_of_ann = registered_projects(*ann).at(0);
  const fs::path to = bo_home.projects() / project_of_ann->folder.filename();
  fs::create_directories(to);
  fs::copy(project_of_ann->folder, to, fs::copy_options::recursive);
  bo = bo_home.load();
  Project& p = *registered_projects(*bo).at(0);
  const std::optional<ObjectId> head = read_head(p);
  ASSERT_TRUE(head);
  const AppItems window = *read_app_items(p);
  const size_t refs = p.sync.ref_ids.get().size();

  const std::string refused = error_of(ask(bo, set_request("layout-1", 7)));
  EXPECT_EQ(refused.rfind(lane_refusal_prefix("Bo", "layout"), 0), 0u) << refused;
  EXPECT_EQ(read_head(p), head) << "nothing recorded";
  EXPECT_EQ(*read_app_items(p), window) << "the window does not keep what was refused";
  EXPECT_EQ(p.sync.ref_ids.get().size(), refs) << "nothing signed";

  // His own lane: recorded, and in an approval project on his branch.
  const Json ok = ask(bo, set_request("color-1", 3));
  EXPECT_FALSE(ok.get("error")) << write_json(ok);
  const std::optional<ObjectId> moved = read_head(p);
  ASSERT_TRUE(moved);
  EXPECT_NE(moved, head);
  EXPECT_EQ(read_app_items(p)->at("layout-1"), window.at("layout-1"));
  if (project_mode_is_approve(p)) {
    auto table = checked_refs(p);
    ASSERT_TRUE(table) << table.error().long_form();
    EXPECT_EQ(ref_hash(table->table, "branch/bo"), moved);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, LanesAtTheSource, ::testing::Values("approve", "live"));

// Ann, Bo and Cy on one memory network, Bo and Cy watching Ann and she them.
struct LaneTeam : ::testing::Test {
  Lines logs;  // first: it outlives every task that logs
  Runtime rt{2, 6};
  MemoryNetwork net{rt.executor(), 400ms};
  ManualTaskClock clock;
  PeerAdmission admission;
  Daemon ann{1, {}};
  Daemon bo{5, {.account = "bo", .name = "Bo", .device_label = "BO-PC"}};
  Daemon cy{6, {.account = "cy", .name = "Cy", .device_label = "CY-PC"}};
  ObjectId base;

  ~LaneTeam() override { EXPECT_TRUE(end_watchers({&ann, &bo, &cy}, clock)) << logs.dump(); }

  void SetUp() override {
    ann.hub = ann.home.load();
    auto made = create_project_folder(
        ann.hub, "P", Binding{},
        {{"bo", Member{Role::editor, {"color"}}}, {"cy", Member{Role::editor, {"layout"}}}}, "approve");
    ASSERT_TRUE(made) << made.error().long_form();
    for (Daemon* d : {&bo, &cy}) {
      const fs::path to = d->home.projects() / (*made)->folder.filename();
      fs::create_directories(to);
      fs::copy((*made)->folder, to, fs::copy_options::recursive);
      d->hub = d->home.load();
    }
    for (Daemon* d : {&ann, &bo, &cy}) start_daemon(*d, rt, net, clock, admission);
    for (Daemon* d : {&bo, &cy}) watch_teammate(d->hub, d->project(), ann.device());
    ASSERT_TRUE(until([&] {
      for (Daemon* d : {&bo, &cy})
        if (!ann.project()->connected_teammates.get().contains(d->device()) ||
            !d->project()->connected_teammates.get().contains(ann.device()))
          return false;
      return true;
    })) << logs.dump();
    ASSERT_TRUE(write_app_items(*ann.project(), kWindow));
    ASSERT_FALSE(ask(ann, set_request("color-1", 1)).get("error"));
    base = *read_head(*ann.project());
    for (Daemon* d : {&bo, &cy})
      ASSERT_TRUE(until([&] { return read_head(*d->project()) == base; })) << logs.dump();
  }

  template <typename F>
  bool until(F f) {
    return holvan::testing::eventually(std::move(f), 30s);
  }
  Json ask(Daemon& d, Json request) {
    request.as_object().insert_or_assign("project", Json(d.project()->id().hex()));
    auto api = std::make_shared<HubApiService>(d.hub, rt.blocking_pool());
    return rt.block_on(api->answer(std::move(request)));
  }
  static std::optional<ObjectId> ref(const Daemon& d, const std::string& name) {
    auto refs = checked_refs(*d.project());
    EXPECT_TRUE(refs) << refs.error().long_form();
    return refs ? ref_hash(refs->table, name) : std::nullopt;
  }
  static std::string field_of(const Json& answer, std::string_view key) {
    const Json* result = answer.get("result");
    const Json* value = result ? result->get(key) : nullptr;
    return value && value->is_string() ? value->as_string() : "";
  }
  static int64_t exposure_of(const Project& p, const std::string& key) {
    auto items = read_app_items(p);
    if (!items || !items->contains(key)) return -1;
    const Json* e = items->at(key).state.get("exposure");
    return e && e->is_u64() ? static_cast<int64_t>(e->as_u64()) : -1;
  }
  static size_t refs_of(const Daemon& d) { return d.project()->sync.ref_ids.get().size(); }

  // What a daemon that did not check its own lanes left: Bo's head moved to
  // a version that changes "layout-1" (and, with `then_color`, one more on
  // it in his own lane), his branch signed onto it and sent.
  ObjectId plant_refused_version(std::optional<int> then_color = std::nullopt) {
    Project& p = *bo.project();
    const ObjectId head = *read_head(p);
    const ObjectId bad = commit_items(p, *bo.hub, {head}, {{"layout-1", in_lane("layout", 9)}});
    AppItems window = *read_app_items(p);
    window["layout-1"] = in_lane("layout", 9);
    ObjectId top = bad;
    if (then_color) {
      top = commit_items(p, *bo.hub, {bad}, {{"color-1", in_lane("color", *then_color)}});
      window["color-1"] = in_lane("color", *then_color);
    }
    EXPECT_TRUE(p.store->flush());
    EXPECT_TRUE(write_app_items(p, window));
    EXPECT_TRUE(write_head(p, top));
    auto signed_update = publish_own_ref(*bo.hub, p);
    EXPECT_TRUE(signed_update && *signed_update);
    p.head_updates.send(top);
    return bad;
  }
};

// Before: each echo of Bo's refused update reached his daemon's follow of
// main, which signed another update of his branch onto the same head (his own
// table lacks the refused one), which went out and came back: a new update a
// round trip, on every daemon, for ever.
TEST_F(LaneTeam, ARefusedVersionGetsOneLogLineAndNoUpdateInAnswer) {
  const uint64_t follows = bo.review->follow_main.load();
  const size_t before = refs_of(bo);
  const ObjectId bad = plant_refused_version();
  const std::string line = "branch/bo refused: " + lane_refusal_prefix("Bo", "layout") + bad.short_hex() + ")";

  // Ann sends the update back to Bo (she cannot know he has it), and his daemon follows main on it.
  ASSERT_TRUE(until([&] {
    return refs_of(ann) == before + 1 && refs_of(cy) == before + 1 && bo.review->follow_main.load() > follows &&
           !bo.project()->work_lock.locked() && logs.count(line) == 3;
  })) << logs.dump();
  EXPECT_EQ(refs_of(bo), before + 1) << "no update signed in answer to the echo\n" << logs.dump();
  for (Daemon* d : {&ann, &bo, &cy}) EXPECT_EQ(ref(*d, "branch/bo"), std::nullopt) << d->device();

  // Ann's next edit moves main. Bo's daemon, following it, first goes back
  // before the refused version (it held nothing else of his), then takes
  // main as a fast-forward: nothing refused is signed again.
  ASSERT_FALSE(ask(ann, set_request("color-1", 5)).get("error"));
  const ObjectId main = *read_head(*ann.project());
  ASSERT_TRUE(until([&] { return read_head(*bo.project()) == main && !bo.project()->work_lock.locked(); }))
      << logs.dump();
  EXPECT_EQ(*read_app_items(*bo.project()), *read_app_items(*ann.project()));
  EXPECT_EQ(refs_of(bo), before + 2) << "Ann's update of main alone\n" << logs.dump();
  EXPECT_EQ(logs.count("branch/bo refused: "), 3u) << logs.dump();
  EXPECT_EQ(logs.count(": teammates refuse branch/bo at " + bad.short_hex() + "; moved it back to " + base.short_hex()),
            1u)
      << logs.dump();
}

// Before: his branch held the refused version, so every later update of it
// was refused too and his own-lane work never reached the approver.
TEST_F(LaneTeam, ARefusedVersionDoesNotCutItsAuthorOff) {
  // The refused version, then an edit in his own lane on top of it: the
  // first update that echo brings back to his daemon moves the branch back.
  const ObjectId bad = plant_refused_version(3);
  const AppItems kept{{"color-1", in_lane("color", 3)}, {"layout-1", in_lane("layout", 1)}};
  ASSERT_TRUE(until([&] {
    const std::optional<ObjectId> head = read_head(*bo.project());
    // Each daemon logs its one refusal when it meets the update, which may be after Bo moved back.
    return head && ref(ann, "branch/bo") == head && version_items(*bo.project(), *head) == kept &&
           logs.count("branch/bo refused: ") >= 3;
  })) << logs.dump();
  const ObjectId moved = *read_head(*bo.project());
  EXPECT_FALSE(*history_contains(*bo.project()->store, bad, moved)) << "back before the refused version";
  EXPECT_EQ(*version_parents(*load_version(*bo.project()->store, moved)), std::vector<ObjectId>{base});
  EXPECT_EQ(*read_app_items(*bo.project()), kept) << "his window: his lane kept, the other put back";
  EXPECT_EQ(logs.count(": teammates refuse branch/bo at "), 1u) << logs.dump();
  EXPECT_EQ(logs.count("branch/bo refused: "), 3u) << "the one refused update alone\n" << logs.dump();

  // His next edit goes on from there.
  const Json answer = ask(bo, set_request("color-1", 4));
  ASSERT_FALSE(answer.get("error")) << write_json(answer);
  const ObjectId next = *read_head(*bo.project());
  EXPECT_EQ(field_of(answer, "version"), next.short_hex());
  EXPECT_TRUE(*history_contains(*bo.project()->store, moved, next));

  // The approver gets it, and approves it: the team takes it.
  ASSERT_TRUE(until([&] { return ref(ann, "branch/bo") == next; })) << logs.dump();
  const Json approved = ask(ann, Json(JsonObject{{"member", Json("bo")}, {"op", Json("approve")}}));
  ASSERT_FALSE(approved.get("error")) << write_json(approved);
  ASSERT_TRUE(until([&] {
    return exposure_of(*cy.project(), "color-1") == 4 && exposure_of(*bo.project(), "color-1") == 4;
  })) << logs.dump();
  EXPECT_EQ(exposure_of(*ann.project(), "layout-1"), 1);
  EXPECT_EQ(logs.count("branch/bo refused: "), 3u) << "the one refused update alone\n" << logs.dump();
}

}  // namespace
