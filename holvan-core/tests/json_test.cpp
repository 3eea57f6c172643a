#include "json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "json_text.hpp"

using namespace holvan;

namespace {

std::string parse_error(std::string_view input) {
  auto r = parse_json(input);
  if (r) return "ok: " + write_json(*r);
  return r.error().message();
}

std::string nested(int depth, char open, char close) {
  return std::string(static_cast<size_t>(depth), open) + std::string(static_cast<size_t>(depth), close);
}

}  // namespace

TEST(JsonWriter, TextsEscapeOnlyQuoteBackslashAndControlBytes) {
  struct Case {
    std::string text;
    std::string written;
  } cases[] = {
      {"plain", "\"plain\""},
      {"\"\\\t\x01\x7f/\xc3\xa9", "\"\\\"\\\\\\t\\u0001\x7f/\xc3\xa9\""},
      {std::string("\x08\x0c\x0a\x0d\x0b\x1f\x00", 7), "\"\\b\\f\\n\\r\\u000b\\u001f\\u0000\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(write_json(Json(c.text)), c.written) << c.written;
}

TEST(JsonWriter, NumbersAndLiterals) {
  struct Case {
    Json value;
    std::string written;
  } cases[] = {
      {Json(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Json(0), "0"},
      {Json(int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
      {Json(-5), "-5"},
      {Json(1e15), "1000000000000000.0"},
      {Json(1e16), "1e+16"},
      {Json(1e-5), "0.00001"},
      {Json(1e-6), "1e-6"},
      {Json(0.1), "0.1"},
      {Json(-0.0), "-0.0"},
      {Json(0.0), "0.0"},
      {Json(2.0), "2.0"},
      {Json(250.0), "250.0"},
      {Json(12.5), "12.5"},
      {Json(3.14159), "3.14159"},
      {Json(0.25), "0.25"},
      {Json(-1.5), "-1.5"},
      {Json(1.5e-7), "1.5e-7"},
      {Json(5e-324), "5e-324"},
      {Json(1.7976931348623157e308), "1.7976931348623157e+308"},
      {Json(123456789012345.6), "123456789012345.6"},
      {Json(std::nan("")), "null"},
      {Json(std::numeric_limits<double>::infinity()), "null"},
      {Json(-std::numeric_limits<double>::infinity()), "null"},
      {Json(true), "true"},
      {Json(false), "false"},
      {Json(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_json(c.value), c.written) << c.written;
}

TEST(JsonWriter, ObjectsKeepAscendingByteOrder) {
  Json v = Json::object();
  v["b"] = 1;
  v["a"] = 2;
  v["B"] = 3;
  v["\xc3\xa9"] = 4;
  v["ab"] = 5;
  v["a"] = 6;  // replaces
  EXPECT_EQ(write_json(v), "{\"B\":3,\"a\":6,\"ab\":5,\"b\":1,\"\xc3\xa9\":4}");
}

TEST(JsonWriter, IndentedForm) {
  Json v = *parse_json(R"({"c":[],"a":[1,{"x":null}],"b":{}})");
  EXPECT_EQ(write_json_pretty(v),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"x\": null\n"
            "    }\n"
            "  ],\n"
            "  \"b\": {},\n"
            "  \"c\": []\n"
            "}");
  EXPECT_EQ(write_json_pretty(Json::object()), "{}");
  EXPECT_EQ(write_json_pretty(Json::array()), "[]");
  EXPECT_EQ(write_json_pretty(Json("x")), "\"x\"");
}

TEST(JsonReader, SyntaxFailuresCarryLineAndColumn) {
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"ab\\", "EOF while parsing a string at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul1", "expected ident at line 1 column 4"},
      {"fals", "EOF while parsing a value at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"NaN", "expected value at line 1 column 1"},
      {"'a'", "expected value at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"{a:1}", "key must be a string at line 1 column 2"},
      {"\"a\\qb\"", "invalid escape at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"-a", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "invalid number at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "invalid number at line 1 column 2"},
      {"1e-", "invalid number at line 1 column 3"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"[1" + std::string(400, '0') + "]", "number out of range at line 1 column 402"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xe2\x82\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xe2\x82", "EOF while parsing a string at line 1 column 3"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\u12\"", "unexpected end of hex escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[] x", "trailing characters at line 1 column 4"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {"[\n1,\n2 3]", "expected `,` or `]` at line 3 column 3"},
      {"{\n  \"a\": tru\n}", "expected ident at line 2 column 11"},
      {"[\n", "EOF while parsing a list at line 2 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.input), c.expected) << c.input;
}

TEST(JsonReader, AcceptedTextsAndTheirValues) {
  struct Case {
    std::string input;
    std::string written;
  } cases[] = {
      {" \t\r\n{\"b\":1,\"a\":2,\"B\":3} \n", "{\"B\":3,\"a\":2,\"b\":1}"},
      {"{\"b\":1,\"a\":2,\"b\":3}", "{\"a\":2,\"b\":3}"},
      {"[ 1 , [ ] , { } ]", "[1,[],{}]"},
      {"\"\\ud83d\\ude00 \\u00e9\\u00C9 \\/ \\b\"", "\"\xf0\x9f\x98\x80 \xc3\xa9\xc3\x89 / \\b\""},
      {"\"\x7f\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", "\"\x7f\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"\"\\u0000\"", "\"\\u0000\""},
      {"0", "0"},
      {"-0", "-0.0"},
      {"-0.0", "-0.0"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9.223372036854776e+18"},
      {"1.0", "1.0"},
      {"1e2", "100.0"},
      {"1E-7", "1e-7"},
      {"1e-400", "0.0"},
      {"-1e-400", "-0.0"},
      {"0e999999999999999999999", "0.0"},
      {"2.5e-324", "5e-324"},
      {"123456789e-3", "123456.789"},
      {"9007199254740993", "9007199254740993"},
      {"true", "true"},
      {"null", "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.input), "ok: " + c.written) << c.input;
}

TEST(JsonReader, NumberKindsAndEquality) {
  EXPECT_EQ(parse_json("1")->kind(), Json::Kind::u64);
  EXPECT_EQ(parse_json("-1")->kind(), Json::Kind::i64);
  EXPECT_EQ(parse_json("1.0")->kind(), Json::Kind::f64);
  EXPECT_EQ(parse_json("-0")->kind(), Json::Kind::f64);
  EXPECT_NE(Json(1), Json(1.0));
  EXPECT_NE(*parse_json("-0.0"), *parse_json("0.0"));  // written apart, so not the same value
  EXPECT_EQ(*parse_json("[-0e-5]"), *parse_json("[-0.0]"));
  EXPECT_EQ(Json(2.5), Json(25e-1));
  EXPECT_EQ(Json(int64_t{5}), Json(uint64_t{5}));  // a non-negative integer is one kind whatever its C++ type
  EXPECT_EQ(*parse_json(R"({"a":1,"b":[true,null]})"), *parse_json(R"({"b":[true,null],"a":1})"));
  EXPECT_NE(*parse_json("[1,2]"), *parse_json("[2,1]"));
}

TEST(JsonReader, NestingBudget) {
  EXPECT_TRUE(parse_json(nested(127, '[', ']')));
  EXPECT_EQ(parse_error(nested(128, '[', ']')), "recursion limit exceeded at line 1 column 128");
  std::string objs;
  for (int i = 0; i < 128; ++i) objs += "{\"a\":";
  EXPECT_EQ(parse_error(objs), "recursion limit exceeded at line 1 column 636");
}

TEST(JsonReader, SkippingPassesOverAnyNestingWithoutTheBudget) {
  std::string deep = nested(200000, '[', ']');
  JsonReader r(deep);
  EXPECT_TRUE(r.skip_value() && r.finish());
  std::string mixed = R"([{"a":[1,-2.5e3,"x\u00e9",{"b":{}}]},true,null])";
  JsonReader m(mixed);
  EXPECT_TRUE(m.skip_value() && m.finish());
}

TEST(JsonReader, SkippingRefusesWhatParsingRefuses) {
  const char* inputs[] = {"[1,]",      "{\"a\":1,}", "{\"a\" 1}", "[1 2]",       "{1:1}",   "\"\\udc00\"",
                          "\"\xff\"",  "1e400",      "01",        "[",           "{\"a\":", "tru",
                          "[{}, [x]]", "{\"a\":{}",  "",          "\"a\x02\"",   "[1,",     "{,}",
                          "-",         "[1.]",       "{\"a\"",    "{\"a\":1 2}", "[[]]]"};
  for (const char* in : inputs) {
    JsonReader r(in);
    bool ok = r.skip_value() && r.finish();
    EXPECT_FALSE(ok) << in;
    EXPECT_EQ(r.failure_text(), parse_error(in)) << in;
  }
}

TEST(JsonObject, EditsKeepOrder) {
  JsonObject o = JsonObject::from_entries({{"b", 1}, {"a", 2}, {"b", 3}});
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(*o.find("b"), Json(3));
  o.insert_or_assign("0", Json("z"));
  EXPECT_TRUE(o.erase("a"));
  EXPECT_FALSE(o.erase("a"));
  EXPECT_EQ(write_json(Json(o)), "{\"0\":\"z\",\"b\":3}");
}

// Small objects are searched by a scan, large ones by halving: both find
// exactly the key asked for.
TEST(JsonObject, FindsKeysInSmallAndLargeObjects) {
  for (size_t size : {0u, 1u, 16u, 17u, 40u}) {
    std::vector<JsonObject::Entry> entries;
    for (size_t i = 0; i < size; ++i) entries.emplace_back("k" + std::to_string(i), Json(uint64_t(i)));
    entries.emplace_back("", Json("empty"));
    const JsonObject o = JsonObject::from_entries(std::move(entries));
    SCOPED_TRACE(size);
    for (size_t i = 0; i < size; ++i) {
      const Json* v = o.find("k" + std::to_string(i));
      ASSERT_NE(v, nullptr) << i;
      EXPECT_EQ(*v, Json(uint64_t(i)));
    }
    EXPECT_EQ(*o.find(""), Json("empty"));
    for (const char* absent : {"k", "kk", "k99", "K1", "k1 "}) EXPECT_EQ(o.find(absent), nullptr) << absent;
  }
}

TEST(JsonWriter, BuildsValues) {
  Json built;
  JsonWriter w(built);
  w.begin_object();
  w.key("z");
  w.begin_array();
  w.u64(1);
  w.i64(-2);
  w.f64(std::nan(""));
  w.begin_object();
  w.end_object();
  w.end_array();
  w.key("a");
  w.value(*parse_json(R"({"y":[true,"s"],"x":0.5})"));
  w.end_object();
  EXPECT_EQ(write_json(built), R"({"a":{"x":0.5,"y":[true,"s"]},"z":[1,-2,null,{}]})");
}


// What a parse holds is bounded by its input: runs of one-character values,
// which hold tens of bytes per byte read, are refused past the floor; text,
// ids and records of real size are read whole.
TEST(JsonReader, WhatAParseHoldsIsBoundedByItsInput) {
  const size_t big = 4u << 20;  // four times the floor
  const std::string id = "\"" + std::string(64, 'a') + "\"";
  const std::string record = R"({"flag":false,"id":"photo-000123","label":"x","rating":3})";
  struct Case {
    const char* what;
    std::string text;
    bool read;
  } cases[] = {
      {"zeros", testkit::repeated_json("[", "0", big, "]"), false},
      {"empty arrays", testkit::repeated_json("[", "[]", big, "]"), false},
      {"one-letter members", testkit::repeated_json("{", R"("a":0)", big, "}"), false},
      {"zeros inside a member", "{\"have\":" + testkit::repeated_json("[", "0", big, "]") + "}", false},
      {"zeros under the floor", testkit::repeated_json("[", "0", 16u << 10, "]"), true},
      {"one long string", "\"" + std::string(big, 's') + "\"", true},
      {"long strings", testkit::repeated_json("[", "\"" + std::string(4096, 's') + "\"", big, "]"), true},
      {"ids", testkit::repeated_json("[", id, big, "]"), true},
      {"records", testkit::repeated_json("[", record, big, "]"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = parse_json(c.text);
    if (c.read) {
      EXPECT_TRUE(parsed) << parsed.error().message();
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_NE(parsed.error().message().find("JSON of " + std::to_string(c.text.size()) + " bytes holds too many values"),
                std::string::npos)
          << parsed.error().message();
    }
  }
}

TEST(JsonReader, ABudgetCountsEveryValueAndTheStackOfOpenContainers) {
  // "[0]": the stack's first 16 slots and the array's one element.
  const size_t zero = 17 * sizeof(Json);
  // {"a":0}: the members stack's first 16 slots and the one entry.
  const std::string member = R"({"a":0})";
  const size_t member_bytes = 17 * sizeof(JsonObject::Entry);
  struct Case {
    std::string input;
    size_t budget;
    bool read;
  } cases[] = {
      {"[]", 0, true},
      {"[0]", zero, true},
      {"[0]", zero - 1, false},
      {member, member_bytes, true},
      {member, member_bytes - 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input + " within " + std::to_string(c.budget));
    auto parsed = parse_json(c.input, c.budget);
    EXPECT_EQ(parsed.has_value(), c.read);
  }
}
