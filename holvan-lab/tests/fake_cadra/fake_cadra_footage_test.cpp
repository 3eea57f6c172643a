// The stand-in Cadra editor's footage as a real program: relinking media
// items, attaching proxies, media this computer lacks, and the tool's proxy
// job as the daemon runs it, with the faults of each.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "atomic_file.hpp"
#include "fake_cadra_fake.hpp"
#include "json.hpp"
#include "temp_dir.hpp"

using namespace holvan;
namespace fs = std::filesystem;

namespace {

using namespace fake_cadra_test;

// All four parameters are sent every time, so rows that test a missing or mistyped one write their
// JSON out by hand. The path goes through jtext() because a backslash or quote in it would break
// the request.
std::string relink(uint64_t item, const std::string& path, bool force = true, bool others = false) {
  return R"({"force":)" + std::string(force ? "true" : "false") + R"(,"item":)" + std::to_string(item) + R"(,"path":)" +
         jtext(path) + R"(,"relinkOthers":)" + (others ? "true" : "false") + "}";
}

// There is no switch for force here; the row that leaves it out is written by hand.
std::string attach(uint64_t item, const std::string& path) {
  return R"({"force":true,"item":)" + std::to_string(item) + R"(,"path":)" + jtext(path) + "}";
}

// "media.createProxies" as the daemon sends it, with the parts a row changes.
struct Job {
  // A plain path, which params() quotes and escapes.
  std::string destination;
  // This and the fields below hold raw JSON and not plain values, so that a row can send a wrong
  // type, such as 3 for the list or a quoted "no" for a flag. A text therefore needs its own
  // quotes, as the preset shows.
  std::string items = "[3]";
  std::string preset = R"("h264_quarter")";
  std::string wait = "true";
  std::string attach = "false";
  // The request always carries all five parameters, so a row for a missing one cannot be built
  // with this.
  std::string params() const {
    return R"({"attach":)" + attach + R"(,"destination":)" + jtext(destination) + R"(,"items":)" + items +
           R"(,"preset":)" + preset + R"(,"wait":)" + wait + "}";
  }
};

// Bytes that differ from place to place, so a proxy holding the wrong part
// of its original does not pass.
std::string pattern(size_t n) {
  std::string out(n, '\0');
  // The factor 7 alone would repeat every 256 bytes; the slow term i / 251 shifts later stretches.
  // Byte 0 is 0, while byte 256 is (1792 + 1) % 256 = 1.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7 + i / 251) % 256);
  return out;
}

// Without a size the member is left out and not written as null, which is how the listing shows
// media whose size is unknown.
std::string media_entry(uint64_t item, const std::string& name, const std::string& path, std::optional<uint64_t> size) {
  std::string out = R"({"item":)" + std::to_string(item) + R"(,"name":)" + jtext(name) + R"(,"path":)" + jtext(path);
  if (size) out += R"(,"size":)" + std::to_string(*size);
  return out + "}";
}

// The log file's lines, each one JSON value.
Json log_file(const fs::path& file) {
  // A file that cannot be read gives an empty list, so callers check for lines before they index.
  // Text after the last newline is not taken as a line.
  Json out = Json::array();
  const std::string text = read_file(file).value_or("");
  for (size_t from = 0, nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1)
    out.push_back(js(text.substr(from, nl - from)));
  return out;
}

// Names come in the order the directory gives them, which is not defined, so compare the result
// with no name or one name, or sort it first. The folder must exist, as the iterator throws
// otherwise. Subfolders are listed too, but not their contents.
std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  return out;
}

// The parameter is the wire form, so each test here runs once over each form against a folder of
// its own.
class FakeCadraFootage : public ::testing::TestWithParam<Form> {
 protected:
  testkit::TempDir dir;
  // Makes the parent folders as needed and returns the full path as text, ready for a request.
  std::string write(const std::string& name, const std::string& bytes) {
    fs::create_directories((dir / name).parent_path());
    EXPECT_TRUE(write_file_atomic(dir / name, bytes));
    return (dir / name).string();
  }
  // Reads what the fake stores, over the test port, as opposed to what holvan.items shows. If
  // there is no state the result is null, so a later lookup fails as a plain mismatch.
  Json state(Fake& fake) { return at(fake.test(R"({"op":"state"})"), "/state").value_or(Json()); }
};

// Relinks and proxies, in order, on one imported item: what each answers and
// which file the listing then gives for the item.
TEST_P(FakeCadraFootage, RelinkAndProxiesChangeTheFileTheItemPlays) {
  // The sizes matter: a.mov and b.mov have ten bytes each with different content, c.mov has five.
  // Size decides whether a relink without force is taken, so a can replace b but c cannot.
  const std::string a = write("a.mov", "ten bytes!"), b = write("b.mov", "ten bytes?"), c = write("c.mov", "five!");
  const std::string proxy = write("proxies/a_proxy.mov", "tiny"), proxy2 = write("proxies/a2_proxy.mov", "tin");
  std::string c_backslashed = c;
  // Turns just the last slash, which mixes both kinds in one path. The listing after that relink
  // must show the path with forward slashes again.
  c_backslashed[c_backslashed.rfind('/')] = '\\';
  Fake fake(GetParam(), dir.path());
  ASSERT_TRUE(fake.engine("file.import", R"({"paths":[)" + jtext(a) + "]}").ok);
  // The rows build on each other and must stay in this order. The item starts at a, goes to b,
  // keeps b through the refusals, returns to a and ends at c with size 5. The name stays "a.mov"
  // throughout, because a relink changes the path and size but not the name.
  check_rows(
      fake,
      {
          {"media.relink", relink(3, b), "/relinked", "[3]"},
          {"holvan.items", "{}", "/media", "[" + media_entry(3, "a.mov", b, 10) + "]"},
          {"media.relink", relink(9, a), "", "no media item 9", true},
          {"media.relink", relink(3, "/no/such.mov"), "", "cannot relink to /no/such.mov: no such file", true},
          {"media.relink", relink(3, dir.path().string()), "", "no such file", true},  // a folder
          {"media.relink", relink(3, c, /*force=*/false), "", c + " does not match media item 3", true},
          {"media.relink", R"({"force":"yes","item":3,"path":)" + jtext(c) + R"(,"relinkOthers":false})", "",
           "force must be true or false", true},
          {"media.relink", R"({"force":true,"item":3,"path":)" + jtext(c) + R"(,"relinkOthers":0})", "",
           "relinkOthers must be true or false", true},
          {"media.relink", R"({"force":true,"item":"3","path":)" + jtext(c) + R"(,"relinkOthers":false})", "",
           "item must be an unsigned integer", true},
          {"media.relink", R"({"force":true,"item":3,"path":7,"relinkOthers":false})", "", "path must be a text", true},
          {"media.relink", R"({"item":3,"path":)" + jtext(c) + R"(,"relinkOthers":false})", "",
           "missing parameter force", true},
          {"media.relink", R"({"extra":1,"force":true,"item":3,"path":)" + jtext(c) + R"(,"relinkOthers":false})", "",
           "unexpected parameter extra", true},
          {"holvan.items", "{}", "/media/0/path", jtext(b)},                    // no refusal changed it
          {"media.relink", relink(3, a, /*force=*/false), "/relinked", "[3]"},  // same size: taken without force
          {"media.relink", relink(3, c_backslashed), "/relinked", "[3]"},
          {"holvan.items", "{}", "/media", "[" + media_entry(3, "a.mov", c, 5) + "]"},

          {"media.attachProxies", attach(3, proxy), "", R"({"item":3,"proxy":)" + jtext(proxy) + "}"},
          // The file the item plays, with the original's name and size.
          {"holvan.items", "{}", "/media", "[" + media_entry(3, "a.mov", proxy, 5) + "]"},
          {"media.attachProxies", attach(8, proxy), "", "no media item 8", true},
          {"media.attachProxies", attach(3, "/no/proxy.mov"), "", "cannot attach /no/proxy.mov: no such file", true},
          {"media.attachProxies", R"({"item":3,"path":)" + jtext(proxy) + "}", "", "missing parameter force", true},
          {"media.attachProxies", R"({"force":true,"item":3,"path":)" + jtext(proxy) + R"(,"relinkOthers":false})", "",
           "unexpected parameter relinkOthers", true},
          {"media.attachProxies", attach(3, proxy2), "/proxy", jtext(proxy2)},
          {"holvan.items", "{}", "/media/0/path", jtext(proxy2)},
          {"media.toggleProxies", R"({"enabled":true})", "", R"({"enabled":true})"},
          {"media.toggleProxies", R"({"enabled":1})", "", "enabled must be true or false", true},
          {"media.toggleProxies", "{}", "", "missing parameter enabled", true},
      });
  // The listing shows one path, while the state holds two: the original and the proxy. That is
  // what lets the size stay at the original's 5 bytes with a proxy attached.
  Json kept = state(fake);
  EXPECT_EQ(at(kept, "/media/0/path"), Json(c)) << "the state keeps the original beside the proxy";
  EXPECT_EQ(at(kept, "/media/0/proxy"), Json(proxy2));
  EXPECT_EQ(at(kept, "/proxies_on"), Json(true));
  // A relink drops the proxy: the item plays the relinked file again.
  check_rows(fake, {
                       {"media.relink", relink(3, a), "/relinked", "[3]"},
                       {"holvan.items", "{}", "/media", "[" + media_entry(3, "a.mov", a, 10) + "]"},
                       {"media.toggleProxies", R"({"enabled":false})", "/enabled", "false"},
                   });
  // The member must be absent after the relink.
  EXPECT_FALSE(at(state(fake), "/media/0/proxy"));
  EXPECT_EQ(at(state(fake), "/proxies_on"), Json(false));
  // A clip may still use the item by its number.
  EXPECT_TRUE(fake.engine("holvan.apply", R"({"clip":20,"edit":{"item":3},"sequence":1})").ok);
}

// Media from another computer: listed as the window gives it, relinked to
// files found here, and no source for a proxy.
TEST_P(FakeCadraFootage, MediaThisComputerLacks) {
  // On disk x.mov has 10 bytes, z.mov 5 and w.mov 3. The requests below announce 10, 5 and 99, so
  // x and z can be matched by size and w cannot.
  const std::string x = write("found/x.mov", "ten bytes!"), z = write("found/z.mov", "five!");
  write("found/w.mov", "abc");
  fs::create_directories(dir / "proxies");
  Fake fake(GetParam(), dir.path());
  struct Add {
    std::string request;
    std::optional<uint64_t> item;  // none: refused
  };
  // Numbers are handed out in order from 3. The last three requests lack a path or have a wrong
  // type, and they are sent after the good ones.
  const Add adds[] = {
      {R"({"op":"add_media","path":"/elsewhere/Footage/x.mov","name":"Shot X","size":10})", 3},
      {R"({"op":"add_media","path":"C:\\Footage\\y.mov"})", 4},
      {R"({"op":"add_media","path":"/elsewhere/Footage/z.mov","size":5})", 5},
      {R"({"op":"add_media","path":"/elsewhere/Footage/w.mov","size":99})", 6},
      {R"({"op":"add_media"})", std::nullopt},
      {R"({"op":"add_media","path":"/a.mov","size":"5"})", std::nullopt},
      {R"({"op":"add_media","path":"/a.mov","name":3})", std::nullopt},
  };
  for (const Add& add : adds) {
    SCOPED_TRACE(add.request);
    // The raw answer is needed because refusals are expected here too, and "ok" is compared either
    // way.
    Json answer = fake.test_raw(add.request);
    EXPECT_EQ(at(answer, "/ok"), Json(add.item.has_value())) << std::string(write_json(answer));
    if (add.item) {
      EXPECT_EQ(at(answer, "/item"), Json(*add.item));
    }
  }
  // Without a given name the last part of the path is used, and the backslashes come back as
  // forward slashes. No size was given, so none is listed.
  const std::string y = media_entry(4, "y.mov", "C:/Footage/y.mov", std::nullopt);
  // The relink of item 3 runs without force and passes because 10 bytes were announced and found.
  // With relinkOthers it also takes item 5 from the same folder, hence [3,5]. The last row relinks
  // to a file that is not there and must be refused with or without the others.
  check_rows(fake, {
                       {"holvan.items", "{}", "/media",
                        "[" + media_entry(3, "Shot X", "/elsewhere/Footage/x.mov", 10) + "," + y + "," +
                            media_entry(5, "z.mov", "/elsewhere/Footage/z.mov", 5) + "," +
                            media_entry(6, "w.mov", "/elsewhere/Footage/w.mov", 99) + "]"},
                       {"media.createProxies", Job{.destination = (dir / "proxies").string(), .items = "[4]"}.params(),
                        "", "media item 4 is offline", true},
                       // One relink finds the other missing files in the new file's folder; w.mov there
                       // has another size than the window knew, and y.mov is not there.
                       {"media.relink", relink(3, x, /*force=*/false, /*others=*/true), "/relinked", "[3,5]"},
                       {"holvan.items", "{}", "/media",
                        "[" + media_entry(3, "Shot X", x, 10) + "," + y + "," + media_entry(5, "z.mov", z, 5) + "," +
                            media_entry(6, "w.mov", "/elsewhere/Footage/w.mov", 99) + "]"},
                       {"media.relink", relink(4, "/elsewhere/y.mov", true, true), "", "no such file", true},
                   });
  // The refused proxy job must leave nothing behind, not even an empty file.
  EXPECT_EQ(files_in(dir / "proxies"), std::vector<std::string>{});
}

// Missing media and attached proxies written into a state file beforehand
// list as the window would show them, and an attachment survives a restart.
TEST_P(FakeCadraFootage, StateFileHoldsMissingMediaAndProxies) {
  // The original has ten bytes and its proxy two; the state below records 10, and the listing must
  // go on showing that.
  const std::string b = write("b.mov", "ten bytes?"), proxy = write("b_proxy.mov", "te"),
                    proxy2 = write("s_proxy.mov", "s");
  // This must be on disk before the fake starts, as state.json is the path handed to it as its
  // state. Item 3 has no size and a path that is not here, item 4 has a proxy, and next_id 5 fixes
  // the number of the next item.
  write("state.json", R"({"block":0,"media":[{"item":3,"name":"Shot","path":"/elsewhere/a.mov"},)"
                      R"({"item":4,"name":"b.mov","path":)" +
                          jtext(b) + R"(,"proxy":)" + jtext(proxy) +
                          R"(,"size":10}],"next_id":5,"project_file":null,"proxies_on":true,)"
                          R"("sequences":[{"clips":[],"id":1,"name":"Sequence 1","tracks":[]}],"used_blocks":[]})");
  // Declared outside the block because it is compared after the first fake is gone.
  Json listed;
  {
    Fake fake(GetParam(), dir.path());
    listed = at(fake.items(), "/media").value_or(Json());
    EXPECT_EQ(listed, js("[" + media_entry(3, "Shot", "/elsewhere/a.mov", std::nullopt) + "," +
                         media_entry(4, "b.mov", proxy, 10) + "]"));
    EXPECT_EQ(at(state(fake), "/proxies_on"), Json(true));
    // The number continues from next_id in the file, so it collides with neither stored item.
    EXPECT_EQ(at(fake.test(R"({"op":"add_media","path":"/elsewhere/c.mov"})"), "/item"), Json(5));
    // Item 3's original is not on this computer, yet it can take a proxy.
    ASSERT_TRUE(fake.engine("media.attachProxies", attach(3, proxy2)).ok);
    listed = at(fake.items(), "/media").value_or(Json());
    // The first fake must have ended before the second starts on the same state file, so its exit
    // is asked for and waited for.
    fake.test(R"({"op":"exit"})");
    EXPECT_EQ(fake.program().wait(), 0);
  }
  Fake again(GetParam(), dir.path());
  EXPECT_EQ(at(again.items(), "/media"), listed);
  // Item 3 is first in the list. This shows that the listing compared above already held the new
  // proxy, so the match means that the attachment was stored.
  EXPECT_EQ(at(listed, "/0/path"), Json(proxy2));
}

// The name of the form becomes part of the test name, so it must keep to the characters GoogleTest
// allows there.
INSTANTIATE_TEST_SUITE_P(BothForms, FakeCadraFootage, ::testing::Values(Form::mcp, Form::control),
                         [](const auto& info) { return form_name(info.param); });

// The tool as the daemon drives it for a proxy (started with --demo), run to its end.
class FakeCadraProxyJob : public ::testing::Test {
 protected:
  testkit::TempDir dir;

  // The daemon's recipe up to the job: a new project, the import, the item found by its path.
  static uint64_t import_original(Fake& fake, const std::string& original) {
    // EXPECT is used throughout because a GoogleTest ASSERT returns from the function without a
    // value, which a function returning a number cannot do.
    Answer made = fake.engine("file.newProject", R"({"name":"proxy"})");
    EXPECT_TRUE(made.ok) << made.error;
    Answer imported = fake.engine("file.import", R"({"paths":[)" + jtext(original) + "]}");
    EXPECT_TRUE(imported.ok) << imported.error;
    Json media = at(fake.items(), "/media").value_or(Json::array());
    // The fake starts with --demo, so this also checks that the new project dropped whatever was
    // open before.
    EXPECT_EQ(media.as_array().size(), 1u) << "a new project holds only the import";
    for (const Json& m : media.as_array())
      if (m.get("path") && *m.get("path") == Json(original) && m.get("item") && m.get("item")->is_u64())
        return m.get("item")->as_u64();
    // The 0 only satisfies the return type; the failure is already recorded, and the caller goes
    // on with a number that was not found.
    ADD_FAILURE() << "the import is not listed: " << std::string(write_json(media));
    return 0;
  }
};

// Originals of several sizes into destinations given several ways: the proxy
// is the first quarter of the original's bytes (rounded down), named after it.
TEST_F(FakeCadraProxyJob, TheRecipeWritesAQuarterOfTheOriginal) {
  // `stale` and `attach` default to false, so a row names them only where it departs from the
  // usual job.
  struct Case {
    size_t size;
    std::string destination;  // under the test's folder
    bool stale = false;       // a file is already where the proxy goes
    bool attach = false;
  };
  // The sizes cover the rounding: 4099 gives 1024 bytes, 3 and 0 give an empty proxy, 3145735
  // gives 786433, and 400, 401 and 402 all give 100. The remaining rows vary the trailing slash, a
  // file already in place and the attach flag.
  const Case cases[] = {
      {4099, "proxies"},
      {0, "p0"},
      {3, "p3"},
      {(3u << 20) + 7, "big"},
      {400, "slash/"},
      {401, "stale", true},
      {402, "attached", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " into " + c.destination);
    // A folder for each case keeps the state file, the log and the proxies of one run out of the
    // next.
    testkit::TempDir here;
    const std::string bytes = pattern(c.size);
    const fs::path original = here / "Shot 01.mov";
    ASSERT_TRUE(write_file_atomic(original, bytes));
    const fs::path dest = here / c.destination;
    fs::create_directories(dest);
    // The trailing slash is cut off so that the expected path is built the same way for "slash/"
    // as for the others.
    std::string folder = c.destination;
    if (folder.back() == '/') folder.pop_back();
    const fs::path expected = here / folder / "Shot 01_proxy.mov";
    if (c.stale) {
      // The old file is 5000 bytes and the new proxy 100, so overwriting without shortening would
      // leave a tail of "x" that the content check sees.
      ASSERT_TRUE(write_file_atomic(expected, std::string(5000, 'x')));
    }
    Fake fake(Form::mcp, here.path());
    // Taken before any command is sent. A state file that does not exist reads as the empty text,
    // here and in the comparison below.
    const std::string kept = read_file(here / "state.json").value_or("");
    uint64_t item = import_original(fake, original.string());
    Job job{.destination = dest.string(), .items = "[" + std::to_string(item) + "]"};
    if (c.attach) job.attach = "true";
    Answer done = fake.engine("media.createProxies", job.params());
    ASSERT_TRUE(done.ok) << done.error;
    // The whole answer is compared, so an extra output or member fails too.
    EXPECT_EQ(done.value,
              js(R"({"outputs":[{"item":)" + std::to_string(item) + R"(,"path":)" + jtext(expected.string()) + "}]}"));
    ASSERT_TRUE(fs::is_regular_file(expected));
    // The fallback "?" differs from every expected proxy, which matters for the empty ones: with
    // "" an unreadable file would pass. EXPECT_TRUE keeps large binary contents out of a failure
    // message.
    EXPECT_TRUE(read_file(expected).value_or("?") == bytes.substr(0, c.size / 4))
        << "the proxy is not the first quarter";
    // One name means that no partial file was left beside the proxy and that a stale file was
    // replaced, not kept under another name.
    EXPECT_EQ(files_in(expected.parent_path()), std::vector<std::string>{"Shot 01_proxy.mov"});
    // The job writes the proxy either way; only with attach true does the item play it.
    EXPECT_EQ(at(fake.items(), "/media/0/path"), Json(c.attach ? expected.string() : original.string()));
    // The proxy project is never saved: the state file keeps what it held.
    EXPECT_EQ(read_file(here / "state.json").value_or(""), kept);

    // The log is read after the program has ended, so that the last lines are in it.
    fake.test(R"({"op":"exit"})");
    EXPECT_EQ(fake.program().wait(), 0);
    // The log file: this tool's pid first, then every request as it came.
    const Json log = log_file(here / "log.jsonl");
    // front() on an empty list is undefined, so the case stops here if nothing was logged.
    ASSERT_FALSE(log.as_array().empty());
    EXPECT_EQ(log.as_array().front(), js(R"({"pid":)" + std::to_string(fake.program().pid()) + R"(,"started":"mcp"})"));
    std::vector<std::pair<std::string, Json>> commands;
    // Lines without a "command", such as the pid line and the handshake, are skipped.
    for (const Json& e : log.as_array())
      if (e.get("command")) commands.emplace_back(e.get("command")->as_string(), *e.get("params"));
    // The first three come from import_original(), then the job, then the listing that checked the
    // item's path. A further engine call in this test needs its line here, in the same place in
    // the order.
    const std::vector<std::pair<std::string, Json>> sent{
        {"file.newProject", js(R"({"name":"proxy"})")},
        {"file.import", js(R"({"paths":[)" + jtext(original.string()) + "]}")},
        {"holvan.items", js("{}")},
        {"media.createProxies", js(job.params())},
        {"holvan.items", js("{}")},
    };
    EXPECT_EQ(commands, sent);
    EXPECT_TRUE(at(log, "/1/method") == Json("initialize")) << "the handshake is logged after the pid";
  }
}

// Each job row spoils one part of a job that would otherwise run, so the refusal can come from
// that part alone.
TEST_F(FakeCadraProxyJob, RefusalsWriteNothing) {
  ASSERT_TRUE(write_file_atomic(dir / "clip.mov", pattern(100)));
  const fs::path dest = dir / "proxies";
  fs::create_directories(dest);
  Fake fake(Form::mcp, dir.path());
  const uint64_t item = import_original(fake, (dir / "clip.mov").string());
  // This media item's file does not exist. It follows the import, and the row about offline media
  // below relies on it having the next number, item + 1.
  ASSERT_TRUE(fake.test(R"({"op":"add_media","path":"/elsewhere/gone.mov"})").get("item"));
  const std::string items = "[" + std::to_string(item) + "]";
  const std::string d = dest.string();
  // The destination is refused both when it does not exist and when it is a file. The two lists
  // that pair the good item with a bad one show that all items are checked before the first proxy
  // is written.
  check_rows(
      fake,
      {
          {"media.createProxies", Job{.destination = d, .items = items, .wait = "false"}.params(), "",
           "wait must be true", true},
          {"media.createProxies", Job{.destination = d, .items = items, .preset = R"("prores_half")"}.params(), "",
           "unknown preset prores_half", true},
          {"media.createProxies", Job{.destination = d, .items = items, .preset = "1"}.params(), "",
           "preset must be a text", true},
          {"media.createProxies", Job{.destination = (dir / "nowhere").string(), .items = items}.params(), "",
           "destination " + (dir / "nowhere").string() + " is not a folder", true},
          {"media.createProxies", Job{.destination = (dir / "clip.mov").string(), .items = items}.params(), "",
           "is not a folder", true},
          {"media.createProxies", Job{.destination = d, .items = "[]"}.params(), "",
           "items must be a list of media items", true},
          {"media.createProxies", Job{.destination = d, .items = R"(["3"])"}.params(), "", "items must be a list",
           true},
          {"media.createProxies", Job{.destination = d, .items = "3"}.params(), "", "items must be a list", true},
          // One bad item of two: nothing is written for the good one either.
          {"media.createProxies", Job{.destination = d, .items = "[" + std::to_string(item) + ",99]"}.params(), "",
           "no media item 99", true},
          {"media.createProxies",
           Job{.destination = d, .items = "[" + std::to_string(item) + "," + std::to_string(item + 1) + "]"}.params(),
           "", "media item " + std::to_string(item + 1) + " is offline", true},
          {"media.createProxies", Job{.destination = d, .items = items, .attach = R"("no")"}.params(), "",
           "attach must be true or false", true},
          {"media.createProxies", R"({"destination":)" + jtext(d) + R"(,"items":)" + items + "}", "",
           "missing parameter attach", true},
          {"file.newProject", "{}", "", "missing parameter name", true},
          {"file.newProject", R"({"name":1})", "", "name must be a text", true},
      });
  // Checked once after all the rows, which is enough because a file written by any of them would
  // still be there.
  EXPECT_EQ(files_in(dest), std::vector<std::string>{});
}

// The window also takes a new project: unsaved, so a restart finds the old one.
TEST_F(FakeCadraProxyJob, ANewProjectInTheWindowIsNeverSaved) {
  ASSERT_TRUE(write_file_atomic(dir / "clip.mov", "abcd"));
  // Lives outside the block so that the restarted window can be compared with it.
  Json before;
  {
    Fake fake(Form::control, dir.path());
    // Gives the first project an idBlock, so that its absence from the new project further down
    // means something.
    ASSERT_TRUE(fake.engine("holvan.idBlock", R"({"block":4})").ok);
    ASSERT_TRUE(fake.engine("file.import", R"({"paths":[)" + jtext((dir / "clip.mov").string()) + "]}").ok);
    // This is the state a restart must bring back: taken after the last change to the old project
    // and before the new one replaces it.
    before = fake.items();
    ASSERT_TRUE(fake.engine("file.newProject", R"({"name":"proxy"})").ok);
    Json fresh = fake.items();
    EXPECT_EQ(at(fresh, "/media"), js("[]"));
    EXPECT_FALSE(fresh.get("idBlock"));
    EXPECT_NE(at(fresh, "/sequences/0/id"), at(before, "/sequences/0/id"));
    // The new project has no file behind it, so an explicit save must be refused and not fall back
    // on the old project's file.
    EXPECT_NE(fake.engine("file.save", "{}").error.find("no path"), std::string::npos);
    // A change to the new project is not saved either.
    ASSERT_TRUE(fake.engine("file.import", R"({"paths":[)" + jtext((dir / "clip.mov").string()) + "]}").ok);
    // Together with the import above this changes both the media list and a setting, so that
    // saving either by accident would show after the restart.
    ASSERT_TRUE(fake.engine("media.toggleProxies", R"({"enabled":true})").ok);
    // The window has to be gone before another one reads the same state file.
    fake.test(R"({"op":"exit"})");
    EXPECT_EQ(fake.program().wait(), 0);
  }
  Fake again(Form::control, dir.path());
  // Covers the media, the idBlock and the sequence ids at once, all of which the new project had
  // changed.
  EXPECT_EQ(again.items(), before);
  // Each run of the window starts its lines in the log file with its pid.
  Json log = log_file(dir / "log.jsonl");
  std::vector<Json> starts;
  // Only the line that opens a run has "started", so this finds one entry for each run among the
  // logged requests.
  for (const Json& e : log.as_array())
    if (e.get("started")) starts.push_back(e);
  // The second window is still running, but it has already answered a request, so its opening line
  // is expected in the file. The check also guards the indexing below.
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(at(log, "/0"), starts[0]) << "the first line";
  EXPECT_EQ(starts[1], js(R"({"pid":)" + std::to_string(again.program().pid()) + R"(,"started":"window"})"));
}

// Each footage fault, at start or switched on over the test port, in either
// form, against one imported original and a destination folder.
TEST(FakeCadraFaults, FootageFaults) {
  struct Place {
    fs::path original, dest;
    // Filled from the import's answer; it stays 0 when the import itself is refused.
    uint64_t item = 0;
    std::string bytes;
  };
  // `check` receives a running fake whose fault is already on and which, except where the import
  // was refused, holds the original as its one media item.
  struct Case {
    std::string name, faults;
    std::function<void(Fake&, Form, const Place&)> check;
  };
  // The cases below capture this lambda by reference, so it has to stay in scope as long as they
  // are run.
  auto job = [](const Place& p) {
    return Job{.destination = p.dest.string(), .items = "[" + std::to_string(p.item) + "]"}.params();
  };
  const Case cases[] = {
      {"second relink refused", R"({"refuse_relink":2})",
       [](Fake& f, Form, const Place& p) {
         // Written beside the destination folder and not into it, with the same bytes as the
         // original.
         const std::string other = p.dest.parent_path() / "other.mov";
         ASSERT_TRUE(write_file_atomic(other, p.bytes));
         EXPECT_TRUE(f.engine("media.relink", relink(p.item, other)).ok);
         // The fault counts relinks and hits just the second: the first passes, this one is
         // refused and the third passes again.
         EXPECT_EQ(f.engine("media.relink", relink(p.item, p.original.string())).error,
                   "relink 2 refused: the media item is in use");
         // The refused relink must leave the item on the file that the first one gave it.
         EXPECT_EQ(at(f.items(), "/media/0/path"), Json(other));
         EXPECT_TRUE(f.engine("media.relink", relink(p.item, p.original.string())).ok);
         EXPECT_EQ(at(f.items(), "/media/0/path"), Json(p.original.string()));
       }},
      {"no output", R"({"proxy_output":"none"})",
       [&](Fake& f, Form, const Place& p) {
         Answer a = f.engine("media.createProxies", job(p));
         ASSERT_TRUE(a.ok) << a.error;
         // The job reports success with no outputs, so a caller that looks only at "ok" would miss
         // that no proxy exists.
         EXPECT_EQ(a.value, js(R"({"outputs":[]})"));
         EXPECT_EQ(files_in(p.dest), std::vector<std::string>{});
       }},
      {"a folder as output", R"({"proxy_output":"folder"})",
       [&](Fake& f, Form, const Place& p) {
         Answer a = f.engine("media.createProxies", job(p));
         ASSERT_TRUE(a.ok) << a.error;
         // The answer looks like that of a good job; the path exists, but it is a folder.
         EXPECT_EQ(at(a.value, "/outputs/0/path"), Json((p.dest / "clip_proxy.mov").string()));
         EXPECT_TRUE(fs::is_directory(p.dest / "clip_proxy.mov"));
       }},
      {"output outside the destination", R"({"proxy_output":"outside"})",
       [&](Fake& f, Form, const Place& p) {
         Answer a = f.engine("media.createProxies", job(p));
         ASSERT_TRUE(a.ok) << a.error;
         // The proxy lands in the parent of the destination. Its content is right, a quarter of
         // 4108 bytes or 1027, so the place is the only thing wrong.
         const fs::path outside = p.dest.parent_path() / "clip_proxy.mov";
         EXPECT_EQ(at(a.value, "/outputs/0/path"), Json(outside.string()));
         EXPECT_EQ(read_file(outside).value_or("?"), p.bytes.substr(0, p.bytes.size() / 4));
         EXPECT_EQ(files_in(p.dest), std::vector<std::string>{});
       }},
      {"import refused", R"({"refuse":{"file.import":"the importer is busy"}})",
       [](Fake& f, Form, const Place& p) {
         // With the fault on from the start, the loop's own import was already refused and this is
         // the second try; over the test port it is the first refusal.
         EXPECT_EQ(f.engine("file.import", R"({"paths":[)" + jtext(p.original.string()) + "]}").error,
                   "the importer is busy");
       }},
      {"backslashes", R"({"backslashes":true})",
       [](Fake& f, Form, const Place& p) {
         std::string back = p.original.string();
         std::replace(back.begin(), back.end(), '/', '\\');
         // The listing and the import's answer both turn the slashes, while the state read at the
         // end keeps the real path. The fault thus changes what is told and not what is stored.
         EXPECT_EQ(at(f.items(), "/media/0/path"), Json(back));
         EXPECT_EQ(
             at(f.engine("file.import", R"({"paths":[)" + jtext(p.original.string()) + "]}").value, "/imported/0/path"),
             Json(back));
         EXPECT_EQ(at(f.test(R"({"op":"state"})"), "/state/media/0/path"), Json(p.original.string()));
       }},
      {"imported item -1", R"({"bad_media_item":"negative"})",
       [](Fake& f, Form, const Place&) { EXPECT_EQ(at(f.items(), "/media/0/item"), Json(-1)); }},
      {"imported item a text", R"({"bad_media_item":"text"})",
       [](Fake& f, Form, const Place& p) { EXPECT_EQ(at(f.items(), "/media/0/item"), Json(std::to_string(p.item))); }},
      {"slow job", R"({"slow_ms":50,"slow_commands":["media.createProxies"]})",
       [&](Fake& f, Form, const Place& p) {
         // Only the outcome is checked and not the time taken, so a slow machine cannot fail this
         // case.
         Answer a = f.engine("media.createProxies", job(p));
         ASSERT_TRUE(a.ok) << a.error;
         EXPECT_TRUE(fs::is_regular_file(p.dest / "clip_proxy.mov"));
       }},
      {"crash during the job", R"({"proxy_crash":true})",
       [&](Fake& f, Form, const Place& p) {
         // The connection ends without an answer, and the program's exit code is 3.
         EXPECT_TRUE(f.engine("media.createProxies", job(p)).closed);
         EXPECT_EQ(f.program().wait(), 3);
         // An encoder's partial file stays where the proxy was going.
         EXPECT_EQ(read_file(p.dest / "clip_proxy.mov").value_or("?"), p.bytes.substr(0, p.bytes.size() / 4 / 2));
       }},
  };
  // Ten cases in two forms, with two ways to switch the fault on, make forty runs.
  for (Form form : {Form::mcp, Form::control}) {
    for (bool at_start : {true, false}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " " + form_name(form) + (at_start ? " at start" : " on the test port"));
        // Every run gets its own folder, so state, log and output files of an earlier fault cannot
        // reach it.
        testkit::TempDir dir;
        // 4108 bytes make both the quarter, 1027, and its half an odd number, so the rounding is
        // tested in the crash case too.
        Place p{.original = dir / "clip.mov", .dest = dir / "proxies", .bytes = pattern(4096 + 12)};
        ASSERT_TRUE(write_file_atomic(p.original, p.bytes));
        fs::create_directories(p.dest);
        Fake fake(form, dir.path(), {.faults = at_start ? c.faults : "{}", .project = std::nullopt});
        // Clears the demo's media first, so that the checks can find the import at index 0.
        ASSERT_TRUE(fake.engine("file.newProject", R"({"name":"proxy"})").ok);
        Answer imported = fake.engine("file.import", R"({"paths":[)" + jtext(p.original.string()) + "]}");
        // Without an item the usual path cannot go on, so the check runs here and the loop moves
        // on. The condition makes sure that no other fault blocks the import unnoticed.
        if (!imported.ok) {  // the refused import is the fault under test
          EXPECT_TRUE(at_start && c.name == "import refused") << imported.error;
          c.check(fake, form, p);
          continue;
        }
        ASSERT_TRUE(imported.ok) << imported.error;
        // The number comes from the import's answer and not from the listing, because two of the
        // faults change the item number that the listing shows.
        p.item = at(imported.value, "/imported/0/item").value_or(Json(0)).as_u64();
        // Switched on after the import, so here a fault has to act on an item that is already
        // stored. The same check must pass as when the fault was on from the start.
        if (!at_start) fake.test(R"({"op":"faults","set":)" + c.faults + "}");
        c.check(fake, form, p);
      }
    }
  }
}

}  // namespace
