// "approve" through the local API's op table: its refusals in the order they
// arise, the answer and how each clash is decided, what goes out on the head
// channel and as events, and the end of a view in progress. Ann owns the
// project (a desktop and a laptop), Bo and Dee are members; every device works
// on one project folder and signs its refs explicitly.
#include <gtest/gtest.h>

#include "api/api_node.hpp"
#include "approve/approval.hpp"
#include "approve/member_changes.hpp"
#include "apps/create_project.hpp"
#include "node/sync_sets.hpp"
#include "node/work_tests.hpp"
#include "approve_fixture.hpp"
#include "node_fixture.hpp"
#include "workflow.hpp"

using namespace holvan;
using namespace holvan::nodetest;

namespace {

constexpr const char* kRights = "Only the owner, or someone the owner made an approver, can approve changes";

std::string error(std::string_view text) { return R"({"error":")" + std::string(text) + R"(","ok":false})"; }

template <typename T>
std::vector<T> drain(BroadcastReceiver<T>& rx) {
  std::vector<T> out;
  for (auto got = rx.try_recv(); got.kind == Received<T>::Kind::value; got = rx.try_recv()) out.push_back(*got.value);
  return out;
}

AppItems photos(std::initializer_list<std::pair<const char*, int>> exposures) {
  AppItems out;
  for (const auto& [key, exposure] : exposures) out.emplace(key, photo(exposure));
  return out;
}

struct Approve {
  Runtime rt{2, 2};
  NodeHome ann_home;
  NodeHome laptop_home{7, {.account = "ann", .name = "Ann", .device_label = "ANN-LAPTOP"}};
  NodeHome bo_home{5, {.account = "bo", .name = "Bo", .device_label = "BO-PC"}};
  NodeHome dee_home{8, {.account = "dee", .name = "Dee", .device_label = "DEE-PC"}};
  std::shared_ptr<Hub> ann = ann_home.load();
  std::shared_ptr<Hub> laptop = laptop_home.load();
  std::shared_ptr<Hub> bo = bo_home.load();
  std::shared_ptr<Hub> dee = dee_home.load();
  std::shared_ptr<Project> project = *create_project_folder(
      ann, "P", Binding{}, {{"bo", Member{Role::editor, {}}}, {"dee", Member{Role::editor, {}}}}, "approve");
  BroadcastReceiver<ObjectId> heads = project->head_updates.subscribe();
  BroadcastReceiver<Json> ann_events = ann->node_events.subscribe();
  BroadcastReceiver<Json> bo_events = bo->node_events.subscribe();
  BroadcastReceiver<Json> laptop_events = laptop->node_events.subscribe();

  Approve() {
    // The other devices hold the same project, so the API finds it there too.
    register_project(*bo, project);
    register_project(*laptop, project);
  }

  Json ask(const std::shared_ptr<Hub>& who, const std::shared_ptr<Project>& p, std::string_view text) {
    Json request = *parse_json(text);
    request.as_object().insert_or_assign("op", Json("approve"));
    request.as_object().insert_or_assign("project", Json(p->id().hex()));
    auto api = std::make_shared<HubApiService>(who, rt.blocking_pool());
    return rt.block_on(api->answer(std::move(request)));
  }
  std::string ask_text(const std::shared_ptr<Hub>& who, std::string_view text) {
    return write_json(ask(who, project, text));
  }

  ObjectId edit(const Hub& who, std::vector<ObjectId> parents, const AppItems& items) {
    return commit_items(*project, who, parents, items);
  }
  // `who` moves `name` to `version` after its current update.
  void sign(const Hub& who, const std::string& name, const ObjectId& version) {
    sign_ref_next(*project, who, name, version);
  }
  std::optional<ObjectId> ref(const std::string& name) { return ref_hash(checked_refs(*project)->table, name); }
  void show(const ObjectId& version) {
    ASSERT_TRUE(write_head(*project, version));
    ASSERT_TRUE(write_app_items(*project, items_of(version)));
  }
  AppItems items_of(const ObjectId& version) const { return version_items(*project, version); }
  AppItems app() const { return window_items(*project); }
  std::string message(const ObjectId& version) const { return load_version(*project->store, version)->v.body.message; }
  std::vector<ObjectId> parents(const ObjectId& version) const {
    return *version_parents(*load_version(*project->store, version));
  }
  // Nothing on the head channel and no event on any device since the last look.
  void expect_quiet(std::string_view what) {
    EXPECT_TRUE(drain(heads).empty()) << what;
    EXPECT_TRUE(drain(ann_events).empty()) << what;
    EXPECT_TRUE(drain(bo_events).empty()) << what;
    EXPECT_TRUE(drain(laptop_events).empty()) << what;
  }
};

TEST(ApproveOp, RefusalsInTheOrderTheyArise) {
  Approve t;
  auto live = *create_project_folder(t.ann, "L", Binding{}, {{"bo", Member{Role::editor, {}}}}, "live");
  EXPECT_EQ(write_json(t.ask(t.ann, live, "{}")), error("this project works live: there is nothing to approve"))
      << "even without a member";
  auto blocked = t.rt.block_on(apply_member_changes(
      {MemberOpBlockDevice{t.laptop_home.key.public_key().hex()}}, t.ann, t.project, ReviewHooks{}));
  ASSERT_TRUE(blocked) << blocked.error().long_form();
  drain(t.heads);
  drain(t.ann_events);

  struct Case {
    std::shared_ptr<Hub> who;
    std::string request;
    std::string error;
  };
  auto refused = [&t](const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      EXPECT_EQ(t.ask_text(c.who, c.request), error(c.error)) << c.request;
      t.expect_quiet(c.request);
    }
  };
  // Nothing signed yet.
  refused({
      {t.ann, "{}", "member missing"},
      {t.ann, R"({"member":7})", "member missing"},
      {t.bo, "{}", "member missing"},              // before the rights
      {t.bo, R"({"member":"zed"})", kRights},      // the rights before the member
      {t.laptop, R"({"member":"bo"})", kRights},   // a blocked device of the owner
      {t.ann, R"({"member":"zed"})", "zed is not on this project"},
      {t.ann, R"({"member":"bo"})", "nothing of theirs is waiting"},
  });
  // Bo's work waits; there is no main.
  const ObjectId base = t.edit(*t.ann, {}, photos({{"p1", 1}}));
  const ObjectId b1 = t.edit(*t.bo, {base}, photos({{"p1", 2}}));
  t.sign(*t.bo, "branch/bo", b1);
  const ObjectId elsewhere = t.edit(*t.dee, {base}, photos({{"p1", 3}}));
  refused({
      {t.bo, R"({"member":"bo"})", kRights},
      {t.ann, R"({"member":"bo","version":"zz"})", "no such version"},
      {t.ann, R"({"member":"bo","version":")" + elsewhere.hex() + R"("})", "that version is not one of bo's"},
      {t.ann, R"({"member":"Bo"})", "no main yet"},
  });
  // Main holds the version asked for: no ref moves.
  t.sign(*t.ann, "main", base);
  const std::set<ObjectId> refs = t.project->sync.ref_ids.get();
  const CheckedRefs table = *checked_refs(*t.project);
  refused({{t.ann, R"({"member":"bo","version":")" + base.hex() + R"("})",
            "nothing to approve: main already has this work"}});
  EXPECT_EQ(t.project->sync.ref_ids.get(), refs);
  EXPECT_EQ(*checked_refs(*t.project), table);
  EXPECT_FALSE(t.project->work_lock.locked());
}

// Main moved after Bo merged it in; that merge kept a clash on p1 (Bo's 8
// over main's 7). Bo then changed p2 to 5 and main changed `moved` to 6:
// approving his head decides the clash of the merge (p2, or p1 again) and
// the carried p1 record afterwards.
struct Clashing : Approve {
  ObjectId base, m2, b2, m3, b3;

  explicit Clashing(const char* moved) {
    base = edit(*ann, {}, photos({{"p1#develop", 1}, {"p2#develop", 1}}));
    sign(*ann, "main", base);
    m2 = edit(*ann, {base}, photos({{"p1#develop", 7}}));
    sign(*ann, "main", m2);
    const ObjectId b1 = edit(*bo, {base}, photos({{"p1#develop", 8}}));
    const ObjectStore& store = *project->store;
    auto merged = merge_trees(store, *load_version_at(*project, base), *load_version_at(*project, b1),
                              *load_version_at(*project, m2), review_merge_policy());
    EXPECT_TRUE(merged && merged->clashes.size() == 1u);
    b2 = *commit_version(store, project->info, {b1, m2}, merged->root, "Merged main", *bo->identity.certificate(),
                         bo->identity.key);
    m3 = edit(*ann, {m2}, photos({{moved, 6}}));
    sign(*ann, "main", m3);
    b3 = edit(*bo, {b2}, photos({{"p2#develop", 5}}));
    sign(*bo, "branch/bo", b3);
    show(m3);
    drain(heads);
    drain(ann_events);
  }
};

TEST(ApproveOp, AnswersAndDecidesEveryClash) {
  struct Case {
    const char* moved;   // what main changed after Bo's merge
    const char* fields;  // beside "member"
    int p1, p2;          // main's exposures afterwards
    const char* approval;  // the merge's message
    bool kept_main;        // a version giving main's value back on top
    uint64_t photos;
  } cases[] = {
      {"p2#develop", "", 8, 5, "Approved, 1 clash(es) decided (1 theirs, 0 main)", false, 2},
      {"p2#develop", R"(,"prefer":"theirs")", 8, 5, "Approved, 1 clash(es) decided (1 theirs, 0 main)", false, 2},
      {"p2#develop", R"(,"prefer":"Main")", 8, 5, "Approved, 1 clash(es) decided (1 theirs, 0 main)", false, 2},
      {"p2#develop", R"(,"prefer":"main")", 7, 6, "Approved, 1 clash(es) decided (0 theirs, 1 main)", true, 0},
      {"p2#develop", R"(,"choices":{"p1":"main"})", 7, 5, "Approved, 1 clash(es) decided (1 theirs, 0 main)", true, 1},
      {"p2#develop", R"(,"choices":{"p2#develop":"main","p2":"mine"})", 8, 6,
       "Approved, 1 clash(es) decided (0 theirs, 1 main)", false, 1},
      // The merge gave p1 main's value already: the carried record, decided for main, writes nothing more.
      {"p1#develop", R"(,"prefer":"main")", 6, 5, "Approved, 1 clash(es) decided (0 theirs, 1 main)", false, 1},
      {"p1#develop", "", 8, 5, "Approved, 1 clash(es) decided (1 theirs, 0 main)", false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.moved) + c.fields);
    Clashing t(c.moved);
    const Json answer = t.ask(t.ann, t.project, std::string(R"({"member":"bo")") + c.fields + "}");
    ASSERT_TRUE(answer.get("ok")->as_bool()) << write_json(answer);
    const std::optional<ObjectId> main = t.ref("main");
    ASSERT_TRUE(main);
    // Every clash counts, the merge's and the carried record, whichever side won.
    EXPECT_EQ(write_json(*answer.get("result")),
              R"({"approved":")" + t.b3.hex() + R"(","clashes_decided":2,"main":")" + main->hex() +
                  R"(","member":"bo","photos":)" + std::to_string(c.photos) + "}");
    ObjectId approval = *main;
    if (c.kept_main) {
      EXPECT_EQ(t.message(*main), "Clash decided: kept main's value");
      ASSERT_EQ(t.parents(*main).size(), 1u);
      approval = t.parents(*main)[0];
    }
    EXPECT_EQ(t.message(approval), c.approval);
    EXPECT_EQ(t.parents(approval), (std::vector<ObjectId>{t.m3, t.b3}));
    EXPECT_EQ(t.items_of(*main), photos({{"p1#develop", c.p1}, {"p2#develop", c.p2}}));

    // This device followed main.
    EXPECT_EQ(read_head(*t.project), main);
    EXPECT_EQ(t.app(), t.items_of(*main));
    EXPECT_EQ(drain(t.heads), std::vector<ObjectId>{*main});
    std::vector<Json> events = drain(t.ann_events);
    ASSERT_EQ(events.size(), 2u);
    ASSERT_TRUE(events[0].get("now_ms") && events[0].get("now_ms")->is_number()) << write_json(events[0]);
    events[0].as_object().erase("now_ms");
    EXPECT_EQ(write_json(events[0]), R"({"clashes":0,"event":"synced","from":"Bo","head":")" + main->short_hex() +
                                         R"(","how":"approved","photos":)" + std::to_string(c.photos) +
                                         R"(,"project":")" + t.project->id().hex() + R"("})");
    EXPECT_EQ(events[1].get("event")->as_string(), "review");
    EXPECT_FALSE(t.project->work_lock.locked());
  }
}

// The window shows Dee's work on p2 when Ann approves Bo's on p1.
TEST(ApproveOp, AViewInProgressEndsBeforeTheApproval) {
  Approve t;
  const ObjectId base = t.edit(*t.ann, {}, photos({{"p1", 1}, {"p2", 1}}));
  t.sign(*t.ann, "main", base);
  t.show(base);
  const ObjectId b1 = t.edit(*t.bo, {base}, photos({{"p1", 2}}));
  t.sign(*t.bo, "branch/bo", b1);
  const ObjectId d1 = t.edit(*t.dee, {base}, photos({{"p2", 9}}));
  t.sign(*t.dee, "branch/dee", d1);
  ASSERT_TRUE(write_app_items(*t.project, photos({{"p1", 1}, {"p2", 9}})));
  ASSERT_TRUE(set_shown_version(*t.project, ShownVersion{"dee", {"p2"}, "member", d1}));

  const Json answer = t.ask(t.ann, t.project, R"({"member":"bo"})");
  ASSERT_TRUE(answer.get("ok")->as_bool()) << write_json(answer);
  EXPECT_EQ(shown_version_state(*t.project), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(t.project->folder / kShownFile));
  const std::optional<ObjectId> main = t.ref("main");
  EXPECT_EQ(read_head(*t.project), main) << "main was followed once the view ended";
  EXPECT_EQ(t.app(), photos({{"p1", 2}, {"p2", 1}}));
}

}  // namespace
