/*
 * Creates a project folder whose first version is recorded from the bound app, and starts the app
 * tasks only once that has succeeded.
 */
#include "apps/create_project.hpp"

#include "apps/app_ops.hpp"
#include "apps/app_tasks.hpp"
#include "node/folder_files.hpp"
#include "node/own_ref.hpp"
#include "node/project_folder.hpp"

namespace holvan {

Result<std::shared_ptr<Project>> create_project_folder(const std::shared_ptr<Hub>& hub, std::string_view name,
                                                       const Binding& binding,
                                                       std::map<std::string, Member> members,
                                                       std::string_view mode) {
  // The order matters: `write_head` stores the head that the handle holds after the start
  // operation, and the own ref is published only when that head is written.
  auto first_version = [&hub](Project& project) -> Result<> {
    ProjectHandle handle = HV_TRY(project_handle(project, *hub));
    HV_TRY(binding_op_start_project(project, *hub, handle));
    HV_TRYV(write_head(project, handle.head));
    HV_TRY(publish_own_ref(*hub, project));
    return {};
  };
  std::shared_ptr<Project> project =
      HV_TRY(make_project_folder(hub, name, binding, std::move(members), mode, first_version));
  start_app_tasks(hub, project);
  return project;
}

}  // namespace holvan
