/*
 * Runs each Imara operation as a save, work and sync cycle over one long-lived session. Items pass
 * through the adapter's apply, which stages them in the connector or parks them in held_items when
 * a media file is absent. The sync then tries to fetch those files, stages the items that became
 * ready and imports everything into the editor. The held items, applied keys and tracking flag are
 * copied before the body runs, so that a failed call can put them back. A new session is relinked
 * before its first sync.
 */
#include "apps/imara/imara_session.hpp"

#include <random>

#include "apps/app_tasks.hpp"
#include "apps/imara/imara_relink.hpp"
#include "apps/imara/raw_tiles.hpp"
#include "apps/imara/tile_transfer.hpp"
#include "atomic_file.hpp"
#include "imara/packed_objects.hpp"
#include "node/media_service.hpp"

namespace holvan {

ImaraSession::ImaraSession(std::unique_ptr<ImaraConnector> c) : connector(std::move(c)) {}

ImaraSession::~ImaraSession() = default;

// Copies only what a failed call must undo. The last fetch attempt and the logged-name flag stay
// out, so a rollback neither shortens the wait between fetches nor repeats the log line.
ImaraSavedState save_imara_state(const ImaraSession& session) {
  return ImaraSavedState{session.held_items, session.applied_keys, session.tracking};
}

void restore_imara_state(ImaraSession& session, ImaraSavedState state) {
  session.held_items = std::move(state.held_items);
  session.applied_keys = std::move(state.applied_keys);
  session.tracking = state.tracking;
}

void forget_staged_changes(ImaraConnector& connector) {
  connector.loaded = false;
  connector.pending = false;
}

// Testing the kind alone would miss an error of another kind whose joined text carries the
// message. with_imara_window keeps the session when this is false.
bool imara_connection_lost(const Error& error) {
  return error.is(ErrorKind::io) || error.joined().find(kImaraStoppedAnswering) != std::string::npos;
}

// Created on first use and then shared by every later call, so settings changed through the
// reference reach the next connect.
ImaraKeep& imara_keep(Project& project) {
  if (!project.imara_keep) project.imara_keep = std::make_shared<ImaraKeep>();
  return *project.imara_keep;
}

// Two levels can be empty: dir stays null when the binding is neither Imara kind, and the optional
// it points to may hold no folder. Both fall back to the project folder.
std::filesystem::path imara_media_folder(const Project& project, const Binding& binding) {
  const std::optional<std::string>* dir = nullptr;
  if (const auto* control = std::get_if<Binding::ImaraControl>(&binding.value)) dir = &control->media_dir;
  if (const auto* headless = std::get_if<Binding::ImaraHeadless>(&binding.value)) dir = &headless->media_dir;
  if (dir && *dir) return std::filesystem::path(**dir);
  return project.folder / "imara-media";
}

Result<std::unique_ptr<ImaraConnector>> connect_imara(Project& project, const Binding& binding) {
  const ImaraKeep& keep = imara_keep(project);
  const std::filesystem::path media = imara_media_folder(project, binding);
  if (const auto* control = std::get_if<Binding::ImaraControl>(&binding.value)) {
    // Read anew on each connect, so a token file rewritten since the last session is honoured
    // without touching the binding.
    auto token = read_file(control->token_file);
    if (!token)
      return std::unexpected(std::move(token).error().context("cannot read Imara's control token " + control->token_file));
    auto connected = imara_connect(control->port, *token, media, keep.connector_env, keep.channel_env);
    // The short message is added as context around the cause, which stays in the error.
    if (!connected) return std::unexpected(std::move(connected).error().context(std::string(kImaraNotRunning)));
    return connected;
  }
  if (const auto* headless = std::get_if<Binding::ImaraHeadless>(&binding.value))
    return imara_launch(headless->cli, media, keep.connector_env, keep.channel_env);
  return fail(std::string(kNotBoundToImara));
}

// --- The adapter -----------------------------------------------------------

ImaraAdapter::ImaraAdapter(ImaraSession& s, std::function<void(std::string_view)> log)
    : session(s), log_(std::move(log)) {}

ConnectorInfo ImaraAdapter::describe() const { return imara_describe(); }

std::vector<std::string> ImaraAdapter::summarize(const Item* old, const Item& new_item) const {
  return imara_summarize(old, new_item);
}

// Merges the window's items with the held ones, so the core step sees a project state whose tiles
// are still on their way as already applied. Without this, a held item would look like an edit
// back to the older state.
Result<ItemMap> ImaraAdapter::items() {
  ItemMap shown = HV_TRY(imara_items(*session.connector));
  // Nothing of the window's own counts until the project's first state is in.
  if (session.tracking) return ItemMap{};
  for (auto held = session.held_items.begin(); held != session.held_items.end();) {
    auto now = shown.find(held->first);
    // True when the key was absent at hold time and still is, or when both items exist and are
    // equal. With prior A, a window showing A keeps the entry, while one showing B, or nothing,
    // drops it.
    const bool unchanged = now == shown.end() ? !held->second.prior
                                              : held->second.prior && *held->second.prior == now->second;
    if (!unchanged) {
      // The user changed the item since it was held: the window's state stands.
      held = session.held_items.erase(held);
      continue;
    }
    shown.insert_or_assign(held->first, held->second.wanted);
    ++held;
  }
  return shown;
}

// Stages the item at once, or holds it if any of its files is absent. Holding also counts as
// success, so the caller cannot tell the two apart.
Result<> ImaraAdapter::apply(const std::string& key, const Item* item) {
  // Recorded before the file check, so held items count as part of the first state too and the
  // sync does not remove them as leftovers.
  if (session.tracking) session.applied_keys.insert(key);
  if (item) {
    const MediaFolder media(session.connector->media_dir);
    for (const AssetRef& asset : item->assets) {
      if (media.present(asset.hash)) continue;
      auto held = session.held_items.find(key);
      if (held != session.held_items.end()) {
        // Only the target is replaced; prior keeps what the window showed at the first hold. If
        // the window shows A and B, then C, are applied without their files, the entry reads prior
        // A, wanted C.
        held->second.wanted = *item;
      } else {
        session.held_items.emplace(key, HeldItem{imara_item(*session.connector, key), *item});
      }
      return {};
    }
  }
  // Reached for a removal or an item with all files present. An older held entry must go first, or
  // a later sync would apply its outdated target over this change.
  session.held_items.erase(key);
  return imara_apply(*session.connector, key, item);
}

// --- Selections --------------------------------------------------------------

std::vector<std::string> collect_missing_tiles(const HeldItems& held, const std::filesystem::path& media_dir,
                                               std::vector<std::string>* bad) {
  const MediaFolder media(media_dir);
  std::vector<std::string> out;
  for (const auto& [key, entry] : held)
    for (const AssetRef& asset : entry.wanted.assets) {
      if (!is_object_hash(asset.hash)) {
        if (bad) bad->push_back(asset.hash);
        continue;
      }
      if (!media.present(asset.hash)) out.push_back(asset.hash);
    }
  return out;
}

// An item without assets is ready at once. The keys are returned as copies, which lets the sync
// take entries out of the map while it walks the list.
std::vector<std::string> collect_imara_keys(const HeldItems& held, const std::filesystem::path& media_dir) {
  const MediaFolder media(media_dir);
  std::vector<std::string> out;
  for (const auto& [key, entry] : held) {
    bool ready = true;
    for (const AssetRef& asset : entry.wanted.assets)
      if (!media.present(asset.hash)) {
        ready = false;
        break;
      }
    if (ready) out.push_back(key);
  }
  return out;
}

std::vector<std::string> collect_unoffered_tiles(const std::set<std::string>& document_tiles,
                                                 const std::set<std::string>& offered) {
  std::vector<std::string> out;
  // Needs both ranges sorted alike, which std::set gives. Document tiles {a, b, c} with {b}
  // offered leave {a, c}.
  std::set_difference(document_tiles.begin(), document_tiles.end(), offered.begin(), offered.end(),
                      std::back_inserter(out));
  return out;
}

// --- The sync ----------------------------------------------------------------

namespace {

// Null both before a Hub was set and after it was destroyed; callers must handle either.
std::shared_ptr<Hub> hub_of(const Project& project) {
  const auto* weak = project.hub.get();
  return weak ? weak->lock() : nullptr;
}

// A clock fixed in the project's ImaraKeep wins, then the one of the Hub's task environment, then
// the system clock. A null hub is accepted.
TaskClock& clock_for(Project& project, const Hub* hub) {
  if (TaskClock* fixed = imara_keep(project).clock) return *fixed;
  if (hub)
    if (auto env = app_task_env(*hub); env && env->clock) return *env->clock;
  return SystemTaskClock::instance();
}

void log_project(const Project& project, const std::string& text) {
  node_log(project.id().short_hex() + ": " + text);
}

// Removes one attempt's store of blobs in transit, with what it holds.
struct RunStoreRemover {
  std::filesystem::path root;
  ~RunStoreRemover() {
    // The error code overload keeps remove_all from throwing out of the destructor; a folder that
    // cannot be removed is left behind.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

Result<uint64_t> fetch_tiles_now(Project& project, const std::filesystem::path& media_dir,
                                 const std::set<std::string>& wanted) {
  // This strong reference keeps the Hub alive until the blocking fetch returns.
  std::shared_ptr<Hub> hub = hub_of(project);
  if (!hub) return fail("the service has not started");
  const auto* media = hub->media.get();
  // Two cases in one test: the cell was never filled, or it holds a null pointer.
  if (!media || !*media) return fail("media not started");
  if (!hub->endpoint.get()) return fail("not started");
  const std::shared_ptr<AppTaskEnv> env = app_task_env(*hub);
  if (!env) return fail("not started");
  std::error_code ec;
  std::filesystem::create_directories(media_dir, ec);
  if (ec) return std::unexpected(Error::from_error_code(ec));
  // Blobs in transit go to a store of the attempt's own in the home's media
  // folder, never wholly into memory. It is removed after the attempt, so
  // nothing in it is flushed to disk, and its records stay in memory.
  std::random_device random;
  // Declared before the store and the fetch, so those locals are destroyed first and the folder is
  // removed after them, on early returns as well. Two random numbers keep the folders of separate
  // attempts apart.
  const RunStoreRemover remover{(*media)->media_dir /
                                ("tiles-run-" + std::to_string(random()) + "-" + std::to_string(random()))};
  BlobStoreOptions run_options;
  run_options.durable = false;
  run_options.records_on_disk = false;
  std::shared_ptr<BlobStore> run_store = HV_TRY(open_blob_store(remover.root, std::move(run_options)));
  RawTileFetch fetch;
  fetch.media_dir = media_dir;
  fetch.wanted = wanted;
  // The sync waits for the fetch, so the project outlives it.
  fetch.project = std::shared_ptr<Project>(std::shared_ptr<Project>(), &project);
  fetch.hub = hub;
  fetch.run_store = std::move(run_store);
  fetch.clock = &clock_for(project, hub.get());
  if (env->ask_for_tiles)
    fetch.ask = [ask = env->ask_for_tiles, hub, project = fetch.project, clock = fetch.clock](
                    std::string device, std::vector<ObjectId> wanted) {
      return ask(hub, project, std::move(device), std::move(wanted), *clock);
    };
  return block_on(env->executor, fetch_raw_tiles(std::move(fetch)));
}

// Returns nothing because a failed fetch must not fail the sync: the items simply stay held and a
// later call tries again.
void fetch_missing_tiles(Project& project, ImaraSession& session) {
  if (session.held_items.empty()) return;
  const std::filesystem::path& media_dir = session.connector->media_dir;
  std::vector<std::string> bad;
  const std::vector<std::string> missing = collect_missing_tiles(session.held_items, media_dir, &bad);
  if (!bad.empty() && !session.bad_name_logged) {
    session.bad_name_logged = true;
    // Only the first bad name is shown, cut to 80 bytes and written as JSON so that odd characters
    // are escaped in the log.
    log_project(project, "an item names the media file " + write_json(Json(bad.front().substr(0, 80))) +
                             ", which is no hash: it is not fetched");
  }
  // The set folds repeats, so a tile shared by two held items is asked for, and counted in the
  // log, once.
  const std::set<std::string> wanted(missing.begin(), missing.end());
  if (wanted.empty()) return;
  TaskClock& clock = clock_for(project, hub_of(project).get());
  const uint64_t now = clock.now_ms();
  // The gap itself still waits: after an attempt at 10000, a call at 13000 returns here and one at
  // 13001 fetches.
  if (session.last_tile_attempt && now - *session.last_tile_attempt <= kTileAttemptGapMs) return;
  // Set before the fetch, so failed attempts also count and the gap runs from the start of an
  // attempt, not its end.
  session.last_tile_attempt = now;
  auto fetched = fetch_tiles_now(project, media_dir, wanted);
  if (!fetched) {
    log_project(project, "tiles not fetched yet: " + fetched.error().joined());
    return;
  }
  log_project(project, std::to_string(*fetched) + " of " + std::to_string(wanted.size()) +
                           " tile(s) fetched from teammates in " + std::to_string(clock.now_ms() - now) + " ms");
}

void offer_window_tiles(Project& project, ImaraSession& session) {
  const auto* media_cell = project.media.get();
  if (!media_cell || !*media_cell) return;
  MediaService& media = **media_cell;
  TileTables& tables = tile_tables_of(project);
  // Held for the whole loop, because the set is read at the start and extended tile by tile. The
  // two packed tables are updated under it.
  std::lock_guard offered_lock(tables.offered_tiles.mu);
  std::set<std::string>& offered = tables.offered_tiles.value;
  const std::vector<std::string> names = collect_unoffered_tiles(imara_asset_hash_set(*session.connector), offered);
  if (names.empty()) return;
  const bool packing = !imara_raw_tiles_mode();
  const std::filesystem::path& media_dir = session.connector->media_dir;
  for (const std::string& name : names) {
    // A name that is no hash names no file: it is logged where it is fetched.
    if (!is_object_hash(name)) continue;
    auto packed = offer_raw_tile(name, *media.store, media_dir / name, packing, packed_object_path(media_dir, name),
                                 media_dir);
    // The name is not added to offered, so the next sync tries this tile again.
    if (!packed) {
      node_log("media: tile " + name.substr(0, 8) + " not offered: " + packed.error().joined());
      continue;
    }
    if (*packed) {
      // The way back from the packed copy's hash to the tile name is stored before the tile is
      // listed as packed, so a hash handed out by serve_tiles_request can already be resolved by
      // project_has_tile.
      tables.packed_tile_names.with([&](auto& names_of) { names_of.insert_or_assign((*packed)->hash, name); });
      tables.packed_tiles.with([&](auto& tiles) { tiles.insert_or_assign(name, **packed); });
    }
    // Also reached when the offer succeeded without a packed copy; the tile is then not tried
    // again.
    offered.insert(name);
  }
}

}  // namespace

Result<> sync_imara_window(Project& project, ImaraSession& session) {
  ImaraConnector& connector = *session.connector;
  // Comes first so that files arriving now make their items ready within this same call.
  fetch_missing_tiles(project, session);

  for (const std::string& key : collect_imara_keys(session.held_items, connector.media_dir)) {
    // The entry leaves the map before it is applied. If applying fails, the frame's saved copy
    // brings it back.
    auto entry = session.held_items.extract(key);
    HV_TRYV(imara_apply(connector, key, &entry.mapped().wanted));
  }

  // With no key applied yet, the first state has not arrived: the window is left alone and
  // tracking goes on. Once keys {a} were applied, a window holding a and b loses b.
  if (session.tracking && !session.applied_keys.empty()) {
    // The window loses what the project does not hold.
    for (const std::string& key : imara_item_keys(connector))
      if (!session.applied_keys.contains(key) && !session.held_items.contains(key))
        HV_TRYV(imara_apply(connector, key, nullptr));
    // From here on items() reports the window's own content again, so user edits count.
    session.tracking = false;
    session.applied_keys.clear();
  }

  HV_TRYV(imara_import(connector));
  offer_window_tiles(project, session);
  return {};
}

// --- The frame ---------------------------------------------------------------

Result<> with_imara_window(Project& project, const Binding& binding, Hub& hub, const ConnectorBody& body) {
  TaskClock& clock = clock_for(project, &hub);
  auto log = [&project](std::string_view line) { log_project(project, std::string(line)); };
  SessionForm<ImaraSession> form{
      project.imara_session,
      [&]() -> Result<std::shared_ptr<ImaraSession>> {
        return std::make_shared<ImaraSession>(HV_TRY(connect_imara(project, binding)));
      },
      [&](ImaraSession& session) -> std::unique_ptr<Connector> {
        return std::make_unique<ImaraAdapter>(session, log);
      },
      [&](Connector& adapter) -> Result<> {
        ImaraSession& session = static_cast<ImaraAdapter&>(adapter).session;
        Result<> linked = relink_imara_window(project, hub, session);
        // Pushes what the relink staged, so it runs only when the relink succeeded.
        if (linked) linked = sync_imara_window(project, session);
        // The new session is dropped: what it staged must not reach the window.
        if (!linked) forget_staged_changes(*session.connector);
        return linked;
      },
      [](ImaraSession& session, const Error& error) {
        // Staged changes of the failed call are dropped before the state is put back, so connector
        // and session agree again on the state before the call.
        forget_staged_changes(*session.connector);
        // Empty if the failure came before the body's state was saved; then there is nothing to
        // put back.
        if (session.saved) restore_imara_state(session, std::move(*session.saved));
        session.saved.reset();
        return !imara_connection_lost(error);
      },
  };
  return with_app_session(form, [&](Connector& connector) -> Result<> {
    ImaraSession& session = static_cast<ImaraAdapter&>(connector).session;
    const uint64_t start = clock.now_ms();
    // Must precede the body, since apply already changes the held items and applied keys.
    session.saved = save_imara_state(session);
    Result<> done = body(connector);
    const uint64_t work = clock.now_ms() - start;
    // Skipped after a failed body, so its partial changes are not imported.
    if (done) done = sync_imara_window(project, session);
    const uint64_t total = clock.now_ms() - start;
    // A call of 2600 ms with 600 ms of work is logged with 2000 ms of update; one of exactly 2000
    // ms is not logged.
    if (total > kSlowImaraCallMs)
      log_project(project, "Imara call took " + std::to_string(total) + " ms (work " + std::to_string(work) +
                               " ms, update " + std::to_string(total - work) + " ms)");
    // On failure the copy is kept for the handler above, which moves it back into the session.
    if (done) session.saved.reset();
    return done;
  });
}

}  // namespace holvan
