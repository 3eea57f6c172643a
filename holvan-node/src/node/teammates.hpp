// The teammates a fetch asks, in the order it asks them.
#pragma once

#include <string>
#include <vector>

#include "node/hub.hpp"

namespace holvan {

// The devices connected to the project now, the owner's first; otherwise in
// ascending order of the device id. Made anew for every fetch.
std::vector<std::string> online_teammates(const Project& project);

}  // namespace holvan
