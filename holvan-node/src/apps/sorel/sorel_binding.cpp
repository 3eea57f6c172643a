/*
 * Keeps a project's catalog session open and shows its catalog to the repository as a full set of
 * items. An operation enters through with_sorel_binding or with_sorel_catalog, which hands
 * with_app_session the steps to open, adapt and relink a session and then runs the caller's body.
 * items() exports the catalog and fills it up from the base version, while apply() goes the other
 * way. SorelKeep carries the hashes, the base tree and the filled items from one session to the
 * next, so a new adapter need not read them again.
 */
#include "apps/sorel/sorel_binding.hpp"

#include "apps/sorel/sorel_media.hpp"
#include "node/media_service.hpp"
#include "node/folder_files.hpp"
#include "project.hpp"
#include "repo.hpp"
#include "sorel/sorel_apply.hpp"

namespace holvan {

SorelAdapter::SorelAdapter(const ObjectStore& store_, SorelConnector& connector_, std::optional<ObjectId> base_,
                           SorelKeep* keep, std::function<void(std::string_view)> log,
                           const AppStateCache* recorded)
    : store(store_),
      connector(connector_),
      base(base_),
      keep_(keep ? keep : &own_keep_),
      log_(std::move(log)),
      recorded_(recorded) {}

ConnectorInfo SorelAdapter::describe() const { return sorel_describe(); }

// `base` must be set here, as the load below dereferences it; items() returns before this call
// when it is not.
Result<const TreeItems*> SorelAdapter::base_tree() {
  if (recorded_ && recorded_->has_tree && recorded_->tree_head == base) return &recorded_->tree;
  if (keep_->base_head != base) {
    // The head is cleared before the reads and set after them, so a failed read cannot leave the
    // old tree marked as that of some head.
    keep_->base_head.reset();
    const Version version = HV_TRY(load_version(store, *base));
    const TreeRoot root = HV_TRY(version_tree_root(version));
    keep_->base_tree = HV_TRY(read_tree(store, root));
    keep_->base_head = base;
  }
  return &keep_->base_tree;
}

void SorelAdapter::log_unreadable() {
  const std::set<std::string>& now = connector.unreadable_photos;
  // The set last logged is compared whole, so passes with the same unreadable photos log one line;
  // a change from two photos to one logs again, and a change to none logs the recovery.
  if (now == keep_->unreadable_logged) return;
  keep_->unreadable_logged = now;
  if (!log_) return;
  if (now.empty()) {
    log_("Sorel reads the files of every photo again");
  } else {
    log_("Sorel cannot read the files of " + std::to_string(now.size()) + " photo(s), first " + *now.begin() +
         ": their originals stay as the head has them");
  }
}

Result<ItemMap> SorelAdapter::items() {
  ItemMap exported = HV_TRY(sorel_export_items(connector));
  log_unreadable();
  if (!base) return exported;  // an unreadable photo then has no assets, as the base has none
  const TreeItems* tree = HV_TRY(base_tree());

  // An unreadable file (an unplugged drive) is no removed original: its
  // develop item keeps the assets the base gives it.
  for (const std::string& name : connector.unreadable_photos) {
    // An unreadable photo without an exported develop item has nowhere to hold assets and is
    // skipped; when the base lacks the key, an empty list replaces what was exported.
    auto item = exported.find(name + "#develop");
    if (item == exported.end()) continue;
    auto held = tree->find(item->first);
    std::vector<AssetRef> assets;
    if (held != tree->end()) assets = HV_TRY(load_item(store, held->second)).assets;
    item->second.assets = std::move(assets);
  }

  // Both maps are sorted: one walk finds the base's items the catalog lacks.
  const ConnectorInfo info = sorel_describe();
  if (keep_->filled_head != base) {
    keep_->filled_items.clear();
    keep_->filled_head = base;
  }
  // With exported keys a, c and base keys a, b, c, `shown` stands at c when b comes up, so b is
  // found lacking and can go in just before c.
  auto shown = exported.begin();
  for (const auto& [name, id] : *tree) {
    while (shown != exported.end() && shown->first < name) ++shown;
    // An item whose photo the catalog does hold is not filled in: its absence from the export then
    // stands as a removal.
    if ((shown != exported.end() && shown->first == name) || sorel_has_photo(connector, name)) continue;
    auto filled = keep_->filled_items.find(id);
    if (filled == keep_->filled_items.end()) {
      Item item = HV_TRY(load_item(store, id));
      filled = keep_->filled_items.emplace(id, std::move(item)).first;
    }
    if (connector_owns_kind(info, filled->second.kind)) exported.emplace_hint(shown, name, filled->second);
  }
  return exported;
}

Result<> SorelAdapter::apply(const std::string& key, const Item* item) {
  if (!sorel_has_photo(connector, key)) return {};
  return sorel_apply_items(connector, key, item);
}

SorelKeep& sorel_keep(Project& project) {
  if (!project.sorel_keep) project.sorel_keep = std::make_shared<SorelKeep>();
  return *project.sorel_keep;
}

namespace {

std::optional<std::filesystem::path> media_dir_of(const OnceCell<std::shared_ptr<MediaService>>& cell) {
  if (const auto* media = cell.get(); media && *media) return (*media)->media_dir;
  return std::nullopt;
}

}  // namespace

Result<std::shared_ptr<SorelConnector>> open_sorel_session(Project& project, const Binding& binding) {
  ReadLimits limits;
  limits.timeout = sorel_keep(project).read_timeout;
  std::optional<SorelConnector> opened;
  if (const auto* control = std::get_if<Binding::SorelControl>(&binding.value)) {
    auto connected = sorel_connect(control->port, limits);
    if (!connected) return std::unexpected(std::move(connected).error().context(std::string(kSorelNotRunning)));
    opened.emplace(std::move(*connected));
  } else if (const auto* headless = std::get_if<Binding::SorelHeadless>(&binding.value)) {
    opened.emplace(HV_TRY(sorel_launch(headless->cli, limits)));
  } else {
    return fail(std::string(kNotBoundToSorel));
  }
  auto session = std::make_shared<SorelConnector>(std::move(*opened));
  session->file_hashes = sorel_keep(project).hashes;
  session->file_hasher = sorel_keep(project).hasher;
  prepare_sorel_media(media_dir_of(project.media), project, *session);
  return session;
}

std::unique_ptr<SorelAdapter> sorel_adapter(Project& project, SorelConnector& connector) {
  // The base is the head as read here and stays fixed, so an adapter made before the head moves
  // still compares with the old one. The log callback refers to `project`, which must outlive the
  // adapter.
  return std::make_unique<SorelAdapter>(*project.store, connector, read_head(project), &sorel_keep(project),
                                        [&project](std::string_view line) {
                                          node_log(project.info.name + ": " + std::string(line));
                                        },
                                        &project.app_cache);
}

Result<> with_sorel_catalog(Project& project, const Binding& binding, Hub& hub, const SorelBody& body) {
  SessionForm<SorelConnector> form{
      project.sorel_session,
      [&] { return open_sorel_session(project, binding); },
      [&](SorelConnector& session) -> std::unique_ptr<Connector> { return sorel_adapter(project, session); },
      [&](Connector& adapter) -> Result<> {
        HV_TRYV(relink_app(project, hub, adapter));
        return {};
      },
      nullptr,
  };
  return with_app_session(form, [&](Connector& connector) {
    // The cast holds because the adapter callback of the form above makes nothing but a
    // SorelAdapter.
    auto& adapter = static_cast<SorelAdapter&>(connector);
    // A held session follows the project's limit as it is now.
    adapter.connector.channel.limits().timeout = sorel_keep(project).read_timeout;
    return body(adapter.connector, adapter);
  });
}

Result<> with_sorel_binding(Project& project, Hub& hub, const SorelBody& body) {
  return with_sorel_catalog(project, clone_binding(project), hub, body);
}

}  // namespace holvan
