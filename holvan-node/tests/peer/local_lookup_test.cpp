/*
 * Feeds encoded announcements to a reader and checks the verdict on each, then what the reader
 * remembers of the senders it accepted. Time is an argument of read and find, so the cases move a
 * made-up clock instead of sleeping. The reader keeps state between calls, so the order of the
 * reads is part of what is tested. The last test checks how the local lookup setting is parsed.
 */
#include <gtest/gtest.h>

#include "peer/local_lookup.hpp"
#include "peer/quic_endpoint.hpp"

using namespace holvan;
using udp = asio::ip::udp;
using V = AnnouncementReader::Verdict;

namespace {

// In milliseconds: the stale cases lie 30001 away from it, just over 30 s.
constexpr int64_t kNow = 1'800'000'000'000;

udp::endpoint at(const char* ip, uint16_t port) { return udp::endpoint(asio::ip::make_address(ip), port); }

TEST(AnnouncementReaderTest, TakesOnlyFreshSignedAnnouncementsInOrder) {
  auto own = SecretKey::generate(), ann = SecretKey::generate(), bo = SecretKey::generate();
  const std::vector<udp::endpoint> addrs{at("10.1.0.2", 4000), at("fd00::2", 4000)};
  const Bytes first = encode_announcement(ann, kNow, addrs);
  Bytes forged = encode_announcement(ann, kNow + 5000, addrs);
  forged[forged.size() - 70] ^= 1;  // a port byte under the signature
  Bytes bad_magic = first;
  bad_magic[0] = 'X';
  struct Case {
    const char* what;
    Bytes datagram;
    int64_t now;
    V verdict;
  } cases[] = {
      {"a forged one first: it blocks nothing", forged, kNow, V::forged},
      {"fresh", first, kNow + 100, V::accepted},
      {"the same again", first, kNow + 200, V::replayed},
      {"an older one", encode_announcement(ann, kNow - 1000, addrs), kNow + 300, V::replayed},
      {"newer", encode_announcement(ann, kNow + 1000, {at("10.1.0.3", 4000)}), kNow + 1000, V::accepted},
      {"sent over 30 s ago", encode_announcement(bo, kNow - 30001, addrs), kNow, V::stale},
      {"sent over 30 s ahead", encode_announcement(bo, kNow + 30001, addrs), kNow, V::stale},
      {"our own", encode_announcement(own, kNow, addrs), kNow, V::own},
      {"another magic", bad_magic, kNow, V::malformed},
      {"a relay message without the magic", first.substr(5), kNow, V::malformed},
      {"oversized", first + Bytes(kMaxAnnouncement, 'x'), kNow, V::oversized},
      {"trailing bytes", first + "x", kNow, V::malformed},
  };
  // One reader takes the cases in order. The forged datagram is stamped kNow + 5000; had it been
  // remembered, the next case, stamped kNow, would come out as replayed.
  AnnouncementReader reader(own.public_key());
  for (const auto& c : cases) EXPECT_EQ(verdict_name(reader.read(c.datagram, c.now)), verdict_name(c.verdict)) << c.what;
  auto kept = reader.find(ann.public_key(), kNow + 1000);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->addrs, std::vector<udp::endpoint>{at("10.1.0.3", 4000)});
  // The kept announcement is stamped kNow + 1000, so it is 39 s old here.
  EXPECT_FALSE(reader.find(ann.public_key(), kNow + 40000).has_value());  // out of date by then
  // Both announcements from bo were stale, and a refused one leaves no entry.
  EXPECT_FALSE(reader.find(bo.public_key(), kNow).has_value());
  // Every truncation is malformed.
  for (size_t n = 0; n < first.size(); ++n)
    EXPECT_EQ(reader.read(BytesView(first).substr(0, n), kNow), V::malformed) << n;
}

TEST(AnnouncementReaderTest, MemoryAndSignatureChecksAreBounded) {
  AnnouncementReader reader(SecretKey::generate().public_key(), AnnouncementLimits{3, std::chrono::seconds(30), 4});
  std::vector<SecretKey> keys;
  for (int i = 0; i < 8; ++i) keys.push_back(SecretKey::generate());
  // Four checks a second: the fifth sender within one second waits.
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(reader.read(encode_announcement(keys[i], kNow, {at("10.1.0.9", 1)}), kNow + i), V::accepted) << i;
  // A busy verdict must not mark the announcement as seen: one with the same stamp is accepted a
  // second later, not called replayed.
  EXPECT_EQ(reader.read(encode_announcement(keys[4], kNow, {at("10.1.0.9", 1)}), kNow + 10), V::busy);
  EXPECT_LE(reader.size(), 3u);
  EXPECT_EQ(reader.read(encode_announcement(keys[4], kNow, {at("10.1.0.9", 1)}), kNow + 1010), V::accepted);
  EXPECT_LE(reader.size(), 3u);
  // Making room for a sender must not push out the one just accepted.
  EXPECT_TRUE(reader.find(keys[4].public_key(), kNow + 1010).has_value());
  // The cheap checks cost no signature check: a stale flood leaves room for a fresh sender.
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(reader.read(encode_announcement(keys[5], kNow - 60000, {}), kNow + 1020), V::stale);
  // One check was spent at kNow + 1010. Had the hundred stale reads cost checks too, this would be
  // busy.
  EXPECT_EQ(reader.read(encode_announcement(keys[6], kNow + 1020, {}), kNow + 1020), V::accepted);
}

TEST(LocalLookupSettingTest, OnlyTheWordOffTurnsItOff) {
  EXPECT_FALSE(local_lookup_from_value("off"));
  // The cast gives the list one element type; a bare nullptr would not deduce alongside string
  // literals.
  for (const char* v : {static_cast<const char*>(nullptr), "", "on", "Off", "0", "off "})
    EXPECT_TRUE(local_lookup_from_value(v)) << (v ? v : "(unset)");
}

}  // namespace
