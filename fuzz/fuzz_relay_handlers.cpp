// The relay server's and the endpoint's handlers of relay messages, driven
// by a script: raw datagrams to either side from a few sources, whole
// registrations of a few known keys, records, lookups and relayed packets,
// and messages to the endpoint that carry its registration nonce, so that
// the handling behind that check is reached too. Server and endpoint talk
// through this program, not through sockets. Checked on the way: a challenge
// or a refusal is never larger than the request it answers.
// Decoders in: peer/quic_relay.cpp peer/relay_codec.cpp peer/relay_server.cpp
#include <cstdint>
#include <cstring>

#include <asio/io_context.hpp>

#include "peer/quic_endpoint.hpp"
#include "peer/relay_protocol.hpp"
#include "peer/relay_server.hpp"

using namespace holvan;
using udp = asio::ip::udp;

namespace {

struct Datagram {
  Bytes bytes;
  udp::endpoint to;
};

constexpr size_t kQueueCap = 256;

struct World {
  asio::io_context* io = nullptr;
  std::shared_ptr<RelayServer> server;
  std::shared_ptr<PeerEndpoint> ep;
  udp::endpoint relay_addr, ep_addr;
  std::vector<Datagram> from_server, from_ep;
  std::optional<relay::Nonce> ep_nonce;  // from the endpoint's last registration request
  udp::endpoint asking;                  // the request being handled
  size_t asked = 0;
};

const SecretKey& known_key(size_t i) {
  static const std::array<SecretKey, 4> keys = [] {
    std::array<SecretKey, 4> k;
    for (size_t i = 0; i < k.size(); ++i) {
      std::array<uint8_t, 32> seed{};
      seed[0] = static_cast<uint8_t>(i + 1);
      seed[1] = 0x77;
      k[i] = SecretKey::from_seed(seed);
    }
    return k;
  }();
  return keys[i % keys.size()];
}

class Script {
 public:
  explicit Script(BytesView in) : in_(in) {}
  bool empty() const { return in_.empty(); }
  uint8_t u8() {
    if (in_.empty()) return 0;
    auto v = static_cast<uint8_t>(in_[0]);
    in_.remove_prefix(1);
    return v;
  }
  uint16_t u16() { return static_cast<uint16_t>(u8() << 8 | u8()); }
  BytesView chunk() {
    size_t n = std::min<size_t>(u16(), in_.size());
    auto c = in_.substr(0, n);
    in_.remove_prefix(n);
    return c;
  }

 private:
  BytesView in_;
};

void drain(asio::io_context& io) {
  io.restart();
  for (int i = 0; i < 64 && io.poll() > 0; ++i) {
  }
}

void to_server(World& w, BytesView bytes, const udp::endpoint& from) {
  w.asking = from;
  w.asked = bytes.size();
  w.server->receive(bytes, from);
  drain(*w.io);
  w.asked = 0;
}

void to_endpoint(World& w, BytesView bytes, const udp::endpoint& from, size_t seg = 0) {
  quic_endpoint_receive(*w.ep, bytes, seg, from);
  drain(*w.io);
}

// Hands over what each side sent the other until both are quiet.
void pump(World& w) {
  for (int round = 0; round < 8; ++round) {
    auto ep_out = std::exchange(w.from_ep, {});
    auto server_out = std::exchange(w.from_server, {});
    if (ep_out.empty() && server_out.empty()) return;
    for (auto& d : ep_out)
      if (d.to == w.relay_addr) to_server(w, d.bytes, w.ep_addr);
    for (auto& d : server_out)
      if (d.to == w.ep_addr) to_endpoint(w, d.bytes, w.relay_addr);
  }
}

bool register_key(World& w, const SecretKey& key, const udp::endpoint& from) {
  relay::Message req;
  req.type = relay::MsgType::register_request;
  req.id = key.public_key();
  req.echo.fill(0x3c);
  w.from_server.clear();
  to_server(w, relay::encode(req), from);
  for (auto& d : w.from_server) {
    auto m = relay::decode(d.bytes);
    if (!m || m->type != relay::MsgType::challenge || d.to != from) continue;
    relay::Message proof;
    proof.type = relay::MsgType::register_proof;
    proof.id = req.id;
    proof.nonce = m->nonce;
    proof.sig = relay::sign_registration(key, m->nonce);
    proof.echo = m->echo;
    w.from_server.clear();
    to_server(w, relay::encode(proof), from);
    return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static asio::io_context io;
  World w;
  w.io = &io;
  RelayServerConfig scfg;
  scfg.max_devices = 6;
  scfg.max_per_source = 2;
  scfg.send_hook = [&w](BytesView bytes, const udp::endpoint& to) {
    auto type = static_cast<relay::MsgType>(bytes.empty() ? 0 : bytes[0]);
    if (to == w.asking && w.asked > 0 &&
        (type == relay::MsgType::challenge || type == relay::MsgType::not_registered) && bytes.size() > w.asked)
      __builtin_trap();
    if (w.from_server.size() < kQueueCap) w.from_server.push_back({Bytes(bytes), to});
  };
  auto server = RelayServer::start(io.get_executor(), scfg);
  if (!server) return 0;
  w.server = *server;
  w.relay_addr = w.server->local_endpoint();

  auto hooks = std::make_shared<QuicTestHooks>();
  hooks->drop_all = true;
  hooks->on_send = [&w](BytesView bytes, const udp::endpoint& to) {
    auto m = relay::decode(bytes);
    if (m && m->type == relay::MsgType::register_request) w.ep_nonce = m->echo;
    if (w.from_ep.size() < kQueueCap) w.from_ep.push_back({Bytes(bytes), to});
  };
  std::array<uint8_t, 32> seed{};
  seed[0] = 0xee;
  QuicEndpointConfig ecfg;
  ecfg.secret_key = SecretKey::from_seed(seed);
  ecfg.alpns = {"fuzz/relay"};
  ecfg.bind = udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  ecfg.relay = RelayUrl{w.server->url(), w.relay_addr, {}};
  ecfg.max_handshaking = 4;
  ecfg.max_connections = 16;
  ecfg.hooks = hooks;
  auto ep = bind_quic_endpoint(io.get_executor(), std::move(ecfg));
  if (!ep) {
    w.server->stop();
    drain(io);
    return 0;
  }
  w.ep = *ep;
  w.ep_addr = w.ep->local_addrs().at(0);
  drain(io);  // the endpoint's first registration request

  const udp::endpoint sources[] = {
      udp::endpoint(asio::ip::make_address("127.0.0.1"), 5001),
      udp::endpoint(asio::ip::make_address("127.0.0.1"), 5002),
      udp::endpoint(asio::ip::make_address("127.0.0.2"), 5003),
      udp::endpoint(asio::ip::make_address("::1"), 5004),
      udp::endpoint(asio::ip::make_address("2001:db8::1"), 5005),
      udp::endpoint(asio::ip::make_address("2001:db8::2"), 5006),  // the same /64
      w.ep_addr,
  };
  auto source = [&](uint8_t b) { return sources[b % std::size(sources)]; };
  auto target = [&](uint8_t b) { return b % 5 == 4 ? w.ep->id() : known_key(b).public_key(); };

  Script in(BytesView(reinterpret_cast<const char*>(data), size));
  for (int steps = 0; !in.empty() && steps < 64; ++steps) {
    switch (in.u8() % 7) {
      case 0: {  // anything, to the server
        auto from = source(in.u8());
        to_server(w, in.chunk(), from);
        break;
      }
      case 1: {  // anything, to the endpoint from the relay's address; maybe with its nonce
        uint8_t flags = in.u8();
        size_t seg = in.u8();
        Bytes bytes(in.chunk());
        if ((flags & 1) && w.ep_nonce) {
          relay::Message m;
          std::string why;
          if (relay::decode_into(bytes, m, why)) {
            m.echo = *w.ep_nonce;
            bytes = relay::encode(m);
          }
        }
        to_endpoint(w, bytes, (flags & 2) ? source(flags >> 2) : w.relay_addr, seg);
        break;
      }
      case 2: {  // a whole registration
        auto& key = known_key(in.u8());
        register_key(w, key, source(in.u8()));
        break;
      }
      case 3: {  // a record of a known key
        auto& key = known_key(in.u8());
        auto from = source(in.u8());
        std::vector<udp::endpoint> addrs;
        for (size_t n = in.u8() % (relay::max_addresses + 1); n > 0; --n) addrs.push_back(source(in.u8()));
        relay::Message m;
        m.type = relay::MsgType::publish;
        m.record = relay::sign_addresses(key, in.u16(), std::move(addrs));
        to_server(w, relay::encode(m), from);
        break;
      }
      case 4: {  // a lookup
        relay::Message m;
        m.type = relay::MsgType::lookup;
        auto from = source(in.u8());
        m.query = in.u16();
        m.id = target(in.u8());
        to_server(w, relay::encode(m), from);
        break;
      }
      case 5: {  // a packet to relay
        relay::Message m;
        m.type = relay::MsgType::send;
        auto from = source(in.u8());
        m.id = target(in.u8());
        Bytes payload(in.chunk());
        if (payload.empty()) payload = "x";
        m.payload = payload;
        to_server(w, relay::encode(m), from);
        break;
      }
      default:
        pump(w);
        break;
    }
    // Answers to the made-up sources go nowhere.
    std::erase_if(w.from_server, [&](const Datagram& d) { return d.to != w.ep_addr; });
  }
  pump(w);
  w.ep->shutdown();
  w.server->stop();
  w.ep.reset();
  ep->reset();
  w.server.reset();
  server->reset();
  drain(io);
  return 0;
}
