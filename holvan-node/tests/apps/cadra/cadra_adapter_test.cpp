// The Cadra adapter over a window played in this process: what it answers
// while waiting, the block check, clips whose footage the window lacks,
// parking what the window refuses, retrying it, and the channel failures it
// never parks.
#include <gtest/gtest.h>

#include "apps/cadra/cadra_adapter.hpp"
#include "apps/cadra/cadra_blocks.hpp"
#include "apps/cadra/cadra_script_window.hpp"
#include "apps/create_project.hpp"
#include "atomic_file.hpp"
#include "node/folder_files.hpp"
#include "node_fixture.hpp"
#include "test_port.hpp"

using namespace holvan;
using namespace holvan::nodetest;
using namespace holvan::cadratest;
namespace fs = std::filesystem;

using testport::js;

namespace {

// The hub, project, window, parked items and log lines live in the fixture and outlast each
// adapter. That is how a test can refuse an item through one adapter and have a second one find it
// still parked, as happens from one call to the next.
struct CadraAdapterTest : ::testing::Test {
  NodeHome home;
  // Members are initialised in the order they are declared, so `home` has to stay above `hub`,
  // whose initialiser calls it.
  std::shared_ptr<Hub> hub = home.load();
  std::shared_ptr<Project> project;
  ScriptWindow window;
  // Empty until connect() has run. adapter() and window_items() dereference it unchecked, so a
  // test calls connect() before either.
  std::optional<CadraConnector> connector;
  ParkedItems parked;
  std::vector<std::string> logged;

  // A fatal failure in here makes gtest skip the test body, so the tests use `project` without
  // checking it.
  void SetUp() override {
    auto made = create_project_folder(hub, "P", Binding{}, {}, "live");
    ASSERT_TRUE(made) << made.error().long_form();
    project = *made;
  }
  // Replaces the whole timeline, also after connect(), which is how a test plays an edit the user
  // makes between two reads. Without `block` the window reports none.
  void show(const std::vector<Clip>& clips, Json media = Json::array(), std::optional<Json> block = {}) {
    window.set_timeline(timeline(clips, std::move(media), std::move(block)));
  }
  // Clears the log last, so that commands sent while connecting do not count in the tests that
  // expect an empty log or an exact number of calls. A failed ASSERT leaves only this helper, not
  // the test that called it.
  void connect() {
    auto c = cadra_connect(window.port());
    ASSERT_TRUE(c) << c.error().long_form();
    connector.emplace(std::move(*c));
    window.clear_log();
  }
  // Builds a new adapter with its own `applied`, `last_read` and `channel_lost`, working on the
  // fixture's `parked` and writing to its `logged`. The defaults mean no recorded head, a linked
  // window rather than a waiting one, and no block to compare.
  CadraAdapter adapter(std::optional<ObjectId> head = {}, bool waiting = false, std::optional<uint64_t> block = {}) {
    return CadraAdapter(*project->store, *connector, parked, head, waiting, block, nullptr,
                        [this](std::string_view line) { logged.emplace_back(line); });
  }
  // Uses EXPECT because ASSERT does not compile in a function that returns a value. After a failed
  // read the test is marked failed and goes on with an empty map.
  ItemMap items_of(CadraAdapter& a) {
    auto got = a.items();
    EXPECT_TRUE(got) << got.error().long_form();
    return got ? *got : ItemMap{};
  }
  // Reads over the connector and past the adapter, so the result is what the window itself holds,
  // with no parked item or head item laid over it.
  ItemMap window_items() {
    auto got = cadra_export_items(*connector);
    EXPECT_TRUE(got) << got.error().long_form();
    return got ? *got : ItemMap{};
  }
  // The window refuses "holvan.apply" for the clips given.
  void refuse_clips(std::set<uint64_t> clips, std::string text = "no media item 9") {
    // Captures by value because the script runs after this function has returned. Returning
    // nullopt leaves a command to the window's ordinary answer, so reads and applies to other
    // clips still work.
    window.script([=](const std::string& command, const Json& params) -> std::optional<Answer> {
      if (command != "holvan.apply") return std::nullopt;
      const Json* clip = params.get("clip");
      if (clip && clips.contains(clip->as_u64())) return refused(text);
      return std::nullopt;
    });
  }
  // The default text has to match that of refuse_clips(), since the line quotes the window's
  // refusal word for word.
  std::string refusal_line(const std::string& key, std::string text = "no media item 9") {
    return "Cadra did not take " + key + " yet (Cadra could not run engine.execute: " + text +
           "); it waits and is tried again";
  }
};

// ---- waiting ----

TEST_F(CadraAdapterTest, WaitingAnswersTheHeadsOwnItemsWithoutAskingTheWindow) {
  show({{1, edit(cut(5)), std::nullopt, std::nullopt}});
  connect();
  // The window holds nothing under this key. The entry has to survive anyway, because a waiting
  // adapter has no window state to hold parked items against.
  parked["k"] = ParkedItem{std::nullopt, edit(cut(1))};
  const ParkedItems parked_before = parked;

  auto none = adapter(std::nullopt, true);
  EXPECT_EQ(items_of(none), ItemMap{});

  // The head mixes two clip items with a layer of another connector and a plain note. Just the
  // clip items may come back, and clip 1, which is in the window alone, must not appear.
  const ObjectId head = record_version(*project, *hub,
                                       {{clip_key(2, "edit"), edit(cut(7))},
                                        {clip_key(2, "grade"), grade(0.5)},
                                        {"imara/layer/1", Item{"imara.layer", "paint", 1, Json::object(), {}}},
                                        {"notes/a", toy_item("a")}},
                                       "Head");
  auto waiting = adapter(head, true);
  EXPECT_EQ(items_of(waiting), (ItemMap{{clip_key(2, "edit"), edit(cut(7))}, {clip_key(2, "grade"), grade(0.5)}}));
  EXPECT_FALSE(waiting.last_read);
  EXPECT_EQ(parked, parked_before);
  EXPECT_TRUE(window.log().empty());
}

TEST_F(CadraAdapterTest, AHeadThatDoesNotLoadFailsTheRead) {
  show({{1, edit(cut(5)), std::nullopt, std::nullopt}});
  connect();
  const ObjectId broken = record_version_with_missing_tree(*project, *hub);
  // Both modes need the head: waiting answers from it, and a linked read takes from it the clips
  // whose footage is lacking. So a head that cannot be loaded is an error in both, not an empty
  // answer.
  for (const bool waiting : {true, false}) {
    SCOPED_TRACE(waiting ? "waiting" : "linked");
    auto a = adapter(broken, waiting);
    auto got = a.items();
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().joined().find("missing object"), std::string::npos) << got.error().long_form();
    EXPECT_FALSE(a.last_read);
  }
}

// ---- the block check ----

TEST_F(CadraAdapterTest, OnlyAnotherReportedBlockFailsTheRead) {
  // One pairing of the block the adapter is linked to with the block the window reports on the
  // second read.
  struct Case {
    std::optional<uint64_t> linked;
    std::optional<Json> reported;
    bool fails;
  };
  // A read fails only when both sides have a block number and the two differ, as with 5 and 6. A
  // missing report, a text, a negative number or an adapter without a linked block all let the
  // read through.
  const Case cases[] = {
      {5, Json(5), false},       {5, std::nullopt, false}, {5, Json("6"), false},  // a text is no block
      {5, Json(-6), false},      {5, Json(6), true},       {std::nullopt, Json(6), false},
  };
  show({{1, edit(cut(5)), std::nullopt, std::nullopt}}, Json::array(), Json(5));
  connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reported ? write_json(*c.reported) : "none");
    // A first read on the linked block, then the window reports the case's.
    show({{1, edit(cut(5)), std::nullopt, std::nullopt}}, Json::array(), c.linked ? Json(*c.linked) : Json());
    // The same adapter does both reads of a case, so that the `last_read` left by the first can be
    // compared after the second.
    auto a = adapter(std::nullopt, false, c.linked);
    items_of(a);
    const std::optional<ItemMap> first = a.last_read;
    ASSERT_TRUE(first);
    // Set after the first read, which would otherwise have dropped it. The window will show
    // cut(6), not cut(99), so a read that succeeds removes this entry, and finding it still there
    // proves that the failed read stopped before touching the parked items.
    parked = {{clip_key(1, "edit"), ParkedItem{edit(cut(99)), std::nullopt}}};  // no longer matches the window

    show({{1, edit(cut(6)), std::nullopt, std::nullopt}}, Json::array(), c.reported);
    auto got = a.items();
    if (c.fails) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().joined(), kOtherProjectFile);
      EXPECT_EQ(a.last_read, first);
      EXPECT_EQ(parked.size(), 1u);  // nothing dropped either
    } else {
      ASSERT_TRUE(got) << got.error().long_form();
      EXPECT_EQ(got->at(clip_key(1, "edit")), edit(cut(6)));
      EXPECT_TRUE(parked.empty());
    }
  }
}

// ---- clips whose footage the window lacks ----

TEST_F(CadraAdapterTest, AClipWhoseFootageTheWindowLacksIsAnsweredFromTheHeadWithAllItsParts) {
  const fs::path footage = project->folder / "a.mov";
  ASSERT_TRUE(write_file_atomic(footage, "AAAA"));
  // The hash of the very bytes written to a.mov, so the file the window lists under item 50 can be
  // matched to the head's media. No file here has the bytes behind `missing`.
  const std::string held = hash_hex(hash_bytes(std::string_view("AAAA")));
  const std::string missing = hash_hex(hash_bytes(std::string_view("not here")));
  // A clip edit as the head records it, with the media named by content hash and carried as an
  // asset. `window_edit` below builds the window's form, which names the footage by the window's
  // own item number.
  const auto with_media = [](const std::string& hash, uint64_t length, uint64_t size) {
    Json state = cut(length);
    state.as_object().insert_or_assign("media", hash);
    return edit(state, {AssetRef{hash, size, "original"}});
  };
  const auto window_edit = [](uint64_t length, uint64_t item) {
    Json state = cut(length);
    state.as_object().insert_or_assign("item", item);
    return edit(state);
  };
  // Clip 1's footage is in the window; clip 2's is not; clip 3's head state
  // names its media by a number, clip 4's names none; clip 5's grade has a
  // "media" text but is no clip edit.
  Item grade_with_media = grade(0.9);
  grade_with_media.state.as_object().insert_or_assign("media", missing);
  const ObjectId head = record_version(*project, *hub,
                                       {{clip_key(1, "edit"), with_media(held, 10, 4)},
                                        {clip_key(1, "grade"), grade(0.1)},
                                        {clip_key(2, "edit"), with_media(missing, 20, 8)},
                                        {clip_key(2, "grade"), grade(0.2)},
                                        {clip_key(2, "note"), toy_item("not the connector's")},
                                        {clip_key(3, "edit"), edit(js(R"({"cut":[0,30,0],"media":7})"))},
                                        {clip_key(4, "edit"), edit(cut(40))},
                                        {clip_key(5, "edit"), edit(cut(50))},
                                        {clip_key(5, "grade"), grade_with_media}},
                                       "Head");
  // Clip 4 is in the head but not in this timeline. Its head state names no media, so its absence
  // has nothing to do with footage and the answer must leave it out.
  show(
      {
          {1, window_edit(11, 50), grade(0.15), std::nullopt},  // trimmed in the window
          {2, window_edit(21, 51), grade(0.25), sound(0.3)},    // its footage item is not listed
          {3, edit(js(R"({"cut":[0,31,0],"media":7})")), std::nullopt, std::nullopt},
          {5, edit(cut(51)), grade(0.55), std::nullopt},
      },
      Json::Array{Json(JsonObject{{"item", 50}, {"name", "a.mov"}, {"path", footage.string()}, {"size", 4}})});
  connect();
  auto a = adapter(head);
  const ItemMap answer = items_of(a);
  // Clip 1 keeps the window's length 11, with item 50 turned into the hash of a.mov. Clip 2 comes
  // wholly from the head, with 20 and 0.2 in place of 21 and 0.25, and the window's sound is left
  // out because the head has none. Clips 3 and 5 follow the window: a numeric "media", or one on a
  // grade, is no reason to fall back on the head.
  EXPECT_EQ(answer, (ItemMap{
                        {clip_key(1, "edit"), with_media(held, 11, 4)},
                        {clip_key(1, "grade"), grade(0.15)},
                        {clip_key(2, "edit"), with_media(missing, 20, 8)},
                        {clip_key(2, "grade"), grade(0.2)},
                        {clip_key(3, "edit"), edit(js(R"({"cut":[0,31,0],"media":7})"))},
                        {clip_key(5, "edit"), edit(cut(51))},
                        {clip_key(5, "grade"), grade(0.55)},
                    }));
  // What the adapter remembers is the window's own.
  ASSERT_TRUE(a.last_read);
  // Here clip 2 is still as the window shows it, sound included. The head's parts stand in for it
  // in the answer only.
  EXPECT_EQ(*a.last_read, window_items());
}

// ---- reading in place ----

// The answer kept in the adapter is the one items() gives, in every course
// of a read, with the same parked items, untaken clips and last read left
// behind; an apply after the read leaves the kept answer as read.
TEST_F(CadraAdapterTest, TheAnswerKeptInPlaceIsTheAnswerOfItems) {
  const fs::path footage = project->folder / "a.mov";
  ASSERT_TRUE(write_file_atomic(footage, "AAAA"));
  const std::string held = hash_hex(hash_bytes(std::string_view("AAAA")));
  const std::string missing = hash_hex(hash_bytes(std::string_view("not here")));
  const auto with_media = [](const std::string& hash, uint64_t length) {
    Json state = cut(length);
    state.as_object().insert_or_assign("media", hash);
    return edit(state, {AssetRef{hash, 4, "original"}});
  };
  // Each clip built with this uses item 50, which is listed. Clip 2 still falls back on the head,
  // because the media its head state names is the one with no footage.
  const auto window_edit = [](uint64_t length) {
    Json state = cut(length);
    state.as_object().insert_or_assign("item", 50);
    return edit(state);
  };
  const Json media =
      Json::Array{Json(JsonObject{{"item", 50}, {"name", "a.mov"}, {"path", footage.string()}, {"size", 4}})};
  const ObjectId head = record_version(*project, *hub,
                                       {{clip_key(1, "edit"), with_media(held, 10)},
                                        {clip_key(2, "edit"), with_media(missing, 20)},
                                        {clip_key(2, "grade"), grade(0.2)},
                                        {clip_key(3, "edit"), with_media(held, 30)},
                                        {"notes/a", toy_item("a")}},
                                       "Head");
  // Clip 3 is in the head but not here, which the case of a clip not taken yet relies on. Clip 4
  // is here but not in the head, and it carries the parked entries and the later apply.
  const std::vector<Clip> clips{{1, window_edit(11), grade(0.15), std::nullopt},
                                {2, window_edit(21), grade(0.25), sound(0.3)},
                                {4, edit(cut(40)), std::nullopt, std::nullopt}};
  // The state one read starts from. The fields left out of a case default to a linked adapter with
  // no block, nothing parked and nothing untaken.
  struct Case {
    const char* what;
    std::optional<ObjectId> head;
    bool waiting = false;
    std::optional<uint64_t> block{};
    ParkedItems parked{};
    UntakenClips untaken{};
    std::optional<Json> reported{};  // the window's block
  };
  // The cases cover a read from the window, from the head, from a mix of the two, with parked
  // entries that hold and that lapse, and one that fails. In the last, block 5 meets a reported 6,
  // and the parked entry with cut(99) shows whether either way of reading drops it despite the
  // failure.
  const Case cases[] = {
      {"the window alone", std::nullopt},
      {"waiting without a head", std::nullopt, true},
      {"waiting on the head", head, true},
      {"a clip answered from the head", head},
      {"a clip not taken yet", head, false, std::nullopt, {}, {std::string(key_stem(clip_key(3, "edit")))}},
      {"parked items as before",
       std::nullopt,
       false,
       std::nullopt,
       {{clip_key(4, "edit"), ParkedItem{edit(cut(40)), edit(cut(41))}},
        {clip_key(1, "grade"), ParkedItem{grade(0.15), std::nullopt}}}},
      {"a parked item the user changed", std::nullopt, false, std::nullopt,
       {{clip_key(4, "edit"), ParkedItem{edit(cut(99)), edit(cut(41))}}}},
      {"another project file", head, false, 5, {{clip_key(4, "edit"), ParkedItem{edit(cut(99)), std::nullopt}}}, {},
       Json(6)},
  };
  show(clips, media);
  connect();
  // The apply inside the in-place read must be refused, so that it parks clip 4 and leaves the
  // timeline as shown.
  refuse_clips({4});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    show(clips, media, c.reported);
    // Everything a read gives or leaves behind, copied out so that it outlasts the adapter and the
    // next reset of `parked`.
    struct Read {
      std::optional<ItemMap> answer;
      std::string error;
      std::optional<ItemMap> last_read;
      ParkedItems parked;
      UntakenClips untaken;
    };
    // Does one read from the case's starting state. `parked` is shared by the fixture and a read
    // may change it, so it is set afresh each time. `untaken` gets its own copy in the result,
    // which the adapter works on through a pointer.
    auto read = [&](bool in_place) {
      parked = c.parked;
      Read r{std::nullopt, "", std::nullopt, {}, c.untaken};
      auto a = adapter(c.head, c.waiting, c.block);
      a.untaken = &r.untaken;
      if (in_place) {
        auto got = a.read_held_items();
        // Both are copied before the apply further down, which parks clip 4 and would make the two
        // ways of reading look different.
        r.last_read = a.last_read;
        r.parked = parked;
        if (!got) {
          r.error = got.error().joined();
          return r;
        }
        // The read hands out a pointer to the map kept inside the adapter. This copy is what that
        // map is compared with after the apply.
        r.answer = **got;
        // What a bring-in applies meanwhile does not move the map it compares with.
        const Item wanted = edit(cut(77));
        EXPECT_TRUE(a.apply(clip_key(4, "edit"), &wanted));
        EXPECT_TRUE(parked.contains(clip_key(4, "edit")));
        EXPECT_EQ(**got, *r.answer);
        return r;
      }
      auto got = a.items();
      if (got)
        r.answer = std::move(*got);
      else
        r.error = got.error().joined();
      r.last_read = a.last_read;
      r.parked = parked;
      return r;
    };
    // Reading by items() goes first because it applies nothing, so both reads meet the same
    // window.
    const Read copied = read(false);
    const Read kept = read(true);
    EXPECT_EQ(kept.answer, copied.answer);
    EXPECT_EQ(kept.error, copied.error);
    EXPECT_EQ(kept.last_read, copied.last_read);
    EXPECT_EQ(kept.parked, copied.parked);
    EXPECT_EQ(kept.untaken, copied.untaken);
  }
}

// ---- parking ----

TEST_F(CadraAdapterTest, ARefusedItemIsParkedOnceWithItsFirstBefore) {
  show({{2, edit(cut(1)), std::nullopt, std::nullopt}});
  connect();
  refuse_clips({2});
  {
    auto a = adapter();
    // This read gives the adapter its `last_read`, from which the refused apply takes cut(1) as
    // the item's state before.
    items_of(a);
    const Item first = edit(cut(2));
    // A refusal by the window still counts as success for the caller, because the item is parked
    // and not lost. `applied` stays at 0, as it counts only what the window took.
    ASSERT_TRUE(a.apply(clip_key(2, "edit"), &first));
    EXPECT_EQ(a.applied, 0u);
  }
  window.clear_log();
  {
    // A later call: no read of its own, the key is parked already.
    auto a = adapter();
    const Item second = edit(cut(3));
    ASSERT_TRUE(a.apply(clip_key(2, "edit"), &second));
    EXPECT_EQ(a.applied, 0u);
  }
  EXPECT_EQ(window.count("holvan.items"), 0u);
  EXPECT_EQ(window.count("holvan.apply"), 1u);
  // The second refusal replaces what is wanted, cut(2) by cut(3), and keeps the first `before`.
  // The window never took cut(2), so cut(1) is still what it shows, and a later read compares
  // against that.
  EXPECT_EQ(parked, (ParkedItems{{clip_key(2, "edit"), ParkedItem{edit(cut(1)), edit(cut(3))}}}));
  // Two refusals but one line: a key is logged when it is first parked, not each time it is
  // refused again.
  EXPECT_EQ(logged, std::vector<std::string>{refusal_line(clip_key(2, "edit"))});

  // Taken now: the entry goes and the item counts.
  window.script({});
  auto a = adapter();
  const Item third = edit(cut(4));
  ASSERT_TRUE(a.apply(clip_key(2, "edit"), &third));
  EXPECT_EQ(a.applied, 1u);
  EXPECT_TRUE(parked.empty());
  EXPECT_EQ(window_items().at(clip_key(2, "edit")), third);
}

TEST_F(CadraAdapterTest, WithoutAReadTheRefusalReadsTheWindowForBefore) {
  show({{2, edit(cut(1)), std::nullopt, std::nullopt}});
  connect();
  refuse_clips({2, 3});
  auto a = adapter();
  const Item wanted = edit(cut(2));
  ASSERT_TRUE(a.apply(clip_key(2, "edit"), &wanted));
  // A null item asks for a removal. Clip 3 is not in the window either, so its entry ends up with
  // nothing before and nothing wanted.
  ASSERT_TRUE(a.apply(clip_key(3, "edit"), nullptr));
  // One read for each newly parked key. The state found for clip 2 is not reused for clip 3.
  EXPECT_EQ(window.count("holvan.items"), 2u);
  EXPECT_EQ(parked, (ParkedItems{{clip_key(2, "edit"), ParkedItem{edit(cut(1)), wanted}},
                                 {clip_key(3, "edit"), ParkedItem{std::nullopt, std::nullopt}}}));
  EXPECT_EQ(logged.size(), 2u);

  // The read to find `before` fails: that failure is the answer and nothing is parked.
  parked.clear();
  window.script([](const std::string& command, const Json&) -> std::optional<Answer> {
    if (command == "holvan.apply") return refused("no media item 9");
    if (command == "holvan.items") return refused("busy");
    return std::nullopt;
  });
  // With `parked` cleared and no read done, this adapter has to ask the window for `before` again,
  // and that is the call that now fails.
  auto b = adapter();
  auto done = b.apply(clip_key(2, "edit"), &wanted);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().joined(), "Cadra could not run engine.execute: busy");
  EXPECT_TRUE(parked.empty());
}

TEST_F(CadraAdapterTest, AParkedItemIsAnsweredOnlyWhileTheWindowShowsItsBefore) {
  const Item shown = edit(cut(1));
  const Item wanted = edit(cut(2));
  struct Case {
    const char* what;
    std::optional<Item> window;  // the window's item under the key now
    ParkedItem entry;
    std::optional<Item> answered;  // none: the key is left out
    bool stays;
  };
  // An entry holds while the window's item equals its `before`, with absent equal to absent. Then
  // the wanted item is answered, or the key is left out for a removal. If the window shows
  // anything else, the user has acted since, so the window's state is answered and the entry is
  // dropped.
  const Case cases[] = {
      {"still as before", shown, {shown, wanted}, wanted, true},
      {"a removal still as before", shown, {shown, std::nullopt}, std::nullopt, true},
      {"nothing before, nothing now", std::nullopt, {std::nullopt, wanted}, wanted, true},
      {"the user edited it", edit(cut(7)), {shown, wanted}, edit(cut(7)), false},
      {"the user made it", edit(cut(7)), {std::nullopt, wanted}, edit(cut(7)), false},
      {"the user deleted it", std::nullopt, {shown, wanted}, std::nullopt, false},
  };
  connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Clip> clips{{1, edit(cut(100)), grade(0.1), std::nullopt}};
    // Clip 2 has a grade beside the edit, to show that an entry covers a single key. With a parked
    // removal of the edit, the grade of 0.2 is still answered.
    if (c.window) clips.push_back({2, *c.window, grade(0.2), std::nullopt});
    show(clips);
    parked = {{clip_key(2, "edit"), c.entry}};
    auto a = adapter();
    const ItemMap answer = items_of(a);
    ItemMap want{{clip_key(1, "edit"), edit(cut(100))}, {clip_key(1, "grade"), grade(0.1)}};
    if (c.window) want.insert_or_assign(clip_key(2, "grade"), grade(0.2));  // other parts stay
    if (c.answered) want.insert_or_assign(clip_key(2, "edit"), *c.answered);
    EXPECT_EQ(answer, want);
    EXPECT_EQ(parked.contains(clip_key(2, "edit")), c.stays);
  }
}

TEST_F(CadraAdapterTest, RetryingTakesWhatTheWindowTakesNowAndRefreshesTheRest) {
  show({{1, edit(cut(1)), std::nullopt, std::nullopt},
        {2, edit(cut(2)), std::nullopt, std::nullopt},
        {3, edit(cut(3)), std::nullopt, std::nullopt}});
  connect();
  // One change the window will take, one it will refuse and one removal it will take.
  parked = {
      {clip_key(1, "edit"), ParkedItem{edit(cut(1)), edit(cut(10))}},
      {clip_key(2, "edit"), ParkedItem{edit(cut(99)), edit(cut(20))}},  // the window has moved on since
      {clip_key(3, "edit"), ParkedItem{edit(cut(3)), std::nullopt}},
  };
  refuse_clips({2});
  auto a = adapter();
  // Counts the change to clip 1 and the removal of clip 3. Clip 2 is refused again and stays
  // wanted as cut(20), but its `before` moves from cut(99) to the cut(2) shown now. Without that,
  // the next read would take the difference for a user's edit and drop the entry.
  EXPECT_EQ(a.retry_parked(), 2u);
  EXPECT_EQ(a.applied, 2u);
  EXPECT_FALSE(a.channel_lost);
  EXPECT_EQ(parked, (ParkedItems{{clip_key(2, "edit"), ParkedItem{edit(cut(2)), edit(cut(20))}}}));
  EXPECT_TRUE(logged.empty());  // the refused key was parked already
  const ItemMap now = window_items();
  EXPECT_EQ(now.at(clip_key(1, "edit")), edit(cut(10)));
  EXPECT_FALSE(now.contains(clip_key(3, "edit")));
}

TEST_F(CadraAdapterTest, RetryingAWindowThatCannotBeReadTriesNothing) {
  show({{1, edit(cut(1)), std::nullopt, std::nullopt}});
  connect();
  const ParkedItems before{{clip_key(1, "edit"), ParkedItem{edit(cut(1)), edit(cut(10))}}};
  parked = before;
  // A retry reads the window before it applies anything. When that read is refused, no apply is
  // sent and the entries stay as they were. The channel is not marked lost, since a refusal is
  // still an answer.
  window.script([](const std::string& command, const Json&) -> std::optional<Answer> {
    if (command == "holvan.items") return refused("busy");
    return std::nullopt;
  });
  auto a = adapter();
  EXPECT_EQ(a.retry_parked(), 0u);
  EXPECT_EQ(parked, before);
  EXPECT_FALSE(a.channel_lost);
  EXPECT_EQ(window.count("holvan.apply"), 0u);

  // A window that is gone: the same, and the adapter says the channel is lost.
  window.script([](const std::string& command, const Json&) -> std::optional<Answer> {
    if (command == "holvan.items") return hang_up();
    return std::nullopt;
  });
  auto b = adapter();
  EXPECT_EQ(b.retry_parked(), 0u);
  EXPECT_EQ(parked, before);
  EXPECT_TRUE(b.channel_lost);
  EXPECT_EQ(window.count("holvan.apply"), 0u);
}

TEST_F(CadraAdapterTest, AWindowGoneDuringARetryStopsIt) {
  show({{1, edit(cut(1)), std::nullopt, std::nullopt}, {2, edit(cut(2)), std::nullopt, std::nullopt}});
  connect();
  const ParkedItems before{{clip_key(1, "edit"), ParkedItem{edit(cut(1)), edit(cut(10))}},
                           {clip_key(2, "edit"), ParkedItem{edit(cut(2)), edit(cut(20))}}};
  parked = before;
  // Reads still work here, so the retry gets as far as its first apply before the window hangs up.
  window.script([](const std::string& command, const Json&) -> std::optional<Answer> {
    if (command == "holvan.apply") return hang_up();
    return std::nullopt;
  });
  auto a = adapter();
  EXPECT_EQ(a.retry_parked(), 0u);
  EXPECT_TRUE(a.channel_lost);
  // Two entries were due and one apply went out: the retry ends at the first lost channel. Neither
  // entry changes and nothing is logged, because a hang-up says nothing about whether the window
  // would take the item.
  EXPECT_EQ(window.count("holvan.apply"), 1u);
  EXPECT_EQ(parked, before);
  EXPECT_TRUE(logged.empty());
}

// ---- decisions: nothing reaches a window that shows another project; a gone channel is no refusal ----

TEST_F(CadraAdapterTest, ParkingEveryApplySendsNothing) {
  show({{1, edit(cut(1)), std::nullopt, std::nullopt}});
  connect();
  // An entry from earlier, to show that parking without asking follows the same rule as parking
  // after a refusal: cut(1) stays as `before` and the wanted cut(5) becomes cut(10).
  parked = {{clip_key(1, "edit"), ParkedItem{edit(cut(1)), edit(cut(5))}}};
  auto a = adapter(std::nullopt, true);
  // From here apply() parks each item without sending it. Clips 2 and 3 get an empty `before`,
  // because this adapter has read nothing and must not ask the window now.
  a.park_every_apply = true;
  const Item wanted = edit(cut(10));
  ASSERT_TRUE(a.apply(clip_key(1, "edit"), &wanted));
  ASSERT_TRUE(a.apply(clip_key(2, "edit"), &wanted));
  ASSERT_TRUE(a.apply(clip_key(3, "edit"), nullptr));
  EXPECT_TRUE(window.log().empty());
  EXPECT_EQ(a.applied, 0u);
  EXPECT_TRUE(logged.empty());
  EXPECT_EQ(parked, (ParkedItems{{clip_key(1, "edit"), ParkedItem{edit(cut(1)), wanted}},
                                 {clip_key(2, "edit"), ParkedItem{std::nullopt, wanted}},
                                 {clip_key(3, "edit"), ParkedItem{std::nullopt, std::nullopt}}}));
}

TEST_F(CadraAdapterTest, AnApplyWhoseChannelFailsFailsAndParksNothing) {
  show({{1, edit(cut(1)), std::nullopt, std::nullopt}});
  connect();
  window.script([](const std::string& command, const Json&) -> std::optional<Answer> {
    if (command == "holvan.apply") return hang_up();
    return std::nullopt;
  });
  auto a = adapter();
  // Reading first means `before` is already known, so the failure below can come only from the
  // apply itself.
  items_of(a);
  const Item wanted = edit(cut(10));
  auto done = a.apply(clip_key(1, "edit"), &wanted);
  ASSERT_FALSE(done);
  // The io kind is what the caller sees when the channel breaks, where a refused item would have
  // been reported as done and parked.
  EXPECT_TRUE(done.error().is(ErrorKind::io)) << done.error().long_form();
  EXPECT_TRUE(parked.empty());
  EXPECT_TRUE(logged.empty());
  EXPECT_EQ(a.applied, 0u);
}

}  // namespace
