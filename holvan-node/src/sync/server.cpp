#include "sync/server.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdlib>
#include <string_view>

#include "approve/watch_records.hpp"
#include "apps/imara/raw_tiles.hpp"
#include "apps/app_tasks.hpp"
#include "json.hpp"
#include "node/folder_files.hpp"
#include "node/node_ops.hpp"
#include "node/object_stream_writer.hpp"
#include "node/standing.hpp"
#include "node/teammate_boots.hpp"
#include "peer/connection_source.hpp"
#include "runtime/time_limit.hpp"
#include "signed_record.hpp"
#include "sync/frames.hpp"
#include "sync/membership.hpp"
#include "sync/refusal_log.hpp"
#include "tree_node.hpp"

namespace holvan {

using namespace asio::experimental::awaitable_operators;

namespace {

constexpr uint64_t kCrowdedCode = 2;
constexpr uint64_t kBusyCode = 1;
constexpr uint64_t kRefusalDrainMs = 2000;
constexpr size_t kStreamCacheLimit = 257;
constexpr uint64_t kStreamCacheBytes = 256u << 20;

struct Handshake {
  std::shared_ptr<PeerStream> stream;
  Bytes certificate;
  Bytes project;
};

// Accepting the stream and reading frames 1 and 2: one step, so one time limit covers it.
Task<Result<Handshake>> read_handshake(std::shared_ptr<PeerConnection> conn, TaskClock& clock) {
  auto stream = co_await conn->accept_bi();
  if (!stream) co_return std::unexpected(std::move(stream).error());
  Handshake h{*stream, {}, {}};
  auto cert = co_await read_frame(h.stream, clock, kHandshakeFramePayload);
  if (!cert) co_return std::unexpected(std::move(cert).error());
  h.certificate = std::move(*cert);
  auto project = co_await read_frame(h.stream, clock, kHandshakeFramePayload);
  if (!project) co_return std::unexpected(std::move(project).error());
  h.project = std::move(*project);
  co_return h;
}

struct Session {
  std::shared_ptr<PeerConnection> conn;
  std::shared_ptr<PeerStream> stream;
  std::shared_ptr<Project> project;
  std::string device;  // 64 lowercase hex
  TaskClock& clock;
  SignedClaim cert;  // the teammate's, checked again before every answer and push
  std::shared_ptr<Hub> hub;
  uint64_t part_limit = kObjectStreamLimit;  // raw bytes of one pushed stream
  asio::thread_pool* blocking = nullptr;
  PeerAdmission* admission = nullptr;
  AdmissionSlot* slot = nullptr;
  MediaRequestAnswer serve_media;
  std::function<void()> push_admitted;
  OriginalQuestions originals = OriginalQuestions::answered;
  bool watch_back = false;  // the device is watched back with its first request that is no join's
};

// Store reads, fsyncs, the members log's replay and compression never run on
// the io threads; without a pool (the server alone in a test) they run in place.
template <typename F>
Task<std::invoke_result_t<F&>> off_io(asio::thread_pool* pool, F fn) {
  if (pool) co_return co_await run_blocking(*pool, std::move(fn));
  co_return fn();
}

asio::thread_pool* blocking_pool_of(const Hub& hub, const SyncServerEnv& env) {
  if (env.blocking) return env.blocking;
  const std::shared_ptr<AppTaskEnv> tasks = app_task_env(hub);
  return tasks ? tasks->blocking : nullptr;
}

// Membership is asked again before each answer and push, so a removed,
// blocked or expired member stops receiving at the next change. Blocking
// work: it may replay the members log.
Result<> still_admitted(const Session& s) { return check_peer_certificate(*s.project, s.cert, s.conn->remote_id()); }

Task<Result<>> write_json_frame(PeerStream& stream, const Json& value) {
  Bytes text = write_json(value);
  co_return co_await write_frame(stream, text);
}

// Writes boots.json on the blocking pool (in place before the run has one).
Task<> save_boots(std::shared_ptr<Project> project, BlockingPool* pool) {
  auto save = [&project] { save_teammate_boots(*project); };
  if (pool)
    co_await run_blocking(*pool, save);
  else
    save();
}

// A "boot" that differs from the device's last one, in this run or an
// earlier one (boots.json): its own service started again, so this daemon's
// watcher of it starts a new session.
//
// A first number proves nothing by itself, but what this daemon's watcher of
// the device is doing may be aimed at a run that has died since: its daemon
// could have started again before any of its requests got here (say, refused
// while this copy of the project did not exist yet). A session held to the
// dead run stays silent until the idle time-out, a dial or a handshake with
// it waits out its 30 s, and a pause may be as long: so the watcher starts
// anew at once, once per device (boots.json keeps the number, so a later
// request is never a first one again), unless the session it holds reaches
// the socket this request came from, which is the run that sent the number
// (a join's teammate watching back, the common case).
void note_boot(Session& s, const Json& request) {
  const Json* boot = request.get("boot");
  if (!boot || !boot->is_u64()) return;
  const BootNote note = note_teammate_boot(*s.project, s.device, boot->as_u64());
  if (note.save) {
    const std::shared_ptr<AppTaskEnv> env = s.hub ? app_task_env(*s.hub) : nullptr;
    if (env && env->blocking)
      asio::co_spawn(env->executor, save_boots(s.project, env->blocking), asio::detached);
    else
      save_teammate_boots(*s.project);
  }
  if (note.first) {
    const std::optional<std::string> socket = s.conn->relayed() ? std::nullopt : s.conn->peer_socket();
    s.project->first_boot_wakes.with([&](auto& map) { map.insert_or_assign(s.device, socket); });
  } else if (!note.restarted) {
    return;
  } else {
    s.project->teammate_restarts.notify(s.device);
  }
  std::shared_ptr<Notifier> restart;
  s.project->watch_restarts.with([&](auto& restarts) {
    if (auto it = restarts.find(s.device); it != restarts.end()) restart = it->second;
  });
  if (restart) restart->wake_waiting();
}

// What a live push sends: one stream, or a history too large for one frame
// in parts, each whole versions, parents first.
struct LivePush {
  std::shared_ptr<const ObjectStream> stream;  // the only part, or the first
  std::shared_ptr<ObjectStreamParts> rest;     // none when `stream` is the whole push
  ObjectId head;                               // what every part's header names
};

Result<LivePush> live_stream(Project& project, const std::vector<ObjectId>& have, const ObjectId& head,
                             uint64_t part_limit) {
  StreamCacheKey key{have, head};
  std::shared_ptr<const ObjectStream> cached;
  project.stream_cache.with([&](auto& cache) {
    if (auto it = cache.find(key); it != cache.end()) cached = it->second;
  });
  if (cached) return LivePush{cached, nullptr, head};
  // Built for the head the header names, so the receiver never takes a
  // stream of a newer head for an older one.
  const std::vector<ObjectId> wants{head};
  auto parts = std::make_shared<ObjectStreamParts>(HV_TRY(ObjectStreamParts::plan(*project.store, have, wants, part_limit)));
  auto stream = std::make_shared<const ObjectStream>(HV_TRY(parts->next()));
  if (!parts->done()) return LivePush{stream, parts, head};
  project.stream_cache.with([&](auto& cache) { cache_built_stream(cache, std::move(key), stream); });
  return LivePush{stream, nullptr, head};
}

Task<Result<>> write_live_part(Session& s, const ObjectId& head, const ObjectStream& stream) {
  Json answer(JsonObject{{"head", Json(hash_hex(head))},
                         {"ms", Json(SystemClock::instance().now_ms())},
                         {"raw", Json(stream.raw)},
                         {"records", Json(stream.records)}});
  auto wrote = co_await write_json_frame(*s.stream, answer);
  if (wrote) wrote = co_await write_frame(*s.stream, stream.compressed);
  co_return wrote;
}

// Sends what the watcher lacks of `head`; gives the head it then holds. The
// parts of a large history are built one at a time, each after the one
// before it was written.
Task<Result<ObjectId>> push_live(Session& s, const std::vector<ObjectId>& have, const ObjectId& head) {
  Project& project = *s.project;
  const uint64_t limit = s.part_limit;
  auto build = [&]() -> Result<LivePush> {
    HV_TRYV(still_admitted(s));
    return live_stream(project, have, head, limit);
  };
  Result<LivePush> push = co_await off_io(s.blocking, build);
  if (!push) co_return std::unexpected(std::move(push).error());
  const ObjectId target = push->head;
  // The watcher holds all of it already (it pushed us a head past this one).
  if (!push->rest && push->stream->records == 0) co_return target;
  Result<> wrote = co_await write_live_part(s, target, *push->stream);
  if (!wrote) co_return std::unexpected(std::move(wrote).error());
  std::shared_ptr<ObjectStreamParts> rest = push->rest;
  push->stream.reset();
  bool more = rest && !rest->done();
  while (more) {
    auto next = [&]() -> Result<ObjectStream> {
      HV_TRYV(still_admitted(s));
      return rest->next();
    };
    Result<ObjectStream> part = co_await off_io(s.blocking, next);
    if (!part) co_return std::unexpected(std::move(part).error());
    wrote = co_await write_live_part(s, target, *part);
    if (!wrote) co_return std::unexpected(std::move(wrote).error());
    more = !rest->done();
  }
  co_return target;
}

// The end of a watching session's connection, as something a "first of" wait can lose.
Task<> signal_end(std::shared_ptr<PeerConnection> conn, std::shared_ptr<EndFlag> end) {
  co_await conn->closed();
  end->set();
}

Task<> wait_end(std::shared_ptr<EndFlag> end) { co_await end->wait(); }

std::shared_ptr<EndFlag> watch_for_end(const Session& s, asio::any_io_executor ex) {
  auto end = std::make_shared<EndFlag>();
  asio::co_spawn(ex, signal_end(s.conn, end), asio::detached);
  return end;
}

// One header and stream; the header's counts are the stream's own.
Task<Result<>> write_counted_part(Session& s, Json header, const ObjectStream& stream) {
  header["raw"] = Json(stream.raw);
  header["records"] = Json(stream.records);
  auto wrote = co_await write_json_frame(*s.stream, header);
  if (wrote) wrote = co_await write_frame(*s.stream, stream.compressed);
  co_return wrote;
}

// An approval push; a history in parts goes first, its records with the last part.
Task<Result<>> write_records_push(Session& s, RecordsPush& push) {
  std::shared_ptr<ObjectStreamParts> rest = push.rest;
  Result<> wrote = co_await write_counted_part(s, rest ? push.lead_header : push.header, push.stream);
  bool more = wrote && rest;
  while (more) {
    auto next = [&]() -> Result<ObjectStream> {
      HV_TRYV(still_admitted(s));
      return rest->next();
    };
    Result<ObjectStream> part = co_await off_io(s.blocking, next);
    if (!part) co_return std::unexpected(std::move(part).error());
    const bool last = rest->done();
    wrote = co_await write_counted_part(s, last ? push.header : push.lead_header, *part);
    more = wrote && !last;
  }
  co_return wrote;
}

// The pushes of a project that works by approval: the signed records and
// version objects the plan says the watcher lacks, each time the project moves.
Task<Result<>> watch_approve(Session& s, const FrameObject& request, BroadcastReceiver<ObjectId> updates) {
  auto end = watch_for_end(s, co_await asio::this_coro::executor);
  WatchPlan plan;
  auto make_plan = [&] {
    plan = plan_watch_answer(*s.project->store, request.ids("have"), request.ids("have_refs"),
                             request.ids("have_members"));
  };
  co_await off_io(s.blocking, make_plan);
  for (;;) {
    // The records are chosen first and the membership asked after, so the
    // log the verdict reads holds every entry the push carries: a push never
    // takes a member's removal, or anything signed after it, to that member.
    auto next_push = [&]() -> Result<std::optional<RecordsPush>> {
      auto push = build_records_answer(plan, *s.project, s.part_limit);
      if (!push) return push;
      HV_TRYV(still_admitted(s));
      if (*push && s.push_admitted) s.push_admitted();
      return push;
    };
    auto push = co_await off_io(s.blocking, next_push);
    if (!push) co_return std::unexpected(std::move(push).error());
    if (*push) {
      auto wrote = co_await write_records_push(s, **push);
      if (!wrote) co_return wrote;
    }
    // A new head and a missed message alike mean: look again.
    auto next = co_await (updates.recv() || wait_end(end));
    if (next.index() == 1 || std::get<0>(next).kind == Received<ObjectId>::Kind::closed) co_return Result<>{};
    // Left here: the session ends now, so the teammate sees this device go.
    if (s.project->left.load()) co_return fail("this device left the project");
  }
}

// Pushes the head to a live watcher whenever it moves, until the watcher's
// connection ends; never returns to the request loop.
Task<Result<>> watch_live(Session& s, const FrameObject& request, BroadcastReceiver<ObjectId> updates) {
  auto end = watch_for_end(s, co_await asio::this_coro::executor);
  Project& project = *s.project;
  std::vector<ObjectId> have;
  // Versions the watcher said it holds that this store did not hold yet: a
  // teammate watching back while this side still brings in the history it
  // was sent (as after a join). Each joins `have` once the store holds it,
  // so that history is not sent back to where it came from.
  std::vector<ObjectId> claimed;
  std::optional<ObjectId> head;
  auto start = [&] {
    const std::vector<ObjectId> asked = request.ids("have");
    have = live_have_list(*project.store, asked);
    for (const ObjectId& id : asked)
      if (std::find(have.begin(), have.end(), id) == have.end() &&
          std::find(claimed.begin(), claimed.end(), id) == claimed.end())
        claimed.push_back(id);
    head = read_head(project);
  };
  co_await off_io(s.blocking, start);
  // A head it pushed to an earlier run of this daemon's watch of it may be
  // one a store since lost (a restart): only what it pushes from now counts.
  project.teammate_heads.with([&](auto& heads) { heads.erase(s.device); });
  auto head_now = [&] { return read_head(project); };
  auto pushed_to_us = [&] {
    std::optional<ObjectId> known;
    project.teammate_heads.with([&](const auto& heads) {
      if (auto it = heads.find(s.device); it != heads.end()) known = it->second;
    });
    return known;
  };
  auto held_since = [&] {
    for (auto it = claimed.begin(); it != claimed.end();)
      if (project.store->has(*it)) {
        have.push_back(*it);
        it = claimed.erase(it);
      } else {
        ++it;
      }
  };
  bool first = true;
  for (;;) {
    // Only the head current when sending travels: heads announced while the
    // last push was written, or while this one waited, are older ones of
    // the same history, and the head file holds what they led to. (The
    // first push goes for the head read at the start.)
    if (!first) head = co_await off_io(s.blocking, head_now);
    first = false;
    if (head && !claimed.empty() && std::find(have.begin(), have.end(), *head) == have.end())
      co_await off_io(s.blocking, held_since);
    // What the watcher pushed to us it holds, with its whole history: a
    // push leaves that out rather than carry the watcher's own versions,
    // and what it merged of the team's, back to it.
    std::vector<ObjectId> held = have;
    if (const std::optional<ObjectId> known = pushed_to_us();
        known && std::find(held.begin(), held.end(), *known) == held.end())
      held.push_back(*known);
    if (head && std::find(held.begin(), held.end(), *head) == held.end()) {
      auto sent = co_await push_live(s, held, *head);
      if (!sent) co_return std::unexpected(std::move(sent).error());
      have = {*sent};
    }
    // A watcher that went away stops counting toward the sessions at once.
    auto next = co_await (updates.recv() || wait_end(end));
    if (next.index() == 1) co_return Result<>{};
    if (std::get<0>(next).kind == Received<ObjectId>::Kind::closed) co_return Result<>{};
    // Whatever else waited is taken with it: one push for all of them.
    bool closed = false;
    for (Received<ObjectId> more = updates.try_recv(); more.kind != Received<ObjectId>::Kind::empty;
         more = updates.try_recv())
      if (more.kind == Received<ObjectId>::Kind::closed) {
        closed = true;
        break;
      }
    if (closed) co_return Result<>{};
    if (s.project->left.load()) co_return fail("this device left the project");
  }
}

enum class Next { request, end };

bool asks_for_original(const Json& request) {
  const Json* role = request.get("role");
  return role && role->is_string() && role->as_string() == "original";
}

// One request and its answer; "watch" ends only with the session.
Task<Result<Next>> serve_request(Session& s, const FrameObject& request) {
  note_boot(s, request.small);
  auto admitted_now = [&] { return still_admitted(s); };
  if (auto admitted = co_await off_io(s.blocking, admitted_now); !admitted)
    co_return std::unexpected(std::move(admitted).error());
  const Json* op_value = request.get("op");
  const std::string op = op_value && op_value->is_string() ? op_value->as_string() : std::string();
  // Not on a join's one request: the joiner has no folder for the project
  // until it has the answer, so a watch back then is refused and costs a
  // handshake. Its own watch comes next, and is watched back; by then its
  // run number is noted above, so that watch back is not woken by it.
  if (s.watch_back && op != "genesis") {
    s.watch_back = false;
    watch_teammate(s.hub, s.project, s.device);
  }
  Project& project = *s.project;
  Result<> wrote;
  if (op == "genesis") {
    auto load_genesis = [&] { return project.store->get(project.id()); };
    auto genesis = co_await off_io(s.blocking, load_genesis);
    if (!genesis) co_return std::unexpected(std::move(genesis).error());
    wrote = co_await write_frame(*s.stream, *genesis);
  } else if (op == "heads") {
    auto head_now = [&] { return read_head(project); };
    Json heads = Json::array();
    if (auto head = co_await off_io(s.blocking, head_now)) heads.push_back(Json(hash_hex(*head)));
    const Json answer(JsonObject{{"heads", std::move(heads)}});
    wrote = co_await write_json_frame(*s.stream, answer);
  } else if (op == "tiles-packed") {
    // Blocking work: the answer may read the project's history.
    auto answer_now = [&] { return serve_tiles_request(project, request.names); };
    const Json answer = co_await off_io(s.blocking, answer_now);
    wrote = co_await write_json_frame(*s.stream, answer);
  } else if (op == "media" && s.originals != OriginalQuestions::answered && asks_for_original(request.small)) {
    // The test switch: nothing is written; a silent session waits for the next frame.
    if (s.originals == OriginalQuestions::silent) co_return Next::request;
    s.conn->close(s.originals == OriginalQuestions::busy ? kBusyCode : 0,
                  s.originals == OriginalQuestions::busy ? "busy" : "");
    co_return Next::end;
  } else if (op == "media") {
    const Json answer = co_await s.serve_media(s.hub, s.project, request.small);
    wrote = co_await write_json_frame(*s.stream, answer);
  } else if (op == "watch") {
    s.admission->start_watch(*s.slot, s.conn);
    auto updates = s.project->head_updates.subscribe();
    if (project_mode_is_approve(*s.project)) {
      wrote = co_await watch_approve(s, request, std::move(updates));
    } else {
      wrote = co_await watch_live(s, request, std::move(updates));
    }
    if (!wrote) co_return std::unexpected(std::move(wrote).error());
    co_return Next::end;
  } else {
    wrote = fail("unknown request");
  }
  if (!wrote) co_return std::unexpected(std::move(wrote).error());
  co_return Next::request;
}

Task<Result<>> serve_requests(Session& s) {
  Result<> ended;
  bool more = true;
  while (more) {
    auto frame = co_await read_frame(s.stream, s.clock);
    // The teammate went away, or sent what cannot be read: a quiet end.
    if (!frame) break;
    auto request = read_sync_request(*frame);
    Bytes().swap(*frame);  // a long watch is served without its frame held
    if (!request) {
      ended = std::unexpected(std::move(request).error());
      break;
    }
    auto next = co_await serve_request(s, *request);
    if (!next) ended = std::unexpected(std::move(next).error());
    more = next && *next == Next::request;
  }
  co_return ended;
}

// The drain outlives its time limit, so it holds the stream itself.
Task<Result<>> stream_stopped(std::shared_ptr<PeerStream> stream) { co_return co_await stream->stopped(); }

Task<Result<>> refuse(Session& s, const SignedClaim& cert, const Error& reason) {
  const Bytes text = refusal_frame(reason);
  auto wrote = co_await write_frame(*s.stream, text);
  if (!wrote) co_return wrote;
  auto finished = co_await s.stream->finish();
  if (!finished) co_return finished;
  Task<Result<>> drained = stream_stopped(s.stream);
  (void)co_await time_limit(s.clock, kRefusalDrainMs, std::move(drained));
  co_return fail("refused " + cert.body.name + ": " + reason.message());
}

Task<Result<>> serve_peer_connection(std::shared_ptr<Hub> hub, std::shared_ptr<PeerConnection> conn,
                                     AdmissionSlot& slot, bool& cert_shown, std::optional<std::string>& key_note,
                                     SyncServerEnv env) {
  PeerAdmission& admission = *env.admission;
  asio::thread_pool* const blocking = blocking_pool_of(*hub, env);
  auto handshake = co_await time_limit(*env.clock, env.handshake_ms, read_handshake(conn, *env.clock));
  if (!handshake) {
    conn->close(0, "");  // lets the abandoned reads end
    co_return fail("no certificate within " + std::to_string(env.handshake_ms / 1000) + " s");
  }
  if (!*handshake) co_return std::unexpected(std::move(*handshake).error());
  Handshake h = std::move(**handshake);
  const Hub& held = *hub;
  const DeviceId& remote = conn->remote_id();
  auto check = [&] { return check_handshake(held, h.certificate, h.project, remote); };
  auto verdict = co_await off_io(blocking, check);
  if (!verdict) co_return std::unexpected(std::move(verdict).error());
  cert_shown = true;
  const SignedClaim cert = std::move(verdict->cert);

  Session s{conn, h.stream, nullptr, conn->remote_id().hex(), *env.clock, cert, hub, env.stream_part_bytes,
            blocking, &admission, &slot, env.serve_media, env.push_admitted, env.originals};
  if (!verdict->project && env.admit_newcomer) {
    auto shared_cert = std::make_shared<const SignedClaim>(cert);
    std::string text(h.project.begin(), h.project.end());
    const DeviceId device = conn->remote_id();
    Task<std::shared_ptr<Project>> second_check = env.admit_newcomer(hub, std::move(text), shared_cert, device);
    auto second = co_await time_limit(*env.clock, env.newcomer_ms, std::move(second_check));
    if (second && *second) verdict->project = *second;
  }
  if (!verdict->project) {
    // A teammate signed in at a service with another key: told once per project and teammate.
    if (auto found = find_project_for_api(held, h.project)) key_note = untrusted_teammate_key(held, **found, cert);
    co_return co_await refuse(s, cert, verdict->project.error());
  }
  s.project = *verdict->project;

  admission.leave(slot.ticket);
  slot.server = hub.get();
  slot.device = s.device;
  slot.project = s.project->id();
  if (!admission.admit(slot, conn)) {
    conn->close(kBusyCode, "busy");
    co_return fail("too many members connected");
  }
  const Bytes own = certificate_json(hub->identity);
  auto answered = co_await write_frame(*s.stream, own);
  if (!answered) co_return answered;

  Project& project = *s.project;
  const std::string& device = s.device;
  bool added = false, watched = false;
  auto record = [&] {
    write_peer_name(project, cert.body);
    added = add_peer(project, device).value_or(false);
    watched = project.watched.with([&](auto& set) { return set.contains(device); });
  };
  co_await off_io(blocking, record);
  s.watch_back = added || !watched;
  co_return co_await serve_requests(s);
}

}  // namespace

void cache_built_stream(std::map<StreamCacheKey, std::shared_ptr<const ObjectStream>>& cache, StreamCacheKey key,
                        std::shared_ptr<const ObjectStream> stream) {
  uint64_t bytes = stream->compressed.size();
  for (const auto& [k, v] : cache) bytes += v->compressed.size();
  if (cache.size() >= kStreamCacheLimit || bytes > kStreamCacheBytes) cache.clear();
  cache.insert_or_assign(std::move(key), std::move(stream));
}

Result<HandshakeVerdict> check_handshake(const Hub& hub, BytesView certificate, BytesView project_text,
                                         const DeviceId& device) {
  auto parsed = parse_signed_claim(certificate);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  if (auto fault = utf8_fault(project_text)) return fail(*fault);
  SignedClaim cert = std::move(*parsed);
  // The certificate is judged before any project is looked up: a device
  // whose certificate fails learns nothing of the projects held here.
  if (auto checked = check_connecting_certificate(hub, cert, device); !checked)
    return HandshakeVerdict{std::move(cert), std::unexpected(std::move(checked).error())};
  auto project = check_peer_member(find_project_for_api(hub, project_text), cert, device);
  return HandshakeVerdict{std::move(cert), std::move(project)};
}

Bytes refusal_frame(const Error& reason) { return "refused: " + reason.message(); }

uint64_t PeerAdmission::enter(std::shared_ptr<PeerConnection> conn) {
  const uint64_t ticket = next_ticket.fetch_add(1);
  std::lock_guard lock(mu);
  while (waiting.size() >= max_waiting) {
    waiting.front().second->close(kCrowdedCode, "crowded");
    waiting.pop_front();
  }
  waiting.emplace_back(ticket, std::move(conn));
  return ticket;
}

void PeerAdmission::leave(uint64_t ticket) {
  std::shared_ptr<PeerConnection> released;
  std::lock_guard lock(mu);
  for (auto it = waiting.begin(); it != waiting.end(); ++it)
    if (it->first == ticket) {
      released = std::move(it->second);
      waiting.erase(it);
      return;
    }
}

bool PeerAdmission::admit(AdmissionSlot& slot, std::shared_ptr<PeerConnection> conn) {
  std::shared_ptr<PeerConnection> oldest;
  {
    std::lock_guard lock(mu);
    if (member_sessions.load() >= max_sessions) return false;
    Share& share = shares[{slot.server, slot.device, slot.project}];
    if (!share.questions.empty() && share.questions.size() >= questions_per_project) {
      // Out of the share at once, so a burst closes one older session per
      // newcomer; it still counts among the sessions until it has ended.
      oldest = std::move(share.questions.front().second);
      share.questions.pop_front();
    }
    share.questions.emplace_back(slot.ticket, std::move(conn));
    member_sessions.fetch_add(1);
    slot.counted = true;
  }
  if (oldest) oldest->close(kBusyCode, "busy");
  return true;
}

void PeerAdmission::start_watch(AdmissionSlot& slot, std::shared_ptr<PeerConnection> conn) {
  std::shared_ptr<PeerConnection> replaced;
  {
    std::lock_guard lock(mu);
    if (!slot.counted || slot.watching) return;
    auto it = shares.find({slot.server, slot.device, slot.project});
    if (it == shares.end()) return;
    Share& share = it->second;
    // A session closed to make room takes nothing more.
    if (!std::erase_if(share.questions, [&](const auto& q) { return q.first == slot.ticket; })) return;
    if (share.watch && share.watch_ticket > slot.ticket) {
      // A newer session of the device watches already: this older one's
      // request came late (the device has left it for the newer), so it goes.
      replaced = std::move(conn);
    } else {
      replaced = std::exchange(share.watch, std::move(conn));
      share.watch_ticket = slot.ticket;
      slot.watching = true;
    }
  }
  if (replaced) replaced->close(kBusyCode, "busy");
}

void PeerAdmission::release(AdmissionSlot& slot) {
  // Connection handles are let go outside the lock.
  std::shared_ptr<PeerConnection> dropped;
  std::deque<std::pair<uint64_t, std::shared_ptr<PeerConnection>>> emptied;
  std::lock_guard lock(mu);
  if (!slot.counted) return;
  slot.counted = false;
  member_sessions.fetch_sub(1);
  auto it = shares.find({slot.server, slot.device, slot.project});
  if (it == shares.end()) return;
  Share& share = it->second;
  if (slot.watching && share.watch_ticket == slot.ticket) dropped = std::move(share.watch);
  if (!slot.watching) {
    auto q = std::find_if(share.questions.begin(), share.questions.end(),
                          [&](const auto& entry) { return entry.first == slot.ticket; });
    if (q != share.questions.end()) {
      dropped = std::move(q->second);
      share.questions.erase(q);
    }
  }
  if (share.questions.empty() && !share.watch) {
    emptied = std::move(share.questions);
    shares.erase(it);
  }
}

std::pair<size_t, size_t> PeerAdmission::held_by(const std::string& device, const ObjectId& project) {
  std::lock_guard lock(mu);
  std::pair<size_t, size_t> held{0, 0};
  for (const auto& [key, share] : shares)
    if (std::get<1>(key) == device && std::get<2>(key) == project) {
      held.first += share.watch ? 1 : 0;
      held.second += share.questions.size();
    }
  return held;
}

OriginalQuestions original_questions_from_value(const char* value) {
  const std::string_view text = value ? value : "";
  if (text == "silent") return OriginalQuestions::silent;
  if (text == "busy") return OriginalQuestions::busy;
  if (text == "close") return OriginalQuestions::closed;
  return OriginalQuestions::answered;
}

OriginalQuestions original_questions_from_env() {
  return original_questions_from_value(std::getenv(kOriginalsVariable));
}

PeerAdmission& process_peer_admission() {
  static PeerAdmission admission;
  return admission;
}

namespace {

Task<> run_session(std::shared_ptr<Hub> hub, std::shared_ptr<PeerConnection> conn, SyncServerEnv env) {
  AdmissionSlot slot;
  slot.ticket = env.admission->enter(conn);
  bool cert_shown = false;
  std::optional<std::string> key_note;
  auto served = co_await serve_peer_connection(hub, conn, slot, cert_shown, key_note, env);
  if (!served && !(key_note && key_note->empty())) {
    const std::string line = "connection ended: " + served.error().joined() + key_note.value_or("");
    // Connections that never showed a certificate cost nothing to open: a flood of them gets a line a minute.
    std::optional<std::string> logged =
        cert_shown ? line : process_refusal_log().note(env.clock->now_ms(), connection_source(*conn), line);
    if (logged) node_log(*logged);
  }
  env.admission->leave(slot.ticket);
  env.admission->release(slot);
  // Ends the connection even where a task still holds it (a watch's end signal).
  conn->close(0, "");
}

}  // namespace

Task<> accept_peer(std::shared_ptr<Hub> hub, std::shared_ptr<PeerConnection> conn, SyncServerEnv env) {
  if (!env.admission) env.admission = &process_peer_admission();
  // A strand of its own: the watch's "first of" wait delivers its cancellation there.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(strand, run_session(std::move(hub), std::move(conn), env), asio::use_awaitable);
}

}  // namespace holvan
