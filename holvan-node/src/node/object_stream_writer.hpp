// Building the object stream that carries to a teammate every object it lacks
// to hold a set of wanted versions: per version its changed tree nodes (as
// deltas against its first parent's nodes when shorter), the other nodes and
// items its first parent's tree lacks, then the version; then any extra
// records. Versions go parents first, so a delta's base always precedes it.
#pragma once

#include <cstdint>
#include <vector>

#include "error.hpp"
#include "object_stream.hpp"
#include "project.hpp"
#include "store.hpp"

namespace holvan {

struct ObjectStream {
  uint64_t records = 0;  // records in the stream, extra records included
  uint64_t raw = 0;      // length of the record sequence before compression
  Bytes compressed;      // raw DEFLATE, level 6
};

// `haves`: versions the teammate holds; `wants`: the heads it is to receive
// with their history; `extras`: whole records appended in order. Every have
// and want must be in the store; a have that is not a version is passed
// over. Fails rather than build a stream the teammate's reader would refuse
// (more than kObjectStreamLimit bytes).
Result<ObjectStream> build_object_stream(const ObjectStore& store, const std::vector<ObjectId>& haves,
                                         const std::vector<ObjectId>& wants, const std::vector<Bytes>& extras);

// The ids of loaded versions, in the same order.
std::vector<ObjectId> map_versions_to_ids(const std::vector<LoadedVersion>& versions);

}  // namespace holvan
