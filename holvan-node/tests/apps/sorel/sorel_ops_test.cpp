// The catalog's media operations against the stand-in catalog: each
// operation against each failure with whether the session survives, the
// export's three outcomes, original files asked by hash, and the swap of
// received files (its requests, its log line, its wait running out).
#include "apps/sorel/sorel_ops.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "apps/create_project.hpp"
#include "apps/sorel/fake_sorel_process.hpp"
#include "apps/sorel/sorel_binding.hpp"
#include "object_id.hpp"
#include "node/folder_files.hpp"
#include "node_fixture.hpp"
#include "runtime/log.hpp"

using namespace holvan;
using namespace holvan::sorel_test;
using nodetest::NodeHome;

namespace {

// A catalog whose two photos come from files in the test's folder, and a
// project bound to it whose head holds them.
struct MediaNode {
  // Members are built in this order, and dir and hub both read home, so home has to stay first.
  // Destruction runs the other way: project, then app, then hub, and home last.
  NodeHome home;
  fs::path dir = home.dir.path() / "sorel";
  std::shared_ptr<Hub> hub = home.load();
  // Filled in the constructor's body rather than here, because the catalog is given dir and that
  // folder has to be created first.
  std::unique_ptr<FakeSorelApp> app;
  std::shared_ptr<Project> project;

  // The order matters: the photo files exist before the catalog is told to add them, and both
  // photos are in the catalog before the project is created, so that the head made from it holds
  // them. The tests rely on a.raw being photo id 1 and b.raw id 2.
  MediaNode() {
    fs::create_directories(dir);
    EXPECT_TRUE(write_file_atomic(dir / "a.raw", std::string_view("the bytes of a")));
    EXPECT_TRUE(write_file_atomic(dir / "b.raw", std::string_view("the bytes of b")));
    app = std::make_unique<FakeSorelApp>(dir);
    add_file("a.raw");
    add_file("b.raw");
    auto created = create_project_folder(hub, "P", binding(), {}, "live");
    // EXPECT rather than ASSERT, since a fatal assertion returns and gtest does not allow that in
    // a constructor. On failure project stays null, which is why each test starts by asserting it.
    EXPECT_TRUE(created) << created.error().long_form();
    if (created) project = *created;
  }
  // Reads the port from the running catalog, so it can be called once app is set and not before.
  Binding binding() const { return Binding{Binding::SorelControl{app->control_port()}}; }
  void add_file(const std::string& name) const {
    app->ask(std::string(R"({"op":"add","path":")" + (dir / name).string() + R"("})"));
  }
  static std::string hash_of(std::string_view bytes) { return hash_bytes(bytes).hex(); }
  // Tells whether the project has a session object at all. A session whose channel has since been
  // closed still counts as held, which is why hold() makes a request instead of asking this.
  bool held() const { return project->sorel_session.get() != nullptr; }
  // A held, working session: a session whose channel a row closed fails once and is dropped.
  void hold() const {
    // The first read may use up a broken session; the second then has to connect afresh. With a
    // working session the first read succeeds and nothing is replaced.
    if (!app_op_items(*project, *hub)) {
      ASSERT_TRUE(app_op_items(*project, *hub)) << "a new session";
    }
    ASSERT_TRUE(held());
  }
  // The command names in the catalog's log, in log order. Entries without a "command" are skipped,
  // so an empty result after clear_log means that no command arrived.
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    const Json log = app->ask(R"({"op":"log"})");
    for (const Json& line : log.get("log")->as_array())
      if (const Json* c = line.get("command")) out.push_back(c->as_string());
    return out;
  }
};

using Op = std::function<bool(MediaNode&, const Binding&)>;  // true: the operation succeeded

// One operation and what is expected of it while the catalog fails. The same expectation is used
// for both kinds of failure. In the table the two flags go together: operations that still succeed
// keep the session, and those that fail drop it.
struct OpRow {
  const char* name;
  Op run;
  bool ok_after_failure;  // the operation itself still succeeds
  bool session_stays;
};

// Every row reduces its operation's own result type to a bool, so that a single loop can run them
// all. The rows look at whether the operation succeeded, not at the value it returned, except for
// the export.
std::vector<OpRow> op_rows() {
  return {
      {"original_file",
       [](MediaNode& n, const Binding& b) { return sorel_op_original_file(*n.project, b, *n.hub, MediaNode::hash_of("the bytes of a")).has_value(); },
       true, true},
      {"has_photo_file",
       [](MediaNode& n, const Binding& b) { return sorel_op_has_photo_file(*n.project, b, *n.hub, MediaNode::hash_of("the bytes of a")).has_value(); },
       true, true},
      {"export_prevex",
       [](MediaNode& n, const Binding& b) {
         // The result is nested: the outer one is the operation's, the inner one the export's. The
         // target lies in the project folder because other paths are refused without asking the
         // catalog, and the row would then pass without meeting the fault.
         auto r = sorel_op_export_prevex(*n.project, b, *n.hub, MediaNode::hash_of("the bytes of a"),
                                         n.project->folder / "a.rvpk");
         return r.has_value() && !r->has_value();  // the export's own failure is its outcome
       },
       true, true},
      {"shows_original",
       [](MediaNode& n, const Binding& b) { return sorel_op_shows_original(*n.project, b, *n.hub, "x").has_value(); }, false,
       false},
      {"classify",
       [](MediaNode& n, const Binding& b) {
         int32_t a = 0, p = 0;
         std::vector<std::string> w;
         return sorel_op_classify_photos(*n.project, b, *n.hub, {{"x", AssetRef{}}}, a, p, w).has_value();
       },
       false, false},
      {"match", [](MediaNode& n, const Binding& b) { return sorel_op_match_photos(*n.project, b, *n.hub).has_value(); }, false,
       false},
      {"record_media_edit",
       [](MediaNode& n, const Binding& b) { return sorel_op_record_media_edit(*n.project, b, *n.hub).has_value(); }, false, false},
      {"swap_previews",
       [](MediaNode& n, const Binding& b) {
         SwapPreviews swap;
         // Names a file that really exists, so a missing file cannot be what makes this row fail.
         swap.received.push_back({"x", Local{"preview", (n.dir / "a.raw").string(), "x.jpg", {}, {}, false}});
         return sorel_op_swap_previews(*n.project, b, *n.hub, swap).has_value();
       },
       false, false},
  };
}

}  // namespace

TEST(SorelOps, EachOperationAgainstEachFailure) {
  MediaNode node;
  ASSERT_TRUE(node.project);
  // A refusal leaves the channel open and answers every command with an error; the other fault
  // closes the channel. Each is tried with all eight rows on the same node, sixteen runs in all.
  const char* failures[] = {R"({"refuse":{"*":"the catalog is busy"}})", R"({"close_after":0})"};
  for (const char* fault : failures) {
    for (const OpRow& row : op_rows()) {
      SCOPED_TRACE(std::string(row.name) + " with " + fault);
      // The previous run's fault has to go before hold(), which itself needs the catalog to
      // answer.
      node.app->ask(R"({"op":"clear_faults"})");
      node.hold();
      // Remembered so that a row expected to keep its session is checked for the same session, not
      // for a new one opened in its place.
      const auto before = node.project->sorel_session.get();
      // Wraps the fault as the value of "set"; the second one becomes
      // {"op":"faults","set":{"close_after":0}}.
      node.app->ask(std::string(std::string(R"({"op":"faults","set":)") + fault + "}"));
      EXPECT_EQ(row.run(node, node.binding()), row.ok_after_failure);
      EXPECT_EQ(node.held(), row.session_stays);
      if (row.session_stays) {
        EXPECT_EQ(node.project->sorel_session.get(), before);
      }
    }
  }
}

TEST(SorelOps, AnotherBindingKindIsRefusedBeforeAnyCatalogRequest) {
  MediaNode node;
  ASSERT_TRUE(node.project);
  // The project itself is rebound as well as passing another binding to the rows, because
  // binding_op_original_file below takes no binding and goes by the project's own.
  ASSERT_TRUE(set_binding(*node.project, Binding{}));
  node.app->ask(R"({"op":"clear_log"})");
  const Binding toy{};
  for (const OpRow& row : op_rows()) {
    SCOPED_TRACE(row.name);
    // The export row is false here for another reason than under a fault: its outer result fails,
    // so its inner one is never looked at.
    EXPECT_FALSE(row.run(node, toy));
    EXPECT_FALSE(node.held());
  }
  // Checked before the calls below; an empty log shows that the refusals came without a request to
  // the catalog.
  EXPECT_EQ(node.commands(), std::vector<std::string>{});
  auto file = sorel_op_original_file(*node.project, toy, *node.hub, "h");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "this project is not bound to Sorel");
  auto swap = sorel_op_swap_previews(*node.project, toy, *node.hub, SwapPreviews{});
  ASSERT_FALSE(swap);
  EXPECT_EQ(swap.error().message(), "this project is not bound to Sorel");
  auto file2 = binding_op_original_file(*node.project, *node.hub, "h");
  ASSERT_FALSE(file2);
  EXPECT_EQ(file2.error().message(), "this project is not bound to Sorel");
}

TEST(SorelOps, OriginalFilesAreAnsweredOnlyForTheHeadsOriginals) {
  MediaNode node;
  ASSERT_TRUE(node.project);
  const std::string a = MediaNode::hash_of("the bytes of a");
  // The answer has two layers: the result says whether the question could be answered, and the
  // optional inside says whether there is a file. A hash that is not among the head's originals is
  // a success holding nullopt, as c shows below.
  auto found = app_op_photo_file(*node.project, *node.hub, a);
  ASSERT_TRUE(found) << found.error().long_form();
  EXPECT_EQ(*found, (node.dir / "a.raw").string());

  // A file the catalog holds (and the session has hashed) that is no original of the head.
  ASSERT_TRUE(write_file_atomic(node.dir / "c.raw", std::string_view("the bytes of c")));
  node.add_file("c.raw");
  ASSERT_TRUE(app_op_items(*node.project, *node.hub));
  const std::string c = MediaNode::hash_of("the bytes of c");
  EXPECT_EQ(*app_op_photo_file(*node.project, *node.hub, c), std::nullopt);
  EXPECT_FALSE(*sorel_op_has_photo_file(*node.project, node.binding(), *node.hub, c));
  EXPECT_TRUE(*sorel_op_has_photo_file(*node.project, node.binding(), *node.hub, a));

  // Takes the file off the disk while the catalog still lists its photo. The answer becomes
  // nullopt rather than an error, and the session is kept.
  fs::remove(node.dir / "a.raw");
  EXPECT_EQ(*binding_op_original_file(*node.project, *node.hub, a), std::nullopt) << "the file is gone";
  EXPECT_TRUE(node.held());
}

TEST(SorelOps, TheExportKeepsItsThreeOutcomesApart) {
  MediaNode node;
  ASSERT_TRUE(node.project);
  const std::string a = MediaNode::hash_of("the bytes of a");
  const fs::path out = node.project->folder / "a.rvpk";
  auto done = app_op_compact_preview(*node.project, *node.hub, a, out);
  // The message comes from the layer that failed: the inner error if the operation itself
  // succeeded, otherwise the operation's own.
  ASSERT_TRUE(done && *done) << (done ? done->error().long_form() : done.error().long_form());
  EXPECT_TRUE(read_file(out).value_or("").starts_with("RVPK1\n"));

  // An unknown photo is the export's failure, not the operation's: the outer result holds, and the
  // inner one carries the message.
  auto unknown = binding_op_export_prevex(*node.project, *node.hub, "zzz", out);
  ASSERT_TRUE(unknown);
  ASSERT_FALSE(*unknown);
  EXPECT_EQ(unknown->error().message(), "Sorel has no photo zzz");

  node.app->ask(R"({"op":"clear_log"})");
  // A relative path, a path in another folder, and one that begins with the project folder but
  // leaves it through "..". The last shows that comparing the beginning of the path would not be
  // enough.
  for (const fs::path& elsewhere : {fs::path("relative.rvpk"), node.dir / "a.rvpk", node.project->folder / ".." / "x.rvpk"}) {
    auto refused = app_op_compact_preview(*node.project, *node.hub, a, elsewhere);
    ASSERT_TRUE(refused);
    EXPECT_FALSE(*refused) << elsewhere;
  }
  EXPECT_EQ(node.commands(), std::vector<std::string>{}) << "no catalog request for a path of someone else's";
  EXPECT_TRUE(node.held());

  // With the binding gone the outer result fails, unlike the refused paths above, where it held
  // and the inner one failed.
  ASSERT_TRUE(set_binding(*node.project, Binding{}));
  auto not_bound = app_op_compact_preview(*node.project, *node.hub, a, out);
  ASSERT_FALSE(not_bound) << "the operation's own failure";
}

TEST(SorelOps, ASwapImportsOnceWaitsAndLogs) {
  MediaNode node;
  ASSERT_TRUE(node.project);
  std::mutex mu;
  std::vector<std::string> lines;
  // The sink locks because log lines may come from a thread other than the test's.
  set_node_log_sink([&](const std::string& l) {
    std::lock_guard lock(mu);
    lines.push_back(l);
  });
  ASSERT_TRUE(write_file_atomic(node.dir / "p1.jpg", std::string_view("jpeg one")));
  ASSERT_TRUE(write_file_atomic(node.dir / "p2.jpg", std::string_view("jpeg two")));
  // Two Prevex packages, one without a file name, exported by the catalog itself.
  const std::string a = MediaNode::hash_of("the bytes of a");
  for (const char* package : {"p3.rvpk", "p4.rvpk"}) {
    auto exported = app_op_compact_preview(*node.project, *node.hub, a, node.project->folder / package);
    ASSERT_TRUE(exported && *exported);
  }
  SwapPreviews swap;
  // Plain files and packages are mixed on purpose, so that the grouping seen in the log is the
  // swap's doing and not the order of this list.
  swap.received = {{"p1", Local{"preview", (node.dir / "p1.jpg").string(), "p1.raw", {}, {}, false}},
                   {"p3", Local{"prevex", (node.project->folder / "p3.rvpk").string(), "p3.raw", {}, {}, true}},
                   {"p2", Local{"preview", (node.dir / "p2.jpg").string(), "p2.raw", {}, {}, false}},
                   {"p4", Local{"prevex", (node.project->folder / "p4.rvpk").string(), "", {}, {}, true}}};
  MediaIndex next;
  for (const auto& [name, local] : swap.received) next.emplace(name, local);
  swap.next = std::make_shared<MediaIndex>(next);
  // The project's media.json is written to agree with swap.next before the swap runs, as in the
  // other swaps here that give a next index.
  ASSERT_TRUE(write_file_atomic(node.project->folder / "media.json", write_media_file(*swap.next)));
  // The two exports above also sent requests; clearing the log leaves the swap's own to be
  // compared.
  node.app->ask(R"({"op":"clear_log"})");
  node.app->ask(R"({"op":"faults","set":{"delay_imports":2}})");
  uint64_t now = 0, sleeps = 0;
  // A clock that moves when the code under test sleeps and at no other time, so the waiting takes
  // no real time and the logged durations are exact.
  SorelWaitClock clock{[&] { return now; }, [&](uint64_t ms) { now += ms, ++sleeps; }};
  auto applied = sorel_op_swap_previews(*node.project, node.binding(), *node.hub, swap, clock);
  // The sink refers to mu and lines on this stack frame, so it is removed before the checks below,
  // one of which can end the test.
  set_node_log_sink(nullptr);
  ASSERT_TRUE(applied) << applied.error().long_form();
  EXPECT_EQ(*applied, 0u) << "the head holds no items of p1 or p2";
  EXPECT_EQ(sleeps, 2u) << "polled until the held-back imports show";
  std::vector<std::string> changes;
  // Selection requests are dropped from the comparison; the order of all the others still counts.
  for (const auto& c : changes_logged(node.app->ask(R"({"op":"log"})")))
    if (!c.starts_with("library.select")) changes.push_back(c);
  const std::string folder = node.project->folder.string();
  // Packages come first, one request each, then the plain files together in the order received. p4
  // has an empty file name, so its request has no fileName at all.
  EXPECT_EQ(changes, (std::vector<std::string>{
                         R"(library.addFromPrevex {"contentHash":"p3","fileName":"p3.raw","prevex":")" + folder + R"(/p3.rvpk"})",
                         R"(library.addFromPrevex {"contentHash":"p4","prevex":")" + folder + R"(/p4.rvpk"})",
                         R"(library.import {"mode":"add","paths":[")" + (node.dir / "p1.jpg").string() + R"(",")" +
                             (node.dir / "p2.jpg").string() + R"("]})"}))
      << "one import for every plain file, one add per package, and no deletion for previews";
  // The times count from the start of the swap: two polls of 250 ms give 500 ms when the photos
  // show, and putting settings back adds no sleep, so it also reads 500 ms. The import is logged
  // at 0 ms because the clock had not moved yet.
  EXPECT_EQ(std::ranges::count(lines, std::string("[holvand] media: 4 file(s) in Sorel: import 0 ms, shown 500 ms, settings 500 ms")), 1);
  EXPECT_TRUE(node.held());
}

TEST(SorelOps, TheSwapsWaitRunsOut) {
  MediaNode node;
  ASSERT_TRUE(node.project);
  ASSERT_TRUE(write_file_atomic(node.dir / "p1.jpg", std::string_view("jpeg one")));
  SwapPreviews swap;
  swap.received = {{"p1", Local{"preview", (node.dir / "p1.jpg").string(), "p1.raw", {}, {}, false}}};
  // Far more than the polls that fit in the limit, so the imported photo cannot show in time.
  node.app->ask(R"({"op":"faults","set":{"delay_imports":1000000}})");
  uint64_t now = 0, sleeps = 0;
  SorelWaitClock clock{[&] { return now; }, [&](uint64_t ms) { now += ms, ++sleeps; }};
  auto out = sorel_op_swap_previews(*node.project, node.binding(), *node.hub, swap, clock);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "Sorel did not show 1 photo(s) within 65 s of importing them");
  // 65000 / 250 is 260 polls, which bring the clock exactly to the limit. That does not yet count
  // as passed, so one more sleep follows: 261.
  EXPECT_EQ(sleeps, 65'000u / kSorelPollMs + 1) << "every 250 ms until the limit has passed";
  // Running out of time drops the session, like the failures of this operation in the table above.
  EXPECT_FALSE(node.held());
}

TEST(SorelOps, ReceivedOriginalsReplaceTheirPreviewPhotos) {
  MediaNode node;
  ASSERT_TRUE(node.project);
  const std::string a = MediaNode::hash_of("the bytes of a");
  // Read while the catalog still shows the original of a; the test ends by requiring exactly these
  // items again.
  const ItemMap head = *app_op_items(*node.project, *node.hub);
  const AssetRef original = head.at(a + "#develop").assets.at(0);

  // This computer holds photo a only from a preview file the media index names.
  node.app->ask(R"({"op":"remove","id":1})");
  ASSERT_TRUE(write_file_atomic(node.dir / "a.jpg", std::string_view("a preview of a")));
  MediaIndex previous{{a, Local{"preview", (node.dir / "a.jpg").string(), "a.raw", original, {}, false}}};
  ASSERT_TRUE(write_file_atomic(node.project->folder / "media.json", write_media_file(previous)));
  // The new photo's id is kept from the reply, to check below that this photo and no other is
  // deleted.
  const uint64_t preview_id = node.app->ask(R"({"op":"add","path":")" + (node.dir / "a.jpg").string() + R"("})")
                                  .get("id")
                                  ->as_u64();
  ASSERT_TRUE(set_binding(*node.project, node.binding()));  // a new session reads media.json
  // The starting point: photo a is shown, but from its preview, so the true answer after the swap
  // is due to the swap.
  ASSERT_EQ(*sorel_op_shows_original(*node.project, node.binding(), *node.hub, a), false);

  SwapPreviews swap;
  swap.previous = std::make_shared<MediaIndex>(previous);
  swap.originals = true;
  swap.received = {{a, Local{"original", (node.dir / "a.raw").string(), "a.raw", original, {}, false}}};
  // The next index maps the same hash to the original file, where the previous one maps it to the
  // preview.
  swap.next = std::make_shared<MediaIndex>(MediaIndex{{a, swap.received[0].second}});
  ASSERT_TRUE(write_file_atomic(node.project->folder / "media.json", write_media_file(*swap.next)));
  node.app->ask(R"({"op":"clear_log"})");
  auto applied = sorel_op_swap_previews(*node.project, node.binding(), *node.hub, swap);
  ASSERT_TRUE(applied) << applied.error().long_form();
  EXPECT_EQ(*applied, 3u) << "the head's three items of the photo go back on it";

  std::vector<std::string> deletions;
  for (const auto& c : changes_logged(node.app->ask(R"({"op":"log"})")))
    if (c.starts_with("photo.deletePermanently")) deletions.push_back(c);
  // Exactly one deletion naming a single id: the preview's photo goes, and b, which the swap does
  // not mention, is left alone.
  EXPECT_EQ(deletions, std::vector<std::string>{"photo.deletePermanently {\"ids\":[" + std::to_string(preview_id) + "]}"});
  EXPECT_TRUE(*sorel_op_shows_original(*node.project, node.binding(), *node.hub, a));
  auto items = app_op_items(*node.project, *node.hub);
  ASSERT_TRUE(items);
  EXPECT_EQ(*items, head) << "the catalog shows the head again, from the original";
}

// A received original is the verified blob its entry names: the catalog's
// photo of it is named without the file being read again, and a file
// changed afterwards is read again.
TEST(SorelOps, AReceivedOriginalIsNotReadAgainUntilItChanges) {
  MediaNode node;
  ASSERT_TRUE(node.project);
  const std::string a = MediaNode::hash_of("the bytes of a");
  const ItemMap head = *app_op_items(*node.project, *node.hub);
  const AssetRef original = head.at(a + "#develop").assets.at(0);
  node.app->ask(R"({"op":"remove","id":1})");
  size_t reads = 0;
  // Counts the calls and still returns the true hash, so results stay the same while every read of
  // a file's bytes for hashing becomes visible.
  sorel_keep(*node.project).hasher = [&reads](const std::string& path, uint64_t) -> Result<ObjectId> {
    ++reads;
    return hash_file(path);
  };
  ASSERT_TRUE(set_binding(*node.project, node.binding()));  // the next session reads through it

  // Fetched to a file of its own, which no catalog read has seen.
  const fs::path fetched = node.dir / "fetched" / "a.raw";
  fs::create_directories(fetched.parent_path());
  // The same bytes as a.raw, so the file's hash is a and matches the name it is received under.
  ASSERT_TRUE(write_file_atomic(fetched, std::string_view("the bytes of a")));
  SwapPreviews swap;
  // An empty previous index: unlike the test above, there is no preview photo to replace.
  swap.previous = std::make_shared<MediaIndex>();
  swap.originals = true;
  swap.received = {{a, Local{"original", fetched.string(), "a.raw", original, {}, false}}};
  swap.next = std::make_shared<MediaIndex>(MediaIndex{{a, swap.received[0].second}});
  ASSERT_TRUE(write_file_atomic(node.project->folder / "media.json", write_media_file(*swap.next)));
  auto applied = sorel_op_swap_previews(*node.project, node.binding(), *node.hub, swap);
  ASSERT_TRUE(applied) << applied.error().long_form();
  EXPECT_TRUE(*sorel_op_shows_original(*node.project, node.binding(), *node.hub, a));
  EXPECT_EQ(*app_op_items(*node.project, *node.hub), head);
  // The count covers the new session's reads as well, so b.raw was not hashed again either.
  EXPECT_EQ(reads, 0u) << "the fetched file was hashed again";

  // Different in length as well as in content from the 14 bytes it replaces.
  ASSERT_TRUE(write_file_atomic(fetched, std::string_view("other bytes")));
  EXPECT_NE(*app_op_items(*node.project, *node.hub), head) << "other bytes are not the original";
  // One read for the changed file, and none for b.raw, which has not changed.
  EXPECT_EQ(reads, 1u);
}

TEST(SorelMedia, TheFourCatalogFunctions) {
  MediaNode node;
  ASSERT_TRUE(node.project);
  const std::string a = MediaNode::hash_of("the bytes of a"), b = MediaNode::hash_of("the bytes of b");
  // A session opened directly and owned by the test, separate from the one the project holds,
  // because these functions take the session as an argument.
  auto session = sorel_connect(node.app->control_port());
  ASSERT_TRUE(session);

  node.app->ask(R"({"op":"clear_log"})");
  ASSERT_TRUE(wait_until_sorel_shows(*session, {}, false, 60));
  EXPECT_EQ(node.commands(), std::vector<std::string>{"photo.inspectMany"}) << "one read for no names";

  EXPECT_EQ(match_catalog_photos(*node.project, *session)->size(), 0u) << "the catalog shows every photo";
  node.app->ask(R"({"op":"remove","id":2})");
  // Returns the head's photos that the catalog lacks, keyed by hash. It was empty while both were
  // there; without photo 2 it holds b alone.
  auto missing = match_catalog_photos(*node.project, *session);
  ASSERT_TRUE(missing);
  ASSERT_EQ(missing->size(), 1u);
  EXPECT_EQ(missing->begin()->first, b);
  EXPECT_EQ(missing->begin()->second.hash, b);

  // Counts items, not photos: the head has three items for a. An empty list of photos applies
  // nothing.
  EXPECT_EQ(*reapply_photo_settings(*node.project, *session, {a}), 3u);
  EXPECT_EQ(*reapply_photo_settings(*node.project, *session, {}), 0u);

  // Valid JSON, but not a media index. Preparing the session then leaves it without preview files
  // instead of failing, and without a media folder there is no previews folder either.
  ASSERT_TRUE(write_file_atomic(node.project->folder / "media.json", std::string_view("[1]")));
  prepare_sorel_media(std::nullopt, *node.project, *session);
  EXPECT_TRUE(session->preview_files.empty());
  EXPECT_EQ(session->previews_folder, std::nullopt);
  prepare_sorel_media(fs::path("/m"), *node.project, *session);
  EXPECT_EQ(session->previews_folder, "/m/previews");

  // A second home with its own hub, so this project shares nothing with the first. It has no head,
  // so nothing is applied even though the session works and a is a photo that the other project
  // knows.
  NodeHome bare;
  auto hub = bare.load();
  auto headless = create_project_folder(hub, "Q", Binding{}, {}, "live");
  ASSERT_TRUE(headless);
  EXPECT_EQ(*reapply_photo_settings(**headless, *session, {a}), 0u) << "no head";
}
