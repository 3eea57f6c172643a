/*
 * Runs the relay's UDP server, through which devices prove their keys, publish and look up signed
 * addresses, and pass packets to each other by device id. RelayServer is a handle on a shared
 * RelayServerState, whose messages are handled on one strand, so its maps need no lock. A device
 * first answers a challenge from nonce_for, after which admit records its address; publish, lookup
 * and send then recognise it by that address through proven. regs, by_addr and per_source describe
 * the same registrations and must change together.
 */
#include "peer/relay_server.hpp"

#include <algorithm>
#include <map>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <sodium.h>

#include "peer/relay_protocol.hpp"

namespace holvan {

using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

struct RelayServerState : std::enable_shared_from_this<RelayServerState> {
  RelayServerState(asio::any_io_executor ex, RelayServerConfig cfg)
      : strand(asio::make_strand(ex)), sock(strand), cfg(cfg) {}

  struct Registration {
    udp::endpoint addr;
    // When the last proof was accepted. Other traffic does not renew it, so a device must register
    // again within registration_ttl.
    Clock::time_point seen;
  };
  // An IPv4 address, or the /64 of an IPv6 address: one host holds a whole
  // /64, so counting its single addresses would limit nothing.
  using Source = std::array<uint8_t, 17>;
  static Source source_of(const udp::endpoint& ep) {
    Source s{};
    auto a = ep.address();
    if (a.is_v4()) {
      auto b = a.to_v4().to_bytes();
      s[0] = 4;
      std::copy(b.begin(), b.end(), s.begin() + 1);
    } else {
      auto b = a.to_v6().to_bytes();
      s[0] = 6;
      // Keeps the first 8 bytes, so two IPv6 addresses that differ only in their last 8 share a
      // key. The family byte in front keeps IPv4 and IPv6 keys apart.
      std::copy(b.begin(), b.begin() + 8, s.begin() + 1);
    }
    return s;
  }

  asio::strand<asio::any_io_executor> strand;
  udp::socket sock;
  RelayServerConfig cfg;
  // Filled at random in start(), so a challenge issued before a restart fails after it.
  std::array<uint8_t, 32> secret{};
  std::map<DeviceId, Registration> regs;
  std::map<udp::endpoint, DeviceId> by_addr;
  // The number of registrations held by each source; release removes an entry that falls to zero,
  // so the map does not collect old sources.
  std::map<Source, size_t> per_source;
  Clock::time_point last_expire{};
  std::map<DeviceId, relay::AddressRecord> records;
  // Atomic because relayed_packets() reads it from outside the strand.
  std::atomic<uint64_t> relayed{0};
  udp::endpoint local;

  // Challenges need no state: a keyed hash of the device, its address and a
  // 30-second time slot.
  relay::Nonce nonce_for(const DeviceId& id, const udp::endpoint& from, int64_t slot) const {
    // The address is part of the hash, so a proof sent from another address or port does not
    // match. Only a device that receives at `from` learns the nonce.
    std::string in(reinterpret_cast<const char*>(id.bytes.data()), 32);
    in += from.address().to_string() + ":" + std::to_string(from.port()) + "/" + std::to_string(slot);
    relay::Nonce n;
    crypto_generichash(n.data(), n.size(), reinterpret_cast<const unsigned char*>(in.data()), in.size(),
                       secret.data(), secret.size());
    return n;
  }
  static int64_t slot_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count() / 30;
  }

  void send(const relay::Message& m, const udp::endpoint& to) {
    auto bytes = relay::encode(m);
    // With a hook set, the hook takes the place of the socket and nothing is sent on the network.
    if (cfg.send_hook) {
      cfg.send_hook(bytes, to);
      return;
    }
    std::error_code ec;
    sock.send_to(asio::buffer(bytes), to, 0, ec);  // a full buffer is loss; the endpoints retry
  }

  // An answer to a source that has proven nothing: never more bytes than it
  // sent, so a forged source address buys no amplification.
  void answer_unproven(const relay::Message& m, const udp::endpoint& to, size_t request_size) {
    // A challenge is 65 bytes, just the size of a register_request, and not_registered is 9
    // against 41 for a lookup. A single byte added to the challenge alone would make this drop it
    // without a sign.
    if (relay::encode(m).size() <= request_size) send(m, to);
  }

  // The device registered at this very address, if its registration is live.
  const DeviceId* proven(const udp::endpoint& from) const {
    auto it = by_addr.find(from);
    if (it == by_addr.end()) return nullptr;
    auto reg = regs.find(it->second);
    // An expired registration counts as none even while it is still in the map, since expire runs
    // only when admit lacks room. The pointer returned below is to a key in regs and lasts until
    // that entry is erased.
    if (reg == regs.end() || Clock::now() - reg->second.seen > cfg.registration_ttl) return nullptr;
    return &reg->first;
  }

  size_t from_source(const Source& s) const {
    auto it = per_source.find(s);
    return it == per_source.end() ? 0 : it->second;
  }

  void release(const udp::endpoint& addr) {
    auto it = per_source.find(source_of(addr));
    // Gives the source its slot back. It must run once for each count added in admit, or the limit
    // drifts.
    if (it != per_source.end() && --it->second == 0) per_source.erase(it);
    by_addr.erase(addr);
  }

  void forget(std::map<DeviceId, Registration>::iterator it) {
    // release reads the address and the next line the id out of this entry, so the entry itself
    // must go last.
    release(it->second.addr);
    records.erase(it->first);
    regs.erase(it);
  }

  // A full scan, so at most once a second however many proofs arrive.
  void expire() {
    auto now = Clock::now();
    if (now - last_expire < std::chrono::seconds(1)) return;
    last_expire = now;
    for (auto it = regs.begin(); it != regs.end();) {
      // Taken before forget erases `it`, which would leave nothing to step from.
      auto next = std::next(it);
      if (now - it->second.seen > cfg.registration_ttl) forget(it);
      it = next;
    }
  }

  // Registers `id` at `from` after its proof; false when there is no room.
  bool admit(const DeviceId& id, const udp::endpoint& from) {
    // One device per address: a newer registration takes it over.
    auto old = by_addr.find(from);
    if (old != by_addr.end() && old->second != id) {
      auto holder = regs.find(old->second);
      if (holder != regs.end()) forget(holder);
      else release(from);
    }
    auto src = source_of(from);
    // A new device must fit both limits. A known one takes no new place in regs, and needs a slot
    // from the source only if it comes from another source than before. Evaluated afresh after
    // expire, which may have removed this very device.
    auto room = [&] {
      auto it = regs.find(id);
      if (it == regs.end() && regs.size() >= cfg.max_devices) return false;
      bool new_source = it == regs.end() || source_of(it->second.addr) != src;
      return !new_source || from_source(src) < cfg.max_per_source;
    };
    if (!room()) {
      expire();
      if (!room()) return false;
    }
    // Looked up only now, since expire may have erased the entry.
    auto it = regs.find(id);
    if (it == regs.end()) {
      it = regs.emplace(id, Registration{from, Clock::now()}).first;
    } else {
      // A renewal from the same address changes no map, so the source count must not be raised.
      if (it->second.addr == from) {
        it->second.seen = Clock::now();
        return true;
      }
      // The device has moved: its old address must stop standing for it, and the old source's slot
      // is freed before the new one is counted.
      release(it->second.addr);
      it->second = Registration{from, Clock::now()};
    }
    ++per_source[src];
    by_addr[from] = id;
    return true;
  }

  // A socket bound to IPv6 may report IPv4 peers in mapped form. Their first 8 bytes are zero, so
  // without this all of them would fall under one source and share its limit.
  static udp::endpoint unmapped(const udp::endpoint& from) {
    if (from.address().is_v6() && from.address().to_v6().is_v4_mapped())
      return udp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, from.address().to_v6()), from.port());
    return from;
  }

  // Views in the decoded message point into `data`, so replies are encoded before this returns.
  void on_message(BytesView data, const udp::endpoint& from) {
    auto msg = relay::decode(data);
    if (!msg) return;  // malformed: dropped
    switch (msg->type) {
      case relay::MsgType::register_request: {
        relay::Message r;
        r.type = relay::MsgType::challenge;
        // Nothing is stored for the request; the proof must bring the nonce back, and it is
        // computed again then.
        r.nonce = nonce_for(msg->id, from, slot_now());
        r.echo = msg->echo;
        answer_unproven(r, from, data.size());
        break;
      }
      case relay::MsgType::register_proof: {
        auto slot = slot_now();
        // The previous slot is accepted too, so a challenge stays good for 30 to 60 seconds: one
        // from slot 7 works in slots 7 and 8. This cheap hash comes before the costly signature
        // check.
        if (msg->nonce != nonce_for(msg->id, from, slot) && msg->nonce != nonce_for(msg->id, from, slot - 1)) return;
        if (!relay::verify_registration(msg->id, msg->nonce, msg->sig)) return;
        if (!admit(msg->id, from)) return;
        relay::Message r;
        r.type = relay::MsgType::registered;
        r.echo = msg->echo;
        r.observed = from;
        // The source has now proven itself, so the size rule for unproven sources no longer
        // applies.
        send(r, from);
        break;
      }
      case relay::MsgType::publish: {
        auto* sender = proven(from);
        // A device may publish for itself only, even if it holds another device's validly signed
        // record.
        if (!sender || !msg->record || msg->record->id != *sender) return;
        if (!relay::verify_addresses(*msg->record)) return;
        auto& slot = records[*sender];
        // A new slot starts at seq 0, so a first record is always taken. With seq 5 held, 5 or 6
        // replaces it and 4 is ignored.
        if (slot.seq <= msg->record->seq) slot = *msg->record;
        break;
      }
      case relay::MsgType::lookup: {
        relay::Message r;
        r.query = msg->query;
        if (!proven(from)) {
          // Addresses are for registered devices only; the answer lets the
          // asker register again instead of waiting for its time-out.
          r.type = relay::MsgType::not_registered;
          answer_unproven(r, from, data.size());
          break;
        }
        r.type = relay::MsgType::lookup_reply;
        auto it = records.find(msg->id);
        auto reg = regs.find(msg->id);
        // An unknown device, one without a record and one whose registration has expired give the
        // same reply, with no record in it.
        if (it != records.end() && reg != regs.end() && Clock::now() - reg->second.seen <= cfg.registration_ttl)
          r.record = it->second;
        send(r, from);
        break;
      }
      case relay::MsgType::send: {
        auto* sender = proven(from);
        if (!sender) return;
        auto dst = regs.find(msg->id);
        if (dst == regs.end()) return;
        relay::Message r;
        r.type = relay::MsgType::deliver;
        // The destination id is replaced by the sender's, taken from its registration and not from
        // the message, so a device cannot claim to be another. Both ids are 32 bytes, so the
        // packet does not grow.
        r.id = *sender;
        r.payload = msg->payload;
        send(r, dst->second.addr);
        ++relayed;
        break;
      }
      default:
        break;  // messages only the relay sends
    }
  }

  asio::awaitable<void> run() {
    // Keeps the state alive while the loop runs, so the loop ends by the socket being closed, not
    // by the last handle going away.
    auto self = shared_from_this();
    std::vector<char> buf(relay::max_message);
    for (;;) {
      udp::endpoint from;
      std::error_code ec;
      size_t n = co_await sock.async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted || !sock.is_open()) co_return;
      // Other receive errors cost one round, not the server.
      if (ec) continue;
      on_message(BytesView(buf.data(), n), unmapped(from));
    }
  }
};

namespace {

// "HOST:PORT", an IPv6 host in brackets.
std::string host_and_port(const asio::ip::udp::endpoint& ep) {
  auto a = ep.address();
  std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return host + ":" + std::to_string(ep.port());
}

}  // namespace

Result<std::shared_ptr<RelayServer>> RelayServer::start(asio::any_io_executor ex, RelayServerConfig config) {
  if (sodium_init() < 0) return fail("libsodium failed to start");
  auto st = std::make_shared<RelayServerState>(ex, config);
  // Must be done before any challenge is issued, hence ahead of the socket and the loop.
  randombytes_buf(st->secret.data(), st->secret.size());
  std::error_code ec;
  st->sock.open(config.bind.protocol(), ec);
  if (!ec) st->sock.bind(config.bind, ec);
  if (ec)
    return std::unexpected(
        Error::from_error_code(ec).context("cannot bind the relay server to " + host_and_port(config.bind)));
  int size = 8 << 20;
  // Asks for 8 << 20 = 8388608 bytes to ride out bursts. The result is not checked: the system may
  // grant less, and the relay works with that.
  setsockopt(st->sock.native_handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  // Read back after the bind so that a configured port of 0 shows the port really given. It is
  // stored before the loop starts, so later reads need no strand.
  st->local = st->sock.local_endpoint(ec);
  asio::co_spawn(st->strand, [st] { return st->run(); }, asio::detached);
  return std::shared_ptr<RelayServer>(new RelayServer(st));
}

// Closing the socket ends run(), which holds the state; without it the state would outlive the
// handle.
RelayServer::~RelayServer() { stop(); }

asio::ip::udp::endpoint RelayServer::local_endpoint() const { return st_->local; }

std::string RelayServer::url() const { return "udp://" + host_and_port(st_->local); }

uint64_t RelayServer::relayed_packets() const { return st_->relayed; }

// Feeds in a datagram that did not come through the socket, by the same path as run(). The bytes
// are copied because the handler runs later, when the caller's buffer may be gone.
void RelayServer::receive(BytesView datagram, const asio::ip::udp::endpoint& from) {
  asio::post(st_->strand, [st = st_, data = Bytes(datagram), from] { st->on_message(data, st->unmapped(from)); });
}

// Only posts the close, so the socket may still be open on return. The handler holds the state
// itself, which lets the destructor call this.
void RelayServer::stop() {
  asio::post(st_->strand, [st = st_] {
    std::error_code ec;
    st->sock.close(ec);
  });
}

}  // namespace holvan
