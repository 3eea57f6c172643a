// The relay path: registering at the relay, publishing our addresses,
// looking a device up, what the relay hands us, and probing the direct
// paths of a relayed connection.
// GCC 12 takes a coroutine frame's own delete for a mismatched one (a false alarm).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "peer/quic_impl.hpp"

namespace holvan::quic {

namespace {

// How often both ends of a relayed connection send towards each other for
// `punch_for` after it starts or the network changes; then every
// `direct_retry`.
constexpr auto kPunchEvery = std::chrono::milliseconds(250);
// A path probe waits this long before another may cut it short (one path is
// validated at a time, and each probe takes one of the peer's spare ids).
constexpr auto kProbeTime = std::chrono::seconds(1);
constexpr auto kRelayMoveTime = std::chrono::seconds(3);

// A peer's address worth sending to: one host, not a group or nowhere.
bool punchable(const udp::endpoint& ep) {
  const auto a = ep.address();
  if (ep.port() == 0 || a.is_unspecified() || a.is_multicast()) return false;
  return !(a.is_v4() && a.to_v4() == asio::ip::address_v4::broadcast());
}

}  // namespace

bool QuicImpl::probe_path(QConn& c, const udp::endpoint& to, Clock::duration busy) {
  if (c.server || !c.conn || c.state != QConn::State::established || Clock::now() < c.path_busy_until) return false;
  sockaddr_storage remote;
  socklen_t rlen = to_sockaddr(socket_form(to), remote);
  sockaddr_storage local;
  socklen_t llen = to_sockaddr(local_ep_, local);
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local);
  path.local.addrlen = llen;
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote);
  path.remote.addrlen = rlen;
  if (ngtcp2_conn_initiate_migration(c.conn, &path, now_ts()) != 0) return false;
  c.path_busy_until = Clock::now() + busy;
  write_conn(c);
  return true;
}

// A relayed connection keeps trying to leave the relay for a direct path.
// Behind NATs that keep one mapping per socket, a path opens only once both
// ends have sent on it, so both ends send small punch datagrams to each
// other's addresses at once. A punch that arrives shows a path open both
// ways: its dialer probes that path (the QUIC layer validates a path before
// it moves to it, and only a dialer may move), its acceptor punches back.
// Each end takes the other's addresses, its relay-observed one among them,
// only from its signed record; a punch from elsewhere is ignored. The dialer
// also probes the addresses in turn every `direct_retry`, for peers that do
// not punch. Behind a NAT that maps each destination anew no punch arrives
// and the connection simply stays on the relay.
asio::awaitable<void> QuicImpl::punch_paths(std::shared_ptr<QConn> c, std::vector<udp::endpoint> addrs) {
  auto self = shared_from_this();
  asio::steady_timer t(strand_);
  probe_timers_.insert(&t);
  uint64_t epoch = punch_epoch_;
  auto burst_until = Clock::now() + cfg_.punch_for;
  auto next_probe = Clock::now();
  bool fetch = c->server || addrs.empty();
  size_t next = 0;
  while (!shut_ && c->open() && c->ep && c->on_relay_path) {
    if (fetch) {
      // The peer's current record: the relay's lookup checks its signature.
      fetch = false;
      const Deadline until = Clock::now() + std::chrono::seconds(2);
      LookupOutcome found = co_await lookup(c->remote, until);
      if (found.record) addrs = found.record->addrs;
      else if (auto kept = book_.find(c->remote)) addrs = kept->record.addrs;
    }
    c->punch_to.clear();
    for (const auto& a : addrs)
      if (punchable(normalize(a)) && c->punch_to.size() < relay::max_addresses) c->punch_to.push_back(normalize(a));
    for (const auto& a : c->punch_to) send_raw(&kPunch, 1, a);
    // A blind probe: a punch that arrives may cut it short.
    if (!c->punch_to.empty() && Clock::now() >= next_probe &&
        probe_path(*c, c->punch_to[next % c->punch_to.size()], Clock::duration::zero())) {
      ++next;
      next_probe = Clock::now() + cfg_.direct_retry;
    }
    const bool burst = Clock::now() < burst_until;
    t.expires_after(burst ? std::min<std::chrono::milliseconds>(kPunchEvery, cfg_.direct_retry) : cfg_.direct_retry);
    std::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (punch_epoch_ != epoch) {
      // The network changed: the addresses may have too, on either side.
      epoch = punch_epoch_;
      burst_until = Clock::now() + cfg_.punch_for;
      fetch = true;
    }
  }
  c->punch_to.clear();
  probe_timers_.erase(&t);
}

void QuicImpl::on_punch(const udp::endpoint& from) {
  std::vector<std::shared_ptr<QConn>> open_to;
  for (const auto& c : conns_)
    if (c->open() && c->on_relay_path && std::find(c->punch_to.begin(), c->punch_to.end(), from) != c->punch_to.end())
      open_to.push_back(c);
  for (const auto& c : open_to) {
    if (!c->server) {
      probe_path(*c, from, kProbeTime);
    } else if (Clock::now() >= c->path_busy_until) {
      c->path_busy_until = Clock::now() + std::chrono::milliseconds(100);
      send_raw(&kPunch, 1, from);
    }
  }
}


void QuicImpl::relay_send(const relay::Message& m, const RelayLink& link) {
  if (link.address.port() == 0) return;
  auto bytes = relay::encode(m);
  send_raw(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), link.address);
}

void QuicImpl::publish_addresses(const RelayLink& link) {
  std::vector<udp::endpoint> addrs;
  {
    std::lock_guard lock(addrs_mu_);
    addrs = local_addrs_;
  }
  // What every relay sees of us: behind a NAT, the mapped addresses.
  for (auto& l : relays_) {
    if (l->observed.port() != 0 && std::find(addrs.begin(), addrs.end(), l->observed) == addrs.end() &&
        addrs.size() < relay::max_addresses)
      addrs.push_back(l->observed);
  }
  // What the router maps to us, when it does.
  if (mapper_)
    if (auto m = mapper_->current(); m && std::find(addrs.begin(), addrs.end(), m->external) == addrs.end() &&
                                     addrs.size() < relay::max_addresses)
      addrs.push_back(m->external);
  auto seq = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  relay::Message m;
  m.type = relay::MsgType::publish;
  m.record = relay::sign_addresses(cfg_.secret_key, seq, std::move(addrs));
  relay_send(m, link);
}

// Our relayed connections through a relay that stopped answering move to
// another one we are registered with; the peer follows once the new path is
// validated (a dialer's move: only it may start one).
void QuicImpl::move_off_relay(const RelayLink& gone) {
  const RelayLink* to = nullptr;
  for (auto& l : relays_)
    if (!to && l.get() != &gone && l->online) to = l.get();
  if (!to) return;
  auto conns = std::vector<std::shared_ptr<QConn>>(conns_.begin(), conns_.end());
  for (auto& c : conns) {
    if (c->server || !c->open() || !c->relay_peer || !c->conn || c->state != QConn::State::established) continue;
    auto* cur = ngtcp2_conn_get_path(c->conn);
    if (normalize(from_sockaddr(cur->remote.addr)) != gone.address) continue;
    sockaddr_storage remote, local;
    ngtcp2_path path{};
    path.remote.addrlen = to_sockaddr(socket_form(to->address), remote);
    path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote);
    path.local.addrlen = to_sockaddr(to->local, local);
    path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local);
    if (ngtcp2_conn_initiate_migration(c->conn, &path, now_ts()) == 0) {
      // One path is validated at a time: no direct probe cuts this one short.
      c->path_busy_until = Clock::now() + kRelayMoveTime;
      write_conn(*c);
    }
  }
}

asio::awaitable<void> QuicImpl::resolve_relay(RelayLink& link) {
  std::vector<udp::endpoint> found;
  const uint16_t port = link.url.address.port();
  if (link.url.host.empty()) {
    found.push_back(link.url.address);
  } else if (cfg_.resolve) {
    for (const auto& a : cfg_.resolve(link.url.host)) found.emplace_back(a, port);
  } else {
    udp::resolver resolver(strand_);
    std::error_code ec;
    auto results = co_await resolver.async_resolve(link.url.host, std::to_string(port),
                                                   udp::resolver::numeric_service,
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (!ec)
      for (const auto& r : results) found.push_back(r.endpoint());
  }
  std::vector<udp::endpoint> usable;
  for (auto ep : found) {
    ep = normalize(ep);
    // An IPv4 socket cannot reach an IPv6 address.
    if (!link.url.host.empty() && ep.address().is_v6() && !local_ep_.address().is_v6()) continue;
    if (std::find(usable.begin(), usable.end(), ep) == usable.end()) usable.push_back(ep);
  }
  link.candidates = std::move(usable);
  link.next = 0;
  link.address = link.candidates.empty() ? udp::endpoint{} : link.candidates.front();
}

asio::awaitable<void> QuicImpl::relay_loop(RelayLink& link) {
  auto self = shared_from_this();
  auto& t = link.timer;
  while (!shut_) {
    if (link.address.port() == 0) co_await resolve_relay(link);
    if (shut_) break;
    if (link.address.port() != 0) {
      // One nonce per registration: resends keep it, so a slow answer counts.
      if (!link.reg_nonce) random_bytes(link.reg_nonce.emplace().data(), relay::Nonce{}.size());
      relay::Message m;
      m.type = relay::MsgType::register_request;
      m.id = id_;
      m.echo = *link.reg_nonce;
      relay_send(m, link);
      // About two seconds without an answer: the relay is gone from this
      // address. Take its next one; after the last, resolve its name again.
      if (++link.unanswered > 4) {
        if (link.online) {
          link.online = false;
          note_relays();
          move_off_relay(link);
          signal_.notify_all();
        }
        link.unanswered = 0;
        if (++link.next < link.candidates.size()) link.address = link.candidates[link.next];
        else if (!link.url.host.empty()) link.address = udp::endpoint{};
        else link.next = 0;
      }
    }
    // Retry quickly until registered, then renew at the refresh interval.
    std::error_code ec;
    t.expires_after(link.address.port() != 0 ? std::chrono::milliseconds(500) : std::chrono::milliseconds(1000));
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!shut_ && link.online && link.unanswered == 0 && !ec) {
      t.expires_after(std::max<std::chrono::milliseconds>(cfg_.relay_refresh - std::chrono::milliseconds(500),
                                                          std::chrono::milliseconds(0)));
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
}

void QuicImpl::on_relay(const uint8_t* data, size_t len, RelayLink& link) {
  auto msg = relay::decode(BytesView(reinterpret_cast<const char*>(data), len));
  if (!msg) return;  // a malformed message is dropped
  // Anyone can send from the relay's address; only the relay has seen our nonce.
  auto ours = [&] {
    return link.reg_nonce && sodium_memcmp(msg->echo.data(), link.reg_nonce->data(), link.reg_nonce->size()) == 0;
  };
  switch (msg->type) {
    case relay::MsgType::challenge: {
      if (!ours()) break;
      relay::Message r;
      r.type = relay::MsgType::register_proof;
      r.id = id_;
      r.nonce = msg->nonce;
      r.sig = relay::sign_registration(cfg_.secret_key, msg->nonce);
      r.echo = *link.reg_nonce;
      relay_send(r, link);
      break;
    }
    case relay::MsgType::registered: {
      if (!ours()) break;
      link.reg_nonce.reset();  // answered: a replay of it is dropped
      link.unanswered = 0;
      bool first = !link.online;
      link.online = true;
      if (first) note_relays();
      link.observed = normalize(msg->observed);
      publish_addresses(link);
      if (first) signal_.notify_all();
      break;
    }
    case relay::MsgType::lookup_reply: {
      auto it = lookups_.find(msg->query);
      if (it == lookups_.end()) break;
      auto& p = it->second;
      p.answered.insert(&link);
      p.outcome.answered = p.answered.size();
      // The record must be signed by the very key we look for.
      if (msg->record && !p.outcome.record && msg->record->id == p.id && relay::verify_addresses(*msg->record)) {
        p.outcome.record = msg->record;
        p.outcome.from = &link;
        book_.learn(*msg->record, std::chrono::system_clock::now());
      }
      signal_.notify_all();
      break;
    }
    case relay::MsgType::not_registered:
      // The relay lost our registration (a restart): register again now, not
      // at the next renewal. Only an answer to a lookup of ours counts.
      if (lookups_.count(msg->query) && !link.reg_nonce) {
        link.online = false;
        link.unanswered = 0;
        note_relays();
        link.timer.cancel();
      }
      break;
    case relay::MsgType::deliver:
      on_quic(reinterpret_cast<const uint8_t*>(msg->payload.data()), msg->payload.size(), link.address, msg->id);
      break;
    default:
      break;
  }
}

void QuicImpl::note_path(QConn& c) {
  if (!c.conn || !c.remote_known) return;
  ngtcp2_conn_stat stat{};
  ngtcp2_conn_get_conn_stat(c.conn, &stat);
  ReachReport::Path p;
  p.relayed = c.on_relay_path;
  p.rtt = std::chrono::milliseconds(stat.smoothed_rtt / NGTCP2_MILLISECONDS);
  p.when = std::chrono::system_clock::now();
  c.path_noted = now_ts();
  std::lock_guard lock(reach_mu_);
  auto it = reach_.peers.find(c.remote);
  // Another connection to the teammate went directly lately (a live one is
  // heard of at least at every keep-alive): that is how it is reached,
  // whatever path a second connection still takes.
  if (it != reach_.peers.end() && p.relayed && !it->second.relayed &&
      p.when - it->second.when < std::chrono::seconds(10))
    return;
  if (reach_.peers.size() < 4096 || it != reach_.peers.end()) reach_.peers[c.remote] = p;
}

void QuicImpl::note_relays() {
  std::lock_guard lock(reach_mu_);
  reach_.local_lookup = reader_ != nullptr;
  reach_.relays.clear();
  for (auto& l : relays_) reach_.relays.push_back(ReachReport::Relay{l->url.text, l->online});
}

void QuicImpl::refresh_record(const DeviceId& id) {
  // A teammate met through the local lookup: its announced record is kept.
  if (reader_) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    if (auto heard = reader_->find(id, ms)) book_.learn(*heard, std::chrono::system_clock::now());
  }
  if (shut_ || !relay_online() || refreshing_.count(id)) return;
  auto kept = book_.find(id);
  if (kept && std::chrono::system_clock::now() - kept->learnt < std::chrono::minutes(5)) return;
  refreshing_.insert(id);
  auto self = shared_from_this();
  asio::co_spawn(strand_, [self, id] { return self->fetch_record(id); }, asio::detached);
}

asio::awaitable<void> QuicImpl::fetch_record(DeviceId id) {
  auto self = shared_from_this();
  (void)co_await lookup(id, Clock::now() + std::chrono::seconds(5));  // the reply is learnt
  refreshing_.erase(id);
}

asio::awaitable<LookupOutcome> QuicImpl::lookup(const DeviceId& id, Deadline deadline) {
  std::vector<RelayLink*> asked;
  bool any_online = relay_online();
  for (auto& l : relays_)
    if (l->address.port() != 0 && (l->online || !any_online)) asked.push_back(l.get());
  LookupOutcome result;
  result.asked = asked.size();
  if (asked.empty()) co_return result;
  uint64_t q = next_query_++;
  lookups_[q].id = id;
  while (!shut_) {
    for (auto* l : asked) {
      if (lookups_[q].answered.count(l)) continue;
      relay::Message m;
      m.type = relay::MsgType::lookup;
      m.query = q;
      m.id = id;
      relay_send(m, *l);
    }
    auto retry = std::min(deadline, Clock::now() + std::chrono::milliseconds(300));
    bool done = false;
    while (!done && Clock::now() < retry) {
      co_await signal_.wait(retry);
      auto& p = lookups_[q];
      done = p.outcome.record.has_value() || p.answered.size() >= asked.size();
    }
    if (done || Clock::now() >= deadline) break;
  }
  result = lookups_[q].outcome;
  result.asked = asked.size();
  result.asked_by.insert(asked.begin(), asked.end());
  result.answered_by = lookups_[q].answered;
  lookups_.erase(q);
  co_return result;
}

}  // namespace holvan::quic
