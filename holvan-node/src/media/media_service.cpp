#include "media/media_service.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "apps/app_steps.hpp"
#include "apps/app_tasks.hpp"
#include "apps/imara/raw_tiles.hpp"
#include "atomic_file.hpp"
#include "node/folder_files.hpp"

namespace holvan {

PreviewIndex read_previews_index(const std::filesystem::path& media_dir) {
  auto index = read_file_parsed(media_dir / "previews.json", parse_previews_file);
  if (!index) {
    // Kept aside: the next preview made writes the file anew with only itself.
    const auto path = media_dir / "previews.json";
    auto aside = move_broken_aside(path);
    node_log(index.error().joined() + "; the preview index starts empty" +
             (aside ? "; kept as " + aside->string() : std::string()));
    return {};
  }
  if (!*index) return {};
  return std::move(**index);
}

Result<std::shared_ptr<MediaService>> start_media(const std::filesystem::path& home) {
  // Absolute: the media code compares the paths it is handed with this
  // folder, and apps are given paths in it, whatever the daemon's current folder.
  std::error_code ec;
  const std::filesystem::path media_dir = std::filesystem::absolute(home / "media", ec).lexically_normal();
  if (ec) return std::unexpected(Error::from_error_code(ec));
  std::filesystem::create_directories(media_dir / "previews", ec);
  if (ec) return std::unexpected(Error::from_error_code(ec));
  auto store = HV_TRY(open_blob_store(media_dir / "store"));
  return std::make_shared<MediaService>(std::move(store), media_dir, read_previews_index(media_dir));
}

namespace {

bool teammate_in(Project& project, const std::string& device) {
  return project.connected_teammates.with([&](const auto& m) { return m.contains(device); });
}

// A device a project here is connected to as a teammate.
bool teammate_anywhere(const Hub& hub, const std::string& device) {
  for (const auto& project : registered_projects(hub))
    if (teammate_in(*project, device)) return true;
  return false;
}

// Until the rest of the media server is built, a teammate may fetch only
// the raw tiles (and their packed copies) of an Imara project it works on.
// Reading the history blocks: on the run's blocking pool, inline without one.
Task<bool> request_allowed(std::shared_ptr<Hub> hub, uint64_t connection, ObjectId hash) {
  const std::shared_ptr<MediaService>* media = hub->media.get();
  if (!media) co_return false;
  const std::optional<DeviceId> device = (*media)->connections.with([&](const auto& m) -> std::optional<DeviceId> {
    auto it = m.find(connection);
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
  if (!device) co_return false;
  const std::string who = device->hex();
  std::vector<std::shared_ptr<Project>> projects;
  for (auto& project : registered_projects(*hub))
    if (binding_family(clone_binding(*project)) == BindingFamily::imara && teammate_in(*project, who))
      projects.push_back(std::move(project));
  if (projects.empty()) co_return false;
  const std::string name = hash.hex();
  auto has_tile = [&] {
    for (const auto& project : projects)
      if (project_has_tile(*project, name)) return true;
    return false;
  };
  const std::shared_ptr<AppTaskEnv> tasks = app_task_env(*hub);
  if (tasks && tasks->blocking) co_return co_await run_blocking(*tasks->blocking, has_tile);
  co_return has_tile();
}

Task<> serve_media_blob_requests(std::shared_ptr<Hub> hub, std::shared_ptr<ProviderEventReceiver> events) {
  for (;;) {
    auto ev = co_await events->next();
    if (!ev) break;
    if (auto* c = std::get_if<BlobClientConnected>(&*ev)) {
      const std::string device = c->remote ? c->remote->hex() : std::string();
      if (c->remote && teammate_anywhere(*hub, device)) {
        if (auto* media = hub->media.get())
          (*media)->connections.with([&](auto& m) { m.insert_or_assign(c->connection_id, *c->remote); });
        c->reply.allow();
      } else {
        node_log("media: refused " + device.substr(0, 8));
        c->reply.refuse();
      }
    } else if (auto* g = std::get_if<BlobGetRequestReceived>(&*ev)) {
      const bool allowed = co_await request_allowed(hub, g->connection_id, g->hash);
      if (allowed) {
        g->reply.allow();
      } else {
        node_log("media: refused a request for " + g->hash.short_hex());
        g->reply.refuse();
      }
    } else if (auto* closed = std::get_if<BlobConnectionClosed>(&*ev)) {
      if (auto* media = hub->media.get())
        (*media)->connections.with([&](auto& m) { m.erase(closed->connection_id); });
    }
  }
}

}  // namespace

std::shared_ptr<ProviderEventSender> spawn_media_server(std::shared_ptr<Hub> hub, asio::any_io_executor ex) {
  auto channel = make_provider_event_channel(ex, 64);
  asio::co_spawn(ex, serve_media_blob_requests(std::move(hub), std::move(channel.receiver)), asio::detached);
  return std::move(channel.sender);
}

}  // namespace holvan
