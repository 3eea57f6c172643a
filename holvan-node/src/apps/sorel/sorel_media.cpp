/*
 * Prepares a Sorel session for the media exchange, compares the head's photos with the catalog,
 * waits for imports to appear and sends stored settings again. The functions share the session's
 * tables: match_catalog_photos and the wait refresh them before looking, whereas
 * reapply_photo_settings works from the head's tree and does not call for a refresh itself. After
 * an import the wait therefore comes before the settings.
 */
#include "apps/sorel/sorel_media.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "node/folder_files.hpp"
#include "project.hpp"
#include "repo.hpp"
#include "sorel/sorel_apply.hpp"

namespace holvan {

void prepare_sorel_media(const std::optional<std::filesystem::path>& media_dir, const Project& project,
                         SorelConnector& connector) {
  const std::shared_ptr<const MediaIndex> index = shared_media_index(project.folder);
  connector.preview_files = media_index_a(*index);
  connector.prevex_assets = media_index_b(*index);
  // Cleared first so that a held session does not keep the folder of an earlier call when
  // `media_dir` is empty.
  connector.previews_folder.reset();
  if (media_dir) connector.previews_folder = (*media_dir / "previews").string();
}

Result<std::map<std::string, AssetRef>> match_catalog_photos(const Project& project, SorelConnector& connector) {
  HV_TRYV(sorel_refresh_tables(connector));
  auto originals = HV_TRY(list_originals(*project.store, read_head(project)));
  // Photo names are whole: a virtual copy's name holds a '#' of its own.
  return collect_catalog_photos(std::move(originals),
                                [&](std::string_view name) { return connector.photo_ids.contains(std::string(name)); });
}

Result<> wait_until_sorel_shows(SorelConnector& connector, const std::set<std::string>& names, bool originals,
                                uint64_t limit_s, const SorelWaitClock& clock) {
  auto now = [&]() -> uint64_t {
    if (clock.now_ms) return clock.now_ms();
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
  };
  const uint64_t deadline = now() + limit_s * 1000;
  for (;;) {
    HV_TRYV(sorel_refresh_tables(connector));
    size_t missing = 0;
    for (const std::string& name : names) {
      const bool shown = originals ? sorel_shows_own_file(connector, name) : connector.photo_ids.contains(name);
      if (!shown) ++missing;
    }
    if (missing == 0) return {};
    // The limit is tested after a look at the catalog, so even a limit of 0 gives at least one
    // look. With 1 s, instant reads and exact 250 ms sleeps, looks fall at 0, 250, 500, 750, 1000
    // and 1250 ms; the one at 1000 does not fail yet, as it is not past the deadline.
    if (now() > deadline)
      return fail("Sorel did not show " + std::to_string(missing) + " photo(s) within " + std::to_string(limit_s) +
                  " s of importing them");
    if (clock.sleep_ms)
      clock.sleep_ms(kSorelPollMs);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(kSorelPollMs));
  }
}

Result<uint64_t> reapply_photo_settings(const Project& project, SorelConnector& connector,
                                        const std::set<std::string>& names) {
  const std::optional<ObjectId> head = read_head(project);
  if (!head) return uint64_t(0);
  // The recording cache holds the head's whole tree when it was the last
  // recorded or brought in; otherwise the tree is read.
  const AppStateCache& cache = project.app_cache;
  const bool cached = cache.has_tree && cache.tree_head == head;
  TreeItems read;
  if (!cached) {
    const Version version = HV_TRY(load_version(*project.store, *head));
    const TreeRoot root = HV_TRY(version_tree_root(version));
    read = HV_TRY(read_tree(*project.store, root));
  }
  const TreeItems& tree = cached ? cache.tree : read;
  // A photo's keys are its name alone or its name, '#' and a last part: the
  // latter within one range of the tree (a copy's keys there are its own).
  std::vector<std::pair<std::string_view, ObjectId>> keys;
  for (const std::string& name : names) {
    if (auto whole = tree.find(name); whole != tree.end() && key_base(whole->first) == name)
      keys.emplace_back(whole->first, whole->second);
    // For `a.raw` the range from `a.raw#` also holds `a.raw#2#develop`; its key_base is `a.raw#2`,
    // so it is left to that copy.
    const std::string from = name + '#';
    for (auto it = tree.lower_bound(from); it != tree.end() && it->first.starts_with(from); ++it)
      if (key_base(it->first) == name) keys.emplace_back(it->first, it->second);
  }
  // Name order is not key order: `IMG` precedes `IMG 2`, but `IMG 2#develop` precedes
  // `IMG#develop`, because a space sorts before '#'.
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const ConnectorInfo info = sorel_describe();
  uint64_t applied = 0;
  for (const auto& [key_view, id] : keys) {
    const std::string key(key_view);
    const Item item = HV_TRY(load_item(*project.store, id));
    if (!connector_owns_kind(info, item.kind)) continue;
    // An error ends the run with the items before it already applied; another run starts again
    // from the first key.
    HV_TRYV(sorel_apply_items(connector, key, &item));
    ++applied;
  }
  return applied;
}

}  // namespace holvan
