#include "transports/answer_json.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace holvan {

namespace {

constexpr std::string_view kTooManyValues = " holds too many values";

// Heap bytes of a text of `n` bytes, as the reader counts a string's (none while it fits inline).
size_t text_heap(size_t n) { return n > 15 ? n + 1 : 0; }

// A string value's text, quotation marks included: its bytes when it has no
// escape, else at least a sixth of them (an escape stands for 1 to 4 bytes of
// its 2 to 12).
size_t string_heap(std::string_view span) {
  const std::string_view inner = span.size() >= 2 ? span.substr(1, span.size() - 2) : std::string_view();
  return text_heap(inner.find('\\') == std::string_view::npos ? inner.size() : inner.size() / 6);
}

// One of the reader's stacks of open containers: what growing it to `size` adds.
template <typename T>
struct Stack {
  size_t size = 0;
  size_t capacity = 0;
  size_t push() {
    if (++size <= capacity) return 0;
    const size_t grown = std::max<size_t>(16, capacity * 2);
    const size_t added = (grown - capacity) * sizeof(T);
    capacity = grown;
    return added;
  }
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skip_space(std::string_view text, size_t at) {
  while (at < text.size() && is_space(text[at])) ++at;
  return at;
}

}  // namespace

size_t answer_held_budget(size_t line_bytes) {
  return line_bytes > (SIZE_MAX - kAnswerHeldFloor) / kAnswerHeldPerByte ? SIZE_MAX
                                                                          : line_bytes * kAnswerHeldPerByte + kAnswerHeldFloor;
}

Result<size_t> answer_held_bytes(std::string_view text, size_t stop_after) {
  // Walks the value as the reader builds it, counting what each step holds:
  // an element's slot, a member's entry and its key, a long string's text,
  // the final container of each array and object, and the growth of the
  // reader's two stacks of the values of containers still open.
  JsonReader r(text, SIZE_MAX);
  struct Open {
    bool object;
    bool first = true;
    size_t count = 0;
  };
  std::vector<Open> open;  // at most the reader's nesting budget deep
  Stack<Json> elements;
  Stack<JsonObject::Entry> members;
  size_t held = 0;
  // A value is done: it takes its slot in the container it is in, as the
  // reader pushes it there only then.
  auto done = [&] {
    if (open.empty()) return;
    Open& in = open.back();
    ++in.count;
    held += in.object ? members.push() : elements.push();
  };
  auto begin_value = [&]() {
    const int c = r.peek();
    if (c == '[' || c == '{') {
      if (!(c == '[' ? r.begin_array("") : r.begin_object(""))) return false;
      open.push_back(Open{c == '{'});
      return true;
    }
    const size_t at = r.offset();
    if (!r.skip_value()) return false;
    if (c == '"') held += string_heap(text.substr(at, r.offset() - at));
    done();
    return true;
  };
  // In the reader's words, placed where the count passed the budget.
  auto over = [&]() -> Result<size_t> {
    r.fail("JSON of " + std::to_string(text.size()) + " bytes" + std::string(kTooManyValues));
    return std::unexpected(r.error());
  };
  if (!begin_value()) return std::unexpected(r.error());
  while (!open.empty()) {
    if (held > stop_after) return over();
    Open& top = open.back();
    bool more = false;
    if (top.object) {
      std::string_view key;
      if (!r.next_member(top.first, more, key)) return std::unexpected(r.error());
      if (more) {
        held += text_heap(key.size());
        if (!r.read_colon()) return std::unexpected(r.error());
      }
    } else if (!r.next_element(top.first, more)) {
      return std::unexpected(r.error());
    }
    if (!more) {
      // The values move into a container of their own size; the stack keeps its room.
      if (top.object) {
        r.end_object();
        held += top.count * sizeof(JsonObject::Entry);
        members.size -= top.count;
      } else {
        r.end_array();
        held += top.count * sizeof(Json);
        elements.size -= top.count;
      }
      open.pop_back();
      done();
      continue;
    }
    if (!begin_value()) return std::unexpected(r.error());
  }
  if (held > stop_after) return over();
  if (!r.finish()) return std::unexpected(r.error());
  return held;
}

Result<Json> parse_answer(std::string_view line) {
  const size_t budget = answer_held_budget(line.size());
  if (line.size() >= kAnswerCountedFrom) {
    auto counted = answer_held_bytes(line, budget);
    // A line that does not parse fails below, with the reader's own text and
    // position, having held no more than the count.
    if (!counted && is_answer_too_big(counted.error())) return std::unexpected(std::move(counted).error());
  }
  return parse_json(line, budget);
}

bool is_answer_too_big(const Error& error) {
  const std::string& text = error.message();
  return text.starts_with("JSON of ") && text.find(kTooManyValues) != std::string::npos;
}

bool parses_as_json(std::string_view text) {
  JsonReader r(text, SIZE_MAX);
  return r.skip_value() && r.finish() && json_nesting(text) < size_t(JsonReader::kDepthBudget);
}

AnswerTop scan_answer_top(std::string_view line) {
  AnswerTop found;
  size_t i = 0;
  const size_t n = line.size();
  // From an opening quotation mark to just past the closing one; false when it does not close.
  auto skip_string = [&] {
    for (++i; i < n; ++i) {
      if (line[i] == '\\') {
        ++i;
      } else if (line[i] == '"') {
        ++i;
        return true;
      }
    }
    return false;
  };
  i = skip_space(line, i);
  if (i >= n || line[i] != '{') return found;
  ++i;
  found.depth = 1;
  for (;;) {
    i = skip_space(line, i);
    if (i >= n || line[i] != '"') return found;
    const size_t key_begin = i + 1;
    if (!skip_string()) return found;
    const std::string_view key = line.substr(key_begin, i - 1 - key_begin);
    i = skip_space(line, i);
    if (i >= n || line[i] != ':') return found;
    ++i;
    i = skip_space(line, i);
    if (key == "id") found.id.reset();  // a later "id" wins, as in the reader
    if (key == "id" && i < n && line[i] >= '0' && line[i] <= '9') {
      const size_t digits = i;
      uint64_t value = 0;
      bool fits = true;
      for (; i < n && line[i] >= '0' && line[i] <= '9'; ++i) {
        const uint64_t d = uint64_t(line[i] - '0');
        if (value > (UINT64_MAX - d) / 10) fits = false;
        value = value * 10 + d;
      }
      // 3.0, 3e0 and 03 are not the integer 3.
      const bool plain = i - digits == 1 || line[digits] != '0';
      const bool ends = i >= n || is_space(line[i]) || line[i] == ',' || line[i] == '}';
      found.id = fits && plain && ends ? std::optional<uint64_t>(value) : std::nullopt;
    }
    // The rest of the member's value, counting how deep it goes.
    size_t depth = 1;
    while (i < n) {
      const char c = line[i];
      if (c == '"') {
        if (!skip_string()) return found;
        continue;
      }
      if (c == '{' || c == '[') {
        if (++depth > found.depth) found.depth = depth;
      } else if (c == '}' || c == ']') {
        if (depth == 1) return found;  // the end of the top object
        --depth;
      } else if (c == ',' && depth == 1) {
        break;
      }
      ++i;
    }
    if (i >= n) return found;
    ++i;  // the comma
  }
}

size_t json_value_end(std::string_view text, size_t at) {
  if (at >= text.size()) return at;
  const char first = text[at];
  if (first == '"') {
    // Most of a photo's bytes are in its texts: each closing quote is found
    // by memchr, and is one when an even number of backslashes precede it.
    for (size_t from = at + 1;;) {
      const void* quote = std::memchr(text.data() + from, '"', text.size() - from);
      if (!quote) return text.size();
      const size_t q = size_t(static_cast<const char*>(quote) - text.data());
      size_t escapes = 0;
      while (q - escapes > at + 1 && text[q - escapes - 1] == '\\') ++escapes;
      if (escapes % 2 == 0) return q + 1;
      from = q + 1;
    }
  }
  if (first == '[' || first == '{') {
    size_t depth = 0;
    while (at < text.size()) {
      const char c = text[at];
      if (c == '"') {
        at = json_value_end(text, at);
        continue;
      }
      if (c == '[' || c == '{') ++depth;
      if ((c == ']' || c == '}') && --depth == 0) return at + 1;
      ++at;
    }
    return at;
  }
  while (at < text.size() && !is_space(text[at]) && text[at] != ',' && text[at] != ']' && text[at] != '}') ++at;
  return at;
}

std::optional<std::vector<std::string_view>> json_array_elements(std::string_view text) {
  size_t at = skip_space(text, 0);
  if (at >= text.size() || text[at] != '[') return std::nullopt;
  std::vector<std::string_view> out;
  at = skip_space(text, at + 1);
  if (at < text.size() && text[at] == ']') return out;
  while (at < text.size()) {
    const size_t end = json_value_end(text, at);
    out.push_back(text.substr(at, end - at));
    at = skip_space(text, end);
    if (at >= text.size() || text[at] != ',') break;
    at = skip_space(text, at + 1);
  }
  return out;
}

size_t json_nesting(std::string_view text) {
  size_t depth = 0, deepest = 0;
  for (size_t at = 0; at < text.size();) {
    const char c = text[at];
    if (c == '"') {
      at = json_value_end(text, at);
      continue;
    }
    if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
    if ((c == ']' || c == '}') && depth > 0) --depth;
    ++at;
  }
  return deepest;
}

std::optional<std::string_view> answer_result_text(std::string_view line) {
  size_t at = skip_space(line, 0);
  if (at >= line.size() || line[at] != '{') return std::nullopt;
  std::optional<std::string_view> ok, result;
  at = skip_space(line, at + 1);
  while (at < line.size() && line[at] == '"') {
    const size_t key_end = json_value_end(line, at);
    const std::string_view key = line.substr(at + 1, key_end - at - 2);
    at = skip_space(line, key_end);
    if (at >= line.size() || line[at] != ':') return std::nullopt;
    at = skip_space(line, at + 1);
    const size_t end = json_value_end(line, at);
    const std::string_view value = line.substr(at, end - at);
    // An escaped name may spell either member.
    if (key.find('\\') != std::string_view::npos) return std::nullopt;
    if (key == "ok" || key == "result") {
      std::optional<std::string_view>& slot = key == "ok" ? ok : result;
      if (slot) return std::nullopt;
      slot = value;
    }
    at = skip_space(line, end);
    if (at >= line.size() || line[at] != ',') break;
    at = skip_space(line, at + 1);
  }
  if (!ok || *ok != "true" || !result) return std::nullopt;
  return result;
}

}  // namespace holvan
