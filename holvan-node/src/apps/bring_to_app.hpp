// Bringing a teammate's new head into a project and its app window: nothing
// when the project has it already, the equal-content rule when both sides
// hold the same tree, otherwise the binding's check-and-bring-in (fast-forward
// or a merge that keeps clashes) with a bounded retry while the app's user is
// editing, then the head file. Also the two figures events report: how many
// item groups differ between two versions, and the clash lines of a merge.
//
// Two rules hold on every path:
//  - the head only moves to a version whose history this daemon has checked:
//    every version behind the incoming one that the old head's history lacks
//    must be in `project.sync.checked_versions` (the sync session puts each
//    received version there after check_version_by_project); otherwise the
//    call fails and nothing changes;
//  - the whole call runs under the project's `work_lock`, so two bring-ins (or
//    a bring-in and the app watcher) cannot interleave and lose a head move;
//  - before the app changes, one database commit stores the version it is
//    brought to, its objects, a note naming it and the head the app shows
//    until then (write_bring_in_note); afterwards `head` is written without
//    a flush. A crash or a power cut in between leaves an app that is taken
//    for that version, not for an edit (settle_interrupted_bring_in), or,
//    for the toy editor's app.json brought back by a power cut, written
//    again from the head at the next open (mend_from_database).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apps/app_ops.hpp"
#include "node/hub.hpp"
#include "merge.hpp"
#include "runtime/runtime.hpp"

namespace holvan {

// Test seam: runs a body with a connector of its own in place of the forms of
// the app families (Sorel, Imara, Cadra), so their callers are tested
// without an app. It is consulted only for a project whose binding is not
// "toy"; the toy form is always the real one. The daemon itself never sets it.
using AppFormHook = std::function<Result<>(Project&, Hub&, const ConnectorBody&)>;

// The hook for a project not bound to "toy" when one is given, else run_app_form.
Result<> run_app_form_or_hook(const AppFormHook& hook, Project& project, Hub& hub, const ConnectorBody& body,
                              bool folder_synced = true);

inline constexpr std::string_view kFastForwardOutcome = "fast-forward";
inline constexpr std::string_view kEditMeanwhileOutcome = "saved an edit made meanwhile";
inline constexpr std::string_view kMergedOutcome = "merged";
inline constexpr std::string_view kSameContentOutcome = "same content, settled";

// What a bring-in did, for the caller's "sync" event.
struct BroughtIn {
  std::string how;  // one of the outcome texts above
  uint64_t clashes = 0;
  bool operator==(const BroughtIn&) const = default;
};

// Retries after the app's stale-update refusal (ErrorKind::revision_changed);
// retry n pauses n × 100 ms first.
inline constexpr uint32_t kBringInRetries = 8;
// Clash lines logged for one merge.
inline constexpr size_t kClashLinesLogged = 6;

// A version its caller has just passed through check_version_by_project,
// with the members-log entries that check used.
struct CheckedVersion {
  ObjectId version;
  std::set<ObjectId> members_log;
};

struct BringInEnv {
  // Pauses n × 100 ms before retry n; none: sleep_tenths_in_place.
  std::function<void(uint32_t tenths)> pause;
  AppFormHook app_form;
  // When it names the incoming version and the project's members log is
  // still the one it was checked with, the binding does not check it again.
  std::optional<CheckedVersion> checked;
  // Test seam: runs once the app shows the brought-in version and before the
  // head file moves; an error ends the bring-in there, as a crash would.
  std::function<Result<>()> after_app_write;
};

// Names the variable that makes a daemon kill itself (SIGKILL) at that same
// place, for crash tests with real processes: "N" kills it at its N-th
// bring-in that changed the app, counted from its start.
inline constexpr std::string_view kKillAfterAppWriteVariable = "HOLVAND_TEST_KILL_AFTER_APP_WRITE";

// For a caller that holds the project's work lock (`work`, its guard; the
// call fails at once when it is not held). Blocking: call it on the blocking
// pool. None: nothing to do, or nothing worth reporting.
Result<std::optional<BroughtIn>> bring_changes_to_app(Hub& hub, Project& project, const ObjectId& incoming,
                                                      const AsyncLockGuard& work, const BringInEnv& env = {});

// Takes the work lock, then runs the call above on the blocking pool.
Task<Result<std::optional<BroughtIn>>> bring_changes_to_app(BlockingPool& pool, Hub& hub, Project& project,
                                                            ObjectId incoming, BringInEnv env = {});

// Whether a bring-in checks the incoming version against the members log:
// unless the env names it as checked already, or never (`already`: the
// caller took it from the checked ref table).
enum class BringInCheck : uint8_t { unless_given, already };

// The binding's bring-in of `incoming` with the stale-update retry: a fresh
// handle each attempt, up to kBringInRetries retries after an
// ErrorKind::revision_changed anywhere in the chain (retry n pauses n × 100 ms
// through `env.pause`, else sleep_tenths_in_place, and logs its line). The app
// is reached through `env.app_form` when given, else the run's seam. On
// success `head` is the head the attempt left (the head file is the caller's).
Result<BringInOutcome> bring_in_with_retries(Hub& hub, Project& project, const ObjectId& incoming,
                                             const BringInEnv& env, BringInCheck check,
                                             std::optional<ObjectId>& head);

// The number of item groups (a name up to its first "#") that differ between
// two versions (none: the empty project). Clash items do not count.
// Unreadable versions count as empty trees; an unreadable tree gives 0.
uint64_t count_changed_items(const Project& project, const std::optional<ObjectId>& older,
                             const std::optional<ObjectId>& newer);

// The first `limit` clashes as "{key} [{fields joined by ", "}]".
std::vector<std::string> collect_clash_lines(std::span<const ClashRecord> clashes, size_t limit);

// Pauses the calling thread n × 100 ms. Blocking work runs on the blocking
// pool, so this never holds up an io thread's tasks.
void sleep_tenths_in_place(uint32_t tenths);

}  // namespace holvan
