// Received media put in place for a Sorel project, against the stand-in
// catalog run as a process: the catalog recorded before media.json changes
// (and what a failed recording or swap leaves of media.json), and a photo's
// original, once its blob is in the store, exported into the originals
// folder, entered in media.json with what it keeps of the preview it
// replaces, swapped into the catalog, and the preview file removed.
#include "media/received_media.hpp"

#include <gtest/gtest.h>

#include "apps/app_ops.hpp"
#include "apps/app_tasks.hpp"
#include "apps/create_project.hpp"
#include "apps/sorel/fake_sorel_process.hpp"
#include "apps/sorel/sorel_binding.hpp"
#include "apps/sorel/sorel_media.hpp"
#include "node/project_folder.hpp"
#include "repo.hpp"
#include "atomic_file.hpp"
#include "media/media_files.hpp"
#include "media/originals.hpp"
#include "node/folder_files.hpp"
#include "node_fixture.hpp"

using namespace holvan;
using namespace holvan::sorel_test;
using nodetest::NodeHome;

namespace {

// A catalog whose two photos come from files in the test's folder, a project
// bound to it whose head holds them, and the node's media started. The
// run's clock is a manual one, so "swap_ms" is exact.
struct ReceivedSorelMedia : ::testing::Test {
  NodeHome home;
  fs::path dir = home.dir.path() / "sorel";
  std::shared_ptr<Hub> hub = home.load();
  Runtime rt{1, 2};
  ManualTaskClock clock{1'000'000};
  std::unique_ptr<FakeSorelApp> app;
  std::shared_ptr<Project> project;
  std::shared_ptr<MediaService> media;
  const std::string a = hash_bytes(std::string_view("the bytes of a")).hex();
  AssetRef original;

  void SetUp() override {
    fs::create_directories(dir);
    ASSERT_TRUE(write_file_atomic(dir / "a.raw", std::string_view("the bytes of a")));
    ASSERT_TRUE(write_file_atomic(dir / "b.raw", std::string_view("the bytes of b")));
    app = std::make_unique<FakeSorelApp>(dir);
    add_photo(dir / "a.raw");
    add_photo(dir / "b.raw");
    auto created = create_project_folder(hub, "P", Binding{Binding::SorelControl{app->control_port()}}, {}, "live");
    ASSERT_TRUE(created) << created.error().long_form();
    project = *created;
    auto started = start_media(home.home());
    ASSERT_TRUE(started) << started.error().long_form();
    media = *started;
    hub->media.set(media);
    AppTaskParts parts;
    parts.clock = &clock;
    install_app_tasks(*hub, rt.executor(), rt.blocking_pool(), std::move(parts));
    const ItemMap head = *app_op_items(*project, *hub);
    original = head.at(a + "#develop").assets.at(0);
  }

  uint64_t add_photo(const fs::path& file) const {
    const Json added = app->ask(R"({"op":"add","path":")" + file.string() + R"("})");
    return added.get("id") ? added.get("id")->as_u64() : 0;
  }
  std::set<uint64_t> photo_ids() const {
    std::set<uint64_t> out;
    const Json answer = app->ask(R"({"op":"photos"})");
    for (const Json& photo : answer.get("photos")->as_array()) out.insert(photo.get("id")->as_u64());
    return out;
  }
  void faults(std::string_view set) const { app->ask(R"({"op":"faults","set":)" + std::string(set) + "}"); }
  fs::path media_json() const { return project->folder / "media.json"; }
  std::string media_json_text() const { return read_file(media_json()).value_or("(none)"); }
  fs::path originals() const { return media->media_dir / "originals" / project->id().hex().substr(0, 8); }
  // The catalog's changes since the log was last cleared, imports and deletions only.
  std::vector<std::string> swaps() const {
    std::vector<std::string> out;
    for (const std::string& c : changes_logged(app->ask(R"({"op":"log"})")))
      if (c.starts_with("library.import") || c.starts_with("photo.deletePermanently")) out.push_back(c);
    return out;
  }

  Result<uint64_t> apply(ReceivedMedia pairs, bool originals) {
    return rt.block_on(apply_received_media(hub, project, std::move(pairs), originals));
  }
  Result<Json> finish_photo(const Offer& offer) {
    return rt.block_on(finish_photo_original(hub, project, a, original, Fetched{offer, 40, offer.size}));
  }
};

TEST_F(ReceivedSorelMedia, ACatalogEditIsRecordedAndAnnouncedBeforeTheFilesGoIn) {
  ASSERT_TRUE(write_file_atomic(dir / "b.jpg", std::string_view("a preview of b")));
  const Local received{"preview", (dir / "b.jpg").string(), "b.raw", AssetRef{}, {}, false};
  for (const bool edited : {false, true}) {
    SCOPED_TRACE(edited ? "the catalog was edited" : "nothing to record");
    const std::optional<ObjectId> before = read_head(*project);
    if (edited) app->ask(R"({"op":"edit","id":2,"rating":4})");
    BroadcastReceiver<ObjectId> heads = project->head_updates.subscribe();
    auto applied = apply({{"b", received}}, false);
    ASSERT_TRUE(applied) << applied.error().long_form();
    const std::optional<ObjectId> after = read_head(*project);
    Received<ObjectId> sent = heads.try_recv();
    if (edited) {
      ASSERT_NE(after, before);
      EXPECT_EQ(load_version(*project->store, *after)->v.body.message, "Edit in Sorel");
      ASSERT_EQ(sent.kind, Received<ObjectId>::Kind::value);
      EXPECT_EQ(sent.value, after);
    } else {
      EXPECT_EQ(after, before);
      EXPECT_EQ(sent.kind, Received<ObjectId>::Kind::empty);
    }
    EXPECT_EQ(read_media_index(project->folder).at("b"), received);
  }
}

// What received media record is what a recording from nothing gives: a new
// session and adapter, no cache of the project's, against the same head and
// the same catalog, made just before each apply. Meanwhile the user edits the
// other photo in each round, and the photo the catalog lacked comes in from
// its preview and is then held.
TEST_F(ReceivedSorelMedia, WhatIsRecordedIsWhatAFullRecordingGives) {
  app->ask(R"({"op":"remove","id":1})");  // photo a: the head's items fill it in
  ASSERT_TRUE(write_file_atomic(dir / "a.jpg", std::string_view("a preview of a")));
  const Local received{"preview", (dir / "a.jpg").string(), "a.raw", original, {}, false};
  const char* edits[] = {
      R"({"op":"edit","id":2,"rating":4})",
      nullptr,
      R"({"op":"edit","id":2,"meta":{"title":"the second"}})",
      R"({"op":"edit","id":2,"rating":2,"develop":{"exposure":0.5}})",
      R"({"op":"edit","id":2,"flag":"pick"})",
  };
  for (const char* edit : edits) {
    SCOPED_TRACE(edit ? edit : "no edit");
    if (edit) app->ask(edit);
    const std::optional<ObjectId> before = read_head(*project);
    std::optional<TreeRoot> full;
    {
      auto session = sorel_connect(app->control_port());
      ASSERT_TRUE(session) << session.error().long_form();
      prepare_sorel_media(media->media_dir, *project, *session);
      SorelAdapter fresh(*project->store, *session, before);
      auto handle = project_handle(*project, *hub);
      ASSERT_TRUE(handle) << handle.error().long_form();
      auto version = commit_app_state(*handle, fresh, "Edit in Sorel");
      ASSERT_TRUE(version) << version.error().long_form();
      if (*version) full = *version_tree_root(*load_version(*project->store, **version));
    }
    auto applied = apply({{"a", received}}, false);
    ASSERT_TRUE(applied) << applied.error().long_form();
    const std::optional<ObjectId> after = read_head(*project);
    if (edit) {
      EXPECT_TRUE(full) << "an edit is a change";
    }
    if (!full) {
      EXPECT_EQ(after, before) << "a full recording found nothing to record";
      continue;
    }
    ASSERT_NE(after, before);
    const Version made = *load_version(*project->store, *after);
    EXPECT_EQ(made.v.body.parents, std::vector<std::string>{before->hex()});
    EXPECT_EQ(*version_tree_root(made), *full);
  }
}

TEST_F(ReceivedSorelMedia, WhatAFailureLeavesOfMediaJson) {
  ASSERT_TRUE(write_file_atomic(dir / "b.jpg", std::string_view("a preview of b")));
  const MediaIndex before{{"x", Local{"preview", (dir / "x.jpg").string(), "x.raw", AssetRef{}, {}, false}}};
  const Local received{"preview", (dir / "b.jpg").string(), "b.raw", AssetRef{}, {}, false};
  MediaIndex with_b = before;
  with_b.emplace("b", received);
  struct Row {
    const char* fault;
    const char* why;
    MediaIndex left;  // what media.json holds after the failure
  } rows[] = {
      // Recording reads the catalog first: nothing is written.
      {R"({"refuse":{"*":"the catalog is busy"}})", "the catalog is busy", before},
      // The entry is written before the swap, so the next pass finds it and tries again.
      {R"({"refuse":{"library.import":"the disk is offline"}})", "the disk is offline", with_b},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fault);
    ASSERT_TRUE(write_file_atomic(media_json(), write_media_file(before)));
    const std::string text = media_json_text();
    app->ask(R"({"op":"clear_faults"})");
    faults(row.fault);
    auto applied = apply({{"b", received}}, false);
    ASSERT_FALSE(applied);
    EXPECT_NE(applied.error().joined().find(row.why), std::string::npos) << applied.error().joined();
    EXPECT_EQ(read_media_index(project->folder), row.left);
    if (row.left == before) {
      EXPECT_EQ(media_json_text(), text) << "not even written again";
    }
    EXPECT_FALSE(project->media_lock.locked());
  }
}

// A photo shown from a preview gets its original: the entry keeps the
// preview's name and whether it came as a Prevex package, and the preview
// file goes; an entry that was not a preview leaves its file alone.
TEST_F(ReceivedSorelMedia, APhotosOriginalReplacesWhatItWasShownFrom) {
  struct Row {
    const char* name;
    std::optional<Local> old;  // its path is made in the test's folder
    std::optional<std::string> preview;
    bool preview_rvpk;
    bool old_file_removed;
  } rows[] = {
      {"from a Prevex package", Local{"prevex", "a.rvpk", "a.raw", {}, "p-a", false}, "p-a", true, true},
      {"from a JPEG", Local{"preview", "a.jpg", "a.raw", {}, "p-a", false}, "p-a", false, true},
      {"from a JPEG made from a package", Local{"preview", "a2.jpg", "a.raw", {}, std::nullopt, true}, std::nullopt,
       true, true},
      {"from an earlier original", Local{"original", "a-old.raw", "a.raw", {}, std::nullopt, false}, std::nullopt,
       false, false},
      {"with no entry", std::nullopt, std::nullopt, false, false},
  };
  ASSERT_TRUE(media->store->add_bytes(std::string_view("the bytes of a")));
  app->ask(R"({"op":"remove","id":1})");  // this computer lacks the photo's original
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::error_code ec;
    fs::remove_all(originals(), ec);
    fs::path old_file;
    MediaIndex index;
    if (row.old) {
      old_file = dir / row.old->path;
      ASSERT_TRUE(write_file_atomic(old_file, std::string_view("what the photo was shown from")));
      Local old = *row.old;
      old.path = old_file.string();
      old.original = original;
      index.emplace(a, old);
    }
    ASSERT_TRUE(write_file_atomic(media_json(), write_media_file(index)));
    app->ask(R"({"op":"clear_log"})");
    const std::set<uint64_t> before = photo_ids();

    auto finished = finish_photo(Offer{a, 14, "a.raw"});
    ASSERT_TRUE(finished) << finished.error().long_form();
    EXPECT_EQ(write_json(*finished), R"({"mb":0.0,"ms":40,"photo":"a.raw","swap_ms":0})");
    const fs::path destination = originals() / "a.raw";
    EXPECT_EQ(read_file(destination).value_or(""), "the bytes of a");
    EXPECT_EQ(read_media_index(project->folder).at(a),
              (Local{"original", destination.string(), "a.raw", original, row.preview, row.preview_rvpk}));
    if (row.old) {
      EXPECT_EQ(fs::exists(old_file), !row.old_file_removed);
    }
    EXPECT_EQ(swaps(), std::vector<std::string>{R"(library.import {"mode":"add","paths":[")" +
                                                destination.string() + R"("]})"})
        << "the catalog was asked to show the original";
    // The next row starts again without the photo.
    for (uint64_t id : photo_ids())
      if (!before.contains(id)) app->ask(R"({"op":"remove","id":)" + std::to_string(id) + "}");
  }
}

// The catalog photo made from the preview goes with the swap of originals;
// a swap that fails removes nothing.
TEST_F(ReceivedSorelMedia, ThePreviewPhotoGoesOnlyOnceTheOriginalIsShown) {
  ASSERT_TRUE(media->store->add_bytes(std::string_view("the bytes of a")));
  app->ask(R"({"op":"remove","id":1})");
  const fs::path preview = dir / "a.jpg";
  ASSERT_TRUE(write_file_atomic(preview, std::string_view("a preview of a")));
  const MediaIndex index{{a, Local{"preview", preview.string(), "a.raw", original, {}, false}}};
  const uint64_t preview_photo = add_photo(preview);
  for (const bool failing : {true, false}) {
    SCOPED_TRACE(failing ? "the import is refused" : "the import works");
    ASSERT_TRUE(write_file_atomic(media_json(), write_media_file(index)));
    ASSERT_TRUE(set_binding(*project, clone_binding(*project)));  // a new session reads media.json
    app->ask(R"({"op":"clear_faults"})");
    if (failing) faults(R"({"refuse":{"library.import":"the disk is offline"}})");
    app->ask(R"({"op":"clear_log"})");
    auto finished = finish_photo(Offer{a, 14, "a.raw"});
    if (failing) {
      ASSERT_FALSE(finished);
      EXPECT_NE(finished.error().joined().find("the disk is offline"), std::string::npos) << finished.error().joined();
      EXPECT_TRUE(fs::exists(preview));
      for (const std::string& c : swaps()) EXPECT_FALSE(c.starts_with("photo.deletePermanently")) << c;
      continue;
    }
    ASSERT_TRUE(finished) << finished.error().long_form();
    EXPECT_FALSE(fs::exists(preview));
    const std::vector<std::string> done = swaps();
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[1], "photo.deletePermanently {\"ids\":[" + std::to_string(preview_photo) + "]}");
    EXPECT_TRUE(*sorel_op_shows_original(*project, clone_binding(*project), *hub, a));
  }
}

}  // namespace
