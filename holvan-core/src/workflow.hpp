// Members and refs of a project, worked out from signed objects whenever they
// are needed: the members log (signed entries forming a graph through
// `after`) replayed into a MembersState with the rights it answers, and the
// signed ref updates checked, chained and resolved into the current refs.
// Nothing is stored as a value, so two daemons holding the same objects agree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "clock.hpp"
#include "error.hpp"
#include "merge.hpp"
#include "object_id.hpp"
#include "project.hpp"
#include "records.hpp"
#include "signing.hpp"
#include "store.hpp"

namespace holvan {

// ---------------------------------------------------------------------------
// Members log

struct MemberState {
  std::vector<std::string> lanes;  // empty: no limit for an editor
  bool approver = false;
  Role role = Role::viewer;
  bool operator==(const MemberState&) const = default;
};

struct MembersState {
  std::string owner;
  std::map<std::string, MemberState> members;
  std::set<std::string> blocked;  // device ids
  bool operator==(const MembersState&) const = default;
};

// Makes, signs and stores one entry after `heads`; does not flush.
Result<ObjectId> sign_member_entry(const ObjectStore& store, const ProjectInfo& project,
                                   const std::vector<ObjectId>& heads, const MemberOp& op, const SignedClaim& cert,
                                   const SigningKey& key, const Clock& clock = SystemClock::instance());

// The store's failure, or "not a members entry" over the reader's error.
Result<SignedMemberEntry> load_member_entry(const ObjectStore& store, const ObjectId& id);

// The ids of the set that no loaded entry of the set names in `after`, smallest first.
std::vector<ObjectId> members_log_heads(const ObjectStore& store, const std::set<ObjectId>& ids);

// Every id reachable from the heads through `after`, heads included (also
// ids that cannot be loaded). Nothing is checked.
std::set<ObjectId> collect_members_log(const ObjectStore& store, const std::vector<ObjectId>& heads);

// The genesis members (approver exactly for admins), nothing blocked.
MembersState initial_members_state(const ProjectInfo& project);

// The state after the entries among `ids` that pass their checks, with the
// second pass that rejects entries made by someone whose rights another entry
// took away without having seen them.
MembersState replay_members_log(const ObjectStore& store, const ProjectInfo& project, const std::set<ObjectId>& ids);

// One entry a replay applied and did not reject.
struct AcceptedEntry {
  ObjectId id;
  MemberEntry entry;
};

// A replay's state with the entries it accepted, in the order applied.
struct MembersReplay {
  MembersState state;
  std::vector<AcceptedEntry> accepted;
};
MembersReplay replay_members_log_in_full(const ObjectStore& store, const ProjectInfo& project,
                                         const std::set<ObjectId>& ids);

bool may_approve(const MembersState& state, std::string_view account);
bool is_admin(const MembersState& state, std::string_view account);
bool is_member(const MembersState& state, std::string_view account);
bool is_active_member(const MembersState& state, const DeviceClaim& claim);
bool is_active_member(const MembersState& state, const SignedClaim& cert);
bool may_change_lane(const MembersState& state, std::string_view account, std::string_view lane);

// The lane rule of one member's role and lanes (editor lanes empty: any lane).
bool member_may_change_lane(Role role, const std::vector<std::string>& lanes, std::string_view lane);

// check_version with the lane rule of the members state.
Result<Version> check_version_by_members(const ObjectStore& store, const ProjectInfo& project,
                                         const MembersState& state, const ObjectId& version);

// ---------------------------------------------------------------------------
// Signed refs

inline constexpr std::string_view kMainRef = "main";

// "main" or a name beginning with "review/".
bool is_approval_ref(std::string_view name);
std::string branch_ref_name(std::string_view account);
std::string review_ref_name(std::string_view account);

// A deep copy of a device certificate, for records that embed it.
SignedClaim clone_certificate(const SignedClaim& cert);

// The update a new one replaces: its id and seq.
using ReplacedRef = std::pair<ObjectId, uint64_t>;
// One resolved ref: the id of the winning stored update and its update.
struct RefEntry {
  ObjectId update_id;
  RefUpdate update;
  bool operator==(const RefEntry&) const = default;
};

// Makes, signs and stores one update of `name` to `version`; does not flush.
// Nothing is checked here: the checks run when the update is read back.
Result<ObjectId> sign_ref_update(const ObjectStore& store, const ProjectInfo& project, std::string_view name,
                                 const ObjectId& version, const std::optional<ReplacedRef>& replaces,
                                 const std::vector<ObjectId>& members, const SignedClaim& cert,
                                 const SigningKey& key, const Clock& clock = SystemClock::instance());

// A new update of "main" that keeps main's version and records the given members-log heads.
Result<ObjectId> refresh_main(const ObjectStore& store, const ProjectInfo& project, const RefEntry& current_main,
                              const std::vector<ObjectId>& members, const SignedClaim& cert, const SigningKey& key,
                              const Clock& clock = SystemClock::instance());

// The store's failure, or "not a ref update" over the reader's error.
Result<SignedRef> load_signed_ref(const ObjectStore& store, const ObjectId& id);

// Stored ref updates whose own bytes passed their checks (signature,
// certificate at its own time, signing device, project). Those checks never
// change their answer, so one project's callers share them and each update
// is verified once; the signer's rights hang on the members log and are
// checked on every call. Only grows.
class VerifiedRefs {
 public:
  std::shared_ptr<const SignedRef> find(const ObjectId& id) const;
  void add(const ObjectId& id, std::shared_ptr<const SignedRef> ref);

 private:
  mutable std::mutex mu_;
  std::unordered_map<ObjectId, std::shared_ptr<const SignedRef>> refs_;
};

// Loads and checks one stored update: signature, certificate at its own time,
// signing device, project and the signer's right to move the name. With
// `verified`, an update found there skips the checks of its bytes, and one
// that passes them is added.
Result<RefUpdate> check_ref_update(const ObjectStore& store, const ProjectInfo& project, const MembersState& state,
                                   const ObjectId& id, VerifiedRefs* verified = nullptr);

struct CheckedRef {
  RefUpdate update;
  ObjectId id;
  SignedClaim cert;
};
// check_ref_update with the certificate; none when the update fails.
std::optional<CheckedRef> check_stored_ref(const ObjectStore& store, const ProjectInfo& project,
                                           const MembersState& state, const ObjectId& id);

struct ResolvedRefs {
  std::map<std::string, RefEntry> refs;
  std::vector<ObjectId> displaced;  // versions of chain ends that lost, in the order they lost
  std::set<std::string> contested;  // names with more than one chain end
};

// The current refs from the stored updates among `ids`; updates that fail
// their check or their chain are left out.
ResolvedRefs resolve_refs(const ObjectStore& store, const ProjectInfo& project, const MembersState& state,
                          const std::set<ObjectId>& ids, VerifiedRefs* verified = nullptr);

// ---------------------------------------------------------------------------
// Approving a review

struct Approval {
  ObjectId version;  // the new version, parents [main, review]
  size_t clashes = 0;  // clashes decided
  bool operator==(const Approval&) const = default;
};

// The tree a review merges onto main over: their first common ancestor's,
// or, when they have several merge bases (a branch and main that merged each
// other), the virtual base of merge_base_of, whose trees only `scratch` holds.
Result<TreeRoot> review_merge_base(const ObjectStore& store, const OverlayStore& scratch, const ObjectId& main,
                                   const ObjectId& review, const MergePolicy& policy);

// Merges the review into main over review_merge_base, settles every
// clash by `takes_theirs` (asked once per clash key: true takes the review's
// side), keeps only the clash items main already had, then commits and
// flushes. Moving "main" is the caller's. Fails with "nothing to approve:
// main already has this work" when the review is in main's history.
Result<Approval> approve_review(const ObjectStore& store, const ProjectInfo& project, const ObjectId& main,
                                const ObjectId& review, const std::function<bool(std::string_view)>& takes_theirs,
                                const MergePolicy& policy, const SignedClaim& cert, const SigningKey& key,
                                const Clock& clock = SystemClock::instance());

}  // namespace holvan
