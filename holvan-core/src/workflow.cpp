#include "workflow.hpp"

#include <algorithm>
#include <limits>
#include <queue>
#include <unordered_map>
#include <unordered_set>

#include "check.hpp"

namespace holvan {

namespace {

std::vector<std::string> hex_ids(const std::vector<ObjectId>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(id.hex());
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Members log

Result<ObjectId> sign_member_entry(const ObjectStore& store, const ProjectInfo& project,
                                   const std::vector<ObjectId>& heads, const MemberOp& op, const SignedClaim& cert,
                                   const SigningKey& key, const Clock& clock) {
  MemberEntry entry;
  entry.kind = "holvan.members";
  entry.project = project.id.hex();
  entry.after = hex_ids(heads);
  entry.op = op;
  entry.time_ms = clock.now_ms();
  SignedMemberEntry stored{sign_record(entry, key), clone_certificate(cert)};
  Bytes bytes;
  bytes.reserve(256);
  serialize_signed_member_entry(stored, bytes);
  return store.put(bytes);
}

Result<SignedMemberEntry> load_member_entry(const ObjectStore& store, const ObjectId& id) {
  Bytes bytes = HV_TRY(store.get(id));
  return with_context(parse_signed_member_entry(bytes), "not a members entry", ErrorKind::invalid);
}

std::vector<ObjectId> members_log_heads(const ObjectStore& store, const std::set<ObjectId>& ids) {
  std::unordered_set<ObjectId> named;
  for (const auto& id : ids) {
    auto entry = load_member_entry(store, id);
    if (!entry) continue;
    for (const auto& parent : parse_id_list_lenient(entry->entry.body.after)) named.insert(parent);
  }
  std::vector<ObjectId> out;
  for (const auto& id : ids)
    if (!named.contains(id)) out.push_back(id);
  return out;
}

namespace {

// The `after` links of the log as far as the store holds them, each entry
// loaded at most once per replay or walk.
class LogLinks {
 public:
  explicit LogLinks(const ObjectStore& store) : store_(store) {}

  void preset(const ObjectId& id, std::vector<ObjectId> after) { links_.emplace(id, std::move(after)); }

  const std::vector<ObjectId>& after(const ObjectId& id) {
    auto it = links_.find(id);
    if (it != links_.end()) return it->second;
    std::vector<ObjectId> parents;
    if (auto entry = load_member_entry(store_, id)) parents = parse_id_list_lenient(entry->entry.body.after);
    return links_.emplace(id, std::move(parents)).first->second;
  }

  // The depth-first walk from the heads (the last head first).
  template <typename Visit>
  void walk(const std::vector<ObjectId>& heads, Visit visit) {
    std::vector<ObjectId> stack(heads.begin(), heads.end());
    std::unordered_set<ObjectId> visited;
    while (!stack.empty()) {
      ObjectId id = stack.back();
      stack.pop_back();
      if (!visited.insert(id).second) continue;
      visit(id);
      const auto& parents = after(id);
      stack.insert(stack.end(), parents.begin(), parents.end());
    }
  }

 private:
  const ObjectStore& store_;
  std::unordered_map<ObjectId, std::vector<ObjectId>> links_;
};

struct KnownEntry {
  ObjectId id;
  SignedMemberEntry stored;
  std::vector<ObjectId> after;     // parsed `after` texts
  std::vector<size_t> parents;     // known entries it names, each once
  std::vector<size_t> children;    // known entries naming it
  bool sound = false;              // signature, certificate and device hold
};

std::string_view author(const KnownEntry& e) { return e.stored.cert.body.account; }
std::string_view author_device(const KnownEntry& e) { return e.stored.cert.body.device; }

// Whether an applied entry takes away the rights of `account` (remove, or set below admin).
const std::string* revoked_account(const MemberOp& op) {
  if (const auto* set = std::get_if<MemberOpSet>(&op)) return set->role == Role::admin ? nullptr : &set->account;
  if (const auto* remove = std::get_if<MemberOpRemove>(&op)) return &remove->account;
  return nullptr;
}

void apply_op(MembersState& state, const MemberOp& op) {
  if (const auto* set = std::get_if<MemberOpSet>(&op)) {
    if (set->account == state.owner) return;
    state.members.insert_or_assign(set->account, MemberState{set->lanes, set->approver, set->role});
  } else if (const auto* remove = std::get_if<MemberOpRemove>(&op)) {
    if (remove->account == state.owner) return;
    state.members.erase(remove->account);
  } else if (const auto* block = std::get_if<MemberOpBlockDevice>(&op)) {
    state.blocked.insert(block->device);
  }
}

class Replayer {
 public:
  Replayer(const ObjectStore& store, const ProjectInfo& project, const std::set<ObjectId>& ids)
      : project_(project), links_(store) {
    const std::string project_hex = project.id.hex();
    for (const auto& id : ids) {  // ascending, so indices follow id order
      auto stored = load_member_entry(store, id);
      if (!stored || stored->entry.body.project != project_hex) continue;
      KnownEntry e{id, std::move(*stored), {}, {}, {}, false};
      e.after = parse_id_list_lenient(e.stored.entry.body.after);
      links_.preset(id, e.after);
      e.sound = is_sound(e);
      index_.emplace(id, known_.size());
      known_.push_back(std::move(e));
    }
    for (size_t i = 0; i < known_.size(); ++i) {
      std::set<size_t> parents;
      for (const auto& p : known_[i].after)
        if (auto it = index_.find(p); it != index_.end()) parents.insert(it->second);
      known_[i].parents.assign(parents.begin(), parents.end());
      for (size_t p : parents) known_[p].children.push_back(i);
    }
  }

  MembersReplay run() {
    std::vector<bool> rejected(known_.size(), false);
    for (;;) {
      MembersReplay attempt{initial_members_state(project_), {}};
      std::vector<size_t> applied = pass_one(attempt.state, rejected);
      std::optional<size_t> refused = pass_two(attempt.state, applied);
      if (refused) {
        rejected[*refused] = true;
        continue;
      }
      for (size_t i : applied) attempt.accepted.push_back({known_[i].id, known_[i].stored.entry.body});
      return attempt;
    }
  }

 private:
  bool is_sound(const KnownEntry& e) const {
    if (!verify_signed(e.stored.entry)) return false;
    if (!check_device_certificate(e.stored.cert, project_.providers, e.stored.entry.body.time_ms)) return false;
    return e.stored.cert.body.device == e.stored.entry.signer;
  }

  // Always the smallest ready entry next; rejected and skipped entries count as done.
  std::vector<size_t> pass_one(MembersState& state, const std::vector<bool>& rejected) const {
    std::vector<size_t> waiting(known_.size());
    std::priority_queue<size_t, std::vector<size_t>, std::greater<>> ready;
    for (size_t i = 0; i < known_.size(); ++i) {
      waiting[i] = known_[i].parents.size();
      if (waiting[i] == 0) ready.push(i);
    }
    std::vector<size_t> applied;
    while (!ready.empty()) {
      size_t i = ready.top();
      ready.pop();
      for (size_t c : known_[i].children)
        if (--waiting[c] == 0) ready.push(c);
      const KnownEntry& e = known_[i];
      if (rejected[i] || !e.sound) continue;
      if (!is_admin(state, author(e)) || state.blocked.contains(std::string(author_device(e)))) continue;
      apply_op(state, e.stored.entry.body.op);
      applied.push_back(i);
    }
    return applied;
  }

  // The first applied entry whose author lost the rights it used through an
  // entry that had not seen it.
  std::optional<size_t> pass_two(const MembersState& state, const std::vector<size_t>& applied) {
    std::unordered_map<std::string_view, std::vector<size_t>> by_account, by_device;
    for (size_t b : applied) {
      const MemberOp& op = known_[b].stored.entry.body.op;
      if (const std::string* account = revoked_account(op)) by_account[*account].push_back(b);
      if (const auto* block = std::get_if<MemberOpBlockDevice>(&op)) by_device[block->device].push_back(b);
    }
    auto revokes_unseen = [&](size_t a, const std::vector<size_t>& revokers) {
      for (size_t b : revokers)
        if (b != a && !ancestry(b)[a]) return true;
      return false;
    };
    for (size_t a : applied) {
      const KnownEntry& e = known_[a];
      if (author(e) == state.owner) continue;
      auto acc = by_account.find(author(e));
      auto dev = by_device.find(author_device(e));
      if ((acc != by_account.end() && revokes_unseen(a, acc->second)) ||
          (dev != by_device.end() && revokes_unseen(a, dev->second)))
        return a;
    }
    return std::nullopt;
  }

  // The known entries an entry was made after, directly or not; computed
  // once, and only for the entries that take rights away.
  const std::vector<bool>& ancestry(size_t b) {
    auto it = ancestry_.find(b);
    if (it != ancestry_.end()) return it->second;
    std::vector<bool> in(known_.size(), false);
    links_.walk(known_[b].after, [&](const ObjectId& id) {
      if (auto k = index_.find(id); k != index_.end()) in[k->second] = true;
    });
    return ancestry_.emplace(b, std::move(in)).first->second;
  }

  const ProjectInfo& project_;
  LogLinks links_;
  std::vector<KnownEntry> known_;
  std::unordered_map<ObjectId, size_t> index_;
  std::unordered_map<size_t, std::vector<bool>> ancestry_;
};

}  // namespace

std::set<ObjectId> collect_members_log(const ObjectStore& store, const std::vector<ObjectId>& heads) {
  std::set<ObjectId> out;
  LogLinks links(store);
  links.walk(heads, [&](const ObjectId& id) { out.insert(id); });
  return out;
}

MembersState initial_members_state(const ProjectInfo& project) {
  MembersState state;
  state.owner = project.owner;
  for (const auto& [account, member] : project.members)
    state.members.emplace(account, MemberState{member.lanes, member.role == Role::admin, member.role});
  return state;
}

MembersReplay replay_members_log_in_full(const ObjectStore& store, const ProjectInfo& project,
                                         const std::set<ObjectId>& ids) {
  return Replayer(store, project, ids).run();
}

MembersState replay_members_log(const ObjectStore& store, const ProjectInfo& project, const std::set<ObjectId>& ids) {
  return replay_members_log_in_full(store, project, ids).state;
}

namespace {
const MemberState* find_member(const MembersState& state, std::string_view account) {
  auto it = state.members.find(std::string(account));
  return it == state.members.end() ? nullptr : &it->second;
}
}  // namespace

bool may_approve(const MembersState& state, std::string_view account) {
  if (account == state.owner) return true;
  const MemberState* m = find_member(state, account);
  return m && (m->role == Role::admin || m->approver);
}

bool is_admin(const MembersState& state, std::string_view account) {
  if (account == state.owner) return true;
  const MemberState* m = find_member(state, account);
  return m && m->role == Role::admin;
}

bool is_member(const MembersState& state, std::string_view account) {
  return account == state.owner || find_member(state, account) != nullptr;
}

bool is_active_member(const MembersState& state, const DeviceClaim& claim) {
  return is_member(state, claim.account) && !state.blocked.contains(claim.device);
}

bool is_active_member(const MembersState& state, const SignedClaim& cert) { return is_active_member(state, cert.body); }

bool member_may_change_lane(Role role, const std::vector<std::string>& lanes, std::string_view lane) {
  if (lane == kConflictsLane) return role != Role::viewer;
  switch (role) {
    case Role::admin: return true;
    case Role::editor: return lanes.empty() || std::find(lanes.begin(), lanes.end(), lane) != lanes.end();
    case Role::commenter: return lane == kNotesLane;
    case Role::viewer: return false;
  }
  return false;
}

bool may_change_lane(const MembersState& state, std::string_view account, std::string_view lane) {
  if (account == state.owner) return true;
  const MemberState* m = find_member(state, account);
  return m && member_may_change_lane(m->role, m->lanes, lane);
}

Result<Version> check_version_by_members(const ObjectStore& store, const ProjectInfo& project,
                                         const MembersState& state, const ObjectId& version) {
  return check_version(store, project, version, [&state](std::string_view account, std::string_view lane) {
    return may_change_lane(state, account, lane);
  });
}

// ---------------------------------------------------------------------------
// Signed refs

bool is_approval_ref(std::string_view name) { return name == kMainRef || name.starts_with("review/"); }
std::string branch_ref_name(std::string_view account) { return "branch/" + std::string(account); }
std::string review_ref_name(std::string_view account) { return "review/" + std::string(account); }

SignedClaim clone_certificate(const SignedClaim& cert) { return cert; }

Result<ObjectId> sign_ref_update(const ObjectStore& store, const ProjectInfo& project, std::string_view name,
                                 const ObjectId& version, const std::optional<ReplacedRef>& replaces,
                                 const std::vector<ObjectId>& members, const SignedClaim& cert,
                                 const SigningKey& key, const Clock& clock) {
  RefUpdate update;
  update.kind = "holvan.ref";
  update.project = project.id.hex();
  update.name = std::string(name);
  update.version = version.hex();
  if (replaces) {
    // A wrapped seq would restart a chain that no reader accepts.
    if (replaces->second == std::numeric_limits<uint64_t>::max())
      return fail("ref " + update.name + " cannot move again: its sequence is exhausted", ErrorKind::invalid);
    update.previous = replaces->first.hex();
    update.seq = replaces->second + 1;
  } else {
    update.seq = 1;
  }
  update.members = hex_ids(members);
  update.time_ms = clock.now_ms();
  SignedRef stored{sign_record(update, key), clone_certificate(cert)};
  Bytes bytes;
  bytes.reserve(256);
  serialize_signed_ref(stored, bytes);
  return store.put(bytes);
}

Result<ObjectId> refresh_main(const ObjectStore& store, const ProjectInfo& project, const RefEntry& current_main,
                              const std::vector<ObjectId>& members, const SignedClaim& cert, const SigningKey& key,
                              const Clock& clock) {
  ObjectId version = HV_TRY(parse_object_id(current_main.update.version));
  const ReplacedRef replaces{current_main.update_id, current_main.update.seq};
  return sign_ref_update(store, project, kMainRef, version, replaces, members, cert, key, clock);
}

Result<SignedRef> load_signed_ref(const ObjectStore& store, const ObjectId& id) {
  Bytes bytes = HV_TRY(store.get(id));
  return with_context(parse_signed_ref(bytes), "not a ref update", ErrorKind::invalid);
}

namespace {

// The members states that approval-ref updates recorded, by their heads:
// updates made between two members changes share one replay.
using SeenStates = std::map<std::vector<ObjectId>, MembersState>;

// The checks of the update's own bytes.
Result<> check_ref_bytes(const ProjectInfo& project, const SignedRef& stored) {
  const RefUpdate& update = stored.update.body;
  const DeviceClaim& claim = stored.cert.body;
  HV_TRYV(verify_signed(stored.update));
  HV_TRYV(check_device_certificate(stored.cert, project.providers, update.time_ms));
  if (claim.device != stored.update.signer)
    return fail("ref update signed by a device its certificate does not name", ErrorKind::permission);
  if (update.project != project.id.hex()) return fail("ref update for another project", ErrorKind::invalid);
  return {};
}

// The signer's right to move the name.
Result<> check_ref_rights(const ObjectStore& store, const ProjectInfo& project, const MembersState& state,
                                   const SignedRef& stored, SeenStates* seen_states = nullptr) {
  const RefUpdate& update = stored.update.body;
  const DeviceClaim& claim = stored.cert.body;
  if (is_approval_ref(update.name)) {
    std::vector<ObjectId> heads = parse_id_list_lenient(update.members);
    std::sort(heads.begin(), heads.end());
    heads.erase(std::unique(heads.begin(), heads.end()), heads.end());
    auto replay_seen = [&] { return replay_members_log(store, project, collect_members_log(store, heads)); };
    MembersState local;
    const MembersState* then = &local;
    if (seen_states) {
      auto it = seen_states->find(heads);
      if (it == seen_states->end()) it = seen_states->emplace(heads, replay_seen()).first;
      then = &it->second;
    } else {
      local = replay_seen();
    }
    if (!may_approve(*then, claim.account) || then->blocked.contains(claim.device))
      return fail(claim.name + " may not approve into " + update.name, ErrorKind::permission);
    return {};
  }
  if (update.name != branch_ref_name(claim.account))
    return fail(claim.name + " may not move " + update.name, ErrorKind::permission);
  if (!is_active_member(state, claim))
    return fail(claim.name + " is no longer on the project (or this device is blocked)", ErrorKind::permission);
  return {};
}

// The stored update once its bytes passed, from `verified` when it is there.
Result<std::shared_ptr<const SignedRef>> load_verified_ref(const ObjectStore& store, const ProjectInfo& project,
                                                           const ObjectId& id, VerifiedRefs* verified) {
  if (verified)
    if (auto known = verified->find(id)) return known;
  auto stored = std::make_shared<const SignedRef>(HV_TRY(load_signed_ref(store, id)));
  HV_TRYV(check_ref_bytes(project, *stored));
  if (verified) verified->add(id, stored);
  return stored;
}

}  // namespace

std::shared_ptr<const SignedRef> VerifiedRefs::find(const ObjectId& id) const {
  std::lock_guard lock(mu_);
  auto it = refs_.find(id);
  return it == refs_.end() ? nullptr : it->second;
}

void VerifiedRefs::add(const ObjectId& id, std::shared_ptr<const SignedRef> ref) {
  std::lock_guard lock(mu_);
  refs_.emplace(id, std::move(ref));
}

Result<RefUpdate> check_ref_update(const ObjectStore& store, const ProjectInfo& project, const MembersState& state,
                                   const ObjectId& id, VerifiedRefs* verified) {
  const std::shared_ptr<const SignedRef> stored = HV_TRY(load_verified_ref(store, project, id, verified));
  HV_TRYV(check_ref_rights(store, project, state, *stored));
  return stored->update.body;
}

namespace {
// An update that passed, held without copying it.
struct HeldRef {
  std::shared_ptr<const SignedRef> stored;
  ObjectId id;
  const RefUpdate& update() const { return stored->update.body; }
  const SignedClaim& cert() const { return stored->cert; }
};

std::optional<HeldRef> check_stored_ref(const ObjectStore& store, const ProjectInfo& project,
                                        const MembersState& state, const ObjectId& id, SeenStates* seen_states,
                                        VerifiedRefs* verified) {
  auto stored = load_verified_ref(store, project, id, verified);
  if (!stored) return std::nullopt;
  if (!check_ref_rights(store, project, state, **stored, seen_states)) return std::nullopt;
  return HeldRef{std::move(*stored), id};
}
}  // namespace

std::optional<CheckedRef> check_stored_ref(const ObjectStore& store, const ProjectInfo& project,
                                           const MembersState& state, const ObjectId& id) {
  auto held = check_stored_ref(store, project, state, id, nullptr, nullptr);
  if (!held) return std::nullopt;
  return CheckedRef{held->update(), id, held->cert()};
}

ResolvedRefs resolve_refs(const ObjectStore& store, const ProjectInfo& project, const MembersState& state,
                          const std::set<ObjectId>& ids, VerifiedRefs* verified) {
  std::vector<HeldRef> checked;
  SeenStates seen_states;
  for (const auto& id : ids)
    if (auto c = check_stored_ref(store, project, state, id, &seen_states, verified)) checked.push_back(std::move(*c));
  std::sort(checked.begin(), checked.end(), [](const HeldRef& a, const HeldRef& b) {
    return a.update().seq != b.update().seq ? a.update().seq < b.update().seq : a.id < b.id;
  });

  // Chains: each update follows one accepted update of the same name with the seq before it.
  std::unordered_map<ObjectId, const HeldRef*> accepted;
  std::vector<const HeldRef*> order;
  std::unordered_map<ObjectId, std::set<ObjectId>> closures;  // members-log reach of "main" updates
  LogLinks links(store);
  auto reach = [&](const HeldRef& c) -> const std::set<ObjectId>& {
    auto it = closures.find(c.id);
    if (it != closures.end()) return it->second;
    std::set<ObjectId> out;
    links.walk(parse_id_list_lenient(c.update().members), [&](const ObjectId& id) { out.insert(id); });
    return closures.emplace(c.id, std::move(out)).first->second;
  };
  for (const HeldRef& c : checked) {
    const RefUpdate& u = c.update();
    bool ok = false;
    if (!u.previous) {
      ok = u.seq == 1;
    } else if (auto prev = parse_object_id(*u.previous)) {
      auto it = accepted.find(*prev);
      if (it != accepted.end()) {
        const RefUpdate& held = it->second->update();
        ok = held.name == u.name && held.seq != std::numeric_limits<uint64_t>::max() && held.seq + 1 == u.seq;
        if (ok && u.name == kMainRef) {
          const std::set<ObjectId>& before = reach(*it->second);
          const std::set<ObjectId>& now = reach(c);
          ok = std::includes(now.begin(), now.end(), before.begin(), before.end());
        }
      }
    }
    if (!ok) continue;
    accepted.emplace(c.id, &c);
    order.push_back(&c);
  }

  // Chain ends: accepted updates that no accepted update follows (compared as ids).
  std::unordered_set<ObjectId> followed;
  for (const HeldRef* c : order)
    if (c->update().previous)
      if (auto prev = parse_object_id(*c->update().previous)) followed.insert(*prev);
  std::vector<const HeldRef*> ends;
  for (const HeldRef* c : order)
    if (!followed.contains(c->id)) ends.push_back(c);
  std::sort(ends.begin(), ends.end(), [](const HeldRef* a, const HeldRef* b) { return a->id < b->id; });

  auto standing = [&](const HeldRef& c) {
    if (!is_approval_ref(c.update().name)) return true;
    return may_approve(state, c.cert().body.account) && !state.blocked.contains(c.cert().body.device);
  };
  struct Best {
    const HeldRef* ref;
    bool standing;
  };
  std::map<std::string, Best> best;
  ResolvedRefs out;
  auto lose = [&](const HeldRef& c) {
    if (auto v = parse_object_id(c.update().version)) out.displaced.push_back(*v);
  };
  for (const HeldRef* c : ends) {
    Best candidate{c, standing(*c)};
    auto [it, inserted] = best.try_emplace(c->update().name, candidate);
    if (inserted) continue;
    out.contested.insert(c->update().name);
    Best& kept = it->second;
    auto key = [](const Best& b) { return std::tuple(b.standing, b.ref->update().seq, b.ref->id); };
    if (key(candidate) > key(kept)) {
      lose(*kept.ref);
      kept = candidate;
    } else {
      lose(*c);
    }
  }
  for (const auto& [name, b] : best) out.refs.emplace(name, RefEntry{b.ref->id, b.ref->update()});
  return out;
}

// ---------------------------------------------------------------------------
// Approving a review

Result<TreeRoot> review_merge_base(const ObjectStore& store, const OverlayStore& scratch, const ObjectId& main,
                                   const ObjectId& review, const MergePolicy& policy) {
  MergeBase base = HV_TRY(merge_base_of(store, scratch, main, review, policy));
  if (base.is_virtual()) return base.root;
  std::optional<ObjectId> ancestor = HV_TRY(first_common_ancestor(store, main, review));
  if (!ancestor) return TreeRoot{};
  return version_tree_root(HV_TRY(load_version(store, *ancestor)));
}

Result<Approval> approve_review(const ObjectStore& store, const ProjectInfo& project, const ObjectId& main,
                                const ObjectId& review, const std::function<bool(std::string_view)>& takes_theirs,
                                const MergePolicy& policy, const SignedClaim& cert, const SigningKey& key,
                                const Clock& clock) {
  if (HV_TRY(history_contains(store, review, main)))
    return fail("nothing to approve: main already has this work", ErrorKind::invalid);
  TreeRoot main_root = HV_TRY(version_tree_root(HV_TRY(load_version(store, main))));
  TreeRoot review_root = HV_TRY(version_tree_root(HV_TRY(load_version(store, review))));
  // Reads go through the virtual base's trees; what the approval makes goes to the store.
  OverlayStore scratch(store);
  const TreeRoot base = HV_TRY(review_merge_base(store, scratch, main, review, policy));
  scratch.keep_puts(false);
  TreeMerge merged = HV_TRY(merge_trees(scratch, base, main_root, review_root, policy));

  // Clash items reach main only when main already had them. What the merge
  // adds to main is its difference from main: the whole tree is not read.
  std::vector<TreeEdit> edits;
  for (const TreeChange& change : HV_TRY(diff_trees(store, main_root, merged.root)))
    if (!change.old && change.new_ && change.name.starts_with(kClashPrefix)) edits.emplace_back(change.name, std::nullopt);

  size_t theirs_count = 0;
  for (const ClashRecord& clash : merged.clashes) {
    const bool theirs = takes_theirs(clash.key);
    if (theirs) ++theirs_count;
    const std::optional<ObjectId>& chosen = theirs ? clash.theirs : clash.ours;
    if (!clash.ours || !clash.theirs) {
      edits.emplace_back(clash.key, chosen);
      continue;
    }
    Item mine = HV_TRY(load_item(store, *clash.ours));
    Item other = HV_TRY(load_item(store, *clash.theirs));
    if (mine.kind != other.kind || mine.lane != other.lane || mine.schema != other.schema ||
        !policy.merges_fields(mine.kind)) {
      edits.emplace_back(clash.key, chosen);
      continue;
    }
    std::optional<Item> base_item;
    if (auto base_id = HV_TRY(tree_lookup(scratch, base, clash.key))) base_item = HV_TRY(load_item(scratch, *base_id));
    MergedState state = merge_states_taking(base_item ? &base_item->state : nullptr, mine.state, other.state,
                                            theirs ? Settle::Theirs : Settle::Ours);
    Item decided{mine.kind, mine.lane, mine.schema, std::move(state.state), theirs ? other.assets : mine.assets};
    edits.emplace_back(clash.key, HV_TRY(store_item(store, decided)));
  }
  TreeRoot root = HV_TRY(update_tree(store, merged.root, edits));

  const size_t count = merged.clashes.size();
  std::string message = count == 0 ? std::string("Approved")
                                   : "Approved, " + std::to_string(count) + " clash(es) decided (" +
                                         std::to_string(theirs_count) + " theirs, " +
                                         std::to_string(count - theirs_count) + " main)";
  ObjectId version = HV_TRY(commit_version(store, project, {main, review}, root, message, cert, key, clock));
  HV_TRYV(store.flush());
  return Approval{version, count};
}

}  // namespace holvan
