// Blob requests and answers over one plain byte stream in each direction,
// whatever carries it (a QUIC stream, a pipe in a test).
//
// A request: one byte of kind ('S' size, 'G' get), the blob's 32-byte hash,
// and for a get a 2-byte count followed by that many group ranges (two
// 8-byte numbers each, little-endian). An answer: one status byte (0 ok,
// 1 not held, 2 refused); when ok, the blob's size (8 bytes) and then, for a
// size request, the proof of the last group, for a get, the verified
// response for the ranges asked (see blob_verify.hpp).
#pragma once

#include <functional>
#include <optional>

#include "blobs/blob_store.hpp"
#include "blobs/blob_verify.hpp"

namespace holvan {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to `cap` bytes; 0 at the end of the stream.
  virtual Result<size_t> read(char* buf, size_t cap) = 0;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Result<> write(BytesView bytes) = 0;
};

// Ranges per get request; a requester missing more asks again.
inline constexpr size_t kMaxRequestRanges = 1024;

struct BlobRequest {
  enum class Kind : uint8_t { size = 'S', get = 'G' };
  Kind kind = Kind::get;
  ObjectId hash;
  GroupRanges ranges;  // get only
};

enum class BlobAnswer : uint8_t { ok = 0, not_held = 1, refused = 2 };

// The groups an answer carries for a blob of `size`: a size request is
// proven by the last group alone.
GroupRanges answered_ranges(const BlobRequest& request, uint64_t size);

Bytes encode_blob_request(const BlobRequest& request);
// The next request on a stream, or none at its clean end. A malformed request fails.
Result<std::optional<BlobRequest>> read_blob_request(ByteSource& in);

// Provider side. Answers one request from the store's complete blobs: a
// blob that is not held whole is answered "not held".
Result<> serve_blob_request(BlobStore& store, const BlobRequest& request, ByteSink& out);
// Answers "refused" (the daemon did not allow the request).
Result<> refuse_blob_request(ByteSink& out);
// Reads and answers requests until the stream ends; `allow` is asked first
// for each one (the daemon's say over what a peer may fetch).
Result<> serve_blob_stream(BlobStore& store, ByteSource& in, ByteSink& out,
                           const std::function<bool(const BlobRequest&)>& allow);

// Requester side. The size of a blob, proven by the provider.
Result<uint64_t> request_blob_size(const ObjectId& hash, ByteSource& in, ByteSink& out);

struct FetchResult {
  uint64_t received = 0;  // group bytes that arrived and were stored
  uint64_t groups = 0;    // groups stored
  uint64_t proof = 0;     // bytes of the tree's pairs read with the groups (the verification data)
};
// (bytes received so far in this fetch)
using FetchProgress = std::function<void(uint64_t received)>;

// Fetches the groups of `hash` (with proven `size`) that the store lacks,
// asking as often as needed, and completes the blob. Whatever verified
// groups arrived stay in the store when it fails or the stream ends early.
Result<FetchResult> fetch_blob(BlobStore& store, const ObjectId& hash, uint64_t size, ByteSource& in, ByteSink& out,
                               const FetchProgress& progress = {});

}  // namespace holvan
