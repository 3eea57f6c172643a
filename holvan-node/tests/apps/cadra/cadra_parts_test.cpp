// The Cadra binding's parts that talk to a window: claiming an id block and
// asking for it, whether an unlinked window shows the project, handing the
// project's footage to a connection, and saving the window's project file.
// The window is played in this process, so each answer is exact.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "apps/cadra/cadra_blocks.hpp"
#include "apps/cadra/cadra_script_window.hpp"
#include "apps/cadra/fake_cadra_process.hpp"
#include "apps/create_project.hpp"
#include "async_test_util.hpp"
#include "atomic_file.hpp"
#include "connector_helpers/connector_helpers.hpp"
#include "log_lines.hpp"
#include "node/folder_files.hpp"
#include "node_fixture.hpp"
#include "test_port.hpp"

using namespace holvan;
using namespace holvan::nodetest;
using namespace holvan::cadratest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testport::js;

namespace {

// Item is filled by position: kind, lane, a fixed 1, the state, and an empty last field. The
// strings and the state are moved in, so callers hand over temporaries.
Item cadra_item(std::string kind, std::string lane, Json state) {
  return Item{std::move(kind), std::move(lane), 1, std::move(state), {}};
}

// Each test gets its own home, hub, project and scripted window, and a connector already joined to
// that window. The order of the fields matters: home comes before the hub loaded from it, and the
// connector comes last so that it is destroyed before the window it talks to.
struct CadraParts : ::testing::Test {
  NodeHome home;
  std::shared_ptr<Hub> hub = home.load();
  std::shared_ptr<Project> project;
  ScriptWindow window;
  std::optional<CadraConnector> connector;

  // A failed ASSERT here keeps the test body from running, so tests may use project and connector
  // unchecked. The log is cleared after connecting, so a test that counts commands sees just the
  // ones it caused.
  void SetUp() override {
    auto made = create_project_folder(hub, "P", Binding{}, {}, "live");
    ASSERT_TRUE(made) << made.error().long_form();
    project = *made;
    auto c = cadra_connect(window.port());
    ASSERT_TRUE(c) << c.error().long_form();
    connector.emplace(std::move(*c));
    window.clear_log();
  }

  fs::path state_file() const { return project->folder / "cadra.json"; }
  std::string device() const { return hub->identity.certificate()->body.device; }
  // The block number that belongs to a counter, for this device and this project. Tests state
  // their expectations as counters and let this turn them into numbers, so candidate(7) means the
  // offer made when the counter stood at 7.
  uint64_t candidate(uint64_t counter) const { return id_block_candidate(device(), project->id(), counter); }
  // The blocks the window was offered, in order.
  std::vector<uint64_t> offered() const {
    std::vector<uint64_t> out;
    // holvan.idBlock is both a question and an offer: without a "block" parameter it asks which
    // block the window holds, with one it offers that block. Questions are skipped here.
    for (const Command& c : window.log_of("holvan.idBlock"))
      if (const Json* b = c.params.get("block")) out.push_back(b->as_u64());
    return out;
  }
  // Replaces the whole stored state, going through the same update function as the footage code.
  // The ASSERT ends just this helper, not the test that called it.
  void store_state(const CadraState& state) {
    ASSERT_TRUE(update_cadra_state(*project, [&](CadraState& s) -> Result<> {
      s = state;
      return {};
    }));
  }
  // The window refuses the first `n` blocks offered with `text`, then takes them.
  void refuse_first(int n, std::string text) {
    // The count lives behind a shared pointer because the script outlives this call and may be
    // copied; all copies then count together. A plain int captured by value could not be changed
    // inside the lambda either.
    auto seen = std::make_shared<int>(0);
    window.script([=](const std::string& command, const Json& params) -> std::optional<Answer> {
      // Returning nullopt leaves a command to the window's own handling, so questions without a
      // block are neither refused nor counted.
      if (command != "holvan.idBlock" || !params.get("block")) return std::nullopt;
      // The count goes up after the comparison: with n = 2 it reads 0 and 1 for the two refused
      // offers, then 2, and the third offer gets through.
      if ((*seen)++ < n) return refused(text);
      return std::nullopt;
    });
  }
};

CadraMedia media(std::string name, uint64_t size, std::optional<std::string> proxy = {},
                 std::optional<std::string> original = {}) {
  // The fourth field stays empty throughout these tests; the original's path goes in last, after
  // it.
  return CadraMedia{std::move(name), size, std::move(proxy), std::nullopt, std::move(original)};
}

// ---- claim_id_block ----

TEST_F(CadraParts, ARefusedBlockMovesTheCounterAndOnlyATakenOneIsStored) {
  // One entry with both paths and one with neither, so the comparison at the end also shows that a
  // claim carries the media list over untouched.
  const CadraState before{5, {{"k1", media("a.mov", 10, "/p/a.proxy.mov", "/o/a.mov")}, {"k2", media("b.mov", 3)}}};
  store_state(before);
  // Counters 5 and 6 are refused and 7 is taken.
  refuse_first(2, "block already used");
  auto claimed = claim_id_block(*project, *hub, *connector);
  ASSERT_TRUE(claimed) << claimed.error().long_form();
  EXPECT_EQ(*claimed, candidate(7));
  EXPECT_EQ(offered(), (std::vector<uint64_t>{candidate(5), candidate(6), candidate(7)}));
  CadraState after = before;
  after.block_n = 7;
  EXPECT_EQ(read_cadra_state(*project), after);

  // The next claim starts at the stored counter, whose block the window holds now.
  window.script({});
  // Without this, offered() would still list the three offers of the first claim.
  window.clear_log();
  auto again = claim_id_block(*project, *hub, *connector);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, candidate(7));
  // A single offer of the same block: claiming again is repeatable and does not use up counter 8.
  EXPECT_EQ(offered(), std::vector<uint64_t>{candidate(7)});
}

TEST_F(CadraParts, SixtyFourRefusalsEndTheClaimWithTheCounterKept) {
  store_state(CadraState{3, {{"k", media("a.mov", 1)}}});
  // The raw bytes are kept, not the parsed state, so even a rewrite with equal content but other
  // formatting would show.
  const std::string bytes = *read_file(state_file());
  // Far more refusals than the claim has tries, so it is the limit of 64 that ends it and not a
  // taken block.
  refuse_first(1000, "block already used");
  auto claimed = claim_id_block(*project, *hub, *connector);
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error().joined(), "no free id block for this window after 64 tries");
  EXPECT_EQ(window.count("holvan.idBlock"), 64u);
  EXPECT_EQ(offered().front(), candidate(3));
  // The first try uses the stored counter itself, so 64 tries from 3 run through 3 to 66.
  EXPECT_EQ(offered().back(), candidate(3 + 63));
  EXPECT_EQ(*read_file(state_file()), bytes);
}

TEST_F(CadraParts, OnlyAlreadyUsedIsARefusalToTryPast) {
  struct Case {
    const char* text;
    bool tried_again;
  };
  const Case cases[] = {
      {"block 12 is already used by another file", true},  // anywhere in the text
      {"already used", true},
      {"unknown command holvan.idBlock", false},  // a build without blocks
      {"block Already Used", false},              // the phrase is exact
      {"already  used", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // With no state file the counter starts at 0. A refusal that may be tried past therefore leads
    // to block 1, whatever the case before it stored.
    fs::remove(state_file());
    window.clear_log();
    refuse_first(1, c.text);
    auto claimed = claim_id_block(*project, *hub, *connector);
    if (c.tried_again) {
      ASSERT_TRUE(claimed) << claimed.error().long_form();
      EXPECT_EQ(*claimed, candidate(1));
      EXPECT_EQ(read_cadra_state(*project).block_n, 1u);
      continue;
    }
    // Other refusals end the claim after one offer. The error then has two links: the general
    // message that the window has no id blocks, and beneath it the window's own words as the
    // connector reports them.
    ASSERT_FALSE(claimed);
    EXPECT_EQ(window.count("holvan.idBlock"), 1u);
    const auto& chain = claimed.error().chain();
    ASSERT_EQ(chain.size(), 2u) << claimed.error().long_form();
    EXPECT_EQ(chain[0].message, kNoIdBlocks);
    EXPECT_EQ(chain[1].message, std::string("Cadra could not run engine.execute: ") + c.text);
    EXPECT_FALSE(fs::exists(state_file()));
  }
}

TEST_F(CadraParts, AClaimTheWindowTookFailsWhenCadraJsonCannotBeWritten) {
  // A folder where the atomic write puts its temporary file.
  const fs::path in_the_way = atomic_temp_path(state_file(), long(::getpid()));
  // The folder gets a child so that it is not empty: a plain remove cannot clear it away, and a
  // file cannot be opened or renamed over it. The path depends on the process id, which matches
  // because the claim runs in this process.
  fs::create_directories(in_the_way / "x");
  auto claimed = claim_id_block(*project, *hub, *connector);
  ASSERT_FALSE(claimed);
  EXPECT_NE(claimed.error().joined().find("cannot write"), std::string::npos) << claimed.error().long_form();
  // The window did accept the block, so the failure must not be reported as a window without id
  // blocks.
  EXPECT_EQ(claimed.error().joined().find(kNoIdBlocks), std::string::npos);
  // The offer comes before the write: the window has already been asked when storing fails, and
  // nothing is left in cadra.json.
  EXPECT_EQ(offered(), std::vector<uint64_t>{candidate(0)});
  EXPECT_FALSE(fs::exists(state_file()));
  fs::remove_all(in_the_way);
}

TEST_F(CadraParts, FootageStoredWhileTheWindowThinksStaysInCadraJson) {
  store_state(CadraState{2, {{"k1", media("a.mov", 10)}}});
  std::mutex mu;
  std::condition_variable cv;
  // Both flags are guarded by mu. `asked` tells the test that an offer has reached the window;
  // `release` lets the window answer it.
  bool asked = false, release = false;
  window.script([&](const std::string& command, const Json& params) -> std::optional<Answer> {
    if (command != "holvan.idBlock" || !params.get("block")) return std::nullopt;
    std::unique_lock lock(mu);
    asked = true;
    cv.notify_all();
    // Waiting gives up mu, so the test can take it to set `release`. The time limit keeps a
    // failing run from hanging for good.
    cv.wait_for(lock, 20s, [&] { return release; });
    return std::nullopt;
  });
  // The result needs a value before the thread fills it in; starting as a failure means a claim
  // that never ran cannot pass.
  Result<uint64_t> claimed = fail("not run");
  // The claim blocks until the window answers, so it needs its own thread while this one plays the
  // footage side.
  std::thread claim([&] { claimed = claim_id_block(*project, *hub, *connector); });
  {
    std::unique_lock lock(mu);
    // Holds the test until the offer is open. The footage write then falls between the claim's
    // reading of the counter and its storing of the result, which is the moment under test.
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return asked; }));
  }
  // The footage code writes while the window has not answered yet; it must
  // not wait for the window.
  std::atomic<bool> stored = false;
  std::thread footage([&] {
    EXPECT_TRUE(update_cadra_state(*project, [](CadraState& s) -> Result<> {
      s.media.insert_or_assign("k2", media("b.mov", 20, "/p/b.proxy.mov"));
      return {};
    }));
    // Set after the update has returned, so true means that the write got through and not merely
    // that it was begun.
    stored = true;
  });
  // This has to be measured before the window is released. Afterwards the write would succeed even
  // if the claim had held cadra.json all along, and the check would prove nothing.
  const bool stored_meanwhile = holvan::testing::eventually([&] { return stored.load(); }, 20s);
  {
    std::lock_guard lock(mu);
    // Changed under the mutex so that the waiting script cannot miss it between testing the
    // condition and going to sleep.
    release = true;
  }
  cv.notify_all();
  // `claimed` is written by the other thread, so it may be read only after this join.
  claim.join();
  footage.join();
  EXPECT_TRUE(stored_meanwhile) << "cadra.json was held across the window's answer";
  ASSERT_TRUE(claimed) << claimed.error().long_form();
  EXPECT_EQ(*claimed, candidate(2));
  // k2 arrived after the claim had begun, so storing must change the counter in the current state.
  // Writing back the copy read at the start would drop k2.
  EXPECT_EQ(read_cadra_state(*project),
            (CadraState{2, {{"k1", media("a.mov", 10)}, {"k2", media("b.mov", 20, "/p/b.proxy.mov")}}}));
}

TEST_F(CadraParts, ABrokenCadraJsonIsMovedAsideAndTheClaimStartsAtZero) {
  // This is valid JSON, but entry "k" has a name and nothing else. The file is rejected as a
  // whole: the counter 9 is not rescued from it, and the first offer is for 0.
  ASSERT_TRUE(write_file_atomic(state_file(), R"({"block_n": 9, "media": {"k": {"name": "a.mov"}}})"));
  auto claimed = claim_id_block(*project, *hub, *connector);
  ASSERT_TRUE(claimed) << claimed.error().long_form();
  EXPECT_EQ(*claimed, candidate(0));
  EXPECT_EQ(offered(), std::vector<uint64_t>{candidate(0)});
  // The unreadable file is kept byte for byte under the new name, so its content can still be
  // looked at.
  EXPECT_EQ(*read_file(project->folder / "cadra.json.broken"), R"({"block_n": 9, "media": {"k": {"name": "a.mov"}}})");
  EXPECT_EQ(*read_file(state_file()), "{\n  \"block_n\": 0,\n  \"media\": {}\n}");
}

TEST_F(CadraParts, AWindowGoneDuringTheClaimIsNoOldBuild) {
  window.script([](const std::string& command, const Json&) -> std::optional<Answer> {
    if (command == "holvan.idBlock") return hang_up();
    return std::nullopt;
  });
  auto claimed = claim_id_block(*project, *hub, *connector);
  ASSERT_FALSE(claimed);
  // The kind tells a lost connection from a refusal. The error keeps the connector's own text,
  // without the message about id blocks in front of it, and no second offer is made.
  EXPECT_TRUE(claimed.error().is(ErrorKind::io)) << claimed.error().long_form();
  EXPECT_EQ(claimed.error().joined(), "Cadra closed the control connection");
  EXPECT_EQ(window.count("holvan.idBlock"), 1u);
  EXPECT_FALSE(fs::exists(state_file()));
}

// ---- window_id_block ----

TEST_F(CadraParts, TheWindowsBlockMustBeANonNegativeInteger) {
  // Zero is a valid answer. A negative number, a fraction, a string, null, an absent field and an
  // answer that is no object all count as no block.
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {R"({"block": 7})", 7},       {R"({"block": 0})", 0},   {R"({"block": -1})", std::nullopt},
      {R"({"block": 1.5})", std::nullopt}, {R"({"block": "7"})", std::nullopt}, {R"({})", std::nullopt},
      {R"({"block": null})", std::nullopt}, {"null", std::nullopt},
  };
  for (const auto& [answer, want] : cases) {
    SCOPED_TRACE(answer);
    const Json given = js(answer);
    window.script([&](const std::string& command, const Json&) -> std::optional<Answer> {
      if (command == "holvan.idBlock") return answered(given);
      return std::nullopt;
    });
    window.clear_log();
    auto block = window_id_block(*connector);
    ASSERT_EQ(window.log_of("holvan.idBlock").size(), 1u);
    // The question carries empty parameters, which is what sets it apart from an offer.
    EXPECT_EQ(window.log_of("holvan.idBlock")[0].params, Json::object());
    if (want) {
      ASSERT_TRUE(block) << block.error().long_form();
      EXPECT_EQ(*block, *want);
    } else {
      ASSERT_FALSE(block);
      // The window did answer, so there is no deeper error to wrap and the chain has just one
      // link.
      ASSERT_EQ(block.error().chain().size(), 1u);
      EXPECT_EQ(block.error().message(), kNoIdBlocks);
    }
  }
}

TEST_F(CadraParts, AFailedBlockQuestionIsGivenUnchanged) {
  window.script([](const std::string& command, const Json&) -> std::optional<Answer> {
    if (command == "holvan.idBlock") return refused("unknown command holvan.idBlock");
    return std::nullopt;
  });
  auto block = window_id_block(*connector);
  ASSERT_FALSE(block);
  // Unlike claim_id_block, the question puts no message of its own in front of the refusal, so a
  // caller sees exactly what the connector reported.
  EXPECT_EQ(block.error().joined(), "Cadra could not run engine.execute: unknown command holvan.idBlock");

  window.script([](const std::string& command, const Json&) -> std::optional<Answer> {
    if (command == "holvan.idBlock") return hang_up();
    return std::nullopt;
  });
  auto gone = window_id_block(*connector);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(ErrorKind::io));
  EXPECT_EQ(gone.error().joined().find(kNoIdBlocks), std::string::npos);
}

// ---- window_shows_project ----

TEST_F(CadraParts, WithoutAHeadOrCadraItemsTheWindowIsNotAsked) {
  // With no version recorded there is nothing the window could contradict, so the answer is yes.
  auto shows = window_shows_project(*project, std::nullopt, *connector);
  ASSERT_TRUE(shows);
  EXPECT_TRUE(*shows);

  // Three near misses for the key prefix: "cadra" further along the path, "cadra" with no slash
  // after it, and a longer first part. None names a sequence, so this head is treated like having
  // no head.
  const ObjectId head = record_version(*project, *hub,
                                       {{"notes/cadra/1", toy_item("a")},
                                        {"cadra", toy_item("b")},
                                        {"cadrax/1/clip/1#edit", toy_item("c")}},
                                       "Other");
  shows = window_shows_project(*project, head, *connector);
  ASSERT_TRUE(shows) << shows.error().long_form();
  EXPECT_TRUE(*shows);
  // Covers both calls above: neither sent the window a command.
  EXPECT_TRUE(window.log().empty());
}

TEST_F(CadraParts, OneSharedSequenceIdIsEnough) {
  // The sequence id is the number after "cadra/", so this head knows sequences 7 and 9. The notes
  // item adds none, although its key has a number too.
  const ObjectId head = record_version(
      *project, *hub,
      {{"cadra/7/clip/3#edit", cadra_item("cadra.clip", "edit", js(R"({"cut":[0,1,0]})"))},
       {"cadra/9/track/1#edit", cadra_item("cadra.track", "edit", js(R"({"kind":"video"})"))},
       {"notes/4", toy_item("not a sequence")}},
      "Cadra");
  // One id in common is enough: 4 and 9 match through 9. Ids must be non-negative integers, so
  // "9", 9.0 and -7 match nothing, and a missing or misshapen list counts as showing no sequences
  // rather than as an error.
  const std::pair<const char*, bool> cases[] = {
      {R"({"sequences": [{"id": 4}, {"id": 9}]})", true},
      {R"({"sequences": [{"id": 7}]})", true},
      {R"({"sequences": [{"id": 4}, {"id": 5}]})", false},
      {R"({})", false},
      {R"({"sequences": {"id": 9}})", false},
      {R"({"sequences": []})", false},
      {R"({"sequences": [{"id": "9"}]})", false},
      {R"({"sequences": [{"id": 9.0}]})", false},
      {R"({"sequences": [{"id": -7}]})", false},
  };
  for (const auto& [timeline, want] : cases) {
    SCOPED_TRACE(timeline);
    window.set_timeline(js(timeline));
    window.clear_log();
    auto shows = window_shows_project(*project, head, *connector);
    ASSERT_TRUE(shows) << shows.error().long_form();
    EXPECT_EQ(*shows, want);
    // One holvan.items command settles the matter, however many sequences the head has.
    ASSERT_EQ(window.log().size(), 1u);
    EXPECT_EQ(window.log()[0].command, "holvan.items");
    EXPECT_EQ(window.log()[0].params, Json::object());
  }
}

TEST_F(CadraParts, TheProjectCheckFailsWithTheHeadOrTheWindow) {
  const ObjectId head = record_version(
      *project, *hub, {{"cadra/7/clip/3#edit", cadra_item("cadra.clip", "edit", js(R"({"cut":[0,1,0]})"))}}, "Cadra");
  window.script([](const std::string& command, const Json&) -> std::optional<Answer> {
    if (command == "holvan.items") return refused("busy");
    return std::nullopt;
  });
  auto shows = window_shows_project(*project, head, *connector);
  ASSERT_FALSE(shows);
  EXPECT_EQ(shows.error().joined(), "Cadra could not run engine.execute: busy");

  window.clear_log();
  // The script still refuses holvan.items, yet the error is about the missing object and the log
  // stays empty: the head is read first, and the window is not asked when that fails.
  const ObjectId broken = record_version_with_missing_tree(*project, *hub);
  auto unread = window_shows_project(*project, broken, *connector);
  ASSERT_FALSE(unread);
  EXPECT_NE(unread.error().joined().find("missing object"), std::string::npos) << unread.error().long_form();
  EXPECT_TRUE(window.log().empty());
}

// ---- load_cadra_media ----

TEST_F(CadraParts, FootageFilesGoToTheConnectorByTheirPrecedence) {
  const fs::path dir = project->folder / "footage";
  // A folder with a footage name: the path exists but is no file, so a check for mere existence
  // would wrongly accept it.
  fs::create_directories(dir / "a-folder.mov");
  auto file = [&](const char* name) {
    const std::string path = (dir / name).string();
    EXPECT_TRUE(write_file_atomic(path, name));
    return path;
  };
  const std::string a_orig = file("a.mov"), a_proxy = file("a.proxy.mov");
  const std::string b_proxy = file("b.proxy.mov");
  const std::string c_proxy = file("c.proxy.mov");
  const std::string d_orig = file("d.mov"), d_proxy = file("d.proxy.mov");
  const std::string missing = (dir / "missing.mov").string();
  const std::string folder = (dir / "a-folder.mov").string();

  // Stands for files the connection already knew before loading. "c" has just a proxy in
  // cadra.json and "d" has an original, which shows when a known path gives way.
  connector->original_files["c"] = "/earlier/c.mov";
  connector->original_files["d"] = "/earlier/d.mov";
  store_state(CadraState{0,
                         {
                             {"a", media("a.mov", 10, a_proxy, a_orig)},   // both here: the original
                             {"b", media("b.mov", 11, b_proxy, missing)},  // only the proxy here
                             {"c", media("c.mov", 12, c_proxy)},           // a proxy never replaces a known file
                             {"d", media("d.mov", 13, d_proxy, d_orig)},   // an original always does
                             {"e", media("e.mov", 14, missing, folder)},   // nothing here
                             {"f", media("", 15, folder)},                 // no name, a folder for a proxy
                         }});
  load_cadra_media(*project, *connector);

  // "e" and "f" are absent because their paths lead to nothing or to a folder. "c" keeps its
  // earlier path, while "d" changes to the original from cadra.json.
  EXPECT_EQ(connector->original_files, (std::map<std::string, std::string>{
                                           {"a", a_orig}, {"b", b_proxy}, {"c", "/earlier/c.mov"}, {"d", d_orig}}));
  // A proxy on disk is listed even when the original was chosen, as for "a" and "d", or when an
  // earlier path was kept, as for "c". Each path leads back to the media key and the size.
  EXPECT_EQ(connector->proxy_paths,
            (std::map<std::string, std::pair<std::string, uint64_t>>{{to_windows_path(a_proxy), {"a", 10}},
                                                                     {to_windows_path(b_proxy), {"b", 11}},
                                                                     {to_windows_path(c_proxy), {"c", 12}},
                                                                     {to_windows_path(d_proxy), {"d", 13}}}));
  // Looking up by name and size needs no file on this machine, so "e" is listed although nothing
  // of it is here. "f" is left out for its empty name.
  EXPECT_EQ(connector->media_by_name,
            (std::map<std::pair<std::string, uint64_t>, std::string>{
                {{"a.mov", 10}, "a"}, {{"b.mov", 11}, "b"}, {{"c.mov", 12}, "c"}, {{"d.mov", 13}, "d"}, {{"e.mov", 14}, "e"}}));
  EXPECT_NE(to_windows_path(a_proxy), a_proxy);  // the proxies are keyed in Windows form
  EXPECT_TRUE(window.log().empty());

  // An entry gone from cadra.json keeps what an open connection has of it;
  // a later entry of the same name and size replaces the key.
  const auto files = connector->original_files;
  const auto proxies = connector->proxy_paths;
  store_state(CadraState{0, {{"z", media("a.mov", 10)}}});
  load_cadra_media(*project, *connector);
  EXPECT_EQ(connector->original_files, files);
  EXPECT_EQ(connector->proxy_paths, proxies);
  // Name and size together form the lookup key: "z" has those of "a" and takes over its place,
  // while "b" is untouched though it has gone from cadra.json.
  EXPECT_EQ(connector->media_by_name.at({"a.mov", 10}), "z");
  EXPECT_EQ(connector->media_by_name.at({"b.mov", 11}), "b");
}

// ---- save_cadra_project ----

TEST_F(CadraParts, ASaveRefusalIsLoggedUnlessTheProjectHasNoFile) {
  struct Case {
    std::optional<std::string> refusal;  // none: saved
    bool hang_up;
    bool logged;
    bool channel_kept;
  };
  // The phrase "no path" is matched with its exact case, so "No Path" is logged like a full disk.
  // A refusal leaves the connection usable; a hang-up does not.
  const Case cases[] = {
      {std::nullopt, false, false, true},
      {"no path: the project was never saved; use Save As", false, false, true},
      {"cannot save: no path to the folder", false, false, true},  // anywhere in the text
      {"disk full", false, true, true},
      {"No Path", false, true, true},
      {std::nullopt, true, true, false},  // the window went away
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal.value_or(c.hang_up ? "hang up" : "saved"));
    window.script([&](const std::string& command, const Json&) -> std::optional<Answer> {
      if (command != "file.save") return std::nullopt;
      if (c.hang_up) return hang_up();
      if (c.refusal) return refused(*c.refusal);
      return answered(js(R"({"path": "/p/file.cadra"})"));
    });
    window.clear_log();
    // Set up before the save so that what the call logs can be read afterwards.
    Lines lines;
    // The return value says whether the connection can still be used, not whether the file was
    // saved: "disk full" gives true as well.
    EXPECT_EQ(save_cadra_project(*connector), c.channel_kept);
    ASSERT_EQ(window.log().size(), 1u);
    EXPECT_EQ(window.log()[0].command, "file.save");
    EXPECT_EQ(window.log()[0].params, Json::object());
    const auto said = lines.with("did not save");
    if (!c.logged) {
      EXPECT_TRUE(said.empty()) << lines.dump();
    } else if (c.refusal) {
      EXPECT_EQ(said, std::vector<std::string>{"[holvand] Cadra did not save its project file: Cadra could not run "
                                               "engine.execute: " +
                                               *c.refusal});
    } else {
      EXPECT_EQ(said, std::vector<std::string>{
                          "[holvand] Cadra did not save its project file: Cadra closed the control connection"});
    }
    if (c.hang_up) {
      // The window takes the next connection; the rest of the cases need one.
      connector.reset();
      auto again = cadra_connect(window.port());
      ASSERT_TRUE(again);
      connector.emplace(std::move(*again));
    }
  }
}

// ---- against the stand-in editor ----

// The phrases the binding relies on, as the stand-in's window words them.
TEST_F(CadraParts, TheStandInsWindowTakesARefusedFilesNextBlock) {
  cadra_test::FakeCadraWindow fake(home.home() / "fake");
  connector.reset();
  auto c = cadra_connect(fake.control_port());
  ASSERT_TRUE(c) << c.error().long_form();
  connector.emplace(std::move(*c));

  auto first = claim_id_block(*project, *hub, *connector);
  ASSERT_TRUE(first) << first.error().long_form();
  EXPECT_EQ(*first, candidate(0));
  EXPECT_EQ(window_id_block(*connector), candidate(0));
  const ObjectId head = record_version(
      *project, *hub,
      {{"cadra/" + std::to_string(fake.state().get("sequences")->as_array()[0].get("id")->as_u64()) + "/clip/1#edit",
        cadra_item("cadra.clip", "edit", js(R"({"cut":[0,1,0]})"))}},
      "Cadra");
  EXPECT_EQ(window_shows_project(*project, head, *connector), true);

  // Another file: it holds no block, shows other sequences, and the block
  // the first file holds is used.
  fake.open(home.home() / "fake" / "second.cadra");
  // Zero here means that the file holds no block, which is why window_id_block has to accept it as
  // an answer.
  EXPECT_EQ(window_id_block(*connector), 0u);
  EXPECT_EQ(window_shows_project(*project, head, *connector), false);
  auto second = claim_id_block(*project, *hub, *connector);
  ASSERT_TRUE(second) << second.error().long_form();
  EXPECT_EQ(*second, candidate(1));
  EXPECT_EQ(read_cadra_state(*project).block_n, 1u);

  fake.set_faults(js(R"({"no_id_block": true})"));
  auto old = claim_id_block(*project, *hub, *connector);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().joined(),
            std::string(kNoIdBlocks) + ": Cadra could not run engine.execute: unknown command holvan.idBlock");
}

}  // namespace
