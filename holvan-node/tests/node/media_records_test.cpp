// The media records byte for byte (golden texts written out by hand), their
// readers' defaults and refusals, and the views built from them.
#include "node/media_records.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "atomic_file.hpp"
#include "memory_store.hpp"
#include "project.hpp"
#include "temp_dir.hpp"
#include "test_issuer.hpp"
#include "tree.hpp"

using namespace holvan;

namespace {

// The defaults are the triple spelled out in the IMG_1 part of the media golden text: hash ab12,
// size 5, role original. Changing one of them breaks that text.
AssetRef original(std::string hash = "ab12", uint64_t size = 5) { return {std::move(hash), size, "original"}; }

// The message without the reader's position.
std::string bare(const Error& e) {
  // Cuts the message at the first " at line ", so the refusal tables can state the reason without
  // counting columns. A message with no position, as a reader of an already parsed value may give,
  // comes back whole.
  std::string m = e.message();
  auto at = m.find(" at line ");
  return at == std::string::npos ? m : m.substr(0, at);
}

// The readers return different types, but the case table holds functions of one type. This throws
// the value away and carries the error over, so a case that needs the value must look at it before
// calling drop.
template <typename T>
Result<void> drop(const Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

// Every format is checked in both directions: the writer must give the golden text, and the reader
// must turn that text back into an equal value. The previews file is compact on one line, while
// the media, cadra and link files are indented by two spaces.
TEST(MediaRecords, GoldenFiles) {
  MediaIndex media;
  // IMG_1 is put in before IMG_0, yet the golden text starts with IMG_0: records are written in
  // key order, so equal indexes give equal bytes however they were filled.
  media["IMG_1"] = Local{"preview", "C:/p/a.jpg", "a.jpg", original(), std::nullopt, false};
  media["IMG_0"] = Local{"prevex", "/m/b.rvpk", "b.rvpk", original("cd34", 7), "x\"y", true};
  // The two records show the two optional keys. A missing preview is still written, as null, but a
  // false preview_rvpk leaves no key at all. The quote inside x"y comes out escaped.
  const char* media_golden =
      "{\n"
      "  \"IMG_0\": {\n"
      "    \"kind\": \"prevex\",\n"
      "    \"path\": \"/m/b.rvpk\",\n"
      "    \"name\": \"b.rvpk\",\n"
      "    \"original\": {\n"
      "      \"hash\": \"cd34\",\n"
      "      \"size\": 7,\n"
      "      \"role\": \"original\"\n"
      "    },\n"
      "    \"preview\": \"x\\\"y\",\n"
      "    \"preview_rvpk\": true\n"
      "  },\n"
      "  \"IMG_1\": {\n"
      "    \"kind\": \"preview\",\n"
      "    \"path\": \"C:/p/a.jpg\",\n"
      "    \"name\": \"a.jpg\",\n"
      "    \"original\": {\n"
      "      \"hash\": \"ab12\",\n"
      "      \"size\": 5,\n"
      "      \"role\": \"original\"\n"
      "    },\n"
      "    \"preview\": null\n"
      "  }\n"
      "}";
  EXPECT_EQ(write_media_file(media), media_golden);
  EXPECT_EQ(*parse_media_file(media_golden), media);

  PreviewIndex previews{{"rvpk:ab12", Offer{"ab12", 5, "a.rvpk"}}, {"ab12", Offer{"ab12", 3, "a.jpg"}}};
  const char* previews_golden =
      R"({"ab12":{"hash":"ab12","size":3,"name":"a.jpg"},"rvpk:ab12":{"hash":"ab12","size":5,"name":"a.rvpk"}})";
  EXPECT_EQ(write_previews_file(previews), previews_golden);
  // White space after the closing brace is accepted. The refusal table has the other side of this,
  // where "{} x" fails with trailing characters.
  EXPECT_EQ(*parse_previews_file(std::string(previews_golden) + " \n"), previews);
  // The same offer has two byte forms. As a generic value its keys come out as hash, name, size,
  // while the previews file writes hash, size, name, so the two writers cannot stand in for each
  // other where bytes matter.
  EXPECT_EQ(write_json(offer_to_value(Offer{"ab12", 3, "a.jpg"})), R"({"hash":"ab12","name":"a.jpg","size":3})");

  // The three absent optionals are written as null instead of being left out, unlike a false
  // preview_rvpk in the media file.
  CadraState cadra{3, {{"clip", CadraMedia{"c.mov", 9, std::nullopt, std::nullopt, std::nullopt}}}};
  const char* cadra_golden =
      "{\n"
      "  \"block_n\": 3,\n"
      "  \"media\": {\n"
      "    \"clip\": {\n"
      "      \"name\": \"c.mov\",\n"
      "      \"size\": 9,\n"
      "      \"proxy\": null,\n"
      "      \"proxy_hash\": null,\n"
      "      \"original\": null\n"
      "    }\n"
      "  }\n"
      "}";
  EXPECT_EQ(write_cadra_state(cadra), cadra_golden);
  EXPECT_EQ(*parse_cadra_state(cadra_golden), cadra);

  // The ids go in as b, a and are written as a, b. The text still reads back as an equal link, so
  // the order in which ids were added is not part of a link.
  Link link{"L1", {"b", "a"}};
  EXPECT_EQ(write_link_file(link), "{\n  \"id\": \"L1\",\n  \"synced\": [\n    \"a\",\n    \"b\"\n  ]\n}");
  EXPECT_EQ(*parse_link_file(write_link_file(link)), link);

  // An empty index is "{}" with no line break inside, in the indented format as well as in the
  // compact one.
  EXPECT_EQ(write_media_file({}), "{}");
  EXPECT_EQ(write_previews_file({}), "{}");
}

TEST(MediaRecords, ReadersDefaultsAndRefusals) {
  struct Case {
    const char* what;
    // Cases that also check the value they read do so inside the function, since what comes out
    // here says no more than success or the error.
    std::function<Result<void>()> read;
    const char* error;  // nullptr: reads
  } cases[] = {
      {"local without preview keys",
       [] {
         auto l = parse_media_file(R"({"p":{"kind":"k","path":"a","name":"n","original":["h",1,"original"]}})");
         // Both returns spell out Result<void> because a lambda without a declared return type
         // needs them to agree. Leaving early also keeps the lines below from using a failed
         // result.
         if (!l) return Result<void>(std::unexpected(l.error()));
         EXPECT_EQ(l->at("p").preview, std::nullopt);
         EXPECT_FALSE(l->at("p").preview_rvpk);
         return Result<void>();
       },
       nullptr},
      {"local with preview_rvpk null",
       [] {
         // An absent preview_rvpk reads as false, but an explicit null is refused. A writer must
         // therefore leave the key out, as the golden text does, and not write null as it does for
         // preview.
         return drop(parse_media_file(
             R"({"p":{"kind":"k","path":"a","name":"n","original":["h",1,"r"],"preview_rvpk":null}})"));
       },
       "invalid type: null, expected a boolean"},
      {"local as four elements",
       [] {
         // A struct may also come as an array in field order. The last two of the six fields of
         // Local have defaults, so four elements are enough; the next case has three, lacks the
         // asset and is refused.
         auto l = parse_media_file(R"({"p":["k","a","n",["h",1,"r"]]})");
         if (l) {
           // The parentheses around the braced value are needed: the preprocessor would otherwise
           // split the macro's arguments at the commas inside the braces.
           EXPECT_EQ(l->at("p"), (Local{"k", "a", "n", AssetRef{"h", 1, "r"}, std::nullopt, false}));
         }
         return drop(l);
       },
       nullptr},
      {"local as three elements",
       [] { return drop(parse_media_file(R"({"p":["k","a","n"]})")); },
       "invalid length 3, expected struct Local with 6 elements"},
      {"local with a short asset",
       [] { return drop(parse_media_file(R"({"p":["k","a","n",["h",1]]})")); },
       "invalid length 2, expected struct AssetRef with 3 elements"},
      {"offer with a negative size",
       [] { return drop(parse_previews_file(R"({"k":{"hash":"h","size":-1,"name":"n"}})")); },
       "invalid value: integer `-1`, expected u64"},
      {"offer with a fractional size",
       [] { return drop(parse_previews_file(R"({"k":{"hash":"h","size":1.5,"name":"n"}})")); },
       "invalid type: floating point `1.5`, expected u64"},
      {"offer missing fields names the first",
       [] { return drop(parse_previews_file(R"({"k":{"name":"n"}})")); },
       "missing field `hash`"},
      {"offer with an extra key",
       [] {
         // An unknown key is skipped together with its nested value, even ahead of the known ones.
         // Extra elements in the array form are not forgiven in the same way, as the offer with
         // four elements shows.
         return drop(parse_previews_file(R"({"k":{"x":[1],"hash":"h","size":1,"name":"n"}})"));
       },
       nullptr},
      {"offer as two elements",
       [] { return drop(parse_previews_file(R"({"k":["h",1]})")); },
       "invalid length 2, expected struct Offer with 3 elements"},
      {"offer value with four elements",
       [] { return drop(offer_from_value(*parse_json(R"(["h",1,"n",2])"))); },
       "invalid length 4, expected fewer elements in array"},
      {"previews followed by more",
       [] { return drop(parse_previews_file("{} x")); },
       "trailing characters"},
      {"cadra media as two elements",
       [] {
         // Name and size suffice here because the other three fields are optional. The state also
         // has no block_n, which is no error either.
         auto s = parse_cadra_state(R"({"media":{"c":["n",4]}})");
         if (s) {
           EXPECT_EQ(s->media.at("c"), (CadraMedia{"n", 4, std::nullopt, std::nullopt, std::nullopt}));
         }
         return drop(s);
       },
       nullptr},
      {"cadra media as one element",
       [] { return drop(parse_cadra_state(R"({"media":{"c":["n"]}})")); },
       "invalid length 1, expected struct CadraMedia with 5 elements"},
      {"empty cadra state",
       [] {
         // Both fields fall back to the defaults of CadraState, so an empty object is a valid
         // state. An empty link, in contrast, is refused for its missing id.
         auto s = parse_cadra_state("{}");
         if (s) {
           EXPECT_EQ(*s, CadraState{});
         }
         return drop(s);
       },
       nullptr},
      {"cadra state with block_n twice",
       [] { return drop(parse_cadra_state(R"({"block_n":1,"block_n":2})")); },
       "duplicate field `block_n`"},
      {"empty link", [] { return drop(parse_link_file("{}")); }, "missing field `id`"},
      {"empty link array",
       [] { return drop(parse_link_file("[]")); },
       "invalid length 0, expected struct Link with 2 elements"},
      {"repeated media key keeps the later",
       [] {
         // A repeated key of a map replaces the earlier record, so the path is "second". A
         // repeated field of a struct, such as block_n above, is an error.
         auto m = parse_media_file(
             R"({"p":["k","first","n",["h",1,"r"]],"p":["k","second","n",["h",1,"r"]]})");
         if (m) {
           EXPECT_EQ(m->at("p").path, "second");
         }
         return drop(m);
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = c.read();
    if (c.error) {
      // This has to stop the test, because the next line asks for an error that a successful
      // result does not hold.
      ASSERT_FALSE(r);
      EXPECT_EQ(bare(r.error()), c.error);
    } else {
      EXPECT_TRUE(r) << r.error().message();
    }
  }
}

TEST(MediaRecords, Views) {
  MediaIndex media;
  media["A"] = Local{"preview", "C:/x.jpg", "x", original("a1"), std::nullopt, false};
  media["B"] = Local{"preview", "C:\\x.jpg", "x", original("b1"), std::nullopt, false};
  media["C"] = Local{"prevex", "C:/c.rvpk", "c", original("c1"), std::nullopt, true};
  media["D"] = Local{"other", "C:/d", "d", original("d1"), std::nullopt, false};
  // A and B have the kind preview and end up here; C and D do not. The key is the path with its
  // slashes turned into backslashes, so C:/x.jpg and C:\x.jpg fall on one key and B, visited after
  // A, replaces it.
  auto records = media_index_a(media);
  ASSERT_EQ(records.size(), 1u) << "A and B share a Windows path";
  EXPECT_EQ(records.at("C:\\x.jpg").first, "B") << "the later photo name wins";
  EXPECT_EQ(records.at("C:\\x.jpg").second, std::vector<AssetRef>{original("b1")});
  // This view is keyed by photo name, not by path, and holds the prevex record alone. D, with the
  // kind "other", appears in neither view.
  auto entries = media_index_b(media);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.at("C"), std::vector<AssetRef>{original("c1")});

  std::map<std::string, AssetRef> originals{{"p1", original("1")}, {"p2", original("2")}};
  // The predicate says which photos to leave out, not which to keep: true for all empties the
  // result, and true for p1 leaves p2.
  EXPECT_EQ(collect_catalog_photos(originals, [](std::string_view) { return true; }).size(), 0u);
  EXPECT_EQ(collect_catalog_photos(originals, [](std::string_view) { return false; }), originals);
  auto kept = collect_catalog_photos(originals, [](std::string_view p) { return p == "p1"; });
  EXPECT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept.contains("p2"));
}

TEST(MediaRecords, OwnerDevicesAreAskedFirstInStableOrder) {
  std::map<std::string, Json> names{
      {"d1", Json(JsonObject{{"account", "bob"}})},
      {"d2", Json(JsonObject{{"account", "ann"}})},
      {"d3", Json(JsonObject{{"account", 5}})},  // no text account: never first
      {"d5", Json(JsonObject{{"account", "ann"}})},
  };
  std::vector<std::string> devices{"d1", "d2", "d3", "d4", "d5"};
  // The comparison puts ann's devices before the rest and treats all others as equal, so a stable
  // sort is needed to keep d2 before d5 and d1, d3, d4 in their given order.
  std::stable_sort(devices.begin(), devices.end(),
                   [&](const std::string& a, const std::string& b) { return compare_by_account(names, "ann", a, b); });
  EXPECT_EQ(devices, (std::vector<std::string>{"d2", "d5", "d1", "d3", "d4"}));
  // Two devices of the same owner must not each come before the other, or the comparison would
  // break the ordering rules that the sort relies on.
  EXPECT_FALSE(compare_by_account(names, "ann", "d2", "d5"));
  EXPECT_FALSE(compare_by_account(names, "ann", "d4", "d1")) << "a device missing from names.json never goes first";
}

TEST(MediaRecords, MediaIndexReadsAsNothingReceivedWhenItDoesNotRead) {
  testkit::TempDir dir;
  EXPECT_TRUE(read_media_index(dir.path()).empty()) << "no file";
  // An empty file, a wrong outer type, a record that is a number and a text cut short all give an
  // empty index, not an error.
  for (std::string_view bytes : {"", "[]", "{\"a\":1}", "{\"a\":"}) {
    ASSERT_TRUE(write_file_atomic(dir.path() / "media.json", bytes));
    EXPECT_TRUE(read_media_index(dir.path()).empty()) << bytes;
  }
  // A good file at the same path reads back in full, which shows that the empty results above came
  // from the contents and not from looking in the wrong place.
  MediaIndex media{{"p", Local{"preview", "/x.jpg", "x", original(), std::nullopt, false}}};
  ASSERT_TRUE(write_file_atomic(dir.path() / "media.json", write_media_file(media)));
  EXPECT_EQ(read_media_index(dir.path()), media);
}

TEST(MediaRecords, OriginalsOfAVersion) {
  testkit::MemoryStore store;
  testkit::TestIssuer issuer;
  SigningKey key = testkit::test_key(1);
  SignedClaim cert = issuer.issue(key.public_key());
  ProjectInfo info = *create_project(store, "P", issuer.providers(), cert, key, {}, std::nullopt, ManualClock{1});
  auto item = [](std::string kind, std::vector<AssetRef> assets) {
    return Item{std::move(kind), "develop", 1, Json(JsonObject{}), std::move(assets)};
  };
  // Placed ahead of the originals in the items below, so that taking simply the first asset would
  // give pp instead of a1.
  const AssetRef preview{"pp", 1, "preview"};
  std::vector<TreeEdit> edits;
  const std::pair<std::string, Item> items[] = {
      {"a#develop", item("sorel.develop", {preview, original("a1"), original("a2")})},
      {"a#meta", item("sorel.meta", {original("never")})},        // not a develop item: not read
      {"b#develop", item("sorel.develop", {preview})},              // no original
      {"N#copy:B#develop", item("sorel.develop", {original("c1")})},  // a virtual copy keeps its name
      {"cadra/s1/clip/c7#edit", item("cadra.clip", {original("v1")})},
  };
  // The items must be in the store before the tree is built, since an edit carries what store_item
  // returned and not the item itself.
  for (const auto& [k, it] : items) edits.emplace_back(k, *store_item(store, it));
  TreeRoot root = *update_tree(store, std::nullopt, edits);
  ObjectId version = *commit_version(store, info, {}, root, "v", cert, key, ManualClock{2});

  // No version at all is a success with nothing in it, whereas the id of an unknown version at the
  // end of this test is an error.
  EXPECT_TRUE(list_originals(store, std::nullopt)->empty());
  auto originals = list_originals(store, version);
  ASSERT_TRUE(originals) << originals.error().long_form();
  // The name is the key up to its last '#', so N#copy:B#develop gives N#copy:B. For "a" the first
  // asset with the role original wins, a1 over a2, and "b" is left out because it has none.
  EXPECT_EQ(*originals, (std::map<std::string, AssetRef>{
                            {"N#copy:B", original("c1")}, {"a", original("a1")}, {"cadra/s1/clip/c7", original("v1")}}));
  EXPECT_FALSE(list_originals(store, hash_bytes(std::string_view("no such version"))));
}
