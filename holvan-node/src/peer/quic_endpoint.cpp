#include "peer/quic_endpoint.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include "peer/relay_protocol.hpp"
#include "runtime/strand_signal.hpp"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace holvan {

namespace {

using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

constexpr size_t kCidLen = 18;
constexpr size_t kMaxGsoSegments = 64;
constexpr size_t kMaxGsoBytes = 65507;
constexpr size_t kRecvBuf = 65536;
// A Retry token only has to outlive one round trip and the client's resends.
constexpr ngtcp2_duration kRetryTokenLifetime = 10 * NGTCP2_SECONDS;
// Unacknowledged bytes a stream may hold before write_all waits.
constexpr uint64_t kSendBufferLimit = 16u << 20;

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

Clock::time_point ts_to_time(ngtcp2_tstamp ts) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ts)));
}

std::string cid_key(const uint8_t* data, size_t len) { return std::string(reinterpret_cast<const char*>(data), len); }
std::string cid_key(const ngtcp2_cid& cid) { return cid_key(cid.data, cid.datalen); }

void random_bytes(uint8_t* p, size_t n) { randombytes_buf(p, n); }

socklen_t to_sockaddr(const udp::endpoint& ep, sockaddr_storage& ss) {
  std::memcpy(&ss, ep.data(), ep.size());
  return static_cast<socklen_t>(ep.size());
}

udp::endpoint from_sockaddr(const sockaddr* sa) {
  udp::endpoint ep;
  if (sa->sa_family == AF_INET) {
    std::memcpy(ep.data(), sa, sizeof(sockaddr_in));
  } else {
    std::memcpy(ep.data(), sa, sizeof(sockaddr_in6));
  }
  return ep;
}

// An IPv4-mapped IPv6 address is the IPv4 address it carries.
udp::endpoint normalize(udp::endpoint ep) {
  if (ep.address().is_v6() && ep.address().to_v6().is_v4_mapped())
    return udp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, ep.address().to_v6()), ep.port());
  return ep;
}

std::string alert_text(int alert) {
  const char* name = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert));
  return "TLS alert " + std::to_string(alert) + (name ? std::string(" (") + name + ")" : "");
}

// TLS credentials: the raw Ed25519 key, once per endpoint.
struct TlsCreds {
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_priority_t prio = nullptr;
  ~TlsCreds() {
    if (cred) gnutls_certificate_free_credentials(cred);
    if (prio) gnutls_priority_deinit(prio);
  }
};

Result<std::unique_ptr<TlsCreds>> make_creds(const SecretKey& key, const DeviceId& presented) {
  auto creds = std::make_unique<TlsCreds>();
  gnutls_privkey_t priv = nullptr;
  gnutls_pubkey_t pub = nullptr;
  auto gfail = [&](const char* what, int rv) -> std::unexpected<Error> {
    if (priv) gnutls_privkey_deinit(priv);
    if (pub) gnutls_pubkey_deinit(pub);
    return std::unexpected(Error(gnutls_strerror(rv)).context(std::string("TLS set-up failed: ") + what));
  };
  int rv;
  if ((rv = gnutls_certificate_allocate_credentials(&creds->cred)) != 0) return gfail("credentials", rv);
  if ((rv = gnutls_privkey_init(&priv)) != 0) return gfail("private key", rv);
  DeviceId own = key.public_key();
  gnutls_datum_t own_x{const_cast<unsigned char*>(own.bytes.data()), 32};
  gnutls_datum_t x{const_cast<unsigned char*>(presented.bytes.data()), 32};
  gnutls_datum_t k{const_cast<unsigned char*>(key.seed.data()), 32};
  if (presented != own) gnutls_certificate_set_flags(creds->cred, GNUTLS_CERTIFICATE_SKIP_KEY_CERT_MATCH);
  if ((rv = gnutls_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &own_x, nullptr, &k)) != 0)
    return gfail("private key import", rv);
  if ((rv = gnutls_pubkey_init(&pub)) != 0) return gfail("public key", rv);
  if ((rv = gnutls_pubkey_import_ecc_raw(pub, GNUTLS_ECC_CURVE_ED25519, &x, nullptr)) != 0)
    return gfail("public key import", rv);
  auto* pcert = static_cast<gnutls_pcert_st*>(gnutls_calloc(1, sizeof(gnutls_pcert_st)));
  if ((rv = gnutls_pcert_import_rawpk(pcert, pub, 0)) != 0) {
    gnutls_free(pcert);
    return gfail("raw key", rv);
  }
  pub = nullptr;  // owned by pcert now
  if ((rv = gnutls_certificate_set_key(creds->cred, nullptr, 0, pcert, 1, priv)) != 0) {
    gnutls_pcert_deinit(pcert);
    gnutls_free(pcert);
    return gfail("key", rv);
  }
  gnutls_free(pcert);  // the array is copied; its contents are owned by the credentials
  priv = nullptr;
  const char* err = nullptr;
  if ((rv = gnutls_priority_init2(
           &creds->prio,
           "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
           "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:-SIGN-ALL:+SIGN-EDDSA-ED25519:"
           "-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:%DISABLE_TLS13_COMPAT_MODE",
           &err, 0)) != 0)
    return gfail("priorities", rv);
  return creds;
}

struct QStream {
  int64_t id = -1;
  // receive side
  std::string rbuf;
  size_t rpos = 0;
  bool fin_recv = false;
  std::optional<uint64_t> reset_code;
  // send side; chunks stay until acknowledged (the QUIC stack points into them)
  struct Chunk {
    std::string bytes;
    std::shared_ptr<BufferPool> pool;  // where an owned buffer goes back
    size_t size() const { return bytes.size(); }
    char* data() { return bytes.data(); }
  };
  std::deque<Chunk> sbuf;
  uint64_t sbase = 0;    // offset of sbuf.front()
  uint64_t sent = 0;     // offset handed to the stack
  uint64_t written = 0;  // offset appended by the application
  uint64_t acked = 0;
  bool fin_req = false;
  bool fin_sent = false;
  std::optional<uint64_t> stop_code;
  bool closed = false;
  bool read_stopped = false;  // we stopped reading

  bool has_pending() const { return !stop_code && !closed && (sent < written || (fin_req && !fin_sent)); }
};

class QuicImpl;

struct QConn : std::enable_shared_from_this<QConn> {
  explicit QConn(QuicImpl* ep, const Strand& strand) : ep(ep), timer(strand) {}
  ~QConn() {
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
  }
  enum class State { handshaking, established, closing, draining, closed };

  QuicImpl* ep;  // valid while the connection is in the endpoint's tables
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  bool server = false;
  std::optional<DeviceId> expected;
  DeviceId remote;
  bool remote_known = false;
  std::string alpn;
  std::string verify_error;
  std::optional<DeviceId> relay_peer;  // packets go through the relay to this device
  std::atomic<bool> on_relay_path{false};  // the current path is the relay
  udp::endpoint peer_ep;
  sockaddr_storage local_sa{}, remote_sa{};
  socklen_t local_len = 0, remote_len = 0;
  State state = State::handshaking;
  bool counted_handshake = false;
  std::atomic<int> handles{0};  // live PeerConnection handles
  bool got_reset = false;
  bool in_touched = false;  // read in the current batch: written when it ends
  mutable std::mutex info_mu;
  std::optional<CloseInfo> info;
  std::weak_ptr<QConn> successor;  // the connection kept when this one was a duplicate
  std::map<int64_t, std::shared_ptr<QStream>> streams;
  std::deque<std::shared_ptr<QStream>> incoming;
  std::set<std::string> cids;
  asio::steady_timer timer;
  ngtcp2_tstamp armed = 0;
  bool soon_posted = false;
  std::string close_pkt;
  ngtcp2_tstamp last_close_sent = 0;

  ngtcp2_path path() {
    ngtcp2_path p{};
    p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local_sa);
    p.local.addrlen = local_len;
    p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote_sa);
    p.remote.addrlen = remote_len;
    return p;
  }
  bool open() const { return state == State::handshaking || state == State::established; }
  std::optional<CloseInfo> get_info() const {
    std::lock_guard l(info_mu);
    return info;
  }
  std::shared_ptr<QConn> get_successor() const {
    std::lock_guard l(info_mu);
    return successor.lock();
  }
  void set_successor(const std::shared_ptr<QConn>& c) {
    std::lock_guard l(info_mu);
    successor = c;
  }
  void set_info(CloseInfo i) {
    std::lock_guard l(info_mu);
    if (!info) info = std::move(i);
  }
};

class QuicImpl : public std::enable_shared_from_this<QuicImpl> {
 public:
  QuicImpl(asio::any_io_executor ex, QuicEndpointConfig cfg)
      : strand_(asio::make_strand(ex)), sock_(strand_), signal_(strand_), cfg_(std::move(cfg)) {}

  Result<void> start();

  // connection handle operations, all on the strand
  asio::awaitable<Result<std::shared_ptr<QConn>>> connect(PeerAddr peer, std::string alpn, Deadline deadline);
  asio::awaitable<Result<std::shared_ptr<QConn>>> accept();
  asio::awaitable<bool> online(Deadline deadline);
  void shutdown();
  void close_app(const std::shared_ptr<QConn>& c, uint64_t code, std::string reason);
  void write_conn(QConn& c);
  void extend_credit(QConn& c, int64_t stream_id, size_t n);

  // Wakes waiters; inside a batch of received packets, once at its end.
  void wake() {
    if (in_batch_) pending_wake_ = true;
    else signal_.notify_all();
  }

  Strand strand_;
  udp::socket sock_;
  StrandSignal signal_;
  bool in_batch_ = false;
  bool pending_wake_ = false;
  QuicEndpointConfig cfg_;
  DeviceId id_;
  std::vector<udp::endpoint> local_addrs_;
  std::atomic<size_t> stat_conns_{0}, stat_handshaking_{0};
  std::atomic<uint64_t> stat_resets_{0}, stat_relayed_{0}, stat_retries_{0};
  std::atomic<uint64_t> stat_udp_sent_{0}, stat_udp_received_{0};

  // One buffer as the socket delivered it: `seg`-byte datagrams (GRO), the
  // last one maybe shorter. A batch ends with end_batch().
  void on_buffer(const uint8_t* data, size_t n, size_t seg, const udp::endpoint& from) {
    in_batch_ = true;
    if (seg == 0) seg = n;
    for (size_t off = 0; off < n && !shut_; off += seg) on_datagram(data + off, std::min(seg, n - off), from);
  }
  void end_batch();
  std::vector<std::shared_ptr<QConn>> touched_;

 private:
  friend struct Callbacks;
  // The relay server's address; every other address is a direct path.
  bool is_relay(const udp::endpoint& ep) const {
    return cfg_.relay && normalize(ep) == normalize(cfg_.relay->address);
  }
  asio::awaitable<void> recv_loop();
  asio::awaitable<void> relay_loop();
  void on_datagram(const uint8_t* data, size_t len, const udp::endpoint& from);
  void on_quic(const uint8_t* data, size_t len, const udp::endpoint& from, const std::optional<DeviceId>& via);
  void on_relay(const uint8_t* data, size_t len);
  void read_pkt(const std::shared_ptr<QConn>& c, const uint8_t* data, size_t len, const udp::endpoint& from,
                bool via_relay);
  Result<std::shared_ptr<QConn>> new_conn(bool server, const udp::endpoint& peer, const std::optional<DeviceId>& via,
                                          const ngtcp2_pkt_hd* hd, const std::string& alpn,
                                          const ngtcp2_cid* retry_odcid = nullptr);
  void send_retry(const ngtcp2_pkt_hd& hd, size_t pktlen, const udp::endpoint& to, const std::optional<DeviceId>& via);
  void send_token_refusal(const ngtcp2_pkt_hd& hd, size_t pktlen, const udp::endpoint& to,
                          const std::optional<DeviceId>& via);
  // A packet outside any connection: straight back, or through the relay.
  void send_stateless(const uint8_t* data, size_t len, const udp::endpoint& to, const std::optional<DeviceId>& via);
  void send_packets(QConn& c, const udp::endpoint& to, const uint8_t* data, size_t len, size_t seg);
  udp::endpoint socket_form(const udp::endpoint& ep) const {
    // a dual-stack socket sees IPv4 peers as mapped addresses
    if (ep.address().is_v4() && local_ep_.address().is_v6())
      return udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, ep.address().to_v4()), ep.port());
    return ep;
  }
  void send_raw(const uint8_t* data, size_t len, const udp::endpoint& to, size_t seg = 0);
  void send_sock(const uint8_t* data, size_t len, const udp::endpoint& to, size_t seg);
  void close_with(const std::shared_ptr<QConn>& c, ngtcp2_connection_close_error& ccerr, CloseInfo info);
  void end_conn(const std::shared_ptr<QConn>& c, QConn::State state, CloseInfo info);
  void remove_conn(const std::shared_ptr<QConn>& c);
  void arm_timer(const std::shared_ptr<QConn>& c);
  void on_timer(const std::shared_ptr<QConn>& c);
  void send_stateless_reset(const uint8_t* dcid, size_t dcidlen, size_t pktlen, const udp::endpoint& to,
                            const std::optional<DeviceId>& via);
  void map_cid(const std::shared_ptr<QConn>& c, const std::string& key) {
    by_cid_[key] = c;
    c->cids.insert(key);
  }
  void settle_duplicates(const std::shared_ptr<QConn>& c);
  asio::awaitable<Result<std::shared_ptr<QConn>>> attempt(const PeerAddr& peer, const std::string& alpn,
                                                          const udp::endpoint& addr, std::optional<DeviceId> via,
                                                          Deadline deadline, bool* answered);
  // `answered` tells a relay that does not know the device from one that did not answer.
  asio::awaitable<std::optional<relay::AddressRecord>> lookup(const DeviceId& id, Deadline deadline,
                                                               bool* answered = nullptr);
  asio::awaitable<void> probe_direct(std::shared_ptr<QConn> c, std::vector<udp::endpoint> addrs);
  std::set<asio::steady_timer*> probe_timers_;
  void relay_send(const relay::Message& m);
  void publish_addresses();
  bool single_alpn(const std::string& alpn) const {
    return std::find(cfg_.single_connection_alpns.begin(), cfg_.single_connection_alpns.end(), alpn) !=
           cfg_.single_connection_alpns.end();
  }

 public:
  std::unique_ptr<TlsCreds> creds_;
  ngtcp2_settings settings_{};
  std::array<uint8_t, 32> reset_secret_{};
  std::array<uint8_t, 32> retry_secret_{};  // seals our Retry tokens
  std::vector<uint8_t> alpn_wire_;
  std::unordered_map<std::string, std::shared_ptr<QConn>> by_cid_;
  std::set<std::shared_ptr<QConn>> conns_;
  std::deque<std::shared_ptr<QConn>> accepted_;
  size_t handshaking_ = 0;
  bool shut_ = false;
  bool gso_ = true;
  udp::endpoint local_ep_;
  udp::endpoint relay_local_;  // the local side of relayed paths (never on the wire)
  // relay client
  std::optional<asio::steady_timer> relay_timer_;
  bool relay_online_ = false;
  udp::endpoint observed_;
  // Our nonce of the registration under way; a challenge or "registered"
  // without it is not the relay's answer to us.
  std::optional<relay::Nonce> reg_nonce_;
  uint64_t next_query_ = 1;  // random from the start: a stranger cannot answer a lookup
  std::map<uint64_t, std::optional<relay::AddressRecord>> lookups_;
  std::set<uint64_t> answered_;
};

// ---- ngtcp2 callbacks -------------------------------------------------------

QConn* conn_of(void* user_data) { return static_cast<QConn*>(user_data); }

struct Callbacks {
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<QConn*>(ref->user_data)->conn; }

  static void rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }

  static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
    auto* c = conn_of(ud);
    random_bytes(cid->data, cidlen);
    cid->datalen = cidlen;
    if (ngtcp2_crypto_generate_stateless_reset_token(token, c->ep->reset_secret_.data(), c->ep->reset_secret_.size(),
                                                     cid) != 0)
      return NGTCP2_ERR_CALLBACK_FAILURE;
    auto self = c->shared_from_this();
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
    while (!s.sbuf.empty() && s.sbase + s.sbuf.front().size() <= s.acked) {
      s.sbase += s.sbuf.front().size();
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
    it->second->closed = true;
    c->streams.erase(it);
    c->ep->wake();
    return 0;
  }

  static int stream_reset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void*) {
    auto* c = conn_of(ud);
    auto it = c->streams.find(id);
    if (it != c->streams.end()) it->second->reset_code = code;
    c->ep->wake();
    return 0;
  }

  static int stream_stop_sending(ngtcp2_conn* conn, int64_t id, uint64_t code, void* ud, void*) {
    auto* c = conn_of(ud);
    auto it = c->streams.find(id);
    if (it != c->streams.end()) {
      it->second->stop_code = code;
      ngtcp2_conn_shutdown_stream_write(conn, id, code);
    }
    c->ep->wake();
    return 0;
  }

  static int extend(ngtcp2_conn*, uint64_t, void* ud) {
    conn_of(ud)->ep->wake();
    return 0;
  }
  static int extend_stream(ngtcp2_conn*, int64_t, uint64_t, void* ud, void*) {
    conn_of(ud)->ep->wake();
    return 0;
  }

  static int recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
    conn_of(ud)->got_reset = true;
    return 0;
  }

  // TLS: the peer's identity is its raw Ed25519 key.
  static int verify(gnutls_session_t s) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
    auto* c = static_cast<QConn*>(ref->user_data);
    if (gnutls_certificate_type_get2(s, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) {
      c->verify_error = "the peer presented no raw public key";
      return -1;
    }
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
    if (!certs || n != 1) {
      c->verify_error = "the peer presented no key";
      return -1;
    }
    gnutls_pubkey_t pk;
    if (gnutls_pubkey_init(&pk) != 0) return -1;
    int ok = -1;
    gnutls_datum_t x{};
    gnutls_ecc_curve_t curve;
    if (gnutls_pubkey_import(pk, &certs[0], GNUTLS_X509_FMT_DER) == 0 &&
        gnutls_pubkey_get_pk_algorithm(pk, nullptr) == GNUTLS_PK_EDDSA_ED25519 &&
        gnutls_pubkey_export_ecc_raw2(pk, &curve, &x, nullptr, 0) == 0 && x.size == 32) {
      DeviceId id;
      std::memcpy(id.bytes.data(), x.data, 32);
      if (c->expected && *c->expected != id) {
        c->verify_error = "the peer's key is " + id.hex() + ", not the expected " + c->expected->hex();
      } else {
        c->remote = id;
        c->remote_known = true;
        ok = 0;
      }
    } else {
      c->verify_error = "the peer's key is not an Ed25519 key";
    }
    if (x.data) gnutls_free(x.data);
    gnutls_pubkey_deinit(pk);
    return ok;
  }
};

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

// ---- endpoint ---------------------------------------------------------------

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

  std::error_code ec;
  auto bind_ep = cfg_.bind;
  sock_.open(bind_ep.protocol(), ec);
  if (!ec && bind_ep.address().is_v6()) sock_.set_option(asio::ip::v6_only(false), ec), ec = {};
  if (!ec) sock_.bind(bind_ep, ec);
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
  relay_local_ = udp::endpoint(local_ep_.address(), local_ep_.port() == 1 ? 2 : 1);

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
        if (local_addrs_.size() < relay::max_addresses) local_addrs_.push_back(ep);
      }
      freeifaddrs(ifs);
    }
  } else {
    local_addrs_.push_back(local_ep_);
  }

  auto self = shared_from_this();
  asio::co_spawn(strand_, [self] { return self->recv_loop(); }, asio::detached);
  if (cfg_.relay) {
    relay_timer_.emplace(strand_);
    asio::co_spawn(strand_, [self] { return self->relay_loop(); }, asio::detached);
  }
  return {};
}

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
  c->local_len = to_sockaddr(via ? relay_local_ : local_ep_, c->local_sa);
  c->remote_len = to_sockaddr(socket_form(peer), c->remote_sa);
  c->ref.get_conn = Callbacks::get_conn;
  c->ref.user_data = c.get();

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  TransportConfig tc = cfg_.transport.value_or(TransportConfig{});
  params.initial_max_stream_data_bidi_local = 1u << 20;
  params.initial_max_stream_data_bidi_remote = 1u << 20;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = 4u << 20;
  params.initial_max_streams_bidi = 128;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(tc.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  params.active_connection_id_limit = 4;

  ngtcp2_settings settings = settings_;
  settings.initial_ts = now_ts();
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  random_bytes(scid.data, kCidLen);
  ngtcp2_path path = c->path();
  auto callbacks = make_callbacks(server);
  int rv;
  if (server) {
    params.original_dcid = hd->dcid;
    if (retry_odcid) {
      // The client's first id came back sealed in the token; the id it uses
      // now is the one our Retry chose.
      params.original_dcid = *retry_odcid;
      params.retry_scid = hd->dcid;
      params.retry_scid_present = 1;
      settings.token = hd->token;
    }
    params.stateless_reset_token_present = 1;
    ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, reset_secret_.data(),
                                                 reset_secret_.size(), &scid);
    rv = ngtcp2_conn_server_new(&c->conn, &hd->scid, &scid, &path, hd->version, &callbacks, &settings, &params,
                                nullptr, c.get());
  } else {
    ngtcp2_cid dcid;
    dcid.datalen = kCidLen;
    random_bytes(dcid.data, kCidLen);
    rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks, &settings, &params,
                                nullptr, c.get());
  }
  if (rv != 0) return fail(std::string("QUIC connection set-up failed: ") + ngtcp2_strerror(rv));

  unsigned flags = GNUTLS_ENABLE_RAWPK | GNUTLS_NO_END_OF_EARLY_DATA |
                   (server ? GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET : GNUTLS_CLIENT);
  if (gnutls_init(&c->tls, flags) != 0) return fail("TLS session set-up failed");
  gnutls_priority_set(c->tls, creds_->prio);
  if ((server ? ngtcp2_crypto_gnutls_configure_server_session(c->tls)
              : ngtcp2_crypto_gnutls_configure_client_session(c->tls)) != 0)
    return fail("TLS session set-up failed");
  gnutls_session_set_ptr(c->tls, &c->ref);
  gnutls_credentials_set(c->tls, GNUTLS_CRD_CERTIFICATE, creds_->cred);
  if (server) gnutls_certificate_server_set_request(c->tls, GNUTLS_CERT_REQUIRE);
  gnutls_session_set_verify_function(c->tls, Callbacks::verify);
  std::vector<gnutls_datum_t> protos;
  if (server) {
    for (auto& a : cfg_.alpns)
      protos.push_back(gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())),
                                      static_cast<unsigned>(a.size())});
  } else {
    protos.push_back(gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                                    static_cast<unsigned>(alpn.size())});
  }
  if (!protos.empty() &&
      gnutls_alpn_set_protocols(c->tls, protos.data(), static_cast<unsigned>(protos.size()),
                                server ? GNUTLS_ALPN_MANDATORY : 0) != 0)
    return fail("TLS protocol list refused");
  ngtcp2_conn_set_tls_native_handle(c->conn, c->tls);
  ngtcp2_conn_set_keep_alive_timeout(c->conn,
                                     static_cast<ngtcp2_duration>(tc.keep_alive.count()) * NGTCP2_MILLISECONDS);

  map_cid(c, cid_key(scid));
  if (server) map_cid(c, cid_key(hd->dcid));  // the client's first id, for its repeated Initials
  conns_.insert(c);
  stat_conns_ = conns_.size();
  if (server) {
    c->counted_handshake = true;
    ++handshaking_;
    stat_handshaking_ = handshaking_;
  }
  return c;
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
  if (cfg_.relay && from == normalize(cfg_.relay->address)) {
    on_relay(data, len);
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

void QuicImpl::send_retry(const ngtcp2_pkt_hd& hd, size_t pktlen, const udp::endpoint& to,
                          const std::optional<DeviceId>& via) {
  sockaddr_storage sa;
  socklen_t salen = to_sockaddr(socket_form(to), sa);
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  random_bytes(scid.data, kCidLen);
  uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  auto tokenlen = ngtcp2_crypto_generate_retry_token(token, retry_secret_.data(), retry_secret_.size(), hd.version,
                                                     reinterpret_cast<ngtcp2_sockaddr*>(&sa), salen, &scid, &hd.dcid,
                                                     now_ts());
  if (tokenlen < 0) return;
  uint8_t out[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
  auto n = ngtcp2_crypto_write_retry(out, sizeof out, hd.version, &hd.scid, &scid, &hd.dcid, token,
                                     static_cast<size_t>(tokenlen));
  if (n <= 0 || static_cast<size_t>(n) > pktlen) return;
  ++stat_retries_;
  send_stateless(out, static_cast<size_t>(n), to, via);
}

void QuicImpl::send_token_refusal(const ngtcp2_pkt_hd& hd, size_t pktlen, const udp::endpoint& to,
                                  const std::optional<DeviceId>& via) {
  uint8_t out[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
  auto n = ngtcp2_crypto_write_connection_close(out, sizeof out, hd.version, &hd.scid, &hd.dcid,
                                                NGTCP2_INVALID_TOKEN, nullptr, 0);
  if (n > 0 && static_cast<size_t>(n) <= pktlen) send_stateless(out, static_cast<size_t>(n), to, via);
}

void QuicImpl::send_stateless(const uint8_t* data, size_t len, const udp::endpoint& to,
                              const std::optional<DeviceId>& via) {
  if (!via) {
    send_raw(data, len, to);
    return;
  }
  relay::Message m;
  m.type = relay::MsgType::send;
  m.id = *via;
  m.payload = BytesView(reinterpret_cast<const char*>(data), len);
  relay_send(m);
}

void QuicImpl::read_pkt(const std::shared_ptr<QConn>& c, const uint8_t* data, size_t len,
                        const udp::endpoint& from, bool via_relay) {
  // The packet's real source: a peer whose address changed (a NAT
  // rebinding) is validated on its new path by the QUIC layer.
  sockaddr_storage src;
  socklen_t srclen = to_sockaddr(socket_form(from), src);
  sockaddr_storage local;
  socklen_t locallen = to_sockaddr(via_relay ? relay_local_ : local_ep_, local);
  ngtcp2_path path = c->path();
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local);
  path.local.addrlen = locallen;
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&src);
  path.remote.addrlen = srclen;
  ngtcp2_pkt_info pi{};
  if (!c->in_touched) {
    c->in_touched = true;
    touched_.push_back(c);
  }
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
        if (ccerr.error_code >= 0x100 && ccerr.error_code <= 0x1ff)
          info.reason = "refused by the peer: " + alert_text(static_cast<int>(ccerr.error_code - 0x100));
        else
          info.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
      }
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
    if (rv == NGTCP2_ERR_DROP_CONN) {
      end_conn(c, QConn::State::closed, info);
      return;
    }
    if (rv == NGTCP2_ERR_CRYPTO) {
      uint8_t alert = ngtcp2_conn_get_tls_alert(c->conn);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
      info.code = 0x100u + alert;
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
    if (c->server) accepted_.push_back(c);
    if (single_alpn(c->alpn)) settle_duplicates(c);
    signal_.notify_all();
  }
}

void QuicImpl::send_raw(const uint8_t* data, size_t len, const udp::endpoint& to, size_t seg) {
  if (cfg_.hooks && cfg_.hooks->on_send) {
    size_t step = seg > 0 ? seg : len;
    for (size_t off = 0; off < len; off += step)
      cfg_.hooks->on_send(BytesView(reinterpret_cast<const char*>(data) + off, std::min(step, len - off)), to);
  }
  if (cfg_.hooks && (cfg_.hooks->drop_all || (cfg_.hooks->block_direct && !is_relay(to)) ||
                     (cfg_.hooks->block_port && cfg_.hooks->block_port == to.port() &&
                      !(cfg_.relay && to == cfg_.relay->address))))
    return;
  send_sock(data, len, to, seg);
}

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
    for (size_t off = 0; off < len; off += seg) send_sock(data + off, std::min(seg, len - off), to, 0);
    return;
  }
  ssize_t n;
  do {
    n = sendmsg(sock_.native_handle(), &msg, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) stat_udp_sent_ += static_cast<uint64_t>(n);
  if (n < 0 && msg.msg_control && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT)) {
    gso_ = false;
    send_sock(data, len, to, seg);
  }
  // Other failures (a full buffer) count as loss; QUIC recovers.
}

void QuicImpl::send_packets(QConn& c, const udp::endpoint& to, const uint8_t* data, size_t len, size_t seg) {
  if (!c.relay_peer || !cfg_.relay || to != normalize(cfg_.relay->address)) {
    send_raw(data, len, to, seg);
    return;
  }
  if (seg == 0) seg = len;
  for (size_t off = 0; off < len; off += seg) {
    relay::Message m;
    m.type = relay::MsgType::send;
    m.id = *c.relay_peer;
    m.payload = BytesView(reinterpret_cast<const char*>(data + off), std::min(seg, len - off));
    relay_send(m);
    ++stat_relayed_;
  }
}

void QuicImpl::write_conn(QConn& c) {
  if (!c.open() || !c.conn) return;
  auto self_conn = c.shared_from_this();
  size_t max_udp = ngtcp2_conn_get_max_tx_udp_payload_size(c.conn);
  size_t quantum = ngtcp2_conn_get_send_quantum(c.conn);
  size_t max_pkts = std::clamp<size_t>(quantum / max_udp, 1, kMaxGsoSegments);
  if (c.relay_peer) max_pkts = std::min<size_t>(max_pkts, 16);
  static thread_local std::vector<uint8_t> buf;
  buf.resize(kMaxGsoSegments * max_udp + max_udp);
  uint8_t* start = buf.data();
  uint8_t* p = start;
  size_t nbatch = 0, seg = 0, total = 0;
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
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    int64_t sid = -1;
    if (s) {
      sid = s->id;
      uint64_t off = s->sbase;
      for (auto& chunk : s->sbuf) {
        uint64_t end = off + chunk.size();
        if (end > s->sent && nvec < vec.size()) {
          size_t skip = s->sent > off ? static_cast<size_t>(s->sent - off) : 0;
          vec[nvec].base = reinterpret_cast<uint8_t*>(chunk.data()) + skip;
          vec[nvec].len = chunk.size() - skip;
          ++nvec;
        }
        off = end;
      }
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
      if (nwrite == NGTCP2_ERR_WRITE_MORE) {
        account();
        continue;
      }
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
    if (n < seg || nbatch >= kMaxGsoSegments) flush();
    if (total >= max_pkts) break;
  }
  flush();
  if (c.relay_peer && cfg_.relay) {
    auto* cur = ngtcp2_conn_get_path(c.conn);
    c.on_relay_path = normalize(from_sockaddr(cur->remote.addr)) == normalize(cfg_.relay->address);
  }
  ngtcp2_conn_update_pkt_tx_time(c.conn, ts);
  arm_timer(self_conn);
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
      if (c->ep && c->open()) c->ep->on_timer(c);
    });
    return;
  }
  if (c->soon_posted) return;
  c->armed = expiry;
  c->timer.expires_at(ts_to_time(expiry));
  c->timer.async_wait([c](std::error_code ec) {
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
  write_conn(*c);
}

void QuicImpl::close_with(const std::shared_ptr<QConn>& c, ngtcp2_connection_close_error& ccerr, CloseInfo info) {
  if (!c->open()) return;
  if (c->conn) {
    std::vector<uint8_t> buf(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(c->conn, &ps.path, &pi, buf.data(), buf.size(), &ccerr, now_ts());
    if (n > 0) {
      c->close_pkt.assign(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(n));
      c->last_close_sent = now_ts();
      send_packets(*c, normalize(from_sockaddr(ps.path.remote.addr)), buf.data(), static_cast<size_t>(n), 0);
    }
  }
  end_conn(c, QConn::State::closing, std::move(info));
}

void QuicImpl::end_conn(const std::shared_ptr<QConn>& c, QConn::State state, CloseInfo info) {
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
  c->timer.expires_after(std::min<std::chrono::nanoseconds>(linger, std::chrono::seconds(3)));
  c->timer.async_wait([c](std::error_code ec) {
    if (ec == asio::error::operation_aborted) return;
    if (c->ep) c->ep->remove_conn(c);
  });
}

void QuicImpl::remove_conn(const std::shared_ptr<QConn>& c) {
  for (auto& k : c->cids) {
    auto it = by_cid_.find(k);
    if (it != by_cid_.end() && it->second == c) by_cid_.erase(it);
  }
  c->cids.clear();
  c->timer.cancel();
  conns_.erase(c);
  stat_conns_ = conns_.size();
  std::erase(accepted_, c);
  c->streams.clear();
  c->incoming.clear();
  if (c->state == QConn::State::closing || c->state == QConn::State::draining) c->state = QConn::State::closed;
  signal_.notify_all();
}

void QuicImpl::send_stateless_reset(const uint8_t* dcid, size_t dcidlen, size_t pktlen, const udp::endpoint& to,
                                    const std::optional<DeviceId>& via) {
  // Never answer a packet so short that our reset could be answered in turn.
  if (pktlen < 43 || dcidlen != kCidLen) return;
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, dcid, dcidlen);
  uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  if (ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret_.data(), reset_secret_.size(), &cid) != 0)
    return;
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

void QuicImpl::close_app(const std::shared_ptr<QConn>& c, uint64_t code, std::string reason) {
  if (!c->open()) return;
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

void QuicImpl::extend_credit(QConn& c, int64_t stream_id, size_t n) {
  if (!c.open() || n == 0) return;
  ngtcp2_conn_extend_max_stream_offset(c.conn, stream_id, n);
  ngtcp2_conn_extend_max_offset(c.conn, n);
}

void QuicImpl::settle_duplicates(const std::shared_ptr<QConn>& c) {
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
    bool c_from_lower = c->server ? (c->remote < id_) : (id_ < c->remote);
    bool o_from_lower = other->server ? (other->remote < id_) : (id_ < other->remote);
    std::shared_ptr<QConn> loser;
    if (c_from_lower != o_from_lower) loser = c_from_lower ? other : c;
    else loser = c;  // two from the same side: the later one goes
    auto winner = loser == c ? other : c;
    loser->set_info(CloseInfo{CloseInfo::Kind::application, false, 0, "duplicate"});
    loser->set_successor(winner);
    std::erase(accepted_, loser);
    close_app(loser, 0, "duplicate");
    return;
  }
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
  const auto unknown = [&](std::string why) {
    return std::unexpected(Error(std::move(why)).context("no address known for " + peer.id.hex()));
  };
  if (addrs.empty() && !cfg_.relay)
    co_return unknown("no relay is set: give both daemons the relay's address in HOLVAN_RELAY_URL");
  if (addrs.empty()) {
    bool answered = false;
    auto rec = co_await lookup(peer.id, std::min(deadline, Clock::now() + std::chrono::seconds(5)), &answered);
    if (rec) addrs = rec->addrs;
    // Not registered at the relay: neither a direct nor a relayed path exists.
    if (addrs.empty() && !answered)
      co_return unknown("the relay at " + cfg_.relay->text + " does not answer: is it running?");
    if (addrs.empty())
      co_return unknown("the relay does not know that device: is its daemon running and signed in?");
  }
  bool relay = cfg_.relay && relay_online_;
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
  if (relay) {
    bool answered = false;
    auto c = co_await attempt(peer, alpn, cfg_.relay->address, peer.id, deadline, &answered);
    if (!c) co_return std::unexpected(c.error());
    if (!addrs.empty()) {
      auto self = shared_from_this();
      asio::co_spawn(strand_, [self, conn = *c, addrs] { return self->probe_direct(conn, addrs); }, asio::detached);
    }
    co_return c;
  }
  co_return std::unexpected(last);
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
  if (relay_timer_) relay_timer_->cancel();
  for (auto* t : probe_timers_) t->cancel();
  signal_.notify_all();
}

asio::awaitable<bool> QuicImpl::online(Deadline deadline) {
  bool waiting = cfg_.relay.has_value();
  while (waiting && !relay_online_ && !shut_) {
    bool notified = co_await signal_.wait(deadline);
    if (!notified) waiting = false;
  }
  co_return relay_online_;
}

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

// ---- relay client -------------------------------------------------------------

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

// ---- handles ---------------------------------------------------------------------

class QuicConnHandle;

Error closed_error(const QConn& c) { return Error(c.get_info().value_or(CloseInfo{}).describe()); }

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

class QuicConnHandle : public PeerConnection, public std::enable_shared_from_this<QuicConnHandle> {
 public:
  QuicConnHandle(std::shared_ptr<QuicImpl> ep, std::shared_ptr<QConn> c)
      : ep_(std::move(ep)), c_(std::move(c)), remote_(c_->remote), alpn_(c_->alpn) {
    ++c_->handles;
  }
  ~QuicConnHandle() override {
    // A shared connection closes when its last handle goes.
    if (--c_->handles > 0) return;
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
        auto cp = self->resolve();
        auto& c = *cp;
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
    asio::post(ep_->strand_, [self = shared_from_this(), code, r = std::string(reason.substr(0, 1024))] {
      auto c = self->resolve();
      if (c->ep) self->ep_->close_app(c, code, r);
    });
  }

  asio::awaitable<CloseInfo> closed() override {
    auto self = shared_from_this();
    co_return co_await run_on(ep_->strand_, [&]() -> asio::awaitable<CloseInfo> {
      for (;;) {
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
      if (!next || c_->open() || !next->open()) return c_;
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
        ep.extend_credit(c, s.id, n);
        ep.write_conn(c);
      }
      if (!exact || got == out.size()) co_return got;
      continue;
    }
    if (got == out.size()) co_return got;
    if (s.fin_recv) {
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
      if (!c.open() || !c.ep || s.stop_code || s.closed || (s.fin_req && s.acked >= s.written && s.fin_sent))
        co_return Result<void>{};
      if (!co_await ep_->signal_.wait(deadline)) co_return fail("timed out");
    }
  });
}

void QuicStreamHandle::stop(uint64_t code) {
  asio::post(ep_->strand_, [ep = ep_, c = c_, s = s_, code] {
    s->read_stopped = true;
    s->rbuf.clear();
    s->rpos = 0;
    ep->wake();
    if (!c->open() || !c->ep) return;
    ngtcp2_conn_shutdown_stream_read(c->conn, s->id, code);
    ep->write_conn(*c);
  });
}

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
    co_return std::make_shared<QuicConnHandle>(impl, *r);
  }

  asio::awaitable<Result<std::shared_ptr<PeerConnection>>> accept() override {
    auto impl = impl_;
    auto r = co_await run_on(impl->strand_, [&]() { return impl->accept(); });
    if (!r) co_return std::unexpected(r.error());
    co_return std::make_shared<QuicConnHandle>(impl, *r);
  }

  asio::awaitable<bool> online(Deadline deadline) override {
    auto impl = impl_;
    co_return co_await run_on(impl->strand_, [&]() { return impl->online(deadline); });
  }

  std::vector<asio::ip::udp::endpoint> local_addrs() const override { return impl_->local_addrs_; }

  void shutdown() override {
    asio::post(impl_->strand_, [impl = impl_] { impl->shutdown(); });
  }

  std::shared_ptr<QuicImpl> impl_;
};

}  // namespace

Result<std::shared_ptr<PeerEndpoint>> bind_quic_endpoint(asio::any_io_executor ex, QuicEndpointConfig config) {
  auto impl = std::make_shared<QuicImpl>(std::move(ex), std::move(config));
  HV_TRYV(impl->start());
  return std::shared_ptr<PeerEndpoint>(std::make_shared<QuicEndpointHandle>(std::move(impl)));
}

bool direct_blocked_from_value(const char* value) { return value != nullptr && std::string_view(value) == "1"; }

bool direct_blocked_from_env() { return direct_blocked_from_value(std::getenv(kBlockDirectVariable)); }

QuicEndpointStats quic_endpoint_stats(const PeerEndpoint& endpoint) {
  auto* h = dynamic_cast<const QuicEndpointHandle*>(&endpoint);
  if (!h) return {};
  return QuicEndpointStats{h->impl_->stat_conns_, h->impl_->stat_handshaking_, h->impl_->stat_resets_,
                           h->impl_->stat_relayed_, h->impl_->stat_retries_, h->impl_->stat_udp_sent_,
                           h->impl_->stat_udp_received_};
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

std::string connection_source(const PeerConnection& conn) {
  if (const auto* quic = dynamic_cast<const QuicConnHandle*>(&conn)) return quic->source();
  return "device " + conn.remote_id().hex().substr(0, 16);
}

}  // namespace holvan
