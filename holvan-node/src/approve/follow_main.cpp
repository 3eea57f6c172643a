#include "approve/follow_main.hpp"

#include <optional>
#include <set>
#include <string>

#include "approve/clashes.hpp"
#include "node/own_ref.hpp"
#include "node/sync_sets.hpp"
#include "node/work_tests.hpp"
#include "apps/app_ops.hpp"
#include "node/folder_files.hpp"
#include "node/project_folder.hpp"
#include "runtime/log.hpp"
#include "project.hpp"
#include "records.hpp"
#include "tree.hpp"
#include "workflow.hpp"

namespace holvan {

namespace {

bool lies_in(const ObjectStore& store, const ObjectId& version, const ObjectId& head) {
  auto held = history_contains(store, version, head);
  return held && *held;
}

// The versions of `crossed` that this device signed and that an update of
// "main" signed here names, in their order. `crossed` holds what lost on
// every ref: an approver's own branch update that lost to another of their
// devices, or a version two approvers declined at once, is no approval.
std::vector<ObjectId> crossed_here(const Project& project, const std::vector<ObjectId>& crossed,
                                   const std::string& device) {
  std::vector<ObjectId> mine;
  if (crossed.empty()) return mine;
  const ObjectStore& store = *project.store;
  // checked_refs verified every update it folded; the others count for nothing.
  std::set<std::string> onto_main;
  for (const ObjectId& id : project.sync.ref_ids.get())
    if (const auto ref = project.sync.verified_refs.find(id);
        ref && ref->update.body.name == kMainRef && ref->cert.body.device == device)
      onto_main.insert(ref->update.body.version);
  for (const ObjectId& id : crossed) {
    if (!store.has(id) || !onto_main.contains(hash_hex(id))) continue;
    auto version = load_version(store, id);
    if (version && version->cert.body.device == device) mine.push_back(id);
  }
  return mine;
}

// Whether X merges onto M without a clash under the review policy; the
// merged tree is thrown away.
Result<bool> merges_cleanly(const Project& project, const ObjectId& m, const ObjectId& x) {
  // Over the base the approval would merge over; nothing of the trial is stored.
  OverlayStore scratch(*project.store);
  const TreeRoot base_root = HV_TRY(review_merge_base(*project.store, scratch, m, x, review_merge_policy()));
  const TreeRoot ours = HV_TRY(load_version_at(project, m));
  const TreeRoot theirs = HV_TRY(load_version_at(project, x));
  const TreeMerge trial = HV_TRY(merge_trees(scratch, base_root, ours, theirs, review_merge_policy()));
  return trial.clashes.empty();
}

// Applies again, on main as it stands, the approvals signed here that lost
// to another approver's. True when one was.
Result<bool> apply_crossed_again(Hub& hub, Project& project) {
  const CheckedRefs refs = HV_TRY(checked_refs(project));
  auto main = refs.table.find(std::string(kMainRef));
  if (main == refs.table.end()) return false;
  ObjectId m = HV_TRY(parse_object_id(main->second.update.version));
  ReplacedRef p{main->second.update_id, main->second.update.seq};
  const MembersState members = current_members(project);
  const std::shared_ptr<const SignedClaim> cert = hub.identity.certificate();
  if (!may_approve(members, cert->body.account) || !is_active_member(members, *cert)) return false;
  const ObjectStore& store = *project.store;
  bool again = false;
  for (const ObjectId& x : crossed_here(project, refs.crossed, hub.identity.key.public_key().hex())) {
    if (version_contains(store, x, m)) continue;
    // A crossed approval that clashes with the main that won waits for a person.
    if (!HV_TRY(merges_cleanly(project, m, x))) continue;
    const Approval approval = HV_TRY(approve_review(
        store, project.info, m, x, [](std::string_view) { return true; }, review_merge_policy(), *cert,
        hub.identity.key));
    const ObjectId update = HV_TRY(sign_ref_replacing(hub, project, kMainRef, approval.version, p, *cert));
    node_log(project.id().short_hex() +
             ": an approval made here crossed another approver's; applied it again on the main that won (" +
             approval.version.short_hex() + ")");
    again = true;
    m = approval.version;
    p = ReplacedRef{update, p.second + 1};
  }
  return again;
}

struct Followed {
  std::optional<BroughtIn> outcome;

  void add(BroughtIn brought) {
    if (!outcome) {
      outcome = std::move(brought);
      return;
    }
    outcome->how = std::string(kMergedOutcome);
    outcome->clashes += brought.clashes;
  }
};

// Brings one target into the head and the app; none when it adds nothing.
Result<std::optional<BroughtIn>> bring_target(Hub& hub, Project& project, const ObjectId& target, bool keep_own,
                                              const BringInEnv& env) {
  const std::optional<ObjectId> before = read_head(project);
  if (before && (*before == target || lies_in(*project.store, target, *before))) return std::nullopt;
  std::optional<ObjectId> after;
  const BringInOutcome outcome =
      HV_TRY(bring_in_with_retries(hub, project, target, env, BringInCheck::already, after));
  HV_TRYV(write_head_ending_bring_in(project, after));
  HV_TRYV(project.store->flush());
  if (std::holds_alternative<BringInOutcome::FastForward>(outcome.value))
    return BroughtIn{std::string(kFastForwardOutcome), 0};
  if (std::holds_alternative<BringInOutcome::Unchanged>(outcome.value)) {
    if (after != before) return BroughtIn{std::string(kEditMeanwhileOutcome), 0};
    return std::nullopt;
  }
  const auto& merged = std::get<BringInOutcome::Merged>(outcome.value);
  if (keep_own && !merged.clashes.empty()) HV_TRYV(keep_approver_values(hub, project, merged.clashes));
  return BroughtIn{std::string(kMergedOutcome), merged.clashes.size()};
}

}  // namespace

Result<bool> move_back_before_refused(Hub& hub, Project& project) {
  if (!project_mode_is_approve(project)) return false;
  const std::optional<ObjectId> head = read_head(project);
  if (!head) return false;
  const std::string own = own_ref_name(hub, project);
  if (own == kMainRef) return false;
  const CheckedRefs refs = HV_TRY(checked_refs(project));
  const std::optional<ObjectId> refused = held_refused_version(project, refs, own, *head);
  if (!refused) return false;
  const ObjectStore& store = *project.store;
  // Back to a version of the head's history that passed: the branch's last
  // one that teammates took, else the newest the head shares with main.
  std::optional<ObjectId> base = ref_hash(refs.table, own);
  if (base && !lies_in(store, *base, *head)) base.reset();
  if (!base)
    if (const std::optional<ObjectId> main = ref_hash(refs.table, kMainRef))
      base = HV_TRY(first_common_ancestor(store, *head, *main));
  if (!base) return false;  // nothing that passed to go back to

  const std::shared_ptr<const SignedClaim> cert = hub.identity.certificate();
  const LanePolicy rule = teammates_lane_rule(project, *cert);
  const TreeRoot base_root = HV_TRY(load_version_at(project, *base));
  const TreeRoot head_root = HV_TRY(load_version_at(project, *head));
  auto allowed = [&](const std::optional<ObjectId>& id) -> Result<bool> {
    if (!id || !rule) return true;
    return rule(cert->body.account, HV_TRY(load_item(store, *id)).lane);
  };
  std::vector<TreeEdit> kept;
  std::vector<std::string> left_out;
  for (const TreeChange& change : HV_TRY(diff_trees(store, base_root, head_root))) {
    if (HV_TRY(allowed(change.old)) && HV_TRY(allowed(change.new_)))
      kept.emplace_back(change.name, change.new_);
    else
      left_out.push_back(change.name);
  }
  ObjectId moved = *base;
  if (!kept.empty()) {
    const TreeRoot tree = HV_TRY(update_tree(store, base_root, kept));
    moved = HV_TRY(commit_version(store, project.info, {*base}, tree, kMovedBackMessage, *cert, hub.identity.key));
    HV_TRYV(store.flush());
  }
  const TreeRoot moved_root = HV_TRY(load_version_at(project, moved));
  // The window first: a crash before the head moves leaves a window the next
  // recording takes as an edit on the old head, which comes back here.
  if (!left_out.empty()) HV_TRYV(binding_op_show_version(project, hub, left_out, moved_root));
  HV_TRYV(write_head(project, moved));
  node_log(project.id().short_hex() + ": teammates refuse " + own + " at " + refused->short_hex() +
           "; moved it back to " + base->short_hex() +
           " with the changes in this member's lanes kept (" + moved.short_hex() + "), " + std::to_string(left_out.size()) +
           " item(s) put back as they were");
  return true;
}

Result<FollowedMain> follow_main(Hub& hub, Project& project, const AsyncLockGuard& work, const BringInEnv& env) {
  if (!work.owns_lock() || !project.work_lock.locked()) return fail("following main needs the project's work lock");
  // Main is not followed while the person looks at another version.
  if (shown_version_state(project)) return FollowedMain{};
  const bool again = HV_TRY(apply_crossed_again(hub, project));
  const bool moved_back = HV_TRY(move_back_before_refused(hub, project));

  const CheckedRefs refs = HV_TRY(checked_refs(project));
  const std::optional<ObjectId> m = ref_hash(refs.table, kMainRef);
  if (!m) return FollowedMain{};
  const ObjectStore& store = *project.store;
  const std::string own = own_ref_name(hub, project);
  const bool owner = own == kMainRef;
  std::vector<ObjectId> targets;
  if (!owner)
    if (const std::optional<ObjectId> b = ref_hash(refs.table, own); b && *b != *m && !lies_in(store, *b, *m))
      targets.push_back(*b);
  targets.push_back(*m);

  Followed followed;
  if (!read_head(project)) {
    // A window with no head takes main whole. Main is named in the note
    // first, so a crash before the head file moves leaves an app taken for
    // main, not for an edit of this device's.
    const TreeRoot root = HV_TRY(load_version_at(project, *m));
    ChangeSet all = HV_TRY(read_tree(store, root));
    HV_TRYV(write_bring_in_note(project, *m));
    HV_TRYV(binding_op_apply_change_set(project, hub, std::move(all)));
    HV_TRYV(write_head_ending_bring_in(project, *m));
    followed.add(BroughtIn{std::string(kFastForwardOutcome), 0});
  }
  for (const ObjectId& target : targets) {
    const bool keep_own = target == *m && !owner;
    std::optional<BroughtIn> brought = HV_TRY(bring_target(hub, project, target, keep_own, env));
    if (brought) followed.add(std::move(*brought));
  }
  const bool published = HV_TRY(publish_own_ref(hub, project));

  FollowedMain result;
  if (followed.outcome) {
    result.how = std::move(followed.outcome->how);
    result.clashes = followed.outcome->clashes;
  } else if (published || moved_back) {
    result.how = std::string(kEditMeanwhileOutcome);
  } else if (again) {
    result.how = std::string(kApprovedAgainOutcome);
  }
  return result;
}

Result<> keep_approver_values(Hub& hub, Project& project, const std::vector<ClashRecord>& clashes) {
  const std::optional<ObjectId> head = read_head(project);
  if (!head) return {};
  const ObjectStore& store = *project.store;
  const TreeRoot root = HV_TRY(load_version_at(project, *head));
  std::vector<TreeEdit> edits;
  OwnValues values;
  for (const ClashRecord& clash : clashes) {
    if (!clash.ours) continue;
    const Item mine = HV_TRY(load_item(store, *clash.ours));
    Item kept = mine;
    if (const std::optional<ObjectId> at = HV_TRY(tree_lookup(store, root, clash.key))) {
      const Item merged = HV_TRY(load_item(store, *at));
      kept = take_item_fields(merged, mine, clash.fields);
      if (kept == merged) continue;
    }
    const ObjectId id = HV_TRY(store_item(store, kept));
    edits.emplace_back(clash.key, id);
    values.emplace_back(clash.key, std::move(kept));
  }
  if (edits.empty()) return {};
  const TreeRoot tree = HV_TRY(update_tree(store, root, edits));
  const std::shared_ptr<const SignedClaim> cert = hub.identity.certificate();
  const ObjectId version =
      HV_TRY(commit_version(store, project.info, {*head}, tree, kKeptOwnValuesMessage, *cert, hub.identity.key));
  // The head file names stored versions only.
  HV_TRYV(store.flush());
  HV_TRYV(binding_op_apply_own_values(project, hub, std::move(values)));
  return write_head(project, version);
}

}  // namespace holvan
