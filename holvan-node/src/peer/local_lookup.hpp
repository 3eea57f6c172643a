// Local address lookup: a daemon announces its device id and current direct
// addresses to its own network, signed by its device key with the sending
// time, and reads its neighbours' announcements. The reader is the only one
// to trust a datagram from the network here: it checks the size, the form,
// the time, the order and the signature, in that order (the cheap checks
// first), and keeps a bounded table of what it took.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string_view>

#include "peer/relay_protocol.hpp"

namespace holvan {

// The UDP port and groups of the announcements.
inline constexpr uint16_t kLocalLookupPort = 47171;
inline constexpr const char* kLocalLookupGroup4 = "239.255.71.71";
inline constexpr const char* kLocalLookupGroup6 = "ff02::4876:6c61";
inline constexpr std::string_view kAnnouncementMagic{"HVLA\x01", 5};
inline constexpr size_t kMaxAnnouncement = 512;

// An announcement: the magic, then the address record as the relay protocol
// carries it, its `seq` the sending time in milliseconds since the epoch.
Bytes encode_announcement(const SecretKey& key, int64_t now_ms, std::vector<asio::ip::udp::endpoint> addrs);

struct AnnouncementLimits {
  size_t max_senders = 256;
  // Announcements further than this from our clock are stale (or from the future).
  std::chrono::milliseconds max_skew{30000};
  // Signature checks at most, per second: a flood costs no more than this.
  size_t checks_per_second = 200;
};

class AnnouncementReader {
 public:
  enum class Verdict { accepted, malformed, oversized, own, stale, replayed, busy, forged };
  using Limits = AnnouncementLimits;

  explicit AnnouncementReader(DeviceId own, Limits limits = Limits{}) : own_(own), limits_(limits) {}
  // Checks one datagram; an accepted record is kept and copied to `out`.
  Verdict read(BytesView datagram, int64_t now_ms, relay::AddressRecord* out = nullptr);
  // The device's last accepted record, while it is recent (within the skew).
  std::optional<relay::AddressRecord> find(const DeviceId& id, int64_t now_ms) const;
  size_t size() const { return seen_.size(); }

 private:
  struct Seen {
    relay::AddressRecord record;
    int64_t received_ms = 0;
  };
  void make_room(int64_t now_ms);
  DeviceId own_;
  Limits limits_;
  std::map<DeviceId, Seen> seen_;
  int64_t window_ms_ = 0;
  size_t checks_ = 0;
};

const char* verdict_name(AnnouncementReader::Verdict v);

}  // namespace holvan
