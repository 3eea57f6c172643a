/*
 * Holds JSON values, writes them as text and reads text back. Objects are vectors of entries
 * sorted by key with no duplicates, and the lookups rely on that order. The writer takes a stream
 * of calls and turns it either into text or, when it has a target, into a value tree. The reader
 * moves one position through its input. A caller opens a container, asks for the next element or
 * member until told there is none, then closes it. The first failure is kept and makes the calls
 * return false, while depth and memory budgets bound what parsing may build.
 */
#include "json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <utility>

namespace holvan {

// ---------------------------------------------------------------------------
// JsonObject

JsonObject::JsonObject(std::initializer_list<Entry> entries)
    : JsonObject(from_entries(std::vector<Entry>(entries))) {}

// Establishes the order that lower_bound depends on: keys strictly ascending, each once. Input
// already in that order is taken over without sorting. The test uses a strict less-than, so two
// equal neighbours also count as unsorted and go through the clean-up.
JsonObject JsonObject::from_entries(std::vector<Entry> entries) {
  JsonObject obj;
  bool sorted = true;
  for (size_t i = 1; i < entries.size() && sorted; ++i) sorted = entries[i - 1].first < entries[i].first;
  if (!sorted) {
    // The sort must be stable: equal keys stay in input order, so the last of a run is the value
    // that came last in the input.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.first < b.first; });
    // Keep the last of each run of equal keys.
    size_t out = 0;
    // Compacts in place, with `out` never ahead of `i`. For b=1, a=2, b=3 the sort gives a=2, b=1,
    // b=3; index 0 stays, index 1 is skipped because its successor has the same key, index 2 moves
    // to 1, and the resize leaves a=2, b=3.
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i + 1 < entries.size() && entries[i + 1].first == entries[i].first) continue;
      // Skips the move when source and target are the same entry, which would be a self-move and
      // could empty it.
      if (out != i) entries[out] = std::move(entries[i]);
      ++out;
    }
    entries.resize(out);
  }
  obj.entries_ = std::move(entries);
  return obj;
}

// Index of the first entry whose key is not less than `key`, or the entry count when there is
// none. That index is also where a missing key has to be inserted to keep the order, so callers
// must still compare the key found there.
size_t JsonObject::lower_bound(std::string_view key) const {
  size_t lo = 0, hi = entries_.size();
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (std::string_view(entries_[mid].first) < key)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// Objects are mostly small: there a scan for an equal key, which mostly
// stops at the length, beats the ordered search.
constexpr size_t kScanEntries = 16;

// Null when the key is absent. The pointer leads into the entry vector, so inserting or erasing a
// key can make it dangle.
const Json* JsonObject::find(std::string_view key) const {
  if (entries_.size() <= kScanEntries) {
    for (const Entry& e : entries_)
      if (e.first.size() == key.size() && std::string_view(e.first) == key) return &e.second;
    return nullptr;
  }
  size_t i = lower_bound(key);
  return i < entries_.size() && entries_[i].first == key ? &entries_[i].second : nullptr;
}

Json* JsonObject::find(std::string_view key) {
  // Casting const away is legal here because this overload runs on a non-const object; the const
  // overload does the lookup for both.
  return const_cast<Json*>(std::as_const(*this).find(key));
}

// A missing key is inserted with a null value at its sorted place. The reference leads into the
// vector and is valid just until the next insertion or erasure, which may move entries.
Json& JsonObject::operator[](std::string_view key) {
  size_t i = lower_bound(key);
  if (i < entries_.size() && entries_[i].first == key) return entries_[i].second;
  return entries_.insert(entries_.begin() + static_cast<ptrdiff_t>(i), Entry(std::string(key), Json()))->second;
}

void JsonObject::insert_or_assign(std::string key, Json value) {
  size_t i = lower_bound(key);
  if (i < entries_.size() && entries_[i].first == key) {
    entries_[i].second = std::move(value);
    return;
  }
  entries_.insert(entries_.begin() + static_cast<ptrdiff_t>(i), Entry(std::move(key), std::move(value)));
}

bool JsonObject::erase(std::string_view key) {
  size_t i = lower_bound(key);
  if (i < entries_.size() && entries_[i].first == key) {
    entries_.erase(entries_.begin() + static_cast<ptrdiff_t>(i));
    return true;
  }
  return false;
}

// Comparing the vectors position by position is enough: both are sorted without duplicates, so the
// order in which keys were added has no influence.
bool JsonObject::operator==(const JsonObject& other) const { return entries_ == other.entries_; }

bool Json::operator==(const Json& other) const {
  // Floats are told apart by sign as well as by value, so 0.0 and -0.0 differ here although == on
  // doubles calls them equal. That matches the writer, which gives them different texts. A NaN
  // equals nothing, itself included.
  if (is_f64() && other.is_f64()) {
    const double a = as_f64(), b = other.as_f64();
    return a == b && std::signbit(a) == std::signbit(b);
  }
  return v_ == other.v_;
}

// ---------------------------------------------------------------------------
// Json

const Json* Json::get(std::string_view key) const {
  const JsonObject* o = if_object();
  return o ? o->find(key) : nullptr;
}

// A null value turns into an empty object first, so nested members can be built by chained
// indexing without creating each level by hand.
Json& Json::operator[](std::string_view key) {
  if (is_null()) v_ = JsonObject{};
  return as_object()[key];
}

// As with indexing by key, a null value becomes an empty container on first use, here an array.
void Json::push_back(Json value) {
  if (is_null()) v_ = Array{};
  as_array().push_back(std::move(value));
}

// ---------------------------------------------------------------------------
// Token forms

namespace {

// 0: written as is; 1: needs an escape.
constexpr std::array<uint8_t, 256> make_escape_table() {
  // Marks the control bytes below 0x20, the quotation mark and the backslash. Bytes from 0x7F up
  // stay unmarked, so UTF-8 sequences pass through the writer unchanged and unchecked.
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 0x20; ++i) t[i] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  return t;
}
constexpr auto kEscape = make_escape_table();

void append_u64(Bytes& out, uint64_t n) {
  // The largest 64-bit value has 20 digits, so the buffer cannot run out and the result code need
  // not be looked at.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

}  // namespace

// Copies whole runs of plain bytes at once and stops just for bytes marked in kEscape. The text is
// appended with its quotation marks; what `out` held before stays.
void append_json_string(Bytes& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    const char* run = p;
    while (p < end && !kEscape[static_cast<uint8_t>(*p)]) ++p;
    out.append(run, p);
    if (p == end) break;
    unsigned char c = static_cast<unsigned char>(*p++);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(esc, 6);
      }
    }
  }
  out.push_back('"');
}

// Writes a double so that it reads back as the same float kind: each finite result has a point or
// an exponent, hence 1 becomes 1.0 and not an integer. Infinities and NaN have no JSON form and
// become null.
void append_json_float(Bytes& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  if (d == 0) {
    // Zero is handled apart, with its sign kept. The reader turns -0.0 back into a negative zero.
    out += std::signbit(d) ? "-0.0" : "0.0";
    return;
  }
  // The shortest round-trip digits in scientific form: d[.ddd]e±XX.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  // Collects the digits without the point, so the value is digits[0].digits[1..] times ten to
  // `exp`. Shortest round-trip output of a double has at most 17 digits, which fits.
  char digits[32];
  int n = 0;
  while (p < r.ptr && *p != 'e') {
    if (*p != '.') digits[n++] = *p;
    ++p;
  }
  int exp = 0;
  // from_chars accepts a minus sign but no plus sign, so a plus after the `e` has to be stepped
  // over.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), r.ptr, exp);
  while (n > 1 && digits[n - 1] == '0') --n;  // to_chars gives none, but be sure
  // Decimal exponents from -5 to 15 are written out in plain form, all others in scientific form.
  // So 1e15 gives 1000000000000000.0 and 1e16 gives 1e+16.
  if (exp >= -5 && exp <= 15) {
    // All digits stand before the point. For 1200 the digits are 12 and the exponent 3, so 3 + 1 -
    // 2 = 2 zeros are added, then the .0 suffix.
    if (exp >= n - 1) {
      out.append(digits, n);
      out.append(static_cast<size_t>(exp + 1 - n), '0');
      out += ".0";
    } else if (exp >= 0) {
      // The point falls inside the digits: 12.5 has digits 125 and exponent 1, so two digits go
      // before the point and one after.
      out.append(digits, exp + 1);
      out.push_back('.');
      out.append(digits + exp + 1, n - exp - 1);
    } else {
      out += "0.";
      // Zeros between the point and the first digit: 0.0012 has digits 12 and exponent -3, so two
      // zeros are written.
      out.append(static_cast<size_t>(-exp - 1), '0');
      out.append(digits, n);
    }
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, n - 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    // The exponent is written without padding, so 0.000001 becomes 1e-6 and not 1e-06.
    append_u64(out, static_cast<uint64_t>(exp < 0 ? -exp : exp));
  }
}

std::string json_float_text(double d) {
  std::string s;
  append_json_float(s, d);
  return s;
}

// ---------------------------------------------------------------------------
// Writer

void JsonWriter::newline_indent() {
  // The indent follows the number of open levels, two spaces each. Closing brackets therefore need
  // their level popped before the call, and values need it pushed by then.
  out_->push_back('\n');
  out_->append(levels_.size() * 2, ' ');
}

// Writes what must stand before a value in text mode: nothing at the root, nothing after a key,
// and in an array a comma from the second element on.
void JsonWriter::before_value() {
  if (levels_.empty()) return;
  Level& top = levels_.back();
  if (top.object) return;  // the key wrote the separator
  if (top.count++ > 0) out_->push_back(',');
  if (pretty_) newline_indent();
}

// Tree-mode counterpart of the text output: puts a value at the root, at the end of the innermost
// open array, or under the pending key of the innermost open object, and returns where it now
// lives. A repeated key replaces the earlier value.
Json& JsonWriter::place(Json v) {
  if (open_.empty()) {
    *target_ = std::move(v);
    return *target_;
  }
  Json& top = *open_.back();
  if (top.is_array()) {
    top.as_array().push_back(std::move(v));
    return top.as_array().back();
  }
  Json& slot = top.as_object()[pending_key_];
  slot = std::move(v);
  return slot;
}

// Must come before each value in an object. In tree mode the name is copied, since it is needed
// later, when the value is placed. By the time a nested container sets keys of its own, the
// container itself has been placed, so one pending key is enough.
void JsonWriter::key(std::string_view name) {
  if (target_) {
    pending_key_.assign(name);
    return;
  }
  Level& top = levels_.back();
  if (top.count++ > 0) out_->push_back(',');
  if (pretty_) newline_indent();
  append_json_string(*out_, name);
  out_->push_back(':');
  if (pretty_) out_->push_back(' ');
}

void JsonWriter::begin_object() {
  if (target_) {
    // The stored pointers stay valid while the container is open: new values go just into the
    // innermost container, so the storage that holds the outer ones does not move.
    open_.push_back(&place(Json::object()));
    return;
  }
  before_value();
  out_->push_back('{');
  levels_.push_back({true, 0});
}

void JsonWriter::end_object() {
  if (target_) {
    open_.pop_back();
    return;
  }
  // The count is read before the pop discards it. An empty object stays {} in pretty mode, without
  // a line break between the brackets.
  bool had = levels_.back().count > 0;
  levels_.pop_back();
  if (pretty_ && had) newline_indent();
  out_->push_back('}');
}

void JsonWriter::begin_array() {
  if (target_) {
    open_.push_back(&place(Json::array()));
    return;
  }
  before_value();
  out_->push_back('[');
  // `false` marks the level as an array, which makes before_value responsible for the commas.
  levels_.push_back({false, 0});
}

void JsonWriter::end_array() {
  if (target_) {
    open_.pop_back();
    return;
  }
  bool had = levels_.back().count > 0;
  levels_.pop_back();
  if (pretty_ && had) newline_indent();
  out_->push_back(']');
}

void JsonWriter::null() {
  if (target_) {
    place(Json());
    return;
  }
  before_value();
  *out_ += "null";
}

void JsonWriter::boolean(bool b) {
  if (target_) {
    place(Json(b));
    return;
  }
  before_value();
  *out_ += b ? "true" : "false";
}

void JsonWriter::u64(uint64_t n) {
  if (target_) {
    place(Json(n));
    return;
  }
  before_value();
  append_u64(*out_, n);
}

void JsonWriter::i64(int64_t n) {
  if (target_) {
    place(Json(n));
    return;
  }
  before_value();
  if (n < 0) {
    out_->push_back('-');
    // Negating in unsigned arithmetic also works for the smallest int64_t, whose magnitude,
    // 9223372036854775808, does not fit the signed type.
    append_u64(*out_, 0 - static_cast<uint64_t>(n));
  } else {
    append_u64(*out_, static_cast<uint64_t>(n));
  }
}

void JsonWriter::f64(double d) {
  if (target_) {
    // A non-finite number becomes null in the tree as well, so both modes give the same document.
    place(std::isfinite(d) ? Json(d) : Json());
    return;
  }
  before_value();
  append_json_float(*out_, d);
}

void JsonWriter::string(std::string_view s) {
  if (target_) {
    place(Json(s));
    return;
  }
  before_value();
  append_json_string(*out_, s);
}

// Replays a finished value as writer calls, so text and tree mode share one traversal. It recurses
// once per nesting level, and object members come out in ascending key order because that is how
// they are stored.
void JsonWriter::value(const Json& v) {
  switch (v.kind()) {
    case Json::Kind::null: null(); break;
    case Json::Kind::boolean: boolean(v.as_bool()); break;
    case Json::Kind::u64: u64(v.as_u64()); break;
    case Json::Kind::i64: i64(v.as_i64()); break;
    case Json::Kind::f64: f64(v.as_f64()); break;
    case Json::Kind::string: string(v.as_string()); break;
    case Json::Kind::array:
      begin_array();
      for (const Json& e : v.as_array()) value(e);
      end_array();
      break;
    case Json::Kind::object:
      begin_object();
      for (const auto& [k, e] : v.as_object()) {
        key(k);
        value(e);
      }
      end_object();
      break;
  }
}

void append_json(Bytes& out, const Json& v) {
  JsonWriter w(out);
  w.value(v);
}

Bytes write_json(const Json& v) {
  Bytes out;
  append_json(out, v);
  return out;
}

Bytes write_json_pretty(const Json& v) {
  Bytes out;
  JsonWriter w(out, true);
  w.value(v);
  return out;
}

// ---------------------------------------------------------------------------
// Message texts

std::string json_missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }
std::string json_duplicate_field(std::string_view name) { return "duplicate field `" + std::string(name) + "`"; }
std::string json_invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}
std::string json_invalid_value(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}
std::string json_invalid_length(size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

// Lists the accepted names in the message: none, one name, two joined by "or", and from three on
// "one of `a`, `b`, `c`".
std::string json_unknown_variant(std::string_view name, const std::string_view* names, size_t count) {
  std::string s = "unknown variant `" + std::string(name) + "`, expected ";
  auto quoted = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (count == 0) {
    s += "no variants";
  } else if (count == 1) {
    s += quoted(names[0]);
  } else if (count == 2) {
    s += quoted(names[0]) + " or " + quoted(names[1]);
  } else {
    s += "one of ";
    for (size_t i = 0; i < count; ++i) {
      if (i) s += ", ";
      s += quoted(names[i]);
    }
  }
  return s;
}

std::string json_unknown_variant(std::string_view name, std::initializer_list<std::string_view> names) {
  return json_unknown_variant(name, names.begin(), names.size());
}

namespace {
std::string describe_string(std::string_view s) {
  std::string out = "string ";
  // The found text goes through the JSON escaper, so line breaks and quotation marks in it appear
  // as escapes in the message.
  append_json_string(out, s);
  return out;
}
std::string describe_u64(uint64_t n) { return "integer `" + std::to_string(n) + "`"; }
std::string describe_i64(int64_t n) { return "integer `" + std::to_string(n) + "`"; }
std::string describe_f64(double d) { return "floating point `" + json_float_text(d) + "`"; }
}  // namespace

// Describes what was found, for use in a type error. Scalars are shown with their value,
// containers just by their kind.
std::string json_describe(const Json& v) {
  switch (v.kind()) {
    case Json::Kind::null: return "null";
    case Json::Kind::boolean: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Json::Kind::u64: return describe_u64(v.as_u64());
    case Json::Kind::i64: return describe_i64(v.as_i64());
    case Json::Kind::f64: return describe_f64(v.as_f64());
    case Json::Kind::string: return describe_string(v.as_string());
    case Json::Kind::array: return "sequence";
    case Json::Kind::object: return "map";
  }
  return "";
}

// ---------------------------------------------------------------------------
// Reader

namespace {

inline bool is_ws(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Bytes that end a plain run inside a text: the quotation mark, the backslash,
// control bytes and every non-ASCII byte (checked as UTF-8).
constexpr std::array<uint8_t, 256> make_string_table() {
  // Differs from the writer's table in that bytes from 0x80 up also stop the run, because the
  // reader has to check them as UTF-8.
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 0x20; ++i) t[i] = 1;
  for (int i = 0x80; i < 0x100; ++i) t[i] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  return t;
}
constexpr auto kStringStop = make_string_table();

// Accepts both letter cases and gives -1 for any byte that is not a hex digit.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes one code point in one to four bytes. U+20AC takes the three-byte branch and gives E2 82
// AC. Surrogates must not be passed in; scan_string joins or refuses them first.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

// Skips whitespace for good but does not consume the byte it returns. The byte comes back as 0 to
// 255, so -1 for the end of input cannot be confused with a 0xFF byte.
int JsonReader::peek() {
  while (pos_ < in_.size() && is_ws(static_cast<unsigned char>(in_[pos_]))) ++pos_;
  return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : -1;
}

// Call once the root value is read: whitespace may follow it, anything else is a failure.
bool JsonReader::finish() {
  if (failed_) return false;
  if (peek() >= 0) return fail("trailing characters");
  return true;
}

// Records a failure and returns false, so that callers can return its result directly. A later
// failure does not replace the first one. Just input read as bytes gets a position in the message.
bool JsonReader::fail_at(size_t offset, std::string msg) {
  if (failed_) return false;
  failed_ = true;
  placed_ = source_ == JsonSource::bytes;
  fail_offset_ = std::min(offset, in_.size());
  message_ = std::move(msg);
  return false;
}

bool JsonReader::fail(std::string msg) { return fail_at(pos_, std::move(msg)); }

// Places the failure at the last consumed byte, for errors noticed after a token has been read in
// full.
bool JsonReader::fail_after(std::string msg) { return fail_at(pos_ > 0 ? pos_ - 1 : 0, std::move(msg)); }

bool JsonReader::fail_unplaced(std::string msg) {
  if (failed_) return false;
  failed_ = true;
  placed_ = false;
  message_ = std::move(msg);
  return false;
}

// Takes over the message alone. The inner reader's offset counts from the start of its own input
// and would point to the wrong place here.
bool JsonReader::fail_from(const JsonReader& inner) { return fail_unplaced(inner.message_); }

// Gives a failure recorded without a place the position of the last consumed byte. It depends on
// where the reader stands now, so it has to be called before the reader moves on.
void JsonReader::fix_position() {
  if (failed_ && !placed_ && source_ == JsonSource::bytes) {
    placed_ = true;
    fail_offset_ = pos_ > 0 ? pos_ - 1 : 0;
  }
}

std::string JsonReader::failure_text() const {
  if (!placed_) return message_;
  // Line: 1 plus the newlines before the failing byte; column: bytes from the
  // start of its line up to and including it (at the end: the bytes of the last line).
  size_t line = 1, start = 0;
  for (size_t i = 0; i < fail_offset_; ++i) {
    if (in_[i] == '\n') {
      ++line;
      start = i + 1;
    }
  }
  size_t column = fail_offset_ - start + (fail_offset_ < in_.size() ? 1 : 0);
  return message_ + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Error JsonReader::error() const { return Error(failure_text(), ErrorKind::invalid); }

bool JsonReader::enter() {
  // The budget counts down to one, not zero: starting from 3, two containers can be open and the
  // third fails. The failed step is undone so that the count still matches the containers that are
  // open.
  if (--depth_left_ == 0) {
    ++depth_left_;
    return fail("recursion limit exceeded");
  }
  return true;
}

// Charges memory against the budget before it is used. Once a charge does not fit, the rest of the
// budget is dropped as well, so later non-zero charges fail too.
bool JsonReader::hold(size_t bytes) {
  if (bytes <= held_left_) {
    held_left_ -= bytes;
    return true;
  }
  held_left_ = 0;
  return fail("JSON of " + std::to_string(in_.size()) + " bytes holds too many values");
}

template <typename T>
bool JsonReader::make_room(std::vector<T>& stack) {
  if (stack.size() < stack.capacity()) return true;
  // Grows by doubling from at least 16 slots. Going from 16 to 32 charges 16 slots. Reserving
  // here, after the charge, means the push that follows does not allocate a larger buffer for the
  // stack.
  const size_t grown = std::max<size_t>(16, stack.capacity() * 2);
  // The old buffer is freed once moved: only the growth stays held.
  if (!hold((grown - stack.capacity()) * sizeof(T))) return false;
  stack.reserve(grown);
  return true;
}

namespace {

// Heap bytes of a string beyond its own object (none while it fits inline).
size_t heap_bytes(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }

}  // namespace

// `rest` is the literal without its first letter, which the caller has checked and passed. What
// follows the literal is left to the next read, so "nullx" fails there and not here.
bool JsonReader::parse_ident(const char* rest) {
  // The first letter is consumed already.
  for (const char* p = rest; *p; ++p) {
    if (pos_ >= in_.size()) return fail("EOF while parsing a value");
    if (in_[pos_] != *p) return fail("expected ident");
    ++pos_;
  }
  return true;
}

bool JsonReader::read_hex4(uint16_t& out) {
  if (in_.size() - pos_ < 4) {
    // Any byte that is not a hex digit cuts the escape short before the end.
    for (size_t i = pos_; i < in_.size(); ++i)
      if (hex_value(static_cast<unsigned char>(in_[i])) < 0) return fail_at(i, "unexpected end of hex escape");
    pos_ = in_.size();
    return fail("EOF while parsing a string");
  }
  uint16_t v = 0;
  for (int i = 0; i < 4; ++i) {
    int h = hex_value(static_cast<unsigned char>(in_[pos_ + i]));
    if (h < 0) return fail_at(pos_ + i, "unexpected end of hex escape");
    v = static_cast<uint16_t>(v << 4 | h);
  }
  pos_ += 4;
  out = v;
  return true;
}

// Reads from just after the opening quotation mark to past the closing one. Decoded text is
// appended, so the caller clears `out` or leaves a prefix in it on purpose. With a null `out` the
// text is checked in the same way but not stored.
bool JsonReader::scan_string(std::string* out) {
  const char* data = in_.data();
  const size_t n = in_.size();
  for (;;) {
    size_t run = pos_;
    while (pos_ < n && !kStringStop[static_cast<uint8_t>(data[pos_])]) ++pos_;
    if (out && pos_ > run) out->append(data + run, pos_ - run);
    if (pos_ >= n) return fail("EOF while parsing a string");
    unsigned char c = static_cast<unsigned char>(data[pos_]);
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
    if (c >= 0x80) {
      // One UTF-8 sequence, checked strictly (no overlong forms, surrogates or values above U+10FFFF).
      size_t len;
      // Just the second byte's range depends on the lead byte. After E0 it starts at A0 and after
      // F0 at 90, which excludes overlong forms; after ED it ends at 9F, which excludes
      // surrogates; after F4 it ends at 8F, which excludes values above U+10FFFF. C0 and C1 can
      // start nothing but overlong forms and are refused as lead bytes.
      unsigned char lo = 0x80, hi = 0xBF;
      if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
      } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
      } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
      } else {
        return fail("invalid unicode code point");
      }
      for (size_t i = 1; i < len; ++i) {
        if (pos_ + i >= n) {
          pos_ = n;
          return fail("EOF while parsing a string");
        }
        unsigned char cc = static_cast<unsigned char>(data[pos_ + i]);
        unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
        // The position is still at the lead byte, so the failure names the start of the broken
        // sequence and not the byte that broke it.
        if (cc < l || cc > h) return fail("invalid unicode code point");
      }
      if (out) out->append(data + pos_, len);
      pos_ += len;
      continue;
    }
    // A backslash.
    ++pos_;
    if (pos_ >= n) return fail("EOF while parsing a string");
    char e = data[pos_++];
    char plain;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        uint16_t u;
        if (!read_hex4(u)) return false;
        uint32_t cp = u;
        if (u >= 0xDC00 && u <= 0xDFFF) return fail_after("lone leading surrogate in hex escape");
        if (u >= 0xD800 && u <= 0xDBFF) {
          if (pos_ >= n) return fail("EOF while parsing a string");
          if (data[pos_] != '\\') return fail("unexpected end of hex escape");
          if (pos_ + 1 >= n) {
            pos_ = n;
            return fail("EOF while parsing a string");
          }
          if (data[pos_ + 1] != 'u') return fail_at(pos_ + 1, "unexpected end of hex escape");
          pos_ += 2;
          uint16_t low;
          if (!read_hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return fail_after("lone leading surrogate in hex escape");
          // Each half carries ten bits. D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200, which
          // is 0x1F600.
          cp = 0x10000 + ((static_cast<uint32_t>(u) - 0xD800) << 10) + (low - 0xDC00);
        }
        if (out) append_utf8(*out, cp);
        continue;
      }
      default: return fail_after("invalid escape");
    }
    if (out) out->push_back(plain);
  }
}

// The caller must have seen a minus sign or a digit at the position. Integers from zero up that
// fit become u64, negative ones that fit become i64, and everything else becomes f64. With
// `validate_only` the value in `out` may be left unset.
bool JsonReader::parse_number(Number& out, bool validate_only) {
  const char* data = in_.data();
  const size_t n = in_.size();
  size_t start = pos_;
  bool neg = false;
  if (data[pos_] == '-') {
    neg = true;
    ++pos_;
  }
  if (pos_ >= n) return eof_value();
  uint64_t mag = 0;
  bool overflow = false;
  unsigned char c = static_cast<unsigned char>(data[pos_]);
  if (c == '0') {
    ++pos_;
    // A leading zero may not be followed by another digit, so 01 fails at the 1.
    if (pos_ < n && is_digit(static_cast<unsigned char>(data[pos_]))) return fail("invalid number");
  } else if (c >= '1' && c <= '9') {
    while (pos_ < n && is_digit(static_cast<unsigned char>(data[pos_]))) {
      unsigned d = static_cast<unsigned char>(data[pos_]) - '0';
      // Tests before multiplying, since mag * 10 + d would wrap. After an overflow the digits are
      // still consumed but no longer added up, and the text is converted as a float instead.
      if (mag > (UINT64_MAX - d) / 10) overflow = true;
      if (!overflow) mag = mag * 10 + d;
      ++pos_;
    }
  } else {
    return fail("invalid number");
  }
  bool is_float = false;
  if (pos_ < n && data[pos_] == '.') {
    is_float = true;
    ++pos_;
    // A point or an exponent letter needs a digit after it, also at the end of the input.
    if (pos_ >= n || !is_digit(static_cast<unsigned char>(data[pos_]))) return fail("invalid number");
    while (pos_ < n && is_digit(static_cast<unsigned char>(data[pos_]))) ++pos_;
  }
  if (pos_ < n && (data[pos_] == 'e' || data[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < n && (data[pos_] == '+' || data[pos_] == '-')) ++pos_;
    if (pos_ >= n || !is_digit(static_cast<unsigned char>(data[pos_]))) return fail("invalid number");
    while (pos_ < n && is_digit(static_cast<unsigned char>(data[pos_]))) ++pos_;
  }
  if (!is_float && !overflow) {
    if (!neg) {
      out.kind = Json::Kind::u64;
      out.u = mag;
      return true;
    }
    // Integers have no negative zero, so -0 is read as a float to keep its sign.
    if (mag == 0) {
      out.kind = Json::Kind::f64;
      out.d = -0.0;
      return true;
    }
    // The magnitude may be 2^63 itself, which is the smallest int64_t. One more, as in
    // -9223372036854775809, becomes a float.
    if (mag <= (uint64_t{1} << 63)) {
      out.kind = Json::Kind::i64;
      out.i = static_cast<int64_t>(0 - mag);
      return true;
    }
  }
  // A float: every other form, and integers outside both integer ranges.
  if (validate_only && !is_float && !overflow) return true;
  out.kind = Json::Kind::f64;
  double d = 0;
  // The grammar has been checked above, so the conversion covers the whole text. On an
  // out-of-range result from_chars does not modify `d`, and the same code stands for too large and
  // too small; the block below tells them apart.
  auto r = std::from_chars(data + start, data + pos_, d);
  if (r.ec == std::errc::result_out_of_range) {
    // Tell overflow from underflow by the order of magnitude of the text.
    const char* p = data + start + (neg ? 1 : 0);
    const char* end = data + pos_;
    long long mag10 = 0;  // decimal exponent of the first non-zero digit, before the exponent part
    bool seen_nonzero = false, after_point = false;
    long long int_digits = 0, lead_zero_fraction = 0;
    for (; p < end && *p != 'e' && *p != 'E'; ++p) {
      if (*p == '.') {
        after_point = true;
        continue;
      }
      if (!seen_nonzero) {
        if (*p == '0') {
          if (after_point) ++lead_zero_fraction;
          continue;
        }
        seen_nonzero = true;
      }
      if (!after_point) ++int_digits;
    }
    if (!seen_nonzero) {
      d = neg ? -0.0 : 0.0;
    } else {
      // For 123.4 there are three integer digits, so the order is 2. For 0.001 two zeros follow
      // the point, so it is -3.
      mag10 = int_digits > 0 ? int_digits - 1 : -(lead_zero_fraction + 1);
      long long e = 0;
      if (p < end) {
        ++p;
        bool eneg = false;
        if (*p == '+' || *p == '-') eneg = *p++ == '-';
        // The exponent is capped while it is read, because its text can be long enough to overflow
        // the counter.
        for (; p < end; ++p) e = std::min<long long>(e * 10 + (*p - '0'), 1'000'000'000);
        if (eneg) e = -e;
      }
      // 0.001e400 has order -3 + 400 = 397 and is an error; 1e-400 has order -400 and becomes zero
      // with the sign of the text.
      if (mag10 + e > 0) return fail_after("number out of range");
      d = neg ? -0.0 : 0.0;
    }
  }
  out.d = d;
  return true;
}

// Call after peek has shown an `n`; that first byte is passed without a check.
bool JsonReader::read_null() {
  ++pos_;
  return parse_ident("ull");
}

// Reports that the value here has the wrong type. A scalar is first read in full so that the
// message can show it, and a syntax error inside it is reported instead of the type error. For a
// container the bracket alone decides, and the failure is placed there.
bool JsonReader::invalid_type(std::string_view expected) {
  int c = peek();
  std::string found;
  switch (c) {
    case -1: return eof_value();
    case 'n':
      ++pos_;
      if (!parse_ident("ull")) return false;
      found = "null";
      break;
    case 't':
      ++pos_;
      if (!parse_ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      ++pos_;
      if (!parse_ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '"': {
      ++pos_;
      std::string s;
      if (!scan_string(&s)) return false;
      found = describe_string(s);
      break;
    }
    case '[': return fail(json_invalid_type("sequence", expected));
    case '{': return fail(json_invalid_type("map", expected));
    default:
      if (c == '-' || is_digit(static_cast<unsigned char>(c))) {
        Number num;
        if (!parse_number(num)) return false;
        found = num.kind == Json::Kind::u64   ? describe_u64(num.u)
                : num.kind == Json::Kind::i64 ? describe_i64(num.i)
                                              : describe_f64(num.d);
        break;
      }
      return fail("expected value");
  }
  return fail_after(json_invalid_type(found, expected));
}

bool JsonReader::read_string(std::string& out) {
  if (peek() != '"') return invalid_type("a string");
  ++pos_;
  // scan_string appends, so old contents have to go first.
  out.clear();
  return scan_string(&out);
}

// Accepts integers from 0 to `max`. A larger or negative integer is an invalid value, while a
// float is an invalid type. That includes 1.0, -0 and integers beyond 64 bits, since parse_number
// gives all of these as floats.
bool JsonReader::read_unsigned(uint64_t& out, uint64_t max, std::string_view what) {
  int c = peek();
  if (c != '-' && !(c >= '0' && c <= '9')) return invalid_type(what);
  Number num;
  if (!parse_number(num)) return false;
  switch (num.kind) {
    case Json::Kind::u64:
      if (num.u > max) return fail_after(json_invalid_value(describe_u64(num.u), what));
      out = num.u;
      return true;
    case Json::Kind::i64: return fail_after(json_invalid_value(describe_i64(num.i), what));
    default: return fail_after(json_invalid_type(describe_f64(num.d), what));
  }
}

bool JsonReader::read_bool(bool& out) {
  int c = peek();
  if (c == 't') {
    ++pos_;
    out = true;
    return parse_ident("rue");
  }
  if (c == 'f') {
    ++pos_;
    out = false;
    return parse_ident("alse");
  }
  return invalid_type("a boolean");
}

bool JsonReader::read_colon() {
  int c = peek();
  if (c == ':') {
    ++pos_;
    return true;
  }
  if (c < 0) return fail("EOF while parsing an object");
  return fail("expected `:`");
}

bool JsonReader::begin_array(std::string_view expected) {
  int c = peek();
  if (c != '[') {
    if (c < 0) return eof_value();
    return invalid_type(expected);
  }
  // The depth is taken before the bracket is consumed, so a failure from too much nesting points
  // to the bracket itself.
  if (!enter()) return false;
  ++pos_;
  return true;
}

bool JsonReader::begin_object(std::string_view expected) {
  int c = peek();
  if (c != '{') {
    if (c < 0) return eof_value();
    return invalid_type(expected);
  }
  if (!enter()) return false;
  ++pos_;
  return true;
}

// Moves to the next element and leaves the reader in front of it. The caller starts with `first`
// true. At the closing bracket `more` becomes false and the bracket stays unread for end_array; a
// false return means failure.
bool JsonReader::next_element(bool& first, bool& more) {
  int c = peek();
  if (c == ']') {
    more = false;
    return true;
  }
  if (c < 0) return fail("EOF while parsing a list");
  if (!first) {
    if (c != ',') return fail("expected `,` or `]`");
    ++pos_;
    c = peek();
    if (c == ']') return fail("trailing comma");
    if (c < 0) return eof_value();
  }
  first = false;
  more = true;
  return true;
}

// Like next_element, but also reads the key; the colon is left to read_colon. The view in `key`
// leads into the input or into a buffer that a later key with escapes overwrites, so it must be
// copied if it is needed after reading a nested object.
bool JsonReader::next_member(bool& first, bool& more, std::string_view& key) {
  int c = peek();
  if (c == '}') {
    more = false;
    return true;
  }
  if (c < 0) return fail("EOF while parsing an object");
  if (!first) {
    if (c != ',') return fail("expected `,` or `}`");
    ++pos_;
    c = peek();
    if (c == '}') return fail("trailing comma");
    if (c < 0) return eof_value();
  }
  first = false;
  if (c != '"') return fail("key must be a string");
  ++pos_;
  // Keys without escapes are read in place.
  size_t start = pos_;
  const char* data = in_.data();
  while (pos_ < in_.size() && !kStringStop[static_cast<uint8_t>(data[pos_])]) ++pos_;
  if (pos_ < in_.size() && data[pos_] == '"') {
    key = std::string_view(data + start, pos_ - start);
    ++pos_;
  } else {
    // The scan stopped at an escape or a non-ASCII byte. The plain part so far is saved and
    // scan_string continues from that byte, appending to it.
    scratch_.assign(data + start, pos_ - start);
    if (!scan_string(&scratch_)) return false;
    key = scratch_;
  }
  more = true;
  return true;
}

// The position must be at the closing bracket, as next_element leaves it. The bracket is not
// checked again, and the depth taken on opening is given back.
bool JsonReader::end_array() {
  ++pos_;
  leave();
  return true;
}

bool JsonReader::end_object() {
  ++pos_;
  leave();
  return true;
}

// Ends an array that must hold exactly `fields` elements, all of them read by the caller. For
// input given as bytes an extra element is a syntax error at its place. For the other sources the
// surplus is counted, so a third element after two fields reports "invalid length 3".
bool JsonReader::end_record_array(size_t fields) {
  int c = peek();
  if (c == ']') return end_array();
  if (c < 0) return fail("EOF while parsing a list");
  if (c != ',') return fail("trailing characters");
  if (source_ == JsonSource::bytes) {
    ++pos_;
    if (peek() == ']') return fail("trailing comma");
    return fail("trailing characters");
  }
  // From a parsed value or a held value the text is well-formed: count the rest.
  size_t total = fields;
  // `first` starts as false because the reader stands at the comma before the first surplus
  // element.
  bool first = false, more = true;
  while (next_element(first, more) && more) {
    if (!skip_value()) return false;
    ++total;
  }
  if (failed_) return false;
  if (source_ == JsonSource::value) return fail_unplaced(json_invalid_length(total, "fewer elements in array"));
  return fail_unplaced(json_invalid_length(total, std::to_string(fields) + (fields == 1 ? " element" : " elements") +
                                                      " in sequence"));
}

// Reads one value of any kind by recursion, with the depth bounded by enter. On failure `out` may
// already hold part of the result and must not be used.
bool JsonReader::parse_value(Json& out) {
  int c = peek();
  switch (c) {
    case -1: return eof_value();
    case 'n':
      ++pos_;
      out = Json();
      return parse_ident("ull");
    case 't':
      ++pos_;
      out = Json(true);
      return parse_ident("rue");
    case 'f':
      ++pos_;
      out = Json(false);
      return parse_ident("alse");
    case '"': {
      ++pos_;
      std::string s;
      if (!scan_string(&s) || !hold(heap_bytes(s))) return false;
      out = Json(std::move(s));
      return true;
    }
    case '[': {
      if (!enter()) return false;
      ++pos_;
      // Nested arrays share one stack of finished elements, each owning the part above its mark.
      // While [1,[2,3]] is read, the inner array starts at mark 1, takes 2 and 3 off again and is
      // then pushed as a single element above the 1. The mark is an index because growth would
      // invalidate an iterator.
      const size_t mark = elements_.size();
      bool first = true, more = true;
      Json element;
      while (next_element(first, more) && more) {
        if (!parse_value(element) || !make_room(elements_)) return false;
        elements_.push_back(std::move(element));
      }
      // The loop ends both at the closing bracket and on a failure; just the flag tells which it
      // was.
      if (failed_) return false;
      end_array();
      // The array's own storage is charged on top of the stack's growth, since both exist while
      // the elements are moved over.
      if (!hold((elements_.size() - mark) * sizeof(Json))) return false;
      const auto from = elements_.begin() + static_cast<ptrdiff_t>(mark);
      Json::Array arr(std::make_move_iterator(from), std::make_move_iterator(elements_.end()));
      // Removes the moved-from elements, so the stack is back to what the enclosing array had
      // collected.
      elements_.erase(from, elements_.end());
      out = Json(std::move(arr));
      return true;
    }
    case '{': {
      if (!enter()) return false;
      ++pos_;
      const size_t mark = members_.size();
      bool first = true, more = true;
      std::string_view key;
      Json value;
      while (next_member(first, more, key) && more) {
        // The key is copied before the value is parsed, because a nested object may overwrite the
        // buffer that the view leads into.
        std::string name(key);
        if (!hold(heap_bytes(name)) || !read_colon() || !parse_value(value) || !make_room(members_)) return false;
        members_.emplace_back(std::move(name), std::move(value));
      }
      if (failed_) return false;
      end_object();
      if (!hold((members_.size() - mark) * sizeof(JsonObject::Entry))) return false;
      const auto from = members_.begin() + static_cast<ptrdiff_t>(mark);
      std::vector<JsonObject::Entry> entries(std::make_move_iterator(from), std::make_move_iterator(members_.end()));
      members_.erase(from, members_.end());
      // Sorts the members and settles duplicates: for {"a":1,"a":2} the value 2 remains. The
      // memory charge above still counts both.
      out = Json(JsonObject::from_entries(std::move(entries)));
      return true;
    }
    default:
      if (c == '-' || is_digit(static_cast<unsigned char>(c))) {
        Number num;
        if (!parse_number(num)) return false;
        if (num.kind == Json::Kind::u64)
          out = Json(num.u);
        else if (num.kind == Json::Kind::i64)
          out = Json(num.i);
        else
          out = Json(num.d);
        return true;
      }
      return fail("expected value");
  }
}

bool JsonReader::read_value(Json& out) { return parse_value(out); }

// Parses the value in full to check it, drops the result and hands out its text. The span starts
// after leading whitespace and leads into the input, so the input must outlive it. Depth and
// memory budgets apply as in any other parse.
bool JsonReader::hold_value(std::string_view& span) {
  Json scratch;
  if (peek() < 0) return eof_value();
  size_t start = pos_;
  if (!parse_value(scratch)) return false;
  span = in_.substr(start, pos_ - start);
  return true;
}

bool JsonReader::skip_value() {
  // Iterative: the brackets still open are kept in `open`, so any nesting is
  // passed over without deep recursion and without touching the budget.
  std::string open;
  for (;;) {
    // A value must stand here.
    int c = peek();
    // Stays true for each value that is complete at this point, empty containers included. It
    // becomes false when a container has been opened and its first element still has to be read.
    bool scalar = true;
    switch (c) {
      case -1: return eof_value();
      case 'n': ++pos_; if (!parse_ident("ull")) return false; break;
      case 't': ++pos_; if (!parse_ident("rue")) return false; break;
      case 'f': ++pos_; if (!parse_ident("alse")) return false; break;
      case '"': ++pos_; if (!scan_string(nullptr)) return false; break;
      case '[': {
        ++pos_;
        int d = peek();
        if (d == ']') {
          ++pos_;
        } else if (d < 0) {
          return fail("EOF while parsing a list");
        } else {
          open.push_back('[');
          scalar = false;
        }
        break;
      }
      case '{': {
        ++pos_;
        int d = peek();
        if (d == '}') {
          ++pos_;
        } else if (d < 0) {
          return fail("EOF while parsing an object");
        } else {
          if (d != '"') return fail("key must be a string");
          ++pos_;
          // The first key and its colon are consumed here, later ones after their comma below, so
          // the outer loop finds a value next in both cases.
          if (!scan_string(nullptr) || !read_colon()) return false;
          open.push_back('{');
          scalar = false;
        }
        break;
      }
      default:
        if (c == '-' || is_digit(static_cast<unsigned char>(c))) {
          Number num;
          // Numbers are checked without keeping their value; one too large for a double still
          // fails.
          if (!parse_number(num, true)) return false;
          break;
        }
        return fail("expected value");
    }
    if (!scalar) continue;
    // After a value: close what ends here, or move on to the next element or member.
    for (;;) {
      if (open.empty()) return true;
      bool arr = open.back() == '[';
      int d = peek();
      if (d == (arr ? ']' : '}')) {
        ++pos_;
        open.pop_back();
        // A closed container is itself a finished value, so the loop goes on with its parent. In
        // {"a":[1]} the ] is followed directly by the closing of the object.
        continue;
      }
      if (d < 0) return fail(arr ? "EOF while parsing a list" : "EOF while parsing an object");
      if (d != ',') return fail(arr ? "expected `,` or `]`" : "expected `,` or `}`");
      ++pos_;
      int e = peek();
      if (e == (arr ? ']' : '}')) return fail("trailing comma");
      if (e < 0) return eof_value();
      if (!arr) {
        if (e != '"') return fail("key must be a string");
        ++pos_;
        if (!scan_string(nullptr) || !read_colon()) return false;
      }
      break;
    }
  }
}

// Derives the memory budget from the input size; the overload below takes one chosen by the
// caller.
Result<Json> parse_json(BytesView input) { return parse_json(input, JsonReader::held_budget(input.size())); }

Result<Json> parse_json(BytesView input, size_t held_budget_bytes) {
  JsonReader r(input, held_budget_bytes);
  Json v;
  // Both steps are needed: the value must parse, and nothing but whitespace may follow it. The
  // error comes from the same reader, whichever step failed.
  if (!r.read_value(v) || !r.finish()) return std::unexpected(r.error());
  return v;
}

}  // namespace holvan
