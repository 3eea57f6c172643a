// Proxies of a Cadra project's footage, kept in place without anybody asking:
// for footage the window does not play from its original here, the name is
// learnt from a teammate ("info"), the proxy is fetched ("preview") into
// <media>/previews/<first 8 hex of the project id>, recorded in cadra.json
// and handed to the window. On a computer that plays every footage from its
// original, proxies are made ahead for the teammates instead.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "json.hpp"
#include "media/fetch.hpp"
#include "node/hub.hpp"
#include "runtime/runtime.hpp"

namespace holvan {

// The worker's waits: after a pass that left work behind, after an idle
// one, and the extra sleep after a failed one.
inline constexpr uint64_t kProxiesBusyMs = 2000;
inline constexpr uint64_t kProxiesIdleMs = 6000;
inline constexpr uint64_t kProxiesFailedMs = 4000;
// A proxy is accepted up to the larger of its original's size and this.
inline constexpr uint64_t kLargestProxyFloor = 64u << 20;

struct ProxiesPass {
  bool busy = false;          // footage still needed, skipped, or items the window has not taken
  uint64_t window_waiting = 0;  // items the window has not taken yet
};

// One pass over the project's footage: names, proxies, the window's refresh,
// making ahead, and the window's count of items it has not taken. All
// fetches of the pass share one fetch run. Every cadra.json write is a fresh
// read-change-write of this pass's own fields only.
Task<Result<ProxiesPass>> fetch_footage_proxies(std::shared_ptr<Hub> hub, std::shared_ptr<Project> project,
                                                FetchRunOptions options = {});

// The "media" event of a failed pass: {"error", "event", "project"}.
Json proxies_failure_event(const Project& project, const Error& error);

// Passes one after another: 2 s after a busy pass, 6 s after an idle one,
// 4 s more after a failed one (its failure emitted), at once on a new head.
// No pass runs while the project has no head or media has not started.
// Between passes only weak handles are kept; the worker ends once the Hub
// or the Project is gone, the project is left or the run is stopping. All
// waits are on `clock`, which must outlive the worker.
Task<> footage_proxy_worker(std::weak_ptr<Hub> hub, std::weak_ptr<Project> project, TaskClock& clock);

// The run's start of a Cadra project's worker: on a strand of the app
// tasks' executor, not awaited. Nothing before the run installed its app
// tasks.
void spawn_footage_proxy_worker(const std::shared_ptr<Hub>& hub, const std::shared_ptr<Project>& project);

}  // namespace holvan
