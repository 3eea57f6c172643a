// The stand-in Sorel catalog as a real program: its engine commands over both
// wire forms, its faults and its catalog file across a restart (the renderer
// has its own file).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "atomic_file.hpp"
#include "json.hpp"
#include "object_id.hpp"
#include "standin_child.hpp"
#include "temp_dir.hpp"

using namespace holvan;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using standin_test::Answer;
using standin_test::at;
using standin_test::Form;
using standin_test::form_name;
using standin_test::js;

// fake-sorel as a child.
class Program : public standin_test::Program {
 public:
  // The handshake test uses this class directly, because it has to choose the very first line the
  // program reads. In the mcp form a Fake has already spent id 1 on the handshake before a test
  // sends its first command.
  Program(std::vector<std::string> args, std::vector<std::string> env)
      : standin_test::Program(FAKE_SOREL_PATH, std::move(args), std::move(env)) {}
};

// One running fake in either form, with its test port.
class Fake : public standin_test::EngineSession {
 public:
  // The catalog file lies in the folder the caller gives, so a second Fake on the same folder,
  // started after the first has stopped, carries on with the first one's catalog. The faults are
  // the text of a JSON object, and "{}" switches none on.
  Fake(Form form, const fs::path& dir, const std::string& faults = "{}")
      : EngineSession(form, dir,
                      {.path = FAKE_SOREL_PATH,
                       .mcp_args = {"mcp", "--demo"},
                       .env = {"FAKE_SOREL_CATALOG=" + (dir / "catalog.json").string(), "FAKE_SOREL_FAULTS=" + faults},
                       .port_file_variable = "FAKE_SOREL_TEST_PORT_FILE"}) {}
};

// Each test here runs once per wire form through the instantiation at the end. The folder belongs
// to the fixture and the Fake is a local of the test body, so the Fake is destroyed before its
// folder goes.
class FakeSorelForms : public ::testing::TestWithParam<Form> {
 protected:
  testkit::TempDir dir;
  // The check is an EXPECT because a gtest ASSERT can only stand in a function that returns void.
  // A failed write is therefore reported and the test goes on with the path.
  fs::path write(const std::string& name, const std::string& bytes) {
    EXPECT_TRUE(write_file_atomic(dir / name, bytes));
    return dir / name;
  }
};

// Every command against one catalog, in order: what it answers (the value at
// a pointer, or a refusal) and so what the catalog holds after it.
TEST_P(FakeSorelForms, CommandsAnswerAndReadBack) {
  fs::path a = write("a.jpg", "bytes of a");
  fs::path prevex = dir / "p.rvpk";
  // A package made by hand: the header line, one line of JSON, then a body. Its develop state
  // {"k":2} is what photo 2 must show once the package has been added, and its name has no .rvpk
  // ending, unlike the exported one.
  fs::path outside = write("rvpk-in", std::string("RVPK1\n") + R"({"captured":"2024-01-02","develop":{"k":2}})" + "\nbody");
  const std::string a_hash = hash_bytes(std::string("bytes of a")).hex();
  Fake fake(GetParam(), dir.path());

  // An empty pointer means the whole answer. When expect is "!" the command must succeed but hold
  // nothing at the pointer; any other expect is JSON text to compare with the value found there.
  struct Row {
    std::string command, params;
    std::string pointer;  // into the answer; "!" and a text: refused with a text that holds it
    std::string expect;
  };
  // The paths are written as JSON strings, quotes and escapes included, so the same text can be
  // spliced into the parameters and used as the expected value.
  const std::string pa = write_json(Json(a.string())), pp = write_json(Json(prevex.string())),
                    po = write_json(Json(outside.string()));
  // The order matters, as each row works on what the earlier ones left. The import makes photo 1,
  // and the second import of the same file only skips it. A merge is refused until library.select
  // has run. The export has to come before the rows that read that package, and it comes after the
  // merge of null, which is why photo 3 shows a null develop state. The two refused
  // library.addFromPrevex rows use up no id, so the packages become photos 2 and 3.
  const Row rows[] = {
      {"photo.inspectMany", "{}", "", "[]"},
      {"library.import", R"({"mode":"add","paths":[)" + pa + R"(,"/no/such.jpg"]})", "/imported", "[1]"},
      {"library.import", R"({"mode":"add","paths":[)" + pa + "]}", "/skipped/0", pa},
      {"library.import", R"({"mode":"copy","paths":[]})", "!", "only the import mode \"add\""},
      {"photo.inspect", R"({"id":1})", "/content_hash", "\"" + a_hash + "\""},
      {"photo.inspect", R"({"id":1})", "/source/path", pa},
      {"photo.inspect", R"({"id":1})", "/copy_of", "null"},
      {"photo.inspect", R"({"id":9})", "!", "no photo 9"},
      {"develop.merge", R"({"label":"Holvan","settings":{"a":1}})", "!", "no photo is selected"},
      {"library.select", R"({"active":1,"ids":[1]})", "", R"({"selected":1})"},
      {"develop.merge", R"({"label":"Holvan","settings":{"a":1,"b":1.0}})", "", "null"},
      {"photo.inspect", R"({"id":1})", "/develop", R"({"a":1,"b":1.0})"},
      {"develop.merge", R"({"label":"Holvan","settings":{"b":2.5,"c":"x"}})", "", "null"},
      {"photo.inspect", R"({"id":1})", "/develop", R"({"a":1,"b":2.5,"c":"x"})"},
      {"develop.reset", R"({"ids":[1]})", "", "null"},
      {"photo.inspect", R"({"id":1})", "/develop", "{}"},
      {"develop.merge", R"({"label":"Holvan","settings":null})", "", "null"},
      {"photo.inspect", R"({"id":1})", "/develop", "null"},
      {"photo.rate", R"({"ids":[1],"rating":4})", "", "null"},
      {"photo.rate", R"({"ids":[1],"rating":4.0})", "!", "rating must be"},
      {"photo.flag", R"({"flag":"pick","ids":[1]})", "", "null"},
      {"photo.flag", R"({"flag":"maybe","ids":[1]})", "!", "flag must be"},
      {"photo.label", R"({"ids":[1],"label":"red"})", "", "null"},
      {"photo.setMeta", R"({"altText":"a dog","ids":[1],"title":null})", "", "null"},
      {"photo.setMeta", R"({"alt_text":"x","ids":[1]})", "!", "unknown meta field alt_text"},
      {"photo.setMeta", R"({"ids":[1]})", "", "null"},
      {"photo.inspect", R"({"id":1})", "/meta", R"({"alt_text":"a dog","title":null})"},
      {"photo.inspect", R"({"id":1})", "/rating", "4"},
      {"photo.inspect", R"({"id":1})", "/flag", "\"pick\""},
      {"photo.inspect", R"({"id":1})", "/label", "\"red\""},
      {"catalog.query", R"({"filter":{},"limit":500,"offset":0})", "", R"({"photos":[{"file_name":"a.jpg","id":1}],"total":1})"},
      {"catalog.query", R"({"filter":{},"limit":500,"offset":1})", "", R"({"photos":[],"total":1})"},
      {"photo.exportPrevex", R"({"id":1,"path":"relative.rvpk"})", "!", "absolute"},
      {"photo.exportPrevex", R"({"id":1,"path":)" + pp + "}", "/path", pp},
      {"library.addFromPrevex", R"({"contentHash":"h2","fileName":"","prevex":)" + pp + "}", "!", "fileName"},
      {"library.addFromPrevex", R"({"contentHash":"h2","prevex":)" + pa + "}", "!", "is not a Prevex package"},
      {"library.addFromPrevex", R"({"contentHash":"h2","fileName":"b.jpg","prevex":)" + po + "}", "", R"({"id":2})"},
      {"photo.inspect", R"({"id":2})", "/source/path", "\"prevex:/" + outside.string().substr(1) + "\""},
      {"photo.inspect", R"({"id":2})", "/content_hash", "\"h2\""},
      {"photo.inspect", R"({"id":2})", "/file_name", "\"b.jpg\""},
      {"photo.inspect", R"({"id":2})", "/develop", R"({"k":2})"},
      {"library.addFromPrevex", R"({"contentHash":"h3","prevex":)" + pp + "}", "/id", "3"},
      {"photo.inspect", R"({"id":3})", "/develop", "null"},  // the package carries the develop state
      {"photo.deletePermanently", R"({"ids":[2,3]})", "", R"({"deleted":[2,3]})"},
      {"photo.inspect", R"({"id":2})", "!", "no photo 2"},
      {"photo.inspectMany", "{}", "/0/id", "1"},
      {"photo.inspectMany", "{}", "/1", "!"},
      {"holvan.items", "{}", "!", "unknown command holvan.items"},
      {"photo.rate", R"({"ids":[1],"rating":1,"extra":0})", "!", "unexpected parameter extra"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command + " " + row.params);
    Answer got = fake.engine(row.command, row.params);
    // A refusal is matched by a part of its text, so a row names just the words that matter to it.
    if (row.pointer == "!") {
      EXPECT_FALSE(got.ok);
      EXPECT_NE(got.error.find(row.expect), std::string::npos) << got.error;
    } else if (row.expect == "!") {
      // The command itself must succeed here. Pointer "/1" into a list of one photo finds nothing,
      // which shows that photos 2 and 3 are really gone.
      EXPECT_TRUE(got.ok) << got.error;
      EXPECT_FALSE(at(got.value, row.pointer)) << std::string(write_json(got.value));
    } else {
      // These two are ASSERTs because the value is dereferenced below, and because the rows after
      // a failed one would start from the wrong catalog.
      ASSERT_TRUE(got.ok) << got.error;
      auto value = at(got.value, row.pointer);
      ASSERT_TRUE(value) << std::string(write_json(got.value));
      EXPECT_EQ(*value, js(row.expect)) << std::string(write_json(*value));
    }
  }

  // The exported package starts with its header.
  auto package = read_file(prevex);
  ASSERT_TRUE(package);
  EXPECT_TRUE(package->starts_with("RVPK1\n"));

  // The log holds every engine command in order, with the ids it came under.
  Json log = fake.log();
  // In the mcp form the log also holds the handshake, whose entries have a method but are not
  // engine commands. Picking the entries with a command lets index i stand for row i in both
  // forms.
  std::vector<Json> commands;
  for (const Json& e : log.as_array())
    if (e.get("command")) commands.push_back(e);
  // Refused and unknown commands are logged as well, so the count must equal the number of rows.
  // It is an ASSERT since the entries are indexed next.
  ASSERT_EQ(commands.size(), std::size(rows));
  EXPECT_EQ(*commands[0].get("command"), Json("photo.inspectMany"));
  EXPECT_EQ(*commands[1].get("params"), js(rows[1].params));
  EXPECT_EQ(*commands[0].get("via"), Json(form_name(GetParam())));
  if (GetParam() == Form::mcp) {
    // The handshake took id 1; the first command id 2.
    EXPECT_EQ(*log.as_array()[0].get("method"), Json("initialize"));
    EXPECT_EQ(*log.as_array()[0].get("id"), Json(1));
    EXPECT_EQ(*log.as_array()[1].get("method"), Json("notifications/initialized"));
    // The notification between the handshake and this command carries no id of its own, so the
    // numbering goes from 1 straight to 2.
    EXPECT_EQ(*commands[0].get("id"), Json(2));
  } else {
    // The control form has no handshake, so the first command gets the first id.
    EXPECT_EQ(*commands[0].get("id"), Json(1));
  }
}

// What a user does on the test port shows in the catalog's answers: names by
// content hash or by file name and capture time, virtual copies, removal.
TEST_P(FakeSorelForms, UserEditsShowInTheCatalog) {
  fs::path a = write("a.jpg", "A");
  Fake fake(GetParam(), dir.path());
  const std::string pa = write_json(Json(a.string()));
  EXPECT_EQ(*fake.test(R"({"op":"add","path":)" + pa + "}").get("id"), Json(1));
  // This photo has no path and a null hash, so a reader has only its file name and capture time to
  // know it by.
  EXPECT_EQ(*fake.test(R"({"op":"add","file_name":"b.raw","captured":"2024-05-01T10:00:00","content_hash":null})")
                 .get("id"),
            Json(2));
  EXPECT_EQ(*fake.test(R"({"op":"copy","id":1,"copy_name":"B"})").get("id"), Json(3));
  // The virtual copy is edited before its master. The two develop states must stay apart: the copy
  // keeps exposure 0.5 although the master's is cleared on the next line.
  fake.test(R"({"op":"edit","id":3,"develop":{"exposure":0.5},"rating":2,"meta":{"title":"copy"}})");
  // A null inside develop removes that one setting, so the master's state ends as {} and not as
  // {"exposure":null}.
  fake.test(R"({"op":"edit","id":1,"develop":{"exposure":null},"flag":"reject"})");

  Answer all = fake.engine("photo.inspectMany", "{}");
  ASSERT_TRUE(all.ok) << all.error;
  // An ASSERT, because the three references below index into the list. They point into the answer,
  // which therefore has to stay alive as long as they are used.
  ASSERT_EQ(all.value.as_array().size(), 3u);
  const Json& one = all.value.as_array()[0];
  const Json& two = all.value.as_array()[1];
  const Json& copy = all.value.as_array()[2];
  EXPECT_EQ(*one.get("content_hash"), Json(hash_bytes(std::string("A")).hex()));
  EXPECT_EQ(*one.get("flag"), Json("reject"));
  EXPECT_EQ(*one.get("develop"), js("{}"));
  // A null hash given when the photo was added comes back as a missing key, not as a null value.
  EXPECT_FALSE(two.get("content_hash"));
  EXPECT_FALSE(two.get("source"));
  EXPECT_EQ(*two.get("file_name"), Json("b.raw"));
  EXPECT_EQ(*two.get("captured"), Json("2024-05-01T10:00:00"));
  EXPECT_EQ(*copy.get("copy_of"), Json(1));
  EXPECT_EQ(*copy.get("copy_name"), Json("B"));
  // A copy has its master's content hash, so the hash alone does not tell the two apart; copy_of
  // and copy_name do.
  EXPECT_EQ(*copy.get("content_hash"), *one.get("content_hash"));
  EXPECT_EQ(*copy.get("develop"), js(R"({"exposure":0.5})"));
  EXPECT_EQ(*copy.get("meta"), js(R"({"title":"copy"})"));
  EXPECT_EQ(*copy.get("rating"), Json(2));

  // A refused edit changes nothing, not even its valid part.
  Json before = *fake.test(R"({"op":"photo","id":1})").get("photo");
  // Rating 9 is refused while the flag is valid. The photo is flagged "reject" by now, so a half
  // applied edit would show up as "pick" in the comparison below.
  Json refused = fake.test_raw(R"({"op":"edit","id":1,"rating":9,"flag":"pick"})");
  EXPECT_EQ(*refused.get("ok"), Json(false));
  EXPECT_EQ(*fake.test(R"({"op":"photo","id":1})").get("photo"), before);

  // Many photos at once, all or none; a refused batch takes no id.
  Json refused_many = fake.test_raw(R"({"op":"add_many","photos":[{"file_name":"x"},{"rating":7}]})");
  // The first photo of the batch is fine and the second has a refused rating, so a catalog that
  // added them one by one would keep the first and use up id 4.
  EXPECT_EQ(*refused_many.get("ok"), Json(false));
  EXPECT_EQ(*fake.test(R"({"op":"add_many","photos":[{"file_name":"x"},{"file_name":"y"}]})").get("ids"), js("[4,5]"));

  // Removing a master takes its virtual copies with it.
  fake.test(R"({"op":"remove","id":1})");
  Answer left = fake.engine("photo.inspectMany", "{}");
  // Photos 1 to 5 existed. Removing 1 takes its copy 3 along, which leaves 2, 4 and 5.
  ASSERT_EQ(left.value.as_array().size(), 3u);
  EXPECT_EQ(*left.value.as_array()[0].get("id"), Json(2));
}

// The catalog list answer, put together from each photo's kept text, is
// byte for byte the whole list written afresh, through edits by hand and by
// engine commands, additions, removals, photos held back and faults that
// change the answer or its line.
TEST_P(FakeSorelForms, ListAnswerIsTheWholeListWritten) {
  fs::path a = write("a.jpg", "A"), b = write("b.jpg", "B"), c = write("c.jpg", "C");
  Fake fake(GetParam(), dir.path());
  const std::string pa = write_json(Json(a.string())), pb = write_json(Json(b.string())),
                    pc = write_json(Json(c.string()));
  // A step with a non-empty test goes to the test port and leaves command and params empty;
  // otherwise the engine command is sent.
  struct Step {
    std::string test;             // a test port request, or
    std::string command, params;  // an engine command
  };
  // The ids in later steps follow from the order here. The first add gives 1, add_many 2 and 3,
  // the copy 4, the import 5 and 6, and the last add 7, which photo.flag then uses. Removing 1
  // also removes its copy 4. A step put in between that adds a photo shifts the ids after it.
  const Step steps[] = {
      {R"({"op":"add","path":)" + pa + "}", "", ""},
      {R"({"op":"add_many","photos":[{"file_name":"x","rating":1},{"file_name":"y\"\u00e9\n"}]})", "", ""},
      {R"({"op":"copy","id":1,"copy_name":"B"})", "", ""},
      {R"({"op":"edit","id":2,"develop":{"exposure":0.25,"tint":-3},"meta":{"title":"t"}})", "", ""},
      {"", "photo.rate", R"({"ids":[1,3],"rating":4})"},
      {"", "photo.setMeta", R"({"ids":[2],"caption":"c"})"},
      {R"({"op":"faults","set":{"delay_imports":1}})", "", ""},
      {"", "library.import", R"({"mode":"add","paths":[)" + pb + "," + pc + "]}"},
      {R"({"op":"faults","set":{"delay_imports":null,"no_ids":[2]}})", "", ""},
      {"", "library.select", R"({"active":2,"ids":[2,3]})"},
      {"", "develop.merge", R"({"settings":{"exposure":1.5}})"},
      {R"({"op":"faults","set":{"no_ids":null,"error_with_result":true,"ok_text":true}})", "", ""},
      {R"({"op":"edit","id":1,"rating":9})", "", ""},  // refused: nothing changes
      {"", "develop.reset", R"({"ids":[2]})"},
      {R"({"op":"faults","set":{"error_with_result":null,"ok_text":null}})", "", ""},
      {R"({"op":"remove","id":1})", "", ""},
      {"", "photo.deletePermanently", R"({"ids":[5]})"},
      {R"({"op":"add","file_name":"z"})", "", ""},
      {"", "photo.flag", R"({"ids":[7],"flag":"pick"})"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.test.empty() ? step.command + " " + step.params : step.test);
    if (!step.test.empty()) {
      // The raw call is used because one of the steps is meant to be refused.
      fake.test_raw(step.test);
    } else {
      // Only a lost connection ends the test. While error_with_result is on, an answer can count
      // as failed and the list must still be compared afterwards.
      ASSERT_FALSE(fake.engine(step.command, step.params).closed);
    }
    // The list is asked for after every step, so a kept text that has gone stale is caught at the
    // step that caused it.
    Answer got = fake.engine("photo.inspectMany", "{}");
    // The whole list as the catalog now holds it, with the read just counted.
    Json held = fake.test(R"({"op":"photos"})");
    Json faults = *fake.test(R"({"op":"faults"})").get("faults");
    // The expected list is built from the test port's view: photos held back are left out, and
    // those named by no_ids lose their id. The other keys stay as they are, in the catalog's
    // order.
    Json list = Json::array();
    for (const Json& p : held.get("photos")->as_array()) {
      const Json& id = *p.get("id");
      const auto& hidden = held.get("hidden")->as_array();
      if (std::find(hidden.begin(), hidden.end(), id) != hidden.end()) continue;
      // A copy, so that taking the id out leaves the held photo as it was.
      Json shown = p;
      if (const Json* no_ids = faults.get("no_ids");
          no_ids && std::ranges::find(no_ids->as_array(), id) != no_ids->as_array().end())
        shown.as_object().erase("id");
      list.push_back(std::move(shown));
    }
    if (GetParam() == Form::mcp) {
      // In this form the list travels as a text inside the answer, so that text alone is compared
      // byte for byte.
      EXPECT_EQ(got.text, std::string(write_json(list)));
    } else {
      // The expected line is the received one with its result replaced by the list built above.
      // The id and any fields a fault added are taken as they came, while the bytes of the result
      // and the way the line is put together are checked.
      Json line = got.line;
      line["result"] = list;
      EXPECT_EQ(got.raw, std::string(write_json(line)));
      // An answer without a result is compared as null, so it fails the check without a null
      // pointer being read.
      EXPECT_EQ(got.line.get("result") ? *got.line.get("result") : Json(), list);
    }
  }
}

// A restarted program finds the catalog as it was left, and gives no id twice.
TEST_P(FakeSorelForms, CatalogSurvivesARestart) {
  fs::path a = write("a.jpg", "A"), b = write("b.jpg", "B");
  // Declared outside the block because it must outlive the first program, which is stopped and
  // destroyed before the second one opens the same catalog.
  Json before;
  {
    Fake fake(GetParam(), dir.path());
    ASSERT_TRUE(fake.engine("library.import", R"({"mode":"add","paths":[)" + write_json(Json(a.string())) + "]}").ok);
    ASSERT_TRUE(fake.engine("library.select", R"({"active":1,"ids":[1]})").ok);
    ASSERT_TRUE(fake.engine("develop.merge", R"({"label":"Holvan","settings":{"exposure":1.0,"tone":[1,2]}})").ok);
    fake.test(R"({"op":"copy","id":1,"copy_name":"B"})");
    fake.test(R"({"op":"add","file_name":"c.raw","captured":"x","content_hash":null})");
    // Photo 3 has the highest id given so far. With it deleted the catalog holds 1 and 2, so a
    // program that took the highest id plus one after a restart would give 3 again; the import
    // below must get 4.
    ASSERT_TRUE(fake.engine("photo.deletePermanently", R"({"ids":[3]})").ok);
    before = fake.engine("photo.inspectMany", "{}").value;
    fake.program().stop();
  }
  Fake again(GetParam(), dir.path());
  EXPECT_EQ(again.engine("photo.inspectMany", "{}").value, before);
  EXPECT_EQ(*again.engine("library.import", R"({"mode":"add","paths":[)" + write_json(Json(b.string())) + "]}")
                 .value.get("imported"),
            js("[4]"));
}

// Each fault, switched on the test port (or given at start), and what it does
// to the lines of either form. One photo (id 1, from a.jpg) is in the catalog.
TEST(FakeSorelFaults, EachFaultShowsOnTheWire) {
  // A row runs once for each of its forms, in a fresh folder. With at_start the faults come
  // through the environment, otherwise they are set on the test port after the photo is in. An
  // ASSERT inside check leaves only that function, so the remaining rows still run.
  struct Row {
    std::string name;
    std::vector<Form> forms;
    std::string faults;
    bool at_start;
    std::function<void(Fake&, const fs::path&, Form)> check;
  };
  const Json photo_one = js(R"({"id":1})");
  const Row rows[] = {
      {"refusal", {Form::mcp, Form::control}, R"({"refuse":{"photo.inspect":"the catalog is busy"}})", true,
       [&](Fake& f, const fs::path&, Form form) {
         Answer a = f.call("photo.inspect", photo_one);
         EXPECT_FALSE(a.ok);
         EXPECT_EQ(a.error, "the catalog is busy");
         if (form == Form::mcp) {
           // Over mcp a refused command is a normal result marked isError, not a protocol error.
           EXPECT_EQ(at(a.line, "/result/isError"), Json(true));
         }
         // The refusal covers the named command alone.
         EXPECT_TRUE(f.engine("photo.inspectMany", "{}").ok);
       }},
      {"unknown command", {Form::mcp, Form::control}, R"({"unknown":["photo.exportPrevex"]})", false,
       [](Fake& f, const fs::path& dir, Form) {
         Answer a = f.engine("photo.exportPrevex", R"({"id":1,"path":)" + write_json(Json((dir / "x").string())) + "}");
         EXPECT_EQ(a.error, "unknown command photo.exportPrevex");
         // The command must not run at all, so no file may appear.
         EXPECT_FALSE(fs::exists(dir / "x"));
       }},
      {"inspectMany missing", {Form::mcp, Form::control}, R"({"inspect_many":"missing"})", false,
       [](Fake& f, const fs::path&, Form) {
         EXPECT_EQ(f.engine("photo.inspectMany", "{}").error, "unknown command photo.inspectMany");
       }},
      {"inspectMany object", {Form::mcp, Form::control}, R"({"inspect_many":"object"})", false,
       [](Fake& f, const fs::path&, Form) {
         Answer a = f.engine("photo.inspectMany", "{}");
         ASSERT_TRUE(a.ok);
         EXPECT_EQ(at(a.value, "/photos/0/id"), Json(1));
       }},
      {"Prevex without header", {Form::mcp, Form::control}, R"({"prevex_no_header":true})", false,
       [](Fake& f, const fs::path& dir, Form) {
         ASSERT_TRUE(f.engine("photo.exportPrevex", R"({"id":1,"path":)" + write_json(Json((dir / "x").string())) + "}").ok);
         auto bytes = read_file(dir / "x");
         ASSERT_TRUE(bytes);
         // The export reports success and writes its file; only the bytes show the fault.
         EXPECT_FALSE(bytes->starts_with("RVPK1"));
       }},
      {"slow answers", {Form::control}, R"({"slow_ms":300,"slow_commands":["photo.inspect"]})", false,
       [&](Fake& f, const fs::path&, Form) {
         auto start = std::chrono::steady_clock::now();
         EXPECT_TRUE(f.call("photo.inspect", photo_one).ok);
         // Just the lower bound is checked, since an upper one would depend on how busy the
         // machine is.
         EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);  // a sleep lasts at least its length
       }},
      {"exit after one request", {Form::mcp, Form::control}, R"({"exit_after":1})", false,
       [&](Fake& f, const fs::path&, Form form) {
         EXPECT_TRUE(f.call("photo.inspect", photo_one).ok);
         // The one allowed request has been answered, so this one makes the program exit with code
         // 3 instead of answering.
         Answer cut = f.call("photo.inspect", photo_one);
         EXPECT_FALSE(cut.ok);
         EXPECT_TRUE(cut.line.is_null()) << "the stream ended without an answer";
         EXPECT_EQ(f.program().wait(), 3);
         (void)form;
       }},
      {"closed connection", {Form::control}, R"({"close_after":1})", false,
       [&](Fake& f, const fs::path&, Form) {
         EXPECT_TRUE(f.call("photo.inspect", photo_one).ok);
         EXPECT_TRUE(f.call("photo.inspect", photo_one).line.is_null());
         f.reconnect();
         EXPECT_TRUE(f.call("photo.inspect", photo_one).ok) << "the close happens once";
       }},
      {"closed output", {Form::mcp}, R"({"close_after":0})", false,
       [&](Fake& f, const fs::path&, Form) {
         // With 0 not even the first request is answered. There is no second connection to open in
         // this form, so the check ends here.
         EXPECT_TRUE(f.call("photo.inspect", photo_one).line.is_null());
       }},
      {"noise lines", {Form::mcp}, R"({"noise":true})", false,
       [&](Fake& f, const fs::path&, Form) {
         Answer a = f.call("photo.inspect", photo_one);
         ASSERT_TRUE(a.ok);
         EXPECT_EQ(*a.value.get("id"), Json(1));
         ASSERT_EQ(a.before.size(), 5u);
         EXPECT_TRUE(a.before[0].is_string()) << "a line that is not JSON";
         EXPECT_FALSE(a.before[1].get("id")) << "a notification";
         // The decoys are built around the real id. This is the first command after the handshake,
         // so the id is 2 and the decoys carry 1002, the float 2.0 and the text "2".
         const uint64_t id = a.line.get("id")->as_u64();
         EXPECT_EQ(*a.before[2].get("id"), Json(id + 1000));
         EXPECT_EQ(*a.before[3].get("id"), Json(static_cast<double>(id)));
         EXPECT_EQ(*a.before[4].get("id"), Json(std::to_string(id)));
         // Each decoy has a complete result, so a client that compares ids loosely would take the
         // wrong answer without noticing.
         for (size_t i = 2; i < 5; ++i) EXPECT_EQ(at(a.before[i], "/result/content/0/text"), Json("\"decoy answer\""));
       }},
      {"foreign id", {Form::control}, R"({"noise":["foreign_id"]})", false,
       [&](Fake& f, const fs::path&, Form) {
         Answer a = f.call("photo.inspect", photo_one);
         EXPECT_TRUE(a.ok);
         // The real id is 1, as this is the first command in the control form, and 1000 is added
         // to it. Here the answer itself is altered; no extra line is sent.
         EXPECT_EQ(*a.line.get("id"), Json(1001));
       }},
      {"error with result", {Form::mcp, Form::control}, R"({"error_with_result":["photo.inspect"]})", false,
       [&](Fake& f, const fs::path&, Form form) {
         Answer a = f.call("photo.inspect", photo_one);
         // An answer with both fields counts as a failure, whatever its result says.
         EXPECT_FALSE(a.ok);
         EXPECT_TRUE(a.line.get("error"));
         EXPECT_TRUE(a.line.get("result"));
         if (form == Form::control) {
           EXPECT_EQ(*a.line.get("ok"), Json(false));
         }
       }},
      {"ok as a text", {Form::control}, R"({"ok_text":true})", false,
       [&](Fake& f, const fs::path&, Form) {
         Answer a = f.call("photo.inspect", photo_one);
         // The text "true" stands where a boolean belongs, and the result beside it is intact.
         EXPECT_EQ(*a.line.get("ok"), Json("true"));
         EXPECT_EQ(at(a.line, "/result/id"), Json(1));
       }},
      {"imports shown late", {Form::mcp, Form::control}, R"({"delay_imports":2})", false,
       [](Fake& f, const fs::path& dir, Form) {
         ASSERT_TRUE(write_file_atomic(dir / "b.jpg", "B"));
         Answer import = f.engine("library.import", R"({"mode":"add","paths":[)" + write_json(Json((dir / "b.jpg").string())) + "]}");
         EXPECT_EQ(*import.value.get("imported"), js("[2]"));
         // Asking for the photo by id does not use up the delay. The two list reads that follow,
         // photo.inspectMany and catalog.query, are the 2 that still hide it, and the third shows
         // both photos.
         EXPECT_EQ(f.engine("photo.inspect", R"({"id":2})").error, "no photo 2");
         EXPECT_EQ(f.engine("photo.inspectMany", "{}").value.as_array().size(), 1u);
         EXPECT_EQ(*f.engine("catalog.query", R"({"filter":{},"limit":500,"offset":0})").value.get("total"), Json(1));
         EXPECT_EQ(f.engine("photo.inspectMany", "{}").value.as_array().size(), 2u);
       }},
      {"unreadable photo file", {Form::mcp, Form::control}, R"({"unreadable":[1]})", false,
       [](Fake& f, const fs::path& dir, Form) {
         // The fault takes the file away from its path while the catalog goes on naming it.
         // Clearing the faults brings it back with the same bytes.
         EXPECT_FALSE(fs::exists(dir / "a.jpg"));
         EXPECT_EQ(at(f.engine("photo.inspect", R"({"id":1})").value, "/source/path"), Json((dir / "a.jpg").string()));
         f.test(R"({"op":"clear_faults"})");
         EXPECT_EQ(read_file(dir / "a.jpg").value_or(""), "A");
       }},
      {"photos without ids", {Form::mcp, Form::control}, R"({"no_ids":true})", false,
       [](Fake& f, const fs::path&, Form) {
         EXPECT_FALSE(at(f.engine("photo.inspectMany", "{}").value, "/0/id"));
         Answer page = f.engine("catalog.query", R"({"filter":{},"limit":500,"offset":0})");
         EXPECT_TRUE(at(page.value, "/photos/0/file_name"));
         EXPECT_FALSE(at(page.value, "/photos/0/id"));
         EXPECT_FALSE(f.engine("photo.inspect", R"({"id":1})").value.get("id"));
       }},
      {"total that never ends", {Form::mcp, Form::control}, R"({"total_never_ends":true})", false,
       [](Fake& f, const fs::path&, Form) {
         // The total is always one past the end of the page: 0 + 500 + 1 = 501 here and 500 + 500
         // + 1 = 1001 below. A client that reads pages until it reaches the total would go on
         // forever, even though the later page is empty.
         EXPECT_EQ(*f.engine("catalog.query", R"({"filter":{},"limit":500,"offset":0})").value.get("total"), Json(501));
         Answer far = f.engine("catalog.query", R"({"filter":{},"limit":500,"offset":500})");
         EXPECT_EQ(*far.value.get("photos"), js("[]"));
         EXPECT_EQ(*far.value.get("total"), Json(1001));
       }},
      {"misspelt fault", {Form::control}, "{}", false,
       [](Fake& f, const fs::path&, Form) {
         Json refused = f.test_raw(R"({"op":"faults","set":{"refuse_all":true}})");
         EXPECT_EQ(*refused.get("error"), Json("unknown fault refuse_all"));
         // The refused request must leave no trace in the set of faults.
         EXPECT_EQ(*f.test(R"({"op":"faults"})").get("faults"), js("{}"));
       }},
  };
  for (const Row& row : rows) {
    for (Form form : row.forms) {
      SCOPED_TRACE(row.name + " over " + form_name(form));
      testkit::TempDir dir;
      ASSERT_TRUE(write_file_atomic(dir / "a.jpg", "A"));
      // A row that sets its faults later starts with none, so adding the photo and the handshake
      // run undisturbed.
      Fake fake(form, dir.path(), row.at_start ? row.faults : "{}");
      // A photo added while the faults are on at start is still added: the test port knows no faults.
      fake.test(R"({"op":"add","path":)" + write_json(Json((dir / "a.jpg").string())) + "}");
      if (!row.at_start) fake.test(R"({"op":"faults","set":)" + row.faults + "}");
      row.check(fake, dir.path(), form);
    }
  }
}

// The handshake comes first; the one tool is "command_run".
TEST(FakeSorelMcp, WantsTheHandshakeFirst) {
  testkit::TempDir dir;
  // No session wraps this program, so the test writes each line itself and no handshake is sent
  // for it.
  Program p({"mcp", "--demo"}, {"FAKE_SOREL_CATALOG=" + (dir / "c.json").string()});
  // A well formed call that comes too early gets an error and does not end the program; the same
  // stream goes on to the handshake.
  p.io().send(R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"id":"photo.inspectMany","params":{}},"name":"command_run"}})");
  EXPECT_EQ(at(js(p.io().next().value_or("")), "/error/code"), Json(int64_t{-32002}));
  p.io().send(R"({"id":2,"jsonrpc":"2.0","method":"initialize","params":{}})");
  EXPECT_EQ(at(js(p.io().next().value_or("")), "/result/serverInfo/name"), Json("fake-sorel"));
  p.io().send(R"({"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"id":"photo.inspectMany","params":{}},"name":"other"}})");
  EXPECT_EQ(at(js(p.io().next().value_or("")), "/error/code"), Json(int64_t{-32602}));
  p.io().send("not json");
  // No id can be read from a line that is not JSON, so the error comes back with a null id.
  EXPECT_EQ(at(js(p.io().next().value_or("")), "/id"), Json());
  // The bad line before it has not upset the stream. The catalog file was new, so the list is
  // empty.
  p.io().send(R"({"id":4,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"id":"photo.inspectMany","params":{}},"name":"command_run"}})");
  EXPECT_EQ(at(js(p.io().next().value_or("")), "/result/content/0/text"), Json("[]"));
}

// The form's name becomes the end of the test's name, so form_name has to keep to letters, digits
// and underscores, which is what gtest accepts there. The log holds the same text under "via".
INSTANTIATE_TEST_SUITE_P(BothForms, FakeSorelForms, ::testing::Values(Form::mcp, Form::control),
                         [](const auto& info) { return form_name(info.param); });

}  // namespace
