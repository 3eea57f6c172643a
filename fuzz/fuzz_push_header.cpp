// The header of a push from a teammate, read as the watcher reads it: any
// bytes either fail as JSON or give a header whose lists hold only ids.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "sync/watcher.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  holvan::BytesView bytes(reinterpret_cast<const char*>(data), size);
  auto header = holvan::read_push_header(bytes);
  if (!header) return 0;
  // Read back: what came out is what a header built from it says.
  holvan::Json again(holvan::JsonObject{});
  if (header->head) again["head"] = holvan::Json(header->head->hex());
  again["raw"] = holvan::Json(header->raw);
  auto reread = holvan::read_push_header(holvan::write_json(again));
  if (!reread || reread->head != header->head || reread->raw != header->raw) std::abort();
  return 0;
}
