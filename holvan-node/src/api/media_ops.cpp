// Media: "media" and "fetch-original". The rows only find the project and
// read "key"; the media side chooses the road by the binding and answers.
// Neither takes the work lock: both answer at once, whatever is being
// recorded meanwhile.
#include "api/api_server.hpp"
#include "api/op_table.hpp"
#include "media/media_status.hpp"

namespace holvan {

namespace {

Result<Json> media_op(OpCall& call) { return media_status(*call.hub, *call.project); }

Result<Json> fetch_original_op(OpCall& call) {
  const std::string key = HV_TRY(required_string_field(call.request, "key"));
  return fetch_photo_original(call.hub, call.project, key);
}

}  // namespace

void register_media_ops(SignedInOps& table) {
  const OpNeeds project{.project = true};
  table.add("media", project, media_op);
  table.add("fetch-original", project, fetch_original_op);
}

}  // namespace holvan
