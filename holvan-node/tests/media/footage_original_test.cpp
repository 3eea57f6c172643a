// A clip's footage original once its blob is in the store, against the
// stand-in Cadra editor run as a process: the file exported into the
// originals folder under the offered name (another when it is taken),
// cadra.json's entry (a name already there kept, size and original set),
// the window relinked to the file, the edit made meanwhile recorded and
// announced with "saved", and a relink the window refuses failing the fetch.
#include <gtest/gtest.h>

#include "apps/app_tasks.hpp"
#include "apps/cadra/cadra_footage.hpp"
#include "apps/cadra/cadra_node.hpp"
#include "media/footage_elsewhere.hpp"
#include "media/media_files.hpp"
#include "media/originals.hpp"

using namespace holvan;
using namespace holvan::cadra_test;
namespace fs = std::filesystem;

namespace {

struct FootageOriginal : ::testing::Test {
  CadraNode node;
  Runtime rt{1, 2};
  ManualTaskClock clock{5'000'000};
  std::shared_ptr<MediaService> media;
  BroadcastReceiver<Json> events = node.hub->node_events.subscribe();
  const std::string bytes = "12345678";
  const std::string key = hash_bytes(std::string_view(bytes)).hex();
  uint64_t item = 0;

  void SetUp() override {
    // A clip made on a teammate's computer: its file is not here. The window
    // names the item "my take"; cadra.json knows it by its file's name.
    item = footage_elsewhere(node, "my take", "take1.mov", bytes, media);
    ASSERT_NE(item, 0u);
    AppTaskParts parts;
    parts.clock = &clock;
    install_app_tasks(*node.hub, rt.executor(), rt.blocking_pool(), std::move(parts));
    ASSERT_TRUE(media->store->add_bytes(std::string_view(bytes)));
  }
  fs::path originals() const { return media->media_dir / "originals" / node.project->id().hex().substr(0, 8); }
  Result<Json> finish(const std::string& offered) {
    return rt.block_on(finish_footage_original(node.hub, node.project, AssetRef{key, 8, "original"},
                                               Fetched{Offer{key, 8, offered}, 25, 8}));
  }
  std::vector<Json> relinks() const {
    std::vector<Json> out;
    for (const Sent& s : node.sent())
      if (s.command == "media.relink") out.push_back(s.params);
    return out;
  }
  // The file the window's media item of the footage plays.
  std::string item_path() const {
    const Json state = node.state();
    for (const Json& m : state.get("media")->as_array())
      if (m.get("item")->as_u64() == item) return m.get("path")->as_string();
    return "(no item)";
  }
  std::vector<std::string> saved_events() {
    std::vector<std::string> out;
    for (Received<Json> r = events.try_recv(); r.kind == Received<Json>::Kind::value; r = events.try_recv())
      if (r.value->get("event") && *r.value->get("event") == Json("saved")) out.push_back(write_json(*r.value));
    return out;
  }
};

TEST_F(FootageOriginal, TheEntryTheFileAndTheRelink) {
  // The window finds the footage of its missing item by the entry's name
  // (its own name for the item, or the file's) and size.
  struct Row {
    const char* name;
    std::optional<CadraMedia> before;
    const char* offered;
    std::string entry_name;  // after
  } rows[] = {
      {"no entry yet", std::nullopt, "take1.mov", "take1.mov"},
      {"an entry without a name takes the offered one", CadraMedia{"", 0, {}, {}, {}}, "take1.mov", "take1.mov"},
      {"a named entry keeps its name", CadraMedia{"my take", 3, "/proxies/p.mov", "ph", "/old/take1.mov"}, "Take 1.mov",
       "my take"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(update_cadra_state(*node.project, [&](CadraState& s) -> Result<> {
      s.media.erase(key);
      if (row.before) s.media[key] = *row.before;
      return {};
    }));
    std::error_code ec;
    fs::remove_all(originals(), ec);
    const size_t relinked = relinks().size();
    const std::string played = item_path();

    auto finished = finish(row.offered);
    ASSERT_TRUE(finished) << finished.error().long_form();
    const fs::path destination = originals() / row.offered;
    EXPECT_EQ(read_file(destination).value_or(""), bytes);
    EXPECT_EQ(write_json(*finished), R"({"file":")" + std::string(row.offered) + R"(","mb":0.0,"ms":25,"swap_ms":0})");

    CadraMedia expected = row.before.value_or(CadraMedia{});
    expected.name = row.entry_name;
    expected.size = 8;
    expected.original = destination.string();
    EXPECT_EQ(read_cadra_state(*node.project).media.at(key), expected);

    // A window already pointed at that path plays the new file without a relink.
    const std::vector<Json> sent = relinks();
    EXPECT_EQ(item_path(), destination.string());
    if (played == destination.string()) {
      EXPECT_EQ(sent.size(), relinked);
      continue;
    }
    ASSERT_EQ(sent.size(), relinked + 1);
    EXPECT_EQ(sent.back(), Json(JsonObject{{"force", true},
                                           {"item", item},
                                           {"path", destination.string()},
                                           {"relinkOthers", false}}));
  }
}

TEST_F(FootageOriginal, ATakenNameGivesAnotherFile) {
  fs::create_directories(originals());
  ASSERT_TRUE(write_file_atomic(originals() / "take1.mov", std::string_view("someone else's take")));
  auto finished = finish("take1.mov");
  ASSERT_TRUE(finished) << finished.error().long_form();
  const fs::path destination = originals() / (key.substr(0, 8) + "-take1.mov");
  EXPECT_EQ(read_file(destination).value_or(""), bytes);
  EXPECT_EQ(read_file(originals() / "take1.mov").value_or(""), "someone else's take");
  EXPECT_EQ(read_cadra_state(*node.project).media.at(key).original, destination.string());
}

TEST_F(FootageOriginal, TheEditMadeMeanwhileIsRecordedAndAnnounced) {
  node.window->trim(node.sequence, node.clip, 0, 3, 0);
  const std::optional<ObjectId> before = node.head();
  auto finished = finish("take1.mov");
  ASSERT_TRUE(finished) << finished.error().long_form();
  const std::optional<ObjectId> head = node.head();
  ASSERT_TRUE(head);
  ASSERT_NE(head, before);
  EXPECT_EQ(node.message_of(*head), "Edit in Cadra");
  const std::vector<std::string> saved = saved_events();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_NE(saved[0].find(R"("head":")" + head->hex().substr(0, 8) + R"(")"), std::string::npos) << saved[0];
  EXPECT_NE(saved[0].find(R"("project":")" + node.project->id().hex() + R"(")"), std::string::npos) << saved[0];

  // Nothing changed since: nothing recorded, nothing announced.
  ASSERT_TRUE(finish("take1.mov"));
  EXPECT_EQ(node.head(), head);
  EXPECT_TRUE(saved_events().empty());
}

TEST_F(FootageOriginal, ARefusedRelinkFailsTheFetchAfterCadraJsonIsWritten) {
  node.window->set_faults(Json(JsonObject{{"refuse_relink", 1}}));
  auto finished = finish("take1.mov");
  ASSERT_FALSE(finished);
  EXPECT_NE(finished.error().joined().find("relink 1 refused: the media item is in use"), std::string::npos)
      << finished.error().joined();
  EXPECT_EQ(read_cadra_state(*node.project).media.at(key).original, (originals() / "take1.mov").string());
  EXPECT_FALSE(node.project->media_lock.locked());
  EXPECT_TRUE(saved_events().empty());
}

}  // namespace
