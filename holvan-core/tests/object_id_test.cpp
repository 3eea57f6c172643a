#include <gtest/gtest.h>

#include "clock.hpp"
#include "error.hpp"
#include "object_id.hpp"

using namespace holvan;

namespace {
const std::string kEmptyHash = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";
}

TEST(ObjectId, HashOfKnownInputs) {
  EXPECT_EQ(hash_hex(hash_bytes(BytesView())), kEmptyHash);
  // Published BLAKE3 value of "abc".
  EXPECT_EQ(hash_bytes(BytesView("abc")).hex(), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
  // Incremental hashing across chunk boundaries agrees with one-shot hashing.
  std::string big(100000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
  Blake3Hasher h;
  for (size_t off = 0; off < big.size(); off += 777) h.update(big.data() + off, std::min<size_t>(777, big.size() - off));
  EXPECT_EQ(h.finalize(), hash_bytes(big));
}

TEST(ObjectId, ShortTextIsPrefixOfFullText) {
  ObjectId id = hash_bytes(BytesView("x"));
  EXPECT_EQ(short_hex(id), hash_hex(id).substr(0, 8));
  EXPECT_EQ(id.short_hex().size(), 8u);
}

TEST(ObjectId, ParseAcceptsEitherCase) {
  std::string upper = kEmptyHash;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  std::string mixed = kEmptyHash;
  for (size_t i = 0; i < mixed.size(); i += 2) mixed[i] = static_cast<char>(std::toupper(mixed[i]));
  for (const auto& text : {kEmptyHash, upper, mixed}) {
    auto id = parse_object_id(text);
    ASSERT_TRUE(id) << text;
    EXPECT_EQ(id->hex(), kEmptyHash);
  }
}

TEST(ObjectId, ParseRefusals) {
  const std::string h = kEmptyHash;
  const std::string cases[] = {
      h.substr(0, 63), h.substr(0, 62), h + "00", h.substr(0, 10) + "g" + h.substr(11), "", h + "\n", " " + h.substr(1),
  };
  for (const auto& text : cases) {
    auto id = parse_object_id(text);
    ASSERT_FALSE(id) << text;
    EXPECT_EQ(id.error().message(), "not an object id: " + text);
  }
}

TEST(ObjectId, ExpectVersionAddsContextKeepingCauses) {
  ObjectId id = hash_bytes(BytesView("v"));
  Result<int> bad = std::unexpected(Error("inner").context("middle"));
  auto r = expect_version(bad, id);
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().chain().size(), 3u);
  EXPECT_EQ(r.error().message(), id.short_hex() + " is not a version");
  EXPECT_EQ(r.error().chain()[2].message, "inner");
  EXPECT_EQ(*expect_version(Result<int>(7), id), 7);
}

TEST(Error, LongFormLayout) {
  EXPECT_EQ(Error("alone").long_form(), "alone");
  EXPECT_EQ(Error("invalid digit found in string").context("API port").long_form(),
            "API port\n\nCaused by:\n    invalid digit found in string");
  EXPECT_EQ(Error("c").context("b").context("a").long_form(), "a\n\nCaused by:\n    0: b\n    1: c");
  Error e = Error("disk", ErrorKind::io).context("cannot write x");
  EXPECT_TRUE(e.is(ErrorKind::io));
  EXPECT_FALSE(e.is(ErrorKind::revision_changed));
}

TEST(Error, RevisionChangedIsFoundByKindUnderContext) {
  Error refused = revision_changed("document changed since revision 7");
  EXPECT_EQ(refused.message(), "Imara refused the update: document changed since revision 7");
  EXPECT_EQ(refused.chain().size(), 1u) << "no cause beneath it";
  Error wrapped = std::move(refused).context("cannot bring changes in");
  EXPECT_TRUE(wrapped.is(ErrorKind::revision_changed));
  EXPECT_FALSE(Error("Imara refused the update: changed since revision").is(ErrorKind::revision_changed))
      << "the text alone is not the kind";
}

TEST(Clock, MillisecondsSinceEpoch) {
  struct Case {
    int64_t s, ns;
    uint64_t ms;
  } cases[] = {
      {0, 900000, 0}, {1, 1900000, 1001}, {-1, 999999999, 0}, {0, 0, 0}, {1700000000, 999999999, 1700000000999},
  };
  for (const auto& c : cases) EXPECT_EQ(ms_since_epoch(c.s, c.ns), c.ms) << c.s << "." << c.ns;
  uint64_t now = now_ms();
  EXPECT_GT(now, 1700000000000u);
  ManualClock clock(5);
  clock.advance(10);
  EXPECT_EQ(clock.now_ms(), 15u);
}
