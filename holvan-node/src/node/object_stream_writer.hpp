// Building the object stream that carries to a teammate every object it lacks
// to hold a set of wanted versions: per version its changed tree nodes (as
// deltas against its first parent's nodes when shorter), the other nodes and
// items its first parent's tree lacks, then the version; then any extra
// records. Versions go parents first, so a delta's base always precedes it.
#pragma once

#include <cstdint>
#include <unordered_set>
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

// The same history sent in parts of at most `part_limit` record bytes each:
// every part holds whole versions, parents first, so a receiver that stores
// each part before the next holds every delta base and every parent it
// needs; the extras follow the last version, in its part when they fit, else
// in one more part. One part is built at a time.
class ObjectStreamParts {
 public:
  // Fails as build_object_stream does when a have or want is missing.
  static Result<ObjectStreamParts> plan(const ObjectStore& store, const std::vector<ObjectId>& haves,
                                        const std::vector<ObjectId>& wants, uint64_t part_limit = kObjectStreamLimit,
                                        std::vector<Bytes> extras = {});
  // True once everything has gone into a part.
  bool done() const { return next_ >= order_.size() && extras_sent_; }
  // The next part; fails when one version alone, or the extras together,
  // need more than the limit.
  Result<ObjectStream> next();

  ObjectStreamParts(ObjectStreamParts&&) = default;
  ObjectStreamParts& operator=(ObjectStreamParts&&) = default;

 private:
  ObjectStreamParts(const ObjectStore& store, uint64_t part_limit) : store_(&store), limit_(part_limit) {}
  Result<ObjectStream> build_next();
  const ObjectStore* store_;
  uint64_t limit_;
  std::vector<LoadedVersion> send_;
  std::vector<size_t> order_;  // indexes into send_, parents first
  size_t next_ = 0;
  std::unordered_set<ObjectId> sent_;
  std::vector<Bytes> extras_;
  bool extras_sent_ = false;
};

// The ids of loaded versions, in the same order.
std::vector<ObjectId> map_versions_to_ids(const std::vector<LoadedVersion>& versions);

}  // namespace holvan
