/*
 * Builds connectors from an open channel, a port or a tool it starts, and carries the connector's
 * virtual methods to free functions that work on the same ImaraConnector. A read through
 * imara_items runs the import first, then the export, and answers with a copy of items_held.
 * imara_apply edits items_held and raises pending, so its edits wait there for the next import.
 * That import comes from the next read or, at the latest, from the flush in the destructor.
 */
#include "imara/imara.hpp"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <thread>

#include "imara/packed_objects.hpp"
#include "merge.hpp"

namespace holvan {

namespace {

uint64_t system_now_ns() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock set before 1970 gives a negative count, and the cast alone would turn -1 into 2^64 -
  // 1.
  return ns < 0 ? 0 : uint64_t(ns);
}

uint64_t random_u64() {
  uint64_t n = 0;
  randombytes_buf(&n, sizeof n);
  return n;
}

// The defaults of whatever the caller left empty.
ImaraConnectorEnv filled(ImaraConnectorEnv env) {
  // Each hook is filled on its own, so a test can fix now_ns and keep the other defaults.
  if (!env.now_ns) env.now_ns = system_now_ns;
  if (!env.random) env.random = random_u64;
  if (!env.pid) env.pid = [] { return uint64_t(::getpid()); };
  if (!env.sleep) env.sleep = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
  if (!env.log)
    env.log = [](std::string_view line) {
      // A string_view need not end in a null byte; the precision stops the print at its length.
      std::fprintf(stderr, "%.*s\n", int(line.size()), line.data());
      std::fflush(stderr);
    };
  return env;
}

}  // namespace

ImaraConnector::ImaraConnector(ImaraChannel ch, std::string tool, std::filesystem::path media,
                               ImaraConnectorEnv e)
    : channel(std::move(ch)), tool_path(std::move(tool)), media_dir(std::move(media)), env(filled(std::move(e))) {}

// The body runs before any member is destroyed, so the import still finds the channel open and the
// items in place. The channel's own destructor then closes the control socket or kills the tool.
ImaraConnector::~ImaraConnector() { imara_flush(*this); }

ConnectorInfo ImaraConnector::describe() const { return imara_describe(); }
Result<ItemMap> ImaraConnector::items() { return imara_items(*this); }
Result<> ImaraConnector::apply(const std::string& key, const Item* item) { return imara_apply(*this, key, item); }
std::vector<std::string> ImaraConnector::summarize(const Item* old, const Item& new_item) const {
  return imara_summarize(old, new_item);
}

Result<std::unique_ptr<ImaraConnector>> imara_new(ImaraChannel channel, std::string tool_path,
                                                  std::filesystem::path media_dir, ImaraConnectorEnv env) {
  std::error_code ec;
  // A folder that already exists leaves ec clear, so the same media folder can be used again. With
  // ec passed in, a failure comes back as a Result rather than an exception.
  std::filesystem::create_directories(media_dir, ec);
  if (ec) return std::unexpected(Error::from_error_code(ec));  // the channel goes with this frame
  return std::make_unique<ImaraConnector>(std::move(channel), std::move(tool_path), std::move(media_dir),
                                          std::move(env));
}

Result<std::unique_ptr<ImaraConnector>> imara_connect(uint16_t port, std::string_view token,
                                                      std::filesystem::path media_dir, ImaraConnectorEnv env,
                                                      ImaraChannelEnv channel_env) {
  auto channel = HV_TRY(imara_open_control(port, token, std::move(channel_env)));
  // The channel is already authenticated here. No tool was started, so tool_path stays empty.
  return imara_new(std::move(channel), std::string(), std::move(media_dir), std::move(env));
}

Result<std::unique_ptr<ImaraConnector>> imara_launch(std::string_view tool, std::filesystem::path media_dir,
                                                     ImaraConnectorEnv env, ImaraChannelEnv channel_env) {
  auto channel = HV_TRY(imara_start_serve(tool, std::move(channel_env)));
  auto c = HV_TRY(imara_new(std::move(channel), std::string(tool), std::move(media_dir), std::move(env)));
  // Sent in this order. The last command adds the adjustment layer whose key is looked up after
  // the export; without one the launch fails.
  const Json demo[][2] = {
      {Json("file.new"),
       Json(JsonObject{{"background", "white"}, {"height", 400}, {"name", "Holvan demo"}, {"width", 640}})},
      {Json("layer.new.layer"), Json(JsonObject{{"name", "Retouch"}})},
      {Json("paint.stroke"),
       Json(JsonObject{{"color", "#c03020"},
                       {"points", Json(Json::Array{Json(Json::Array{40, 40, 1}), Json(Json::Array{300, 120, 1}),
                                                   Json(Json::Array{600, 360, 1})})},
                       {"size", 24}})},
      {Json("layer.newAdjustmentLayer.exposure"),
       Json(JsonObject{{"exposure", 0.0}, {"gamma", 1.0}, {"offset", 0.0}})},
  };
  for (const auto& [command, params] : demo) HV_TRY(imara_command(*c, command.as_string(), params));
  HV_TRYV(imara_import(*c));
  HV_TRYV(imara_export(*c));
  auto adjustment = imara_first_adjustment_key(*c);
  if (!adjustment) return fail("demo has no adjustment layer");
  c->demo_adjustment = std::move(*adjustment);
  return c;
}

Result<Json> imara_command(ImaraConnector& c, std::string_view command, const Json& params) {
  // The caller keeps its params at the price of one copy, which the overload below can then
  // consume.
  return imara_command(c, command, Json(params));
}

Result<Json> imara_command(ImaraConnector& c, std::string_view command, Json&& params) {
  // Moved in, not through a list of members (whose elements are copied): a
  // staged manifest is the whole document.
  JsonObject members;
  members.insert_or_assign("command", Json(command));
  members.insert_or_assign("params", std::move(params));
  const Json wrapped(std::move(members));
  // The channel's own errors name only "engine.execute", the same for every command, so the
  // context says which command failed.
  return with_context(imara_request(c.channel, "engine.execute", wrapped), "Imara command " + std::string(command));
}

ConnectorInfo imara_describe() {
  ConnectorInfo info;
  info.name = std::string(kImaraConnectorName);
  info.version = 1;
  // imara_apply checks kinds against this table too: an item of a kind not listed here is refused.
  const std::pair<std::string_view, std::string_view> kinds[] = {
      {"imara.document", "layers"},      {"imara.layer", "layers"},          {"imara.raster", "retouch"},
      {"imara.adjustment", "adjust"},    {"imara.text", "text"},             {"imara.tile.layers", "layers"},
      {"imara.tile.retouch", "retouch"}, {"imara.tile.adjust", "adjust"},    {"imara.tile.text", "text"},
  };
  for (const auto& [kind, lane] : kinds) {
    // The flag passed on is inverted: false for "imara.tile.text", true for "imara.text".
    const bool tile = kind.starts_with("imara.tile.");
    info.owns.push_back(OwnedKind{std::string(kind), std::string(lane), 1, !tile});
  }
  return info;
}

Result<ItemMap> imara_items(ImaraConnector& c) {
  // Pending edits must be in the editor before its document is read back. If the import fails, the
  // export is not run.
  HV_TRYV(imara_import(c));
  HV_TRYV(imara_export(c));
  return c.items_held;
}

Result<> imara_apply(ImaraConnector& c, const std::string& key, const Item* item) {
  // The delete and the comparison below need the document's items in items_held, so they are
  // exported first if not yet loaded.
  if (!c.loaded) HV_TRYV(imara_export(c));
  if (!item) {
    // Deleting a key that is not held changes nothing and leaves pending as it was.
    if (c.items_held.erase(key) > 0) c.pending = true;
    return {};
  }
  const ConnectorInfo info = imara_describe();
  // The kind and all assets are checked before items_held is touched, so a refused item leaves no
  // trace.
  const bool owned = std::any_of(info.owns.begin(), info.owns.end(),
                                 [&](const OwnedKind& k) { return k.kind == item->kind; });
  if (!owned) return fail("the Imara connector does not own kind " + item->kind);
  for (const AssetRef& asset : item->assets) {
    struct stat st{};
    // The hash becomes a file name, so its form is checked before it is joined to media_dir: an
    // absolute path would replace the folder altogether.
    const bool here = is_object_hash(asset.hash) && ::stat((c.media_dir / asset.hash).c_str(), &st) == 0;
    if (!here) return fail("media " + asset.hash + " for " + key + " is not here yet; fetch it before applying");
  }
  auto it = c.items_held.find(key);
  // Applying an item equal to the held one does not raise pending, so a repeat asks for no import.
  if (it != c.items_held.end() && it->second == *item) return {};
  c.items_held.insert_or_assign(key, *item);
  c.pending = true;
  return {};
}

std::vector<std::string> imara_summarize(const Item* old, const Item& new_item) {
  // Tiles get a fixed line instead of a comparison of their states; a null old item means the tile
  // is new.
  if (new_item.kind.starts_with("imara.tile."))
    return {old ? "repainted one tile" : "painted a new tile"};
  return describe_changes(old ? &old->state : nullptr, new_item.state);
}

// The result is dropped because the destructor, which calls this, has no way to report it.
void imara_flush(ImaraConnector& c) { (void)imara_import(c); }

std::optional<Item> imara_item(const ImaraConnector& c, std::string_view key) {
  auto it = c.items_held.find(std::string(key));
  if (it == c.items_held.end()) return std::nullopt;
  // Handed out as a copy, which later applies do not change.
  return it->second;
}

std::vector<std::string> imara_item_keys(const ImaraConnector& c) {
  std::vector<std::string> keys;
  keys.reserve(c.items_held.size());
  for (const auto& [key, item] : c.items_held) keys.push_back(key);
  return keys;
}

std::set<std::string> imara_asset_hash_set(const ImaraConnector& c) {
  const std::vector<std::string> all = asset_hashes(c.items_held);
  // The set folds repeats: a hash used by two items appears once.
  return std::set<std::string>(all.begin(), all.end());
}

std::optional<std::string> imara_first_adjustment_key(const ImaraConnector& c) {
  // First in the iteration order of items_held, which need not be the order of the layers in the
  // document.
  for (const auto& [key, item] : c.items_held)
    if (item.kind == "imara.adjustment") return key;
  return std::nullopt;
}

}  // namespace holvan
