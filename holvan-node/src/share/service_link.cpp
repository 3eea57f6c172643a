/*
 * Keeps a project's service link in its folder and looks projects up by it. Links are read from
 * disk at each call, so a lookup sees the latest write.
 */
#include "share/service_link.hpp"

#include "atomic_file.hpp"

namespace holvan {

std::optional<Link> read_project_link(const std::filesystem::path& folder) {
  auto bytes = read_file(folder / "vnt.json");
  if (!bytes) return std::nullopt;
  auto link = parse_link_file(*bytes);
  if (!link) return std::nullopt;
  return std::move(*link);
}

Result<> write_project_link(const std::filesystem::path& folder, const Link& link) {
  return write_file_atomic(folder / "vnt.json", write_link_file(link));
}

std::shared_ptr<Project> find_project_by_service_id(const Hub& hub, std::string_view text) {
  if (auto found = find_project(hub, text)) return *found;
  // Held through the loop so that no project is added or removed while the map is walked.
  std::shared_lock lock(hub.projects_lock);
  for (const auto& [id, project] : hub.projects) {
    auto link = read_project_link(project->folder);
    if (link && link->id == text) return project;
  }
  return nullptr;
}

}  // namespace holvan
