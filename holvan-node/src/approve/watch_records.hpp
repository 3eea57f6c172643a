// The watch exchange of a project that works by approval: what a watcher
// says it holds (the versions its refs and head name, the newest update of
// each ref chain, the heads of its members log), the plan the watched side
// keeps of it for the session, and each push of the signed records and
// version objects the watcher lacks. Id lists from a teammate are read
// leniently: what is not an id is passed over.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "json.hpp"
#include "node/hub.hpp"
#include "node/object_stream_writer.hpp"

namespace holvan {

// The ids of the array at `key`, in order; a missing key, a value that is
// not an array, and elements that are not id texts give nothing.
std::vector<ObjectId> parse_have_list(const Json& value, std::string_view key);
// The "have" of a live watch request: the head as a list of none or one id text.
Json head_as_hex_list(const std::optional<ObjectId>& head);
// The watched side's reading of a live watch request's "have": the ids
// there that the store holds, in order, each once (a repeat says nothing
// more and would only make the stream's key longer).
std::vector<ObjectId> live_have_list(const ObjectStore& store, const Json& request);
std::vector<ObjectId> live_have_list(const ObjectStore& store, const std::vector<ObjectId>& ids);

// {"have", "have_members", "have_refs", "op": "watch"}, without "boot".
Json build_watch_request(const Project& project);

struct WatchPlan {
  std::vector<ObjectId> have;  // what the watcher named that this store holds
  // `have` and every head pushed since: the watcher holds each with its history.
  std::unordered_set<ObjectId> held;
  std::set<ObjectId> known_refs;
  std::set<ObjectId> known_members;
};

// What the watcher holds, as far as this store can follow its lists.
WatchPlan plan_watch_answer(const ObjectStore& store, const Json& request);
// The same from the request's lists already read.
WatchPlan plan_watch_answer(const ObjectStore& store, const std::vector<ObjectId>& have,
                            const std::vector<ObjectId>& have_refs, const std::vector<ObjectId>& have_members);

struct RecordsPush {
  Json header;
  ObjectStream stream;
  // A history larger than one stream: `stream` is its first part, and the
  // rest follow; every part but the last goes under a header whose "refs"
  // and "members" are empty, so that the records arrive after the versions.
  std::shared_ptr<ObjectStreamParts> rest;
  Json lead_header;
};

// The next push for the plan, or nothing when the watcher lacks nothing; the
// plan then counts what the push carries as held. `part_limit` bounds one
// stream's record bytes.
Result<std::optional<RecordsPush>> build_records_answer(WatchPlan& plan, const Project& project,
                                                        uint64_t part_limit = kObjectStreamLimit);

}  // namespace holvan
