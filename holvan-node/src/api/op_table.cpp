/*
 * Keeps the rows that the op families register and carries a signed-in request from its "op" text
 * to its answer. Both tables are built on first use and only read afterwards, so lookups need no
 * lock. A request is first matched to a row and, when the row asks, to a project; then the work
 * lock is awaited if needed, and last the row's task runs in place or its handler goes to the
 * blocking pool. A faulty registration ends the process instead of returning an error.
 */
#include "api/op_table.hpp"

#include <cstdlib>

#include "api/api_server.hpp"
#include "node/hub.hpp"

namespace holvan {

namespace {

void check_row(bool taken, const std::string& name, OpNeeds needs) {
  if (taken) {
    node_log("the op \"" + name + "\" is registered twice");
    std::abort();
  }
  // The dispatcher locks through the project pointer, which stays null for a row that needs no
  // project.
  if (needs.work_lock && !needs.project) {
    node_log("the op \"" + name + "\" takes a project's work lock without a project");
    std::abort();
  }
}

}  // namespace

template <typename Call>
void OpTable<Call>::add(std::string name, OpNeeds needs, std::function<Result<Json>(Call&)> handler) {
  check_row(rows_.contains(name), name, needs);
  // Copied first: the order in which arguments are evaluated is not fixed, so a key read from
  // `name` beside the move could come out empty.
  std::string key = name;
  rows_.emplace(std::move(key), OpRow<Call>{std::move(name), needs, std::move(handler), {}});
}

template <typename Call>
void OpTable<Call>::add_task(std::string name, OpNeeds needs, std::function<Task<Result<Json>>(Call&)> task) {
  check_row(rows_.contains(name), name, needs);
  std::string key = name;
  rows_.emplace(std::move(key), OpRow<Call>{std::move(name), needs, {}, std::move(task)});
}

template <typename Call>
const OpRow<Call>* OpTable<Call>::find(std::string_view name) const {
  auto it = rows_.find(name);
  return it == rows_.end() ? nullptr : &it->second;
}

template <typename Call>
std::vector<std::string> OpTable<Call>::names() const {
  std::vector<std::string> out;
  for (const auto& [name, row] : rows_) out.push_back(name);
  return out;
}

// The member templates are defined in this source file, so a table for another call type needs its
// own line here or fails to link.
template class OpTable<OpCall>;
template class OpTable<SignedOutCall>;

Result<std::string> request_op(const Json& request) {
  const Json* op = request.get("op");
  if (!op || !op->is_string()) return fail("op missing");
  return op->as_string();
}

const SignedInOps& signed_in_ops() {
  static const SignedInOps table = [] {
    SignedInOps t;
    register_project_ops(t);
    register_account_ops(t);
    register_approve_ops(t);
    register_share_ops(t);
    register_media_ops(t);
    return t;
  }();
  return table;
}

const SignedOutOps& signed_out_ops() {
  static const SignedOutOps table = [] {
    SignedOutOps t;
    register_signed_out_ops(t);
    return t;
  }();
  return table;
}

namespace {

// A request's row and, when the row needs one, its project.
struct PreparedOp {
  // Points into the table, so the table must outlive the request; the function statics above do.
  const OpRow<OpCall>* row = nullptr;
  std::shared_ptr<Project> project;
};

Result<PreparedOp> prepare_signed_in(const SignedInOps& table, const Hub* hub, const Json& request) {
  const std::string op = HV_TRY(request_op(request));
  PreparedOp prepared;
  prepared.row = table.find(op);
  if (!prepared.row) return fail("unknown op " + op);
  if (prepared.row->needs.project) {
    std::string text = HV_TRY(required_string_field(request, "project"));
    // The registry's read lock is held only to copy the project's handle: short enough for the io side.
    prepared.project = HV_TRY(find_project_for_api(*hub, text));
  }
  return prepared;
}

}  // namespace

Task<Result<Json>> dispatch_signed_in(const SignedInOps& table, std::shared_ptr<Hub> hub, Json request,
                                      asio::thread_pool& blocking) {
  auto prepared = prepare_signed_in(table, hub.get(), request);
  if (!prepared) co_return std::unexpected(std::move(prepared).error());
  // Stays empty for a row without `work_lock`; otherwise it holds the lock until this coroutine
  // ends, so across the handler's whole run.
  AsyncLockGuard work;
  if (prepared->row->needs.work_lock) work = co_await prepared->project->work_lock.lock();
  OpCall call{std::move(hub), request, std::move(prepared->project), &blocking};
  const OpRow<OpCall>& row = *prepared->row;
  if (row.task) {
    Result<Json> result = co_await row.task(call);
    co_return result;
  }
  // References only: the values stay in this frame while the pool runs it.
  auto run = [&row, &call] { return row.handler(call); };
  Result<Json> result = co_await run_blocking(blocking, run);
  co_return result;
}

}  // namespace holvan
