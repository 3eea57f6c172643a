#include "media/previews_worker.hpp"

// GCC 12 sees Asio's frame allocation (aligned_alloc) inlined next to the
// frame's operator delete (which frees it with free) and warns of a mismatch
// that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "apps/app_tasks.hpp"
#include "apps/cadra/cadra_footage.hpp"
#include "apps/sorel/sorel_ops.hpp"
#include "blobs/blob_store.hpp"
#include "media/make_media.hpp"
#include "media/media_files.hpp"
#include "media/received_media.hpp"
#include "media/worker_waits.hpp"
#include "node/teammates.hpp"
#include "node/folder_files.hpp"
#include "node/head_originals.hpp"
#include "sync/membership.hpp"

namespace holvan {

namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

Json preview_accept() { return Json(Json::Array{Json("rvpk"), Json("jpg")}); }

// The first `n` characters of a UTF-8 text (fewer when it is shorter).
std::string first_chars(std::string_view text, size_t n) {
  size_t at = 0, seen = 0;
  for (; at < text.size(); ++at) {
    const bool starts_char = (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
    if (starts_char && seen++ == n) break;
  }
  return std::string(text.substr(0, at));
}

uint64_t ms_between(uint64_t start, uint64_t now) { return now > start ? now - start : 0; }

Json media_event(const Project& project, JsonObject fields) {
  fields.insert_or_assign("event", Json("media"));
  fields.insert_or_assign("project", Json(project.id().hex()));
  return Json(std::move(fields));
}

struct Waiting {
  std::string name;
  AssetRef original;
};

// What the catalog lacks, sorted into photos with a usable received file
// and photos still to fetch, both in name order.
struct Lacking {
  ReceivedMedia ready;
  std::vector<Waiting> waiting;
};

Lacking sort_lacking(const std::map<std::string, AssetRef>& lacking, const MediaIndex& index) {
  Lacking out;
  for (const auto& [name, original] : lacking) {
    auto it = index.find(name);
    std::error_code ec;
    if (it != index.end() && it->second.original.hash == original.hash && fs::is_regular_file(it->second.path, ec))
      out.ready.emplace_back(name, it->second);
    else
      out.waiting.push_back(Waiting{name, original});
  }
  return out;
}

// A received blob, complete in the store, as a file of the previews folder
// and its media.json entry. The temporary file of a step that failed stays.
Result<Local> keep_received(MediaService& media, const fs::path& folder, const Waiting& photo, const Offer& offer) {
  const ObjectId hash = HV_TRY(parse_blob_hash(offer.hash));
  const std::string hex = hash_hex(hash);
  std::error_code ec;
  const fs::path temporary = fs::absolute(folder / ("." + hex.substr(0, 16) + ".part"), ec);
  if (ec) return std::unexpected(Error::from_error_code(ec).context("cannot make the preview's path absolute"));
  HV_TRYV(media.store->export_blob(hash, temporary, ExportMode::copy));
  const bool rvpk = is_rvpk_file(temporary);
  const fs::path final_path = media_file_path(temporary.parent_path(), offer.name, rvpk ? "rvpk" : "jpg", hex);
  fs::rename(temporary, final_path, ec);
  if (ec)
    return std::unexpected(
        Error::from_error_code(ec).context("cannot rename " + temporary.string() + " to " + final_path.string()));
  return Local{rvpk ? "prevex" : "preview", final_path.string(), offer.name, photo.original, hex, rvpk};
}

// The pass's counters.
struct Counts {
  uint64_t waiting = 0, ready = 0, fetched = 0, failed = 0, applied = 0, bytes = 0;
};

// Asks the teammates online, one at a time, for the photo's preview and
// fetches the blob of the first offer that can be had. None: nobody could
// send it (each teammate's reason is logged).
Task<std::optional<std::pair<Offer, uint64_t>>> fetch_one_preview(std::shared_ptr<Hub> hub,
                                                                  std::shared_ptr<Project> project,
                                                                  std::shared_ptr<FetchRun> run,
                                                                  const Waiting& photo) {
  auto online = [&] { return online_teammates(*project); };
  const std::vector<std::string> devices = co_await off_io(*hub, online);
  const Json request(JsonObject{
      {"accept", preview_accept()}, {"hash", Json(photo.original.hash)}, {"op", Json("media")}, {"role", Json("preview")}});
  const std::string photo_short = log_safe(first_chars(photo.name, 8));
  std::optional<std::pair<Offer, uint64_t>> got;
  for (const std::string& device : devices) {
    if (got) break;
    const std::string who = log_safe(device.substr(0, 8));
    Result<Json> answer = co_await run->ask(device, request);
    Result<Offer> offer = fail("no answer");
    if (answer) offer = offer_from_value(*answer);
    else offer = std::unexpected(std::move(answer).error());
    if (!offer) {
      // An answer that is no offer counts as this teammate having none.
      media_log(who + " has no preview of " + photo_short + ": " + log_safe(offer.error().joined()));
      continue;
    }
    BlobAttempt attempt;
    attempt.largest = std::max(photo.original.size, kPreviewFloorBytes);
    Result<BlobFetched> blob = co_await run->fetch_blob(device, offer->hash, std::move(attempt));
    if (!blob) {
      media_log("preview from " + who + ": " + log_safe(blob.error().joined()));
      continue;
    }
    got.emplace(std::move(*offer), blob->received);
  }
  co_return got;
}

}  // namespace

Task<Result<uint64_t>> fetch_previews(std::shared_ptr<Hub> hub, std::shared_ptr<Project> project,
                                      FetchRunOptions options) {
  auto match = [&] { return sorel_op_match_photos(*project, clone_binding(*project), *hub); };
  Result<std::map<std::string, AssetRef>> lacking = co_await off_io(*hub, match);
  if (!lacking) co_return std::unexpected(std::move(lacking).error());
  if (lacking->empty()) co_return uint64_t(0);
  Result<std::shared_ptr<MediaService>> started = media_service(*hub);
  if (!started) co_return std::unexpected(std::move(started).error());
  const std::shared_ptr<MediaService> media = *started;

  auto sort = [&] { return sort_lacking(*lacking, read_media_index(project->folder)); };
  Lacking photos = co_await off_io(*hub, sort);
  // One run for the pass: one session and one blob connection per teammate.
  const std::shared_ptr<FetchRun> run = FetchRun::make(hub, project, std::move(options));
  TaskClock& clock = run->clock();
  Counts n;
  n.waiting = photos.waiting.size();
  n.ready = photos.ready.size();
  const uint64_t start = clock.now_ms();
  if (n.waiting > 0)
    emit_event(*hub, media_event(*project, {{"photos_ready", Json(uint64_t(0))}, {"photos_waiting", Json(n.waiting)}}));

  const fs::path folder = media->media_dir / "previews" / project->id().hex().substr(0, 8);
  auto make_folder = [&]() -> Result<> {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(Error::from_error_code(ec).context("cannot create " + folder.string()));
    return {};
  };
  Result<> made = co_await off_io(*hub, make_folder);
  if (!made) co_return std::unexpected(std::move(made).error());

  if (!photos.ready.empty()) {
    Result<uint64_t> applied = co_await apply_received_media(hub, project, photos.ready, false);
    if (!applied) co_return std::unexpected(std::move(applied).error());
    n.applied += *applied;
  }

  for (const Waiting& photo : photos.waiting) {
    std::optional<std::pair<Offer, uint64_t>> got = co_await fetch_one_preview(hub, project, run, photo);
    if (!got) {
      ++n.failed;
      continue;
    }
    n.bytes += got->second;
    const Offer& offer = got->first;
    auto keep = [&] { return keep_received(*media, folder, photo, offer); };
    Result<Local> entry = co_await off_io(*hub, keep);
    if (!entry) co_return std::unexpected(std::move(entry).error());
    ReceivedMedia pair{{photo.name, std::move(*entry)}};
    Result<uint64_t> applied = co_await apply_received_media(hub, project, std::move(pair), false);
    if (!applied) co_return std::unexpected(std::move(applied).error());
    n.applied += *applied;
    // The media server builds the project's servable hashes anew, the new preview among them.
    drop_allowed_hashes(*media, project->id());
    ++n.fetched;
    emit_event(*hub, media_event(*project, {{"mb_done", Json(original_mb(n.bytes))},
                                            {"ms", Json(ms_between(start, clock.now_ms()))},
                                            {"photo", Json(offer.name)},
                                            {"photos_ready", Json(n.fetched + n.ready)},
                                            {"photos_waiting", Json(n.waiting - n.failed - n.fetched)}}));
  }
  run->close();

  if (n.waiting + n.ready > 0)
    emit_event(*hub, media_event(*project, {{"applied", Json(n.applied)},
                                            {"done", Json(n.failed == 0)},
                                            {"mb", Json(original_mb(n.bytes))},
                                            {"ms", Json(ms_between(start, clock.now_ms()))},
                                            {"photos_ready", Json(n.fetched + n.ready)},
                                            {"photos_waiting", Json(n.failed)}}));
  co_return n.failed;
}

namespace {

TaskClock& worker_clock(const Hub& hub) {
  if (const std::shared_ptr<AppTaskEnv> env = app_task_env(hub); env && env->clock) return *env->clock;
  return SystemTaskClock::instance();
}

// Previews of this computer's own originals, made before anyone asks, in
// name order. The first failure is logged once and ends making ahead on
// this device for the run.
Task<> make_previews_ahead(std::shared_ptr<Hub> hub, std::shared_ptr<Project> project,
                           std::shared_ptr<MediaService> media) {
  auto list = [&] { return head_originals(*project); };
  Result<std::shared_ptr<const OriginalsMap>> originals = co_await off_io(*hub, list);
  if (!originals) co_return;
  bool going = true;
  for (const auto& [name, original] : **originals) {
    if (!going || hub->stopping.load() || project->left.load()) break;
    const std::string& hash = original.hash;
    const bool made = media->previews.with([&](const PreviewIndex& index) {
      return index.contains(rvpk_key(hash)) || (media->prevex_unsupported.load() && index.contains(hash));
    });
    if (made) continue;
    auto has_file = [&] { return sorel_op_has_photo_file(*project, clone_binding(*project), *hub, hash); };
    Result<bool> here = co_await off_io(*hub, has_file);
    if (!here || !*here) continue;
    const Json request(JsonObject{{"accept", preview_accept()}, {"hash", Json(hash)}, {"role", Json("preview")}});
    Result<Offer> preview = co_await make_photo_preview(hub, project, request);
    if (!preview) {
      media_log("previews are not made ahead on this device: " + log_safe(preview.error().joined()));
      media->no_previews_ahead = true;
      going = false;
    }
  }
}

enum class Round { nothing_waiting, waiting, failed, skipped };

// Steps 3 to 6 of one wake-up: the pass, then making ahead when all is shown.
Task<Round> previews_round(std::shared_ptr<Hub> hub, std::shared_ptr<Project> project) {
  auto head = [&] { return read_head(*project); };
  const std::optional<ObjectId> current = co_await off_io(*hub, head);
  const std::shared_ptr<MediaService> media = media_service_or_null(*hub);
  if (!current || !media) co_return Round::skipped;
  Result<uint64_t> left = co_await fetch_previews(hub, project);
  if (!left) {
    emit_event(*hub, media_event(*project, {{"error", Json(left.error().joined())}}));
    co_return Round::failed;
  }
  if (*left > 0) co_return Round::waiting;
  if (!media->no_previews_ahead.load() && project_has_teammates(*project))
    co_await make_previews_ahead(hub, project, media);
  co_return Round::nothing_waiting;
}

}  // namespace

Task<> photo_previews_worker(std::weak_ptr<Hub> weak_hub, std::weak_ptr<Project> weak_project) {
  BroadcastReceiver<ObjectId> heads;
  TaskClock* clock = nullptr;
  std::shared_ptr<EndFlag> run_end;
  bool running = false;
  {
    const std::shared_ptr<Hub> hub = weak_hub.lock();
    const std::shared_ptr<Project> project = weak_project.lock();
    if (hub && project) {
      heads = project->head_updates.subscribe();
      clock = &worker_clock(*hub);
      run_end = hub->run_end;
      running = true;
    }
  }
  bool nothing_waiting = false;  // the last pass left no photo waiting
  while (running) {
    co_await media_worker_wait(&heads, *clock, nothing_waiting ? kPreviewsIdleMs : kPreviewsWaitingMs, run_end);
    std::shared_ptr<Hub> hub = weak_hub.lock();
    std::shared_ptr<Project> project = weak_project.lock();
    if (!hub || !project || hub->stopping.load() || project->left.load()) {
      running = false;
      continue;
    }
    const Round round = co_await previews_round(hub, project);
    // Held only for the pass: a run that ended is let go while this waits.
    hub.reset();
    project.reset();
    if (round == Round::waiting) nothing_waiting = false;
    if (round == Round::nothing_waiting) nothing_waiting = true;
    if (round == Round::failed) co_await media_worker_wait(nullptr, *clock, kPreviewsFailurePauseMs, run_end);
  }
}

void spawn_photo_previews_worker(const std::shared_ptr<Hub>& hub, const std::shared_ptr<Project>& project) {
  const std::shared_ptr<AppTaskEnv> env = app_task_env(*hub);
  if (!env) return;  // only a run hands this out, and it installed its environment first
  // A strand of its own: the worker's "first of" wait delivers its cancellation there.
  auto strand = asio::make_strand(env->executor);
  asio::co_spawn(strand, photo_previews_worker(hub, project), asio::detached);
}

}  // namespace holvan
