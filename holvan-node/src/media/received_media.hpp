// Putting media files received for a Sorel project's photos (previews or
// originals) in place: the catalog recorded first, media.json written with
// the new entries, then the catalog swapped over to them. Previews and
// originals of one project are applied one run at a time: the whole run
// holds the project's `media_lock` (each catalog call takes the Sorel slot
// lock itself, under it).
#pragma once

#include <cstdint>
#include <memory>

#include "apps/sorel/sorel_ops.hpp"
#include "node/hub.hpp"
#include "runtime/runtime.hpp"

namespace holvan {

// Records the catalog as it stands (a new head goes out on `head_updates`),
// writes media.json with `pairs` put in (a photo already listed is
// replaced), then has the catalog show them; `originals` tells the swap
// that the files are originals, whose preview photos go. The swap's count
// of items it applied again. media.json stays as it was when the recording
// fails, and keeps the new entries when the swap fails, so the next pass
// finds them and tries again.
Task<Result<uint64_t>> apply_received_media(std::shared_ptr<Hub> hub, std::shared_ptr<Project> project,
                                            ReceivedMedia pairs, bool originals);

}  // namespace holvan
