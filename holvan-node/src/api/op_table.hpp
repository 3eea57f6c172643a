// The local API's operations as a table: each op name with what it needs
// before its handler runs (a project named by "project", the project's work
// lock) and its handler. Each family of ops fills its rows through one
// registration function; the signed-in and the not-signed-in daemon each
// have a table of their own. Handlers block (files, the repository, the
// app): the signed-in dispatcher runs them on the blocking pool. A row that
// waits on the network ("join") is a task instead, run on the io side.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/thread_pool.hpp>

#include "error.hpp"
#include "json.hpp"
#include "runtime/runtime.hpp"

namespace holvan {

class Hub;
struct Project;
class SignInState;

struct OpNeeds {
  // "project" is read and looked up before the handler runs; it gets the project.
  bool project = false;
  // The project's work lock is held while the handler runs. The dispatcher
  // takes it on the io side before it hands the handler to the blocking
  // pool, so no pool thread ever waits for it. Needs `project`.
  bool work_lock = false;
};

// One request to the signed-in daemon.
struct OpCall {
  std::shared_ptr<Hub> hub;
  const Json& request;
  std::shared_ptr<Project> project;  // set when the row needs a project
  // The dispatcher's blocking pool, where a task row sends its blocking work.
  asio::thread_pool* blocking = nullptr;
};

// One request to a daemon that is not signed in.
struct SignedOutCall {
  const std::string& device_id;
  const std::shared_ptr<SignInState>& state;
  const Json& request;
};

template <typename Call>
struct OpRow {
  std::string name;
  OpNeeds needs;
  std::function<Result<Json>(Call&)> handler;
  // Set instead of `handler` for an op that waits on the network: it runs
  // on the io side and takes no blocking-pool thread while it waits.
  std::function<Task<Result<Json>>(Call&)> task;
};

template <typename Call>
class OpTable {
 public:
  // A name given twice, or a work lock without a project, is a fault of the registration, caught at start.
  void add(std::string name, OpNeeds needs, std::function<Result<Json>(Call&)> handler);
  // A row whose handler is a task; it sends its own blocking work to the pool.
  void add_task(std::string name, OpNeeds needs, std::function<Task<Result<Json>>(Call&)> task);
  const OpRow<Call>* find(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  std::map<std::string, OpRow<Call>, std::less<>> rows_;
};

using SignedInOps = OpTable<OpCall>;
using SignedOutOps = OpTable<SignedOutCall>;

// "op missing" when "op" is absent or not a text.
Result<std::string> request_op(const Json& request);

// The families (one source file each).
void register_project_ops(SignedInOps& table);
void register_account_ops(SignedInOps& table);
void register_approve_ops(SignedInOps& table);
void register_share_ops(SignedInOps& table);
void register_media_ops(SignedInOps& table);
void register_signed_out_ops(SignedOutOps& table);

// The tables, filled once.
const SignedInOps& signed_in_ops();
const SignedOutOps& signed_out_ops();

// Runs one request through the signed-in table: "op missing", "unknown op
// {op}", the project lookup of a row that needs one, the project's work
// lock when the row asks for it (awaited here, on the io side), then the
// handler on `blocking`, or the row's task here.
Task<Result<Json>> dispatch_signed_in(const SignedInOps& table, std::shared_ptr<Hub> hub, Json request,
                                      asio::thread_pool& blocking);

}  // namespace holvan
