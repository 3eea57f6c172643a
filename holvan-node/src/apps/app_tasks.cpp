/*
 * Puts the environment for background tasks on the hub and starts those tasks for a project: one
 * watch per teammate device, and an app watcher with the media work its binding family needs. The
 * environment has to be installed first; until then both start functions log a line and return
 * without starting anything. The node reaches them through callbacks, and adding a teammate leads
 * to the same watch start. Tasks are spawned detached on the environment's executor, so no caller
 * waits for them or sees their result.
 */
#include "apps/app_tasks.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "apps/app_watcher.hpp"
#include "apps/imara/raw_tiles.hpp"
#include "node/folder_files.hpp"

namespace holvan {

namespace {

void project_log(const Project& project, std::string_view text) {
  node_log(project.info.name + ": " + std::string(text));
}

}  // namespace

std::shared_ptr<AppTaskEnv> install_app_tasks(Hub& hub, asio::any_io_executor executor, BlockingPool& blocking,
                                              AppTaskParts parts) {
  auto env = std::make_shared<AppTaskEnv>();
  env->executor = std::move(executor);
  // Only the address is kept, so the pool must outlive the environment and the tasks that use it.
  env->blocking = &blocking;
  env->clock = parts.clock ? parts.clock : &SystemTaskClock::instance();
  env->watch_teammate_task = std::move(parts.watch_teammate_task);
  env->spawn_previews_worker = std::move(parts.spawn_previews_worker);
  env->spawn_footage_worker = std::move(parts.spawn_footage_worker);
  env->app_form = std::move(parts.app_form);
  env->app_watch = std::move(parts.app_watch);
  env->ask_for_tiles = std::move(parts.ask_for_tiles);
  hub.app_tasks.set(std::move(env));
  // `env` was moved from on the line before and is empty now, so the result is read back from the
  // hub.
  return *hub.app_tasks.get();
}

// Gives null until an environment is installed; callers test for that before starting work.
std::shared_ptr<AppTaskEnv> app_task_env(const Hub& hub) {
  const auto* env = hub.app_tasks.get();
  return env ? *env : nullptr;
}

NodeParts node_parts_for_run(const std::shared_ptr<Hub>& hub, asio::any_io_executor executor, BlockingPool& blocking,
                             AppTaskParts parts) {
  install_app_tasks(*hub, std::move(executor), blocking, std::move(parts));
  NodeParts node;
  // The callbacks hold the hub weakly, so storing them does not keep it alive. Once the hub is
  // gone they do nothing.
  std::weak_ptr<Hub> weak = hub;
  node.watch_teammate = [weak](const std::shared_ptr<Project>& project, const std::string& device) {
    if (auto hub = weak.lock()) watch_teammate(hub, project, device);
  };
  node.start_app_tasks = [weak](const std::shared_ptr<Project>& project) {
    if (auto hub = weak.lock()) start_app_tasks(hub, project);
  };
  return node;
}

NodeParts node_parts_for_run(const std::shared_ptr<Hub>& hub, Runtime& runtime, AppTaskParts parts) {
  return node_parts_for_run(hub, runtime.executor(), runtime.blocking_pool(), std::move(parts));
}

std::optional<std::string> canonical_device_id(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  auto id = parse_object_id(text);
  if (!id) return std::nullopt;
  // The text is rebuilt from the parsed id, so spellings that parse to the same id compare equal
  // and share one entry in `watched`.
  return id->hex();
}

Result<> add_teammate_device(const std::shared_ptr<Hub>& hub, const std::shared_ptr<Project>& project,
                             std::string_view device) {
  const std::optional<std::string> id = canonical_device_id(device);
  if (!id) return fail("a device id is 64 hex characters");
  // A daemon never watches itself: listing its own id would only look like following someone.
  if (canonical_device_id(own_device_id(*hub)) == id)
    return fail("that is this computer's own device id; add the device id of a teammate's computer");
  // The peer is stored before the watch starts, and a failure here returns without starting one.
  // Success means the peer was added, not that a watch is running.
  HV_TRY(add_peer(*project, *id));
  watch_teammate(hub, project, *id);
  return {};
}

void watch_teammate(const std::shared_ptr<Hub>& hub, const std::shared_ptr<Project>& project,
                    std::string_view device) {
  const std::optional<std::string> id = canonical_device_id(device);
  if (!id) {
    project_log(*project, "a teammate entry is not a device id; passed over");
    return;
  }
  if (canonical_device_id(own_device_id(*hub)) == id) return;  // a daemon does not watch itself
  const std::shared_ptr<AppTaskEnv> env = app_task_env(*hub);
  // This test comes before the insert into `watched`. Otherwise a call made too early would mark
  // the device as watched, and the later call that could start the task would return at once.
  if (!env) {
    project_log(*project, "teammate " + id->substr(0, 8) + " is watched once the node has started");
    return;
  }
  // Testing and inserting happen in one locked step, so of two calls racing for the same device
  // only one goes on to start a task.
  const bool inserted = project->watched.with([&](std::set<std::string>& set) { return set.insert(*id).second; });
  if (!inserted) return;
  auto restarts = std::make_shared<Notifier>();
  std::shared_ptr<Notifier> replaced;
  // The map and the new task share this notifier. A former one is moved out to `replaced`, which
  // stays null for a device with no entry, so dropping it cannot run a destructor while the map is
  // locked.
  project->watch_restarts.with([&](auto& map) { replaced = std::exchange(map[*id], restarts); });
  replaced.reset();  // outside the lock

  // Counted before the check for a task function, so the number also covers starts that end in the
  // log line below.
  env->teammate_watch_starts.fetch_add(1);
  if (!env->watch_teammate_task) {
    project_log(*project, "watching teammate " + id->substr(0, 8) +
                              " is not started: this run has no teammate watcher");
    return;
  }
  asio::co_spawn(env->executor, env->watch_teammate_task(project, *id, hub, std::move(restarts)), asio::detached);
}

void start_app_tasks(const std::shared_ptr<Hub>& hub, const std::shared_ptr<Project>& project) {
  // Nothing here remembers an earlier call: unlike a teammate watch, a second call for the same
  // project spawns another watcher task.
  if (binding_family(clone_binding(*project)) == BindingFamily::toy) return;  // no app to watch
  const std::shared_ptr<AppTaskEnv> env = app_task_env(*hub);
  if (!env) {
    project_log(*project, "the app is watched once the node has started");
    return;
  }
  if (const auto* media = hub->media.get()) attach_node_service(*project, *media);

  // The binding is copied afresh, since it may have changed after the first test. If it became toy
  // in between, no media work starts, but the watcher below is still spawned.
  switch (binding_family(clone_binding(*project))) {
    case BindingFamily::imara:
      set_media_service(hub, project);
      break;
    case BindingFamily::sorel:
    case BindingFamily::cadra:
      env->previews_worker_starts.fetch_add(1);
      if (env->spawn_previews_worker)
        env->spawn_previews_worker(hub, project);
      else
        project_log(*project, "no media worker runs in this node");
      break;
    case BindingFamily::toy: break;  // rebound meanwhile
  }

  env->app_watcher_starts.fetch_add(1);
  // The hooks are copied rather than moved out, because the environment is shared and the next
  // project's start needs them too.
  AppWatchEnv watch{env->clock, env->blocking, env->app_form, env->app_watch};
  asio::co_spawn(env->executor, app_watch_task(project, hub, std::move(watch)), asio::detached);
}

}  // namespace holvan
