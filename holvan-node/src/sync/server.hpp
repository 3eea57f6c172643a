// The accepting side of the sync protocol: the handshake (a certificate and a
// project id in, this device's certificate or a refusal out), the admission of
// members with at most 16 connections waiting and 64 sessions admitted, and
// then the teammate's requests on the same stream: "genesis", "heads" and
// "watch", after which the session pushes each move of the project's head.
// A live history too large for one stream goes in parts that all name the
// head they lead to; the watcher moves its head with the part that carries it.
//
// Before admission nothing larger than 64 KiB is read, and the handshake
// must be complete within 5 s on the task clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "node/hub.hpp"
#include "object_stream.hpp"
#include "peer/peer_endpoint.hpp"
#include "runtime/runtime.hpp"
#include "signed_record.hpp"

namespace holvan {

// Connections that wait for admission, and the admitted sessions, across
// every project.
struct PeerAdmission {
  size_t max_waiting = 16;
  uint64_t max_sessions = 64;
  std::mutex mu;
  std::deque<std::pair<uint64_t, std::shared_ptr<PeerConnection>>> waiting;
  std::atomic<uint64_t> next_ticket{0};
  std::atomic<uint64_t> member_sessions{0};

  // Lists the connection, first closing the longest-waiting ones ("crowded")
  // so that at most `max_waiting` wait; gives its ticket.
  uint64_t enter(std::shared_ptr<PeerConnection> conn);
  void leave(uint64_t ticket);
};

// A second chance for a device that failed the admission check: the project
// it is admitted to after all, or none. The sharing code fills it.
using NewcomerAdmission = std::function<Task<std::shared_ptr<Project>>(
    std::shared_ptr<Hub>, std::string project_text, std::shared_ptr<const SignedClaim> cert, DeviceId device)>;

struct SyncServerEnv {
  TaskClock* clock = &SystemTaskClock::instance();
  PeerAdmission* admission = nullptr;  // null: the process's own
  uint64_t handshake_ms = 5000;
  NewcomerAdmission admit_newcomer;
  // The connecting side waits 30 s for its answer, so the second chance
  // gives up well before.
  uint64_t newcomer_ms = 25000;
  // A history larger than this (raw stream bytes) goes to a watcher in parts.
  uint64_t stream_part_bytes = kObjectStreamLimit;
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

// One session to its end; a failure is logged as "[holvand] connection ended: …".
Task<> accept_peer(std::shared_ptr<Hub> hub, std::shared_ptr<PeerConnection> conn, SyncServerEnv env = {});

}  // namespace holvan
