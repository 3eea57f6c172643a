// Building object streams and reading them into a second store: what is sent
// for which versions, deltas only when shorter, parents before children
// whatever the clocks say, and the size limit.
#include "node/object_stream_writer.hpp"

#include <gtest/gtest.h>
#include <libdeflate.h>

#include "memory_store.hpp"
#include "teammates.hpp"

using namespace holvan;
using testkit::ItemChanges;
using testkit::test_item;

namespace {

// One record as read back from a stream, in sending order. A delta's own id can't be seen from its
// record, so `object` tells which whole object was sent, but only the base of a delta.
struct RecordSeen {
  uint8_t kind;
  ObjectId object;  // for a delta: the base
};

// Inflates the stream and walks its records: one kind byte, four length bytes, then the body, so a
// 10-byte body makes a 15-byte record. Lengths are used as read, so this is for streams the
// builder made.
std::vector<RecordSeen> records_of(const ObjectStream& s) {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  Bytes raw(s.raw, '\0');
  size_t n = 0;
  // `s.raw` sizes the buffer; output that doesn't fit is not a success. Because `n` is passed,
  // shorter output still succeeds, and the walk below ends at `n` rather than at the buffer's end.
  EXPECT_EQ(libdeflate_deflate_decompress(d, s.compressed.data(), s.compressed.size(), raw.data(), raw.size(), &n),
            LIBDEFLATE_SUCCESS);
  libdeflate_free_decompressor(d);
  std::vector<RecordSeen> out;
  for (size_t at = 0; at < n;) {
    uint8_t kind = uint8_t(raw[at]);
    uint32_t len = 0;
    // Little-endian: bytes 2C 01 00 00 give 300. The inner cast to uint8_t comes first because a
    // signed char of 0x80 or more would otherwise widen with its sign and set the upper bits.
    for (int i = 0; i < 4; ++i) len |= uint32_t(uint8_t(raw[at + 1 + i])) << (8 * i);
    BytesView body(raw.data() + at + 5, len);
    // A whole object's id is the hash of its body; a delta's body starts with the 32 raw bytes of
    // its base's id.
    ObjectId id = kind == 0 ? hash_bytes(body) : ObjectId::from_span(std::span<const uint8_t, 32>(
                                                     reinterpret_cast<const uint8_t*>(body.data()), 32));
    out.push_back({kind, id});
    at += 5 + len;
  }
  return out;
}

class Stream : public ::testing::Test {
 protected:
  testkit::MemoryStore store;
  ManualClock clock{1'700'000'100'000};
  testkit::Teammate ann = testkit::teammate(1, "ann", "Ann");
  // Built from `store` and `ann`, so it has to stay declared after both.
  ProjectInfo info = testkit::make_project(store, ann);

  // Moves the clock on by a second first, so versions get rising times unless a test sets the
  // clock back in between.
  ObjectId commit(const std::vector<ObjectId>& parents, const ItemChanges& changes) {
    clock.advance(1000);
    return testkit::commit_items(store, info, parents, changes, ann, clock);
  }
  // Item names depend only on the index and contents on `tag` too, so a second call with the same
  // `n` and another tag changes every item and adds none.
  static ItemChanges many(int n, const std::string& tag) {
    ItemChanges out;
    for (int i = 0; i < n; ++i) out["item " + std::to_string(i)] = test_item("cut", tag + std::to_string(i));
    return out;
  }
  // Returns the version ids the reader reports, in its order. A failed read is recorded as a test
  // failure and gives an empty list, so callers can go on comparing.
  std::vector<ObjectId> receive(const ObjectStream& s, testkit::MemoryStore& into) {
    auto r = read_object_stream(into, s.compressed, s.raw);
    EXPECT_TRUE(r) << r.error().long_form();
    return r ? *r : std::vector<ObjectId>{};
  }
  // Unwraps each result unchecked: `version` and its whole tree must already be in `s`.
  TreeItems items_of(const ObjectStore& s, const ObjectId& version) {
    return *read_tree(s, *version_tree_root(*load_version(s, version)));
  }
};

}  // namespace

TEST_F(Stream, FirstVersionGoesWholeThenItemsThenVersion) {
  ObjectId v = commit({}, many(3, "a"));
  auto s = build_object_stream(store, {}, {v}, {});
  ASSERT_TRUE(s) << s.error().long_form();
  std::vector<RecordSeen> seen = records_of(*s);
  // One tree node, three items and the version itself.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(s->records, 5u);
  EXPECT_EQ(seen[0].object, *version_tree_root(*load_version(store, v)));
  for (const auto& r : seen) EXPECT_EQ(r.kind, 0);
  EXPECT_EQ(seen[4].object, v);

  testkit::MemoryStore b;
  EXPECT_EQ(receive(*s, b), std::vector<ObjectId>{v});
  EXPECT_EQ(items_of(b, v), items_of(store, v));
}

TEST_F(Stream, WhatTheTeammateHoldsIsNotSent) {
  ObjectId v1 = commit({}, many(3, "a"));
  ObjectId same_tree = commit({v1}, {});
  auto held = build_object_stream(store, {v1}, {v1}, {"extra one", "extra two"});
  ASSERT_TRUE(held);
  EXPECT_EQ(held->records, 2u) << "only the extras";
  // With no changes the new version shares v1's tree, which the teammate holds, so the version
  // object is all that is left to send.
  auto only_version = build_object_stream(store, {v1}, {same_tree}, {});
  ASSERT_TRUE(only_version);
  ASSERT_EQ(records_of(*only_version).size(), 1u);
  EXPECT_EQ(records_of(*only_version)[0].object, same_tree);

  ObjectId missing = hash_bytes("not here");
  EXPECT_EQ(build_object_stream(store, {missing}, {v1}, {}).error().message(), "missing object " + missing.short_hex());

  // A teammate that names one of our objects that is no version (here the
  // genesis, or an item) gets the stream it would get without that id.
  const ObjectId item = items_of(store, v1).begin()->second;
  auto alone = build_object_stream(store, {v1}, {same_tree}, {});
  for (const ObjectId& other : {info.id, item}) {
    auto named = build_object_stream(store, {other, v1}, {same_tree}, {});
    ASSERT_TRUE(named) << named.error().long_form();
    // Comparing compressed bytes is stricter than comparing records; it also relies on equal input
    // giving equal output.
    EXPECT_EQ(named->compressed, alone->compressed);
  }
}

TEST_F(Stream, DeltasOnlyWhenShorterAndEachObjectOnce) {
  ObjectId v1 = commit({}, many(300, "a"));
  ObjectId v2 = commit({v1}, {{"item 7", test_item("cut", "changed")}});
  ObjectId v3 = commit({v2}, {{"item 7", test_item("cut", "a7")}});  // back to v1's item
  auto s = build_object_stream(store, {v1}, {v3}, {});
  ASSERT_TRUE(s);
  std::vector<RecordSeen> seen = records_of(*s);
  size_t deltas = 0;
  std::set<ObjectId> whole;
  for (const auto& r : seen) {
    // Only whole objects are checked for repeats: for a delta `object` is the base, which several
    // deltas may share.
    if (r.kind == 1) ++deltas;
    else EXPECT_TRUE(whole.insert(r.object).second) << "sent twice";
  }
  EXPECT_GT(deltas, 0u) << "a one-name change of a full leaf travels as a delta";

  testkit::MemoryStore b;
  // The teammate holds v1: give it v1's objects first.
  auto base = build_object_stream(store, {}, {v1}, {});
  ASSERT_TRUE(base);
  receive(*base, b);
  EXPECT_EQ(receive(*s, b), (std::vector<ObjectId>{v2, v3}));
  EXPECT_EQ(items_of(b, v3), items_of(store, v3));
}

TEST_F(Stream, ParentsGoFirstWhenTheChildsClockIsBehind) {
  ObjectId v1 = commit({}, many(200, "a"));
  // The commit below adds its second, so v2 ends up 599 seconds behind v1.
  clock.set(clock.now_ms() - 600'000);  // ten minutes behind
  ObjectId v2 = commit({v1}, {{"item 9", test_item("cut", "late clock")}});
  // Makes sure the setup really reversed the times; otherwise ordering by time alone would pass
  // too.
  ASSERT_LT(load_version(store, v2)->v.body.time_ms, load_version(store, v1)->v.body.time_ms);
  auto s = build_object_stream(store, {}, {v2}, {});
  ASSERT_TRUE(s);
  testkit::MemoryStore b;
  EXPECT_EQ(receive(*s, b), (std::vector<ObjectId>{v1, v2}));
  EXPECT_EQ(items_of(b, v2), items_of(store, v2));
}

TEST_F(Stream, SiblingsGoOldestFirst) {
  ObjectId root = commit({}, many(2, "a"));
  ObjectId later = commit({root}, {{"x", test_item("cut", 1)}});
  // `earlier` lands four seconds before `later`. The build below names `later` first, so the
  // expected order can't come from the order of the arguments.
  clock.set(clock.now_ms() - 5000);
  ObjectId earlier = commit({root}, {{"y", test_item("cut", 2)}});
  auto s = build_object_stream(store, {root}, {later, earlier}, {});
  ASSERT_TRUE(s);
  testkit::MemoryStore b;
  receive(*build_object_stream(store, {}, {root}, {}), b);
  EXPECT_EQ(receive(*s, b), (std::vector<ObjectId>{earlier, later}));
}

TEST_F(Stream, RefusesToBuildMoreThanTheReaderAccepts) {
  ObjectId v = commit({}, many(1, "a"));
  // The extra's body alone fills the limit, so its five header bytes already take the stream over.
  auto s = build_object_stream(store, {}, {v}, {Bytes(kObjectStreamLimit, 'x')});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "object stream would exceed 67108864 bytes");
}

// A history larger than the limit goes in parts of whole versions: read in
// order into an empty store, each part finds its parents and delta bases,
// and the last one carries the head.
TEST_F(Stream, AHistoryLargerThanTheLimitGoesInParts) {
  ObjectId head = commit({}, many(12, "a"));
  std::vector<ObjectId> all{head};
  for (int i = 0; i < 9; ++i) {
    // Each version replaces all 12 items, so each brings new items of its own and the history
    // grows evenly enough to split.
    head = commit({head}, many(12, "v" + std::to_string(i) + "-"));
    all.push_back(head);
  }
  const uint64_t whole = build_object_stream(store, {}, {head}, {})->raw;
  const uint64_t limit = whole / 4;
  auto parts = ObjectStreamParts::plan(store, {}, {head}, limit);
  ASSERT_TRUE(parts) << parts.error().long_form();
  testkit::MemoryStore b;
  std::vector<ObjectId> got;
  size_t count = 0;
  while (!parts->done()) {
    auto part = parts->next();
    ASSERT_TRUE(part) << part.error().long_form();
    EXPECT_LE(part->raw, limit);
    // Collected across parts, so the comparison with `all` catches a version that is missing,
    // repeated or out of order.
    for (const ObjectId& v : receive(*part, b)) got.push_back(v);
    ++count;
  }
  // Three parts within the limit could carry at most three quarters of `whole`.
  EXPECT_GE(count, 4u);
  EXPECT_EQ(got, all);
  EXPECT_EQ(items_of(b, head), items_of(store, head));

  // What the teammate holds is left out of the parts too; nothing to send is no part at all.
  auto rest = ObjectStreamParts::plan(store, {all[5]}, {head}, limit);
  ASSERT_TRUE(rest);
  testkit::MemoryStore c;
  receive(*build_object_stream(store, {}, {all[5]}, {}), c);
  got.clear();
  while (!rest->done()) {
    auto part = rest->next();
    ASSERT_TRUE(part);
    for (const ObjectId& v : receive(*part, c)) got.push_back(v);
  }
  // Holding all[5] implies holding its ancestors, so versions 0 to 5 stay out and the last four
  // are sent.
  EXPECT_EQ(got, std::vector<ObjectId>(all.begin() + 6, all.end()));
  EXPECT_TRUE(ObjectStreamParts::plan(store, {head}, {head}, limit)->done());

  // A version is never split: one that alone needs more than the limit fails.
  auto tight = ObjectStreamParts::plan(store, {}, {head}, 64);
  // Planning succeeds even with a limit this small; the error comes from `next()`.
  ASSERT_TRUE(tight);
  auto part = tight->next();
  ASSERT_FALSE(part);
  EXPECT_EQ(part.error().message(), "object stream would exceed 64 bytes");
}

TEST(MapVersionsToIds, KeepsOrder) {
  std::vector<LoadedVersion> v(2);
  v[0].id = hash_bytes("b");
  v[1].id = hash_bytes("a");
  EXPECT_EQ(map_versions_to_ids(v), (std::vector<ObjectId>{hash_bytes("b"), hash_bytes("a")}));
}
