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

Result<FollowedMain> follow_main(Hub& hub, Project& project, const AsyncLockGuard& work, const BringInEnv& env) {
  if (!work.owns_lock() || !project.work_lock.locked()) return fail("following main needs the project's work lock");
  // Main is not followed while the person looks at another version.
  if (shown_version_state(project)) return FollowedMain{};
  const bool again = HV_TRY(apply_crossed_again(hub, project));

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
  } else if (published) {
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
