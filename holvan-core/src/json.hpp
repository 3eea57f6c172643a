// Exact JSON: the value type, the compact and indented writers and the reader.
// Every record that is hashed, signed, stored or sent goes through this code,
// so the bytes written and the failures reported are fixed to the byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "error.hpp"
#include "object_id.hpp"

namespace holvan {

class Json;

// An object of a JSON value: unique keys, always in ascending byte order.
// Inserting a key that is already there replaces its value.
class JsonObject {
 public:
  using Entry = std::pair<std::string, Json>;
  using const_iterator = std::vector<Entry>::const_iterator;

  JsonObject() = default;
  JsonObject(std::initializer_list<Entry> entries);
  // Takes entries in any order; for a repeated key the last one wins.
  static JsonObject from_entries(std::vector<Entry> entries);

  // Defined after Json, which must be complete first.
  const_iterator begin() const;
  const_iterator end() const;
  size_t size() const;
  bool empty() const;

  const Json* find(std::string_view key) const;
  Json* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // The value under the key, inserting null when absent.
  Json& operator[](std::string_view key);
  void insert_or_assign(std::string key, Json value);
  bool erase(std::string_view key);

  bool operator==(const JsonObject& other) const;

  // Visits every member in key order; the values may change, the keys cannot.
  template <typename F>
  void for_each_member(F&& f);

 private:
  size_t lower_bound(std::string_view key) const;
  std::vector<Entry> entries_;
};

// A free-form JSON value. Numbers keep their kind: a non-negative integer, a
// negative integer or a float, so 1 and 1.0 are different values.
class Json {
 public:
  enum class Kind : uint8_t { null, boolean, u64, i64, f64, string, array, object };
  using Array = std::vector<Json>;
  using Object = JsonObject;

  Json() = default;
  Json(std::nullptr_t) {}
  Json(bool b) : v_(b) {}
  // Integers are held by sign: non-negative ones as u64, negative ones as i64.
  template <typename I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  Json(I n) {
    if constexpr (std::is_signed_v<I>) {
      if (n < 0) {
        v_ = static_cast<int64_t>(n);
        return;
      }
    }
    v_ = static_cast<uint64_t>(n);
  }
  Json(double d) : v_(d) {}
  Json(const char* s) : v_(std::string(s)) {}
  Json(std::string s) : v_(std::move(s)) {}
  Json(std::string_view s) : v_(std::string(s)) {}
  Json(Array a) : v_(std::move(a)) {}
  Json(JsonObject o) : v_(std::move(o)) {}

  static Json array() { return Json(Array{}); }
  static Json object() { return Json(JsonObject{}); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::null; }
  bool is_bool() const { return kind() == Kind::boolean; }
  bool is_number() const { return kind() == Kind::u64 || kind() == Kind::i64 || kind() == Kind::f64; }
  bool is_u64() const { return kind() == Kind::u64; }
  bool is_i64() const { return kind() == Kind::i64; }
  bool is_f64() const { return kind() == Kind::f64; }
  bool is_string() const { return kind() == Kind::string; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }

  // Accessors; each requires the matching kind.
  bool as_bool() const { return std::get<bool>(v_); }
  uint64_t as_u64() const { return std::get<uint64_t>(v_); }
  int64_t as_i64() const { return std::get<int64_t>(v_); }
  double as_f64() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const JsonObject& as_object() const { return std::get<JsonObject>(v_); }
  JsonObject& as_object() { return std::get<JsonObject>(v_); }

  // Checked accessors: null when the kind differs.
  const std::string* if_string() const { return std::get_if<std::string>(&v_); }
  const Array* if_array() const { return std::get_if<Array>(&v_); }
  const JsonObject* if_object() const { return std::get_if<JsonObject>(&v_); }
  // The member of an object, or null when this is no object or has no such key.
  const Json* get(std::string_view key) const;
  // The member of an object, inserting null when absent; a null value becomes an empty object first.
  Json& operator[](std::string_view key);
  // Appends to an array; a null value becomes an empty array first.
  void push_back(Json value);

  // Same kind and same contents. Floats compare as doubles (so NaN differs from
  // itself), except that -0.0 and 0.0 differ: they are written apart, so taking
  // one for the other would change the bytes a merge writes.
  bool operator==(const Json& other) const;

 private:
  std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, Array, JsonObject> v_;
};

inline JsonObject::const_iterator JsonObject::begin() const { return entries_.begin(); }
inline JsonObject::const_iterator JsonObject::end() const { return entries_.end(); }
inline size_t JsonObject::size() const { return entries_.size(); }
inline bool JsonObject::empty() const { return entries_.empty(); }
template <typename F>
void JsonObject::for_each_member(F&& f) {
  for (auto& entry : entries_) f(std::as_const(entry.first), entry.second);
}

// ---------------------------------------------------------------------------
// Writing

// Streams JSON tokens into a byte buffer, compact or indented by two spaces,
// or builds them into a value (objects then order their keys, and a float that
// is not finite becomes null, as in the byte forms). The caller pairs keys with
// values and opens and closes what it begins.
class JsonWriter {
 public:
  explicit JsonWriter(Bytes& out, bool pretty = false) : out_(&out), pretty_(pretty) {}
  explicit JsonWriter(Json& target) : target_(&target) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);

  void null();
  void boolean(bool b);
  void u64(uint64_t n);
  void i64(int64_t n);
  void f64(double d);  // NaN and infinities as null
  void string(std::string_view s);
  void value(const Json& v);

  bool pretty() const { return pretty_; }

 private:
  void before_value();
  void newline_indent();
  Json& place(Json v);  // builder mode
  struct Level {
    bool object;
    size_t count;
  };
  Bytes* out_ = nullptr;
  bool pretty_ = false;
  std::vector<Level> levels_;
  Json* target_ = nullptr;
  std::vector<Json*> open_;
  std::string pending_key_;
};

// Byte forms of a JSON value.
Bytes write_json(const Json& v);
Bytes write_json_pretty(const Json& v);
void append_json(Bytes& out, const Json& v);

// Token forms, appended to a buffer.
void append_json_string(Bytes& out, std::string_view s);  // quoted and escaped
void append_json_float(Bytes& out, double d);             // shortest form; NaN and infinities as null
std::string json_float_text(double d);

// Message texts shared by readers.
std::string json_missing_field(std::string_view name);     // missing field `{}`
std::string json_duplicate_field(std::string_view name);   // duplicate field `{}`
std::string json_invalid_type(std::string_view found, std::string_view expected);
std::string json_invalid_value(std::string_view found, std::string_view expected);
std::string json_invalid_length(size_t n, std::string_view expected);
// unknown variant `{}`, expected {} with the names listed as one, two or "one of" many.
std::string json_unknown_variant(std::string_view name, std::initializer_list<std::string_view> names);
std::string json_unknown_variant(std::string_view name, const std::string_view* names, size_t count);
// How a found value is named: null, boolean `true`, integer `5`, floating point `1.0`, string "x", sequence, map.
std::string json_describe(const Json& v);

// ---------------------------------------------------------------------------
// Reading

// Where the text being read came from. Bytes report failures with a line and
// a column; a parsed value (re-read through its compact form) and the held
// members of a tagged record report none, and each gives its own text for an
// array form that is too long.
enum class JsonSource : uint8_t { bytes, value, held };

// Reads JSON text token by token. A reading function returns false on failure
// and leaves the failure in the reader; the first failure stops the read.
class JsonReader {
 public:
  static constexpr int kDepthBudget = 128;
  // What the values read from `n` bytes of text may hold: kHeldPerByte * n +
  // kHeldFloor bytes. The count is of live bytes: each value's slot in its
  // container (sizeof(Json), or a member's entry), the heap text of a long
  // string or key, and the capacity of the reader's own stacks of open
  // containers. A well-formed document of ids, records or text holds 2 to 10
  // bytes per byte of its text; only runs of one-character values need more
  // (`[0,0,...]` takes about 60 with the stacks, `[[],...]` 40, `{"a":0,...}`
  // 36), and those are refused past the floor. So no parse through this
  // reader holds more than 16 times its input plus 1 MiB (plus the
  // allocator's own rounding and a stack's old buffer while it is copied).
  static constexpr size_t kHeldPerByte = 16;
  static constexpr size_t kHeldFloor = size_t{1} << 20;
  static size_t held_budget(size_t input_bytes) {
    return input_bytes > (SIZE_MAX - kHeldFloor) / kHeldPerByte ? SIZE_MAX : input_bytes * kHeldPerByte + kHeldFloor;
  }

  explicit JsonReader(BytesView input, JsonSource source = JsonSource::bytes)
      : in_(input), held_left_(held_budget(input.size())), source_(source) {}
  // The same with a budget of its own, in bytes held.
  JsonReader(BytesView input, size_t held_budget_bytes, JsonSource source = JsonSource::bytes)
      : in_(input), held_left_(held_budget_bytes), source_(source) {}

  JsonSource source() const { return source_; }
  BytesView input() const { return in_; }
  size_t offset() const { return pos_; }

  // The next byte after whitespace (which is consumed), or -1 at the end.
  int peek();
  void advance() { ++pos_; }
  // Only whitespace may follow, else "trailing characters".
  bool finish();

  // --- Failures.
  bool failed() const { return failed_; }
  const std::string& message() const { return message_; }
  // The failure text: the message, and " at line {} column {}" when it has a position.
  std::string failure_text() const;
  Error error() const;
  bool fail(std::string msg);          // at the next unread byte
  bool fail_after(std::string msg);    // at the last byte read
  bool fail_at(size_t offset, std::string msg);
  bool fail_unplaced(std::string msg); // a position is given by the enclosing container, if any
  // Gives a failure that has no position the place of the last byte read (bytes only).
  void fix_position();
  // Takes over the failure of another reader (a held value), without position.
  bool fail_from(const JsonReader& inner);
  // The value ahead has the wrong kind: reads it far enough to name it and
  // fails with "invalid type: {}, expected {}" (or the value's own syntax failure).
  bool invalid_type(std::string_view expected);

  // --- Nesting budget: every array or object read into a value takes one level.
  bool enter();  // at an opening bracket or brace that is not yet consumed
  void leave() { ++depth_left_; }

  // --- Values. Each skips leading whitespace.
  bool read_string(std::string& out);                                      // "a string"
  bool read_unsigned(uint64_t& out, uint64_t max, std::string_view what);  // "u8", "u16", "u32", "u64"
  bool read_bool(bool& out);                                               // "a boolean"
  bool read_null();                                                        // the literal at an 'n'
  bool read_value(Json& out);                                              // any JSON
  // Passes over one well-formed value without building it or counting its nesting.
  bool skip_value();
  // Validates one value (counting its nesting) and gives the span of its text.
  bool hold_value(std::string_view& span);

  // --- Containers. begin_* consumes the bracket and takes a level; with a
  // non-empty `expected`, any other kind fails as an invalid type.
  bool begin_array(std::string_view expected);
  bool begin_object(std::string_view expected);
  // Element protocol: call with first=true, then repeatedly; `more` is false at the closing bracket (not consumed).
  bool next_element(bool& first, bool& more);
  // Member protocol: reads the key (escapes decoded) but not the colon. The key
  // view lasts only until the next read: match or copy it first.
  bool next_member(bool& first, bool& more, std::string_view& key);
  bool read_colon();
  bool end_array();   // consumes the closing bracket after next_element said no more
  bool end_object();  // consumes the closing brace after next_member said no more
  // The end of a record's array form after `fields` values: a further element
  // fails as the source demands ("trailing characters", or an invalid length).
  bool end_record_array(size_t fields);

 private:
  bool eof_value() { return fail("EOF while parsing a value"); }
  bool parse_ident(const char* rest);
  bool scan_string(std::string* out);  // after the opening quotation mark
  bool read_hex4(uint16_t& out);
  struct Number {
    Json::Kind kind;
    uint64_t u;
    int64_t i;
    double d;
  };
  bool parse_number(Number& out, bool validate_only = false);
  bool parse_value(Json& out);
  // Counts `bytes` more held; fails once the budget is spent.
  bool hold(size_t bytes);
  // Room for one more on a stack of open containers, counted before it grows.
  template <typename T>
  bool make_room(std::vector<T>& stack);

  BytesView in_;
  size_t pos_ = 0;
  size_t held_left_;
  int depth_left_ = kDepthBudget;
  JsonSource source_;
  bool failed_ = false;
  bool placed_ = false;
  size_t fail_offset_ = 0;
  std::string message_;
  std::string scratch_;
  // Values of the arrays and objects being read, innermost last: each is
  // moved into a container of its exact size at its end, so a container is
  // allocated once instead of growing.
  std::vector<Json> elements_;
  std::vector<JsonObject::Entry> members_;
};

// The whole input as one JSON value, within JsonReader's budget for its size.
Result<Json> parse_json(BytesView input);
// The same within `held_budget_bytes` (see JsonReader::kHeldPerByte).
Result<Json> parse_json(BytesView input, size_t held_budget_bytes);

}  // namespace holvan
