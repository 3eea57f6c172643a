// The members synchronisation of a signed-in run: bringing each shared
// project's members log in line with the service's list of members. Sharing
// is not built yet, so the task says so once and ends; nothing pretends that
// the members were brought in line.
#pragma once

#include <asio/any_io_executor.hpp>

#include <memory>
#include <string_view>

#include "node/hub.hpp"
#include "runtime/runtime.hpp"
#include "account/vnt.hpp"

namespace holvan {

inline constexpr std::string_view kMembersNotSyncedLine =
    "[holvand] members of shared projects are not brought in line with Vantiro yet";

// The task's body. For now: logs kMembersNotSyncedLine and ends, holding
// nothing of the hub.
Task<> members_sync_task(std::shared_ptr<Hub> hub, LogFn log);

// Starts members_sync_task on `ex` and returns at once; nobody waits for it.
void spawn_members_sync(std::shared_ptr<Hub> hub, asio::any_io_executor ex, LogFn log = log_to_stderr);

}  // namespace holvan
