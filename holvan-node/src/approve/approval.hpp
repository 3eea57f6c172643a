// What approving, declining and viewing a member's work share: which member
// a request names, which version of that member's work it means, how each
// clash of an approval is decided, and putting the window back on the head.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "approve/review_hooks.hpp"
#include "node/sync_sets.hpp"
#include "json.hpp"
#include "node/hub.hpp"
#include "workflow.hpp"

namespace holvan {

// The account itself when it is the owner's or a member's; else the one
// account (owner first, then members by account) whose display name equals
// the text with only A-Z folded. None or several: "{} is not on this project".
Result<std::string> resolve_member(const Hub& hub, const Project& project, std::string_view text,
                                   const MembersState& members);

// The member's version a request means: the branch head without a text; a
// full id as given; else the first of the branch head and the crossed
// versions whose id begins with the text ("no such version"). It must be
// crossed, the branch head or in its history ("that version is not one of
// {}'s"). Without a branch head and a text: "nothing of theirs is waiting".
Result<ObjectId> member_version(const Project& project, const CheckedRefs& refs, std::string_view account,
                                const std::optional<std::string>& version);

// How an approval decides each clash: a "choices" entry under the full key,
// else under its key base; a text "main" keeps main's value, any other text
// takes the member's. No entry, or one that is not a text, gives the default:
// main's value only when "prefer" is exactly "main".
class ClashDecision {
 public:
  ClashDecision(const Json* choices, const Json* prefer);
  // True when the member's value wins.
  bool takes_theirs(std::string_view key) const;

 private:
  JsonObject choices_;
  bool prefer_theirs_ = true;
};

// Sets or clears a member's approver flag with one members-log entry (role
// and lanes kept, written even when the flag is already so), then re-signs
// "main" when there is one. Only an active owner or admin device may.
// Blocking; the caller holds the work lock. Gives the member's account.
Result<std::string> set_approver(Hub& hub, Project& project, std::string_view account, bool approver);

// Declines a member's work: under the work lock, checks this device's
// right to approve, puts the window back on the head, names the member and
// the version, and moves the member's review ref ("review/{account}") onto
// it after its current update; then follows main. Blocking. Gives the
// account and the declined version.
struct Declined {
  std::string account;
  ObjectId version;
};
Result<Declined> decline_work(Hub& hub, Project& project, std::string_view member,
                              const std::optional<std::string>& version, const ReviewHooks& review,
                              const AsyncLockGuard& work);

inline constexpr std::string_view kKeptMainMessage = "Clash decided: kept main's value";

// Approves a member's work into "main" under the work lock: this device's
// right, the window back on the head, the member and version, main's
// version, the clash records the work carries, the merge (each clash by
// `decision`), a version giving main's values back where a carried clash was
// decided for main, the signed update of main; then follows main. Blocking.
struct Approved {
  std::string account;
  ObjectId approved;  // the member's version
  ObjectId main;      // main's new version
  uint64_t clashes_decided = 0;
  uint64_t photos = 0;  // item groups following main changed in the head
  std::optional<std::string> how;  // what following main brought in, if anything
};
Result<Approved> approve_work(Hub& hub, Project& project, std::string_view member,
                              const std::optional<std::string>& version, const ClashDecision& decision,
                              const ReviewHooks& review, const AsyncLockGuard& work);

// "view" "off": the window back on the head, then main followed. Gives what
// following main brought in. Blocking, under the work lock.
Result<std::optional<std::string>> view_off(Hub& hub, Project& project, const ReviewHooks& review,
                                            const AsyncLockGuard& work);

// Shows a member's changes in the window: `side` "member" shows their
// version's items, "main" the head's, for the keys the member changed since
// the common ancestor with main. The window is recorded first when it shows
// the head; keys a replaced view showed and this one does not go back to the
// head before the new record is stored. A failed show puts the head back
// and clears the record only once that worked. Blocking, under the work lock.
struct Viewed {
  std::string account;
  uint32_t applied = 0;
  uint64_t items = 0;
  std::string side;
  ObjectId version;
};
Result<Viewed> view_work(Hub& hub, Project& project, std::string_view side, std::string_view member,
                         const std::optional<std::string>& version);

// When the window shows another version than the head, shows the head's
// items for the shown keys again and then clears the record; a failure
// keeps the record. Blocking; the caller holds the work lock.
Result<> restore_window_to_head(Hub& hub, Project& project);

// A view the last run left in the window (`left`, read from shown.json at
// load) goes back on the head before anything records the window: at load
// for the toy editor, at the first passes of the app watcher for the other
// apps (which may not be up yet). False, with a log line, while it stays;
// true once the head is back, or when an operation of this run has replaced
// or ended that view meanwhile. Blocking; the caller holds the work lock
// (at load none is needed: no task can reach the project yet).
bool restore_left_view(Hub& hub, Project& project, const ShownVersion& left);
// The same for every toy project of a Hub just loaded: the toy editor has no
// app watcher to do it, so a run calls this before it starts any task.
void restore_left_toy_views(Hub& hub);

}  // namespace holvan
