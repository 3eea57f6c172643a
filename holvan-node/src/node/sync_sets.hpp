// The sync sets of a project that works by approval: the ids of the stored
// ref updates and members-log entries (`refs.json`, `members.json` beside
// the project), the checked ref table built from them, and the id lists of
// the watch exchange.
//
// Both sets only grow. A ref update counts only after `checked_refs` has
// checked it against the members log: its signature and the signer's right
// to move the ref, and every version behind it. Three caches keep that cheap:
// the whole table keyed by the two set sizes, one verdict per update (emptied
// when the members log grows), and the versions that passed once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"
#include "node/hub.hpp"
#include "workflow.hpp"

namespace holvan {

// The current ref table: ref name ("main", "branch/{account}",
// "review/{account}") -> the winning update; `crossed` holds the versions of
// updates that another update of the same ref displaced, in that order.
struct CheckedRefs {
  std::map<std::string, RefEntry> table;
  std::vector<ObjectId> crossed;
  // Per branch, the newest update its member signed whose bytes are sound
  // but that was refused (a version behind it breaks a lane, or a right):
  // what the member's own daemon must not sign onto again.
  std::map<std::string, RefEntry> refused;
  bool operator==(const CheckedRefs&) const = default;
};

// The last table and the sizes of the two sets it was built from.
struct CheckedRefsMemo {
  uint64_t ref_count = 0;
  uint64_t member_count = 0;
  CheckedRefs refs;
  // What lets the next table be built from this one and the updates stored
  // since: the ids it covered, the names with more than one chain end, and
  // the update ids an accepted update follows (as hex).
  std::set<ObjectId> ids;
  std::set<std::string> contested;
  std::set<std::string> followed;
};

// What the stored ref updates give the watch exchange, moved on by the
// updates stored since, so that a push loads only those.
struct RefScanMemo {
  std::set<ObjectId> ids;          // the updates covered
  std::set<ObjectId> versions;     // the versions they name that the store holds
  std::set<ObjectId> absent;       // the versions they name that it did not hold yet
  std::set<std::string> previous;  // their `previous` texts
  std::set<ObjectId> ends;         // covered ids that no covered update names as previous
};

// --- The two id files: a compact JSON array of 64-digit lowercase ids, ascending.

// Never fails: a missing file is empty; a damaged one is empty and named in
// the log; texts that are no id are passed over.
std::set<ObjectId> read_json_list(const std::filesystem::path& path);
// The file's bytes: fails only when they are not a list of texts.
Result<std::set<ObjectId>> parse_json_list(BytesView bytes);
Result<> write_json_file(const std::filesystem::path& path, const std::set<ObjectId>& ids);

// --- Saving.

// Admission to a set: stored as a record of its kind, and of this project.
// Signatures are `checked_refs`'s work. Reads the store: never under a set's lock.
bool ref_update_filter(const Project& project, const ObjectId& candidate);
bool member_entry_filter(const Project& project, const ObjectId& candidate);

// Adds the admitted candidates to the sets and rewrites the file of each set
// that grew (a file always holds its whole set). True when either grew.
// A grown members set empties the verdicts. A failed write is returned; both
// sets in memory keep their new ids, so the next growth writes them all.
// Blocking work: the sets' locks are held only to look up and insert, never
// across the store reads or the file writes.
//
// New ref updates are recorded in the project database before the save
// returns (one small record each, kRefRecordPrefix and the id). refs.json,
// which holds the whole set, is written at once when it was last written a
// second ago or more, and otherwise once that second is over (on the
// project's LaterWork; a project without one writes it at once every time).
// The run writes what is left when it stops, as do leaving and the
// project's release; opening mends a file the records are ahead of.
Result<bool> save_refs_and_members(Project& project, const std::vector<ObjectId>& ref_candidates,
                                   const std::vector<ObjectId>& member_candidates);

// The names of the ref updates' records in the project database's values.
inline constexpr std::string_view kRefRecordPrefix = "refs/";
// The shortest time between two writes of refs.json while updates come.
inline constexpr int64_t kRefsFileEveryMs = 1000;

// At open, after read_sync_sets: the recorded updates refs.json lacks (a
// run killed before it caught up) join the set and the file is written
// again; ids the file holds but the database does not (a folder of an
// older daemon, a cut) are kept as the file has them and recorded.
void mend_refs_file(Project& project);
// Writes refs.json when it lacks ids of the set; never fails (a failure is
// logged, and the records keep the ids). Blocking work.
void finish_refs_file(Project& project);
// The run's later work for refs.json, for every registered project and
// those registered after; none when the run ends, after which each save
// writes the file itself.
void use_later_work(Hub& hub, std::shared_ptr<const LaterWork> later);
// At the end of the run: every project, registered or left, writes what its
// refs.json lacks, and the later work is let go. Blocking work.
void finish_refs_files(Hub& hub);

// --- Reading.

// The versions the stored ref updates name that the store holds, and the
// head; ascending, each once. Loads only the updates stored since the last call.
std::vector<ObjectId> ref_heads(const Project& project);

// The checked ref table; the members log replay and the fold fail it,
// refused updates are only left out (and logged when a version behind one fails).
Result<CheckedRefs> checked_refs(const Project& project);

// Whether one stored ref update counts under `state`, the members state
// replayed from `member_count` entries. A refusal is remembered only when the
// record and every version behind it are stored (otherwise the next call
// looks again), and only when the members set has not grown meanwhile.
bool check_ref_candidate(const Project& project, const MembersState& state, uint64_t member_count,
                         const ObjectId& id);

// The version the named ref stands at; none when the name is missing or its
// version text is no id.
std::optional<ObjectId> ref_hash(const std::map<std::string, RefEntry>& table, std::string_view name);

// --- Id lists of the watch exchange.

// The `previous` texts of the updates among `ref_ids` that load.
std::set<std::string> collect_have_ids(const ObjectStore& store, const std::set<ObjectId>& ref_ids);
// The ids of `ref_ids` no update names as previous: the newest of each ref chain, ascending.
std::vector<ObjectId> collect_watch_ids(const std::set<ObjectId>& ref_ids, const std::set<std::string>& previous);
// The same for the project's stored updates (collect_watch_ids of the set and
// its have ids), loading only the updates stored since the last call.
std::vector<ObjectId> ref_chain_ends(const Project& project);
// The ids of `ours` that `theirs` lacks, ascending.
std::vector<ObjectId> collect_answer_records(const std::set<ObjectId>& ours, const std::set<ObjectId>& theirs);
// A JSON array of the ids as 64-digit lowercase texts, order kept.
Json ids_as_hex(const std::vector<ObjectId>& ids);
Json id_set_as_hex(const std::set<ObjectId>& ids);

}  // namespace holvan
