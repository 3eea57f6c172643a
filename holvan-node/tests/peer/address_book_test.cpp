#include <gtest/gtest.h>

#include "atomic_file.hpp"
#include "peer/address_book.hpp"
#include "temp_dir.hpp"

using namespace holvan;
using udp = asio::ip::udp;
using namespace std::chrono_literals;

namespace {

const auto kT0 = std::chrono::system_clock::time_point(std::chrono::hours(500000));

udp::endpoint at(const char* ip, uint16_t port) { return udp::endpoint(asio::ip::make_address(ip), port); }

TEST(AddressBookTest, KeepsNewerSignedRecordsAcrossARestart) {
  testkit::TempDir dir;
  const auto file = dir / "addresses.json";
  auto ann = SecretKey::generate(), bo = SecretKey::generate();
  {
    AddressBook book(file);
    EXPECT_FALSE(book.load(kT0).has_value());  // no file yet: empty, no complaint
    EXPECT_TRUE(book.learn(relay::sign_addresses(ann, 10, {at("10.0.0.2", 4000)}), kT0));
    EXPECT_TRUE(book.learn(relay::sign_addresses(bo, 3, {at("::1", 5000), at("10.0.0.3", 5000)}), kT0));
    // An older record, the same one again, or one with a broken signature change nothing.
    EXPECT_FALSE(book.learn(relay::sign_addresses(ann, 9, {at("10.9.9.9", 1)}), kT0));
    EXPECT_FALSE(book.learn(relay::sign_addresses(ann, 10, {at("10.0.0.2", 4000)}), kT0));
    auto forged = relay::sign_addresses(ann, 11, {at("10.0.0.2", 4000)});
    forged.addrs[0].port(4001);
    EXPECT_FALSE(book.learn(forged, kT0));
    EXPECT_EQ(book.addresses(ann.public_key(), kT0), std::vector<udp::endpoint>{at("10.0.0.2", 4000)});
    book.set_own_port(47001);
  }
  AddressBook again(file);
  EXPECT_FALSE(again.load(kT0 + 1h).has_value());
  EXPECT_EQ(again.size(), 2u);
  EXPECT_EQ(again.addresses(bo.public_key(), kT0 + 1h),
            (std::vector<udp::endpoint>{at("::1", 5000), at("10.0.0.3", 5000)}));
  ASSERT_TRUE(again.find(ann.public_key()).has_value());
  EXPECT_EQ(again.find(ann.public_key())->learnt, kT0);
  EXPECT_EQ(again.find(ann.public_key())->record.seq, 10u);
  EXPECT_EQ(again.own_port(), 47001);
}

// What the file holds is checked again on reading: an entry that is not its
// own device's signed record, or too old, is left out; the rest stays.
TEST(AddressBookTest, ReadsOnlySignedFreshEntriesOfTheirOwnDevice) {
  testkit::TempDir dir;
  const auto file = dir / "addresses.json";
  auto ann = SecretKey::generate(), bo = SecretKey::generate(), cy = SecretKey::generate();
  std::map<DeviceId, AddressBook::Entry> entries;
  entries[ann.public_key()] = {relay::sign_addresses(ann, 1, {at("10.0.0.2", 1)}), kT0};
  entries[bo.public_key()] = {relay::sign_addresses(bo, 1, {at("10.0.0.3", 1)}), kT0 - 31 * 24h};  // too old
  // Cy's key over someone else's id: a record moved under another device.
  entries[cy.public_key()] = {relay::sign_addresses(ann, 2, {at("10.6.6.6", 1)}), kT0};
  std::string text = AddressBook::encode(entries);
  // A device never met.
  auto dee = SecretKey::generate().public_key();
  ASSERT_TRUE(write_file_atomic(file, text));
  AddressBook book(file);
  EXPECT_FALSE(book.load(kT0).has_value());
  EXPECT_EQ(book.size(), 1u);
  EXPECT_FALSE(book.addresses(ann.public_key(), kT0).empty());
  EXPECT_TRUE(book.addresses(bo.public_key(), kT0).empty());
  EXPECT_TRUE(book.addresses(cy.public_key(), kT0).empty());
  EXPECT_TRUE(book.addresses(dee, kT0).empty());
  // An entry ages out of use too, without a reload.
  EXPECT_TRUE(book.addresses(ann.public_key(), kT0 + 31 * 24h).empty());

  for (const char* bad : {"", "[]", "{\"x\":", "{\"devices\":[]}",
                          "{\"devices\":{\"zz\":{\"learnt\":1,\"record\":\"00\"}}}"}) {
    ASSERT_TRUE(write_file_atomic(file, bad));
    AddressBook b(file);
    (void)b.load(kT0);
    EXPECT_EQ(b.size(), 0u) << bad;
  }
}

TEST(AddressBookTest, KeepsAtMostItsLimitDroppingTheOldest) {
  AddressBook book({}, AddressBook::Limits{3, std::chrono::hours(24)});
  std::vector<SecretKey> keys;
  for (int i = 0; i < 5; ++i) {
    keys.push_back(SecretKey::generate());
    book.learn(relay::sign_addresses(keys.back(), 1, {at("10.0.0.9", static_cast<uint16_t>(1000 + i))}),
               kT0 + std::chrono::minutes(i));
  }
  EXPECT_EQ(book.size(), 3u);
  EXPECT_FALSE(book.find(keys[0].public_key()));
  EXPECT_FALSE(book.find(keys[1].public_key()));
  EXPECT_TRUE(book.find(keys[4].public_key()));
}

}  // namespace
