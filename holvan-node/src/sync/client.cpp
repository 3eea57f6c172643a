#include "sync/client.hpp"

// GCC 12 sees Asio's frame allocation (aligned_alloc) inlined next to the
// frame's operator delete (which frees it with free) and warns of a mismatch
// that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "node/node_ops.hpp"
#include "node/node_start.hpp"
#include "runtime/time_limit.hpp"
#include "sync/frames.hpp"
#include "sync/membership.hpp"

namespace holvan {

namespace {

constexpr uint64_t kDoneCode = 0;

Task<Result<std::shared_ptr<PeerConnection>>> dial(std::shared_ptr<PeerEndpoint> endpoint, DeviceId device) {
  co_return co_await endpoint->connect(device, std::string(kSyncAlpn), deadline_in(std::chrono::milliseconds(kDialMs)));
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

Task<Result<SyncHandshake>> sync_handshake(std::shared_ptr<Hub> hub, DeviceId device, std::string project_text,
                                           TaskClock& clock, std::string unreachable,
                                           std::shared_ptr<ConnectionCloser> closer) {
  const std::shared_ptr<PeerEndpoint>* endpoint = hub->endpoint.get();
  if (!endpoint) co_return fail("not started");
  auto dialled = co_await time_limit(clock, kDialMs, dial(*endpoint, device));
  if (!dialled) co_return fail(std::move(unreachable));
  if (!*dialled) co_return std::unexpected(std::move(*dialled).error());
  std::shared_ptr<PeerConnection> conn = std::move(**dialled);
  if (closer) closer->hold(conn);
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

Task<Result<SyncSession>> open_sync_session(std::shared_ptr<Hub> hub, DeviceId device, std::string project_text,
                                            std::shared_ptr<Project> check, TaskClock& clock,
                                            std::shared_ptr<ConnectionCloser> closer) {
  auto shaken = co_await sync_handshake(std::move(hub), device, std::move(project_text), clock,
                                        std::string(kNotReachable), std::move(closer));
  if (!shaken) co_return std::unexpected(std::move(shaken).error());
  auto cert = read_handshake_answer(shaken->answer);
  if (!cert) co_return std::unexpected(std::move(cert).error());
  if (check) {
    auto checked = check_peer_certificate(*check, *cert, shaken->conn->remote_id());
    if (!checked) co_return std::unexpected(std::move(checked).error());
  }
  co_return SyncSession{std::move(shaken->conn), std::move(shaken->stream), std::move(*cert)};
}

Task<Result<Json>> ask_teammate(std::shared_ptr<Hub> hub, std::shared_ptr<Project> project, std::string device,
                                Json request, TaskClock& clock, std::shared_ptr<ConnectionCloser> closer) {
  if (!hub->endpoint.filled()) co_return fail("not started");
  auto id = parse_device_id(device);
  if (!id) co_return std::unexpected(bad_device_id_error());
  auto session = co_await open_sync_session(hub, *id, project->id().hex(), project, clock, std::move(closer));
  if (!session) co_return std::unexpected(std::move(session).error());
  const Bytes question = write_json(request);
  auto wrote = co_await write_frame(*session->stream, question);
  if (!wrote) co_return std::unexpected(std::move(wrote).error());
  auto answer = co_await time_limit(clock, kQuestionAnswerMs, read_frame(session->stream, clock));
  if (!answer) {
    session->conn->close(kDoneCode, "");
    co_return fail("no answer");
  }
  if (!*answer) co_return std::unexpected(std::move(*answer).error());
  session->conn->close(kDoneCode, "done");
  auto value = parse_json(**answer);
  if (!value) co_return std::unexpected(std::move(value).error());
  if (const Json* error = value->get("error"); error && error->is_string()) co_return fail(error->as_string());
  co_return std::move(*value);
}

}  // namespace holvan
