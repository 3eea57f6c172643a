/*
 * Pins down the exact text a Binding is written as and the exact message given when one cannot be
 * read. Two helpers fold success and failure into one string, so a table row is just an input and
 * its expected text: one helper reads file bytes, the other goes through a parsed JSON value. The
 * last test works on binding.json in a real folder, where a missing or unreadable file gives the
 * default Binding instead of an error.
 */
#include "node/binding.hpp"

#include <gtest/gtest.h>

#include <string>

#include "atomic_file.hpp"
#include "temp_dir.hpp"

using namespace holvan;

namespace {

// A binding that was read is written out again, so the expected text shows what was kept: unknown
// fields are gone, `kind` comes first and an absent optional field is null.
std::string file_result(std::string_view bytes) {
  auto b = parse_binding_file(bytes);
  if (!b) return b.error().message();
  Bytes out;
  serialize_binding(*b, out);
  return "ok: " + out;
}

// The "parse: " mark keeps a JSON syntax error apart from a refusal by deserialize_binding, so a
// row cannot pass on the wrong step.
std::string value_result(std::string_view text) {
  auto v = parse_json(text);
  if (!v) return "parse: " + v.error().message();
  auto b = deserialize_binding(*v);
  if (!b) return b.error().message();
  Bytes out;
  serialize_binding(*b, out);
  return "ok: " + out;
}

// Names stand in the order the message lists them; adding, renaming or reordering a kind changes
// this text too.
const std::string kKinds =
    "one of `toy`, `sorel-control`, `sorel-headless`, `imara-control`, `imara-headless`, `cadra-control`, "
    "`cadra-headless`";

}  // namespace

TEST(Binding, BytesAndValueForms) {
  Binding imara{Binding::ImaraControl{9, "C:\\t\\token", std::nullopt}};
  Bytes out;
  serialize_binding(imara, out);
  EXPECT_EQ(out, R"({"kind":"imara-control","port":9,"token_file":"C:\\t\\token","media_dir":null})");
  // The value form sorts its keys by name, while the byte form above keeps `kind` first and
  // `media_dir` last.
  EXPECT_EQ(write_json(serialize_binding(imara)),
            R"({"kind":"imara-control","media_dir":null,"port":9,"token_file":"C:\\t\\token"})");
  EXPECT_EQ(parse_binding_file(out).value(), imara);
  EXPECT_EQ(binding_kind(imara), "imara-control");
  out.clear();
  serialize_binding(Binding{}, out);
  EXPECT_EQ(out, R"({"kind":"toy"})");
  EXPECT_EQ(write_json(serialize_binding(Binding{Binding::CadraHeadless{"c", "p"}})),
            R"({"cli":"c","kind":"cadra-headless","project":"p"})");
}

// Columns count from 1 and point at the last byte read: in {"kind":"sorel"} the value's closing
// quote is byte 15. In the array form the kind comes first and the fields follow in order. 65535
// is the largest port that fits u16, so 70000 is refused as a value, but 7.5 and "7" as types.
TEST(Binding, ReadingTheFile) {
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {R"({"port":7,"kind":"sorel-control","note":{"x":[1]}})", R"(ok: {"kind":"sorel-control","port":7})"},
      {R"({"kind":"imara-control","port":1,"token_file":"t"})",
       R"(ok: {"kind":"imara-control","port":1,"token_file":"t","media_dir":null})"},
      {R"({"kind":"cadra-headless","cli":"c","project":null})", R"(ok: {"kind":"cadra-headless","cli":"c","project":null})"},
      {R"({"kind":"cadra-headless","cli":"c"})", R"(ok: {"kind":"cadra-headless","cli":"c","project":null})"},
      {R"({"kind":"toy","port":"x","kind2":[]})", R"(ok: {"kind":"toy"})"},
      {R"(["sorel-control",7])", R"(ok: {"kind":"sorel-control","port":7})"},
      {" {\"kind\":\"sorel-control\",\"port\":65535} \r\n\t", R"(ok: {"kind":"sorel-control","port":65535})"},
      // The first pass: positioned.
      {R"({"kind":"sorel"})", "unknown variant `sorel`, expected " + kKinds + " at line 1 column 15"},
      {R"({"kind":"Toy"})", "unknown variant `Toy`, expected " + kKinds + " at line 1 column 13"},
      {R"({"kind":3})", "invalid type: integer `3`, expected variant identifier at line 1 column 9"},
      {R"({})", "missing field `kind` at line 1 column 2"},
      {R"([])", "missing field `kind` at line 1 column 2"},
      {R"({"kind":"toy","kind":"toy"})", "duplicate field `kind` at line 1 column 20"},
      {R"(null)", "invalid type: null, expected internally tagged enum Binding at line 1 column 4"},
      {R"({"kind":"toy"} x)", "trailing characters at line 1 column 16"},
      {"", "EOF while parsing a value at line 1 column 0"},
      // The second pass of the whole file: no position.
      {R"({"kind":"sorel-control"})", "missing field `port`"},
      {R"({"kind":"sorel-control","port":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"kind":"sorel-control","port":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"kind":"sorel-control","port":7.5})", "invalid type: floating point `7.5`, expected u16"},
      {R"({"kind":"sorel-control","port":"7"})", "invalid type: string \"7\", expected u16"},
      {R"({"kind":"sorel-control","port":1,"port":1})", "duplicate field `port`"},
      {R"({"kind":"imara-control","port":1})", "missing field `token_file`"},
      {R"(["imara-headless","cli"])", "invalid length 1, expected struct variant Binding::ImaraHeadless with 2 elements"},
      {R"(["sorel-control",1,2])", "invalid length 2, expected 1 element in sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_result(c.input), c.expected) << c.input;
}

// A parsed value has no place in a text, so no message here ends in a line and column. Array
// lengths leave out the kind: ["imara-control",1,"t",null,4] has length 4 against 3 fields. The
// array form must also give the optional field, which an object may omit: ["imara-headless","cli"]
// fails where the object with just `cli` reads as null.
TEST(Binding, ReadingAValue) {
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {R"({"port":7,"kind":"sorel-control"})", R"(ok: {"kind":"sorel-control","port":7})"},
      {R"({"kind":"imara-headless","cli":"c"})", R"(ok: {"kind":"imara-headless","cli":"c","media_dir":null})"},
      {R"(null)", "invalid type: null, expected internally tagged enum Binding"},
      {R"({"kind":"Toy"})", "unknown variant `Toy`, expected " + kKinds},
      {R"({"kind":true})", "invalid type: boolean `true`, expected variant identifier"},
      {R"({})", "missing field `kind`"},
      {R"({"kind":"sorel-control","port":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"kind":"sorel-control","port":1.5})", "invalid type: floating point `1.5`, expected u16"},
      {R"(["imara-headless","cli"])", "invalid length 1, expected struct variant Binding::ImaraHeadless with 2 elements"},
      {R"(["imara-control",1,"t",null,4])", "invalid length 4, expected 3 elements in sequence"},
      {R"({"kind":"cadra-control","port":2,"x":{"y":[]}})", R"(ok: {"kind":"cadra-control","port":2})"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_result(c.input), c.expected) << c.input;
}

TEST(Binding, TheFileOfAProjectFolder) {
  testkit::TempDir dir;
  // Missing, empty, trailing bytes, refused: the toy editor.
  EXPECT_EQ(read_binding_file(dir.path()), Binding{});
  for (std::string bytes : {"", R"({"kind":"sorel-control","port":7} x)", R"({"kind":"sorel-control"})", "[]"}) {
    // ASSERT, because after a failed write the next check would read the earlier state, which also
    // gives the default, and pass without testing these bytes.
    ASSERT_TRUE(write_file_atomic(dir.path() / "binding.json", bytes));
    EXPECT_EQ(read_binding_file(dir.path()), Binding{}) << bytes;
  }
  // Not the default kind, so falling back to the toy cannot pass for reading the file back.
  Binding imara{Binding::ImaraHeadless{"C:\\Imara\\imara.exe", std::nullopt}};
  ASSERT_TRUE(write_binding_file(dir.path(), imara));
  EXPECT_EQ(read_file(dir.path() / "binding.json").value(),
            R"({"kind":"imara-headless","cli":"C:\\Imara\\imara.exe","media_dir":null})");
  EXPECT_EQ(read_binding_file(dir.path()), imara);
  // A folder that cannot be written leaves the old file.
  EXPECT_FALSE(write_binding_file(dir.path() / "binding.json", Binding{}));
  // The refused write carried the default Binding, so a replaced file would show up here as the
  // toy.
  EXPECT_EQ(read_binding_file(dir.path()), imara);
}
