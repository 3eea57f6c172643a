// The account ops of both tables: while signed in, and the reduced table of a
// daemon that is not signed in yet (which also answers "hello").
#include "api/op_table.hpp"
#include "api/unlinked.hpp"
#include "node/hub.hpp"

namespace holvan {

namespace {

// The account answers are whole answer objects; the table wants the result or the error.
Result<Json> answer_result(const Json& answer) {
  const Json* ok = answer.get("ok");
  if (ok && ok->is_bool() && ok->as_bool()) return *answer.get("result");
  return fail(answer.get("error")->as_string());
}

}  // namespace

void register_account_ops(SignedInOps& table) {
  table.add("sign-in", {}, [](OpCall&) { return answer_result(signed_in_sign_in()); });
  table.add("sign-in-cancel", {}, [](OpCall&) { return answer_result(signed_in_sign_in_cancel()); });
  table.add("sign-out", {}, [](OpCall& call) {
    return answer_result(signed_in_sign_out(call.hub->account_hooks(), call.hub->identity.home));
  });
}

void register_signed_out_ops(SignedOutOps& table) {
  table.add("hello", {}, [](SignedOutCall& call) -> Result<Json> {
    return hello_answer_unlinked(call.device_id, sign_in_status_fields(*call.state));
  });
  table.add("sign-in", {}, [](SignedOutCall& call) { return start_sign_in(call.state); });
  // Nothing to remove, and signed-out.json stays so "hello" keeps its reason.
  table.add("sign-out", {}, [](SignedOutCall&) -> Result<Json> { return Json("signed out"); });
  table.add("sign-in-cancel", {}, [](SignedOutCall& call) -> Result<Json> {
    cancel_sign_in(*call.state);
    return Json("not signing in");
  });
}

}  // namespace holvan
