// The "tiles-packed" question and its answer over arbitrary bytes: the
// serving side reads the question as a request frame, the asking side reads
// an answer. Neither crashes; the question keeps no more names than are
// looked at, and what the answer gives is made of hashes only.
#include <cstdint>
#include <string_view>

#include "apps/imara/raw_tiles.hpp"
#include "fuzz_check.hpp"
#include "json.hpp"
#include "sync/frames.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace holvan;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto request = read_sync_request(bytes)) FUZZ_CHECK(request->names.size() <= kTilesAskedAtMost);
  if (auto answer = parse_json(bytes)) {
    const auto packed = read_packed_tiles(*answer);
    const Json* inner = answer->get("packed");
    FUZZ_CHECK(packed.size() <= (inner && inner->is_object() ? inner->as_object().size() : 0));
  }
  return 0;
}
