// The tasks of an open project: one watch task per teammate device and, for
// a project bound to a real app, the app watcher and the media side's start.
// A run installs its environment in the Hub (`install_app_tasks`, or
// `node_parts_for_run`, which also gives start_node its hooks); before that
// nothing can start and the calls only log.
//
// Device ids are compared in their canonical form, 64 lowercase hex digits,
// so an id written in upper case cannot start a second watch of a teammate
// or a watch of this device itself.
//
// The teammate watch task and the previews worker come from the sync and
// media sides through the environment. Until they are given, starting them
// is a visible no-op: a log line and a counter, and the teammate stays in
// `watched` for the run, so no second start is attempted.
//
// Test seam: `AppTaskParts::app_form` (bring_to_app.hpp) lets a test reach
// the app watcher, bringing changes in and the app operations of a project
// bound to an app family this daemon does not build yet, with a fake
// connector. The daemon leaves it empty.
#pragma once

#include <asio/any_io_executor.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "apps/app_watcher.hpp"
#include "apps/bring_to_app.hpp"
#include "apps/imara/tile_transfer.hpp"
#include "node/hub.hpp"
#include "node/node_start.hpp"
#include "runtime/runtime.hpp"

namespace holvan {

// The sync protocol's task that keeps a session with one teammate's daemon.
using WatchTeammateTask = std::function<Task<>(std::shared_ptr<Project> project, std::string device,
                                               std::shared_ptr<Hub> hub, std::shared_ptr<Notifier> restarts)>;
// The media side's start of a Sorel or Cadra project's worker.
using SpawnPreviewsWorker = std::function<void(const std::shared_ptr<Hub>&, const std::shared_ptr<Project>&)>;
// The media side's start of one footage's download, as a task of its own.
using SpawnFootageWorker =
    std::function<void(const AssetRef& original, const std::shared_ptr<Hub>&, const std::shared_ptr<Project>&)>;

// What a run gives beside its runtime; every member may stay empty.
struct AppTaskParts {
  TaskClock* clock = nullptr;  // none: the system clock
  WatchTeammateTask watch_teammate_task;
  SpawnPreviewsWorker spawn_previews_worker;
  SpawnFootageWorker spawn_footage_worker;
  AskForTiles ask_for_tiles;  // none: an Imara window's tiles all come raw
  AppFormHook app_form;
  AppWatchHooks app_watch;
};

struct AppTaskEnv {
  asio::any_io_executor executor;
  BlockingPool* blocking = nullptr;
  TaskClock* clock = nullptr;
  WatchTeammateTask watch_teammate_task;
  SpawnPreviewsWorker spawn_previews_worker;
  SpawnFootageWorker spawn_footage_worker;
  AskForTiles ask_for_tiles;
  AppFormHook app_form;
  AppWatchHooks app_watch;

  // Starts during the run, whether the part started was there or not.
  std::atomic<uint64_t> teammate_watch_starts{0};
  std::atomic<uint64_t> previews_worker_starts{0};
  std::atomic<uint64_t> app_watcher_starts{0};
};

// Puts the run's environment into the Hub unless one is there already; gives the one in place.
std::shared_ptr<AppTaskEnv> install_app_tasks(Hub& hub, asio::any_io_executor executor, BlockingPool& blocking,
                                              AppTaskParts parts = {});
// None before install_app_tasks.
std::shared_ptr<AppTaskEnv> app_task_env(const Hub& hub);

// Runs blocking work (files, the store, app calls) on the run's blocking
// pool; before a run installed one (the node alone in a test), in place.
template <typename F>
Task<std::invoke_result_t<F&>> off_io(const Hub& hub, F fn) {
  const std::shared_ptr<AppTaskEnv> env = app_task_env(hub);
  if (env && env->blocking) co_return co_await run_blocking(*env->blocking, std::move(fn));
  co_return fn();
}

// Installs the environment and gives start_node's hooks for the run: its
// teammate watchers and app tasks (the other members of NodeParts keep
// their defaults). The hooks hold the Hub weakly.
NodeParts node_parts_for_run(const std::shared_ptr<Hub>& hub, Runtime& runtime, AppTaskParts parts = {});
NodeParts node_parts_for_run(const std::shared_ptr<Hub>& hub, asio::any_io_executor executor, BlockingPool& blocking,
                             AppTaskParts parts = {});

// The 64 lowercase hex digits of a device id text, or none when it is no device id.
std::optional<std::string> canonical_device_id(std::string_view text);

// Adds a teammate to peers.json (canonical form) and watches it. Fails with
// "a device id is 64 hex characters", when the id is this device's own, or
// with the failure to write peers.json; nothing is written or started then.
Result<> add_teammate_device(const std::shared_ptr<Hub>& hub, const std::shared_ptr<Project>& project,
                             std::string_view device);

// Starts the watch task of a teammate unless it is this device or one runs
// already. Never fails: a text that is no device id is logged and passed over.
void watch_teammate(const std::shared_ptr<Hub>& hub, const std::shared_ptr<Project>& project, std::string_view device);

// By the binding: nothing for the toy editor; otherwise the media slot, the
// Imara binding's hub slot or the media worker, and an app watcher. Each call
// starts a new watcher: call it once per project and run.
void start_app_tasks(const std::shared_ptr<Hub>& hub, const std::shared_ptr<Project>& project);

}  // namespace holvan
