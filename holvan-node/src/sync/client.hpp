// The connecting side of the sync protocol: dial a teammate's device, show
// this device's certificate and name the project, and read the answer — the
// teammate's certificate or its refusal — within 30 s on the task clock and
// at most 64 KiB. Asking one question of one teammate and joining a
// teammate's project are built on it. A caller that stops waiting (a time
// limit of its own) ends the connection through a `ConnectionCloser`.
//
// Every question this daemon asks a teammate about a project goes through
// that project's `QuestionSessions`, which keeps the number of question
// sessions open with each teammate below what a teammate admits of one
// device, so that no question of ours ever has another closed "busy".
#pragma once

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "node/hub.hpp"
#include "peer/peer_endpoint.hpp"
#include "runtime/runtime.hpp"
#include "signed_record.hpp"

namespace holvan {

inline constexpr uint64_t kDialMs = 30000;
inline constexpr uint64_t kHandshakeAnswerMs = 30000;
inline constexpr uint64_t kQuestionAnswerMs = 120000;
inline constexpr std::string_view kNotReachable = "not reachable";
// Question sessions held at once with one teammate for one project: one
// below the share a teammate admits of a device (a watch session counts in
// that share until it has asked to watch, so there is room for it too).
inline constexpr size_t kQuestionSessionsPerTeammate = 3;
// A question session left unused this long is closed with "done".
inline constexpr uint64_t kQuestionIdleMs = 10000;
// A question turned away "busy" (by a teammate with lower limits than
// these, or one that serves all the sessions it can) is asked again after
// each of these pauses in turn, and then fails with the close.
inline constexpr std::array<uint64_t, 3> kBusyPausesMs{1000, 2000, 4000};
// How often a question goes on with a teammate heard to have started again
// while it was being asked.
inline constexpr int kQuestionRestartRetries = 2;
// Why a session with a teammate whose daemon started again was closed.
inline constexpr std::string_view kTeammateRestartedReason = "the teammate's service restarted";

// Held by a caller that may stop waiting for a session: close() closes the
// session's connection, or the one it makes later as soon as it is there, so
// that the abandoned work ends instead of waiting out its own limits.
class ConnectionCloser {
 public:
  void close();
  bool is_closed() const;
  // The session's connection; closed at once when close() came first.
  void hold(const std::shared_ptr<PeerConnection>& conn);

 private:
  mutable std::mutex mu_;
  bool closed_ = false;
  std::weak_ptr<PeerConnection> conn_;
};

// An admitted session: the connection, its stream and the teammate's certificate.
struct SyncSession {
  std::shared_ptr<PeerConnection> conn;
  std::shared_ptr<PeerStream> stream;
  SignedClaim teammate;
};

// A connection to a teammate past the handshake: its stream and the
// teammate's answer, not yet read as a certificate.
struct SyncHandshake {
  std::shared_ptr<PeerConnection> conn;
  std::shared_ptr<PeerStream> stream;
  Bytes answer;
};

// The one form of a device id that cannot be read.
Error bad_device_id_error();

// The handshake's answer: the teammate's certificate; else a failure whose
// message is the teammate's own text when the answer begins with "refused",
// or the certificate reader's failure.
Result<SignedClaim> read_handshake_answer(BytesView answer);

// Dials `device` (the endpoint finds it by its id) within `kDialMs`, else
// fails with `unreachable`; sends frames 1 and 2 and reads the answer within
// `kHandshakeAnswerMs`, else "no answer". A refusal fails with the
// teammate's own text, which begins with "refused". The connection goes to
// `closer` once dialled.
Task<Result<SyncHandshake>> sync_handshake(std::shared_ptr<Hub> hub, DeviceId device, std::string project_text,
                                           TaskClock& clock, std::string unreachable = std::string(kNotReachable),
                                           std::shared_ptr<ConnectionCloser> closer = nullptr);

// The handshake, then the answer read as the teammate's certificate. When
// `check` is given, the certificate must pass it as a member of that project.
Task<Result<SyncSession>> open_sync_session(std::shared_ptr<Hub> hub, DeviceId device, std::string project_text,
                                            std::shared_ptr<Project> check, TaskClock& clock,
                                            std::shared_ptr<ConnectionCloser> closer = nullptr);

// How one question is asked.
struct QuestionOptions {
  // A connection of its own, closed with "done" after the answer; it still
  // takes one of the teammate's places while it is open.
  bool own_connection = false;
  // Closing it fails the question soon, whatever step it is at.
  std::shared_ptr<ConnectionCloser> closer;
};

// The question sessions of one project with its teammates, shared by every
// asker of this daemon. A session carries one question at a time; at most
// `per_teammate` are open with one teammate (idle, in use or being opened),
// fewer after that teammate turned one away "busy", until nothing is open
// with it. A question that finds them all in use waits for the first to
// come free, in the order asked; that wait counts within its 120 s for an
// answer, so a teammate that never answers holds no question up longer
// than it would on a connection of its own. A session is kept for the next
// question while someone holds a `Use`, and closed with "done" once it has
// been unused for `kQuestionIdleMs` or nobody holds one. What is held with a
// teammate heard to have started again is closed with
// `kTeammateRestartedReason`, and the questions on it are asked anew.
class QuestionSessions : public std::enable_shared_from_this<QuestionSessions> {
 public:
  struct Session;
  struct Line;
  struct Waiting;

  // Keeps the sessions for more questions while held.
  class Use {
   public:
    Use() = default;
    explicit Use(std::shared_ptr<QuestionSessions> sessions);
    Use(Use&& other) noexcept = default;
    Use& operator=(Use&& other) noexcept;
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    ~Use();
    void reset();

   private:
    std::shared_ptr<QuestionSessions> sessions_;
  };

  explicit QuestionSessions(size_t per_teammate = kQuestionSessionsPerTeammate);
  ~QuestionSessions();
  QuestionSessions(const QuestionSessions&) = delete;
  QuestionSessions& operator=(const QuestionSessions&) = delete;

  // The project's, made on first use; it hears of the teammates' restarts.
  static std::shared_ptr<QuestionSessions> of(Project& project);

  Use use();

  // One question to `device` about `project`, and its answer frame: the
  // session's failure (a refusal, "not reachable", the certificate's
  // check), "no answer" (none within 120 s of asking, the wait for a session
  // counted, the dial and handshake not), or the stream's failure. A
  // session kept from before that had ended meanwhile is replaced once; a
  // "busy" close is waited out as `kBusyPausesMs` says. Idle closes are
  // armed on `clock`.
  Task<Result<Bytes>> ask(std::shared_ptr<Hub> hub, std::shared_ptr<Project> project, DeviceId device,
                          Bytes question, TaskClock& clock, QuestionOptions options = {});

  // Closes what is held with `device`, whose daemon started again.
  void teammate_restarted(const std::string& device);

  // Sessions open now (idle, in use or being opened), in all and with one teammate.
  size_t open() const;
  size_t open_with(const std::string& device) const;
  // Questions waiting for a session of `device`.
  size_t waiting_for(const std::string& device) const;
  // Questions waiting out a "busy" close before they are asked again.
  size_t pausing() const;

 private:
  struct Grant;
  struct Asked;
  // A session or a place for one question; a waiting one whose `closer`
  // is closed leaves the line with nothing.
  // One still waiting once `wait_ms` have passed on `clock` leaves the line with nothing too.
  Task<Grant> take(const std::string& device, bool own, std::shared_ptr<ConnectionCloser> closer, TaskClock& clock,
                   asio::any_io_executor ex, uint64_t wait_ms);
  // `answer_ms`: what is left of the question's time for an answer, less
  // the wait for a session here.
  Task<Asked> ask_once(std::shared_ptr<Hub> hub, std::shared_ptr<Project> project, DeviceId device,
                       const Bytes& question, TaskClock& clock, const QuestionOptions& options, uint64_t& answer_ms);
  // One ask ended with the session still good: it goes to the next in
  // line, or waits idle for the next question.
  void give_back(const std::string& device, const std::shared_ptr<Session>& s, TaskClock& clock,
                 asio::any_io_executor ex);
  // The session is done with (or could not be opened): its place goes to
  // the next in line.
  void drop(const std::string& device, const std::shared_ptr<Session>& s, std::string_view reason);
  void release_place(const std::string& device);
  // `device` closed a session "busy" (`s`, or one still being opened when
  // null): its place goes, and fewer are opened with it until nothing is
  // open with it any more. The share and the place change in one step, so
  // that of two closed at once each counts without the other.
  void turned_away(const std::string& device, const std::shared_ptr<Session>& s);
  void end_use();

  const size_t per_teammate_;
  mutable std::mutex mu_;
  size_t users_ = 0;
  size_t pausing_ = 0;
  std::map<std::string, std::unique_ptr<Line>> lines_;  // by device id (64 hex)
};

// One question to one teammate on a connection of its own: "not started",
// "not reachable", "no answer" (none within 120 s, a wait for a place
// counted), a refusal, the text of an answer's "error" string, or the
// answer. Once `closer` is closed the
// question fails soon, whatever step it is at. Its connection takes one of
// the teammate's places among the project's question sessions.
Task<Result<Json>> ask_teammate(std::shared_ptr<Hub> hub, std::shared_ptr<Project> project, std::string device,
                                Json request, TaskClock& clock = SystemTaskClock::instance(),
                                std::shared_ptr<ConnectionCloser> closer = nullptr);

}  // namespace holvan
