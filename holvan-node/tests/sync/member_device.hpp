// A member device that speaks the sync protocol itself to a real daemon: a
// key with its certificate (taken from a signed-in home, or linked at the
// stand-in service), a QUIC endpoint of its own, and the client side of the
// handshake. Also the daemon's resident size, read from /proc.
#pragma once

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "account/vnt.hpp"
#include "clock.hpp"
#include "json.hpp"
#include "peer/quic_endpoint.hpp"
#include "runtime/runtime.hpp"
#include "signed_record.hpp"
#include "signing.hpp"
#include "node/node_start.hpp"
#include "sync/frames.hpp"

namespace holvan::e2e {

// A field of /proc/PID/status given in kB ("VmRSS", "VmHWM"), in bytes; 0 when absent.
inline uint64_t proc_status_bytes(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size())) * 1024;
  return 0;
}

struct MemberSession {
  std::shared_ptr<PeerConnection> conn;
  std::shared_ptr<PeerStream> stream;
};

// The client side of the handshake, as a watcher opens it; a refusal fails
// with the daemon's text.
inline Task<Result<MemberSession>> open_member_session(std::shared_ptr<PeerEndpoint> endpoint, DeviceId teammate,
                                                       Bytes certificate, std::string project,
                                                       std::chrono::milliseconds limit) {
  SystemTaskClock& clock = SystemTaskClock::instance();
  auto conn = co_await endpoint->connect(teammate, std::string(kSyncAlpn), deadline_in(limit));
  if (!conn) co_return std::unexpected(std::move(conn).error());
  auto stream = co_await (*conn)->open_bi();
  if (!stream) co_return std::unexpected(std::move(stream).error());
  auto wrote = co_await write_frame(**stream, certificate);
  if (wrote) wrote = co_await write_frame(**stream, project);
  if (!wrote) co_return std::unexpected(std::move(wrote).error());
  auto answer = co_await read_frame(*stream, clock, kHandshakeFramePayload);
  if (!answer) co_return std::unexpected(std::move(answer).error());
  if (answer->starts_with("refused")) co_return fail(*answer);
  co_return MemberSession{*conn, *stream};
}

// Sends the request; the push header that answers it shows it was read.
inline Task<Result<Bytes>> request_and_header(MemberSession session, const Bytes& request) {
  auto wrote = co_await write_frame(*session.stream, request);
  if (!wrote) co_return std::unexpected(std::move(wrote).error());
  co_return co_await read_frame(session.stream, SystemTaskClock::instance(), kLivePushHeaderPayload);
}

// Links a new device of `account` at the stand-in service and has it issue
// the device's certificate (as a renewal does); the certificate as frame 1
// of the handshake carries it.
inline Result<Bytes> linked_device_certificate(const ServiceClient& service, const SigningKey& key,
                                               const std::string& account, const std::string& name) {
  const std::string device = key.public_key().hex();
  const Json link(JsonObject{{"account", Json(account)}, {"device", Json(device)}, {"name", Json(name)}});
  ServiceReply linked = HV_TRY(post_service_json(service, "/_control/link", link));
  if (linked.status != 200) return fail("link: " + write_json(linked.body));
  const uint64_t ts = now_ms();
  const Json renew(JsonObject{{"device_key", Json(device)},
                              {"signature", Json(sign_hex(key, renew_string_to_sign(device, ts)))},
                              {"timestamp", Json(ts)}});
  ServiceReply issued = HV_TRY(post_service_json(service, "/api/holvan/cert/renew", renew));
  const Json* cert = issued.body.get("cert");
  if (issued.status != 200 || !cert) return fail("renew: " + write_json(issued.body));
  SignedClaim claim = HV_TRY(signed_claim_from_value(*cert));
  return write_signed_claim(claim);
}

// A QUIC endpoint with the device's key that finds teammates through the relay.
inline Result<std::shared_ptr<PeerEndpoint>> member_endpoint(Runtime& runtime, std::span<const uint8_t, 32> secret,
                                                             const std::string& relay_url) {
  auto relay = HV_TRY(parse_relay_url(relay_url));
  QuicEndpointConfig cfg;
  cfg.secret_key = SecretKey::from_seed(secret);
  cfg.alpns = {std::string(kSyncAlpn)};
  cfg.relay = relay;
  return bind_quic_endpoint(runtime.executor(), std::move(cfg));
}

}  // namespace holvan::e2e
