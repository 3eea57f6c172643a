#include "node/sync_sets.hpp"

#include <algorithm>
#include <iterator>
#include <limits>

#include "atomic_file.hpp"
#include "check.hpp"
#include "node/folder_files.hpp"
#include "node/own_ref.hpp"
#include "project.hpp"
#include "runtime/log.hpp"

namespace holvan {

// ---------------------------------------------------------------------------
// The two id files

std::set<ObjectId> read_json_list(const std::filesystem::path& path) {
  // A damaged list reads as empty, and is named in the log: the ids it held
  // are missing until teammates send them again. It is kept aside, so the
  // next save cannot write over them.
  auto ids = read_file_parsed(path, parse_json_list);
  if (!ids) {
    auto aside = move_broken_aside(path);
    node_log(ids.error().joined() + "; read as empty" + (aside ? "; kept as " + aside->string() : ""));
    return {};
  }
  if (!*ids) return {};
  return std::move(**ids);
}

Result<std::set<ObjectId>> parse_json_list(BytesView bytes) {
  std::vector<ObjectId> ids = parse_id_list_lenient(HV_TRY(parse_string_list(bytes)));
  return std::set<ObjectId>(ids.begin(), ids.end());
}

Result<> write_json_file(const std::filesystem::path& path, const std::set<ObjectId>& ids) {
  // The compact JSON text of the ids, written straight: no tree of texts first.
  std::string text;
  text.reserve(2 + ids.size() * 67);
  text += '[';
  for (const ObjectId& id : ids) {
    if (text.size() > 1) text += ',';
    text += '"';
    text += hash_hex(id);
    text += '"';
  }
  text += ']';
  return write_file_atomic(path, text);
}

// ---------------------------------------------------------------------------
// Saving

bool ref_update_filter(const Project& project, const ObjectId& candidate) {
  auto ref = load_signed_ref(*project.store, candidate);
  return ref && ref->update.body.project == hash_hex(project.id());
}

bool member_entry_filter(const Project& project, const ObjectId& candidate) {
  auto entry = load_member_entry(*project.store, candidate);
  return entry && entry->entry.body.project == hash_hex(project.id());
}

namespace {

// The candidates not yet in `set` that pass `admit`, each once. Loading them
// reads the store, so the set's lock is taken only for each lookup.
template <typename Admit>
std::vector<ObjectId> fresh_candidates(const Guarded<std::set<ObjectId>>& set, const std::vector<ObjectId>& candidates,
                                       Admit admit) {
  std::vector<ObjectId> fresh;
  for (const auto& id : candidates) {
    if (std::find(fresh.begin(), fresh.end(), id) != fresh.end()) continue;
    if (set.with([&](const std::set<ObjectId>& ids) { return ids.contains(id); })) continue;
    if (admit(id)) fresh.push_back(id);
  }
  return fresh;
}

// Writes the set as it is now. The writers of one file take turns, and each
// copies the set only once its turn has come: sets only grow, so the file
// left last holds every id any save added before it.
Result<> write_set_file(std::mutex& turn, const Guarded<std::set<ObjectId>>& set, const std::filesystem::path& path) {
  std::lock_guard lock(turn);
  return write_json_file(path, set.get());
}

std::string ref_record_key(const ObjectId& id) { return std::string(kRefRecordPrefix) + hash_hex(id); }

uint64_t refs_added_now(const ProjectSyncState& sync) {
  return sync.ref_ids.with([&](const std::set<ObjectId>&) { return sync.refs_added; });
}

// Records the added ids not recorded yet, in one commit. Under refs_file_turn.
// A failed commit keeps them for the next save.
Result<> record_new_refs(Project& project, uint64_t added) {
  ProjectSyncState& sync = project.sync;
  if (sync.refs_recorded >= added) return {};
  std::vector<ObjectId> batch;
  uint64_t holds = 0;
  sync.ref_ids.with([&](const std::set<ObjectId>&) {
    batch.swap(sync.refs_unrecorded);
    holds = sync.refs_added;
  });
  if (!batch.empty()) {
    std::vector<ObjectStore::StateWrite> writes;
    writes.reserve(batch.size());
    for (const ObjectId& id : batch) writes.push_back({ref_record_key(id), std::string()});
    if (auto done = project.store->flush_with(writes); !done) {
      sync.ref_ids.with([&](const std::set<ObjectId>&) {
        sync.refs_unrecorded.insert(sync.refs_unrecorded.end(), batch.begin(), batch.end());
      });
      return std::unexpected(std::move(done).error());
    }
  }
  sync.refs_recorded = std::max(sync.refs_recorded, holds);
  return {};
}

// Writes refs.json from the set as it is now. Under refs_file_turn.
Result<> write_refs_file(Project& project, std::optional<uint64_t> now_ms) {
  ProjectSyncState& sync = project.sync;
  uint64_t holds = 0;
  const std::set<ObjectId> ids = sync.ref_ids.with([&](const std::set<ObjectId>& now) {
    holds = sync.refs_added;
    return now;
  });
  HV_TRYV(write_json_file(project.folder / "refs.json", ids));
  sync.refs_written = std::max(sync.refs_written, holds);
  if (now_ms) sync.refs_file_written_ms = now_ms;
  return {};
}

void log_refs_file_failure(const Project& project, const Error& why) {
  node_log(short_hex(project.id()) + ": " + why.joined() +
           "; the ref updates stay recorded in the project database, and refs.json is written again later");
}

// The put-off write, on the blocking pool; nothing when the project is gone
// (its release wrote the file).
void catch_up_refs_file(const std::weak_ptr<Project>& weak, const LaterWork& later) {
  const std::shared_ptr<Project> project = weak.lock();
  if (!project) return;
  std::lock_guard lock(project->sync.refs_file_turn);
  project->sync.refs_file_due = false;
  if (project->sync.refs_written >= refs_added_now(project->sync)) return;
  if (auto written = write_refs_file(*project, later.clock->now_ms()); !written)
    log_refs_file_failure(*project, written.error());
}

// refs.json at once when it was last written a second ago or more (or the
// project has no later work), else once that second is over. Under refs_file_turn.
Result<> write_or_put_off_refs_file(Project& project, uint64_t added) {
  ProjectSyncState& sync = project.sync;
  if (sync.refs_written >= added) return {};
  const std::shared_ptr<const LaterWork> later = sync.later.get();
  std::weak_ptr<Project> weak = project.weak_from_this();
  if (!later || !later->clock || !later->blocking || weak.expired())
    return write_refs_file(project, std::nullopt);
  if (sync.refs_file_due) return {};
  const uint64_t now = later->clock->now_ms();
  const std::optional<uint64_t> last = sync.refs_file_written_ms;
  if (!last || now >= *last + kRefsFileEveryMs || now < *last) return write_refs_file(project, now);
  sync.refs_file_due = true;
  asio::thread_pool* pool = later->blocking;
  (void)later->clock->call_after(later->io, *last + kRefsFileEveryMs - now, [weak, later, pool] {
    asio::post(*pool, [weak, later] { catch_up_refs_file(weak, *later); });
  });
  return {};
}

}  // namespace

void mend_refs_file(Project& project) {
  ProjectSyncState& sync = project.sync;
  auto keys = project.store->state_keys(kRefRecordPrefix);
  if (!keys) {
    node_log(short_hex(project.id()) + ": cannot read the recorded ref updates: " + keys.error().joined() +
             "; refs.json is taken as it stands");
    return;
  }
  std::set<ObjectId> recorded;
  for (const std::string& key : *keys)
    if (auto id = parse_object_id(std::string_view(key).substr(kRefRecordPrefix.size()))) recorded.insert(*id);
  std::vector<ObjectId> unrecorded, missing;
  std::lock_guard lock(sync.refs_file_turn);
  sync.ref_ids.with([&](std::set<ObjectId>& ids) {
    std::set_difference(ids.begin(), ids.end(), recorded.begin(), recorded.end(), std::back_inserter(unrecorded));
    std::set_difference(recorded.begin(), recorded.end(), ids.begin(), ids.end(), std::back_inserter(missing));
    ids.insert(missing.begin(), missing.end());
    // Counted as added in this run: the file holds the unrecorded ones
    // already, the records the missing ones.
    sync.refs_unrecorded.insert(sync.refs_unrecorded.end(), unrecorded.begin(), unrecorded.end());
    sync.refs_added += unrecorded.size() + missing.size();
    sync.refs_recorded += missing.size();
    sync.refs_written += unrecorded.size();
  });
  const uint64_t added = refs_added_now(sync);
  if (auto done = record_new_refs(project, added); !done)
    node_log(short_hex(project.id()) + ": cannot record the ref updates refs.json lists: " + done.error().joined() +
             "; the next save records them");
  if (missing.empty()) return;
  if (auto written = write_refs_file(project, std::nullopt); !written)
    log_refs_file_failure(project, written.error());
  else
    node_log(short_hex(project.id()) + ": refs.json lacked " + std::to_string(missing.size()) +
             " recorded ref update(s); written again");
}

void finish_refs_file(Project& project) {
  ProjectSyncState& sync = project.sync;
  std::lock_guard lock(sync.refs_file_turn);
  sync.refs_file_due = false;
  const uint64_t added = refs_added_now(sync);
  if (sync.refs_written >= added && sync.refs_recorded >= added) return;
  // A folder taken away (a project removed under a test) is not made again.
  std::error_code ec;
  if (!std::filesystem::is_directory(project.folder, ec)) return;
  if (auto done = record_new_refs(project, added); !done)
    node_log(short_hex(project.id()) + ": cannot record the new ref updates: " + done.error().joined());
  if (sync.refs_written >= added) return;
  if (auto written = write_refs_file(project, std::nullopt); !written) log_refs_file_failure(project, written.error());
}

void use_later_work(Hub& hub, std::shared_ptr<const LaterWork> later) {
  hub.later.with([&](auto& slot) { slot = later; });
  for (const auto& project : registered_projects(hub)) project->sync.later.with([&](auto& slot) { slot = later; });
}

void finish_refs_files(Hub& hub) {
  hub.later.with([](auto& slot) { slot.reset(); });
  std::vector<std::shared_ptr<Project>> all = registered_projects(hub);
  hub.left_projects.with([&](const auto& map) {
    for (const auto& [id, p] : map) all.push_back(p);
  });
  for (const auto& project : all) {
    project->sync.later.with([](auto& slot) { slot.reset(); });
    finish_refs_file(*project);
  }
}

Result<bool> save_refs_and_members(Project& project, const std::vector<ObjectId>& ref_candidates,
                                   const std::vector<ObjectId>& member_candidates) {
  ProjectSyncState& sync = project.sync;
  // The sets' own locks are held only to look up and insert: handshakes and
  // the membership test before each push read them on the io side, so they
  // must never wait behind a store read or an fsync.
  const std::vector<ObjectId> new_refs = fresh_candidates(
      sync.ref_ids, ref_candidates, [&](const ObjectId& id) { return ref_update_filter(project, id); });
  const std::vector<ObjectId> new_members = fresh_candidates(
      sync.member_ids, member_candidates, [&](const ObjectId& id) { return member_entry_filter(project, id); });

  const bool members_grew = sync.member_ids.with([&](std::set<ObjectId>& ids) {
    const size_t before = ids.size();
    ids.insert(new_members.begin(), new_members.end());
    if (ids.size() == before) return false;
    // The rights behind every verdict may have changed. Emptied under the
    // set's lock, so a verdict taken under the old log cannot be kept (see
    // check_ref_candidate), and before the write, so a failed write cannot
    // leave them behind either.
    sync.ref_verdicts.with([](auto& verdicts) { verdicts.clear(); });
    return true;
  });
  // After the members: whoever copies the refs set next (a push to a watcher,
  // a membership test) finds every entry that came with these updates. Both
  // sets take their ids before either file is written, so a failed write
  // leaves no new id out of memory.
  uint64_t added = 0;  // the count of ids added once these are in
  const bool refs_grew = sync.ref_ids.with([&](std::set<ObjectId>& ids) {
    const size_t before = ids.size();
    for (const ObjectId& id : new_refs)
      if (ids.insert(id).second) sync.refs_unrecorded.push_back(id);
    sync.refs_added += ids.size() - before;
    added = sync.refs_added;
    return ids.size() != before;
  });
  if (refs_grew) {
    // Saves that arrive together queue for the records: once one commit
    // holds every id added up to this save's, the ids are on disk and the
    // save is done. The file follows.
    std::lock_guard lock(sync.refs_file_turn);
    HV_TRYV(record_new_refs(project, added));
    HV_TRYV(write_or_put_off_refs_file(project, added));
  }
  if (members_grew) HV_TRYV(write_set_file(sync.members_file_turn, sync.member_ids, project.folder / "members.json"));
  return refs_grew || members_grew;
}

// ---------------------------------------------------------------------------
// Reading

namespace {

// Moves the memo on to the current set, loading only the updates it does
// not cover yet, and hands it to `read` under its lock. An update that does
// not load stays uncovered (looked at again next time); a version not held
// yet is looked up again each time until it is.
template <typename Read>
auto with_ref_scan(const Project& project, Read&& read) {
  const ProjectSyncState& sync = project.sync;
  const ObjectStore& store = *project.store;
  struct Loaded {
    ObjectId id;
    std::optional<ObjectId> version;
    std::optional<std::string> previous;
  };
  // What the memo lacks, taken under the two locks in turn, never both.
  std::vector<ObjectId> covered_absent;
  size_t covered = 0;
  sync.ref_scan_memo.with([&](std::shared_ptr<RefScanMemo>& memo) {
    if (!memo) memo = std::make_shared<RefScanMemo>();
    covered = memo->ids.size();
    covered_absent.assign(memo->absent.begin(), memo->absent.end());
  });
  std::vector<ObjectId> uncovered;
  bool shrunk = false;
  sync.ref_ids.with([&](const std::set<ObjectId>& ids) {
    if (ids.size() == covered) return;  // the set only grows: nothing new
    shrunk = ids.size() < covered;      // tests empty the set; a daemon never does
    uncovered.assign(ids.begin(), ids.end());
  });
  if (!uncovered.empty() && !shrunk)
    sync.ref_scan_memo.with([&](std::shared_ptr<RefScanMemo>& memo) {
      std::erase_if(uncovered, [&](const ObjectId& id) { return memo->ids.contains(id); });
    });
  std::vector<Loaded> loaded;
  std::vector<ObjectId> unloadable;
  for (const ObjectId& id : uncovered) {
    auto ref = load_signed_ref(store, id);
    if (!ref) {
      unloadable.push_back(id);
      continue;
    }
    std::optional<ObjectId> version;
    if (auto parsed = parse_object_id(ref->update.body.version)) version = *parsed;
    loaded.push_back({id, version, ref->update.body.previous});
  }
  std::vector<ObjectId> now_held;
  for (const ObjectId& v : covered_absent)
    if (store.has(v)) now_held.push_back(v);
  std::map<ObjectId, bool> held;
  for (const Loaded& l : loaded)
    if (l.version) held.emplace(*l.version, store.has(*l.version));
  return sync.ref_scan_memo.with([&](std::shared_ptr<RefScanMemo>& memo) {
    if (shrunk) memo = std::make_shared<RefScanMemo>();
    for (const ObjectId& v : now_held) {
      memo->absent.erase(v);
      memo->versions.insert(v);
    }
    std::vector<const Loaded*> added;
    for (const Loaded& l : loaded)
      if (memo->ids.insert(l.id).second) added.push_back(&l);
    for (const Loaded* l : added) {
      if (!l->previous) continue;
      memo->previous.insert(*l->previous);
      if (auto named = parse_object_id(*l->previous)) memo->ends.erase(*named);
    }
    for (const Loaded* l : added) {
      if (!memo->previous.contains(hash_hex(l->id))) memo->ends.insert(l->id);
      if (!l->version) continue;
      if (held.at(*l->version) || memo->versions.contains(*l->version)) {
        memo->absent.erase(*l->version);
        memo->versions.insert(*l->version);
      } else {
        memo->absent.insert(*l->version);
      }
    }
    return read(static_cast<const RefScanMemo&>(*memo), unloadable);
  });
}

}  // namespace

std::vector<ObjectId> ref_heads(const Project& project) {
  const std::optional<ObjectId> head = read_head(project);
  return with_ref_scan(project, [&](const RefScanMemo& memo, const std::vector<ObjectId>&) {
    std::vector<ObjectId> heads;
    heads.reserve(memo.versions.size() + 1);
    const bool named = head && memo.versions.contains(*head);
    for (const ObjectId& v : memo.versions) {
      if (head && !named && *head < v && (heads.empty() || heads.back() < *head)) heads.push_back(*head);
      heads.push_back(v);
    }
    if (head && !named && (heads.empty() || heads.back() < *head)) heads.push_back(*head);
    return heads;
  });
}

std::vector<ObjectId> ref_chain_ends(const Project& project) {
  return with_ref_scan(project, [](const RefScanMemo& memo, const std::vector<ObjectId>& unloadable) {
    std::set<ObjectId> ends = memo.ends;
    for (const ObjectId& id : unloadable)
      if (!memo.previous.contains(hash_hex(id))) ends.insert(id);
    return std::vector<ObjectId>(ends.begin(), ends.end());
  });
}

namespace {

enum class Check { accepted, refused, incomplete };

// Steps of one check that actually runs; the verdict is settled by the caller.
Check run_ref_check(const Project& project, const MembersState& state, const ObjectId& id,
                    std::optional<std::string>& refusal_line) {
  const ObjectStore& store = *project.store;
  const ProjectSyncState& sync = project.sync;
  auto update = check_ref_update(store, project.info, state, id, &sync.verified_refs);
  if (!update) return Check::refused;
  auto version = parse_object_id(update->version);
  if (!version) return Check::refused;
  if (sync.checked_versions.with([&](const auto& set) { return set.contains(*version); })) return Check::accepted;

  // Behind a version whose whole history passed, everything passed: the
  // walk ends there. A version that passed by itself stands for itself only.
  auto history = version_history_above(store, {*version}, [&sync](const ObjectId& v) {
    return sync.checked_histories.with([&](const auto& set) { return set.contains(v); });
  });
  if (!history) return Check::refused;
  // The members state the signer saw: the log behind the heads it recorded.
  auto stored = load_signed_ref(store, id);
  if (!stored) return Check::refused;
  const std::vector<ObjectId> heads = parse_id_list_lenient(stored->update.body.members);
  const MembersState seen = replay_members_log(store, project.info, collect_members_log(store, heads));

  const bool approval = is_approval_ref(update->name);
  const LanePolicy any_lane = [](std::string_view, std::string_view) { return true; };
  for (auto it = history->rbegin(); it != history->rend(); ++it) {
    if (sync.checked_versions.with([&](const auto& set) { return set.contains(it->id); })) continue;
    auto checked = approval ? check_version(store, project.info, it->id, any_lane)
                            : check_version_by_members(store, project.info, seen, it->id);
    if (!checked) {
      // A tree node or an item behind it is not stored yet: it may still
      // arrive, as a missing version may. Refused for good, the update would
      // hold main back until the members log grew.
      if (checked.error().is(ErrorKind::not_found)) return Check::incomplete;
      refusal_line = short_hex(project.id()) + ": " + update->name + " refused: " + checked.error().joined();
      return Check::refused;
    }
  }
  sync.checked_versions.with([&](auto& set) {
    for (const auto& v : *history) set.insert(v.id);
  });
  sync.checked_histories.with([&](auto& set) {
    for (const auto& v : *history) set.insert(v.id);
  });
  return Check::accepted;
}

// A refusal is final only when the record and every version behind it are
// stored; otherwise what is missing may still arrive.
bool refusal_is_final(const ObjectStore& store, const ObjectId& id) {
  auto stored = load_signed_ref(store, id);
  if (!stored) return false;
  auto version = parse_object_id(stored->update.body.version);
  return version && version_history(store, {*version}).has_value();
}

}  // namespace

bool check_ref_candidate(const Project& project, const MembersState& state, uint64_t member_count,
                         const ObjectId& id) {
  const ProjectSyncState& sync = project.sync;
  auto known = sync.ref_verdicts.with([&](const auto& verdicts) -> std::optional<bool> {
    auto it = verdicts.find(id);
    return it == verdicts.end() ? std::nullopt : std::optional<bool>(it->second);
  });
  if (known) return *known;

  std::optional<std::string> refusal_line;
  const Check check = run_ref_check(project, state, id, refusal_line);
  if (check == Check::incomplete) return false;
  const bool accepted = check == Check::accepted;
  if (!accepted && !refusal_is_final(*project.store, id)) {
    if (refusal_line) node_log(*refusal_line);
    return false;
  }
  // Two checks of one update may run at once (a report beside a push): the
  // one that settles the verdict logs the refusal, so it is logged once.
  bool settled_here = true;
  // A verdict taken under a members log that has grown since is stale: the
  // save that grew it emptied the verdicts under the same lock.
  sync.member_ids.with([&](const std::set<ObjectId>& members) {
    if (members.size() != member_count) return;
    sync.ref_verdicts.with([&](auto& verdicts) { settled_here = verdicts.emplace(id, accepted).second; });
  });
  if (refusal_line && settled_here) node_log(*refusal_line);
  return accepted;
}

namespace {

// Per branch, the newest refused update its own member signed.
void note_refused(const ProjectSyncState& sync, CheckedRefs& out, const ObjectId& id) {
  const std::shared_ptr<const SignedRef> ref = sync.verified_refs.find(id);
  if (!ref) return;
  const RefUpdate& update = ref->update.body;
  // Only what a member signed onto their own branch: nobody else can make it theirs.
  if (update.name != branch_ref_name(ref->cert.body.account)) return;
  auto [it, fresh] = out.refused.try_emplace(update.name, RefEntry{id, update});
  if (!fresh && std::pair(update.seq, id) > std::pair(it->second.update.seq, it->second.update_id))
    it->second = RefEntry{id, update};
}

struct Extended {
  CheckedRefsMemo memo;
  bool settled = true;
};

// The memo's table moved on by the updates stored since, checking only
// those: each accepted one must extend the end of its ref's only chain (or
// start a ref that has none), as it would in a table built whole. Anything
// else (a fork, an update an earlier one follows, a members list that
// changed on main) gives none, and the table is built whole.
std::optional<Extended> extend_memo(const Project& project, const CheckedRefsMemo& memo,
                                    const std::set<ObjectId>& ref_ids, uint64_t member_count) {
  const ProjectSyncState& sync = project.sync;
  const MembersState state = current_members(project);
  // Sets only grow: the same size after the replay is the set it replayed.
  if (sync.member_ids.with([](const auto& ids) { return ids.size(); }) != member_count) return std::nullopt;

  Extended out{memo, true};
  out.memo.ids = ref_ids;
  out.memo.ref_count = ref_ids.size();
  std::vector<std::pair<ObjectId, std::shared_ptr<const SignedRef>>> accepted;
  for (const auto& id : ref_ids) {
    if (memo.ids.contains(id)) continue;
    const bool ok = check_ref_candidate(project, state, member_count, id);
    if (!sync.ref_verdicts.with([&](const auto& verdicts) { return verdicts.contains(id); })) out.settled = false;
    if (!ok) {
      note_refused(sync, out.memo.refs, id);
      continue;
    }
    auto ref = sync.verified_refs.find(id);
    if (!ref) return std::nullopt;
    accepted.emplace_back(id, std::move(ref));
  }
  // In chain order, so an update that follows another new one comes after it.
  std::sort(accepted.begin(), accepted.end(), [](const auto& a, const auto& b) {
    const uint64_t sa = a.second->update.body.seq, sb = b.second->update.body.seq;
    return sa != sb ? sa < sb : a.first < b.first;
  });
  std::map<std::string, RefEntry>& table = out.memo.refs.table;
  for (const auto& [id, ref] : accepted) {
    const RefUpdate& u = ref->update.body;
    if (out.memo.contested.contains(u.name) || out.memo.followed.contains(hash_hex(id))) return std::nullopt;
    if (is_approval_ref(u.name) &&
        (!may_approve(state, ref->cert.body.account) || state.blocked.contains(ref->cert.body.device)))
      return std::nullopt;
    auto it = table.find(u.name);
    if (it == table.end()) {
      if (u.previous || u.seq != 1) return std::nullopt;
      table.emplace(u.name, RefEntry{id, u});
      continue;
    }
    const RefUpdate& held = it->second.update;
    if (!u.previous || *u.previous != hash_hex(it->second.update_id) ||
        held.seq == std::numeric_limits<uint64_t>::max() || held.seq + 1 != u.seq)
      return std::nullopt;
    if (u.name == kMainRef && u.members != held.members) return std::nullopt;
    out.memo.followed.insert(*u.previous);
    it->second = RefEntry{id, u};
  }
  return out;
}

}  // namespace

Result<CheckedRefs> checked_refs(const Project& project) {
  const ProjectSyncState& sync = project.sync;
  const std::set<ObjectId> ref_ids = sync.ref_ids.get();
  const std::set<ObjectId> member_ids = sync.member_ids.get();
  const uint64_t ref_count = ref_ids.size(), member_count = member_ids.size();
  // Both sets only grow: equal sizes are equal sets.
  const std::shared_ptr<const CheckedRefsMemo> memo = sync.checked_refs_memo.get();
  if (memo && memo->ref_count == ref_count && memo->member_count == member_count) return memo->refs;
  auto remember = [&](CheckedRefsMemo next) {
    auto remembered = std::make_shared<const CheckedRefsMemo>(std::move(next));
    sync.checked_refs_memo.with([&](auto& slot) {
      // A newer table may have been left meanwhile: keep the one of more updates.
      if (!slot || slot->member_count != remembered->member_count || slot->ref_count <= remembered->ref_count)
        slot = remembered;
    });
  };
  // Only the updates stored since the last table are checked.
  if (memo && memo->member_count == member_count && memo->ref_count < ref_count)
    if (auto extended = extend_memo(project, *memo, ref_ids, member_count)) {
      if (extended->settled) remember(extended->memo);
      return std::move(extended->memo.refs);
    }

  const ObjectStore& store = *project.store;
  const MembersState state = replay_members_log(store, project.info, member_ids);
  std::set<ObjectId> accepted;
  std::vector<ObjectId> refused;
  for (const auto& id : ref_ids)
    if (check_ref_candidate(project, state, member_count, id))
      accepted.insert(id);
    else
      refused.push_back(id);
  ResolvedRefs resolved = resolve_refs(store, project.info, state, accepted, &sync.verified_refs);
  CheckedRefs out{std::move(resolved.refs), std::move(resolved.displaced), {}};
  for (const auto& id : refused) note_refused(sync, out, id);

  // A refusal without a settled verdict waits for missing records: the next
  // call must look again.
  bool settled = accepted.size() == ref_ids.size();
  if (!settled)
    settled = std::all_of(ref_ids.begin(), ref_ids.end(), [&](const ObjectId& id) {
      return sync.ref_verdicts.with([&](const auto& verdicts) { return verdicts.contains(id); });
    });
  if (settled) {
    std::set<std::string> followed;
    for (const auto& id : accepted)
      if (auto ref = sync.verified_refs.find(id); ref && ref->update.body.previous)
        followed.insert(*ref->update.body.previous);
    remember(CheckedRefsMemo{ref_count, member_count, out, ref_ids, std::move(resolved.contested),
                             std::move(followed)});
  }
  return out;
}

std::optional<ObjectId> ref_hash(const std::map<std::string, RefEntry>& table, std::string_view name) {
  auto it = table.find(std::string(name));
  if (it == table.end()) return std::nullopt;
  auto version = parse_object_id(it->second.update.version);
  if (!version) return std::nullopt;
  return *version;
}

// ---------------------------------------------------------------------------
// Id lists of the watch exchange

std::set<std::string> collect_have_ids(const ObjectStore& store, const std::set<ObjectId>& ref_ids) {
  std::set<std::string> previous;
  for (const auto& id : ref_ids) {
    auto ref = load_signed_ref(store, id);
    if (ref && ref->update.body.previous) previous.insert(*ref->update.body.previous);
  }
  return previous;
}

std::vector<ObjectId> collect_watch_ids(const std::set<ObjectId>& ref_ids, const std::set<std::string>& previous) {
  std::vector<ObjectId> out;
  for (const auto& id : ref_ids)
    if (!previous.contains(hash_hex(id))) out.push_back(id);
  return out;
}

std::vector<ObjectId> collect_answer_records(const std::set<ObjectId>& ours, const std::set<ObjectId>& theirs) {
  std::vector<ObjectId> out;
  std::set_difference(ours.begin(), ours.end(), theirs.begin(), theirs.end(), std::back_inserter(out));
  return out;
}

Json ids_as_hex(const std::vector<ObjectId>& ids) {
  Json out = Json::array();
  for (const auto& id : ids) out.push_back(Json(hash_hex(id)));
  return out;
}

Json id_set_as_hex(const std::set<ObjectId>& ids) {
  Json out = Json::array();
  for (const auto& id : ids) out.push_back(Json(hash_hex(id)));
  return out;
}

}  // namespace holvan
