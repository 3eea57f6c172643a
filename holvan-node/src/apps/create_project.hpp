// Creating a project bound to an app: its folder, a first version that holds
// what the app shows, the own ref of a project that works by approval, and
// its app tasks.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "node/hub.hpp"

namespace holvan {

// Creates a project in a new folder and registers it: its first version
// records the app's state under "Project started", the own ref is published
// and the project's app tasks start. `mode` is "live" or "approve".
Result<std::shared_ptr<Project>> create_project_folder(const std::shared_ptr<Hub>& hub, std::string_view name,
                                                       const Binding& binding,
                                                       std::map<std::string, Member> members,
                                                       std::string_view mode);

}  // namespace holvan
