// A teammate's "media" question on a sync session: which blob to fetch for
// one original of the session's project (the original itself, its preview
// or proxy, or footage's name), as an `Offer`. The project's
// binding, read once, decides the side: Cadra's footage, or photos for
// every other binding.
#pragma once

#include <memory>

#include "json.hpp"
#include "node/hub.hpp"
#include "node/media_records.hpp"
#include "runtime/runtime.hpp"

namespace holvan {

Task<Result<Offer>> serve_media_request(std::shared_ptr<Hub> hub, std::shared_ptr<Project> project, Json request);

// The sync server's answer frame: the offer ("hash", "name", "size"), or
// {"error": the failure with each cause after ": "}.
Task<Json> answer_media_request(std::shared_ptr<Hub> hub, std::shared_ptr<Project> project, Json request);

}  // namespace holvan
