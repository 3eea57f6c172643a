// What a new project's name may be: it is shown in every teammate's list
// and log line, and sent to the service when the project is shared. Names
// that teammates already hold are not checked again.
#pragma once

#include <cstddef>
#include <string_view>

#include "error.hpp"

namespace holvan {

inline constexpr size_t kProjectNameMostChars = 200;

// Refuses an empty or blank name, one with a control character (line
// breaks and tabs included), and one longer than `kProjectNameMostChars`
// characters, each with a sentence for the person who typed it.
Result<> check_new_project_name(std::string_view name);

}  // namespace holvan
