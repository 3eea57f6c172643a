// The project and app ops of the signed-in daemon, and the setting paths that
// "get" and "set" take.
#pragma once

#include <string>
#include <string_view>

#include "json.hpp"

namespace holvan {

// A JSON Pointer (RFC 6901) from a dotted setting path: "a.b" is "/a/b".
std::string setting_pointer(std::string_view field);
// The value the pointer finds, or null.
Json* find_pointer(Json& root, std::string_view pointer);

}  // namespace holvan
