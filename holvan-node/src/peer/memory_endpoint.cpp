#include "peer/memory_endpoint.hpp"

#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>

#include <asio/post.hpp>

#include "runtime/strand_signal.hpp"

namespace holvan {

namespace {

struct MemPipe {
  std::string buf;
  bool fin = false;
  std::optional<uint64_t> stop;  // the reader stopped the stream
};

struct MemStream {
  MemPipe dir[2];  // dir[s]: written by side s
};

struct MemConn {
  DeviceId ids[2];
  uint64_t endpoints[2] = {0, 0};  // the serial of each side's endpoint
  std::string alpn;
  mutable std::mutex mu;  // guards info for close_info() from any thread
  std::optional<CloseInfo> info[2];
  std::deque<std::shared_ptr<MemStream>> incoming[2];  // waiting for accept_bi on side s

  std::optional<CloseInfo> get(int side) const {
    std::lock_guard lock(mu);
    return info[side];
  }
  // Ends the connection for both sides unless already ended.
  void end(int side, CloseInfo mine, CloseInfo theirs) {
    std::lock_guard lock(mu);
    if (info[side] || info[1 - side]) return;
    info[side] = std::move(mine);
    info[1 - side] = std::move(theirs);
  }
};

struct MemEndpointState {
  DeviceId id;
  uint64_t serial = 0;  // tells two endpoints of one key apart
  std::vector<std::string> alpns;
  std::deque<std::shared_ptr<MemConn>> accepted;
  bool shut = false;
};

struct Link {
  LinkMode mode = LinkMode::up;
  std::chrono::milliseconds delay{0};
  uint64_t generation = 0;
};

}  // namespace

struct MemoryNetworkState : std::enable_shared_from_this<MemoryNetworkState> {
  MemoryNetworkState(asio::any_io_executor ex, std::chrono::milliseconds idle)
      : strand(asio::make_strand(ex)), signal(strand), idle_timeout(idle) {}
  Strand strand;
  StrandSignal signal;
  std::chrono::milliseconds idle_timeout;
  std::map<DeviceId, std::shared_ptr<MemEndpointState>> endpoints;
  std::map<std::pair<DeviceId, DeviceId>, Link> links;
  std::vector<std::weak_ptr<MemConn>> conns;
  std::atomic<uint64_t> next_serial{1};

  static std::pair<DeviceId, DeviceId> key(const DeviceId& a, const DeviceId& b) {
    return a < b ? std::pair(a, b) : std::pair(b, a);
  }
  Link link(const DeviceId& a, const DeviceId& b) const {
    auto it = links.find(key(a, b));
    return it == links.end() ? Link{} : it->second;
  }
  // Ends every connection between a and b, each by `end`.
  void end_between(const DeviceId& a, const DeviceId& b, const std::function<void(MemConn&)>& end) {
    for (auto& w : conns) {
      auto c = w.lock();
      if (c && key(c->ids[0], c->ids[1]) == key(a, b)) end(*c);
    }
    std::erase_if(conns, [](auto& w) { return w.expired(); });
    signal.notify_all();
  }
  // Ends every connection between a and b as lost.
  void lose(const DeviceId& a, const DeviceId& b) {
    end_between(a, b, [](MemConn& c) {
      const CloseInfo lost{CloseInfo::Kind::idle, false, 0, ""};
      c.end(0, lost, lost);
    });
  }
  // Ends every connection between `restarted` and `peer`: the peer's side
  // as reset, the other as its run's end.
  void reset(const DeviceId& restarted, const DeviceId& peer) {
    end_between(restarted, peer, [&peer](MemConn& c) {
      c.end(c.ids[0] == peer ? 0 : 1, CloseInfo{CloseInfo::Kind::reset, true, 0, ""},
            CloseInfo{CloseInfo::Kind::local, false, 0, ""});
    });
  }
};

namespace {

Error closed_error(const CloseInfo& info) { return Error(info.describe()); }

class MemConnHandle : public PeerConnection, public std::enable_shared_from_this<MemConnHandle> {
 public:
  MemConnHandle(std::shared_ptr<MemoryNetworkState> net, std::shared_ptr<MemConn> c, int side)
      : net_(std::move(net)), c_(std::move(c)), side_(side) {}
  ~MemConnHandle() override { post_close(0, ""); }

  const DeviceId& remote_id() const override { return c_->ids[1 - side_]; }
  const std::string& alpn() const override { return c_->alpn; }
  bool is_dialer() const override { return side_ == 0; }
  std::optional<std::string> peer_socket() const override {
    return "memory endpoint " + std::to_string(c_->endpoints[1 - side_]);
  }

  asio::awaitable<Result<std::shared_ptr<PeerStream>>> open_bi() override;
  asio::awaitable<Result<std::shared_ptr<PeerStream>>> accept_bi(Deadline deadline) override;
  void close(uint64_t code, std::string_view reason) override { post_close(code, std::string(reason.substr(0, 1024))); }
  asio::awaitable<CloseInfo> closed() override {
    co_return co_await run_on(net_->strand, [this]() -> asio::awaitable<CloseInfo> {
      for (;;) {
        if (auto i = c_->get(side_)) co_return *i;
        co_await net_->signal.wait(no_deadline);
      }
    });
  }
  std::optional<CloseInfo> close_info() const override { return c_->get(side_); }

  void post_close(uint64_t code, std::string reason) {
    asio::post(net_->strand, [net = net_, c = c_, side = side_, code, reason = std::move(reason)] {
      c->end(side, CloseInfo{CloseInfo::Kind::application, false, code, reason},
             CloseInfo{CloseInfo::Kind::application, true, code, reason});
      net->signal.notify_all();
    });
  }

  std::shared_ptr<MemoryNetworkState> net_;
  std::shared_ptr<MemConn> c_;
  int side_;
};

class MemStreamHandle : public PeerStream {
 public:
  MemStreamHandle(std::shared_ptr<MemConnHandle> conn, std::shared_ptr<MemStream> s)
      : conn_(std::move(conn)), s_(std::move(s)) {}

  asio::awaitable<Result<void>> read_exact(std::span<uint8_t> out, Deadline deadline) override {
    size_t got = 0;
    while (got < out.size()) {
      auto n = co_await read_some(out.subspan(got), deadline);
      if (!n) co_return std::unexpected(n.error());
      if (*n == 0) co_return fail("stream ended early");
      got += *n;
    }
    co_return Result<void>{};
  }

  asio::awaitable<Result<size_t>> read_some(std::span<uint8_t> out, Deadline deadline) override {
    auto& net = *conn_->net_;
    co_return co_await run_on(net.strand, [&]() -> asio::awaitable<Result<size_t>> {
      int side = conn_->side_;
      auto& c = *conn_->c_;
      auto& pipe = s_->dir[1 - side];
      for (;;) {
        if (auto i = c.get(side)) co_return std::unexpected(closed_error(*i));
        bool up = net.link(c.ids[0], c.ids[1]).mode == LinkMode::up;
        if (up && !pipe.buf.empty()) {
          size_t n = std::min(out.size(), pipe.buf.size());
          std::memcpy(out.data(), pipe.buf.data(), n);
          pipe.buf.erase(0, n);
          net.signal.notify_all();
          co_return n;
        }
        if (up && pipe.fin) co_return size_t{0};
        if (out.empty()) co_return size_t{0};
        if (!co_await net.signal.wait(deadline)) co_return fail("timed out");
      }
    });
  }

  asio::awaitable<Result<void>> write_all(BytesView data, Deadline deadline) override {
    auto& net = *conn_->net_;
    co_return co_await run_on(net.strand, [&]() -> asio::awaitable<Result<void>> {
      int side = conn_->side_;
      auto& c = *conn_->c_;
      auto& pipe = s_->dir[side];
      bool delayed = false;
      for (;;) {
        if (auto i = c.get(side)) co_return std::unexpected(closed_error(*i));
        if (pipe.stop) co_return fail("stream stopped by the peer with code " + std::to_string(*pipe.stop));
        if (pipe.fin) co_return fail("stream already finished");
        auto link = net.link(c.ids[0], c.ids[1]);
        if (link.mode == LinkMode::up) {
          if (link.delay.count() > 0 && !delayed) {
            delayed = true;
            asio::steady_timer t(net.strand, link.delay);
            co_await t.async_wait(asio::use_awaitable);
            continue;
          }
          pipe.buf.append(data);
          net.signal.notify_all();
          co_return Result<void>{};
        }
        if (!co_await net.signal.wait(deadline)) co_return fail("timed out");
      }
    });
  }

  asio::awaitable<Result<void>> finish() override {
    auto& net = *conn_->net_;
    co_return co_await run_on(net.strand, [&]() -> asio::awaitable<Result<void>> {
      if (auto i = conn_->c_->get(conn_->side_)) co_return std::unexpected(closed_error(*i));
      s_->dir[conn_->side_].fin = true;
      net.signal.notify_all();
      co_return Result<void>{};
    });
  }

  asio::awaitable<Result<void>> stopped(Deadline deadline) override {
    auto& net = *conn_->net_;
    co_return co_await run_on(net.strand, [&]() -> asio::awaitable<Result<void>> {
      auto& pipe = s_->dir[conn_->side_];
      for (;;) {
        if (conn_->c_->get(conn_->side_) || pipe.stop || (pipe.fin && pipe.buf.empty())) co_return Result<void>{};
        if (!co_await net.signal.wait(deadline)) co_return fail("timed out");
      }
    });
  }

  void stop(uint64_t code) override {
    auto net = conn_->net_;
    asio::post(net->strand, [net, s = s_, side = conn_->side_, code] {
      auto& pipe = s->dir[1 - side];
      if (!pipe.stop) pipe.stop = code;
      pipe.buf.clear();
      net->signal.notify_all();
    });
  }

 private:
  std::shared_ptr<MemConnHandle> conn_;
  std::shared_ptr<MemStream> s_;
};

asio::awaitable<Result<std::shared_ptr<PeerStream>>> MemConnHandle::open_bi() {
  auto self = shared_from_this();
  co_return co_await run_on(net_->strand, [&]() -> asio::awaitable<Result<std::shared_ptr<PeerStream>>> {
    if (auto i = self->c_->get(self->side_)) co_return std::unexpected(closed_error(*i));
    auto s = std::make_shared<MemStream>();
    self->c_->incoming[1 - self->side_].push_back(s);
    self->net_->signal.notify_all();
    co_return std::make_shared<MemStreamHandle>(self, s);
  });
}

asio::awaitable<Result<std::shared_ptr<PeerStream>>> MemConnHandle::accept_bi(Deadline deadline) {
  auto self = shared_from_this();
  co_return co_await run_on(net_->strand, [&]() -> asio::awaitable<Result<std::shared_ptr<PeerStream>>> {
    auto& q = self->c_->incoming[self->side_];
    for (;;) {
      if (auto i = self->c_->get(self->side_)) co_return std::unexpected(closed_error(*i));
      if (!q.empty()) {
        auto s = q.front();
        q.pop_front();
        co_return std::make_shared<MemStreamHandle>(self, s);
      }
      if (!co_await self->net_->signal.wait(deadline)) co_return fail("timed out");
    }
  });
}

class MemEndpoint : public PeerEndpoint {
 public:
  MemEndpoint(std::shared_ptr<MemoryNetworkState> net, std::shared_ptr<MemEndpointState> st)
      : net_(std::move(net)), st_(std::move(st)) {}
  ~MemEndpoint() override { shutdown(); }

  const DeviceId& id() const override { return st_->id; }
  asio::any_io_executor get_executor() const override { return net_->strand.get_inner_executor(); }

  asio::awaitable<Result<std::shared_ptr<PeerConnection>>> connect(PeerAddr peer, std::string alpn,
                                                                  Deadline deadline) override {
    co_return co_await run_on(net_->strand,
                              [&]() -> asio::awaitable<Result<std::shared_ptr<PeerConnection>>> {
      auto& net = *net_;
      for (;;) {
        if (st_->shut) co_return fail("endpoint shut down");
        auto it = net.endpoints.find(peer.id);
        if (it == net.endpoints.end() || it->second->shut)
          co_return fail("no address known for " + peer.id.hex());
        if (net.link(st_->id, peer.id).mode == LinkMode::up) {
          auto& target = *it->second;
          if (std::find(target.alpns.begin(), target.alpns.end(), alpn) == target.alpns.end())
            co_return fail("the peer does not accept the protocol " + alpn);
          auto c = std::make_shared<MemConn>();
          c->ids[0] = st_->id;
          c->ids[1] = peer.id;
          c->endpoints[0] = st_->serial;
          c->endpoints[1] = target.serial;
          c->alpn = alpn;
          net.conns.push_back(c);
          target.accepted.push_back(c);
          net.signal.notify_all();
          co_return std::make_shared<MemConnHandle>(net_, c, 0);
        }
        if (!co_await net.signal.wait(deadline)) co_return fail("timed out");
      }
    });
  }

  asio::awaitable<Result<std::shared_ptr<PeerConnection>>> accept() override {
    co_return co_await run_on(net_->strand, [&]() -> asio::awaitable<Result<std::shared_ptr<PeerConnection>>> {
      for (;;) {
        if (st_->shut) co_return fail("endpoint shut down");
        if (!st_->accepted.empty()) {
          auto c = st_->accepted.front();
          st_->accepted.pop_front();
          co_return std::make_shared<MemConnHandle>(net_, c, 1);
        }
        co_await net_->signal.wait(no_deadline);
      }
    });
  }

  asio::awaitable<bool> online(Deadline) override { co_return true; }
  std::vector<asio::ip::udp::endpoint> local_addrs() const override { return {}; }

  void shutdown() override {
    asio::post(net_->strand, [net = net_, st = st_] {
      if (st->shut) return;
      st->shut = true;
      auto it = net->endpoints.find(st->id);
      if (it != net->endpoints.end() && it->second == st) net->endpoints.erase(it);
      for (auto& w : net->conns) {
        auto c = w.lock();
        if (!c) continue;
        for (int side = 0; side < 2; ++side)
          if (c->ids[side] == st->id)
            c->end(side, CloseInfo{CloseInfo::Kind::local, false, 0, ""},
                   CloseInfo{CloseInfo::Kind::application, true, 0, ""});
      }
      st->accepted.clear();
      net->signal.notify_all();
    });
  }

 private:
  std::shared_ptr<MemoryNetworkState> net_;
  std::shared_ptr<MemEndpointState> st_;
};

}  // namespace

MemoryNetwork::MemoryNetwork(asio::any_io_executor ex, std::chrono::milliseconds idle_timeout)
    : state_(std::make_shared<MemoryNetworkState>(std::move(ex), idle_timeout)) {}

MemoryNetwork::~MemoryNetwork() {
  // A wait parked in the network's signal holds the network, so a wait still
  // parked when its runtime stops would keep both for good. Every endpoint
  // and connection ends here, and every wait is woken to see it, before the
  // network goes (bounded: a runtime already stopped runs nothing).
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ran = done->get_future();
  asio::post(state_->strand, [net = state_, done] {
    for (auto& [id, st] : net->endpoints) {
      st->shut = true;
      st->accepted.clear();
    }
    net->endpoints.clear();
    for (auto& w : net->conns)
      if (auto c = w.lock())
        c->end(0, CloseInfo{CloseInfo::Kind::local, false, 0, ""}, CloseInfo{CloseInfo::Kind::local, false, 0, ""});
    net->signal.notify_all();
    done->set_value();
  });
  (void)ran.wait_for(std::chrono::seconds(2));
}

std::shared_ptr<PeerEndpoint> MemoryNetwork::bind(const SecretKey& key, std::vector<std::string> alpns) {
  auto st = std::make_shared<MemEndpointState>();
  st->id = key.public_key();
  st->serial = state_->next_serial.fetch_add(1);
  st->alpns = std::move(alpns);
  asio::post(state_->strand, [net = state_, st] {
    net->endpoints[st->id] = st;
    net->signal.notify_all();
  });
  return std::make_shared<MemEndpoint>(state_, st);
}

void MemoryNetwork::set_link(const DeviceId& a, const DeviceId& b, LinkMode mode, std::chrono::milliseconds delay) {
  asio::post(state_->strand, [net = state_, a, b, mode, delay] {
    auto& link = net->links[MemoryNetworkState::key(a, b)];
    link.mode = mode;
    link.delay = delay;
    uint64_t gen = ++link.generation;
    if (mode == LinkMode::dropped) net->lose(a, b);
    if (mode == LinkMode::silent) {
      auto t = std::make_shared<asio::steady_timer>(net->strand, net->idle_timeout);
      t->async_wait([net, a, b, gen, t](std::error_code) {
        auto l = net->link(a, b);
        if (l.mode == LinkMode::silent && l.generation == gen) net->lose(a, b);
      });
    }
    net->signal.notify_all();
  });
}

void MemoryNetwork::reset_connections(const DeviceId& restarted, const DeviceId& peer) {
  asio::post(state_->strand, [net = state_, restarted, peer] { net->reset(restarted, peer); });
}

}  // namespace holvan
