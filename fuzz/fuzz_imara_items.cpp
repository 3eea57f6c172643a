// The Imara document as items and back, over arbitrary JSON: the first byte
// picks the form. 0: the rest is an exported manifest, named into items and
// then staged from them. 1: the rest is an item map (key to {kind, state}),
// tile keys included, staged against an empty editor document.
//
// Naming and staging end without a crash, whatever the depth; what the
// naming makes is what the staging reads back: every key is the document, a
// layer under a uid placed once, or a tile of an item that exists.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "imara/imara.hpp"

namespace {

using namespace holvan;

constexpr size_t kMaxInput = 1 << 16;

// A connector with no editor behind it; nothing here sends a request.
std::unique_ptr<ImaraConnector> detached_connector() {
  int sv[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0);
  ::close(sv[1]);
  ImaraConnectorEnv env;
  env.now_ns = [] { return uint64_t(1); };
  env.pid = [] { return uint64_t(1); };
  env.random = [] { return uint64_t(1); };
  auto c = imara_new(imara_channel_over(false, sv[0], ::dup(sv[0])), "", "/nonexistent-media", env);
  if (!c) return nullptr;
  return std::move(*c);
}

void check_named(const ImaraConnector& c, const ItemMap& items) {
  FUZZ_CHECK(items.contains("doc"));
  std::set<std::string> uids;
  for (const auto& [id, uid] : c.layer_uids) FUZZ_CHECK(uids.insert(uid).second);
  for (const auto& [key, item] : items) {
    if (key == "doc") continue;
    // A uid the editor's own map gives may look like a tile key.
    if (auto tile = parse_tile_key(key); tile && items.contains(tile->owner)) {
      FUZZ_CHECK(item.kind == "imara.tile." + item.lane);
      continue;
    }
    FUZZ_CHECK(key.starts_with("layer/"));
    FUZZ_CHECK(uids.contains(key.substr(6)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto parsed = parse_json(text);
  if (!parsed) return 0;
  auto c = detached_connector();
  if (!c) return 0;
  if (data[0] % 2 == 0) {
    auto items = imara_name_items(*c, *parsed);
    if (!items) return 0;
    check_named(*c, *items);
    c->manifest = *parsed;
    c->items_held = std::move(*items);
  } else {
    if (!parsed->is_object()) return 0;
    for (const auto& [key, value] : parsed->as_object()) {
      const Json* kind = value.get("kind");
      const Json* state = value.get("state");
      c->items_held.insert_or_assign(
          key, Item{kind && kind->is_string() ? kind->as_string() : "imara.layer", "layers", 1,
                    state ? *state : Json(), {}});
    }
    c->manifest = Json(JsonObject{{"document", Json::object()}});
  }
  c->pending = true;
  auto staged = imara_staged_manifest(*c);
  if (staged) {
    std::set<std::string> blobs, tiles;
    (void)manifest_hashes(*staged, blobs, tiles);
  }
  c->pending = false;  // nothing to push at the drop
  return 0;
}
