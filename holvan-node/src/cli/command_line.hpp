// holvand's command line: the home folder and the API port settled from the
// flags and the environment, the command, and the one-shot commands (`init`,
// `id`, `autostart`, `import`); `run`, `call` and `watch` hand over to the
// run loop and the client. Failures come back as errors; `holvand_main`
// prints them in the "Error: ... Caused by:" layout and gives exit code 1.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/device_key_file.hpp"
#include "api/api_server.hpp"
#include "error.hpp"
#include "cli/startup_entry.hpp"

namespace holvan {

inline constexpr uint16_t kDefaultApiPort = 47100;
inline constexpr std::string_view kUsage =
    "usage: holvand init|id|run|autostart|import|call|watch [--home H] [--api-port P] (see the file header)";

// An environment variable's raw bytes, or none when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
EnvLookup process_env();

// The argument after the first one equal to `flag`; none when there is no
// such argument or it is the last.
std::optional<std::string> flag_value(const std::vector<std::string>& args, std::string_view flag);

// --home, else HOLVAN_HOME, else the platform's default home folder.
Result<std::filesystem::path> settle_home(const std::vector<std::string>& args, const EnvLookup& env);

// A decimal u16 with an optional "+"; fails with "API port" and the reason.
Result<uint16_t> parse_api_port(std::string_view text);
// --api-port, else HOLVAN_API_PORT, else 47100.
Result<uint16_t> settle_api_port(const std::vector<std::string>& args, const EnvLookup& env);

// The local API's limits of `run` that the environment may set:
// HOLVAN_API_TOKEN_WAIT_MS, the milliseconds a connection has to send its
// first right token (an optional "+" and decimal digits, more than 0; else
// the default).
ApiLimits api_limits_from_env(const EnvLookup& env);

enum class CommandName { init, id, run, autostart, import, call, watch };
// The second argument; anything else fails with the usage text.
Result<CommandName> parse_command(const std::vector<std::string>& args);

// What `run` hands to one run of the daemon.
struct RunArgs {
  std::filesystem::path home;
  uint16_t port = kDefaultApiPort;
  bool first_start = true;
  bool standby = false;
};

// The outside world of the commands; null members take the system's.
struct CommandEnv {
  EnvLookup env;
  std::function<void(std::string_view)> out;  // standard output
  std::function<void(std::string_view)> err;  // standard error
  KeyStore* key_store = nullptr;
  StartupEntry* startup = nullptr;
  std::optional<std::filesystem::path> program;  // the running program's path
};

// Runs the command of `args` (the program path first).
Result<> run_command_line(const std::vector<std::string>& args, const CommandEnv& env);

// The program: runs the command and turns its outcome into the exit code,
// writing "Error: " and the error's long form to the standard error.
int holvand_main(const std::vector<std::string>& args);

}  // namespace holvan
