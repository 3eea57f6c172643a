// Media: the media exchange is not in this daemon yet.
#include "api/op_table.hpp"

namespace holvan {

void register_media_ops(SignedInOps& table) { table.add_not_built({"media", "fetch-original"}); }

}  // namespace holvan
