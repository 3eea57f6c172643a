/*
 * Drives the Cadra connector against two scripted peers, a window on a local port and a tool
 * process, and compares results, error texts and the exact calls that went out. A Window must be
 * connected before a test uses its connector. Connecting already reads the timeline once, and the
 * helper then clears the peer's log, so later log checks see just the test's own calls. Many tests
 * are tables of rows run in a loop with the row's name traced into failures. Media tests fill the
 * connector's lookup tables by hand, then check what a listing, export, import or apply makes of
 * them.
 */
#include "cadra/cadra.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include "connector_helpers/connector_helpers.hpp"
#include "temp_dir.hpp"
#include "tool_script.hpp"
#include "window_peer.hpp"

using namespace holvan;
using holvan::testpeer::CadraWindow;
using holvan::testpeer::ToolScript;

namespace {

// Throws on malformed text, so a typing slip in a test literal ends that test with the text in the
// message and cannot pass for an odd answer of the window.
Json json(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) throw std::runtime_error("bad test JSON: " + std::string(text));
  return *parsed;
}

// Expected hashes come from the same hash functions the program uses, so a test checks which bytes
// were hashed and not the algorithm itself.
std::string hash_of(std::string_view bytes) { return hash_hex(hash_bytes(bytes)); }

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the next line can hash it.
void write_file(const std::string& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Signal 0 delivers nothing and just asks whether the pid exists. A child that has ended but was
// not waited for still has its pid, so ESRCH shows that it was both ended and waited for.
bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A timeline of one sequence holding the clips given, and the media entries given.
Json timeline(std::string_view clips, std::string_view media = "[]") {
  // Both arguments are pasted in as JSON text. The one sequence has id 1, so keys made from it
  // begin with cadra/1/, and no idBlock is given.
  return json(R"({"media":)" + std::string(media) + R"(,"sequences":[{"id":1,"clips":)" + std::string(clips) + "}]}");
}

// A window on a port and a connector to it, made after the test set the window up.
struct Window {
  // The peer is declared before the connector, so members are destroyed in the order connector,
  // then peer: the connector lets go of its channel while the window still exists.
  CadraWindow peer;
  std::optional<CadraConnector> connector;
  explicit Window(Json timeline = Json::object()) : peer(std::move(timeline)) {}
  // The timeline must be in place before this call, because connecting reads it. The log is
  // cleared afterwards to hide that first read. The returned reference points into this Window, so
  // it is good as long as the Window lives and connect is not called again.
  CadraConnector& connect(CadraConnectorEnv env = {}) {
    auto c = cadra_connect(peer.port(), std::move(env));
    if (!c) throw std::runtime_error(c.error().joined());
    connector.emplace(std::move(*c));
    peer.clear_log();
    return *connector;
  }
  // Needs connect to have run, since it dereferences the optional. A failed export throws here;
  // tests that expect a failure call cadra_export_items themselves.
  ItemMap items() {
    auto items = cadra_export_items(*connector);
    if (!items) throw std::runtime_error(items.error().joined());
    return *items;
  }
};

Item item(std::string_view kind, std::string_view state) {
  const std::string k(kind);
  // The lane follows from the kind: cadra.grade gives grade, cadra.sound and cadra.mix give sound,
  // and the rest, such as cadra.clip and cadra.track, give edit. This must agree with the table in
  // DescribesItsFiveKinds, or whole-item comparisons fail.
  const std::string lane = k == "cadra.grade" ? "grade" : k == "cadra.sound" || k == "cadra.mix" ? "sound" : "edit";
  return Item{k, lane, 1, json(state), {}};
}

}  // namespace

TEST(CadraKeys, FormsOfAKey) {
  struct Case {
    std::string key;
    std::optional<CadraKey> parsed;
    // Defaulted so that rows which parse can leave it out.
    std::string error = {};
  };
  // The part starts after the first #, so #a#b gives the part a#b, and an empty part still parses.
  // Numbers may carry a plus sign and leading zeros: +02 is 2. 18446744073709551615 is the largest
  // 64-bit unsigned value and parses, while one more overflows. A wrong shape reports the whole
  // key, a wrong number reports only what was wrong with the number.
  const std::vector<Case> cases{
      {"cadra/1/clip/2#edit", CadraKey{1, 2, CadraKeyKind::clip, "edit"}},
      {"cadra/4/track/7#mix", CadraKey{4, 7, CadraKeyKind::track, "mix"}},
      {"cadra/+1/clip/+02#grade", CadraKey{1, 2, CadraKeyKind::clip, "grade"}},
      {"cadra/1/clip/2#", CadraKey{1, 2, CadraKeyKind::clip, ""}},
      {"cadra/1/clip/2#a#b", CadraKey{1, 2, CadraKeyKind::clip, "a#b"}},
      {"cadra/18446744073709551615/clip/0#edit", CadraKey{18446744073709551615u, 0, CadraKeyKind::clip, "edit"}},
      {"cadra/1/clip/2", std::nullopt, "bad key cadra/1/clip/2"},
      {"cadra/1/shot/2#edit", std::nullopt, "bad key cadra/1/shot/2#edit"},
      {"Cadra/1/clip/2#edit", std::nullopt, "bad key Cadra/1/clip/2#edit"},
      {"cadra/1/clip/2/3#edit", std::nullopt, "bad key cadra/1/clip/2/3#edit"},
      {"cadra/1/clip#edit", std::nullopt, "bad key cadra/1/clip#edit"},
      {"cadra/1/clip/2/#edit", std::nullopt, "bad key cadra/1/clip/2/#edit"},
      {"cadra/x/clip/2#edit", std::nullopt, "invalid digit found in string"},
      {"cadra//clip/2#edit", std::nullopt, "cannot parse integer from empty string"},
      {"cadra/+/clip/2#edit", std::nullopt, "invalid digit found in string"},
      {"cadra/-1/clip/2#edit", std::nullopt, "invalid digit found in string"},
      {"cadra/18446744073709551616/clip/2#edit", std::nullopt, "number too large to fit in target type"},
      // The sequence is read first.
      {"cadra/x/clip/99999999999999999999#edit", std::nullopt, "invalid digit found in string"},
      {"cadra/1/clip/99999999999999999999#edit", std::nullopt, "number too large to fit in target type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto parsed = parse_cadra_key(c.key);
    if (c.parsed) {
      // The fatal form stops the test here, because reading the value of a failed result on the
      // next line would be undefined.
      ASSERT_TRUE(parsed) << parsed.error().joined();
      EXPECT_EQ(*parsed, *c.parsed);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().joined(), c.error);
    }
  }
}

TEST(CadraConnector, DescribesItsFiveKinds) {
  ConnectorInfo info = cadra_describe();
  EXPECT_EQ(info.name, "norvale.cadra");
  // Compared as a vector, so the order of the kinds counts as well as their content.
  EXPECT_EQ(info.owns, (std::vector<OwnedKind>{{"cadra.clip", "edit", 1, true},
                                                {"cadra.grade", "grade", 1, true},
                                                {"cadra.sound", "sound", 1, true},
                                                {"cadra.track", "edit", 1, true},
                                                {"cadra.mix", "sound", 1, true}}));
  EXPECT_EQ(info.version, 1u);
}

TEST(CadraExport, ClipAndTrackParts) {
  // The clip's grade is null, and the expected map has no entry for it: a null part counts as
  // absent. The empty fx object under sound is a value and does make an item.
  Window w(json(R"({"idBlock":12,"sequences":[{"id":4,
      "tracks":[{"id":7,"edit":{"muted":false},"mix":{"gain":0.5}}],
      "clips":[{"id":9,"edit":{"cut":[0,1,0]},"grade":null,"sound":{"fx":{}}}]}]})"));
  w.connect();
  EXPECT_EQ(w.connector->id_block, 12u);
  EXPECT_EQ(w.items(), (ItemMap{
                           {"cadra/4/clip/9#edit", item("cadra.clip", R"({"cut":[0,1,0]})")},
                           {"cadra/4/clip/9#sound", item("cadra.sound", R"({"fx":{}})")},
                           {"cadra/4/track/7#edit", item("cadra.track", R"({"muted":false})")},
                           {"cadra/4/track/7#mix", Item{"cadra.mix", "sound", 1, json(R"({"gain":0.5})"), {}}},
                       }));
  // One export costs one call with empty parameters, which asks for the whole timeline and not for
  // one sequence.
  EXPECT_EQ(w.peer.log(), (std::vector<std::string>{"holvan.items {}"}));
}

TEST(CadraExport, ShapesOfTheItemsAnswer) {
  struct Case {
    std::string name;
    std::string answer;
    std::vector<std::string> keys;
    std::optional<uint64_t> id_block = std::nullopt;
  };
  // Malformed lists and members are tolerated here and yield no items, unlike a malformed id,
  // which fails the export. An idBlock of 0 is a real value and stays 0, while -3 and 3.0 leave it
  // unset.
  const std::vector<Case> cases{
      {"nothing at all", "{}", {}},
      {"not an object", "[1,2]", {}},
      {"lists that are no lists count as empty", R"({"media":1,"sequences":[{"id":1,"clips":{},"tracks":"x"}]})", {}},
      {"an odd id block is none", R"({"idBlock":-3})", {}},
      {"a float id block is none", R"({"idBlock":3.0})", {}},
      {"a later equal key replaces the earlier",
       R"({"idBlock":0,"sequences":[{"id":1,"clips":[{"id":2,"edit":1}]},{"id":1,"clips":[{"id":2,"edit":2}]}]})",
       {"cadra/1/clip/2#edit"},
       0},
      {"other members of a clip are no parts", R"({"sequences":[{"id":1,"clips":[{"id":2,"mix":1,"name":"a"}]}]})",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Window w(json(c.answer));
    w.connect();
    std::vector<std::string> keys;
    for (const auto& [key, item] : w.items()) keys.push_back(key);
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(w.connector->id_block, c.id_block);
  }
  // The keys alone cannot show which of two equal entries survived, so this checks the state: the
  // second sequence's 2 replaces the first one's 1.
  Window twice(json(R"({"sequences":[{"id":1,"clips":[{"id":2,"edit":1}]},{"id":1,"clips":[{"id":2,"edit":2}]}]})"));
  twice.connect();
  EXPECT_EQ(twice.items().at("cadra/1/clip/2#edit").state, Json(2));
}

TEST(CadraExport, AnIdThatIsNoUnsignedIntegerFailsTheWhole) {
  struct Case {
    std::string sequences;
    std::string error;
  };
  // An entry that is no object, such as the 5 or "seq", counts as lacking an id. The id is needed
  // even when the clip has no parts, and one bad entry after good ones still fails everything.
  const std::vector<Case> cases{
      {R"([{"id":1,"clips":[{"id":-1,"edit":{}}]}])", "clip without id"},
      {R"([{"id":1,"clips":[{"id":2.0,"edit":{}}]}])", "clip without id"},
      {R"([{"id":1,"clips":[{"id":"2"}]}])", "clip without id"},
      {R"([{"id":1,"clips":[{"id":2},5]}])", "clip without id"},
      {R"([{"id":1,"tracks":[{"edit":{}}]}])", "track without id"},
      {R"([{"id":1},{"id":-4}])", "sequence without id"},
      {R"([{"id":1},"seq"])", "sequence without id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sequences);
    // Connects to an empty timeline first, because a connect against the bad one would itself
    // fail. The bad timeline is put in afterwards so that the export is what meets it.
    Window w;
    w.connect();
    w.peer.set_timeline(json(R"({"idBlock":5,"sequences":)" + c.sequences + "}"));
    auto items = cadra_export_items(*w.connector);
    ASSERT_FALSE(items);
    EXPECT_EQ(items.error().joined(), c.error);
    EXPECT_EQ(w.connector->id_block, 5u) << "the id block is taken before the sequences are read";
    // The first read of a new connector fails the same way.
    CadraWindow bad(json(R"({"sequences":)" + c.sequences + "}"));
    // Called directly, as the Window helper would turn the expected failure into an exception.
    auto connected = cadra_connect(bad.port());
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().joined(), c.error);
  }
}

TEST(CadraExport, TheEditNamesItsFootageByContent) {
  testkit::TempDir dir;
  const std::string file = (dir / "a.mov").string();
  write_file(file, "footage bytes");
  const std::string missing = (dir / "gone.mov").string();
  // Clip 2 points at a listed file that exists, clip 3 at a listed file that is gone, clip 4 at an
  // unlisted number, clip 5 at a float, and clip 6 has an array for its edit. Only clip 2 can be
  // translated.
  Window w(timeline(R"([{"id":2,"edit":{"item":5,"cut":[0,1,0]}},{"id":3,"edit":{"item":6}},
                        {"id":4,"edit":{"item":77}},{"id":5,"edit":{"item":5.0}},{"id":6,"edit":[5]}])",
                    R"([{"item":5,"path":")" + file + R"("},{"item":6,"path":")" + missing + R"("}])"));
  w.connect();
  ItemMap items = w.items();
  const Item& swapped = items.at("cadra/1/clip/2#edit");
  // The window's own number 5 is gone from the state and the content hash stands under media
  // instead, so the state means the same on a computer whose window numbers its media differently.
  // The asset records the 13 bytes of "footage bytes".
  EXPECT_EQ(swapped.state, json(R"({"cut":[0,1,0],"media":")" + hash_of("footage bytes") + R"("})"));
  EXPECT_EQ(swapped.assets, (std::vector<AssetRef>{{hash_of("footage bytes"), 13, "original"}}));
  // A missing file with no name known, a media number the window does not list, one that is no unsigned integer,
  // a state that is no object: the state stays as the window gave it.
  for (const auto& [key, state] : std::vector<std::pair<std::string, std::string>>{{"cadra/1/clip/3#edit", R"({"item":6})"},
                                                                                  {"cadra/1/clip/4#edit", R"({"item":77})"},
                                                                                  {"cadra/1/clip/5#edit", R"({"item":5.0})"},
                                                                                  {"cadra/1/clip/6#edit", "[5]"}}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(items.at(key).state, json(state));
    EXPECT_TRUE(items.at(key).assets.empty());
  }
}

// How each file the window lists is recognised, and which entry of a content stands.
TEST(CadraMedia, IdentifyingTheWindowsFiles) {
  testkit::TempDir dir;
  const std::string here = (dir / "here.mov").string(), twin = (dir / "twin.mov").string();
  // Two paths with equal bytes, so both hash to the same content and the rows can test which of
  // them is kept.
  write_file(here, "content A");
  write_file(twin, "content A");
  const std::string a = hash_of("content A");
  // These contents have no file behind them. They can only turn up through the proxy and name
  // tables filled in below.
  const std::string p(64, 'p'), n(64, 'n'), m(64, 'm');
  using Listed = std::map<uint64_t, std::pair<std::string, uint64_t>>;
  struct Case {
    std::string name;
    std::string media;
    // Listed maps the window's media number to the content hash and its size. The info map goes
    // the other way, from a hash to the single entry chosen for it, so two numbers may share a
    // hash in the first and not in the second.
    Listed listed;
    std::map<std::string, CadraWindowMedia> info;
  };
  // Reading "content A" gives hash a and 9 bytes. A proxy or a name match takes its size from the
  // tables instead. For clip.mov the tables know 100 and 200 bytes: a given size of 200 picks the
  // second, 300 matches neither, and with no usable size the 100-byte one is expected. For equal
  // contents the first entry stands, except that a hashed file displaces an earlier match by name.
  const std::vector<Case> cases{
      {"a hashed file", R"([{"item":1,"path":")" + here + R"("}])", {{1, {a, 9}}},
       {{a, {CadraMediaSource::hashed, 1, here}}}},
      {"a proxy, by its Windows form, without reading it", R"([{"item":2,"path":"//?/C:/px/a_proxy.mov"}])",
       {{2, {p, 40}}}, {{p, {CadraMediaSource::proxy, 2, "//?/C:/px/a_proxy.mov"}}}},
      {"by name, ASCII case ignored", R"([{"item":3,"path":"D:\\cam\\CLIP.MOV"}])", {{3, {n, 100}}},
       {{n, {CadraMediaSource::by_name, 3, "D:\\cam\\CLIP.MOV"}}}},
      {"by the entry's name when the path's last part does not fit",
       R"([{"item":3,"path":"/elsewhere/renamed.mov","name":"Clip.mov"}])", {{3, {n, 100}}},
       {{n, {CadraMediaSource::by_name, 3, "/elsewhere/renamed.mov"}}}},
      {"by the entry's name when the path has no last part", R"([{"item":3,"path":"/x/","name":"clip.mov"}])",
       {{3, {n, 100}}}, {{n, {CadraMediaSource::by_name, 3, "/x/"}}}},
      {"the size given picks the known file of that size", R"([{"item":4,"path":"/x/clip.mov","size":200}])",
       {{4, {m, 200}}}, {{m, {CadraMediaSource::by_name, 4, "/x/clip.mov"}}}},
      {"a size no known file has: no match", R"([{"item":4,"path":"/x/clip.mov","size":300}])", {}, {}},
      {"a size that is no unsigned integer is no size", R"([{"item":4,"path":"/x/clip.mov","size":"200"}])",
       {{4, {n, 100}}}, {{n, {CadraMediaSource::by_name, 4, "/x/clip.mov"}}}},
      {"no name fits", R"([{"item":4,"path":"/x/other.mov"}])", {}, {}},
      {"entries without an item or a text path are passed over",
       R"([{"item":-1,"path":")" + here + R"("},{"item":1,"path":7},{"path":")" + here + R"("},3])", {}, {}},
      {"two of one content: the first stands",
       R"([{"item":1,"path":")" + here + R"("},{"item":2,"path":")" + twin + R"("}])", {{1, {a, 9}}, {2, {a, 9}}},
       {{a, {CadraMediaSource::hashed, 1, here}}}},
      {"a later hashed one wins over a first recognised by name",
       R"([{"item":1,"path":"/x/a.mov"},{"item":2,"path":")" + here + R"("},{"item":3,"path":")" + twin + R"("}])",
       {{1, {a, 9}}, {2, {a, 9}}, {3, {a, 9}}}, {{a, {CadraMediaSource::hashed, 2, here}}}},
      {"a later one by name does not win over a proxy",
       R"([{"item":1,"path":"C:/px/a_proxy.mov"},{"item":2,"path":"/y/p.mov"}])", {{1, {p, 40}}, {2, {p, 40}}},
       {{p, {CadraMediaSource::proxy, 1, "C:/px/a_proxy.mov"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a fresh window with an empty timeline. The tables are filled after connecting,
    // so they affect only the listing called below.
    Window w;
    CadraConnector& conn = w.connect();
    // Proxies are keyed by the backslash form of the path. Rows write the same file as
    // //?/C:/px/a_proxy.mov and C:/px/a_proxy.mov, and both must reduce to this key. In the table
    // below, names are in lower case and paired with a size.
    conn.proxy_paths = {{"C:\\px\\a_proxy.mov", {p, 40}}};
    conn.media_by_name = {{{"a.mov", 9}, a}, {{"clip.mov", 100}, n}, {{"clip.mov", 200}, m}, {{"p.mov", 40}, p}};
    auto listed = cadra_list_media(conn, json(R"({"media":)" + c.media + "}"));
    ASSERT_TRUE(listed) << listed.error().joined();
    EXPECT_EQ(*listed, c.listed);
    EXPECT_EQ(conn.window_media_info, c.info);
    // The plain hash-to-number table must say the same as the detailed one, so its expected
    // content is derived from the row's info rather than written out twice.
    std::map<std::string, uint64_t> ids;
    for (const auto& [hash, shown] : c.info) ids.emplace(hash, shown.item);
    EXPECT_EQ(conn.window_media, ids);
    for (const auto& [hash, shown] : c.info) EXPECT_TRUE(cadra_has_key(conn, hash));
  }
}

TEST(CadraMedia, AListingRebuildsTheTables) {
  Window w;
  CadraConnector& conn = w.connect();
  conn.media_by_name = {{{"a.mov", 1}, std::string(64, 'a')}};
  ASSERT_TRUE(cadra_list_media(conn, json(R"({"media":[{"item":1,"path":"/x/a.mov"}]})")));
  ASSERT_EQ(conn.window_media.size(), 1u);
  // A media member that is no list still succeeds and counts as an empty listing. What the earlier
  // listing found must be gone, or an apply could send a number the window no longer has.
  ASSERT_TRUE(cadra_list_media(conn, json(R"({"media":"none"})")));
  EXPECT_TRUE(conn.window_media.empty());
  EXPECT_TRUE(conn.window_media_info.empty());
  EXPECT_FALSE(cadra_has_key(conn, std::string(64, 'a')));
}

TEST(CadraMedia, AFileThereButUnreadableFailsTheListing) {
  testkit::TempDir dir;
  const std::string good = (dir / "good.mov").string(), bad = (dir / "bad.mov").string();
  write_file(good, "good");
  write_file(bad, "bad");
  std::filesystem::create_directories(dir / "folder.mov");
  const std::string media = R"({"media":[{"item":1,"path":")" + good + R"("},{"item":2,"path":")" + bad +
                            R"("},{"item":3,"path":")" + (dir / "folder.mov").string() + R"("}]})";
  Window w;
  CadraConnectorEnv env;
  // The good file is hashed normally and the bad one fails with an I/O error, although it exists
  // on disk. The size handed in is checked for the good file: "good" is 4 bytes.
  env.hasher = [&](const std::string& path, uint64_t size) -> Result<ObjectId> {
    if (path == bad) return std::unexpected(Error::from_errno(EIO));
    EXPECT_EQ(size, 4u);
    return hash_file(path);
  };
  CadraConnector& conn = w.connect(std::move(env));
  auto listed = cadra_list_media(conn, json(media));
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().is(ErrorKind::io));
  // The export and the import that run it fail with it.
  w.peer.set_timeline(json(media));
  auto items = cadra_export_items(conn);
  ASSERT_FALSE(items);
  EXPECT_EQ(items.error().joined(), listed.error().joined());
  // Knowing an original for this hash gets the import past its check that the footage is on this
  // computer. It then reaches the listing, which fails on the unreadable file.
  conn.original_files[std::string(64, 'f')] = good;
  auto imported = cadra_import_media(conn, std::string(64, 'f'));
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error().joined(), listed.error().joined());

  // A file this user may not read, when the user is not one who reads everything.
  if (::geteuid() != 0) {
    Window plain;
    CadraConnector& c = plain.connect();
    ::chmod(bad.c_str(), 0);
    auto unreadable = cadra_list_media(c, json(media));
    EXPECT_FALSE(unreadable);
  }
}

TEST(CadraHashCache, FilesAreReadOnceAndAgainWhenRewritten) {
  testkit::TempDir dir;
  const std::string file = (dir / "a.mov").string();
  write_file(file, "first");
  int calls = 0;
  // Builds a new environment for each connector because connect consumes the one it is given. All
  // of them add to the same counter, which therefore counts reads across connectors.
  auto env = [&] {
    CadraConnectorEnv e;
    e.hasher = [&](const std::string& path, uint64_t) {
      ++calls;
      return hash_file(path);
    };
    return e;
  };
  Window w(timeline(R"([{"id":2,"edit":{"item":1}}])", R"([{"item":1,"path":")" + file + R"("}])"));
  CadraConnector& conn = w.connect(env());
  EXPECT_EQ(calls, 1) << "the first read hashed it";
  EXPECT_EQ(w.items().at("cadra/1/clip/2#edit").assets[0].hash, hash_of("first"));
  EXPECT_EQ(calls, 1) << "a second export reads no file";

  // "first" and "other" are both 5 bytes long, so the size cannot give the change away. The cache
  // has to notice the modification time.
  write_file(file, "other");
  // A modification time that surely differs, whatever the file system's resolution.
  timespec times[2] = {{0, UTIME_OMIT}, {1'000'000, 0}};
  // The access time is left alone and the modification time is set to 1,000,000 seconds after the
  // epoch, far from the time of the first write.
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(w.items().at("cadra/1/clip/2#edit").assets[0].hash, hash_of("other"));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(conn.hash_cache->size(), 1u) << "one entry per path";

  // The holder's cache serves the next connector: it reads nothing.
  auto shared = std::make_shared<FileHashCache>();
  CadraConnectorEnv first = env();
  first.hashes = shared;
  // This connector was handed an empty cache, not the one filled above, so it reads the file once
  // more and the count goes from 2 to 3. The next one is handed the same cache and leaves the
  // count at 3.
  Window one(timeline("[]", R"([{"item":1,"path":")" + file + R"("}])"));
  one.connect(std::move(first));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(one.connector->hash_cache, shared);
  CadraConnectorEnv second = env();
  second.hashes = shared;
  Window two(timeline("[]", R"([{"item":1,"path":")" + file + R"("}])"));
  two.connect(std::move(second));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(two.connector->window_media.at(hash_of("other")), 1u);
}

TEST(CadraHashCache, WithoutAHasherTheFileIsHashedHere) {
  testkit::TempDir dir;
  const std::string file = (dir / "a.mov").string();
  write_file(file, "bytes");
  Window w(timeline("[]", R"([{"item":1,"path":")" + file + R"("}])"));
  CadraConnector& conn = w.connect();
  ASSERT_TRUE(conn.hash_cache);
  // The presence check is fatal because the lookups that follow would throw on a missing path.
  ASSERT_EQ(conn.hash_cache->count(file), 1u);
  EXPECT_EQ(conn.hash_cache->at(file).hash, hash_of("bytes"));
  EXPECT_EQ(conn.hash_cache->at(file).stamp.size, 5u);
}

TEST(CadraApply, RefusedBeforeAnythingIsSent) {
  struct Case {
    std::string key;
    Item item;
    std::string error;
  };
  // The rows cover four reasons to refuse: a key that does not parse, a part its target does not
  // have (a clip has no mix, a track has no grade), an item whose kind is not the one the key
  // calls for, and footage with no known file.
  const std::vector<Case> cases{
      {"cadra/1/clip/2", item("cadra.clip", "{}"), "bad key cadra/1/clip/2"},
      {"cadra/1/shot/2#edit", item("cadra.clip", "{}"), "bad key cadra/1/shot/2#edit"},
      {"cadra/x/clip/2#edit", item("cadra.clip", "{}"), "invalid digit found in string"},
      {"cadra/1/clip/2#mix", item("cadra.mix", "{}"), "unknown part mix"},
      {"cadra/1/track/2#grade", item("cadra.grade", "{}"), "unknown part grade"},
      {"cadra/1/clip/2#edit", item("cadra.grade", "{}"),
       "cadra/1/clip/2#edit is cadra.clip, not cadra.grade"},
      {"cadra/1/track/2#mix", item("cadra.sound", "{}"), "cadra/1/track/2#mix is cadra.mix, not cadra.sound"},
      {"cadra/1/clip/2#edit", item("cadra.clip", R"({"media":")" + std::string(64, 'e') + R"("})"),
       "media " + std::string(64, 'e') + " is not on this computer yet"},
  };
  Window w;
  CadraConnector& conn = w.connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " " + c.item.kind);
    auto applied = cadra_apply_items(conn, c.key, &c.item);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().joined(), c.error);
  }
  // The log also holds reads, so an empty one shows that each refusal came before any call at all.
  // No part may be left waiting for a later edit either.
  EXPECT_TRUE(w.peer.log().empty());
  EXPECT_TRUE(conn.pending_parts.empty());
}

TEST(CadraApply, PartsGoOutUnderTheirTarget) {
  // Clip 2 has to be shown by the window, even without parts. A grade for a clip the window does
  // not show would be held back and not sent.
  Window w(timeline(R"([{"id":2}])"));
  CadraConnector& conn = w.connect();
  struct Case {
    std::string key;
    Item item;
    std::string sent;
  };
  // The target's number goes under clip or track according to the key, and the state goes under
  // the part's name. A null state is sent as null and is not taken for a removal.
  const std::vector<Case> cases{
      {"cadra/1/clip/2#edit", item("cadra.clip", R"({"cut":[1,2,3]})"),
       R"(holvan.apply {"clip":2,"edit":{"cut":[1,2,3]},"sequence":1})"},
      {"cadra/1/track/7#edit", item("cadra.track", R"({"lock":true})"),
       R"(holvan.apply {"edit":{"lock":true},"sequence":1,"track":7})"},
      {"cadra/1/track/7#mix", item("cadra.mix", "null"), R"(holvan.apply {"mix":null,"sequence":1,"track":7})"},
      {"cadra/1/clip/2#grade", item("cadra.grade", R"({"fx":{}})"),
       R"(holvan.apply {"clip":2,"grade":{"fx":{}},"sequence":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    w.peer.clear_log();
    auto applied = cadra_apply_items(conn, c.key, &c.item);
    ASSERT_TRUE(applied) << applied.error().joined();
    // Uses writes and not the full log, since a grade first reads the sequence to see whether its
    // clip is there.
    EXPECT_EQ(w.peer.writes(), (std::vector<std::string>{c.sent}));
  }
  // On the wire the keys stand in ascending byte order, at every level.
  w.peer.clear_log();
  Item edit = item("cadra.clip", R"({"z":1,"a":{"y":2,"b":3}})");
  ASSERT_TRUE(cadra_apply_items(conn, "cadra/1/clip/2#edit", &edit));
  const std::vector<std::string> lines = w.peer.lines();
  ASSERT_EQ(lines.size(), 1u);
  // The request's own id depends on how many calls came before, so the line is checked from both
  // sides of it. The input has z before a and y before b, and both levels come out sorted.
  EXPECT_TRUE(lines[0].starts_with(R"({"id":)")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(R"(,"method":"engine.execute","params":{"command":"holvan.apply",)"
                                 R"("params":{"clip":2,"edit":{"a":{"b":3,"y":2},"z":1},"sequence":1}}})"))
      << lines[0];
}

TEST(CadraApply, HeldPartsGoWithTheClipsEdit) {
  Window w(timeline(R"([{"id":2}])"));
  CadraConnector& conn = w.connect();
  const Item grade = item("cadra.grade", R"({"fx":{"glow":{}}})");
  const Item sound = item("cadra.sound", R"({"gain":2})");
  const Item later_grade = item("cadra.grade", R"({"fx":{"blur":{}}})");
  // The window does not show clip 9 of sequence 1, nor any clip of sequence 3.
  ASSERT_TRUE(cadra_apply_items(conn, "cadra/1/clip/9#grade", &grade));
  ASSERT_TRUE(cadra_apply_items(conn, "cadra/1/clip/9#sound", &sound));
  ASSERT_TRUE(cadra_apply_items(conn, "cadra/1/clip/9#grade", &later_grade));
  ASSERT_TRUE(cadra_apply_items(conn, "cadra/3/clip/9#grade", &grade));
  EXPECT_EQ(w.peer.log(), (std::vector<std::string>{R"(holvan.items {"sequence":1})", R"(holvan.items {"sequence":1})",
                                                    R"(holvan.items {"sequence":1})",
                                                    R"(holvan.items {"sequence":3})"}));
  EXPECT_EQ(conn.pending_parts.at({1, 9}), json(R"({"grade":{"fx":{"blur":{}}},"sound":{"gain":2}})"));

  // A track of the same number takes nothing of the clip's.
  w.peer.clear_log();
  const Item track = item("cadra.track", "{}");
  ASSERT_TRUE(cadra_apply_items(conn, "cadra/1/track/9#edit", &track));
  EXPECT_EQ(w.peer.writes(), (std::vector<std::string>{R"(holvan.apply {"edit":{},"sequence":1,"track":9})"}));

  w.peer.clear_log();
  const Item edit = item("cadra.clip", R"({"cut":[0,1,0]})");
  // The edit creates the clip, so the held grade and sound travel in the same call. The full log
  // is compared: an edit needs no read first, and the parts are not sent separately.
  ASSERT_TRUE(cadra_apply_items(conn, "cadra/1/clip/9#edit", &edit));
  EXPECT_EQ(w.peer.log(), (std::vector<std::string>{R"(holvan.apply {"clip":9,"edit":{"cut":[0,1,0]},)"
                                                    R"("grade":{"fx":{"blur":{}}},"sequence":1,"sound":{"gain":2}})"}));
  EXPECT_FALSE(conn.pending_parts.contains({1, 9}));
  EXPECT_TRUE(conn.pending_parts.contains({3, 9})) << "another sequence's clip keeps its own";

  // A refused apply does not hold the parts it took out again.
  w.peer.refuse("holvan.apply", "busy");
  auto refused = cadra_apply_items(conn, "cadra/3/clip/9#edit", &edit);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().joined(), "Cadra could not run engine.execute: busy");
  EXPECT_FALSE(refused.error().is(ErrorKind::io)) << "a refusal is no dead channel";
  EXPECT_TRUE(conn.pending_parts.empty());
}

TEST(CadraApply, RemovingParts) {
  // Clip 2 shows an edit part and clip 3 only a sound. That difference decides below whether
  // removing a grade or sound sends anything.
  Window w(timeline(R"([{"id":2,"edit":{}},{"id":3,"sound":{}}])"));
  CadraConnector& conn = w.connect();
  struct Case {
    std::string key;
    std::vector<std::string> writes;
  };
  // Removing the edit removes the whole clip or track. Removing a grade or a sound resets it to an
  // empty fx object, and only while the clip still shows its edit; otherwise there is nothing left
  // to reset. Removing a mix is accepted and sends nothing.
  const std::vector<Case> cases{
      {"cadra/1/clip/2#edit", {R"(holvan.apply {"clip":2,"remove":true,"sequence":1})"}},
      {"cadra/1/track/7#edit", {R"(holvan.apply {"remove":true,"sequence":1,"track":7})"}},
      {"cadra/1/clip/2#grade", {R"(holvan.apply {"clip":2,"grade":{"fx":{}},"sequence":1})"}},
      {"cadra/1/clip/2#sound", {R"(holvan.apply {"clip":2,"sequence":1,"sound":{"fx":{}}})"}},
      // Clip 3 shows no edit part, clip 4 is gone.
      {"cadra/1/clip/3#sound", {}},
      {"cadra/1/clip/4#grade", {}},
      {"cadra/1/clip/2#mix", {}},
      {"cadra/1/track/7#mix", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    w.peer.clear_log();
    // A null item is the request to remove the part.
    auto removed = cadra_apply_items(conn, c.key, nullptr);
    ASSERT_TRUE(removed) << removed.error().joined();
    EXPECT_EQ(w.peer.writes(), c.writes);
  }
  auto bad = cadra_apply_items(conn, "cadra/1/clip/2", nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().joined(), "bad key cadra/1/clip/2");
  // A failed export fails the removal.
  w.peer.refuse("holvan.items", "no timeline");
  // Removing a grade has to read the timeline first to learn whether the clip still exists, so a
  // refused read must stop it and not pass for a clip that is gone.
  auto failed = cadra_apply_items(conn, "cadra/1/clip/2#grade", nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().joined(), "Cadra could not run engine.execute: no timeline");
}

TEST(CadraImport, FootageTheWindowLacks) {
  testkit::TempDir dir;
  const std::string file = (dir / "new.mov").string();
  write_file(file, "new footage");
  const std::string h = hash_of("new footage");
  Window w;
  CadraConnector& conn = w.connect();

  auto not_here = cadra_import_media(conn, h);
  ASSERT_FALSE(not_here);
  EXPECT_EQ(not_here.error().joined(), "media " + h + " is not on this computer yet");
  EXPECT_TRUE(w.peer.log().empty());

  conn.original_files[h] = file;
  // The file is known now, so the import is sent. The peer has no import handler yet and its media
  // list stays empty, and the listing that follows the import does not find the footage. An
  // accepted import is therefore not enough by itself.
  auto not_added = cadra_import_media(conn, h);
  ASSERT_FALSE(not_added);
  EXPECT_EQ(not_added.error().joined(), "importing " + h + " did not add it");
  EXPECT_EQ(w.peer.log(), (std::vector<std::string>{R"(file.import {"paths":[")" + file + R"("]})", "holvan.items {}"}));

  // From here on the window lists an imported path under number 31. The connector learns that
  // number by listing again and hashing the file, not from the answer to the import.
  w.peer.on_import([&](Json& t, const Json& params) {
    t["media"] = Json(Json::Array{JsonObject{{"item", 31}, {"path", params.get("paths")->as_array()[0]}}});
  });
  w.peer.clear_log();
  auto added = cadra_import_media(conn, h);
  ASSERT_TRUE(added) << added.error().joined();
  EXPECT_EQ(*added, 31u);
  EXPECT_TRUE(cadra_has_key(conn, h));
  // Known now: nothing more is sent.
  w.peer.clear_log();
  EXPECT_EQ(cadra_import_media(conn, h), 31u);
  EXPECT_TRUE(w.peer.log().empty());

  // A clip's edit naming the footage goes out with the window's number.
  const Item edit = item("cadra.clip", R"({"media":")" + h + R"(","cut":[0,1,0]})");
  // The hash under media is exchanged for the window's number under item, the reverse of what an
  // export does. The footage is already known, so no second import shows among the writes.
  ASSERT_TRUE(cadra_apply_items(conn, "cadra/1/clip/2#edit", &edit));
  EXPECT_EQ(w.peer.writes(),
            (std::vector<std::string>{R"(holvan.apply {"clip":2,"edit":{"cut":[0,1,0],"item":31},"sequence":1})"}));
}

TEST(CadraImport, ARefusedImportFailsTheApply) {
  testkit::TempDir dir;
  const std::string file = (dir / "new.mov").string();
  write_file(file, "x");
  Window w;
  CadraConnector& conn = w.connect();
  conn.original_files[hash_of("x")] = file;
  w.peer.refuse("file.import", "no such format");
  const Item edit = item("cadra.clip", R"({"media":")" + hash_of("x") + R"("})");
  auto applied = cadra_apply_items(conn, "cadra/1/clip/2#edit", &edit);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().joined(), "Cadra could not run engine.execute: no such format");
  // The import was attempted and refused, and no apply followed it: the clip must not point at
  // footage the window does not have.
  EXPECT_EQ(w.peer.writes(), (std::vector<std::string>{R"(file.import {"paths":[")" + file + R"("]})"}));
}

TEST(CadraSummary, LinesOfAChange) {
  // A cut is a list of start, length and source start in ticks, with 254016000000 ticks to the
  // second. Half of that, 127008000000, is printed as 0.50s.
  const std::string second = "254016000000", half = "127008000000";
  struct Case {
    std::string name;
    std::optional<std::string> old_state;
    std::string new_state;
    std::vector<std::string> lines;
  };
  // Added effects come first in name order, then removed ones, and "new to this project" stands
  // last. A cut from [0,1,0] to [0,2,0] differs by one tick: the numbers still round to 0.00s, yet
  // the trim line appears because the exact values are compared. List entries that are missing or
  // no numbers count as 0.
  const std::vector<Case> cases{
      {"a new item with two effects", std::nullopt, R"({"fx":{"glow":{},"blur":{}},"opacity":1})",
       {"blur added", "glow added", "new to this project"}},
      {"a parameter's number", R"({"fx":{"blur":{"params":{"radius":{"value":{"Float":1}}}}}})",
       R"({"fx":{"blur":{"params":{"radius":{"value":{"Float":2.5}}}}}})", {"blur radius 1.00 -> 2.50"}},
      {"a parameter that is no number, and one new", R"({"fx":{"blur":{"params":{"mode":{"value":"a"}}}}})",
       R"({"fx":{"blur":{"params":{"mode":{"value":"b"},"size":{"value":{"Float":3}}}}}})",
       {"blur mode changed", "blur size changed"}},
      {"an unchanged parameter says nothing", R"({"fx":{"blur":{"params":{"r":{"value":{"Float":1}}}}}})",
       R"({"fx":{"blur":{"params":{"r":{"value":{"Float":1}}}}}})", {}},
      {"an effect added to an old one and one removed", R"({"fx":{"blur":{},"glow":{}}})",
       R"({"fx":{"glow":{},"tint":{}}})", {"tint added", "blur removed"}},
      {"the old item had no fx object", R"({"fx":3})", R"({"fx":{"glow":{}}})", {"glow added"}},
      {"the trim", R"({"cut":[0,)" + second + ",0]}", R"({"cut":[)" + half + "," + second + ",0]}",
       {"trimmed: starts 0.50s, 1.00s long, from source 0.00s (was 0.00s, 1.00s, 0.00s)"}},
      {"a cut that is no list counts as zeros", R"({"cut":"none"})", R"({"cut":[)" + second + R"(,"x"]})",
       {"trimmed: starts 1.00s, 0.00s long, from source 0.00s (was 0.00s, 0.00s, 0.00s)"}},
      {"the other lines of the state stay beside the trim", R"({"cut":[0,1,0],"speed":1})",
       R"({"cut":[0,2,0],"speed":2})",
       {"Speed 1.00 \xE2\x86\x92 2.00 (+1.00)", "trimmed: starts 0.00s, 0.00s long, from source 0.00s (was 0.00s, 0.00s, 0.00s)"}},
      {"an unchanged cut: no trim line", R"({"cut":[0,1,0],"speed":1})", R"({"cut":[0,1,0],"speed":2})",
       {"Speed 1.00 \xE2\x86\x92 2.00 (+1.00)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Item new_item = item("cadra.grade", c.new_state);
    std::optional<Item> old;
    if (c.old_state) old = item("cadra.grade", *c.old_state);
    // A missing old state becomes a null pointer, which marks the item as new.
    EXPECT_EQ(cadra_summarize(old ? &*old : nullptr, new_item), c.lines);
  }
}

TEST(CadraSummary, CutLinesGoOnlyWithTheTrimLine) {
  // A state whose own lines begin with "Cut": kept while the cut is the same.
  const Item old = item("cadra.clip", R"({"cut":[0,1,0],"cutoff":1})");
  const Item same_cut = item("cadra.clip", R"({"cut":[0,1,0],"cutoff":2})");
  EXPECT_EQ(cadra_summarize(&old, same_cut), (std::vector<std::string>{"Cutoff 1.00 \xE2\x86\x92 2.00 (+1.00)"}));
  // Now the cut changes too, and the trim line replaces the state's own lines that begin with
  // "Cut". The cutoff line goes with them, which leaves one line.
  const Item new_cut = item("cadra.clip", R"({"cut":[0,2,0],"cutoff":2})");
  auto lines = cadra_summarize(&old, new_cut);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("trimmed: ")) << lines[0];
  // A new item has no trim line, so its lines stay.
  EXPECT_EQ(cadra_summarize(nullptr, new_cut), (std::vector<std::string>{"new to this project"}));
}

TEST(CadraMediaPath, WhereAFootagesFileIs) {
  testkit::TempDir dir;
  const std::string shown = (dir / "shown.mov").string(), original = (dir / "orig.mov").string();
  write_file(shown, "s");
  write_file(original, "o");
  std::filesystem::create_directories(dir / "folder.mov");
  const std::string folder = (dir / "folder.mov").string();
  // A made-up name that matches neither file. The rows still expect a path, so the lookup goes by
  // the tables and does not hash what it finds.
  const std::string h(64, 'h');
  struct Case {
    std::string name;
    std::optional<CadraWindowMedia> in_window;
    std::optional<std::string> original;
    bool original_is_proxy;
    std::optional<std::string> path;
  };
  // The window's own file is used only if it was recognised by hashing and is still a regular
  // file. Otherwise the known original is tried, which must also be a regular file and must not be
  // listed as a proxy. If neither holds, there is no path.
  const std::vector<Case> cases{
      {"the window's hashed file", CadraWindowMedia{CadraMediaSource::hashed, 1, shown}, original, false, shown},
      {"a proxy in the window: the original", CadraWindowMedia{CadraMediaSource::proxy, 1, shown}, original, false,
       original},
      {"by name in the window: the original", CadraWindowMedia{CadraMediaSource::by_name, 1, shown}, original, false,
       original},
      {"the window's file gone: the original", CadraWindowMedia{CadraMediaSource::hashed, 1, shown + ".gone"},
       original, false, original},
      {"the window's file is a folder: the original", CadraWindowMedia{CadraMediaSource::hashed, 1, folder},
       original, false, original},
      {"an original that is a proxy", std::nullopt, original, true, std::nullopt},
      {"an original that is gone", std::nullopt, original + ".gone", false, std::nullopt},
      {"an original that is a folder", std::nullopt, folder, false, std::nullopt},
      {"nothing known", std::nullopt, std::nullopt, false, std::nullopt},
  };
  Window w;
  CadraConnector& conn = w.connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one connector, so each must start with empty tables or an earlier row's entry
    // could answer for it.
    conn.window_media_info.clear();
    conn.original_files.clear();
    conn.proxy_paths.clear();
    if (c.in_window) conn.window_media_info[h] = *c.in_window;
    if (c.original) conn.original_files[h] = *c.original;
    // Proxies are looked up by the Windows form of a path, so the key is converted here too; the
    // plain path would not match.
    if (c.original_is_proxy) conn.proxy_paths[to_windows_path(*c.original)] = {h, 1};
    EXPECT_EQ(cadra_media_path(conn, h), c.path);
  }
  EXPECT_TRUE(w.peer.log().empty());
}

TEST(CadraOpening, AClosedPortIsNamed) {
  uint16_t port;
  {
    // The inner scope ends the window and frees its port, which leaves a number that was just
    // valid and has no listener.
    CadraWindow gone;
    port = gone.port();
  }
  auto c = cadra_connect(port);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "Norvale Cadra is not listening on control port " + std::to_string(port));
  EXPECT_TRUE(c.error().is(ErrorKind::io));
}

TEST(CadraOpening, TheHoldersEnvComesBeforeTheFirstRead) {
  Window w(timeline(R"([{"id":2,"edit":{"item":1}}])", R"([{"item":1,"path":"/other/computer/a.mov"}])"));
  const std::string h(64, 'a');
  CadraConnectorEnv env;
  env.limits.timeout = std::chrono::milliseconds(4321);
  std::vector<std::string> seen;
  // Runs once the connector exists but before it reads the timeline. The listed path does not
  // exist here, so the first read can recognise a.mov only through the name entered now.
  env.prepare = [&](CadraConnector& c) {
    seen = w.peer.log();
    c.media_by_name[{"a.mov", 3}] = h;
  };
  CadraConnector& conn = w.connect(std::move(env));
  EXPECT_TRUE(seen.empty()) << "nothing was read before";
  // This also proves that prepare ran at all, since the log copy above would be empty without it.
  EXPECT_EQ(conn.window_media.at(h), 1u) << "the first read used the tables";
  EXPECT_EQ(conn.channel.limits().timeout, std::chrono::milliseconds(4321));
  EXPECT_EQ(conn.origin.port, w.peer.port());
  EXPECT_TRUE(conn.origin.tool.empty());
  EXPECT_EQ(cadra_window_call(conn, "file.save", Json::object()), Json());
  EXPECT_EQ(w.peer.log(), (std::vector<std::string>{"file.save {}"}));
}

TEST(CadraOpening, AWindowThatGoesAwayFailsAsTheChannel) {
  Window w;
  CadraConnector& conn = w.connect();
  // A channel that failed keeps its kind through the connector: the holder drops it.
  conn.channel.drop();
  auto items = cadra_export_items(conn);
  ASSERT_FALSE(items);
  EXPECT_TRUE(items.error().is(ErrorKind::io));
}

namespace {

// The handshake as the tool plays it.
std::vector<std::string> with_handshake(std::vector<std::string> rest) {
  // The script reads the opening request, answers it as id 1, and reads one more line that gets no
  // reply. The first real call is therefore id 2, the id the steps passed in have to answer.
  std::vector<std::string> steps{"read", R"(send {"id":1,"jsonrpc":"2.0","result":{}})", "read"};
  steps.insert(steps.end(), rest.begin(), rest.end());
  return steps;
}

}  // namespace

TEST(CadraOpening, ATooledLaunchReadsOnceAndAFailureEndsTheTool) {
  {
    SCOPED_TRACE("a refused first read");
    // After refusing, the tool hangs and does not exit by itself. If its process is gone
    // afterwards, the failed launch must have ended it.
    ToolScript tool(with_handshake(
        {"read", R"(send {"id":2,"jsonrpc":"2.0","result":{"isError":true,"content":[{"text":"no project"}]}})",
         "hang"}));
    bool prepared = false;
    CadraConnectorEnv env;
    // A positive pid shows that the tool is already running when prepare is called.
    env.prepare = [&](CadraConnector& c) { prepared = c.channel.tool_pid() > 0; };
    auto c = cadra_launch(LINE_PEER_PATH, std::string("/p/cut.cadra"), std::move(env));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().joined(), "Cadra could not run holvan.items: no project");
    EXPECT_TRUE(prepared);
    const pid_t pid = tool.pid();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(reaped(pid)) << "the tool was ended and waited for";
    EXPECT_EQ(tool.log()[1], "args mcp --project /p/cut.cadra");
  }
  {
    SCOPED_TRACE("the tool ends instead of answering");
    // The tool reads the first call and exits without an answer. This must come out as an I/O
    // failure, the kind that marks a dead channel, whereas the refusal above came over a working
    // one.
    ToolScript tool(with_handshake({"read", "exit 0"}));
    auto c = cadra_launch(LINE_PEER_PATH, std::nullopt);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().joined(), "Cadra's engine stopped");
    EXPECT_TRUE(c.error().is(ErrorKind::io));
    EXPECT_TRUE(reaped(tool.pid()));
    // Without a project the tool is started with --demo; with one, as in the block above, with
    // --project and the path.
    EXPECT_EQ(tool.log()[1], "args mcp --demo");
  }
  {
    SCOPED_TRACE("a good first read");
    // The timeline comes back under structuredContent, and its idBlock of 3 shows that the first
    // read was taken in.
    ToolScript tool(with_handshake(
        {"read", R"(send {"id":2,"jsonrpc":"2.0","result":{"structuredContent":{"idBlock":3}}})", "hang"}));
    auto c = cadra_launch(LINE_PEER_PATH, std::nullopt);
    ASSERT_TRUE(c) << c.error().joined();
    EXPECT_EQ(c->id_block, 3u);
    EXPECT_EQ(c->origin.tool, LINE_PEER_PATH);
    EXPECT_FALSE(c->origin.port);
    EXPECT_FALSE(c->origin.project);
    // The pid is taken while the tool is still running, because dropping the channel ends the
    // process and the last check needs its number.
    const pid_t pid = c->channel.tool_pid();
    EXPECT_EQ(pid, tool.pid());
    c->channel.drop();
    EXPECT_TRUE(reaped(pid));
  }
}
