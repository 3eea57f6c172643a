// The accepting side of the sync protocol: the handshake (a certificate and a
// project id in, this device's certificate or a refusal out), the admission of
// members with at most 16 connections waiting and each device held to its
// share of the admitted sessions, and then the teammate's requests on the
// same stream: "genesis", "heads" and "watch", after which the session
// pushes each move of the project's head. An admitted device is recorded as
// a peer and watched back from its first request that is not a join's
// "genesis". A live history too large for one
// stream goes in parts that all name the head they lead to; the watcher
// moves its head with the part that carries it.
//
// Before admission nothing larger than 64 KiB is read, and the handshake
// must be complete within 5 s on the task clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include "node/hub.hpp"
#include "object_stream.hpp"
#include "peer/peer_endpoint.hpp"
#include "runtime/runtime.hpp"
#include "signed_record.hpp"

namespace holvan {

// The process's bound on admitted sessions, across every project: room for
// 100 shared projects with 10 teammates each, every one watching, and as
// many questions again. An idle session was measured at under 160 KB
// (bench_sessions, both ends of each session in one process), so a full
// daemon holds at most about 330 MB of sessions.
inline constexpr uint64_t kMaxMemberSessions = 2048;
// Question sessions (every one that has not asked to watch) a device may
// hold at once for one project.
inline constexpr uint32_t kQuestionsPerProject = 4;

// What one admitted session holds of its device's share.
struct AdmissionSlot {
  uint64_t ticket = 0;
  const Hub* server = nullptr;  // the accepting daemon: tests run several in one process
  std::string device;  // 64 lowercase hex
  ObjectId project{};
  bool counted = false;   // holds a place among the admitted sessions
  bool watching = false;  // turned into a watch
};

// Connections that wait for admission, and the admitted sessions, across
// every project. A device's share is one watching session per project it
// shares with this daemon and a few questions beside it. A device that
// opens more than its share loses its own oldest session of that kind
// (closed with "busy"), never a teammate's: and since the newest wins, a
// restarted teammate's sessions are never kept out by its dead ones.
struct PeerAdmission {
  size_t max_waiting = 16;
  uint64_t max_sessions = kMaxMemberSessions;
  uint32_t questions_per_project = kQuestionsPerProject;
  std::mutex mu;
  std::deque<std::pair<uint64_t, std::shared_ptr<PeerConnection>>> waiting;
  std::atomic<uint64_t> next_ticket{0};
  std::atomic<uint64_t> member_sessions{0};

  // One device's sessions for one project, by ticket.
  struct Share {
    std::deque<std::pair<uint64_t, std::shared_ptr<PeerConnection>>> questions;  // oldest first
    uint64_t watch_ticket = 0;
    std::shared_ptr<PeerConnection> watch;
  };
  using ShareKey = std::tuple<const Hub*, std::string, ObjectId>;
  std::map<ShareKey, Share> shares;  // under `mu`

  // Lists the connection, first closing the longest-waiting ones ("crowded")
  // so that at most `max_waiting` wait; gives its ticket.
  uint64_t enter(std::shared_ptr<PeerConnection> conn);
  void leave(uint64_t ticket);

  // Counts the admitted session as a question of its device and project,
  // closing that device's oldest question there when it already holds
  // `questions_per_project`. False (the answer is "busy") only when the
  // process holds `max_sessions`.
  bool admit(AdmissionSlot& slot, std::shared_ptr<PeerConnection> conn);
  // The session asked to watch: it holds the device's one watch of the
  // project from now on, and an older one is closed.
  void start_watch(AdmissionSlot& slot, std::shared_ptr<PeerConnection> conn);
  // Gives back what the session held; called once when it ends.
  void release(AdmissionSlot& slot);
  // How many watches and questions the device holds for the project.
  std::pair<size_t, size_t> held_by(const std::string& device, const ObjectId& project);
};

// A second chance for a device that failed the admission check: the project
// it is admitted to after all, or none. The sharing code fills it.
using NewcomerAdmission = std::function<Task<std::shared_ptr<Project>>(
    std::shared_ptr<Hub>, std::string project_text, std::shared_ptr<const SignedClaim> cert, DeviceId device)>;

// The answer to a teammate's "media" request on a session of `project`:
// an offer, or {"error": text}. The media code fills it.
using MediaRequestAnswer =
    std::function<Task<Json>(std::shared_ptr<Hub>, std::shared_ptr<Project>, Json request)>;

// The test switch of real-process tests that need a teammate who takes a
// question for an original and does not answer it: `HOLVAN_TEST_ORIGINALS`
// set to "silent" keeps the session open and never answers, "busy" closes
// it with code 1 "busy" as a full daemon does, "close" closes it with code
// 0 and no reason. Unset, or any other value: answered. Only "media"
// requests with the role "original" are met so; everything else is served.
enum class OriginalQuestions { answered, silent, busy, closed };
inline constexpr const char* kOriginalsVariable = "HOLVAN_TEST_ORIGINALS";
OriginalQuestions original_questions_from_value(const char* value);
OriginalQuestions original_questions_from_env();

struct SyncServerEnv {
  TaskClock* clock = &SystemTaskClock::instance();
  PeerAdmission* admission = nullptr;  // null: the process's own
  uint64_t handshake_ms = 5000;
  NewcomerAdmission admit_newcomer;
  // Required: a handler without it is a fault of the set-up, caught at start.
  MediaRequestAnswer serve_media;
  // The connecting side waits 30 s for its answer, so the second chance
  // gives up well before.
  uint64_t newcomer_ms = 25000;
  // A history larger than this (raw stream bytes) goes to a watcher in parts.
  uint64_t stream_part_bytes = kObjectStreamLimit;
  // Store reads, the membership test, stream builds and the folder's list
  // files run here; none: the run's app-task pool, else in place.
  asio::thread_pool* blocking = nullptr;
  // Tests: called on that pool once an approval push that carries something
  // has its records chosen and its teammate found still a member, before it
  // is written.
  std::function<void()> push_admitted;
  // Tests: how questions for originals are met (`kOriginalsVariable`).
  OriginalQuestions originals = OriginalQuestions::answered;
};

PeerAdmission& process_peer_admission();

// What frames 1 and 2 decide for the connecting `device`, before anything is
// sent. Fails when frame 1 is not a certificate or frame 2 is not UTF-8:
// the session then ends unanswered.
struct HandshakeVerdict {
  SignedClaim cert;  // the teammate's, as frame 1 gave it
  // The project the device is admitted to, or the reason it is refused.
  Result<std::shared_ptr<Project>> project;
};
Result<HandshakeVerdict> check_handshake(const Hub& hub, BytesView certificate, BytesView project_text,
                                         const DeviceId& device);

// The one frame a refused device receives: "refused: " and the reason's own message.
Bytes refusal_frame(const Error& reason);

// Keeps a built stream for the sessions that ask the same. An insertion that
// finds 257 streams, or more than 256 MiB of them, empties the cache first.
void cache_built_stream(std::map<StreamCacheKey, std::shared_ptr<const ObjectStream>>& cache, StreamCacheKey key,
                        std::shared_ptr<const ObjectStream> stream);

// One session to its end; a failure is logged as "[holvand] connection ended: …".
Task<> accept_peer(std::shared_ptr<Hub> hub, std::shared_ptr<PeerConnection> conn, SyncServerEnv env = {});

}  // namespace holvan
