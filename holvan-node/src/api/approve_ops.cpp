// Review and approval: the review report ("review", "pending"), the clash
// records ("clashes", "resolve"), declining a member's work ("decline") and
// choosing approvers ("set-approver"). Each reads its fields in order and
// hands the work to approve/. Approving and viewing a member's work are not
// in this daemon yet.
#include "api/api_server.hpp"
#include "api/op_table.hpp"
#include "approve/approval.hpp"
#include "approve/clashes.hpp"
#include "approve/review_report.hpp"
#include "node/folder_files.hpp"
#include "node/hub.hpp"
#include "share/share_env.hpp"

namespace holvan {

namespace {

Result<Json> review_op(OpCall& call) {
  if (!project_mode_is_approve(*call.project)) return fail("this project works live: there is nothing to approve");
  return review_report(*call.hub, *call.project);
}

// Any mode, no rights: every member keeps and settles the clashes of their own head.
Result<Json> clashes_op(OpCall& call) { return list_clashes(*call.project); }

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
  auto body = [&] { return resolve_clash(*hub, *project, take_a, *clash); };
  Result<SettledClash> settled = co_await run_blocking(*call.blocking, body);
  work.unlock();
  if (!settled) co_return std::unexpected(std::move(settled).error());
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
// teammates' sessions, then the review event.
Task<> announce_change(std::shared_ptr<Hub> hub, std::shared_ptr<Project> project, asio::thread_pool& pool) {
  auto after = [&] {
    const std::optional<ObjectId> head = read_head(*project);
    project->head_updates.send(head ? *head : project->id());
    emit_review_event(*hub, *project);
  };
  co_await run_blocking(pool, after);
}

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
  if (!value || !value->is_string()) return std::nullopt;
  return value->as_string();
}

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

}  // namespace

void register_approve_ops(SignedInOps& table) {
  const OpNeeds project{.project = true};
  table.add("review", project, review_op);
  table.add("pending", project, review_op);
  table.add("clashes", project, clashes_op);
  table.add_task("resolve", project, resolve_op);
  table.add_task("set-approver", project, set_approver_op);
  table.add_task("decline", project, decline_op);
  table.add_not_built({"approve", "view"});
}

}  // namespace holvan
