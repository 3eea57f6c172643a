// A Cadra project's footage over a window played in this process: bringing
// fetched originals and proxies into the window (relinks, attached proxies,
// proxies switched on once, parked items offered again, the save), relinking
// one original, nothing sent while the window shows another project, and the
// status's pieces: the footage list, each footage's state and its size.
#include <gtest/gtest.h>

#include "apps/app_tasks.hpp"
#include "apps/cadra/cadra_footage.hpp"
#include "apps/cadra/cadra_script_window.hpp"
#include "apps/cadra/cadra_window.hpp"
#include "apps/create_project.hpp"
#include "atomic_file.hpp"
#include "node/media_service.hpp"
#include "node/folder_files.hpp"
#include "node_fixture.hpp"

using namespace holvan;
using namespace holvan::nodetest;
using namespace holvan::cadratest;
namespace fs = std::filesystem;

namespace {

// Serves both as the entry's key in cadra.json and as the footage's hash in the recorded version,
// which is what lets the two be matched.
const std::string kKey(64, 'a');

// A window whose one clip uses media item 7, a file this computer lacks.
struct FootageProject : ::testing::Test {
  // `home` has to precede `hub`, whose initializer loads from it.
  NodeHome home;
  std::shared_ptr<Hub> hub = home.load();
  ScriptWindow window;
  std::shared_ptr<Project> project;
  fs::path original, proxy;

  // Leaves a bound project whose footage is missing in the window, with an original and a proxy on
  // disk that cadra.json does not mention yet. Tests choose what is known by calling `record`
  // again.
  void SetUp() override {
    // The path does not exist, so the item can be matched to cadra.json only by its name and size.
    // Those must equal the values `record` writes.
    const Json media = Json::Array{Json(JsonObject{{"item", 7}, {"name", "a.mov"}, {"path", "/nowhere/a.mov"}, {"size", 4}})};
    window.set_timeline(timeline({{1, edit(JsonObject{{"cut", Json::Array{Json(0), Json(4), Json(0)}}, {"item", 7}}),
                                   std::nullopt, std::nullopt}},
                                 media));
    auto made = create_project_folder(hub, "P", Binding{}, {}, "live");
    ASSERT_TRUE(made) << made.error().long_form();
    project = *made;
    original = project->folder / "fetched.mov";
    proxy = project->folder / "a_proxy.mov";
    // Four bytes, the size that both the window's list and cadra.json give for the footage.
    ASSERT_TRUE(write_file_atomic(original, "abcd"));
    ASSERT_TRUE(write_file_atomic(proxy, "ab"));
    record({});  // the window's footage is known by name and size only
    ASSERT_TRUE(set_binding(*project, binding()));
  }
  // Built from the window's port on each call, so it leads to this test's own window.
  Binding binding() const { return Binding{Binding::CadraControl{window.port()}}; }
  // cadra.json's entry for the footage, with the files given.
  void record(std::optional<fs::path> with_original, std::optional<fs::path> with_proxy = std::nullopt) {
    // The whole entry is replaced: a file left out of the call is forgotten, even if an earlier
    // call recorded it. Entries under other keys stay.
    ASSERT_TRUE(update_cadra_state(*project, [&](CadraState& s) -> Result<> {
      CadraMedia m{"a.mov", 4, {}, {}, {}};
      if (with_original) m.original = with_original->string();
      if (with_proxy) m.proxy = with_proxy->string();
      s.media[kKey] = m;
      return {};
    }));
  }
  // Rereads cadra.json on each call, so a preceding `record` takes effect. A failure marks the
  // test and gives an empty result; tests that expect a failure call the operation directly.
  FootageBrought bring() {
    auto brought = cadra_bring_footage_op(*project, binding(), *hub, read_cadra_state(*project).media);
    EXPECT_TRUE(brought) << brought.error().long_form();
    return brought ? *brought : FootageBrought{};
  }
  // Empties the project's link slot. What was remembered for the session, such as attached proxies
  // and whether proxies were switched on, goes with it, and the next operation connects again.
  void drop_session() { project->cadra_link.with([](auto& slot) { slot.reset(); }); }
};

TEST_F(FootageProject, AnOriginalIsRelinkedAndProxiesAreSwitchedOnOncePerSession) {
  record(original, proxy);  // both there: the original wins
  // Forgets the commands sent during setup, so the counts below cover only what this test causes.
  window.clear_log();
  FootageBrought first = bring();
  EXPECT_EQ(first.changed, 1u);
  const auto relinks = window.log_of("media.relink");
  ASSERT_EQ(relinks.size(), 1u);
  // The parameters are compared whole. `relinkOthers` is false so that relinking this item leaves
  // the window's other items alone.
  EXPECT_EQ(relinks[0].params, Json(JsonObject{{"force", true},
                                              {"item", 7},
                                              {"path", original.string()},
                                              {"relinkOthers", false}}));
  EXPECT_EQ(window.count("media.attachProxies"), 0u);
  EXPECT_EQ(window.count("media.toggleProxies"), 1u);
  EXPECT_EQ(window.count("file.save"), 1u);

  // The window still lists the file as missing: relinked again, switched on no more.
  bring();
  // Counts run on from the last `clear_log`: two relinks over two calls, but still the single
  // switch from the first.
  EXPECT_EQ(window.count("media.relink"), 2u);
  EXPECT_EQ(window.count("media.toggleProxies"), 1u);
}

TEST_F(FootageProject, AProxyIsAttachedOncePerSessionAndShownOnlyWhileAttached) {
  record(std::nullopt, proxy);
  window.clear_log();
  // The window's list is the same for both calls, so only the session's memory of the attached
  // proxy makes the second one change nothing.
  EXPECT_EQ(bring().changed, 1u);
  EXPECT_EQ(bring().changed, 0u);
  ASSERT_EQ(window.count("media.attachProxies"), 1u);
  EXPECT_EQ(window.log_of("media.attachProxies")[0].params,
            Json(JsonObject{{"force", true}, {"item", 7}, {"path", proxy.string()}}));
  EXPECT_TRUE(has_attached_proxy(*project, 7));

  const FootageList footage{{kKey, AssetRef{kKey, 4, "original"}}};
  // The link table is taken once and reused by every `state()` call below. Dropping the session
  // therefore changes the answer only through the lookup of attached proxies.
  auto links = cadra_footage_table_op(*project, *hub);
  ASSERT_TRUE(links) << links.error().long_form();
  auto state = [&] {
    // The null pointer means that there are no download records to consult.
    const FootageStates s = footage_states(footage, *links, read_cadra_state(*project),
                                           [&](uint64_t item) { return has_attached_proxy(*project, item); }, nullptr);
    return s.entries.at(0).get("shown_from")->as_string();
  };
  EXPECT_EQ(state(), "proxy");
  drop_session();  // a new session has attached nothing
  EXPECT_EQ(state(), "missing");
  bring();
  // Totals over both sessions: one attach and one switch in each.
  EXPECT_EQ(window.count("media.attachProxies"), 2u);
  EXPECT_EQ(window.count("media.toggleProxies"), 2u);
}

TEST_F(FootageProject, RelinkingAnOriginalSavesEvenWhenNothingIsSent) {
  window.clear_log();
  // No entry has this key, so there is nothing to relink, yet the call succeeds and still saves.
  ASSERT_TRUE(cadra_relink_original_op(*project, binding(), *hub, std::string(64, 'b'), original.string()));
  EXPECT_EQ(window.count("media.relink"), 0u);
  EXPECT_EQ(window.count("file.save"), 1u);
  // With the known key the same call does send the relink, the first in the log.
  ASSERT_TRUE(cadra_relink_original_op(*project, binding(), *hub, kKey, original.string()));
  EXPECT_EQ(window.count("media.relink"), 1u);
}

TEST_F(FootageProject, NothingGoesToAWindowThatShowsAnotherProject) {
  // No head, a teammate listed, and the window holds clips: it is someone else's file.
  ASSERT_TRUE(add_peer(*project, std::string(64, 'd')));
  record(original, proxy);
  window.clear_log();
  // Succeeds although nothing is sent, so a caller cannot take success to mean that the window was
  // changed.
  ASSERT_TRUE(cadra_relink_original_op(*project, binding(), *hub, kKey, original.string()));
  const FootageBrought brought = bring();
  // The missing version is how the result tells "not this project's window" from a pass that found
  // nothing to do.
  EXPECT_EQ(brought.version, std::nullopt);
  EXPECT_EQ(brought.changed, 0u);
  EXPECT_TRUE(window.writes().empty());
  EXPECT_EQ(window.count("file.save"), 0u);
}

TEST_F(FootageProject, ARefusedSecondRelinkKeepsTheFirstAndDropsTheSession) {
  const std::string other(64, 'b');
  // A second missing item is needed so that one pass sends two relinks and can fail between them.
  Json listed = window.timeline();
  listed.as_object()["media"].push_back(
      Json(JsonObject{{"item", 8}, {"name", "b.mov"}, {"path", "/nowhere/b.mov"}, {"size", 4}}));
  window.set_timeline(listed);
  record(original);
  ASSERT_TRUE(update_cadra_state(*project, [&](CadraState& st) -> Result<> {
    // Points at the same file on disk as the first entry; only the name and the item differ.
    st.media[other] = CadraMedia{"b.mov", 4, {}, {}, original.string()};
    return {};
  }));
  int relinks = 0;
  // Returning nothing leaves the command to the window's usual answer. The counter rises only for
  // relinks and only its value 2 is refused, so relinks 3 and 4, sent by the later `bring()`, go
  // through.
  window.script([&](const std::string& command, const Json&) -> std::optional<Answer> {
    if (command == "media.relink" && ++relinks == 2) return refused("the file is offline");
    return std::nullopt;
  });
  window.clear_log();
  // Called directly because `bring()` would report the expected failure as a test failure.
  auto brought = cadra_bring_footage_op(*project, binding(), *hub, read_cadra_state(*project).media);
  ASSERT_FALSE(brought);
  EXPECT_NE(brought.error().joined().find("the file is offline"), std::string::npos) << brought.error().joined();
  EXPECT_EQ(window.count("media.relink"), 2u);
  // The switch and the save come after all the relinks, so a refusal midway leaves both unsent.
  EXPECT_EQ(window.count("media.toggleProxies"), 0u);
  EXPECT_EQ(window.count("file.save"), 0u);
  // Dropping the session makes the next call start over without relying on what a half-finished
  // pass remembered.
  EXPECT_FALSE(project->cadra_link.get());
  // The next call connects again and switches proxies on after its relinks.
  EXPECT_EQ(bring().changed, 2u);
  // The log was not cleared in between, so this one switch belongs to the second pass: the failed
  // one sent none.
  EXPECT_EQ(window.count("media.toggleProxies"), 1u);
}

TEST_F(FootageProject, ParkedItemsAreOfferedAgainAndATakenOneIsSaved) {
  bool refusing = true;
  // `refusing` is captured by reference, so setting it to false further down changes the window's
  // answers without a new script.
  window.script([&](const std::string& command, const Json&) -> std::optional<Answer> {
    if (command == "holvan.apply" && refusing) return refused("the clip is locked");
    return std::nullopt;
  });
  // A refused item is not an error for the caller: the call succeeds and the item waits in the
  // session's `parked` list.
  ASSERT_TRUE(app_op_apply_item(*project, *hub, clip_key(1, "grade"), grade(0.5)));
  ASSERT_EQ(project->cadra_link.get()->parked.size(), 1u);
  window.clear_log();
  refusing = false;
  const FootageBrought brought = bring();  // nothing missing is known: only the retry
  EXPECT_EQ(brought.changed, 0u);
  // `taken` counts parked items the window now accepts, apart from `changed`, which counts
  // footage. Either one is reason enough to save: here 0 changed and 1 taken still give one save.
  EXPECT_EQ(brought.taken, 1u);
  EXPECT_TRUE(project->cadra_link.get()->parked.empty());
  EXPECT_EQ(window.count("file.save"), 1u);
}

TEST_F(FootageProject, AWindowGoneMidwayFailsAndDropsTheSession) {
  record(original);
  // Unlike a refusal, the window gives no answer at all here, which surfaces as an `io` error.
  window.script([](const std::string& command, const Json&) -> std::optional<Answer> {
    if (command == "media.relink") return hang_up();
    return std::nullopt;
  });
  auto brought = cadra_bring_footage_op(*project, binding(), *hub, read_cadra_state(*project).media);
  ASSERT_FALSE(brought);
  EXPECT_TRUE(brought.error().is(ErrorKind::io)) << brought.error().long_form();
  EXPECT_FALSE(project->cadra_link.get());
}

// Fetching footage: the key forms and their failures, and one download for two asks.
struct FetchFootage : FootageProject {
  // The runtime supplies the executor and the blocking pool that `with_worker` hands to the app
  // tasks.
  Runtime rt{1, 1};
  std::vector<std::string> started;

  // Keys are looked up in the recorded head, so the window's timeline has to be recorded first.
  // Recording moves `handle.head`, and only then does `write_head` store it as the project's head.
  void SetUp() override {
    FootageProject::SetUp();
    // A recorded head whose clip names the footage.
    ASSERT_TRUE(app_op_items(*project, *hub));
    ProjectHandle handle = *project_handle(*project, *hub);
    auto recorded = binding_op_record_edit(*project, *hub, handle);
    ASSERT_TRUE(recorded && *recorded) << (recorded ? "nothing recorded" : recorded.error().long_form());
    ASSERT_TRUE(write_head(*project, handle.head));
  }
  void with_worker() {
    AppTaskParts parts;
    parts.spawn_footage_worker = [this](const AssetRef& a, const std::shared_ptr<Hub>&,
                                        const std::shared_ptr<Project>&) { started.push_back(a.hash); };
    install_app_tasks(*hub, rt.executor(), rt.blocking_pool(), std::move(parts));
  }
  // Kept apart from `with_worker` so that a test can leave out either one and see which failure
  // follows.
  void with_media() {
    auto media = start_media(home.home());
    ASSERT_TRUE(media) << media.error().long_form();
    hub->media.set(*media);
  }
  Result<Json> fetch(std::string_view key) { return fetch_clip_footage(hub, project, key); }
};

TEST_F(FetchFootage, EveryKeyFormAndItsFailures) {
  with_media();
  with_worker();
  // A clip the head does not hold, a track's key and an unknown hash all get the same answer.
  const std::pair<std::string, std::string> failures[] = {
      {"cadra/1/clip/9#edit", "no such clip or footage in the project"},
      {"cadra/1/track/1#mix", "no such clip or footage in the project"},
      {std::string(64, 'f'), "no such clip or footage in the project"},
  };
  for (const auto& [key, why] : failures) {
    auto got = fetch(key);
    ASSERT_FALSE(got) << key;
    EXPECT_EQ(got.error().joined(), why) << key;
  }
  // None of the failed asks may have reached the worker.
  EXPECT_TRUE(started.empty());
  // The clip's grade key names the clip; the second ask finds it downloading.
  auto first = fetch("cadra/1/clip/1#grade");
  ASSERT_TRUE(first) << first.error().long_form();
  EXPECT_EQ(write_json(*first), R"({"keys":[")" + kKey + R"("],"started":1})");
  auto again = fetch("all");
  ASSERT_TRUE(again) << again.error().long_form();
  // Footage already downloading is left out of the answer, so a repeated ask succeeds with an
  // empty list.
  EXPECT_EQ(write_json(*again), R"({"keys":[],"started":0})");
  EXPECT_EQ(started, std::vector<std::string>{kKey});
  const Json record = (*hub->media.get())->original_fetches.get().at(kKey);
  // The total is not rounded: 4 bytes over 1,000,000 gives 4e-6, while the status's `original_mb`
  // shows the same size as 0.0.
  EXPECT_EQ(write_json(record), R"({"mb_done":0.0,"mb_total":4e-6,"state":"downloading"})");
}

TEST_F(FetchFootage, AClipWithoutFootageOrAProjectWithoutHeadStartsNothing) {
  with_media();
  with_worker();
  // A clip the head holds whose edit names no footage.
  record_version(*project, *hub, {{clip_key(2, "edit"), edit(cut(5))}}, "no footage");
  // Asked through the sound key although only the edit was recorded: any part's key leads to the
  // clip, and the clip's edit says which footage it uses.
  auto none = fetch(clip_key(2, "sound"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().joined(), "that clip has no footage");
  // Without a head even the key of a clip recorded earlier fails, and with a different message
  // from that of an unknown clip.
  std::filesystem::remove(project->folder / "head");
  auto headless = fetch(clip_key(1, "edit"));
  ASSERT_FALSE(headless);
  EXPECT_EQ(headless.error().joined(), "no project yet");
  EXPECT_TRUE(started.empty());
  // A failed ask must leave no download record either, since a later ask would take it for a
  // running download.
  EXPECT_TRUE((*hub->media.get())->original_fetches.get().empty());
}

TEST_F(FetchFootage, FootageTheWindowShowsFromItsOriginalIsPassedOver) {
  with_media();
  with_worker();
  // Clip 2 plays a file that is here: its footage is the file's hash.
  const fs::path here = project->folder / "here.mov";
  ASSERT_TRUE(write_file_atomic(here, "here"));
  // The expected key is computed from the file's bytes, the same way the recorded clip comes to
  // name it.
  const std::string shown = hash_hex(*hash_file(here.string()));
  Json listed = window.timeline();
  // This entry has no size; its path exists, so the footage can be identified by content instead
  // of by name and size.
  listed.as_object()["media"].push_back(Json(JsonObject{{"item", 9}, {"name", "here.mov"}, {"path", here.string()}}));
  (*listed.as_object().find("sequences"))
      .as_array()[0]
      .as_object()["clips"]
      .push_back(clip_json({2, edit(JsonObject{{"cut", Json::Array{Json(0), Json(1), Json(0)}}, {"item", 9}}),
                            std::nullopt, std::nullopt}));
  window.set_timeline(listed);
  // The head from setup knows only clip 1, so the changed timeline is recorded again and made the
  // new head.
  ProjectHandle handle = *project_handle(*project, *hub);
  ASSERT_TRUE(binding_op_record_edit(*project, *hub, handle));
  ASSERT_TRUE(write_head(*project, handle.head));
  // Guards the test itself: if the second footage were not in the head, "all" would pass it over
  // for the wrong reason.
  ASSERT_EQ(list_footage(*project)->size(), 2u);

  auto got = fetch("all");
  ASSERT_TRUE(got) << got.error().long_form();
  EXPECT_EQ(write_json(*got), R"({"keys":[")" + kKey + R"("],"started":1})");
  EXPECT_EQ(started, std::vector<std::string>{kKey});
  // Asking for it by its own hash is no failure: the key is known, there is just nothing to fetch.
  auto again = fetch(shown);
  ASSERT_TRUE(again) << again.error().long_form();
  EXPECT_EQ(write_json(*again), R"({"keys":[],"started":0})");
}

TEST_F(FetchFootage, TheMediaAnswerIsAllItsPartsInKeyOrder) {
  // Links the window first and supplies the block number, which is spliced into the expected text
  // below.
  auto block = cadra_window_block_op(*project, *hub);
  ASSERT_TRUE(block && *block) << (block ? "not linked" : block.error().long_form());
  auto status = footage_media_status(*hub, *project);
  ASSERT_TRUE(status) << status.error().long_form();
  // Comparing the whole text fixes the members and their order. The footage shown as "missing" is
  // also the one counted in `waiting`.
  EXPECT_EQ(write_json(*status), R"({"block":)" + std::to_string(**block) +
                                     R"(,"files":1,"from_original":0,"from_proxy":0,"items":[{"download":null,"key":")" +
                                     kKey + R"(","name":"a.mov","original_mb":0.0,"shown_from":"missing"}],)"
                                     R"("items_waiting":[],"waiting":1})");
}

// A node whose run gives no footage worker (the daemon's own run gives one).
TEST_F(FetchFootage, NothingClaimsADownloadThatCannotStart) {
  // The media service is looked for before the worker: with neither present, its absence is what
  // gets reported.
  auto without_media = fetch("all");
  ASSERT_FALSE(without_media);
  EXPECT_EQ(without_media.error().joined(), "media not started");
  with_media();
  auto without_worker = fetch("all");
  ASSERT_FALSE(without_worker);
  EXPECT_EQ(without_worker.error().joined(), std::string(kNoFootageWorker));
  // A record left behind here would make later asks skip this footage as already downloading,
  // though nothing would ever fetch it.
  EXPECT_TRUE((*hub->media.get())->original_fetches.get().empty());
}

// The list is kept per head: each new head, and no head, gives its own.
TEST_F(FetchFootage, TheFootageListFollowsTheHead) {
  // Lists the footage again on each call, so every check below tests whether the kept list follows
  // the current head.
  auto keys = [&] {
    auto footage = list_footage(*project);
    EXPECT_TRUE(footage) << footage.error().long_form();
    std::vector<std::string> out;
    if (footage)
      for (const auto& entry : *footage) out.push_back(entry.first);
    return out;
  };
  EXPECT_EQ(keys(), std::vector<std::string>{kKey});
  const std::string other(64, 'c');
  // The footage is named twice, in the clip's state and as an asset reference that carries its
  // size.
  Json state = cut(5);
  state.as_object()["media"] = other;
  record_version(*project, *hub, {{clip_key(2, "edit"), edit(state, {AssetRef{other, 9, "original"}})}}, "more");
  EXPECT_EQ(keys(), (std::vector<std::string>{kKey, other}));
  // The last argument removes clip 1's edit, which was the only use of `kKey`, so that footage
  // leaves the list.
  record_version(*project, *hub, {}, "less", {clip_key(1, "edit")});
  EXPECT_EQ(keys(), std::vector<std::string>{other});
  std::filesystem::remove(project->folder / "head");
  // No head gives an empty list and not an error, unlike `fetch`, which fails with "no project
  // yet".
  EXPECT_EQ(keys(), std::vector<std::string>{});
}

TEST(CadraFootageNumbers, OriginalSizesInHundredthsOfAMegabyte) {
  // Halves round up at the second decimal: 1,235,000 bytes are 123.5 hundredths and give 1.24,
  // while one byte less gives 1.23. By the same rule 5,000 bytes show as 0.01 and 4,999 as 0.0.
  const std::pair<uint64_t, double> cases[] = {
      {0, 0.0}, {1'234'567, 1.23}, {1'235'000, 1.24}, {1'234'999, 1.23}, {5'000, 0.01}, {4'999, 0.0}, {50'000'000, 50.0}};
  for (const auto& [size, mb] : cases) EXPECT_EQ(original_mb(size), mb) << size;
}

// Needs no window: the links, the cadra.json state, the attached-proxy lookup and the download
// records are all passed in by hand.
TEST(CadraFootageStates, EachLinkGivesItsState) {
  const std::string k1(64, '1'), k2(64, '2'), k3(64, '3'), k4(64, '4'), k5(64, '5');
  testkit::TempDir dir;
  const fs::path proxy = dir.path() / "p.mov";
  ASSERT_TRUE(write_file_atomic(proxy, "p"));
  FootageList footage;
  for (const auto& k : {k1, k2, k3, k4, k5}) footage[k] = AssetRef{k, 1'234'567, "original"};
  // `k5` has no link on purpose: the head uses it but the window has no item for it.
  const FootageLinks links{{k1, {CadraMediaSource::hashed, 1, "/a"}},
                           {k2, {CadraMediaSource::proxy, 2, proxy.string()}},
                           {k3, {CadraMediaSource::by_name, 3, "/gone"}},
                           {k4, {CadraMediaSource::by_name, 4, "/gone"}}};
  CadraState state;
  // `k3` and `k4` have the same kind of link and the same proxy file on disk. Only the lookup,
  // true for item 3 alone, separates them, so a proxy that merely exists does not count as shown.
  state.media[k3] = CadraMedia{"c.mov", 1, proxy.string(), {}, {}};
  state.media[k4] = CadraMedia{"d.mov", 1, proxy.string(), {}, {}};
  const std::map<std::string, Json> records{{k5, Json(JsonObject{{"state", "downloading"}})}};
  const FootageStates s =
      footage_states(footage, links, state, [](uint64_t item) { return item == 3; }, &records);
  std::vector<std::string> shown;
  for (const Json& e : s.entries) shown.push_back(e.get("shown_from")->as_string());
  // One state for each key in key order, `k1` to `k5`.
  EXPECT_EQ(shown, (std::vector<std::string>{"original", "proxy", "proxy", "missing", "waiting"}));
  EXPECT_EQ(s.from_original, 1u);
  EXPECT_EQ(s.from_proxy, 2u);
  // Counts everything shown from neither an original nor a proxy: the missing `k4` and the waiting
  // `k5`. With 1 original and 2 proxies that accounts for all five.
  EXPECT_EQ(s.waiting, 2u);
  // The name comes from the cadra.json entry but the size from the asset reference: 1,234,567
  // bytes give 1.23, not the entry's size of 1.
  EXPECT_EQ(write_json(s.entries[2]), R"({"download":null,"key":")" + k3 +
                                          R"(","name":"c.mov","original_mb":1.23,"shown_from":"proxy"})");
  // The download record is passed on unchanged, and only for the footage it belongs to; `k3` above
  // has null there.
  EXPECT_EQ(*s.entries[4].get("download"), records.at(k5));
  // Without a cadra.json entry there is no name to show, so the member is present but null.
  EXPECT_TRUE(s.entries[4].get("name")->is_null());
}

}  // namespace
