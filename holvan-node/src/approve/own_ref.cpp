/*
 * Finds and moves the ref that belongs to this device's account, and saves the id files. Reading
 * and publishing share their first steps: replay the members log, resolve the stored ref updates
 * under that state, then look up the own name in the result. Publishing goes on to sign an update,
 * flush it, add its id to the sync set and save the files, in that order.
 */
#include "approve/own_ref.hpp"

#include "atomic_file.hpp"
#include "node/folder_files.hpp"
#include "workflow.hpp"

namespace holvan {

namespace {

Bytes id_list(const std::set<ObjectId>& ids) {
  std::vector<std::string> texts;
  texts.reserve(ids.size());
  for (const auto& id : ids) texts.push_back(hash_hex(id));
  return write_string_list(texts);
}

}  // namespace

Result<> save_refs_and_members(const Project& project) {
  // Each file is replaced atomically, but not the two as a pair: a failure here returns before
  // members.json is touched.
  HV_TRYV(write_file_atomic(project.folder / "refs.json", id_list(project.sync.ref_ids.get())));
  return write_file_atomic(project.folder / "members.json", id_list(project.sync.member_ids.get()));
}

namespace {

std::string own_ref_name(const Project& project, const SignedClaim& cert) {
  const std::string& account = cert.body.account;
  return account == project.info.owner ? std::string(kMainRef) : branch_ref_name(account);
}

}  // namespace

std::optional<ObjectId> own_ref_version(const Project& project, const SignedClaim& cert) {
  if (project.info.mode != "approve") return std::nullopt;
  const ObjectStore& store = *project.store;
  MembersState state = replay_members_log(store, project.info, project.sync.member_ids.get());
  ResolvedRefs refs = resolve_refs(store, project.info, state, project.sync.ref_ids.get());
  auto it = refs.refs.find(own_ref_name(project, cert));
  if (it == refs.refs.end()) return std::nullopt;
  // A table entry pairs the update's id with the update itself, which holds its version as hex
  // text and so has to be parsed.
  auto version = parse_object_id(it->second.second.version);
  if (!version) return std::nullopt;
  return *version;
}

Result<bool> publish_own_ref(const Hub& hub, Project& project) {
  if (project.info.mode != "approve") return false;
  auto cert = hub.identity.certificate();
  const ObjectStore& store = *project.store;
  // One copy serves both the replay and the heads signed below, so the update records the same log
  // that membership was checked against.
  const std::set<ObjectId> member_ids = project.sync.member_ids.get();
  MembersState state = replay_members_log(store, project.info, member_ids);
  if (!is_active_member(state, *cert)) return fail("you are no longer on this project");
  auto head = read_head(project);
  if (!head) return false;
  const std::string name = own_ref_name(project, *cert);
  ResolvedRefs refs = resolve_refs(store, project.info, state, project.sync.ref_ids.get());
  std::optional<ReplacedRef> replaces;
  if (auto it = refs.refs.find(name); it != refs.refs.end()) {
    // The ref already names the head, so calling again without a new version signs nothing.
    if (it->second.second.version == hash_hex(*head)) return false;
    // Stays empty for the first update of this ref; a later one passes on the id and sequence
    // number of the update it replaces.
    replaces = ReplacedRef{it->second.first, it->second.second.seq};
  }
  ObjectId id = HV_TRY(sign_ref_update(store, project.info, name, *head, replaces,
                                       members_log_heads(store, member_ids), *cert, hub.identity.key));
  // Flushed before the id is listed, so that refs.json does not name an update the store could
  // lose in a crash.
  HV_TRYV(store.flush());
  project.sync.ref_ids.with([&](auto& ids) { ids.insert(id); });
  HV_TRYV(save_refs_and_members(project));
  return true;
}

}  // namespace holvan
