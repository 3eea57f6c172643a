#include "blobs/blob_protocol.hpp"

#include <bit>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace holvan {

// ---------------------------------------------------------------------------
// Provider events

struct ProviderReply::State {
  explicit State(asio::any_io_executor ex) : ch(std::move(ex), 1) {}
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> ch;
  std::atomic<bool> answered{false};
};

ProviderReply& ProviderReply::operator=(ProviderReply&& other) noexcept {
  if (this != &other) {
    answer(false);
    state_ = std::move(other.state_);
  }
  return *this;
}

ProviderReply::~ProviderReply() { answer(false); }

void ProviderReply::answer(bool allowed) {
  if (!state_) return;
  auto s = std::move(state_);
  state_.reset();
  if (!s->answered.exchange(true)) (void)s->ch.try_send(asio::error_code(), allowed);
}

struct ProviderChannelState {
  ProviderChannelState(asio::any_io_executor e, size_t capacity) : ex(e), ch(std::move(e), capacity) {}
  asio::any_io_executor ex;
  asio::experimental::concurrent_channel<void(asio::error_code, ProviderEvent)> ch;
};

namespace {

// Sends the event and waits for its reply; false when either cannot happen.
asio::awaitable<bool> send_and_wait(ProviderChannelState& st, ProviderEvent event,
                                    const std::shared_ptr<ProviderReply::State>& reply) {
  asio::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await st.ch.async_send(asio::error_code(), std::move(event), token);
  if (ec) co_return false;
  asio::error_code rec;
  auto rtoken = asio::redirect_error(asio::use_awaitable, rec);
  bool allowed = co_await reply->ch.async_receive(rtoken);
  co_return !rec && allowed;
}

}  // namespace

ProviderEventSender::~ProviderEventSender() { state_->ch.close(); }

asio::awaitable<bool> ProviderEventSender::ask_connected(uint64_t connection_id, std::optional<DeviceId> remote) {
  auto reply = std::make_shared<ProviderReply::State>(state_->ex);
  BlobClientConnected ev;
  ev.connection_id = connection_id;
  ev.remote = remote;
  ev.reply = ProviderReply(reply);
  ProviderEvent event(std::move(ev));
  co_return co_await send_and_wait(*state_, std::move(event), reply);
}

asio::awaitable<void> ProviderEventSender::connection_closed(uint64_t connection_id) {
  BlobConnectionClosed ev;
  ev.connection_id = connection_id;
  ProviderEvent event(ev);
  asio::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await state_->ch.async_send(asio::error_code(), std::move(event), token);
}

asio::awaitable<bool> ProviderEventSender::ask_get(uint64_t connection_id, ObjectId hash, GroupRanges ranges) {
  auto reply = std::make_shared<ProviderReply::State>(state_->ex);
  BlobGetRequestReceived ev;
  ev.connection_id = connection_id;
  ev.hash = hash;
  ev.ranges = std::move(ranges);
  ev.reply = ProviderReply(reply);
  ProviderEvent event(std::move(ev));
  co_return co_await send_and_wait(*state_, std::move(event), reply);
}

ProviderEventReceiver::~ProviderEventReceiver() { state_->ch.close(); }

asio::awaitable<std::optional<ProviderEvent>> ProviderEventReceiver::next() {
  asio::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  ProviderEvent ev = co_await state_->ch.async_receive(token);
  if (ec) co_return std::nullopt;
  co_return std::optional<ProviderEvent>(std::move(ev));
}

ProviderEventChannel make_provider_event_channel(asio::any_io_executor ex, size_t capacity) {
  auto st = std::make_shared<ProviderChannelState>(std::move(ex), capacity);
  ProviderEventChannel out;
  out.sender = std::make_shared<ProviderEventSender>(st);
  out.receiver = std::make_shared<ProviderEventReceiver>(st);
  return out;
}

// ---------------------------------------------------------------------------
// Shared pieces

namespace {

constexpr size_t kBatch = 1u << 20;
// Enough batches for a stream's send limit, the one being filled and the one
// waiting to be handed over.
constexpr size_t kPooledBatches = 20;

void put_u64(Bytes& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out += char(uint8_t(v >> (8 * i)));
}
uint64_t get_u64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t(p[i]) << (8 * i);
  return v;
}

// Runs `fn` on `ex` while the caller goes on; wait() gives its result. The
// caller keeps `fn` (and what it refers to) alive until wait() returned.
template <typename R>
class Pending {
 public:
  using Channel = asio::experimental::concurrent_channel<void(asio::error_code, R)>;
  template <typename F>
  Pending(const asio::any_io_executor& ex, F& fn) : ch_(std::make_shared<Channel>(ex, 1)) {
    asio::post(ex, [&fn, ch = ch_]() { (void)ch->try_send(asio::error_code(), fn()); });
  }
  asio::awaitable<R> wait() {
    asio::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    R r = co_await ch_->async_receive(token);
    co_return r;
  }

 private:
  std::shared_ptr<Channel> ch_;
};

// Tells the group bytes of each batch once the stream gives it back, that
// is once the peer has it.
class CountingPool final : public BufferPool {
 public:
  CountingPool(size_t keep, std::function<void(uint64_t)> told) : BufferPool(keep), told_(std::move(told)) {}
  // Before the batch is written: it may come back before the write returns.
  void handing_over(uint64_t group_bytes) {
    std::lock_guard l(mu_);
    pending_.push_back(group_bytes);
  }
  void give_back(Bytes b) override {
    uint64_t n = 0;
    {
      std::lock_guard l(mu_);
      if (!pending_.empty()) {
        n = pending_.front();
        pending_.pop_front();
      }
    }
    if (n > 0) told_(n);
    BufferPool::give_back(std::move(b));
  }

 private:
  std::function<void(uint64_t)> told_;
  std::mutex mu_;
  std::deque<uint64_t> pending_;
};

// Bytes already in memory as a source for the request parser.
struct BufferSource final : ByteSource {
  BytesView rest;
  explicit BufferSource(BytesView b) : rest(b) {}
  Result<size_t> read(char* buf, size_t cap) override {
    size_t n = std::min(cap, rest.size());
    std::memcpy(buf, rest.data(), n);
    rest.remove_prefix(n);
    return n;
  }
};

// Runs `fn` on the blocking executor when one is given.
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> on_blocking(const BlobProtocolOptions& opts, F& fn) {
  using R = std::invoke_result_t<F&>;
  if (!opts.blocking) co_return fn();
  // Captures by reference only (see strand_signal.hpp on GCC 12).
  auto task = [&fn]() -> asio::awaitable<R> { co_return fn(); };
  co_return co_await asio::co_spawn(*opts.blocking, task, asio::use_awaitable);
}

// A failure that the connection's end explains is named after that end.
Error explain(const PeerConnection& conn, Error e) {
  auto info = conn.close_info();
  if (!info || info->kind == CloseInfo::Kind::local) return e;
  std::string how = info->describe();
  bool refused = info->by_peer && info->kind == CloseInfo::Kind::application && info->code == kBlobCloseRefused;
  if (e.message() == how) return refused ? std::move(e).context(how, ErrorKind::permission) : e;
  return std::move(e).context(how, refused ? ErrorKind::permission : ErrorKind::io);
}

template <typename T>
Result<T> explained(const PeerConnection& conn, Result<T> r) {
  if (r) return r;
  return std::unexpected(explain(conn, std::move(r).error()));
}

// The status byte and size of an answer.
asio::awaitable<Result<uint64_t>> read_answer_head(PeerStream& s, const ObjectId& hash, Deadline deadline) {
  uint8_t status = 0;
  std::span<uint8_t> one(&status, 1);
  auto r = co_await s.read_exact(one, deadline);
  if (!r) co_return std::unexpected(std::move(r).error().context("no answer from the provider", ErrorKind::io));
  switch (BlobAnswer(status)) {
    case BlobAnswer::ok:
      break;
    case BlobAnswer::not_held:
      co_return fail("the provider does not have blob " + hash.short_hex(), ErrorKind::not_found);
    case BlobAnswer::refused:
      co_return fail("permission denied by the provider for blob " + hash.short_hex(), ErrorKind::permission);
    default:
      co_return fail("unknown answer from the provider", ErrorKind::invalid);
  }
  uint8_t size[8];
  std::span<uint8_t> sz(size, 8);
  auto r2 = co_await s.read_exact(sz, deadline);
  if (!r2) co_return std::unexpected(std::move(r2).error().context("the answer ended early", ErrorKind::io));
  co_return get_u64(size);
}

struct WireRequest {
  uint8_t kind = 0;
  BlobRequest request;  // size and get only
};

// The next request on a stream; none at its clean end.
asio::awaitable<Result<std::optional<WireRequest>>> read_wire_request(PeerStream& s, Deadline deadline) {
  WireRequest out;
  std::span<uint8_t> first(&out.kind, 1);
  auto n = co_await s.read_some(first, deadline);
  if (!n) co_return std::unexpected(std::move(n).error());
  if (*n == 0) co_return std::optional<WireRequest>();
  if (out.kind == kBlobRequestMany || out.kind == kBlobRequestPush) co_return std::optional<WireRequest>(out);
  if (out.kind != uint8_t(BlobRequest::Kind::size) && out.kind != uint8_t(BlobRequest::Kind::get))
    co_return fail("unknown blob request", ErrorKind::invalid);
  Bytes raw(1, char(out.kind));
  size_t head = out.kind == uint8_t(BlobRequest::Kind::get) ? 34 : 32;
  raw.resize(1 + head);
  std::span<uint8_t> h(reinterpret_cast<uint8_t*>(raw.data()) + 1, head);
  auto r = co_await s.read_exact(h, deadline);
  if (!r) co_return std::unexpected(std::move(r).error());
  if (head == 34) {
    size_t count = size_t(uint8_t(raw[33])) | size_t(uint8_t(raw[34])) << 8;
    if (count > kMaxRequestRanges) co_return fail("too many ranges in a blob request", ErrorKind::invalid);
    raw.resize(35 + 16 * count);
    std::span<uint8_t> rs(reinterpret_cast<uint8_t*>(raw.data()) + 35, 16 * count);
    auto r2 = co_await s.read_exact(rs, deadline);
    if (!r2) co_return std::unexpected(std::move(r2).error());
  }
  BufferSource src(raw);
  auto parsed = read_blob_request(src);
  if (!parsed) co_return std::unexpected(std::move(parsed).error());
  if (!*parsed) co_return fail("empty blob request", ErrorKind::invalid);
  out.request = std::move(**parsed);
  co_return std::optional<WireRequest>(std::move(out));
}

// ---------------------------------------------------------------------------
// Provider side

class BlobHandler final : public ProtocolHandler, public std::enable_shared_from_this<BlobHandler> {
 public:
  BlobHandler(std::shared_ptr<BlobStore> store, std::shared_ptr<ProviderEventSender> events, BlobProtocolOptions opts)
      : store_(std::move(store)), events_(std::move(events)), opts_(std::move(opts)) {}

  asio::awaitable<void> accept(std::shared_ptr<PeerConnection> conn) override {
    const uint64_t id = next_id_.fetch_add(1);
    std::optional<DeviceId> remote = conn->remote_id();
    bool allowed = false;
    if (events_) allowed = co_await events_->ask_connected(id, remote);
    if (!allowed) {
      conn->close(kBlobCloseRefused, kBlobRefusedReason);
    } else {
      auto ex = co_await asio::this_coro::executor;
      for (;;) {
        auto s = co_await conn->accept_bi();
        if (!s) break;
        asio::co_spawn(ex, serve_stream(shared_from_this(), conn, id, std::move(*s)), asio::detached);
      }
    }
    if (events_) co_await events_->connection_closed(id);
  }

 private:
  static asio::awaitable<void> serve_stream(std::shared_ptr<BlobHandler> self, std::shared_ptr<PeerConnection> conn,
                                            uint64_t id, std::shared_ptr<PeerStream> s) {
    for (;;) {
      auto req = co_await read_wire_request(*s, deadline_in(self->opts_.stall));
      if (!req) {
        s->stop(1);
        break;
      }
      if (!*req) break;
      WireRequest& wr = **req;
      if (wr.kind == kBlobRequestMany || wr.kind == kBlobRequestPush) {
        // Refused without asking; the rest of such a request is not read.
        Bytes refused(1, char(BlobAnswer::refused));
        (void)co_await s->write_all(refused);
        s->stop(0);
        break;
      }
      GroupRanges asked;
      if (wr.request.kind == BlobRequest::Kind::get) asked = wr.request.ranges;
      bool allowed = false;
      if (self->events_) allowed = co_await self->events_->ask_get(id, wr.request.hash, asked);
      Result<void> r;
      if (!allowed) {
        Bytes refused(1, char(BlobAnswer::refused));
        r = co_await s->write_all(refused);
      } else {
        r = co_await self->serve_one(*s, wr.request);
      }
      if (!r) break;
    }
    (void)co_await s->finish();
    (void)co_await s->stopped(deadline_in(std::chrono::seconds(30)));
    (void)conn;
  }

  asio::awaitable<Result<void>> serve_one(PeerStream& s, const BlobRequest& request) {
    auto source = store_->open_source(request.hash);
    if (!source) {
      if (source.error().is(ErrorKind::not_found)) {
        Bytes missing(1, char(BlobAnswer::not_held));
        co_return co_await s.write_all(missing);
      }
      co_return std::unexpected(std::move(source).error());
    }
    BlobSource& src = **source;
    // Batches go to the stream without a copy and come back for refilling
    // once the peer has them: the stream holds at most its send limit.
    std::shared_ptr<CountingPool> counting;
    if (opts_.group_bytes_sent) counting = std::make_shared<CountingPool>(kPooledBatches, opts_.group_bytes_sent);
    std::shared_ptr<BufferPool> pool = counting ? counting : std::make_shared<BufferPool>(kPooledBatches);
    Bytes buf = pool->take();
    buf += char(BlobAnswer::ok);
    put_u64(buf, src.size());
    RangeEncoder enc(src, answered_ranges(request, src.size()));
    // Appends pieces until a batch is full; false once the answer is complete.
    Bytes next;
    auto fill = [&](Bytes& out) -> Result<bool> { return enc.next_batch(out, kBatch); };
    auto fill_first = [&]() { return fill(buf); };
    auto fill_next = [&]() { return fill(next); };
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    if (opts_.blocking) ex = *opts_.blocking;
    // The group bytes of the batch about to be written (before the next one is filled).
    uint64_t counted = 0;
    auto count_batch = [&] {
      if (!counting) return;
      counting->handing_over(enc.data_bytes() - counted);
      counted = enc.data_bytes();
    };
    Pending<Result<bool>> first(ex, fill_first);
    Result<bool> more = co_await first.wait();
    Result<void> out;
    // The next batch is read and checked while this one is sent.
    while (more) {
      count_batch();
      if (!*more) {
        out = co_await s.write_owned(std::move(buf), pool);
        break;
      }
      next = pool->take();
      Pending<Result<bool>> filling(ex, fill_next);
      out = co_await s.write_owned(std::move(buf), pool);
      more = co_await filling.wait();
      if (!out) break;
      buf = std::move(next);
    }
    if (!more) out = std::unexpected(std::move(more).error());
    co_return out;
  }

  std::shared_ptr<BlobStore> store_;
  std::shared_ptr<ProviderEventSender> events_;
  BlobProtocolOptions opts_;
  std::atomic<uint64_t> next_id_{1};
};

}  // namespace

std::shared_ptr<ProtocolHandler> make_blob_protocol_handler(std::shared_ptr<BlobStore> store,
                                                            std::shared_ptr<ProviderEventSender> events,
                                                            BlobProtocolOptions options) {
  return std::make_shared<BlobHandler>(std::move(store), std::move(events), std::move(options));
}

// ---------------------------------------------------------------------------
// Requester side

namespace {

asio::awaitable<Result<uint64_t>> size_on(PeerConnection& conn, const ObjectId& hash, std::chrono::milliseconds stall) {
  auto opened = co_await conn.open_bi();
  if (!opened) co_return std::unexpected(std::move(opened).error());
  PeerStream& s = **opened;
  BlobRequest req;
  req.kind = BlobRequest::Kind::size;
  req.hash = hash;
  Bytes wire = encode_blob_request(req);
  auto w = co_await s.write_all(wire);
  if (!w) co_return std::unexpected(std::move(w).error());
  auto f = co_await s.finish();
  if (!f) co_return std::unexpected(std::move(f).error());
  auto size = co_await read_answer_head(s, hash, deadline_in(stall));
  if (!size) co_return std::unexpected(std::move(size).error());
  Bytes head;
  put_u64(head, *size);
  SizeProofDecoder dec(hash);
  Result<size_t> fed = dec.feed(head);
  std::vector<uint8_t> buf(64u << 10);
  while (fed && !dec.done()) {
    auto n = co_await s.read_some(buf, deadline_in(stall));
    if (!n) {
      fed = std::unexpected(std::move(n).error());
    } else if (*n == 0) {
      fed = fail("the stream ended before the size of blob " + hash.short_hex() + " was proven", ErrorKind::io);
    } else {
      fed = dec.feed(BytesView(reinterpret_cast<const char*>(buf.data()), *n));
      if (fed && *fed < *n) fed = fail("the provider sent more than the size proof", ErrorKind::invalid);
    }
  }
  if (!fed) co_return std::unexpected(std::move(fed).error());
  co_return dec.size();
}

uint64_t response_pairs(uint64_t start, uint64_t count, const GroupRanges& ranges) {
  if (count < 2 || !ranges.intersects(start, start + count)) return 0;
  uint64_t left = uint64_t{1} << (63 - std::countl_zero(count - 1));
  return 1 + response_pairs(start, left, ranges) + response_pairs(start + left, count - left, ranges);
}

}  // namespace

uint64_t blob_response_len(uint64_t size, const GroupRanges& ranges) {
  const uint64_t groups = blob_group_count(size);
  GroupRanges r = ranges.clamped(groups);
  return blob_bytes_in(size, r) + kBlobPairLen * response_pairs(0, groups, r);
}

namespace {

// Pieces are read ahead of the one being verified and written: a short
// stall of the disk does not stop the stream at once.
constexpr size_t kPiece = kBlobFetchPiece;
constexpr size_t kPiecesAhead = kBlobFetchPiecesAhead;

// A piece read and handed to the verifier.
struct FeedJob {
  Bytes piece;
  bool last = false;  // the answer's last piece
  std::function<Result<size_t>()> run;
  std::optional<Pending<Result<size_t>>> done;
};

// Asks for what `partial` lacks until nothing is missing. Each answer is
// read in pieces of known length; the pieces are verified and written in
// order, one at a time (on the blocking executor when there is one), while
// the next ones are read. The piece that leaves nothing missing also
// finishes the blob, in the same turn on the executor, into `finished`.
asio::awaitable<Result<void>> fetch_on(PeerStream& s, PartialBlob& partial, const ObjectId& hash, uint64_t size,
                                       FetchResult& result, const FetchProgress& progress,
                                       const BlobProtocolOptions& opts, std::optional<Result<bool>>& finished) {
  GroupBatchSink sink = [&](std::span<const VerifiedGroup> groups) -> Result<> {
    auto stored = HV_TRY(partial.write(groups));
    if (stored.groups > 0) {
      result.received += stored.bytes;
      result.groups += stored.groups;
      if (progress) progress(result.received);
    }
    return {};
  };
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  if (opts.blocking) ex = *opts.blocking;
  // One piece at a time, in the order they were read.
  asio::any_io_executor feed_ex = asio::make_strand(ex);
  std::deque<FeedJob> jobs;
  std::vector<Bytes> spare;
  // The result of the oldest piece in flight; its buffer is kept for reuse.
  auto settle_oldest = [&]() -> asio::awaitable<Result<void>> {
    auto fed = co_await jobs.front().done->wait();
    spare.push_back(std::move(jobs.front().piece));
    jobs.pop_front();
    if (!fed) co_return std::unexpected(std::move(fed).error());
    co_return Result<void>{};
  };
  Result<void> out;
  while (out && !finished) {
    GroupRanges missing = partial.missing();
    if (missing.empty()) break;
    BlobRequest req;
    req.hash = hash;
    const auto& rs = missing.ranges();
    for (size_t i = 0; i < rs.size() && i < kMaxRequestRanges; ++i) req.ranges.add(rs[i].begin, rs[i].end);
    Bytes wire = encode_blob_request(req);
    out = co_await s.write_all(wire);
    if (!out) break;
    auto their = co_await read_answer_head(s, hash, deadline_in(opts.stall));
    if (!their) {
      out = std::unexpected(std::move(their).error());
      break;
    }
    if (*their != size) {
      out = fail("the provider's blob " + hash.short_hex() + " has " + std::to_string(*their) +
                     " bytes, not the proven " + std::to_string(size),
                 ErrorKind::invalid);
      break;
    }
    RangeDecoder dec(hash, size, req.ranges);
    uint64_t remaining = blob_response_len(size, req.ranges);
    // At least one piece, even an empty one: an empty blob's group arrives with no bytes.
    bool first = true;
    while (out && (first || remaining > 0)) {
      first = false;
      if (jobs.size() >= kPiecesAhead) {
        out = co_await settle_oldest();
        if (!out) break;
      }
      Bytes buf;
      if (!spare.empty()) {
        buf = std::move(spare.back());
        spare.pop_back();
      }
      buf.resize(std::min<uint64_t>(remaining, kPiece));
      remaining -= buf.size();
      std::span<uint8_t> span(reinterpret_cast<uint8_t*>(buf.data()), buf.size());
      out = co_await s.read_exact(span, deadline_in(opts.stall));
      if (!out) break;
      FeedJob& job = jobs.emplace_back();
      job.piece = std::move(buf);
      job.last = remaining == 0;
      job.run = [&dec, &sink, &job, &partial, &finished]() -> Result<size_t> {
        auto used = dec.feed_batch(job.piece, sink);
        if (used && *used < job.piece.size()) return fail("the provider sent more than was asked", ErrorKind::invalid);
        if (used && job.last && dec.done() && partial.missing().empty()) finished = partial.finish();
        return used;
      };
      job.done.emplace(feed_ex, job.run);
    }
    // Every piece in flight refers to the decoder: all are settled before it goes.
    while (!jobs.empty()) {
      auto r = co_await settle_oldest();
      if (out && !r) out = std::move(r);
    }
    if (out && !dec.done()) out = fail("the answer for blob " + hash.short_hex() + " ended early", ErrorKind::invalid);
    // What the answer held besides the groups' bytes.
    if (out) result.proof += blob_response_len(size, req.ranges) - dec.data_bytes();
  }
  co_return out;
}

}  // namespace

asio::awaitable<Result<uint64_t>> request_remote_blob_size(PeerConnection& conn, ObjectId hash,
                                                           BlobProtocolOptions options) {
  auto r = co_await size_on(conn, hash, options.stall);
  co_return explained(conn, std::move(r));
}

asio::awaitable<Result<FetchResult>> fetch_remote_blob(PeerConnection& conn, BlobStore& store, ObjectId hash,
                                                       uint64_t size, FetchProgress progress,
                                                       BlobProtocolOptions options) {
  auto open = [&]() { return store.open_partial(hash, size); };
  auto opened = co_await on_blocking(options, open);
  if (!opened) co_return std::unexpected(std::move(opened).error());
  std::shared_ptr<PartialBlob> partial = std::move(*opened);
  co_return co_await fetch_remote_blob(conn, std::move(partial), std::move(progress), std::move(options));
}

asio::awaitable<Result<FetchResult>> fetch_remote_blob(PeerConnection& conn, std::shared_ptr<PartialBlob> partial,
                                                       FetchProgress progress, BlobProtocolOptions options) {
  const ObjectId hash = partial->hash();
  const uint64_t size = partial->size();
  FetchResult result;
  Result<void> got;
  std::optional<Result<bool>> finished;
  if (!partial->missing().empty()) {
    auto stream = co_await conn.open_bi();
    if (!stream) {
      got = std::unexpected(std::move(stream).error());
    } else {
      got = co_await fetch_on(**stream, *partial, hash, size, result, progress, options, finished);
      if (got) (void)co_await (*stream)->finish();
    }
  }
  if (!got) {
    auto flush = [&]() { return partial->flush(); };
    (void)co_await on_blocking(options, flush);
    co_return std::unexpected(explain(conn, std::move(got).error()));
  }
  if (!finished) {
    auto finish = [&]() { return partial->finish(); };
    finished = co_await on_blocking(options, finish);
  }
  Result<bool> done = std::move(*finished);
  if (!done) co_return std::unexpected(std::move(done).error());
  if (!*done) co_return fail("blob " + hash.short_hex() + " is still incomplete");
  co_return result;
}

}  // namespace holvan
