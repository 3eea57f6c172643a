/*
 * Tests the read side of the Sorel connector: sorel_export_items asks the catalog for its photos,
 * names each one, and turns it into items keyed by name and slot while it fills the connector's
 * tables of ids. It asks for all photos with one photo.inspectMany and falls back to pages of
 * catalog.query, with a photo.inspect for each id, when that answer cannot be used. Names and
 * assets also depend on the preview index, the previews folder and the Prevex packages, which a
 * test sets on the connector before it reads. Photo texts and file hashes are kept from one read
 * to the next, so several tests read twice and compare with a fresh connector or a changed file.
 */
#include "sorel/sorel.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <thread>
#include <tuple>

#include "catalog_peer.hpp"
#include "object_id.hpp"
#include "temp_dir.hpp"
#include "tool_script.hpp"

using namespace holvan;
using holvan::testpeer::CatalogPeer;
using holvan::testpeer::ToolScript;

namespace {

Json json(std::string_view text) { return *parse_json(text); }

// The id and hash are set after the extra members are parsed, so they win over members of the same
// name in extra. Photos that should lack one of them are written out as JSON in the tests instead.
Json photo(uint64_t id, std::string_view hash, std::string_view extra = "{}") {
  Json p = json(extra);
  p["id"] = Json(id);
  p["content_hash"] = Json(hash);
  return p;
}

// The source path decides how a photo is treated: a plain path is a file to hash, a path in the
// preview index takes the index's name, and a path that starts with prevex: marks a photo shown
// from a package.
Json photo_at(uint64_t id, std::string_view hash, std::string_view path, std::string_view extra = "{}") {
  Json p = photo(id, hash, extra);
  p["source"] = JsonObject{{"path", path}};
  return p;
}

// For assets that are only passed through. The hash may be any text and the size any number, since
// no file stands behind them.
AssetRef original(std::string_view h, uint64_t size = 10) { return AssetRef{std::string(h), size, "original"}; }

// Expected hashes are computed with the library's own functions, so these tests check which bytes
// were hashed, not the algorithm.
std::string hash_of(std::string_view bytes) { return hash_hex(hash_bytes(bytes)); }

// The stream is a temporary, so the file is flushed and closed when the statement ends and can be
// read at once.
void write_file(const std::string& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// A catalog on a port and a connector to it.
struct Catalog {
  // Has to be declared before the connector, which is built from this peer's port.
  CatalogPeer peer;
  SorelConnector connector;
  explicit Catalog(std::vector<Json> photos = {}) : connector(connect(peer)) { peer.set_photos(std::move(photos)); }
  static SorelConnector connect(CatalogPeer& peer) {
    auto c = sorel_connect(peer.port());
    if (!c) throw std::runtime_error(c.error().joined());
    return std::move(*c);
  }
  // Runs a full export, so it also refills the connector's tables; tests look at those after
  // calling it. The slot is cut from each key and the set merges the three items of a photo into
  // one name: A#develop, A#meta and A#selects give A.
  std::set<std::string> names() {
    auto items = sorel_export_items(connector);
    if (!items) throw std::runtime_error(items.error().joined());
    std::set<std::string> out;
    for (const auto& [key, item] : *items) out.insert(std::string(key_base(key)));
    return out;
  }
};

}  // namespace

TEST(SorelConnector, DescribesItsThreeKinds) {
  ConnectorInfo info = sorel_describe();
  EXPECT_EQ(info.name, "norvale.sorel");
  // The second value is the slot, the part that ends an item's key, and the third is the version
  // that exported items carry.
  EXPECT_EQ(info.owns, (std::vector<OwnedKind>{{"sorel.develop", "develop", 1, true},
                                                {"sorel.selects", "selects", 1, true},
                                                {"sorel.meta", "meta", 1, true}}));
  EXPECT_EQ(info.version, 1u);
}

// The Catalog helper relies on this: it hands the photos to the peer only after the connection is
// made.
TEST(SorelConnector, OpensWithEmptyTablesAndSendsNothing) {
  CatalogPeer peer;
  auto c = sorel_connect(peer.port());
  ASSERT_TRUE(c) << c.error().joined();
  EXPECT_TRUE(c->tool.empty());
  EXPECT_FALSE(c->previews_folder);
  // The hash cache exists from the start, though empty, so it can be dereferenced without a prior
  // read.
  EXPECT_TRUE(c->photo_ids.empty() && c->file_hashes && c->file_hashes->empty());
  EXPECT_TRUE(peer.log().empty());
}

TEST(SorelConnector, ThreeItemsPerPhoto) {
  Catalog cat({photo(7, "H",
                     R"({"develop":{"exposure":0.5},"rating":3,"label":null,
                         "meta":{"title":"T","alt_text":"A","city":null,"other":1}})")});
  auto items = sorel_export_items(cat.connector);
  ASSERT_TRUE(items) << items.error().joined();
  // Selects carry all three fields, with null for one the photo lacks, such as flag here. Meta
  // carries only the known fields the photo has: city stays as null, and the member called other
  // is dropped.
  EXPECT_EQ(*items, (ItemMap{
                        {"H#develop", Item{"sorel.develop", "develop", 1, json(R"({"exposure":0.5})"), {}}},
                        {"H#meta", Item{"sorel.meta", "meta", 1, json(R"({"alt_text":"A","city":null,"title":"T"})"), {}}},
                        {"H#selects", Item{"sorel.selects", "selects", 1, json(R"({"flag":null,"label":null,"rating":3})"), {}}},
                    }));
  // A photo without develop settings or meta.
  cat.peer.set_photos({photo(8, "G")});
  items = sorel_export_items(cat.connector);
  ASSERT_TRUE(items);
  // Missing develop settings become a null state, whereas missing meta becomes an empty object.
  EXPECT_EQ(items->at("G#develop").state, Json());
  EXPECT_EQ(items->at("G#meta").state, Json::object());
  // The table is replaced by each read, not added to: H from the first read is gone.
  EXPECT_EQ(cat.connector.photo_ids, (std::map<std::string, uint64_t>{{"G", 8}}));
}

// Which photos get items, under which names, and what the three tables hold.
TEST(SorelConnector, NamingTheCatalogsPhotos) {
  const std::string folder = "C:/Users/a/Holvan/previews";
  // The index has the path with backslashes and the catalog gives it with slashes, so the two must
  // be brought to one form before they are compared. Without that, photo 3 would not take the name
  // X.
  PreviewFiles previews{{"C:\\Users\\a\\Holvan\\previews\\x.jpg", {"X", {original("hx")}}}};
  std::map<std::string, std::vector<AssetRef>> prevex{{"P", {original("hp")}}};
  struct Case {
    std::string name;
    std::vector<Json> photos;
    std::set<std::string> names;
    std::map<std::string, uint64_t> photo_ids;
    // The defaults let a row leave out the tables it expects to be empty.
    std::map<std::string, uint64_t> preview_file_ids = {};
    std::map<std::string, uint64_t> prevex_ids = {};
  };
  // A photo without a content hash is named by its file name and capture time, as b.raw|t. For a
  // copy of a preview, photo_ids has the copy's full name X#copy:B but preview_file_ids has X. A
  // Prevex photo the project does not hold gets no items, though prevex_ids still records it. A
  // file in the previews folder that the index does not list is left out altogether, even though
  // it has a hash of its own.
  std::vector<Case> cases{
      {"own identities; no id leaves a photo out",
       {photo(1, "A"), json(R"({"file_name":"b.raw","captured":"t","id":2})"), json(R"({"content_hash":"C"})"),
        json(R"({"content_hash":"D","id":-4})")},
       {"A", "b.raw|t"},
       {{"A", 1}, {"b.raw|t", 2}}},
      {"a preview file written with slashes takes the index's name",
       {photo_at(3, "own", "C:/Users/a/Holvan/previews/x.jpg")},
       {"X"},
       {{"X", 3}},
       {{"X", 3}}},
      {"a doubled verbatim prefix", {photo_at(3, "own", "//?///?/C:/Users/a/Holvan/previews/x.jpg")}, {"X"}, {{"X", 3}},
       {{"X", 3}}},
      {"a virtual copy of the preview", {photo_at(4, "own", "C:/Users/a/Holvan/previews/x.jpg", R"({"copy_of":3,"copy_name":"B"})")},
       {"X#copy:B"}, {{"X#copy:B", 4}}, {{"X", 4}}},
      {"in the previews folder, not listed", {photo_at(5, "own", "C:/Users/a/Holvan/previews/y.jpg")}, {}, {}},
      {"collision: the photo that carries the name itself wins",
       {photo_at(3, "own", "C:/Users/a/Holvan/previews/x.jpg"), photo(6, "X")},
       {"X"},
       {{"X", 6}},
       {{"X", 3}}},
      {"the later of two photos of one name wins", {photo(1, "A"), photo(9, "A")}, {"A"}, {{"A", 9}}},
      {"a Prevex photo the project holds", {photo_at(10, "P", "prevex:/P")}, {"P"}, {{"P", 10}}, {}, {{"P", 10}}},
      {"a Prevex photo the project does not hold", {photo_at(11, "Q", "prevex:/Q")}, {}, {}, {}, {{"Q", 11}}},
      {"a Prevex photo beside the photo's own file",
       {photo_at(10, "P", "prevex:/P"), photo(12, "P")},
       {"P"},
       {{"P", 12}},
       {},
       {{"P", 10}}},
      {"a Prevex copy: no table entry, items by the name before the suffix",
       {photo_at(13, "P", "prevex:/P", R"({"copy_of":10,"copy_name":"v2"})")},
       {"P#copy:v2"},
       {{"P#copy:v2", 13}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Catalog cat(c.photos);
    // These three have to be set before the read, which takes names and assets from them.
    cat.connector.preview_files = previews;
    cat.connector.previews_folder = folder;
    cat.connector.prevex_assets = prevex;
    // This call does the read, so the table checks must come after it.
    EXPECT_EQ(cat.names(), c.names);
    EXPECT_EQ(cat.connector.photo_ids, c.photo_ids);
    EXPECT_EQ(cat.connector.preview_file_ids, c.preview_file_ids);
    EXPECT_EQ(cat.connector.prevex_ids, c.prevex_ids);
  }
}

// The catalog lists photos in its own order; names that share their first
// bytes, and a name listed twice, still give the later photo's items.
TEST(SorelConnector, ItemsFollowTheLaterPhotoOfANameInAnyOrder) {
  // Two of the names are equal in their first eight bytes and a third is a prefix of both, so
  // ordering or matching by leading bytes alone would mix them up. Photos 1 and 3 share a whole
  // name; the later one wins, hence rating 3 for AAAAAAAAz.
  Catalog cat({photo(1, "AAAAAAAAz", R"({"rating":1})"), photo(2, "AAAAAAAAb", R"({"rating":2})"),
               photo(3, "AAAAAAAAz", R"({"rating":3})"), photo(4, "AAAA", R"({"rating":4})"),
               photo(5, "AAAAAAAAb", R"({"rating":5,"copy_of":2,"copy_name":"v"})")});
  auto items = sorel_export_items(cat.connector);
  ASSERT_TRUE(items) << items.error().joined();
  const std::map<std::string, uint64_t> ratings{
      {"AAAA", 4}, {"AAAAAAAAb", 2}, {"AAAAAAAAb#copy:v", 5}, {"AAAAAAAAz", 3}};
  std::map<std::string, uint64_t> read;
  for (const auto& [key, item] : *items)
    if (item.kind == "sorel.selects") read[std::string(key_base(key))] = item.state.get("rating")->as_u64();
  EXPECT_EQ(read, ratings);
  // Four names with three items each make 12, so the photo that lost its name left no items
  // behind.
  EXPECT_EQ(items->size(), 3 * ratings.size());
  EXPECT_EQ(cat.connector.photo_ids.at("AAAAAAAAz"), 3u);
}

// Only develop items carry assets. A photo with a file of its own is hashed from disk, here 9
// bytes; preview and Prevex photos take the assets the project recorded for them, with no file
// read; a photo without a source has none.
TEST(SorelConnector, AssetsOfEachKindOfPhoto) {
  testkit::TempDir dir;
  const std::string file = (dir / "a.cr3").string();
  write_file(file, "raw bytes");
  Catalog cat({photo_at(1, "A", file), photo_at(2, "own", "C:/p/x.jpg"), photo_at(3, "P", "prevex:/P"), photo(4, "N")});
  // No previews folder is set here: being listed in the index is enough for a photo to take its
  // name.
  cat.connector.preview_files = {{"C:\\p\\x.jpg", {"X", {original("hx")}}}};
  cat.connector.prevex_assets = {{"P", {original("hp")}}};
  auto items = sorel_export_items(cat.connector);
  ASSERT_TRUE(items) << items.error().joined();
  EXPECT_EQ(items->at("A#develop").assets, (std::vector<AssetRef>{original(hash_of("raw bytes"), 9)}));
  EXPECT_EQ(items->at("X#develop").assets, (std::vector<AssetRef>{original("hx")}));
  EXPECT_EQ(items->at("P#develop").assets, (std::vector<AssetRef>{original("hp")}));
  EXPECT_TRUE(items->at("N#develop").assets.empty());
  for (const auto& [key, item] : *items) {
    if (item.kind == "sorel.develop") continue;
    EXPECT_TRUE(item.assets.empty()) << key;
  }
}

TEST(SorelConnector, ReadsAllAtOnceOrPageByPage) {
  auto numbered = [](uint64_t n, uint64_t from = 1) {
    std::vector<Json> photos;
    for (uint64_t i = 0; i < n; ++i) photos.push_back(photo(from + i, "h" + std::to_string(from + i)));
    return photos;
  };
  // Keeps the page requests only, because paging also logs a photo.inspect for each photo found.
  auto queries = [](const std::vector<std::string>& log) {
    std::vector<std::string> out;
    for (const auto& line : log)
      if (line.starts_with("catalog.query")) out.push_back(line);
    return out;
  };
  auto query = [](uint64_t offset) {
    return R"(catalog.query {"filter":{},"limit":500,"offset":)" + std::to_string(offset) + "}";
  };
  struct Case {
    std::string name;
    CatalogPeer::Answer many;   // none: the catalog's own
    CatalogPeer::Answer query;  // none: the catalog's own
    size_t photos;
    std::vector<std::string> queries;
  };
  CatalogPeer::Answer refused = [](const Json&) { return CatalogPeer::refused("unknown command photo.inspectMany"); };
  // A successful answer of the wrong type is handled like a refusal: the read goes on to the
  // pages.
  CatalogPeer::Answer object = [](const Json&) { return CatalogPeer::ok(Json::object()); };
  // With 1001 photos, the pages at offsets 0 and 500 are full and the one at 1000 brings the last
  // photo, which makes three requests.
  std::vector<Case> cases{
      {"one request", nullptr, nullptr, 3, {}},
      {"refused: paging", refused, nullptr, 3, {query(0)}},
      {"an object: paging", object, nullptr, 3, {query(0)}},
      {"full pages go on by 500", refused, nullptr, 1001, {query(0), query(500), query(1000)}},
      {"no total: one page, even a full one", refused,
       [&](const Json& p) {
         // Each element on this page has the hash h, yet 500 names come out, because the photos
         // are built from photo.inspect by id and not from the page. Without a total there is no
         // sign of more, so a full page does not lead to a second request.
         Json::Array page;
         for (uint64_t i = p.get("offset")->as_u64(); i < 500; ++i) page.push_back(photo(i + 1, "h"));
         return CatalogPeer::ok(JsonObject{{"photos", Json(page)}});
       },
       500, {query(0)}},
      {"elements without ids neither count nor move the offset", refused,
       [&](const Json& p) {
         // The offset moves by the elements that have a numeric id. The first page brings one such
         // photo, so the next request asks from 1; that page brings none, and the read ends
         // although the total says 5.
         uint64_t offset = p.get("offset")->as_u64();
         Json::Array page{json(R"({"id":"1"})"), json("{}")};
         if (offset == 0) page.push_back(photo(1, "h1"));
         return CatalogPeer::ok(JsonObject{{"photos", Json(page)}, {"total", 5}});
       },
       1, {query(0), query(1)}},
      {"a total that never ends, over elements without ids", refused,
       [](const Json&) {
         // No element has an id, so the offset would stay at 0 and the same page would be asked
         // for again and again. A page that adds nothing must therefore end the read, whatever the
         // total claims.
         return CatalogPeer::ok(JsonObject{{"photos", Json(Json::Array{json("{}")})}, {"total", 100}});
       },
       0, {query(0)}},
      {"an empty page ends", refused,
       [](const Json&) { return CatalogPeer::ok(JsonObject{{"photos", Json::array()}, {"total", 100}}); }, 0,
       {query(0)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Catalog cat(numbered(c.photos));
    // A null answer leaves the peer's own reply in place.
    if (c.many) cat.peer.answer("photo.inspectMany", c.many);
    if (c.query) cat.peer.answer("catalog.query", c.query);
    auto items = sorel_export_items(cat.connector);
    ASSERT_TRUE(items) << items.error().joined();
    EXPECT_EQ(cat.connector.photo_ids.size(), c.photos);
    EXPECT_EQ(queries(cat.peer.log()), c.queries);
    // Paging is only a fallback: the single request comes first in every case.
    EXPECT_EQ(cat.peer.log().front(), "photo.inspectMany {}");
  }
}

// A connector that keeps the photos of its last read reads each later state
// of the catalog as a fresh connector does: the same items and tables, also
// when photos change, come, go, move, repeat, or the read went page by page.
TEST(SorelConnector, ALaterReadGivesWhatAFreshReadGives) {
  using Photos = std::vector<Json>;
  // Holds one photo for each way of being named: own hash, preview index, package and virtual
  // copy. The last caption has escaped quotes and a closing bracket inside a string, which would
  // mislead a search for the end of a photo that ignored strings.
  std::vector<Json> start{
      photo(1, "A", R"({"develop":{"exposure":0.5},"rating":3,"meta":{"title":"T"}})"),
      photo(2, "B", R"({"rating":1,"flag":"pick"})"),
      photo_at(3, "own", "C:/p/x.jpg", R"({"rating":2})"),
      photo_at(4, "P", "prevex:/P", R"({"label":"red"})"),
      photo(5, "B", R"({"rating":4,"copy_of":2,"copy_name":"v"})"),
      photo(6, "E", R"({"meta":{"caption":"a \"quoted\" ] text"}})"),
  };
  // The media context the media code sets before each read.
  struct Context {
    PreviewFiles files{{"C:\\p\\x.jpg", {"X", {original("hx")}}}};
    std::map<std::string, std::vector<AssetRef>> prevex{{"P", {original("hp")}}};
    std::optional<std::string> folder;
  };
  // Steps build on each other: each change works on the photos the previous step left, and a
  // context stays until a later step alters it.
  struct Step {
    std::string name;
    std::function<void(Photos&)> change;
    bool paging = false;
    std::function<void(Context&)> context = [](Context&) {};
  };
  const std::vector<Step> steps{
      {"as it starts", [](Photos&) {}},
      {"read again unchanged", [](Photos&) {}},
      {"one rating changed", [](Photos& p) { p[1]["rating"] = Json(uint64_t(5)); }},
      {"a photo added at the end", [](Photos& p) { p.push_back(photo(7, "G", R"({"rating":2})")); }},
      {"a photo removed in the middle", [](Photos& p) { p.erase(p.begin() + 2); }},
      {"the order reversed", [](Photos& p) { std::reverse(p.begin(), p.end()); }},
      {"twenty photos put in front",
       [](Photos& p) {
         // Each photo goes in at the front, so all the kept photos move 20 places back.
         for (uint64_t i = 0; i < 20; ++i) p.insert(p.begin(), photo(100 + i, "N" + std::to_string(i)));
       }},
      {"ten of them gone, and one rating changed after them",
       [](Photos& p) {
         // Before this step there are 26 photos; without places 3 to 12 there are 16, so index 15
         // is the last one. It is the first photo of the start list, moved to the end by the
         // reversal, and its rating goes from 3 to 1.
         p.erase(p.begin() + 3, p.begin() + 13);
         p[15]["rating"] = Json(uint64_t(1));
       }},
      {"one photo listed twice", [](Photos& p) { p.push_back(p.front()); }},
      {"a name taken by a later photo", [](Photos& p) { p.push_back(photo(8, "A", R"({"rating":0})")); }},
      {"read page by page", [](Photos&) {}, true},
      {"then whole again", [](Photos& p) { p[0]["flag"] = Json("reject"); }},
      {"empty", [](Photos& p) { p.clear(); }},
      {"full again", [&](Photos& p) { p = start; }},
      // The photos stay; what names them changes.
      {"the index drops the preview file", [](Photos&) {}, false, [](Context& c) { c.files.clear(); }},
      {"the index lists it under another name", [](Photos&) {}, false,
       [](Context& c) { c.files = {{"C:\\p\\x.jpg", {"Y", {original("hy")}}}}; }},
      {"the index names it as an own photo is named", [](Photos&) {}, false,
       [](Context& c) { c.files = {{"C:\\p\\x.jpg", {"A", {original("ha")}}}}; }},
      {"a previews folder the index does not list it in", [](Photos&) {}, false,
       [](Context& c) {
         c.files.clear();
         c.folder = "C:/p";
       }},
      {"the held package gone", [](Photos&) {}, false,
       [](Context& c) {
         c.folder.reset();
         c.prevex.clear();
       }},
      {"all as at the start", [](Photos&) {}, false, [](Context& c) { c = Context{}; }},
  };
  // The fresh reads go to a catalog of their own: a peer serves one connection at a time.
  Catalog cat(start), again(start);
  Photos photos = start;
  // The four tables are compared as one value, including the list of photos whose file could not
  // be read.
  auto tables = [](const SorelConnector& c) {
    return std::tuple(c.photo_ids, c.preview_file_ids, c.prevex_ids, c.unreadable_photos);
  };
  Context context;
  // Gives both connectors the same context, so a difference can only come from what the kept one
  // remembers.
  auto prepare = [&](SorelConnector& c) {
    c.preview_files = context.files;
    c.prevex_assets = context.prevex;
    c.previews_folder = context.folder;
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change(photos);
    step.context(context);
    prepare(cat.connector);
    // The answer is set anew in each step, because the refusal installed by the paging step would
    // otherwise stay in force for the steps after it.
    for (CatalogPeer* peer : {&cat.peer, &again.peer}) {
      peer->set_photos(photos);
      if (step.paging)
        peer->answer("photo.inspectMany", [](const Json&) { return CatalogPeer::refused("unknown command"); });
      else
        peer->answer("photo.inspectMany", [&](const Json&) { return CatalogPeer::ok(Json(Json::Array(photos))); });
    }
    auto kept = sorel_export_items(cat.connector);
    ASSERT_TRUE(kept) << kept.error().joined();
    // Closes the connection the helper made, so that the peer can serve the fresh connector. In
    // each step the fresh connector goes at the end of the loop body and frees the peer for the
    // next one.
    again.connector.channel.drop();
    SorelConnector fresh = Catalog::connect(again.peer);
    prepare(fresh);
    auto full = sorel_export_items(fresh);
    ASSERT_TRUE(full) << full.error().joined();
    EXPECT_EQ(*kept, *full);
    EXPECT_EQ(tables(cat.connector), tables(fresh));
    // A whole read keeps one text for each listed photo, counting a photo listed twice two times.
    // A paged read keeps none, so the whole read after it starts with nothing to reuse.
    EXPECT_EQ(cat.connector.kept_photos.texts.size(), step.paging ? 0 : photos.size());
    // The tables alone read the same as well.
    ASSERT_TRUE(sorel_refresh_tables(cat.connector));
    // Refreshing the tables must not depend on building the items, and must leave the same result
    // behind.
    EXPECT_EQ(tables(cat.connector), tables(fresh));
  }
}

// A read again takes the last read's photos by their text without reading
// them; the line must still be well formed as a whole. Each case's second
// answer goes to a connector that read the first, and to a fresh one: a line
// that is not well formed sends both to the pages (here an empty catalog).
TEST(SorelConnector, AReadAgainTakesOnlyAWellFormedLine) {
  // Written by write_json so that the text of a photo is the same in both answers, which is what
  // lets the second read recognise it.
  const std::string p1 = write_json(photo(1, "A", R"({"rating":3})"));
  // The title holds brackets and escaped quotes, so a scan for the end of the photo has to respect
  // strings.
  const std::string p2 = write_json(photo(2, "B", R"({"meta":{"title":"] \"x\" ["}})"));
  // The second argument goes behind the result, which puts a fault after an array that is itself
  // complete.
  auto line = [](std::string_view result, std::string_view after = "") {
    return "{\"id\":1,\"ok\":true,\"result\":" + std::string(result) + std::string(after) + "}";
  };
  // Puts depth minus one arrays around a zero. With 126 that is 125 arrays, and the photo, the
  // result array and the line's own object bring it to 128 levels, which is accepted; 127 gives
  // 129 levels, which is refused.
  auto nested = [](size_t depth) {
    std::string v = "0";
    for (size_t i = 1; i < depth; ++i) v = "[" + v + "]";
    return "{\"content_hash\":\"D\",\"id\":3,\"v\":" + v + "}";
  };
  // Well formed, but with 200,001 values in a single array; it has to be turned down for its size
  // alone.
  std::string zeros = "{\"content_hash\":\"Z\",\"id\":4,\"v\":[0";
  for (int i = 0; i < 200000; ++i) zeros += ",0";
  zeros += "]}";
  const std::string both = "[" + p1 + "," + p2 + "]";
  struct Case {
    std::string name;
    std::string answer;
    std::set<std::string> names;  // empty: paged
  };
  // The spaced case also swaps the two photos, so a kept photo must be found by its text and not
  // by its place in the list.
  const std::vector<Case> cases{
      {"the same photos", line(both), {"A", "B"}},
      {"the same, spaced", line("[ " + p2 + " ,\t" + p1 + " \r]"), {"A", "B"}},
      {"a mark between the photos", line("[" + p1 + " x " + p2 + "]"), {}},
      {"nothing between the photos", line("[" + p1 + p2 + "]"), {}},
      {"a new photo that does not read", line("[" + p1 + "," + p2 + ",{\"id\":3,}]"), {}},
      {"the array not closed", line("[" + p1 + "," + p2), {}},
      {"another member not well formed", line(both, ",\"x\":tru"), {}},
      {"a number run on past the array", line(both, "e5"), {}},
      {"a new photo as deep as the line allows", line("[" + p1 + "," + nested(126) + "]"), {"A", "D"}},
      {"a new photo one level deeper", line("[" + p1 + "," + nested(127) + "]"), {}},
      {"a new photo of too many values", line("[" + p1 + "," + zeros + "]"), {}},
  };
  // The answer to the page request that follows a rejected line. It makes the fallback visible as
  // an empty set of names.
  const std::string empty_page = R"({"ok":true,"result":{"photos":[],"total":0}})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool again : {true, false}) {
      SCOPED_TRACE(again ? "read again" : "fresh");
      // One pipe for each direction: the connector writes its requests to to_app[1] and reads its
      // answers from from_app[0].
      int to_app[2], from_app[2];
      ASSERT_EQ(::pipe(to_app), 0);
      ASSERT_EQ(::pipe(from_app), 0);
      // The answers are laid out beforehand in the order the connector will ask. When the second
      // line is accepted, the empty page at the end is simply never used.
      std::string answers = (again ? line(both) + "\n" : "") + c.answer + "\n" + empty_page + "\n";
      // Written from a thread of its own because the longest answer is some 400 KB, more than a
      // pipe usually holds: a write from the test's own thread would block before the connector
      // began to read.
      std::thread writer([&, fd = from_app[1]] {
        (void)write_fully(fd, answers);
        ::close(fd);
      });
      // Takes the requests off the pipe and discards them until the connector closes its end, at
      // which point read returns 0 and the loop ends.
      std::thread reader([fd = to_app[0]] {
        char buf[4096];
        while (::read(fd, buf, sizeof buf) > 0) {
        }
        ::close(fd);
      });
      // A failed ASSERT returns only from this lambda, so the joins below still run; destroying a
      // thread that was not joined would end the whole program. The connector lives inside for a
      // related reason: it has to be gone, with its ends of the pipes closed, before the reader
      // can finish.
      [&] {
        SorelConnector connector(app_channel_over(kSorelApp, false, to_app[1], from_app[0]), "");
        if (again) {
          auto first = sorel_export_items(connector);
          ASSERT_TRUE(first) << first.error().joined();
          // Two photos with three items each.
          EXPECT_EQ(first->size(), 6u);
        }
        auto items = sorel_export_items(connector);
        ASSERT_TRUE(items) << items.error().joined();
        std::set<std::string> names;
        for (const auto& [key, item] : *items) names.insert(std::string(key_base(key)));
        EXPECT_EQ(names, c.names);
      }();
      writer.join();
      reader.join();
    }
  }
}

// The refused photo.inspectMany alone is no failure, as the read turns to the pages. From there
// nothing is left to fall back on, so a refused page or a refused inspect fails the whole read
// instead of giving some of the photos.
TEST(SorelConnector, AFailedPageOrInspectFailsTheRead) {
  for (std::string command : {"catalog.query", "photo.inspect"}) {
    Catalog cat({photo(1, "A")});
    cat.peer.answer("photo.inspectMany", [](const Json&) { return CatalogPeer::refused("no"); });
    cat.peer.answer(command, [](const Json&) { return CatalogPeer::refused("busy"); });
    auto items = sorel_export_items(cat.connector);
    ASSERT_FALSE(items);
    EXPECT_EQ(items.error().joined(), "Sorel could not run " + command + ": busy");
  }
}

TEST(SorelConnector, AnOverLongInspectManyFallsBackToPaging) {
  // Each photo fits in a line; both together do not.
  const std::string long_hash(1200, 'a');
  Catalog cat({photo(1, long_hash), photo(2, "B")});
  cat.peer.answer("catalog.query", [](const Json&) {
    return CatalogPeer::ok(json(R"({"photos":[{"id":1},{"id":2}],"total":2})"));
  });
  cat.connector.channel.limits().max_line = 2000;
  EXPECT_EQ(cat.names(), (std::set<std::string>{long_hash, "B"}));
}

// The catalog's tool answers in text only: a list or a page too large to
// take is no text of the catalog. The list falls back to paging, as on a
// control port; a page fails the read rather than pass for an empty one.
TEST(SorelConnector, AToolsAnswerTooLargeToTake) {
  // An array of 40,001 zeros: valid JSON, but with too many values to be taken.
  std::string zeros = "[";
  for (int i = 0; i < 40000; ++i) zeros += "0,";
  zeros += "0]";
  // Wraps a text the way an MCP tool result carries it, as a string in a content element. The many
  // values are thus hidden inside one string, and the line around them parses without trouble; the
  // limit is met only when the text itself is read.
  auto answer = [](int id, const std::string& text) {
    JsonObject content{{"text", text}, {"type", "text"}};
    JsonObject result{{"content", Json(Json::Array{Json(std::move(content))})}};
    return "send " + write_json(Json(JsonObject{{"id", id}, {"result", Json(std::move(result))}}));
  };
  struct Case {
    std::string name;
    std::string page;  // the answer to the first "catalog.query"
    std::string error;  // empty: the one photo is read
  };
  const std::vector<Case> cases{
      {"the list", R"({"photos":[{"id":1}],"total":1})", ""},
      {"the list and a page", R"({"photos":)" + zeros + R"(,"total":1})",
       "the answer to catalog.query is too large to take: JSON of "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first read and its reply are the MCP initialize request; the next read is the
    // notification that follows, which gets no reply, hence two reads in a row. After that come
    // the list, the page and the inspect, whose answers carry the ids 2, 3 and 4 in the order of
    // the requests.
    ToolScript tool({"read", R"(send {"id":1,"jsonrpc":"2.0","result":{}})", "read", "read", answer(2, zeros), "read",
                     answer(3, c.page), "read", answer(4, write_json(photo(1, "A"))), "hang"});
    auto connector = sorel_launch(LINE_PEER_PATH);
    ASSERT_TRUE(connector) << connector.error().joined();
    auto items = sorel_export_items(*connector);
    if (c.error.empty()) {
      ASSERT_TRUE(items) << items.error().joined();
      EXPECT_EQ(connector->photo_ids, (std::map<std::string, uint64_t>{{"A", 1}}));
    } else {
      ASSERT_FALSE(items);
      // Only the start is compared, because the rest of the message tells the size.
      EXPECT_TRUE(items.error().joined().starts_with(c.error)) << items.error().joined();
    }
    connector->channel.drop();
    const std::vector<std::string> read = tool.read_lines();
    ASSERT_GE(read.size(), 4u);
    EXPECT_NE(read[2].find(R"("id":"photo.inspectMany")"), std::string::npos) << read[2];
    EXPECT_NE(read[3].find(R"("id":"catalog.query")"), std::string::npos) << read[3];
  }
}

// A key works with or without its slot. The slot is cut before the lookup but the copy part stays,
// so N#copy:B#develop leads to photo 2 and not to its base. The call to names() has to come first,
// as it fills the table these lookups use.
TEST(SorelConnector, LookupsByKey) {
  Catalog cat({photo(1, "N"), photo(2, "N", R"({"copy_of":1,"copy_name":"B"})")});
  ASSERT_EQ(cat.names(), (std::set<std::string>{"N", "N#copy:B"}));
  struct Case {
    std::string key;
    std::optional<uint64_t> id;
  };
  for (const Case& c : std::vector<Case>{{"N#develop", 1},
                                         {"N", 1},
                                         {"N#copy:B#develop", 2},  // a virtual copy's key maps to the copy
                                         {"N#copy:B#selects", 2},
                                         {"M#develop", std::nullopt}}) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(sorel_photo_id(cat.connector, c.key), c.id);
    EXPECT_EQ(sorel_has_photo(cat.connector, c.key), c.id.has_value());
  }
}

// A name missing from the table causes one read of the catalog and then a second look; only after
// that is it an error.
TEST(SorelConnector, RequirePhotoIdReadsTheCatalogOnce) {
  Catalog cat({photo(1, "N")});
  auto known = sorel_require_photo_id(cat.connector, "N#meta");
  ASSERT_TRUE(known) << known.error().joined();
  EXPECT_EQ(*known, 1u);
  EXPECT_EQ(cat.peer.log().size(), 1u);
  EXPECT_EQ(*sorel_require_photo_id(cat.connector, "N#develop"), 1u);
  EXPECT_EQ(cat.peer.log().size(), 1u) << "a known name is not read again";

  // The connector cannot know whether M was added since its last read, so it reads once more,
  // which makes the second log entry. The error names the photo with its copy part but without the
  // slot.
  auto unknown = sorel_require_photo_id(cat.connector, "M#copy:B#develop");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().joined(), "Sorel has no photo M#copy:B");
  EXPECT_EQ(cat.peer.log().size(), 2u);
}

TEST(SorelConnector, AnUnreadableFileIsListedAndTheReadGoesOn) {
  testkit::TempDir dir;
  const std::string good = (dir / "good.raw").string();
  write_file(good, "good");
  // The folder unplugged does not exist yet, as when a drive is not connected.
  const std::string gone = (dir / "unplugged" / "gone.raw").string();
  std::filesystem::create_directories(dir / "folder.raw");
  // A device or a pipe is no photo file: reading one would never end.
  const std::string pipe = (dir / "pipe.raw").string();
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // One readable file and four that are not: a missing one, a folder, a device and a pipe. The
  // readable one shows that the others do not stop the read.
  Catalog cat({photo_at(1, "G", good), photo_at(2, "U", gone), photo_at(3, "D", (dir / "folder.raw").string()),
               photo_at(4, "Z", "/dev/zero"), photo_at(5, "P", pipe)});
  auto items = sorel_export_items(cat.connector);
  ASSERT_TRUE(items) << items.error().joined();
  EXPECT_EQ(cat.connector.unreadable_photos, (std::set<std::string>{"D", "P", "U", "Z"}));
  // The photo keeps its items and its place in the tables; only the asset is absent.
  EXPECT_TRUE(items->at("U#develop").assets.empty());
  EXPECT_EQ(items->at("G#develop").assets.size(), 1u);
  EXPECT_EQ(cat.connector.photo_ids.size(), 5u);

  // Once the file is back, the list is empty again.
  std::filesystem::create_directories(dir / "unplugged");
  write_file(gone, "back");
  // The list is built anew by each read, so a photo that can be read now no longer appears in it.
  cat.peer.set_photos({photo_at(2, "U", gone)});
  ASSERT_TRUE(sorel_export_items(cat.connector));
  EXPECT_TRUE(cat.connector.unreadable_photos.empty());
}

TEST(SorelConnector, AFileRewrittenAtTheSameSizeGetsANewHash) {
  testkit::TempDir dir;
  const std::string file = (dir / "a.raw").string();
  write_file(file, "first");
  Catalog cat({photo_at(1, "A", file)});
  auto before = sorel_export_items(cat.connector);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->at("A#develop").assets[0].hash, hash_of("first"));

  // Both texts have five bytes, so the size cannot give the change away and the modification time
  // has to.
  write_file(file, "other");
  // A modification time that surely differs, whatever the file system's resolution.
  timespec times[2] = {{0, UTIME_OMIT}, {1'000'000, 0}};
  // The access time is left alone by UTIME_OMIT; the modification time becomes 1,000,000 seconds
  // after the epoch, in January 1970, far from the time of the first write.
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  auto after = sorel_export_items(cat.connector);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->at("A#develop").assets[0].hash, hash_of("other"));
  EXPECT_EQ(cat.connector.file_hashes->size(), 1u) << "the older stamp of the path went";
}

TEST(SorelConnector, TheHashCacheOutlivesTheSession) {
  testkit::TempDir dir;
  const std::string file = (dir / "a.raw").string();
  write_file(file, "bytes");
  // Held by the test through a shared pointer, so it stays alive when the first connector is
  // destroyed.
  auto cache = std::make_shared<FileHashCache>();
  {
    Catalog first({photo_at(1, "A", file)});
    // Replaces the connector's own cache and must happen before the first read, or the hash would
    // go to the cache that is thrown away.
    first.connector.file_hashes = cache;
    ASSERT_TRUE(sorel_export_items(first.connector));
  }
  ASSERT_EQ(cache->size(), 1u);
  // The next session takes the hash from the cache: a planted value shows it was not read again.
  cache->begin()->second.hash = std::string(64, 'c');
  Catalog second({photo_at(1, "A", file)});
  second.connector.file_hashes = cache;
  // The file has not been touched, so its cached entry still applies and the planted hash comes
  // back in place of the real one.
  auto items = sorel_export_items(second.connector);
  ASSERT_TRUE(items);
  EXPECT_EQ(items->at("A#develop").assets[0].hash, std::string(64, 'c'));
}

// Compares the outer message alone, which repeats the path as it was given, absolute or relative;
// the cause beneath it is not pinned.
TEST(SorelConnector, LaunchedToolOverMcp) {
  auto missing = sorel_launch("/nonexistent/sorel");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "cannot start /nonexistent/sorel");
  auto relative = sorel_launch("tools/sorel");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message(), "cannot start tools/sorel");
}
