#include "approve/approval.hpp"

#include <vector>

#include "approve/member_changes.hpp"
#include "approve/names.hpp"
#include "approve/clashes.hpp"
#include "apps/app_steps.hpp"
#include "node/own_ref.hpp"
#include "node/work_tests.hpp"
#include "apps/app_ops.hpp"
#include "apps/bring_to_app.hpp"
#include "node/folder_files.hpp"
#include "node/node_ops.hpp"
#include "node/project_folder.hpp"
#include "project.hpp"
#include "records.hpp"
#include "tree.hpp"

namespace holvan {

namespace {

char fold_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// This device's right to approve, on an active certificate.
Result<std::shared_ptr<const SignedClaim>> reviewer(const Hub& hub, const MembersState& members,
                                                    std::string_view refusal) {
  std::shared_ptr<const SignedClaim> cert = hub.identity.certificate();
  if (!may_approve(members, cert->body.account) || !is_active_member(members, *cert)) return fail(std::string(refusal));
  return cert;
}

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
  const std::shared_ptr<const SignedClaim> cert = HV_TRY(
      reviewer(hub, members, "Only the owner, or someone the owner made an approver, can decline changes"));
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
  clear_shown_version(project);
  return {};
}

bool restore_left_view(Hub& hub, Project& project, const ShownVersion& left) {
  // Replaced or ended by an operation of this run meanwhile: not ours to restore.
  if (shown_version_state(project) != left) return true;
  Result<> done = restore_window_to_head(hub, project);
  if (done) return true;
  node_log(project.id().short_hex() + ": cannot put the window back on the head after a view: " +
           done.error().joined());
  return false;
}

void restore_left_toy_views(Hub& hub) {
  // Before any task of this run can record, follow main or answer over the
  // view: no other task holds the Hub yet.
  for (const std::shared_ptr<Project>& project : registered_projects(hub)) {
    const std::optional<ShownVersion> left = project->sync.shown.get();
    if (left && binding_family(clone_binding(*project)) == BindingFamily::toy)
      (void)restore_left_view(hub, *project, *left);
  }
}

namespace {

// Gives an approval's version main's values back where a clash the member's
// branch carried was decided for main. None when nothing changes.
Result<std::optional<ObjectId>> keep_main_values(const Hub& hub, const Project& project, const ObjectId& approved,
                                                 const std::vector<ReviewClash>& carried,
                                                 const ClashDecision& decision, const SignedClaim& cert) {
  const ObjectStore& store = *project.store;
  const TreeRoot root = HV_TRY(load_version_at(project, approved));
  std::vector<TreeEdit> corrections;
  for (const ReviewClash& clash : carried) {
    if (decision.takes_theirs(clash.key)) continue;
    const std::optional<ObjectId> at = HV_TRY(tree_lookup(store, root, clash.key));
    if (!at) continue;
    const Item item = HV_TRY(load_item(store, *at));
    const Item kept = take_item_fields(item, clash.main_item, clash.fields);
    if (kept == item) continue;
    corrections.emplace_back(clash.key, HV_TRY(store_item(store, kept)));
  }
  if (corrections.empty()) return std::nullopt;
  const TreeRoot tree = HV_TRY(update_tree(store, root, corrections));
  const ObjectId version =
      HV_TRY(commit_version(store, project.info, {approved}, tree, kKeptMainMessage, cert, hub.identity.key));
  HV_TRYV(store.flush());
  return version;
}

}  // namespace

Result<Approved> approve_work(Hub& hub, Project& project, std::string_view member,
                              const std::optional<std::string>& version, const ClashDecision& decision,
                              const ReviewHooks& review, const AsyncLockGuard& work) {
  const MembersState members = current_members(project);
  const std::shared_ptr<const SignedClaim> cert = HV_TRY(
      reviewer(hub, members, "Only the owner, or someone the owner made an approver, can approve changes"));
  HV_TRYV(restore_window_to_head(hub, project));
  const std::string account = HV_TRY(resolve_member(hub, project, member, members));
  const CheckedRefs refs = HV_TRY(checked_refs(project));
  const ObjectId v = HV_TRY(member_version(project, refs, account, version));
  auto main = refs.table.find(std::string(kMainRef));
  if (main == refs.table.end()) return fail("no main yet");
  const ObjectId m = HV_TRY(parse_object_id(main->second.update.version));
  const ObjectStore& store = *project.store;
  const std::vector<ReviewClash> carried = HV_TRY(resolve_clash_items(store, m, v));
  const Approval approval = HV_TRY(approve_review(
      store, project.info, m, v, [&decision](std::string_view key) { return decision.takes_theirs(key); },
      review_merge_policy(), *cert, hub.identity.key));
  Approved approved{account, v, approval.version, approval.clashes + carried.size(), 0, std::nullopt};
  if (const std::optional<ObjectId> kept = HV_TRY(keep_main_values(hub, project, approval.version, carried, decision, *cert)))
    approved.main = *kept;
  HV_TRY(sign_ref_after(hub, project, refs.table, kMainRef, approved.main, *cert));
  const std::optional<ObjectId> before = read_head(project);
  if (review.follow_main) approved.how = HV_TRY(review.follow_main(hub, project, work)).how;
  approved.photos = count_changed_items(project, before, read_head(project));
  return approved;
}

Result<std::optional<std::string>> view_off(Hub& hub, Project& project, const ReviewHooks& review,
                                            const AsyncLockGuard& work) {
  HV_TRYV(restore_window_to_head(hub, project));
  if (!review.follow_main) return std::nullopt;
  return HV_TRY(review.follow_main(hub, project, work)).how;
}

namespace {

// Records the window as the app watcher would, before a view covers it.
Result<> record_before_view(Hub& hub, Project& project) {
  ProjectHandle handle = HV_TRY(project_handle(project, hub));
  const std::optional<ObjectId> recorded = HV_TRY(app_op_record_edit(project, hub, handle));
  if (!recorded) return {};
  HV_TRYV(write_head(project, handle.head));
  HV_TRY(publish_own_ref(hub, project));
  const std::optional<ObjectId> head = read_head(project);
  project.head_updates.send(head ? *head : project.id());
  return {};
}

std::vector<std::string> keys_not_in(const std::vector<std::string>& old, const std::vector<std::string>& now) {
  std::vector<std::string> left;
  for (const std::string& key : old)
    if (std::find(now.begin(), now.end(), key) == now.end()) left.push_back(key);
  return left;
}

}  // namespace

Result<Viewed> view_work(Hub& hub, Project& project, std::string_view side, std::string_view member,
                         const std::optional<std::string>& version) {
  const MembersState members = current_members(project);
  HV_TRY(reviewer(hub, members, "Only the owner, or someone the owner made an approver, reviews changes"));
  const std::string account = HV_TRY(resolve_member(hub, project, member, members));
  const CheckedRefs refs = HV_TRY(checked_refs(project));
  const ObjectId v = HV_TRY(member_version(project, refs, account, version));
  const std::optional<ObjectId> m = ref_hash(refs.table, kMainRef);
  if (!m) return fail("no main yet");
  const std::optional<ShownVersion> old = shown_version_state(project);
  // The window's own edits are saved only while it shows the head.
  if (!old) HV_TRYV(record_before_view(hub, project));

  const ObjectStore& store = *project.store;
  const std::optional<ObjectId> base = HV_TRY(first_common_ancestor(store, *m, v));
  const TreeRoot base_root = HV_TRY(load_version_at(project, base));
  const TreeRoot member_root = HV_TRY(load_version_at(project, v));
  // Clash items are this device's own to settle: never shown from another version.
  std::vector<std::string> keys = changed_names_without_clashes(HV_TRY(diff_trees(store, base_root, member_root)));
  const TreeRoot head_root = HV_TRY(load_version_at(project, read_head(project)));
  const TreeRoot shown_root = side == "member" ? member_root : head_root;

  // What the last view showed and this one does not goes back to the head
  // first; the old record stays until it has.
  if (old) {
    const std::vector<std::string> back = keys_not_in(old->keys, keys);
    if (!back.empty())
      if (auto restored = binding_op_show_version(project, hub, back, head_root); !restored)
        return fail("could not show it in the window: " + restored.error().joined());
  }
  ShownVersion shown{account, keys, std::string(side), v};
  HV_TRYV(set_shown_version(project, std::move(shown)));
  auto applied = app_op_show_keys(project, hub, keys, shown_root);
  if (!applied) {
    // The record goes only once the head is back; otherwise the watcher stays off the window.
    (void)restore_window_to_head(hub, project);
    return fail("could not show it in the window: " + applied.error().joined());
  }
  return Viewed{account, *applied, keys.size(), std::string(side), v};
}

}  // namespace holvan
