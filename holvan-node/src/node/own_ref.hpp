// This device's own ref in a project that works by approval: "main" for the
// owner, "branch/" and the account for anyone else, moved to the head by a
// signed ref update after every move of the head; and the current members
// state the approval code shares.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "node/hub.hpp"
#include "node/sync_sets.hpp"
#include "workflow.hpp"

namespace holvan {

// "main" when this device's account owns the project, else "branch/{account}".
std::string own_ref_name(const Hub& hub, const Project& project);

// The members log of the project's members set, replayed (the set is copied
// under its lock; the replay runs without it). The set only grows and its
// entries never change, so a replay of as many entries as the last one is
// that replay: it is kept and given again.
struct MembersMemo {
  size_t count = 0;
  MembersState state;
};
MembersState current_members(const Project& project);

// Signs `version` onto the ref `name` with `cert` and this device's key,
// after the ref's current update in `table` (none: the first), recording the
// members-log heads; flushes it, then lists it in the sync sets (refs.json
// names stored objects only). Gives the new update's id.
Result<ObjectId> sign_ref_after(const Hub& hub, Project& project, const std::map<std::string, RefEntry>& table,
                                std::string_view name, const ObjectId& version, const SignedClaim& cert);
// The same after a known update (none: the first).
Result<ObjectId> sign_ref_replacing(const Hub& hub, Project& project, std::string_view name, const ObjectId& version,
                                    const std::optional<ReplacedRef>& previous, const SignedClaim& cert);


// Signs the head onto the own ref. Nothing in a live project, without a
// head, when the ref stands at the head already, or when the head holds a
// version of the branch that teammates refused (held_refused_version). A member whose head main
// already holds publishes nothing; one whose head has main's content while
// main holds the branch too moves the head to main instead. Fails with "you
// are no longer on this project" for a member removed or a device blocked,
// the owner's devices included.
// True when an update was signed, flushed and saved in the sync sets.
Result<bool> publish_own_ref(const Hub& hub, Project& project);

// The version of the branch `name` that teammates refused, when `head` is it
// or holds it in its history (and no update of the branch that passed holds
// it): every update onto `head` would be refused too.
std::optional<ObjectId> held_refused_version(const Project& project, const CheckedRefs& refs, const std::string& name,
                                             const ObjectId& head);

// The version the own ref of the device with `cert` stands at in the checked
// ref table; none in a live project, without such a ref, or when the table
// cannot be built.
std::optional<ObjectId> own_ref_version(const Project& project, const SignedClaim& cert);

}  // namespace holvan
