// A history question about sets of versions, asked by the merge's virtual
// base: one walk however many versions each side holds.
#pragma once

#include <vector>

#include "error.hpp"
#include "object_id.hpp"
#include "store.hpp"

namespace holvan {

// Every version that is in the history of a version of `a` and in that of a
// version of `b`, and no ancestor of another such version; in no particular
// order. Reads only down to where the two sides' histories meet.
Result<std::vector<ObjectId>> newest_common_of_sets(const ObjectStore& store, const std::vector<ObjectId>& a,
                                                    const std::vector<ObjectId>& b);

// Drops the version links and the answers of the history questions kept
// for the walks to come (benchmarks measure a first walk with it).
void forget_kept_history();

}  // namespace holvan
