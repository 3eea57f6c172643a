// Encoding, decoding and signature checks: nothing here needs more than
// libsodium, so the fuzz target builds from this file alone.
#include "peer/relay_protocol.hpp"

#include <cstring>

#include <sodium.h>

namespace holvan::relay {

namespace {


// Writes the most significant byte first, as Reader::u64 reads it: 0x0102 becomes six zero bytes,
// then 01 and 02.
void put_u64(Bytes& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A family byte (4 or 6), the raw address and the port, high byte first: 7 bytes for IPv4, 19 for
// IPv6. Reader::addr is the inverse.
void put_addr(Bytes& out, const asio::ip::udp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v4()) {
    out.push_back(4);
    auto b = a.to_v4().to_bytes();
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    out.push_back(6);
    auto b = a.to_v6().to_bytes();
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  }
  out.push_back(static_cast<char>(ep.port() >> 8));
  out.push_back(static_cast<char>(ep.port() & 0xff));
}

}  // namespace

// The signed part of an address record.
Bytes record_body(const DeviceId& id, uint64_t seq, const std::vector<asio::ip::udp::endpoint>& addrs) {
  // The signer, the verifier and the wire format share these bytes, since encode sends them
  // followed by the signature. A change of order or width therefore breaks both old signatures and
  // Reader::record.
  Bytes out;
  out.append(reinterpret_cast<const char*>(id.bytes.data()), 32);
  put_u64(out, seq);
  // The count has one byte; sign_addresses and verify_addresses hold it to max_addresses.
  out.push_back(static_cast<char>(addrs.size()));
  for (auto& a : addrs) put_addr(out, a);
  return out;
}

namespace {

// A cursor over one datagram. Reads return false when bytes run out, and callers chain them with
// && so that the first failure stops the rest. After a failure the targets may be partly filled,
// so they must not be used.
class Reader {
 public:
  explicit Reader(BytesView in) : in_(in) {}
  bool take(void* dst, size_t n) {
    // pos_ never passes the end, so the subtraction cannot wrap, whereas pos_ + n could overflow
    // for a huge n.
    if (in_.size() - pos_ < n) return false;
    std::memcpy(dst, in_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  bool u8(uint8_t& v) { return take(&v, 1); }
  bool u64(uint64_t& v) {
    uint8_t b[8];
    if (!take(b, 8)) return false;
    v = 0;
    for (uint8_t x : b) v = (v << 8) | x;
    return true;
  }
  bool addr(asio::ip::udp::endpoint& ep) {
    uint8_t fam;
    if (!u8(fam)) return false;
    asio::ip::address a;
    if (fam == 4) {
      asio::ip::address_v4::bytes_type b;
      if (!take(b.data(), b.size())) return false;
      a = asio::ip::address_v4(b);
    } else if (fam == 6) {
      asio::ip::address_v6::bytes_type b;
      if (!take(b.data(), b.size())) return false;
      a = asio::ip::address_v6(b);
    } else {
      // An unknown family leaves the address length unknown, so nothing after it could be read.
      return false;
    }
    uint8_t p[2];
    if (!take(p, 2)) return false;
    // Bytes 0x01 and 0xbb make port 443.
    ep = asio::ip::udp::endpoint(a, static_cast<uint16_t>(p[0] << 8 | p[1]));
    return true;
  }
  bool record(AddressRecord& r) {
    uint8_t n;
    if (!take(r.id.bytes.data(), 32) || !u64(r.seq) || !u8(n)) return false;
    // Checked before any address is read, so the input cannot make the list grow past
    // max_addresses.
    if (n > max_addresses) return false;
    r.addrs.clear();
    for (uint8_t i = 0; i < n; ++i) {
      asio::ip::udp::endpoint ep;
      if (!addr(ep)) return false;
      r.addrs.push_back(ep);
    }
    return take(r.sig.data(), r.sig.size());
  }
  // Gives a view into the datagram, not a copy, and moves to the end so that done() holds
  // afterwards.
  BytesView rest() {
    auto r = in_.substr(pos_);
    pos_ = in_.size();
    return r;
  }
  bool done() const { return pos_ == in_.size(); }

 private:
  BytesView in_;
  size_t pos_ = 0;
};

void ensure_sodium() {
  // sodium_init returns 1 when the library is already set up, so repeated calls are harmless; only
  // a negative result is a failure.
  if (sodium_init() < 0) std::abort();
}


}  // namespace

// Checks the signature against the id inside the record itself. Success shows that this id's key
// signed it, not that the id is the one expected: the caller must compare that, as the relay does
// for publish.
bool verify_addresses(const AddressRecord& r) {
  ensure_sodium();
  if (r.addrs.size() > max_addresses) return false;
  // The context text keeps signatures apart by purpose: one made for a registration cannot pass as
  // one over addresses.
  Bytes msg(kRecordContext);
  msg += record_body(r.id, r.seq, r.addrs);
  return crypto_sign_verify_detached(r.sig.data(), reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                                     r.id.bytes.data()) == 0;
}

// Rebuilds context, nonce and id in the order sign_registration uses. Whether the nonce is a
// current one is for the caller to check.
bool verify_registration(const DeviceId& id, const Nonce& nonce, const Signature& sig) {
  ensure_sodium();
  Bytes msg(kRegisterContext);
  msg.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  msg.append(reinterpret_cast<const char*>(id.bytes.data()), 32);
  return crypto_sign_verify_detached(sig.data(), reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                                     id.bytes.data()) == 0;
}

// `out` is written only on success and `why` only on failure. For send and deliver the payload
// points into `datagram`, which must outlive any use of `out`.
bool decode_into(BytesView datagram, Message& out, std::string& why) {
  if (datagram.empty()) {
    why = "empty relay message";
    return false;
  }
  if (datagram.size() > max_message) {
    why = "relay message too long";
    return false;
  }
  Reader r(datagram);
  uint8_t type;
  // The result can be ignored because the empty datagram was refused above.
  r.u8(type);
  Message m;
  m.type = static_cast<MsgType>(type);
  bool ok = false;
  switch (m.type) {
    case MsgType::register_request:
      // done() makes the length exact: this message is 1 + 32 + 32 = 65 bytes, and one byte more
      // makes it malformed.
      ok = r.take(m.id.bytes.data(), 32) && r.take(m.echo.data(), 32) && r.done();
      break;
    case MsgType::challenge:
      ok = r.take(m.nonce.data(), 32) && r.take(m.echo.data(), 32) && r.done();
      break;
    case MsgType::register_proof:
      ok = r.take(m.id.bytes.data(), 32) && r.take(m.nonce.data(), 32) && r.take(m.sig.data(), 64) &&
           r.take(m.echo.data(), 32) && r.done();
      break;
    case MsgType::registered:
      ok = r.take(m.echo.data(), 32) && r.addr(m.observed) && r.done();
      break;
    case MsgType::publish: {
      AddressRecord rec;
      ok = r.record(rec) && r.done();
      if (ok) m.record = std::move(rec);
      break;
    }
    case MsgType::lookup:
      ok = r.u64(m.query) && r.take(m.id.bytes.data(), 32) && r.done();
      break;
    case MsgType::not_registered:
      ok = r.u64(m.query) && r.done();
      break;
    case MsgType::lookup_reply: {
      uint8_t found;
      // The flag must be 0 or 1, so a reply has one valid form. `found` is looked at only after it
      // was read, here and in the next test.
      ok = r.u64(m.query) && r.u8(found) && found <= 1;
      if (ok && found) {
        AddressRecord rec;
        ok = r.record(rec);
        if (ok) m.record = std::move(rec);
      }
      ok = ok && r.done();
      break;
    }
    case MsgType::send:
    case MsgType::deliver:
      ok = r.take(m.id.bytes.data(), 32);
      if (ok) m.payload = r.rest();
      // A packet must follow the id, so the shortest valid message is 34 bytes.
      ok = ok && !m.payload.empty();
      break;
    default:
      why = "unknown relay message type " + std::to_string(type);
      return false;
  }
  if (!ok) {
    why = "malformed relay message of type " + std::to_string(type);
    return false;
  }
  out = std::move(m);
  return true;
}

// The inverse of decode_into, field for field; a change to one needs the same change in the other.
// It validates nothing: the result may exceed max_message, which decode_into would refuse.
Bytes encode(const Message& m) {
  Bytes out;
  out.push_back(static_cast<char>(m.type));
  auto put = [&](const auto& arr) { out.append(reinterpret_cast<const char*>(arr.data()), arr.size()); };
  auto put_record = [&](const AddressRecord& rec) {
    out += record_body(rec.id, rec.seq, rec.addrs);
    put(rec.sig);
  };
  switch (m.type) {
    case MsgType::register_request:
      put(m.id.bytes);
      put(m.echo);
      break;
    case MsgType::challenge:
      put(m.nonce);
      put(m.echo);
      break;
    case MsgType::register_proof:
      put(m.id.bytes);
      put(m.nonce);
      put(m.sig);
      put(m.echo);
      break;
    case MsgType::registered:
      put(m.echo);
      put_addr(out, m.observed);
      break;
    case MsgType::publish:
      // Without a record the message is just its type byte, which decode_into rejects as
      // malformed.
      if (m.record) put_record(*m.record);
      break;
    case MsgType::lookup:
      put_u64(out, m.query);
      put(m.id.bytes);
      break;
    case MsgType::not_registered:
      put_u64(out, m.query);
      break;
    case MsgType::lookup_reply:
      put_u64(out, m.query);
      // Tells decode_into whether a record follows; 0 is the answer for a device whose addresses
      // are not known.
      out.push_back(m.record ? 1 : 0);
      if (m.record) put_record(*m.record);
      break;
    case MsgType::send:
    case MsgType::deliver:
      put(m.id.bytes);
      out.append(m.payload);
      break;
  }
  return out;
}

}  // namespace holvan::relay
