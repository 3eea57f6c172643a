/*
 * Hands the stored bytes unchanged to the shared parser, adding no checks.
 */
#include "node/members_entry_reader.hpp"

namespace holvan {

Result<SignedMemberEntry> read_stored_member_entry(BytesView bytes) { return parse_signed_member_entry(bytes); }

}  // namespace holvan
