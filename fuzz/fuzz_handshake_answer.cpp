// The connecting side's reading of a handshake answer over arbitrary bytes:
// a refusal gives the teammate's text (made valid UTF-8) as its failure, a
// certificate reads back the same from what it writes, and anything else
// fails with the certificate reader's message.
#include <cstdint>
#include <cstdlib>

#include "node/node_ops.hpp"
#include "peer/peer_endpoint.hpp"
#include "sync/client.hpp"

namespace {

using namespace holvan;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const BytesView answer(reinterpret_cast<const char*>(data), size);
  auto read = read_handshake_answer(answer);
  if (answer.starts_with("refused")) {
    check(!read.has_value());
    check(read.error().message() == utf8_lossy(answer) && is_valid_utf8(read.error().message()));
    return 0;
  }
  if (!read) {
    check(!read.error().message().empty());
    return 0;
  }
  const Bytes written = write_signed_claim(*read);
  check(!written.starts_with("refused"));
  auto again = read_handshake_answer(written);
  check(again.has_value() && *again == *read && write_signed_claim(*again) == written);
  return 0;
}
