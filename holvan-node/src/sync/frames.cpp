#include "sync/frames.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

#include "runtime/time_limit.hpp"

namespace holvan {

namespace {

// The buffer grows by at most this much before the bytes for it have come.
constexpr size_t kReadStep = 1u << 20;

Task<Result<Bytes>> read_payload(std::shared_ptr<PeerStream> stream, uint32_t length) {
  Bytes payload;
  while (payload.size() < length) {
    const size_t step = std::min<size_t>(kReadStep, length - payload.size());
    const size_t at = payload.size();
    payload.resize(at + step);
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
  co_return static_cast<uint32_t>(header[0]) | static_cast<uint32_t>(header[1]) << 8 |
      static_cast<uint32_t>(header[2]) << 16 | static_cast<uint32_t>(header[3]) << 24;
}

Task<Result<Bytes>> read_rest(std::shared_ptr<PeerStream> stream, TaskClock& clock, uint32_t length, uint32_t cap) {
  if (length > cap) co_return fail("frame of " + std::to_string(length) + " bytes refused");
  if (length == 0) co_return Bytes{};
  auto payload = co_await time_limit(clock, frame_payload_seconds(length) * 1000, read_payload(stream, length));
  if (!payload) co_return fail("frame of " + std::to_string(length) + " bytes too slow");
  co_return std::move(*payload);
}

}  // namespace

Task<Result<Bytes>> read_frame(std::shared_ptr<PeerStream> stream, TaskClock& clock, uint32_t cap) {
  auto length = co_await read_length(stream);
  if (!length) co_return std::unexpected(std::move(length).error());
  co_return co_await read_rest(std::move(stream), clock, *length, cap);
}

Task<std::optional<Result<Bytes>>> read_frame_within(std::shared_ptr<PeerStream> stream, TaskClock& clock,
                                                     uint64_t header_ms, uint32_t cap) {
  auto length = co_await time_limit(clock, header_ms, read_length(stream));
  if (!length) co_return std::nullopt;
  if (!*length) co_return Result<Bytes>(std::unexpected(std::move(*length).error()));
  co_return co_await read_rest(std::move(stream), clock, **length, cap);
}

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

}  // namespace holvan
