// The Cadra window's items answers, over arbitrary bytes: the first byte
// picks the form (the tool's MCP lines or the control port's answer lines);
// the rest is everything the window writes, then its end. Each export asks
// "holvan.items" and lists the window's media; the media listing also runs
// straight on the bytes parsed as one answer. Files are named, not read.
//
// Nothing crashes, and a successful export agrees with its tables: every
// footage named by content is one the listing recorded, with its asset.
#include <cstdint>
#include <string>
#include <string_view>

#include "cadra/cadra.hpp"
#include "fuzz_channel.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace holvan;

constexpr size_t kMaxInput = 60000;  // within a pipe's buffer: written whole before the read

void check_items(const CadraConnector& c, const ItemMap& items) {
  for (const auto& [key, item] : items) {
    FUZZ_CHECK(parse_cadra_key(key).has_value());
    if (item.assets.empty()) continue;
    FUZZ_CHECK(item.kind == "cadra.clip" && item.assets.size() == 1);
    const Json* media = item.state.get("media");
    FUZZ_CHECK(media && media->is_string() && media->as_string() == item.assets[0].hash);
    FUZZ_CHECK(!item.state.get("item"));
    FUZZ_CHECK(c.window_media.contains(item.assets[0].hash));
  }
  for (const auto& [hash, id] : c.window_media) {
    FUZZ_CHECK(c.window_media_info.contains(hash));
    FUZZ_CHECK(c.window_media_info.at(hash).item == id);
  }
  FUZZ_CHECK(c.window_media.size() == c.window_media_info.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  const bool as_tool = data[0] & 1;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  CadraConnector c(fuzz::channel_over_stream(kCadraApp, as_tool, stream, 16384), CadraOrigin{});
  // Names the window may list without a file here.
  c.media_by_name[{"a.mov", 1}] = std::string(64, 'a');
  c.proxy_paths["C:\\p.mov"] = {std::string(64, 'b'), 2};
  // A path the bytes name may be any file of this computer: it is named, never read.
  c.hasher = [](const std::string& path, uint64_t) -> Result<ObjectId> { return hash_bytes(path); };
  for (int read = 0; read < 2; ++read) {
    auto items = cadra_export_items(c);
    if (!items) break;
    check_items(c, *items);
  }

  if (auto answer = parse_json(stream)) {
    auto listed = cadra_list_media(c, *answer);
    if (listed) {
      for (const auto& [item, media] : *listed) FUZZ_CHECK(c.window_media.contains(media.first));
      check_items(c, {});
    }
  }
  return 0;
}
