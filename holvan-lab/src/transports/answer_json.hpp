// Reading one answer line of an app as JSON, within what the line may cost.
// The line is in memory already; the value built from it may hold at most
// kAnswerHeldPerByte bytes per byte of it, plus a floor. Before a long line
// is built, one walk over it (which builds nothing) counts what its value
// would hold, so a line of tiny values (`[0,0,...]`) is refused having cost
// no more than the line itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "json.hpp"

namespace holvan {

// Well-formed answers (records, ids, text, packed objects) hold 1 to 10
// bytes per byte of their text; only runs of one- or two-character values
// hold more. Less than the JSON reader's own 16, so that the largest answer
// taken holds less at its peak: the densest answers measured, a timeline of bare
// clips (8.3 with the reader's stacks at their worst), a catalog page (6.2)
// and a document of many layers (4.7), still leave a third to spare.
inline constexpr size_t kAnswerHeldPerByte = 12;
inline constexpr size_t kAnswerHeldFloor = size_t(1) << 20;
// Lines up to this long are built without the counting walk: at most the
// floor and the core reader's own budget for them.
inline constexpr size_t kAnswerCountedFrom = size_t(64) << 10;

// What the value of a line of `line_bytes` may hold.
size_t answer_held_budget(size_t line_bytes);

// About what the value of `text` would hold once built by the JSON reader,
// the reader's stacks of open containers included (a long string counts its
// length, not its capacity), counted without building it. Fails as the
// reader would: with its text when `text` is not one well-formed JSON value,
// or as too many values once the count passes `stop_after`.
Result<size_t> answer_held_bytes(std::string_view text, size_t stop_after = SIZE_MAX);

// The line as one JSON value within `answer_held_budget`. A line whose value
// would hold more fails with the JSON reader's text ("JSON of {} bytes holds
// too many values"); one that does not parse fails with the reader's text.
Result<Json> parse_answer(std::string_view line);
// The failure of a line refused for what its value would hold.
bool is_answer_too_big(const Error& error);
// Whether the reader takes `text` as one JSON value, its nesting included,
// whatever the value would hold; builds nothing.
bool parses_as_json(std::string_view text);

// What a look over a line's top level finds without building it: the last
// "id" member that is a plain non-negative integer, and how deep the line's
// arrays and objects go (the top object counting one). No recursion, so it
// reads lines the JSON reader refuses for their depth or their size.
struct AnswerTop {
  std::optional<uint64_t> id;
  size_t depth = 0;
};
AnswerTop scan_answer_top(std::string_view line);

// Walks over the text of a value already known to be well formed (see
// `answer_held_bytes`), building nothing.
// Where the value that starts at `at` ends.
size_t json_value_end(std::string_view text, size_t at);
// The texts of an array's elements, in order; none when the value is no array.
std::optional<std::vector<std::string_view>> json_array_elements(std::string_view text);
// How deep the value's arrays and objects go (0 for a plain value).
size_t json_nesting(std::string_view text);
// The text of "result" in a control answer whose "ok" is true, each member
// present once and named without escapes; none for any other line.
std::optional<std::string_view> answer_result_text(std::string_view line);

}  // namespace holvan
