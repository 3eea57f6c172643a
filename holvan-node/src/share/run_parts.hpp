// What a signed-in run starts of sharing: its environment in the Hub, the
// second chance of newcomers at the sync server's admission, and the members
// synchronisation task.
#pragma once

#include <memory>

#include "account/vnt.hpp"
#include "node/hub.hpp"
#include "node/node_start.hpp"
#include "runtime/runtime.hpp"

namespace holvan {

// sync_node_parts with the newcomer admission, after installing the sharing
// environment (the run's blocking pool, the system clock, `http` for the
// service client: none is the real one).
NodeParts share_node_parts(const std::shared_ptr<Hub>& hub, Runtime& runtime,
                           std::shared_ptr<HttpTransport> http = nullptr);

}  // namespace holvan
