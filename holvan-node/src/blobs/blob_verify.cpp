/*
 * Builds a BLAKE3 hash tree over fixed-size groups of a blob and uses it to send and check chosen
 * groups against the blob's hash. The builders hash groups into aligned subtrees, write the pairs
 * in pre-order and join the subtrees up to the root. Encoder and decoder both drive `Walk`, whose
 * order follows from root, size and ranges, so the stream needs no framing. A child's expected
 * value comes from its parent's accepted pair, so checking runs from the root hash downwards. The
 * size proof is the same walk for the last group, with the size in front.
 */
#include "blobs/blob_verify.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

extern "C" {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-variable"
#pragma GCC diagnostic ignored "-Wpedantic"
#include "blake3_impl.h"
#pragma GCC diagnostic pop
}

namespace holvan {

// ---------------------------------------------------------------- ranges

GroupRanges GroupRanges::for_bytes(uint64_t size, uint64_t offset, uint64_t len) {
  GroupRanges r;
  // An empty blob still counts as having group 0, so that there is something to prove; a request
  // at offset 0 selects it whatever its `len`.
  if (size == 0) {
    if (offset == 0) r.add(0, 1);
    return r;
  }
  if (len == 0 || offset >= size) return r;
  // Comparing `len` with what is left keeps `offset + len` from overflowing. With 16 KiB groups,
  // size 40000, offset 16383 and `len` 2 give `end` 16385 and so groups [0, 2): the last byte of
  // group 0 and the first of group 1.
  uint64_t end = len > size - offset ? size : offset + len;
  r.add(offset >> kBlobGroupLog, ((end - 1) >> kBlobGroupLog) + 1);
  return r;
}

// Keeps `ranges_` sorted, disjoint and with a gap between neighbours, which the binary searches
// and the early exits below rely on. Adding [2, 5) to {[0, 2), [5, 7)} swallows both neighbours
// and leaves the one range [0, 7). An empty range is dropped.
void GroupRanges::add(uint64_t begin, uint64_t end) {
  if (begin >= end) return;
  // Find the first range that ends at or after `begin` (touching ranges merge).
  auto it = std::lower_bound(ranges_.begin(), ranges_.end(), begin,
                             [](const GroupRange& r, uint64_t b) { return r.end < b; });
  auto last = it;
  while (last != ranges_.end() && last->begin <= end) {
    begin = std::min(begin, last->begin);
    end = std::max(end, last->end);
    ++last;
  }
  it = ranges_.erase(it, last);
  ranges_.insert(it, GroupRange{begin, end});
}

void GroupRanges::add(const GroupRanges& other) {
  for (const auto& r : other.ranges_) add(r.begin, r.end);
}

bool GroupRanges::contains(uint64_t group) const { return intersects(group, group + 1); }

// Finds the first range that ends after `begin`. Later ranges start further right, so if this one
// does not start before `end`, no other can overlap either.
bool GroupRanges::intersects(uint64_t begin, uint64_t end) const {
  if (begin >= end) return false;
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), begin,
                             [](uint64_t b, const GroupRange& r) { return b < r.end; });
  return it != ranges_.end() && it->begin < end;
}

// Collects the gaps between the ranges within [0, groups). They come out sorted and apart, so they
// are pushed directly without going through `add`. For {[2, 4), [6, 9)} and 8 groups the result is
// {[0, 2), [4, 6)}.
GroupRanges GroupRanges::complement(uint64_t groups) const {
  GroupRanges out;
  uint64_t at = 0;
  for (const auto& r : ranges_) {
    if (r.begin >= groups) break;
    if (r.begin > at) out.ranges_.push_back({at, r.begin});
    at = std::max(at, r.end);
  }
  if (at < groups) out.ranges_.push_back({at, groups});
  return out;
}

GroupRanges GroupRanges::clamped(uint64_t groups) const {
  GroupRanges out;
  for (const auto& r : ranges_) {
    if (r.begin >= groups) break;
    out.ranges_.push_back({r.begin, std::min(r.end, groups)});
  }
  return out;
}

uint64_t GroupRanges::count() const {
  uint64_t n = 0;
  for (const auto& r : ranges_) n += r.end - r.begin;
  return n;
}

// Counts every group as full, then takes off what the last one lacks. After clamping, at most one
// range can end at `g`, so this is subtracted once at most. For size 40000 (3 groups, the last of
// 7232 bytes) and groups [1, 3): 32768 - 9152 = 23616.
uint64_t blob_bytes_in(uint64_t size, const GroupRanges& groups) {
  uint64_t g = blob_group_count(size), n = 0;
  GroupRanges in = groups.clamped(g);
  for (const auto& r : in.ranges()) {
    n += (r.end - r.begin) << kBlobGroupLog;
    if (r.end == g) n -= kBlobGroupLen - blob_group_len(size, g - 1);
  }
  return n;
}

// ---------------------------------------------------------------- hashing

namespace {

constexpr size_t kChunksPerGroup = kBlobGroupLen / kBlobChunkLen;
// Groups hashed by one worker at a time: an aligned subtree of 1 MiB.
constexpr uint64_t kItemGroups = 64;

// Largest power of two strictly below n (n >= 2): the left subtree's size.
inline uint64_t left_len(uint64_t n) { return uint64_t{1} << (63 - std::countl_zero(n - 1)); }

// Writes the words byte by byte in little-endian order, so the result is the same whatever the
// host's byte order.
void store_words(const uint32_t w[8], uint8_t* out) {
  for (int i = 0; i < 8; ++i) {
    out[4 * i] = uint8_t(w[i]);
    out[4 * i + 1] = uint8_t(w[i] >> 8);
    out[4 * i + 2] = uint8_t(w[i] >> 16);
    out[4 * i + 3] = uint8_t(w[i] >> 24);
  }
}

// Chaining values of `n` whole chunks starting at chunk `counter`.
void chunk_cvs(const uint8_t* data, size_t n, uint64_t counter, uint8_t* out) {
  // 64 is the number of input pointers handed to `blake3_hash_many` at a time. The counter goes up
  // by one per chunk and must be the chunk's position in the whole blob; the same data at another
  // position gives another value.
  const uint8_t* inputs[64];
  while (n > 0) {
    size_t k = std::min<size_t>(n, 64);
    for (size_t i = 0; i < k; ++i) inputs[i] = data + i * kBlobChunkLen;
    blake3_hash_many(inputs, k, kBlobChunkLen / BLAKE3_BLOCK_LEN, IV, counter, true, 0, CHUNK_START, CHUNK_END, out);
    data += k * kBlobChunkLen;
    counter += k;
    out += k * 32;
    n -= k;
  }
}

// A chunk shorter than 1024 bytes (possibly empty), as chaining value or root.
void short_chunk_cv(const uint8_t* data, size_t len, uint64_t counter, bool root, uint8_t* out) {
  uint32_t cv[8];
  std::memcpy(cv, IV, sizeof cv);
  // Empty input still takes one block, of length 0. Otherwise the last block may be short: 100
  // bytes make two blocks of 64 and 36. The padding is zero and the true length goes into the
  // compression, so the padding cannot be mistaken for data.
  size_t blocks = len == 0 ? 1 : (len + BLAKE3_BLOCK_LEN - 1) / BLAKE3_BLOCK_LEN;
  for (size_t b = 0; b < blocks; ++b) {
    uint8_t block[BLAKE3_BLOCK_LEN] = {};
    size_t take = std::min<size_t>(BLAKE3_BLOCK_LEN, len - b * BLAKE3_BLOCK_LEN);
    if (take) std::memcpy(block, data + b * BLAKE3_BLOCK_LEN, take);
    uint8_t flags = (b == 0 ? CHUNK_START : 0);
    if (b + 1 == blocks) flags |= CHUNK_END | (root ? ROOT : 0);
    blake3_compress_in_place(cv, block, uint8_t(take), counter, flags);
  }
  store_words(cv, out);
}

// Parents of `n` adjacent pairs of chaining values at `pairs`.
void parent_cvs(const uint8_t* pairs, size_t n, uint8_t* out) {
  // A parent is one 64-byte block with the PARENT flag and counter 0, so its value does not depend
  // on its place in the tree. `out` must not overlap `pairs`, which is why the callers switch
  // between two buffers.
  const uint8_t* inputs[64];
  while (n > 0) {
    size_t k = std::min<size_t>(n, 64);
    for (size_t i = 0; i < k; ++i) inputs[i] = pairs + i * kBlobPairLen;
    blake3_hash_many(inputs, k, 1, IV, 0, false, PARENT, 0, 0, out);
    pairs += k * kBlobPairLen;
    out += k * 32;
    n -= k;
  }
}

// The root flag changes the result: the same pair gives one value as an inner node and another as
// the top of a blob. The two must not be exchanged, so callers pass `root` for the top node alone.
ChainingValue parent_cv(const uint8_t pair[64], bool root) {
  uint32_t cv[8];
  std::memcpy(cv, IV, sizeof cv);
  blake3_compress_in_place(cv, pair, BLAKE3_BLOCK_LEN, 0, PARENT | (root ? ROOT : 0));
  ChainingValue out;
  store_words(cv, out.data());
  return out;
}

// Reduces `n` chaining values in `cvs` (left to right, the odd one carried up)
// to one, using `tmp` (as large as `cvs`). Returns where the result is.
uint8_t* reduce_cvs(uint8_t* cvs, uint8_t* tmp, size_t n) {
  // Carrying the odd value up gives the same shape as splitting at the largest power of two: 7
  // values become 4 (three parents and the seventh), then 2, then 1. Both buffers are overwritten,
  // and the result may lie in either.
  while (n > 1) {
    size_t pairs = n / 2;
    parent_cvs(cvs, pairs, tmp);
    if (n & 1) std::memcpy(tmp + pairs * 32, cvs + (n - 1) * 32, 32);
    std::swap(cvs, tmp);
    n = pairs + (n & 1);
  }
  return cvs;
}

// Chaining values of `groups` whole groups starting at group `first`.
void whole_group_cvs(const uint8_t* data, size_t groups, uint64_t first, uint8_t* out, uint8_t* a, uint8_t* b) {
  // `a` and `b` are scratch space and must each hold 32 bytes for every chunk of the `groups`
  // groups. With no whole group nothing is hashed or copied, which happens when an item consists
  // of one short group.
  size_t chunks = groups * kChunksPerGroup;
  chunk_cvs(data, chunks, first * kChunksPerGroup, a);
  // Every group is a perfect subtree of 16 chunks: four levels, each over all groups at once.
  size_t n = chunks;
  while (n > groups) {
    parent_cvs(a, n / 2, b);
    std::swap(a, b);
    n /= 2;
  }
  std::memcpy(out, a, groups * 32);
}

// `cv` is hashed as an inner node. The pair is kept beside it because a node that turns out to be
// the top of the tree has to be hashed again from its pair with the root flag.
struct Node {
  ChainingValue cv;
  std::array<uint8_t, 64> pair;  // the node's own pair (when it has one)
};

// Builds the subtree over `n` group chaining values (n >= 1), writing its
// pairs in pre-order to `pairs` (n - 1 of them).
Node build_subtree(const uint8_t* cvs, uint64_t n, uint8_t* pairs) {
  Node node;
  if (n == 1) {
    // A single group has no pair of its own, so `node.pair` stays unset here and must not be read.
    std::memcpy(node.cv.data(), cvs, 32);
    return node;
  }
  uint64_t left = left_len(n);
  Node l = build_subtree(cvs, left, pairs + kBlobPairLen);
  // The left subtree has `left - 1` pairs, which follow the node's own pair, so the right one
  // begins at `left`. For n = 5, `left` is 4: the node is pair 0, the left subtree fills pairs 1
  // to 3, and the fifth group adds none.
  Node r = build_subtree(cvs + left * 32, n - left, pairs + left * kBlobPairLen);
  std::memcpy(node.pair.data(), l.cv.data(), 32);
  std::memcpy(node.pair.data() + 32, r.cv.data(), 32);
  std::memcpy(pairs, node.pair.data(), 64);
  node.cv = parent_cv(node.pair.data(), false);
  return node;
}

// Pre-order index of the node that covers groups [start, start + count) in a tree of `groups`.
uint64_t node_index(uint64_t groups, uint64_t start, uint64_t count) {
  // Goes down from the root until the span matches. It must be the span of a real node, or the
  // descent would never meet it. In a tree of 200 groups, the node for [128, 192) is found by
  // going right past 128 groups (index 128) and then left, which gives 129.
  uint64_t idx = 0, s = 0, n = groups;
  while (s != start || n != count) {
    uint64_t left = left_len(n);
    if (start < s + left) {
      idx += 1;
      n = left;
    } else {
      idx += left;
      s += left;
      n -= left;
    }
  }
  return idx;
}

// The part of the tree above aligned subtrees of `item` groups each (their
// nodes in `nodes`): writes its pairs and returns the root.
Result<ChainingValue> root_of_items(uint64_t groups, uint64_t item, const std::vector<Node>& nodes,
                                    const std::function<Result<>(uint64_t, const uint8_t*, size_t)>& write_pairs) {
  Result<> written;
  auto top = [&](auto& self, uint64_t s, uint64_t count, uint64_t idx) -> Node {
    // Stops at a finished item, either a full one or the shorter one at the end of the tree. For
    // 200 groups in items of 64, this leaves three pairs to write here: index 1 over items 0 and
    // 1, index 128 over items 2 and 3, and index 0 for the root.
    if (s % item == 0 && (count == item || s + count == groups) && count <= item) return nodes[s / item];
    uint64_t left = left_len(count);
    Node l = self(self, s, left, idx + 1);
    Node r = self(self, s + left, count - left, idx + left);
    Node node;
    std::memcpy(node.pair.data(), l.cv.data(), 32);
    std::memcpy(node.pair.data() + 32, r.cv.data(), 32);
    // After a failed write the recursion runs on without writing, and the first error is returned
    // once it ends.
    if (written) written = write_pairs(idx, node.pair.data(), 1);
    node.cv = parent_cv(node.pair.data(), false);
    return node;
  };
  Node root = top(top, 0, groups, 0);
  HV_TRYV(written);
  // Hashes the top pair again with the root flag. When one item covers the whole tree, `root` is
  // that item's node and its pair was already written with the item. At least two groups are
  // needed, since a single group has no pair.
  return parent_cv(root.pair.data(), true);
}

}  // namespace

// `len` may be at most one group, or the two stack buffers would overflow. A last group of 7232
// bytes gives 7 whole chunks and one of 64 bytes, 8 values to reduce; an empty group gives one
// empty chunk. The result is an inner value, so it does not equal the hash of a blob that consists
// of this group alone.
ChainingValue blob_group_cv(const uint8_t* data, uint64_t len, uint64_t group) {
  uint8_t a[kChunksPerGroup * 32], b[kChunksPerGroup * 32];
  size_t full = len / kBlobChunkLen, rest = len % kBlobChunkLen;
  uint64_t counter = group * kChunksPerGroup;
  chunk_cvs(data, full, counter, a);
  size_t n = full;
  if (rest || n == 0) short_chunk_cv(data + full * kBlobChunkLen, rest, counter + full, false, a + 32 * n++);
  ChainingValue out;
  std::memcpy(out.data(), reduce_cvs(a, b, n), 32);
  return out;
}

Result<ObjectId> build_outboard(uint64_t size, const OutboardIo& io, unsigned threads) {
  const uint64_t groups = blob_group_count(size);
  // One group means no pairs to write, and the root is the plain hash of the content. An empty
  // blob is hashed without calling `io.read`.
  if (groups == 1) {
    Bytes buf(size, '\0');
    if (size) HV_TRYV(io.read(0, reinterpret_cast<uint8_t*>(buf.data()), size));
    if (io.progress) io.progress(size);
    return hash_bytes(buf);
  }
  const uint64_t full_items = groups / kItemGroups;
  const uint64_t tail = groups % kItemGroups;
  const uint64_t items = full_items + (tail ? 1 : 0);
  std::vector<Node> item_nodes(items);

  // Workers claim items by counting `next` up, so no item is done twice. Each writes its own
  // element of `item_nodes` and its own stretch of pairs, which needs no lock, but with more than
  // one worker the `io` callbacks run concurrently and must allow for that.
  std::atomic<uint64_t> next{0}, done_bytes{0};
  std::atomic<bool> stop{false};
  std::mutex err_mu;
  std::optional<Error> first_error;

  auto work = [&] {
    std::vector<uint8_t> buf(kItemGroups * kBlobGroupLen);
    std::vector<uint8_t> a(kItemGroups * kChunksPerGroup * 32), b(a.size());
    std::vector<uint8_t> gcvs(kItemGroups * 32), pairs(kItemGroups * kBlobPairLen);
    for (;;) {
      uint64_t item = next.fetch_add(1);
      if (item >= items || stop.load()) return;
      uint64_t first = item * kItemGroups;
      uint64_t count = item < full_items ? kItemGroups : tail;
      uint64_t offset = first << kBlobGroupLog;
      uint64_t len = std::min<uint64_t>(count * kBlobGroupLen, size - offset);
      auto r = io.read(offset, buf.data(), len);
      if (r) {
        uint64_t whole = len / kBlobGroupLen;
        whole_group_cvs(buf.data(), whole, first, gcvs.data(), a.data(), b.data());
        // True only for the item that ends in a short last group, whose chunks do not make a
        // perfect subtree and so need hashing on their own.
        if (whole < count) {
          auto cv = blob_group_cv(buf.data() + whole * kBlobGroupLen, len - whole * kBlobGroupLen, first + whole);
          std::memcpy(gcvs.data() + whole * 32, cv.data(), 32);
        }
        item_nodes[item] = build_subtree(gcvs.data(), count, pairs.data());
        // The pairs of an item lie next to each other in pre-order, so one write places them all.
        // An item of one group has none, and `node_index` is not asked for it.
        if (count > 1) r = io.write_pairs(node_index(groups, first, count), pairs.data(), count - 1);
      }
      if (!r) {
        std::lock_guard g(err_mu);
        if (!first_error) first_error = std::move(r).error();
        // The other workers see this when they claim their next item; what they have in hand is
        // finished first.
        stop = true;
        return;
      }
      // The running total includes this item, but two workers may report in either order, so
      // `progress` can see a smaller number after a larger one.
      uint64_t d = done_bytes.fetch_add(len) + len;
      if (io.progress) io.progress(d);
    }
  };

  // `hardware_concurrency` may return 0 when the number is unknown, hence the minimum of 1. More
  // workers than items would have nothing to do.
  unsigned n = threads ? threads : std::max(1u, std::thread::hardware_concurrency());
  n = static_cast<unsigned>(std::min<uint64_t>(n, items));
  if (n <= 1) {
    work();
  } else {
    std::vector<std::jthread> pool;
    pool.reserve(n - 1);
    // The calling thread is the n-th worker. Leaving this block joins the pool, so `first_error`
    // and `item_nodes` can be read below without a lock.
    for (unsigned i = 0; i + 1 < n; ++i) pool.emplace_back(work);
    work();
  }
  if (first_error) return std::unexpected(std::move(*first_error));

  ChainingValue rc = HV_TRY(root_of_items(groups, kItemGroups, item_nodes, io.write_pairs));
  return ObjectId::from_span(std::span<const uint8_t, 32>(rc));
}

Result<ObjectId> build_outboard_from_cvs(uint64_t size, const GroupCvIo& io, uint64_t batch) {
  const uint64_t groups = blob_group_count(size);
  // The value read for a single group is returned as the blob's hash unchanged, so `read_cvs` must
  // supply the root hash in this case, not the inner value it gives for a group of a larger blob.
  if (groups == 1) {
    ChainingValue cv;
    HV_TRYV(io.read_cvs(0, cv.data(), 1));
    return ObjectId::from_span(std::span<const uint8_t, 32>(cv));
  }
  // The items must be aligned subtrees of the tree: a power of two groups each.
  batch = std::bit_floor(std::max<uint64_t>(batch, 2));
  const uint64_t items = (groups + batch - 1) / batch;
  std::vector<Node> item_nodes(items);
  // Sized by the smaller of the two, so that a large `batch` costs no more memory than the blob
  // has groups.
  std::vector<uint8_t> cvs(std::min(batch, groups) * 32), pairs(std::min(batch, groups) * kBlobPairLen);
  for (uint64_t item = 0; item < items; ++item) {
    uint64_t first = item * batch;
    uint64_t count = std::min(batch, groups - first);
    HV_TRYV(io.read_cvs(first, cvs.data(), count));
    item_nodes[item] = build_subtree(cvs.data(), count, pairs.data());
    if (count > 1) HV_TRYV(io.write_pairs(node_index(groups, first, count), pairs.data(), count - 1));
  }
  ChainingValue rc = HV_TRY(root_of_items(groups, batch, item_nodes, io.write_pairs));
  return ObjectId::from_span(std::span<const uint8_t, 32>(rc));
}

Outboard make_outboard(BytesView data, unsigned threads) {
  Outboard ob;
  ob.size = data.size();
  // Sized in full beforehand, because the pairs arrive by index and not in order. Workers copy
  // into separate parts of it and the vector of bytes must not move meanwhile.
  ob.pairs.assign(blob_outboard_len(data.size()), '\0');
  OutboardIo io;
  io.read = [&](uint64_t offset, uint8_t* buf, size_t len) -> Result<> {
    std::memcpy(buf, data.data() + offset, len);
    return {};
  };
  io.write_pairs = [&](uint64_t index, const uint8_t* pairs, size_t count) -> Result<> {
    std::memcpy(ob.pairs.data() + index * kBlobPairLen, pairs, count * kBlobPairLen);
    return {};
  };
  // Both callbacks above report success every time, and `build_outboard` fails only through its
  // callbacks, so there is a value to take.
  ob.root = *build_outboard(data.size(), io, threads);
  return ob;
}

// ---------------------------------------------------------------- sources

Result<> BlobSource::read_data_into(uint64_t offset, std::span<const DataPiece> pieces) {
  // The pieces follow each other in the blob though their buffers may lie apart, so the offset
  // advances by each length. When a read fails, the earlier pieces are already filled.
  for (const DataPiece& p : pieces) {
    HV_TRYV(read_data(offset, p.buf, p.len));
    offset += p.len;
  }
  return {};
}

Result<> MemoryBlobSource::read_data(uint64_t offset, uint8_t* buf, size_t len) {
  // Written as a subtraction, after `offset` is checked, so that a huge `len` cannot wrap around
  // and pass.
  if (offset > data_.size() || len > data_.size() - offset) return fail("read past the end of the blob", ErrorKind::io);
  std::memcpy(buf, data_.data() + offset, len);
  return {};
}

Result<> MemoryBlobSource::read_pair(uint64_t index, uint8_t out[64]) {
  const auto& p = outboard_.pairs;
  if (index >= p.size() / kBlobPairLen) return fail("read past the end of the outboard", ErrorKind::io);
  std::memcpy(out, p.data() + index * kBlobPairLen, kBlobPairLen);
  return {};
}

// ---------------------------------------------------------------- tree walk

namespace {

// A node or group still to be visited. `expected` comes from the blob's hash for the root and from
// the checked parent pair for the others; `root` selects the hashing that the top of the tree
// needs.
struct WalkItem {
  uint64_t start;
  uint64_t count;
  uint64_t index;  // pre-order index of the node's pair
  ChainingValue expected;
  bool root;
};

ChainingValue as_cv(const ObjectId& id) {
  ChainingValue cv;
  std::memcpy(cv.data(), id.bytes.data(), 32);
  return cv;
}

// The pre-order walk over the nodes and groups that a set of ranges needs.
class Walk {
 public:
  Walk(const ObjectId& root, uint64_t size, const GroupRanges& ranges)
      : size_(size), groups_(blob_group_count(size)), ranges_(ranges.clamped(groups_)) {
    // Ranges that select nothing within the blob leave the stack empty, so the walk is finished
    // before it starts.
    if (ranges_.intersects(0, groups_)) stack_.push_back({0, groups_, 0, as_cv(root), true});
  }
  bool empty() const { return stack_.empty(); }
  WalkItem pop() {
    WalkItem it = stack_.back();
    stack_.pop_back();
    return it;
  }
  // Checks a node's pair and queues the children the ranges need.
  bool accept_pair(const WalkItem& it, const uint8_t pair[64]) {
    // On a mismatch no children are queued and the node is already popped, so the walk cannot be
    // resumed; callers give up with an error.
    if (parent_cv(pair, it.root) != it.expected) return false;
    uint64_t left = left_len(it.count);
    WalkItem r{it.start + left, it.count - left, it.index + left, {}, false};
    WalkItem l{it.start, left, it.index + 1, {}, false};
    std::memcpy(l.expected.data(), pair, 32);
    std::memcpy(r.expected.data(), pair + 32, 32);
    // The right child is pushed first so that the left one is popped first, which keeps the walk
    // in pre-order. Subtrees without an asked group are left out: for group 199 of 200, the pairs
    // visited are 0, 128, 192, 196 and 198, and then comes the group.
    if (ranges_.intersects(r.start, r.start + r.count)) stack_.push_back(r);
    if (ranges_.intersects(l.start, l.start + l.count)) stack_.push_back(l);
    return true;
  }
  bool check_group(const WalkItem& it, const uint8_t* data, uint64_t len) const {
    // A group that is the whole blob is checked against the finished hash, any other against its
    // inner value at position `it.start`.
    if (it.root) return as_cv(hash_bytes(BytesView(reinterpret_cast<const char*>(data), len))) == it.expected;
    return blob_group_cv(data, len, it.start) == it.expected;
  }
  uint64_t group_len(uint64_t group) const { return blob_group_len(size_, group); }

 private:
  uint64_t size_;
  uint64_t groups_;
  GroupRanges ranges_;
  std::vector<WalkItem> stack_;
};

std::string group_text(uint64_t group) { return "group " + std::to_string(group); }

}  // namespace

// ---------------------------------------------------------------- encoder

struct RangeEncoder::State {
  // Held by reference, so the source must outlive the encoder.
  BlobSource& source;
  Walk walk;
  uint64_t data_bytes = 0;
  State(BlobSource& s, const GroupRanges& r) : source(s), walk(s.root(), s.size(), r) {}

  std::string who() const { return "stored blob " + source.root().short_hex(); }

  // Reads the pair of `it`, checks it against the tree and appends it.
  Result<> append_pair(const WalkItem& it, Bytes& out) {
    uint8_t pair[64];
    if (auto r = source.read_pair(it.index, pair); !r)
      return std::unexpected(r.error().context(who() + " cannot be read"));
    // This call also queues the children, so it is needed for a trusted source too. The pair is
    // appended after the check, so one that fails does not get into `out`.
    if (!walk.accept_pair(it, pair))
      return fail(who() + " is damaged: its tree does not match its hash", ErrorKind::invalid);
    out.append(reinterpret_cast<const char*>(pair), 64);
    return {};
  }
};

RangeEncoder::RangeEncoder(BlobSource& source, GroupRanges ranges)
    : s_(std::make_unique<State>(source, ranges)) {}
RangeEncoder::~RangeEncoder() = default;
uint64_t RangeEncoder::data_bytes() const { return s_->data_bytes; }

// Appends one piece, a pair or a group. The call that appends the last piece still returns true;
// the next one returns false and adds nothing.
Result<bool> RangeEncoder::next(Bytes& out) {
  if (s_->walk.empty()) return false;
  WalkItem it = s_->walk.pop();
  if (it.count > 1) {
    HV_TRYV(s_->append_pair(it, out));
    return true;
  }
  uint64_t len = s_->walk.group_len(it.start);
  size_t at = out.size();
  // The bytes are read straight into `out`, which needs no zeroing first.
  Result<> read;
  out.resize_and_overwrite(at + len, [&](char* buf, size_t) {
    read = s_->source.read_data(it.start << kBlobGroupLog, reinterpret_cast<uint8_t*>(buf + at), len);
    return read ? at + len : at;
  });
  if (!read) return std::unexpected(read.error().context(s_->who() + " cannot be read"));
  // Taken after the resize, since growing `out` may have moved its bytes.
  auto* p = reinterpret_cast<const uint8_t*>(out.data() + at);
  if (!s_->source.trusted() && !s_->walk.check_group(it, p, len)) {
    out.resize(at);
    return fail(s_->who() + " is damaged or changed: " + group_text(it.start) + " does not match its hash",
                ErrorKind::invalid);
  }
  s_->data_bytes += len;
  return true;
}

Result<bool> RangeEncoder::next_batch(Bytes& out, size_t limit) {
  // Without trust each group must be hashed before the next is taken, so reads are not joined
  // here. `limit` counts what `out` already held and is tested after a piece is added, so it may
  // be passed by up to one piece.
  if (!s_->source.trusted()) {
    for (;;) {
      if (!HV_TRY(next(out))) return false;
      if (out.size() >= limit) return true;
    }
  }
  // Room for a run of adjacent groups is made in `out` first and filled by one
  // read at the end of the run; offsets, since `out` may move as it grows.
  struct Slot {
    size_t at;
    size_t len;
  };
  std::vector<Slot> slots;
  std::vector<DataPiece> pieces;
  uint64_t run_start = 0, run_end = 0;
  auto flush = [&]() -> Result<> {
    if (slots.empty()) return {};
    pieces.clear();
    // Pointers are made here, when `out` no longer grows before the read.
    for (const Slot& sl : slots) pieces.push_back({reinterpret_cast<uint8_t*>(out.data() + sl.at), sl.len});
    slots.clear();
    if (auto r = s_->source.read_data_into(run_start, pieces); !r)
      return std::unexpected(r.error().context(s_->who() + " cannot be read"));
    return {};
  };
  for (;;) {
    // False means the walk has ended, yet this call may have appended bytes, so the caller must
    // use `out` in both cases. The pending run is read first, because its room in `out` is not
    // filled until then.
    if (s_->walk.empty() || out.size() >= limit) {
      HV_TRYV(flush());
      return !s_->walk.empty();
    }
    WalkItem it = s_->walk.pop();
    if (it.count > 1) {
      HV_TRYV(s_->append_pair(it, out));
      continue;
    }
    uint64_t len = s_->walk.group_len(it.start);
    uint64_t offset = it.start << kBlobGroupLog;
    // Pairs between two groups do not end a run, since it is the offset in the blob that counts.
    // For groups 0 to 3, a pair sits between 1 and 2 in `out`, but all four go into one read. A
    // gap in the ranges forces the read first, before `run_start` moves.
    if (!slots.empty() && offset != run_end) HV_TRYV(flush());
    if (slots.empty()) run_start = offset;
    size_t at = out.size();
    // Filled by the run's read before `out` is handed back.
    out.resize_and_overwrite(at + len, [n = at + len](char*, size_t) { return n; });
    slots.push_back({at, size_t(len)});
    run_end = offset + len;
    s_->data_bytes += len;
  }
}

Result<Bytes> encode_ranges(BlobSource& source, const GroupRanges& ranges) {
  RangeEncoder enc(source, ranges);
  Bytes out;
  while (HV_TRY(enc.next(out))) {
  }
  return out;
}

// ---------------------------------------------------------------- decoder

struct RangeDecoder::State {
  ObjectId root;
  uint64_t size;
  Walk walk;
  std::optional<WalkItem> current;
  uint64_t need = 0;
  Bytes buf;
  uint64_t data_bytes = 0;
  // Once set, `feed` returns this error for every later call and `done` stays false.
  std::optional<Error> failed;
  // feed_batch: groups of this call, and copies of those that were pieced together in `buf`.
  bool batching = false;
  std::vector<VerifiedGroup> batch;
  std::deque<Bytes> pieced;  // a deque: adding one never moves the others
  State(const ObjectId& r, uint64_t n, const GroupRanges& ranges) : root(r), size(n), walk(r, n, ranges) {}
};

RangeDecoder::RangeDecoder(const ObjectId& root, uint64_t size, GroupRanges ranges)
    : s_(std::make_unique<State>(root, size, ranges)) {}
RangeDecoder::~RangeDecoder() = default;
bool RangeDecoder::done() const { return !s_->failed && !s_->current && s_->walk.empty(); }
uint64_t RangeDecoder::data_bytes() const { return s_->data_bytes; }

Result<size_t> RangeDecoder::feed(BytesView bytes, const GroupSink& sink) {
  State& s = *s_;
  if (s.failed) return std::unexpected(*s.failed);
  size_t used = 0;
  auto failed = [&](Error e) -> Result<size_t> {
    s.failed = e;
    return std::unexpected(std::move(e));
  };
  for (;;) {
    if (!s.current) {
      // Input beyond the last piece is left untouched, and the smaller count tells the caller
      // where the following data starts.
      if (s.walk.empty()) return used;
      s.current = s.walk.pop();
      s.need = s.current->count > 1 ? kBlobPairLen : s.walk.group_len(s.current->start);
      s.buf.clear();
    }
    const WalkItem& it = *s.current;
    // The piece is checked straight from the input when it is there whole.
    const char* piece;
    if (s.buf.empty() && bytes.size() - used >= s.need) {
      piece = bytes.data() + used;
      used += s.need;
    } else {
      // Takes no more than the piece lacks. With 10000 of 16384 bytes in `buf` and 20000 coming
      // in, 6384 complete the group and the rest is left for the next pieces.
      size_t take = std::min<size_t>(s.need - s.buf.size(), bytes.size() - used);
      s.buf.append(bytes.data() + used, take);
      used += take;
      if (s.buf.size() < s.need) return used;
      piece = s.buf.data();
    }
    const auto* p = reinterpret_cast<const uint8_t*>(piece);
    if (it.count > 1) {
      if (!s.walk.accept_pair(it, p))
        return failed(Error("blob " + s.root.short_hex() + ": a tree node at " + group_text(it.start) +
                                " does not match the hash",
                            ErrorKind::invalid));
    } else {
      if (!s.walk.check_group(it, p, s.need))
        return failed(Error("blob " + s.root.short_hex() + ": " + group_text(it.start) + " does not match the hash",
                            ErrorKind::invalid));
      if (s.batching && piece == s.buf.data()) {
        // `buf` is reused for the next piece before the batch goes out.
        s.pieced.push_back(s.buf);
        piece = s.pieced.back().data();
      }
      VerifiedGroup g(s.root, s.size, it.start, BytesView(piece, s.need), it.expected);
      s.data_bytes += s.need;
      if (sink) {
        auto r = sink(g);
        // The group's bytes are already consumed and could not be offered again, so a failing sink
        // ends the decoding for good.
        if (!r) return failed(std::move(r).error());
      }
    }
    // `it` refers into `current` and must not be used after this.
    s.current.reset();
  }
}

Result<size_t> RangeDecoder::feed_batch(BytesView bytes, const GroupBatchSink& sink) {
  State& s = *s_;
  s.batch.clear();
  s.pieced.clear();
  // The views in the batch point into `bytes` or into `pieced`, which the next call clears, so the
  // sink has to copy whatever it wants to keep.
  s.batching = true;
  GroupSink collect = [&s](const VerifiedGroup& g) -> Result<> {
    s.batch.push_back(g);
    return {};
  };
  auto used = feed(bytes, collect);
  s.batching = false;
  // Groups that passed before an error in the same input are still delivered, so a broken stream
  // does not cost what was already verified.
  if (!s.batch.empty() && sink) {
    auto r = sink(std::span<const VerifiedGroup>(s.batch));
    s.batch.clear();
    if (!r) {
      // An earlier decoding error remains the lasting one, although this call returns the sink's.
      if (!s.failed) s.failed = r.error();
      return std::unexpected(std::move(r).error());
    }
  }
  return used;
}

// ---------------------------------------------------------------- size proof

Result<Bytes> encode_size_proof(BlobSource& source) {
  Bytes out(8, '\0');
  uint64_t size = source.size();
  for (int i = 0; i < 8; ++i) out[i] = char(uint8_t(size >> (8 * i)));
  // The last group shows the size because its position enters the hash through the chunk counters
  // and its length through the last block. For size 40000, the proof is 8 bytes of size, one pair
  // of 64 and the group's 7232, 7304 in all.
  uint64_t last = blob_group_count(size) - 1;
  GroupRanges r;
  r.add(last, last + 1);
  out += HV_TRY(encode_ranges(source, r));
  return out;
}

SizeProofDecoder::SizeProofDecoder(const ObjectId& root) : root_(root) {}
SizeProofDecoder::~SizeProofDecoder() = default;
bool SizeProofDecoder::done() const { return body_ && body_->done(); }

// Before `done` returns true this is merely the provider's claim, and with fewer than 8 header
// bytes it is just the part that has arrived.
uint64_t SizeProofDecoder::size() const {
  uint64_t size = 0;
  for (size_t i = 0; i < header_.size() && i < 8; ++i) size |= uint64_t(uint8_t(header_[i])) << (8 * i);
  return size;
}

Result<size_t> SizeProofDecoder::feed(BytesView bytes, const GroupSink& sink) {
  size_t used = 0;
  if (!body_) {
    // The size may arrive split over several calls, so `header_` gathers it. The range decoder can
    // be made only when all 8 bytes are there, because the shape of the tree depends on them.
    size_t take = std::min<size_t>(8 - header_.size(), bytes.size());
    header_.append(bytes.data(), take);
    used = take;
    if (header_.size() < 8) return used;
    uint64_t last = blob_group_count(size()) - 1;
    GroupRanges r;
    r.add(last, last + 1);
    body_ = std::make_unique<RangeDecoder>(root_, size(), r);
  }
  return used + HV_TRY(with_context(body_->feed(bytes.substr(used), sink),
                                    "the size that was given for blob " + root_.short_hex() + " is not proven"));
}

}  // namespace holvan
