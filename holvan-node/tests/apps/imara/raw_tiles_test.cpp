// The raw-tile tables of an Imara project: the "tiles-packed" answer, the
// reading of one, and whether a blob belongs to the project's history.
#include <gtest/gtest.h>

#include <cstdlib>

#include "apps/create_project.hpp"
#include "apps/imara/raw_tiles.hpp"
#include "node/project_folder.hpp"
#include "node_fixture.hpp"

using namespace holvan;
using namespace holvan::nodetest;

namespace {

// Sixty-four copies of one character have the shape of a hash when the character is a lowercase
// hex digit, so the tests get readable names without hashing any content.
std::string name_of(char c) { return std::string(64, c); }

// The hash stands both in the item's JSON and in its asset reference, so the item names the same
// tile whichever of the two is read.
Item tile_item(const std::string& hash) {
  return Item{"imara.tile.retouch", "retouch", 1, Json(JsonObject{{"hash", Json(hash)}}), {AssetRef{hash, 16, "tile"}}};
}

struct RawTiles : ::testing::Test {
  NodeHome home;
  std::shared_ptr<Hub> hub = home.load();
  // A lambda that returns a value cannot use ASSERT, so a failed creation is reported by EXPECT
  // before the result is dereferenced.
  std::shared_ptr<Project> project = [&] {
    auto made = create_project_folder(hub, "P", Binding{}, {}, "live");
    EXPECT_TRUE(made) << made.error().long_form();
    return *made;
  }();
  // Replaces the whole binding. Until this runs the project has the empty Binding it was created
  // with, under which no tile counts as its own.
  void bind_imara() {
    project->binding.with([](Binding& b) { b = Binding{Binding::ImaraControl{47000, "token", {}}}; });
  }
  // Fills both directions, tile to copy and copy to tile. The two tables must stay each other's
  // inverse, because a copy is looked up by its own hash as well as by its tile's.
  void hold_packed(const std::string& tile, const std::string& copy, uint64_t size) {
    tile_tables_of(*project).packed_tiles.with([&](auto& m) { m[tile] = PackedTile{copy, size}; });
    tile_tables_of(*project).packed_tile_names.with([&](auto& m) { m[copy] = tile; });
  }
  // The environment belongs to the process, so a value left set here would switch the mode for the
  // tests that run later.
  ~RawTiles() override { ::unsetenv("HOLVAN_IMARA_RAW_TILES"); }
};

TEST_F(RawTiles, APackedTileIsOfferedOnlyWhenTheProjectsHistoryNamesIt) {
  bind_imara();
  const std::string a = name_of('a'), b = name_of('b'), stranger = name_of('c');
  record_version(*project, *hub, {{"layer/u@/p@0_0", tile_item(a)}}, "one");
  record_version(*project, *hub, {{"layer/u@/p@0_0", tile_item(b)}}, "two");  // a stays in the history
  hold_packed(a, name_of('1'), 10);
  hold_packed(b, name_of('2'), 20);
  hold_packed(stranger, name_of('3'), 30);

  // The first case asks for b, 7, a, b and c. The number is skipped, the second b adds nothing, c
  // is held but named by no version, and the answer lists a before b. The cases without "op" show
  // that the function does not depend on it.
  struct Case {
    std::string name;
    Json request;
    std::string answer;
  } cases[] = {
      {"tiles of the history, asked twice, among other values",
       Json(JsonObject{{"op", "tiles-packed"},
                       {"hashes", Json(Json::Array{Json(b), Json(7), Json(a), Json(b), Json(stranger)})}}),
       R"({"packed":{")" + a + R"(":{"hash":")" + name_of('1') + R"(","size":10},")" + b + R"(":{"hash":")" +
           name_of('2') + R"(","size":20}}})"},
      {"no hashes", Json(JsonObject{{"op", "tiles-packed"}}), R"({"packed":{}})"},
      {"only numbers", Json(JsonObject{{"hashes", Json(Json::Array{Json(1), Json(2)})}}), R"({"packed":{}})"},
      {"hashes not a list", Json(JsonObject{{"hashes", Json(a)}}), R"({"packed":{}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_json(serve_tiles_request(*project, c.request)), c.answer) << c.name;

  // Only the first 65,536 elements are looked at.
  Json::Array many(kTilesAskedAtMost, Json(7));
  // This puts a tile that would be offered just past the limit, at index 65,536, so an empty
  // answer shows that the reading stopped before it.
  many.push_back(Json(a));
  EXPECT_EQ(write_json(serve_tiles_request(*project, Json(JsonObject{{"hashes", Json(many)}}))), R"({"packed":{}})");

  // Raw-tiles mode is exactly "1".
  const Json ask(JsonObject{{"hashes", Json(Json::Array{Json(a)})}});
  for (const auto& [value, raw] : {std::pair{"1", true}, {"true", false}, {"01", false}, {"0", false}, {"", false}}) {
    ::setenv("HOLVAN_IMARA_RAW_TILES", value, 1);
    // An empty answer must coincide with raw mode. For the other values, the empty string among
    // them, the packed copy of a is still offered.
    EXPECT_EQ(write_json(serve_tiles_request(*project, ask)) == R"({"packed":{}})", raw) << "\"" << value << "\"";
  }
}

TEST_F(RawTiles, ABlobIsTheProjectsWhenAVersionOfItsHistoryNamesIt) {
  const std::string a = name_of('a'), copy = name_of('1');
  bind_imara();
  EXPECT_FALSE(tile_in_project(*project, a)) << "no head yet";
  record_version(*project, *hub, {{"layer/u@/p@0_0", tile_item(a)}}, "one");
  EXPECT_TRUE(tile_in_project(*project, a));
  EXPECT_FALSE(tile_in_project(*project, name_of('b')));
  // A later head reads only the versions not read yet, and still knows the older ones.
  record_version(*project, *hub, {{"layer/u@/p@0_0", tile_item(name_of('b'))}}, "two");
  EXPECT_TRUE(tile_in_project(*project, name_of('b')));
  EXPECT_TRUE(tile_in_project(*project, a));
  // Several lookups ran against the two versions, yet each version is recorded once.
  EXPECT_EQ(tile_tables_of(*project).project_tiles.get().scanned_versions.size(), 2u);

  // A packed copy stands for the tile it packs.
  EXPECT_FALSE(project_has_tile(*project, copy));
  // No version names the copy itself, so it becomes the project's only through the table entry
  // that leads back to tile a.
  hold_packed(a, copy, 5);
  EXPECT_TRUE(project_has_tile(*project, copy));
  EXPECT_TRUE(project_has_tile(*project, a));

  // Another binding: nothing is the project's.
  project->binding.with([](Binding& b) { b = Binding{}; });
  // The versions that name the tile are still in the history; the change of binding alone turns
  // both answers to false.
  EXPECT_FALSE(tile_in_project(*project, a));
  EXPECT_FALSE(project_has_tile(*project, copy));
}

TEST_F(RawTiles, AVersionWhoseTreeDidNotReadIsReadAgain) {
  bind_imara();
  record_version_with_missing_tree(*project, *hub);
  EXPECT_FALSE(tile_in_project(*project, name_of('a')));
  // A version goes into the scanned set only once its tree has been read. Were it recorded here, a
  // tree that arrives later would never be looked at.
  EXPECT_TRUE(tile_tables_of(*project).project_tiles.get().scanned_versions.empty());
}

TEST(ReadPackedTiles, OnlyEntriesOfTwoHashesAreTaken) {
  const std::string a = name_of('a'), b = name_of('b'), copy = name_of('1');
  auto id = [](const std::string& h) { return *parse_object_id(h); };
  // Only the entry for a is whole, and its odd size does not matter. The others fail one by one: a
  // key of 63 characters, a key with an uppercase D, no hash at all, a number as hash, and a
  // copy's hash in uppercase.
  const Json answer = *parse_json(R"({"packed":{")" + a + R"(":{"hash":")" + copy + R"(","size":"any"},")" +
                                  std::string(63, 'c') + R"(":{"hash":")" + copy + R"("},")" + std::string(63, 'd') +
                                  "D" + R"(":{"hash":")" + copy + R"("},")" + b + R"(":{"size":3},")" + name_of('e') +
                                  R"(":{"hash":5},")" + name_of('f') + R"(":{"hash":")" + std::string(64, 'A') +
                                  R"("}}})");
  const auto got = read_packed_tiles(answer);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got.at(id(a)), id(copy));
  // A "packed" that is not an object, or none at all, gives an empty map and no error.
  EXPECT_TRUE(read_packed_tiles(*parse_json(R"({"packed":[]})")).empty());
  EXPECT_TRUE(read_packed_tiles(*parse_json(R"({"error":"refused"})")).empty());
}

}  // namespace
