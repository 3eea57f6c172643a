// The relay path: registering at the relay, publishing our addresses,
// looking a device up, what the relay hands us, and probing the direct
// paths of a relayed connection.
#include "peer/quic_impl.hpp"

namespace holvan::quic {

// A relayed connection keeps trying the peer's direct addresses: the QUIC
// layer validates a path before it moves to it, so a dead address costs
// nothing and a live one takes the connection off the relay.
asio::awaitable<void> QuicImpl::probe_direct(std::shared_ptr<QConn> c, std::vector<udp::endpoint> addrs) {
  auto self = shared_from_this();
  asio::steady_timer t(strand_);
  probe_timers_.insert(&t);
  for (size_t i = 0; !shut_ && c->open() && c->ep; ++i) {
    if (!c->on_relay_path) break;
    auto to = socket_form(normalize(addrs[i % addrs.size()]));
    sockaddr_storage remote;
    socklen_t rlen = to_sockaddr(to, remote);
    sockaddr_storage local;
    socklen_t llen = to_sockaddr(local_ep_, local);
    ngtcp2_path path{};
    path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local);
    path.local.addrlen = llen;
    path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote);
    path.remote.addrlen = rlen;
    if (ngtcp2_conn_initiate_migration(c->conn, &path, now_ts()) == 0) write_conn(*c);
    t.expires_after(cfg_.direct_retry);
    std::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  probe_timers_.erase(&t);
}


void QuicImpl::relay_send(const relay::Message& m) {
  auto bytes = relay::encode(m);
  send_raw(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), cfg_.relay->address);
}

void QuicImpl::publish_addresses() {
  auto addrs = local_addrs_;
  if (observed_.port() != 0 && std::find(addrs.begin(), addrs.end(), observed_) == addrs.end() &&
      addrs.size() < relay::max_addresses)
    addrs.push_back(observed_);
  auto seq = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  relay::Message m;
  m.type = relay::MsgType::publish;
  m.record = relay::sign_addresses(cfg_.secret_key, seq, std::move(addrs));
  relay_send(m);
}

asio::awaitable<void> QuicImpl::relay_loop() {
  auto self = shared_from_this();
  auto& t = relay_timer_;
  while (!shut_) {
    // One nonce per registration: resends keep it, so a slow answer counts.
    if (!reg_nonce_) random_bytes(reg_nonce_.emplace().data(), relay::Nonce{}.size());
    relay::Message m;
    m.type = relay::MsgType::register_request;
    m.id = id_;
    m.echo = *reg_nonce_;
    relay_send(m);
    // Retry quickly until registered, then renew at the refresh interval.
    t->expires_after(relay_online_ ? cfg_.relay_refresh : std::chrono::milliseconds(500));
    std::error_code ec;
    co_await t->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

void QuicImpl::on_relay(const uint8_t* data, size_t len) {
  auto msg = relay::decode(BytesView(reinterpret_cast<const char*>(data), len));
  if (!msg) return;  // a malformed message is dropped
  // Anyone can send from the relay's address; only the relay has seen our nonce.
  auto ours = [&] {
    return reg_nonce_ && sodium_memcmp(msg->echo.data(), reg_nonce_->data(), reg_nonce_->size()) == 0;
  };
  switch (msg->type) {
    case relay::MsgType::challenge: {
      if (!ours()) break;
      relay::Message r;
      r.type = relay::MsgType::register_proof;
      r.id = id_;
      r.nonce = msg->nonce;
      r.sig = relay::sign_registration(cfg_.secret_key, msg->nonce);
      r.echo = *reg_nonce_;
      relay_send(r);
      break;
    }
    case relay::MsgType::registered: {
      if (!ours()) break;
      reg_nonce_.reset();  // answered: a replay of it is dropped
      bool first = !relay_online_;
      relay_online_ = true;
      observed_ = normalize(msg->observed);
      publish_addresses();
      if (first) signal_.notify_all();
      break;
    }
    case relay::MsgType::lookup_reply: {
      auto it = lookups_.find(msg->query);
      if (it == lookups_.end()) break;
      answered_.insert(msg->query);
      if (msg->record) it->second = msg->record;
      signal_.notify_all();
      break;
    }
    case relay::MsgType::not_registered:
      // The relay lost our registration (a restart): register again now, not
      // at the next renewal. Only an answer to a lookup of ours counts.
      if (lookups_.count(msg->query) && !reg_nonce_ && relay_timer_) {
        relay_online_ = false;
        relay_timer_->cancel();
      }
      break;
    case relay::MsgType::deliver:
      on_quic(reinterpret_cast<const uint8_t*>(msg->payload.data()), msg->payload.size(), cfg_.relay->address,
              msg->id);
      break;
    default:
      break;
  }
}

asio::awaitable<std::optional<relay::AddressRecord>> QuicImpl::lookup(const DeviceId& id, Deadline deadline,
                                                                       bool* answered) {
  uint64_t q = next_query_++;
  lookups_[q] = std::nullopt;
  std::optional<relay::AddressRecord> result;
  while (!shut_) {
    relay::Message m;
    m.type = relay::MsgType::lookup;
    m.query = q;
    m.id = id;
    relay_send(m);
    auto retry = std::min(deadline, Clock::now() + std::chrono::milliseconds(300));
    while (!answered_.count(q) && Clock::now() < retry) co_await signal_.wait(retry);
    if (answered_.count(q)) {
      if (answered) *answered = true;
      auto& rec = lookups_[q];
      // The record must be signed by the very key we look for.
      if (rec && rec->id == id && relay::verify_addresses(*rec)) result = rec;
      break;
    }
    if (Clock::now() >= deadline) break;
  }
  lookups_.erase(q);
  answered_.erase(q);
  co_return result;
}

}  // namespace holvan::quic
