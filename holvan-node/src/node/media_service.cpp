#include "node/media_service.hpp"

#include "atomic_file.hpp"
#include "node/folder_files.hpp"
#include "runtime/log.hpp"

namespace holvan {

PreviewIndex read_previews_index(const std::filesystem::path& media_dir) {
  auto index = read_file_parsed(media_dir / "previews.json", parse_previews_file);
  if (!index) {
    // Kept aside: the next preview made writes the file anew with only itself.
    const auto path = media_dir / "previews.json";
    auto aside = move_broken_aside(path);
    node_log("media: " + index.error().joined() + "; the preview index starts empty" +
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

}  // namespace holvan
