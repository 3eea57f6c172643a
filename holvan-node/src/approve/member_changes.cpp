/*
 * Turns planned membership changes into signed members-log entries, each built on the heads the
 * one before left, then re-signs "main" over the final heads. The coroutine holds the work lock
 * while the signing runs, on the pool if it has one. Once the lock is released it sends the head
 * and runs the review hook, so neither happens under the lock.
 */
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "approve/member_changes.hpp"

#include "node/own_ref.hpp"
#include "node/sync_sets.hpp"
#include "node/folder_files.hpp"
#include "workflow.hpp"

namespace holvan {

namespace {

std::vector<ObjectId> current_heads(const Project& project) {
  return members_log_heads(*project.store, project.sync.member_ids.get());
}

}  // namespace

Result<size_t> sign_member_changes(const std::vector<MemberOp>& ops, Hub& hub, Project& project) {
  {
    const auto cert = hub.identity.certificate();
    if (!is_admin(current_members(project), cert->body.account)) return fail(std::string(kNotOwnerOrAdmin));
  }
  const ObjectStore& store = *project.store;
  for (const MemberOp& op : ops) {
    // Read anew in each pass, since the entry just saved is now a head. With heads taken once
    // before the loop, a second entry would stand beside the first instead of following it.
    const std::vector<ObjectId> heads = current_heads(project);
    const auto cert = hub.identity.certificate();
    const ObjectId id = HV_TRY(sign_member_entry(store, project.info, heads, op, *cert, hub.identity.key));
    // Stored before listed: members.json names stored objects only.
    HV_TRYV(store.flush());
    HV_TRY(save_refs_and_members(project, {}, {id}));
  }
  const CheckedRefs refs = HV_TRY(checked_refs(project));
  auto main = refs.table.find(std::string(kMainRef));
  // A project whose table has no "main" yet skips the re-signing and still succeeds with its
  // entries saved.
  if (main != refs.table.end()) {
    const std::vector<ObjectId> heads = current_heads(project);
    const auto cert = hub.identity.certificate();
    const ObjectId id = HV_TRY(refresh_main(store, project.info, main->second, heads, *cert, hub.identity.key));
    HV_TRYV(store.flush());
    HV_TRY(save_refs_and_members(project, {id}, {}));
  }
  return ops.size();
}

Task<Result<size_t>> apply_member_changes(std::vector<MemberOp> ops, std::shared_ptr<Hub> hub,
                                          std::shared_ptr<Project> project, const ReviewHooks& review,
                                          asio::thread_pool* blocking) {
  // Returns before the lock, so an empty list also sends no head and no review event.
  if (ops.empty()) co_return size_t{0};
  Result<size_t> signed_count = size_t{0};
  {
    AsyncLockGuard work = co_await project->work_lock.lock();
    auto sign = [&ops, &hub, &project] { return sign_member_changes(ops, *hub, *project); };
    if (blocking)
      signed_count = co_await run_blocking(*blocking, sign);
    else
      signed_count = sign();
  }
  if (!signed_count) co_return signed_count;
  const std::optional<ObjectId> head = read_head(*project);
  // The signing does not move the head, so this repeats the current one to announce the new
  // entries. A project with no head sends its own id instead.
  project->head_updates.send(head ? *head : project->id());
  if (review.emit_review_event) {
    // It builds the report: blocking work, on the pool when there is one.
    auto report = [&] { review.emit_review_event(*hub, *project); };
    if (blocking)
      co_await run_blocking(*blocking, report);
    else
      report();
  }
  co_return signed_count;
}

}  // namespace holvan
