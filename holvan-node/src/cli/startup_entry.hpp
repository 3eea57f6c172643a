// The start-up entry that starts the daemon when the person logs in: the
// Windows `reg` value "Vantiro collaboration" under the Run key, or an XDG
// autostart file `holvand.desktop`. Child programs start from an argument
// vector through a `CommandRunner`, so tests swap in a fake.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "error.hpp"

namespace holvan {

struct CommandOutcome {
  int exit_code = 0;
  std::string error_output;  // what the program wrote to its standard error
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Starts argv[0] (an absolute path, or a bare name looked up on PATH) with
  // the arguments, no shell, standard input and output on the null device;
  // fails when it cannot start.
  virtual Result<CommandOutcome> run(const std::vector<std::string>& argv) = 0;
};

class SystemCommandRunner final : public CommandRunner {
 public:
  Result<CommandOutcome> run(const std::vector<std::string>& argv) override;
};

// Runs the command; an exit code other than 0 fails with its standard error
// trimmed (or, when it wrote nothing, the code).
Result<> run_command(CommandRunner& runner, const std::vector<std::string>& argv);

// What the entry starts: `program run --home H --api-port P --standby`.
struct StartupCommand {
  std::filesystem::path program;
  std::filesystem::path home;
  uint16_t port = 0;
};

// "\"program\" run --home \"home\" --api-port P --standby"
std::string startup_command_line(const StartupCommand& command);

class StartupEntry {
 public:
  virtual ~StartupEntry() = default;
  virtual Result<> enable(const StartupCommand& command) = 0;
  // Removing an entry that is not there is no failure.
  virtual void disable() = 0;
};

inline constexpr std::string_view kRunKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kStartupValueName = "Vantiro collaboration";

// The Windows Run key through `reg`.
class RegStartupEntry final : public StartupEntry {
 public:
  explicit RegStartupEntry(CommandRunner& runner) : runner_(runner) {}
  Result<> enable(const StartupCommand& command) override;
  void disable() override;

 private:
  CommandRunner& runner_;
};

// `holvand.desktop` in an XDG autostart folder.
class XdgStartupEntry final : public StartupEntry {
 public:
  explicit XdgStartupEntry(std::filesystem::path folder) : folder_(std::move(folder)) {}
  Result<> enable(const StartupCommand& command) override;
  void disable() override;
  std::filesystem::path file() const { return folder_ / "holvand.desktop"; }

 private:
  std::filesystem::path folder_;
};

// The desktop entry's text for the command.
std::string desktop_entry_text(const StartupCommand& command);

// `$XDG_CONFIG_HOME/autostart`, else `~/.config/autostart`; fails without either.
Result<std::filesystem::path> xdg_autostart_folder();

// This platform's entry.
Result<std::unique_ptr<StartupEntry>> system_startup_entry(CommandRunner& runner);

}  // namespace holvan
