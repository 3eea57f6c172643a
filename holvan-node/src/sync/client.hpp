// The connecting side of the sync protocol: dial a teammate's device, show
// this device's certificate and name the project, and read the answer — the
// teammate's certificate or its refusal — within 30 s on the task clock and
// at most 64 KiB. Asking one question of one teammate and joining a
// teammate's project are built on it. A caller that stops waiting (a time
// limit of its own) ends the connection through a `ConnectionCloser`.
#pragma once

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

// Held by a caller that may stop waiting for a session: close() closes the
// session's connection, or the one it makes later as soon as it is there, so
// that the abandoned work ends instead of waiting out its own limits.
class ConnectionCloser {
 public:
  void close();
  // The session's connection; closed at once when close() came first.
  void hold(const std::shared_ptr<PeerConnection>& conn);

 private:
  std::mutex mu_;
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

// One question to one teammate on a connection of its own: "not started",
// "not reachable", "no answer" (none within 120 s), a refusal, the text of
// an answer's "error" string, or the answer. Once `closer` is closed the
// question fails soon, whatever step it is at.
Task<Result<Json>> ask_teammate(std::shared_ptr<Hub> hub, std::shared_ptr<Project> project, std::string device,
                                Json request, TaskClock& clock = SystemTaskClock::instance(),
                                std::shared_ptr<ConnectionCloser> closer = nullptr);

}  // namespace holvan
