#include "sync/watcher.hpp"

// GCC 12 sees Asio's frame allocation (aligned_alloc) inlined next to the
// frame's operator delete (which frees it with free) and warns of a mismatch
// that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <unordered_set>
#include <variant>

#include "approve/watch_records.hpp"
#include "check.hpp"
#include "node/folder_files.hpp"
#include "node/node_ops.hpp"
#include "node/standing.hpp"
#include "node/sync_sets.hpp"
#include "object_stream.hpp"
#include "sync/client.hpp"
#include "sync/frames.hpp"
#include "sync/membership.hpp"

namespace holvan {

using namespace asio::experimental::awaitable_operators;

namespace {

TaskClock& clock_of(const WatchEnv& env) { return env.clock ? *env.clock : SystemTaskClock::instance(); }

// One session as the task sees it. A dropped session's connection is closed,
// so that a pending read ends, and the session changes nothing afterwards.
struct SessionState {
  std::mutex mu;
  std::shared_ptr<PeerConnection> conn;
  bool dropped = false;
  std::optional<Error> outcome;
  bool finished = false;
  Notifier ended;

  // False when the task dropped the session meanwhile (the connection is then closed).
  bool hold(const std::shared_ptr<PeerConnection>& c) {
    std::lock_guard lock(mu);
    if (dropped) {
      c->close(0, "");
      return false;
    }
    conn = c;
    return true;
  }
  bool is_dropped() {
    std::lock_guard lock(mu);
    return dropped;
  }
  // Whether the session is online to the run whose first number came over a
  // session from `socket`: its connection reaches that socket, or goes through
  // the relay, where a run that died since has its connections reset by the
  // one that followed it (so a dead one ends within a keep-alive on its own).
  bool reaches_run_of(const std::optional<std::string>& socket) {
    std::shared_ptr<PeerConnection> c;
    {
      std::lock_guard lock(mu);
      if (dropped || finished) return false;
      c = conn;
    }
    if (!c) return false;  // still dialling or awaiting the handshake answer
    if (c->relayed()) return true;
    const std::optional<std::string> held = c->peer_socket();
    return held && socket && *held == *socket;
  }
  void drop() {
    std::shared_ptr<PeerConnection> c;
    {
      std::lock_guard lock(mu);
      dropped = true;
      c = std::move(conn);
    }
    if (c) c->close(0, "");
  }
  void finish(Error failure) {
    {
      std::lock_guard lock(mu);
      outcome = std::move(failure);
      conn.reset();
      finished = true;
    }
    ended.notify();
  }
  bool is_finished() {
    std::lock_guard lock(mu);
    return finished;
  }
  // The session ended because this side could not take a push in (its
  // store or its app), not because of the teammate or the path to it.
  std::atomic<bool> failed_here{false};
  Error take_outcome() {
    std::lock_guard lock(mu);
    return outcome ? std::move(*outcome) : Error("the session ended");
  }
};

struct Watch {
  std::shared_ptr<Hub> hub;
  std::shared_ptr<Project> project;
  std::string device;
  WatchEnv env;
  std::shared_ptr<SessionState> state;
};

struct Pushed {
  std::optional<std::string> how;
  uint64_t clashes = 0;
  uint64_t photos = 0;
};

Json hex_or_null(const std::optional<ObjectId>& id) { return id ? Json(hash_hex(*id)) : Json(nullptr); }

void announce_head(Project& project) {
  const std::optional<ObjectId> head = read_head(project);
  project.head_updates.send(head ? *head : project.id());
}

void emit_sync_event(Watch& w, const std::string& from, const PushHeader& header, const Pushed& pushed,
                     uint64_t bytes, uint64_t arrival) {
  TaskClock& clock = clock_of(w.env);
  const uint64_t now = clock.now_ms();
  Json event(JsonObject{
      {"apply_ms", Json(now >= arrival ? now - arrival : 0)},
      {"bytes", Json(bytes)},
      {"clashes", Json(pushed.clashes)},
      {"event", Json("sync")},
      {"from", Json(from)},
      {"head", hex_or_null(read_head(*w.project))},
      {"how", Json(pushed.how.value_or(""))},
      {"now_ms", Json(now)},
      {"photos", Json(pushed.photos)},
      {"project", Json(w.project->id().hex())},
      {"sent_ms", header.ms ? Json(*header.ms) : Json(nullptr)},
  });
  emit_event(*w.hub, event);
}

// Versions already held (our own, sent back) are read but not written, so no
// commit gives their pages back: the end of the bring-in does.
struct GiveBackPages {
  const ObjectStore& store;
  ~GiveBackPages() { store.release_read_pages(); }
};

// Whether the teammate that sent a push may still bring it in: asked under
// the work lock, which a removal is signed and saved under, so one that
// lands while the push waits for the lock is not passed over.
using StillMember = std::function<Result<>()>;

Task<Result<>> bring_in_approve(Watch& w, const std::string& from, const PushHeader& header, const Bytes& stream,
                                const StillMember& still_member) {
  TaskClock& clock = clock_of(w.env);
  const uint64_t arrival = clock.now_ms();
  AsyncLockGuard work = co_await w.project->work_lock.lock();
  if (w.state->is_dropped()) co_return fail(std::string(kTeammateRestarted));
  Project& project = *w.project;
  Hub& hub = *w.hub;
  const ReviewHooks& review = w.env.review;
  Pushed pushed;
  auto body = [&]() -> Result<> {
    HV_TRYV(still_member());
    const GiveBackPages give_back{*project.store};
    const std::optional<ObjectId> old = read_head(project);
    HV_TRYV(read_object_stream(*project.store, stream, header.raw));
    HV_TRYV(project.store->flush());
    const bool grew = HV_TRY(save_refs_and_members(project, header.refs, header.members));
    FollowedMain followed;
    if (review.follow_main) followed = HV_TRY(review.follow_main(hub, project, work));
    if (grew || followed.how) announce_head(project);
    if (followed.how) {
      pushed.how = followed.how;
      pushed.clashes = followed.clashes;
      pushed.photos = count_changed_items(project, old, read_head(project));
    }
    return {};
  };
  Result<> done = co_await run_blocking(*w.env.blocking, body);
  work.unlock();
  if (!done) co_return done;
  if (review.emit_review_event) {
    // It builds the report: blocking work, never on an io thread.
    auto report = [&] { review.emit_review_event(hub, project); };
    co_await run_blocking(*w.env.blocking, report);
  }
  if (pushed.how) emit_sync_event(w, from, header, pushed, stream.size(), arrival);
  co_return Result<>{};
}

// What an earlier run stored but did not live to follow (killed between
// saving a pushed update of main and moving the head) is held already, so
// no push brings it again: each session follows main once before it waits.
Task<Result<>> follow_held_main(Watch& w) {
  const ReviewHooks& review = w.env.review;
  if (!review.follow_main) co_return Result<>{};
  AsyncLockGuard work = co_await w.project->work_lock.lock();
  if (w.state->is_dropped()) co_return fail(std::string(kTeammateRestarted));
  Project& project = *w.project;
  Hub& hub = *w.hub;
  bool moved = false;
  auto body = [&]() -> Result<> {
    const FollowedMain followed = HV_TRY(review.follow_main(hub, project, work));
    if (followed.how) {
      announce_head(project);
      moved = true;
    }
    return {};
  };
  Result<> done = co_await run_blocking(*w.env.blocking, body);
  work.unlock();
  if (!done) co_return done;
  if (moved && review.emit_review_event) {
    auto report = [&] { review.emit_review_event(hub, project); };
    co_await run_blocking(*w.env.blocking, report);
  }
  co_return Result<>{};
}

int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The rest of the pause after the project's last merge. On the steady clock,
// not the session's: it ends by itself, and a test's manual clock would hold it.
Task<> pause_after_merge(const Project& project, uint64_t pause_ms) {
  const int64_t merged = project.merged_at_ns.load();
  if (merged == 0 || pause_ms == 0) co_return;
  const int64_t left = merged + static_cast<int64_t>(pause_ms) * 1000000 - steady_ns();
  if (left <= 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::nanoseconds(left));
  co_await timer.async_wait(asio::use_awaitable);
}

// A push as read off the stream, before it is brought in.
struct ReadPush {
  PushHeader header;
  Bytes stream;
};

// A head that a session stored and checked but holds back from merging for
// now: brought in once its time comes, or passed by the teammate's next one.
struct HeldHead {
  PushHeader header;
  uint64_t bytes = 0;
  std::optional<CheckedVersion> checked;
  int64_t since_ns = 0;  // when the session first held a head back since its last bring-in
  int64_t retry_ns = 0;
};

// What our head holds that an incoming head lacks.
enum class OurSide : uint8_t { merges_only, own_edits, teammates_edits };

Result<OurSide> our_side_beyond(const Hub& hub, const ObjectStore& store, const ObjectId& ours, const ObjectId& theirs) {
  // A long difference is taken for edits of our own: merged at once.
  constexpr size_t kLongestWalk = 256;
  const std::vector<ObjectId> beyond = HV_TRY(history_difference(store, {ours}, {theirs}));
  if (beyond.size() > kLongestWalk) return OurSide::own_edits;
  const std::string self = own_device_id(hub);
  bool edits = false;
  for (const ObjectId& id : beyond) {
    const Version version = HV_TRY(load_version(store, id));
    if (HV_TRY(version_parents(version)).size() >= 2) continue;
    if (version.cert.body.device == self) return OurSide::own_edits;
    edits = true;
  }
  return edits ? OurSide::teammates_edits : OurSide::merges_only;
}

// Who merges two diverged heads, so that teammates who receive the same
// heads do not each make a merge of their own. None: merge now; otherwise
// the time to try again. A merge waits out the spacing after the project's
// last one; then the side that holds edits of its own merges, the one with
// the smaller head first, while a side that holds only teammates' edits
// (their authors merge them) or the larger head waits for the merge to come
// in, for at most `hold_ms` from `since_ns`, and then merges itself.
Result<std::optional<int64_t>> merge_held_until(const Hub& hub, const Project& project,
                                                const std::optional<ObjectId>& old, const ObjectId& incoming,
                                                int64_t since_ns, uint64_t spacing_ms, uint64_t hold_ms) {
  if (!old || *old == incoming) return std::nullopt;
  const ObjectStore& store = *project.store;
  if (HV_TRY(history_contains(store, incoming, *old)) || HV_TRY(history_contains(store, *old, incoming)))
    return std::nullopt;
  const TreeRoot ours = HV_TRY(version_tree_root(HV_TRY(load_version(store, *old))));
  const TreeRoot theirs = HV_TRY(version_tree_root(HV_TRY(load_version(store, incoming))));
  if (ours == theirs) return std::nullopt;  // no merge: the equal-content rule settles it
  const int64_t now = steady_ns();
  const int64_t merged = project.merged_at_ns.load();
  const int64_t pause_end = merged + static_cast<int64_t>(spacing_ms) * 1000000;
  if (merged != 0 && now < pause_end) return pause_end;
  const int64_t hold_end = since_ns + static_cast<int64_t>(hold_ms) * 1000000;
  if (now >= hold_end) return std::nullopt;
  const OurSide side = HV_TRY(our_side_beyond(hub, store, *old, incoming));
  if (side == OurSide::merges_only) return std::nullopt;
  if (side == OurSide::own_edits && *old < incoming) return std::nullopt;
  return hold_end;
}

// Brings in the live pushes that waited together: every stream is stored
// and checked in the order it came (each later one is built on the one
// before), but only the newest head is brought to the app. An older head is
// in the newest one's history, so merging it first would only make a
// version nobody needs, which the teammate then merges back.
// With no pushes, the head held back before is tried again.
Task<Result<>> bring_in_live(Watch& w, const std::string& from, std::vector<ReadPush>& pushes,
                             const StillMember& still_member, std::optional<HeldHead>& held_back) {
  std::erase_if(pushes, [](const ReadPush& p) { return !p.header.head; });  // nothing to move to: passed over
  if (pushes.empty() && !held_back) co_return Result<>{};
  TaskClock& clock = clock_of(w.env);
  const uint64_t arrival = clock.now_ms();
  AsyncLockGuard work = co_await w.project->work_lock.lock();
  if (w.state->is_dropped()) co_return fail(std::string(kTeammateRestarted));
  Project& project = *w.project;
  Hub& hub = *w.hub;
  BringInEnv bring_env = w.env.bring_in;
  // A newer push of the teammate passes the head held back: it is built on it.
  const PushHeader header = pushes.empty() ? held_back->header : pushes.back().header;
  const uint64_t bytes = pushes.empty() ? held_back->bytes : pushes.back().stream.size();
  const ObjectId head = *header.head;
  if (held_back && held_back->checked && held_back->checked->version == head) bring_env.checked = held_back->checked;
  const int64_t since = held_back ? held_back->since_ns : steady_ns();
  Pushed pushed;
  auto body = [&]() -> Result<> {
    HV_TRYV(still_member());
    const GiveBackPages give_back{*project.store};
    const std::optional<ObjectId> old = read_head(project);
    const std::set<ObjectId> members_log = snapshot_shared_map(project);
    const LanePolicy may_change = project_lane_policy(*project.store, project.info, members_log);
    std::vector<ObjectId> versions;
    for (const ReadPush& p : pushes) {
      std::vector<ObjectId> read = HV_TRY(read_object_stream(*project.store, p.stream, p.header.raw));
      versions.insert(versions.end(), read.begin(), read.end());
    }
    // A teammate that lost track of what we hold (it restarted, or its disk
    // filled) sends our own history back, and one sent again after a failed
    // try holds what passed then: neither is checked again. The head is.
    std::vector<ObjectId> held;
    if (old) held.push_back(*old);
    const std::vector<ObjectId> beyond = HV_TRY(history_difference(*project.store, versions, held));
    const std::unordered_set<ObjectId> fresh(beyond.begin(), beyond.end());
    for (const auto& version : versions) {
      if (!fresh.contains(version)) continue;
      const bool passed = project.sync.checked_versions.with([&](const auto& set) { return set.contains(version); });
      if (passed && version != head) continue;
      HV_TRYV(check_version(*project.store, project.info, version, may_change));
      project.sync.checked_versions.with([&](auto& set) { set.insert(version); });
      if (version == head) bring_env.checked = CheckedVersion{head, members_log};
    }
    // One part of a history sent in several: kept and checked; the head
    // moves only with the part that carries it.
    if (!project.store->has(head)) return project.store->flush();
    const std::optional<int64_t> retry =
        HV_TRY(merge_held_until(hub, project, old, head, since, w.env.merge_spacing_ms, w.env.merge_hold_ms));
    if (retry) {
      held_back = HeldHead{header, bytes, bring_env.checked, since, *retry};
      return project.store->flush();
    }
    // The teammate holds what it pushed: our pushes to it leave that out.
    project.teammate_heads.with([&](auto& heads) { heads.insert_or_assign(w.device, head); });
    // The bring-in refuses a head whose new history has not passed the check above.
    std::optional<BroughtIn> brought = HV_TRY(bring_changes_to_app(hub, project, head, work, bring_env));
    held_back.reset();
    // Noted under the work lock, so the next bring-in sees it.
    if (brought && brought->how == kMergedOutcome) project.merged_at_ns = steady_ns();
    if (brought) {
      pushed.how = brought->how;
      pushed.clashes = brought->clashes;
      pushed.photos = count_changed_items(project, old, read_head(project));
    }
    return {};
  };
  Result<> done = co_await run_blocking(*w.env.blocking, body);
  work.unlock();
  if (!done) co_return done;
  if (!pushed.how) co_return Result<>{};
  if (const std::optional<ObjectId> now = read_head(project)) project.head_updates.send(*now);
  // The event is the newest push's, whose head came in.
  emit_sync_event(w, from, header, pushed, bytes, arrival);
  co_return Result<>{};
}

// A reader that stops when this much waits unread keeps a slow bring-in
// from holding a long history in memory twice.
constexpr uint64_t kReadAheadBytes = 8u << 20;

// The pushes a session has read and not brought in yet. The reader goes on
// reading while the one before is brought in, so pushes that came meanwhile
// are seen together.
struct PushMailbox {
  std::mutex mu;
  std::vector<ReadPush> waiting;
  uint64_t waiting_bytes = 0;
  std::optional<Error> ended;  // why the reader stopped
  Notifier arrived;            // a push, or the end
  Notifier taken;              // room again for the reader
  EndFlag reader_done;
  std::atomic<bool> stopping{false};  // the session ends: the reader reads on to its end

  // Gives how many wait now.
  size_t put(ReadPush push) {
    size_t now = 0;
    {
      std::lock_guard lock(mu);
      waiting_bytes += push.stream.size();
      waiting.push_back(std::move(push));
      now = waiting.size();
    }
    arrived.notify();
    return now;
  }
  void end(Error failure) {
    {
      std::lock_guard lock(mu);
      ended = std::move(failure);
    }
    arrived.notify();
  }
  bool full() {
    std::lock_guard lock(mu);
    return waiting_bytes >= kReadAheadBytes;
  }
  // Everything waiting, or the reader's end once nothing waits; none yet otherwise.
  std::optional<std::variant<std::vector<ReadPush>, Error>> take() {
    std::optional<std::variant<std::vector<ReadPush>, Error>> got;
    {
      std::lock_guard lock(mu);
      if (!waiting.empty()) {
        got.emplace(std::move(waiting));
        waiting.clear();
        waiting_bytes = 0;
      } else if (ended) {
        got.emplace(*ended);
      }
    }
    if (got) taken.notify();
    return got;
  }
};

// Whether a push came before `until_ns` (steady clock), which ends the wait by itself.
Task<bool> arrives_before(PushMailbox& mailbox, int64_t until_ns) {
  const int64_t left = until_ns - steady_ns();
  if (left <= 0) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::nanoseconds(left));
  auto first = co_await (mailbox.arrived.wait_cancellable() || timer.async_wait(asio::use_awaitable));
  co_return first.index() == 0;
}

Task<Result<ReadPush>> read_push(Watch& w, SyncSession& session) {
  TaskClock& clock = clock_of(w.env);
  // The teammate may stay silent for as long as it has nothing to send.
  const uint32_t header_cap = push_header_cap(project_mode_is_approve(*w.project));
  Result<Bytes> header_frame = co_await read_frame(session.stream, clock, header_cap);
  if (!header_frame) co_return std::unexpected(std::move(header_frame).error());
  Result<PushHeader> header = read_push_header(*header_frame);
  if (!header) co_return std::unexpected(std::move(header).error());
  Result<Bytes> stream = co_await read_frame(session.stream, clock);
  if (!stream) co_return std::unexpected(std::move(stream).error());
  co_return ReadPush{std::move(*header), std::move(*stream)};
}

Task<> read_pushes(Watch& w, SyncSession& session, PushMailbox& mailbox) {
  Error failure("the session ended");
  bool going = true;
  while (going) {
    while (mailbox.full() && !mailbox.stopping.load()) co_await mailbox.taken.wait();
    Result<ReadPush> push = co_await read_push(w, session);
    if (push) {
      const size_t waiting = mailbox.put(std::move(*push));
      if (w.env.pushes_waiting) w.env.pushes_waiting(waiting);
    } else {
      failure = std::move(push).error();
      going = false;
    }
  }
  mailbox.end(std::move(failure));
  mailbox.reader_done.set();
}

// Brings in what the reader has read, a batch at a time, until it stops.
Task<Error> receive_pushes(Watch& w, SyncSession& session, const std::string& from, PushMailbox& mailbox) {
  // A teammate removed, blocked or expired meanwhile brings nothing more in.
  // The members log is read from the store: on the blocking pool.
  Project& project = *w.project;
  const SignedClaim& teammate = session.teammate;
  const DeviceId remote = session.conn->remote_id();
  const StillMember still_member = [&project, &teammate, &remote] {
    return check_peer_certificate(project, teammate, remote);
  };
  const bool approve = project_mode_is_approve(project);
  std::optional<Error> failure;
  std::optional<HeldHead> held;
  while (!failure) {
    if (!approve) co_await pause_after_merge(project, w.env.merge_pause_ms);
    std::optional<std::variant<std::vector<ReadPush>, Error>> got = mailbox.take();
    if (!got && held) {
      // A held head is tried again in its time, unless a push comes first.
      if (!co_await arrives_before(mailbox, held->retry_ns)) {
        std::vector<ReadPush> none;
        Result<> brought = co_await bring_in_live(w, from, none, still_member, held);
        if (!brought) {
          failure = std::move(brought).error();
          w.state->failed_here = true;
        }
      }
      continue;
    }
    if (!got) {
      co_await mailbox.arrived.wait();
      continue;
    }
    if (got->index() == 1) {
      failure = std::get<1>(std::move(*got));
      continue;
    }
    std::vector<ReadPush>& pushes = std::get<0>(*got);
    Result<> brought;
    if (approve) {
      // Each carries its own records: brought in one after the other.
      for (size_t i = 0; i < pushes.size() && brought; ++i)
        brought = co_await bring_in_approve(w, from, pushes[i].header, pushes[i].stream, still_member);
    } else {
      brought = co_await bring_in_live(w, from, pushes, still_member, held);
    }
    if (!brought) {
      failure = std::move(brought).error();
      w.state->failed_here = true;
    }
  }
  co_return std::move(*failure);
}

Json watch_request(const Hub& hub, const Project& project) {
  Json request = project_mode_is_approve(project)
                     ? build_watch_request(project)
                     : Json(JsonObject{{"have", head_as_hex_list(read_head(project))}, {"op", Json("watch")}});
  request["boot"] = Json(hub.boot);
  return request;
}

Task<Error> run_session(Watch w) {
  if (!w.hub->endpoint.filled()) co_return Error("not started");
  Result<DeviceId> id = decode_device_text(w.device);
  if (!id) co_return std::move(id).error();
  TaskClock& clock = clock_of(w.env);
  const std::string project_text = w.project->id().hex();
  Result<SyncSession> opened = co_await open_sync_session(w.hub, *id, project_text, w.project, clock);
  if (!opened) co_return std::move(opened).error();
  SyncSession session = std::move(*opened);
  if (!w.state->hold(session.conn)) co_return Error(std::string(kTeammateRestarted));

  const std::string name = session.teammate.body.name;
  w.project->connected_teammates.with([&](auto& map) { map[w.device] = name; });
  Project& project = *w.project;
  const DeviceClaim& claim = session.teammate.body;
  auto record_name = [&project, &claim] { write_peer_name(project, claim); };
  co_await run_blocking(*w.env.blocking, record_name);
  if (project_mode_is_approve(project)) {
    Result<> followed = co_await follow_held_main(w);
    if (!followed) co_return std::move(followed).error();
  }
  Json online(JsonObject{{"device", Json(w.device)},
                         {"event", Json("teammate")},
                         {"name", Json(name)},
                         {"online", Json(true)},
                         {"project", Json(project_text)}});
  emit_event(*w.hub, online);

  const Json request = watch_request(*w.hub, project);
  const Bytes request_bytes = write_json(request);
  Result<> wrote = co_await write_frame(*session.stream, request_bytes);
  if (!wrote) co_return std::move(wrote).error();

  auto mailbox = std::make_shared<PushMailbox>();
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, read_pushes(w, session, *mailbox), asio::detached);
  Error failure = co_await receive_pushes(w, session, name, *mailbox);
  // The reader uses this session: it must end before the session does.
  mailbox->stopping = true;
  session.conn->close(0, "");
  mailbox->taken.notify();
  co_await mailbox->reader_done.wait();
  co_return failure;
}

Task<> run_and_finish(Watch w) {
  std::shared_ptr<SessionState> state = w.state;
  Error failure = co_await run_session(std::move(w));
  state->finish(std::move(failure));
}

std::string device_prefix(std::string_view device) { return std::string(device.substr(0, 8)); }

Task<> watch_on_strand(std::shared_ptr<Project> project, std::string device, std::shared_ptr<Hub> hub,
                       std::shared_ptr<Notifier> restarts, WatchEnv env) {
  auto ex = co_await asio::this_coro::executor;
  TaskClock& clock = clock_of(env);
  uint64_t delay = 1;
  // Leaves `watched` only while the project is still left, under that set's
  // lock: a join that brings the project back meanwhile (it clears `left`
  // before it starts watchers) then finds this task still running, or none.
  auto over = [&] { return project->left.load() || hub->stopping.load(); };
  auto may_end = [&] {
    return project->watched.with([&](auto& set) {
      if (!over()) return false;
      set.erase(device);
      return true;
    });
  };
  while (!may_end()) {
    const uint64_t started = clock.now_ms();
    auto state = std::make_shared<SessionState>();
    project->first_boot_wakes.with([&](auto& map) { map.erase(device); });  // only this session's counts
    Watch watch{hub, project, device, env, state};
    asio::co_spawn(ex, run_and_finish(std::move(watch)), asio::detached);
    bool woken = false, first_heard = false, waiting = true;
    while (waiting) {
      auto first = co_await (state->ended.wait_cancellable() || restarts->wait_cancellable());
      woken = first.index() == 1;
      std::optional<std::optional<std::string>> heard;
      if (woken)
        heard = project->first_boot_wakes.with([&](auto& map) -> std::optional<std::optional<std::string>> {
          auto it = map.find(device);
          if (it == map.end()) return std::nullopt;
          std::optional<std::string> socket = std::move(it->second);
          map.erase(it);
          return socket;
        });
      first_heard = heard.has_value();
      // The first number of the very run this session is online to (its
      // watch back after a join) changes nothing: the session goes on.
      waiting = first_heard && !over() && state->reaches_run_of(*heard);
    }
    Error failure = !woken       ? state->take_outcome()
                    : first_heard ? Error(std::string(kTeammateFirstHeard))
                                  : Error(std::string(kTeammateRestarted));
    state->drop();
    if (over()) {
      // The session holds the Hub: the task ends only after it, so a run
      // that waits for its watchers stops no thread under a live session.
      // Dropped, it ends at its next read, or when its dial fails.
      if (woken && !state->is_finished()) co_await state->ended.wait();
      continue;  // ends above, without a line
    }

    const bool was_online =
        project->connected_teammates.with([&](auto& map) { return map.erase(device) > 0; });
    if (was_online) {
      Json offline(JsonObject{{"device", Json(device)},
                              {"event", Json("teammate")},
                              {"online", Json(false)},
                              {"project", Json(project->id().hex())}});
      emit_event(*hub, offline);
    }
    const uint64_t lasted_s = (clock.now_ms() - started) / 1000;
    // The teammate is back: its new daemon is tried after the shortest pause.
    if (lasted_s > kLongSessionS || woken) delay = 1;
    if (state->failed_here) delay = std::min(delay, kLongestPauseAfterOwnFailureS);
    if (first_heard) {
      // Once per device (its number is kept), so no pause is needed against
      // a teammate that keeps changing its number.
      node_log(device_prefix(device) + " on " + project->id().short_hex() + ": " + failure.joined() +
               "; retrying now");
      continue;
    }
    const std::string why = failure.joined();
    if (!session_retries_quiet(*hub, *project))
      node_log(device_prefix(device) + " on " + project->id().short_hex() + ": " + why + "; retrying in " +
               std::to_string(delay) + " s");
    // A teammate's word that this account is no member is only a reason to
    // ask the service; what it says is told once, then retries are quiet.
    if (env.check_own_standing && !project->no_longer_member && why.find(kNotAMemberTail) != std::string::npos) {
      auto checked = env.check_own_standing(hub, project);
      co_await std::move(checked);
    }

    if (over()) continue;
    auto tick = std::make_shared<Notifier>();
    std::function<void()> ring = [tick] { tick->notify(); };
    std::shared_ptr<ClockAlarm> alarm = clock.call_after(ex, delay * 1000, std::move(ring));
    auto paused = co_await (tick->wait_cancellable() || restarts->wait_cancellable());
    alarm->cancel();
    // A failure on this side (a full disk, an app file that does not read)
    // ends as soon as it is mended, which nothing here is told of: tried
    // again often, so that the changes come in soon after.
    const uint64_t longest = state->failed_here ? kLongestPauseAfterOwnFailureS : kLongestWatchPauseS;
    delay = paused.index() == 0 ? std::min(delay * 2, longest) : 1;
  }
}

}  // namespace

Result<PushHeader> read_push_header(BytesView frame) {
  FrameObject value = HV_TRY(read_frame_object(frame, {"members", "refs"}));
  PushHeader header;
  if (const Json* head = value.get("head"); head && head->is_string())
    if (auto id = parse_object_id(head->as_string())) header.head = *id;
  if (const Json* raw = value.get("raw"); raw && raw->is_u64()) header.raw = raw->as_u64();
  if (const Json* ms = value.get("ms"); ms && ms->is_u64()) header.ms = ms->as_u64();
  header.refs = value.ids("refs");
  header.members = value.ids("members");
  return header;
}

Task<> watch_teammate_task(std::shared_ptr<Project> project, std::string device, std::shared_ptr<Hub> hub,
                           std::shared_ptr<Notifier> restarts, WatchEnv env) {
  // Its "first of" waits need a strand of their own.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(strand, watch_on_strand(std::move(project), std::move(device), std::move(hub),
                                                  std::move(restarts), std::move(env)),
                          asio::use_awaitable);
}

WatchTeammateTask make_watch_teammate_task(WatchEnv env) {
  return [env](std::shared_ptr<Project> project, std::string device, std::shared_ptr<Hub> hub,
               std::shared_ptr<Notifier> restarts) -> Task<> {
    return watch_teammate_task(std::move(project), std::move(device), std::move(hub), std::move(restarts), env);
  };
}

}  // namespace holvan
