// A project's link to the service (`vnt.json` in its folder): its presence
// makes the project shared. Written whole through the atomic write, so a
// reader sees the old file or the new one.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "node/hub.hpp"
#include "node/media_records.hpp"

namespace holvan {

// None when the file is missing, unreadable or malformed.
std::optional<Link> read_project_link(const std::filesystem::path& folder);
// The atomic write's failure as it is.
Result<> write_project_link(const std::filesystem::path& folder, const Link& link);

// The project `text` names by its own id (full, or a prefix of 8 or more),
// else the first registered project whose link id is exactly `text`.
std::shared_ptr<Project> find_project_by_service_id(const Hub& hub, std::string_view text);

}  // namespace holvan
