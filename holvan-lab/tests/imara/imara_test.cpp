// The Imara connector against the stand-in editor, a real program on a real
// control port or pipes: the document as items and back, the batches and the
// objects sent, the stale import, the channel's failures as the editor makes
// them, the export's retries, apply's rules, the demo and the drop.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "editor_fixture.hpp"
#include "imara/packed_objects.hpp"

using namespace holvan;
using namespace holvan::imaratest;
namespace fs = std::filesystem;

namespace {

// The first two key bytes are the seed's low 16 bits and the rest are zero, so one seed gives the
// same stream on each run and a larger n only lengthens it. Seeds 65,536 apart give the same
// bytes. The output looks random and does not compress, which the tests of request and batch sizes
// depend on.
std::string bytes_of(size_t n, uint64_t seed) {
  std::string out(n, '\0');
  randombytes_buf_deterministic(out.data(), n, std::array<unsigned char, 32>{uint8_t(seed), uint8_t(seed >> 8)}.data());
  return out;
}

// Puts bytes where the connector looks for an object's raw file: in the media folder, under the
// hash of the bytes. A tile needs its file here before it is applied, as apply refuses an asset
// that is not in the folder. The stream is a temporary, so the file is closed when the statement
// ends.
void write_raw(const fs::path& media, const std::string& bytes) {
  fs::create_directories(media);
  std::ofstream(media / hash_hex(hash_bytes(bytes)), std::ios::binary) << bytes;
}

// Records what the connector logs and how long it asks to sleep, beside a media folder under a
// temporary root. Where a test has a Window, it is declared before the connector, so the connector
// is destroyed first and its destructor can still push to the editor.
struct ImaraFixture : ::testing::Test {
  testkit::TempDir root;
  fs::path media = root / "media";
  std::vector<std::string> logged;
  std::vector<uint64_t> slept_ms;

  // Both hooks write into the fixture through this, so a connector made with them must be gone
  // before the fixture is. The connectors here are locals of the test body, which ends first.
  ImaraConnectorEnv env() {
    ImaraConnectorEnv e;
    e.log = [this](std::string_view line) { logged.emplace_back(line); };
    // The pause is noted and not waited out, so a test can compare the exact pauses and twelve
    // retries cost no real time.
    e.sleep = [this](std::chrono::milliseconds ms) { slept_ms.push_back(uint64_t(ms.count())); };
    return e;
  }

  // Looks a layer up by the name in its state. The prefix keeps the document item out; tile keys
  // start the same way, but a tile's state holds a hash and no name. With no match the test is
  // marked as failed and runs on with an empty key. Of two layers with one name, the first in map
  // order wins.
  static std::string key_named(const ItemMap& items, std::string_view name) {
    for (const auto& [key, item] : items)
      if (const Json* n = item.state.get("name"); key.starts_with("layer/") && n && n->is_string() &&
                                                   n->as_string() == name)
        return key;
    ADD_FAILURE() << "no layer " << name;
    return {};
  }
  // The "@" directly after the owner is what ends the owner's key: without it, "layer/1" would
  // also collect the tiles of "layer/10".
  static std::vector<std::string> tiles_of(const ItemMap& items, const std::string& owner) {
    std::vector<std::string> keys;
    for (const auto& [key, item] : items)
      if (key.starts_with(owner + "@")) keys.push_back(key);
    return keys;
  }
  // The hash stands both in the state and in the asset, and the two must agree. The size is that
  // of the raw bytes, not of a packed copy.
  static Item tile(std::string_view lane, const std::string& bytes) {
    const std::string h = hash_hex(hash_bytes(bytes));
    return Item{"imara.tile." + std::string(lane), std::string(lane), 1, Json(JsonObject{{"hash", Json(h)}}),
                {AssetRef{h, bytes.size(), "tile"}}};
  }
};

TEST_F(ImaraFixture, AChangedLayerAndARepaintedTileGoBackInOneImport) {
  Window w;
  auto c = w.connect(media, env());
  auto items = c->items();
  ASSERT_TRUE(items) << items.error().long_form();
  const std::string paint = key_named(*items, "Paint");
  const std::string background = key_named(*items, "Background");
  EXPECT_EQ(tiles_of(*items, paint).size(), 3u);
  EXPECT_EQ(tiles_of(*items, background).size(), 2u);
  EXPECT_EQ(items->at(key_named(*items, "Exposure")).kind, "imara.adjustment");
  EXPECT_EQ(items->at(key_named(*items, "Title")).kind, "imara.text");
  for (const auto& key : tiles_of(*items, paint)) {
    const AssetRef& a = items->at(key).assets.at(0);
    EXPECT_EQ(a.size, 16384u) << "sizes come from the files fetched";
    EXPECT_TRUE(fs::exists(media / a.hash));
  }
  // Read after the first export and before the edits, so the check further down counts just what
  // the import adds.
  const uint64_t before = w.revision();

  Item layer = items->at(paint);
  layer.state["opacity"] = Json(0.5);
  ASSERT_TRUE(c->apply(paint, &layer));
  const std::string pixels = bytes_of(16384, 1);
  write_raw(media, pixels);
  // The key is the owner, the raster's path within the layer, and the tile's position: 2_3 here
  // comes back below as tx 2 and ty 3. The key has to exist already, so that the apply replaces a
  // tile and does not add one.
  const std::string repainted = paint + "@/content/raster@2_3";
  ASSERT_TRUE(items->contains(repainted));
  const Item new_tile = tile("retouch", pixels);
  ASSERT_TRUE(c->apply(repainted, &new_tile));
  EXPECT_TRUE(c->pending);

  auto after = c->items();  // the import, then a fresh export
  ASSERT_TRUE(after) << after.error().long_form();
  EXPECT_EQ(c->imports, 1u);
  // Two items changed, yet the revision rises by one: both edits went in a single import, and the
  // export that followed changed nothing in the editor.
  EXPECT_EQ(w.revision(), before + 1);
  const Json doc = w.document();
  const Json* edited = layer_named(*doc.get("layers"), "Paint");
  ASSERT_NE(edited, nullptr);
  EXPECT_EQ(*edited->get("opacity"), Json(0.5));
  const Json want_tile(JsonObject{{"hash", Json(new_tile.assets[0].hash)}, {"tx", 2}, {"ty", 3}});
  const auto& tiles = json_pointer(*edited, "/content/raster/tiles")->as_array();
  EXPECT_NE(std::find(tiles.begin(), tiles.end(), want_tile), tiles.end());
  // The layers keep their keys across the import: the editor now carries the uid map.
  EXPECT_EQ(imara_item_keys(*c), [&] {
    std::vector<std::string> keys;
    for (const auto& [k, v] : *items) keys.push_back(k);
    return keys;
  }());
  EXPECT_EQ(after->at(repainted).state, new_tile.state);
  EXPECT_EQ(after->at(paint).state, layer.state);
}

TEST_F(ImaraFixture, AnUnchangedDocumentCostsOneRequestUntilAFileGoes) {
  Window w;
  auto c = w.connect(media, env());
  ASSERT_TRUE(c->items());
  // A copy and not a reference, because the exports below may rewrite items_held.
  const ItemMap first = c->items_held;
  auto objects_asked = [&] {
    size_t n = 0;
    // The comparison adds 1 or 0, so n counts the requests that asked for object bytes.
    for (const Json& r : w.requests()) n += r.get("command")->as_string() == "holvan.objects";
    return n;
  };
  w.clear_log();
  ASSERT_TRUE(imara_export(*c));
  EXPECT_EQ(objects_asked(), 0u);
  EXPECT_EQ(c->items_held, first);

  // A file gone, or another length under its name: the export reads the document afresh.
  const std::string paint = key_named(first, "Paint");
  const std::string gone = first.at(paint + "@/content/raster@2_3").assets[0].hash;
  const std::string cut = first.at(paint + "@/content/raster@-1_0").assets[0].hash;
  fs::remove(media / gone);
  fs::resize_file(media / cut, 10);
  ASSERT_TRUE(imara_export(*c));
  // The log was not cleared in between, so this one request is the whole cost of both exports in
  // object fetches.
  EXPECT_EQ(objects_asked(), 1u);
  EXPECT_TRUE(fs::exists(media / gone));
  // The cut file stays at 10 bytes. A file that is present under its name is not fetched again,
  // whatever its length, and the item's size is read from the disk.
  EXPECT_EQ(c->items_held.at(paint + "@/content/raster@-1_0").assets[0].size, 10u)
      << "sizes are the files' own";
}

TEST_F(ImaraFixture, ObjectsComeInThePagesTheEditorChooses) {
  Window w(R"({"page_objects":2})");
  auto c = w.connect(media, env());
  ASSERT_TRUE(c->items());
  size_t asked = 0;
  for (const Json& r : w.requests()) asked += r.get("command")->as_string() == "holvan.objects";
  // The pages hold 2, 2 and 1 objects. The connector has to ask again for what a page left out
  // until nothing is missing.
  EXPECT_EQ(asked, 3u) << "five tiles, two a page";
  for (const std::string& h : imara_asset_hash_set(*c)) EXPECT_TRUE(fs::exists(media / h)) << h;
  // Equal counts mean that no object was received twice over the three pages.
  EXPECT_EQ(c->objects_received, imara_asset_hash_set(*c).size());
}

// The 800,000 bytes are random, so packing does not shrink them, and Base64 makes at least
// 1,066,668 characters of them against a limit of 1,048,576. The failure must leave things as they
// were: the copy is still pending with the same items, and the editor keeps its revision.
TEST_F(ImaraFixture, AnObjectTooLargeForOneRequestIsNeverStagedAndNothingIsLost) {
  Window w;
  auto c = w.connect(media, env());
  ASSERT_TRUE(c->items());
  const std::string background = key_named(c->items_held, "Background");
  const std::string huge = bytes_of(800'000, 9);  // its Base64 alone passes the limit
  write_raw(media, huge);
  const Item t = tile("retouch", huge);
  ASSERT_TRUE(c->apply(background + "@/content/raster@7_7", &t));
  const ItemMap held = c->items_held;
  const uint64_t revision = w.revision();
  auto imported = imara_import(*c);
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error().joined(),
            "Imara command holvan.stage: request for engine.execute is over Imara's 1 MiB limit");
  EXPECT_TRUE(c->pending);
  EXPECT_EQ(c->items_held, held);
  EXPECT_EQ(w.revision(), revision);
}

// Two separate editors start with the same arguments, and each connector exports into a folder of
// its own. The lists are compared key by key, so the ids in the keys must follow from the document
// and cannot be drawn afresh on each side.
TEST_F(ImaraFixture, TwoEditorsHoldingOneNewDocumentNameItsLayersAlike) {
  Window a("{}", 7), b("{}", 7);
  auto ca = a.connect(root / "a");
  auto cb = b.connect(root / "b");
  auto ia = ca->items();
  auto ib = cb->items();
  ASSERT_TRUE(ia && ib);
  std::vector<std::string> ka, kb;
  for (const auto& [k, v] : *ia) ka.push_back(k);
  for (const auto& [k, v] : *ib) kb.push_back(k);
  EXPECT_EQ(ka, kb);
  EXPECT_EQ(ia->size(), 11u);  // the document, five layers, five tiles
}

// Objects whose packed form is exactly `packed` bytes: incompressible, so
// the frame is the bytes and a fixed overhead.
std::string packing_to(size_t packed, uint64_t seed) {
  // A first guess, corrected by how far the frame missed the target. If the frame adds 12 bytes, a
  // target of 100,000 is tried with 99,984 raw bytes, which pack to 99,996, and then with 99,988,
  // which hit it. A frame that is too long lowers n in the same way. The target must be at least
  // 16.
  size_t n = packed - 16;
  for (;;) {
    std::string raw = bytes_of(n, seed);
    const size_t got = zstd_pack(raw).size();
    if (got == packed) return raw;
    n = n + packed - got;
  }
}

TEST_F(ImaraFixture, ObjectsTheEditorLacksGoInBatchesOfAtMost614400PackedBytes) {
  Window w;
  auto c = w.connect(media, env());
  auto items = c->items();
  ASSERT_TRUE(items);
  const std::string background = key_named(*items, "Background");

  // Three objects of 400,000, 300,000 and 100,000 packed bytes in hash order.
  std::vector<std::string> objects;
  // Batches are filled in hash order, so the three sizes must sort this way for the expected split
  // to hold. Three hashes can fall into six orders, so a handful of tries is usual. The step of 3
  // keeps one try from reusing a seed of another.
  for (uint64_t seed = 10;; seed += 3) {
    objects = {packing_to(400'000, seed), packing_to(300'000, seed + 1), packing_to(100'000, seed + 2)};
    auto by_hash = objects;
    std::sort(by_hash.begin(), by_hash.end(),
              [](const auto& x, const auto& y) { return hash_hex(hash_bytes(x)) < hash_hex(hash_bytes(y)); });
    if (by_hash == objects) break;
  }
  // The index gives the first coordinate and the caller the second, so a second call with another
  // row adds tiles and does not replace those of the first. A failed ASSERT in here leaves only
  // the lambda.
  auto put = [&](const std::vector<std::string>& raws, int row) {
    for (size_t i = 0; i < raws.size(); ++i) {
      write_raw(media, raws[i]);
      const Item t = tile("retouch", raws[i]);
      ASSERT_TRUE(c->apply(background + "@/content/raster@" + std::to_string(i) + "_" + std::to_string(row), &t));
    }
  };
  // The stage requests and the objects each carried.
  auto staged_batches = [&] {
    std::vector<std::vector<std::string>> batches;
    for (const Json& r : w.requests()) {
      const Json* objs = json_pointer(r, "/params/objects");
      // A stage request without objects moved no bytes and is passed over, so the list holds just
      // the batches that carried something.
      if (r.get("command")->as_string() != "holvan.stage" || !objs) continue;
      batches.emplace_back();
      for (const auto& [h, b] : objs->as_object()) batches.back().push_back(h);
    }
    return batches;
  };
  put(objects, 10);
  w.clear_log();
  ASSERT_TRUE(imara_import(*c));
  // 400,000 + 300,000 is 700,000, over 614,400, so the second object opens a new batch and the
  // third joins it for 400,000. The third would also have fitted beside the first, 500,000
  // together, but a closed batch is not reopened.
  const std::vector<std::vector<std::string>> two = {
      {hash_hex(hash_bytes(objects[0]))}, {hash_hex(hash_bytes(objects[1])), hash_hex(hash_bytes(objects[2]))}};
  EXPECT_EQ(staged_batches(), two);
  // The packed sizes summed, 400,000 + 300,000 + 100,000; what Base64 adds on the wire is not
  // counted.
  EXPECT_EQ(c->bytes_sent, 800'000u);

  // 614,400 packed bytes fit one batch; what the editor holds is not sent again.
  std::vector<std::string> exact = {packing_to(314'400, 90), packing_to(300'000, 91)};
  put(exact, 11);
  w.clear_log();
  ASSERT_TRUE(imara_import(*c));
  auto one = staged_batches();
  // 314,400 + 300,000 is 614,400 to the byte, so a batch may reach the limit and only one more
  // byte would split it.
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].size(), 2u);
  // A running total over both imports: three objects from the first and two from this one.
  EXPECT_EQ(c->objects_sent, 5u);
}

TEST_F(ImaraFixture, AStaleImportIsRevisionChangedAndAnyOtherRefusalIsNot) {
  Window w;
  auto c = w.connect(media, env());
  auto items = c->items();
  ASSERT_TRUE(items);
  const std::string title = key_named(*items, "Title");
  Item edited = items->at(title);
  edited.state["visible"] = Json(false);

  // An empty faults field picks the user's edit in place of a fault. The stale cases leave text
  // empty because their message contains the revision, which is known only inside the loop.
  struct Case {
    std::string name;
    std::string faults;  // or the user's edit between stage and import
    bool stale;
    std::string text;  // the message, or the cause's text after the context
  } cases[] = {
      {"stale", R"({"stale_imports":1})", true, ""},
      {"the user edits meanwhile", "", true, ""},
      {"another refusal", R"({"refuse":{"holvan.import":"the disk is full"}})", false,
       "Imara command holvan.import: Imara could not run engine.execute: the disk is full"},
  };
  for (const auto& k : cases) {
    if (k.faults.empty())
      w.ask(R"({"op":"user_edit_between_stage_and_import"})");
    else
      w.faults(k.faults);
    ASSERT_TRUE(c->apply(title, &edited)) << k.name;
    // Read after apply, which exports first when nothing is loaded. This is the revision the
    // import builds on, and the one the editor names when it refuses.
    const uint64_t revision = c->revision;
    auto imported = imara_import(*c);
    ASSERT_FALSE(imported) << k.name;
    EXPECT_EQ(imported.error().is(ErrorKind::revision_changed), k.stale) << k.name;
    if (k.stale) {
      // A stale refusal is one flat error with the whole text in its message. Another refusal
      // keeps a general message on top and the editor's cause beneath it, which is why the branch
      // below compares joined() as well.
      EXPECT_EQ(imported.error().chain().size(), 1u) << k.name;
      EXPECT_EQ(imported.error().message(),
                "Imara refused the update: Imara command holvan.import: Imara could not run engine.execute: "
                "document changed since revision " +
                    std::to_string(revision))
          << k.name;
    } else {
      EXPECT_EQ(imported.error().message(), "Imara refused the update") << k.name;
      EXPECT_EQ(imported.error().joined(), "Imara refused the update: " + k.text) << k.name;
    }
    EXPECT_TRUE(c->pending && c->loaded) << "a failed import keeps the copy: " << k.name;
    // As the binding does after a failed call: give up the staged copy.
    c->pending = c->loaded = false;
    // Faults live in the editor, which serves all the rounds; a refusal left over would decide the
    // next case.
    w.ask(R"({"op":"clear_faults"})");
  }
}

TEST_F(ImaraFixture, WhatTheEditorDoesWrongComesBackWithItsTextAndKind) {
  struct Case {
    std::string name;
    std::string faults;
    std::string joined;  // empty: the export succeeds
    // True where no answer came and the channel itself failed. A reply that says no, even a
    // malformed one, is not an io error.
    bool io;
  } cases[] = {
      {"closes after reading", R"({"close_after":0})", "Imara command holvan.export: Imara stopped answering", true},
      {"crashes mid-call", R"({"exit_after":0})", "Imara command holvan.export: Imara stopped answering", true},
      {"hangs", R"({"hang_after":0})", "Imara command holvan.export: Imara did not answer engine.execute within 0.3 s",
       true},
      {"too slow", R"({"slow_ms":3000})",
       "Imara command holvan.export: Imara did not answer engine.execute within 0.3 s", true},
      {"refuses", R"({"refuse":{"holvan.export":"busy"}})",
       "Imara command holvan.export: Imara could not run engine.execute: busy", false},
      {"ok as a text", R"({"malformed":"ok_text"})", "Imara command holvan.export: Imara could not run engine.execute: ?",
       false},
      {"error as an object", R"({"malformed":"error_object"})",
       "Imara command holvan.export: Imara could not run engine.execute: ?", false},
      {"decoys and noise first", R"({"malformed":["wrong_id","float_id","earlier_id","not_json"]})", "", false},
  };
  for (const auto& k : cases) {
    // A new editor for each case, as one that has closed, crashed or hung cannot serve the next.
    Window w;
    ImaraChannelEnv channel;
    // The expected texts name this value as 0.3 s, so the two change together. The slow answer at
    // 3,000 ms must stay well above it, or that case would succeed.
    channel.read.timeout = std::chrono::milliseconds(300);
    auto c = w.connect(root / k.name, env(), channel);
    ASSERT_TRUE(c) << k.name;
    // Set after connecting, so that the export is the request that meets the fault and not the
    // handshake.
    w.faults(k.faults);
    auto exported = imara_export(*c);
    if (k.joined.empty()) {
      EXPECT_TRUE(exported) << k.name << ": " << exported.error().long_form();
      // A reply with a wrong id or without JSON has to be skipped. Had one been taken as the
      // answer, the real reply would be left unread and later calls would receive the reply before
      // their own.
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(imara_export(*c)) << k.name << ": the channel stays in step";
      continue;
    }
    ASSERT_FALSE(exported) << k.name;
    EXPECT_EQ(exported.error().joined(), k.joined) << k.name;
    EXPECT_EQ(exported.error().is(ErrorKind::io), k.io) << k.name;
    // Leaves the destructor nothing to push over a channel that may no longer answer.
    c->pending = c->loaded = false;
  }
}

TEST_F(ImaraFixture, ConnectingFailsWithTheTokenRefusedOrNobodyListening) {
  Window w(R"({"refuse_token":true})");
  auto refused = imara_connect(w.control_port, w.token, media);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Imara refused the control token");
  // The token is trimmed before the search, since one with a line end still attached would not be
  // found in a message that showed it without.
  EXPECT_EQ(refused.error().joined().find(trim_space(w.token)), std::string::npos) << "the token is never shown";

  const uint16_t port = w.control_port;
  // The wait matters: until the process has ended, its port may still accept the next connection.
  w.child.kill_and_wait();
  auto nobody = imara_connect(port, "t", media);
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().message(), "Norvale Imara is not listening on control port " + std::to_string(port));
  EXPECT_GE(nobody.error().chain().size(), 2u) << "the system's error beneath";
}

TEST_F(ImaraFixture, AnExportRetriesAnObjectTheEditorHasNotWrittenYet) {
  // The first export and twelve retries make thirteen tries. Retries 1 to 3 follow at once; from
  // the fourth the pause is 40 ms times the retry's number. Five misses thus pause 160 and 200,
  // and thirteen misses pause nine times, up to 480, and then fail.
  struct Case {
    uint64_t missing_times;
    bool exports;
    std::vector<uint64_t> pauses;
  } cases[] = {
      {2, true, {}},
      {5, true, {160, 200}},
      {13, false, {160, 200, 240, 280, 320, 360, 400, 440, 480}},
  };
  for (const auto& k : cases) {
    Window w;
    // Both vectors belong to the fixture and would otherwise still hold what the previous round
    // recorded.
    logged.clear();
    slept_ms.clear();
    auto c = w.connect(root / ("m" + std::to_string(k.missing_times)), env());
    w.faults(R"({"missing_times":)" + std::to_string(k.missing_times) + "}");
    auto exported = imara_export(*c);
    EXPECT_EQ(bool(exported), k.exports) << k.missing_times;
    // Thirteen misses still log twelve lines, because the last try fails for good and announces no
    // further export.
    const size_t retries = std::min<uint64_t>(k.missing_times, 12);
    ASSERT_EQ(logged.size(), retries) << k.missing_times;
    for (size_t i = 0; i < retries; ++i)
      EXPECT_EQ(logged[i], "[imara] Imara has no object its export named (try " + std::to_string(i + 1) +
                               "); exporting again");
    EXPECT_EQ(slept_ms, k.pauses) << k.missing_times;
    if (!exported) {
      EXPECT_TRUE(exported.error().joined().find("Imara has no object \"") != std::string::npos)
          << exported.error().joined();
      EXPECT_FALSE(c->loaded) << "a failed export leaves the copy as it was";
    }
  }

  // Bytes that do not match their hash are no reason to ask again.
  Window w(R"({"bad_object":1})");
  logged.clear();
  auto c = w.connect(root / "bad", env());
  auto exported = imara_export(*c);
  ASSERT_FALSE(exported);
  EXPECT_TRUE(exported.error().message().starts_with("Imara sent object "));
  EXPECT_TRUE(exported.error().message().ends_with(" whose bytes do not match its hash"));
  EXPECT_TRUE(logged.empty());
}

TEST_F(ImaraFixture, ApplyChangesOnlyTheCopyAndOnlyWhatItMay) {
  Window w;
  auto c = w.connect(media, env());
  // Not loaded: apply exports first.
  const std::string pixels = bytes_of(16384, 2);
  write_raw(media, pixels);
  Item t = tile("retouch", pixels);
  ASSERT_TRUE(c->apply("doc@@0_0", &t));
  EXPECT_TRUE(c->loaded);
  EXPECT_TRUE(c->pending);
  // Cleared so that pending shows the effect of one case at a time. The snapshot below includes
  // the tile just applied.
  c->pending = false;
  const ItemMap held = c->items_held;
  const std::string paint = key_named(held, "Paint");
  const Item& layer = held.at(paint);

  // The kind has the tile prefix but no lane behind it, so the prefix alone does not make a kind
  // the connector's own.
  Item not_owned = layer;
  not_owned.kind = "imara.tile.";
  // The first asset's file is on disk and the second's is not, so apply has to look at the whole
  // list and not stop at the first.
  Item second_missing = layer;
  second_missing.assets = {AssetRef{t.assets[0].hash, 16384, "blob"}, AssetRef{std::string(64, 'e'), 1, "blob"}};
  // Only the size differs while state and hash stay the same, and that still has to count as a
  // change.
  Item resized = held.at(paint + "@/content/raster@2_3");
  resized.assets[0].size += 1;
  // pending is what the flag must be after the call. Applying an item as it is held, or removing a
  // key that is absent, succeeds and leaves it false, so a call without effect does not lead to an
  // import.
  struct Case {
    std::string name;
    std::string key;
    const Item* item;
    std::string error;
    bool pending;
  } cases[] = {
      {"a kind not owned", paint, &not_owned, "the Imara connector does not own kind imara.tile.", false},
      {"a second asset not here", paint, &second_missing,
       "media " + std::string(64, 'e') + " for " + paint + " is not here yet; fetch it before applying", false},
      {"the item as held", paint, &layer, "", false},
      {"an absent key removed", "layer/none", nullptr, "", false},
      {"one asset's size changed", paint + "@/content/raster@2_3", &resized, "", true},
      {"a held key removed", paint + "@/content/raster@-1_0", nullptr, "", true},
  };
  for (const auto& k : cases) {
    c->pending = false;
    // Undoes what a successful case did, such as removing a tile, before the next one runs.
    c->items_held = held;
    auto applied = c->apply(k.key, k.item);
    if (!k.error.empty()) {
      ASSERT_FALSE(applied) << k.name;
      EXPECT_EQ(applied.error().message(), k.error) << k.name;
      EXPECT_EQ(c->items_held, held) << k.name;
    } else {
      EXPECT_TRUE(applied) << k.name;
    }
    EXPECT_EQ(c->pending, k.pending) << k.name;
  }
  c->pending = false;

  // A failed export fails apply and stores nothing.
  c->loaded = false;
  w.faults(R"({"refuse":{"holvan.export":"busy"}})");
  auto refused = c->apply("doc@@0_0", &t);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().joined(), "Imara command holvan.export: Imara could not run engine.execute: busy");
  EXPECT_FALSE(c->pending);
}

TEST_F(ImaraFixture, AnImportStopsAtAnObjectThatIsNotHereOrDamaged) {
  Window w;
  auto c = w.connect(media, env());
  ASSERT_TRUE(c->items());
  const std::string background = key_named(c->items_held, "Background");
  // Compressible, so each keeps a packed copy.
  const std::string good(70'000, 'g'), lost(70'000, 'l');
  write_raw(media, good);
  write_raw(media, lost);
  const Item a = tile("retouch", good), b = tile("retouch", lost);
  ASSERT_TRUE(c->apply(background + "@/content/raster@5_5", &a));
  ASSERT_TRUE(c->apply(background + "@/content/raster@6_6", &b));
  fs::remove(media / b.assets[0].hash);
  w.clear_log();
  auto imported = imara_import(*c);
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error().message(),
            "media " + b.assets[0].hash + " is not here yet; fetch it before applying");
  // The missing file is found before the import command goes out, so the editor's document does
  // not change.
  for (const Json& r : w.requests()) EXPECT_NE(r.get("command")->as_string(), "holvan.import");

  // A file that no longer matches its name goes, so the next fetch brings it again.
  std::ofstream(media / b.assets[0].hash, std::ios::binary) << good;
  // Both texts are 70,000 bytes long, so the length still fits and it takes hashing the content to
  // find the damage.
  imported = imara_import(*c);
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error().message(), "media file " + b.assets[0].hash + " is damaged");
  EXPECT_FALSE(fs::exists(media / b.assets[0].hash));

  // A damaged packed copy is packed again; the import then goes through.
  write_raw(media, lost);
  // The packed copy can be made again from the raw file, so a bad one is replaced without an
  // error. The raw file has no such source here, which is why a damaged one fails the import and
  // is removed.
  const fs::path copy = packed_object_path(media, a.assets[0].hash);
  ASSERT_TRUE(fs::exists(copy)) << "a compressible object keeps a packed copy";
  std::ofstream(copy, std::ios::binary) << "not a frame";
  ASSERT_TRUE(imara_import(*c));
  auto reread = read_file(copy);
  ASSERT_TRUE(reread);
  // Unpacking against the hash shows that the copy was rewritten as a good frame and not merely
  // passed over.
  EXPECT_TRUE(unpack_object(*reread, a.assets[0].hash, good.size()));
}

TEST_F(ImaraFixture, DroppingAConnectorPushesWhatIsPendingUnlessTheFlagsWereCleared) {
  struct Case {
    std::string name;
    bool clear_flags;
    bool editor_gone;
    bool imported;
  } cases[] = {
      {"pending", false, false, true},
      {"flags cleared", true, false, false},
      {"the editor gone", false, true, false},
  };
  for (const auto& k : cases) {
    Window w;
    auto c = w.connect(root / k.name, env());
    ASSERT_TRUE(c->items());
    const std::string title = key_named(c->items_held, "Title");
    Item edited = c->items_held.at(title);
    edited.state["name"] = Json("Renamed");
    ASSERT_TRUE(c->apply(title, &edited));
    // The destructor goes by these flags, so clearing them is how a caller gives up an edit
    // already applied to the copy.
    if (k.clear_flags) c->pending = c->loaded = false;
    if (k.editor_gone) w.child.kill_and_wait();
    // An editor that is gone cannot be asked for its revision; the 0 is not used later in that
    // case.
    const uint64_t before = k.editor_gone ? 0 : w.revision();
    // The destructor does the push itself. It must be finished when reset returns, as the revision
    // is read straight after.
    c.reset();  // completes whatever the editor does
    if (k.editor_gone) continue;
    EXPECT_EQ(w.revision(), before + (k.imported ? 1 : 0)) << k.name;
    EXPECT_EQ(layer_named(*w.document().get("layers"), "Renamed") != nullptr, k.imported) << k.name;
  }
}

// The tool takes its settings from the environment, as the daemon passes it only "serve".
struct ToolEnvironment {
  // Changes the environment of the whole test process, which a launched tool inherits, so it has
  // to be built before the launch. The names are kept so that the destructor can unset them and
  // later launches do not see them.
  explicit ToolEnvironment(std::vector<std::pair<std::string, std::string>> vars) : vars_(std::move(vars)) {
    for (const auto& [name, value] : vars_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ToolEnvironment() {
    for (const auto& [name, value] : vars_) ::unsetenv(name.c_str());
  }
  std::vector<std::pair<std::string, std::string>> vars_;
};

TEST_F(ImaraFixture, TheToolGetsTheDemoDocumentWithItsAdjustmentLayer) {
  const fs::path log = root / "tool.log";
  {
    // At the end of this block the connector goes first and the variables after it, both before
    // the log is read.
    ToolEnvironment vars({{std::string("FAKE_IMARA_LOG"), log.string()}});
    auto c = imara_launch(FAKE_IMARA_PATH, media, env());
    ASSERT_TRUE(c) << c.error().long_form();
    EXPECT_EQ((*c)->demo_adjustment, imara_first_adjustment_key(**c));
    EXPECT_EQ((*c)->items_held.at((*c)->demo_adjustment).kind, "imara.adjustment");
    const std::string retouch = key_named((*c)->items_held, "Retouch");
    EXPECT_FALSE(tiles_of((*c)->items_held, retouch).empty()) << "the stroke painted tiles";
    EXPECT_GT((*c)->channel.tool_pid(), 0);
  }
  auto lines = read_file(log);
  ASSERT_TRUE(lines);
  // The log is searched as plain text, so a command must match byte for byte, with its keys in
  // alphabetical order and 0.0 written with its fraction.
  for (std::string_view params :
       {R"({"command":"file.new","params":{"background":"white","height":400,"name":"Holvan demo","width":640}})",
        R"({"command":"layer.new.layer","params":{"name":"Retouch"}})",
        R"({"command":"paint.stroke","params":{"color":"#c03020","points":[[40,40,1],[300,120,1],[600,360,1]],"size":24}})",
        R"({"command":"layer.newAdjustmentLayer.exposure","params":{"exposure":0.0,"gamma":1.0,"offset":0.0}})"})
    EXPECT_NE(lines->find(params), std::string::npos) << params;

  // The demo's commands run during the launch, so a refused stroke fails the launch itself, and
  // the editor's own text comes back with it.
  ToolEnvironment refusing({{std::string("FAKE_IMARA_FAULTS"), std::string(R"({"refuse":{"paint.stroke":"no brush"}})")}});
  auto refused = imara_launch(FAKE_IMARA_PATH, root / "other", env());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().joined(), "Imara command paint.stroke: Imara could not run engine.execute: no brush");

  // The fault variable is still set, but a program that cannot be started does not get to read it.
  auto missing = imara_launch((root / "no-such-tool").string(), root / "third", env());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "cannot start " + (root / "no-such-tool").string() + " serve");
}

}  // namespace
