#include "approve/approval.hpp"

#include <vector>

#include "approve/member_changes.hpp"
#include "approve/names.hpp"
#include "approve/own_ref.hpp"
#include "approve/work_tests.hpp"
#include "apps/app_ops.hpp"
#include "node/folder_files.hpp"
#include "project.hpp"
#include "records.hpp"

namespace holvan {

namespace {

char fold_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (fold_ascii(a[i]) != fold_ascii(b[i])) return false;
  return true;
}

}  // namespace

Result<std::string> resolve_member(const Hub& hub, const Project& project, std::string_view text,
                                   const MembersState& members) {
  if (text == members.owner || is_member(members, text)) return std::string(text);
  std::vector<std::string> accounts{members.owner};
  for (const auto& [account, member] : members.members)
    if (account != members.owner) accounts.push_back(account);
  std::optional<std::string> found;
  for (const std::string& account : accounts) {
    if (!same_name(account_name(hub, project, account), text)) continue;
    if (found) return fail(std::string(text) + " is not on this project");  // two share the name
    found = account;
  }
  if (!found) return fail(std::string(text) + " is not on this project");
  return *found;
}

Result<ObjectId> member_version(const Project& project, const CheckedRefs& refs, std::string_view account,
                                const std::optional<std::string>& version) {
  const std::optional<ObjectId> head = ref_hash(refs.table, branch_ref_name(account));
  ObjectId chosen;
  if (!version) {
    if (!head) return fail("nothing of theirs is waiting");
    chosen = *head;
  } else if (auto id = parse_object_id(*version)) {
    chosen = *id;
  } else {
    std::vector<ObjectId> candidates;
    if (head) candidates.push_back(*head);
    candidates.insert(candidates.end(), refs.crossed.begin(), refs.crossed.end());
    const ObjectId* match = nullptr;
    for (const ObjectId& candidate : candidates)
      if (hash_hex(candidate).starts_with(*version)) {
        match = &candidate;
        break;
      }
    if (!match) return fail("no such version");
    chosen = *match;
  }
  const bool crossed = std::find(refs.crossed.begin(), refs.crossed.end(), chosen) != refs.crossed.end();
  if (crossed || (head && has_version(*project.store, chosen, *head))) return chosen;
  return fail("that version is not one of " + std::string(account) + "'s");
}

ClashDecision::ClashDecision(const Json* choices, const Json* prefer) {
  if (choices && choices->is_object()) choices_ = choices->as_object();
  prefer_theirs_ = !(prefer && prefer->is_string() && prefer->as_string() == "main");
}

bool ClashDecision::takes_theirs(std::string_view key) const {
  const Json* entry = choices_.find(key);
  if (!entry) entry = choices_.find(key_base(key));
  if (!entry || !entry->is_string()) return prefer_theirs_;
  return entry->as_string() != "main";
}

Result<std::string> set_approver(Hub& hub, Project& project, std::string_view account, bool approver) {
  const MembersState members = current_members(project);
  {
    // A blocked device of an admin's account may not either.
    const auto cert = hub.identity.certificate();
    if (!is_admin(members, cert->body.account) || !is_active_member(members, *cert))
      return fail("Only the owner can choose who approves");
  }
  const std::string target = HV_TRY(resolve_member(hub, project, account, members));
  if (target == members.owner) return fail("the owner always approves");
  auto it = members.members.find(target);
  if (it == members.members.end()) return fail("not a member");
  const MemberOp op = MemberOpSet{target, it->second.role, it->second.lanes, approver};
  HV_TRY(sign_member_changes({op}, hub, project));
  return target;
}

Result<Declined> decline_work(Hub& hub, Project& project, std::string_view member,
                              const std::optional<std::string>& version, const ReviewHooks& review,
                              const AsyncLockGuard& work) {
  const MembersState members = current_members(project);
  const std::shared_ptr<const SignedClaim> cert = hub.identity.certificate();
  if (!may_approve(members, cert->body.account) || !is_active_member(members, *cert))
    return fail("Only the owner, or someone the owner made an approver, can decline changes");
  HV_TRYV(restore_window_to_head(hub, project));
  const std::string account = HV_TRY(resolve_member(hub, project, member, members));
  const CheckedRefs refs = HV_TRY(checked_refs(project));
  const ObjectId declined = HV_TRY(member_version(project, refs, account, version));
  HV_TRY(sign_ref_after(hub, project, refs.table, review_ref_name(account), declined, *cert));
  if (review.follow_main) HV_TRY(review.follow_main(hub, project, work));
  return Declined{account, declined};
}

Result<> restore_window_to_head(Hub& hub, Project& project) {
  const std::optional<ShownVersion> shown = shown_version_state(project);
  if (!shown) return {};
  const TreeRoot root = HV_TRY(load_version_at(project, read_head(project)));
  HV_TRYV(binding_op_show_version(project, hub, shown->keys, root));
  project.sync.shown.with([](auto& record) { record.reset(); });
  return {};
}

}  // namespace holvan
