/*
 * Decides which devices may connect to the blob store and which blobs they may fetch. The event
 * loop hands a connect to `admit`, which records the connection's device, and a fetch to `vet`,
 * which looks that device up again and asks `media_hash_allowed`. That check goes project by
 * project, through a cached set of hashes first and the raw tiles second. Events are handled
 * strictly in turn, while the file reading behind each decision goes to the blocking pool when
 * there is one.
 */
#include "media/media_server.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "apps/app_tasks.hpp"
#include "apps/imara/raw_tiles.hpp"
#include "clock.hpp"
#include "media/media_files.hpp"
#include "node/media_service.hpp"
#include "node/folder_files.hpp"
#include "node/head_originals.hpp"
#include "sync/membership.hpp"

namespace holvan {

namespace {

// Recorded texts are matched as written: only the hash's own form counts.
bool is_hash_text(std::string_view text) {
  // The parsed id is written out again and compared, so another spelling the parser might take is
  // refused. The sets hold plain strings, and a hash must have one spelling to be found in them.
  auto id = parse_object_id(text);
  return id && id->hex() == text;
}

void add_hash(std::set<std::string>& set, std::string_view text) {
  if (is_hash_text(text)) set.emplace(text);
}

// What the project's teammates may fetch as of `head`. Blocking.
std::set<std::string> build_allowed(const MediaService& media, const Project& project,
                                    const std::optional<ObjectId>& head) {
  std::set<std::string> out;
  std::vector<std::string> originals;
  // If the originals cannot be listed, none are added, and the index lookups below find nothing
  // either.
  if (auto listed = originals_at(project, head))
    for (const auto& [name, asset] : **listed) originals.push_back(asset.hash);
  for (const auto& hash : originals) add_hash(out, hash);
  // The list of originals was read beforehand, so the index's lock is held only for lookups. An
  // original can have two entries, one under its bare hash and one under its `rvpk_key`.
  media.previews.with([&](const PreviewIndex& index) {
    for (const auto& hash : originals) {
      if (auto it = index.find(hash); it != index.end()) add_hash(out, it->second.hash);
      if (auto it = index.find(rvpk_key(hash)); it != index.end()) add_hash(out, it->second.hash);
    }
  });
  for (const auto& [name, local] : read_media_index(project.folder))
    if (local.preview) add_hash(out, *local.preview);
  for (const auto& [key, footage] : read_cadra_state(project).media)
    if (footage.proxy_hash) add_hash(out, *footage.proxy_hash);
  return out;
}

// Starts at 1 because a `building` of 0 marks a finished set.
std::atomic<uint64_t> next_build{1};

// Whether the project's set (built anew when its head moved or it was
// dropped) holds the hash. A drop or a later build that comes while a set
// is being built takes its placeholder, and the set built is then used for
// this request only: it may lack what was recorded just before the drop.
bool allowed_in_set(MediaService& media, const Project& project, std::string_view hash) {
  // Read before the set is built. If the head moves during the build, the set is stored under the
  // older head and the next request builds it anew.
  const std::optional<ObjectId> head = read_head(project);
  const ObjectId id = project.id();
  const uint64_t build = next_build.fetch_add(1);
  std::optional<bool> cached = media.allowed_cache.with([&](auto& cache) -> std::optional<bool> {
    auto it = cache.find(id);
    if (it != cache.end() && it->second.building == 0 && it->second.head == head)
      return it->second.hashes.contains(std::string(hash));
    // The placeholder's nonzero number keeps other requests from taking its empty set for an
    // answer.
    cache.insert_or_assign(id, AllowedHashes{head, {}, build});
    return std::nullopt;
  });
  if (cached) return *cached;
  // Built outside the cache's lock, since it reads the project's files.
  std::set<std::string> built = build_allowed(media, project, head);
  // Looked up before the set is moved into the cache below.
  const bool found = built.contains(std::string(hash));
  media.allowed_cache.with([&](auto& cache) {
    auto it = cache.find(id);
    // Say build 7 is running. If a drop erases its entry, or build 8 replaces it, the numbers no
    // longer match and set 7 is not stored.
    if (it != cache.end() && it->second.building == build) it->second = AllowedHashes{head, std::move(built), 0};
  });
  return found;
}

std::optional<DeviceId> connection_device(const Hub& hub, uint64_t connection) {
  auto media = media_service_or_null(hub);
  if (!media) return std::nullopt;
  return media->connections.with([&](const auto& m) -> std::optional<DeviceId> {
    auto it = m.find(connection);
    // A connection that was never recorded has no device, and `vet` then refuses its requests.
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
}

bool teammate_anywhere(const Hub& hub, std::string_view device_hex) {
  for (const auto& project : registered_projects(hub))
    if (teammate_of(*project, device_hex)) return true;
  return false;
}

// Runs `fn` on the run's blocking pool, inline without one. `fn` captures by
// reference only (see the toolchain notes on closures in coroutines).
template <typename F>
Task<bool> blocking(const Hub& hub, F& fn) {
  // `fn` is taken by reference and lives in the caller's frame, so the caller must await this task
  // before leaving that frame.
  const std::shared_ptr<AppTaskEnv> tasks = app_task_env(hub);
  if (tasks && tasks->blocking) co_return co_await run_blocking(*tasks->blocking, fn);
  co_return fn();
}

Task<> admit(std::shared_ptr<Hub> hub, BlobClientConnected& event) {
  if (!event.remote) {
    media_log("refused ");
    event.reply.refuse();
    co_return;
  }
  const std::string device = event.remote->hex();
  auto check = [&] { return teammate_anywhere(*hub, device); };
  const bool teammate = co_await blocking(*hub, check);
  if (!teammate) {
    media_log("refused " + device.substr(0, 8));
    event.reply.refuse();
    co_return;
  }
  // Without the media service the connection is still allowed, but no device is recorded for it,
  // so its later requests are refused.
  if (auto media = media_service_or_null(*hub))
    media->connections.with([&](auto& m) { m.insert_or_assign(event.connection_id, *event.remote); });
  event.reply.allow();
}

Task<> vet(std::shared_ptr<Hub> hub, BlobGetRequestReceived& event) {
  const std::optional<DeviceId> device = connection_device(*hub, event.connection_id);
  const std::string hash = event.hash.hex();
  bool allowed = false;
  if (device) {
    // Being a teammate is checked again at each request, so a device that lost its place after
    // connecting gets nothing more.
    auto check = [&] { return media_hash_allowed(*hub, *device, hash); };
    allowed = co_await blocking(*hub, check);
  }
  if (allowed) {
    event.reply.allow();
  } else {
    media_log("refused a request for " + event.hash.short_hex());
    event.reply.refuse();
  }
}

}  // namespace

bool teammate_of(const Project& project, std::string_view device_hex) {
  const PeerNames names = read_peer_names(project);
  auto entry = names.find(std::string(device_hex));
  if (entry == names.end()) return false;
  std::string account;
  bool live = true;
  if (entry->second.is_object()) {
    if (const Json* a = entry->second.get("account"); a && a->is_string()) account = a->as_string();
    // An entry without a whole-number `expires_ms` counts as live. One that expires at exactly the
    // present millisecond has already expired.
    if (const Json* e = entry->second.get("expires_ms"); e && e->is_u64())
      live = e->as_u64() > SystemClock::instance().now_ms();
  }
  // The peers list is asked before the membership, which may have to replay the members log.
  if (!read_peers(project).contains(std::string(device_hex))) return false;
  return live && is_account_member(project, account);
}

bool media_hash_allowed(const Hub& hub, const DeviceId& device, std::string_view hash_text) {
  auto media = media_service_or_null(hub);
  // A malformed hash is turned away before any project's files are read.
  if (!media || !is_hash_text(hash_text)) return false;
  const std::string who = device.hex();
  for (const auto& project : registered_projects(hub)) {
    // The hash is looked for only in projects the device belongs to, so being a teammate in one
    // project opens nothing of another.
    if (!teammate_of(*project, who)) continue;
    if (allowed_in_set(*media, *project, hash_text)) return true;
    // Tiles are not part of the cached set, so they are asked for only when the set lacks the
    // hash.
    if (project_has_tile(*project, hash_text)) return true;
  }
  return false;
}

Task<> serve_media_blob_requests(std::shared_ptr<Hub> hub, std::shared_ptr<ProviderEventReceiver> events) {
  for (;;) {
    auto ev = co_await events->next();
    if (!ev) break;
    if (auto* c = std::get_if<BlobClientConnected>(&*ev)) {
      // Awaited before the next event is taken, so a connection's device is recorded by the time
      // its first request is vetted. `ev` also stays in place meanwhile, which the reference
      // passed here relies on.
      co_await admit(hub, *c);
    } else if (auto* g = std::get_if<BlobGetRequestReceived>(&*ev)) {
      co_await vet(hub, *g);
    } else if (auto* closed = std::get_if<BlobConnectionClosed>(&*ev)) {
      // The entry goes with its connection, so the map does not keep devices of closed
      // connections.
      if (auto media = media_service_or_null(*hub))
        media->connections.with([&](auto& m) { m.erase(closed->connection_id); });
    }
  }
}

std::shared_ptr<ProviderEventSender> spawn_media_server(std::shared_ptr<Hub> hub, asio::any_io_executor ex) {
  auto channel = make_provider_event_channel(ex, 64);
  // The receiver moves into a detached coroutine that nobody awaits, so the returned sender is the
  // caller's only hold on it.
  asio::co_spawn(ex, serve_media_blob_requests(std::move(hub), std::move(channel.receiver)), asio::detached);
  return std::move(channel.sender);
}

}  // namespace holvan
