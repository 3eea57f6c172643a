// The editor's document as items and back, without an editor: the naming of
// an exported manifest (keys, kinds, uids, tiles, the document's state) and
// the manifest an import would stage from the items.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "imara/imara.hpp"
#include "merge.hpp"
#include "temp_dir.hpp"

using namespace holvan;

namespace {

// Text that does not parse is recorded as a failure but does not stop the test: the caller goes on
// with a default Json and usually fails again at its own comparison.
Json json(std::string_view text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : Json();
}

// Both are 64 lower-case characters, the shape the blob scan picks out of a manifest; the same
// length in capitals is not picked, as the ManifestHashes test shows.
const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

// A connector whose editor has gone: nothing here may talk to it, and a
// flush at the drop fails at once.
struct Naming : ::testing::Test {
  // The directory and the clock must stay declared above the connector: its initialiser calls
  // make(), which reads dir and captures this, and members are built in declaration order.
  // Destruction runs in reverse, so the connector goes while both still exist.
  testkit::TempDir dir;
  uint64_t clock_ns = 1'000;
  std::unique_ptr<ImaraConnector> make() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ::close(sv[1]);
    const int reader = ::dup(sv[0]);
    ImaraConnectorEnv env;
    // Each reading moves the clock by one, so a uid expected with 1'000 also claims that nothing
    // read the clock earlier in that test. The clock belongs to the fixture, so two connectors
    // made in one test share it.
    env.now_ns = [this] { return clock_ns++; };
    env.pid = [] { return uint64_t(42); };
    env.random = [] { return uint64_t(7); };
    auto c = imara_new(imara_channel_over(false, sv[0], reader), "", dir / "media", env);
    EXPECT_TRUE(c) << c.error().long_form();
    return std::move(*c);
  }
  std::unique_ptr<ImaraConnector> c = make();

  // The walk rewrites the connector's layer_uids, so a second call in one test is not a fresh
  // start: it sees the ids that the first call left.
  ItemMap name(std::string_view manifest) {
    auto items = imara_name_items(*c, json(manifest));
    EXPECT_TRUE(items) << items.error().long_form();
    return items ? *items : ItemMap{};
  }
};

// Keys come in the map's iteration order, and callers compare whole lists, so an expected list
// must be written in that order and also proves that no further item exists.
std::vector<std::string> keys_of(const ItemMap& items) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : items) keys.push_back(k);
  return keys;
}

TEST_F(Naming, SiblingsOfOneNameAreNumberedAndTwoDaemonsDeriveTheSameUids) {
  const std::string manifest = R"({"document":{"id":9,"name":"D","layers":[
      {"id":1,"name":"A","content":{"kind":"raster"}},
      {"id":2,"name":"A","content":{"kind":"text"}},
      {"id":3,"name":"B","content":{"kind":"group","children":[{"id":4,"content":{"kind":"adjustment"}}]}}]}})";
  const ItemMap items = name(manifest);
  // A derived uid comes from the parent's uid, the layer's name and its number among siblings of
  // that name. The top level has an empty parent uid, B starts again at 1, and the unnamed child
  // counts under B's uid with an empty name.
  const std::string a1 = derived_layer_uid("", "A", 1), a2 = derived_layer_uid("", "A", 2),
                    b1 = derived_layer_uid("", "B", 1), child = derived_layer_uid(b1, "", 1);
  // The content's kind picks both item kind and lane. A group has no item kind of its own and
  // becomes a plain imara.layer.
  struct Row {
    std::string uid, kind, lane;
  } rows[] = {{a1, "imara.raster", "retouch"},
              {a2, "imara.text", "text"},
              {b1, "imara.layer", "layers"},
              {child, "imara.adjustment", "adjust"}};
  for (const auto& r : rows) {
    auto it = items.find("layer/" + r.uid);
    ASSERT_NE(it, items.end()) << r.kind;
    EXPECT_EQ(it->second.kind, r.kind);
    EXPECT_EQ(it->second.lane, r.lane);
    EXPECT_EQ(it->second.state.get("id"), nullptr) << "the editor's id is no part of the state";
  }
  EXPECT_EQ(c->layer_uids, (LayerUids{{1, a1}, {2, a2}, {3, b1}, {4, child}}));
  // The group's children live in the skeleton, not in its state.
  EXPECT_EQ(items.at("layer/" + b1).state, json(R"({"content":{"kind":"group"},"name":"B"})"));
  // The tree holds nothing but uids and nesting, and a layer without children gets no children
  // member. Object members are written in sorted order, hence children before uid.
  const Json tree = *items.at("doc").state.get("tree");
  EXPECT_EQ(write_json(tree), R"([{"uid":")" + a1 + R"("},{"uid":")" + a2 + R"("},{"children":[{"uid":")" + child +
                                  R"("}],"uid":")" + b1 + R"("}])");

  // The second connector has an empty uid map, so it takes the same first-walk path as the first
  // one did.
  auto other = make();
  auto again = imara_name_items(*other, json(manifest));
  ASSERT_TRUE(again);
  EXPECT_EQ(keys_of(*again), keys_of(items)) << "a second daemon derives the same uids";

  // Once a walk has completed, a new layer gets a fresh uid, not a derived one.
  const ItemMap later = name(R"({"document":{"layers":[{"id":1,"name":"A"},{"id":5,"name":"A"}]}})");
  EXPECT_TRUE(later.contains("layer/" + a1));
  EXPECT_FALSE(later.contains("layer/" + a2));
  EXPECT_EQ(c->layer_uids.size(), 2u) << "ids the editor no longer has are forgotten";
  // Layer 5 is the second A among its siblings, so deriving would have given it a2 again, the uid
  // of the layer that went. The clock still stands at 1'000, so neither the derived walks nor
  // making the second connector read it.
  EXPECT_EQ(c->layer_uids.at(5), fresh_layer_uid("A", 1'000, 42, 1, 7));
}

TEST_F(Naming, ALayerWithoutAWholeIdFailsTheExport) {
  // The id must be a non-negative whole number as written: 1.0 fails although its value is whole,
  // as do -1, a missing id and a string. Each fragment carries its own comma so that the empty one
  // still leaves valid JSON.
  for (std::string_view id : {R"("id":1.0,)", R"("id":-1,)", "", R"("id":"1",)"}) {
    auto items = imara_name_items(*c, json(R"({"document":{"layers":[{)" + std::string(id) + R"("name":"x"}]}})"));
    ASSERT_FALSE(items) << id;
    EXPECT_EQ(items.error().message(), "layer without id");
  }
}

TEST_F(Naming, TheEditorsUidMapSeedsTheWalkAndIsNotPartOfTheState) {
  // Filling the map by hand puts the connector in the state of one that already holds ids, with
  // two of them on the same uid.
  c->layer_uids = {{1, "0000000000000001"}, {2, "0000000000000001"}};
  const ItemMap items = name(R"({"document":{"layers":[{"id":1},{"id":2},{"id":3}],
      "metadata":{"text":[["holvan.layers","{\"3\":\"00000000000000cc\",\"1\":\"ffffffffffffffff\"}"]]}}})");
  // A held id keeps its uid; two ids on one uid: the second gets a fresh one.
  EXPECT_EQ(c->layer_uids.at(1), "0000000000000001");
  EXPECT_EQ(c->layer_uids.at(2), fresh_layer_uid("", 1'000, 42, 1, 7));
  // Layer 3 is not held, so its uid comes from the holvan.layers text entry. That entry also names
  // a uid for layer 1, but there the held one wins.
  EXPECT_EQ(c->layer_uids.at(3), "00000000000000cc");
  // The metadata object itself stays, though empty. This matters on the way back, because staging
  // adds the uid entry only to a document that has metadata.
  EXPECT_EQ(*items.at("doc").state.get("metadata"), Json::object()) << "a text list left empty goes";
}

TEST_F(Naming, TheDocumentItemKeepsWhatIsNeitherLayersNorTheEditorsOwn) {
  const ItemMap items = name(R"({"document":{"id":1,"name":"n","selection":{},"quick_mask":null,"width":64,
      "metadata":{"text":[["note","x"],["holvan.layers","{}"]],"author":"me"}}})");
  ASSERT_EQ(keys_of(items), std::vector<std::string>{"doc"});
  const Item& doc = items.at("doc");
  EXPECT_EQ(doc.kind, "imara.document");
  // The id, name, selection and quick mask are dropped, and only the holvan.layers entry leaves
  // the text list. The tree is written even with no layers, as an empty list.
  EXPECT_EQ(doc.state, json(R"({"metadata":{"author":"me","text":[["note","x"]]},"tree":[],"width":64})"));
  EXPECT_TRUE(doc.assets.empty());
}

TEST_F(Naming, TilesBecomeItemsUnderTheirPlanesPointer) {
  // Only the first and last entries can become items: the second has a fractional tx and the third
  // has no hash. Those two are not kept in the plane either, whose list ends up empty.
  const std::string plane = R"({"format":"rgba8","default":0,"tiles":[
      {"tx":-2,"ty":5,"hash":")" + kHashA + R"("},{"tx":1.5,"ty":0,"hash":"x"},{"tx":0,"ty":0},
      {"tx":3,"ty":4,"hash":")" + kHashB + R"("}]})";
  const ItemMap items = name(R"({"document":{"layers":[{"id":1,"content":{"kind":"raster","a/b~c":)" + plane +
                             R"(},"thumb":")" + kHashB + R"("}]}})");
  const std::string layer = "layer/" + c->layer_uids.at(1);
  // The member name a/b~c is escaped by the JSON Pointer rules, ~ as ~0 and / as ~1, so that its
  // slash is not read as another level.
  const std::string pointer = "/content/a~1b~0c";
  EXPECT_EQ(keys_of(items), (std::vector<std::string>{"doc", layer, layer + "@" + pointer + "@-2_5",
                                                       layer + "@" + pointer + "@3_4"}));
  const Item& tile = items.at(layer + "@" + pointer + "@-2_5");
  // A tile takes the lane of the layer that owns it, here retouch from a raster layer. Its state
  // is the hash alone, since the coordinates are already in the key.
  EXPECT_EQ(tile.kind, "imara.tile.retouch");
  EXPECT_EQ(tile.lane, "retouch");
  EXPECT_EQ(tile.state, Json(JsonObject{{"hash", Json(kHashA)}}));
  EXPECT_EQ(tile.assets, (std::vector<AssetRef>{{kHashA, 0, "tile"}}));
  // The plane keeps its other members and an empty list; the layer's own
  // blobs are its assets, the tiles' hashes are not.
  const Json* kept = json_pointer(items.at(layer).state, pointer);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(*kept, json(R"({"default":0,"format":"rgba8","tiles":[]})"));
  EXPECT_EQ(items.at(layer).assets, (std::vector<AssetRef>{{kHashB, 0, "blob"}}));
}

TEST_F(Naming, APlaneInAListIsNamedByItsPosition) {
  const ItemMap items = name(R"({"document":{"planes":[{"x":1},{"format":"f","default":0,"tiles":[
      {"tx":0,"ty":-1,"hash":")" + kHashA + R"("}]}]}})");
  // List positions count from zero and include entries that are no planes, so the plane after
  // {"x":1} is /planes/1. A tile owned by the document goes to the layers lane.
  EXPECT_TRUE(items.contains("doc@/planes/1@0_-1"));
  EXPECT_EQ(items.at("doc@/planes/1@0_-1").kind, "imara.tile.layers");
}

TEST(ImaraDescribe, NineKindsTilesWhole) {
  const ConnectorInfo info = imara_describe();
  EXPECT_EQ(info.name, "norvale.imara");
  std::vector<std::string> kinds;
  for (const OwnedKind& k : info.owns) {
    // Kind, lane and merge mode are folded into one string, so a single comparison checks them
    // together with the order of the list.
    kinds.push_back(k.kind + " " + k.lane + (k.merge_fields ? " fields" : " whole"));
    EXPECT_EQ(k.schema, 1u);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{
                       "imara.document layers fields", "imara.layer layers fields", "imara.raster retouch fields",
                       "imara.adjustment adjust fields", "imara.text text fields", "imara.tile.layers layers whole",
                       "imara.tile.retouch retouch whole", "imara.tile.adjust adjust whole",
                       "imara.tile.text text whole"}));
}

TEST(ImaraSummarize, TilesInOneLineLayersByTheirChanges) {
  const Item tile{"imara.tile.retouch", "retouch", 1, Json(JsonObject{{"hash", Json(kHashA)}}), {}};
  EXPECT_EQ(imara_summarize(nullptr, tile), std::vector<std::string>{"painted a new tile"});
  // The same tile is passed as before and after, yet it reads as repainted: the wording depends on
  // whether an earlier item exists, not on the hashes.
  EXPECT_EQ(imara_summarize(&tile, tile), std::vector<std::string>{"repainted one tile"});
  const Item before{"imara.layer", "layers", 1, json(R"({"opacity":1})"), {}};
  const Item after{"imara.layer", "layers", 1, json(R"({"opacity":0.5})"), {}};
  EXPECT_EQ(imara_summarize(&before, after), describe_changes(&before.state, after.state));
}

TEST(TileKeys, ReadBackOnlyWhatTheNamingWrites) {
  // An empty plane is valid and points at the owner's whole state. Numbers may carry one sign, so
  // +3 reads as 3 and -0 as 0, while +-1 and trailing characters are refused. 9223372036854775808
  // is one past the largest signed 64-bit value and is refused, not wrapped.
  struct Case {
    std::string key;
    std::optional<TileKey> want;
  } cases[] = {
      {"layer/u@/content/raster@-2_5", TileKey{"layer/u", "/content/raster", -2, 5}},
      {"doc@@+3_0", TileKey{"doc", "", 3, 0}},
      {"layer/u@/p@10_-0", TileKey{"layer/u", "/p", 10, 0}},
      {"layer/u@/p", std::nullopt},
      {"layer/u@/p@1_x", std::nullopt},
      {"layer/u@/p@1_2x", std::nullopt},
      {"layer/u@/p@1", std::nullopt},
      {"layer/u@/p@+-1_2", std::nullopt},
      {"layer/u@/p@9223372036854775808_0", std::nullopt},
      {"layer/u", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_tile_key(c.key);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.key;
    if (!got) continue;
    EXPECT_EQ(got->owner, c.want->owner) << c.key;
    EXPECT_EQ(got->plane, c.want->plane) << c.key;
    EXPECT_EQ(got->tx, c.want->tx) << c.key;
    EXPECT_EQ(got->ty, c.want->ty) << c.key;
  }
  EXPECT_EQ(tile_key("layer/u", "/content/raster", -2, 5), "layer/u@/content/raster@-2_5");
}

TEST(AttachTiles, OnlyAnObjectAtThePointerTakesItsGroup) {
  const std::vector<Json> tiles{Json(JsonObject{{"hash", Json()}, {"tx", 0}, {"ty", 0}})};
  // Groups are looked up by owner key and pointer. Only /plane on k finds an object, and its old
  // list [1] is replaced, not extended. The array, the string, the missing member, the pointer
  // without a slash and the other owner leave the state untouched.
  TileGroups groups{{{"k", "/plane"}, tiles}, {{"k", "/list"}, tiles}, {{"k", "/text"}, tiles},
                    {{"k", "/none"}, tiles},  {{"k", "plane"}, tiles}, {{"other", "/plane"}, tiles}};
  Json state = json(R"({"plane":{"tiles":[1]},"list":[],"text":"t"})");
  attach_tiles(state, "k", groups);
  EXPECT_EQ(write_json(state), R"({"list":[],"plane":{"tiles":[{"hash":null,"tx":0,"ty":0}]},"text":"t"})");
}

TEST(ManifestHashes, BlobsAnywhereAndTilesByTheirShape) {
  std::set<std::string> blobs, tiles;
  // An object with a hash and a tx counts as a tile, whatever its hash looks like. The one with
  // only a hash is no tile, so its value is found as an ordinary blob, just like the thumbnail
  // outside the document.
  const Json m = json(R"({"thumbnail":")" + kHashA + R"(","document":{"t":[{"hash":"anything","tx":1},
      {"hash":")" + kHashB + R"("}, ")" + std::string(64, 'A') + R"("]}})");
  ASSERT_TRUE(manifest_hashes(m, blobs, tiles));
  EXPECT_EQ(blobs, (std::set<std::string>{kHashA, kHashB}));
  EXPECT_EQ(tiles, (std::set<std::string>{"anything"}));
}

// --- Staging ------------------------------------------------------------------

Item layer_item(std::string_view state, std::string_view kind = "imara.layer") {
  return Item{std::string(kind), "layers", 1, json(state), {}};
}

struct Staging : Naming {
  // Puts the connector in the state of a waiting import: the editor's last manifest on one side,
  // the items to stage on the other. The thumbnail and composite are non-null so that a test can
  // see them being cleared.
  void hold(std::string_view editor_document, ItemMap items) {
    c->manifest = json(R"({"document":)" + std::string(editor_document) + R"(,"thumbnail":"t","composite":"c"})");
    c->items_held = std::move(items);
    c->pending = true;
  }
  Json staged() {
    auto m = imara_staged_manifest(*c);
    EXPECT_TRUE(m) << m.error().long_form();
    return m ? *m : Json();
  }
  // The reference points into the manifest passed in, so callers must keep that manifest in a
  // variable; a temporary would leave it dangling.
  static const Json& layers(const Json& manifest) { return *manifest.get("document")->get("layers"); }
  // TearDown runs before the fixture's members are destroyed, so the connector is no longer
  // pending when it is dropped.
  void TearDown() override { c->pending = false; }
};

TEST_F(Staging, TheTreeComesBackWithTilesAndIdsOldAndNew) {
  // Uid a keeps its id 3. The highest id in the editor's document is 7, on a nested layer, so new
  // ids start at 8: g gets 8, n gets 9 and loose gets 10.
  c->layer_uids = {{3, "a"}};
  hold(R"({"id":5,"name":"editor","layers":[{"id":2},{"id":1,"content":{"kind":"group","children":[{"id":7}]}}]})",
       {{"doc", layer_item(R"({"tree":[{"uid":"a"},{"uid":"g","children":[{"uid":"n"},{"uid":"gone"}]},{"uid":"a"}],
                                "metadata":{}})",
                           "imara.document")},
        {"layer/a", layer_item(R"({"name":"A","content":{"kind":"raster","raster":{"tiles":[]}}})")},
        {"layer/a@/content/raster@-2_5", Item{"imara.tile.layers", "layers", 1, json(R"({"hash":"h"})"), {}}},
        {"layer/a@/content/raster@10_0", Item{"imara.tile.layers", "layers", 1, json(R"({})"), {}}},
        {"layer/g", layer_item(R"({"content":{"kind":"group"}})")},
        {"layer/n", layer_item(R"({"content":{"kind":"text"}})")},
        {"layer/loose", layer_item(R"({})")}});
  const Json m = staged();
  // The uid gone has no item and is skipped, as is the second mention of a. The loose layer is in
  // no tree and is appended at the top level, so it is not lost. A tile item without a hash comes
  // back with a null one.
  EXPECT_EQ(write_json(layers(m)),
            R"([{"content":{"kind":"raster","raster":{"tiles":[{"hash":"h","tx":-2,"ty":5},)"
            R"({"hash":null,"tx":10,"ty":0}]}},"id":3,"name":"A"},)"
            R"({"content":{"children":[{"content":{"kind":"text"},"id":9}],"kind":"group"},"id":8},{"id":10}])");
  EXPECT_EQ(c->layer_uids, (LayerUids{{3, "a"}, {8, "g"}, {9, "n"}, {10, "loose"}}));
  const Json& doc = *m.get("document");
  EXPECT_EQ(doc.get("tree"), nullptr);
  // The document item carries neither id nor name, so both are taken from the editor's current
  // document.
  EXPECT_EQ(*doc.get("id"), Json(5));
  EXPECT_EQ(*doc.get("name"), Json("editor"));
  // The entry records the map after the new ids were given out, which lets a later walk find the
  // same uids. Its keys are strings, so 10 sorts before 3.
  EXPECT_EQ(write_json(*doc.get("metadata")),
            R"({"text":[["holvan.layers","{\"10\":\"loose\",\"3\":\"a\",\"8\":\"g\",\"9\":\"n\"}"]]})");
  EXPECT_TRUE(m.get("thumbnail")->is_null());
  EXPECT_TRUE(m.get("composite")->is_null());
}

TEST_F(Staging, TheDocumentsOwnFailuresAndBounds) {
  struct Case {
    std::string name;
    std::string editor_document;
    ItemMap items;
    std::string error;  // empty: stages
  } cases[] = {
      {"no document item", "{}", {{"layer/a", layer_item("{}")}}, "the project has no Imara document item"},
      {"document state not an object", "{}", {{"doc", layer_item("[1]", "imara.document")}},
       "document item is not an object"},
      {"a teammate's layer that is no object",
       "{}",
       {{"doc", layer_item(R"({"tree":[{"uid":"a"}]})", "imara.document")}, {"layer/a", layer_item("3")}},
       "the Imara layer item layer/a is not an object"},
      {"a layer that is null takes its id", "{}",
       {{"doc", layer_item(R"({"tree":[{"uid":"a"}]})", "imara.document")}, {"layer/a", layer_item("null")}}, ""},
  };
  // The cases share one connector and do not reset layer_uids, which is enough here because only
  // success or the error text is checked.
  for (auto& k : cases) {
    hold(k.editor_document, k.items);
    auto m = imara_staged_manifest(*c);
    if (k.error.empty()) {
      EXPECT_TRUE(m) << k.name;
      continue;
    }
    ASSERT_FALSE(m) << k.name;
    EXPECT_EQ(m.error().message(), k.error) << k.name;
  }
  // The items of the last case, which staged without error, are still held, so the missing
  // document is the only cause of this failure.
  c->manifest = json("{}");
  EXPECT_EQ(imara_staged_manifest(*c).error().message(), "no document loaded");
}

TEST_F(Staging, ALayerTreeIsRebuiltTo199LevelsAndNoDeeper) {
  for (const size_t levels : {size_t(200), size_t(201)}) {
    ItemMap items;
    Json tree = Json::array();
    // The pointer follows the innermost children list. Each step appends to that list and then
    // moves into the new element, so no list grows after a pointer into it was taken.
    Json* at = &tree;
    for (size_t i = 0; i < levels; ++i) {
      const std::string uid = "u" + std::to_string(i);
      items.emplace("layer/" + uid, layer_item(R"({"content":{"kind":"group"}})"));
      at->push_back(Json(JsonObject{{"uid", Json(uid)}, {"children", Json::array()}}));
      at = &at->as_array().back().as_object()["children"];
    }
    Json doc(JsonObject{{"tree", std::move(tree)}});
    items.emplace("doc", Item{"imara.document", "layers", 1, std::move(doc), {}});
    hold("{}", std::move(items));
    auto m = imara_staged_manifest(*c);
    // Top-level layers are at depth 0, so 200 levels end at depth 199 and pass, while 201 levels
    // put a layer at depth 200 and fail the whole staging.
    if (levels == 200) {
      EXPECT_TRUE(m) << "the deepest layer sits at depth 199";
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().message(), "layer tree is too deep");
    }
  }
}

TEST_F(Staging, MetadataTakesTheUidEntryOnlyWhereThereIsMetadata) {
  // The entry goes after existing text entries, a missing text list is created, and a text member
  // that is no list is replaced. Without metadata none is made up.
  struct Case {
    std::string doc_state;
    std::string metadata;  // as staged; empty: none
  } cases[] = {
      {R"({"metadata":{"text":[["note"]]}})", R"({"text":[["note"],["holvan.layers","{}"]]})"},
      {R"({"metadata":{"author":"me"}})", R"({"author":"me","text":[["holvan.layers","{}"]]})"},
      {R"({"metadata":{"text":"odd"}})", R"({"text":[["holvan.layers","{}"]]})"},
      {R"({})", ""},
  };
  for (const auto& k : cases) {
    // With no ids held and no layer items to number, the entry reads {} wherever it is written.
    c->layer_uids.clear();
    hold("{}", {{"doc", layer_item(k.doc_state, "imara.document")}});
    const Json m = staged();
    const Json* metadata = m.get("document")->get("metadata");
    if (k.metadata.empty()) {
      EXPECT_EQ(metadata, nullptr) << k.doc_state;
    } else {
      ASSERT_NE(metadata, nullptr) << k.doc_state;
      EXPECT_EQ(write_json(*metadata), k.metadata) << k.doc_state;
    }
  }
}

}  // namespace
