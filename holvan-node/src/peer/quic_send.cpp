// The send path: a connection's packets, paced and batched for GSO, to the
// socket or through the relay, and the packets sent outside any connection.
#include "peer/quic_impl.hpp"

namespace holvan::quic {

// Without `via` the packet goes straight to `to`. With it, `to` must be a known relay's address
// and `via` the device behind it; if relay_at finds no relay there, the packet is dropped without
// a word, as a lost datagram would be.
void QuicImpl::send_stateless(const uint8_t* data, size_t len, const udp::endpoint& to,
                              const std::optional<DeviceId>& via) {
  if (!via) {
    send_raw(data, len, to);
    return;
  }
  auto* link = relay_at(to);
  if (!link) return;
  relay::Message m;
  m.type = relay::MsgType::send;
  m.id = *via;
  m.payload = BytesView(reinterpret_cast<const char*>(data), len);
  relay_send(m, *link);
}

// A non-zero `seg` means `data` holds several packets of that size back to back, the last perhaps
// shorter; zero means one packet.
void QuicImpl::send_raw(const uint8_t* data, size_t len, const udp::endpoint& to, size_t seg) {
  if (cfg_.hooks && cfg_.hooks->on_send) {
    size_t step = seg > 0 ? seg : len;
    // The hook sees the packets one by one even when they leave as a batch: len 3000 with seg 1200
    // gives views of 1200, 1200 and 600 bytes. It runs before the drop checks below, so it also
    // sees packets that are then dropped.
    for (size_t off = 0; off < len; off += step)
      cfg_.hooks->on_send(BytesView(reinterpret_cast<const char*>(data) + off, std::min(step, len - off)), to);
  }
  // block_direct and block_port spare relay addresses, so a connection can lose its direct path
  // and still reach its relay; drop_all spares nothing. A block_port of 0 blocks no port.
  if (cfg_.hooks && (cfg_.hooks->drop_all || (cfg_.hooks->block_direct && !is_relay(to)) ||
                     (cfg_.hooks->block_port && cfg_.hooks->block_port == to.port() && !is_relay(to))))
    return;
  send_sock(data, len, to, seg);
}

// Hands the packets to the kernel in one sendmsg with a UDP_SEGMENT size when gso_ is set, else in
// one call for each packet. It reports no failure to its caller.
void QuicImpl::send_sock(const uint8_t* data, size_t len, const udp::endpoint& to, size_t seg) {
  if (!sock_.is_open()) return;
  sockaddr_storage ss;
  socklen_t sl = to_sockaddr(socket_form(to), ss);
  iovec iov{const_cast<uint8_t*>(data), len};
  msghdr msg{};
  msg.msg_name = &ss;
  msg.msg_namelen = sl;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(uint16_t))];
  // A single packet needs no segment size, so msg_control stays null for it; the error check after
  // the send relies on that to tell whether GSO was tried.
  if (seg > 0 && len > seg && gso_) {
    std::memset(ctrl, 0, sizeof ctrl);
    msg.msg_control = ctrl;
    msg.msg_controllen = sizeof ctrl;
    auto* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    uint16_t s = static_cast<uint16_t>(seg);
    std::memcpy(CMSG_DATA(cm), &s, sizeof s);
  } else if (seg > 0 && len > seg) {
    // The inner calls pass seg 0, so they take neither branch and the recursion is one level deep.
    for (size_t off = 0; off < len; off += seg) send_sock(data + off, std::min(seg, len - off), to, 0);
    return;
  }
  ssize_t n;
  do {
    n = sendmsg(sock_.native_handle(), &msg, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) stat_udp_sent_ += static_cast<uint64_t>(n);
  // These errors, on a send that asked for segmentation, are taken to mean that GSO does not work
  // here. Clearing gso_ turns it off for later sends too, and the repeated call then takes the
  // packet-by-packet branch, so there is one retry of the batch at most.
  if (n < 0 && msg.msg_control && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT)) {
    gso_ = false;
    send_sock(data, len, to, seg);
  }
  // Other failures (a full buffer) count as loss; QUIC recovers.
}

// A connection with a relay_peer can still have a direct path: the relay is used only when `to` is
// itself a relay's address. There the batch is cut up, since each relay message carries one packet
// behind its own header.
void QuicImpl::send_packets(QConn& c, const udp::endpoint& to, const uint8_t* data, size_t len, size_t seg) {
  auto* link = c.relay_peer ? relay_at(to) : nullptr;
  if (!link) {
    send_raw(data, len, to, seg);
    return;
  }
  // A lone packet arrives with seg 0; using its length as the step makes the loop run once instead
  // of never advancing.
  if (seg == 0) seg = len;
  for (size_t off = 0; off < len; off += seg) {
    relay::Message m;
    m.type = relay::MsgType::send;
    m.id = *c.relay_peer;
    m.payload = BytesView(reinterpret_cast<const char*>(data + off), std::min(seg, len - off));
    relay_send(m, *link);
    ++stat_relayed_;
  }
}

// Writes as much as ngtcp2 allows in one go: it picks a stream with pending data, lets ngtcp2
// build a packet from it, gathers equal-sized packets for one path into a batch, and flushes the
// batch when it can grow no further. It ends when ngtcp2 has nothing to write or the packet limit
// is reached.
void QuicImpl::write_conn(QConn& c) {
  if (!c.open() || !c.conn) return;
  auto self_conn = c.shared_from_this();
  size_t max_udp = ngtcp2_conn_get_max_tx_udp_payload_size(c.conn);
  size_t quantum = ngtcp2_conn_get_send_quantum(c.conn);
  // The send quantum is in bytes, so it is turned into packets: 12000 bytes at 1200 a packet allow
  // 10. The lower bound of 1 lets a quantum smaller than a packet still make progress.
  size_t max_pkts = std::clamp<size_t>(quantum / max_udp, 1, kMaxGsoSegments);
  if (c.relay_peer) max_pkts = std::min<size_t>(max_pkts, 16);
  // The buffer is shared by the connections written on this thread, so a batch must be flushed
  // before the function returns.
  static thread_local std::vector<uint8_t> buf;
  // ngtcp2 may write up to max_udp bytes at `p`, behind the batch already there, so there is room
  // for one packet beyond a full batch.
  buf.resize(kMaxGsoSegments * max_udp + max_udp);
  uint8_t* start = buf.data();
  uint8_t* p = start;
  size_t nbatch = 0, seg = 0, total = 0;
  // Streams that ngtcp2 refused during this call. Without the set the search below would pick the
  // same stream again and never end; being local, it lets the next call try them anew.
  std::set<int64_t> blocked;
  ngtcp2_tstamp ts = now_ts();
  udp::endpoint batch_to;
  auto flush = [&] {
    if (nbatch > 0) send_packets(c, batch_to, start, static_cast<size_t>(p - start), nbatch > 1 ? seg : 0);
    p = start;
    nbatch = 0;
  };
  for (;;) {
    QStream* s = nullptr;
    for (auto& [id, st] : c.streams)
      if (st->has_pending() && !blocked.count(id)) {
        s = st.get();
        break;
      }
    std::array<ngtcp2_vec, 16> vec{};
    size_t nvec = 0;
    // MORE lets ngtcp2 keep a packet open so that data from further streams can fill it. Once no
    // stream is left to offer, the call with sid -1 closes the packet.
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    int64_t sid = -1;
    if (s) {
      sid = s->id;
      uint64_t off = s->sbase;
      for (auto& chunk : s->sbuf) {
        // `off` and `end` are the chunk's bounds as stream offsets. With sbase 100, chunks of 50
        // and 80 bytes and `sent` at 120, the first is offered from its byte 20 and the second
        // whole.
        uint64_t end = off + chunk.size();
        if (end > s->sent && nvec < vec.size()) {
          size_t skip = s->sent > off ? static_cast<size_t>(s->sent - off) : 0;
          vec[nvec].base = reinterpret_cast<uint8_t*>(chunk.data()) + skip;
          vec[nvec].len = chunk.size() - skip;
          ++nvec;
        }
        off = end;
      }
      // FIN may go only with the stream's last byte. If there are more chunks than `vec` holds,
      // the gathered bytes stop short of `written`, and FIN waits for a later round.
      if (s->fin_req && off == s->written && s->sent + [&] {
            size_t n = 0;
            for (size_t i = 0; i < nvec; ++i) n += vec[i].len;
            return n;
          }() == s->written)
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto nwrite = ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, p, max_udp, &ndatalen, flags, sid,
                                            nvec ? vec.data() : nullptr, nvec, ts);
    auto account = [&] {
      // ndatalen stays -1 when no stream data went into the packet. Zero does count: a FIN on its
      // own carries no bytes but must still set fin_sent.
      if (s && ndatalen >= 0) {
        s->sent += static_cast<uint64_t>(ndatalen);
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->written) s->fin_sent = true;
      }
    };
    if (nwrite < 0) {
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        blocked.insert(sid);
        continue;
      }
      if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR) {
        blocked.insert(sid);
        if (s && !s->stop_code) s->stop_code = 0;
        continue;
      }
      // The packet is still open and not yet counted, so `p` stays put and the next round goes on
      // filling it. The stream bytes were taken, though, and must be accounted now or they would
      // be offered twice.
      if (nwrite == NGTCP2_ERR_WRITE_MORE) {
        account();
        continue;
      }
      // The packets finished before the error are sent first, ahead of the close.
      flush();
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, static_cast<int>(nwrite), nullptr, 0);
      close_with(self_conn, ccerr,
                 CloseInfo{CloseInfo::Kind::transport, false, ccerr.error_code,
                           std::string("protocol error: ") + ngtcp2_strerror(static_cast<int>(nwrite))});
      return;
    }
    account();
    if (nwrite == 0) break;
    size_t n = static_cast<size_t>(nwrite);
    auto to = normalize(from_sockaddr(ps.path.remote.addr));
    // GSO cuts a batch at one fixed size for one destination, so a packet that is larger or bound
    // elsewhere cannot join it.
    if (nbatch > 0 && (n > seg || static_cast<size_t>(p - start) + n > kMaxGsoBytes || to != batch_to)) {
      // A larger packet (a path-MTU probe), a full batch or another path
      // (a path probe) starts a new batch.
      std::vector<uint8_t> tmp(p, p + n);
      flush();
      std::memcpy(start, tmp.data(), n);
      p = start;
    }
    if (nbatch == 0) {
      seg = n;
      batch_to = to;
    }
    p += n;
    ++nbatch;
    ++total;
    // Only the last segment of a batch may be shorter, so a short packet ends it: 1200, 1200 and
    // 700 go out together as 3100 bytes with seg 1200.
    if (n < seg || nbatch >= kMaxGsoSegments) flush();
    if (total >= max_pkts) break;
  }
  flush();
  if (c.relay_peer && !relays_.empty()) {
    auto* cur = ngtcp2_conn_get_path(c.conn);
    bool relayed = is_relay(from_sockaddr(cur->remote.addr));
    bool moved = relayed != c.on_relay_path;
    c.on_relay_path = relayed;
    if (moved && c.state == QConn::State::established) note_path(c);
  }
  // Now and then, so that the round-trip time shown is the current path's.
  if (c.state == QConn::State::established && ts - c.path_noted > NGTCP2_SECONDS) note_path(c);
  // Called once after the burst, as ngtcp2 asks, so that it can pace the next one; the timer is
  // armed after it.
  ngtcp2_conn_update_pkt_tx_time(c.conn, ts);
  arm_timer(self_conn);
}

void QuicImpl::send_stateless_reset(const uint8_t* dcid, size_t dcidlen, size_t pktlen, const udp::endpoint& to,
                                    const std::optional<DeviceId>& via) {
  // Never answer a packet so short that our reset could be answered in turn.
  if (pktlen < 43 || dcidlen != kCidLen) return;
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, dcid, dcidlen);
  // The token is computed from reset_secret_ and the connection id, so a reset can be made for a
  // connection of which nothing is remembered.
  uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  if (ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret_.data(), reset_secret_.size(), &cid) != 0)
    return;
  // Stays below the length of the packet answered: 43 bytes give 42, with 25 random bytes, and
  // anything longer gives 43, with 26.
  size_t len = std::min<size_t>(pktlen - 1, 43);
  uint8_t rnd[64];
  size_t rndlen = len - 1 - NGTCP2_STATELESS_RESET_TOKENLEN;
  random_bytes(rnd, rndlen);
  uint8_t out[64];
  auto n = ngtcp2_pkt_write_stateless_reset(out, sizeof out, token, rnd, rndlen);
  if (n <= 0) return;
  ++stat_resets_;
  send_stateless(out, static_cast<size_t>(n), to, via);
}

}  // namespace holvan::quic
