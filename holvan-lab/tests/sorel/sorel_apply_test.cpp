/*
 * Tests the write side of the Sorel connector against a CatalogPeer, a catalog on a local port
 * that answers commands and logs each one as its name, a space and its parameters as JSON. A
 * typical test connects, exports once so that the connector's table of names and ids is filled,
 * clears the log, applies an item and compares the log with the exact commands expected. The later
 * tests set the connector's tables or its hash cache directly and check the lookups over them. The
 * preview renderer needs no catalog: it runs a shell script that records what it was given.
 */
#include "sorel/sorel_apply.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "catalog_peer.hpp"
#include "temp_dir.hpp"

using namespace holvan;
using holvan::testpeer::CatalogPeer;
namespace fs = std::filesystem;

namespace {

// The parse result is dereferenced unchecked, so the text has to be well-formed JSON.
Json json(std::string_view text) { return *parse_json(text); }

// The peer is declared before the connector because members are built in that order and connecting
// needs the peer's port. They are destroyed in reverse, so the connector goes while its peer still
// exists. The photos are set only after connecting, which works because a connect reads nothing
// from the catalog.
struct Catalog {
  CatalogPeer peer;
  SorelConnector connector;
  explicit Catalog(std::vector<Json> photos) : connector(connect(peer)) { peer.set_photos(std::move(photos)); }
  // Throws on failure because a gtest ASSERT cannot be used on the way into a constructor; gtest
  // reports the exception as a failure of the running test.
  static SorelConnector connect(CatalogPeer& peer) {
    auto c = sorel_connect(peer.port());
    if (!c) throw std::runtime_error(c.error().joined());
    return std::move(*c);
  }
};

// Reads in binary so that bytes compare unchanged. A file that cannot be opened gives an empty
// string, so a missing file shows up as a failed comparison.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

// The commands each apply sends, after its "photo.inspect", as the catalog logged them.
TEST(SorelApply, CommandSequences) {
  // The log writes object keys in sorted order, so the expected texts must do the same, whatever
  // order a case's state uses: exposure before contrast in a state is logged as contrast before
  // exposure.
  const std::string select = R"(library.select {"active":7,"ids":[7]})";
  struct Case {
    std::string name;
    std::string current;  // the catalog's photo 7, named N
    std::string kind;
    std::string state;
    std::vector<std::string> sent;
  };
  // In the case with a dropped key, the catalog holds exposure and vignette and the new state only
  // exposure. The merge names exposure alone and says nothing of vignette, so a reset has to come
  // before it. Selects go out as one command per differing field and need no library.select, while
  // develop and meta select the photo first.
  std::vector<Case> cases{
      {"develop unchanged sends nothing", R"({"develop":{"exposure":1}})", "sorel.develop", R"({"exposure":1})", {}},
      {"develop changed", R"({"develop":{"exposure":1}})", "sorel.develop", R"({"exposure":2,"contrast":1})",
       {select, R"(develop.merge {"label":"Holvan","settings":{"contrast":1,"exposure":2}})"}},
      {"1 and 1.0 differ", R"({"develop":{"exposure":1}})", "sorel.develop", R"({"exposure":1.0})",
       {select, R"(develop.merge {"label":"Holvan","settings":{"exposure":1.0}})"}},
      {"a key dropped: reset first", R"({"develop":{"exposure":1,"vignette":2}})", "sorel.develop",
       R"({"exposure":1})",
       {R"(develop.reset {"ids":[7]})", select, R"(develop.merge {"label":"Holvan","settings":{"exposure":1}})"}},
      {"null settings over an object: no reset", R"({"develop":{"exposure":1}})", "sorel.develop", "null",
       {select, R"(develop.merge {"label":"Holvan","settings":null})"}},
      {"no develop in the catalog", R"({})", "sorel.develop", "null",
       {select, R"(develop.merge {"label":"Holvan","settings":null})"}},
      {"selects: only what differs, in order", R"({"rating":1,"flag":"pick","label":"red"})", "sorel.selects",
       R"({"rating":4,"flag":"pick","label":"blue"})",
       {R"(photo.rate {"ids":[7],"rating":4})", R"(photo.label {"ids":[7],"label":"blue"})"}},
      {"selects: a text rating goes as 0", R"({"rating":3})", "sorel.selects", R"({"rating":"five"})",
       {R"(photo.rate {"ids":[7],"rating":0})"}},
      {"selects: a flag gone goes as none; no label either side sends nothing", R"({"flag":"reject"})",
       "sorel.selects", R"({})", {R"(photo.flag {"flag":"none","ids":[7]})"}},
      {"selects: rating 1 and 1.0 differ", R"({"rating":1})", "sorel.selects", R"({"rating":1.0})",
       {R"(photo.rate {"ids":[7],"rating":0})"}},
      {"selects: a null label is a value", R"({})", "sorel.selects", R"({"label":null})",
       {R"(photo.label {"ids":[7],"label":"none"})"}},
      {"meta under the catalog's names", R"({"meta":{"title":"same"}})", "sorel.meta",
       R"({"title":"same","alt_text":"A","city":null,"unknown":1})",
       {select, R"(photo.setMeta {"altText":"A","city":null,"ids":[7],"title":"same"})"}},
      {"meta with no field", R"({})", "sorel.meta", R"({})", {select, R"(photo.setMeta {"ids":[7]})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json current = json(c.current);
    // The id and hash are added here so that each case lists only the fields it is about; the hash
    // N is the name the apply looks up.
    current["id"] = Json(7);
    current["content_hash"] = Json("N");
    Catalog cat({current});
    // The export records N as photo 7. Without it the apply would have to read the whole catalog
    // first, and that command would stand in the log.
    ASSERT_TRUE(sorel_export_items(cat.connector));
    cat.peer.clear_log();
    Item item{c.kind, "x", 1, json(c.state), {}};
    // Dropping the six characters of "sorel." turns sorel.develop into the key N#develop.
    auto applied = sorel_apply_items(cat.connector, "N#" + c.kind.substr(6), &item);
    ASSERT_TRUE(applied) << applied.error().joined();
    // The inspect is expected even where nothing is sent after it: the item is compared with the
    // photo as the catalog holds it now, not as the export saw it.
    std::vector<std::string> expected{R"(photo.inspect {"id":7})"};
    expected.insert(expected.end(), c.sent.begin(), c.sent.end());
    EXPECT_EQ(cat.peer.log(), expected);
  }
}

// Pins which check answers first. A missing item is refused before any command, an unknown photo
// before the item's kind is looked at, and a foreign kind only after the photo was inspected.
TEST(SorelApply, RefusalsAndTheirOrder) {
  Catalog cat({json(R"({"id":7,"content_hash":"N"})")});
  ASSERT_TRUE(sorel_export_items(cat.connector));
  cat.peer.clear_log();

  auto removed = sorel_apply_items(cat.connector, "N#develop", nullptr);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().joined(), "removing photos through Holvan is not supported yet (key N#develop)");
  EXPECT_TRUE(cat.peer.log().empty());

  Item other{"cadra.clip", "edit", 1, Json(), {}};
  auto foreign = sorel_apply_items(cat.connector, "N#develop", &other);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().joined(), "the Sorel connector does not own kind cadra.clip");
  EXPECT_EQ(cat.peer.log(), (std::vector<std::string>{R"(photo.inspect {"id":7})"}));

  cat.peer.clear_log();
  // The item is still of a foreign kind, yet the error is about the photo. M is not in the table,
  // so the catalog is read once more before the apply gives up.
  auto unknown = sorel_apply_items(cat.connector, "M#develop", &other);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().joined(), "Sorel has no photo M");
  EXPECT_EQ(cat.peer.log(), (std::vector<std::string>{"photo.inspectMany {}"}));

  // The first refused command ends the apply.
  cat.peer.answer("library.select", [](const Json&) { return CatalogPeer::refused("locked"); });
  cat.peer.clear_log();
  Item develop{"sorel.develop", "develop", 1, json(R"({"a":1})"), {}};
  auto refused = sorel_apply_items(cat.connector, "N#develop", &develop);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().joined(), "Sorel could not run library.select: locked");
  // The list from writes() leaves out reading commands, so the photo.inspect of this apply is not
  // in it. That develop.merge is absent shows that nothing follows the refused select.
  EXPECT_EQ(cat.peer.writes(), (std::vector<std::string>{R"(library.select {"active":7,"ids":[7]})"}));
}

// Both photos carry the hash N, so the hash alone cannot tell them apart. The copy part of the key
// must lead to id 2; an edit sent to id 1 would change the base photo instead.
TEST(SorelApply, AVirtualCopysEditLandsOnTheCopy) {
  Catalog cat({json(R"({"id":1,"content_hash":"N","rating":0})"),
               json(R"({"id":2,"content_hash":"N","copy_of":1,"copy_name":"B","rating":0})")});
  ASSERT_TRUE(sorel_export_items(cat.connector));
  cat.peer.clear_log();
  Item selects{"sorel.selects", "selects", 1, json(R"({"rating":5})"), {}};
  ASSERT_TRUE(sorel_apply_items(cat.connector, "N#copy:B#selects", &selects));
  EXPECT_EQ(cat.peer.log(),
            (std::vector<std::string>{R"(photo.inspect {"id":2})", R"(photo.rate {"ids":[2],"rating":5})"}));
}

// No export runs first, so the connector's tables start empty and the Prevex export has to find
// the id of N by reading the catalog itself.
TEST(SorelApply, MediaCommands) {
  Catalog cat({json(R"({"id":7,"content_hash":"N"})")});
  cat.peer.answer("library.import", [](const Json&) { return CatalogPeer::ok(json(R"({"imported":2})")); });
  // The paths are sent in the order given, not sorted, and the catalog's result is handed back to
  // the caller as it came.
  EXPECT_EQ(*sorel_import_files(cat.connector, {"/b/2.jpg", "/a/1.jpg"}), json(R"({"imported":2})"));
  // The delete takes a catalog id, not a name: 9 is sent on although the catalog lists only photo
  // 7.
  ASSERT_TRUE(sorel_delete_photo(cat.connector, 9));
  ASSERT_TRUE(sorel_add_from_prevex(cat.connector, "/m/p.rvpk", "hh", "a.cr3"));
  // An empty file name leaves the fileName member out of the command instead of sending an empty
  // text.
  ASSERT_TRUE(sorel_add_from_prevex(cat.connector, "/m/q.rvpk", "hq", ""));
  // A full item key is accepted here; the part after the name is cut before the lookup.
  ASSERT_TRUE(sorel_export_prevex(cat.connector, "N#develop", "/out/N.rvpk"));
  EXPECT_EQ(cat.peer.writes(), (std::vector<std::string>{
                                   R"(library.import {"mode":"add","paths":["/b/2.jpg","/a/1.jpg"]})",
                                   R"(photo.deletePermanently {"ids":[9]})",
                                   R"(library.addFromPrevex {"contentHash":"hh","fileName":"a.cr3","prevex":"/m/p.rvpk"})",
                                   R"(library.addFromPrevex {"contentHash":"hq","prevex":"/m/q.rvpk"})",
                                   R"(photo.exportPrevex {"id":7,"path":"/out/N.rvpk"})",
                               }));
  auto missing = sorel_export_prevex(cat.connector, "M", "/out/M.rvpk");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().joined(), "Sorel has no photo M");
}

// A reset is needed exactly when a key of the current settings is missing from the next ones.
// Changed values and added keys do not need one, and a key whose value is null still counts as
// present, so going from {"a":null} to {} needs a reset.
TEST(SorelApply, DevelopNeedsReset) {
  struct Case {
    std::string current, next;
    bool reset;
  };
  for (const Case& c : std::vector<Case>{{R"({"a":1,"b":2})", R"({"a":1})", true},
                                         {R"({"a":1})", R"({"a":2,"b":3})", false},
                                         {R"({})", R"({})", false},
                                         {R"({"a":null})", R"({})", true}}) {
    EXPECT_EQ(develop_needs_reset(json(c.current).as_object(), json(c.next).as_object()), c.reset)
        << c.current << " -> " << c.next;
  }
}

TEST(SorelApply, ShowsOwnFile) {
  using Ids = std::map<std::string, uint64_t>;
  struct Case {
    std::string name;
    Ids photos, previews, prevex;
    std::string asked;
    bool own;
  };
  // One rule fits all rows. The asked name up to its first hash must be in photos, and the id
  // under the whole asked name must differ from the ids in previews and prevex, where two missing
  // entries count as equal. For N#copy:B with no id of its own, previews 2 and prevex 3 both
  // differ from a missing id, giving true; with prevex missing as well, that pair is equal, giving
  // false.
  std::vector<Case> cases{
      {"not seen at the last read", {{"M", 1}}, {}, {}, "N", false},
      {"its own file", {{"N", 1}}, {}, {}, "N", true},
      {"shown from the project's preview file", {{"N", 1}}, {{"N", 1}}, {}, "N", false},
      {"a preview photo beside the one that carries the name", {{"N", 1}}, {{"N", 2}}, {}, "N", true},
      {"shown from a Prevex package", {{"N", 1}}, {}, {{"N", 1}}, "N", false},
      {"a Prevex photo beside the one that carries the name", {{"N", 1}}, {}, {{"N", 3}}, "N", true},
      {"a copy not read, base seen, both other photos", {{"N", 1}}, {{"N#copy:B", 2}}, {{"N#copy:B", 3}},
       "N#copy:B", true},
      {"a copy not read, base seen, one other photo", {{"N", 1}}, {{"N#copy:B", 2}}, {}, "N#copy:B", false},
      {"the base counts up to the first hash", {{"N#copy:B", 1}}, {}, {}, "N#copy:B", false},
  };
  // One connector serves all rows because these lookups read only its tables, which each row
  // replaces in full. The empty log at the end confirms that no command was sent.
  CatalogPeer peer;
  auto c = sorel_connect(peer.port());
  ASSERT_TRUE(c);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    c->photo_ids = k.photos;
    c->preview_file_ids = k.previews;
    c->prevex_ids = k.prevex;
    EXPECT_EQ(sorel_shows_own_file(*c, k.asked), k.own);
  }
  c->preview_file_ids = {{"N", 4}, {"N#copy:B", 5}};
  c->prevex_ids = {{"N", 6}};
  EXPECT_EQ(sorel_preview_file_photo_id(*c, "N#copy:B"), 5u);
  EXPECT_EQ(sorel_preview_file_photo_id(*c, "N#develop"), std::nullopt) << "the whole name, no cut";
  // N stands in both tables, as 4 among the preview files and 6 among the Prevex photos; the
  // Prevex entry is the one returned.
  EXPECT_EQ(sorel_preview_photo_id(*c, "N"), 6u);
  EXPECT_EQ(sorel_preview_photo_id(*c, "M"), std::nullopt);
  EXPECT_TRUE(peer.log().empty());
}

// Three files with equal bytes share one hash, so each of them can answer for it. The lookup must
// pass over candidates that are gone or have changed since they were hashed.
TEST(SorelApply, PhotoFileByHash) {
  testkit::TempDir dir;
  const std::string a = (dir / "a.raw").string(), b = (dir / "b.raw").string(), c = (dir / "c.raw").string();
  for (const auto& path : {a, b, c}) std::ofstream(path) << "same";
  CatalogPeer peer;
  auto conn = sorel_connect(peer.port());
  ASSERT_TRUE(conn);
  FileHashCache& cache = *conn->file_hashes;
  for (const auto& path : {a, b, c}) ASSERT_TRUE(file_hash(cache, path));
  // Any entry would do here, as all three hold the same hash.
  const std::string hash = cache.begin()->second.hash;
  EXPECT_EQ(sorel_photo_file(*conn, hash), a) << "the first in key order";
  fs::remove(a);
  EXPECT_EQ(sorel_photo_file(*conn, hash), b) << "a file that is gone is passed over";
  // Rewritten since it was hashed: it holds other bytes now.
  std::ofstream(b) << "other bytes";
  // The new text has 11 bytes against the 4 of the old one, so the change shows in the size even
  // if the modification time has not moved.
  EXPECT_EQ(sorel_photo_file(*conn, hash), c);
  EXPECT_EQ(sorel_photo_file(*conn, std::string(64, '0')), std::nullopt);
}

// The text is looked for in the outer message and in the causes under it, since callers add
// context on the way up. The match is case-sensitive.
TEST(SorelApply, IsUnknownCommandReadsTheWholeChain) {
  struct Case {
    Error error;
    bool unknown;
  };
  for (const auto& c : std::vector<Case>{
           {Error("Sorel could not run photo.exportPrevex: unknown command photo.exportPrevex"), true},
           {Error("unknown command").context("cannot export"), true},
           {Error("Unknown Command").context("cannot export"), false},
           {Error("Sorel could not run photo.exportPrevex: disk full"), false},
       }) {
    EXPECT_EQ(is_unknown_command(c.error), c.unknown) << c.error.joined();
  }
}

// The tool of a rendered preview, as a script: it logs its arguments and the
// settings it was given, then does what the test says.
class RenderTool {
 public:
  // Counted after the script's own name, the arguments put the input at $2, the output at $4 and
  // the settings file at ${10}. The braces matter: a shell reads $10 as $1 followed by a zero. The
  // test's own commands run last, so the logs exist even when they fail or hang.
  explicit RenderTool(const std::string& then) {
    std::ofstream(dir_ / "render") << "#!/bin/sh\n"
                                      "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                                   << (dir_ / "args").string() << "'\n"
                                   << "cat \"${10}\" > '" << (dir_ / "settings-seen").string() << "'\n"
                                   << then << "\n";
    ::chmod((dir_ / "render").c_str(), 0755);
  }
  std::string path() const { return (dir_ / "render").string(); }
  std::string args() const { return read_file(dir_ / "args"); }
  // Reads the copy the script made, because the settings file itself is removed by the time the
  // render returns.
  std::string settings_seen() const { return read_file(dir_ / "settings-seen"); }
  fs::path dir() const { return dir_.path(); }

 private:
  testkit::TempDir dir_;
};

// Success takes both an exit code of 0 and an output file: the second and third cases exit with 0
// but write nothing, and the last one writes the output but exits with 2.
TEST(SorelApply, RenderPreview) {
  struct Case {
    std::string name;
    std::string script;  // after the logging
    std::optional<std::string> error;
  };
  // The tool's error output becomes the end of the message, with the white space around it
  // trimmed. The octal 377 is the byte 0xFF, which is not valid UTF-8, so it arrives as the three
  // bytes of the replacement character U+FFFD.
  std::vector<Case> cases{
      {"made", "cp \"$2\" \"$4\"", std::nullopt},
      {"exit 0 without an output", "echo '  nothing written \n' >&2", "Sorel could not make a preview of IN: nothing written"},
      {"exit 0 with nothing said", "true", "Sorel could not make a preview of IN: "},
      {"refused", "cp \"$2\" \"$4\"; printf 'bad \\377 settings\\n' >&2; exit 2",
       "Sorel could not make a preview of IN: bad \xEF\xBF\xBD settings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RenderTool tool(c.script);
    testkit::TempDir work;
    const std::string input = (work / "in.cr3").string(), output = (work / "out.jpg").string();
    std::ofstream(input) << "raw";
    auto rendered = sorel_render_preview(tool.path(), input, output);
    if (c.error) {
      ASSERT_FALSE(rendered);
      std::string expected = *c.error;
      // IN marks the place of the input path, which is known only once the temporary folder
      // exists.
      expected.replace(expected.find("IN"), 2, input);
      EXPECT_EQ(rendered.error().joined(), expected);
    } else {
      ASSERT_TRUE(rendered) << rendered.error().joined();
      EXPECT_EQ(read_file(output), "raw");
    }
    const std::string settings = (work / "out.settings.json").string();
    // The order is part of the check, since the script finds its files by position.
    EXPECT_EQ(tool.args(), "render\n" + input + "\n-o\n" + output + "\n--size\n2560\n--quality\n90\n--settings\n" +
                               settings + "\n");
    EXPECT_EQ(tool.settings_seen(), R"({"detail":{"nr_color":0.0,"sharpen_amount":0.0},"orientation":"Normal"})");
    EXPECT_FALSE(fs::exists(settings)) << "the settings file goes on every path";
  }
}

// The exec lets sleep take over the shell's process. The limit of 500 ms is passed in so that the
// test need not wait for the default one, and it returns in the message.
TEST(SorelApply, RenderPreviewThatHangsIsStopped) {
  RenderTool tool("exec sleep 600");
  testkit::TempDir work;
  const std::string input = (work / "in.cr3").string(), output = (work / "out.jpg").string();
  std::ofstream(input) << "raw";
  auto rendered = sorel_render_preview(tool.path(), input, output, std::chrono::milliseconds(500));
  ASSERT_FALSE(rendered);
  EXPECT_EQ(rendered.error().joined(), "Sorel could not make a preview of " + input + ": " + tool.path() +
                                           " did not finish within 500 ms; it was stopped with what it started");
  EXPECT_FALSE(fs::exists(work / "out.settings.json"));
}

TEST(SorelApply, RenderPreviewThatCannotRun) {
  testkit::TempDir work;
  const std::string output = (work / "out.jpg").string();
  auto missing = sorel_render_preview("/nonexistent/sorel", "in.cr3", output);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "cannot start /nonexistent/sorel");
  // Two links: the failed start and the cause beneath it.
  EXPECT_EQ(missing.error().chain().size(), 2u);
  // The settings are written before the tool is started, so a failed start has to remove them too.
  EXPECT_FALSE(fs::exists(work / "out.settings.json"));

  // The settings file cannot be written: nothing runs.
  auto unwritable = sorel_render_preview("/nonexistent/sorel", "in.cr3", (work / "no" / "out.jpg").string());
  ASSERT_FALSE(unwritable);
  // This tool does not exist either, so an attempt to start it would give exactly this message.
  // Any other message shows that the failed write ended the call first.
  EXPECT_NE(unwritable.error().message(), "cannot start /nonexistent/sorel");
}

// Only an extension of the file name itself is replaced: the last one when there are several, none
// when the only dot leads the name, and never a dot in a folder's name, as in /p.d/a.
TEST(SorelApply, SettingsBesideTheOutput) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/p/a.jpg", "/p/a.settings.json"},
      {"/p/a.b.jpg", "/p/a.b.settings.json"},
      {"/p/a", "/p/a.settings.json"},
      {"/p/.hidden", "/p/.hidden.settings.json"},
      {"/p.d/a", "/p.d/a.settings.json"},
  };
  for (const auto& [out, settings] : cases) EXPECT_EQ(preview_settings_path(out), settings) << out;
}
