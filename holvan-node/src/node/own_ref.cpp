#include "node/own_ref.hpp"

#include "node/sync_sets.hpp"
#include "node/work_tests.hpp"
#include "node/folder_files.hpp"
#include "project.hpp"

namespace holvan {

namespace {

std::string own_ref_name_of(const Project& project, const std::string& account) {
  return account == project.info.owner ? std::string(kMainRef) : branch_ref_name(account);
}

}  // namespace

std::string own_ref_name(const Hub& hub, const Project& project) {
  return own_ref_name_of(project, hub.identity.certificate()->body.account);
}

MembersState current_members(const Project& project) {
  const std::set<ObjectId> ids = project.sync.member_ids.get();
  if (auto memo = project.sync.members_memo.get(); memo && memo->count == ids.size()) return memo->state;
  auto memo = std::make_shared<const MembersMemo>(MembersMemo{ids.size(), replay_members_log(*project.store, project.info, ids)});
  project.sync.members_memo.with([&](auto& held) { held = memo; });
  return memo->state;
}

std::optional<ObjectId> own_ref_version(const Project& project, const SignedClaim& cert) {
  if (!project_mode_is_approve(project)) return std::nullopt;
  auto refs = checked_refs(project);
  if (!refs) return std::nullopt;
  return ref_hash(refs->table, own_ref_name_of(project, cert.body.account));
}

std::optional<ObjectId> held_refused_version(const Project& project, const CheckedRefs& refs, const std::string& name,
                                             const ObjectId& head) {
  auto refused = refs.refused.find(name);
  if (refused == refs.refused.end()) return std::nullopt;
  auto version = parse_object_id(refused->second.update.version);
  if (!version) return std::nullopt;
  if (*version == head) return *version;
  auto held = history_contains(*project.store, *version, head);
  if (!held || !*held) return std::nullopt;
  // Refused behind a later update that passed: that version passed after all.
  if (auto passed = ref_hash(refs.table, name)) {
    auto behind = history_contains(*project.store, *version, *passed);
    if (*passed == *version || (behind && *behind)) return std::nullopt;
  }
  return *version;
}

Result<bool> publish_own_ref(const Hub& hub, Project& project) {
  if (!project_mode_is_approve(project)) return false;
  const std::optional<ObjectId> head = read_head(project);
  if (!head) return false;
  const CheckedRefs refs = HV_TRY(checked_refs(project));
  // One certificate for the name and the signature, even across a renewal.
  const std::shared_ptr<const SignedClaim> cert = hub.identity.certificate();
  const std::string name = own_ref_name_of(project, cert->body.account);
  const ObjectStore& store = *project.store;

  // The owner too: a blocked device of the owner's account would sign a
  // "main" that every check refuses, its own included.
  if (!is_active_member(current_members(project), *cert)) return fail("you are no longer on this project");
  if (name != kMainRef) {
    if (const std::optional<ObjectId> main = ref_hash(refs.table, kMainRef)) {
      // A failed look-up counts as not held: better to publish than to stall.
      auto held = history_contains(store, *head, *main);
      if (*head == *main || (held && *held)) return false;
      const TreeRoot head_root = HV_TRY(load_version_at(project, *head));
      const TreeRoot main_root = HV_TRY(load_version_at(project, *main));
      if (head_root == main_root) {
        // The head has main's content: when main holds the branch's work
        // too, the device sits on main instead of publishing a copy of it.
        const std::optional<ObjectId> own = ref_hash(refs.table, name);
        if (!own || version_contains(store, *own, *main)) {
          HV_TRYV(write_head(project, *main));
          return false;
        }
      }
    }
  }

  if (ref_hash(refs.table, name) == head) return false;
  // Teammates refuse every update whose history holds a refused version, so
  // one more would only be refused again; signing one for each push that
  // echoed the last was a loop without end.
  if (held_refused_version(project, refs, name, *head)) return false;
  HV_TRY(sign_ref_after(hub, project, refs.table, name, *head, *cert));
  return true;
}

Result<ObjectId> sign_ref_after(const Hub& hub, Project& project, const std::map<std::string, RefEntry>& table,
                                std::string_view name, const ObjectId& version, const SignedClaim& cert) {
  std::optional<ReplacedRef> previous;
  if (auto it = table.find(std::string(name)); it != table.end())
    previous = ReplacedRef{it->second.update_id, it->second.update.seq};
  return sign_ref_replacing(hub, project, name, version, previous, cert);
}

Result<ObjectId> sign_ref_replacing(const Hub& hub, Project& project, std::string_view name, const ObjectId& version,
                                    const std::optional<ReplacedRef>& previous, const SignedClaim& cert) {
  const ObjectStore& store = *project.store;
  const std::vector<ObjectId> members = members_log_heads(store, project.sync.member_ids.get());
  const ObjectId id =
      HV_TRY(sign_ref_update(store, project.info, name, version, previous, members, cert, hub.identity.key));
  // Stored and flushed before its id is listed: refs.json names stored objects only.
  HV_TRYV(store.flush());
  HV_TRY(save_refs_and_members(project, {id}, {}));
  return id;
}

}  // namespace holvan
