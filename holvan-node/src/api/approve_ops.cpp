// Review and approval: the review report ("review", "pending"), the clash
// records ("clashes", "resolve"), approving and declining a member's work
// ("approve", "decline"), choosing approvers ("set-approver") and showing a
// member's work in the window ("view"). Each reads its fields in order,
// takes the work lock, hands the locked work to approve/ on the blocking
// pool, and only after the release sends the head, the events and the answer.
#include "api/api_server.hpp"
#include "api/op_table.hpp"
#include "approve/approval.hpp"
#include "approve/clashes.hpp"
#include "approve/names.hpp"
#include "approve/review_report.hpp"
#include "node/folder_files.hpp"
#include "node/hub.hpp"
#include "share/share_env.hpp"

namespace holvan {

namespace {

// Serves both "review" and "pending". The row asks for no work lock, so a report does not queue
// here behind an op that holds it.
Result<Json> review_op(OpCall& call) {
  if (!project_mode_is_approve(*call.project)) return fail("this project works live: there is nothing to approve");
  return review_report(*call.hub, *call.project);
}

// Any mode, no rights: every member keeps and settles the clashes of their own head.
Result<Json> clashes_op(OpCall& call) { return list_clashes(*call.project); }

// `pick` is judged before `clash`, so a request lacking both gets the error about `pick`. Unlike
// the other tasks here it has no mode check: live projects settle clashes too.
Task<Result<Json>> resolve_op(OpCall& call) {
  std::shared_ptr<Hub> hub = call.hub;
  std::shared_ptr<Project> project = call.project;
  auto pick = required_string_field(call.request, "pick");
  if (!pick) co_return std::unexpected(std::move(pick).error());
  if (*pick != "a" && *pick != "b") co_return fail("pick is a or b");
  auto clash = required_string_field(call.request, "clash");
  if (!clash) co_return std::unexpected(std::move(clash).error());
  const bool take_a = *pick == "a";
  AsyncLockGuard work = co_await project->work_lock.lock();
  // The body may capture by reference because this coroutine stays suspended, with its locals
  // alive, until the pool has run it.
  auto body = [&] { return resolve_clash(*hub, *project, take_a, *clash); };
  Result<SettledClash> settled = co_await run_blocking(*call.blocking, body);
  // Released before the result is looked at, so a failure frees the lock as well and nothing below
  // is sent while other ops wait for it.
  work.unlock();
  if (!settled) co_return std::unexpected(std::move(settled).error());
  // The version comes from the result and not from a fresh read of the head, which another op
  // could have moved since the release.
  project->head_updates.send(settled->version);
  emit_event(*hub, Json(JsonObject{{"event", Json("saved")},
                                   {"head", Json(settled->version.short_hex())},
                                   {"now_ms", Json(SystemClock::instance().now_ms())},
                                   {"photos", Json(1)},
                                   {"project", Json(project->id().hex())}}));
  co_return Json(JsonObject{
      {"key", Json(settled->key)}, {"settled", Json(*clash)}, {"version", Json(settled->version.hex())}});
}

// After a change, on the pool: the head (the project id without one) to the
// teammates' sessions when `send_head`, then the review event.
Task<> announce_change(std::shared_ptr<Hub> hub, std::shared_ptr<Project> project, asio::thread_pool& pool,
                       bool send_head = true) {
  // Runs after the caller released the work lock, so the head read here can already be that of a
  // later op; the teammates then get the newer one.
  auto after = [&] {
    if (send_head) {
      const std::optional<ObjectId> head = read_head(*project);
      project->head_updates.send(head ? *head : project->id());
    }
    emit_review_event(*hub, *project);
  };
  co_await run_blocking(pool, after);
}

// For example `"approver": false` passes false on, while `"approver": "false"`, 0 or a missing
// field passes true. The answer repeats the flag that was used and the account set_approver
// returned, not the request's own text.
Task<Result<Json>> set_approver_op(OpCall& call) {
  std::shared_ptr<Hub> hub = call.hub;
  std::shared_ptr<Project> project = call.project;
  if (!project_mode_is_approve(*project)) co_return fail("this project works live: everyone's edits go to everyone");
  auto account = required_string_field(call.request, "account");
  if (!account) co_return std::unexpected(std::move(account).error());
  const Json* flag = call.request.get("approver");
  // Kept as the operation has it: anything but a JSON boolean means true.
  const bool approver = flag && flag->is_bool() ? flag->as_bool() : true;
  AsyncLockGuard work = co_await project->work_lock.lock();
  auto body = [&] { return set_approver(*hub, *project, *account, approver); };
  Result<std::string> target = co_await run_blocking(*call.blocking, body);
  work.unlock();
  if (!target) co_return std::unexpected(std::move(target).error());
  co_await announce_change(hub, project, *call.blocking);
  co_return Json(JsonObject{{"account", Json(*target)}, {"approver", Json(approver)}});
}

// A text when present; any other value counts as absent.
std::optional<std::string> optional_text(const Json& request, std::string_view name) {
  const Json* value = request.get(name);
  // An empty text is still a text: "" comes back as a present, empty value and not as nullopt.
  if (!value || !value->is_string()) return std::nullopt;
  return value->as_string();
}

// Keeps the order of set_approver_op: mode, fields, lock, pool, release, announcement. `version`
// may be absent and then goes on as nullopt, so decline_work has to cope with both.
Task<Result<Json>> decline_op(OpCall& call) {
  std::shared_ptr<Hub> hub = call.hub;
  std::shared_ptr<Project> project = call.project;
  if (!project_mode_is_approve(*project)) co_return fail("this project works live: there is nothing to decline");
  auto member = required_string_field(call.request, "member");
  if (!member) co_return std::unexpected(std::move(member).error());
  const std::optional<std::string> version = optional_text(call.request, "version");
  const std::shared_ptr<ShareEnv> env = share_env(*hub);
  AsyncLockGuard work = co_await project->work_lock.lock();
  auto body = [&] { return decline_work(*hub, *project, *member, version, env->review, work); };
  Result<Declined> declined = co_await run_blocking(*call.blocking, body);
  work.unlock();
  if (!declined) co_return std::unexpected(std::move(declined).error());
  co_await announce_change(hub, project, *call.blocking);
  co_return Json(JsonObject{{"declined", Json(declined->version.hex())}, {"member", Json(declined->account)}});
}

// Approves under the lock, then sends in a fixed order: the head to the sessions, the "synced"
// event if there is one, the review event, and last the answer. A failed approval returns before
// any of these, with the lock already released.
Task<Result<Json>> approve_op(OpCall& call) {
  std::shared_ptr<Hub> hub = call.hub;
  std::shared_ptr<Project> project = call.project;
  if (!project_mode_is_approve(*project)) co_return fail("this project works live: there is nothing to approve");
  // Points into the request, which the dispatcher's frame keeps alive until this task has ended;
  // null when the field is absent.
  const Json* choices = call.request.get("choices");
  auto member = required_string_field(call.request, "member");
  if (!member) co_return std::unexpected(std::move(member).error());
  const std::optional<std::string> version = optional_text(call.request, "version");
  const ClashDecision decision(choices, call.request.get("prefer"));
  const std::shared_ptr<ShareEnv> env = share_env(*hub);
  AsyncLockGuard work = co_await project->work_lock.lock();
  auto body = [&] { return approve_work(*hub, *project, *member, version, decision, env->review, work); };
  Result<Approved> approved = co_await run_blocking(*call.blocking, body);
  work.unlock();
  if (!approved) co_return std::unexpected(std::move(approved).error());
  // Read once, after the release, and used for both the sessions and the event, so the two name
  // the same head even if another op moves it in between.
  auto head_now = [&] { return read_head(*project); };
  const std::optional<ObjectId> head = co_await run_blocking(*call.blocking, head_now);
  project->head_updates.send(head ? *head : project->id());
  // Without `how` no "synced" event is sent, though the head and the review event still are. The
  // event's own "how" is the fixed text "approved", not this value.
  if (approved->how) {
    auto from_name = [&] { return account_name(*hub, *project, approved->account); };
    const std::string from = co_await run_blocking(*call.blocking, from_name);
    emit_event(*hub, Json(JsonObject{{"clashes", Json(0)},
                                     {"event", Json("synced")},
                                     {"from", Json(from)},
                                     {"head", head ? Json(head->short_hex()) : Json(nullptr)},
                                     {"how", Json("approved")},
                                     {"now_ms", Json(SystemClock::instance().now_ms())},
                                     {"photos", Json(approved->photos)},
                                     {"project", Json(project->id().hex())}}));
  }
  // False because the head went out above; true would send it a second time.
  co_await announce_change(hub, project, *call.blocking, false);
  co_return Json(JsonObject{{"approved", Json(approved->approved.hex())},
                            {"clashes_decided", Json(approved->clashes_decided)},
                            {"main", Json(approved->main.hex())},
                            {"member", Json(approved->account)},
                            {"photos", Json(approved->photos)}});
}

// The fields are judged before the lock: `show` left out or not a text means "member", an unlisted
// text such as "both" fails, and `member` is required unless the side is "off".
Task<Result<Json>> view_op(OpCall& call) {
  std::shared_ptr<Hub> hub = call.hub;
  std::shared_ptr<Project> project = call.project;
  if (!project_mode_is_approve(*project)) co_return fail("this project works live: there is nothing to review");
  const std::string side = optional_text(call.request, "show").value_or("member");
  if (side != "member" && side != "main" && side != "off") co_return fail("show is member, main or off");
  std::string member;
  if (side != "off") {
    auto given = required_string_field(call.request, "member");
    if (!given) co_return std::unexpected(std::move(given).error());
    member = std::move(*given);
  }
  const std::optional<std::string> version = optional_text(call.request, "version");
  const std::shared_ptr<ShareEnv> env = share_env(*hub);
  AsyncLockGuard work = co_await project->work_lock.lock();
  if (side == "off") {
    auto body = [&] { return view_off(*hub, *project, env->review, work); };
    Result<std::optional<std::string>> followed = co_await run_blocking(*call.blocking, body);
    work.unlock();
    if (!followed) co_return std::unexpected(std::move(followed).error());
    // Two layers: the Result tells failure from success, and the optional inside it tells whether
    // the head is sent too. An empty optional still gives the review event.
    co_await announce_change(hub, project, *call.blocking, followed->has_value());
    co_return Json(JsonObject{{"viewing", Json(nullptr)}});
  }
  auto body = [&] { return view_work(*hub, *project, side, member, version); };
  Result<Viewed> viewed = co_await run_blocking(*call.blocking, body);
  work.unlock();
  if (!viewed) co_return std::unexpected(std::move(viewed).error());
  co_await announce_change(hub, project, *call.blocking, false);
  co_return Json(JsonObject{{"viewing", Json(JsonObject{{"account", Json(viewed->account)},
                                                        {"applied", Json(viewed->applied)},
                                                        {"items", Json(viewed->items)},
                                                        {"side", Json(viewed->side)},
                                                        {"version", Json(viewed->version.hex())}})}});
}

}  // namespace

void register_approve_ops(SignedInOps& table) {
  // Only the project is asked for. The tasks lock for themselves so they can release before they
  // announce; with `work_lock` set as well, the dispatcher would hold the lock for the task's
  // whole run and the task's own lock() would never return.
  const OpNeeds project{.project = true};
  table.add("review", project, review_op);
  table.add("pending", project, review_op);
  table.add("clashes", project, clashes_op);
  table.add_task("resolve", project, resolve_op);
  table.add_task("set-approver", project, set_approver_op);
  table.add_task("decline", project, decline_op);
  table.add_task("approve", project, approve_op);
  table.add_task("view", project, view_op);
}

}  // namespace holvan
