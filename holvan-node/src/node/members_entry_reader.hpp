// The daemon's reader of stored members-log entries (used by the approval
// workflow). It must accept and give exactly what the repository's reader
// does, so it is that reader: one JSON core, one set of rules and texts.
#pragma once

#include "error.hpp"
#include "records.hpp"

namespace holvan {

// A stored SignedMemberEntry: object or array form, unknown keys skipped,
// "entry" and "cert" and the five body keys required.
Result<SignedMemberEntry> read_stored_member_entry(BytesView bytes);

}  // namespace holvan
