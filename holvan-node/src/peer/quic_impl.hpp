// The QUIC endpoint's insides, shared by its files (quic_*.cpp): the
// constants and small helpers, the TLS credentials, the state of a
// connection and its streams, and the endpoint with its tables. Nothing
// outside the endpoint's own files includes it.
#pragma once

#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include "peer/address_book.hpp"
#include "peer/local_lookup.hpp"
#include "peer/quic_endpoint.hpp"
#include "peer/relay_protocol.hpp"
#include "runtime/strand_signal.hpp"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace holvan::quic {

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

inline ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

inline Clock::time_point ts_to_time(ngtcp2_tstamp ts) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ts)));
}

inline std::string cid_key(const uint8_t* data, size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}
inline std::string cid_key(const ngtcp2_cid& cid) { return cid_key(cid.data, cid.datalen); }

inline void random_bytes(uint8_t* p, size_t n) { randombytes_buf(p, n); }

inline socklen_t to_sockaddr(const udp::endpoint& ep, sockaddr_storage& ss) {
  std::memcpy(&ss, ep.data(), ep.size());
  return static_cast<socklen_t>(ep.size());
}

inline udp::endpoint from_sockaddr(const sockaddr* sa) {
  udp::endpoint ep;
  if (sa->sa_family == AF_INET) {
    std::memcpy(ep.data(), sa, sizeof(sockaddr_in));
  } else {
    std::memcpy(ep.data(), sa, sizeof(sockaddr_in6));
  }
  return ep;
}

// An IPv4-mapped IPv6 address is the IPv4 address it carries.
inline udp::endpoint normalize(udp::endpoint ep) {
  if (ep.address().is_v6() && ep.address().to_v6().is_v4_mapped())
    return udp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, ep.address().to_v6()), ep.port());
  return ep;
}

inline std::string alert_text(int alert) {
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

Result<std::unique_ptr<TlsCreds>> make_creds(const SecretKey& key, const DeviceId& presented);
// The TLS check of the peer's raw key: the one expected, or any Ed25519 key when none is.
int verify_peer_key(gnutls_session_t s);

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

// One relay server: where it is, and our registration there.
struct RelayLink {
  RelayLink(const Strand& strand, RelayUrl u) : url(std::move(u)), timer(strand) {}
  RelayUrl url;
  std::vector<udp::endpoint> candidates;  // its addresses, as last resolved
  size_t next = 0;                        // the candidate in use
  udp::endpoint address;                  // port 0 until resolved
  bool online = false;
  int unanswered = 0;  // registration requests since the last answer
  // Our nonce of the registration under way; a challenge or "registered"
  // without it is not the relay's answer to us.
  std::optional<relay::Nonce> reg_nonce;
  udp::endpoint observed;  // our address as the relay sees it
  udp::endpoint local;     // the local side of paths through it (never on the wire)
  asio::steady_timer timer;
};

// What a lookup at the relays found.
struct LookupOutcome {
  std::optional<relay::AddressRecord> record;
  RelayLink* from = nullptr;  // the relay that knew the device
  size_t asked = 0;
  size_t answered = 0;
  std::set<const RelayLink*> asked_by, answered_by;  // which relays, for the words of a failure
};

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
  ngtcp2_tstamp path_noted = 0;  // when reach() last heard of this connection's path
  // A path is being validated (or, at an acceptor, a punch was answered):
  // nothing new until then.
  Clock::time_point path_busy_until{};
  std::vector<udp::endpoint> punch_to;  // a relayed connection's peer's signed addresses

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
  std::vector<udp::endpoint> local_addrs_;  // written on the strand, under addrs_mu_
  mutable std::mutex addrs_mu_;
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
  // A relay server's address; every other address is a direct path.
  RelayLink* relay_at(const udp::endpoint& ep) const {
    if (relays_.empty()) return nullptr;
    auto n = normalize(ep);
    for (auto& l : relays_)
      if (l->address.port() != 0 && l->address == n) return l.get();
    return nullptr;
  }
  bool is_relay(const udp::endpoint& ep) const { return relay_at(ep) != nullptr; }
  udp::endpoint relay_local(const udp::endpoint& relay) const {
    auto* l = relay_at(relay);
    return l ? l->local : local_ep_;
  }
  bool relay_online() const {
    for (auto& l : relays_)
      if (l->online) return true;
    return false;
  }
  asio::awaitable<void> recv_loop();
  asio::awaitable<void> relay_loop(RelayLink& link);
  asio::awaitable<void> resolve_relay(RelayLink& link);
  void move_off_relay(const RelayLink& gone);
  void on_datagram(const uint8_t* data, size_t len, const udp::endpoint& from);
  void on_quic(const uint8_t* data, size_t len, const udp::endpoint& from, const std::optional<DeviceId>& via);
  void on_relay(const uint8_t* data, size_t len, RelayLink& link);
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
  // Asks every relay we are registered with (all of them when none is) at
  // once; ends at the first signed record, or once all have answered.
  asio::awaitable<LookupOutcome> lookup(const DeviceId& id, Deadline deadline);
  std::string relays_unanswered() const;
  std::string relays_asked(const LookupOutcome& found) const;
  // Fetches a teammate's signed record from the relays when the book has
  // none or an old one: a connection it made tells us it is there.
  void refresh_record(const DeviceId& id);
  asio::awaitable<void> fetch_record(DeviceId id);
  std::set<DeviceId> refreshing_;
  // Hole punching of a relayed connection (quic_relay.cpp).
  asio::awaitable<void> punch_paths(std::shared_ptr<QConn> c, std::vector<udp::endpoint> addrs);
  std::set<asio::steady_timer*> probe_timers_;
  // A punch datagram: one byte, which no QUIC endpoint takes for a packet.
  static constexpr uint8_t kPunch = 0;
  void on_punch(const udp::endpoint& from);
  bool probe_path(QConn& c, const udp::endpoint& to, Clock::duration busy);
  uint64_t punch_epoch_ = 0;  // moves on with every network change: the punching starts over
  void relay_send(const relay::Message& m, const RelayLink& link);
  void publish_addresses(const RelayLink& link);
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
  // relay client; the list does not change after start
  std::vector<std::unique_ptr<RelayLink>> relays_;
  uint64_t next_query_ = 1;  // random from the start: a stranger cannot answer a lookup
  struct PendingLookup {
    DeviceId id;
    LookupOutcome outcome;
    std::set<const RelayLink*> answered;
  };
  std::map<uint64_t, PendingLookup> lookups_;
  AddressBook book_;
  // What reach() shows: written on the strand, read from any thread.
  void note_path(QConn& c);
  void note_relays();
  mutable std::mutex reach_mu_;
  ReachReport reach_;
  // local lookup
  struct LocalInterface {
    int index = 0;
    asio::ip::address address;
  };
  void start_local_lookup();
  std::vector<LocalInterface> scan_interfaces() const;
  void announce_now();
  asio::awaitable<void> announce_loop();
  asio::awaitable<void> listen_loop(udp::socket& s);
  std::optional<udp::socket> ann4_, ann6_;
  std::optional<asio::steady_timer> ann_timer_;
  std::unique_ptr<AnnouncementReader> reader_;
  std::set<int> joined4_, joined6_;
  std::set<DeviceId> heard_;
  // What each neighbour announced last: an address it stops announcing is
  // gone, and a connection we dialed to it can never be answered again.
  std::map<DeviceId, std::vector<udp::endpoint>> heard_addrs_;
  void drop_paths_to_gone_addresses(const relay::AddressRecord& rec);
  std::vector<udp::endpoint> announced_;
  Clock::time_point last_announce_{};
  std::atomic<uint64_t> stat_announcements_{0}, stat_announce_changes_{0};
  // network changes
  void start_netlink();
  void refresh_local_addrs();
  void ping_direct_connections();
  asio::awaitable<void> netlink_loop();
  std::optional<asio::posix::stream_descriptor> netlink_;
  std::optional<asio::steady_timer> netlink_timer_;
  // port mapping: its own thread; a change is published from the strand
  std::unique_ptr<PortMapper> mapper_;
  std::atomic<uint64_t> stat_network_changes_{0};
};

// The ngtcp2 callbacks of one side of a connection.
ngtcp2_callbacks make_callbacks(bool server);

// The application's handle of a connection; the last one to go closes it.
std::shared_ptr<PeerConnection> connection_handle(std::shared_ptr<QuicImpl> ep, std::shared_ptr<QConn> c);

}  // namespace holvan::quic
