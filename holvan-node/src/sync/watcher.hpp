// Watching one teammate device of one project: a task that keeps a watch
// session open to that device's daemon, brings every push it sends into the
// project and the bound app, and opens the session again after a pause when
// it ends (1, 2, 4, 8, 16, then 30 s, or at most 4 s after a session that
// failed on this side, taking a push in; back to 1 after a session of over a
// minute, or when the teammate's daemon says it started again). A session
// that was still being opened when the teammate's daemon first reached this
// one, or that is online to another socket than the one that daemon came
// from, may be to a run that has died since: it is opened again at once,
// once per device, and a pause then ends at once. A session online to that
// very run (the teammate watching back after a join) goes on.
//
// A session reads pushes while the one before is brought in; those that
// waited together are stored and checked in order, and only the newest head
// goes to the app. After a push made a merge, the project's next bring-in
// waits a quarter second, so the pushes of teammates editing at once make
// one merge, not one an edit; a head that would make a merge within a
// second of the project's last one, from any session, waits for that
// second to end. Of two diverged heads, the
// daemon that holds edits of its own and the smaller head merges at once;
// one that holds only teammates' edits, or the larger head, holds the
// incoming head back for up to 2.5 s, for the merge to come in (then it
// moves forward to it), and merges it itself once that time is over.
//
// The task runs on a strand of its own. A session it drops (the teammate
// restarted, or the project was left) has its connection closed and touches
// nothing after that, even when it was waiting for the work lock. A task
// that ends (the project left, the run stopping) first waits for its dropped
// session to end, and only then leaves the project's `watched` set.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "approve/review_hooks.hpp"
#include "apps/app_tasks.hpp"
#include "apps/bring_to_app.hpp"
#include "node/hub.hpp"
#include "runtime/runtime.hpp"

namespace holvan {

inline constexpr std::string_view kTeammateRestarted = "the teammate's service restarted; watching it anew";
inline constexpr std::string_view kTeammateFirstHeard =
    "first run number heard from the teammate while watching it; watching it anew";
inline constexpr uint64_t kLongestWatchPauseS = 30;
inline constexpr uint64_t kLongSessionS = 60;
// The longest pause after a session that failed on this side, bringing a push in.
inline constexpr uint64_t kLongestPauseAfterOwnFailureS = 4;
// After a teammate's push made a merge, the next bring-in of the project
// waits this long, so the pushes that come meanwhile make one merge: while
// teammates edit at once, a merge an edit would double the versions.
inline constexpr uint64_t kMergePauseMs = 250;
// A daemon makes at most one merge of teammates' heads this often: while
// everyone edits, merges then stay below one per two edits of this daemon's
// member at the pace of two a second, however large the team.
inline constexpr uint64_t kMergeSpacingMs = 1000;
// The longest a session holds a diverged head back for a teammate to merge
// it (see the note on bring-ins above); then it merges it itself.
inline constexpr uint64_t kMergeHoldMs = 2500;

struct WatchEnv {
  TaskClock* clock = nullptr;  // none: the system clock
  asio::thread_pool* blocking = nullptr;
  ReviewHooks review;
  BringInEnv bring_in;
  uint64_t merge_pause_ms = kMergePauseMs;
  uint64_t merge_spacing_ms = kMergeSpacingMs;
  uint64_t merge_hold_ms = kMergeHoldMs;
  // Asks the service whether this account is still on the project, after a
  // teammate refused it as no member (empty: nobody is asked).
  std::function<Task<>(std::shared_ptr<Hub>, std::shared_ptr<Project>)> check_own_standing;
  // Test seam: told, after each push read, how many wait to be brought in.
  std::function<void(size_t waiting)> pushes_waiting;
};

// What a receiver takes from a push header; ids are read leniently.
struct PushHeader {
  std::optional<ObjectId> head;  // a live push without one is passed over
  uint64_t raw = 0;              // 0 when absent or not an unsigned number
  std::optional<uint64_t> ms;
  std::vector<ObjectId> refs;
  std::vector<ObjectId> members;
};
// Fails only when the frame is not JSON.
Result<PushHeader> read_push_header(BytesView frame);

// Runs until the project is left; the environment must name a blocking pool.
Task<> watch_teammate_task(std::shared_ptr<Project> project, std::string device, std::shared_ptr<Hub> hub,
                           std::shared_ptr<Notifier> restarts, WatchEnv env);

// The form the run's app tasks start it in.
WatchTeammateTask make_watch_teammate_task(WatchEnv env);

}  // namespace holvan
