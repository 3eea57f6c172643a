#include "api/op_table.hpp"

#include <cstdlib>

#include "api/api_server.hpp"
#include "node/hub.hpp"

namespace holvan {

template <typename Call>
void OpTable<Call>::add(std::string name, OpNeeds needs, std::function<Result<Json>(Call&)> handler) {
  if (rows_.contains(name)) {
    node_log("the op \"" + name + "\" is registered twice");
    std::abort();
  }
  std::string key = name;
  rows_.emplace(std::move(key), OpRow<Call>{std::move(name), needs, std::move(handler)});
}

template <typename Call>
void OpTable<Call>::add_not_built(std::initializer_list<std::string_view> names) {
  for (std::string_view name : names)
    add(std::string(name), {}, [op = std::string(name)](Call&) -> Result<Json> {
      return fail("\"" + op + "\" is not available yet on this daemon");
    });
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

Result<Json> dispatch_signed_in(const SignedInOps& table, std::shared_ptr<Hub> hub, const Json& request) {
  const std::string op = HV_TRY(request_op(request));
  const OpRow<OpCall>* row = table.find(op);
  if (!row) return fail("unknown op " + op);
  OpCall call{std::move(hub), request, nullptr};
  if (row->needs.project) {
    std::string text = HV_TRY(required_string_field(request, "project"));
    call.project = HV_TRY(find_project_for_api(*call.hub, text));
  }
  return row->handler(call);
}

}  // namespace holvan
