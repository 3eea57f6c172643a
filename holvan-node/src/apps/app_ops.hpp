// App operations: every touch of a project's app goes through one of these.
// A dispatcher copies the project's binding and runs the form of its family
// with the operation's core step (app_steps.hpp):
//  - toy: under the project's app lock, load the toy editor from app.json,
//    run the step, save app.json back when the step succeeded;
//  - Sorel, Imara, Cadra: under the family's app lock, hold or connect the
//    family's session (relinking a new one), run the step, and drop the
//    session on failure: `with_sorel_catalog` (apps/sorel),
//    `with_imara_window` (apps/imara), `with_cadra_window` (apps/cadra).
//
// App operations block. The overloads taking a `BlockingPool` run the form on
// the blocking pool and are the ones tasks call; the others run it on the
// calling thread, for callers already on the blocking side.
#pragma once

#include <asio/thread_pool.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "apps/app_steps.hpp"
#include "bring_in.hpp"
#include "connector.hpp"
#include "node/hub.hpp"
#include "project_handle.hpp"
#include "apps/relink.hpp"
#include "runtime/runtime.hpp"

namespace holvan {

using BlockingPool = asio::thread_pool;

// Binding

// Writes binding.json (atomically), switches the project over and empties
// the three app slots, each under its own lock, one after the other.
Result<> set_binding(Project& project, Binding binding);
// Drops the held Imara session under its slot lock, first giving up what
// its connector staged, so the window gets nothing from the old binding.
void clear_pending_binding_work(Project& project);

// ---------------------------------------------------------------------------

// The body a form runs with its family's connector; it keeps its own result.
using ConnectorBody = std::function<Result<>(Connector&)>;

// Runs `body` in the form of the project's binding family, on this thread.
// `folder_synced` is the toy form's (with_toy_editor).
Result<> run_app_form(Project& project, Hub& hub, const ConnectorBody& body, bool folder_synced = true);

// The toy form: under the project's app lock, app.json -> ToyEditor -> body -> app.json.
// `folder_synced` as put_app_items takes it.
Result<> with_toy_editor(Project& project, const ConnectorBody& body, bool folder_synced = true);

// The common skeleton of the app families' forms, over the family's slot in
// the project (its mutex is the family's app lock, held from connecting to
// the end of the core step):
//  1. with the slot empty, connect by the binding copy (and prepare the
//     session's context), then relink the new session; when either fails the
//     new session is dropped, the slot stays empty and the error is returned;
//  2. run the body with the family's connector over the held session;
//  3. when the body fails, drop the session (unless `keep_after_failure`
//     says otherwise), so the next operation connects and relinks again.
template <typename Session>
struct SessionForm {
  Guarded<std::shared_ptr<Session>>& slot;
  std::function<Result<std::shared_ptr<Session>>()> connect;
  std::function<std::unique_ptr<Connector>(Session&)> adapter;
  std::function<Result<>(Connector&)> relink;
  // Called after a failed body with the session still held; true keeps it.
  std::function<bool(Session&, const Error&)> keep_after_failure;
};

template <typename Session>
Result<> with_app_session(const SessionForm<Session>& form, const ConnectorBody& body) {
  std::lock_guard lock(form.slot.mu);
  std::shared_ptr<Session>& held = form.slot.value;
  if (!held) {
    std::shared_ptr<Session> session = HV_TRY(form.connect());
    if (!session) return fail("no app");
    HV_TRYV(form.relink(*form.adapter(*session)));
    held = std::move(session);
  }
  Result<> done = body(*form.adapter(*held));
  if (!done && !(form.keep_after_failure && form.keep_after_failure(*held, done.error()))) held.reset();
  return done;
}

// run_app_form, or the run's test seam for a project not bound to the toy
// editor when the run gives one (`AppTaskParts::app_form`, app_tasks.hpp).
Result<> run_app_form_of_run(Project& project, Hub& hub, const ConnectorBody& body, bool folder_synced = true);

// One app operation with a typed result, on this thread.
template <typename R>
Result<R> run_app_operation(Project& project, Hub& hub, const std::function<Result<R>(Connector&)>& step) {
  std::optional<Result<R>> out;
  HV_TRYV(run_app_form_of_run(project, hub, [&](Connector& connector) -> Result<> {
    out.emplace(step(connector));
    if (*out) return {};
    return std::unexpected(out->error());
  }));
  return std::move(*out);
}

// The same on the blocking pool; `project`, `hub` and what `step` refers to
// must outlive the await.
template <typename R>
Task<Result<R>> run_app_operation(BlockingPool& pool, Project& project, Hub& hub,
                                  std::function<Result<R>(Connector&)> step) {
  // The closure holds references only: the arguments stay in this frame.
  co_return co_await run_blocking(pool, [&] { return run_app_operation<R>(project, hub, step); });
}

// The keys the window shows from a member's work while it is viewed; empty
// while it shows the head. Read under the app's lock, before a relink.
std::set<std::string> viewed_keys(const Project& project);

// What a relink needs of the project: the stored refs' heads, kept.json, the
// node log and the keys viewed now. The project must outlive the hooks.
RelinkHooks project_relink_hooks(Project& project);

// The relink of a new app session (Sorel forms; the Imara and Cadra forms
// build their own on relink_window): relinks the window to the head file's
// version, signing with the hub's identity, appending to kept.json and, in an
// "approve" project, counting the states of every stored ref as older ones.
Result<RelinkOutcome> relink_app(Project& project, Hub& hub, Connector& connector);

// The recording step every record-edit form shares, run under the slot
// lock: nothing while the window shows a version other than the head
// (`sync.shown`), or the shown values would be recorded as this device's
// edit. "view" stores what it shows before its show takes the slot lock, so
// the test belongs here. Uses the project's recording cache meanwhile.
Result<std::optional<ObjectId>> record_app_edit(Project& project, ProjectHandle& handle, Connector& connector,
                                                std::string_view label);

// Finishes a bring-in that a crash cut between the app's change and the
// head file: when the note (read_bring_in_note) names a version ahead of the
// handle's head and the app shows exactly that version, the head (file and
// handle) moves to it and the teammates' sessions hear of it; a note that is
// not taken goes. A note the head names stays for the next head commit.
// Every recording step calls it first, under the work lock and the app's
// lock, so the app's state is never recorded as an edit it did not make. An
// app that cannot be read is an error and the note stays.
Result<> settle_interrupted_bring_in(Project& project, ProjectHandle& handle, Connector& connector);

// --- Family A: asked for by the local API.

// Records the app's items on the handle's head under the binding's edit label.
Result<std::optional<ObjectId>> app_op_record_edit(Project& project, Hub& hub, ProjectHandle& handle);
Task<Result<std::optional<ObjectId>>> app_op_record_edit(BlockingPool& pool, Project& project, Hub& hub,
                                                         ProjectHandle& handle);
Result<ItemMap> app_op_items(Project& project, Hub& hub);
Task<Result<ItemMap>> app_op_items(BlockingPool& pool, Project& project, Hub& hub);
// Shows the listed keys as the version at `root` holds them; the number of items applied.
Result<uint32_t> app_op_show_keys(Project& project, Hub& hub, std::vector<std::string> keys, TreeRoot root);
Task<Result<uint32_t>> app_op_show_keys(BlockingPool& pool, Project& project, Hub& hub,
                                        std::vector<std::string> keys, TreeRoot root);
// Sets (or with none removes) one item; an item of a kind not owned is passed over.
Result<> app_op_apply_item(Project& project, Hub& hub, std::string key, std::optional<Item> item);
Task<Result<>> app_op_apply_item(BlockingPool& pool, Project& project, Hub& hub, std::string key,
                                 std::optional<Item> item);

// --- Family B: started by the daemon's own work.

Result<std::optional<ObjectId>> binding_op_record_edit(Project& project, Hub& hub, ProjectHandle& handle);
Task<Result<std::optional<ObjectId>>> binding_op_record_edit(BlockingPool& pool, Project& project, Hub& hub,
                                                             ProjectHandle& handle);
// Records the app's first state under "Project started".
Result<std::optional<ObjectId>> binding_op_start_project(Project& project, Hub& hub, ProjectHandle& handle);
Task<Result<std::optional<ObjectId>>> binding_op_start_project(BlockingPool& pool, Project& project, Hub& hub,
                                                               ProjectHandle& handle);
// Checks a teammate's version against the project (with the members-log
// entries this device holds) and brings it in.
Result<BringInOutcome> binding_op_check_and_bring_in(Project& project, Hub& hub, ProjectHandle& handle,
                                                     ObjectId version);
Task<Result<BringInOutcome>> binding_op_check_and_bring_in(BlockingPool& pool, Project& project, Hub& hub,
                                                           ProjectHandle& handle, ObjectId version);
Result<BringInOutcome> binding_op_bring_in(Project& project, Hub& hub, ProjectHandle& handle, ObjectId version);
Task<Result<BringInOutcome>> binding_op_bring_in(BlockingPool& pool, Project& project, Hub& hub,
                                                 ProjectHandle& handle, ObjectId version);
Result<> binding_op_apply_change_set(Project& project, Hub& hub, ChangeSet changes);
Task<Result<>> binding_op_apply_change_set(BlockingPool& pool, Project& project, Hub& hub, ChangeSet changes);
Result<> binding_op_show_version(Project& project, Hub& hub, std::vector<std::string> keys, TreeRoot root);
Task<Result<>> binding_op_show_version(BlockingPool& pool, Project& project, Hub& hub, std::vector<std::string> keys,
                                       TreeRoot root);
Result<> binding_op_apply_own_values(Project& project, Hub& hub, OwnValues values);
Task<Result<>> binding_op_apply_own_values(BlockingPool& pool, Project& project, Hub& hub, OwnValues values);

}  // namespace holvan
