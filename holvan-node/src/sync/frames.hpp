// Frames of the sync protocol: a 4-byte little-endian length and that many
// payload bytes, in both directions on a session's one stream. A reader
// refuses a length over its cap before reading any payload, gives the
// payload (len >> 14) + 30 s on the task clock, and grows its buffer as
// bytes arrive, so an announced size costs nothing until it is sent.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "object_id.hpp"
#include "peer/peer_endpoint.hpp"
#include "runtime/runtime.hpp"

namespace holvan {

// The largest payload of an admitted session.
inline constexpr uint32_t kMaxFramePayload = 64u << 20;
// The largest payload read before the other side is admitted (a certificate,
// a project id, a handshake answer).
inline constexpr uint32_t kHandshakeFramePayload = 64u << 10;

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

}  // namespace holvan
