// The faults the stand-in catalog can be told to show, read from one JSON
// object (the FAKE_SOREL_FAULTS variable or the test port's "faults" message).
// Unknown names are refused, so a misspelt fault cannot pass silently.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "error.hpp"
#include "json.hpp"

namespace fake_sorel {

struct Faults {
  // Command -> refusal text; "*" refuses every command.
  std::map<std::string, std::string> refuse;
  // Commands answered "unknown command {}".
  std::set<std::string> unknown;
  // "missing" (unknown command) or "object" (answers {"photos": [...]}).
  std::string inspect_many;
  uint64_t slow_ms = 0;
  std::set<std::string> slow_commands;  // empty: every command
  // Engine requests answered before the process exits / the connection closes
  // on the next one, unanswered.
  std::optional<uint64_t> exit_after;
  std::optional<uint64_t> close_after;
  // Lines written before each MCP answer: "text", "notification", "foreign_id",
  // "float_id", "text_id"; on the control port only "foreign_id" (the answer's id).
  std::set<std::string> noise;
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

  bool matches(const std::set<std::string>& commands, const std::string& command) const {
    return commands.contains("*") || commands.contains(command);
  }
  bool hides_id(uint64_t id) const { return no_ids_all || no_ids.contains(id); }
};

// Reads the JSON object form; the first unknown name or misshapen value fails.
holvan::Result<Faults> parse_faults(const holvan::Json& value);

// `base` with the members of `change` put in; a null member removes the name.
holvan::Json merge_faults(const holvan::Json& base, const holvan::Json& change);

}  // namespace fake_sorel
