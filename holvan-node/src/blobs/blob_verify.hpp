// Verified streaming of blobs along BLAKE3's own tree.
//
// A blob is cut into groups of 16 chunks (16 KiB); each group is a subtree of
// the BLAKE3 tree, so the tree above the groups has one parent node per pair
// of subtrees and its root is the plain BLAKE3 hash. The outboard keeps every
// parent node as the pair of its children's chaining values (64 bytes), in
// pre-order. A response for a set of group ranges walks the same tree in
// pre-order and carries, for every node it enters, the node's pair, and for
// every group it covers, the group's bytes; a decoder that knows only the
// hash and the size checks each pair and each group the moment it arrives.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "error.hpp"
#include "object_id.hpp"

namespace holvan {

inline constexpr uint64_t kBlobChunkLen = 1024;
inline constexpr unsigned kBlobGroupLog = 14;
inline constexpr uint64_t kBlobGroupLen = uint64_t{1} << kBlobGroupLog;  // 16 chunks
inline constexpr uint64_t kBlobPairLen = 64;

// Groups of a blob of `size` bytes (an empty blob has one empty group).
inline uint64_t blob_group_count(uint64_t size) {
  uint64_t n = (size >> kBlobGroupLog) + ((size & (kBlobGroupLen - 1)) != 0);
  return n == 0 ? 1 : n;
}
// Bytes of group `group` (the last one may be short).
inline uint64_t blob_group_len(uint64_t size, uint64_t group) {
  uint64_t start = group << kBlobGroupLog;
  if (start >= size) return 0;
  return size - start < kBlobGroupLen ? size - start : kBlobGroupLen;
}
// Bytes of the outboard of a blob of `size` bytes.
inline uint64_t blob_outboard_len(uint64_t size) { return (blob_group_count(size) - 1) * kBlobPairLen; }

// A set of group indices as sorted, disjoint, non-touching half-open ranges.
struct GroupRange {
  uint64_t begin = 0;
  uint64_t end = 0;
  bool operator==(const GroupRange&) const = default;
};

class GroupRanges {
 public:
  GroupRanges() = default;
  static GroupRanges all(uint64_t groups) { GroupRanges r; r.add(0, groups); return r; }
  // The groups that hold any byte of [offset, offset + len) of a blob of `size` bytes.
  static GroupRanges for_bytes(uint64_t size, uint64_t offset, uint64_t len);

  void add(uint64_t begin, uint64_t end);
  void add(const GroupRanges& other);
  bool contains(uint64_t group) const;
  bool intersects(uint64_t begin, uint64_t end) const;
  // Every group below `groups` that is not in this set.
  GroupRanges complement(uint64_t groups) const;
  // Only the groups below `groups`.
  GroupRanges clamped(uint64_t groups) const;
  uint64_t count() const;
  bool empty() const { return ranges_.empty(); }
  const std::vector<GroupRange>& ranges() const { return ranges_; }
  bool operator==(const GroupRanges&) const = default;

 private:
  std::vector<GroupRange> ranges_;
};

// Bytes of a blob of `size` bytes that lie in `groups`.
uint64_t blob_bytes_in(uint64_t size, const GroupRanges& groups);

using ChainingValue = std::array<uint8_t, 32>;

// The chaining value of group `group` of a blob of `size` bytes (never the
// root form; a blob of one group has its plain hash as root instead).
ChainingValue blob_group_cv(const uint8_t* data, uint64_t len, uint64_t group);

// Hash and outboard of a blob whose bytes are all in memory.
struct Outboard {
  ObjectId root;
  uint64_t size = 0;
  Bytes pairs;  // blob_outboard_len(size) bytes, pre-order
};
Outboard make_outboard(BytesView data, unsigned threads = 0);

// Where the outboard builder gets its bytes and leaves its pairs. `read` fills
// `buf` with `len` bytes at `offset` (it may also copy them elsewhere);
// `write_pairs` stores `count` pairs at pre-order index `index`. Both are
// called from several threads at once, for disjoint ranges.
struct OutboardIo {
  std::function<Result<>(uint64_t offset, uint8_t* buf, size_t len)> read;
  std::function<Result<>(uint64_t index, const uint8_t* pairs, size_t count)> write_pairs;
  // Bytes hashed so far; called from the worker threads.
  std::function<void(uint64_t done)> progress;
};
// Hashes `size` bytes, using `threads` threads (0: every core). Returns the root.
Result<ObjectId> build_outboard(uint64_t size, const OutboardIo& io, unsigned threads = 0);

// Where the outboard builder gets the chaining values of groups that were
// checked already: `read_cvs` fills `out` with those of `count` groups from
// group `first` (32 bytes each); `write_pairs` as in OutboardIo.
struct GroupCvIo {
  std::function<Result<>(uint64_t first, uint8_t* out, size_t count)> read_cvs;
  std::function<Result<>(uint64_t index, const uint8_t* pairs, size_t count)> write_pairs;
};
// Builds the outboard of a blob of `size` bytes from its group chaining
// values alone, without its bytes; returns the root (for a blob of one
// group, the value given for it). Reads the values `batch` groups at a time.
Result<ObjectId> build_outboard_from_cvs(uint64_t size, const GroupCvIo& io, uint64_t batch = 16384);

// A group whose bytes were checked against the blob's hash. Only the decoder
// makes them, so nothing unchecked can pose as one. Its bytes are valid only
// during the sink's call.
class VerifiedGroup {
 public:
  const ObjectId& root() const { return root_; }
  uint64_t blob_size() const { return size_; }
  uint64_t index() const { return index_; }
  uint64_t offset() const { return index_ << kBlobGroupLog; }
  BytesView data() const { return data_; }
  // The chaining value the group was checked against (the root for a blob of one group).
  const ChainingValue& cv() const { return cv_; }

 private:
  friend class RangeDecoder;
  VerifiedGroup(const ObjectId& root, uint64_t size, uint64_t index, BytesView data, const ChainingValue& cv)
      : root_(root), size_(size), index_(index), data_(data), cv_(cv) {}
  ObjectId root_;
  uint64_t size_;
  uint64_t index_;
  BytesView data_;
  ChainingValue cv_;
};

using GroupSink = std::function<Result<>(const VerifiedGroup&)>;
// Groups verified by one call, in the order they arrived.
using GroupBatchSink = std::function<Result<>(std::span<const VerifiedGroup>)>;

// One stretch of a scattered read: `len` bytes into `buf`.
struct DataPiece {
  uint8_t* buf;
  size_t len;
};

// Random access to a complete blob and its outboard (the serving side).
class BlobSource {
 public:
  virtual ~BlobSource() = default;
  virtual const ObjectId& root() const = 0;
  virtual uint64_t size() const = 0;
  virtual Result<> read_data(uint64_t offset, uint8_t* buf, size_t len) = 0;
  virtual Result<> read_pair(uint64_t index, uint8_t out[64]) = 0;
  // The data from `offset` on, spread over `pieces` in order (one vectored
  // read for a file). By default each piece is read by itself.
  virtual Result<> read_data_into(uint64_t offset, std::span<const DataPiece> pieces);
  // True when nothing outside the store can change the bytes since they were
  // checked against the hash (the store's own read-only files): the encoder
  // then sends them without hashing them again. The requester checks them
  // in any case.
  virtual bool trusted() const { return false; }
};

// A blob held in memory with its outboard (tests, small blobs).
class MemoryBlobSource final : public BlobSource {
 public:
  explicit MemoryBlobSource(Outboard outboard, Bytes data)
      : outboard_(std::move(outboard)), data_(std::move(data)) {}
  const ObjectId& root() const override { return outboard_.root; }
  uint64_t size() const override { return outboard_.size; }
  Result<> read_data(uint64_t offset, uint8_t* buf, size_t len) override;
  Result<> read_pair(uint64_t index, uint8_t out[64]) override;
  Bytes& data() { return data_; }
  Outboard& outboard() { return outboard_; }

 private:
  Outboard outboard_;
  Bytes data_;
};

// Writes the response for `ranges` piece by piece: each call of next()
// appends the next pair or group to `out` and answers false when nothing is
// left. The pairs are always checked against the hash as they are read, and
// so are the bytes of an untrusted source, so a changed file is never sent
// as if it were the blob.
class RangeEncoder {
 public:
  RangeEncoder(BlobSource& source, GroupRanges ranges);
  ~RangeEncoder();
  RangeEncoder(const RangeEncoder&) = delete;
  RangeEncoder& operator=(const RangeEncoder&) = delete;
  Result<bool> next(Bytes& out);
  // As next, repeated until `out` holds at least `limit` bytes or the answer
  // is complete (then false). A trusted source's groups are read together,
  // straight into `out` between the pairs.
  Result<bool> next_batch(Bytes& out, size_t limit);
  // Payload bytes (group data) produced so far.
  uint64_t data_bytes() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The whole response for `ranges` in one buffer.
Result<Bytes> encode_ranges(BlobSource& source, const GroupRanges& ranges);

// Consumes a response for `ranges` of the blob with hash `root` and `size`
// bytes, in pieces of any length. Each pair and group is checked as soon as
// its last byte arrives; a verified group goes to the sink at once. The first
// bad piece fails the decoder for good, and nothing after it is delivered.
class RangeDecoder {
 public:
  RangeDecoder(const ObjectId& root, uint64_t size, GroupRanges ranges);
  ~RangeDecoder();
  RangeDecoder(const RangeDecoder&) = delete;
  RangeDecoder& operator=(const RangeDecoder&) = delete;
  // Returns how many bytes were used: all of them, or fewer once the response is
  // complete. Call it at least once, even with no bytes: an empty blob's one
  // group has nothing to wait for.
  Result<size_t> feed(BytesView bytes, const GroupSink& sink);
  // As feed, but the groups verified in this call go to `sink` together, in
  // one call before it returns (also when a later piece failed).
  Result<size_t> feed_batch(BytesView bytes, const GroupBatchSink& sink);
  bool done() const;
  // Group payload bytes verified so far.
  uint64_t data_bytes() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The proof of a blob's size: the size (8 bytes, little-endian) followed by
// the response for the blob's last group. The size is proven when that
// group verifies against the hash, since the tree's shape, the chunk
// counters and the last chunk's length all depend on it.
Result<Bytes> encode_size_proof(BlobSource& source);

class SizeProofDecoder {
 public:
  explicit SizeProofDecoder(const ObjectId& root);
  ~SizeProofDecoder();
  SizeProofDecoder(const SizeProofDecoder&) = delete;
  SizeProofDecoder& operator=(const SizeProofDecoder&) = delete;
  // As RangeDecoder::feed; the verified last group goes to `sink` when given.
  Result<size_t> feed(BytesView bytes, const GroupSink& sink = {});
  bool done() const;
  // The proven size, once done().
  uint64_t size() const;

 private:
  ObjectId root_;
  Bytes header_;
  std::unique_ptr<RangeDecoder> body_;
};

}  // namespace holvan
