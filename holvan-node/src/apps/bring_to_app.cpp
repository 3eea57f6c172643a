#include "apps/bring_to_app.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <set>
#include <thread>
#include <unordered_set>

#include "bring_in.hpp"
#include "node/folder_files.hpp"
#include "project.hpp"
#include "node/project_folder.hpp"
#include "tree.hpp"

namespace holvan {

Result<> run_app_form_or_hook(const AppFormHook& hook, Project& project, Hub& hub, const ConnectorBody& body,
                              bool folder_synced) {
  if (hook && binding_family(clone_binding(project)) != BindingFamily::toy) return hook(project, hub, body);
  return run_app_form(project, hub, body, folder_synced);
}

namespace {

Result<BringInOutcome> bring_in_form(const BringInEnv& env, Project& project, Hub& hub, ProjectHandle& handle,
                                     const ObjectId& incoming, BringInCheck check) {
  std::set<ObjectId> members_log = project.sync.member_ids.get();
  // The caller's check of this very version against this very log stands.
  const bool checked = check == BringInCheck::already ||
                       (env.checked && env.checked->version == incoming && env.checked->members_log == members_log);
  std::optional<Result<BringInOutcome>> out;
  // The target, its objects and the head the app shows until then go to
  // disk in one commit before the app changes; a merge's version with them.
  handle.flush_with_head = true;
  handle.before_app_change = [&project, &handle](const ObjectId& target) -> Result<> {
    return write_bring_in_note(project, target, handle.head);
  };
  const ConnectorBody body = [&](Connector& connector) -> Result<> {
    // The cache is the app lock's, held here.
    handle.app_cache = &project.app_cache;
    auto settled = settle_interrupted_bring_in(project, handle, connector);
    if (settled)
      out.emplace(checked ? bring_in_changes(handle, connector, incoming)
                          : check_and_bring_in(handle, connector, incoming, members_log));
    else
      out.emplace(std::unexpected(std::move(settled).error()));
    handle.app_cache = nullptr;
    if (*out) return {};
    return std::unexpected(out->error());
  };
  // The caller's seam first, else the run's.
  // app.json's folder is not flushed: the note's commit lists the file it replaces.
  HV_TRYV(env.app_form ? run_app_form_or_hook(env.app_form, project, hub, body, false)
                       : run_app_form_of_run(project, hub, body, false));
  return std::move(*out);
}

// The kill of kKillAfterAppWriteVariable, when set: at this process's N-th call.
void kill_here_when_asked() {
  static const long at = [] {
    const char* value = std::getenv(kKillAfterAppWriteVariable.data());
    return value ? std::strtol(value, nullptr, 10) : 0L;
  }();
  static std::atomic<long> calls{0};
  if (at > 0 && ++calls == at) std::raise(SIGKILL);
}

// Fails unless every version behind `incoming` that the old head's history
// lacks has passed the version check.
Result<> require_checked(const Project& project, const ObjectId& incoming, const std::optional<ObjectId>& old) {
  std::vector<ObjectId> held;
  if (old) held.push_back(*old);
  for (const ObjectId& id : HV_TRY(history_difference(*project.store, {incoming}, held))) {
    const bool checked = project.sync.checked_versions.with([&](const auto& set) { return set.contains(id); });
    if (!checked) return fail("version " + id.short_hex() + " has not passed the version check");
  }
  return {};
}

// The equal-content rule for two diverged versions with the same tree: the
// longer history wins, then the smaller id. True when the incoming one won.
// What the two histories share counts on both sides, so only what each holds
// that the other lacks is counted: the walk stays where they differ, however
// long the shared history.
Result<bool> incoming_wins(const Project& project, const ObjectId& incoming, const ObjectId& old) {
  const ObjectStore& store = *project.store;
  const size_t theirs = HV_TRY(history_difference(store, {incoming}, {old})).size();
  const size_t ours = HV_TRY(history_difference(store, {old}, {incoming})).size();
  if (theirs != ours) return theirs > ours;
  return incoming < old;
}

}  // namespace

Result<BringInOutcome> bring_in_with_retries(Hub& hub, Project& project, const ObjectId& incoming,
                                             const BringInEnv& env, BringInCheck check,
                                             std::optional<ObjectId>& head) {
  for (uint32_t retries = 0;;) {
    ProjectHandle handle = HV_TRY(project_handle(project, hub));
    auto done = bring_in_form(env, project, hub, handle, incoming, check);
    if (done) {
      head = handle.head;
      return done;
    }
    if (retries >= kBringInRetries || !done.error().is(ErrorKind::revision_changed))
      return std::unexpected(std::move(done).error());
    ++retries;
    node_log(project.id().short_hex() + ": the app was edited while changes came in; trying again (" +
             std::to_string(retries) + ")");
    if (env.pause)
      env.pause(retries);
    else
      sleep_tenths_in_place(retries);
  }
}

Result<std::optional<BroughtIn>> bring_changes_to_app(Hub& hub, Project& project, const ObjectId& incoming,
                                                      const AsyncLockGuard& work, const BringInEnv& env) {
  if (!work.owns_lock() || !project.work_lock.locked())
    return fail("bringing changes in needs the project's work lock");
  const ObjectStore& store = *project.store;
  const std::optional<ObjectId> old = read_head(project);

  if (old) {
    if (*old == incoming) return std::nullopt;
    if (HV_TRY(history_contains(store, incoming, *old))) return std::nullopt;
    if (!HV_TRY(history_contains(store, *old, incoming))) {
      const TreeRoot ours = HV_TRY(version_tree_root(HV_TRY(load_version(store, *old))));
      const TreeRoot theirs = HV_TRY(version_tree_root(HV_TRY(load_version(store, incoming))));
      if (ours == theirs) {
        if (!HV_TRY(incoming_wins(project, incoming, *old))) return std::nullopt;
        HV_TRYV(require_checked(project, incoming, old));
        HV_TRYV(write_head(project, incoming));
        return BroughtIn{std::string(kSameContentOutcome), 0};
      }
    }
  }
  HV_TRYV(require_checked(project, incoming, old));

  std::optional<ObjectId> head;
  BringInOutcome outcome = HV_TRY(bring_in_with_retries(hub, project, incoming, env, BringInCheck::unless_given, head));

  if (!std::holds_alternative<BringInOutcome::Unchanged>(outcome.value)) {
    if (env.after_app_write) HV_TRYV(env.after_app_write());
    kill_here_when_asked();
  }
  HV_TRYV(write_head_ending_bring_in(project, head));
  HV_TRYV(project.store->flush());

  if (std::holds_alternative<BringInOutcome::FastForward>(outcome.value))
    return BroughtIn{std::string(kFastForwardOutcome), 0};
  if (std::holds_alternative<BringInOutcome::Unchanged>(outcome.value)) {
    // The app showed the incoming version already, from a bring-in cut short: this one ends it.
    if (head == incoming && old != incoming) return BroughtIn{std::string(kFastForwardOutcome), 0};
    if (head != old) return BroughtIn{std::string(kEditMeanwhileOutcome), 0};
    return std::nullopt;
  }
  const auto& merged = std::get<BringInOutcome::Merged>(outcome.value);
  // Made and signed here: when the head moves past it to a teammate's equal
  // merge, a push built on it needs no check of it.
  project.sync.checked_versions.with([&](auto& set) { set.insert(merged.version); });
  if (!merged.clashes.empty()) {
    std::string joined;
    for (const auto& line : collect_clash_lines(merged.clashes, kClashLinesLogged)) {
      if (!joined.empty()) joined += "; ";
      joined += line;
    }
    node_log(project.id().short_hex() + ": clashes kept for review: " + joined);
  }
  return BroughtIn{std::string(kMergedOutcome), merged.clashes.size()};
}

Task<Result<std::optional<BroughtIn>>> bring_changes_to_app(BlockingPool& pool, Hub& hub, Project& project,
                                                            ObjectId incoming, BringInEnv env) {
  AsyncLockGuard work = co_await project.work_lock.lock();
  auto body = [&] { return bring_changes_to_app(hub, project, incoming, work, env); };
  Result<std::optional<BroughtIn>> done = co_await run_blocking(pool, body);
  co_return done;
}

uint64_t count_changed_items(const Project& project, const std::optional<ObjectId>& older,
                             const std::optional<ObjectId>& newer) {
  const ObjectStore& store = *project.store;
  auto root_of = [&store](const std::optional<ObjectId>& version) -> TreeRoot {
    if (!version) return std::nullopt;
    auto loaded = load_version(store, *version);
    if (!loaded) return std::nullopt;
    auto root = version_tree_root(*loaded);
    return root ? *root : std::nullopt;
  };
  auto changes = diff_trees(store, root_of(older), root_of(newer));
  if (!changes) return 0;
  std::set<std::string_view> groups;
  for (const auto& change : *changes) {
    std::string_view name = change.name;
    if (name.starts_with(kClashPrefix)) continue;
    groups.insert(name.substr(0, name.find('#')));
  }
  return groups.size();
}

std::vector<std::string> collect_clash_lines(std::span<const ClashRecord> clashes, size_t limit) {
  std::vector<std::string> lines;
  for (const auto& clash : clashes.first(std::min(limit, clashes.size()))) {
    std::string fields;
    for (const auto& field : clash.fields) {
      if (!fields.empty()) fields += ", ";
      fields += field;
    }
    lines.push_back(clash.key + " [" + fields + "]");
  }
  return lines;
}

void sleep_tenths_in_place(uint32_t tenths) { std::this_thread::sleep_for(std::chrono::milliseconds(100) * tenths); }

}  // namespace holvan
