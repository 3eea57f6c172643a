// Local address lookup on the endpoint: announcing our signed addresses to
// every up interface's IPv4 and IPv6 link-local multicast group, a few
// seconds apart and at once when they change or a newcomer is heard, and
// reading the neighbours' announcements.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include "peer/quic_impl.hpp"
#include "runtime/log.hpp"

namespace holvan::quic {

namespace {

int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void QuicImpl::start_local_lookup() {
  const auto& lc = *cfg_.local_lookup;
  reader_ = std::make_unique<AnnouncementReader>(id_);
  const auto open = [&](udp::socket& s, const udp::endpoint& at) {
    std::error_code ec;
    s.open(at.protocol(), ec);
    if (!ec && at.address().is_v6()) s.set_option(asio::ip::v6_only(true), ec);
    // Every daemon of this computer listens on the one port.
    if (!ec) s.set_option(asio::socket_base::reuse_address(true), ec);
    int one = 1;
    if (!ec) setsockopt(s.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    if (!ec) s.bind(at, ec);
    if (ec) {
      node_log("local lookup: cannot listen on " + at.address().to_string() + " port " + std::to_string(at.port()) +
               ": " + ec.message());
      std::error_code ignored;
      s.close(ignored);
    }
    return !ec;
  };
  auto self = shared_from_this();
  if (open(ann4_.emplace(strand_), udp::endpoint(asio::ip::address_v4::any(), lc.port)))
    asio::co_spawn(strand_, [self] { return self->listen_loop(*self->ann4_); }, asio::detached);
  if (open(ann6_.emplace(strand_), udp::endpoint(asio::ip::address_v6::any(), lc.port)))
    asio::co_spawn(strand_, [self] { return self->listen_loop(*self->ann6_); }, asio::detached);
  ann_timer_.emplace(strand_);
  asio::co_spawn(strand_, [self] { return self->announce_loop(); }, asio::detached);
}

std::vector<QuicImpl::LocalInterface> QuicImpl::scan_interfaces() const {
  std::vector<LocalInterface> out;
  ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) != 0) return out;
  for (auto* i = ifs; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK) || !(i->ifa_flags & IFF_MULTICAST))
      continue;
    int family = i->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    LocalInterface li;
    li.index = static_cast<int>(if_nametoindex(i->ifa_name));
    if (li.index == 0) continue;
    li.address = from_sockaddr(i->ifa_addr).address();
    out.push_back(li);
  }
  freeifaddrs(ifs);
  return out;
}

void QuicImpl::announce_now() {
  if (shut_ || !reader_) return;
  auto ifs = scan_interfaces();
  // Our direct addresses: what a neighbour can dial (no link-local IPv6,
  // which needs a scope, and IPv6 only on a dual-stack socket).
  std::vector<udp::endpoint> addrs;
  for (const auto& li : ifs) {
    if (li.address.is_v6() && (li.address.to_v6().is_link_local() || !local_ep_.address().is_v6())) continue;
    udp::endpoint ep(li.address, local_ep_.port());
    if (std::find(addrs.begin(), addrs.end(), ep) == addrs.end() && addrs.size() < relay::max_addresses)
      addrs.push_back(ep);
  }
  if (addrs != announced_) {
    announced_ = addrs;
    ++stat_announce_changes_;
  }
  auto bytes = encode_announcement(cfg_.secret_key, wall_ms(), addrs);
  const auto& lc = *cfg_.local_lookup;
  std::set<int> v4_done, v6_done;
  for (const auto& li : ifs) {
    std::error_code ec;
    if (li.address.is_v4() && ann4_ && ann4_->is_open() && !v4_done.count(li.index)) {
      v4_done.insert(li.index);
      ip_mreqn mreq{};
      inet_pton(AF_INET, kLocalLookupGroup4, &mreq.imr_multiaddr);
      mreq.imr_ifindex = li.index;
      int fd = ann4_->native_handle();
      if (!joined4_.count(li.index) && setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) == 0)
        joined4_.insert(li.index);
      setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &mreq, sizeof mreq);
      ann4_->send_to(asio::buffer(bytes), udp::endpoint(asio::ip::make_address(kLocalLookupGroup4), lc.port), 0, ec);
      ++stat_announcements_;
    } else if (li.address.is_v6() && li.address.to_v6().is_link_local() && ann6_ && ann6_->is_open() &&
               !v6_done.count(li.index)) {
      v6_done.insert(li.index);
      ipv6_mreq mreq{};
      inet_pton(AF_INET6, kLocalLookupGroup6, &mreq.ipv6mr_multiaddr);
      mreq.ipv6mr_interface = static_cast<unsigned>(li.index);
      int fd = ann6_->native_handle();
      if (!joined6_.count(li.index) && setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &mreq, sizeof mreq) == 0)
        joined6_.insert(li.index);
      unsigned idx = static_cast<unsigned>(li.index);
      setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &idx, sizeof idx);
      auto group = asio::ip::make_address_v6(kLocalLookupGroup6);
      group.scope_id(idx);
      ann6_->send_to(asio::buffer(bytes), udp::endpoint(group, lc.port), 0, ec);
      ++stat_announcements_;
    }
  }
  last_announce_ = Clock::now();
}

// The kernel tells us when an address or a link changes: we announce the
// new addresses and register with every relay again at once, so that
// teammates and relays learn where we are now within a moment.
asio::awaitable<void> QuicImpl::netlink_loop() {
  auto self = shared_from_this();
  std::vector<char> buf(16384);
  while (!shut_ && netlink_ && netlink_->is_open()) {
    std::error_code ec;
    co_await netlink_->async_wait(asio::posix::stream_descriptor::wait_read,
                                  asio::redirect_error(asio::use_awaitable, ec));
    if (shut_ || ec == asio::error::operation_aborted || !netlink_->is_open()) break;
    bool changed = false;
    for (;;) {
      ssize_t n = ::recv(netlink_->native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n <= 0) break;
      changed = true;
    }
    if (!changed) continue;
    ++stat_network_changes_;
    // Several messages come for one change: a short pause gathers them.
    netlink_timer_->expires_after(std::chrono::milliseconds(100));
    co_await netlink_timer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (shut_) break;
    refresh_local_addrs();
    announce_now();
    if (mapper_) mapper_->refresh();
    for (auto& l : relays_) {
      l->unanswered = 0;
      l->timer.cancel();  // its loop registers again now, and publishes the addresses of now
    }
    // Relayed connections try the direct paths again at once.
    ++punch_epoch_;
    for (auto* t : probe_timers_) t->cancel();
    ping_direct_connections();
  }
}

// Our address may have moved: a packet from it now shows each peer where we
// are (it validates the new path and answers there), instead of the next
// keep-alive. A keep-alive due at once is the QUIC layer's PING.
void QuicImpl::ping_direct_connections() {
  const TransportConfig tc = cfg_.transport.value_or(TransportConfig{});
  std::vector<std::shared_ptr<QConn>> live;
  for (const auto& c : conns_)
    if (c->state == QConn::State::established && c->conn && !c->on_relay_path) live.push_back(c);
  for (const auto& c : live) {
    ngtcp2_conn_set_keep_alive_timeout(c->conn, 1);
    (void)ngtcp2_conn_handle_expiry(c->conn, now_ts());
    write_conn(*c);
    if (c->conn)
      ngtcp2_conn_set_keep_alive_timeout(c->conn,
                                         static_cast<ngtcp2_duration>(tc.keep_alive.count()) * NGTCP2_MILLISECONDS);
  }
}

void QuicImpl::start_netlink() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return;
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return;
  }
  netlink_.emplace(strand_, fd);
  netlink_timer_.emplace(strand_);
  auto self = shared_from_this();
  asio::co_spawn(strand_, [self] { return self->netlink_loop(); }, asio::detached);
}

asio::awaitable<void> QuicImpl::announce_loop() {
  auto self = shared_from_this();
  while (!shut_) {
    announce_now();
    std::error_code ec;
    ann_timer_->expires_after(cfg_.local_lookup->interval);
    co_await ann_timer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Only the dialer can move a connection, and ours would wait for the idle
// time-out to learn that the peer left the address we dialed. The peer's own
// signed announcement says so at once: we close, and the next dial goes to
// where it is now. An address it never announced is left alone (it may be a
// relay-observed or mapped one that still works).
void QuicImpl::drop_paths_to_gone_addresses(const relay::AddressRecord& rec) {
  std::vector<udp::endpoint> now_at;
  for (const auto& a : rec.addrs) now_at.push_back(normalize(a));
  auto it = heard_addrs_.find(rec.id);
  if (it == heard_addrs_.end()) {
    if (heard_.count(rec.id)) heard_addrs_.emplace(rec.id, std::move(now_at));
    return;
  }
  std::vector<udp::endpoint> gone;
  for (const auto& a : it->second)
    if (std::find(now_at.begin(), now_at.end(), a) == now_at.end()) gone.push_back(a);
  it->second = std::move(now_at);
  if (gone.empty()) return;
  std::vector<std::shared_ptr<QConn>> moved;
  for (const auto& c : conns_)
    if (c->open() && !c->server && !c->relay_peer && !c->on_relay_path && c->remote == rec.id &&
        std::find(gone.begin(), gone.end(), normalize(c->peer_ep)) != gone.end())
      moved.push_back(c);
  for (const auto& c : moved) close_app(c, 0, "the teammate's address changed");
}

asio::awaitable<void> QuicImpl::listen_loop(udp::socket& s) {
  auto self = shared_from_this();
  std::vector<char> buf(kMaxAnnouncement + 1);
  while (!shut_ && s.is_open()) {
    udp::endpoint from;
    std::error_code ec;
    size_t n = co_await s.async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
    if (shut_ || ec == asio::error::operation_aborted || !s.is_open()) break;
    if (ec) continue;
    relay::AddressRecord rec;
    bool known = false;
    auto verdict = reader_->read(BytesView(buf.data(), n), wall_ms(), &rec);
    if (verdict != AnnouncementReader::Verdict::accepted) continue;
    known = heard_.count(rec.id) > 0;
    if (!known && heard_.size() < 4096) heard_.insert(rec.id);
    drop_paths_to_gone_addresses(rec);
    // A device met before keeps its newest addresses: the next dial goes where it is now.
    if (book_.find(rec.id)) book_.learn(rec, std::chrono::system_clock::now());
    // A newcomer hears us at once rather than at our next turn.
    if (!known && Clock::now() - last_announce_ > std::chrono::milliseconds(500)) announce_now();
    signal_.notify_all();
  }
}

}  // namespace holvan::quic
