/*
 * The task gives up its hub reference first, then logs one line unless the log function is empty,
 * and ends.
 */
#include "node/members_sync.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

namespace holvan {

Task<> members_sync_task(std::shared_ptr<Hub> hub, LogFn log) {
  hub.reset();
  if (log) log(std::string(kMembersNotSyncedLine));
  co_return;
}

void spawn_members_sync(std::shared_ptr<Hub> hub, asio::any_io_executor ex, LogFn log) {
  asio::co_spawn(ex, members_sync_task(std::move(hub), std::move(log)), asio::detached);
}

}  // namespace holvan
