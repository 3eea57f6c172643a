// The accepting side of the sync protocol: the handshake (a certificate and a
// project id in, this device's certificate or a refusal out), the admission of
// members with at most 16 connections waiting and 64 sessions admitted, and
// then the teammate's requests on the same stream: "genesis", "heads" and
// "watch", after which the session pushes each move of the project's head.
//
// Before admission nothing larger than 64 KiB is read, and the handshake
// must be complete within 5 s on the task clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "node/hub.hpp"
#include "peer/peer_endpoint.hpp"
#include "runtime/runtime.hpp"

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

struct SyncServerEnv {
  TaskClock* clock = &SystemTaskClock::instance();
  PeerAdmission* admission = nullptr;  // null: the process's own
  uint64_t handshake_ms = 5000;
};

PeerAdmission& process_peer_admission();

// One session to its end; a failure is logged as "[holvand] connection ended: …".
Task<> accept_peer(std::shared_ptr<Hub> hub, std::shared_ptr<PeerConnection> conn, SyncServerEnv env = {});

}  // namespace holvan
