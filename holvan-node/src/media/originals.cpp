/*
 * Brings an original from a teammate to the place where the bound app uses it: the blob is fetched
 * into the store, exported as a file, then recorded and swapped in. A worker awaits the fetch
 * function for its kind, which passes the fetched blob to the matching finish function, and the
 * result, good or failed, goes to end_original_fetch. Progress and end events go into the fetch
 * table under one key, each replacing the one before. The steps run through off_io capture locals
 * by reference, which holds because the coroutine awaits each step before it goes on.
 */
#include "media/originals.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <filesystem>
#include <system_error>
#include <utility>

#include "apps/app_tasks.hpp"
#include "apps/cadra/cadra_footage.hpp"
#include "blobs/blob_store.hpp"
#include "media/media_files.hpp"
#include "media/received_media.hpp"
#include "node/folder_files.hpp"
#include "node/media_records.hpp"

namespace holvan {

namespace fs = std::filesystem;

namespace {

// Progress events, the finish functions' results and the last event have to agree on this field,
// or the file's name is lost on the way.
std::string_view name_key(bool photo) { return photo ? "photo" : "file"; }

// The one call into the shared fetch: the asset's blob from the first
// teammate online that offers it, with its progress reported as events.
Task<Result<Fetched>> fetch_original_blob(std::shared_ptr<Hub> hub, std::shared_ptr<Project> project,
                                          const AssetRef& asset, OriginalProgress& progress) {
  FetchPolicy policy;
  policy.request = Json(JsonObject{{"hash", asset.hash}, {"op", "media"}, {"role", "original"}});
  // Pointers only: both outlive the fetch, which ends before this returns.
  OriginalProgress* reporter = &progress;
  const AssetRef* wanted = &asset;
  // The offer is read before any progress point: the events carry its name.
  policy.blob = [reporter, wanted](const Offer& offer) {
    reporter->offered(offer.name);
    // The hash comes from the project's asset and not from the offer, which only lends its file
    // name.
    return wanted->hash;
  };
  policy.progress = [reporter](uint64_t done, uint64_t total) { emit_original_progress(*reporter, done, total); };
  std::expected<Fetched, FetchFailure> fetched =
      co_await fetch_from_teammates(std::move(hub), std::move(project), std::move(policy));
  if (!fetched) co_return std::unexpected(no_teammate_could_send(fetched.error()));
  co_return std::move(*fetched);
}

struct Exported {
  std::string destination;  // absolute
  // Read after the export is done, so "swap_ms" covers the recording and the app's relink but not
  // the making of the file.
  uint64_t swap_start_ms = 0;
};

// The blob, complete in the store, as a file of the project's originals
// folder named after the teammate's offer.
Result<Exported> export_original(const Hub& hub, MediaService& media, const Project& project, const AssetRef& asset,
                                 const Offer& offer) {
  const fs::path folder = media.media_dir / "originals" / project.id().hex().substr(0, 8);
  std::error_code ec;
  // A folder that already exists is no error here, so fetching a second original of the project
  // passes.
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(Error::from_error_code(ec).context("cannot create " + folder.string()));
  const ObjectId hash = HV_TRY(parse_blob_hash(asset.hash));
  // Absolute because the path is recorded and handed to the app, which need not share this
  // process's working directory.
  const fs::path destination = fs::absolute(media_file_path(folder, offer.name, std::nullopt, hash_hex(hash)), ec);
  if (ec) return std::unexpected(Error::from_error_code(ec).context("cannot make the original's path absolute"));
  // A link to the store's own file where one can be made: a 2 GB original is not copied.
  HV_TRYV(media.store->export_blob(hash, destination, ExportMode::reference));
  return Exported{destination.string(), originals_clock(hub).now_ms()};
}

// A clock that stepped back gives 0: with a start of 5000 and a present time of 4000 the unsigned
// difference would wrap to a huge number.
uint64_t ms_since(const Hub& hub, uint64_t start) {
  const uint64_t now = originals_clock(hub).now_ms();
  return now > start ? now - start : 0;
}

// These are the two kinds the previews worker records for a received file. An "original" entry
// must not match, since the caller deletes the file the entry points to, which may be the very
// path just exported.
bool shown_from_preview(const Local& entry) { return entry.kind == "prevex" || entry.kind == "preview"; }

}  // namespace

// --- Progress ---------------------------------------------------------------

OriginalProgress::OriginalProgress(Hub& hub, std::string project, std::string key, bool photo, TaskClock& clock)
    : hub_(hub), project_(std::move(project)), key_(std::move(key)), photo_(photo), clock_(clock) {}

// Locked because a progress point on another thread may be reading the name.
void OriginalProgress::offered(std::string name) {
  std::lock_guard lock(mu_);
  name_ = std::move(name);
}

void emit_original_progress(OriginalProgress& progress, uint64_t done, uint64_t total) {
  // Held across the table and the emit, so the table ends with the last event sent.
  std::lock_guard lock(progress.mu_);
  const uint64_t now = progress.clock_.now_ms();
  // A clock that stepped back counts as time passed.
  if (done != total && progress.last_ms_ && now >= *progress.last_ms_ && now - *progress.last_ms_ < 1000) return;
  // Only a reported point moves this mark, so the gap is counted from the last event sent: after
  // one at 1000 ms, a point at 1999 is dropped and one at 2000 goes out.
  progress.last_ms_ = now;
  const Json event(JsonObject{{"event", "original"},
                              {std::string(name_key(progress.photo_)), progress.name_},
                              {"key", progress.key_},
                              {"mb_done", original_mb(done)},
                              {"mb_total", original_mb(total)},
                              {"project", progress.project_},
                              {"state", "downloading"}});
  // The table's lock is taken inside the progress lock, so code holding the table must not report
  // progress. Without a media service the event is still emitted.
  if (const std::shared_ptr<MediaService> media = media_service_or_null(progress.hub_))
    media->original_fetches.with([&](std::map<std::string, Json>& table) { table.insert_or_assign(progress.key_, event); });
  emit_event(progress.hub_, event);
}

TaskClock& originals_clock(const Hub& hub) {
  if (const std::shared_ptr<AppTaskEnv> env = app_task_env(hub); env && env->clock) return *env->clock;
  return SystemTaskClock::instance();
}

// --- Fetching -----------------------------------------------------------------

Task<Result<Json>> fetch_original_file(std::shared_ptr<Hub> hub, std::shared_ptr<Project> project, AssetRef asset) {
  // The progress lives in this coroutine's frame, as does `asset`. The fetch keeps plain pointers
  // to both, so `asset` may be moved from only after the fetch was awaited.
  OriginalProgress progress(*hub, project->id().hex(), asset.hash, false, originals_clock(*hub));
  Result<Fetched> fetched = co_await fetch_original_blob(hub, project, asset, progress);
  if (!fetched) co_return std::unexpected(std::move(fetched).error());
  co_return co_await finish_footage_original(std::move(hub), std::move(project), std::move(asset),
                                             std::move(*fetched));
}

Task<Result<Json>> fetch_photo_original_file(std::shared_ptr<Hub> hub, std::shared_ptr<Project> project,
                                             std::string name, AssetRef asset) {
  OriginalProgress progress(*hub, project->id().hex(), name, true, originals_clock(*hub));
  Result<Fetched> fetched = co_await fetch_original_blob(hub, project, asset, progress);
  if (!fetched) co_return std::unexpected(std::move(fetched).error());
  co_return co_await finish_photo_original(std::move(hub), std::move(project), std::move(name), std::move(asset),
                                           std::move(*fetched));
}

// A step that fails returns at once and undoes nothing: after a failed relink the exported file
// and its cadra.json entry both stay.
Task<Result<Json>> finish_footage_original(std::shared_ptr<Hub> hub, std::shared_ptr<Project> project,
                                           AssetRef asset, Fetched fetched) {
  Result<std::shared_ptr<MediaService>> media = media_service(*hub);
  if (!media) co_return std::unexpected(std::move(media).error());
  auto do_export = [&] { return export_original(*hub, **media, *project, asset, fetched.offer); };
  Result<Exported> exported = co_await off_io(*hub, do_export);
  if (!exported) co_return std::unexpected(std::move(exported).error());

  // cadra.json first, outside the media lock: a name already there stays,
  // the size is the project's, the original is the file just exported.
  auto record = [&] {
    return update_cadra_state(*project, [&](CadraState& state) -> Result<> {
      // A hash not recorded yet gets an empty entry here, which then takes the offer's name below.
      CadraMedia& entry = state.media[asset.hash];
      entry.original = exported->destination;
      if (entry.name.empty()) entry.name = fetched.offer.name;
      entry.size = asset.size;
      return {};
    });
  };
  Result<> recorded = co_await off_io(*hub, record);
  if (!recorded) co_return std::unexpected(std::move(recorded).error());

  {
    // Waiting for this lock suspends the coroutine instead of blocking its thread, and the hold
    // may span the await of the relink.
    const AsyncLockGuard held = co_await project->media_lock.lock();
    auto relink = [&] {
      // The binding is read again under the lock, since the project may have been bound anew
      // during a long download.
      return cadra_relink_original_op(*project, clone_binding(*project), *hub, asset.hash, exported->destination);
    };
    Result<> relinked = co_await off_io(*hub, relink);
    if (!relinked) co_return std::unexpected(std::move(relinked).error());
  }
  // It takes the media lock itself, after the relink let go of it.
  Result<uint64_t> refreshed = co_await refresh_cadra_media(hub, project);
  if (!refreshed) co_return std::unexpected(std::move(refreshed).error());

  co_return Json(JsonObject{{"file", fetched.offer.name},
                            {"mb", original_mb(asset.size)},
                            {"ms", fetched.elapsed_ms},
                            {"swap_ms", ms_since(*hub, exported->swap_start_ms)}});
}

Task<Result<Json>> finish_photo_original(std::shared_ptr<Hub> hub, std::shared_ptr<Project> project,
                                         std::string name, AssetRef asset, Fetched fetched) {
  Result<std::shared_ptr<MediaService>> media = media_service(*hub);
  if (!media) co_return std::unexpected(std::move(media).error());
  auto do_export = [&] { return export_original(*hub, **media, *project, asset, fetched.offer); };
  Result<Exported> exported = co_await off_io(*hub, do_export);
  if (!exported) co_return std::unexpected(std::move(exported).error());

  // Read before the new entry is applied, because that entry takes the old one's place and the
  // path of the old preview would be lost.
  auto read_old = [&]() -> std::optional<Local> {
    const MediaIndex index = read_media_index(project->folder);
    if (auto it = index.find(name); it != index.end()) return it->second;
    return std::nullopt;
  };
  const std::optional<Local> old = co_await off_io(*hub, read_old);
  // The preview's hash and format are carried over, so the entry still describes the preview
  // received earlier. The format has two tests because the kind becomes "original" here: a first
  // fetch finds "prevex" and sets the flag, a repeated one finds "original" and keeps the flag
  // already set.
  Local entry{"original",
              exported->destination,
              fetched.offer.name,
              asset,
              old ? old->preview : std::nullopt,
              old && (old->kind == "prevex" || old->preview_rvpk)};
  ReceivedMedia pairs{{name, std::move(entry)}};
  Result<uint64_t> applied = co_await apply_received_media(hub, project, std::move(pairs), true);
  if (!applied) co_return std::unexpected(std::move(applied).error());

  // Removed only once the new entry was applied; until then the catalog may still show the photo
  // from this file, and a failure above leaves it in place.
  if (old && shown_from_preview(*old)) {
    auto remove_preview = [&] {
      std::error_code ec;
      fs::remove(old->path, ec);  // a preview left behind is only space
    };
    co_await off_io(*hub, remove_preview);
  }
  co_return Json(JsonObject{{"mb", original_mb(asset.size)},
                            {"ms", fetched.elapsed_ms},
                            {"photo", fetched.offer.name},
                            {"swap_ms", ms_since(*hub, exported->swap_start_ms)}});
}

// --- Workers --------------------------------------------------------------------

void end_original_fetch(Hub& hub, const Project& project, const std::string& key, bool photo,
                        const Result<Json>& result) {
  Json event(JsonObject{{"event", "original"}, {"key", key}, {"project", project.id().hex()}});
  if (result) {
    event["state"] = "ready";
    // The name field is looked up in the result by the same key the finish function wrote, so
    // `photo` has to match the kind of fetch or the name comes out null.
    for (std::string_view field : {name_key(photo), std::string_view("mb"), std::string_view("ms"),
                                   std::string_view("swap_ms")}) {
      const Json* value = result->get(field);
      event[field] = value ? *value : Json();
    }
  } else {
    event["state"] = "failed";
    event["error"] = result.error().joined();
  }
  // The fetch has ended by now, so no later progress point can put "downloading" back. Replacing
  // that state is what allows the original to be requested again.
  if (const std::shared_ptr<MediaService> media = media_service_or_null(hub))
    media->original_fetches.with([&](std::map<std::string, Json>& table) { table.insert_or_assign(key, event); });
  emit_event(hub, event);
}

Task<> footage_worker(AssetRef asset, std::shared_ptr<Hub> hub, std::shared_ptr<Project> project) {
  // The pointers are copied into the fetch and not moved, as the last event still needs them.
  const Result<Json> result = co_await fetch_original_file(hub, project, asset);
  end_original_fetch(*hub, *project, asset.hash, false, result);
}

Task<> photo_original_worker(std::string name, AssetRef asset, std::shared_ptr<Hub> hub,
                             std::shared_ptr<Project> project) {
  // `name` is copied because it is also the key of the last event; `asset` has no further use here
  // and is moved.
  const Result<Json> result = co_await fetch_photo_original_file(hub, project, name, std::move(asset));
  end_original_fetch(*hub, *project, name, true, result);
}

// Returns without waiting for the download. This step writes no table entry itself; the worker's
// events do.
void start_footage_worker(const AssetRef& asset, const std::shared_ptr<Hub>& hub,
                          const std::shared_ptr<Project>& project) {
  const std::shared_ptr<AppTaskEnv> env = app_task_env(*hub);
  if (!env) return;  // the starter is only given to a run, which installed its environment first
  asio::co_spawn(env->executor, footage_worker(asset, hub, project), asio::detached);
}

}  // namespace holvan
