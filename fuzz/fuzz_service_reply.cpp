// Replies of the cloud service over arbitrary bytes: the sentence for a failed
// reply, the issuer key list, the sign-in words and a sent certificate are read
// key by key and never fail or crash; the address rule takes any text.
//
// The same body is also read as a members reply, a devices reply and a
// project list, against a small home (this device, "ann", with an approval
// project whose id is the same in every process, so seeds can name it):
// - the roles map refuses any list without an owner or with a broken
//   element, never holds an owner's word, and the plan made from it never
//   touches the owner;
// - the candidates are 64-character keys other than this device's, owner
//   devices first, then newest `last_seen`, each as its entry reads alone;
// - rows, person entries and the id and status tests read any element.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "account/vnt.hpp"
#include "node/own_ref.hpp"
#include "fuzz_home.hpp"
#include "share/members_line.hpp"
#include "share/service_records.hpp"
#include "signed_record.hpp"

namespace {

using namespace holvan;

struct Fixture {
  fuzzing::FuzzHome home;
  std::shared_ptr<Project> approve = home.fixed_project("Approve", "approve");
  std::string own_device = home.key.public_key().hex();

  Fixture() { home.add_fixed_member(*approve, "carl"); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void read_members(const Json& body, const MembersState& state) {
  const std::string owner = members_reply_owner(body);
  auto roles = service_roles_map(body);
  if (!roles) {
    FUZZ_CHECK(roles.error().message() == kUnreadableMembers);
    return;
  }
  // Only a list that names an owner is read, with every element whole.
  const auto* members = json_list(body, "members");
  FUZZ_CHECK(members && !members->empty());
  bool owner_seen = false;
  for (const Json& member : *members) {
    FUZZ_CHECK(json_text(member, "user_id") && json_text(member, "role") && json_text(member, "status"));
    if (*json_text(member, "role") == "owner") owner_seen = true;
  }
  FUZZ_CHECK(owner_seen);
  for (const auto& [account, word] : *roles) FUZZ_CHECK(word != "owner");

  // Planned against a log whose owner is the listed one: the owner is never set or removed.
  MembersState listed = state;
  listed.owner = owner;
  std::set<std::string> synced;
  for (const Json& member : *members)
    if (const std::string* user = json_text(member, "user_id")) synced.insert(*user);
  for (const MemberOp& op : plan_member_changes(listed, *roles, synced)) {
    if (const auto* set = std::get_if<MemberOpSet>(&op)) {
      FUZZ_CHECK(set->account != owner && roles->contains(set->account));
      const RoleWord meaning = role_word_meaning(roles->at(set->account));
      FUZZ_CHECK(set->role == meaning.role && set->approver == meaning.approver);
    } else if (const auto* removed = std::get_if<MemberOpRemove>(&op)) {
      FUZZ_CHECK(removed->account != owner && !roles->contains(removed->account));
      FUZZ_CHECK(listed.members.contains(removed->account));
    }
  }
}

void read_devices(const Json& body, std::string_view owner, std::string_view own_device) {
  const auto candidates = join_candidates(body, owner, own_device);
  size_t readable = 0;
  if (const auto* devices = json_list(body, "devices"))
    for (const Json& entry : *devices)
      if (auto one = read_device_entry(entry, owner, own_device)) {
        FUZZ_CHECK(one->device_key.size() == 64 && one->device_key != own_device);
        ++readable;
      }
  FUZZ_CHECK(candidates.size() == readable);
  for (size_t i = 0; i < candidates.size(); ++i) {
    FUZZ_CHECK(candidates[i].device_key.size() == 64 && candidates[i].device_key != own_device);
    if (i == 0) continue;
    const DeviceCandidate& a = candidates[i - 1];
    const DeviceCandidate& b = candidates[i];
    FUZZ_CHECK(a.is_owner_device >= b.is_owner_device);
    if (a.is_owner_device == b.is_owner_device) FUZZ_CHECK(a.last_seen >= b.last_seen);
  }
}

void read_projects(const Json& body, const Fixture& f, const MembersState& state) {
  const std::set<std::string> online{"bob"};
  for (std::string_view list : {"mine", "shared", "members"}) {
    const auto* entries = json_list(body, list);
    if (!entries) continue;
    for (const Json& entry : *entries) {
      const Json row = shared_project_row(*f.home.hub, entry);
      const Json* here = row.get("here");
      const Json* project = row.get("project");
      FUZZ_CHECK(here && here->is_bool() && project && project->is_string());
      // Only a listed id that is this home's project, byte for byte, is here.
      if (here->as_bool()) FUZZ_CHECK(project->as_string() == f.approve->id().hex());

      const std::string* status = json_text(entry, "status");
      FUZZ_CHECK(is_invited_or_active(entry) == (status && (*status == "invited" || *status == "active")));
      if (const std::string* id = json_text(entry, "id")) FUZZ_CHECK(matches_project_id(*id, entry));
      if (const std::string* id = json_text(entry, "holvan_project_id")) FUZZ_CHECK(matches_project_id(*id, entry));
      FUZZ_CHECK(matches_project_id(f.approve->id().hex(), entry) ==
                 ((json_text(entry, "id") && *json_text(entry, "id") == f.approve->id().hex()) ||
                  (project->as_string() == f.approve->id().hex())));

      const Json person = person_entry(entry, online, &state);
      const Json* user = person.get("user");
      const Json* on = person.get("online");
      const Json* on_project = person.get("on_project");
      FUZZ_CHECK(user && user->is_string() && on && on->is_bool() && on_project && on_project->is_bool());
      FUZZ_CHECK(on_project->as_bool() == is_member(state, user->as_string()));
      FUZZ_CHECK(!person_entry(entry, online, nullptr).get("on_project")->as_bool());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  holvan::ServiceReply reply;
  reply.status = static_cast<uint16_t>(data[0] | (data[1] << 8));
  std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
  if (auto body = holvan::parse_json(text)) reply.body = std::move(*body);
  if (holvan::service_error_message(reply).empty()) std::abort();
  (void)holvan::reply_status_text(reply.body);
  for (const auto& key : holvan::usable_issuer_keys(reply.body)) (void)key.size();
  if (const holvan::Json* cert = reply.body.get("cert")) (void)holvan::signed_claim_from_value(*cert);
  (void)holvan::is_allowed_service_url(text);
  (void)holvan::service_url_with_id("/p", "k", text);

  Fixture& f = fixture();
  const MembersState state = current_members(*f.approve);
  read_members(reply.body, state);
  read_devices(reply.body, members_reply_owner(reply.body), f.own_device);
  read_projects(reply.body, f, state);
  return 0;
}
