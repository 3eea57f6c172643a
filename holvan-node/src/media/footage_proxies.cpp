/*
 * Fetches proxies of a project's footage from online teammates, stores them as files and has them
 * applied in the Cadra window. footage_proxy_worker repeats this per project: it waits, takes
 * strong handles, and runs fetch_footage_proxies through worker_round. A pass picks the footage
 * not linked as hashed, fills in missing names, then fetches, stores and applies one proxy after
 * another over a single FetchRun. When nothing needs a proxy it may instead make proxies of its
 * own footage for the teammates. The outcome of a pass sets how long the worker waits before the
 * next.
 */
#include "media/footage_proxies.hpp"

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
#include <system_error>
#include <utility>
#include <vector>

#include "apps/app_tasks.hpp"
#include "apps/cadra/cadra_footage.hpp"
#include "blobs/blob_store.hpp"
#include "media/make_media.hpp"
#include "media/media_files.hpp"
#include "node/teammates.hpp"
#include "media/worker_waits.hpp"
#include "node/folder_files.hpp"
#include "node/media_records.hpp"
#include "sync/membership.hpp"
#include "transports/process.hpp"

namespace holvan {

namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

// The role "preview" asks for the proxy and "info" is used just to learn a name.
Json media_request(const std::string& hash, std::string_view role) {
  return Json(JsonObject{{"hash", hash}, {"op", "media"}, {"role", std::string(role)}});
}

// "{stem}_proxy.mp4": the stem of the offered name's last component, or the
// footage hash's first 12 characters when it has none.
std::string proxy_file_name(std::string_view offered, const std::string& footage) {
  // Both separators count, so a Windows path is cut on Linux too: C:\clips\A001.mov gives
  // "A001_proxy.mp4". A leading dot is not an extension, so ".mov" becomes ".mov_proxy.mp4". A
  // name that ends in a separator leaves nothing, and the hash is used.
  const size_t cut = offered.find_last_of("/\\");
  std::string component = utf8_lossy(cut == std::string_view::npos ? offered : offered.substr(cut + 1));
  const size_t dot = component.rfind('.');
  if (dot != std::string::npos && dot != 0) component.resize(dot);
  if (component.empty()) component = footage.substr(0, 12);
  return component + "_proxy.mp4";
}

// The overload with an error code makes a missing or unreadable path false instead of an
// exception.
bool is_regular_file_at(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// A proxy may be as large as its original, and for small originals up to the floor, since a short
// clip's proxy can outgrow it.
uint64_t largest_proxy(const AssetRef& original) { return std::max(original.size, kLargestProxyFloor); }

struct GotProxy {
  Offer offer;
  uint64_t moved = 0;  // bytes that came over the blob connection
};

// The proxy of footage `hash` from the first teammate online that sends one.
// Each failed attempt is logged; none: nobody could.
Task<std::optional<GotProxy>> fetch_proxy(const std::shared_ptr<Hub>& hub, const std::shared_ptr<Project>& project,
                                          const std::shared_ptr<FetchRun>& run, const std::string& hash,
                                          const AssetRef& original) {
  FetchPolicy policy;
  policy.request = media_request(hash, "preview");
  policy.largest = largest_proxy(original);
  const std::string short_hash = hash.substr(0, 8);
  // A pointer only: the text outlives the fetch, which ends before this returns.
  const std::string* of = &short_hash;
  // `offered` separates a teammate that had the proxy but failed to deliver it from one that had
  // none to offer.
  policy.failed = [of](const std::string& device, const Error& error, bool offered) {
    const std::string who = device.substr(0, 8);
    if (offered)
      media_log("proxy from " + who + ": " + log_safe(error.joined()));
    else
      media_log(who + " has no proxy of " + *of + ": " + log_safe(error.joined()));
  };
  std::expected<Fetched, FetchFailure> fetched = co_await fetch_from_teammates(hub, project, std::move(policy), run);
  // The reasons are dropped here because the callback above has logged each of them.
  if (!fetched) co_return std::nullopt;
  co_return GotProxy{std::move(fetched->offer), fetched->received};
}

// The first offer a teammate online gives for footage `hash` ("info");
// failures are neither logged nor kept.
Task<std::optional<Offer>> ask_name(const std::shared_ptr<Project>& project, const std::shared_ptr<FetchRun>& run,
                                    const std::string& hash) {
  const Json request = media_request(hash, "info");
  std::optional<Offer> named;
  for (const std::string& device : online_teammates(*project)) {
    if (named) break;
    Result<Json> answer = co_await run->ask(device, request);
    if (!answer) continue;
    // The first readable offer ends the search, even if its name is empty; an empty name is asked
    // for again in the next pass.
    if (Result<Offer> offer = offer_from_value(*answer)) named = std::move(*offer);
  }
  co_return named;
}

// The proxy as a file of the project's previews folder, recorded in
// cadra.json; the file's path.
Result<std::string> store_proxy(MediaService& media, Project& project, const std::string& hash,
                                const AssetRef& original, const Offer& offer) {
  const fs::path folder = media.media_dir / "previews" / project.id().hex().substr(0, 8);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(Error::from_error_code(ec).context("cannot create " + folder.string()));
  const ObjectId blob = HV_TRY(parse_blob_hash(offer.hash));
  const fs::path path = media_file_path(folder, proxy_file_name(offer.name, hash), std::nullopt, offer.hash);
  // The file is written before the state names it, so a recorded path points to a file that was
  // there. If the state update fails, the file stays behind unrecorded.
  HV_TRYV(media.store->export_blob(blob, path, ExportMode::copy));
  const std::string text = path.string();
  HV_TRYV(update_cadra_state(project, [&](CadraState& state) -> Result<> {
    CadraMedia& entry = state.media[hash];
    // A name already known is kept. The size is the original's, not the proxy's, while the hash
    // below is that of the proxy.
    if (entry.name.empty()) entry.name = offer.name;
    entry.size = original.size;
    entry.proxy = text;
    entry.proxy_hash = offer.hash;
    return {};
  }));
  return text;
}

// Proxies made ahead of the teammates' asking, for footage the window plays
// from its original and the previews index lacks; the first failure stops
// it for the life of the run.
Task<> make_proxies_ahead(const std::shared_ptr<Hub>& hub, const std::shared_ptr<Project>& project,
                          MediaService& media, const FootageList& footage, const FootageLinks& table) {
  bool going = true;
  for (const auto& entry : footage) {
    if (!going) break;
    const std::string& hash = entry.first;
    auto link = table.find(hash);
    // Footage that is not linked as hashed is left out, as the proxy is to be made from the
    // original.
    if (link == table.end() || link->second.source != CadraMediaSource::hashed) continue;
    // Makes the loop repeatable: proxies made in an earlier pass are skipped, so only new footage
    // costs work.
    const bool made = media.previews.with([&](const PreviewIndex& index) { return index.contains(hash); });
    if (made) continue;
    const Json request(JsonObject{{"hash", hash}, {"role", "preview"}});
    Result<Offer> offer = co_await make_footage_media(hub, project, request);
    if (offer) continue;
    media_log("proxies are not made ahead on this device: " + log_safe(offer.error().joined()));
    // Set on the media service, so may_make_ahead refuses in later passes and for the other
    // projects of this hub as well.
    media.no_previews_ahead = true;
    going = false;
  }
}

// Without teammates in the project nobody would ask for the proxies, so none are made ahead.
bool may_make_ahead(const std::shared_ptr<Hub>& hub, const Project& project) {
  const std::shared_ptr<MediaService> media = media_service_or_null(*hub);
  return media && !media->no_previews_ahead.load() && project_has_teammates(project);
}

}  // namespace

Json proxies_failure_event(const Project& project, const Error& error) {
  return Json(JsonObject{{"error", error.joined()}, {"event", "media"}, {"project", project.id().hex()}});
}

// A proxy nobody could send is counted as skipped and the pass goes on. A failure to list, store
// or apply ends the pass with that error, and what was already stored and recorded is kept for the
// next one.
Task<Result<ProxiesPass>> fetch_footage_proxies(std::shared_ptr<Hub> hub, std::shared_ptr<Project> project,
                                                FetchRunOptions options) {
  const std::string id = project->id().hex();
  auto list = [&] { return list_footage(*project); };
  Result<FootageList> footage = co_await off_io(*hub, list);
  if (!footage) co_return std::unexpected(std::move(footage).error());
  auto read_table = [&] { return cadra_footage_table_op(*project, *hub); };
  Result<FootageLinks> table = co_await off_io(*hub, read_table);
  if (!table) co_return std::unexpected(std::move(table).error());

  // Footage the table lacks, or links to something other than the hashed original.
  std::vector<std::string> needed;
  for (const auto& [hash, original] : *footage) {
    auto link = table->find(hash);
    if (link == table->end() || link->second.source != CadraMediaSource::hashed) needed.push_back(hash);
  }
  const uint64_t n_needed = needed.size();
  auto read_state = [&] { return read_cadra_state(*project); };
  // A snapshot that ages during the waits below; it serves for choosing, and writes go through
  // update_cadra_state.
  CadraState state = co_await off_io(*hub, read_state);

  // One session and one blob connection per teammate for the whole pass.
  const std::shared_ptr<FetchRun> run = FetchRun::make(hub, project, std::move(options));

  std::map<std::string, std::string> names;
  for (const std::string& hash : needed) {
    // A name already recorded saves asking the teammates again in each pass.
    if (auto it = state.media.find(hash); it != state.media.end() && !it->second.name.empty()) continue;
    if (std::optional<Offer> named = co_await ask_name(project, run, hash)) names[hash] = std::move(named->name);
  }
  if (!names.empty()) {
    // A fresh read under the folder lock: only the names and sizes change.
    auto write_names = [&] {
      // Merges into the state as it is now, so that changes made while the teammates were being
      // asked are not overwritten.
      return update_cadra_state(*project, [&](CadraState& fresh) -> Result<> {
        for (const auto& [hash, name] : names) {
          CadraMedia& entry = fresh.media[hash];
          entry.name = name;
          // at() finds the entry, because the keys of `names` come from `needed`, which was filled
          // from the footage list.
          entry.size = footage->at(hash).size;
        }
        // The later search for missing proxies then works on the state just written.
        state = fresh;
        return {};
      });
    };
    Result<> written = co_await off_io(*hub, write_names);
    if (!written) co_return std::unexpected(std::move(written).error());
  }

  Result<std::shared_ptr<MediaService>> media = media_service(*hub);
  if (!media) co_return std::unexpected(std::move(media).error());

  std::vector<std::string> waiting;
  auto find_waiting = [&] {
    for (const std::string& hash : needed) {
      auto it = state.media.find(hash);
      // A recorded proxy whose file has since been deleted counts as waiting and is fetched again.
      // With 5 needed and 2 files present, 3 wait.
      if (it == state.media.end() || !it->second.proxy || !is_regular_file_at(*it->second.proxy))
        waiting.push_back(hash);
    }
  };
  co_await off_io(*hub, find_waiting);
  const uint64_t n_waiting = waiting.size();
  uint64_t received = 0, skipped = 0, moved = 0;
  const uint64_t start = run->clock().now_ms();
  if (n_waiting > 0)
    emit_event(*hub, Json(JsonObject{{"event", "media"},
                                     {"files_ready", n_needed - n_waiting},
                                     {"files_waiting", n_waiting},
                                     {"project", id}}));

  // Kept in a variable instead of returned at once, so that a failure inside the loop still
  // reaches run->close().
  std::optional<Error> failed;
  for (const std::string& hash : waiting) {
    if (failed) break;
    const AssetRef& original = footage->at(hash);
    std::optional<GotProxy> got = co_await fetch_proxy(hub, project, run, hash, original);
    if (!got) {
      // Nobody could send it now; the pass then reports itself busy and a later one tries again.
      ++skipped;
      continue;
    }
    auto store = [&] { return store_proxy(**media, *project, hash, original, got->offer); };
    Result<std::string> stored = co_await off_io(*hub, store);
    if (!stored) {
      failed = std::move(stored).error();
      continue;
    }
    drop_allowed_hashes(**media, project->id());
    ++received;
    moved += got->moved;
    // Applied after each file, so the window gets every proxy as it arrives and not only at the
    // end of a long pass.
    Result<uint64_t> applied = co_await refresh_cadra_media(hub, project);
    if (!applied) {
      failed = std::move(applied).error();
      continue;
    }
    const uint64_t now = run->clock().now_ms();
    // With 5 needed and 3 waiting at first, one received and one skipped give 5 + 1 - 3 = 3 ready
    // and 3 - 1 - 1 = 1 waiting. The time is held at 0 if the clock went backwards.
    emit_event(*hub, Json(JsonObject{{"applied", *applied},
                                     {"event", "media"},
                                     {"file", got->offer.name},
                                     {"files_ready", n_needed + received - n_waiting},
                                     {"files_waiting", n_waiting - skipped - received},
                                     {"mb_done", original_mb(moved)},
                                     {"ms", now > start ? now - start : 0},
                                     {"project", id}}));
  }
  run->close();
  if (failed) co_return std::unexpected(std::move(*failed));

  // Runs even when nothing was fetched, since a proxy already on disk may still have to be linked
  // in the window. An event goes out only if something changed.
  Result<uint64_t> applied = co_await refresh_cadra_media(hub, project);
  if (!applied) co_return std::unexpected(std::move(applied).error());
  if (*applied != 0)
    emit_event(*hub, Json(JsonObject{{"applied", *applied}, {"event", "media"}, {"project", id}}));

  // Making proxies takes its turn only when this device misses nothing itself.
  if (n_needed == 0 && may_make_ahead(hub, *project))
    co_await make_proxies_ahead(hub, project, **media, *footage, *table);

  // Counted after the last refresh, so it shows what the window still lacks.
  auto count = [&] { return cadra_waiting_count_op(*project, *hub); };
  Result<size_t> window_waiting = co_await off_io(*hub, count);
  if (!window_waiting) co_return std::unexpected(std::move(window_waiting).error());
  // Needed footage keeps the pass busy even when its proxies are all here, so the worker goes on
  // looking at the shorter interval.
  co_return ProxiesPass{*window_waiting != 0 || n_needed != 0 || skipped != 0, uint64_t(*window_waiting)};
}

// --- The worker --------------------------------------------------------------

namespace {

// `over` ends the worker, `busy` and `idle` set the next interval, and `failed` and `skipped`
// leave it as it was.
enum class Round { idle, busy, failed, skipped, over };

// One turn of the worker with strong handles, let go of before it waits again.
Task<Round> worker_round(std::shared_ptr<Hub> hub, std::shared_ptr<Project> project) {
  // Checked at the start of each turn, so a worker whose hub stops or whose project is left ends
  // at its next wake-up.
  if (hub->stopping.load() || project->left.load()) co_return Round::over;
  auto has_head = [&] { return read_head(*project).has_value(); };
  const bool head = co_await off_io(*hub, has_head);
  // A project without a head, or a hub without a media service, is not an error: the worker simply
  // looks again later.
  if (!head || !media_service_or_null(*hub)) co_return Round::skipped;
  Result<ProxiesPass> pass = co_await fetch_footage_proxies(hub, project);
  if (!pass) {
    // The failure is reported as an event and the worker carries on.
    emit_event(*hub, proxies_failure_event(*project, pass.error()));
    co_return Round::failed;
  }
  co_return pass->busy ? Round::busy : Round::idle;
}

}  // namespace

// Holds only weak handles while it waits, so a sleeping worker does not keep the hub or the
// project alive. If either is gone at the start, the loop is not entered.
Task<> footage_proxy_worker(std::weak_ptr<Hub> weak_hub, std::weak_ptr<Project> weak_project, TaskClock& clock) {
  BroadcastReceiver<ObjectId> heads;
  std::shared_ptr<EndFlag> run_end;
  bool going = false;
  {
    const std::shared_ptr<Hub> hub = weak_hub.lock();
    const std::shared_ptr<Project> project = weak_project.lock();
    if (hub && project) {
      heads = project->head_updates.subscribe();
      // Its own handle to the flag, as the hub may go while the worker waits on it.
      run_end = hub->run_end;
      going = true;
    }
  }
  // The first pass comes after the short interval.
  bool quick = true;
  while (going) {
    co_await media_worker_wait(&heads, clock, quick ? kProxiesBusyMs : kProxiesIdleMs, run_end);
    // Stays `over` when a handle can no longer be locked, which ends the loop.
    Round round = Round::over;
    {
      std::shared_ptr<Hub> hub = weak_hub.lock();
      std::shared_ptr<Project> project = weak_project.lock();
      if (hub && project) round = co_await worker_round(std::move(hub), std::move(project));
    }
    switch (round) {
      case Round::over: going = false; break;
      case Round::busy: quick = true; break;
      case Round::idle: quick = false; break;
      // An extra wait on top of the normal one, without the head channel, so that a stream of new
      // heads does not make a failing pass repeat at once.
      case Round::failed: co_await media_worker_wait(nullptr, clock, kProxiesFailedMs, run_end); break;
      case Round::skipped: break;
    }
  }
}

// Starts the worker detached: nobody waits for it, and it ends by itself through Round::over.
void spawn_footage_proxy_worker(const std::shared_ptr<Hub>& hub, const std::shared_ptr<Project>& project) {
  const std::shared_ptr<AppTaskEnv> env = app_task_env(*hub);
  if (!env) return;  // the starter is only given to a run, which installed its environment first
  // The worker keeps this as a reference, so the clock has to outlive it.
  TaskClock& clock = env->clock ? *env->clock : SystemTaskClock::instance();
  auto strand = asio::make_strand(env->executor);
  // The strong handles turn into weak ones as the arguments are passed, so the spawned coroutine
  // owns neither object.
  asio::co_spawn(strand, footage_proxy_worker(hub, project, clock), asio::detached);
}

}  // namespace holvan
