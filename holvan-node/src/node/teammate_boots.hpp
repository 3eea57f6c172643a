// The last run number ("boot") heard from each teammate device of a project,
// kept in the folder's `boots.json` ({"<device id>": number, …}), so that a
// teammate's restart is recognised also by a daemon that started again since
// it last heard from that teammate.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "node/hub.hpp"

namespace holvan {

// What one "boot" tells.
struct BootNote {
  bool restarted = false;  // the device sent another number before: its daemon started again
  bool first = false;      // the first number this project has heard from the device
  bool save = false;       // the caller starts save_teammate_boots (none runs yet)
};

// Records `boot` for `device`.
BootNote note_teammate_boot(Project& project, const std::string& device, uint64_t boot);

// Writes `boots.json` until it holds the latest numbers; blocking. A failure
// only costs a missed notice after the next start, so it is dropped.
void save_teammate_boots(Project& project);

// The numbers of `boots.json` in `folder`; none when the file is missing or
// damaged. Entries that are not a device id and a number are passed over.
std::map<std::string, uint64_t> read_teammate_boots(const std::filesystem::path& folder);
// The file's bytes and back; bytes that do not read give none.
std::map<std::string, uint64_t> parse_teammate_boots(BytesView bytes);
Bytes write_teammate_boots(const std::map<std::string, uint64_t>& boots);

}  // namespace holvan
