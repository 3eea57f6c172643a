// Review and approval: the approval workflow is not in this daemon yet.
#include "api/op_table.hpp"

namespace holvan {

void register_approve_ops(SignedInOps& table) {
  table.add_not_built({"review", "pending", "approve", "decline", "set-approver", "view", "clashes", "resolve"});
}

}  // namespace holvan
