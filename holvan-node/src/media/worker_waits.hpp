// The waits of the media workers between passes.
#pragma once

#include <cstdint>
#include <memory>

#include "object_id.hpp"
#include "runtime/runtime.hpp"

namespace holvan {

// Until a new head is announced on `heads` (a message, a lag or the channel's
// end alike; none: not listened for), `ms` pass on the clock, or the run
// ends. Must run on a strand: the losing waits are cancelled.
Task<> media_worker_wait(BroadcastReceiver<ObjectId>* heads, TaskClock& clock, uint64_t ms,
                         std::shared_ptr<EndFlag> run_end);

}  // namespace holvan
