// The faults the stand-in catalog can be told to show, read from one JSON
// object (the FAKE_SOREL_FAULTS variable or the test port's "faults" message).
// Unknown names are refused, so a misspelt fault cannot pass silently.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "engine_faults.hpp"
#include "error.hpp"
#include "json.hpp"

namespace fake_sorel {

struct Faults {
  // Refusals, slow answers, exit and close after a count, noise.
  holvan::standin::EngineFaults engine;
  // Commands answered "unknown command {}".
  std::set<std::string> unknown;
  // "missing" (unknown command) or "object" (answers {"photos": [...]}).
  std::string inspect_many;
  // Commands whose answers also carry "error" (MCP) / "ok" as a text (control).
  std::set<std::string> error_with_result;
  std::set<std::string> ok_text;
  bool prevex_no_header = false;
  bool prevex_no_file = false;
  // Imported photos stay out of sight for this many catalog reads.
  uint64_t delay_imports = 0;
  // Photos whose files are moved aside, as on a drive that is unplugged.
  std::set<uint64_t> unreadable;
  bool no_ids_all = false;
  std::set<uint64_t> no_ids;
  bool total_never_ends = false;

  static bool matches(const std::set<std::string>& commands, const std::string& command) {
    return holvan::standin::EngineFaults::matches(commands, command);
  }
  bool hides_id(uint64_t id) const { return no_ids_all || no_ids.contains(id); }
};

// Reads the JSON object form; the first unknown name or misshapen value fails.
holvan::Result<Faults> parse_faults(const holvan::Json& value);

}  // namespace fake_sorel
