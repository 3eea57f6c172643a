// The Imara binding's session against the stand-in editor's window: the
// frame (timing line, what a failure keeps and what it gives up), the
// adapter's held items and first filling, the sync's ready items, the tile
// attempts' spacing and failures, and connecting.
#include <gtest/gtest.h>

#include <cstdlib>

#include "apps/app_ops.hpp"
#include "apps/create_project.hpp"
#include "apps/imara/imara_session.hpp"
#include "apps/imara/raw_tiles.hpp"
#include "atomic_file.hpp"
#include "imara/editor_fixture.hpp"
#include "log_lines.hpp"
#include "node/media_service.hpp"
#include "node/folder_files.hpp"
#include "node/project_folder.hpp"
#include "node_fixture.hpp"
#include "program_child.hpp"

using namespace holvan;
using namespace holvan::nodetest;
namespace fs = std::filesystem;

namespace {

// With no `media` given the session uses the `imara-media` folder inside the project's folder; a
// given path is used as it stands.
Binding control_binding(const imaratest::Window& window, std::optional<std::string> media = std::nullopt) {
  return Binding{Binding::ImaraControl{window.control_port, (window.dir / "token").string(), std::move(media)}};
}

// Kind, lane and schema come from a real tile item, so only the picture differs. The hash stands
// both in the body and in the asset; the size stands in the asset alone, so two states can differ
// by size and still wait for the same file.
Item tile_state(const Item& like, const std::string& hash, uint64_t size) {
  return Item{like.kind, like.lane, like.schema, Json(JsonObject{{"hash", Json(hash)}}), {AssetRef{hash, size, "tile"}}};
}

// Every test gets its own window, node home and live project bound to that window. The clock
// starts at 1,000,000 ms and moves only when a test advances it, so spacing and durations are
// exact.
struct ImaraProject : ::testing::Test {
  imaratest::Window window;
  NodeHome home;
  std::shared_ptr<Hub> hub = home.load();
  std::shared_ptr<Project> project;
  ManualTaskClock clock{1'000'000};

  void SetUp() override {
    // Two tiles on the layer painted, so there are tile items to hold.
    layer = window.ask(R"({"op":"document"})").get("current_layer")->as_u64();
    // Painted before the project is created, so the project's first look at the window already
    // finds both tiles. `layer` has to be read first, since painting names it.
    paint(5, 5, 1);
    paint(6, 5, 2);
    auto made = create_project_folder(hub, "P", control_binding(window), {}, "live");
    ASSERT_TRUE(made) << made.error().long_form();
    project = *made;
    imara_keep(*project).clock = &clock;
  }

  void paint(int tx, int ty, int seed) {
    window.ask(R"({"op":"paint_tile","layer":)" + std::to_string(layer) + R"(,"tx":)" + std::to_string(tx) +
               R"(,"ty":)" + std::to_string(ty) + R"(,"seed":)" + std::to_string(seed) + "}");
  }
  // Null while the project holds no session. A call can drop the session, so ask again after each
  // one instead of keeping the pointer.
  ImaraSession* session() { return project->imara_session.value.get(); }
  fs::path media() { return project->folder / "imara-media"; }

  // This is a full call on the project, not a plain look: its sync may apply waiting tiles or let
  // held items go. A failed read fails the test but returns an empty map, so the test runs on.
  ItemMap items() {
    auto got = app_op_items(*project, *hub);
    EXPECT_TRUE(got) << got.error().long_form();
    return got ? *got : ItemMap{};
  }
  // The two tiles painted at the start, in key order.
  std::vector<std::pair<std::string, Item>> tiles() {
    std::vector<std::pair<std::string, Item>> out;
    // The suffix is the tile's tx and ty as given to `paint`, so (5, 5) ends in "@5_5" and comes
    // first in the result.
    for (auto& [key, item] : items())
      if (key.ends_with("@5_5") || key.ends_with("@6_5")) out.emplace_back(key, item);
    return out;
  }
  // Runs `body` in the frame with the held session's adapter.
  Result<> frame(const std::function<Result<>(ImaraAdapter&)>& body) {
    // The cast is unchecked: it relies on the frame handing its body an `ImaraAdapter` whenever
    // the binding is an Imara one.
    return with_imara_window(*project, clone_binding(*project), *hub,
                             [&](Connector& c) { return body(static_cast<ImaraAdapter&>(c)); });
  }
  // Counts since the window's log was last cleared, so a test that wants the cost of one call
  // clears the log just before it.
  size_t exports() {
    size_t n = 0;
    for (const Json& r : window.requests())
      if (r.get("command")->as_string() == "holvan.export") ++n;
    return n;
  }

  uint64_t layer = 0;
};

// The limit is strict: 2000 ms is silent, 2001 ms is logged. Failure plays no part, so a failed
// call of 1500 ms is silent and one of 2001 ms is logged.
TEST_F(ImaraProject, ACallOverTwoSecondsIsLoggedWithItsPartsFailedOrNot) {
  struct Case {
    uint64_t work_ms;
    bool fails;
    bool logged;
  } cases[] = {{2000, false, false}, {2001, false, true}, {2001, true, true}, {1500, true, false}};
  for (const Case& c : cases) {
    Lines lines;
    auto done = frame([&](ImaraAdapter&) -> Result<> {
      // Time passes nowhere else during the call, which is why the expected line gives the whole
      // duration to the work and 0 ms to the update.
      clock.advance(c.work_ms);
      if (c.fails) return fail("refused");
      return {};
    });
    EXPECT_EQ(bool(done), !c.fails);
    const auto logged = lines.with("Imara call took");
    ASSERT_EQ(logged.size(), c.logged ? 1u : 0u) << c.work_ms;
    if (c.logged) {
      EXPECT_EQ(logged[0], "[holvand] " + project->id().short_hex() + ": Imara call took " + std::to_string(c.work_ms) + " ms (work " +
                               std::to_string(c.work_ms) + " ms, update 0 ms)");
    }
  }
}

// What decides is the whole error chain, not its outermost text: an errno below two contexts, or
// the phrase "stopped answering" below one, costs the session. Other errors keep it and roll back
// what the body changed.
TEST_F(ImaraProject, OnlyALostConnectionGivesTheSessionUp) {
  struct Case {
    const char* name;
    Error error;
    bool kept;
  } cases[] = {
      {"a refusal", Error("Imara refused the update"), true},
      {"a changed revision", Error("the document changed", ErrorKind::revision_changed), true},
      {"an io error deep in the chain", Error::from_errno(ECONNRESET).context("reading").context("export"), false},
      {"the phrase in a cause", Error("Imara stopped answering").context("Imara command holvan.export"), false},
  };
  for (const Case& c : cases) {
    // An empty call makes sure there is a session to start from, because the case before may have
    // dropped it, as the third does for the fourth.
    ASSERT_TRUE(frame([](ImaraAdapter&) -> Result<> { return {}; }));
    ImaraSession* before = session();
    ASSERT_NE(before, nullptr);
    const HeldItem held{std::nullopt, Item{"imara.doc", "doc", 1, Json(), {}}};
    // State planted before the call has to survive it, while the body adds a second key. Restoring
    // to an empty map and not restoring at all would both show.
    before->held_items["held-before"] = held;
    before->tracking = false;
    auto done = frame([&](ImaraAdapter& a) -> Result<> {
      // What a failed call changes is put back.
      a.session.held_items["held-during"] = held;
      a.session.applied_keys.insert("k");
      a.session.tracking = true;
      a.session.connector->pending = true;
      return std::unexpected(c.error);
    });
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().joined(), c.error.joined());
    if (!c.kept) {
      EXPECT_EQ(session(), nullptr) << c.name;
      continue;
    }
    // The same address means the session was kept, not replaced by a new connection.
    ASSERT_EQ(session(), before) << c.name;
    EXPECT_EQ(session()->held_items, (HeldItems{{"held-before", held}})) << c.name;
    EXPECT_TRUE(session()->applied_keys.empty()) << c.name;
    EXPECT_FALSE(session()->tracking) << c.name;
    // Neither flag may stay up: a change left pending by the failed call must not go out with a
    // later one.
    EXPECT_FALSE(session()->connector->loaded || session()->connector->pending) << c.name;
    // The planted key belongs to no real item, so it is taken out before the next call's sync
    // meets it.
    session()->held_items.clear();
  }
  // The next call connects again.
  EXPECT_TRUE(frame([](ImaraAdapter&) -> Result<> { return {}; }));
  EXPECT_NE(session(), nullptr);
}

// A held item remembers two states: `prior`, what the window showed when the hold began, and
// `wanted`, what was asked for last. Reads answer with `wanted` until the file arrives, the user
// changes the tile or the key is removed.
TEST_F(ImaraProject, AnItemWaitsForItsTilesAndTheUsersEditWins) {
  const auto shown = tiles();
  ASSERT_EQ(shown.size(), 2u);
  const auto& [key, first] = shown[0];
  const auto& [other_key, second] = shown[1];
  // The second tile's bytes, absent from the media folder for now.
  const std::string wanted_hash = second.assets[0].hash;
  const fs::path away = home.home() / "away";
  // Moved, not deleted, so the very same bytes can come back later under the name their hash
  // gives.
  fs::rename(media() / wanted_hash, away);
  const Item wanted = tile_state(first, wanted_hash, second.assets[0].size);
  // One byte more in the size makes this a different item that waits for the same missing file.
  const Item later = tile_state(first, wanted_hash, second.assets[0].size + 1);
  const uint64_t revision = window.revision();

  ASSERT_TRUE(app_op_apply_item(*project, *hub, key, wanted));
  EXPECT_EQ(window.revision(), revision);  // nothing reached the window
  ASSERT_TRUE(session()->held_items.contains(key));
  EXPECT_EQ(session()->held_items.at(key).prior, first);
  // Applied again while held: the first prior stays.
  ASSERT_TRUE(app_op_apply_item(*project, *hub, key, later));
  EXPECT_EQ(session()->held_items.at(key).prior, first);
  EXPECT_EQ(session()->held_items.at(key).wanted, later);
  // The true size is asked for again, so that this is the state waiting when the file returns.
  ASSERT_TRUE(app_op_apply_item(*project, *hub, key, wanted));
  // Read as applied while the window still shows the prior.
  EXPECT_EQ(items().at(key), wanted);

  // The tile arrives: the next call's sync applies and pushes it.
  fs::rename(away, media() / wanted_hash);
  // The file's return changes nothing by itself; it takes a call, whose sync finds the file
  // present.
  ASSERT_TRUE(app_op_items(*project, *hub));
  EXPECT_FALSE(session()->held_items.contains(key));
  EXPECT_GT(window.revision(), revision);
  EXPECT_EQ(items().at(key), wanted);

  // Held again; then the user repaints that tile in the window: the user's state stands.
  fs::rename(media() / first.assets[0].hash, away);
  // The window now shows the second tile's picture here, so going back to `first` needs the file
  // just moved away, and the item is held.
  ASSERT_TRUE(app_op_apply_item(*project, *hub, key, first));
  ASSERT_TRUE(session()->held_items.contains(key));
  // Seed 7 differs from the seeds used at the start, so the user's picture can be mistaken for
  // neither state.
  paint(5, 5, 7);
  const Item users = items().at(key);
  EXPECT_NE(users, first);
  EXPECT_FALSE(session()->held_items.contains(key));

  // A removal of a held key lets the entry go and removes the item.
  ASSERT_TRUE(app_op_apply_item(*project, *hub, other_key, first));
  // The first tile's file is still away, so this key is held too.
  ASSERT_TRUE(session()->held_items.contains(other_key));
  ASSERT_TRUE(app_op_apply_item(*project, *hub, other_key, std::nullopt));
  EXPECT_FALSE(session()->held_items.contains(other_key));
  EXPECT_FALSE(items().contains(other_key));
}

// While `tracking` is set, the adapter reads the window as empty and notes the keys applied. When
// the call succeeds, window items whose keys were not applied are removed and tracking ends.
TEST_F(ImaraProject, AFirstFillingHidesTheWindowThenClearsWhatTheProjectLacks) {
  ASSERT_TRUE(frame([](ImaraAdapter&) -> Result<> { return {}; }));
  const ItemMap before = items();
  const auto shown = tiles();
  ASSERT_EQ(shown.size(), 2u);
  session()->tracking = true;
  ASSERT_TRUE(frame([&](ImaraAdapter& a) -> Result<> {
    auto got = a.items();
    EXPECT_TRUE(got && got->empty());
    // The project's state: the document, its layer, and one held tile.
    for (const auto& [key, item] : before)
      if (!item.kind.starts_with("imara.tile.")) HV_TRYV(a.apply(key, &item));
    // A well-formed hash with no file behind it, so the tile is held. Its key still counts as the
    // project's, which is why the window's old tile there is not cleared.
    const Item missing = tile_state(shown[0].second, std::string(64, 'e'), 9);
    return a.apply(shown[0].first, &missing);
  }));
  EXPECT_FALSE(session()->tracking);
  EXPECT_TRUE(session()->applied_keys.empty());
  // The window kept the applied items; the unheld tile is gone, the held one kept its old state.
  const ItemMap after = items();
  EXPECT_FALSE(after.contains(shown[1].first));
  EXPECT_TRUE(session()->held_items.contains(shown[0].first));
  for (const auto& [key, item] : before) {
    if (!item.kind.starts_with("imara.tile.")) {
      EXPECT_TRUE(after.contains(key)) << key;
    }
  }
}

// The gap must exceed 3000 ms. After the first attempt, 2000 ms and then 3000 ms in all bring
// none, and 3001 ms brings the second; 3500 ms after that comes the third.
TEST_F(ImaraProject, TileAttemptsAreMoreThanThreeSecondsApartAndTheirFailuresAreLogged) {
  const auto shown = tiles();
  const Item missing = tile_state(shown[0].second, std::string(64, 'a'), 9);
  Lines lines;
  const std::string line = "[holvand] " + project->id().short_hex() + ": tiles not fetched yet: the service has not started";
  // Applying the item already makes the first attempt, within the same call.
  ASSERT_TRUE(app_op_apply_item(*project, *hub, shown[0].first, missing));
  EXPECT_EQ(lines.count(line), 1u);
  ASSERT_TRUE(session()->last_tile_attempt);
  struct Step {
    uint64_t advance_ms;
    // The total so far, not the number made in this step.
    size_t attempts;
  } steps[] = {{2000, 1}, {1000, 1}, {1, 2}, {3500, 3}};
  for (const Step& s : steps) {
    clock.advance(s.advance_ms);
    ASSERT_TRUE(app_op_items(*project, *hub));
    EXPECT_EQ(lines.count(line), s.attempts) << s.advance_ms;
  }
  // Each reach of the node fails with its own text.
  set_media_service(hub, project);
  clock.advance(3001);
  ASSERT_TRUE(app_op_items(*project, *hub));
  EXPECT_EQ(lines.count("[holvand] " + project->id().short_hex() + ": tiles not fetched yet: media not started"), 1u);
  auto media = start_media(home.home());
  ASSERT_TRUE(media) << media.error().long_form();
  hub->media.set(*media);
  clock.advance(3001);
  ASSERT_TRUE(app_op_items(*project, *hub));
  EXPECT_EQ(lines.count("[holvand] " + project->id().short_hex() + ": tiles not fetched yet: not started"), 1u);
  // A failed call keeps the attempt's time.
  const uint64_t attempt = *session()->last_tile_attempt;
  clock.advance(3001);
  // The failed call makes no attempt of its own, though enough time has passed, and its rollback
  // leaves the recorded time alone.
  EXPECT_FALSE(frame([](ImaraAdapter&) -> Result<> { return fail("refused"); }));
  EXPECT_EQ(*session()->last_tile_attempt, attempt);
}

// The first name would lead out of the media folder if joined to it as a path; the second is
// merely too short. Both are held, but the log speaks once for the session, not once per name.
TEST_F(ImaraProject, AnAssetNamedByNoHashIsHeldAndLoggedOncePerSession) {
  const auto shown = tiles();
  Lines lines;
  for (const char* bad : {"../../etc/passwd", "ABCDEF"}) {
    const Item item = tile_state(shown[0].second, bad, 9);
    ASSERT_TRUE(app_op_apply_item(*project, *hub, shown[0].first, item));
    EXPECT_TRUE(session()->held_items.contains(shown[0].first));
    // Well over the three seconds, so the spacing cannot be what keeps attempts from showing in
    // the log.
    clock.advance(5000);
  }
  EXPECT_EQ(lines.count("which is no hash: it is not fetched"), 1u) << lines.dump();
  // Nothing is wanted, so no attempt is made.
  EXPECT_EQ(lines.count("tiles not fetched yet"), 0u);
}

TEST_F(ImaraProject, AnUnchangedWindowCostsOneExportPerRecording) {
  ProjectHandle handle = *project_handle(*project, *hub);
  // The first recording takes in what the window holds already, so that the polls below have
  // nothing new to record.
  ASSERT_TRUE(app_op_record_edit(*project, *hub, handle));
  for (int poll = 0; poll < 3; ++poll) {
    window.clear_log();
    auto recorded = app_op_record_edit(*project, *hub, handle);
    ASSERT_TRUE(recorded) << recorded.error().long_form();
    EXPECT_FALSE(*recorded);
    EXPECT_EQ(exports(), 1u);
  }
}

TEST_F(ImaraProject, ASetBindingDropsTheSessionWithoutPushing) {
  const auto shown = tiles();
  ASSERT_TRUE(frame([](ImaraAdapter&) -> Result<> { return {}; }));
  const uint64_t revision = window.revision();
  // A null item is a removal. It is given straight to the connector, outside the frame, so nothing
  // pushes it and it stays pending.
  ASSERT_TRUE(imara_apply(*session()->connector, shown[0].first, nullptr));
  ASSERT_TRUE(session()->connector->pending);
  ASSERT_TRUE(set_binding(*project, Binding{}));
  EXPECT_EQ(session(), nullptr);
  // An unchanged revision shows that the pending removal was discarded with the session.
  EXPECT_EQ(window.revision(), revision);
}

TEST(ConnectImara, ItsTextsAndTheMediaFolder) {
  imaratest::Window window;
  NodeHome home;
  auto hub = home.load();
  auto made = create_project_folder(hub, "P", Binding{}, {}, "live");
  ASSERT_TRUE(made);
  Project& project = **made;
  const std::string missing_token = (home.home() / "no-token").string();
  const uint16_t nobody = testchild::free_port();
  struct Case {
    Binding binding;
    std::string error;  // empty: connects
    fs::path media;
  } cases[] = {
      {control_binding(window), "", project.folder / "imara-media"},
      {control_binding(window, (home.home() / "m").string()), "", home.home() / "m"},
      {Binding{Binding::ImaraControl{window.control_port, missing_token, std::nullopt}},
       "cannot read Imara's control token " + missing_token, {}},
      {Binding{Binding::ImaraControl{nobody, (window.dir / "token").string(), std::nullopt}},
       "Imara is not running with its control port: Norvale Imara is not listening on control port " +
           std::to_string(nobody),
       {}},
      {Binding{}, "this project is not bound to Imara", {}},
  };
  for (const Case& c : cases) {
    // The case's binding is what counts here; the project itself is bound to nothing.
    auto connected = connect_imara(project, c.binding);
    if (c.error.empty()) {
      ASSERT_TRUE(connected) << connected.error().long_form();
      EXPECT_EQ((*connected)->media_dir, c.media);
      continue;
    }
    ASSERT_FALSE(connected);
    // Only the start is compared, so a cause may follow the expected text.
    EXPECT_TRUE(connected.error().joined().starts_with(c.error)) << connected.error().joined();
  }
}

}  // namespace

namespace {

TEST(ImaraHeadless, TheToolServesTheSessionAndEndsWithIt) {
  NodeHome home;
  auto hub = home.load();
  const fs::path port_file = home.home() / "tool-port";
  ::setenv("FAKE_IMARA_TEST_PORT_FILE", port_file.c_str(), 1);
  // The tool inherits the port file's variable when it is started during this call, so the
  // variable is set before and can be cleared straight after.
  auto made = create_project_folder(hub, "P", Binding{Binding::ImaraHeadless{FAKE_IMARA_PATH, std::nullopt}}, {},
                                    "live");
  ::unsetenv("FAKE_IMARA_TEST_PORT_FILE");
  ASSERT_TRUE(made) << made.error().long_form();
  Project& project = **made;
  auto items = app_op_items(project, *hub);
  ASSERT_TRUE(items) << items.error().long_form();
  EXPECT_TRUE(items->contains("doc"));
  auto port = read_file(port_file);
  ASSERT_TRUE(port);
  const uint16_t test_port = uint16_t(std::stoul(*port));
  auto open = connect_loopback(test_port);
  ASSERT_TRUE(open);
  ::close(open->first);
  // Both directions may share one descriptor, and closing that twice could hit a descriptor opened
  // meanwhile.
  if (open->second != open->first) ::close(open->second);
  ASSERT_TRUE(set_binding(project, Binding{}));
  // The tool was stopped and waited for: nothing listens on its test port.
  EXPECT_FALSE(connect_loopback(test_port));
}

}  // namespace

namespace {

TEST_F(ImaraProject, TheWindowsTilesAreOfferedOnceAndAFailedOneAgain) {
  const auto shown = tiles();
  auto service = start_media(home.home());
  ASSERT_TRUE(service) << service.error().long_form();
  ASSERT_TRUE(attach_node_service(*project, *service));
  // One tile's file no longer holds its bytes (its length stays, so the
  // connector's own look at the file does not notice).
  const std::string damaged = shown[0].second.assets[0].hash;
  std::string bytes = read_file(media() / damaged).value();
  // Flipping the lowest bit of the first byte keeps the length and the name but changes the hash.
  bytes[0] = char(bytes[0] ^ 1);
  ASSERT_TRUE(write_file_atomic(media() / damaged, bytes));
  Lines lines;
  ASSERT_TRUE(app_op_items(*project, *hub));
  TileTables& tables = tile_tables_of(*project);
  // A copy, so later syncs do not change what is checked below.
  const std::set<std::string> offered = tables.offered_tiles.get();
  EXPECT_FALSE(offered.contains(damaged));
  EXPECT_TRUE(offered.contains(shown[1].second.assets[0].hash));
  EXPECT_EQ(lines.count("[holvand] media: tile " + damaged.substr(0, 8) + " not offered: media file " + damaged +
                        " does not match its name"),
            1u)
      << lines.dump();
  // Every offered tile is in the node's store; the packed ones are named both ways.
  for (const std::string& name : offered) {
    auto held = (*service)->store->status(*parse_object_id(name));
    EXPECT_TRUE(held && held->complete()) << name;
  }
  const auto packed = tables.packed_tiles.get();
  EXPECT_FALSE(packed.empty());
  // The two tables must be inverses: the packed copy's hash leads back to the tile's own name.
  for (const auto& [name, copy] : packed) EXPECT_EQ(tables.packed_tile_names.get().at(copy.hash), name);

  // The damaged file was removed, so the window's export brings the tile
  // back and the next sync offers it; then nothing is left to offer.
  ASSERT_TRUE(app_op_items(*project, *hub));
  const std::set<std::string> all = tables.offered_tiles.get();
  EXPECT_TRUE(all.contains(damaged));
  // This count includes the earlier refusal, so the last sync is checked for adding no line, not
  // for an empty log.
  const size_t lines_before = lines.count("[holvand] media:");
  window.clear_log();
  ASSERT_TRUE(app_op_items(*project, *hub));
  EXPECT_EQ(tables.offered_tiles.get(), all);
  EXPECT_EQ(lines.count("[holvand] media:"), lines_before);
  for (const Json& r : window.requests()) EXPECT_NE(r.get("command")->as_string(), "holvan.objects");
}

}  // namespace
