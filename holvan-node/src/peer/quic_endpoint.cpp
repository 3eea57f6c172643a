// The endpoint: the socket, receiving and routing datagrams, dialing and
// accepting, shutting down, and the handle the rest of the daemon holds.
#include "peer/quic_endpoint.hpp"

#include "peer/quic_impl.hpp"

namespace holvan::quic {

Result<void> QuicImpl::start() {
  if (sodium_init() < 0) return fail("libsodium failed to start");
  id_ = cfg_.secret_key.public_key();
  auto creds = make_creds(cfg_.secret_key, cfg_.present_key.value_or(id_));
  if (!creds) return std::unexpected(creds.error());
  creds_ = std::move(*creds);
  // The reset secret derives from the device key, so it survives restarts.
  crypto_generichash(reset_secret_.data(), reset_secret_.size(), reinterpret_cast<const unsigned char*>("stateless reset"),
                     15, cfg_.secret_key.seed.data(), cfg_.secret_key.seed.size());
  random_bytes(retry_secret_.data(), retry_secret_.size());
  random_bytes(reinterpret_cast<uint8_t*>(&next_query_), sizeof next_query_);
  // GnuTLS keeps at most 8 identifiers of at most 32 bytes each.
  if (cfg_.alpns.size() > 8) return fail("at most 8 protocol identifiers can be accepted");
  for (auto& a : cfg_.alpns) {
    if (a.empty() || a.size() > 32) return fail("protocol identifier must be 1 to 32 bytes: " + a);
  }

  ngtcp2_settings_default(&settings_);
  TransportConfig tc = cfg_.transport.value_or(TransportConfig{});
  if (cfg_.transport) {
    switch (tc.cc) {
      case CongestionControl::cubic: settings_.cc_algo = NGTCP2_CC_ALGO_CUBIC; break;
      case CongestionControl::reno: settings_.cc_algo = NGTCP2_CC_ALGO_RENO; break;
      case CongestionControl::bbr: settings_.cc_algo = NGTCP2_CC_ALGO_BBR; break;
      case CongestionControl::bbr2: settings_.cc_algo = NGTCP2_CC_ALGO_BBR2; break;
    }
    // The initial window is ten full datagrams (14,520 bytes): the library
    // derives it from the datagram size, and capping datagrams at 1,200 bytes
    // for a 12,000-byte window would also cap every later packet.
  }
  settings_.initial_rtt = static_cast<ngtcp2_duration>(tc.initial_rtt.count()) * NGTCP2_MILLISECONDS;
  settings_.handshake_timeout = static_cast<ngtcp2_duration>(tc.handshake_timeout.count()) * NGTCP2_MILLISECONDS;
  settings_.max_window = tc.max_window;
  settings_.max_stream_window = tc.max_stream_window;

  book_ = AddressBook(cfg_.address_book);
  (void)book_.load(std::chrono::system_clock::now());

  std::error_code ec;
  auto bind_ep = cfg_.bind;
  sock_.open(bind_ep.protocol(), ec);
  if (!ec && bind_ep.address().is_v6()) sock_.set_option(asio::ip::v6_only(false), ec), ec = {};
  // The port of the last run when it is free: teammates keep our addresses.
  bool bound = false;
  if (!ec && bind_ep.port() == 0 && book_.own_port()) {
    std::error_code taken;
    sock_.bind(udp::endpoint(bind_ep.address(), *book_.own_port()), taken);
    bound = !taken;
  }
  if (!ec && !bound) sock_.bind(bind_ep, ec);
  if (ec) return std::unexpected(Error::from_error_code(ec).context("cannot bind the peer endpoint to " +
                                                                   bind_ep.address().to_string() + ":" +
                                                                   std::to_string(bind_ep.port())));
  sock_.non_blocking(true, ec);
  int fd = sock_.native_handle();
  int size = 8 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  int one = 1;
  setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one);
  local_ep_ = sock_.local_endpoint(ec);
  book_.set_own_port(local_ep_.port());

  refresh_local_addrs();

  // Made before the loops that read it start; started once the relay links
  // it publishes to are made.
  if (cfg_.port_mapping) mapper_ = std::make_unique<PortMapper>(*cfg_.port_mapping);
  auto self = shared_from_this();
  asio::co_spawn(strand_, [self] { return self->recv_loop(); }, asio::detached);
  if (cfg_.local_lookup) start_local_lookup();
  if (cfg_.local_lookup || cfg_.relay || !cfg_.relays.empty() || cfg_.port_mapping) start_netlink();
  std::vector<RelayUrl> urls;
  if (cfg_.relay) urls.push_back(*cfg_.relay);
  urls.insert(urls.end(), cfg_.relays.begin(), cfg_.relays.end());
  for (auto& u : urls) {
    auto link = std::make_unique<RelayLink>(strand_, std::move(u));
    // A local address of its own per relay (never on the wire): the QUIC
    // layer moves a connection only to a path whose local side differs.
    uint16_t fake = static_cast<uint16_t>(1 + relays_.size());
    if (fake >= local_ep_.port() && local_ep_.port() != 0) ++fake;
    link->local = udp::endpoint(local_ep_.address(), fake);
    relays_.push_back(std::move(link));
  }
  note_relays();
  for (auto& link : relays_) {
    RelayLink* l = link.get();
    asio::co_spawn(strand_, [self, l] { return self->relay_loop(*l); }, asio::detached);
  }
  if (mapper_) {
    // Holds no reference on the mapper's thread: the endpoint (and with it
    // the mapper, which joins that thread) never ends there.
    std::weak_ptr<QuicImpl> weak = self;
    mapper_->start(local_ep_.port(), [weak, strand = strand_] {
      asio::post(strand, [weak] {
        auto s = weak.lock();
        if (!s || s->shut_) return;
        for (auto& l : s->relays_)
          if (l->online) s->publish_addresses(*l);
      });
    });
  }
  return {};
}

// The addresses we can be dialed at: every interface's when the socket is
// bound to all of them. Taken again when the kernel says they changed.
void QuicImpl::refresh_local_addrs() {
  std::vector<udp::endpoint> addrs;
  if (local_ep_.address().is_unspecified()) {
    ifaddrs* ifs = nullptr;
    if (getifaddrs(&ifs) == 0) {
      for (auto* i = ifs; i; i = i->ifa_next) {
        if (!i->ifa_addr) continue;
        if (i->ifa_addr->sa_family != AF_INET && !(i->ifa_addr->sa_family == AF_INET6 && local_ep_.address().is_v6()))
          continue;
        auto ep = from_sockaddr(i->ifa_addr);
        if (ep.address().is_v6() && ep.address().to_v6().is_link_local()) continue;
        ep.port(local_ep_.port());
        if (addrs.size() < relay::max_addresses && std::find(addrs.begin(), addrs.end(), ep) == addrs.end())
          addrs.push_back(ep);
      }
      freeifaddrs(ifs);
    }
  } else {
    addrs.push_back(local_ep_);
  }
  std::lock_guard lock(addrs_mu_);
  local_addrs_ = std::move(addrs);
}

asio::awaitable<void> QuicImpl::recv_loop() {
  auto self = shared_from_this();
  std::vector<uint8_t> buf(kRecvBuf);
  for (;;) {
    std::error_code ec;
    co_await sock_.async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (shut_ || ec == asio::error::operation_aborted || !sock_.is_open()) co_return;
    int fd = sock_.native_handle();
    for (int i = 0; i < 256 && !shut_; ++i) {
      sockaddr_storage from{};
      iovec iov{buf.data(), buf.size()};
      alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(int)) * 2];
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = ctrl;
      msg.msg_controllen = sizeof ctrl;
      ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
      if (n < 0) break;
      size_t seg = static_cast<size_t>(n);
      for (auto* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
        if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
          int gso;
          std::memcpy(&gso, CMSG_DATA(cm), sizeof gso);
          if (gso > 0) seg = static_cast<size_t>(gso);
        }
      }
      auto src = normalize(from_sockaddr(reinterpret_cast<sockaddr*>(&from)));
      if (cfg_.hooks && (cfg_.hooks->drop_all || cfg_.hooks->drop_incoming ||
                         (cfg_.hooks->block_direct && !is_relay(src))))
        continue;
      stat_udp_received_ += static_cast<uint64_t>(n);
      on_buffer(buf.data(), static_cast<size_t>(n), seg, src);
    }
    end_batch();
    if (shut_) co_return;
  }
}

void QuicImpl::end_batch() {
  if (!shut_) {
    // One write pass per connection the batch's packets were read into: the
    // others have nothing new to send, and with hundreds of connections a
    // pass over all of them for every packet is most of an idle run's work.
    std::vector<std::shared_ptr<QConn>> touched;
    touched.swap(touched_);
    for (auto& c : touched) {
      c->in_touched = false;
      if (c->open()) write_conn(*c);
    }
    touched.clear();
    if (touched_.empty()) touched.swap(touched_);  // keeps the buffer
  }
  in_batch_ = false;
  if (pending_wake_) {
    pending_wake_ = false;
    signal_.notify_all();
  }
}

void QuicImpl::on_datagram(const uint8_t* data, size_t len, const udp::endpoint& from) {
  if (len == 0) return;
  if (auto* link = relay_at(from)) {
    on_relay(data, len, *link);
    return;
  }
  if (len == 1 && data[0] == kPunch) {
    on_punch(from);
    return;
  }
  on_quic(data, len, from, std::nullopt);
}

void QuicImpl::on_quic(const uint8_t* data, size_t len, const udp::endpoint& from,
                       const std::optional<DeviceId>& via) {
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    uint8_t out[256];
    uint32_t sv[] = {NGTCP2_PROTO_VER_V1};
    uint8_t r;
    random_bytes(&r, 1);
    auto n = ngtcp2_pkt_write_version_negotiation(out, sizeof out, r, vc.scid, vc.scidlen, vc.dcid, vc.dcidlen, sv, 1);
    if (n > 0 && !via) send_raw(out, static_cast<size_t>(n), from);
    return;
  }
  if (rv != 0) return;
  auto it = by_cid_.find(cid_key(vc.dcid, vc.dcidlen));
  if (it != by_cid_.end()) {
    auto c = it->second;
    if (c->state == QConn::State::closing) {
      // Answer a peer that missed our close, at most once per 100 ms.
      auto now = now_ts();
      if (!c->close_pkt.empty() && now - c->last_close_sent > 100 * NGTCP2_MILLISECONDS) {
        c->last_close_sent = now;
        send_packets(*c, from, reinterpret_cast<const uint8_t*>(c->close_pkt.data()), c->close_pkt.size(), 0);
      }
      return;
    }
    if (!c->open()) return;
    read_pkt(c, data, len, from, via.has_value());
    return;
  }
  if (!(data[0] & 0x80)) {
    // A stateless reset carries no id of ours: offer it to the connections
    // on that path, which recognise their peer's token.
    std::vector<std::shared_ptr<QConn>> on_path;
    for (auto& c : conns_)
      if (c->open() && c->peer_ep == from && c->relay_peer == via) on_path.push_back(c);
    for (auto& c : on_path) read_pkt(c, data, len, from, via.has_value());
    if (on_path.empty()) send_stateless_reset(vc.dcid, vc.dcidlen, len, from, via);
    return;
  }
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  if (shut_ || conns_.size() >= cfg_.max_connections) return;  // the client will retry or give up
  // An Initial back with our Retry token comes from an address that answers.
  std::optional<ngtcp2_cid> odcid;
  if (hd.type == NGTCP2_PKT_INITIAL && hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    sockaddr_storage sa;
    socklen_t salen = to_sockaddr(socket_form(from), sa);
    ngtcp2_cid cid;
    if (ngtcp2_crypto_verify_retry_token(&cid, hd.token.base, hd.token.len, retry_secret_.data(), retry_secret_.size(),
                                         hd.version, reinterpret_cast<ngtcp2_sockaddr*>(&sa), salen, &hd.dcid,
                                         kRetryTokenLifetime, now_ts()) != 0) {
      send_token_refusal(hd, len, from, via);
      return;
    }
    odcid = cid;
  }
  if (handshaking_ >= cfg_.max_handshaking) return;
  // Past half the slots, a slot goes only to an address that answered a
  // Retry: Initials from forged addresses cannot keep real peers out. (A
  // relayed one too: anyone can send from the relay's address.)
  if (!odcid && handshaking_ >= (cfg_.max_handshaking + 1) / 2) {
    send_retry(hd, len, from, via);
    return;
  }
  auto c = new_conn(true, from, via, &hd, "", odcid ? &*odcid : nullptr);
  if (!c) return;
  read_pkt(*c, data, len, from, via.has_value());
}

asio::awaitable<Result<std::shared_ptr<QConn>>> QuicImpl::accept() {
  for (;;) {
    if (shut_) co_return fail("endpoint shut down");
    while (!accepted_.empty()) {
      auto c = accepted_.front();
      accepted_.pop_front();
      if (c->open()) co_return c;
    }
    co_await signal_.wait(no_deadline);
  }
}

asio::awaitable<Result<std::shared_ptr<QConn>>> QuicImpl::attempt(const PeerAddr& peer, const std::string& alpn,
                                                                  const udp::endpoint& addr,
                                                                  std::optional<DeviceId> via, Deadline deadline,
                                                                  bool* answered) {
  auto c = new_conn(false, normalize(addr), via, nullptr, alpn);
  if (!c) co_return std::unexpected(c.error());
  auto conn = *c;
  conn->expected = peer.id;
  write_conn(*conn);
  for (;;) {
    if (conn->state == QConn::State::established) {
      *answered = true;
      co_return conn;
    }
    if (!conn->open()) {
      auto info = conn->get_info().value_or(CloseInfo{});
      if (info.kind == CloseInfo::Kind::application && info.reason == "duplicate") {
        // The crossing dial won: hand out the survivor.
        for (auto& other : conns_)
          if (other->state == QConn::State::established && other->remote == peer.id && other->alpn == alpn) {
            *answered = true;
            co_return other;
          }
      }
      // A refusal is an answer: the peer is there and said no.
      *answered = info.kind != CloseInfo::Kind::idle && !(info.kind == CloseInfo::Kind::transport &&
                                                          info.reason == "handshake timed out");
      co_return fail(info.reason.empty() ? info.describe() : info.reason);
    }
    if (shut_) co_return fail("endpoint shut down");
    if (!co_await signal_.wait(deadline)) {
      end_conn(conn, QConn::State::closed, CloseInfo{CloseInfo::Kind::transport, false, 0, "timed out"});
      co_return fail("timed out");
    }
  }
}

asio::awaitable<Result<std::shared_ptr<QConn>>> QuicImpl::connect(PeerAddr peer, std::string alpn,
                                                                  Deadline deadline) {
  if (shut_) co_return fail("endpoint shut down");
  if (alpn.empty() || alpn.size() > 32) co_return fail("protocol identifier must be 1 to 32 bytes");
  if (peer.id == id_) co_return fail("cannot dial this device itself");
  if (single_alpn(alpn)) {
    for (auto& c : conns_)
      if (c->state == QConn::State::established && c->remote == peer.id && c->alpn == alpn) co_return c;
  }
  auto addrs = peer.direct;
  // Without an address there is no path; the cause names what a person can fix.
  // Known addresses that were tried are named: a person sees what failed.
  std::vector<udp::endpoint> tried;
  const auto unknown = [&](std::string why) {
    if (tried.empty()) return std::unexpected(Error(std::move(why)).context("no address known for " + peer.id.hex()));
    std::string list;
    for (const auto& a : tried)
      list += (list.empty() ? "" : ", ") + (a.address().is_v6() ? "[" + a.address().to_string() + "]"
                                                                   : a.address().to_string()) +
              ":" + std::to_string(a.port());
    return std::unexpected(
        Error(std::move(why)).context("the addresses known for " + peer.id.hex() + " (" + list + ") do not answer"));
  };
  // The addresses of its signed record met before come first: a dial needs
  // no relay to reach a teammate it reached once. One that does not answer,
  // or answers with another key (the address went to another device), is
  // passed over.
  for (const auto& a : book_.addresses(peer.id, std::chrono::system_clock::now())) {
    if (std::find(addrs.begin(), addrs.end(), a) != addrs.end()) continue;
    bool answered = false;
    auto until = std::min(deadline, Clock::now() + cfg_.direct_timeout);
    auto c = co_await attempt(peer, alpn, a, std::nullopt, until, &answered);
    if (c) co_return c;
    tried.push_back(a);
    if (Clock::now() >= deadline) co_return fail("timed out");
  }
  // What the local network announced, waited for a moment when nothing else is known.
  if (reader_) {
    const auto now_ms = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
    auto heard = reader_->find(peer.id, now_ms());
    if (!heard && addrs.empty() && relays_.empty()) {
      auto until = std::min(deadline, Clock::now() + cfg_.local_lookup->dial_wait);
      while (!heard && !shut_ && Clock::now() < until) {
        co_await signal_.wait(until);
        heard = reader_->find(peer.id, now_ms());
      }
    }
    if (heard)
      for (const auto& a : heard->addrs)
        if (std::find(tried.begin(), tried.end(), a) == tried.end() &&
            std::find(addrs.begin(), addrs.end(), a) == addrs.end())
          addrs.push_back(a);
  }
  if (addrs.empty() && relays_.empty() && reader_)
    co_return unknown(
        "not announced on the local network, and no relay is set: on different networks, give both daemons a "
        "relay's address in HOLVAN_RELAY_URL");
  if (addrs.empty() && relays_.empty())
    co_return unknown("no relay is set: give both daemons the relay's address in HOLVAN_RELAY_URL");
  RelayLink* via = nullptr;  // a relay that knows the device
  if (addrs.empty()) {
    auto found = co_await lookup(peer.id, std::min(deadline, Clock::now() + std::chrono::seconds(5)));
    if (found.record) {
      via = found.from;
      for (const auto& a : found.record->addrs)
        if (std::find(tried.begin(), tried.end(), a) == tried.end()) addrs.push_back(a);
    }
    // Not registered at any relay: neither a direct nor a relayed path exists.
    if (!found.record && found.answered == 0) co_return unknown(relays_unanswered());
    if (!found.record && relays_.size() == 1)
      co_return unknown("the relay does not know that device: is its daemon running and signed in?");
    if (!found.record)
      co_return unknown("no relay knows that device (" + relays_asked(found) +
                        "): is its daemon running and signed in?");
  }
  bool relay = relay_online();
  Error last("no address known for " + peer.id.hex());
  for (size_t i = 0; i < addrs.size(); ++i) {
    bool last_try = i + 1 == addrs.size() && !relay;
    auto until = last_try ? deadline : std::min(deadline, Clock::now() + cfg_.direct_timeout);
    bool answered = false;
    auto c = co_await attempt(peer, alpn, addrs[i], std::nullopt, until, &answered);
    if (c) co_return c;
    if (answered) co_return std::unexpected(c.error());
    last = c.error();
    if (Clock::now() >= deadline) co_return fail("timed out");
  }
  if (relay && !via) {
    auto found = co_await lookup(peer.id, std::min(deadline, Clock::now() + std::chrono::seconds(2)));
    via = found.from;
  }
  if (relay && !(via && via->online)) {
    for (auto& l : relays_)
      if (!(via && via->online) && l->online) via = l.get();
  }
  if (relay && via) {
    bool answered = false;
    auto c = co_await attempt(peer, alpn, via->address, peer.id, deadline, &answered);
    if (!c) co_return std::unexpected(c.error());
    auto probe = addrs;
    probe.insert(probe.end(), tried.begin(), tried.end());
    auto self = shared_from_this();
    asio::co_spawn(strand_, [self, conn = *c, probe] { return self->punch_paths(conn, probe); }, asio::detached);
    co_return c;
  }
  co_return std::unexpected(last);
}

std::string QuicImpl::relays_unanswered() const {
  if (relays_.size() == 1) return "the relay at " + relays_.front()->url.text + " does not answer: is it running?";
  std::string names;
  for (auto& l : relays_) names += (names.empty() ? "" : ", ") + l->url.text;
  return "the relays at " + names + " do not answer: are they running?";
}

// What each relay said of a device it was asked about.
std::string QuicImpl::relays_asked(const LookupOutcome& found) const {
  std::string out;
  for (auto& l : relays_) {
    const char* said = found.answered_by.count(l.get()) ? "does not know it"
                       : found.asked_by.count(l.get())  ? "no answer"
                                                        : "not registered there";
    out += (out.empty() ? "" : ", ") + l->url.text + ": " + said;
  }
  return out;
}

void QuicImpl::shutdown() {
  if (shut_) return;
  auto conns = std::vector<std::shared_ptr<QConn>>(conns_.begin(), conns_.end());
  for (auto& c : conns) {
    if (c->open()) close_app(c, 0, "");
    c->set_info(CloseInfo{CloseInfo::Kind::local, false, 0, ""});
  }
  shut_ = true;
  for (auto& c : conns) remove_conn(c);
  for (auto& c : conns) c->ep = nullptr;
  accepted_.clear();
  std::error_code ec;
  sock_.close(ec);
  for (auto& l : relays_) l->timer.cancel();
  if (ann_timer_) ann_timer_->cancel();
  if (netlink_timer_) netlink_timer_->cancel();
  if (netlink_) netlink_->close(ec);
  if (ann4_) ann4_->close(ec);
  if (ann6_) ann6_->close(ec);
  for (auto* t : probe_timers_) t->cancel();
  if (mapper_) mapper_->request_stop();
  signal_.notify_all();
}

asio::awaitable<bool> QuicImpl::online(Deadline deadline) {
  bool waiting = !relays_.empty();
  while (waiting && !relay_online() && !shut_) {
    bool notified = co_await signal_.wait(deadline);
    if (!notified) waiting = false;
  }
  co_return relay_online();
}

namespace {

class QuicEndpointHandle : public PeerEndpoint {
 public:
  explicit QuicEndpointHandle(std::shared_ptr<QuicImpl> impl) : impl_(std::move(impl)) {}
  ~QuicEndpointHandle() override { shutdown(); }

  const DeviceId& id() const override { return impl_->id_; }
  asio::any_io_executor get_executor() const override { return impl_->strand_.get_inner_executor(); }

  asio::awaitable<Result<std::shared_ptr<PeerConnection>>> connect(PeerAddr peer, std::string alpn,
                                                                  Deadline deadline) override {
    auto impl = impl_;
    auto r = co_await run_on(impl->strand_, [&]() { return impl->connect(std::move(peer), std::move(alpn), deadline); });
    if (!r) co_return std::unexpected(r.error());
    co_return connection_handle(impl, *r);
  }

  asio::awaitable<Result<std::shared_ptr<PeerConnection>>> accept() override {
    auto impl = impl_;
    auto r = co_await run_on(impl->strand_, [&]() { return impl->accept(); });
    if (!r) co_return std::unexpected(r.error());
    co_return connection_handle(impl, *r);
  }

  asio::awaitable<bool> online(Deadline deadline) override {
    auto impl = impl_;
    co_return co_await run_on(impl->strand_, [&]() { return impl->online(deadline); });
  }

  std::vector<asio::ip::udp::endpoint> local_addrs() const override {
    std::lock_guard lock(impl_->addrs_mu_);
    return impl_->local_addrs_;
  }

  void shutdown() override {
    asio::post(impl_->strand_, [impl = impl_] { impl->shutdown(); });
  }

  ReachReport reach() const override {
    ReachReport r;
    {
      std::lock_guard lock(impl_->reach_mu_);
      r = impl_->reach_;
    }
    if (impl_->mapper_)
      if (auto m = impl_->mapper_->current())
        r.mapped_ports.push_back(ReachReport::Mapped{m->protocol, m->external, m->gateway, m->expires});
    return r;
  }

  // The router's mapping is deleted by the mapper's thread once shut down.
  asio::awaitable<void> stopped(Deadline deadline) override {
    if (!impl_->mapper_) co_return;
    asio::steady_timer tick(co_await asio::this_coro::executor);
    while (!impl_->mapper_->done() && std::chrono::steady_clock::now() < deadline) {
      tick.expires_after(std::chrono::milliseconds(20));
      co_await tick.async_wait(asio::use_awaitable);
    }
  }

  std::shared_ptr<QuicImpl> impl_;
};

}  // namespace

}  // namespace holvan::quic

namespace holvan {

using quic::QuicEndpointHandle;
using quic::QuicImpl;
using quic::normalize;

Result<std::shared_ptr<PeerEndpoint>> bind_quic_endpoint(asio::any_io_executor ex, QuicEndpointConfig config) {
  auto impl = std::make_shared<QuicImpl>(std::move(ex), std::move(config));
  HV_TRYV(impl->start());
  return std::shared_ptr<PeerEndpoint>(std::make_shared<QuicEndpointHandle>(std::move(impl)));
}

bool local_lookup_from_value(const char* value) { return !(value != nullptr && std::string_view(value) == "off"); }

bool direct_blocked_from_value(const char* value) { return value != nullptr && std::string_view(value) == "1"; }

bool direct_blocked_from_env() { return direct_blocked_from_value(std::getenv(kBlockDirectVariable)); }

QuicEndpointStats quic_endpoint_stats(const PeerEndpoint& endpoint) {
  auto* h = dynamic_cast<const QuicEndpointHandle*>(&endpoint);
  if (!h) return {};
  return QuicEndpointStats{h->impl_->stat_conns_, h->impl_->stat_handshaking_, h->impl_->stat_resets_,
                           h->impl_->stat_relayed_, h->impl_->stat_retries_, h->impl_->stat_udp_sent_,
                           h->impl_->stat_udp_received_, h->impl_->stat_announcements_};
}

void quic_endpoint_receive(const PeerEndpoint& endpoint, BytesView buffer, size_t segment,
                           const asio::ip::udp::endpoint& from) {
  auto* h = dynamic_cast<const QuicEndpointHandle*>(&endpoint);
  if (!h) return;
  asio::post(h->impl_->strand_, [impl = h->impl_, data = Bytes(buffer), segment, from = normalize(from)] {
    if (impl->shut_) return;
    impl->on_buffer(reinterpret_cast<const uint8_t*>(data.data()), data.size(), segment, from);
    impl->end_batch();
  });
}

}  // namespace holvan
