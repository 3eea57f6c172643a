#include "apps/app_watcher.hpp"

#include "node/own_ref.hpp"
#include "node/work_tests.hpp"
#include "node/folder_files.hpp"
#include "node/project_folder.hpp"
#include "repo.hpp"

namespace holvan {

namespace {

struct Pass {
  enum class Kind : uint8_t { nothing, failed, recorded };
  Kind kind = Kind::nothing;
  std::optional<Error> error;
  uint64_t photos = 0;

  static Pass failure(Error e) { return Pass{Kind::failed, std::move(e), 0}; }
};

// One recording under the work lock, on the blocking pool.
Pass record_pass(Project& project, Hub& hub, const AppFormHook& hook, const AppWatchHooks& hooks) {
  // The approval workflow may have put another version in the window meanwhile.
  if (project.sync.shown.get()) return {};
  const std::optional<ObjectId> before = read_head(project);
  auto handle = project_handle(project, hub);
  if (!handle) return Pass::failure(std::move(handle).error());
  // Committed with the head by write_head below.
  handle->flush_with_head = true;
  std::optional<Result<std::optional<ObjectId>>> recorded;
  auto done = run_app_form_or_hook(hook, project, hub, [&](Connector& connector) -> Result<> {
    // The label follows the binding at the moment of recording.
    recorded.emplace(record_app_edit(project, *handle, connector, choose_edit_label(clone_binding(project))));
    if (*recorded) return {};
    return std::unexpected(recorded->error());
  });
  if (!done) return Pass::failure(std::move(done).error());
  if (!**recorded) return {};
  if (auto written = write_head(project, handle->head); !written) return Pass::failure(std::move(written).error());
  if (hooks.before_publish)
    if (auto moved = hooks.before_publish(hub, project); !moved) return Pass::failure(std::move(moved).error());
  if (auto published = publish_own_ref(hub, project); !published)
    return Pass::failure(std::move(published).error());
  return Pass{Pass::Kind::recorded, std::nullopt, count_changed_items(project, before, read_head(project))};
}

}  // namespace

Json saved_event(const Project& project, const std::optional<ObjectId>& head, uint64_t now_ms, uint64_t photos) {
  return Json(JsonObject{
      {"event", Json("saved")},
      {"head", head ? Json(head->short_hex()) : Json(nullptr)},
      {"now_ms", Json(now_ms)},
      {"photos", Json(photos)},
      {"project", Json(project.id().hex())},
  });
}

Json app_failure_event(const Project& project, const Error& error) {
  return Json(JsonObject{
      {"error", Json(error.joined())},
      {"event", Json("app")},
      {"project", Json(project.id().hex())},
  });
}

namespace {

// A view the last run left in the window goes before anything is recorded.
// False while it stays (the app may not be up yet: the next pass tries again).
Task<bool> put_back_left_view(Project& project, Hub& hub, BlockingPool& pool, const AppWatchHooks& hooks,
                              const ShownVersion& left) {
  if (!hooks.restore_left_view) co_return false;
  AsyncLockGuard work = co_await project.work_lock.lock();
  auto body = [&] { return hooks.restore_left_view(hub, project, left); };
  const bool done = co_await run_blocking(pool, body);
  work.unlock();
  co_return done;
}

}  // namespace

Task<> app_watch_task(std::shared_ptr<Project> project, std::weak_ptr<Hub> weak_hub, AppWatchEnv env) {
  BlockingPool& pool = *env.blocking;
  TaskClock& clock = *env.clock;
  std::optional<ShownVersion> left_view = project->sync.shown.get();
  for (bool first = true;; first = false) {
    if (!first || !left_view) co_await clock.sleep_ms(kAppWatchPeriodMs);
    if (project->left.load()) co_return;
    Pass pass;
    {
      std::shared_ptr<Hub> hub = weak_hub.lock();
      if (!hub) co_return;
      if (left_view) {
        if (!co_await put_back_left_view(*project, *hub, pool, env.hooks, *left_view)) continue;
        left_view.reset();
      }
      auto has_head = [&] { return read_head(*project).has_value(); };
      const bool head_there = co_await run_blocking(pool, has_head);
      if (!head_there) continue;  // a project without a head is not recorded
      if (project->sync.shown.get()) continue;
      AsyncLockGuard work = co_await project->work_lock.lock();
      auto body = [&] { return record_pass(*project, *hub, env.app_form, env.hooks); };
      pass = co_await run_blocking(pool, body);
      work.unlock();

      if (pass.kind == Pass::Kind::failed) {
        emit_event(*hub, app_failure_event(*project, *pass.error));
      } else if (pass.kind == Pass::Kind::recorded) {
        // The head may already be a later one brought in by a teammate's change.
        auto head_now = [&] { return read_head(*project); };
        const std::optional<ObjectId> sent = co_await run_blocking(pool, head_now);
        if (sent) project->head_updates.send(*sent);
        const std::optional<ObjectId> head = co_await run_blocking(pool, head_now);
        emit_event(*hub, saved_event(*project, head, clock.now_ms(), pass.photos));
        if (env.hooks.emit_review_event) {
          auto report = [&] { env.hooks.emit_review_event(*hub, *project); };
          co_await run_blocking(pool, report);
        }
      }
    }
    if (pass.kind == Pass::Kind::failed) co_await clock.sleep_ms(kAppWatchFailurePauseMs);
  }
}

}  // namespace holvan
