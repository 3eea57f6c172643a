#include "peer/local_lookup.hpp"

namespace holvan {

Bytes encode_announcement(const SecretKey& key, int64_t now_ms, std::vector<asio::ip::udp::endpoint> addrs) {
  if (addrs.size() > relay::max_addresses) addrs.resize(relay::max_addresses);
  relay::Message m;
  m.type = relay::MsgType::publish;
  m.record = relay::sign_addresses(key, static_cast<uint64_t>(now_ms), std::move(addrs));
  return Bytes(kAnnouncementMagic) + relay::encode(m);
}

AnnouncementReader::Verdict AnnouncementReader::read(BytesView datagram, int64_t now_ms,
                                                     relay::AddressRecord* out) {
  if (datagram.size() > kMaxAnnouncement) return Verdict::oversized;
  if (!datagram.starts_with(kAnnouncementMagic)) return Verdict::malformed;
  relay::Message m;
  std::string why;
  if (!relay::decode_into(datagram.substr(kAnnouncementMagic.size()), m, why) ||
      m.type != relay::MsgType::publish || !m.record)
    return Verdict::malformed;
  const auto& rec = *m.record;
  if (rec.id == own_) return Verdict::own;
  const int64_t sent = rec.seq > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(rec.seq);
  const int64_t skew = limits_.max_skew.count();
  if (sent < now_ms - skew || sent > now_ms + skew) return Verdict::stale;
  auto it = seen_.find(rec.id);
  if (it != seen_.end() && it->second.record.seq >= rec.seq) return Verdict::replayed;
  if (now_ms - window_ms_ >= 1000 || now_ms < window_ms_) window_ms_ = now_ms, checks_ = 0;
  if (checks_ >= limits_.checks_per_second) return Verdict::busy;
  ++checks_;
  if (!relay::verify_addresses(rec)) return Verdict::forged;
  if (it == seen_.end()) make_room(now_ms);
  seen_[rec.id] = Seen{rec, now_ms};
  if (out) *out = rec;
  return Verdict::accepted;
}

void AnnouncementReader::make_room(int64_t now_ms) {
  // Entries past the skew guard no replay any more: the time check refuses
  // their announcements on its own.
  for (auto it = seen_.begin(); it != seen_.end();) {
    if (now_ms - it->second.received_ms > limits_.max_skew.count()) it = seen_.erase(it);
    else ++it;
  }
  while (seen_.size() >= limits_.max_senders && !seen_.empty()) {
    auto oldest = seen_.begin();
    for (auto it = seen_.begin(); it != seen_.end(); ++it)
      if (it->second.received_ms < oldest->second.received_ms) oldest = it;
    seen_.erase(oldest);
  }
}

std::optional<relay::AddressRecord> AnnouncementReader::find(const DeviceId& id, int64_t now_ms) const {
  auto it = seen_.find(id);
  if (it == seen_.end() || now_ms - it->second.received_ms > limits_.max_skew.count()) return std::nullopt;
  return it->second.record;
}

const char* verdict_name(AnnouncementReader::Verdict v) {
  switch (v) {
    case AnnouncementReader::Verdict::accepted: return "accepted";
    case AnnouncementReader::Verdict::malformed: return "malformed";
    case AnnouncementReader::Verdict::oversized: return "oversized";
    case AnnouncementReader::Verdict::own: return "own";
    case AnnouncementReader::Verdict::stale: return "stale";
    case AnnouncementReader::Verdict::replayed: return "replayed";
    case AnnouncementReader::Verdict::busy: return "busy";
    case AnnouncementReader::Verdict::forged: return "forged";
  }
  return "?";
}

}  // namespace holvan
