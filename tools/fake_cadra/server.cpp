#include "server.hpp"

#include <utility>

using holvan::Json;
using holvan::standin::Outcome;

namespace fake_cadra {

holvan::standin::McpLook mcp_look() {
  return {.server = "fake-cadra",
          .description = "Runs one engine command of the editor.",
          .busy_line = "fake-cadra: rendering thumbnails",
          .structured_decoys = true};
}

Fake::Fake(Window window, const Json& faults, std::string log_file)
    : EngineFake(std::move(log_file), /*recount=*/true), window_(std::move(window)) {
  start_faults(faults);
}

holvan::Result<holvan::standin::EngineFaults> Fake::take_faults(const Json& faults) {
  faults_ = HV_TRY(parse_faults(faults));
  relinks_ = 0;
  return faults_.engine;
}

// The tool sends an object answer as "structuredContent" too, as MCP has it.
void Fake::shape(const std::string& command, Outcome& out) {
  if (command == "holvan.items") {
    out.zeros_bytes = faults_.zeros_answer;
    out.endless = faults_.endless_answer;
  }
  out.structured = faults_.structured == "off"      ? Outcome::Structured::none
                   : faults_.structured == "differ" ? Outcome::Structured::differ
                                                    : Outcome::Structured::both;
}

holvan::Result<Json> Fake::run(const std::string& command, const Json& params, uint64_t n) {
  if (faults_.fail_request && n == *faults_.fail_request)
    return holvan::fail("the engine failed request " + std::to_string(n));
  if (command == "holvan.idBlock" && faults_.no_id_block) return holvan::fail("unknown command " + command);
  if (command == "media.relink" && ++relinks_ == faults_.refuse_relink)
    return holvan::fail("relink " + std::to_string(relinks_) + " refused: the media item is in use");
  return window_.run(command, params, faults_);
}

holvan::Result<Json> Fake::user(const std::string& op, const Json& request) { return window_.user(op, request); }

// The project file open when the command came: a test tells by it which
// file a save or a change went to.
void Fake::describe(Json& entry) { entry["project_file"] = window_.project_file(); }

}  // namespace fake_cadra
