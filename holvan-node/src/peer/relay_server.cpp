#include "peer/relay_server.hpp"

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
    Clock::time_point seen;
  };

  asio::strand<asio::any_io_executor> strand;
  udp::socket sock;
  RelayServerConfig cfg;
  std::array<uint8_t, 32> secret{};
  std::map<DeviceId, Registration> regs;
  std::map<udp::endpoint, DeviceId> by_addr;
  std::map<DeviceId, relay::AddressRecord> records;
  std::atomic<uint64_t> relayed{0};
  udp::endpoint local;

  // Challenges need no state: a keyed hash of the device, its address and a
  // 30-second time slot.
  relay::Nonce nonce_for(const DeviceId& id, const udp::endpoint& from, int64_t slot) const {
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
    std::error_code ec;
    sock.send_to(asio::buffer(bytes), to, 0, ec);  // a full buffer is loss; the endpoints retry
  }

  void expire() {
    auto now = Clock::now();
    for (auto it = regs.begin(); it != regs.end();) {
      if (now - it->second.seen > cfg.registration_ttl) {
        by_addr.erase(it->second.addr);
        records.erase(it->first);
        it = regs.erase(it);
      } else {
        ++it;
      }
    }
  }

  void on_message(BytesView data, const udp::endpoint& from) {
    auto msg = relay::decode(data);
    if (!msg) return;  // malformed: dropped
    switch (msg->type) {
      case relay::MsgType::register_request: {
        relay::Message r;
        r.type = relay::MsgType::challenge;
        r.nonce = nonce_for(msg->id, from, slot_now());
        send(r, from);
        break;
      }
      case relay::MsgType::register_proof: {
        auto slot = slot_now();
        if (msg->nonce != nonce_for(msg->id, from, slot) && msg->nonce != nonce_for(msg->id, from, slot - 1)) return;
        if (!relay::verify_registration(msg->id, msg->nonce, msg->sig)) return;
        auto it = regs.find(msg->id);
        if (it == regs.end()) {
          expire();
          if (regs.size() >= cfg.max_devices) return;
          it = regs.emplace(msg->id, Registration{from, Clock::now()}).first;
        } else {
          if (it->second.addr != from) by_addr.erase(it->second.addr);
          it->second = Registration{from, Clock::now()};
        }
        // One device per address: a newer registration takes it over.
        auto old = by_addr.find(from);
        if (old != by_addr.end() && old->second != msg->id) {
          regs.erase(old->second);
          records.erase(old->second);
        }
        by_addr[from] = msg->id;
        relay::Message r;
        r.type = relay::MsgType::registered;
        r.observed = from;
        send(r, from);
        break;
      }
      case relay::MsgType::publish: {
        auto sender = by_addr.find(from);
        if (sender == by_addr.end() || !msg->record || msg->record->id != sender->second) return;
        if (!relay::verify_addresses(*msg->record)) return;
        auto& slot = records[sender->second];
        if (slot.seq <= msg->record->seq) slot = *msg->record;
        break;
      }
      case relay::MsgType::lookup: {
        relay::Message r;
        r.type = relay::MsgType::lookup_reply;
        r.query = msg->query;
        auto it = records.find(msg->id);
        if (it != records.end() && regs.count(msg->id)) r.record = it->second;
        send(r, from);
        break;
      }
      case relay::MsgType::send: {
        auto sender = by_addr.find(from);
        if (sender == by_addr.end()) return;
        auto dst = regs.find(msg->id);
        if (dst == regs.end()) return;
        relay::Message r;
        r.type = relay::MsgType::deliver;
        r.id = sender->second;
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
    auto self = shared_from_this();
    std::vector<char> buf(relay::max_message);
    for (;;) {
      udp::endpoint from;
      std::error_code ec;
      size_t n = co_await sock.async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted || !sock.is_open()) co_return;
      if (ec) continue;
      if (from.address().is_v6() && from.address().to_v6().is_v4_mapped())
        from = udp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, from.address().to_v6()), from.port());
      on_message(BytesView(buf.data(), n), from);
    }
  }
};

Result<std::shared_ptr<RelayServer>> RelayServer::start(asio::any_io_executor ex, RelayServerConfig config) {
  if (sodium_init() < 0) return fail("libsodium failed to start");
  auto st = std::make_shared<RelayServerState>(ex, config);
  randombytes_buf(st->secret.data(), st->secret.size());
  std::error_code ec;
  st->sock.open(config.bind.protocol(), ec);
  if (!ec) st->sock.bind(config.bind, ec);
  if (ec) return std::unexpected(Error::from_error_code(ec).context("cannot bind the relay server"));
  int size = 8 << 20;
  setsockopt(st->sock.native_handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  st->local = st->sock.local_endpoint(ec);
  asio::co_spawn(st->strand, [st] { return st->run(); }, asio::detached);
  return std::shared_ptr<RelayServer>(new RelayServer(st));
}

RelayServer::~RelayServer() { stop(); }

asio::ip::udp::endpoint RelayServer::local_endpoint() const { return st_->local; }

std::string RelayServer::url() const {
  auto a = st_->local.address();
  std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return "udp://" + host + ":" + std::to_string(st_->local.port());
}

uint64_t RelayServer::relayed_packets() const { return st_->relayed; }

void RelayServer::stop() {
  asio::post(st_->strand, [st = st_] {
    std::error_code ec;
    st->sock.close(ec);
  });
}

}  // namespace holvan
