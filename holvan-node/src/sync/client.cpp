#include "sync/client.hpp"

// GCC 12 sees Asio's frame allocation (aligned_alloc) inlined next to the
// frame's operator delete (which frees it with free) and warns of a mismatch
// that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <deque>
#include <vector>

#include "node/node_ops.hpp"
#include "node/node_start.hpp"
#include "runtime/time_limit.hpp"
#include "sync/frames.hpp"
#include "sync/membership.hpp"
#include "sync/server.hpp"

namespace holvan {

static_assert(kQuestionSessionsPerTeammate < kQuestionsPerProject,
              "a watch session must find room beside the question sessions");

namespace {

constexpr uint64_t kDoneCode = 0;
constexpr uint64_t kBusyCode = 1;
constexpr std::string_view kDone = "done";
constexpr uint64_t kSilentRetryMs = 1000;

// What a dial ends with when the device was heard of but never answered.
constexpr std::string_view kSilent = "no answer within the dial's limit";

// A dial that met silence: the device is known but nothing answered, before
// the endpoint's handshake limit or the dial's own deadline.
bool is_silence(const Error& error) {
  return error.message() == "handshake timed out" || error.message() == "timed out" || error.message() == kSilent;
}

// The endpoint's handshake limit is shorter than the dial's: a teammate that
// is registered but silent (a hung or suspended computer) is tried again
// until the dial's own limit decides. Such a teammate drops out of the
// relay's lookup meanwhile; it is tried again after a pause, as it may come
// back, and the dial ends in silence.
Task<Result<std::shared_ptr<PeerConnection>>> dial(std::shared_ptr<PeerEndpoint> endpoint, DeviceId device) {
  const Deadline deadline = deadline_in(std::chrono::milliseconds(kDialMs));
  bool silent = false;
  Result<std::shared_ptr<PeerConnection>> conn = co_await endpoint->connect(device, std::string(kSyncAlpn), deadline);
  while (!conn && (is_silence(conn.error()) || (silent && conn.error().message() != "endpoint shut down")) &&
         std::chrono::steady_clock::now() < deadline) {
    if (!is_silence(conn.error())) co_await SystemTaskClock::instance().sleep_ms(kSilentRetryMs);
    silent = true;
    conn = co_await endpoint->connect(device, std::string(kSyncAlpn), deadline);
  }
  if (!conn && silent) co_return fail(std::string(kSilent));
  co_return conn;
}

}  // namespace

Error bad_device_id_error() { return Error("bad device id"); }

void ConnectionCloser::close() {
  std::shared_ptr<PeerConnection> conn;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    conn = conn_.lock();
  }
  if (conn) conn->close(kDoneCode, "");
}

bool ConnectionCloser::is_closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void ConnectionCloser::hold(const std::shared_ptr<PeerConnection>& conn) {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      conn_ = conn;
      return;
    }
  }
  conn->close(kDoneCode, "");
}

namespace {

bool is_refusal(BytesView answer) { return answer.size() >= 7 && answer.compare(0, 7, "refused") == 0; }

}  // namespace

Result<SignedClaim> read_handshake_answer(BytesView answer) {
  if (is_refusal(answer)) return fail(utf8_lossy(answer));
  return parse_signed_claim(answer);
}

namespace {

// Frames 1 and 2 on a new stream of `conn`, and the answer within
// `kHandshakeAnswerMs`, else "no answer"; a refusal fails with its text.
Task<Result<SyncHandshake>> handshake_on(std::shared_ptr<Hub> hub, std::shared_ptr<PeerConnection> conn,
                                         std::string project_text, TaskClock& clock) {
  auto opened = co_await conn->open_bi();
  if (!opened) co_return std::unexpected(std::move(opened).error());
  std::shared_ptr<PeerStream> stream = std::move(*opened);

  const Bytes own = certificate_json(hub->identity);
  auto wrote = co_await write_frame(*stream, own);
  if (wrote) wrote = co_await write_frame(*stream, project_text);
  if (!wrote) co_return std::unexpected(std::move(wrote).error());

  auto answer = co_await time_limit(clock, kHandshakeAnswerMs, read_frame(stream, clock, kHandshakeFramePayload));
  if (!answer) {
    conn->close(kDoneCode, "");  // lets the abandoned read end
    co_return fail("no answer");
  }
  if (!*answer) co_return std::unexpected(std::move(*answer).error());
  Bytes text = std::move(**answer);
  if (is_refusal(text)) co_return fail(utf8_lossy(text));
  co_return SyncHandshake{std::move(conn), std::move(stream), std::move(text)};
}

// The dial within `kDialMs`, else `unreachable` (also when it ended in
// silence just before the limit).
Task<Result<std::shared_ptr<PeerConnection>>> dial_sync(const Hub& hub, DeviceId device, TaskClock& clock,
                                                        std::string unreachable) {
  const std::shared_ptr<PeerEndpoint>* endpoint = hub.endpoint.get();
  if (!endpoint) co_return fail("not started");
  auto dialled = co_await time_limit(clock, kDialMs, dial(*endpoint, device));
  if (!dialled || (!*dialled && is_silence(dialled->error()))) co_return fail(std::move(unreachable));
  co_return std::move(*dialled);
}

// The handshake's answer as the teammate's certificate, which must pass as
// a member of `check` when one is given.
Result<SyncSession> admitted_session(SyncHandshake shaken, const Project* check) {
  auto cert = read_handshake_answer(shaken.answer);
  if (!cert) return std::unexpected(std::move(cert).error());
  if (check) {
    auto checked = check_peer_certificate(*check, *cert, shaken.conn->remote_id());
    if (!checked) return std::unexpected(std::move(checked).error());
  }
  return SyncSession{std::move(shaken.conn), std::move(shaken.stream), std::move(*cert)};
}

bool closed_busy(const PeerConnection& conn) {
  const std::optional<CloseInfo> info = conn.close_info();
  return info && info->kind == CloseInfo::Kind::application && info->by_peer && info->code == kBusyCode;
}

}  // namespace

Task<Result<SyncHandshake>> sync_handshake(std::shared_ptr<Hub> hub, DeviceId device, std::string project_text,
                                           TaskClock& clock, std::string unreachable,
                                           std::shared_ptr<ConnectionCloser> closer) {
  auto dialled = co_await dial_sync(*hub, device, clock, std::move(unreachable));
  if (!dialled) co_return std::unexpected(std::move(dialled).error());
  std::shared_ptr<PeerConnection> conn = std::move(*dialled);
  if (closer) closer->hold(conn);
  co_return co_await handshake_on(std::move(hub), std::move(conn), std::move(project_text), clock);
}

Task<Result<SyncSession>> open_sync_session(std::shared_ptr<Hub> hub, DeviceId device, std::string project_text,
                                            std::shared_ptr<Project> check, TaskClock& clock,
                                            std::shared_ptr<ConnectionCloser> closer) {
  auto shaken = co_await sync_handshake(std::move(hub), device, std::move(project_text), clock,
                                        std::string(kNotReachable), std::move(closer));
  if (!shaken) co_return std::unexpected(std::move(shaken).error());
  co_return admitted_session(std::move(*shaken), check.get());
}

// --- Question sessions -----------------------------------------------------

struct QuestionSessions::Session {
  std::shared_ptr<PeerConnection> conn;
  std::shared_ptr<PeerStream> stream;
  std::shared_ptr<ClockAlarm> idle;  // armed while it waits for the next question
  uint64_t uses = 0;                 // an idle alarm armed before the latest use does nothing
  bool restarted = false;            // closed because the teammate started again
};

struct QuestionSessions::Waiting {
  bool own = false;
  std::shared_ptr<ConnectionCloser> closer;  // closed: its asker stopped waiting
  std::unique_ptr<rt_detail::Waiter> waiter;
  std::shared_ptr<Session> handed;  // a session passed on to it, or none: a place to open one in
  bool left = false;                // taken out of the line with nothing, its asker gone
  bool expired = false;             // its time for an answer ran out (it may have had its turn first)
};

struct QuestionSessions::Line {
  size_t limit = 0;                           // places at most: lowered by a teammate's "busy"
  size_t places = 0;                          // sessions open or being opened
  std::deque<std::shared_ptr<Session>> idle;  // the most recently used last
  std::vector<std::shared_ptr<Session>> in_use;
  std::deque<std::shared_ptr<Waiting>> waiting;
};

struct QuestionSessions::Grant {
  std::shared_ptr<Session> session;  // none: a place to open one in
  bool nothing = false;              // its asker stopped waiting, or its time ran out, before its turn came
};

struct QuestionSessions::Asked {
  enum class Then { done, stale, restarted, busy };
  Result<Bytes> answer;
  Then then = Then::done;
};

namespace {

using SessionPtr = std::shared_ptr<QuestionSessions::Session>;

// The session is taken out of the idle ones: the close armed for it is called off.
void end_idle(QuestionSessions::Session& s) {
  ++s.uses;
  if (s.idle) s.idle->cancel();
  s.idle.reset();
}

}  // namespace

QuestionSessions::Use::Use(std::shared_ptr<QuestionSessions> sessions) : sessions_(std::move(sessions)) {}

QuestionSessions::Use& QuestionSessions::Use::operator=(Use&& other) noexcept {
  if (this != &other) {
    reset();
    sessions_ = std::move(other.sessions_);
  }
  return *this;
}

QuestionSessions::Use::~Use() { reset(); }

void QuestionSessions::Use::reset() {
  if (std::shared_ptr<QuestionSessions> sessions = std::move(sessions_)) sessions->end_use();
}

QuestionSessions::QuestionSessions(size_t per_teammate) : per_teammate_(std::max<size_t>(per_teammate, 1)) {}

QuestionSessions::~QuestionSessions() {
  // Nothing is in use (every ask holds the sessions): only idle ones are left.
  for (auto& [device, line] : lines_)
    for (const SessionPtr& s : line->idle) {
      end_idle(*s);
      s->conn->close(kDoneCode, kDone);
    }
}

std::shared_ptr<QuestionSessions> QuestionSessions::of(Project& project) {
  if (const auto* made = project.question_sessions.get()) return *made;
  auto fresh = std::make_shared<QuestionSessions>();
  if (project.question_sessions.set(fresh)) {
    // The project outlives the listener's use of it: the sessions go with the project.
    std::weak_ptr<QuestionSessions> weak = fresh;
    project.teammate_restarts.add([weak](const std::string& device) {
      if (auto self = weak.lock()) self->teammate_restarted(device);
    });
  }
  return *project.question_sessions.get();
}

QuestionSessions::Use QuestionSessions::use() {
  {
    std::lock_guard lock(mu_);
    ++users_;
  }
  return Use(shared_from_this());
}

void QuestionSessions::end_use() {
  std::vector<SessionPtr> closing;
  {
    std::lock_guard lock(mu_);
    if (users_ > 0) --users_;
    if (users_ > 0) return;
    for (auto& [device, line] : lines_) {
      for (SessionPtr& s : line->idle) {
        end_idle(*s);
        closing.push_back(std::move(s));
      }
      line->places -= std::min(line->places, line->idle.size());
      line->idle.clear();
    }
  }
  for (const SessionPtr& s : closing) s->conn->close(kDoneCode, kDone);
}

namespace {

QuestionSessions::Line& line_of(std::map<std::string, std::unique_ptr<QuestionSessions::Line>>& lines,
                                const std::string& device, size_t limit) {
  std::unique_ptr<QuestionSessions::Line>& line = lines[device];
  if (!line) line = std::make_unique<QuestionSessions::Line>();
  // A line with nothing open starts again from the full share.
  if (line->places == 0) line->limit = limit;
  return *line;
}

using Woken = std::vector<std::shared_ptr<QuestionSessions::Waiting>>;

// Those in line whose askers stopped waiting leave it with nothing.
void leave_given_up_locked(QuestionSessions::Line& line, Woken& woken) {
  for (auto it = line.waiting.begin(); it != line.waiting.end();) {
    if ((*it)->closer && (*it)->closer->is_closed()) {
      (*it)->left = true;
      woken.push_back(std::move(*it));
      it = line.waiting.erase(it);
    } else {
      ++it;
    }
  }
}

// The next in line (if any) with its asker still waiting.
std::shared_ptr<QuestionSessions::Waiting> next_in_line_locked(QuestionSessions::Line& line, Woken& woken) {
  leave_given_up_locked(line, woken);
  if (line.waiting.empty()) return nullptr;
  std::shared_ptr<QuestionSessions::Waiting> next = std::move(line.waiting.front());
  line.waiting.pop_front();
  return next;
}

// The next in line gets a place that came free, when the line's limit
// leaves room; the caller wakes what it gathered outside the lock.
void pass_place_locked(QuestionSessions::Line& line, Woken& woken) {
  leave_given_up_locked(line, woken);
  if (line.waiting.empty() || line.places >= line.limit) return;
  woken.push_back(next_in_line_locked(line, woken));
  ++line.places;
}

void wake(const Woken& woken) {
  for (const auto& next : woken) next->waiter->complete();
}

void remove_in_use(QuestionSessions::Line& line, const SessionPtr& s) {
  std::erase(line.in_use, s);
}

// The place of `s` (or of one not opened, when null) goes to the next in
// line; one the teammate closed "busy" first tells of a smaller share.
void free_place_locked(QuestionSessions::Line& line, const SessionPtr& s, bool busy, Woken& woken) {
  // The teammate admits fewer than were open with the one it closed.
  if (busy) line.limit = std::max<size_t>(1, std::min(line.limit, line.places - 1));
  if (s) remove_in_use(line, s);
  --line.places;
  pass_place_locked(line, woken);
}

}  // namespace

Task<QuestionSessions::Grant> QuestionSessions::take(const std::string& device, bool own,
                                                    std::shared_ptr<ConnectionCloser> closer, TaskClock& clock,
                                                    asio::any_io_executor ex, uint64_t wait_ms) {
  auto ticket = std::make_shared<Waiting>();
  ticket->own = own;
  ticket->closer = std::move(closer);
  Grant grant;
  // A question still in line when its time for an answer runs out leaves it
  // with nothing, as it would have had no answer on a connection of its own.
  std::weak_ptr<QuestionSessions> weak = weak_from_this();
  std::weak_ptr<Waiting> waited = ticket;
  std::string who = device;
  std::function<void()> on_time_up = [weak, waited, who] {
    std::shared_ptr<QuestionSessions> self = weak.lock();
    std::shared_ptr<Waiting> t = waited.lock();
    if (!self || !t) return;
    {
      std::lock_guard lock(self->mu_);
      t->expired = true;
      auto found = self->lines_.find(who);
      if (found == self->lines_.end()) return;
      std::deque<std::shared_ptr<Waiting>>& line = found->second->waiting;
      auto it = std::find(line.begin(), line.end(), t);
      if (it == line.end()) return;
      line.erase(it);
      t->left = true;
    }
    t->waiter->complete();
  };
  const std::shared_ptr<ClockAlarm> deadline = clock.call_after(std::move(ex), wait_ms, std::move(on_time_up));
  std::vector<SessionPtr> closing;  // idle sessions that ended, or one closed to make room
  auto park = [this, &device, own, &ticket, &grant, &closing](std::unique_ptr<rt_detail::Waiter>& w) {
    std::lock_guard lock(mu_);
    if (ticket->expired) {
      grant.nothing = true;
      return false;
    }
    Line& line = line_of(lines_, device, per_teammate_);
    // An idle session whose teammate ended it holds its place no longer;
    // one it closed "busy" tells of a smaller share.
    for (auto it = line.idle.begin(); it != line.idle.end();) {
      if ((*it)->conn->close_info()) {
        if (closed_busy(*(*it)->conn)) line.limit = std::max<size_t>(1, std::min(line.limit, line.places - 1));
        end_idle(**it);
        closing.push_back(std::move(*it));
        it = line.idle.erase(it);
        --line.places;
      } else {
        ++it;
      }
    }
    if (line.waiting.empty()) {
      if (!own && !line.idle.empty()) {
        grant.session = std::move(line.idle.back());
        line.idle.pop_back();
        end_idle(*grant.session);
        line.in_use.push_back(grant.session);
        return false;
      }
      if (line.places < line.limit) {
        ++line.places;
        return false;
      }
      if (own && !line.idle.empty()) {
        // A connection of its own takes the place of the longest idle session.
        SessionPtr oldest = std::move(line.idle.front());
        line.idle.pop_front();
        end_idle(*oldest);
        closing.push_back(std::move(oldest));
        return false;
      }
    }
    ticket->waiter = std::move(w);
    line.waiting.push_back(ticket);
    return true;
  };
  co_await rt_detail::park_until_woken(park);
  deadline->cancel();
  for (const SessionPtr& s : closing) s->conn->close(kDoneCode, kDone);
  if (ticket->handed) grant.session = std::move(ticket->handed);
  grant.nothing = grant.nothing || ticket->left;
  co_return grant;
}

void QuestionSessions::give_back(const std::string& device, const SessionPtr& s, TaskClock& clock,
                                 asio::any_io_executor ex) {
  Woken woken;
  SessionPtr closing;
  {
    std::lock_guard lock(mu_);
    Line& line = line_of(lines_, device, per_teammate_);
    remove_in_use(line, s);
    std::shared_ptr<Waiting> next;
    if (s->conn->close_info() || s->restarted) {
      --line.places;
      pass_place_locked(line, woken);
    } else if ((next = next_in_line_locked(line, woken))) {
      woken.push_back(next);
      if (next->own) {
        closing = s;  // its place passes to the connection of its own
      } else {
        next->handed = s;
        line.in_use.push_back(s);
      }
    } else {
      // The asker holds a use, so somebody does: it waits for the next question.
      std::weak_ptr<QuestionSessions> weak = weak_from_this();
      std::weak_ptr<Session> idle = s;
      std::string who = device;
      const uint64_t use = s->uses;
      // Weak handles only: sessions that go first leave it nothing to do.
      std::function<void()> on_idle = [weak, idle, who, use] {
        std::shared_ptr<QuestionSessions> self = weak.lock();
        SessionPtr session = idle.lock();
        if (!self || !session) return;
        Woken woken;
        {
          std::lock_guard lock(self->mu_);
          Line& l = line_of(self->lines_, who, self->per_teammate_);
          auto it = std::find(l.idle.begin(), l.idle.end(), session);
          if (it == l.idle.end() || session->uses != use) return;
          l.idle.erase(it);
          end_idle(*session);
          --l.places;
          pass_place_locked(l, woken);
        }
        session->conn->close(kDoneCode, kDone);
        wake(woken);
      };
      s->idle = clock.call_after(std::move(ex), kQuestionIdleMs, std::move(on_idle));
      line.idle.push_back(s);
    }
  }
  if (closing) closing->conn->close(kDoneCode, kDone);
  wake(woken);
}

void QuestionSessions::drop(const std::string& device, const SessionPtr& s, std::string_view reason) {
  Woken woken;
  {
    std::lock_guard lock(mu_);
    free_place_locked(line_of(lines_, device, per_teammate_), s, false, woken);
  }
  s->conn->close(kDoneCode, reason);
  wake(woken);
}

void QuestionSessions::turned_away(const std::string& device, const SessionPtr& s) {
  Woken woken;
  {
    std::lock_guard lock(mu_);
    free_place_locked(line_of(lines_, device, per_teammate_), s, true, woken);
  }
  if (s) s->conn->close(kDoneCode, "");
  wake(woken);
}

void QuestionSessions::release_place(const std::string& device) {
  Woken woken;
  {
    std::lock_guard lock(mu_);
    free_place_locked(line_of(lines_, device, per_teammate_), nullptr, false, woken);
  }
  wake(woken);
}

void QuestionSessions::teammate_restarted(const std::string& device) {
  std::vector<SessionPtr> closing;
  Woken woken;
  {
    std::lock_guard lock(mu_);
    auto found = lines_.find(device);
    if (found == lines_.end()) return;
    Line& line = *found->second;
    // Its new daemon may admit more than the one that went.
    line.limit = per_teammate_;
    for (SessionPtr& s : line.idle) {
      end_idle(*s);
      closing.push_back(std::move(s));
    }
    line.places -= std::min(line.places, line.idle.size());
    line.idle.clear();
    // Those in use are given up by their questions, which ask again.
    for (const SessionPtr& s : line.in_use) {
      s->restarted = true;
      closing.push_back(s);
    }
    for (size_t before = woken.size() + 1; woken.size() != before;) {
      before = woken.size();
      pass_place_locked(line, woken);
    }
  }
  // Ends the questions waiting on them now rather than at their time-out.
  for (const SessionPtr& s : closing) s->conn->close(kDoneCode, kTeammateRestartedReason);
  wake(woken);
}

size_t QuestionSessions::open() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [device, line] : lines_) n += line->places;
  return n;
}

size_t QuestionSessions::open_with(const std::string& device) const {
  std::lock_guard lock(mu_);
  auto found = lines_.find(device);
  return found == lines_.end() ? 0 : found->second->places;
}

size_t QuestionSessions::pausing() const {
  std::lock_guard lock(mu_);
  return pausing_;
}

size_t QuestionSessions::waiting_for(const std::string& device) const {
  std::lock_guard lock(mu_);
  auto found = lines_.find(device);
  return found == lines_.end() ? 0 : found->second->waiting.size();
}

namespace {

// A question session: dialled within `kDialMs`, then the handshake and the
// teammate's certificate checked as a member of `project`. `dialled` keeps
// the connection, so the caller can tell how it ended.
Task<Result<SyncSession>> open_question_session(std::shared_ptr<Hub> hub, DeviceId device,
                                                std::shared_ptr<Project> project, TaskClock& clock,
                                                std::shared_ptr<ConnectionCloser> closer,
                                                std::shared_ptr<PeerConnection>& dialled) {
  auto conn = co_await dial_sync(*hub, device, clock, std::string(kNotReachable));
  if (!conn) co_return std::unexpected(std::move(conn).error());
  dialled = *conn;
  if (closer) closer->hold(dialled);
  auto shaken = co_await handshake_on(std::move(hub), std::move(*conn), project->id().hex(), clock);
  if (!shaken) co_return std::unexpected(std::move(shaken).error());
  co_return admitted_session(std::move(*shaken), project.get());
}

}  // namespace

Task<QuestionSessions::Asked> QuestionSessions::ask_once(std::shared_ptr<Hub> hub, std::shared_ptr<Project> project,
                                                         DeviceId device, const Bytes& question, TaskClock& clock,
                                                         const QuestionOptions& options, uint64_t& answer_ms) {
  const std::string who = device.hex();
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  const uint64_t asked_at = clock.now_ms();
  Grant grant = co_await take(who, options.own_connection, options.closer, clock, ex, answer_ms);
  const uint64_t turn_at = clock.now_ms();
  answer_ms -= std::min(answer_ms, turn_at > asked_at ? turn_at - asked_at : 0);
  SessionPtr s = std::move(grant.session);
  const bool reused = s != nullptr;
  Asked out{fail("no answer")};
  if (grant.nothing) co_return out;
  if ((options.closer && options.closer->is_closed()) || answer_ms == 0) {
    // The asker stopped waiting, or its time ran out, as its turn came: what it was given goes to the next.
    if (s) give_back(who, s, clock, ex);
    else release_place(who);
    co_return out;
  }
  if (!s) {
    std::shared_ptr<PeerConnection> dialled;
    Result<SyncSession> opened = co_await open_question_session(hub, device, project, clock, options.closer, dialled);
    if (!opened) {
      const bool busy = dialled && closed_busy(*dialled);
      if (busy) turned_away(who, nullptr);
      else release_place(who);
      if (dialled) dialled->close(kDoneCode, "");
      out.answer = std::unexpected(std::move(opened).error());
      if (busy) out.then = Asked::Then::busy;
      co_return out;
    }
    s = std::make_shared<Session>();
    s->conn = std::move(opened->conn);
    s->stream = std::move(opened->stream);
    std::lock_guard lock(mu_);
    line_of(lines_, who, per_teammate_).in_use.push_back(s);
  } else if (options.closer) {
    options.closer->hold(s->conn);
  }

  Result<> wrote = co_await write_frame(*s->stream, question);
  std::optional<Result<Bytes>> answer;
  if (wrote) answer = co_await time_limit(clock, answer_ms, read_frame(s->stream, clock));
  if (wrote && answer && *answer) {
    if (options.own_connection) drop(who, s, kDone);
    else give_back(who, s, clock, ex);
    out.answer = std::move(**answer);
    co_return out;
  }
  if (wrote && !answer) {
    drop(who, s, "");  // lets the abandoned read end
    co_return out;
  }
  out.answer = std::unexpected(!wrote ? std::move(wrote).error() : std::move(*answer).error());
  bool restarted = false;
  {
    std::lock_guard lock(mu_);
    restarted = s->restarted;
  }
  const bool busy = closed_busy(*s->conn);
  if (busy) turned_away(who, s);
  else drop(who, s, "");
  if (options.closer && options.closer->is_closed()) co_return out;
  if (busy) out.then = Asked::Then::busy;
  else if (restarted) out.then = Asked::Then::restarted;
  else if (reused) out.then = Asked::Then::stale;
  co_return out;
}

Task<Result<Bytes>> QuestionSessions::ask(std::shared_ptr<Hub> hub, std::shared_ptr<Project> project, DeviceId device,
                                          Bytes question, TaskClock& clock, QuestionOptions options) {
  const Use held = use();
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  size_t pauses = 0;
  int restarts = 0;
  bool stale_replaced = false;
  // What is left of its time for an answer, less each wait for a session.
  uint64_t answer_ms = kQuestionAnswerMs;
  std::optional<Result<Bytes>> result;
  while (!result) {
    Asked asked = co_await ask_once(hub, project, device, question, clock, options, answer_ms);
    const Asked::Then then = asked.then;
    if (then == Asked::Then::busy && pauses < kBusyPausesMs.size()) {
      // Counted with its alarm armed, so a test that sees it pausing can move the clock past it.
      auto woken = std::make_shared<Notifier>();
      std::function<void()> wake_up = [woken] { woken->notify(); };
      std::shared_ptr<ClockAlarm> pause;
      {
        std::lock_guard lock(mu_);
        ++pausing_;
        pause = clock.call_after(ex, kBusyPausesMs[pauses++], std::move(wake_up));
      }
      co_await woken->wait();
      std::lock_guard lock(mu_);
      --pausing_;
    } else if (then == Asked::Then::restarted && restarts < kQuestionRestartRetries) {
      ++restarts;
    } else if (then == Asked::Then::stale && !stale_replaced) {
      // A session kept from before had ended on the teammate's side meanwhile.
      stale_replaced = true;
    } else {
      result = std::move(asked.answer);
    }
  }
  co_return std::move(*result);
}

Task<Result<Json>> ask_teammate(std::shared_ptr<Hub> hub, std::shared_ptr<Project> project, std::string device,
                                Json request, TaskClock& clock, std::shared_ptr<ConnectionCloser> closer) {
  if (!hub->endpoint.filled()) co_return fail("not started");
  auto id = parse_device_id(device);
  if (!id) co_return std::unexpected(bad_device_id_error());
  const std::shared_ptr<QuestionSessions> sessions = QuestionSessions::of(*project);
  QuestionOptions options;
  options.own_connection = true;
  options.closer = std::move(closer);
  Bytes question = write_json(request);
  Result<Bytes> answer = co_await sessions->ask(hub, project, *id, std::move(question), clock, std::move(options));
  if (!answer) co_return std::unexpected(std::move(answer).error());
  auto value = parse_json(*answer);
  if (!value) co_return std::unexpected(std::move(value).error());
  if (const Json* error = value->get("error"); error && error->is_string()) co_return fail(error->as_string());
  co_return std::move(*value);
}

}  // namespace holvan
