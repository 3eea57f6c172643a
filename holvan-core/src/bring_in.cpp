#include "bring_in.hpp"

#include "check.hpp"
#include "project.hpp"
#include "repo.hpp"

namespace holvan {

namespace {

Result<TreeRoot> root_of(const ObjectStore& store, const ObjectId& version) {
  return version_tree_root(HV_TRY(load_version(store, version)));
}

Result<BringInOutcome> fast_forward(ProjectHandle& handle, Connector& connector, const ObjectId& incoming,
                                    const ItemMap& current) {
  size_t applied = HV_TRY(bring_app_to_version(handle, connector, incoming, current));
  return BringInOutcome{BringInOutcome::FastForward{applied}};
}

// Whether every version of `from`'s history that `other` lacks is a merge:
// all the edits of that side are then in `other` too. A long difference is
// taken as holding edits, so the walk stays short.
Result<bool> holds_only_merges_beyond(const ObjectStore& store, const ObjectId& from, const ObjectId& other) {
  constexpr size_t kLongestWalk = 1024;
  const std::vector<ObjectId> beyond = HV_TRY(history_difference(store, {from}, {other}));
  if (beyond.size() > kLongestWalk) return false;
  for (const ObjectId& id : beyond)
    if (HV_TRY(version_parents(HV_TRY(load_version(store, id)))).size() < 2) return false;
  return true;
}

}  // namespace

Result<BringInOutcome> bring_in_changes(ProjectHandle& handle, Connector& connector, const ObjectId& incoming) {
  const ObjectStore& store = handle.store;
  RecordedApp recorded = HV_TRY(record_app_state(handle, connector, kBeforeBringingIn));
  const ItemMap& current = recorded.shown();
  if (!handle.head) return fast_forward(handle, connector, incoming, current);
  const ObjectId head = *handle.head;
  if (head == incoming || HV_TRY(history_contains(store, incoming, head))) return BringInOutcome{BringInOutcome::Unchanged{}};
  if (HV_TRY(history_contains(store, head, incoming))) return fast_forward(handle, connector, incoming, current);

  const ConnectorInfo info = connector.describe();
  const ConnectorMergePolicy policy(info);
  const TreeRoot ours = HV_TRY(root_of(store, head));
  const TreeRoot theirs = HV_TRY(root_of(store, incoming));
  std::optional<TreeMerge> taken;
  // Several merge bases: one merge over the virtual base they make, whose
  // trees stay in memory; its own objects go to the store.
  OverlayStore scratch(store);
  MergeBase base = HV_TRY(merge_base_of(store, scratch, head, incoming, policy));
  if (base.is_virtual()) {
    scratch.keep_puts(false);
    // Teammates running this daemon check it over the same virtual base,
    // whatever lanes this member holds.
    taken = HV_TRY(merge_trees(scratch, base.root, ours, theirs, policy));
  } else {
    taken = HV_TRY(merge_trees(store, base.root, ours, theirs, policy));
  }
  // A merge that adds nothing to one side makes no version. When our side
  // beyond theirs is merges only and the result is their tree, theirs holds
  // every edit and the very content the merge would: we move to it. When
  // theirs beyond ours is merges only and the result is our tree, we stay,
  // and the teammate moves to ours by the same rule. So daemons that merged
  // the same heads end on one version instead of merging each other's merges.
  if (handle.info.mode != "approve" && taken->clashes.empty()) {
    if (taken->root == theirs && HV_TRY(holds_only_merges_beyond(store, head, incoming)))
      return fast_forward(handle, connector, incoming, current);
    if (taken->root == ours && HV_TRY(holds_only_merges_beyond(store, incoming, head)))
      return BringInOutcome{BringInOutcome::Unchanged{}};
  }
  std::string message = taken->clashes.empty()
                            ? std::string("Merged")
                            : "Merged with " + std::to_string(taken->clashes.size()) + " clash(es) kept for review";
  // Stored before the app changes, so the app never shows a version the store lacks
  // (with the head, the handle's before_app_change commits it).
  ObjectId version = HV_TRY(commit_version(store, handle.info, {head, incoming}, taken->root, message, handle.cert,
                                           handle.key, handle.clock));
  if (!handle.flush_with_head) HV_TRYV(store.flush());
  size_t applied = HV_TRY(bring_app_to_version(handle, connector, version, current));
  return BringInOutcome{BringInOutcome::Merged{std::move(taken->clashes), version, applied}};
}

Result<BringInOutcome> check_and_bring_in(ProjectHandle& handle, Connector& connector, const ObjectId& incoming,
                                          const std::set<ObjectId>& members_log) {
  HV_TRYV(check_version_by_project(handle.store, handle.info, incoming, members_log));
  return bring_in_changes(handle, connector, incoming);
}

}  // namespace holvan
