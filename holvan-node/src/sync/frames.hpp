// Frames of the sync protocol: a 4-byte little-endian length and that many
// payload bytes, in both directions on a session's one stream. A reader
// refuses a length over its cap before reading any payload, gives the
// payload (len >> 14) + 30 s on the task clock, and grows its buffer as
// bytes arrive, so an announced size costs nothing until it is sent.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json.hpp"
#include "object_id.hpp"
#include "peer/peer_endpoint.hpp"
#include "runtime/runtime.hpp"

namespace holvan {

// The largest payload of an admitted session.
inline constexpr uint32_t kMaxFramePayload = 64u << 20;
// The largest payload read before the other side is admitted (a certificate,
// a project id, a handshake answer).
inline constexpr uint32_t kHandshakeFramePayload = 64u << 10;

// The largest request other than one that carries an id list ("watch",
// "tiles-packed"): {"boot":N,"op":"heads"} and its kind are tens of bytes, a
// "media" request names one photo; 64 KiB leaves room for any name.
inline constexpr uint32_t kSmallRequestPayload = 64u << 10;
// The largest header of a live push: {"head":id,"ms":N,"raw":N,"records":N}
// is at most 139 bytes.
inline constexpr uint32_t kLivePushHeaderPayload = 4u << 10;
// The largest header of an approval push: it lists the id of every signed
// record its stream carries (67 bytes each with quotes and comma). A stream
// holds at most 64 MiB before compression, and a signed record there takes
// at least 197 bytes (the record's 5-byte head, its 64-hex signer and
// 128-hex signature), so at most 340,651 ids: 22.9 MB. 24 MiB holds that.
inline constexpr uint32_t kApprovePushHeaderPayload = 24u << 20;

// Seconds a payload of `length` bytes has to arrive.
inline uint64_t frame_payload_seconds(uint32_t length) { return (length >> 14) + 30; }

// One frame's payload; fails with "frame of {} bytes refused" over `cap`,
// "frame of {} bytes too slow" past the payload's time, or the stream's failure.
Task<Result<Bytes>> read_frame(std::shared_ptr<PeerStream> stream, TaskClock& clock,
                               uint32_t cap = kMaxFramePayload);

// The same, but the 4-byte header must come within `header_ms`; none when
// it does not (the read then goes on alone: the caller closes the
// connection to end it). The payload keeps its own time limit.
Task<std::optional<Result<Bytes>>> read_frame_within(std::shared_ptr<PeerStream> stream, TaskClock& clock,
                                                     uint64_t header_ms, uint32_t cap = kMaxFramePayload);

// The length, then the payload; the stream is not finished.
Task<Result<>> write_frame(PeerStream& stream, BytesView payload);

// The refusal of a frame longer than its kind allows.
Error frame_refused(size_t length);

// A JSON frame from a teammate, read member by member without building the
// value: the id lists named by the reader are kept as ids (32 bytes for at
// least 67 bytes of text), every other member only when its text is short
// (a long one cannot be an op, a number or an id, which is all a frame
// carries). So what a frame holds once read stays under half its size.
struct FrameObject {
  // The short members, as an object; null when the frame is not an object.
  Json small;
  std::vector<std::pair<std::string, std::vector<ObjectId>>> lists;
  // The names list: its texts that are object hashes as written (64
  // lowercase hex digits), among its first elements only.
  std::vector<ObjectId> names;

  const Json* get(std::string_view key) const { return small.get(key); }
  // The ids of the list at `key`, read leniently: empty when it is absent or
  // not an array; elements that are not id texts are passed over.
  const std::vector<ObjectId>& ids(std::string_view key) const;
};
// The text of a member longer than this is passed over.
inline constexpr size_t kSmallMemberText = 256;

// Fails only when the frame is not well-formed JSON; a repeated key keeps
// its last value.
// Which member is the names list, and how many of its elements are looked at.
struct NameList {
  std::string_view key;
  size_t first = 0;
};
Result<FrameObject> read_frame_object(BytesView frame, std::initializer_list<std::string_view> id_lists,
                                      std::optional<NameList> names = std::nullopt);

// A request of an admitted session, with its lists "have", "have_refs" and
// "have_members" and its names list "hashes" (the tiles a "tiles-packed"
// question asks for); a frame over kSmallRequestPayload is refused as over-long
// unless its op carries a list.
Result<FrameObject> read_sync_request(BytesView frame);

// The cap of a push header's frame, by the project's mode.
inline uint32_t push_header_cap(bool approve) { return approve ? kApprovePushHeaderPayload : kLivePushHeaderPayload; }

}  // namespace holvan
