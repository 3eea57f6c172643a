// The stand-in editor behind its two wire forms and its test port (served
// by tools/standin): its window, the faults of its own, and what a logged
// engine command says beside the shared members.
#pragma once

#include <cstdint>
#include <string>

#include "app_server.hpp"
#include "faults.hpp"
#include "json.hpp"
#include "project.hpp"

namespace fake_cadra {

// How the tool names itself over MCP.
holvan::standin::McpLook mcp_look();

class Fake : public holvan::standin::EngineFake {
 public:
  Fake(Window window, const holvan::Json& faults, std::string log_file);

 protected:
  holvan::Result<holvan::standin::EngineFaults> take_faults(const holvan::Json& faults) override;
  void shape(const std::string& command, holvan::standin::Outcome& out) override;
  holvan::Result<holvan::Json> run(const std::string& command, const holvan::Json& params, uint64_t n) override;
  holvan::Result<holvan::Json> user(const std::string& op, const holvan::Json& request) override;
  void describe(holvan::Json& entry) override;

 private:
  Window window_;
  Faults faults_;
  uint64_t relinks_ = 0;  // "media.relink" requests since the faults were set
};

}  // namespace fake_cadra
