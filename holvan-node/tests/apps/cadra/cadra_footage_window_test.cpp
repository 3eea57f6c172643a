// Footage against the stand-in editor run as a process: a clip whose file
// this computer lacks is pointed at the fetched original (the edit made
// meanwhile recorded first, proxies switched on once, the project file
// saved), after which the media answer says the window plays the original;
// with only a proxy, it is attached once per session and reported only while
// it is attached; and a teammate's clip that waited for its footage across a
// new link of the window comes in once the footage is here, with every part
// kept in the project meanwhile, also when the window lists that footage as
// a file of another computer and its name is learnt only later.
#include <gtest/gtest.h>

#include "apps/cadra/cadra_footage.hpp"
#include "apps/cadra/cadra_window.hpp"
#include "apps/cadra/cadra_node.hpp"

using namespace holvan;
using namespace holvan::cadra_test;
namespace fs = std::filesystem;

namespace {

struct FootageWindow : ::testing::Test {
  CadraNode node;
  fs::path original = node.dir / "fetched" / "take1.mov";
  fs::path proxy = node.dir / "proxies" / "take1_proxy.mov";
  std::string key;
  uint64_t take = 0;

  void SetUp() override {
    ASSERT_TRUE(node.project);
    ASSERT_TRUE(write_file_atomic(original, "12345678"));
    ASSERT_TRUE(write_file_atomic(proxy, "12"));
    key = hash_hex(hash_bytes(std::string_view("12345678")));
    // A clip made on a teammate's computer: its file is not here.
    const Json added = node.window->ask(Json(JsonObject{
        {"name", "take1.mov"}, {"op", "add_media"}, {"path", "/teammate/take1.mov"}, {"size", 8}}));
    const uint64_t media = added.get("item")->as_u64();
    take = node.window->add_clip(
        node.sequence, Json(JsonObject{{"edit", JsonObject{{"cut", Json::Array{Json(0), Json(8), Json(0)}},
                                                           {"item", media}}}}));
    ASSERT_TRUE(update_cadra_state(*node.project, [&](CadraState& s) -> Result<> {
      s.media[key] = CadraMedia{"take1.mov", 8, {}, {}, {}};
      return {};
    }));
    ASSERT_TRUE(node.record());
  }
  void keep(std::optional<fs::path> with_original, std::optional<fs::path> with_proxy) {
    ASSERT_TRUE(update_cadra_state(*node.project, [&](CadraState& s) -> Result<> {
      if (with_original) s.media[key].original = with_original->string();
      if (with_proxy) s.media[key].proxy = with_proxy->string();
      return {};
    }));
  }
  FootageBrought bring() {
    auto brought = cadra_bring_footage_op(*node.project, clone_binding(*node.project), *node.hub,
                                          read_cadra_state(*node.project).media);
    EXPECT_TRUE(brought) << brought.error().long_form();
    return brought ? *brought : FootageBrought{};
  }
  std::string shown_from() {
    auto status = footage_media_status(*node.hub, *node.project);
    EXPECT_TRUE(status) << status.error().long_form();
    if (!status) return {};
    for (const Json& e : status->get("items")->as_array())
      if (e.get("key")->as_string() == key) return e.get("shown_from")->as_string();
    return "absent";
  }
  size_t sent_count(std::string_view command) const { return count_of(node.sent(), command); }
};

TEST_F(FootageWindow, AFetchedOriginalIsPlayedAfterTheEditMadeMeanwhileIsRecorded) {
  EXPECT_EQ(shown_from(), "missing");
  keep(original, std::nullopt);
  const ObjectId before = *node.head();
  node.window->trim(node.sequence, node.clip, 0, 3, 0);
  const size_t saves = sent_count("file.save");

  const FootageBrought brought = bring();
  ASSERT_TRUE(brought.version);
  EXPECT_EQ(node.message_of(*brought.version), "Edit in Cadra");
  EXPECT_EQ(node.head(), brought.version);
  EXPECT_NE(*brought.version, before);
  EXPECT_EQ(brought.changed, 1u);
  EXPECT_EQ(sent_count("media.relink"), 1u);
  EXPECT_EQ(sent_count("media.toggleProxies"), 1u);
  EXPECT_EQ(sent_count("file.save"), saves + 1);
  EXPECT_EQ(shown_from(), "original");

  // Nothing is missing any more: nothing is sent, nothing saved.
  EXPECT_EQ(bring().changed, 0u);
  EXPECT_EQ(sent_count("media.relink"), 1u);
  EXPECT_EQ(sent_count("file.save"), saves + 1);
}

TEST_F(FootageWindow, AProxyIsShownOnlyWhileThisSessionHasItAttached) {
  keep(std::nullopt, proxy);
  EXPECT_EQ(bring().changed, 1u);
  EXPECT_EQ(bring().changed, 0u);
  EXPECT_EQ(sent_count("media.attachProxies"), 1u);
  EXPECT_EQ(shown_from(), "proxy");
  // The original arriving later replaces the proxy.
  keep(original, std::nullopt);
  ASSERT_TRUE(cadra_relink_original_op(*node.project, clone_binding(*node.project), *node.hub, key,
                                       original.string()));
  EXPECT_EQ(sent_count("media.relink"), 1u);
  EXPECT_EQ(shown_from(), "original");
}

// The fetched original is the verified blob its key names: the window's
// relinked item is named by that key without reading the file again, and a
// file changed afterwards is read again.
TEST_F(FootageWindow, ARelinkedOriginalIsNotReadAgainUntilItChanges) {
  size_t reads = 0;
  node.drop();  // the next link's reader counts
  cadra_keep(*node.project).hasher = [&reads](const std::string& path, uint64_t) -> Result<ObjectId> {
    ++reads;
    return hash_file(path);
  };
  keep(original, std::nullopt);
  ASSERT_TRUE(cadra_relink_original_op(*node.project, clone_binding(*node.project), *node.hub, key,
                                       original.string()));
  EXPECT_EQ(sent_count("media.relink"), 1u);
  EXPECT_EQ(shown_from(), "original");
  EXPECT_EQ(bring().changed, 0u);
  EXPECT_EQ(reads, 0u);

  ASSERT_TRUE(write_file_atomic(original, "87654321"));
  EXPECT_NE(shown_from(), "original") << "other bytes are not the footage";
  EXPECT_EQ(reads, 1u);
}

// A teammate's clip arrives while its footage is not on this computer: the
// window cannot take it and it is parked. A new session links the window
// again, which empties what was parked, and the clip still reads as the
// head's. Once the original is fetched, the footage operation puts it in.
TEST(FootageArriving, AClipThatWaitedForItsFootageAcrossALinkComesIn) {
  CadraNode node;
  ASSERT_TRUE(node.project);
  const std::string bytes = "a teammate's take";
  const std::string hash = hash_hex(hash_bytes(bytes));
  const std::string key = clip_key(node.sequence, 600);
  const Item theirs_clip{"cadra.clip", "edit", 1,
                         Json(JsonObject{{"cut", Json(Json::Array{Json(0), Json(kSecond), Json(0)})}, {"media", Json(hash)}}),
                         {AssetRef{hash, bytes.size(), "original"}}};
  auto brought = node.bring_in(node.bobs_version(*node.head(), {{key, theirs_clip}}));
  ASSERT_TRUE(brought) << brought.error().long_form();
  ASSERT_TRUE(node.held());
  EXPECT_TRUE(node.link()->parked.contains(key)) << "not on this computer yet";

  node.drop();
  EXPECT_EQ(*node.record(), std::nullopt) << "the clip reads as the head's";
  ASSERT_TRUE(node.link()->parked.empty()) << "the new link starts with nothing parked";

  const fs::path fetched = node.dir / "fetched" / "take 2.mov";
  ASSERT_TRUE(write_file_atomic(fetched, bytes));
  ASSERT_TRUE(update_cadra_state(*node.project, [&](CadraState& s) -> Result<> {
    s.media[hash] = CadraMedia{"take 2.mov", bytes.size(), {}, {}, fetched.string()};
    return {};
  }));
  const size_t saves = node.saves();
  auto footage = cadra_bring_footage_op(*node.project, clone_binding(*node.project), *node.hub,
                                        read_cadra_state(*node.project).media);
  ASSERT_TRUE(footage) << footage.error().long_form();
  EXPECT_EQ(footage->taken, 1u);
  const Json state = node.state();
  const Json edit = node.clip_part(600);
  EXPECT_TRUE(edit.is_object() && edit.get("item")) << write_json(state);
  bool plays = false;
  for (const Json& m : state.get("media")->as_array()) plays = plays || m.get("path")->as_string() == fetched.string();
  EXPECT_TRUE(plays) << write_json(state);
  EXPECT_EQ(node.saves(), saves + 1);
  EXPECT_EQ(*node.record(), std::nullopt) << "what came in reads back as the head";
}

// A teammate's clip (edit, grade and sound) plays footage that this window
// lists as a file of another computer, by a name cadra.json does not know
// yet: the window cannot take the clip and it waits. Then the name is learnt
// (the window's media item now counts as that footage), and later its proxy
// arrives. No record in between may drop a part of the clip, and the footage
// operation puts the whole clip into the window, playing the proxy; from then
// on the clip is the window's.
struct WaitingClipCase {
  const char* name;
  bool new_session;         // the window is linked again while the clip waits
  bool watcher_in_between;  // the app watcher records after the name and before the proxy
};

class ClipWaitingForNamedFootage : public ::testing::TestWithParam<WaitingClipCase> {};

TEST_P(ClipWaitingForNamedFootage, KeepsEveryPartUntilTheWindowTakesIt) {
  const WaitingClipCase& c = GetParam();
  CadraNode node;
  ASSERT_TRUE(node.project);
  const std::string bytes = "take two, on the teammate's disk";
  const std::string hash = hash_hex(hash_bytes(bytes));
  const Json added = node.window->ask(Json(JsonObject{
      {"name", "take2.mov"}, {"op", "add_media"}, {"path", "/elsewhere/take2.mov"}, {"size", bytes.size()}}));
  const uint64_t media = added.get("item")->as_u64();

  const ItemMap theirs{
      {clip_key(node.sequence, 600),
       Item{"cadra.clip", "edit", 1,
            Json(JsonObject{{"cut", Json(Json::Array{Json(0), Json(kSecond), Json(0)})}, {"media", Json(hash)}}),
            {AssetRef{hash, bytes.size(), "original"}}}},
      {clip_key(node.sequence, 600, "grade"), clip_grade(Json(JsonObject{{"lift", 0.25}}))},
      {clip_key(node.sequence, 600, "sound"), Item{"cadra.sound", "sound", 1, Json(JsonObject{{"gain", -3.0}}), {}}},
  };
  testkit::ItemChanges changes;
  for (const auto& [key, item] : theirs) changes.emplace(key, item);
  auto brought = node.bring_in(node.bobs_version(*node.head(), changes));
  ASSERT_TRUE(brought) << brought.error().long_form();
  ASSERT_TRUE(node.held());
  EXPECT_TRUE(node.link()->parked.contains(clip_key(node.sequence, 600))) << "no file of it here yet";
  EXPECT_TRUE(node.clip_part(600).is_null());

  auto holds_the_clip = [&](const ObjectId& v) {
    const ItemMap items = node.items_of(v);
    for (const auto& [key, item] : theirs) {
      auto it = items.find(key);
      if (it == items.end() || it->second != item) return false;
    }
    return true;
  };
  const ObjectId with_clip = *node.head();
  ASSERT_TRUE(holds_the_clip(with_clip));
  if (c.new_session) {
    node.drop();
    auto recorded = node.record();
    ASSERT_TRUE(recorded) << recorded.error().long_form();
    EXPECT_EQ(*recorded, std::nullopt) << "the clip reads as the head's";
  }

  // The footage's name is learnt: the window's item by that name is this footage.
  ASSERT_TRUE(update_cadra_state(*node.project, [&](CadraState& s) -> Result<> {
    s.media[hash] = CadraMedia{"take2.mov", bytes.size(), {}, {}, {}};
    return {};
  }));
  if (c.watcher_in_between) {
    auto recorded = node.record();
    ASSERT_TRUE(recorded) << recorded.error().long_form();
    EXPECT_EQ(*recorded, std::nullopt) << "the window did not change";
    EXPECT_TRUE(holds_the_clip(*node.head())) << "the clip the window has not taken is still the project's";
  }

  // Its proxy arrives.
  const fs::path proxy = node.dir / "proxies" / "take2_proxy.mov";
  ASSERT_TRUE(write_file_atomic(proxy, bytes.substr(0, 8)));
  ASSERT_TRUE(update_cadra_state(*node.project, [&](CadraState& s) -> Result<> {
    s.media[hash].proxy = proxy.string();
    return {};
  }));
  auto footage = cadra_bring_footage_op(*node.project, clone_binding(*node.project), *node.hub,
                                        read_cadra_state(*node.project).media);
  ASSERT_TRUE(footage) << footage.error().long_form();
  if (footage->version) {
    EXPECT_TRUE(holds_the_clip(*footage->version)) << "what the footage operation recorded lost the clip";
  }
  EXPECT_TRUE(holds_the_clip(*node.head()));
  EXPECT_EQ(footage->changed, 1u) << "the proxy attached";
  EXPECT_GE(footage->taken, 1u);

  const Json state = node.state();
  const Json edit = node.clip_part(600);
  ASSERT_TRUE(edit.is_object()) << write_json(state);
  const Json* plays = edit.get("item");
  ASSERT_TRUE(plays && plays->is_u64()) << write_json(state);
  EXPECT_EQ(plays->as_u64(), media) << "the window's own item of that footage";
  EXPECT_EQ(node.clip_part(600, "grade"), theirs.at(clip_key(node.sequence, 600, "grade")).state) << write_json(state);
  EXPECT_EQ(node.clip_part(600, "sound"), theirs.at(clip_key(node.sequence, 600, "sound")).state) << write_json(state);
  bool plays_proxy = false;
  for (const Json& m : state.get("media")->as_array())
    if (m.get("item")->as_u64() == media) plays_proxy = m.get("proxy") && m.get("proxy")->as_string() == proxy.string();
  EXPECT_TRUE(plays_proxy) << write_json(state);

  // Now the clip is the window's: the user deleting it right away is
  // recorded, and the rest reads back as the head.
  ItemMap expected = node.head_items();
  for (const auto& entry : theirs) expected.erase(entry.first);
  node.window->delete_clip(node.sequence, 600);
  auto after = node.record();
  ASSERT_TRUE(after) << after.error().long_form();
  ASSERT_TRUE(*after) << "the deletion is an edit";
  EXPECT_EQ(node.items_of(**after), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ClipWaitingForNamedFootage,
    ::testing::Values(WaitingClipCase{"ParkedWatcherRecords", false, true},
                      WaitingClipCase{"ParkedFootageFirst", false, false},
                      WaitingClipCase{"LinkedAgainWatcherRecords", true, true},
                      WaitingClipCase{"LinkedAgainFootageFirst", true, false}),
    [](const ::testing::TestParamInfo<WaitingClipCase>& info) { return std::string(info.param.name); });

}  // namespace
