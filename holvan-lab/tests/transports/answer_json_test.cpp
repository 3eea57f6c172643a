#include "transports/answer_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace holvan;

namespace {

std::string repeat(std::string_view part, size_t times) {
  std::string out;
  out.reserve(part.size() * times);
  for (size_t i = 0; i < times; ++i) out += part;
  return out;
}

// The list `[p,p,...,p]` of `times` elements.
std::string list_of(std::string_view element, size_t times) {
  std::string out = "[" + repeat(std::string(element) + ",", times);
  out.back() = ']';
  return out;
}

// The smallest budget within which the JSON reader builds `text`.
size_t reader_needs(std::string_view text) {
  size_t lo = 0, hi = text.size() * 64 + (size_t(1) << 20);
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (parse_json(text, mid)) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

}  // namespace

// The count made without building is what the reader holds when it builds,
// for every shape the reader's accounting tells apart; a string with escapes
// counts no more than it holds.
TEST(AnswerJson, TheCountIsWhatTheReaderHolds) {
  struct Case {
    std::string name;
    std::string text;
    bool exact;
  };
  const std::string long_key(40, 'k');
  std::string sixteen = "{";
  for (int i = 10; i < 25; ++i) sixteen += "\"a" + std::to_string(i) + "\":1,";
  sixteen += R"("b":{"q":1}})";
  const std::vector<Case> cases{
      {"scalars", "7", true},
      {"a short text", R"("abc")", true},
      {"a long text", "\"" + std::string(300, 't') + "\"", true},
      {"empty containers", R"([[],{},[[]],{"a":{}}])", true},
      {"a flat list past the stack's first room", list_of("0", 5000), true},
      {"lists in lists", list_of(list_of("1", 17), 40), true},
      {"objects with long keys", list_of(R"({")" + long_key + R"(":[1,2,3],"b":"x"})", 300), true},
      {"an answer as a window gives it",
       R"({"id":3,"ok":true,"result":{"media":[],"sequences":[{"clips":)" +
           list_of(R"({"edit":{"cut":[0,254016000000,0]},"grade":{"exposure":0.25,"lut":"film_0123456789abcdef"},"id":3})",
                   200) +
           R"(,"id":1}]}})",
       false},  // a long text built piecewise holds its string's spare room too
      // A value takes its slot once it is done, after what it holds left the
      // stack: here the stack's first room of 16 is not outgrown.
      {"a sixteenth member holding an object", sixteen, true},
      {"a document of layers and their tiles",
       R"({"layers":)" +
           list_of(R"({"content":{"raster":{"tiles":)" +
                       list_of(R"({"hash":"a999444e0a4a5ac544d0f7c44d409a5cea370bed9c014625f0e13c06421537e1","tx":0,"ty":1})", 30) +
                       R"(}},"name":"Layer"})",
                   60) +
           "}",
       true},
      {"escaped texts", list_of(R"("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9")", 100),
       false},
      {"an escaped long key", R"({"\u0041)" + long_key + R"(":1})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto counted = answer_held_bytes(c.text);
    ASSERT_TRUE(counted) << counted.error().joined();
    const size_t needs = reader_needs(c.text);
    if (c.exact) {
      EXPECT_EQ(*counted, needs);
    } else {
      EXPECT_LE(*counted, needs);
      EXPECT_GT(*counted, 0u);
    }
  }
}

// What a line costs: the value of a line may hold a fixed multiple of it; a
// line of tiny values is refused, with the reader's text; a line that is no
// JSON fails as the reader says, long or short.
TEST(AnswerJson, ALineIsTakenWithinAMultipleOfItsSize) {
  struct Case {
    std::string name;
    std::string line;
    std::string error;  // empty: taken
  };
  const size_t big = kAnswerCountedFrom * 4;
  const std::string zeros = R"({"id":2,"ok":true,"result":)" + list_of("0", big / 2) + "}";
  const std::string numbers = R"({"id":2,"ok":true,"result":)" + list_of("1234567890123", big / 14) + "}";
  const std::string text = R"({"id":2,"ok":true,"result":")" + std::string(big, 'q') + R"("})";
  const std::string small_zeros = list_of("0", kAnswerCountedFrom / 4);
  const std::string cut = numbers.substr(0, numbers.size() - 2);
  const std::string junk = R"({"id":2,)" + std::string(big, ' ') + "x}";
  const std::vector<Case> cases{
      {"long numbers", numbers, ""},
      {"one long text", text, ""},
      {"short zeros: within the floor", small_zeros, ""},
      {"zeros", zeros, "JSON of " + std::to_string(zeros.size()) + " bytes holds too many values at line 1 column "},
      {"long numbers cut short", cut, parse_json(cut).error().joined()},
      {"no JSON at all", junk, parse_json(junk).error().joined()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto taken = parse_answer(c.line);
    if (c.error.empty()) {
      ASSERT_TRUE(taken) << taken.error().joined();
      EXPECT_EQ(*taken, *parse_json(c.line));
      EXPECT_LE(*answer_held_bytes(c.line), answer_held_budget(c.line.size()));
    } else {
      ASSERT_FALSE(taken);
      const bool too_big = c.error.ends_with(" column ");
      if (too_big) EXPECT_TRUE(taken.error().joined().starts_with(c.error)) << taken.error().joined();
      else EXPECT_EQ(taken.error().joined(), c.error);
      EXPECT_EQ(is_answer_too_big(taken.error()), too_big);
    }
  }
  EXPECT_EQ(answer_held_budget(1000), 1000 * kAnswerHeldPerByte + kAnswerHeldFloor);
  EXPECT_EQ(answer_held_budget(SIZE_MAX / 2), SIZE_MAX);
}

// The id of a line too large to take is found without building it, so the
// channel can tell its own answer from noise.
TEST(AnswerJson, TheTopLevelIdOfALine) {
  struct Case {
    std::string line;
    std::optional<uint64_t> id;
    size_t depth;
  };
  const std::vector<Case> cases{
      {R"({"id":3,"ok":true})", 3, 1},
      {R"({"error":{"a":[1]},"id":12})", 12, 3},
      {R"({"id":3.0})", std::nullopt, 1},
      {R"({"id":"3"})", std::nullopt, 1},
      {R"({"id":03})", std::nullopt, 1},
      {R"({"id":3,"x":{"id":4},"id":5})", 5, 2},
      {R"({"id":1,"result":)" + list_of("0", 100000), 1, 2},  // no end: the id is still found
      {"[1,2]", std::nullopt, 0},
      {"", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 40));
    const AnswerTop top = scan_answer_top(c.line);
    EXPECT_EQ(top.id, c.id);
    EXPECT_EQ(top.depth, c.depth);
  }
}

// The walks over a well-formed text cut it where the reader would: each
// element's text parses to the value the whole gives at its place, and a
// control answer's result is found only in the one form it can be taken from.
TEST(AnswerJson, AWellFormedTextIsCutAsTheReaderReadsIt) {
  const std::vector<std::string> arrays{
      "[]",
      " [ 1 , -2.5e3,true ,null ] ",
      R"([{"a":"x]}\"y","b":[1,{"c":"{"}]},"\\",[],{}])",
      R"(["\u005d",[[[]]],{"k":{"l":[0]}}])",
  };
  for (const std::string& text : arrays) {
    SCOPED_TRACE(text);
    const auto elements = json_array_elements(text);
    ASSERT_TRUE(elements);
    const Json whole = *parse_json(text);
    ASSERT_EQ(elements->size(), whole.as_array().size());
    for (size_t i = 0; i < elements->size(); ++i) {
      auto alone = parse_json((*elements)[i]);
      ASSERT_TRUE(alone) << (*elements)[i];
      EXPECT_EQ(*alone, whole.as_array()[i]);
    }
  }
  for (const std::string text : {R"({"a":[1]})", "1", R"("[1]")", ""}) EXPECT_FALSE(json_array_elements(text)) << text;

  struct Line {
    std::string line;
    std::optional<std::string> result;
  };
  const std::vector<Line> lines{
      {R"({"ok":true,"result":[1,{"a":"}"}]})", R"([1,{"a":"}"}])"},
      {R"( { "result" : {"x":1} , "id":4, "ok" : true } )", R"({"x":1})"},
      {R"({"ok":true,"result":null})", "null"},
      {R"({"ok":true})", std::nullopt},                            // no result: the ordinary way gives null
      {R"({"ok":false,"result":1,"error":"no"})", std::nullopt},  // a refusal
      {R"({"ok":1,"result":1})", std::nullopt},
      {R"({"ok":true,"result":1,"result":2})", std::nullopt},     // twice: the reader's choice decides
      {R"({"ok":true,"res\u0075lt":1})", std::nullopt},          // an escaped name
      {R"({"\u006fk":false,"ok":true,"result":1})", std::nullopt},
      {R"([true])", std::nullopt},
  };
  for (const Line& l : lines) {
    SCOPED_TRACE(l.line);
    const auto result = answer_result_text(l.line);
    EXPECT_EQ(result ? std::optional<std::string>(std::string(*result)) : std::nullopt, l.result);
  }
}
