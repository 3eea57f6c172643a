#include "cli/startup_entry.hpp"

#include <cstdlib>

#include "atomic_file.hpp"
#include "transports/process.hpp"

namespace holvan {

namespace fs = std::filesystem;

namespace {

// One argument of a desktop entry's Exec key: quoted, with the characters
// the key reserves escaped, then escaped again as a desktop-file string.
std::string exec_quote(const std::string& arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\t')
      out += "\\t";
    else if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
  return out;
}

}  // namespace

Result<CommandOutcome> SystemCommandRunner::run(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("no program to run");
  ProgramRun outcome = HV_TRY(run_to_end(argv, StdioChoice{Stdio::null, Stdio::null, Stdio::collect}, 64 * 1024));
  return CommandOutcome{outcome.exit_code, std::move(outcome.err)};
}

Result<> run_command(CommandRunner& runner, const std::vector<std::string>& argv) {
  CommandOutcome outcome = HV_TRY(runner.run(argv));
  if (outcome.exit_code == 0) return {};
  std::string text = trim_space(outcome.error_output);
  if (text.empty()) text = argv.front() + " exited with code " + std::to_string(outcome.exit_code);
  return fail(text);
}

std::string startup_command_line(const StartupCommand& command) {
  return "\"" + command.program.string() + "\" run --home \"" + command.home.string() + "\" --api-port " +
         std::to_string(command.port) + " --standby";
}

Result<> RegStartupEntry::enable(const StartupCommand& command) {
  (void)run_command(runner_, {"reg", "delete", std::string(kRunKey), "/v", "Holvan", "/f"});
  return run_command(runner_, {"reg", "add", std::string(kRunKey), "/v", std::string(kStartupValueName), "/t", "REG_SZ",
                               "/d", startup_command_line(command), "/f"});
}

void RegStartupEntry::disable() {
  (void)run_command(runner_, {"reg", "delete", std::string(kRunKey), "/v", "Holvan", "/f"});
  (void)run_command(runner_, {"reg", "delete", std::string(kRunKey), "/v", std::string(kStartupValueName), "/f"});
}

std::string desktop_entry_text(const StartupCommand& command) {
  std::string exec = exec_quote(command.program.string()) + " run --home " + exec_quote(command.home.string()) +
                     " --api-port " + std::to_string(command.port) + " --standby";
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" +
         std::string(kStartupValueName) +
         "\n"
         "Exec=" +
         exec +
         "\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

Result<> XdgStartupEntry::enable(const StartupCommand& command) {
  std::error_code ec;
  fs::create_directories(folder_, ec);
  if (ec) return std::unexpected(Error::from_error_code(ec));
  return write_file_atomic(file(), desktop_entry_text(command));
}

void XdgStartupEntry::disable() {
  std::error_code ec;
  fs::remove(file(), ec);
}

Result<fs::path> xdg_autostart_folder() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && *config && fs::path(config).is_absolute()) return fs::path(config) / "autostart";
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home) / ".config" / "autostart";
  return fail("neither XDG_CONFIG_HOME nor HOME is set");
}

Result<std::unique_ptr<StartupEntry>> system_startup_entry(CommandRunner& runner) {
#ifdef _WIN32
  return std::unique_ptr<StartupEntry>(std::make_unique<RegStartupEntry>(runner));
#else
  (void)runner;
  return std::unique_ptr<StartupEntry>(std::make_unique<XdgStartupEntry>(HV_TRY(xdg_autostart_folder())));
#endif
}

}  // namespace holvan
