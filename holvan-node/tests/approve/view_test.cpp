// "view": showing a member's work (or main's values for the same keys) in
// the app window and putting the head back. Every key a view may have
// changed stays in the record until the window shows the head there again,
// so neither the app watcher, nor an approval, nor "resolve", toy "set" or a
// restart takes a member's values for this device's edit. Ann owns the
// project, Bo and Dee are members; all devices work on one project folder,
// and the window is a fake app behind the run's app seam.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "api/api_node.hpp"
#include "approve/approval.hpp"
#include "approve/clashes.hpp"
#include "approve/member_changes.hpp"
#include "approve/review_hooks.hpp"
#include "apps/create_project.hpp"
#include "node/own_ref.hpp"
#include "approve/review_report.hpp"
#include "node/work_tests.hpp"
#include "apps/app_tasks.hpp"
#include "apps/app_watcher.hpp"
#include "async_test_util.hpp"
#include "atomic_file.hpp"
#include "fake_connector.hpp"
#include "merge.hpp"
#include "approve_fixture.hpp"
#include "node_fixture.hpp"
#include "review_counts.hpp"
#include "share/share_env.hpp"

using namespace holvan;
using namespace holvan::nodetest;
using holvan::testing::eventually;

namespace {

const Binding kSorel{Binding::SorelControl{47300}};

// A version's changes: an item, or none to remove the key.
using Changes = std::vector<std::pair<std::string, std::optional<Item>>>;

std::string error(std::string_view text) { return R"({"error":")" + std::string(text) + R"(","ok":false})"; }
std::string viewing(std::string_view account, int applied, int items, std::string_view side, const ObjectId& v) {
  return R"({"ok":true,"result":{"viewing":{"account":")" + std::string(account) + R"(","applied":)" +
         std::to_string(applied) + R"(,"items":)" + std::to_string(items) + R"(,"side":")" + std::string(side) +
         R"(","version":")" + v.hex() + R"("}}})";
}
const std::string kOff = R"({"ok":true,"result":{"viewing":null}})";

template <typename T>
std::vector<T> drain(BroadcastReceiver<T>& receiver) {
  std::vector<T> out;
  for (auto got = receiver.try_recv(); got.kind == Received<T>::Kind::value; got = receiver.try_recv())
    out.push_back(*got.value);
  return out;
}

std::vector<std::string> event_names(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const Json& e : events) out.push_back(e.get("event")->as_string());
  return out;
}

// Ann's daemon with the project and the fake window; Bo's and Dee's devices
// sign their work into the same folder.
struct Desk {
  Runtime rt{2, 2};
  NodeHome ann_home;
  NodeHome bo_home{5, {.account = "bo", .name = "Bo", .device_label = "BO-PC"}};
  NodeHome dee_home{6, {.account = "dee", .name = "Dee", .device_label = "DEE-PC"}};
  std::shared_ptr<Hub> ann = ann_home.load();
  std::shared_ptr<Hub> bo = bo_home.load();
  std::shared_ptr<Hub> dee = dee_home.load();
  std::shared_ptr<Project> project = *create_project_folder(
      ann, "P", Binding{}, {{"bo", Member{Role::editor, {}}}, {"dee", Member{Role::editor, {}}}}, "approve");
  ManualTaskClock clock{1'700'000'000'000};
  std::shared_ptr<ReviewHookCounts> counts = std::make_shared<ReviewHookCounts>();
  std::mutex app_mu;
  testkit::FakeConnector app;  // under app_mu
  bool watching = false;
  long watch_baseline = 0;

  Desk() { install(); }
  ~Desk() { stop_watcher(); }

  // The run's parts of Ann's daemon: app tasks on the manual clock with the
  // fake window as the app seam, and counted review hooks.
  void install() {
    AppTaskParts parts;
    parts.clock = &clock;
    parts.app_watch = run_app_watch_hooks();
    parts.app_form = [this](Project&, Hub&, const ConnectorBody& body) {
      std::lock_guard lock(app_mu);
      return body(app);
    };
    install_app_tasks(*ann, rt.executor(), rt.blocking_pool(), std::move(parts));
    ShareEnv env;
    env.blocking = &rt.blocking_pool();
    env.review = counted_review_hooks(counts);
    install_share_env(*ann, std::move(env));
  }

  // `who` moves the ref `name` to `version` after its current update.
  void move(const Hub& who, const std::string& name, const ObjectId& version) {
    sign_ref_next(*project, who, name, version);
  }

  // A version signed by `who` on `parent`; the head stays where it is.
  ObjectId version_on(const Hub& who, const ObjectId& parent, const Changes& changes) {
    const ObjectStore& store = *project->store;
    const TreeRoot root = *version_tree_root(*load_version(store, parent));
    std::vector<TreeEdit> edits;
    for (const auto& [key, item] : changes)
      edits.emplace_back(key, item ? std::optional<ObjectId>(*store_item(store, *item)) : std::nullopt);
    auto version = commit_version(store, project->info, {parent}, *update_tree(store, root, edits), "work",
                                  *who.identity.certificate(), who.identity.key);
    EXPECT_TRUE(version) << version.error().long_form();
    EXPECT_TRUE(store.flush());
    return *version;
  }
  // A member's work on `parent`, their branch moved onto it.
  ObjectId work(const Hub& who, const ObjectId& parent, const Changes& changes) {
    const ObjectId v = version_on(who, parent, changes);
    move(who, "branch/" + who.identity.certificate()->body.account, v);
    return v;
  }

  // Ann's first version as head and main, shown in the window: the fake app
  // behind a Sorel binding, or app.json of the toy editor.
  ObjectId start(const AppItems& items, bool toy = false) {
    const ObjectId base = record_version(*project, *ann, items, "base");
    move(*ann, "main", base);
    if (toy) {
      EXPECT_TRUE(write_app_items(*project, photos_of(base)));
    } else {
      EXPECT_TRUE(set_binding(*project, kSorel));
      set_window(photos_of(base));
    }
    return base;
  }

  void with_app(const std::function<void(testkit::FakeConnector&)>& f) {
    std::lock_guard lock(app_mu);
    f(app);
  }
  void set_window(ItemMap items) {
    with_app([&](testkit::FakeConnector& a) { a.app() = std::move(items); });
  }
  ItemMap window() {
    std::lock_guard lock(app_mu);
    return app.app();
  }

  // The photos of a version (its clash records left out: no app holds them).
  AppItems photos_of(const std::optional<ObjectId>& version) const {
    AppItems out;
    if (!version) return out;
    const ObjectStore& store = *project->store;
    const TreeRoot root = *version_tree_root(*load_version(store, *version));
    const auto tree = read_tree(store, root);
    EXPECT_TRUE(tree);
    for (const auto& [name, id] : *tree)
      if (!is_clash_name(name)) out.emplace(name, *load_item(store, id));
    return out;
  }
  std::optional<ObjectId> head() const { return read_head(*project); }
  std::optional<ObjectId> main_ref() const { return ref_hash(checked_refs(*project)->table, "main"); }
  VersionBody body_of(const std::optional<ObjectId>& version) const {
    return load_version(*project->store, *version)->v.body;
  }
  bool shown_file() const { return std::filesystem::exists(project->folder / kShownFile); }
  std::string viewing_in_report() const { return write_json(*review_report(*ann, *project)->get("viewing")); }

  // `op` through the local API as Ann, on the project unless another is given.
  std::string call(std::string_view text, std::string_view op = "view", const Project* on = nullptr) {
    Json request = *parse_json(text);
    request.as_object().insert_or_assign("op", Json(std::string(op)));
    request.as_object().insert_or_assign("project", Json((on ? on : project.get())->id().hex()));
    auto api = std::make_shared<HubApiService>(ann, rt.blocking_pool());
    return write_json(rt.block_on(api->answer(std::move(request))));
  }

  // The app watcher of the run, on the manual clock.
  bool asleep() {
    return eventually([&] { return clock.sleepers() == 1; });
  }
  void start_watcher() {
    watch_baseline = project.use_count();
    start_app_tasks(ann, project);
    watching = true;
    ASSERT_TRUE(asleep());
  }
  // One period: the watcher wakes, does its pass and sleeps again.
  void pass() {
    ASSERT_TRUE(asleep());
    clock.advance(kAppWatchPeriodMs);
    ASSERT_TRUE(asleep());
  }
  void stop_watcher() {
    if (!watching) return;
    watching = false;
    project->left = true;
    // The watcher holds the project until it has ended.
    EXPECT_TRUE(eventually([&] {
      if (project.use_count() <= watch_baseline) return true;
      clock.advance(kAppWatchPeriodMs + kAppWatchFailurePauseMs);
      return false;
    }));
    project->left = false;
  }

  // The daemon stops (nothing of its memory stays) and starts again from its home.
  void restart() {
    stop_watcher();
    const std::string id = project->id().hex();
    std::weak_ptr<Hub> old = ann;
    project.reset();
    ann.reset();
    ASSERT_TRUE(old.expired());
    ann = ann_home.load();
    ASSERT_TRUE(ann);
    restore_left_toy_views(*ann);
    for (const auto& p : registered_projects(*ann))
      if (p->id().hex() == id) project = p;
    ASSERT_TRUE(project);
    install();
  }
};

const char* const kViewRefusal = "Only the owner, or someone the owner made an approver, reviews changes";

TEST(View, RefusalsInOrder) {
  Desk d;
  auto live = *create_project_folder(d.ann, "L", Binding{}, {{"bo", Member{Role::editor, {}}}}, "live");
  // Bo approves; a second device of his account is blocked.
  NodeHome laptop_home{7, {.account = "bo", .name = "Bo", .device_label = "BO-LAPTOP"}};
  std::shared_ptr<Hub> laptop = laptop_home.load();
  ASSERT_TRUE(set_approver(*d.ann, *d.project, "bo", true));
  ASSERT_TRUE(sign_member_changes({MemberOpBlockDevice{laptop_home.key.public_key().hex()}}, *d.ann, *d.project));

  // Bo's work waits; there is no main yet.
  const ObjectId base = record_version(*d.project, *d.ann, {{"p1", photo(1)}, {"p2", photo(1)}}, "base");
  ASSERT_TRUE(set_binding(*d.project, kSorel));
  d.set_window({{"p1", photo(1)}, {"p2", photo(5)}});  // with an edit of Ann's not recorded yet
  const ObjectId b1 = d.work(*d.bo, base, {{"p1", photo(2)}, {"p2", photo(2)}});
  const ObjectId stray = d.version_on(*d.dee, base, {{"p2", photo(3)}});  // on nobody's branch

  struct Case {
    Hub* device;  // nullptr: Ann through the local API
    const Project* on;  // nullptr: the approve project
    std::string request;
    std::string answer;
  } cases[] = {
      // The mode first, before "show" or "member" is read.
      {nullptr, live.get(), R"({"show":"bogus"})", error("this project works live: there is nothing to review")},
      {nullptr, nullptr, R"({"show":"bogus"})", error("show is member, main or off")},
      {nullptr, nullptr, R"({"show":"Main","member":"bo"})", error("show is member, main or off")},
      {nullptr, nullptr, "{}", error("member missing")},
      {nullptr, nullptr, R"({"show":7})", error("member missing")},  // a show that is no text means "member"
      {nullptr, nullptr, R"({"show":"main","member":7})", error("member missing")},
      // Rights before the member is named.
      {d.dee.get(), nullptr, R"({"member":"zed"})", error(kViewRefusal)},
      {laptop.get(), nullptr, R"({"member":"zed"})", error(kViewRefusal)},
      {d.bo.get(), nullptr, R"({"member":"zed"})", error("zed is not on this project")},  // an approver's active device
      {nullptr, nullptr, R"({"member":"zed"})", error("zed is not on this project")},
      {nullptr, nullptr, R"({"member":"dee","version":"zz"})", error("no such version")},
      {nullptr, nullptr, R"({"member":"dee"})", error("nothing of theirs is waiting")},
      {nullptr, nullptr, R"({"member":"bo","version":"zz"})", error("no such version")},
      {nullptr, nullptr, R"({"member":"bo","version":")" + stray.hex() + R"("})",
       error("that version is not one of bo's")},
      {nullptr, nullptr, R"({"member":"Bo","version":")" + b1.hex().substr(0, 8) + R"("})", error("no main yet")},
  };
  for (const auto& c : cases) {
    std::string got;
    if (!c.device) {
      got = d.call(c.request, "view", c.on);
    } else {
      // Another device holds the project in its own home: the operation's body.
      const Json request = *parse_json(c.request);
      const Json* version = request.get("version");
      const std::optional<std::string> v = version ? std::optional(version->as_string()) : std::nullopt;
      auto body = view_work(*c.device, *d.project, "member", request.get("member")->as_string(), v);
      got = body ? "viewed" : error(body.error().message());
    }
    EXPECT_EQ(got, c.answer) << c.request;
  }
  EXPECT_EQ(shown_version_state(*d.project), std::nullopt);
  EXPECT_FALSE(d.shown_file());
  EXPECT_EQ(d.head(), base) << "nothing recorded before a refusal";
  EXPECT_EQ(d.window(), (ItemMap{{"p1", photo(1)}, {"p2", photo(5)}}));

  // With main, the app's refusal of a key is the answer, with its causes.
  d.move(*d.ann, "main", base);
  d.with_app([](testkit::FakeConnector& a) {
    a.fail_apply_key("p2", Error("disk full").context("Sorel refused the change"));
  });
  EXPECT_EQ(d.call(R"({"member":"bo"})"), error("could not show it in the window: Sorel refused the change: disk full"));
  EXPECT_FALSE(d.project->work_lock.locked());
}

TEST(View, AnswersWithTheMembersChangedKeys) {
  Desk d;
  const ObjectId base = d.start({{"p1", photo(1)}, {"p2", photo(1)}, {"p3", photo(1)}});
  // Main drops p2 as well, so neither Bo's work nor the window holds it.
  const ObjectId m = d.version_on(*d.ann, base, {{"p2", std::nullopt}});
  d.move(*d.ann, "main", m);
  ASSERT_TRUE(write_head(*d.project, m));
  d.set_window(d.photos_of(m));
  // Bo changes p1, drops p2, adds p4, and carries a clash record of p3.
  const ObjectId one = *store_item(*d.project->store, photo(1));
  const ObjectId seven = *store_item(*d.project->store, photo(7));
  const ObjectId b1 = d.work(*d.bo, base,
                             {{"p1", photo(2)},
                              {"p2", std::nullopt},
                              {"p4", photo(4)},
                              {clash_name("p3", one, seven), clash_item("p3", {"Exposure"}, one, seven)}});

  const AppItems head_window = d.photos_of(m);
  AppItems bos_window = head_window;
  bos_window["p1"] = photo(2);
  bos_window["p4"] = photo(4);
  struct Case {
    const char* side;
    int applied;
    AppItems window;
  } cases[] = {
      {"main", 0, head_window},  // the window shows the head already; p2 and p4 are on neither side
      {"member", 2, bos_window},  // p1 and p4; p2 is on neither side
      {"main", 2, head_window},   // p1 back, p4 gone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.side);
    EXPECT_EQ(d.call(R"({"show":")" + std::string(c.side) + R"(","member":"Bo"})"),
              viewing("bo", c.applied, 3, c.side, b1));
    EXPECT_EQ(d.window(), c.window);
    EXPECT_EQ(shown_version_state(*d.project), (ShownVersion{"bo", {"p1", "p2", "p4"}, c.side, b1}));
    EXPECT_EQ(read_shown_file(d.project->folder), shown_version_state(*d.project));
    EXPECT_EQ(d.viewing_in_report(), R"({"account":"bo","name":"Bo","side":")" + std::string(c.side) +
                                         R"(","version":")" + b1.hex() + R"("})");
  }
  EXPECT_EQ(d.head(), m) << "nothing recorded";

  EXPECT_EQ(d.call(R"({"member":"bo"})"), viewing("bo", 2, 3, "member", b1));
  EXPECT_EQ(d.call(R"({"show":"off"})"), kOff);
  EXPECT_EQ(d.window(), head_window);
  EXPECT_EQ(shown_version_state(*d.project), std::nullopt);
  EXPECT_FALSE(d.shown_file());
  EXPECT_EQ(d.viewing_in_report(), "null");
}

TEST(View, OffAnswersNullAndFollowsMain) {
  Desk d;
  const ObjectId base = d.start({{"p1", photo(1)}});
  auto heads = d.project->head_updates.subscribe();

  // Nothing shown and nothing to follow: main is still followed.
  EXPECT_EQ(d.call(R"({"show":"off"})"), kOff);
  EXPECT_EQ(d.counts->follow_main.load(), 1u);
  EXPECT_TRUE(drain(heads).empty()) << "nothing came in";

  // Bo's work is shown while main moves on (an approval made elsewhere).
  const ObjectId b1 = d.work(*d.bo, base, {{"p1", photo(2)}});
  EXPECT_EQ(d.call(R"({"member":"bo"})"), viewing("bo", 1, 1, "member", b1));
  const ObjectId m = d.version_on(*d.ann, base, {{"p2", photo(2)}});
  d.move(*d.ann, "main", m);
  EXPECT_EQ(d.call(R"({"show":"off"})"), kOff);
  EXPECT_EQ(d.counts->follow_main.load(), 2u);
  EXPECT_EQ(d.head(), m);
  EXPECT_EQ(d.window(), d.photos_of(m)) << "the head back, then main brought in";
  EXPECT_EQ(drain(heads), std::vector<ObjectId>{m});
  EXPECT_EQ(shown_version_state(*d.project), std::nullopt);
  EXPECT_FALSE(d.project->work_lock.locked());
}

TEST(View, TheFirstViewRecordsTheWindowFirst) {
  Desk d;
  const ObjectId base = d.start({{"p1", photo(1)}, {"p2", photo(1)}});
  const ObjectId b1 = d.work(*d.bo, base, {{"p1", photo(2)}});
  const ObjectId d1 = d.work(*d.dee, base, {{"p1", photo(3)}});
  auto events = d.ann->node_events.subscribe();
  auto heads = d.project->head_updates.subscribe();

  // Ann's edit that the watcher has not recorded yet becomes a version before Bo's values cover the window.
  d.with_app([](testkit::FakeConnector& a) { a.app()["p2"] = photo(5); });
  EXPECT_EQ(d.call(R"({"member":"bo"})"), viewing("bo", 1, 1, "member", b1));
  const std::optional<ObjectId> recorded = d.head();
  ASSERT_NE(recorded, base);
  EXPECT_EQ(d.body_of(recorded).parents, std::vector<std::string>{base.hex()});
  EXPECT_EQ(d.body_of(recorded).message, "Edit in Sorel");
  EXPECT_EQ(d.photos_of(recorded), (AppItems{{"p1", photo(1)}, {"p2", photo(5)}}));
  EXPECT_EQ(d.main_ref(), recorded) << "published";
  EXPECT_EQ(drain(heads), std::vector<ObjectId>{*recorded});
  for (const std::string& name : event_names(drain(events))) EXPECT_NE(name, "saved");

  // A second view replaces the first without recording: the window shows a member's values.
  d.with_app([](testkit::FakeConnector& a) { a.app()["p2"] = photo(6); });
  EXPECT_EQ(d.call(R"({"member":"dee"})"), viewing("dee", 1, 1, "member", d1));
  EXPECT_EQ(d.head(), recorded);
  EXPECT_TRUE(drain(heads).empty());
  for (const std::string& name : event_names(drain(events))) EXPECT_NE(name, "saved");

  // Back on the head, Ann's later edit is still in the window and the watcher records it alone.
  EXPECT_EQ(d.call(R"({"show":"off"})"), kOff);
  EXPECT_EQ(d.window(), (ItemMap{{"p1", photo(1)}, {"p2", photo(6)}}));
  d.start_watcher();
  d.pass();
  EXPECT_EQ(d.body_of(d.head()).parents, std::vector<std::string>{recorded->hex()});
  EXPECT_EQ(d.photos_of(d.head()), (AppItems{{"p1", photo(1)}, {"p2", photo(6)}}));
}

// Bo's view is replaced by Dee's; they share p2. Whatever ends Dee's view,
// nothing of Bo's (p1) may be left in the window to be taken for Ann's edit.
TEST(View, ReplacingAViewLeavesNothingOfTheFirst) {
  for (const std::string ending : {"off", "approve"}) {
    SCOPED_TRACE(ending);
    Desk d;
    const ObjectId base = d.start({{"p1", photo(1)}, {"p2", photo(1)}, {"p3", photo(1)}});
    const ObjectId b1 = d.work(*d.bo, base, {{"p1", photo(2)}, {"p2", photo(2)}});
    const ObjectId d1 = d.work(*d.dee, base, {{"p2", photo(3)}, {"p3", photo(3)}});
    d.start_watcher();
    EXPECT_EQ(d.call(R"({"member":"bo"})"), viewing("bo", 2, 2, "member", b1));
    d.pass();
    EXPECT_EQ(d.call(R"({"member":"dee"})"), viewing("dee", 2, 2, "member", d1));
    EXPECT_EQ(d.window(), (ItemMap{{"p1", photo(1)}, {"p2", photo(3)}, {"p3", photo(3)}}));
    d.pass();
    EXPECT_EQ(d.head(), base) << "nothing recorded while a view is shown";

    if (ending == "off") {
      EXPECT_EQ(d.call(R"({"show":"off"})"), kOff);
      EXPECT_EQ(d.head(), base);
    } else {
      const std::string approved = d.call(R"({"member":"dee"})", "approve");
      EXPECT_NE(approved.find(R"("ok":true)"), std::string::npos) << approved;
      EXPECT_EQ(d.photos_of(d.main_ref()), (AppItems{{"p1", photo(1)}, {"p2", photo(3)}, {"p3", photo(3)}}))
          << "the approval holds Dee's work and nothing of Bo's";
      EXPECT_EQ(d.head(), d.main_ref());
    }
    const std::optional<ObjectId> ended = d.head();
    d.pass();
    EXPECT_EQ(d.head(), ended) << "the watcher finds nothing to record";
    EXPECT_EQ(d.window(), d.photos_of(ended));
    EXPECT_EQ(d.main_ref(), ended);
    EXPECT_EQ(shown_version_state(*d.project), std::nullopt);
    EXPECT_FALSE(d.shown_file());
  }
}

// The show fails at its second key, after the first took Bo's value.
TEST(View, AFailedShowKeepsTheRecordUntilTheHeadIsBack) {
  const Error refused = Error("disk full").context("Sorel refused the change");
  struct Case {
    const char* name;
    std::function<void(testkit::FakeConnector&)> fault;
    bool kept;  // the head could not be put back: the record stays
  } cases[] = {
      {"the app refuses every change after the first", [&](auto& a) { a.fail_apply_after(1, refused); }, true},
      {"the app refuses the second key only", [&](auto& a) { a.fail_apply_key("p2", refused); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desk d;
    const ObjectId base = d.start({{"p1", photo(1)}, {"p2", photo(1)}});
    const ObjectId b1 = d.work(*d.bo, base, {{"p1", photo(2)}, {"p2", photo(2)}});
    d.start_watcher();
    d.with_app(c.fault);
    EXPECT_EQ(d.call(R"({"member":"bo"})"), error("could not show it in the window: Sorel refused the change: disk full"));
    if (c.kept) {
      const ShownVersion left{"bo", {"p1", "p2"}, "member", b1};
      EXPECT_EQ(shown_version_state(*d.project), left);
      EXPECT_EQ(read_shown_file(d.project->folder), left);
      EXPECT_EQ(d.window().at("p1"), photo(2));
    } else {
      EXPECT_EQ(shown_version_state(*d.project), std::nullopt);
      EXPECT_FALSE(d.shown_file());
      EXPECT_EQ(d.window(), d.photos_of(base));
    }
    d.pass();
    EXPECT_EQ(d.head(), base) << "the watcher records nothing";

    d.with_app([](auto& a) { a.clear_faults(); });
    EXPECT_EQ(d.call(R"({"show":"off"})"), kOff);
    EXPECT_EQ(shown_version_state(*d.project), std::nullopt);
    EXPECT_FALSE(d.shown_file());
    EXPECT_EQ(d.window(), d.photos_of(base));
    d.pass();
    EXPECT_EQ(d.head(), base);
  }
}

// Dee's view replaces Bo's only once Bo's key shows the head again.
TEST(View, AViewStaysWhileItsKeysCannotGoBack) {
  Desk d;
  const ObjectId base = d.start({{"p1", photo(1)}, {"p2", photo(1)}});
  const ObjectId b1 = d.work(*d.bo, base, {{"p1", photo(2)}});
  const ObjectId d1 = d.work(*d.dee, base, {{"p2", photo(3)}});
  EXPECT_EQ(d.call(R"({"member":"bo"})"), viewing("bo", 1, 1, "member", b1));
  d.with_app([](auto& a) { a.fail_apply_key("p1", Error("disk full").context("Sorel refused the change")); });
  EXPECT_EQ(d.call(R"({"member":"dee"})"), error("could not show it in the window: Sorel refused the change: disk full"));
  const ShownVersion bos{"bo", {"p1"}, "member", b1};
  EXPECT_EQ(shown_version_state(*d.project), bos);
  EXPECT_EQ(read_shown_file(d.project->folder), bos);
  EXPECT_EQ(d.window(), (ItemMap{{"p1", photo(2)}, {"p2", photo(1)}})) << "Dee's work is not shown";

  d.with_app([](auto& a) { a.clear_faults(); });
  EXPECT_EQ(d.call(R"({"member":"dee"})"), viewing("dee", 1, 1, "member", d1));
  EXPECT_EQ(d.window(), (ItemMap{{"p1", photo(1)}, {"p2", photo(3)}}));
  EXPECT_EQ(d.call(R"({"show":"off"})"), kOff);
  EXPECT_EQ(d.window(), d.photos_of(base));
  EXPECT_EQ(d.head(), base);
}

TEST(View, ResolveRecordsNoShownValue) {
  Desk d;
  const ObjectId one = *store_item(*d.project->store, photo(1));
  const ObjectId eight = *store_item(*d.project->store, photo(8));
  const std::string clash = clash_name("p3", one, eight);
  const ObjectId base = d.start({{"p1", photo(1)}, {"p3", photo(1)}, {clash, clash_item("p3", {"Exposure"}, one, eight)}});
  const ObjectId b1 = d.work(*d.bo, base, {{"p1", photo(2)}});
  EXPECT_EQ(d.call(R"({"member":"bo"})"), viewing("bo", 1, 1, "member", b1));

  const std::string settled = d.call(R"({"clash":")" + clash + R"(","pick":"b"})", "resolve");
  EXPECT_NE(settled.find(R"("ok":true)"), std::string::npos) << settled;
  EXPECT_EQ(d.body_of(d.head()).parents, std::vector<std::string>{base.hex()}) << "no edit recorded first";
  EXPECT_EQ(d.body_of(d.head()).message, "Clash settled");
  EXPECT_EQ(d.photos_of(d.head()).at("p1"), photo(1));
  EXPECT_TRUE(shown_version_state(*d.project)) << "the view goes on";

  const std::optional<ObjectId> now = d.head();
  EXPECT_EQ(d.call(R"({"show":"off"})"), kOff);
  EXPECT_EQ(d.window(), d.photos_of(now));
  d.start_watcher();
  d.pass();
  EXPECT_EQ(d.head(), now);
}

TEST(View, ToySetPutsTheHeadBackFirst) {
  Desk d;
  const ObjectId base = d.start({{"p1", photo(1)}, {"p2", photo(1)}}, /*toy=*/true);
  const ObjectId b1 = d.work(*d.bo, base, {{"p1", photo(2)}});
  EXPECT_EQ(d.call(R"({"member":"bo"})"), viewing("bo", 1, 1, "member", b1));
  EXPECT_EQ(read_app_items(*d.project)->at("p1"), photo(2));

  const std::string set = d.call(R"({"key":"p2","field":"exposure","value":9})", "set");
  EXPECT_NE(set.find(R"("ok":true)"), std::string::npos) << set;
  EXPECT_EQ(d.body_of(d.head()).parents, std::vector<std::string>{base.hex()});
  EXPECT_EQ(d.photos_of(d.head()), (AppItems{{"p1", photo(1)}, {"p2", photo(9)}}));
  EXPECT_EQ(*read_app_items(*d.project), d.photos_of(d.head()));
  EXPECT_EQ(shown_version_state(*d.project), std::nullopt);
  EXPECT_FALSE(d.shown_file());
}

// The daemon stops while Bo's work is shown; the next run puts the head back
// before its watcher records anything, trying again while the app is away.
TEST(View, AViewLeftByTheLastRunIsPutBackFirst) {
  for (const bool app_away : {false, true}) {
    SCOPED_TRACE(app_away ? "the app is away at first" : "the app is there");
    Desk d;
    const ObjectId base = d.start({{"p1", photo(1)}, {"p2", photo(1)}});
    const ObjectId b1 = d.work(*d.bo, base, {{"p1", photo(2)}});
    EXPECT_EQ(d.call(R"({"member":"bo"})"), viewing("bo", 1, 1, "member", b1));
    const ShownVersion left{"bo", {"p1"}, "member", b1};

    d.restart();
    EXPECT_EQ(shown_version_state(*d.project), left) << "read back from the project folder";
    if (app_away) {
      d.with_app([](auto& a) { a.fail_items(Error("connection refused")); });
      d.start_watcher();
      EXPECT_EQ(d.head(), base);
      EXPECT_EQ(shown_version_state(*d.project), left);
      EXPECT_TRUE(d.shown_file());
      d.with_app([](auto& a) { a.clear_faults(); });
      d.pass();
    } else {
      d.start_watcher();  // the first pass comes at once
    }
    EXPECT_EQ(d.head(), base);
    EXPECT_EQ(d.window(), d.photos_of(base));
    EXPECT_EQ(shown_version_state(*d.project), std::nullopt);
    EXPECT_FALSE(d.shown_file());
    d.pass();
    EXPECT_EQ(d.head(), base);
  }
}

// The toy editor has no app watcher: its app.json goes back to the head as
// the project loads. An app.json that cannot be read then keeps the record,
// so nothing records Bo's values until the view is ended.
TEST(View, AToyViewLeftByTheLastRunIsPutBackAtLoad) {
  for (const bool readable : {true, false}) {
    SCOPED_TRACE(readable ? "app.json reads" : "app.json does not read at load");
    Desk d;
    const ObjectId base = d.start({{"p1", photo(1)}, {"p2", photo(1)}}, /*toy=*/true);
    const ObjectId b1 = d.work(*d.bo, base, {{"p1", photo(2)}});
    EXPECT_EQ(d.call(R"({"member":"bo"})"), viewing("bo", 1, 1, "member", b1));
    const std::filesystem::path app_json = d.project->folder / "app.json";
    const std::string shown = *read_file(app_json);
    if (!readable) {
      ASSERT_TRUE(write_file_atomic(app_json, std::string("{")));
    }

    d.restart();
    EXPECT_EQ(d.head(), base);
    if (readable) {
      EXPECT_EQ(*read_app_items(*d.project), d.photos_of(base));
      EXPECT_EQ(shown_version_state(*d.project), std::nullopt);
      EXPECT_FALSE(d.shown_file());
      continue;
    }
    EXPECT_EQ(shown_version_state(*d.project), (ShownVersion{"bo", {"p1"}, "member", b1}));
    EXPECT_TRUE(d.shown_file());
    ASSERT_TRUE(write_file_atomic(app_json, shown));
    EXPECT_EQ(d.call(R"({"show":"off"})"), kOff);
    EXPECT_EQ(*read_app_items(*d.project), d.photos_of(base));
    EXPECT_EQ(d.head(), base);
  }
}

TEST(ReadShownFile, MissingDamagedAndGood) {
  testkit::TempDir dir;
  const ObjectId v = hash_bytes(std::string_view("bo's work"));
  const std::string hex = v.hex();
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no file
    std::optional<ShownVersion> record;
  } cases[] = {
      {"no file", std::nullopt, std::nullopt},
      {"a record", R"({"account":"bo","keys":["p1","p2"],"side":"member","version":")" + hex + R"("})",
       ShownVersion{"bo", {"p1", "p2"}, "member", v}},
      {"no keys", R"({"account":"bo","keys":[],"side":"main","version":")" + hex + R"("})",
       ShownVersion{"bo", {}, "main", v}},
      {"not JSON", R"({"account":"bo",)", std::nullopt},
      {"no account", R"({"keys":["p1"],"side":"member","version":")" + hex + R"("})", std::nullopt},
      {"keys not a list", R"({"account":"bo","keys":"p1","side":"member","version":")" + hex + R"("})",
       std::nullopt},
      {"a key that is no text", R"({"account":"bo","keys":["p1",2],"side":"member","version":")" + hex + R"("})",
       std::nullopt},
      {"a version that is no id", R"({"account":"bo","keys":["p1"],"side":"member","version":"b1"})", std::nullopt},
  };
  const std::filesystem::path file = dir.path() / kShownFile;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file);
    if (c.text) {
      ASSERT_TRUE(write_file_atomic(file, *c.text));
    }
    ::testing::internal::CaptureStderr();
    const std::optional<ShownVersion> got = read_shown_file(dir.path());
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.record);
    const bool damaged = c.text && !c.record;
    if (damaged) {
      EXPECT_EQ(log.rfind("[holvand] cannot read " + file.string() + ": ", 0), 0u) << log;
      EXPECT_TRUE(log.ends_with("; the window is taken to show the head\n")) << log;
      EXPECT_TRUE(std::filesystem::exists(file)) << "left alone";
    } else {
      EXPECT_EQ(log, "");
    }
  }
}

}  // namespace
