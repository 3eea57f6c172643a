#include "sync/server.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "approve/watch_records.hpp"
#include "apps/app_tasks.hpp"
#include "json.hpp"
#include "node/folder_files.hpp"
#include "node/node_ops.hpp"
#include "node/object_stream_writer.hpp"
#include "runtime/time_limit.hpp"
#include "signed_record.hpp"
#include "sync/frames.hpp"
#include "sync/membership.hpp"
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
};

// Membership is asked again before each answer and push, so a removed,
// blocked or expired member stops receiving at the next change.
Result<> still_admitted(const Session& s) { return check_peer_certificate(*s.project, s.cert, s.conn->remote_id()); }

Task<Result<>> write_json_frame(PeerStream& stream, const Json& value) {
  Bytes text = write_json(value);
  co_return co_await write_frame(stream, text);
}

// A "boot" that differs from the device's last one: its own service started
// again, so this daemon's watcher of it starts a new session.
void note_boot(Session& s, const Json& request) {
  const Json* boot = request.get("boot");
  if (!boot || !boot->is_u64()) return;
  const uint64_t value = boot->as_u64();
  std::optional<uint64_t> before;
  s.project->peer_boots.with([&](auto& boots) {
    if (auto it = boots.find(s.device); it != boots.end()) before = it->second;
    boots[s.device] = value;
  });
  if (!before || *before == value) return;
  std::shared_ptr<Notifier> restart;
  s.project->watch_restarts.with([&](auto& restarts) {
    if (auto it = restarts.find(s.device); it != restarts.end()) restart = it->second;
  });
  if (restart) restart->wake_waiting();
}

Result<std::shared_ptr<const ObjectStream>> live_stream(Project& project, const std::vector<ObjectId>& have,
                                                        const ObjectId& head) {
  StreamCacheKey key{have, head};
  std::shared_ptr<const ObjectStream> cached;
  project.stream_cache.with([&](auto& cache) {
    if (auto it = cache.find(key); it != cache.end()) cached = it->second;
  });
  if (cached) return cached;
  // Built for the head on disk now, which is the one announced or a later one.
  std::vector<ObjectId> wants;
  if (auto now = read_head(project)) wants.push_back(*now);
  auto built = HV_TRY(build_object_stream(*project.store, have, wants, {}));
  auto stream = std::make_shared<const ObjectStream>(std::move(built));
  project.stream_cache.with([&](auto& cache) {
    uint64_t bytes = stream->compressed.size();
    for (const auto& [k, v] : cache) bytes += v->compressed.size();
    if (cache.size() + 1 >= kStreamCacheLimit || bytes > kStreamCacheBytes) cache.clear();
    cache.insert_or_assign(std::move(key), stream);
  });
  return stream;
}

// The end of a watching session's connection, as something a "first of" wait can lose.
using EndSignal = asio::experimental::concurrent_channel<void(std::error_code, int)>;

Task<> signal_end(std::shared_ptr<PeerConnection> conn, std::shared_ptr<EndSignal> end) {
  co_await conn->closed();
  end->try_send(std::error_code{}, 0);
}

Task<> wait_end(std::shared_ptr<EndSignal> end) {
  co_await end->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
}

std::shared_ptr<EndSignal> watch_for_end(const Session& s, asio::any_io_executor ex) {
  auto end = std::make_shared<EndSignal>(ex, 1);
  asio::co_spawn(ex, signal_end(s.conn, end), asio::detached);
  return end;
}

// The pushes of a project that works by approval: the signed records and
// version objects the plan says the watcher lacks, each time the project moves.
Task<Result<>> watch_approve(Session& s, const FrameObject& request, BroadcastReceiver<ObjectId> updates) {
  auto end = watch_for_end(s, co_await asio::this_coro::executor);
  WatchPlan plan = plan_watch_answer(*s.project->store, request.ids("have"), request.ids("have_refs"),
                                     request.ids("have_members"));
  for (;;) {
    if (auto admitted = still_admitted(s); !admitted) co_return admitted;
    auto push = build_records_answer(plan, *s.project);
    if (!push) co_return std::unexpected(std::move(push).error());
    if (*push) {
      auto wrote = co_await write_json_frame(*s.stream, (*push)->header);
      if (wrote) wrote = co_await write_frame(*s.stream, (*push)->stream.compressed);
      if (!wrote) co_return wrote;
    }
    // A new head and a missed message alike mean: look again.
    auto next = co_await (updates.recv() || wait_end(end));
    if (next.index() == 1 || std::get<0>(next).kind == Received<ObjectId>::Kind::closed) co_return Result<>{};
  }
}

// Pushes the head to a live watcher whenever it moves, until the watcher's
// connection ends; never returns to the request loop.
Task<Result<>> watch_live(Session& s, const FrameObject& request, BroadcastReceiver<ObjectId> updates) {
  auto end = watch_for_end(s, co_await asio::this_coro::executor);
  Project& project = *s.project;
  std::vector<ObjectId> have;
  for (const ObjectId& id : request.ids("have"))
    if (project.store->has(id)) have.push_back(id);
  std::optional<ObjectId> head = read_head(project);
  for (;;) {
    if (head && std::find(have.begin(), have.end(), *head) == have.end()) {
      if (auto admitted = still_admitted(s); !admitted) co_return admitted;
      auto stream = live_stream(project, have, *head);
      if (!stream) co_return std::unexpected(std::move(stream).error());
      Json answer(JsonObject{{"head", Json(hash_hex(*head))},
                             {"ms", Json(SystemClock::instance().now_ms())},
                             {"raw", Json((*stream)->raw)},
                             {"records", Json((*stream)->records)}});
      auto wrote = co_await write_json_frame(*s.stream, answer);
      if (wrote) wrote = co_await write_frame(*s.stream, (*stream)->compressed);
      if (!wrote) co_return wrote;
      have = {*head};
    }
    // A watcher that went away stops counting toward the sessions at once.
    auto next = co_await (updates.recv() || wait_end(end));
    if (next.index() == 1) co_return Result<>{};
    Received<ObjectId> got = std::move(std::get<0>(next));
    if (got.kind == Received<ObjectId>::Kind::closed) co_return Result<>{};
    // A missed message, or an id that is not a version (a project with no
    // head announces its own id): the head file says what is current.
    if (got.kind == Received<ObjectId>::Kind::value && got.value && *got.value != project.id())
      head = *got.value;
    else
      head = read_head(project);
  }
}

enum class Next { request, end };

// One request and its answer; "watch" ends only with the session.
Task<Result<Next>> serve_request(Session& s, const FrameObject& request) {
  note_boot(s, request.small);
  if (auto admitted = still_admitted(s); !admitted) co_return std::unexpected(std::move(admitted).error());
  const Json* op_value = request.get("op");
  const std::string op = op_value && op_value->is_string() ? op_value->as_string() : std::string();
  Result<> wrote;
  if (op == "genesis") {
    auto genesis = s.project->store->get(s.project->id());
    if (!genesis) co_return std::unexpected(std::move(genesis).error());
    wrote = co_await write_frame(*s.stream, *genesis);
  } else if (op == "heads") {
    Json heads = Json::array();
    if (auto head = read_head(*s.project)) heads.push_back(Json(hash_hex(*head)));
    const Json answer(JsonObject{{"heads", std::move(heads)}});
    wrote = co_await write_json_frame(*s.stream, answer);
  } else if (op == "media" || op == "tiles-packed") {
    const Json answer(JsonObject{{"error", Json("\"" + op + "\" is not served by this daemon yet")}});
    wrote = co_await write_json_frame(*s.stream, answer);
  } else if (op == "watch") {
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

Task<Result<>> serve_peer_connection(std::shared_ptr<Hub> hub, std::shared_ptr<PeerConnection> conn, uint64_t ticket,
                                     bool& counted, SyncServerEnv env) {
  PeerAdmission& admission = *env.admission;
  auto handshake = co_await time_limit(*env.clock, env.handshake_ms, read_handshake(conn, *env.clock));
  if (!handshake) {
    conn->close(0, "");  // lets the abandoned reads end
    co_return fail("no certificate within " + std::to_string(env.handshake_ms / 1000) + " s");
  }
  if (!*handshake) co_return std::unexpected(std::move(*handshake).error());
  Handshake h = std::move(**handshake);
  auto verdict = check_handshake(*hub, h.certificate, h.project, conn->remote_id());
  if (!verdict) co_return std::unexpected(std::move(verdict).error());
  const SignedClaim cert = std::move(verdict->cert);

  Session s{conn, h.stream, nullptr, conn->remote_id().hex(), *env.clock, cert};
  if (!verdict->project && env.admit_newcomer) {
    auto shared_cert = std::make_shared<const SignedClaim>(cert);
    std::string text(h.project.begin(), h.project.end());
    const DeviceId device = conn->remote_id();
    Task<std::shared_ptr<Project>> second_check = env.admit_newcomer(hub, std::move(text), shared_cert, device);
    auto second = co_await time_limit(*env.clock, env.newcomer_ms, std::move(second_check));
    if (second && *second) verdict->project = *second;
  }
  if (!verdict->project) co_return co_await refuse(s, cert, verdict->project.error());
  s.project = *verdict->project;

  admission.leave(ticket);
  if (admission.member_sessions.fetch_add(1) >= admission.max_sessions) {
    admission.member_sessions.fetch_sub(1);
    conn->close(kBusyCode, "busy");
    co_return fail("too many members connected");
  }
  counted = true;
  const Bytes own = certificate_json(hub->identity);
  auto answered = co_await write_frame(*s.stream, own);
  if (!answered) co_return answered;

  write_peer_name(*s.project, cert.body);
  const bool added = add_peer(*s.project, s.device).value_or(false);
  const bool watched = s.project->watched.with([&](auto& set) { return set.contains(s.device); });
  if (added || !watched) watch_teammate(hub, s.project, s.device);
  co_return co_await serve_requests(s);
}

}  // namespace

Result<HandshakeVerdict> check_handshake(const Hub& hub, BytesView certificate, BytesView project_text,
                                         const DeviceId& device) {
  auto parsed = parse_signed_claim(certificate);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  if (auto fault = utf8_fault(project_text)) return fail(*fault);
  SignedClaim cert = std::move(*parsed);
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

PeerAdmission& process_peer_admission() {
  static PeerAdmission admission;
  return admission;
}

namespace {

Task<> run_session(std::shared_ptr<Hub> hub, std::shared_ptr<PeerConnection> conn, SyncServerEnv env) {
  const uint64_t ticket = env.admission->enter(conn);
  bool counted = false;
  auto served = co_await serve_peer_connection(hub, conn, ticket, counted, env);
  if (!served) node_log("connection ended: " + served.error().joined());
  env.admission->leave(ticket);
  if (counted) env.admission->member_sessions.fetch_sub(1);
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
