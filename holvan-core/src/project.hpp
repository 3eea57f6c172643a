// A project's genesis and its content: creating and opening a project, the
// lane rule of the genesis, storing and loading items, committing versions
// and the history questions that syncing and merging ask. All synchronous;
// the only thing kept between calls is each version's generation (the
// store's VersionGenerations), which follows from immutable objects.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock.hpp"
#include "error.hpp"
#include "object_id.hpp"
#include "records.hpp"
#include "signing.hpp"
#include "store.hpp"
#include "tree.hpp"

namespace holvan {

// An opened project: every field of its genesis and the project id (the id
// of the stored SignedGenesis).
struct ProjectInfo : Genesis {
  ObjectId id;
  bool operator==(const ProjectInfo&) const = default;
};

// Whether an account may change a lane.
using LanePolicy = std::function<bool(std::string_view account, std::string_view lane)>;

// The lane of the clash items a merge keeps for review, and the one lane a commenter may change.
inline constexpr std::string_view kConflictsLane = "holvan.conflicts";
inline constexpr std::string_view kNotesLane = "notes";

// Signs and stores a new genesis (flushing the store) and opens it. `mode` is
// "live", "approve" or none; the certificate's account becomes the owner and
// an admin member without lanes. The time comes from `clock`.
Result<ProjectInfo> create_project(const ObjectStore& store, std::string_view name,
                                   const std::vector<std::string>& providers, const SignedClaim& cert,
                                   const SigningKey& key, std::map<std::string, Member> members,
                                   const std::optional<std::string>& mode,
                                   const Clock& clock = SystemClock::instance());

// Reads and checks a stored genesis: its signature, its certificate at
// `created_ms`, and that the certificate names the signing device and the owner.
Result<ProjectInfo> open_project(const ObjectStore& store, const ObjectId& project_id);

// The lane rule of the genesis members.
bool genesis_may_change_lane(const ProjectInfo& info, std::string_view account, std::string_view lane);

// ---------------------------------------------------------------------------
// Items

// The item's compact bytes, which its id names.
Bytes item_bytes(const Item& item);
// The id the item has once stored, without storing it.
ObjectId item_id(const Item& item);
Result<ObjectId> store_item(const ObjectStore& store, const Item& item);
// Fails with "not an item" over the reading failure.
Result<Item> load_item(const ObjectStore& store, const ObjectId& id);

// ---------------------------------------------------------------------------
// Versions

struct LoadedVersion {
  ObjectId id;
  Version version;
  bool operator==(const LoadedVersion&) const = default;
};

// Fails with "{short id} is not a version" over the reading failure.
Result<Version> load_version(const ObjectStore& store, const ObjectId& id);
// The root of the version's item tree; none for an empty tree.
Result<TreeRoot> version_tree_root(const Version& version);
Result<std::vector<ObjectId>> version_parents(const Version& version);

// Signs and stores a version on `parents` (the first is the one it was made
// on) with the given tree; its lanes are those of the items changed against
// the first parent's tree. Does not flush.
Result<ObjectId> commit_version(const ObjectStore& store, const ProjectInfo& info, const std::vector<ObjectId>& parents,
                                const TreeRoot& tree, std::string_view message, const SignedClaim& cert,
                                const SigningKey& key, const Clock& clock = SystemClock::instance());

// Every version reachable from the heads (heads included), each once, newest
// first by time_ms; equal times keep the breadth-first order from the heads.
Result<std::vector<LoadedVersion>> version_history(const ObjectStore& store, const std::vector<ObjectId>& heads);
// The same, but the walk neither reads nor passes a version `known` names:
// what lies only behind such versions is left out.
Result<std::vector<LoadedVersion>> version_history_above(const ObjectStore& store, const std::vector<ObjectId>& heads,
                                                         const std::function<bool(const ObjectId&)>& known);

// The version's time, or one more than its highest parent's generation where
// that is later (see VersionGenerations). The first call for a history reads
// all of it once; later calls read only what is new.
Result<uint64_t> version_generation(const ObjectStore& store, const ObjectId& version);

// Whether `version` is `head` or one of its ancestors. Reads only the
// versions of head's history that stand above `version`.
Result<bool> history_contains(const ObjectStore& store, const ObjectId& version, const ObjectId& head);

// The versions reachable from `from` (themselves included) that no version of
// `without` reaches, highest first. Reads only down to where both sides
// meet, so it costs what one side has that the other lacks.
Result<std::vector<ObjectId>> history_difference(const ObjectStore& store, const std::vector<ObjectId>& from,
                                                 const std::vector<ObjectId>& without);

// The first version of a's history met walking breadth-first back from b.
Result<std::optional<ObjectId>> first_common_ancestor(const ObjectStore& store, const ObjectId& a,
                                                      const ObjectId& b);

// Every common version of a and b that is no ancestor of another common
// version, in no particular order; empty without shared history. Reads only
// down to where the two histories meet.
Result<std::vector<ObjectId>> newest_common_versions(const ObjectStore& store, const ObjectId& a, const ObjectId& b);

// The common versions of a and b that are no ancestor of another common
// version, the first common ancestor leading, at most `limit` of them (the
// first common ancestor is taken even when the limit is 0). Empty without shared history.
inline constexpr size_t kMergeBaseLimit = 4;
Result<std::vector<ObjectId>> merge_bases(const ObjectStore& store, const ObjectId& a, const ObjectId& b,
                                          size_t limit = kMergeBaseLimit);

}  // namespace holvan
