// The Sorel binding against the stand-in catalog run as a real process, over
// its control port and as the tool the daemon starts: recording through the
// app watcher, a teammate's version brought in, photos the catalog lacks,
// relinking after an edit made while unlinked, shown versions, an unreadable
// photo file, time-outs and a crash mid-call.
#include "apps/sorel/sorel_binding.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "apps/app_watch_fixture.hpp"
#include "apps/app_watcher.hpp"
#include "apps/bring_to_app.hpp"
#include "apps/create_project.hpp"
#include "apps/sorel/fake_sorel_process.hpp"
#include "apps/sorel/sorel_ops.hpp"
#include "node/own_ref.hpp"
#include "node/sync_sets.hpp"
#include "async_test_util.hpp"
#include "node/folder_files.hpp"
#include "log_lines.hpp"
#include "node_fixture.hpp"
#include "runtime/log.hpp"
#include "teammates.hpp"
#include "workflow.hpp"

using namespace holvan;
using namespace holvan::sorel_test;
using holvan::testing::eventually;
using nodetest::NodeHome;

namespace {

// Photo names are 64 characters long, like a content hash in hex. An item key is this name plus
// "#develop", "#meta" or "#selects".
std::string hex_name(char c) { return std::string(64, c); }

enum class Form { control, tool };

// A node home, a catalog holding photos "aaa…" (id 1) and "bbb…" (id 2), and
// a project bound to it, started with the catalog's items.
struct SorelNode {
  // Members are built in this order, and both dir and hub are made from home, so home has to stay
  // first. Destruction runs the other way, so the project and the program go before the home
  // folder does.
  NodeHome home;
  fs::path dir = home.dir.path() / "sorel";
  std::shared_ptr<Hub> hub = home.load();
  std::unique_ptr<FakeSorelApp> app;
  std::unique_ptr<FakeSorelTool> tool;
  std::shared_ptr<Project> project;
  const testkit::Teammate bob = testkit::teammate(2, "bob", "Bob");

  explicit SorelNode(Form form = Form::control, std::string faults = "", std::string mode = "live") {
    fs::create_directories(dir);
    // The app runs first in both forms, because the two photos are added through its test port.
    // For the tool form it is then stopped, and the catalog.json it leaves in dir is what the tool
    // opens. The faults text reaches only the app; FakeSorelTool clears that setting from the
    // environment.
    app = std::make_unique<FakeSorelApp>(dir, faults);
    ask(R"({"op":"add","content_hash":")" + hex_name('a') + R"(","file_name":"a.raw","captured":"t1","rating":1})");
    ask(R"({"op":"add","content_hash":")" + hex_name('b') + R"(","file_name":"b.raw","captured":"t2"})");
    Binding binding{Binding::SorelControl{app->control_port()}};
    if (form == Form::tool) {
      app->stop();
      app.reset();
      // This sets the environment variables naming the catalog and the test port file, so it must
      // exist before create_project_folder makes the daemon start the tool.
      tool = std::make_unique<FakeSorelTool>(dir);
      binding = Binding{Binding::SorelHeadless{FAKE_SOREL_PATH}};
    }
    // Runs after the photos are added, since the first version is made from what the catalog holds
    // now. A constructor cannot use ASSERT, so a failure leaves project null, and each test checks
    // project before going on.
    auto created = create_project_folder(hub, "P", binding, {{"bob", Member{Role::editor, {}}}}, mode);
    EXPECT_TRUE(created) << created.error().long_form();
    if (created) project = *created;
  }

  // In the tool form the test port is known only once the daemon has started the tool; the call
  // waits up to ten seconds for the port file.
  Json ask(std::string_view request) const { return app ? app->ask(request) : tool->ask(request); }
  std::vector<std::string> changes() const { return changes_logged(ask(R"({"op":"log"})")); }
  void clear_log() const { ask(R"({"op":"clear_log"})"); }

  // Looks at the session slot without opening a connection, so a test can ask this after a failure
  // and not disturb the result.
  bool held() const { return project->sorel_session.get() != nullptr; }
  std::optional<ObjectId> head() const { return read_head(*project); }
  std::string message_of(const ObjectId& v) const { return load_version(*project->store, v)->v.body.message; }
  // Loads each item of the head's tree from the store, not from the catalog, so it shows what was
  // recorded. Nothing is checked on the way: the project must have a head whose objects can all be
  // read.
  ItemMap head_items() const {
    ItemMap out;
    auto tree = read_tree(*project->store, *version_tree_root(*load_version(*project->store, *head())));
    for (const auto& [k, id] : *tree) out.emplace(k, *load_item(*project->store, id));
    return out;
  }
  // Recording leaves the new head in the handle, and it is written to the project here, as a
  // caller of binding_op_record_edit has to do. An empty optional means nothing differed, and then
  // the head file is not touched.
  Result<std::optional<ObjectId>> record() {
    ProjectHandle handle = *project_handle(*project, *hub);
    auto recorded = binding_op_record_edit(*project, *hub, handle);
    if (recorded && *recorded) {
      EXPECT_TRUE(write_head(*project, handle.head));
    }
    return recorded;
  }
};

// The app watcher of the node's project on a manual clock, with the real forms.
struct Watch : nodetest::AppWatch {
  explicit Watch(SorelNode& node) : AppWatch(node.project, node.hub) {}
};

// Each TEST_P below runs once per form, so the control port and the tool must give the same
// results.
class BothForms : public ::testing::TestWithParam<Form> {};

}  // namespace

TEST_P(BothForms, AnEditIsRecordedOnceAtTheNextPass) {
  SorelNode node(GetParam());
  ASSERT_TRUE(node.project);
  const ObjectId started = *node.head();
  EXPECT_EQ(node.message_of(started), "Project started");
  // Two photos with three items each: develop, meta and selects.
  EXPECT_EQ(node.head_items().size(), 6u);

  Watch watch(node);
  EXPECT_EQ(watch.pass(), std::vector<std::string>{}) << "nothing changed";
  // One edit touches two items of photo 1, selects (rating) and develop (exposure), and still
  // gives a single "saved" and a single new version.
  node.ask(R"({"op":"edit","id":1,"rating":4,"develop":{"exposure":0.5}})");
  EXPECT_EQ(watch.pass(), std::vector<std::string>{"saved"});
  ASSERT_NE(node.head(), started);
  EXPECT_EQ(node.message_of(*node.head()), "Edit in Sorel");
  EXPECT_EQ(*node.head_items().at(hex_name('a') + "#selects").state.get("rating"), Json(uint64_t{4}));
  EXPECT_EQ(watch.pass(), std::vector<std::string>{}) << "recorded once";
}

TEST_P(BothForms, ATeammatesVersionSendsOnlyWhatDiffers) {
  SorelNode node(GetParam());
  ASSERT_TRUE(node.project);
  ItemMap items = node.head_items();
  Item selects = items.at(hex_name('b') + "#selects");
  // One field changes in each of two items: the rating of photo 2 and the title of photo 1. The
  // other four items stay as in the head, so any further command in the log would be needless
  // traffic.
  selects.state.as_object().insert_or_assign("rating", Json(uint64_t{5}));
  Item meta = items.at(hex_name('a') + "#meta");
  meta.state.as_object().insert_or_assign("title", Json("Harbour"));
  ManualClock clock{2'000'000'000'000};
  const ObjectId theirs =
      testkit::commit_items(*node.project->store, node.project->info, {*node.head()},
                            {{hex_name('b') + "#selects", selects}, {hex_name('a') + "#meta", meta}}, node.bob, clock);
  // No sync runs in this test, so Bob's version is entered by hand among the checked ones before
  // it is brought in.
  node.project->sync.checked_versions.with([&](auto& set) { set.insert(theirs); });
  node.clear_log();

  // The caller takes the project's work lock and hands it over, and it is released only after the
  // version has been brought in.
  auto work = node.project->work_lock.try_lock();
  ASSERT_TRUE(work);
  auto brought = bring_changes_to_app(*node.hub, *node.project, theirs, *work);
  ASSERT_TRUE(brought) << brought.error().long_form();
  work->unlock();
  EXPECT_EQ(node.head(), theirs);
  // Photo 1 is selected before its title is set, while the rating goes straight to photo 2 by id.
  // Nothing is sent for develop, or for the items that were already equal.
  EXPECT_EQ(node.changes(), (std::vector<std::string>{R"(library.select {"active":1,"ids":[1]})",
                                                      R"(photo.setMeta {"ids":[1],"title":"Harbour"})",
                                                      R"(photo.rate {"ids":[2],"rating":5})"}));
  // If a value read back differently from what was sent, this would record Bob's change again as
  // an edit made here.
  auto again = node.record();
  ASSERT_TRUE(again) << again.error().long_form();
  EXPECT_EQ(*again, std::nullopt) << "what came in reads back equal";
}

// The name function makes the test names end in ControlPort or Tool instead of 0 or 1.
INSTANTIATE_TEST_SUITE_P(Sorel, BothForms, ::testing::Values(Form::control, Form::tool),
                         [](const auto& info) { return info.param == Form::control ? "ControlPort" : "Tool"; });

TEST(SorelBinding, APhotoTheCatalogLacksKeepsItsHeadItems) {
  SorelNode node;
  ASSERT_TRUE(node.project);
  const ItemMap at_start = node.head_items();
  // Id 2 is the "bbb…" photo. A photo gone from the catalog does not count as deleted from the
  // project: its items are filled in from the head, so comparing with the head finds no change.
  node.ask(R"({"op":"remove","id":2})");
  auto items = app_op_items(*node.project, *node.hub);
  ASSERT_TRUE(items) << items.error().long_form();
  EXPECT_EQ(*items, at_start) << "the missing photo's three items come from the head";
  EXPECT_EQ(*node.record(), std::nullopt) << "no removal recorded";

  node.clear_log();
  Item selects = at_start.at(hex_name('b') + "#selects");
  selects.state.as_object().insert_or_assign("rating", Json(uint64_t{3}));
  // Applying to a photo that is not there succeeds without sending anything. Were it an error, the
  // session would be dropped and a teammate's change to such a photo could not be brought in.
  EXPECT_TRUE(app_op_apply_item(*node.project, *node.hub, hex_name('b') + "#selects", selects));
  EXPECT_EQ(node.changes(), std::vector<std::string>{}) << "nothing is sent for a photo the catalog lacks";
  EXPECT_TRUE(node.held());
}

// After a recorded edit the fill-in reads the new head, not the tree of the
// head the session began with.
TEST(SorelBinding, APhotoRemovedAfterARecordedEditKeepsTheNewHeadsItems) {
  SorelNode node;
  ASSERT_TRUE(node.project);
  node.ask(R"({"op":"edit","id":2,"rating":4})");
  // The first star opens the Result, and the assertion then tests the optional inside: a version
  // must really have been recorded.
  ASSERT_TRUE(*node.record());
  const ItemMap edited = node.head_items();
  ASSERT_EQ(*edited.at(hex_name('b') + "#selects").state.get("rating"), Json(uint64_t{4}));
  node.ask(R"({"op":"remove","id":2})");
  auto items = app_op_items(*node.project, *node.hub);
  ASSERT_TRUE(items) << items.error().long_form();
  EXPECT_EQ(*items, edited);
  EXPECT_EQ(*node.record(), std::nullopt);
}

TEST(SorelBinding, ARelinkAfterAnEditWhileUnlinkedKeepsTheWindowState) {
  SorelNode node;
  ASSERT_TRUE(node.project);
  const ObjectId started = *node.head();
  // The history now holds ratings 1 (start) and 3 (head) for photo 1. The relink below depends on
  // both being there.
  node.ask(R"({"op":"edit","id":1,"rating":3})");
  ASSERT_TRUE(*node.record());
  const ObjectId edited = *node.head();

  node.app->stop();
  // Two calls are needed, as they fail differently. The first uses the session whose program has
  // gone and drops it; the second finds no session, tries to connect and reports that Sorel is not
  // running.
  auto failed = app_op_items(*node.project, *node.hub);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(node.held()) << "a failed operation drops the session";
  auto refused = app_op_items(*node.project, *node.hub);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().joined().find("Sorel is not running with its control port"), std::string::npos)
      << refused.error().joined();

  // Back at the state the project started with, while the daemon was not linked.
  node.app->restart();
  // Rating 1 is in the project's own history but is not the head's 3, so the relink takes it for
  // an older state and not for a new edit. The restart uses the same port, so the binding still
  // fits.
  node.ask(R"({"op":"edit","id":1,"rating":1})");
  // Reading the items opens a new session, and the relink happens as part of that, before the call
  // returns.
  auto items = app_op_items(*node.project, *node.hub);
  ASSERT_TRUE(items) << items.error().long_form();
  EXPECT_TRUE(node.held());
  EXPECT_EQ(node.head(), edited) << "the head does not move";
  auto kept = read_file(node.project->folder / "kept.json");
  ASSERT_TRUE(kept);
  auto list = parse_kept_list(*kept);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  const ObjectId kept_id = *parse_object_id((*list)[0]);
  // The kept state is a version of its own, so its id differs from the first version's even though
  // the rating is 1 in both.
  EXPECT_NE(kept_id, started);
  EXPECT_EQ(node.ask(R"({"op":"photo","id":1})").get("photo")->get("rating")->as_u64(), 3)
      << "the window is brought back to the head";
}

TEST(SorelBinding, NothingIsRecordedWhileAVersionIsShown) {
  SorelNode node;
  ASSERT_TRUE(node.project);
  node.ask(R"({"op":"edit","id":2,"flag":"pick"})");
  // The edit above is still waiting when the shown version is set. The three ways to record tried
  // below must all leave it alone, or what is on show could be saved as the user's own work.
  node.project->sync.shown.with([&](auto& s) { s = ShownVersion{"bob", {}, "member", *node.head()}; });
  EXPECT_EQ(*node.record(), std::nullopt);
  ProjectHandle handle = *project_handle(*node.project, *node.hub);
  EXPECT_EQ(*app_op_record_edit(*node.project, *node.hub, handle), std::nullopt);
  auto media = sorel_op_record_media_edit(*node.project, clone_binding(*node.project), *node.hub);
  ASSERT_TRUE(media) << media.error().long_form();
  EXPECT_EQ(*media, std::nullopt);

  // Once nothing is shown, the same waiting edit is recorded, so it was held back and not lost.
  node.project->sync.shown.with([](auto& s) { s.reset(); });
  auto recorded = sorel_op_record_media_edit(*node.project, clone_binding(*node.project), *node.hub);
  ASSERT_TRUE(recorded && *recorded);
  EXPECT_EQ(node.head(), **recorded) << "the media record writes the head";
  EXPECT_EQ(node.message_of(**recorded), "Edit in Sorel");
}

TEST(SorelBinding, AnUnreadableFileKeepsItsOriginal) {
  nodetest::Lines log;
  NodeHome home;
  const fs::path dir = home.dir.path() / "sorel";
  fs::create_directories(dir);
  // This photo is added by its path, with a real file behind it, so that its develop item carries
  // an original as an asset.
  ASSERT_TRUE(write_file_atomic(dir / "c.raw", std::string_view("raw bytes")));
  FakeSorelApp app(dir);
  app.ask(std::string(R"({"op":"add","path":")" + (dir / "c.raw").string() + R"("})"));
  std::shared_ptr<Hub> hub = home.load();
  auto created = create_project_folder(hub, "P", Binding{Binding::SorelControl{app.control_port()}}, {}, "live");
  ASSERT_TRUE(created) << created.error().long_form();
  Project& project = **created;
  auto before = app_op_items(project, *hub);
  ASSERT_TRUE(before);
  // The catalog holds one photo, and "#develop" sorts before "#meta" and "#selects", so the first
  // key is the develop item.
  const std::string develop = before->begin()->first;
  ASSERT_EQ(before->at(develop).assets.size(), 1u) << develop;

  app.ask(R"({"op":"faults","set":{"unreadable":[1]}})");
  // The second pass shows that an unchanged list of unreadable photos is not logged again, and
  // that the original is still not taken as removed.
  for (int pass = 0; pass < 2; ++pass) {
    auto items = app_op_items(project, *hub);
    ASSERT_TRUE(items) << items.error().long_form();
    EXPECT_EQ(items->at(develop).assets, before->at(develop).assets) << "the head's original stays";
    ProjectHandle handle = *project_handle(project, *hub);
    EXPECT_EQ(*binding_op_record_edit(project, *hub, handle), std::nullopt) << "no removal of the original";
  }
  EXPECT_EQ(log.count("cannot read the files of 1 photo(s)"), 1u) << "one line while the list stays";
}

TEST(SorelBinding, ATimeOutDropsTheSessionAndTheNextOperationReconnects) {
  SorelNode node;
  ASSERT_TRUE(node.project);
  ASSERT_TRUE(app_op_items(*node.project, *node.hub));
  const auto first = node.project->sorel_session.get();
  ASSERT_TRUE(first);
  // The answer comes after 1500 ms and the limit is 200 ms, so the read times out without the test
  // waiting for the usual limit.
  sorel_keep(*node.project).read_timeout = std::chrono::milliseconds(200);
  node.ask(R"({"op":"faults","set":{"slow_ms":1500}})");
  auto slow = app_op_items(*node.project, *node.hub);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().is(ErrorKind::io)) << slow.error().joined();
  EXPECT_NE(slow.error().joined().find("Sorel did not answer"), std::string::npos)
      << slow.error().joined() << " (the time-out itself, not a paging that followed it)";
  EXPECT_FALSE(node.held());

  node.ask(R"({"op":"clear_faults"})");
  // The longer limit is put back before the next operation, so the new session is not held to 200
  // ms while it connects and reads.
  sorel_keep(*node.project).read_timeout = std::chrono::seconds(90);
  node.ask(R"({"op":"edit","id":1,"rating":2})");
  auto items = app_op_items(*node.project, *node.hub);
  ASSERT_TRUE(items) << items.error().long_form();
  EXPECT_TRUE(node.held());
  EXPECT_NE(node.project->sorel_session.get(), first) << "a new session";
  EXPECT_EQ(node.head(), read_head(*node.project));
}

TEST(SorelBinding, ACrashMidCallDropsTheToolAndTheNextOperationStartsItAgain) {
  SorelNode node(Form::tool);
  ASSERT_TRUE(node.project);
  ASSERT_TRUE(app_op_items(*node.project, *node.hub));
  // The fault is set in the running tool through its test port, and the tool then ends during the
  // next operation.
  node.ask(R"({"op":"faults","set":{"exit_after":0}})");
  auto crashed = app_op_items(*node.project, *node.hub);
  ASSERT_FALSE(crashed);
  EXPECT_TRUE(crashed.error().is(ErrorKind::io)) << crashed.error().joined();
  EXPECT_FALSE(node.held());
  // The test starts nothing itself: the daemon has to run the tool again. The six items come back
  // because the new run opens the same catalog file.
  auto items = app_op_items(*node.project, *node.hub);
  ASSERT_TRUE(items) << items.error().long_form();
  EXPECT_EQ(items->size(), 6u);
  EXPECT_TRUE(node.held());
}

TEST(SorelBinding, ASetBindingEmptiesTheSlotAndOtherKindsAreRefused) {
  SorelNode node;
  ASSERT_TRUE(node.project);
  ASSERT_TRUE(app_op_items(*node.project, *node.hub));
  ASSERT_TRUE(node.held());
  // The session belongs to the old binding, so it has to go when the binding changes; otherwise
  // later operations would still talk to Sorel.
  ASSERT_TRUE(set_binding(*node.project, Binding{Binding::ImaraControl{1, "t", std::nullopt}}));
  EXPECT_FALSE(node.held());
  // The catalog-only operations reach the Sorel form whatever the kind.
  auto file = app_op_photo_file(*node.project, *node.hub, hex_name('a'));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "this project is not bound to Sorel");
  EXPECT_FALSE(node.held());
}

TEST(SorelBinding, TheCoreStepsOverTheCatalog) {
  SorelNode node;
  ASSERT_TRUE(node.project);
  const std::string a = hex_name('a'), b = hex_name('b');
  const ItemMap head = node.head_items();
  // Copies the head's selects item and changes only the rating, so a difference found later can
  // come from the rating alone.
  auto rated = [&](const std::string& name, uint64_t rating) {
    Item item = head.at(name + "#selects");
    item.state.as_object().insert_or_assign("rating", Json(rating));
    return item;
  };

  // A held session is used whatever binding copy comes with the operation.
  ASSERT_TRUE(node.held());
  EXPECT_TRUE(with_sorel_catalog(*node.project, Binding{}, *node.hub, [](SorelConnector&, SorelAdapter&) -> Result<> {
    return {};
  }));

  // Shown keys: only the item that differs is sent; the count says so.
  std::vector<TreeEdit> edits{{a + "#selects", *store_item(*node.project->store, rated(a, 2))}};
  const TreeRoot root = *update_tree(*node.project->store,
                                     *version_tree_root(*load_version(*node.project->store, *node.head())), edits);
  node.clear_log();
  auto shown = app_op_show_keys(*node.project, *node.hub, {a + "#selects", a + "#meta", b + "#develop"}, root);
  ASSERT_TRUE(shown) << shown.error().long_form();
  EXPECT_EQ(*shown, 1u);
  EXPECT_EQ(node.changes(), std::vector<std::string>{R"(photo.rate {"ids":[1],"rating":2})"});

  // A version without a key the catalog holds: a removal, refused; the session goes.
  auto removed = binding_op_show_version(*node.project, *node.hub, {a + "#selects", "zz#develop"}, TreeRoot{});
  ASSERT_FALSE(removed);
  EXPECT_NE(removed.error().message().find("removing photos through Holvan is not supported yet"), std::string::npos)
      << removed.error().message();
  EXPECT_FALSE(node.held());

  // Three own values whose second the catalog refuses: the first stays, the third is not tried.
  ASSERT_TRUE(app_op_items(*node.project, *node.hub));
  node.clear_log();
  Item titled = head.at(b + "#meta");
  titled.state.as_object().insert_or_assign("title", Json("never sent"));
  // The values are sent in the order given: by key "#meta" would come before "#selects", yet the
  // title is never sent. What was applied before the failure is not undone.
  auto own = binding_op_apply_own_values(
      *node.project, *node.hub, {{a + "#selects", rated(a, 3)}, {b + "#selects", rated(b, 9)}, {b + "#meta", titled}});
  ASSERT_FALSE(own);
  EXPECT_FALSE(node.held());
  const auto changes = node.changes();
  // The log holds the refused rating of 9 too, so there are two lines although only the first took
  // effect.
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0], R"(photo.rate {"ids":[1],"rating":3})");
  EXPECT_EQ(changes[1], R"(photo.rate {"ids":[2],"rating":9})");
}

TEST(SorelBinding, TheMediaRecordPublishesTheOwnRef) {
  SorelNode node(Form::control, "", "approve");
  ASSERT_TRUE(node.project);
  const auto cert = node.hub->identity.certificate();
  // In approve mode the project starts with the own ref already at the head.
  EXPECT_EQ(own_ref_version(*node.project, *cert), node.head());
  node.ask(R"({"op":"edit","id":2,"label":"red"})");
  // One call records the edit, writes the head and moves the own ref, so unlike record() above
  // there is no write_head here.
  auto recorded = sorel_op_record_media_edit(*node.project, clone_binding(*node.project), *node.hub);
  ASSERT_TRUE(recorded && *recorded) << (recorded ? "nothing recorded" : recorded.error().long_form());
  EXPECT_EQ(node.head(), **recorded);
  EXPECT_EQ(own_ref_version(*node.project, *cert), **recorded) << "the own ref follows the new head";
  EXPECT_EQ(*sorel_op_record_media_edit(*node.project, clone_binding(*node.project), *node.hub), std::nullopt)
      << "nothing changed since";
}

// Bob's device works on the same folder here. Once the owner has removed him,
// his catalog's edit is still recorded and the head written, but his ref is
// refused.
TEST(SorelBinding, TheMediaRecordOfARemovedMemberKeepsTheHeadAndFails) {
  SorelNode node(Form::control, "", "approve");
  ASSERT_TRUE(node.project);
  // A second identity with the account name "bob", which the fixture made an editor of the
  // project. Its hub is used below on the same project object.
  NodeHome bob_home{5, {.account = "bob", .name = "Bob", .device_label = "BOB-PC"}};
  std::shared_ptr<Hub> bob = bob_home.load();
  // The entry is signed with the key of the node that created the project, not with Bob's.
  auto removal = sign_member_entry(*node.project->store, node.project->info, {}, MemberOpRemove{"bob"},
                                   *node.hub->identity.certificate(), node.hub->identity.key);
  ASSERT_TRUE(removal) << removal.error().long_form();
  // The signed entry is flushed to the store before the member list that refers to it is saved.
  ASSERT_TRUE(node.project->store->flush());
  ASSERT_TRUE(save_refs_and_members(*node.project, {}, {*removal}));

  const auto before = node.head();
  node.ask(R"({"op":"edit","id":2,"label":"red"})");
  auto recorded = sorel_op_record_media_edit(*node.project, clone_binding(*node.project), *bob);
  ASSERT_FALSE(recorded);
  EXPECT_EQ(recorded.error().message(), "you are no longer on this project");
  // Publishing the ref comes last, so its refusal is returned as the error while the version and
  // the head written before it stay. A failed call therefore does not mean that the head is
  // unchanged.
  ASSERT_NE(node.head(), before) << "the edit is recorded and the head written";
  EXPECT_EQ(load_version(*node.project->store, *node.head())->v.body.message, "Edit in Sorel");
  EXPECT_EQ(*node.head_items().at(hex_name('b') + "#selects").state.get("label"), Json("red"));
  EXPECT_EQ(own_ref_version(*node.project, *bob->identity.certificate()), std::nullopt);
}
