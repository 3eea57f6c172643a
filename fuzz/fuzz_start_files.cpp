// The readers of a project's files that a start takes as they are (the view
// left in the window, the teammates' run numbers, the two sync sets) over
// arbitrary bytes: what reads is written in the file's own form, and reads
// back to the same value. The first byte picks the reader.
#include <cstdint>

#include "node/sync_sets.hpp"
#include "node/work_tests.hpp"
#include "fuzz_check.hpp"
#include "node/teammate_boots.hpp"
#include "peer/device_key.hpp"

namespace {

using namespace holvan;

void shown(BytesView input) {
  auto value = parse_shown(input);
  if (!value) return;
  const Bytes bytes = write_shown(*value);
  auto again = parse_shown(bytes);
  FUZZ_CHECK(again && *again == *value && write_shown(*again) == bytes);
}

void boots(BytesView input) {
  const auto value = parse_teammate_boots(input);
  FUZZ_CHECK(value.size() <= 4096);
  for (const auto& [device, boot] : value) {
    auto id = parse_device_id(device);
    FUZZ_CHECK(id && id->hex() == device);
  }
  const Bytes bytes = write_teammate_boots(value);
  FUZZ_CHECK(parse_teammate_boots(bytes) == value);
}

void id_list(BytesView input) {
  auto value = parse_json_list(input);
  if (!value) return;
  const Bytes bytes = write_json(id_set_as_hex(*value));
  auto again = parse_json_list(bytes);
  FUZZ_CHECK(again && *again == *value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  BytesView input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: shown(input); break;
    case 1: boots(input); break;
    case 2: id_list(input); break;
  }
  return 0;
}
