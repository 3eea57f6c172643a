#include "node/media_service.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "atomic_file.hpp"
#include "media/media_files.hpp"
#include "media/media_server.hpp"
#include "node/folder_files.hpp"

namespace holvan {

PreviewIndex read_previews_index(const std::filesystem::path& media_dir) {
  auto index = read_file_parsed(media_dir / "previews.json", parse_previews_file);
  if (!index) {
    // Kept aside: the next preview made writes the file anew with only itself.
    const auto path = media_dir / "previews.json";
    auto aside = move_broken_aside(path);
    media_log(index.error().joined() + "; the preview index starts empty" +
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

std::shared_ptr<ProviderEventSender> spawn_media_server(std::shared_ptr<Hub> hub, asio::any_io_executor ex) {
  auto channel = make_provider_event_channel(ex, 64);
  asio::co_spawn(ex, serve_media_blob_requests(std::move(hub), std::move(channel.receiver)), asio::detached);
  return std::move(channel.sender);
}

}  // namespace holvan
