// The stand-in Cadra editor as a real program: its engine commands over both
// wire forms, its test port, its faults and its state file across a restart.
#include <gtest/gtest.h>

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

// Starts a fake editor program, sends it engine commands and test port requests, and checks the
// JSON it answers with, mostly by pointer into the timeline that "holvan.items" reads back. The
// tests on this fixture run once for each wire form, so both forms are held to the same answers;
// the plain tests further down choose a form themselves. A test owns a temporary directory and
// hands it to each program it starts, and passing the same directory again is how a restart finds
// earlier state. Steps inside a test depend on the ones before, since ids, blocks and edits pile
// up in the running program.
class FakeCadraForms : public ::testing::TestWithParam<Form> {
 protected:
  testkit::TempDir dir;
  fs::path write(const std::string& name, const std::string& bytes) {
    EXPECT_TRUE(write_file_atomic(dir / name, bytes));
    return dir / name;
  }
};

// Every command against one demo project, in order: what it answers and so
// what the timeline holds after it.
TEST_P(FakeCadraForms, CommandsAnswerAndReadBack) {
  // The content is ten bytes long because a later row expects "size":10 for this item.
  fs::path clip = write("a.mov", "ten bytes!");
  std::string backslashed = clip.string();
  // Only the last separator is turned round. The import row with this spelling must answer with
  // the forward-slash path, and importing the plain path next must give item 3 again, so both
  // spellings name one media item.
  backslashed[backslashed.rfind('/')] = '\\';
  // Already a quoted JSON string, so the rows splice it into raw JSON without adding quotes.
  const std::string p = jtext(clip.string());
  Fake fake(GetParam(), dir.path());
  // All rows run against one fake, so moving a row changes what the later ones see. The demo holds
  // sequence 1 and track 2, which is why the first import becomes item 3. Block 7 may be asked for
  // again while it is current, but is refused once 536870911 has replaced it; that number is 2^29
  // - 1, the highest accepted, and one more is refused. An apply keeps the parts it does not name:
  // the sound sent for clip 20 leaves its grade alone. Applying to sequence 9, which the demo
  // lacks, creates it.
  check_rows(fake, {
      {"holvan.items", "{}", "/sequences/0/id", "1"},
      {"holvan.items", "{}", "/sequences/0/tracks/0/id", "2"},
      {"holvan.items", "{}", "/media", "[]"},
      {"holvan.items", "{}", "/idBlock", "-"},
      {"holvan.items", R"({"sequence":77})", "/sequences", "[]"},
      {"holvan.items", R"({"sequence":"1"})", "", "sequence must be", true},
      {"holvan.items", R"({"x":1})", "", "unexpected parameter x", true},
      {"holvan.idBlock", "{}", "/block", "0"},
      {"holvan.idBlock", R"({"block":7})", "/block", "7"},
      {"holvan.idBlock", "{}", "/block", "7"},
      {"holvan.idBlock", R"({"block":7})", "/block", "7"},
      {"holvan.items", "{}", "/idBlock", "7"},
      {"holvan.idBlock", R"({"block":0})", "", "block must be", true},
      {"holvan.idBlock", R"({"block":536870912})", "", "block must be", true},
      {"holvan.idBlock", R"({"block":536870911})", "/block", "536870911"},
      {"holvan.idBlock", R"({"block":7})", "", "block 7 already used", true},
      {"holvan.idBlock", R"({"block":"8"})", "", "block must be", true},
      {"holvan.idBlock", R"({"other":1})", "", "unexpected parameter other", true},
      {"file.import", R"({"paths":[)" + jtext(backslashed) + "]}", "/imported/0", R"({"item":3,"path":)" + p + "}"},
      {"file.import", R"({"paths":[)" + p + "]}", "/imported/0/item", "3"},
      {"file.import", R"({"paths":["/no/such/b.mov"]})", "", "cannot import /no/such/b.mov", true},
      {"file.import", R"({"paths":"x"})", "", "paths must be", true},
      {"holvan.items", "{}", "/media", R"([{"item":3,"name":"a.mov","path":)" + p + R"(,"size":10}])"},
      {"holvan.apply", R"({"clip":20,"edit":{"cut":[0,1,0],"item":3},"grade":{"fx":{}},"sequence":1})", "", "null"},
      {"holvan.items", R"({"sequence":1})", "/sequences/0/clips",
       R"([{"edit":{"cut":[0,1,0],"item":3},"grade":{"fx":{}},"id":20,"sound":null}])"},
      {"holvan.apply", R"({"clip":20,"sequence":1,"sound":{"fx":{"eq":{}}}})", "", "null"},
      {"holvan.items", "{}", "/sequences/0/clips/0/grade", R"({"fx":{}})"},
      {"holvan.items", "{}", "/sequences/0/clips/0/sound", R"({"fx":{"eq":{}}})"},
      {"holvan.apply", R"({"clip":21,"edit":{"item":99},"sequence":1})", "", "no media item 99", true},
      {"holvan.apply", R"({"clip":20,"mix":{},"sequence":1})", "", "unexpected parameter mix", true},
      {"holvan.apply", R"({"clip":20,"sequence":1,"track":2})", "", "one of clip and track", true},
      {"holvan.apply", R"({"clip":20})", "", "sequence must be", true},
      {"holvan.apply", R"({"mix":{"gain":-3.0},"sequence":1,"track":2})", "", "null"},
      {"holvan.items", "{}", "/sequences/0/tracks/0/mix", R"({"gain":-3.0})"},
      {"holvan.apply", R"({"clip":4,"sequence":9,"sound":{"fx":{}}})", "", "null"},
      {"holvan.items", R"({"sequence":9})", "/sequences/0/clips/0", R"({"edit":null,"grade":null,"id":4,"sound":{"fx":{}}})"},
      {"holvan.apply", R"({"clip":20,"edit":{},"remove":true,"sequence":1})", "", "remove takes no parts", true},
      {"holvan.apply", R"({"clip":20,"remove":true,"sequence":1})", "", "null"},
      {"holvan.items", R"({"sequence":1})", "/sequences/0/clips", "[]"},
      {"holvan.apply", R"({"remove":true,"sequence":1,"track":2})", "", "null"},
      {"holvan.items", R"({"sequence":1})", "/sequences/0/tracks", "[]"},
      {"file.save", "{}", "", "no path", true},
      {"media.consolidate", "{}", "", "unknown command media.consolidate", true},
  });
}

// The user's edits on the test port show in the next read, and a refused one changes nothing.
TEST_P(FakeCadraForms, UserEditsShowInTheTimeline) {
  Fake fake(GetParam(), dir.path());
  Json added = fake.test(R"({"op":"add","sequence":1,"grade":{"fx":{"lut":{}}}})");
  ASSERT_TRUE(added.get("id"));
  // The program picks the id, so its JSON text is spliced into the requests below rather than a
  // fixed number.
  const std::string clip = write_json(*added.get("id"));
  // Reads the timeline afresh on each call, so two calls around a request show the state before
  // and after it. The demo sequence starts without clips, which makes index 0 the clip just added.
  auto clip_of = [&] { return at(fake.items(), "/sequences/0/clips/0").value_or(Json()); };
  // The missing case compares a default value instead of dereferencing nothing, so a lost clip
  // shows as a mismatch and not as a crash.
  EXPECT_EQ(clip_of().get("id") ? *clip_of().get("id") : Json(), *added.get("id"));

  // For a refused edit the pointer is not read, because the whole clip is compared instead.
  struct Edit {
    std::string request, pointer, expect;  // expect "!": refused
  };
  // The first two edits must succeed and stay in force. The others are refused for a cut of two
  // numbers instead of three, an unknown clip, an unknown sequence and an unknown op.
  const Edit edits[] = {
      {R"({"op":"trim","sequence":1,"clip":)" + clip + R"(,"cut":[127008000000,254016000000,0]})", "/edit/cut",
       "[127008000000,254016000000,0]"},
      {R"({"op":"grade","sequence":1,"clip":)" + clip + R"(,"grade":{"fx":{"lut":{"params":{"mix":{"value":{"Float":0.5}}}}}}})",
       "/grade/fx/lut/params/mix/value/Float", "0.5"},
      {R"({"op":"trim","sequence":1,"clip":)" + clip + R"(,"cut":[1,2]})", "/edit/cut", "!"},
      {R"({"op":"trim","sequence":1,"clip":999,"cut":[1,2,3]})", "/edit/cut", "!"},
      {R"({"op":"grade","sequence":5,"clip":)" + clip + R"(,"grade":{}})", "/grade/fx/lut/params/mix/value/Float", "!"},
      {R"({"op":"spin"})", "/id", "!"},
  };
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.request);
    // Taken anew in each round, since accepted edits remain: by the third row the clip already has
    // the long cut and the 0.5 mix, and the refused trim must leave both.
    Json before = clip_of();
    Json answer = fake.test_raw(e.request);
    if (e.expect == "!") {
      EXPECT_EQ(*answer.get("ok"), Json(false));
      EXPECT_TRUE(answer.get("error"));
      EXPECT_EQ(clip_of(), before);
    } else {
      EXPECT_EQ(*answer.get("ok"), Json(true)) << std::string(write_json(answer));
      EXPECT_EQ(at(clip_of(), e.pointer).value_or(Json()), js(e.expect));
    }
  }
  fake.test(R"({"op":"delete","sequence":1,"clip":)" + clip + "}");
  // Deleting the last clip leaves the sequence itself in place with an empty list.
  EXPECT_EQ(at(fake.items(), "/sequences/0/clips"), js("[]"));

  // Another project file: its own block and sequences; the blocks handed out before stay used.
  ASSERT_TRUE(fake.engine("holvan.idBlock", R"({"block":11})").ok);
  // Block 11 was current in the project being left. Opening without a block must answer 0 and show
  // no idBlock in the timeline, so the old block does not leak into the new project.
  Json opened = fake.test(R"({"op":"open","path":)" + jtext((dir / "other.cadra").string()) + "}");
  EXPECT_EQ(*opened.get("block"), Json(0));
  Json seqs = fake.items();
  EXPECT_FALSE(seqs.get("idBlock"));
  ASSERT_TRUE(at(seqs, "/sequences/0/id"));
  // The demo's sequence id 1 must not turn up as the first sequence here, or an id remembered from
  // the former project would appear to fit this one.
  EXPECT_NE(*at(seqs, "/sequences/0/id"), Json(1));
  EXPECT_EQ(at(fake.engine("holvan.idBlock", "{}").value, "/block"), Json(0));
  EXPECT_NE(fake.engine("holvan.idBlock", R"({"block":11})").error.find("block 11 already used"), std::string::npos);
  EXPECT_TRUE(fake.engine("holvan.idBlock", R"({"block":12})").ok);
  // A block can also come with the project being opened. It becomes current at once and counts as
  // used, which is why 40 is in the list below although no "holvan.idBlock" request named it.
  Json opened_with = fake.test(R"({"op":"open","path":)" + jtext((dir / "third.cadra").string()) + R"(,"block":40})");
  EXPECT_EQ(*opened_with.get("block"), Json(40));
  EXPECT_EQ(at(fake.items(), "/idBlock"), Json(40));

  Json state = *fake.test(R"({"op":"state"})").get("state");
  EXPECT_EQ(*state.get("used_blocks"), js("[11,12,40]"));
  EXPECT_EQ(*state.get("project_file"), Json((dir / "third.cadra").string()));

  // Every engine command is in the log, as it came.
  Json log = fake.log();
  // Counted because the check on "via" sits inside the condition and would pass without testing
  // anything if the log held no commands.
  size_t commands = 0;
  for (const Json& e : log.as_array())
    if (e.get("command")) {
      ++commands;
      EXPECT_EQ(*e.get("via"), Json(form_name(GetParam())));
    }
  // A lower bound only, since the timeline reads are engine commands too and their number changes
  // with the edits above.
  EXPECT_GE(commands, 8u);
  // The state request on the test port came after this read, yet the read is still the last entry,
  // so the test port request added none behind it.
  const Json& last = log.as_array().back();
  EXPECT_EQ(*last.get("command"), Json("holvan.items"));
  EXPECT_EQ(*last.get("params"), js("{}"));
  EXPECT_EQ(*last.get("project_file"), Json((dir / "third.cadra").string()));  // the file it went to
  fake.test(R"({"op":"clear_log"})");
  EXPECT_EQ(fake.log(), js("[]"));
}

// The state is kept in its file: a program started again on it finds the
// timeline, the media, the block and the used blocks as they were left.
TEST_P(FakeCadraForms, StateSurvivesARestart) {
  fs::path clip = write("a.mov", "bytes");
  Json before;
  {
    Fake fake(GetParam(), dir.path());
    ASSERT_TRUE(fake.engine("file.import", R"({"paths":[)" + jtext(clip.string()) + "]}").ok);
    // Item 3 is the file imported just above: ids 1 and 2 belong to the demo's sequence and track.
    ASSERT_TRUE(fake.engine("holvan.apply", R"({"clip":30,"edit":{"item":3},"sequence":1})").ok);
    ASSERT_TRUE(fake.engine("holvan.idBlock", R"({"block":5})").ok);
    // Moving on from 5 to 6 makes 5 used but no longer current. The check after the restart needs
    // that, because asking for the current block again would be accepted.
    ASSERT_TRUE(fake.engine("holvan.idBlock", R"({"block":6})").ok);
    fake.test(R"({"op":"trim","sequence":1,"clip":30,"cut":[0,9,0]})");
    before = fake.items();
    fake.test(R"({"op":"exit"})");
    // Waiting for the exit code makes sure the first program is gone before the second one starts
    // on the same directory.
    EXPECT_EQ(fake.program().wait(), 0);
  }
  Fake again(GetParam(), dir.path());
  EXPECT_EQ(again.items(), before);
  EXPECT_NE(again.engine("holvan.idBlock", R"({"block":5})").error.find("already used"), std::string::npos);
  // New ids do not take those already given.
  Json added = again.test(R"({"op":"add","sequence":1})");
  // Clip 30 was numbered by the caller and not by the program, so the next free id must also step
  // over ids that came in through "holvan.apply".
  EXPECT_GT(added.get("id")->as_u64(), 30u);
}

// The form's name becomes the suffix of the test name, so it must be unique and made of letters,
// digits or underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(BothForms, FakeCadraForms, ::testing::Values(Form::mcp, Form::control),
                         [](const auto& info) { return form_name(info.param); });

// The tool on a project file: "file.save" writes it, a tool started again on
// it reads it back, and a tool started on another file opens that one.
TEST(FakeCadraProject, SaveWritesTheProjectFileAndAToolOnItReadsIt) {
  testkit::TempDir dir;
  fs::path project = dir / "film.cadra";
  Json saved_items;
  {
    Fake fake(Form::mcp, dir.path(), {.project = project});
    ASSERT_TRUE(fake.engine("holvan.idBlock", R"({"block":9})").ok);
    ASSERT_TRUE(fake.engine("holvan.apply", R"({"clip":40,"sequence":1,"sound":{"fx":{}}})").ok);
    // Changing the block and the timeline must not touch the project file; "file.save" is what
    // creates it.
    EXPECT_FALSE(fs::exists(project));
    Answer save = fake.engine("file.save", "{}");
    ASSERT_TRUE(save.ok) << save.error;
    EXPECT_EQ(at(save.value, "/path"), Json(project.string()));
    ASSERT_TRUE(fs::exists(project));
    saved_items = fake.items();
    fake.test(R"({"op":"exit"})");
  }
  // Without this the next program could take the timeline from the state file, and the comparison
  // would prove nothing about reading the project.
  fs::remove(dir / "state.json");  // only the project file is left
  {
    Fake fake(Form::mcp, dir.path(), {.project = project});
    EXPECT_EQ(fake.items(), saved_items);
    fake.test(R"({"op":"exit"})");
  }
  // Started on a file that does not exist yet, in a directory already used for another project. It
  // must come up with a sequence of its own and no block, yet still refuse block 9, because used
  // blocks are remembered across project files.
  Fake other(Form::mcp, dir.path(), {.project = dir / "other.cadra"});
  Json items = other.items();
  EXPECT_FALSE(items.get("idBlock"));
  EXPECT_NE(at(items, "/sequences/0/id"), at(saved_items, "/sequences/0/id"));
  EXPECT_NE(other.engine("holvan.idBlock", R"({"block":9})").error.find("block 9 already used"), std::string::npos);
}

TEST(FakeCadraMcp, HandshakeFirstAndStructuredContent) {
  testkit::TempDir dir;
  {
    Program p({"mcp", "--demo"}, {"FAKE_CADRA_STATE=" + (dir / "s.json").string()});
    // Sent as a raw line with no handshake before it, and the answer must be an error object
    // instead of a tool result.
    p.io().send(R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"id":"holvan.items","params":{}},"name":"command_run"}})");
    auto line = p.io().next();
    ASSERT_TRUE(line);
    EXPECT_EQ(at(js(*line), "/error/code"), Json(-32002));
  }
  struct Case {
    std::string structured;  // the "structured" fault, "" for none
    bool has_structured;
    bool text_is_answer;
  };
  // With no fault both the structured content and the text carry the answer. "off" leaves out the
  // structured part, and "differ" keeps it right while the text says something else.
  for (const Case& c : {Case{"", true, true}, Case{"off", false, true}, Case{"differ", true, false}}) {
    SCOPED_TRACE(c.structured);
    std::string faults = c.structured.empty() ? "{}" : R"({"structured":")" + c.structured + "\"}";
    // The rounds share one directory, but none of them sets a block, so 0 stays the right answer
    // in each.
    Fake fake(Form::mcp, dir.path(), {.faults = faults, .project = std::nullopt});
    Answer a = fake.engine("holvan.idBlock", "{}");
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(at(a.line, "/result/structuredContent").has_value(), c.has_structured);
    // Text that does not parse falls back to a default value, which is unequal to the answer, so
    // "differ" is met by other JSON and by plain text alike.
    EXPECT_EQ(parse_json(a.text).value_or(Json()) == js(R"({"block":0})"), c.text_is_answer) << a.text;
    if (c.has_structured) {
      EXPECT_EQ(at(a.line, "/result/structuredContent"), js(R"({"block":0})"));
    }
    // An answer that is no object has only its text.
    Answer apply = fake.engine("holvan.apply", R"({"clip":1,"remove":true,"sequence":1})");
    // The timeline has no clip 1, and removing it still succeeds with null, which gives an answer
    // that is not an object.
    EXPECT_FALSE(at(apply.line, "/result/structuredContent"));
    EXPECT_EQ(apply.text, "null");
  }
}

// Each fault, given at start or switched on over the test port, in either form.
TEST(FakeCadraFaults, EachFaultShowsOnTheWire) {
  // The check is told the form because some faults, such as "closes" and "noise", look different
  // on each wire.
  struct Case {
    std::string name, faults;
    // Runs requests against a fake with the faults on.
    std::function<void(Fake&, Form)> check;
  };
  const Case cases[] = {
      {"old build", R"({"no_id_block":true})",
       [](Fake& f, Form) {
         EXPECT_EQ(f.engine("holvan.idBlock", R"({"block":3})").error, "unknown command holvan.idBlock");
         // Both setting and reading the block are unknown to the old build, while other commands
         // still work.
         EXPECT_EQ(f.engine("holvan.idBlock", "{}").error, "unknown command holvan.idBlock");
         EXPECT_TRUE(f.engine("holvan.items", "{}").ok);
       }},
      {"refused", R"({"refuse":{"file.save":"disk full"}})",
       [](Fake& f, Form) {
         EXPECT_EQ(f.engine("file.save", "{}").error, "disk full");
         EXPECT_TRUE(f.engine("holvan.items", "{}").ok);
       }},
      {"refused all", R"({"refuse":{"*":"modal dialog open"}})",
       [](Fake& f, Form) { EXPECT_EQ(f.engine("holvan.items", "{}").error, "modal dialog open"); }},
      {"nth fails", R"({"fail_request":2})",
       [](Fake& f, Form) {
         EXPECT_TRUE(f.engine("holvan.items", "{}").ok);
         // Requests are counted from 1, and the fault hits just the one named: with 2 set, the
         // first and third succeed.
         EXPECT_EQ(f.engine("holvan.items", "{}").error, "the engine failed request 2");
         EXPECT_TRUE(f.engine("holvan.items", "{}").ok);
       }},
      {"exits mid-call", R"({"exit_after":1})",
       [](Fake& f, Form) {
         EXPECT_TRUE(f.engine("holvan.items", "{}").ok);
         EXPECT_TRUE(f.engine("holvan.items", "{}").closed);
         // Exit code 3 tells this fault apart from the "exit" op, which ends the program with 0.
         EXPECT_EQ(f.program().wait(), 3);
       }},
      {"closes", R"({"close_after":1})",
       [](Fake& f, Form form) {
         EXPECT_TRUE(f.engine("holvan.items", "{}").ok);
         EXPECT_TRUE(f.engine("holvan.items", "{}").closed);
         if (form == Form::control) {  // the window keeps listening, the fault spent
           f.reconnect();
           EXPECT_TRUE(f.engine("holvan.items", "{}").ok);
         }
       }},
      {"slow", R"({"slow_ms":20,"slow_commands":["holvan.items"]})",
       [](Fake& f, Form) { EXPECT_TRUE(f.engine("holvan.items", "{}").ok); }},
      {"noise", R"({"noise":true})",
       [](Fake& f, Form form) {
         Answer a = f.engine("holvan.idBlock", "{}");
         // An ASSERT here returns from this lambda alone, so the loops below still go on to the
         // next case.
         ASSERT_TRUE(a.ok) << a.error;
         EXPECT_EQ(a.value, js(R"({"block":0})"));
         if (form == Form::mcp) {
           // Must stop on a wrong count, since the lines below index up to 4. These are the lines
           // that came ahead of the real answer, and a client has to skip them all: no JSON, a
           // notification, and answers whose id is not the request's. For request 5 the foreign id
           // would be 1005.
           ASSERT_EQ(a.before.size(), 5u);
           EXPECT_TRUE(a.before[0].is_string());  // not JSON
           EXPECT_EQ(at(a.before[1], "/method"), Json("notifications/message"));
           EXPECT_EQ(at(a.before[2], "/id"), Json(a.line.get("id")->as_u64() + 1000));
           EXPECT_TRUE(at(a.before[3], "/id")->is_f64());
           EXPECT_TRUE(at(a.before[4], "/id")->is_string());
         } else {
           // In this form the answer itself carries the foreign id, while its value is still the
           // right one.
           EXPECT_GT(at(a.line, "/id")->as_u64(), 1000u);  // another request's id
         }
       }},
  };
  // Each case runs four times, over two forms and two ways of setting the fault, with a new
  // directory and program each time so that counters and state start fresh.
  for (Form form : {Form::mcp, Form::control}) {
    for (bool at_start : {true, false}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " " + form_name(form) + (at_start ? " at start" : " on the test port"));
        testkit::TempDir dir;
        Fake fake(form, dir.path(), {.faults = at_start ? c.faults : "{}", .project = std::nullopt});
        // The program started with no faults, so this switches them on while it runs, and the same
        // check must then pass.
        if (!at_start) fake.test(R"({"op":"faults","set":)" + c.faults + "}");
        c.check(fake, form);
      }
    }
  }
}

// A media entry whose "item" is no unsigned integer; the others read as before.
TEST(FakeCadraFaults, BadMediaItem) {
  testkit::TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir / "a.mov", "a"));
  ASSERT_TRUE(write_file_atomic(dir / "b.mov", "b"));
  Fake fake(Form::control, dir.path());
  // Imported in this order the files become items 3 and 4, the numbers the checks below rely on.
  ASSERT_TRUE(fake.engine("file.import", R"({"paths":[)" + jtext((dir / "a.mov").string()) + "," +
                                            jtext((dir / "b.mov").string()) + "]}").ok);
  // An empty expectation means the "item" key must be absent altogether, not null.
  const std::pair<std::string, std::optional<Json>> rows[] = {
      {"text", Json("3")}, {"negative", Json(-1)}, {"float", Json(3.0)}, {"missing", std::nullopt}};
  for (const auto& [kind, item] : rows) {
    SCOPED_TRACE(kind);
    fake.test(R"({"op":"faults","set":{"bad_media_item":")" + kind + "\"}}");
    Json items = fake.items();
    EXPECT_EQ(at(items, "/media/0/item"), item);
    // The second entry is checked in every round to show that the fault touches only the first.
    EXPECT_EQ(at(items, "/media/1/item"), Json(4));
  }
  fake.test(R"({"op":"clear_faults"})");
  // The true id returns once the fault is cleared, so the fault changes what is read out and not
  // the stored item.
  EXPECT_EQ(at(fake.items(), "/media/0/item"), Json(3));
}

TEST(FakeCadraFaults, MisshapenFaultsAreRefused) {
  testkit::TempDir dir;
  Fake fake(Form::control, dir.path());
  // These cover an unknown name, counts of zero, words outside the accepted ones and values of the
  // wrong type. For example, "fail_request" 0 is refused because requests count from 1.
  for (std::string_view bad : {R"({"nosuch":true})", R"({"fail_request":0})", R"({"structured":"on"})",
                               R"({"bad_media_item":1})", R"({"noise":["loud"]})", R"({"refuse":{"x":1}})",
                               R"({"refuse_relink":0})", R"({"refuse_relink":"2"})", R"({"proxy_output":"elsewhere"})",
                               R"({"proxy_crash":1})", R"({"backslashes":"yes"})"}) {
    SCOPED_TRACE(bad);
    Json answer = fake.test_raw(R"({"op":"faults","set":)" + std::string(bad) + "}");
    EXPECT_EQ(*answer.get("ok"), Json(false));
  }
  // Without "set" the op only reports the faults, and the empty object shows that no refused
  // request left a part of itself behind.
  EXPECT_EQ(*fake.test(R"({"op":"faults"})").get("faults"), js("{}"));
  Program p({"--control-port", "0"}, {"FAKE_CADRA_FAULTS={\"nosuch\":1}"});
  // Given at start, a misshapen fault ends the program with code 1 instead of letting it run
  // without the fault.
  EXPECT_EQ(p.wait(), 1);
}

}  // namespace
