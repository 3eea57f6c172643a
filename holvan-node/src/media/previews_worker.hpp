// The media worker of a Sorel project: every photo of the head that the
// catalog does not show gets a preview from a teammate (a Prevex package,
// else a JPEG), kept under <media>/previews/<first 8 hex of the project id>,
// entered in media.json and swapped into the catalog one photo at a time,
// with "media" events for the apps. Once every photo is shown, previews of
// this computer's own originals are made ahead, so teammates need not wait
// for them.
#pragma once

#include <cstdint>
#include <memory>

#include "media/fetch.hpp"
#include "node/hub.hpp"
#include "runtime/runtime.hpp"

namespace holvan {

// The worker's waits between passes, on the run's clock.
inline constexpr uint64_t kPreviewsWaitingMs = 3000;  // photos wait, or no pass ran yet
inline constexpr uint64_t kPreviewsIdleMs = 10000;    // the last pass left nothing waiting
inline constexpr uint64_t kPreviewsFailurePauseMs = 5000;
// A preview is never refused for size below this, whatever its original's size.
inline constexpr uint64_t kPreviewFloorBytes = uint64_t(64) << 20;

// One pass: the photos the catalog lacks, those with a usable received
// file applied again at once, the others fetched from the teammates online
// (one fetch run for the pass) and applied one by one. The number of photos
// that no teammate could send, or the failure that ended the pass.
// `options` reach the pass's fetch run (its clock is the pass's clock).
Task<Result<uint64_t>> fetch_previews(std::shared_ptr<Hub> hub, std::shared_ptr<Project> project,
                                      FetchRunOptions options = {});

// Runs passes whenever a new head is announced, or after the wait, until
// the project is left or the run stops. Holds neither between passes.
// Its waits need a strand (a "first of" wait): spawn_photo_previews_worker
// gives it one.
Task<> photo_previews_worker(std::weak_ptr<Hub> hub, std::weak_ptr<Project> project);

// The worker as a task of its own on the run's executor, not awaited.
void spawn_photo_previews_worker(const std::shared_ptr<Hub>& hub, const std::shared_ptr<Project>& project);

}  // namespace holvan
