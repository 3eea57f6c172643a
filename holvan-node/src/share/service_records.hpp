// The service's records of people, computers and shared projects, read key
// by key out of its JSON replies: a missing key or one of another type takes
// a fixed default, and a missing list or a value that is not an array is an
// empty list. Also the JSON form of a role, shared with the record reader.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"
#include "node/folder_files.hpp"
#include "node/hub.hpp"
#include "records.hpp"
#include "workflow.hpp"

namespace holvan {

// The array under `key` of an object, or none (missing, not an object, not an array).
const std::vector<Json>* json_list(const Json& value, std::string_view key);
// The text under `key`, or none when missing or not a string.
const std::string* json_text(const Json& value, std::string_view key);

// --- People.

// One person of the "people" answer out of one element of the service's
// "members"; `state` none: nobody counts as on the project.
Json person_entry(const Json& member, const std::set<std::string>& online, const MembersState* state);

// The account of the first "members" entry whose role is "owner"; "" when none.
std::string members_reply_owner(const Json& reply);

// The accounts the reconciliation takes over, with their role words: active
// elements whose role is not "owner", a later element replacing an earlier.
// Fails, before anything is planned, when the reply cannot be the project's
// list: not an object with a "members" array, an element that is not an
// object with string "user_id", "role" and "status", or no owner listed.
inline constexpr std::string_view kUnreadableMembers = "Vantiro did not send a readable list of members.";
Result<std::map<std::string, std::string>> service_roles_map(const Json& reply);

// --- Computers.

struct DeviceCandidate {
  std::string device_key;  // exactly 64 characters
  bool is_owner_device = false;
  std::string last_seen;
  bool operator==(const DeviceCandidate&) const = default;
};

// None for a key that is not 64 characters or is this computer's own id.
std::optional<DeviceCandidate> read_device_entry(const Json& entry, std::string_view owner,
                                                 std::string_view own_device);
// The candidates of a devices reply, owner devices first, then newest
// `last_seen` (byte order); ties keep the service's order.
std::vector<DeviceCandidate> join_candidates(const Json& devices_reply, std::string_view owner,
                                             std::string_view own_device);

// The account `names.json` records for a device, when a string.
std::optional<std::string> names_entry_account(const PeerNames& names, std::string_view device);

// The next string element from `it` on (others passed over); none at the end.
std::optional<std::string> next_string_value(std::vector<Json>::const_iterator& it,
                                             std::vector<Json>::const_iterator end);

// --- Roles.

Json role_to_json(Role role);
// The record reader's own rules and failures.
Result<Role> role_from_json(const Json& value);

// --- Shared projects.

// One row of the "shared-projects" answer.
Json shared_project_row(const Hub& hub, const Json& entry);
// "status" is exactly "invited" or "active".
bool is_invited_or_active(const Json& entry);
// "id" or "holvan_project_id" equals `text` exactly.
bool matches_project_id(std::string_view text, const Json& entry);

}  // namespace holvan
