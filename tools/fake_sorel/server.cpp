/*
 * Joins a Catalog and its parsed faults to the hooks that EngineFake declares. take_faults stores
 * a fault set, and run and shape then read it for each command. The catalog holds the unreadable
 * files as state of its own, so take_faults and shutdown_locked both have to tell it.
 */
#include "server.hpp"

#include <utility>

using holvan::Json;
using holvan::standin::Outcome;

namespace fake_sorel {

holvan::standin::McpLook mcp_look() {
  return {.server = "fake-sorel",
          .description = "Runs one engine command of the catalog.",
          .busy_line = "fake-sorel: working on it",
          .structured_decoys = false};
}

// The counted faults count engine requests from the start.
Fake::Fake(Catalog catalog, const Json& faults, std::string log_file)
    : EngineFake(std::move(log_file), /*recount=*/false), catalog_(std::move(catalog)) {
  start_faults(faults);
}

holvan::Result<holvan::standin::EngineFaults> Fake::take_faults(const Json& faults) {
  faults_ = HV_TRY(parse_faults(faults));
  catalog_.set_unreadable(faults_.unreadable);
  return faults_.engine;
}

void Fake::shape(const std::string& command, Outcome& out) {
  out.busy_error = Faults::matches(faults_.error_with_result, command);
  out.ok_text = Faults::matches(faults_.ok_text, command);
}

holvan::Result<Json> Fake::run(const std::string& command, const Json& params, uint64_t) {
  // With inspect_many set to "missing", photo.inspectMany fails just like a command listed in
  // `unknown`.
  if (Faults::matches(faults_.unknown, command) || (command == "photo.inspectMany" && faults_.inspect_many == "missing"))
    return holvan::fail("unknown command " + command);
  std::string text;
  auto answer = catalog_.run(command, params, faults_, text);
  // Text filled in by the catalog goes out only beside a successful answer; a failed command drops
  // it.
  if (answer && !text.empty()) answer_with_text(std::move(text));
  return answer;
}

holvan::Result<Json> Fake::user(const std::string& op, const Json& request) { return catalog_.user(op, request); }

// Files moved aside by "unreadable" are put back.
void Fake::shutdown_locked() { catalog_.set_unreadable({}); }

}  // namespace fake_sorel
