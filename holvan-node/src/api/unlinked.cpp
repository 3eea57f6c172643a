/*
 * Builds the answer objects of the local API and dispatches the requests of a daemon without an
 * account. A request's op is looked up in the signed-out table, and the row's result or error is
 * wrapped by the same two helpers that the signed-in account answers use, so clients read one
 * shape in both states.
 */
#include "api/unlinked.hpp"

#include "api/op_table.hpp"

namespace holvan {

Json api_answer_ok(Json result) { return Json(JsonObject{{"ok", Json(true)}, {"result", std::move(result)}}); }

Json api_answer_error(const Error& error) {
  return Json(JsonObject{{"error", Json(error.joined())}, {"ok", Json(false)}});
}

Json hello_answer_unlinked(const std::string& device_id, const Json& status_fields) {
  // A field missing from the status becomes null, so both keys are present in the answer either
  // way.
  auto copy = [&](std::string_view key) {
    const Json* v = status_fields.get(key);
    return v ? *v : Json(nullptr);
  };
  return Json(JsonObject{
      {"account", Json("")},
      {"device", Json(device_id)},
      {"message", copy("message")},
      {"name", Json("")},
      {"projects", Json::array()},
      {"signed_in", Json(false)},
      {"signed_in_until_ms", Json(nullptr)},
      {"signing_in", copy("signing_in")},
  });
}

Json handle_unlinked_request(const std::string& device_id, const std::shared_ptr<SignInState>& state,
                             const Json& request) {
  const Json* op_value = request.get("op");
  const std::string* op = op_value ? op_value->if_string() : nullptr;
  const OpRow<SignedOutCall>* row = op ? signed_out_ops().find(*op) : nullptr;
  // A missing op, an op that is not text and an op outside the signed-out table all get this same
  // sentence.
  if (!row) return api_answer_error(Error(std::string(kNotSignedInYet)));
  SignedOutCall call{device_id, state, request};
  auto result = row->handler(call);
  return result ? api_answer_ok(std::move(*result)) : api_answer_error(result.error());
}

Json signed_in_sign_in() { return api_answer_error(Error("This computer is already signed in.")); }

Json signed_in_sign_out(const AccountHooks& hooks, const std::filesystem::path& home) {
  auto out = sign_out(hooks, home, std::nullopt);
  return out ? api_answer_ok(Json("signed out")) : api_answer_error(out.error());
}

// Cancelling with nothing under way succeeds, whereas signing in again is an error.
Json signed_in_sign_in_cancel() { return api_answer_ok(Json("not signing in")); }

}  // namespace holvan
