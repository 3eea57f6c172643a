// The accepting side's handshake over arbitrary frames 1 and 2, through the
// checks the server runs, against a small home (this device, "ann") with a
// live and an approval project that "bob" belongs to, whose ids are the same
// in every process (so that seeds can name them).
//
// Byte 0 picks the connecting device (bob, carl or this device); bytes 1-2
// give the length of frame 1 (little-endian, cut to what follows), then
// frame 1; the rest is frame 2.
//
// An admission needs a trusted certificate of the connecting device and of a
// member, for a project the text names in full or by 8 or more digits; a
// refusal's frame reads, on the connecting side, as that refusal word for
// word, and fits in a handshake frame.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_home.hpp"
#include "node/node_ops.hpp"
#include "sync/client.hpp"
#include "sync/frames.hpp"
#include "sync/membership.hpp"
#include "sync/server.hpp"
#include "tree_node.hpp"

namespace {

using namespace holvan;

DeviceId device_of(const SigningKey& key) {
  auto id = parse_device_id(key.public_key().hex());
  FUZZ_CHECK(id.has_value());
  return *id;
}

struct Fixture {
  fuzzing::FuzzHome home;
  std::shared_ptr<Project> live = home.fixed_project("Live", "live");
  std::shared_ptr<Project> approve = home.fixed_project("Approve", "approve");
  DeviceId devices[3] = {device_of(testkit::test_key(2)), device_of(testkit::test_key(3)), device_of(home.key)};

  Fixture() {
    home.add_fixed_member(*approve, "carl");  // a log of more than the genesis
    // What an admitted device reads back is this device's certificate.
    auto answer = read_handshake_answer(certificate_json(home.hub->identity));
    FUZZ_CHECK(answer.has_value() && *answer == *home.hub->identity.certificate());
  }
};

// Destroyed at exit, which removes its temporary home.
Fixture& fixture() {
  static Fixture f;
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > 2 * size_t{kHandshakeFramePayload}) return 0;
  Fixture& f = fixture();
  const DeviceId& device = f.devices[data[0] % 3];
  const std::string_view rest(reinterpret_cast<const char*>(data + 3), size - 3);
  const size_t cert_len = std::min<size_t>(data[1] | size_t{data[2]} << 8, rest.size());
  const std::string_view certificate = rest.substr(0, cert_len), project_text = rest.substr(cert_len);
  if (project_text.size() > kHandshakeFramePayload) return 0;  // the frame reader refuses it first

  auto verdict = check_handshake(*f.home.hub, certificate, project_text, device);
  const auto parsed = parse_signed_claim(certificate);
  if (!verdict) {
    // Unanswered only when frame 1 is no certificate or frame 2 no text.
    FUZZ_CHECK(!parsed.has_value() || utf8_fault(project_text).has_value());
    return 0;
  }
  FUZZ_CHECK(parsed.has_value() && *parsed == verdict->cert);
  FUZZ_CHECK(!utf8_fault(project_text));

  if (verdict->project) {
    const Project& admitted = **verdict->project;
    FUZZ_CHECK(&admitted == f.live.get() || &admitted == f.approve.get());
    const std::string id = admitted.id().hex();
    FUZZ_CHECK(project_text == id || (project_text.size() >= 8 && id.starts_with(project_text)));
    FUZZ_CHECK(verdict->cert.body.device == device.hex());
    FUZZ_CHECK(is_project_member(admitted, verdict->cert.body));
    FUZZ_CHECK(check_peer_certificate(admitted, verdict->cert, device).has_value());
    return 0;
  }
  const Bytes refusal = refusal_frame(verdict->project.error());
  FUZZ_CHECK(refusal.starts_with("refused: ") && refusal.size() > 9);
  FUZZ_CHECK(refusal.size() <= kHandshakeFramePayload);
  auto read = read_handshake_answer(refusal);
  FUZZ_CHECK(!read.has_value() && read.error().message() == refusal);
  return 0;
}
