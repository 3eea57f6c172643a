// Sharing and people: the sharing subsystem is not in this daemon yet.
#include "api/op_table.hpp"

namespace holvan {

void register_share_ops(SignedInOps& table) {
  table.add_not_built({"share", "invite", "people", "remove-person", "join-shared", "shared-projects", "leave"});
}

}  // namespace holvan
