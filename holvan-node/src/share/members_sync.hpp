// The members synchronisation of a signed-in run: a pass over the shared
// projects this account owns or administers at start, then one 300 s after
// each pass ends, bringing each project's members log in line with the
// service's list. Projects are taken one at a time; a failure is logged and
// the pass goes on.
#pragma once

#include <asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>

#include "node/hub.hpp"
#include "runtime/runtime.hpp"

namespace holvan {

inline constexpr uint64_t kMembersSyncPauseMs = 300000;

// One pass over the registered projects.
Task<> members_sync_pass(std::shared_ptr<Hub> hub);

// Passes until the run ends. Between passes it holds the Hub weakly, so a
// pause still running when the run ends keeps nothing of it.
Task<> members_sync_task(std::weak_ptr<Hub> hub);

// Starts members_sync_task on `ex` and returns at once; nobody waits for it.
void spawn_members_sync(const std::shared_ptr<Hub>& hub, asio::any_io_executor ex);

}  // namespace holvan
