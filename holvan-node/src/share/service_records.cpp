/*
 * Turns the service's JSON replies into the values the sharing code works with. json_list and
 * json_text hide missing keys and wrong types behind a null pointer, and the other readers build
 * on them. Readers for display fill gaps with null or an empty text, while service_roles_map
 * refuses the whole reply, because its result is acted on.
 */
#include "share/service_records.hpp"

#include <algorithm>

#include "record.hpp"

namespace holvan {

namespace {

// The null keeps the key in the row, so each row has the same keys whatever the service left out.
Json copy_or_null(const Json& value, std::string_view key) {
  const Json* found = value.get(key);
  return found ? *found : Json(nullptr);
}

}  // namespace

const std::vector<Json>* json_list(const Json& value, std::string_view key) {
  const Json* found = value.get(key);
  return found ? found->if_array() : nullptr;
}

const std::string* json_text(const Json& value, std::string_view key) {
  const Json* found = value.get(key);
  return found ? found->if_string() : nullptr;
}

// Role and status are the service's word, while on_project comes from the members state, so the
// two can differ for one person.
Json person_entry(const Json& member, const std::set<std::string>& online, const MembersState* state) {
  const std::string* user_text = json_text(member, "user_id");
  const std::string user = user_text ? *user_text : std::string();
  const Json* me = member.get("is_me");
  // Only a JSON true counts: the text "true" leaves is_me false, though the raw value is still
  // copied to "me". This computer's own person is online even when absent from `online`.
  const bool is_me = me && me->is_bool() && me->as_bool();
  return Json(JsonObject{
      {"avatar", copy_or_null(member, "avatar_url")},
      {"me", copy_or_null(member, "is_me")},
      {"name", copy_or_null(member, "name")},
      {"on_project", Json(state != nullptr && is_member(*state, user))},
      {"online", Json(is_me || online.contains(user))},
      {"role", copy_or_null(member, "role")},
      {"status", copy_or_null(member, "status")},
      {"user", Json(user)},
  });
}

std::string members_reply_owner(const Json& reply) {
  const auto* members = json_list(reply, "members");
  if (!members) return {};
  for (const Json& member : *members) {
    const std::string* role = json_text(member, "role");
    if (!role || *role != "owner") continue;
    const std::string* user = json_text(member, "user_id");
    // The first owner entry ends the search even without a readable user_id; a second owner entry
    // is not tried.
    return user ? *user : std::string();
  }
  return {};
}

// For an owner u1, an active u2 and an invited u3, the map holds u2 alone.
Result<std::map<std::string, std::string>> service_roles_map(const Json& reply) {
  const auto* members = json_list(reply, "members");
  if (!members) return fail(std::string(kUnreadableMembers));
  std::map<std::string, std::string> roles;
  bool owner_listed = false;
  for (const Json& member : *members) {
    const std::string* user = json_text(member, "user_id");
    const std::string* role = json_text(member, "role");
    const std::string* status = json_text(member, "status");
    // One malformed element fails the whole reply, since skipping it would give a map that
    // silently lacks a person.
    if (!user || !role || !status) return fail(std::string(kUnreadableMembers));
    if (*role == "owner") {
      // Noted before the status test, so an owner of any status counts as listed. An empty array
      // never gets here and fails after the loop.
      owner_listed = true;
      continue;
    }
    if (*status != "active") continue;
    roles.insert_or_assign(*user, *role);
  }
  if (!owner_listed) return fail(std::string(kUnreadableMembers));
  return roles;
}

std::optional<DeviceCandidate> read_device_entry(const Json& entry, std::string_view owner,
                                                 std::string_view own_device) {
  const std::string* key = json_text(entry, "device_key");
  // Only the length is checked, not that the characters are hexadecimal.
  if (!key || key->size() != 64) return std::nullopt;
  if (own_device.size() == 64 && own_device == *key) return std::nullopt;
  const std::string* user = json_text(entry, "user_id");
  const std::string* seen = json_text(entry, "last_seen");
  return DeviceCandidate{*key, user && *user == owner, seen ? *seen : std::string()};
}

std::vector<DeviceCandidate> join_candidates(const Json& devices_reply, std::string_view owner,
                                             std::string_view own_device) {
  std::vector<DeviceCandidate> out;
  if (const auto* devices = json_list(devices_reply, "devices"))
    for (const Json& entry : *devices)
      if (auto candidate = read_device_entry(entry, owner, own_device)) out.push_back(std::move(*candidate));
  // The texts are compared as they stand, so "10" comes before "09", but "9" would come before
  // "10". A device without last_seen holds an empty text and goes last in its group.
  std::stable_sort(out.begin(), out.end(), [](const DeviceCandidate& a, const DeviceCandidate& b) {
    if (a.is_owner_device != b.is_owner_device) return a.is_owner_device;
    return a.last_seen > b.last_seen;
  });
  return out;
}

std::optional<std::string> names_entry_account(const PeerNames& names, std::string_view device) {
  auto it = names.find(std::string(device));
  if (it == names.end()) return std::nullopt;
  const std::string* account = json_text(it->second, "account");
  if (!account) return std::nullopt;
  return *account;
}

// Leaves `it` just past the text it returns, so repeated calls walk the list: 1, "a", 2, "b" gives
// "a", then "b", then none.
std::optional<std::string> next_string_value(std::vector<Json>::const_iterator& it,
                                             std::vector<Json>::const_iterator end) {
  for (; it != end; ++it)
    if (const std::string* text = it->if_string()) {
      std::string out = *text;
      ++it;
      return out;
    }
  return std::nullopt;
}

Json role_to_json(Role role) { return Json(std::string(role_name(role))); }

Result<Role> role_from_json(const Json& value) { return from_json_value<Role>(value); }

Json shared_project_row(const Hub& hub, const Json& entry) {
  const std::string* project = json_text(entry, "holvan_project_id");
  bool here = false;
  if (project) {
    auto found = find_project(hub, *project);
    // find_project also accepts a prefix, so the full id is compared again; a shortened id in the
    // entry does not count as here.
    here = found && (*found)->id().hex() == *project;
  }
  return Json(JsonObject{
      {"here", Json(here)},
      {"name", copy_or_null(entry, "name")},
      {"project", Json(project ? *project : std::string())},
      {"role", copy_or_null(entry, "role")},
      {"shared", copy_or_null(entry, "id")},
      {"status", copy_or_null(entry, "status")},
  });
}

bool is_invited_or_active(const Json& entry) {
  const std::string* status = json_text(entry, "status");
  return status && (*status == "invited" || *status == "active");
}

bool matches_project_id(std::string_view text, const Json& entry) {
  const std::string* id = json_text(entry, "id");
  const std::string* project = json_text(entry, "holvan_project_id");
  return (id && *id == text) || (project && *project == text);
}

}  // namespace holvan
