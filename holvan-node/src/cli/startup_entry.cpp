#include "cli/startup_entry.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "atomic_file.hpp"

extern char** environ;

namespace holvan {

namespace fs = std::filesystem;

namespace {

std::string trim(std::string s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  size_t b = 0, e = s.size();
  while (b < e && space(s[b])) ++b;
  while (e > b && space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

Error errno_error(int code) { return Error::from_error_code(std::error_code(code, std::generic_category())); }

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
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(errno_error(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(err_pipe[0]);
    return std::unexpected(errno_error(rc));
  }
  std::string output;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(err_pipe[0], buf, sizeof buf);
    if (n > 0) {
      if (output.size() < 64 * 1024) output.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(err_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  CommandOutcome out;
  out.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  out.error_output = std::move(output);
  return out;
}

Result<> run_command(CommandRunner& runner, const std::vector<std::string>& argv) {
  CommandOutcome outcome = HV_TRY(runner.run(argv));
  if (outcome.exit_code == 0) return {};
  std::string text = trim(outcome.error_output);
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
