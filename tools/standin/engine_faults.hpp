// The fault switches that the stand-ins with engine commands read alike:
// refusals, slow answers, a crash or a cut connection after a count of
// requests, and noise lines around an answer. Each stand-in keeps these in
// its own faults and reads its other switches itself.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "error.hpp"
#include "json.hpp"

namespace holvan::standin {

struct EngineFaults {
  // Command -> refusal text; "*" refuses every command.
  std::map<std::string, std::string> refuse;
  uint64_t slow_ms = 0;
  std::set<std::string> slow_commands;  // empty: every command
  // Engine requests answered before the process exits / the connection
  // closes on the next one, unanswered.
  std::optional<uint64_t> exit_after;
  std::optional<uint64_t> close_after;
  // Lines written before each MCP answer: "text", "notification",
  // "foreign_id", "float_id", "text_id"; on the control port only
  // "foreign_id" (the answer's id).
  std::set<std::string> noise;

  static bool matches(const std::set<std::string>& commands, const std::string& command) {
    return commands.contains("*") || commands.contains(command);
  }
  // The refusal text for `command`, if it is refused.
  const std::string* refusal(const std::string& command) const;
  bool slow_for(const std::string& command) const {
    return slow_ms > 0 && (slow_commands.empty() || matches(slow_commands, command));
  }
};

// Reads one of the switches above into `f`: false when `name` is none of them.
Result<bool> parse_engine_fault(std::string_view name, const Json& v, EngineFaults& f);

// The "refuse" switch's form, command -> text.
Result<> parse_refusals(const Json& v, std::map<std::string, std::string>& out);

// `base` with the members of `change` put in; a null member removes the
// name. `aliases` gives the name a member is kept under when it has two.
Json merge_faults(const Json& base, const Json& change, const std::map<std::string, std::string>& aliases = {});

}  // namespace holvan::standin
