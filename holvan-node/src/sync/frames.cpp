/*
 * Carries length-prefixed frames over a peer stream and turns JSON payloads into ids and short
 * members. Both frame readers take the 4-byte length first, then share one path that checks the
 * cap, sets the time limit and fills the buffer. The JSON side works on a payload already in
 * memory: it walks the members once, copies ids out as it goes, and leaves the choice of list
 * names to its caller. The request reader adds a size rule that depends on the op.
 */
#include "sync/frames.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

#include "apps/imara/raw_tiles.hpp"
#include "imara/packed_objects.hpp"
#include "runtime/time_limit.hpp"

namespace holvan {

namespace {

// The buffer grows by at most this much before the bytes for it have come.
constexpr size_t kReadStep = 1u << 20;

// Holds the stream by shared_ptr because time_limit may give up on this read while it is still
// running. A length of 2.5 MiB is read in steps of 1 MiB, 1 MiB and 0.5 MiB, each resize waiting
// for the step before it.
Task<Result<Bytes>> read_payload(std::shared_ptr<PeerStream> stream, uint32_t length) {
  Bytes payload;
  while (payload.size() < length) {
    const size_t step = std::min<size_t>(kReadStep, length - payload.size());
    const size_t at = payload.size();
    payload.resize(at + step);
    // Taken anew each round, after the resize, since growing the buffer can move it.
    auto tail = std::span<uint8_t>(reinterpret_cast<uint8_t*>(payload.data() + at), step);
    auto got = co_await stream->read_exact(tail);
    if (!got) co_return std::unexpected(std::move(got).error());
  }
  co_return payload;
}

Task<Result<uint32_t>> read_length(std::shared_ptr<PeerStream> stream) {
  uint8_t header[4];
  auto got = co_await stream->read_exact(std::span<uint8_t>(header, 4));
  if (!got) co_return std::unexpected(std::move(got).error());
  // Each byte is widened before its shift, so a top byte of 0x80 or more does not land in the sign
  // bit of an int. Bytes 2C 01 00 00 give 300.
  co_return static_cast<uint32_t>(header[0]) | static_cast<uint32_t>(header[1]) << 8 |
      static_cast<uint32_t>(header[2]) << 16 | static_cast<uint32_t>(header[3]) << 24;
}

// The cap is checked before any buffer exists, and a zero length returns without touching the
// stream. For 1 MiB the limit is 64 + 30 = 94 seconds.
Task<Result<Bytes>> read_rest(std::shared_ptr<PeerStream> stream, TaskClock& clock, uint32_t length, uint32_t cap) {
  if (length > cap) co_return std::unexpected(frame_refused(length));
  if (length == 0) co_return Bytes{};
  // An empty outcome means the time ran out; a stream failure is a filled outcome holding an
  // error, and the last line passes it on unchanged.
  auto payload = co_await time_limit(clock, frame_payload_seconds(length) * 1000, read_payload(stream, length));
  if (!payload) co_return fail("frame of " + std::to_string(length) + " bytes too slow");
  co_return std::move(*payload);
}

}  // namespace

// The wait for the header has no time limit here; only the payload has one.
Task<Result<Bytes>> read_frame(std::shared_ptr<PeerStream> stream, TaskClock& clock, uint32_t cap) {
  auto length = co_await read_length(stream);
  if (!length) co_return std::unexpected(std::move(length).error());
  co_return co_await read_rest(std::move(stream), clock, *length, cap);
}

Task<std::optional<Result<Bytes>>> read_frame_within(std::shared_ptr<PeerStream> stream, TaskClock& clock,
                                                     uint64_t header_ms, uint32_t cap) {
  auto length = co_await time_limit(clock, header_ms, read_length(stream));
  // Three outcomes stay apart: no header in time gives nullopt, a failed read gives an error
  // inside the optional, and otherwise the payload's own result follows.
  if (!length) co_return std::nullopt;
  if (!*length) co_return Result<Bytes>(std::unexpected(std::move(*length).error()));
  co_return co_await read_rest(std::move(stream), clock, **length, cap);
}

// Header and payload go out in two writes, so two tasks must not write frames to one stream at
// once. The stream and the viewed bytes must outlive the task.
Task<Result<>> write_frame(PeerStream& stream, BytesView payload) {
  if (payload.size() > UINT32_MAX) co_return fail("a frame of " + std::to_string(payload.size()) + " bytes cannot be sent");
  const auto length = static_cast<uint32_t>(payload.size());
  const char header[4] = {static_cast<char>(length), static_cast<char>(length >> 8), static_cast<char>(length >> 16),
                          static_cast<char>(length >> 24)};
  auto wrote = co_await stream.write_all(BytesView(header, 4));
  if (!wrote) co_return wrote;
  if (payload.empty()) co_return Result<>{};
  co_return co_await stream.write_all(payload);
}

Error frame_refused(size_t length) { return Error("frame of " + std::to_string(length) + " bytes refused"); }

namespace {

// An id element: its text as written, or with escapes decoded when it has
// any (at most 6 bytes a character); anything else is passed over.
void take_id(BytesView span, std::vector<ObjectId>& ids) {
  if (span.size() < 2 || span.front() != '"') return;
  std::optional<ObjectId> id;
  const BytesView inner = span.substr(1, span.size() - 2);
  if (inner.find('\\') == BytesView::npos) {
    if (inner.size() == 64)
      if (auto parsed = parse_object_id(inner)) id = *parsed;
  } else if (inner.size() <= 6 * 64) {
    JsonReader text(span);
    std::string decoded;
    if (text.read_string(decoded))
      if (auto parsed = parse_object_id(decoded)) id = *parsed;
  }
  if (id) ids.push_back(*id);
}

// Clearing first lets a repeated key replace the earlier list. A value that is not an array is
// skipped and leaves the list empty, which is not a failure.
bool read_id_list(JsonReader& r, std::vector<ObjectId>& ids) {
  ids.clear();
  if (r.peek() != '[') return r.skip_value();
  r.advance();
  bool first = true, more = true;
  while (r.next_element(first, more) && more) {
    r.peek();
    const size_t start = r.offset();
    if (!r.skip_value()) return false;
    take_id(r.input().substr(start, r.offset() - start), ids);
  }
  // The loop ends both at the closing bracket and on a read error; failed() tells them apart.
  return !r.failed() && r.end_array();
}

// The first `first` elements of a list; of them, the texts that are object
// hashes as written (an escaped text counts by what it says).
bool read_name_list(JsonReader& r, size_t first, std::vector<ObjectId>& names) {
  names.clear();
  if (r.peek() != '[') return r.skip_value();
  r.advance();
  bool first_element = true, more = true;
  size_t seen = 0;
  while (r.next_element(first_element, more) && more) {
    r.peek();
    const size_t start = r.offset();
    if (!r.skip_value()) return false;
    // Every element counts, whatever its kind: with `first` 2, a number followed by two hashes
    // yields one name. Later elements are still skipped one by one, so bad JSON among them fails
    // the frame.
    if (seen++ >= first) continue;
    const BytesView span = r.input().substr(start, r.offset() - start);
    if (span.size() < 2 || span.front() != '"' || span.size() > 2 + 6 * 64) continue;
    std::string text;
    JsonReader element(span);
    if (!element.read_string(text) || !is_object_hash(text)) continue;
    if (auto id = parse_object_id(text)) names.push_back(*id);
  }
  return !r.failed() && r.end_array();
}

}  // namespace

// The reference points into this object, or to a static empty list when the key is absent, so it
// is valid no longer than the FrameObject when found.
const std::vector<ObjectId>& FrameObject::ids(std::string_view key) const {
  static const std::vector<ObjectId> none;
  for (const auto& [name, list] : lists)
    if (name == key) return list;
  return none;
}

Result<FrameObject> read_frame_object(BytesView frame, std::initializer_list<std::string_view> id_lists,
                                      std::optional<NameList> names) {
  FrameObject out;
  JsonReader r(frame);
  if (r.peek() != '{') {
    // A frame that is not an object must still be one whole JSON value with nothing after it.
    if (!r.skip_value() || !r.finish()) return std::unexpected(r.error());
    return out;
  }
  out.small = Json::object();
  r.advance();
  bool first = true, more = true;
  std::string_view key;
  while (r.next_member(first, more, key) && more) {
    std::string name(key);
    if (!r.read_colon()) break;
    if (std::find(id_lists.begin(), id_lists.end(), name) != id_lists.end()) {
      // A repeated key finds its existing entry, so `lists` has one entry per name and ids()
      // cannot return a stale one.
      auto at = std::find_if(out.lists.begin(), out.lists.end(), [&](const auto& list) { return list.first == name; });
      if (at == out.lists.end()) at = out.lists.insert(out.lists.end(), {name, {}});
      if (!read_id_list(r, at->second)) break;
      continue;
    }
    if (names && name == names->key) {
      if (!read_name_list(r, names->first, out.names)) break;
      continue;
    }
    r.peek();
    const size_t start = r.offset();
    if (!r.skip_value()) break;
    const BytesView text = r.input().substr(start, r.offset() - start);
    // The erase keeps the last-value rule: a short "op" followed by an overlong "op" leaves no op
    // at all. The size includes the quotes, so a plain string of 254 characters still fits.
    if (text.size() > kSmallMemberText) {
      out.small.as_object().erase(name);
      continue;
    }
    auto value = parse_json(text);
    if (!value) return std::unexpected(std::move(value).error());
    out.small.as_object().insert_or_assign(std::move(name), std::move(*value));
  }
  // The breaks above end up here, where the reader's own error is returned.
  if (r.failed() || !r.end_object() || !r.finish()) return std::unexpected(r.error());
  return out;
}

// The size rule comes after parsing because the op is known only then. A frame over the small
// limit with a missing or non-string op is refused; one within it passes with any op, which the
// caller has to check.
Result<FrameObject> read_sync_request(BytesView frame) {
  auto request = read_frame_object(frame, {"have", "have_members", "have_refs"}, NameList{"hashes", kTilesAskedAtMost});
  if (!request) return request;
  const Json* op = request->get("op");
  const bool lists = op && op->is_string() && (op->as_string() == "watch" || op->as_string() == "tiles-packed");
  if (!lists && frame.size() > kSmallRequestPayload) return std::unexpected(frame_refused(frame.size()));
  return request;
}

}  // namespace holvan
