// The project and app ops of the signed-in daemon, and the fields of
// "create-project" read on their own.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "node/binding.hpp"
#include "error.hpp"
#include "json.hpp"
#include "records.hpp"

namespace holvan {

// "join" of a project this account left or was removed from.
inline constexpr std::string_view kNoLongerOnWayBack =
    "You are no longer on this project: ask its owner to invite you again, then join it with join-shared.";

// The "app" field of "create-project": the toy binding when absent.
Result<Binding> read_app_field(const Json& request);
// The "members" field of "create-project", by account: nothing when absent
// or not a list; "member account", "member role: ..." or "member lanes: a
// list of texts" for an entry that does not read.
Result<std::map<std::string, Member>> read_members(const Json& request);

}  // namespace holvan
