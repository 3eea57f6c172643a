// The catalog's answers to a full read of the catalog, over arbitrary bytes:
// the first byte picks the form (the tool's MCP lines or the control port's
// answer lines); the rest is everything the catalog writes, then its end.
// The read asks "photo.inspectMany" and, when that is refused or is no list,
// pages through "catalog.query" and asks "photo.inspect" for each id.
//
// Each read ends (the stream does), never crashes, and when it succeeds its
// tables agree with its items: three items per named photo, and every
// unreadable photo is one of them. A second read on what is left of the
// stream refills the tables.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_channel.hpp"
#include "fuzz_check.hpp"
#include "sorel/sorel.hpp"

namespace {

using namespace holvan;

constexpr size_t kMaxInput = 60000;  // within a pipe's buffer: written whole before the read

void check_tables(const SorelConnector& c, const ItemMap& items) {
  FUZZ_CHECK(items.size() == 3 * c.photo_ids.size());
  for (const auto& [name, id] : c.photo_ids)
    for (const char* part : {"#develop", "#meta", "#selects"}) FUZZ_CHECK(items.contains(name + part));
  for (const auto& name : c.unreadable_photos) FUZZ_CHECK(c.photo_ids.contains(name));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  const bool as_tool = data[0] & 1;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  SorelConnector c(fuzz::channel_over_stream(kSorelApp, as_tool, stream, 16384), std::string());
  for (int read = 0; read < 2; ++read) {
    auto items = sorel_export_items(c);
    if (!items) break;
    check_tables(c, *items);
  }
  return 0;
}
