// The local API of a daemon that is not signed in ("hello", "sign-in",
// "sign-out", "sign-in-cancel"), and the answers of the account operations
// of a signed-in daemon. Each function gives the whole answer object.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "account/device_files.hpp"
#include "json.hpp"
#include "account/signin.hpp"

namespace holvan {

// {"ok": true, "result": ...} and {"error": text with its whole chain, "ok": false}.
Json api_answer_ok(Json result);
Json api_answer_error(const Error& error);

inline constexpr std::string_view kNotSignedInYet = "This computer is not signed in to Vantiro yet.";

// The "hello" result of a daemon that is not signed in.
Json hello_answer_unlinked(const std::string& device_id, const Json& status_fields);

// One request line of a daemon that is not signed in.
Json handle_unlinked_request(const std::string& device_id, const std::shared_ptr<SignInState>& state,
                             const Json& request);

// "sign-in", "sign-out" and "sign-in-cancel" of a signed-in daemon. The
// sign-out removes `cert.json`, tells the apps and wakes the run loop.
Json signed_in_sign_in();
Json signed_in_sign_out(const AccountHooks& hooks, const std::filesystem::path& home);
Json signed_in_sign_in_cancel();

}  // namespace holvan
