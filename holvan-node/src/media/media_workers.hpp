// The media worker a project's binding calls for, started with its app tasks.
#pragma once

#include <memory>

#include "node/hub.hpp"

namespace holvan {

// Cadra bindings get the footage proxy worker, other app bindings the photo
// previews worker; a toy binding gets none. Not awaited.
void spawn_previews_worker(const std::shared_ptr<Hub>& hub, const std::shared_ptr<Project>& project);

}  // namespace holvan
