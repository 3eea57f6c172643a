// Keeping a shared approval project's members log in line with the
// service's list of members: ask, plan the members-log changes that make the
// log agree, sign them (only an owner or admin can), and remember in the
// link which accounts came from the service, so that one dropped from the
// list is removed again. A reply that cannot be the project's list removes
// no one.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "json.hpp"
#include "node/hub.hpp"
#include "node/media_records.hpp"
#include "records.hpp"
#include "runtime/runtime.hpp"
#include "share/share_env.hpp"
#include "workflow.hpp"

namespace holvan {

// A service role word as a role and approver flag.
struct RoleWord {
  Role role;
  bool approver;
  bool operator==(const RoleWord&) const = default;
};
RoleWord role_word_meaning(std::string_view word);

// The set changes of the listed accounts (owner left out, unchanged role and
// flag passed over, lanes kept), then removals of `synced` accounts no longer
// listed that are still members.
std::vector<MemberOp> plan_member_changes(const MembersState& state, const std::map<std::string, std::string>& roles,
                                          const std::set<std::string>& synced);

// Applies an already fetched members reply to the log and the link.
Task<Result<>> bring_members_in_line(std::shared_ptr<Hub> hub, std::shared_ptr<Project> project, Link& link,
                                     MembersState state, Json reply);

// Asks the service and brings the log in line. Ends at once, asking nothing,
// for a project without a link, one not in approval mode, or when this
// account is not its owner or an admin; otherwise records the time of asking
// in `members_asked` first.
Task<Result<>> fetch_project_members(std::shared_ptr<Hub> hub, std::shared_ptr<Project> project);

// Records that the service is being asked about the project now.
void note_members_asked(Hub& hub, const Project& project, const ShareEnv& env);

// One signed GET of the project's members list (`service_call`), on the blocking pool.
Task<Result<Json>> get_project_members(std::shared_ptr<Hub> hub, std::string service_id);

}  // namespace holvan
