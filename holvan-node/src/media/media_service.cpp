#include "media/media_service.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "atomic_file.hpp"

namespace holvan {

PreviewIndex read_previews_index(const std::filesystem::path& media_dir) {
  auto index = read_file_parsed(media_dir / "previews.json", parse_previews_file);
  if (!index) {
    // Named: the next preview made writes the file anew with only itself.
    node_log(index.error().joined() + "; the preview index starts empty");
    return {};
  }
  if (!*index) return {};
  return std::move(**index);
}

Result<std::shared_ptr<MediaService>> start_media(const std::filesystem::path& home) {
  const std::filesystem::path media_dir = home / "media";
  std::error_code ec;
  std::filesystem::create_directories(media_dir / "previews", ec);
  if (ec) return std::unexpected(Error::from_error_code(ec));
  auto store = HV_TRY(open_blob_store(media_dir / "store"));
  return std::make_shared<MediaService>(std::move(store), media_dir, read_previews_index(media_dir));
}

namespace {

// Stands in for the media server until it is built: nothing is admitted.
Task<> serve_media_blob_requests(std::shared_ptr<Hub> hub, std::shared_ptr<ProviderEventReceiver> events) {
  for (;;) {
    auto ev = co_await events->next();
    if (!ev) break;
    if (auto* c = std::get_if<BlobClientConnected>(&*ev)) {
      node_log("media: refused " + (c->remote ? c->remote->hex().substr(0, 8) : std::string()));
      c->reply.refuse();
    } else if (auto* g = std::get_if<BlobGetRequestReceived>(&*ev)) {
      node_log("media: refused a request for " + g->hash.short_hex());
      g->reply.refuse();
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
