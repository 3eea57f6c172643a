// The review report of a project that works by approval: who owns it,
// whether this device's account may approve, whose work waits and whose was
// declined, where this device's own work stands, and what the window shows
// instead of the head. Built fresh from the repository on every call; the
// "review" event carries it whenever its text changes.
#pragma once

#include "json.hpp"
#include "node/hub.hpp"

namespace holvan {

// {"approver", "approvers", "declined", "is_owner", "main", "mine", "mode",
// "owner", "owner_name", "pending", "viewing"}. Does not look at the mode.
// Fails when the ref table, a pending entry or the common ancestor of this
// device's branch and main fails.
Result<Json> review_report(const Hub& hub, const Project& project);

// The keys "status" takes over: {"mode": "live"}, {"mode": "approve",
// "review": report} or {"mode": "approve", "review_error": text}. Never fails.
Json add_review_status(const Hub& hub, const Project& project);

// In an approve project, sends the "review" event (the report's keys beside
// "event" and "project") when the report's text differs from the last one
// sent. A report that fails sends nothing and logs nothing. Blocking: it
// builds the report.
void emit_review_event(Hub& hub, Project& project);

}  // namespace holvan
