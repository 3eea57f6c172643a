// Project folders on disk: opening one into a `Project`, loading every
// folder under the home folder's `projects` into a new `Hub` at start (with a
// full read-back of each saved head's history), creating a project in its
// own folder, and importing a project folder of this device from elsewhere.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "node/hub.hpp"
#include "project_handle.hpp"

namespace holvan {

// The project database file inside a project folder.
inline constexpr std::string_view kProjectDatabaseFile = "store.lmdb";

// The device identity of a home folder: `device.key` (the 32-byte secret)
// and `cert.json`, which must name that key.
Result<Identity> load_identity(const std::filesystem::path& home);

// Opens one project folder: its store, the id in `project`, the genesis,
// `binding.json` (the toy binding when missing or malformed) and the sync sets.
Result<std::shared_ptr<Project>> open_project_folder(const std::filesystem::path& folder);

// The binding in `binding.json`: the toy binding when missing; when damaged
// too, and the file is kept as binding.json.broken and named in the log.
Binding read_folder_binding(const std::filesystem::path& folder);

// Fills the sync sets of a freshly opened project from refs.json and
// members.json: texts that are no id are left out; a missing file is empty, a
// damaged one too, and is kept as "<name>.broken" and named in the log.
void read_sync_sets(const std::filesystem::path& folder, ProjectSyncState& sync);

// The view of the project one repository operation works on, built fresh:
// the genesis read again, the head now, a copy of the current certificate and
// the key, and the lane rule its recordings are held to. `app_cache` is left empty: an app operation that holds the bound
// app's slot lock may point it at `project.app_cache`.
Result<ProjectHandle> project_handle(const Project& project, const Hub& hub);
// The lane rule teammates check the versions of the device with `cert` by;
// empty where they check none (the owner's "main" in an approve project).
LanePolicy teammates_lane_rule(const Project& project, const SignedClaim& cert);

// What the person can do about a project database that does not open and
// is not damaged: mend the file's permissions or the disk. None for a full
// disk, whose error names the disk and its room.
std::optional<std::string> store_mending_way_out(const Error& why);

// Reads back every version reachable from `head` and every item tree of them.
Result<> check_head_history(const ObjectStore& store, const ObjectId& head);

// Loads the identity of `home`, then every project folder under `projects`.
// A view the last run left in a toy project's app.json is still there:
// restore_left_toy_views (approve/approval.hpp) puts it back.
Result<std::shared_ptr<Hub>> load_projects(const std::filesystem::path& home);
// The same with an identity at hand.
std::shared_ptr<Hub> load_projects_with(Identity identity);

// Records a new project's first version and moves its head there; runs on
// the opened project before it is registered.
using FirstVersion = std::function<Result<>(Project&)>;
// Creates a project in a new folder, gives it its first version and
// registers it; a failure leaves no folder behind. `mode` is "live" or
// "approve". A project bound to an app is created by create_project_folder
// (apps/create_project.hpp).
Result<std::shared_ptr<Project>> make_project_folder(const std::shared_ptr<Hub>& hub, std::string_view name,
                                                     const Binding& binding, std::map<std::string, Member> members,
                                                     std::string_view mode, const FirstVersion& first_version);

// Copies a project folder of this device (`from`, which also holds that
// device's `device.key` and `cert.json`) into `home`; gives the project id text.
Result<std::string> import_project_folder(const std::filesystem::path& home, const std::filesystem::path& from);

}  // namespace holvan
