#include "apps/app_ops.hpp"

#include "apps/cadra/cadra_window.hpp"
#include "apps/imara/imara_session.hpp"
#include "apps/sorel/sorel_binding.hpp"
#include "apps/app_tasks.hpp"

#include <mutex>

#include "node/sync_sets.hpp"
#include "node/folder_files.hpp"
#include "node/project_folder.hpp"
#include "records.hpp"
#include "repo.hpp"
#include "toy/toy.hpp"

namespace holvan {

Result<> set_binding(Project& project, Binding binding) {
  // Atomic, so a crash mid-write cannot leave a cut file that would rebind
  // the project to the toy editor at the next start.
  HV_TRYV(write_binding_file(project.folder, binding));
  project.binding.with([&](Binding& b) { b = std::move(binding); });
  project.sorel_session.with([](auto& slot) { slot.reset(); });
  clear_pending_binding_work(project);
  project.cadra_link.with([](auto& slot) { slot.reset(); });
  return {};
}

void clear_pending_binding_work(Project& project) {
  // The session is dropped under its slot lock, so its push to the window
  // runs between two Imara operations, never during one.
  project.imara_session.with([](auto& slot) {
    // Cleared first: a dropped session must not push what it staged.
    if (slot && slot->connector) forget_staged_changes(*slot->connector);
    slot.reset();
  });
}

Result<> with_toy_editor(Project& project, const ConnectorBody& body, bool folder_synced) {
  // The toy editor has no session, but its operations read app.json whole and
  // write it back whole: two at once would lose one's change. They take the
  // Sorel slot's lock, the app lock of the family whose label they share, so
  // they also wait for (and are waited for by) a change of binding.
  std::lock_guard lock(project.sorel_session.mu);
  ToyFile& file = project.toy_file;
  AppItems items = HV_TRY(take_app_items(project));
  ToyEditor toy(std::move(items), file.recorded, std::move(file.unrecorded));
  file.recorded.reset();
  HV_TRYV(body(toy));
  file.recorded = toy.recorded_generation();
  file.unrecorded = toy.unrecorded();
  // `take` moves the items only: the change list stays.
  return put_app_items(project, std::move(toy).take(), toy.changed(), folder_synced);
}

Result<> run_app_form(Project& project, Hub& hub, const ConnectorBody& body, bool folder_synced) {
  const Binding binding = clone_binding(project);
  switch (binding_family(binding)) {
    case BindingFamily::toy: return with_toy_editor(project, body, folder_synced);
    case BindingFamily::sorel:
      // A second copy: the form connects by the binding as it is now.
      return with_sorel_catalog(project, clone_binding(project), hub,
                                [&](SorelConnector&, SorelAdapter& adapter) { return body(adapter); });
    case BindingFamily::imara: return with_imara_window(project, clone_binding(project), hub, body);
    case BindingFamily::cadra:
      return with_cadra_window(project, clone_binding(project), hub,
                               [&](CadraLink&, CadraAdapter& adapter) { return body(adapter); });
  }
  return fail("unknown binding family");
}

Result<> run_app_form_of_run(Project& project, Hub& hub, const ConnectorBody& body, bool folder_synced) {
  const std::shared_ptr<AppTaskEnv> env = app_task_env(hub);
  return run_app_form_or_hook(env ? env->app_form : AppFormHook(), project, hub, body, folder_synced);
}

std::set<std::string> viewed_keys(const Project& project) {
  const std::optional<ShownVersion> shown = project.sync.shown.get();
  if (!shown) return {};
  return std::set<std::string>(shown->keys.begin(), shown->keys.end());
}

RelinkHooks project_relink_hooks(Project& project) {
  return RelinkHooks{[&project] { return ref_heads(project); },
                     [&project](const ObjectId& kept) { return append_kept_version(project, kept); },
                     [](std::string_view line) { node_log(line); }, viewed_keys(project)};
}

Result<RelinkOutcome> relink_app(Project& project, Hub& hub, Connector& connector) {
  const ProjectHandle handle = HV_TRY(project_handle(project, hub));
  return relink_window(handle, connector, project_relink_hooks(project));
}

Result<> settle_interrupted_bring_in(Project& project, ProjectHandle& handle, Connector& connector) {
  const Result<std::optional<ObjectId>> note = read_bring_in_note(project);
  if (note && !*note) return {};  // no bring-in was cut short
  // The usual case after a bring-in: the head names its note, which the
  // next head commit ends.
  if (note && handle.head == **note) return {};
  const ObjectStore& store = *project.store;
  std::optional<ObjectId> taken;
  // A damaged note or a version the store lacks is dropped: nothing to finish.
  if (note && handle.head != **note && load_version(store, **note)) {
    const ObjectId& target = **note;
    // Only forward: a note left from an earlier bring-in names a version the head has passed.
    const bool ahead = !handle.head || HV_TRY(history_contains(store, *handle.head, target));
    if (ahead && HV_TRY(app_shows_version(store, connector, target))) {
      HV_TRYV(write_head_ending_bring_in(project, target));
      handle.head = target;
      taken = target;
    }
  }
  if (!taken) remove_bring_in_note(project);
  if (taken) {
    node_log(project.id().short_hex() + ": the app shows " + taken->short_hex() +
             ", brought in before the daemon stopped; the head follows it");
    project.head_updates.send(*taken);
  }
  return {};
}

Result<std::optional<ObjectId>> record_app_edit(Project& project, ProjectHandle& handle, Connector& connector,
                                                std::string_view label) {
  if (project.sync.shown.get()) return std::optional<ObjectId>();
  HV_TRYV(settle_interrupted_bring_in(project, handle, connector));
  AppStateCache* const given = handle.app_cache;
  if (!given) handle.app_cache = &project.app_cache;
  auto recorded = commit_app_state(handle, connector, label);
  handle.app_cache = given;
  return recorded;
}

namespace {

Result<std::optional<ObjectId>> record_edit(Project& project, Hub& hub, ProjectHandle& handle) {
  return run_app_operation<std::optional<ObjectId>>(project, hub, [&](Connector& c) {
    // The label follows the binding at the moment of recording.
    return record_app_edit(project, handle, c, choose_edit_label(clone_binding(project)));
  });
}

}  // namespace

// The overloads on the blocking pool keep their arguments in their own frame
// and hand the pool a closure of references.

Result<std::optional<ObjectId>> app_op_record_edit(Project& project, Hub& hub, ProjectHandle& handle) {
  return record_edit(project, hub, handle);
}
Task<Result<std::optional<ObjectId>>> app_op_record_edit(BlockingPool& pool, Project& project, Hub& hub,
                                                         ProjectHandle& handle) {
  co_return co_await run_blocking(pool, [&] { return record_edit(project, hub, handle); });
}

Result<ItemMap> app_op_items(Project& project, Hub& hub) {
  return run_app_operation<ItemMap>(project, hub, [](Connector& c) { return c.items(); });
}
Task<Result<ItemMap>> app_op_items(BlockingPool& pool, Project& project, Hub& hub) {
  co_return co_await run_blocking(pool, [&] { return app_op_items(project, hub); });
}

Result<uint32_t> app_op_show_keys(Project& project, Hub& hub, std::vector<std::string> keys, TreeRoot root) {
  return run_app_operation<uint32_t>(
      project, hub, [&](Connector& c) { return compare_app_items(keys, *project.store, root, c); });
}
Task<Result<uint32_t>> app_op_show_keys(BlockingPool& pool, Project& project, Hub& hub,
                                        std::vector<std::string> keys, TreeRoot root) {
  co_return co_await run_blocking(pool, [&] { return app_op_show_keys(project, hub, std::move(keys), root); });
}

Result<> app_op_apply_item(Project& project, Hub& hub, std::string key, std::optional<Item> item) {
  return run_app_operation<void>(project, hub, [&](Connector& c) { return apply_item_step(c, key, item); });
}
Task<Result<>> app_op_apply_item(BlockingPool& pool, Project& project, Hub& hub, std::string key,
                                 std::optional<Item> item) {
  co_return co_await run_blocking(pool,
                                  [&] { return app_op_apply_item(project, hub, std::move(key), std::move(item)); });
}

Result<std::optional<ObjectId>> binding_op_record_edit(Project& project, Hub& hub, ProjectHandle& handle) {
  return record_edit(project, hub, handle);
}
Task<Result<std::optional<ObjectId>>> binding_op_record_edit(BlockingPool& pool, Project& project, Hub& hub,
                                                             ProjectHandle& handle) {
  co_return co_await run_blocking(pool, [&] { return record_edit(project, hub, handle); });
}

Result<std::optional<ObjectId>> binding_op_start_project(Project& project, Hub& hub, ProjectHandle& handle) {
  return run_app_operation<std::optional<ObjectId>>(
      project, hub, [&](Connector& c) { return commit_app_state(handle, c, kProjectStarted); });
}
Task<Result<std::optional<ObjectId>>> binding_op_start_project(BlockingPool& pool, Project& project, Hub& hub,
                                                               ProjectHandle& handle) {
  co_return co_await run_blocking(pool, [&] { return binding_op_start_project(project, hub, handle); });
}

Result<BringInOutcome> binding_op_check_and_bring_in(Project& project, Hub& hub, ProjectHandle& handle,
                                                     ObjectId version) {
  return run_app_operation<BringInOutcome>(project, hub, [&](Connector& c) {
    return check_and_bring_in(handle, c, version, project.sync.member_ids.get());
  });
}
Task<Result<BringInOutcome>> binding_op_check_and_bring_in(BlockingPool& pool, Project& project, Hub& hub,
                                                           ProjectHandle& handle, ObjectId version) {
  co_return co_await run_blocking(pool, [&] { return binding_op_check_and_bring_in(project, hub, handle, version); });
}

Result<BringInOutcome> binding_op_bring_in(Project& project, Hub& hub, ProjectHandle& handle, ObjectId version) {
  return run_app_operation<BringInOutcome>(project, hub,
                                           [&](Connector& c) { return bring_in_changes(handle, c, version); });
}
Task<Result<BringInOutcome>> binding_op_bring_in(BlockingPool& pool, Project& project, Hub& hub,
                                                 ProjectHandle& handle, ObjectId version) {
  co_return co_await run_blocking(pool, [&] { return binding_op_bring_in(project, hub, handle, version); });
}

Result<> binding_op_apply_change_set(Project& project, Hub& hub, ChangeSet changes) {
  return run_app_operation<void>(project, hub,
                                 [&](Connector& c) { return apply_change_set(changes, *project.store, c); });
}
Task<Result<>> binding_op_apply_change_set(BlockingPool& pool, Project& project, Hub& hub, ChangeSet changes) {
  co_return co_await run_blocking(pool, [&] { return binding_op_apply_change_set(project, hub, std::move(changes)); });
}

Result<> binding_op_show_version(Project& project, Hub& hub, std::vector<std::string> keys, TreeRoot root) {
  return run_app_operation<void>(project, hub,
                                 [&](Connector& c) { return show_version_step(keys, *project.store, root, c); });
}
Task<Result<>> binding_op_show_version(BlockingPool& pool, Project& project, Hub& hub, std::vector<std::string> keys,
                                       TreeRoot root) {
  co_return co_await run_blocking(pool,
                                  [&] { return binding_op_show_version(project, hub, std::move(keys), root); });
}

Result<> binding_op_apply_own_values(Project& project, Hub& hub, OwnValues values) {
  return run_app_operation<void>(project, hub, [&](Connector& c) { return apply_own_values_step(values, c); });
}
Task<Result<>> binding_op_apply_own_values(BlockingPool& pool, Project& project, Hub& hub, OwnValues values) {
  co_return co_await run_blocking(pool, [&] { return binding_op_apply_own_values(project, hub, std::move(values)); });
}

}  // namespace holvan
