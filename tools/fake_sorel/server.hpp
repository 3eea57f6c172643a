// The stand-in catalog behind its two wire forms and its test port (served
// by tools/standin): its catalog and the faults of its own.
#pragma once

#include <cstdint>
#include <string>

#include "app_server.hpp"
#include "catalog.hpp"
#include "faults.hpp"
#include "json.hpp"

namespace fake_sorel {

// How the tool names itself over MCP.
holvan::standin::McpLook mcp_look();

class Fake : public holvan::standin::EngineFake {
 public:
  Fake(Catalog catalog, const holvan::Json& faults, std::string log_file);

 protected:
  holvan::Result<holvan::standin::EngineFaults> take_faults(const holvan::Json& faults) override;
  void shape(const std::string& command, holvan::standin::Outcome& out) override;
  holvan::Result<holvan::Json> run(const std::string& command, const holvan::Json& params, uint64_t n) override;
  holvan::Result<holvan::Json> user(const std::string& op, const holvan::Json& request) override;
  void shutdown_locked() override;

 private:
  Catalog catalog_;
  Faults faults_;
};

}  // namespace fake_sorel
