// A connection and its streams: the ngtcp2 callbacks, opening a connection,
// reading its packets, its timer, closing it, flow-control credit, settling
// duplicates, and the handles the application holds.
#include <cstring>

#include "peer/connection_source.hpp"
#include "peer/quic_impl.hpp"

namespace holvan::quic {

// The pointer is the plain one new_conn hands to ngtcp2 with c.get(). It holds no reference, so
// the QConn must outlive the library calls made on its connection.
QConn* conn_of(void* user_data) { return static_cast<QConn*>(user_data); }

// ngtcp2 calls these from inside its own read, write and timer functions. They record what
// happened on the QConn or QStream and wake the waiting coroutines, which do the rest later. A
// stream id no longer in `streams` is no error: the callback returns 0, since a non-zero value
// would fail the whole connection.
struct Callbacks {
  // The TLS helper library knows only the session's user pointer, which new_conn sets to `ref`;
  // this leads from there back to the connection.
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<QConn*>(ref->user_data)->conn; }

  static void rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }

  static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
    auto* c = conn_of(ud);
    random_bytes(cid->data, cidlen);
    cid->datalen = cidlen;
    // The token is derived from the id and the endpoint's secret, so it can be computed again from
    // the id alone when the connection's state is gone.
    if (ngtcp2_crypto_generate_stateless_reset_token(token, c->ep->reset_secret_.data(), c->ep->reset_secret_.size(),
                                                     cid) != 0)
      return NGTCP2_ERR_CALLBACK_FAILURE;
    auto self = c->shared_from_this();
    // Both tables must agree: `by_cid_` finds the connection for an arriving packet, and `cids`
    // lists the entries remove_conn has to take out.
    c->ep->by_cid_[cid_key(*cid)] = self;
    c->cids.insert(cid_key(*cid));
    return 0;
  }

  static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    auto* c = conn_of(ud);
    auto key = cid_key(*cid);
    c->cids.erase(key);
    c->ep->by_cid_.erase(key);
    return 0;
  }

  static int handshake_completed(ngtcp2_conn*, void* ud) {
    auto* c = conn_of(ud);
    gnutls_datum_t alpn{};
    if (gnutls_alpn_get_selected_protocol(c->tls, &alpn) == 0) c->alpn.assign(reinterpret_cast<char*>(alpn.data), alpn.size);
    // Fails the handshake even though TLS finished when the peer's identity is unknown or no
    // protocol was agreed. An established connection can therefore rely on both.
    if (!c->remote_known || c->alpn.empty()) return NGTCP2_ERR_CALLBACK_FAILURE;
    // The dialer waits for the acceptor's confirmation: only then has the
    // acceptor checked the dialer's key.
    if (c->server) c->state = QConn::State::established;
    return 0;
  }

  static int handshake_confirmed(ngtcp2_conn*, void* ud) {
    auto* c = conn_of(ud);
    if (!c->server && c->remote_known && !c->alpn.empty()) c->state = QConn::State::established;
    return 0;
  }

  static int stream_open(ngtcp2_conn* conn, int64_t id, void* ud) {
    auto* c = conn_of(ud);
    if (!ngtcp2_is_bidi_stream(id)) {
      // Only bidirectional streams are used; refuse the others.
      ngtcp2_conn_shutdown_stream(conn, id, 0);
      return 0;
    }
    // Two owners on purpose: `streams` lets the callbacks find the stream, `incoming` holds it for
    // accept_bi. A stream that closes before it is accepted leaves the first but is still handed
    // out with its data.
    auto s = std::make_shared<QStream>();
    s->id = id;
    c->streams[id] = s;
    c->incoming.push_back(s);
    c->ep->wake();
    return 0;
  }

  static int recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                              void* ud, void*) {
    auto* c = conn_of(ud);
    auto it = c->streams.find(id);
    if (it == c->streams.end()) return 0;
    auto& s = *it->second;
    if (s.rpos > 0 && s.rpos == s.rbuf.size()) {
      s.rbuf.clear();
      s.rpos = 0;
    }
    // The bytes are copied because the library's buffer is good only during the callback. No
    // credit is given back here: read_on_strand does that as the application reads, so the peer's
    // window limits how much piles up in `rbuf`.
    s.rbuf.append(reinterpret_cast<const char*>(data), len);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.fin_recv = true;
    c->ep->wake();
    return 0;
  }

  static int acked_stream_data_offset(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud, void*) {
    auto* c = conn_of(ud);
    auto it = c->streams.find(id);
    if (it == c->streams.end()) return 0;
    auto& s = *it->second;
    s.acked = std::max(s.acked, offset + len);
    // Chunks are kept until fully acknowledged, as ngtcp2 may need their bytes for a resend. With
    // chunks of 1000 and 500 bytes and 1200 acknowledged, the first is released and `sbase`
    // becomes 1000; the second ends at 1500 and stays.
    while (!s.sbuf.empty() && s.sbase + s.sbuf.front().size() <= s.acked) {
      s.sbase += s.sbuf.front().size();
      // Chunks from write_owned return to their pool; those from write_all have none. The size was
      // added to `sbase` above, before the move empties the chunk.
      if (auto& pool = s.sbuf.front().pool) pool->give_back(std::move(s.sbuf.front().bytes));
      s.sbuf.pop_front();
    }
    c->ep->wake();
    return 0;
  }

  static int stream_close(ngtcp2_conn* conn, uint32_t, int64_t id, uint64_t, void* ud, void*) {
    auto* c = conn_of(ud);
    // The peer may open one more stream for each of its streams that ended.
    if (ngtcp2_is_bidi_stream(id) && !ngtcp2_conn_is_local_stream(conn, id))
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    auto it = c->streams.find(id);
    if (it == c->streams.end()) return 0;
    // Stream handles share the object and outlive its entry in the table; the flag is how they
    // learn that the stream is over.
    it->second->closed = true;
    c->streams.erase(it);
    c->ep->wake();
    return 0;
  }

  static int stream_reset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void*) {
    auto* c = conn_of(ud);
    auto it = c->streams.find(id);
    // Bytes received before the reset stay in `rbuf`, and read_on_strand delivers them before it
    // reports the code.
    if (it != c->streams.end()) it->second->reset_code = code;
    c->ep->wake();
    return 0;
  }

  static int stream_stop_sending(ngtcp2_conn* conn, int64_t id, uint64_t code, void* ud, void*) {
    auto* c = conn_of(ud);
    auto it = c->streams.find(id);
    if (it != c->streams.end()) {
      it->second->stop_code = code;
      // Ends our sending side with the peer's own code. A writer waiting in send_room then fails
      // on `stop_code`.
      ngtcp2_conn_shutdown_stream_write(conn, id, code);
    }
    c->ep->wake();
    return 0;
  }

  // The peer allowed more streams. Nothing needs recording: open_bi simply tries its call again
  // once woken.
  static int extend(ngtcp2_conn*, uint64_t, void* ud) {
    conn_of(ud)->ep->wake();
    return 0;
  }
  static int extend_stream(ngtcp2_conn*, int64_t, uint64_t, void* ud, void*) {
    conn_of(ud)->ep->wake();
    return 0;
  }

  static int recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
    // ngtcp2 reports a stateless reset and a close frame with the same draining error; this flag
    // lets read_pkt tell them apart.
    conn_of(ud)->got_reset = true;
    return 0;
  }

};

// The roles differ only in the first flight: a server takes its first keys from the client's
// Initial, while a client starts the handshake itself and must be able to follow a Retry.
ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = Callbacks::rand;
  cb.get_new_connection_id = Callbacks::get_new_connection_id;
  cb.remove_connection_id = Callbacks::remove_connection_id;
  cb.handshake_completed = Callbacks::handshake_completed;
  cb.handshake_confirmed = Callbacks::handshake_confirmed;
  cb.stream_open = Callbacks::stream_open;
  cb.recv_stream_data = Callbacks::recv_stream_data;
  cb.acked_stream_data_offset = Callbacks::acked_stream_data_offset;
  cb.stream_close = Callbacks::stream_close;
  cb.stream_reset = Callbacks::stream_reset;
  cb.stream_stop_sending = Callbacks::stream_stop_sending;
  cb.extend_max_local_streams_bidi = Callbacks::extend;
  cb.extend_max_stream_data = Callbacks::extend_stream;
  cb.recv_stateless_reset = Callbacks::recv_stateless_reset;
  return cb;
}

// `hd` must be set for a server and is not read for a client; `alpn` is used for a client, a
// server offers the configured list. The connection enters the endpoint's tables after the last
// step that can fail, so a failed set-up leaves nothing behind in them.
Result<std::shared_ptr<QConn>> QuicImpl::new_conn(bool server, const udp::endpoint& peer,
                                                  const std::optional<DeviceId>& via, const ngtcp2_pkt_hd* hd,
                                                  const std::string& alpn, const ngtcp2_cid* retry_odcid) {
  auto c = std::make_shared<QConn>(this, strand_);
  c->server = server;
  c->relay_peer = via;
  c->on_relay_path = via.has_value();
  c->peer_ep = peer;
  // Relayed packets travel on a path of their own local address: the QUIC
  // layer moves a connection only to a path whose local side differs.
  c->local_len = to_sockaddr(via ? relay_local(peer) : local_ep_, c->local_sa);
  c->remote_len = to_sockaddr(socket_form(peer), c->remote_sa);
  c->ref.get_conn = Callbacks::get_conn;
  c->ref.user_data = c.get();

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  TransportConfig tc = cfg_.transport.value_or(TransportConfig{});
  // Receive windows: 1 MiB for each stream and 4 MiB for the connection, so four streams full of
  // unread data use up the connection's share. The zeros for unidirectional streams keep the peer
  // from opening them.
  params.initial_max_stream_data_bidi_local = 1u << 20;
  params.initial_max_stream_data_bidi_remote = 1u << 20;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = 4u << 20;
  params.initial_max_streams_bidi = 128;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(tc.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  params.active_connection_id_limit = 4;

  ngtcp2_settings settings = settings_;
  // The shared settings are copied because the start time differs per connection. It must come
  // from the same clock as the times passed to later ngtcp2 calls.
  settings.initial_ts = now_ts();
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  random_bytes(scid.data, kCidLen);
  ngtcp2_path path = c->path();
  auto callbacks = make_callbacks(server);
  int rv;
  if (server) {
    // The client checks this against the id of its very first Initial and drops the handshake if
    // they differ.
    params.original_dcid = hd->dcid;
    if (retry_odcid) {
      // The client's first id came back sealed in the token; the id it uses
      // now is the one our Retry chose.
      params.original_dcid = *retry_odcid;
      params.retry_scid = hd->dcid;
      params.retry_scid_present = 1;
      settings.token = hd->token;
    }
    // This first id does not pass through get_new_connection_id, so its reset token is made here
    // and travels in the transport parameters. QUIC lets only a server send one that way.
    params.stateless_reset_token_present = 1;
    ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, reset_secret_.data(),
                                                 reset_secret_.size(), &scid);
    rv = ngtcp2_conn_server_new(&c->conn, &hd->scid, &scid, &path, hd->version, &callbacks, &settings, &params,
                                nullptr, c.get());
  } else {
    // A client does not know the server's id yet, so it starts with a random one, which the
    // server's own id replaces during the handshake.
    ngtcp2_cid dcid;
    dcid.datalen = kCidLen;
    random_bytes(dcid.data, kCidLen);
    rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks, &settings, &params,
                                nullptr, c.get());
  }
  if (rv != 0) return fail(std::string("QUIC connection set-up failed: ") + ngtcp2_strerror(rv));

  // The raw-key flag lets both sides present a bare public key in place of a certificate. QUIC has
  // no end-of-early-data message, so TLS is told not to send one.
  unsigned flags = GNUTLS_ENABLE_RAWPK | GNUTLS_NO_END_OF_EARLY_DATA |
                   (server ? GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET : GNUTLS_CLIENT);
  if (gnutls_init(&c->tls, flags) != 0) return fail("TLS session set-up failed");
  gnutls_priority_set(c->tls, creds_->prio);
  if ((server ? ngtcp2_crypto_gnutls_configure_server_session(c->tls)
              : ngtcp2_crypto_gnutls_configure_client_session(c->tls)) != 0)
    return fail("TLS session set-up failed");
  gnutls_session_set_ptr(c->tls, &c->ref);
  gnutls_credentials_set(c->tls, GNUTLS_CRD_CERTIFICATE, creds_->cred);
  // TLS servers do not ask for the client's key by default. Without it the dialer would stay
  // unknown and handshake_completed would refuse the connection.
  if (server) gnutls_certificate_server_set_request(c->tls, GNUTLS_CERT_REQUIRE);
  gnutls_session_set_verify_function(c->tls, verify_peer_key);
  std::vector<gnutls_datum_t> protos;
  if (server) {
    for (auto& a : cfg_.alpns)
      protos.push_back(gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())),
                                      static_cast<unsigned>(a.size())});
  } else {
    protos.push_back(gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                                    static_cast<unsigned>(alpn.size())});
  }
  // The entries point into the strings, which have to live until this call. A server refuses a
  // client without a common protocol during TLS; a client finds out in handshake_completed, where
  // an empty name fails.
  if (!protos.empty() &&
      gnutls_alpn_set_protocols(c->tls, protos.data(), static_cast<unsigned>(protos.size()),
                                server ? GNUTLS_ALPN_MANDATORY : 0) != 0)
    return fail("TLS protocol list refused");
  ngtcp2_conn_set_tls_native_handle(c->conn, c->tls);
  ngtcp2_conn_set_keep_alive_timeout(c->conn,
                                     static_cast<ngtcp2_duration>(tc.keep_alive.count()) * NGTCP2_MILLISECONDS);

  // Later ids are mapped by get_new_connection_id; the first one has to be entered by hand.
  map_cid(c, cid_key(scid));
  if (server) map_cid(c, cid_key(hd->dcid));  // the client's first id, for its repeated Initials
  conns_.insert(c);
  stat_conns_ = conns_.size();
  if (server) {
    // The flag makes sure that this connection is taken off the count once, either when it is
    // established or when it ends before that.
    c->counted_handshake = true;
    ++handshaking_;
    stat_handshaking_ = handshaking_;
  }
  return c;
}

void QuicImpl::read_pkt(const std::shared_ptr<QConn>& c, const uint8_t* data, size_t len,
                        const udp::endpoint& from, bool via_relay) {
  // The packet's real source: a peer whose address changed (a NAT
  // rebinding) is validated on its new path by the QUIC layer.
  sockaddr_storage src;
  socklen_t srclen = to_sockaddr(socket_form(from), src);
  sockaddr_storage local;
  socklen_t locallen = to_sockaddr(via_relay ? relay_local(from) : local_ep_, local);
  // Both ends of the connection's path are replaced by those of this packet. The relay has a local
  // address of its own, so a change between relay and direct path looks like a new path to ngtcp2.
  ngtcp2_path path = c->path();
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local);
  path.local.addrlen = locallen;
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&src);
  path.remote.addrlen = srclen;
  ngtcp2_pkt_info pi{};
  // The flag keeps a connection from being listed twice when several of its packets arrive
  // together.
  if (!c->in_touched) {
    c->in_touched = true;
    touched_.push_back(c);
  }
  // The handshake callbacks run inside the read below and may change the state. Comparing before
  // and after catches that change exactly once.
  bool was_established = c->state == QConn::State::established;
  int rv = ngtcp2_conn_read_pkt(c->conn, &path, &pi, data, len, now_ts());
  if (rv != 0) {
    if (rv == NGTCP2_ERR_DRAINING) {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_conn_get_connection_close_error(c->conn, &ccerr);
      CloseInfo info;
      info.by_peer = true;
      if (c->got_reset) {
        info.kind = CloseInfo::Kind::reset;
      } else if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
        info.kind = CloseInfo::Kind::application;
        info.code = ccerr.error_code;
        info.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
      } else {
        info.kind = CloseInfo::Kind::transport;
        info.code = ccerr.error_code;
        // Codes 0x100 to 0x1ff carry a TLS alert in their low byte: 0x128 is alert 40, a handshake
        // failure.
        if (ccerr.error_code >= 0x100 && ccerr.error_code <= 0x1ff)
          info.reason = "refused by the peer: " + alert_text(static_cast<int>(ccerr.error_code - 0x100));
        else
          info.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
      }
      // Worked out before `info` is moved away. The connection is ended first, because a handle
      // moves to a successor only once its own connection is no longer open.
      bool duplicate = info.kind == CloseInfo::Kind::application && info.reason == "duplicate";
      end_conn(c, QConn::State::draining, std::move(info));
      if (duplicate && single_alpn(c->alpn)) {
        // The peer kept the crossing connection: hand our users over to it.
        for (auto& other : conns_)
          if (other->state == QConn::State::established && other->remote == c->remote && other->alpn == c->alpn)
            c->set_successor(other);
      }
      return;
    }
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    CloseInfo info{CloseInfo::Kind::transport, false, 0, ""};
    // The library asks for the connection to be dropped silently, so no close packet is sent and
    // there is no linger time.
    if (rv == NGTCP2_ERR_DROP_CONN) {
      end_conn(c, QConn::State::closed, info);
      return;
    }
    if (rv == NGTCP2_ERR_CRYPTO) {
      uint8_t alert = ngtcp2_conn_get_tls_alert(c->conn);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
      info.code = 0x100u + alert;
      // The text from the key check is preferred, as it says more than the bare alert. Alert 42
      // gives the code 0x12a.
      info.reason = !c->verify_error.empty() ? c->verify_error : "handshake failed: " + alert_text(alert);
    } else {
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
      info.code = ccerr.error_code;
      info.reason = std::string("protocol error: ") + ngtcp2_strerror(rv);
    }
    close_with(c, ccerr, std::move(info));
    return;
  }
  if (!was_established && c->state == QConn::State::established) {
    if (c->counted_handshake) {
      c->counted_handshake = false;
      --handshaking_;
      stat_handshaking_ = handshaking_;
    }
    // Must come before settle_duplicates, which takes the connection out of `accepted_` again if
    // it is the one to go.
    if (c->server) accepted_.push_back(c);
    if (single_alpn(c->alpn)) settle_duplicates(c);
    refresh_record(c->remote);
    note_path(*c);
    // Open is tested again because settle_duplicates may just have closed this connection.
    if (c->server && c->relay_peer && c->open()) {
      // The dialer probes the direct paths of a relayed connection: we open ours at the same time.
      auto self = shared_from_this();
      asio::co_spawn(
          strand_, [self, c] { return self->punch_paths(c, std::vector<udp::endpoint>()); }, asio::detached);
    }
    signal_.notify_all();
  }
}

void QuicImpl::arm_timer(const std::shared_ptr<QConn>& c) {
  if (!c->conn || !c->open()) return;
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(c->conn);
  // An armed timer that fires no later than needed stays: firing early only
  // costs a pass, while every re-arm costs a cancel.
  if (expiry == UINT64_MAX || (c->armed != 0 && c->armed <= expiry)) return;
  if (!c->soon_posted && expiry <= now_ts() + 50 * NGTCP2_MICROSECONDS) {
    // Pacing gaps of a few microseconds: a posted pass is far cheaper than a
    // kernel timer.
    c->soon_posted = true;
    asio::post(strand_, [c] {
      c->soon_posted = false;
      // The connection may have ended or left its endpoint between the post and this run.
      if (c->ep && c->open()) c->ep->on_timer(c);
    });
    return;
  }
  // A pass is already queued and will run on_timer whatever the expiry is now, so no kernel timer
  // is needed.
  if (c->soon_posted) return;
  c->armed = expiry;
  c->timer.expires_at(ts_to_time(expiry));
  c->timer.async_wait([c](std::error_code ec) {
    // Setting a new expiry aborts the earlier wait. Its handler must leave `armed` alone, since
    // the value then belongs to the newer wait.
    if (ec == asio::error::operation_aborted) return;
    c->armed = 0;
    if (c->ep) c->ep->on_timer(c);
  });
}

void QuicImpl::on_timer(const std::shared_ptr<QConn>& c) {
  if (!c->open()) {
    remove_conn(c);
    return;
  }
  int rv = ngtcp2_conn_handle_expiry(c->conn, now_ts());
  if (rv != 0) {
    CloseInfo info;
    // An idle end is silent, as QUIC prescribes: no close packet goes out, and the state `closed`
    // removes the connection at once.
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      info.kind = CloseInfo::Kind::idle;
    } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      info.kind = CloseInfo::Kind::transport;
      info.reason = "handshake timed out";
    } else {
      info.kind = CloseInfo::Kind::transport;
      info.reason = ngtcp2_strerror(rv);
    }
    end_conn(c, QConn::State::closed, std::move(info));
    return;
  }
  // Handling the expiry only updates ngtcp2's state; the acknowledgements, resends or probes now
  // due leave with this write.
  write_conn(*c);
}

// Sends one close packet and then lingers. If no packet can be written, the connection is ended
// all the same.
void QuicImpl::close_with(const std::shared_ptr<QConn>& c, ngtcp2_connection_close_error& ccerr, CloseInfo info) {
  if (!c->open()) return;
  if (c->conn) {
    std::vector<uint8_t> buf(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(c->conn, &ps.path, &pi, buf.data(), buf.size(), &ccerr, now_ts());
    if (n > 0) {
      // In the closing period QUIC answers late packets by repeating the same close packet, so its
      // bytes are kept with the time it was sent.
      c->close_pkt.assign(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(n));
      c->last_close_sent = now_ts();
      send_packets(*c, normalize(from_sockaddr(ps.path.remote.addr)), buf.data(), static_cast<size_t>(n), 0);
    }
  }
  end_conn(c, QConn::State::closing, std::move(info));
}

void QuicImpl::end_conn(const std::shared_ptr<QConn>& c, QConn::State state, CloseInfo info) {
  // The first end wins: a later one finds the connection no longer open and leaves state and close
  // information as they are.
  if (!c->open()) return;
  c->state = state;
  c->set_info(std::move(info));
  if (c->counted_handshake) {
    c->counted_handshake = false;
    --handshaking_;
    stat_handshaking_ = handshaking_;
  }
  signal_.notify_all();
  if (state == QConn::State::closed || !c->conn) {
    remove_conn(c);
    return;
  }
  // Linger three PTOs to absorb the peer's last packets, then forget it.
  auto linger = std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(c->conn));
  // The timer is reused, which aborts the protocol timer still pending. A PTO of 100 ms gives 300
  // ms; one of 2 s would give 6 s and is cut to 3 s.
  c->timer.expires_after(std::min<std::chrono::nanoseconds>(linger, std::chrono::seconds(3)));
  c->timer.async_wait([c](std::error_code ec) {
    if (ec == asio::error::operation_aborted) return;
    if (c->ep) c->ep->remove_conn(c);
  });
}

// `c` must not refer to the element inside `conns_` itself: the erase below would destroy it while
// it is still used.
void QuicImpl::remove_conn(const std::shared_ptr<QConn>& c) {
  for (auto& k : c->cids) {
    auto it = by_cid_.find(k);
    // The entry is erased only if it still leads to this connection; an id that has since been
    // mapped to another one stays.
    if (it != by_cid_.end() && it->second == c) by_cid_.erase(it);
  }
  c->cids.clear();
  c->timer.cancel();
  conns_.erase(c);
  stat_conns_ = conns_.size();
  std::erase(accepted_, c);
  // Drops the endpoint's references. Stream handles keep their own, so data already received can
  // still be read.
  c->streams.clear();
  c->incoming.clear();
  if (c->state == QConn::State::closing || c->state == QConn::State::draining) c->state = QConn::State::closed;
  signal_.notify_all();
}

void QuicImpl::close_app(const std::shared_ptr<QConn>& c, uint64_t code, std::string reason) {
  if (!c->open()) return;
  // Keeps the reason short enough for a close packet. During the handshake the peer gets a
  // transport close without it, while the local close information still records the code and the
  // text.
  if (reason.size() > 1024) reason.resize(1024);
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(&ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()),
                                                      reason.size());
  if (c->state == QConn::State::handshaking) {
    // Before the handshake the application close is not allowed: a plain transport close.
    ngtcp2_connection_close_error_set_transport_error(&ccerr, NGTCP2_APPLICATION_ERROR, nullptr, 0);
  }
  // ccerr points into `reason`: the close info gets a copy.
  close_with(c, ccerr, CloseInfo{CloseInfo::Kind::application, false, code, reason});
}

// QUIC counts each byte against the stream's window and the connection's. Both are extended by
// what was read: without the first the stream would stall, without the second all streams would in
// the end.
void QuicImpl::extend_credit(QConn& c, int64_t stream_id, size_t n) {
  if (!c.open() || n == 0) return;
  ngtcp2_conn_extend_max_stream_offset(c.conn, stream_id, n);
  ngtcp2_conn_extend_max_offset(c.conn, n);
}

void QuicImpl::settle_duplicates(const std::shared_ptr<QConn>& c) {
  // Connections already closed as duplicates before their rival was established have no successor
  // yet. They get this one, so that their handles can move on.
  for (auto& other : conns_) {
    if (other == c || other->open() || other->remote != c->remote || other->alpn != c->alpn) continue;
    auto info = other->get_info();
    if (info && info->reason == "duplicate" && !other->get_successor()) other->set_successor(c);
  }
  // Crossing dials between the same two devices: keep the connection dialed
  // by the lower id, so that both sides pick the same one.
  for (auto& other : conns_) {
    if (other == c || other->state != QConn::State::established || other->remote != c->remote ||
        other->alpn != c->alpn)
      continue;
    // On a server the remote side dialed, on a client we did. With ids A below B, device A sees
    // its own dial as the lower one, and B sees the same connection as coming from the lower
    // remote, so both keep the one A dialed.
    bool c_from_lower = c->server ? (c->remote < id_) : (id_ < c->remote);
    bool o_from_lower = other->server ? (other->remote < id_) : (id_ < other->remote);
    std::shared_ptr<QConn> loser;
    if (c_from_lower != o_from_lower) loser = c_from_lower ? other : c;
    else loser = c;  // two from the same side: the later one goes
    auto winner = loser == c ? other : c;
    // The close information and the successor are in place before close_app wakes the waiters,
    // which then find the connection to move to.
    loser->set_info(CloseInfo{CloseInfo::Kind::application, false, 0, "duplicate"});
    loser->set_successor(winner);
    std::erase(accepted_, loser);
    close_app(loser, 0, "duplicate");
    return;
  }
}

namespace {

class QuicConnHandle;

Error closed_error(const QConn& c) { return Error(c.get_info().value_or(CloseInfo{}).describe()); }

// One stream as the application sees it. The shared state has no lock of its own, so each
// operation runs on the endpoint's strand. `c_` is fixed: a stream stays with the connection it
// was opened on even when the connection handle moves to a successor.
class QuicStreamHandle : public PeerStream {
 public:
  QuicStreamHandle(std::shared_ptr<QuicConnHandle> conn, std::shared_ptr<QuicImpl> ep, std::shared_ptr<QConn> c,
                   std::shared_ptr<QStream> s)
      : conn_(std::move(conn)), ep_(std::move(ep)), c_(std::move(c)), s_(std::move(s)) {}
  asio::awaitable<Result<void>> read_exact(std::span<uint8_t> out, Deadline deadline) override;
  asio::awaitable<Result<size_t>> read_some(std::span<uint8_t> out, Deadline deadline) override;
  asio::awaitable<Result<void>> write_all(BytesView data, Deadline deadline) override;
  asio::awaitable<Result<void>> write_owned(Bytes data, std::shared_ptr<BufferPool> pool,
                                            Deadline deadline) override;
  asio::awaitable<Result<void>> finish() override;
  asio::awaitable<Result<void>> stopped(Deadline deadline) override;
  void stop(uint64_t code) override;

 private:
  asio::awaitable<Result<size_t>> read_on_strand(std::span<uint8_t> out, Deadline deadline, bool exact);
  asio::awaitable<Result<void>> send_room(Deadline deadline);
  std::shared_ptr<QuicConnHandle> conn_;  // keeps the connection handle (and so the connection) alive
  std::shared_ptr<QuicImpl> ep_;
  std::shared_ptr<QConn> c_;  // the connection this stream belongs to
  std::shared_ptr<QStream> s_;
};

// The application's hold on a connection, counted in `handles`. `c_` can be exchanged for a
// successor, so it is read under `mu_`; the remote id and protocol are copied once, which keeps
// the references handed out valid across such a change.
class QuicConnHandle : public PeerConnection, public std::enable_shared_from_this<QuicConnHandle> {
 public:
  QuicConnHandle(std::shared_ptr<QuicImpl> ep, std::shared_ptr<QConn> c)
      : ep_(std::move(ep)), c_(std::move(c)), remote_(c_->remote), alpn_(c_->alpn) {
    ++c_->handles;
  }
  ~QuicConnHandle() override {
    // A shared connection closes when its last handle goes.
    if (--c_->handles > 0) return;
    // The last handle may go on another thread, so the close is posted. The lambda takes its own
    // references, as this object is gone by then, and tests the count again in case a new handle
    // was made meanwhile.
    asio::post(ep_->strand_, [ep = ep_, c = c_] {
      if (c->ep && c->handles == 0) ep->close_app(c, 0, "");
    });
  }
  const DeviceId& remote_id() const override { return remote_; }
  const std::string& alpn() const override { return alpn_; }
  bool is_dialer() const override { return !current()->server; }
  bool relayed() const override { return current()->on_relay_path; }
  std::optional<std::string> peer_socket() const override {
    const auto c = current();
    // A connection that began on the relay and moved has no port of its own here.
    if (c->on_relay_path || c->relay_peer) return std::nullopt;
    return "udp port " + std::to_string(c->peer_ep.port());
  }
  std::string source() const {
    const auto c = current();
    // Everyone behind the relay shares its address: the device tells them apart.
    if (c->relay_peer) return "relay for device " + c->remote.hex().substr(0, 16);
    // An IPv4 peer seen through an IPv6 socket has a mapped address; unwrapping it gives the same
    // text for the same host on both kinds of socket.
    asio::ip::address address = c->peer_ep.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
      address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address.to_string();
  }

  asio::awaitable<Result<std::shared_ptr<PeerStream>>> open_bi() override {
    auto self = shared_from_this();
    co_return co_await run_on(ep_->strand_, [&]() -> asio::awaitable<Result<std::shared_ptr<PeerStream>>> {
      auto cp = self->resolve();
      auto& c = *cp;
      auto& ep = *self->ep_;
      for (;;) {
        if (!c.open() || !c.ep) co_return std::unexpected(closed_error(c));
        int64_t id;
        // Opening fails while the peer's stream limit is reached; the loop then waits without a
        // deadline until the limit rises or the connection ends. Opening sends nothing by itself:
        // the peer learns of the stream with its first data.
        int rv = ngtcp2_conn_open_bidi_stream(c.conn, &id, nullptr);
        if (rv == 0) {
          auto s = std::make_shared<QStream>();
          s->id = id;
          c.streams[id] = s;
          co_return std::make_shared<QuicStreamHandle>(self, self->ep_, cp, s);
        }
        if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return fail(std::string("cannot open a stream: ") + ngtcp2_strerror(rv));
        co_await ep.signal_.wait(no_deadline);
      }
    });
  }

  asio::awaitable<Result<std::shared_ptr<PeerStream>>> accept_bi(Deadline deadline) override {
    auto self = shared_from_this();
    co_return co_await run_on(ep_->strand_,
                              [&]() -> asio::awaitable<Result<std::shared_ptr<PeerStream>>> {
      for (;;) {
        // Resolved on every turn, because the connection may be closed as a duplicate during the
        // wait and new streams then arrive on its successor.
        auto cp = self->resolve();
        auto& c = *cp;
        // Streams already queued are handed out before the close is reported.
        if (!c.incoming.empty()) {
          auto s = c.incoming.front();
          c.incoming.pop_front();
          co_return std::make_shared<QuicStreamHandle>(self, self->ep_, cp, s);
        }
        if (!c.open() || !c.ep) co_return std::unexpected(closed_error(c));
        if (!co_await self->ep_->signal_.wait(deadline)) co_return fail("timed out");
      }
    });
  }

  void close(uint64_t code, std::string_view reason) override {
    // The reason is copied, as the caller's text may be gone when the posted work runs.
    asio::post(ep_->strand_, [self = shared_from_this(), code, r = std::string(reason.substr(0, 1024))] {
      auto c = self->resolve();
      if (c->ep) self->ep_->close_app(c, code, r);
    });
  }

  asio::awaitable<CloseInfo> closed() override {
    auto self = shared_from_this();
    co_return co_await run_on(ep_->strand_, [&]() -> asio::awaitable<CloseInfo> {
      for (;;) {
        // Following the successor first keeps a close as a duplicate hidden from the caller: the
        // wait goes on with the connection that was kept.
        auto c = self->resolve();
        if (auto i = c->get_info()) co_return *i;
        if (!c->ep) co_return CloseInfo{};
        co_await self->ep_->signal_.wait(no_deadline);
      }
    });
  }

  std::optional<CloseInfo> close_info() const override {
    auto c = current();
    for (;;) {
      // Walks the successors without moving the handle, so it needs no strand. A duplicate whose
      // successor is still open gives nothing: for the application the connection lives on.
      auto info = c->get_info();
      auto next = c->get_successor();
      if (!info || !next) return info;
      c = next;
    }
  }

  std::shared_ptr<QConn> current() const {
    std::lock_guard l(mu_);
    return c_;
  }

  // On the strand: a connection closed as the duplicate of a crossing dial
  // hands its users over to the connection that was kept.
  std::shared_ptr<QConn> resolve() {
    std::lock_guard l(mu_);
    for (;;) {
      auto next = c_->get_successor();
      // Moves on only from a closed connection to an open one. If the successor has ended too, the
      // handle stays, and so does the close information it reports.
      if (!next || c_->open() || !next->open()) return c_;
      // The count moves along with the handle, so that the successor closes when its last handle
      // goes.
      --c_->handles;
      ++next->handles;
      c_ = next;
    }
  }

  std::shared_ptr<QuicImpl> ep_;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<QConn> c_;
  DeviceId remote_;
  std::string alpn_;
};

asio::awaitable<Result<size_t>> QuicStreamHandle::read_on_strand(std::span<uint8_t> out, Deadline deadline,
                                                                 bool exact) {
  auto& c = *c_;
  auto& ep = *ep_;
  auto& s = *s_;
  size_t got = 0;
  for (;;) {
    // Buffered bytes come before every end condition, so what arrived before a finish, reset or
    // close is still delivered.
    size_t avail = s.rbuf.size() - s.rpos;
    if (avail > 0 && got < out.size()) {
      size_t n = std::min(avail, out.size() - got);
      std::memcpy(out.data() + got, s.rbuf.data() + s.rpos, n);
      s.rpos += n;
      got += n;
      if (s.rpos == s.rbuf.size()) {
        s.rbuf.clear();
        s.rpos = 0;
      } else if (s.rpos > (1u << 20) && s.rpos * 2 > s.rbuf.size()) {
        s.rbuf.erase(0, s.rpos);
        s.rpos = 0;
      }
      if (c.open() && c.ep) {
        // Reading frees window; the write right after lets the update reach the peer now, which
        // may be waiting for it.
        ep.extend_credit(c, s.id, n);
        ep.write_conn(c);
      }
      if (!exact || got == out.size()) co_return got;
      continue;
    }
    if (got == out.size()) co_return got;
    if (s.fin_recv) {
      // An exact read that meets the end fails, and the bytes already copied are not counted for
      // the caller. A plain read reports the end as success with 0 bytes.
      if (exact) co_return fail("stream ended early");
      co_return size_t{0};
    }
    if (s.reset_code) co_return fail("stream reset by the peer with code " + std::to_string(*s.reset_code));
    if (s.read_stopped) co_return fail("stream stopped");
    if (!c.open() || !c.ep) co_return std::unexpected(closed_error(c));
    if (!co_await ep.signal_.wait(deadline)) co_return fail("timed out");
  }
}

asio::awaitable<Result<void>> QuicStreamHandle::read_exact(std::span<uint8_t> out, Deadline deadline) {
  auto r = co_await run_on(ep_->strand_, [&]() { return read_on_strand(out, deadline, true); });
  if (!r) co_return std::unexpected(r.error());
  co_return Result<void>{};
}

asio::awaitable<Result<size_t>> QuicStreamHandle::read_some(std::span<uint8_t> out, Deadline deadline) {
  co_return co_await run_on(ep_->strand_, [&]() { return read_on_strand(out, deadline, false); });
}

// On the strand: waits until the stream may take more bytes.
asio::awaitable<Result<void>> QuicStreamHandle::send_room(Deadline deadline) {
  auto& c = *c_;
  auto& s = *s_;
  for (;;) {
    if (!c.open() || !c.ep) co_return std::unexpected(closed_error(c));
    if (s.stop_code) co_return fail("stream stopped by the peer with code " + std::to_string(*s.stop_code));
    if (s.fin_req) co_return fail("stream already finished");
    if (s.closed) co_return fail("stream closed");
    // `written - acked` counts all bytes still held, sent or not. Acknowledgements lower it and
    // wake this wait, so a slow peer holds the writer back.
    if (s.written - s.acked < kSendBufferLimit) co_return Result<void>{};
    if (!co_await ep_->signal_.wait(deadline)) co_return fail("timed out");
  }
}

asio::awaitable<Result<void>> QuicStreamHandle::write_all(BytesView data, Deadline deadline) {
  co_return co_await run_on(ep_->strand_, [&]() -> asio::awaitable<Result<void>> {
    auto& s = *s_;
    while (!data.empty()) {
      auto room = co_await send_room(deadline);
      if (!room) co_return room;
      // At least 1, since send_room returned with room and `data` is not empty. Large data is
      // queued piece by piece; after an error, the pieces queued earlier remain queued.
      size_t n = std::min<size_t>({data.size(), kSendBufferLimit - (s.written - s.acked), 1u << 20});
      s.sbuf.push_back({std::string(data.substr(0, n)), nullptr});
      s.written += n;
      data.remove_prefix(n);
      ep_->write_conn(*c_);
    }
    co_return Result<void>{};
  });
}

asio::awaitable<Result<void>> QuicStreamHandle::write_owned(Bytes data, std::shared_ptr<BufferPool> pool,
                                                             Deadline deadline) {
  co_return co_await run_on(ep_->strand_, [&]() -> asio::awaitable<Result<void>> {
    auto room = co_await send_room(deadline);
    if (!room || data.empty()) co_return room;
    // The size is added before the move empties `data`. The buffer is queued whole and uncopied
    // once there is some room, so the total may pass the limit by less than one buffer.
    s_->written += data.size();
    s_->sbuf.push_back({std::move(data), std::move(pool)});
    ep_->write_conn(*c_);
    co_return Result<void>{};
  });
}

asio::awaitable<Result<void>> QuicStreamHandle::finish() {
  co_return co_await run_on(ep_->strand_, [&]() -> asio::awaitable<Result<void>> {
    auto& c = *c_;
    if (!c.open() || !c.ep) co_return std::unexpected(closed_error(c));
    if (s_->stop_code) co_return fail("stream stopped by the peer with code " + std::to_string(*s_->stop_code));
    // Marks the end and returns without waiting for the peer. Later writes fail in send_room;
    // stopped() is the call that waits for delivery.
    s_->fin_req = true;
    ep_->write_conn(c);
    co_return Result<void>{};
  });
}

asio::awaitable<Result<void>> QuicStreamHandle::stopped(Deadline deadline) {
  co_return co_await run_on(ep_->strand_, [&]() -> asio::awaitable<Result<void>> {
    auto& c = *c_;
    auto& s = *s_;
    for (;;) {
      // Success covers several endings: the connection ended, the peer stopped the stream, it
      // closed, or everything written and the end mark are out and the data is acknowledged. The
      // caller is not told which.
      if (!c.open() || !c.ep || s.stop_code || s.closed || (s.fin_req && s.acked >= s.written && s.fin_sent))
        co_return Result<void>{};
      if (!co_await ep_->signal_.wait(deadline)) co_return fail("timed out");
    }
  });
}

void QuicStreamHandle::stop(uint64_t code) {
  asio::post(ep_->strand_, [ep = ep_, c = c_, s = s_, code] {
    // Set before the connection is tested, so that a waiting reader ends even when nothing more
    // can be sent to the peer.
    s->read_stopped = true;
    s->rbuf.clear();
    s->rpos = 0;
    ep->wake();
    if (!c->open() || !c->ep) return;
    ngtcp2_conn_shutdown_stream_read(c->conn, s->id, code);
    ep->write_conn(*c);
  });
}

}  // namespace

// Each call makes one more counted handle. The remote id and protocol are copied at this point, so
// both must already be known.
std::shared_ptr<PeerConnection> connection_handle(std::shared_ptr<QuicImpl> ep, std::shared_ptr<QConn> c) {
  return std::make_shared<QuicConnHandle>(std::move(ep), std::move(c));
}

}  // namespace holvan::quic

namespace holvan {

std::string connection_source(const PeerConnection& conn) {
  // Another implementation of PeerConnection has no socket address to offer here, so it is named
  // by the first 16 hex digits of its device id.
  if (const auto* handle = dynamic_cast<const quic::QuicConnHandle*>(&conn)) return handle->source();
  return "device " + conn.remote_id().hex().substr(0, 16);
}

}  // namespace holvan
