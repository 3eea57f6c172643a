/*
 * Moves one media blob at a time from a teammate's device into the local blob store, with the
 * space checks, error texts and cached connections this needs. fetch_from_teammates walks the
 * online teammates, gets an offer through ask and the bytes through fetch_blob, and stops at the
 * first success. Connections, use counts and restart counts sit in per-device records guarded by
 * mu_, which is let go of before a connection is closed or a coroutine waits. A connection got
 * from blob_connection has to end in release or drop, or its use count stays up and the idle close
 * is not armed.
 */
#include "media/fetch.hpp"

// GCC 12 sees Asio's frame allocation (aligned_alloc) inlined next to the
// frame's operator delete (which frees it with free) and warns of a mismatch
// that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>

#include <asio/this_coro.hpp>

#include "apps/app_tasks.hpp"
#include "apps/cadra/cadra_footage.hpp"
#include "blobs/blob_protocol.hpp"
#include "blobs/blob_store.hpp"
#include "clock.hpp"
#include "media/media_files.hpp"
#include "node/teammates.hpp"
#include "node/folder_files.hpp"
#include "peer/peer_endpoint.hpp"
#include "runtime/time_limit.hpp"
#include "sync/client.hpp"
#include "sync/frames.hpp"

namespace holvan {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMegabyte = 1'000'000;

// Integer division rounds down: 1,999,999 bytes read as "1" and 999,999 as "0".
std::string whole_mb(uint64_t bytes) { return std::to_string(bytes / kMegabyte); }

// Runs `fn` on the pool, or in place without one, which then blocks the calling thread. `fn` is
// taken by value into the coroutine frame; what it captured by reference stays valid because the
// caller is suspended until it returns.
template <typename F>
Task<std::invoke_result_t<F&>> off_io(asio::thread_pool* pool, F fn) {
  if (pool) co_return co_await run_blocking(*pool, std::move(fn));
  co_return fn();
}

// Null when the hub has no app-task environment; off_io then works in place.
asio::thread_pool* blocking_pool_of(const Hub& hub) {
  const std::shared_ptr<AppTaskEnv> tasks = app_task_env(hub);
  return tasks ? tasks->blocking : nullptr;
}

// The first that exists wins: the clock given, the environment's, the system's.
TaskClock* clock_of(const Hub& hub, TaskClock* given) {
  if (given) return given;
  const std::shared_ptr<AppTaskEnv> tasks = app_task_env(hub);
  if (tasks && tasks->clock) return tasks->clock;
  return &SystemTaskClock::instance();
}

// The store found no room for a new partial blob: the disk or the quota is
// full, or the file would be larger than the file system allows.
bool no_room_to_receive(const Error& e) {
  // Both signs may sit in different links of the chain, so each link is tested for both. The errno
  // is recognised by its message text, built with the same generic category.
  bool receiving = false, full = false;
  for (const Error::Link& link : e.chain()) {
    if (link.message.starts_with("no room to receive ")) receiving = true;
    for (int err : {ENOSPC, EDQUOT, EFBIG})
      if (link.message == std::error_code(err, std::generic_category()).message()) full = true;
  }
  // A full-disk text alone is not enough: without the "no room to receive" link the failure came
  // from some other step.
  return receiving && full;
}

// `needed` already includes kSpaceMargin when fetch_blob calls this: 5,000,000 bytes missing plus
// 16,777,216 makes 21,777,216, shown as "21 MB more".
Error not_enough_space(uint64_t needed, const Error& cause) {
  return Error("not enough disk space: this needs " + whole_mb(needed) + " MB more (" + cause.joined() +
                   "). Free some space and ask again; nothing already received is lost.",
               ErrorKind::io);
}

// Owns its endpoint handle, so the endpoint lives as long as the dial. blob_connection sets the
// same limit a second time, on the run's clock.
Task<Result<std::shared_ptr<PeerConnection>>> dial_blobs(std::shared_ptr<PeerEndpoint> endpoint, DeviceId device) {
  co_return co_await endpoint->connect(device, std::string(kBlobAlpn),
                                       deadline_in(std::chrono::milliseconds(kBlobDialMs)));
}

}  // namespace

// --- Free space ------------------------------------------------------------

FreeSpaceReader statvfs_free_space() {
  return [](const fs::path& folder) -> Result<uint64_t> {
    struct statvfs st {};
    if (::statvfs(folder.c_str(), &st) != 0)
      return std::unexpected(
          Error::from_errno(errno).context("cannot read the free space of " + folder.string(), ErrorKind::io));
    // f_bavail leaves out the blocks reserved for root and is counted in units of f_frsize: 1,000
    // blocks of 4,096 give 4,096,000 bytes. Both are widened first so the product is made in 64
    // bits.
    return uint64_t(st.f_bavail) * uint64_t(st.f_frsize);
  };
}

// The folder is created before it is measured, because statvfs fails on a path that does not
// exist. Exactly `needed` bytes free is enough; one fewer fails.
Result<> check_space(const fs::path& folder, uint64_t needed, const FreeSpaceReader& free_space) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(Error::from_error_code(ec).context("cannot create " + folder.string(), ErrorKind::io));
  const uint64_t available = HV_TRY(free_space ? free_space(folder) : statvfs_free_space()(folder));
  // The text the store's own reservation gives when the disk is full.
  if (available < needed) return std::unexpected(Error::from_errno(ENOSPC));
  return {};
}

Error teammate_refusal_error(const Error& failed) {
  const std::string text = failed.joined();
  // The missing first letter lets the search match both "Permission" and "permission".
  if (text.find("ermission") != std::string::npos)
    return Error("that teammate refused this device (" + text + ")", ErrorKind::permission);
  return Error("that teammate does not have this file (" + text + ")", ErrorKind::not_found);
}

// --- The run -----------------------------------------------------------------

struct FetchRun::Held {
  // Null when nothing is open; busy and idle describe this connection only and are reset with it.
  std::shared_ptr<PeerConnection> conn;
  size_t busy = 0;    // uses going on now
  uint64_t uses = 0;  // an idle alarm armed before the latest use does nothing
  // Set only while the connection is open and unused.
  std::shared_ptr<ClockAlarm> idle;
};

// One per device, created at first use and kept in the run's map, so the restart count survives
// the connections. mu_ guards all of it but `dialing`, which is held across a wait and so has to
// be an async lock.
struct FetchRun::Teammate {
  Held blobs;
  AsyncMutex dialing;  // one dial of the blob store at a time
  // Compared before and after an attempt by fetch_from_teammates to tell a restart from an
  // ordinary failure.
  uint64_t restarts = 0;
  bool reset_met = false;  // the last restart was met as a reset, not yet heard of
};

namespace {

// Cancelling may come too late for a callback that is already waiting for the lock. The raised use
// count catches that one: it no longer matches the number the callback carries.
void disarm_locked(FetchRun::Held& held) {
  ++held.uses;
  if (held.idle) {
    held.idle->cancel();
    held.idle.reset();
  }
}

// Forgets the connection, and the idle close armed for it; gives it back.
std::shared_ptr<PeerConnection> forget_locked(FetchRun::Held& held) {
  disarm_locked(held);
  // Uses still going on are not waited for. Their later release finds another connection, or none,
  // in `held` and returns without counting.
  held.busy = 0;
  return std::move(held.conn);
}

// Puts a new connection in use in place of whatever was there; gives the old one back.
std::shared_ptr<PeerConnection> install_locked(FetchRun::Held& held, std::shared_ptr<PeerConnection> conn) {
  // The new connection starts with busy at 1, the use of the caller that dialled it, so that
  // caller owes one release or drop like the others.
  std::shared_ptr<PeerConnection> old = forget_locked(held);
  held.conn = std::move(conn);
  held.busy = 1;
  return old;
}

// The connection for one more use, or nothing when there is none or it has
// ended (then it is forgotten). Under the run's lock, as the others here.
std::shared_ptr<PeerConnection> take_locked(FetchRun::Held& held) {
  // A connection that ended while it was kept is dropped here, so the caller sees null and dials.
  if (held.conn && held.conn->close_info()) forget_locked(held);
  if (!held.conn) return nullptr;
  ++held.busy;
  // Without this the alarm armed by the last release could close the connection under its new use.
  disarm_locked(held);
  return held.conn;
}

}  // namespace

// The listener needs a weak handle to the run, which exists only once a shared_ptr owns it, so it
// is added here and not in the constructor. A strong handle would keep the run alive for as long
// as the project holds the listener.
std::shared_ptr<FetchRun> FetchRun::make(std::shared_ptr<Hub> hub, std::shared_ptr<Project> project,
                                         FetchRunOptions options) {
  auto run = std::make_shared<FetchRun>(std::move(hub), std::move(project), std::move(options));
  std::weak_ptr<FetchRun> weak = run;
  run->restart_listener_ = run->project_->teammate_restarts.add([weak](const std::string& device) {
    if (auto self = weak.lock()) self->teammate_restarted(device, false);
  });
  return run;
}

// The parameters `hub` and `project` are empty after the first two initialisers, so the later ones
// read hub_ and project_. This relies on the order in which the class declares its members, as
// does questions_use_, which needs questions_ first.
FetchRun::FetchRun(std::shared_ptr<Hub> hub, std::shared_ptr<Project> project, FetchRunOptions options)
    : hub_(std::move(hub)),
      project_(std::move(project)),
      clock_(clock_of(*hub_, options.clock)),
      free_space_(options.free_space ? std::move(options.free_space) : statvfs_free_space()),
      blocking_(blocking_pool_of(*hub_)),
      questions_(QuestionSessions::of(*project_)),
      questions_use_(questions_->use()) {}

// The listener goes first, so the project no longer calls into the run. A handle of 0 means none
// was added, as in a run built without make.
FetchRun::~FetchRun() {
  if (restart_listener_) project_->teammate_restarts.remove(restart_listener_);
  close();
}

// Finds or creates the record. The shared handle lets a caller use it after mu_ is free; the
// restart methods only look devices up and do not create them.
std::shared_ptr<FetchRun::Teammate> FetchRun::teammate(const std::string& device) {
  std::lock_guard lock(mu_);
  std::shared_ptr<Teammate>& t = teammates_[device];
  if (!t) t = std::make_shared<Teammate>();
  return t;
}

// `held` has to be the `blobs` of `owner`, because the alarm reaches it again through the owner.
// With two fetches on one connection the first release takes busy from 2 to 1 and returns; the
// second takes it to 0 and arms the idle close.
void FetchRun::release(Held& held, const std::shared_ptr<Teammate>& owner, const std::shared_ptr<PeerConnection>& conn,
                       asio::any_io_executor ex) {
  std::lock_guard lock(mu_);
  // Dropped meanwhile by another use: nothing of it is left to count.
  if (held.conn != conn) return;
  // Keeps the unsigned count from wrapping below zero.
  if (held.busy > 0) --held.busy;
  if (held.busy > 0) return;
  // Raises `uses` before its value is taken for the alarm. If it becomes 6 here and another use
  // then makes it 7, an alarm carrying 6 returns without closing anything.
  disarm_locked(held);
  const uint64_t use = held.uses;
  std::weak_ptr<FetchRun> run = weak_from_this();
  std::weak_ptr<Teammate> who = owner;
  // Holds nothing but weak handles: a run that goes first leaves it nothing to do.
  std::function<void()> idle = [run, who, use] {
    auto self = run.lock();
    auto t = who.lock();
    if (!self || !t) return;
    std::shared_ptr<PeerConnection> conn;
    {
      std::lock_guard lock(self->mu_);
      Held& h = t->blobs;
      // Either sign means the connection was taken, replaced or released again since this alarm
      // was armed.
      if (h.busy > 0 || h.uses != use) return;
      conn = std::move(h.conn);
      h.idle.reset();
    }
    if (conn) conn->close(0, kDoneReason);
  };
  // Stored while mu_ is held, so a callback that fires at once on another thread waits until
  // held.idle is set.
  held.idle = clock_->call_after(std::move(ex), kFetchIdleMs, std::move(idle));
}

// Forgets the connection only if it is still the current one, so a newer one dialled meanwhile
// stays. `conn` itself is closed either way, which also ends other fetches still using it.
void FetchRun::drop(Held& held, const std::shared_ptr<PeerConnection>& conn, std::string_view reason) {
  {
    std::lock_guard lock(mu_);
    if (held.conn == conn) forget_locked(held);
  }
  conn->close(0, reason);
}

// Collects the handles under the lock and closes them after it. Nothing marks the run as closed: a
// later fetch_blob would dial again, and the destructor's own call takes care of what was opened
// since.
void FetchRun::close() {
  std::vector<std::shared_ptr<PeerConnection>> open;
  QuestionSessions::Use use;
  {
    std::lock_guard lock(mu_);
    for (auto& [device, t] : teammates_)
      if (auto conn = forget_locked(t->blobs)) open.push_back(std::move(conn));
    use = std::move(questions_use_);
  }
  for (auto& conn : open) conn->close(0, kDoneReason);
  use.reset();
}

// A restart can be learned twice, first as a reset connection and then as a notice, and must count
// once. The reset takes restarts from 0 to 1, sets reset_met and closes the old connection; the
// notice then only clears the flag, so the count stays 1 and a connection dialled in between
// survives. A notice without an earlier reset counts and closes by itself.
void FetchRun::teammate_restarted(const std::string& device, bool reset) {
  std::vector<std::shared_ptr<PeerConnection>> open;
  {
    std::lock_guard lock(mu_);
    auto it = teammates_.find(device);
    // Nothing is held with a device the run has not used, and its count starts at first use.
    if (it == teammates_.end()) return;
    Teammate& t = *it->second;
    if (!reset && t.reset_met) {
      t.reset_met = false;
      return;
    }
    t.reset_met = reset;
    ++t.restarts;
    if (auto conn = forget_locked(t.blobs)) open.push_back(std::move(conn));
  }
  // Ends the uses waiting on them now rather than at the idle time-out.
  for (auto& conn : open) conn->close(0, kRestartedReason);
}

// 0 for a device the run has not used yet, the same as for one that did not restart.
uint64_t FetchRun::restarts_of(const std::string& device) const {
  std::lock_guard lock(mu_);
  auto it = teammates_.find(device);
  return it == teammates_.end() ? 0 : it->second->restarts;
}

size_t FetchRun::sessions_open() const { return questions_->open(); }

size_t FetchRun::blob_connections_open() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  // The bool adds 0 or 1; a connection that has ended but is not yet forgotten does not count.
  for (const auto& [device, t] : teammates_) n += t->blobs.conn && !t->blobs.conn->close_info();
  return n;
}

Task<Result<Json>> FetchRun::ask(std::string device, Json request) {
  // Keeps the run alive across the waits below, even if the caller lets go of it.
  std::shared_ptr<FetchRun> self = shared_from_this();
  if (!hub_->endpoint.filled()) co_return fail("not started");
  auto id = parse_device_id(device);
  if (!id) co_return std::unexpected(bad_device_id_error());
  Bytes question = write_json(request);
  Result<Bytes> answer = co_await questions_->ask(hub_, project_, *id, std::move(question), *clock_);
  if (!answer) co_return std::unexpected(std::move(answer).error());
  auto value = parse_json(*answer);
  if (!value) co_return std::unexpected(std::move(value).error());
  // An "error" that is not a string does not count as a failure; the whole answer then goes back
  // to the caller.
  if (const Json* error = value->get("error"); error && error->is_string()) co_return fail(error->as_string());
  co_return std::move(*value);
}

// The teammate's blob connection, dialled when there is none.
Task<Result<std::shared_ptr<PeerConnection>>> FetchRun::blob_connection(std::shared_ptr<Teammate> t, DeviceId id,
                                                                        bool& reused) {
  reused = false;
  // Held through the dial, so fetches that start together make one handshake: the others wait here
  // and then find the connection through take_locked. mu_ could not do this, as it must not be
  // held across a wait.
  AsyncLockGuard dialing = co_await t->dialing.lock();
  std::shared_ptr<PeerConnection> kept;
  {
    std::lock_guard lock(mu_);
    kept = take_locked(t->blobs);
  }
  if (kept) {
    // Tells fetch_blob that a failure may come from an old connection, which is worth one more
    // try.
    reused = true;
    co_return std::move(kept);
  }
  const std::shared_ptr<PeerEndpoint>* endpoint = hub_->endpoint.get();
  if (!endpoint) co_return fail("not started");
  // Two layers of result: an empty outer one means the time ran out, an inner error means the dial
  // itself failed.
  auto dialled = co_await time_limit(*clock_, kBlobDialMs, dial_blobs(*endpoint, id));
  if (!dialled) co_return fail(std::string(kNotReachable));
  if (!*dialled) co_return std::unexpected(std::move(*dialled).error());
  std::shared_ptr<PeerConnection> conn = std::move(**dialled);
  std::shared_ptr<PeerConnection> stale;
  {
    std::lock_guard lock(mu_);
    // Counts this caller as the first use, so busy is 1 on return.
    stale = install_locked(t->blobs, conn);
  }
  if (stale) stale->close(0, "");
  co_return conn;
}

namespace {

// The progress of one transfer, reported from the verifying thread.
struct TransferProgress {
  // Bytes per transfer: `held` was here before it began, `received` came during it. It is shared
  // with the callback, which may run on another thread, so what changes during the transfer is
  // atomic.
  std::function<void(uint64_t, uint64_t)> report;
  uint64_t held = 0;
  uint64_t size = 0;
  std::atomic<uint64_t> received{0};
  std::atomic<bool> reported_end{false};  // the end goes out once, not again after the transfer
};

}  // namespace

// The stages are the local status, a connection, the remote size, the space check with the partial
// blob, and the transfer. Each exit after the connection is open either releases it, when it is
// still good, or drops it.
Task<Result<BlobFetched>> FetchRun::fetch_blob(std::string device, std::string hash_text, BlobAttempt attempt) {
  std::shared_ptr<FetchRun> self = shared_from_this();
  const std::shared_ptr<MediaService> media = media_service_or_null(*hub_);
  if (!media) co_return fail(std::string(kMediaNotStarted));
  auto hash = parse_blob_hash(hash_text);
  if (!hash) co_return std::unexpected(std::move(hash).error());
  const ObjectId blob = *hash;
  auto query = [&media, &blob] { return media->store->status(blob); };
  Result<BlobStatus> status = co_await off_io(blocking_, query);
  if (!status) co_return std::unexpected(std::move(status).error());
  // Comes before the endpoint check, so a blob held whole is returned even when the node has no
  // endpoint.
  if (status->complete()) co_return BlobFetched{status->size, 0, true};
  if (!hub_->endpoint.filled()) co_return fail("not started");
  auto id = decode_device_text(device);
  if (!id) co_return std::unexpected(std::move(id).error());
  // The executor on which release arms the idle close.
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  std::shared_ptr<Teammate> t = teammate(device);

  BlobProtocolOptions options;
  if (blocking_) options.blocking = blocking_->get_executor();
  bool reused = false;
  auto connected = co_await blob_connection(t, *id, reused);
  if (!connected) co_return std::unexpected(std::move(connected).error());
  std::shared_ptr<PeerConnection> conn = std::move(*connected);
  auto size = co_await request_remote_blob_size(*conn, blob, options);
  // Only a kept connection that turns out to have ended earns a second try. A failure on a fresh
  // one, or a refusal on an open one, is final, and so is the second try.
  if (!size && reused && conn->close_info()) {
    // The kept connection had ended: the question goes once more on a new one.
    drop(t->blobs, conn, "");
    connected = co_await blob_connection(t, *id, reused);
    if (!connected) co_return std::unexpected(std::move(connected).error());
    conn = std::move(*connected);
    size = co_await request_remote_blob_size(*conn, blob, options);
  }
  if (!size) {
    // A refused request leaves the connection as good as it was.
    if (conn->close_info()) drop(t->blobs, conn, "");
    else release(t->blobs, t, conn, ex);
    co_return std::unexpected(teammate_refusal_error(size.error()));
  }
  // The limit is checked against the size the blob connection reported and before space is
  // reserved. A blob of exactly `largest` bytes passes.
  if (attempt.largest && *size > *attempt.largest) {
    release(t->blobs, t, conn, ex);
    co_return fail("that teammate's file is too large (" + whole_mb(*size) + " MB)", ErrorKind::invalid);
  }

  const uint64_t held = status->held_bytes;
  // With 50,000,000 bytes in all and 20,000,000 held, 30,000,000 + 16,777,216 = 46,777,216 are
  // needed. The comparison keeps the unsigned difference from wrapping when `held` is the larger.
  const uint64_t needed = (*size > held ? *size - held : 0) + kSpaceMargin;
  const fs::path folder = media->media_dir;
  // The space check, then the partial blob the transfer fills (its space
  // reserved), in one turn on the pool.
  struct Opened {
    Result<> space;
    // The text that stays when the space check fails and the partial blob is not tried.
    Result<std::shared_ptr<PartialBlob>> partial = fail("not opened");
  };
  const uint64_t length = *size;
  // The references stay valid because this coroutine waits for the result. Checking and reserving
  // in one turn leaves little time for the space to go in between.
  auto check = [this, &folder, &needed, &media, &blob, &length] {
    Opened out{check_space(folder, needed, free_space_)};
    if (out.space) out.partial = media->store->open_partial(blob, length);
    return out;
  };
  Opened opened = co_await off_io(blocking_, check);
  if (!opened.space) {
    // The connection still works but is dropped and not released, so that the teammate is given
    // the reason.
    drop(t->blobs, conn, kNoSpaceReason);
    co_return std::unexpected(not_enough_space(needed, opened.space.error()));
  }

  auto progress = std::make_shared<TransferProgress>();
  progress->report = std::move(attempt.progress);
  progress->held = held;
  progress->size = *size;
  // A resumed transfer starts from what is held, for instance 20 of 50 MB, and not from zero.
  if (progress->report) progress->report(held, *size);
  FetchProgress on_item = [progress](uint64_t received) {
    progress->received.store(received, std::memory_order_relaxed);
    // `received` starts at zero in each transfer, so what was held is added. The cap keeps done
    // from passing total: 20 held and 31 received of 50 report 50.
    const uint64_t done = std::min(progress->size, received + progress->held);
    if (done == progress->size) progress->reported_end.store(true, std::memory_order_relaxed);
    if (progress->report) progress->report(done, progress->size);
  };
  Result<FetchResult> got = std::unexpected(Error("not opened"));
  if (opened.partial) {
    got = co_await fetch_remote_blob(*conn, std::move(*opened.partial), on_item, options);
  } else {
    got = std::unexpected(std::move(opened.partial).error());
  }
  // The reset is looked at first, so the restart is counted whichever error text follows;
  // fetch_from_teammates needs that count to try again. The connection is then already forgotten,
  // and the drop below only closes it.
  if (!got) {
    // Only a daemon that lost the connection resets it: the teammate's
    // started again, and the fetch can go on with the new one.
    if (const std::optional<CloseInfo> closed = conn->close_info(); closed && closed->kind == CloseInfo::Kind::reset)
      teammate_restarted(device, true);
    if (no_room_to_receive(got.error())) {
      drop(t->blobs, conn, kNoSpaceReason);
      co_return std::unexpected(not_enough_space(needed, got.error()));
    }
    drop(t->blobs, conn, "");
    // Only what this attempt brought, rounded down: 2,700,000 bytes give "2", whatever was held
    // before.
    const std::string moved = whole_mb(progress->received.load(std::memory_order_relaxed));
    // The transfer ended by itself without the whole blob.
    if (got.error().message().ends_with(" is still incomplete"))
      co_return fail("stopped after " + moved + " MB; ask again to continue where it stopped", ErrorKind::io);
    co_return fail("stopped after " + moved + " MB (" + got.error().joined() +
                       "); ask again to continue where it stopped",
                   ErrorKind::io);
  }
  release(t->blobs, t, conn, ex);
  // Covers a success in which the counted bytes did not add up to the full size, so the caller
  // still sees done equal total.
  if (progress->report && !progress->reported_end.load(std::memory_order_relaxed)) progress->report(*size, *size);
  co_return BlobFetched{*size, got->received, false};
}

// --- The fetch ---------------------------------------------------------------

Task<std::expected<Fetched, FetchFailure>> fetch_from_teammates(std::shared_ptr<Hub> hub,
                                                                std::shared_ptr<Project> project, FetchPolicy policy,
                                                                std::shared_ptr<FetchRun> run) {
  if (!media_service_or_null(*hub)) {
    FetchFailure not_started{Error(std::string(kMediaNotStarted)), {}, true};
    co_return std::unexpected(std::move(not_started));
  }
  // A run of another project asks on that project's question sessions, so it is not used; a run
  // made here is closed below.
  const bool own_run = !run || run->project() != project;
  if (own_run) run = FetchRun::make(hub, project);
  const uint64_t start = run->clock().now_ms();
  FetchFailure failure;
  // Stays the error when the loop finds no teammate at all.
  failure.error = Error("nobody online");
  std::optional<Fetched> fetched;
  for (const std::string& device : online_teammates(*project)) {
    if (fetched) break;
    for (int attempt_no = 0;; ++attempt_no) {
      // Read before the attempt, so that a restart during it shows as a changed count below.
      const uint64_t restarts = run->restarts_of(device);
      Result<BlobFetched> got = fail("no offer");
      Offer offer;
      bool offered = false;
      auto answer = co_await run->ask(device, policy.request);
      if (!answer) {
        got = std::unexpected(std::move(answer).error());
      } else if (auto read = offer_from_value(*answer); !read) {
        got = std::unexpected(std::move(read).error());
      } else {
        offered = true;
        offer = std::move(*read);
        std::string blob = policy.blob ? policy.blob(offer) : offer.hash;
        BlobAttempt attempt{policy.progress, policy.largest};
        got = co_await run->fetch_blob(device, std::move(blob), std::move(attempt));
      }
      if (got) {
        // The elapsed time covers every attempt since the start, while `received` counts only the
        // one that succeeded.
        fetched = Fetched{std::move(offer), run->clock().now_ms() - start, got->received};
        break;
      }
      // Called for attempts that are about to be repeated too, whereas the failure list gets one
      // entry per teammate, from its last attempt.
      if (policy.failed) policy.failed(device, got.error(), offered);
      // With kRestartRetries at 2, attempts 0 and 1 may be followed by another and attempt 2 may
      // not: three tries at most per teammate.
      if (attempt_no < kRestartRetries && run->restarts_of(device) != restarts) continue;
      // The text is read before the error is moved out on the next step. That error overwrites the
      // earlier one, so the last teammate's remains.
      failure.failures.push_back(device.substr(0, 8) + ": " + got.error().joined());
      failure.error = std::move(got).error();
      break;
    }
  }
  if (own_run) run->close();
  if (fetched) co_return std::move(*fetched);
  co_return std::unexpected(std::move(failure));
}

Error no_teammate_could_send(const FetchFailure& failure) {
  if (failure.before_asking) return failure.error;
  std::string list;
  // Two failures give "1a2b3c4d: first; 5e6f7a8b: second", with no separator before the first.
  for (const std::string& entry : failure.failures) list += (list.empty() ? "" : "; ") + entry;
  return Error("no teammate online could send the original (" + (list.empty() ? std::string("nobody online") : list) +
               ")");
}

// --- Cadra -------------------------------------------------------------------

Task<Result<uint64_t>> refresh_cadra_media(std::shared_ptr<Hub> hub, std::shared_ptr<Project> project) {
  struct Refreshed {
    FootageBrought brought;
    std::optional<ObjectId> head;
  };
  // Held until the event is out, so two refreshes of one project cannot mix their window work or
  // announcements.
  AsyncLockGuard media_lock = co_await project->media_lock.lock();
  // Window calls block: on the run's blocking pool, in place without one.
  auto bring = [&hub, &project]() -> Result<Refreshed> {
    const CadraState state = read_cadra_state(*project);
    const Binding binding = clone_binding(*project);
    Refreshed out;
    out.brought = HV_TRY(cadra_bring_footage_op(*project, binding, *hub, state.media));
    // The head is read only when a new version was recorded; otherwise nothing is announced.
    if (out.brought.version) out.head = read_head(*project);
    return out;
  };
  Result<Refreshed> refreshed = co_await off_io(blocking_pool_of(*hub), bring);
  if (!refreshed) co_return std::unexpected(std::move(refreshed).error());
  if (refreshed->brought.version) {
    const std::optional<ObjectId>& head = refreshed->head;
    // Without a head there is nothing to send on the channel, but the event still goes out with a
    // null "head".
    if (head) project->head_updates.send(*head);
    emit_event(*hub, Json(JsonObject{{"event", Json("saved")},
                                     {"head", head ? Json(head->short_hex()) : Json(nullptr)},
                                     {"now_ms", Json(SystemClock::instance().now_ms())},
                                     {"project", Json(project->id().hex())}}));
  }
  media_lock.unlock();
  co_return uint64_t(refreshed->brought.changed);
}

}  // namespace holvan
