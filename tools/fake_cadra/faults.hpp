// The faults the stand-in editor can be told to show, read from one JSON
// object (FAKE_CADRA_FAULTS or the test port's "faults" request). Unknown
// names are refused, so a misspelt fault cannot pass silently.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "error.hpp"
#include "json.hpp"

namespace fake_cadra {

struct Faults {
  // An older build that knows no "holvan.idBlock".
  bool no_id_block = false;
  // Command -> refusal text; "*" refuses every command.
  std::map<std::string, std::string> refuse;
  // The Nth engine request after the fault was set is refused.
  std::optional<uint64_t> fail_request;
  uint64_t slow_ms = 0;
  std::set<std::string> slow_commands;  // empty: every command
  // Engine requests answered (after the fault was set) before the process
  // exits / the connection closes on the next one, unanswered.
  std::optional<uint64_t> exit_after;
  std::optional<uint64_t> close_after;
  // Lines written before each MCP answer; on the control port only "foreign_id".
  std::set<std::string> noise;
  // "text", "negative", "float" or "missing": how the first media entry's "item" reads.
  std::string bad_media_item;
  // "off": answers carry no "structuredContent"; "differ": its text says something else.
  std::string structured;

  bool matches(const std::set<std::string>& commands, const std::string& command) const {
    return commands.contains("*") || commands.contains(command);
  }
};

// Reads the JSON object form; the first unknown name or misshapen value fails.
holvan::Result<Faults> parse_faults(const holvan::Json& value);

// `base` with the members of `change` put in; a null member removes the name.
holvan::Json merge_faults(const holvan::Json& base, const holvan::Json& change);

}  // namespace fake_cadra
