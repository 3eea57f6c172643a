/*
 * Tests the hash tree over a blob's groups and the streams that carry verified parts of it.
 * make_outboard yields the root and the parent pairs; together with the data they form a source
 * from which range streams and size proofs are encoded. A decoder starts from the root, plus the
 * size and ranges for a range stream, and passes groups to a sink as they are verified. The tests
 * compare these groups with the original bytes, then damage data, streams or claimed sizes and
 * check where the work stops.
 */
#include "blobs/blob_verify.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>

using namespace holvan;

namespace {

// The same seed gives the same bytes, so a failing size can be run again. Each draw of the
// generator supplies one byte, its lowest.
Bytes random_bytes(size_t n, uint64_t seed) {
  Bytes s(n, '\0');
  std::mt19937_64 rng(seed);
  for (auto& c : s) c = char(rng());
  return s;
}

constexpr uint64_t G = kBlobGroupLen;

// Feeds `stream` in random pieces; returns the groups delivered (index -> bytes) and the error, if any.
struct Decoded {
  std::map<uint64_t, Bytes> groups;
  std::optional<Error> error;
  bool done = false;
};
// Checks on the way that no group is delivered twice. After an error, `groups` still holds what
// was delivered before it and `done` stays false.
Decoded decode(const ObjectId& root, uint64_t size, const GroupRanges& ranges, BytesView stream, uint64_t seed) {
  Decoded out;
  RangeDecoder dec(root, size, ranges);
  std::mt19937_64 rng(seed);
  GroupSink sink = [&](const VerifiedGroup& g) -> Result<> {
    EXPECT_EQ(g.root(), root);
    EXPECT_FALSE(out.groups.count(g.index()));
    out.groups[g.index()] = Bytes(g.data());
    return {};
  };
  size_t at = 0;
  do {  // at least once: an empty blob's one group has no bytes
    // A piece has 0 to 3 * G - 1 bytes, so it may be empty, end inside a pair or a group, or span
    // several groups.
    size_t n = std::min<size_t>(stream.size() - at, rng() % (3 * G));
    auto r = dec.feed(stream.substr(at, n), sink);
    if (!r) {
      out.error = r.error();
      return out;
    }
    at += *r;
    // The decoder took less than it was given, so it wants no more; whatever follows in the stream
    // is left unread.
    if (*r < n) break;
  } while (at < stream.size());
  out.done = dec.done();
  return out;
}

// A source that claims its bytes were checked already, as the store's own files do.
class TrustedSource final : public BlobSource {
 public:
  // Keeps only a reference, so the inner source must outlive this one. Everything but the
  // trusted() answer is passed through, which lets a test compare both ways of encoding over the
  // same bytes.
  explicit TrustedSource(MemoryBlobSource& inner) : inner_(inner) {}
  const ObjectId& root() const override { return inner_.root(); }
  uint64_t size() const override { return inner_.size(); }
  Result<> read_data(uint64_t offset, uint8_t* buf, size_t len) override { return inner_.read_data(offset, buf, len); }
  Result<> read_pair(uint64_t index, uint8_t out[64]) override { return inner_.read_pair(index, out); }
  bool trusted() const override { return true; }

 private:
  MemoryBlobSource& inner_;
};

// The answer made in batches of at least `limit` bytes, joined.
Result<Bytes> encode_in_batches(BlobSource& src, const GroupRanges& ranges, size_t limit) {
  RangeEncoder enc(src, ranges);
  Bytes all;
  for (;;) {
    Bytes batch;
    bool more = HV_TRY(enc.next_batch(batch, limit));
    // Only the last batch may be shorter than `limit`; a short one with more to come is an error.
    if (more && batch.size() < limit) return fail("a batch came back short");
    all += batch;
    if (!more) return all;
  }
}

TEST(BlobVerify, RootEqualsPlainHashForEverySize) {
  // The sizes sit on and beside the edges where the tree changes shape: 1024 bytes, one group and
  // 64 groups, with some uneven sizes between and beyond.
  const uint64_t sizes[] = {0,         1,           1023,         1024,          1025,         G - 1,
                            G,         G + 1,       2 * G,        3 * G + 5,     64 * G - 1,   64 * G,
                            64 * G + 1, 65 * G,     200 * G + 777, 3 * 64 * G + 5000, 1000 * G + 1};
  for (uint64_t size : sizes) {
    SCOPED_TRACE("size " + std::to_string(size));
    Bytes data = random_bytes(size, size);
    Outboard one = make_outboard(data, 1);
    EXPECT_EQ(one.root, hash_bytes(data));
    EXPECT_EQ(one.pairs.size(), blob_outboard_len(size));
    // The second argument may affect how the work is done, but root and pairs must come out the
    // same for 1 and 8.
    Outboard many = make_outboard(data, 8);
    EXPECT_EQ(many.root, one.root);
    EXPECT_EQ(many.pairs, one.pairs);
  }
}

TEST(BlobVerify, RandomRangesRoundTrip) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 40; ++round) {
    // The first four rounds use 0, 700, 1400 and 2100 bytes, so that the empty blob and very small
    // ones are tested whatever the generator gives.
    uint64_t size = round < 4 ? uint64_t(round) * 700 : rng() % (150 * G);
    SCOPED_TRACE("size " + std::to_string(size));
    Bytes data = random_bytes(size, round);
    MemoryBlobSource src(make_outboard(data), data);
    uint64_t groups = blob_group_count(size);
    GroupRanges ranges;
    for (int i = 0, n = int(rng() % 4) + 1; i < n; ++i) {
      // A range may start up to one group past the end of the blob and may overlap an earlier one.
      // With 10 groups, b is at most 11 and e at most 31, so clamping and merging are tested too.
      uint64_t b = rng() % (groups + 2), e = b + rng() % 20 + 1;
      ranges.add(b, e);
    }
    auto stream = encode_ranges(src, ranges);
    ASSERT_TRUE(stream) << stream.error().message();
    // Batches, read together from a trusted source or group by group, give the same bytes.
    TrustedSource trusted(src);
    // From a single byte up to 5 * G, so a batch may hold less than one group or several.
    size_t limit = size_t(rng() % (5 * G)) + 1;
    for (BlobSource* from : {static_cast<BlobSource*>(&trusted), static_cast<BlobSource*>(&src)}) {
      auto batched = encode_in_batches(*from, ranges, limit);
      ASSERT_TRUE(batched) << batched.error().message();
      EXPECT_EQ(*batched, *stream);
    }
    Decoded d = decode(src.root(), size, ranges, *stream, round);
    ASSERT_FALSE(d.error) << d.error->message();
    EXPECT_TRUE(d.done);
    GroupRanges want = ranges.clamped(groups);
    // The map has distinct keys, so the right count together with every index being wanted means
    // exactly the wanted groups arrived.
    EXPECT_EQ(d.groups.size(), want.count());
    for (const auto& [idx, bytes] : d.groups) {
      EXPECT_TRUE(want.contains(idx));
      EXPECT_EQ(bytes, data.substr(idx * G, blob_group_len(size, idx)));
    }
    // A whole blob costs its bytes plus one pair per parent node.
    if (want.count() == groups) {
      EXPECT_EQ(stream->size(), size + blob_outboard_len(size));
    }
  }
}

TEST(BlobVerify, RangeSetsMergeAndComplement) {
  GroupRanges r;
  r.add(5, 7);
  r.add(1, 2);
  r.add(2, 3);  // touches [1,2)
  // Overlaps [5,7), and the two become [5,10). With [1,3) that makes 2 + 5 = 7 groups.
  r.add(6, 10);
  EXPECT_EQ(r.ranges(), (std::vector<GroupRange>{{1, 3}, {5, 10}}));
  EXPECT_EQ(r.complement(12).ranges(), (std::vector<GroupRange>{{0, 1}, {3, 5}, {10, 12}}));
  EXPECT_EQ(r.count(), 7u);
  EXPECT_TRUE(r.intersects(9, 11));
  // Ranges are half-open: [3,5) touches the held ranges on both sides but shares no group with
  // them.
  EXPECT_FALSE(r.intersects(3, 5));
  // Two bytes from offset G - 1 are the last byte of group 0 and the first of group 1, so both
  // groups are needed.
  EXPECT_EQ(GroupRanges::for_bytes(3 * G, G - 1, 2).ranges(), (std::vector<GroupRange>{{0, 2}}));
  // The last group counts with its real 10 bytes, not with a full G.
  EXPECT_EQ(blob_bytes_in(2 * G + 10, GroupRanges::all(3)), 2 * G + 10);
}

// Where each group's bytes end in a clean stream.
std::map<uint64_t, size_t> group_ends(const ObjectId& root, uint64_t size, const GroupRanges& ranges,
                                      BytesView stream) {
  std::map<uint64_t, size_t> ends;
  RangeDecoder dec(root, size, ranges);
  // One byte per call, so that i + 1 at the moment of delivery is the exact end of that group in
  // the stream.
  for (size_t i = 0; i < stream.size(); ++i) {
    auto r = dec.feed(stream.substr(i, 1), [&](const VerifiedGroup& g) -> Result<> {
      ends[g.index()] = i + 1;
      return {};
    });
    EXPECT_TRUE(r);
  }
  return ends;
}

TEST(BlobVerify, CorruptionIsCaughtAtItsGroup) {
  const uint64_t size = 37 * G + 123;
  Bytes data = random_bytes(size, 3);
  MemoryBlobSource src(make_outboard(data), data);
  GroupRanges ranges;
  ranges.add(2, 30);
  Bytes stream = *encode_ranges(src, ranges);
  auto ends = group_ends(src.root(), size, ranges, stream);
  for (uint64_t k : {2u, 3u, 17u, 29u}) {
    SCOPED_TRACE("group " + std::to_string(k));
    Bytes bad = stream;
    // The groups tested are all full ones, so 100 bytes before its end is still inside group k's
    // own data.
    bad[ends[k] - 100] ^= 1;
    Decoded d = decode(src.root(), size, ranges, bad, k);
    ASSERT_TRUE(d.error);
    EXPECT_NE(d.error->message().find("group " + std::to_string(k) + " does not match"), std::string::npos)
        << d.error->message();
    // Every group before k arrived, nothing from k on.
    ASSERT_EQ(d.groups.size(), k - 2);
    if (k > 2) {
      EXPECT_EQ(d.groups.rbegin()->first, k - 1);
    }
  }
  // A damaged tree node is caught before the groups under it.
  Bytes bad = stream;
  bad[ends[16] + 10] ^= 0x80;  // the first pair after group 16 belongs to a node over later groups
  Decoded d = decode(src.root(), size, ranges, bad, 99);
  ASSERT_TRUE(d.error);
  // The flipped byte lies behind group 16, so at most the groups 2 to 16 can have arrived.
  EXPECT_LE(d.groups.size(), 15u);
  // The failed decoder stays failed.
  RangeDecoder dec(src.root(), size, ranges);
  Bytes bad2 = stream;
  bad2[ends[2] - 1] ^= 1;
  // The error comes at group 2, the first one asked for. The second call then gets the clean
  // stream from its start and must fail all the same.
  EXPECT_FALSE(dec.feed(bad2, {}));
  EXPECT_FALSE(dec.feed(stream, {}));
  EXPECT_FALSE(dec.done());
}

// The outboard built from group chaining values alone (as a receiver keeps
// them) is the one hashed from the bytes, whatever the batch of groups.
TEST(BlobVerify, OutboardFromGroupChainingValues) {
  for (uint64_t size : {uint64_t{0}, uint64_t{100}, G, G + 1, 2 * G, 37 * G + 5, 64 * G, 129 * G - 1}) {
    Bytes data = random_bytes(size, size + 21);
    Outboard want = make_outboard(data);
    const uint64_t groups = blob_group_count(size);
    Bytes cvs;
    for (uint64_t g = 0; g < groups; ++g) {
      // The group's index goes into its chaining value, so equal bytes at different places in the
      // blob give different values.
      auto cv = groups == 1 ? ChainingValue{}
                            : blob_group_cv(reinterpret_cast<const uint8_t*>(data.data()) + g * G,
                                            blob_group_len(size, g), g);
      if (groups == 1) std::memcpy(cv.data(), want.root.bytes.data(), 32);  // a lone group is checked against the root
      cvs.append(reinterpret_cast<const char*>(cv.data()), 32);
    }
    // From the smallest batch tried, 2 groups, to one far above the 129 groups of the largest blob
    // here, which then fits into a single batch.
    for (uint64_t batch : {uint64_t{2}, uint64_t{8}, uint64_t{16384}}) {
      SCOPED_TRACE("size " + std::to_string(size) + " batch " + std::to_string(batch));
      // Sized in advance, because write_pairs puts each run of pairs at its own index and need not
      // be called in order.
      Bytes pairs(blob_outboard_len(size), '\0');
      GroupCvIo io;
      io.read_cvs = [&](uint64_t first, uint8_t* out, size_t count) -> Result<> {
        std::memcpy(out, cvs.data() + first * 32, count * 32);
        return {};
      };
      io.write_pairs = [&](uint64_t index, const uint8_t* p, size_t count) -> Result<> {
        std::memcpy(pairs.data() + index * kBlobPairLen, p, count * kBlobPairLen);
        return {};
      };
      auto root = build_outboard_from_cvs(size, io, batch);
      ASSERT_TRUE(root);
      EXPECT_EQ(*root, want.root);
      EXPECT_EQ(pairs, want.pairs);
    }
  }
}

TEST(BlobVerify, DamagedStoreIsNotServed) {
  const uint64_t size = 9 * G;
  Bytes data = random_bytes(size, 4);
  MemoryBlobSource src(make_outboard(data), data);
  // The outboard was made before this change, so its pairs still describe the original bytes.
  // Offset 5 * G + 1 lies in group 5, and encoding has to notice the mismatch instead of sending
  // it.
  src.data()[5 * G + 1] ^= 1;
  auto r = encode_ranges(src, GroupRanges::all(9));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("group 5"), std::string::npos) << r.error().message();
}

TEST(BlobVerify, SizeProofs) {
  for (uint64_t size : {uint64_t{0}, uint64_t{1}, G, G + 1, 100 * G - 3}) {
    SCOPED_TRACE("size " + std::to_string(size));
    Bytes data = random_bytes(size, size + 11);
    MemoryBlobSource src(make_outboard(data), data);
    Bytes proof = *encode_size_proof(src);
    SizeProofDecoder ok(src.root());
    uint64_t delivered = 0;
    auto r = ok.feed(proof, [&](const VerifiedGroup& g) -> Result<> {
      // Ends up as the index of the last group delivered plus one. Its match with the group count
      // shows that the proof reaches the blob's final group, which fixes where the blob ends.
      delivered = g.index() + 1;
      return {};
    });
    ASSERT_TRUE(r) << r.error().long_form();
    EXPECT_TRUE(ok.done());
    EXPECT_EQ(ok.size(), size);
    EXPECT_EQ(delivered, blob_group_count(size));

    // The same proof under another size, and a proof for another blob, are refused.
    for (uint64_t lie : {size + 1, size - 1, size + G, size * 2 + 5, uint64_t{1} << 62}) {
      if (lie == size) {
        continue;
      }
      Bytes bad = proof;
      // The proof starts with the size in 8 bytes, lowest first. A lie of 258 puts 2 in bad[0] and
      // 1 in bad[1].
      for (int i = 0; i < 8; ++i) bad[i] = char(uint8_t(lie >> (8 * i)));
      SizeProofDecoder dec(src.root());
      auto br = dec.feed(bad);
      // A false size may fail a hash check, or may call for more bytes than the proof has. In the
      // second case feed reports no error, but the decoder is not done, and that counts as refused
      // too.
      EXPECT_TRUE(!br || !dec.done()) << "lie " << lie;
    }
    SizeProofDecoder other(hash_bytes("something else"));
    auto orr = other.feed(proof);
    EXPECT_TRUE(!orr || !other.done());
  }
}

}  // namespace
