// What this device has learnt about its own standing on a project: that the
// service no longer lists its account on it, or that the service now signs
// certificates with a key the project's genesis does not trust. Both are told
// once (log line, event), then the session retries for that project stay
// quiet; nothing made here is removed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "node/hub.hpp"

namespace holvan {

inline constexpr std::string_view kNoLongerOnProject = "you are no longer on this project";

// The key this device's certificate is signed with, when the project's
// genesis does not trust it (none: trusted, or no certificate).
std::optional<std::string> untrusted_service_key(const Hub& hub, const Project& project);

// The file in a project folder that keeps, across restarts, that the
// service no longer lists this account on the project: when it said so (ms
// since 1970, decimal digits).
inline constexpr std::string_view kNoLongerMemberFile = "no-longer-member";

// Marks the project as one this account is no longer on: the first time it
// logs one line, emits a "no-longer-member" event and writes the file. True
// when it was new.
bool note_no_longer_member(Hub& hub, Project& project);
// At a start: a project whose folder holds the file is marked again, with
// one line in the log.
void load_no_longer_member(Project& project);
// The service lists this account on the project again: the mark and the file go.
void note_member_again(Hub& hub, Project& project);

// A teammate's session to `project` refused because its certificate is
// signed with a key the project does not trust: the first time for this
// project and teammate, what the refusal line adds (which keys, and the ways
// out); after that an empty text, for a refusal without a line. None for any
// other refusal.
std::optional<std::string> untrusted_teammate_key(const Hub& hub, Project& project, const SignedClaim& cert);

// Whether the retry lines of this project's sessions are left out: it is one
// this account is no longer on, or its trusted service key is no longer the
// service's (told once here, with the keys and the ways out).
bool session_retries_quiet(Hub& hub, Project& project);

}  // namespace holvan
