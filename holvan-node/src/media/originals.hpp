// Originals fetched from teammates on request: the footage of a Cadra
// project's clips, the original of a Sorel project's photo. The bytes come
// through the shared fetch; here they are exported into
// <media>/originals/<first 8 hex of the project id>, recorded where the bound
// app finds them, and reported as "original" events. The last event of each
// fetch stays in `original_fetches` under its key: a footage's hash text, or
// a photo's name.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "json.hpp"
#include "media/fetch.hpp"
#include "node/hub.hpp"
#include "records.hpp"
#include "runtime/runtime.hpp"

namespace holvan {

// The progress of one original's fetch. Progress points may come from the
// blob transfer's verifying thread; the context takes care of itself.
class OriginalProgress {
 public:
  // `photo`: the events name the file under "photo", else under "file".
  OriginalProgress(Hub& hub, std::string project, std::string key, bool photo, TaskClock& clock);

  // The teammate's offered name, which the events carry; set for each teammate asked.
  void offered(std::string name);

 private:
  friend void emit_original_progress(OriginalProgress& progress, uint64_t done, uint64_t total);
  Hub& hub_;
  const std::string project_;
  const std::string key_;
  const bool photo_;
  TaskClock& clock_;
  std::mutex mu_;
  std::string name_;
  std::optional<uint64_t> last_ms_;  // none: nothing reported yet
};

// A "downloading" event, put in `original_fetches` and emitted: the first
// one always, then at most one a whole second, and always the one where
// `done` reached `total`.
void emit_original_progress(OriginalProgress& progress, uint64_t done, uint64_t total);

// The run's clock, or the system's before a run installed one.
TaskClock& originals_clock(const Hub& hub);

// The footage's original from a teammate, into the bound Cadra window:
// {"file", "mb", "ms", "swap_ms"}.
Task<Result<Json>> fetch_original_file(std::shared_ptr<Hub> hub, std::shared_ptr<Project> project, AssetRef asset);
// A photo's original from a teammate, into the catalog:
// {"mb", "ms", "photo", "swap_ms"}.
Task<Result<Json>> fetch_photo_original_file(std::shared_ptr<Hub> hub, std::shared_ptr<Project> project,
                                             std::string name, AssetRef asset);

// What follows once the blob is complete in the store: the export into the
// originals folder, then for footage cadra.json's entry, the window's
// relink and the footage refresh; for a photo, its new media.json entry
// swapped into the catalog and the preview file it was shown from removed.
Task<Result<Json>> finish_footage_original(std::shared_ptr<Hub> hub, std::shared_ptr<Project> project,
                                           AssetRef asset, Fetched fetched);
Task<Result<Json>> finish_photo_original(std::shared_ptr<Hub> hub, std::shared_ptr<Project> project,
                                         std::string name, AssetRef asset, Fetched fetched);

// The fetch's last event: "ready" with the result's values (null for one
// that is missing), or "failed" with the error's whole text. Put in
// `original_fetches` when media has started, then emitted.
void end_original_fetch(Hub& hub, const Project& project, const std::string& key, bool photo,
                        const Result<Json>& result);

// The task bodies: the fetch, then its last event.
Task<> footage_worker(AssetRef asset, std::shared_ptr<Hub> hub, std::shared_ptr<Project> project);
Task<> photo_original_worker(std::string name, AssetRef asset, std::shared_ptr<Hub> hub,
                             std::shared_ptr<Project> project);

// The run's start of a footage's download (`AppTaskParts::spawn_footage_worker`):
// `footage_worker` as a task of its own on the run's executor.
void start_footage_worker(const AssetRef& asset, const std::shared_ptr<Hub>& hub,
                          const std::shared_ptr<Project>& project);

}  // namespace holvan
