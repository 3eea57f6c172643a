// App operations through the dispatcher on real project folders: the toy
// binding end to end over app.json, the refusal of families not built, the
// serialisation of toy operations, the blocking pool, and relinking with
// kept.json.
#include "apps/app_ops.hpp"
#include "apps/create_project.hpp"
#include "node/sync_sets.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fake_connector.hpp"
#include "node_fixture.hpp"
#include "teammates.hpp"

using namespace holvan;
using nodetest::NodeHome;

namespace {

Item photo(std::string_view state) { return Item{"lab.photo", "develop", 1, *parse_json(state), {}}; }

struct ToyProject {
  NodeHome home;
  std::shared_ptr<Hub> hub = home.load();
  std::shared_ptr<Project> project;

  explicit ToyProject(Binding binding = Binding{}, std::map<std::string, Member> members = {}) {
    auto created = create_project_folder(hub, "P", binding, std::move(members), "live");
    EXPECT_TRUE(created) << created.error().long_form();
    project = *created;
  }
  ProjectHandle handle() { return project_handle(*project, *hub).value(); }
  Bytes app_json() const { return read_file(project->folder / "app.json").value_or("<missing>"); }
  ItemMap app() const { return read_app_items(*project).value_or(ItemMap{}); }
};

}  // namespace

TEST(ToyBinding, RecordsEditsAndShowsVersions) {
  ToyProject t;
  Project& p = *t.project;
  Hub& hub = *t.hub;

  ASSERT_TRUE(app_op_apply_item(p, hub, "a", photo(R"({"exposure":1})")));
  ASSERT_TRUE(app_op_apply_item(p, hub, "b", photo(R"({"exposure":2})")));
  ASSERT_TRUE(app_op_apply_item(p, hub, "sorel", Item{"sorel.develop", "develop", 1, Json(), {}}));  // passed over
  EXPECT_EQ(t.app(), (ItemMap{{"a", photo(R"({"exposure":1})")}, {"b", photo(R"({"exposure":2})")}}));

  ProjectHandle h = t.handle();
  auto recorded = app_op_record_edit(p, hub, h);
  ASSERT_TRUE(recorded) << recorded.error().long_form();
  ASSERT_TRUE(*recorded);
  EXPECT_EQ(h.head, *recorded);
  EXPECT_EQ(load_version(*p.store, **recorded)->v.body.message, "Edit in Sorel");
  ASSERT_TRUE(write_head(p, h.head));
  // Nothing changed since: no version, and app.json is written again as it was.
  const Bytes before = t.app_json();
  EXPECT_EQ(*app_op_record_edit(p, hub, h), std::nullopt);
  EXPECT_EQ(t.app_json(), before);

  // A teammate's version: "a" changed, "b" removed, "c" added.
  const ItemMap theirs{{"a", photo(R"({"exposure":5})")}, {"c", photo(R"({"exposure":3})")}};
  std::vector<TreeEdit> edits;
  for (const auto& [k, item] : theirs) edits.emplace_back(k, *store_item(*p.store, item));
  TreeRoot root = *update_tree(*p.store, std::nullopt, edits);
  ObjectId teammate = *commit_version(*p.store, p.info, {*h.head}, root, "theirs", *hub.identity.certificate(),
                                      hub.identity.key);
  // Shown for review: every listed key as the version has it.
  EXPECT_EQ(*app_op_show_keys(p, hub, {"a", "b", "c"}, root), 3u);
  EXPECT_EQ(t.app(), theirs);
  // Back to the head, then taken as a whole tree (the set only sets items).
  ASSERT_TRUE(binding_op_show_version(p, hub, {"a", "b", "c"}, *version_tree_root(*load_version(*p.store, *h.head))));
  EXPECT_EQ(t.app().size(), 2u);
  ChangeSet changes = *read_tree(*p.store, root);
  ASSERT_TRUE(binding_op_apply_change_set(p, hub, changes));
  EXPECT_EQ(t.app(), (ItemMap{{"a", theirs.at("a")}, {"b", photo(R"({"exposure":2})")}, {"c", theirs.at("c")}}));

  ASSERT_TRUE(write_head(p, teammate));
  ProjectHandle h2 = t.handle();
  auto again = binding_op_record_edit(p, hub, h2);
  ASSERT_TRUE(again) << again.error().long_form();
  ASSERT_TRUE(*again);  // "b" is still in the app: recorded on the teammate's version
  EXPECT_EQ(*version_parents(*load_version(*p.store, **again)), (std::vector<ObjectId>{teammate}));
}

TEST(ToyBinding, TakesATeammatesVersion) {
  ToyProject t(Binding{}, {{"bob", Member{Role::editor, {}}}});
  Project& p = *t.project;
  Hub& hub = *t.hub;
  const testkit::Teammate bob = testkit::teammate(2, "bob", "Bob");
  const testkit::Teammate carol = testkit::teammate(3, "carol", "Carol");

  ASSERT_TRUE(app_op_apply_item(p, hub, "a", photo("1")));
  ProjectHandle h = t.handle();
  ASSERT_TRUE(app_op_record_edit(p, hub, h));
  ASSERT_TRUE(write_head(p, h.head));

  // Bob changes "a" and adds "c" on our head, while we edit "b" without recording it.
  ManualClock clock(now_ms() + 1000);
  ObjectId theirs = testkit::commit_items(*p.store, p.info, {*h.head},
                                          {{"a", photo("5")}, {"c", photo("3")}}, bob, clock);
  ObjectId stranger = testkit::commit_items(*p.store, p.info, {*h.head}, {{"a", photo("9")}}, carol, clock);
  ASSERT_TRUE(app_op_apply_item(p, hub, "b", photo("2")));

  // A version from someone who is not a member is refused and changes nothing.
  ProjectHandle refused = t.handle();
  const Bytes before = t.app_json();
  EXPECT_FALSE(binding_op_check_and_bring_in(p, hub, refused, stranger));
  EXPECT_EQ(t.app_json(), before);
  EXPECT_EQ(refused.head, h.head);

  ProjectHandle h2 = t.handle();
  auto outcome = binding_op_check_and_bring_in(p, hub, h2, theirs);
  ASSERT_TRUE(outcome) << outcome.error().long_form();
  ASSERT_TRUE(std::holds_alternative<BringInOutcome::Merged>(outcome->value));
  EXPECT_EQ(t.app(), (ItemMap{{"a", photo("5")}, {"b", photo("2")}, {"c", photo("3")}}));
  ASSERT_TRUE(write_head(p, h2.head));
  // Our unrecorded edit was recorded before the merge, under its own label.
  ObjectId ours = version_parents(*load_version(*p.store, *h2.head))->at(0);
  EXPECT_EQ(load_version(*p.store, ours)->v.body.message, "Before bringing in changes");

  // Bringing in what the head already holds changes nothing.
  ProjectHandle h3 = t.handle();
  auto again = binding_op_bring_in(p, hub, h3, theirs);
  ASSERT_TRUE(again) << again.error().long_form();
  EXPECT_TRUE(std::holds_alternative<BringInOutcome::Unchanged>(again->value));
  EXPECT_EQ(h3.head, h2.head);
}

TEST(ToyBinding, FailuresLeaveAppJsonAlone) {
  ToyProject t;
  Project& p = *t.project;
  Hub& hub = *t.hub;
  // Another layout of the same items is read as it stands: a read writes nothing.
  const std::string compact = R"({"a":{"kind":"lab.photo","lane":"develop","schema":1,"state":1,"assets":[]}})";
  ASSERT_TRUE(write_file_atomic(p.folder / "app.json", compact));
  auto items = app_op_items(p, hub);
  ASSERT_TRUE(items) << items.error().long_form();
  EXPECT_EQ(*items, (ItemMap{{"a", photo("1")}}));
  EXPECT_EQ(t.app_json(), compact);
  const Bytes before = t.app_json();

  // show_version has no ownership test: the toy editor's refusal ends it unsaved.
  const Item foreign{"sorel.develop", "develop", 1, Json(), {}};
  std::vector<TreeEdit> edits{{"a", *store_item(*p.store, photo("2"))}, {"f", *store_item(*p.store, foreign)}};
  TreeRoot root = *update_tree(*p.store, std::nullopt, edits);
  auto shown = binding_op_show_version(p, hub, {"a", "f"}, root);
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().message(), "toy editor cannot hold sorel.develop");
  EXPECT_EQ(t.app_json(), before);

  // Own values skip foreign kinds; apply_item of nothing under an absent key succeeds.
  ASSERT_TRUE(binding_op_apply_own_values(p, hub, {{"f", foreign}, {"a", photo("3")}}));
  ASSERT_TRUE(app_op_apply_item(p, hub, "absent", std::nullopt));
  EXPECT_EQ(t.app(), (ItemMap{{"a", photo("3")}}));

  // A foreign kind in app.json is exported as it is and refused by the recording.
  ASSERT_TRUE(write_app_items(p, {{"f", foreign}}));
  ProjectHandle h = t.handle();
  auto recorded = app_op_record_edit(p, hub, h);
  ASSERT_FALSE(recorded);
  EXPECT_EQ(recorded.error().message(), "connector lab.toy-editor returned an item of kind sorel.develop it does not own");

  // No app.json: every operation fails and writes nothing.
  std::filesystem::remove(p.folder / "app.json");
  EXPECT_FALSE(app_op_items(p, hub));
  EXPECT_FALSE(app_op_apply_item(p, hub, "a", photo("1")));
  EXPECT_FALSE(std::filesystem::exists(p.folder / "app.json"));
}

TEST(AppDispatch, ACadraBindingWithoutItsAppFailsAndChangesNothing) {
  // Nothing listens on port 2; there is no tool "c".
  const std::pair<Binding, std::string> bindings[] = {
      {Binding{Binding::CadraControl{2}}, "Cadra is not running with its control port"},
      {Binding{Binding::CadraHeadless{"c", std::nullopt}}, "cannot start c"}};
  ToyProject t;
  Project& p = *t.project;
  for (const auto& [b, why] : bindings) {
    ASSERT_TRUE(set_binding(p, b));
    const Bytes before = t.app_json();
    auto items = app_op_items(p, *t.hub);
    ASSERT_FALSE(items);
    EXPECT_EQ(items.error().message(), why);
    EXPECT_FALSE(app_op_apply_item(p, *t.hub, "a", photo("1")));
    EXPECT_EQ(t.app_json(), before);
    // Creating a project records its first version through the binding: refused too, no folder left.
    auto created = create_project_folder(t.hub, "F", b, {}, "live");
    ASSERT_FALSE(created);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t.home.projects()), {}), 1);
  }
}

TEST(ToyBinding, OperationsOfOneProjectDoNotLoseChanges) {
  ToyProject t;
  constexpr int kEach = 40;
  auto writer = [&](std::string prefix) {
    for (int i = 0; i < kEach; ++i)
      ASSERT_TRUE(app_op_apply_item(*t.project, *t.hub, prefix + std::to_string(i), photo(std::to_string(i))));
  };
  std::thread a(writer, "a"), b(writer, "b");
  a.join();
  b.join();
  EXPECT_EQ(t.app().size(), 2u * kEach);
}

TEST(AppDispatch, RunsOnTheBlockingPool) {
  ToyProject t;
  Runtime rt(2, 2);
  std::atomic<bool> on_io{true};
  auto result = rt.block_on([&]() -> Task<Result<ItemMap>> {
    co_await app_op_apply_item(rt.blocking_pool(), *t.project, *t.hub, "a", photo("1"));
    co_return co_await run_app_operation<ItemMap>(rt.blocking_pool(), *t.project, *t.hub, [&](Connector& c) {
      on_io = rt.io().get_executor().running_in_this_thread();
      return c.items();
    });
  }());
  rt.shutdown();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (ItemMap{{"a", photo("1")}}));
  EXPECT_FALSE(on_io);
}

TEST(RelinkApp, KeepsOlderStatesInKeptJson) {
  ToyProject t;
  Project& p = *t.project;
  Hub& hub = *t.hub;
  ObjectId first = nodetest::record_version(p, hub, {{"a", photo("1")}}, "one");
  ObjectId head = nodetest::record_version(p, hub, {{"a", photo("2")}}, "two");
  (void)first;

  ASSERT_TRUE(write_file_atomic(p.folder / "kept.json", "not a list"));
  testkit::FakeConnector window(testkit::FakeConnector::default_info(), {{"a", photo("1")}});
  auto r = relink_app(p, hub, window);
  ASSERT_TRUE(r) << r.error().long_form();
  ASSERT_TRUE(r->kept);
  EXPECT_EQ(read_file(p.folder / "kept.json").value(), "[\"" + hash_hex(*r->kept) + "\"]");
  EXPECT_EQ(read_file(p.folder / "kept.json.broken").value(), "not a list");  // moved aside, not lost
  EXPECT_EQ(window.app().at("a"), photo("2"));
  EXPECT_EQ(read_head(p), head);

  // A second relink appends after the first.
  window.app()["a"] = photo("1");
  auto r2 = relink_app(p, hub, window);
  ASSERT_TRUE(r2);
  EXPECT_EQ(read_file(p.folder / "kept.json").value(),
            "[\"" + hash_hex(*r->kept) + "\",\"" + hash_hex(*r2->kept) + "\"]");
  EXPECT_EQ(ref_heads(p), (std::vector<ObjectId>{head}));
}

namespace {

// A connector over a held in-memory session, as the app families' adapters are.
class Forwarding final : public Connector {
 public:
  explicit Forwarding(testkit::FakeConnector& s) : s_(s) {}
  ConnectorInfo describe() const override { return s_.describe(); }
  Result<ItemMap> items() override { return s_.items(); }
  Result<> apply(const std::string& key, const Item* item) override { return s_.apply(key, item); }

 private:
  testkit::FakeConnector& s_;
};

struct Family {
  Guarded<std::shared_ptr<testkit::FakeConnector>> slot;
  int connects = 0, relinks = 0;
  std::optional<Error> connect_error, relink_error;
  SessionForm<testkit::FakeConnector> form{
      slot,
      [this]() -> Result<std::shared_ptr<testkit::FakeConnector>> {
        ++connects;
        if (connect_error) return std::unexpected(*connect_error);
        return std::make_shared<testkit::FakeConnector>();
      },
      [](testkit::FakeConnector& s) -> std::unique_ptr<Connector> { return std::make_unique<Forwarding>(s); },
      [this](Connector&) -> Result<> {
        ++relinks;
        if (relink_error) return std::unexpected(*relink_error);
        return {};
      },
      nullptr};
};

Result<> ok_body(Connector& c) {
  auto items = c.items();
  if (!items) return std::unexpected(items.error());
  return {};
}
Result<> failing_body(Connector&) { return fail("app refused"); }

}  // namespace

TEST(AppSessionForm, ConnectsOnceKeepsTheSessionAndDropsItOnFailure) {
  Family f;
  ASSERT_TRUE(with_app_session(f.form, ok_body));
  ASSERT_TRUE(with_app_session(f.form, ok_body));
  EXPECT_EQ(f.connects, 1);
  EXPECT_EQ(f.relinks, 1);
  auto held = f.slot.get();

  auto failed = with_app_session(f.form, failing_body);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "app refused");
  EXPECT_EQ(f.slot.get(), nullptr);
  ASSERT_TRUE(with_app_session(f.form, ok_body));  // connects and relinks again
  EXPECT_EQ(f.connects, 2);
  EXPECT_EQ(f.relinks, 2);
  EXPECT_NE(f.slot.get(), held);

  // A family that keeps its session after some failures.
  f.form.keep_after_failure = [](testkit::FakeConnector&, const Error&) { return true; };
  EXPECT_FALSE(with_app_session(f.form, failing_body));
  EXPECT_NE(f.slot.get(), nullptr);
}

TEST(AppSessionForm, FailedConnectOrRelinkLeavesTheSlotEmpty) {
  Family f;
  f.connect_error = Error("connection refused");
  bool ran = false;
  auto body = [&](Connector&) -> Result<> {
    ran = true;
    return {};
  };
  EXPECT_FALSE(with_app_session(f.form, body));
  f.connect_error.reset();
  f.relink_error = Error("window closed");
  auto r = with_app_session(f.form, body);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "window closed");
  EXPECT_FALSE(ran);
  EXPECT_EQ(f.slot.get(), nullptr);
  f.relink_error.reset();
  ASSERT_TRUE(with_app_session(f.form, body));
  EXPECT_TRUE(ran);
  EXPECT_EQ(f.connects, 3);
}
