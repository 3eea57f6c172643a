/*
 * Pins down the edge behaviour of free functions that reshape connector data: error contexts, JSON
 * pointers, Windows paths, photo identities, layer ids, asset hashes and summary lines. Most tests
 * loop over a table and compare each result with a value written out by hand, so a changed rule
 * shows up as one named row. The inputs pass through json(), and photo_at() builds photos whose
 * own hash is easy to tell from an identity found through the preview index. The tests share no
 * mutable state, and the missing-media test builds its files in a temporary folder of its own.
 */
#include "connector_helpers/connector_helpers.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "object_id.hpp"
#include "temp_dir.hpp"

using namespace holvan;

namespace {

// The parse result is dereferenced unchecked, so the text must be well-formed JSON; a typo in a
// table row fails here and not as a comparison.
Json json(std::string_view text) { return *parse_json(text); }

// The fixed hash "own" marks the fallback: a case that expects "own" shows that the photo's own
// fields named it and the preview index did not. Members of `extra` are laid over the base and
// replace members of the same name.
Json photo_at(std::string_view path, std::string_view extra = "") {
  JsonObject p{{"source", JsonObject{{"path", path}}}, {"content_hash", "own"}};
  if (!extra.empty()) {
    // The parsed value gets a name so that it outlives the loop over its members.
    Json more = json(extra);
    for (const auto& [k, v] : more.as_object()) p.insert_or_assign(k, v);
  }
  return p;
}

AssetRef original(std::string_view h) { return AssetRef{std::string(h), 10, "original"}; }

}  // namespace

// Each wrapper must put exactly one new message in front of the system error and keep that error
// as the cause. The ports 5 and 65535 show that the number is printed plainly, whatever its
// length.
TEST(ContextTexts, WrapTheSystemErrorAndPassSuccessThrough) {
  Result<int> failed = std::unexpected(Error::from_errno(ECONNREFUSED));
  struct Case {
    Result<int> wrapped;
    std::string text;
  };
  for (auto& c : std::vector<Case>{
           {with_start_context(failed, "/opt/sorel"), "cannot start /opt/sorel"},
           {with_cadra_port_context(failed, 47011), "Norvale Cadra is not listening on control port 47011"},
           {with_sorel_port_context(failed, 5), "Norvale Sorel is not listening on control port 5"},
           {with_serve_start_context(failed, "/opt/imara/imara"), "cannot start /opt/imara/imara serve"},
           {with_imara_port_context(failed, 65535), "Norvale Imara is not listening on control port 65535"},
           {with_media_missing_context(failed, "ab12"), "media ab12 is not here"},
           {with_media_not_fetched_context(failed, "ab12"), "media ab12 is not here yet; fetch it before applying"},
       }) {
    ASSERT_FALSE(c.wrapped);
    // This stops the row before chain()[1] is read below, which needs two entries.
    ASSERT_EQ(c.wrapped.error().chain().size(), 2u);
    EXPECT_EQ(c.wrapped.error().message(), c.text);
    EXPECT_EQ(c.wrapped.error().chain()[1].message, failed.error().message());
    // The wrapped error still answers to the kind of its cause, so a caller can branch on the kind
    // after context was added.
    EXPECT_TRUE(c.wrapped.error().is(ErrorKind::io));
  }
  // A success comes through with its value, and the context text plays no part.
  EXPECT_EQ(*with_start_context(Result<int>(3), "x"), 3);
}

// A pointer that leads nowhere gives nullptr, whether it fails at an index, at a step into a text
// or for want of the leading slash.
TEST(JsonPointer, StepsThroughObjectsAndArrays) {
  // The member names "a/b" and "~" can be reached only through escapes: in "/a~1b/~0" the "~1"
  // stands for a slash and the "~0" for a tilde, which leads to 1. The member "0" of "obj" looks
  // like an index but is a name.
  Json v = json(R"({"content":[{"text":"a"}],"obj":{"0":{"text":"b"}},"a/b":{"~":1},"list":[1,2]})");
  struct Case {
    std::string pointer;
    std::optional<std::string> found;
  };
  // "$" is this table's own mark for the whole document. Array indexes are strict: "/list/1" finds
  // 2, while "01", "-1" and 2, one past the end of a two-element list, find nothing.
  for (const auto& c : std::vector<Case>{
           {"/content/0/text", R"("a")"},
           {"/obj/0/text", R"("b")"},  // digits name a member of an object
           {"/a~1b/~0", "1"},
           {"", "$"},
           {"/list/1", "2"},
           {"/list/01", std::nullopt},
           {"/list/2", std::nullopt},
           {"/list/-1", std::nullopt},
           {"/content/0/text/x", std::nullopt},
           {"content", std::nullopt},
       }) {
    SCOPED_TRACE(c.pointer);
    const Json* at = json_pointer(v, c.pointer);
    if (!c.found) {
      EXPECT_EQ(at, nullptr);
    } else if (*c.found == "$") {
      // The address is compared and not the value, because the empty pointer must give the
      // document itself and not a copy.
      EXPECT_EQ(at, &v);
    } else {
      ASSERT_NE(at, nullptr);
      EXPECT_EQ(*at, json(*c.found));
    }
  }
}

// Slashes are turned before the prefix is looked for. "//?///?/C:/A" first becomes the verbatim
// prefix twice over followed by "C:\A", then both prefixes go. With the steps swapped, a prefix
// written with forward slashes would stay.
TEST(WindowsPath, SlashesTurnAndTheVerbatimPrefixGoesAsOftenAsItRepeats) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"C:/a/b.jpg", "C:\\a\\b.jpg"},
      {"\\\\?\\C:/a", "C:\\a"},
      {"//?/C:/a", "C:\\a"},  // slashes turn first
      {"\\\\?\\\\\\?\\C:\\a", "C:\\a"},
      {"//?///?/C:/A", "C:\\A"},
      {"C:/a/\\\\?\\b", "C:\\a\\\\\\?\\b"},  // only at the start
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(to_windows_path(in), out) << in;
}

// A non-empty text in content_hash names the photo; otherwise it is file_name, a bar and captured,
// with a missing part left empty. A copy_of that is present and not null adds "#copy:" and the
// copy_name, so 0 and false also mark a copy. A copy_name that is no text counts as empty.
TEST(PhotoIdentity, OwnFields) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"content_hash":"h1","file_name":"a.raw","captured":"t"})", "h1"},
      {R"({"content_hash":"","file_name":"a.raw","captured":"2024"})", "a.raw|2024"},
      {R"({"content_hash":5,"file_name":"a.raw"})", "a.raw|"},
      {R"({})", "|"},
      {R"({"content_hash":"h1","copy_of":7,"copy_name":"B"})", "h1#copy:B"},
      {R"({"content_hash":"h1","copy_of":0})", "h1#copy:"},
      {R"({"content_hash":"h1","copy_of":false,"copy_name":3})", "h1#copy:"},
      {R"({"content_hash":"h1","copy_of":null,"copy_name":"B"})", "h1"},
  };
  for (const auto& [photo, name] : cases) EXPECT_EQ(sorel_photo_identity(json(photo)), name) << photo;
}

// There are three outcomes: a listed path takes the index's identity and entry, an unlisted path
// inside the previews folder gives an empty identity, and anything else falls back to the photo's
// own fields with no entry.
TEST(PhotoIdentity, ResolvedThroughThePreviewIndexAndThePreviewsFolder) {
  // Index keys are in Windows form, so a photo's path must be converted before the lookup or the
  // rows with forward slashes would miss.
  PreviewFiles index{
      {"C:\\Users\\a\\previews\\x.jpg", {"X", {original("hx")}}},
  };
  // Expected identities carry the address of the index's own entry, so the index must stay alive
  // and unchanged while the cases run.
  const PreviewFile* x = &*index.begin();
  const std::optional<std::string> folder = "C:/Users/a/previews";
  struct Case {
    std::string name;
    Json photo;
    std::optional<std::string> folder;
    PhotoIdentity expected;
  };
  // Being inside the folder is a plain text prefix: "C:/Users/a/previews2/y.jpg" begins with the
  // folder's text and so gets the empty identity, not "own". The copy suffix is added to the
  // index's identity in the same way as to an own one.
  std::vector<Case> cases{
      {"forward slashes", photo_at("C:/Users/a/previews/x.jpg"), folder, {"X", x}},
      {"verbatim prefix", photo_at("\\\\?\\C:\\Users\\a\\previews\\x.jpg"), folder, {"X", x}},
      {"doubled verbatim prefix", photo_at("//?///?/C:/Users/a/previews/x.jpg"), folder, {"X", x}},
      {"virtual copy", photo_at("C:/Users/a/previews/x.jpg", R"({"copy_of":1,"copy_name":"B"})"), folder,
       {"X#copy:B", x}},
      {"copy without a name", photo_at("C:/Users/a/previews/x.jpg", R"({"copy_of":1})"), folder, {"X#copy:", x}},
      {"copy_of null", photo_at("C:/Users/a/previews/x.jpg", R"({"copy_of":null,"copy_name":"B"})"), folder,
       {"X", x}},
      {"letter case counts", photo_at("c:/Users/a/previews/x.jpg"), std::nullopt, {"own", nullptr}},
      {"in the folder, not listed", photo_at("C:/Users/a/previews/y.jpg"), folder, {}},
      {"a sibling folder counts as inside", photo_at("C:/Users/a/previews2/y.jpg"), folder, {}},
      {"no folder given", photo_at("C:/Users/a/previews/y.jpg"), std::nullopt, {"own", nullptr}},
      {"outside the folder", photo_at("D:/raw/y.cr3"), folder, {"own", nullptr}},
      {"no source path", json(R"({"content_hash":"own"})"), folder, {"own", nullptr}},
      {"a path that is no text", json(R"({"content_hash":"own","source":{"path":1}})"), folder, {"own", nullptr}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_photo_identity(c.photo, index, c.folder), c.expected);
  }
}

TEST(PhotoIdentity, ListsKeepTheirOrderAndLength) {
  // This index and the photos below give one photo for each outcome, plus paths that differ in the
  // "prevex:/" prefix.
  PreviewFiles index{{"C:\\p\\x.jpg", {"X", {}}}};
  std::vector<Json> photos{photo_at("C:/p/x.jpg"), json(R"({"content_hash":"X"})"), photo_at("C:/p/z.jpg"),
                           json(R"({"content_hash":"Y","source":{"path":"prevex:/Y"}})"),
                           json(R"({"content_hash":"Z","source":{"path":"PREVEX:/Z"}})"),
                           json(R"({"content_hash":"W","source":{"path":"prevex:/"}})")};
  // The third photo lies in the given folder without being listed, so its place holds an empty
  // identity. Leaving it out would shift the later identities away from their photos.
  auto ids = resolve_photo_identities(photos, index, std::string("C:/p"));
  ASSERT_EQ(ids.size(), photos.size());
  EXPECT_EQ(ids[0], (PhotoIdentity{"X", &*index.begin()}));
  EXPECT_EQ(ids[2], PhotoIdentity{});
  // Six photos give four names: the empty identity is skipped and the second "X" is not repeated,
  // with first appearance setting the order.
  EXPECT_EQ(record_made_identities(ids), (std::vector<std::string>{"X", "Y", "Z", "W"}));

  std::vector<std::string> not_prevex;
  // The returned pointers lead into `ids`, which must outlive them. The identity can be
  // dereferenced because photos without one are left out.
  for (const PhotoIdentity* id : photos_not_from_prevex(photos, ids)) not_prevex.push_back(*id->identity);
  // "Y" and "W" go because their paths start with "prevex:/", even with nothing after it. "Z"
  // stays since the prefix is matched by letter case, and "X" stays twice because this list is not
  // made unique.
  EXPECT_EQ(not_prevex, (std::vector<std::string>{"X", "X", "Z"}));
  // The shorter list decides.
  EXPECT_EQ(photos_not_from_prevex(std::vector<Json>{photos[0]}, ids).size(), 1u);

  EXPECT_TRUE(resolve_photo_identities(std::vector<Json>{}, index, std::nullopt).empty());
}

TEST(ImaraLayers, LargestIdCountsOnlyWholeNumbersFromZeroUp) {
  struct Case {
    std::string name;
    std::string layers;
    uint64_t start;
    uint64_t largest;
  };
  // Numbers count by how they are written: 9.0 and 1e3 are skipped though their values are whole.
  // 18446744073709551615 still fits into 64 bits, while one more is skipped instead of wrapping or
  // clamping.
  const std::vector<Case> cases{
      {"two levels down", R"([{"id":3,"content":{"children":[{"id":1,"content":{"children":[{"id":12}]}}]}},{"id":-1}])",
       5, 12},
      {"an empty list", "[]", 5, 5},
      {"not a list", R"({"id":9})", 5, 5},
      {"the start wins", R"([{"id":3}])", 7, 7},
      {"a fraction", R"([{"id":9.0}])", 0, 0},
      {"an exponent", R"([{"id":1e3}])", 0, 0},
      {"a text", R"([{"id":"9"}])", 0, 0},
      {"the largest 64-bit value", R"([{"id":18446744073709551615}])", 0, UINT64_MAX},
      {"one past it", R"([{"id":18446744073709551616}])", 0, 0},
      {"children that are not a list", R"([{"id":2,"content":{"children":{"id":50}}}])", 0, 2},
      {"children not under content", R"([{"id":2,"children":[{"id":50}]}])", 0, 2},
      {"a node that is no object, beside one with children",
       R"([7,{"content":{"children":[null,{"id":4}]}}])", 1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(max_layer_id(json(c.layers), c.start), c.largest);
  }
}

// A uid is what follows "layer/" in a key, and a key with an "@" in that part is skipped. In the
// first row "layer/a" and "layer/b" remain, "b" is already placed, and so "a" is missing.
TEST(ImaraLayers, UidsOfLayerKeysThatTheSetLacks) {
  // The items stay empty because the result depends on the keys alone.
  auto items_with = [](std::vector<std::string> keys) {
    ItemMap items;
    for (auto& k : keys) items.emplace(std::move(k), Item{});
    return items;
  };
  struct Case {
    std::string name;
    ItemMap items;
    std::set<std::string> placed;
    std::vector<std::string> missing;
  };
  const std::vector<Case> cases{
      {"tiles are never taken", items_with({"doc", "layer/a", "layer/a@p@0_0", "layer/b"}), {"b"}, {"a"}},
      {"in key order", items_with({"layer/c", "layer/a", "layer/b"}), {}, {"a", "b", "c"}},
      {"the bare prefix is the empty uid", items_with({"layer/", "layer/x"}), {"x"}, {""}},
      {"the empty uid can be placed", items_with({"layer/"}), {""}, {}},
      {"other keys alike", items_with({"layer", "layers/a", "Layer/a", "a/layer/b", "layer@/a"}), {}, {}},
      {"a '@' anywhere in the uid", items_with({"layer/@", "layer/a@", "layer/x/y"}), {}, {"x/y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(layer_uids_not_in(c.items, c.placed), c.missing);
  }
}

TEST(ImaraLayers, IdMapConversions) {
  // Two ids may share a uid, and inverting then keeps the larger id: 1 and 4 both name "a", so "a"
  // maps to 4.
  EXPECT_EQ(invert_layer_ids({{1, "a"}, {4, "a"}, {2, "b"}}), (std::map<std::string, uint64_t>{{"a", 4}, {"b", 2}}));
  EXPECT_EQ(invert_layer_ids({{UINT64_MAX, "a"}, {0, "a"}}), (std::map<std::string, uint64_t>{{"a", UINT64_MAX}}));

  // As texts the ids sort by character and not by value, so "10" comes before "9".
  const auto texts = layer_ids_to_text({{9, "n"}, {10, "t"}, {0, "z"}, {UINT64_MAX, "m"}});
  std::vector<std::pair<std::string, std::string>> in_order(texts.begin(), texts.end());
  EXPECT_EQ(in_order, (std::vector<std::pair<std::string, std::string>>{
                          {"0", "z"}, {"10", "t"}, {"18446744073709551615", "m"}, {"9", "n"}}));

  struct Case {
    std::string name;
    std::map<std::string, std::string> texts;
    LayerUids ids;
  };
  // One plus sign and then digits is the whole accepted form. The test for overflow must go by
  // value and not by length, as the 25 digits with leading zeros still mean 42. In the tie, "+7"
  // sorts before "07" and "07" before "7", so "7" is read last and its uid stays.
  const std::vector<Case> cases{
      {"plain and signed", {{"1", "a"}, {"+2", "b"}}, {{1, "a"}, {2, "b"}}},
      {"not whole numbers", {{"-3", "c"}, {"x", "d"}, {"", "e"}, {"+", "f"}, {" 4", "g"}, {"4 ", "h"}, {"1.0", "i"},
                             {"++5", "j"}, {"0x5", "k"}}, {}},
      {"the largest 64-bit value", {{"18446744073709551615", "m"}}, {{UINT64_MAX, "m"}}},
      {"one past it", {{"18446744073709551616", "m"}}, {}},
      {"far past it", {{"99999999999999999999999", "m"}}, {}},
      {"leading zeros", {{"0000000000000000000000042", "a"}, {"+00", "z"}}, {{42, "a"}, {0, "z"}}},
      {"the later key wins a tie", {{"7", "late"}, {"07", "early"}, {"+7", "first"}}, {{7, "late"}}},
      {"a sign before zeros", {{"+007", "a"}, {"8", "b"}}, {{7, "a"}, {8, "b"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(layer_ids_from_text(c.texts), c.ids);
  }
  // Text and back.
  const LayerUids ids{{0, "a"}, {9, "b"}, {10, "c"}, {UINT64_MAX, "d"}};
  EXPECT_EQ(layer_ids_from_text(layer_ids_to_text(ids)), ids);
}

// An entry goes when it is a list whose first element is the text "holvan.layers". The bare text,
// a list holding it later or nested, and a longer name all stay, so eight entries become six in
// their old order.
TEST(ImaraDocument, LayerMapEntriesAreStripped) {
  std::vector<Json> entries = json(R"([
      ["holvan.layers", {"1":"a"}],
      ["holvan.layers"],
      "holvan.layers",
      ["other", "holvan.layers"],
      [],
      7,
      [["holvan.layers"]],
      ["holvan.layersx", 1]
  ])").as_array();
  strip_layer_map_entries(entries);
  EXPECT_EQ(Json(entries), json(R"(["holvan.layers", ["other", "holvan.layers"], [], 7, [["holvan.layers"]],
                                    ["holvan.layersx", 1]])"));
}

// Texts are taken from the top level of a list, the empty text included; a value that is no list
// gives nothing instead of an error.
TEST(ImaraDocument, TextsOfAList) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {R"([1,"a",null,"b",["c"],{"d":"e"},""])", {"a", "b", ""}},
      {"[]", {}},
      {R"("a")", {}},
      {R"({"more":["a"]})", {}},
  };
  for (const auto& [list, texts] : cases) EXPECT_EQ(json_texts(json(list)), texts) << list;
}

TEST(ImaraAssets, BlobAssetsAndTheHashesOfItems) {
  // The hashes come out sorted, each with size 0, since a bare hash tells nothing about the size.
  EXPECT_EQ(blob_assets({"b", "a"}), (std::vector<AssetRef>{{"a", 0, "blob"}, {"b", 0, "blob"}}));
  EXPECT_TRUE(blob_assets({}).empty());

  ItemMap items;
  items["z"].assets = {{"h1", 5, "blob"}};
  items["a"].assets = {{"h3", 1, "tile"}, {"h1", 2, "blob"}, {"h3", 1, "tile"}};
  // Indexing alone creates this item, which has no assets and must add nothing.
  items["m"];
  // Items go in key order and assets in list order, with repeats kept: "a" gives h3, h1, h3, then
  // "z" gives h1.
  EXPECT_EQ(asset_hashes(items), (std::vector<std::string>{"h3", "h1", "h3", "h1"}));
  EXPECT_TRUE(asset_hashes({}).empty());
}

// A hash is present when something can be reached at its path, so a folder counts as present and a
// link to nothing counts as missing. A text that is no proper lowercase hash is missing even if a
// file stands where it leads.
TEST(ImaraAssets, MissingMediaIsWhatCannotBeExamined) {
  testkit::TempDir dir;
  const std::filesystem::path media = dir / "media";
  std::filesystem::create_directories(media);
  auto hash = [](std::string_view seed) { return hash_hex(hash_bytes(seed)); };
  auto touch = [](const std::filesystem::path& p) { std::ofstream(p) << "x"; };
  const std::string here = hash("here"), folder = hash("folder"), absent = hash("absent"), dangling = hash("dangling");
  touch(media / here);
  std::filesystem::create_directories(media / folder);
  // The link's target is never created, so the name exists in the folder but following it fails.
  std::filesystem::create_symlink(media / "nowhere", media / dangling);
  // Files that a text that is no hash would reach.
  touch(dir / "escape");
  std::string upper_here = here;
  for (char& c : upper_here) c = char(std::toupper(static_cast<unsigned char>(c)));
  touch(media / upper_here);
  touch(media / "short");

  // Eight texts are asked for, and six must come back in set order: all but the real file and the
  // folder.
  const std::set<std::string> asked{here, folder, absent, dangling, "../escape", upper_here, "short", ""};
  std::vector<std::string> expected;
  for (const std::string& h : asked)
    if (h != here && h != folder) expected.push_back(h);
  EXPECT_EQ(missing_media_hashes(asked, media), expected);
  const std::set<std::string> two{here, absent};
  // A media folder that does not exist makes every hash missing and is no error.
  EXPECT_EQ(missing_media_hashes(two, dir / "no-such-folder"), std::vector<std::string>(two.begin(), two.end()));
  EXPECT_TRUE(missing_media_hashes({}, media).empty());
}

// Lines are appended behind those already there, which "before" checks. A key whose new value is
// null still counts as present; only a key that is absent, or a new fx that is no object, gives a
// "removed" line.
TEST(CadraSummaryLines, RemovedKeysAreTheOldOnesTheNewFxLacks) {
  struct Case {
    std::string name;
    std::string old_fx;
    std::string new_fx;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases{
      {"one of two gone", R"({"glow":{},"blur":{}})", R"({"glow":{}})", {"before", "blur removed"}},
      {"no new fx: every old key, in key order", R"({"glow":1,"blur":2})", "null",
       {"before", "blur removed", "glow removed"}},
      {"a new fx that is no object lacks every key", R"({"blur":{}})", R"(["blur"])", {"before", "blur removed"}},
      {"nothing gone", R"({"blur":{}})", R"({"blur":null,"glow":{}})", {"before"}},
      {"an empty old fx", "{}", "null", {"before"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines{"before"};
    removed_key_lines(lines, json(c.old_fx).as_object(), json(c.new_fx));
    EXPECT_EQ(lines, c.lines);
  }
}

// A line goes when it starts with exactly "Cut", so "Cutting" goes as well, while another letter
// case, a leading space or "Cut" further on keeps the line.
TEST(CadraSummaryLines, CutLinesGoAndTheRestKeepTheirOrder) {
  struct Case {
    std::vector<std::string> lines;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases{
      {{"a", "Cut: 1 -> 2", "b", "Cut"}, {"a", "b"}},
      {{"cut: 1 -> 2", " Cut", "CUT", "Cu", "x Cut"}, {"cut: 1 -> 2", " Cut", "CUT", "Cu", "x Cut"}},
      {{"Cutting", "Cut"}, {}},
      {{}, {}},
  };
  // Each case is copied because drop_cut_lines() edits the list in place and the table is const.
  for (Case c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.lines));
    drop_cut_lines(c.lines);
    EXPECT_EQ(c.lines, c.kept);
  }
}

// Numbers keep the list's order. An element without a usable "item" is skipped alone: in the
// second row seven elements are passed over and the 7 after them is still found.
TEST(CadraImportAnswer, ItemsThatAreWholeNumbersFromZeroUp) {
  struct Case {
    std::string media;
    std::vector<uint64_t> items;
  };
  const std::vector<Case> cases{
      {R"([{"item":3},{"item":0},{"item":18446744073709551615}])", {3, 0, 18446744073709551615u}},
      {R"([{"item":-1},{"item":2.0},{"item":1e2},{"item":"4"},{"item":18446744073709551616},{},5,{"item":7}])",
       {7}},
      {"[]", {}},
      {"null", {}},
      {R"({"item":1})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.media);
    EXPECT_EQ(imported_media_items(json(c.media)), c.items);
  }
}
