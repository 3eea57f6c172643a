/*
 * Turns the program's arguments into one command and carries it out. run_command_line settles the
 * home folder, the API port and the command name, in that order, before it dispatches, so a
 * malformed port stops even a command that has no use for one. Settings and output go through
 * CommandEnv, which holvand_main fills with the process environment and standard output. Errors
 * travel back as results to holvand_main, which prints them and sets the exit status.
 */
#include "cli/command_line.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "cli/api_client.hpp"
#include "cli/run_loop.hpp"
#include "tree_node.hpp"

#include "node/project_folder.hpp"

namespace holvan {

namespace fs = std::filesystem;

// Tells an unset variable (no value) from an empty one (empty string); the callers decide what
// empty means. The text is copied, so a later change to the environment cannot alter it.
EnvLookup process_env() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

// The first occurrence decides. The argument after it is taken as it stands, even if it looks like
// a flag itself; a flag in last place has no value.
std::optional<std::string> flag_value(const std::vector<std::string>& args, std::string_view flag) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != flag) continue;
    if (i + 1 < args.size()) return args[i + 1];
    return std::nullopt;
  }
  return std::nullopt;
}

// The first source that is set wins. An empty variable counts as unset, while a --home value is
// used as given.
Result<fs::path> settle_home(const std::vector<std::string>& args, const EnvLookup& env) {
  if (auto home = flag_value(args, "--home")) return fs::path(*home);
  auto set = [&](const char* name) -> std::optional<std::string> {
    auto v = env(name);
    if (!v || v->empty()) return std::nullopt;
    return v;
  };
  if (auto home = set("HOLVAN_HOME")) return fs::path(*home);
  if (auto local = set("LOCALAPPDATA")) return fs::path(*local) / "Holvan";
#ifndef _WIN32
  // A relative XDG_DATA_HOME is passed over, and HOME is tried next.
  if (auto data = set("XDG_DATA_HOME"); data && fs::path(*data).is_absolute()) return fs::path(*data) / "Holvan";
  if (auto user_home = set("HOME")) return fs::path(*user_home) / ".local" / "share" / "Holvan";
#endif
  return fail("LOCALAPPDATA is not set");
}

// Takes decimal digits after at most one plus sign: "+80" gives 80, "+" alone fails, and 0 is
// accepted.
Result<uint16_t> parse_api_port(std::string_view text) {
  auto why = [](std::string reason) { return std::unexpected(Error(std::move(reason)).context("API port")); };
  if (text.empty()) return why("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return why("invalid digit found in string");
  uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return why("invalid digit found in string");
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Checked after each digit, so value stays at or below 655359 and cannot overflow, however
    // long the text is.
    if (value > 65535) return why("number too large to fit in target type");
  }
  return static_cast<uint16_t>(value);
}

// A malformed flag or variable is an error, not a reason to use the default. Only a variable that
// is unset, empty or not UTF-8 leads to the default port.
Result<uint16_t> settle_api_port(const std::vector<std::string>& args, const EnvLookup& env) {
  if (auto text = flag_value(args, "--api-port")) return parse_api_port(*text);
  if (auto text = env("HOLVAN_API_PORT"); text && !text->empty() && !utf8_fault(*text)) return parse_api_port(*text);
  return kDefaultApiPort;
}

// Unlike the port, a malformed value here is ignored and the default limits stand, as they do for
// zero. Twelve digits at most keep ms below 10^12, far within 64 bits.
ApiLimits api_limits_from_env(const EnvLookup& env) {
  ApiLimits limits;
  auto text = env("HOLVAN_API_TOKEN_WAIT_MS");
  if (!text) return limits;
  std::string_view digits = *text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 12) return limits;
  uint64_t ms = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return limits;
    ms = ms * 10 + static_cast<uint64_t>(c - '0');
  }
  if (ms > 0) limits.unproven_ms = ms;
  return limits;
}

// The command must come straight after the program name; with a flag in front of it, the usage
// text is returned as the error.
Result<CommandName> parse_command(const std::vector<std::string>& args) {
  static const std::pair<std::string_view, CommandName> names[] = {
      {"init", CommandName::init},   {"id", CommandName::id},         {"run", CommandName::run},
      {"autostart", CommandName::autostart}, {"import", CommandName::import}, {"call", CommandName::call},
      {"watch", CommandName::watch},
  };
  if (args.size() >= 2)
    for (const auto& [name, command] : names)
      if (args[1] == name) return command;
  return fail(std::string(kUsage));
}

namespace {

Result<fs::path> running_program() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(Error::from_error_code(ec));
  return self;
}

Result<> autostart_command(const std::vector<std::string>& args, const CommandEnv& env, const fs::path& home,
                           uint16_t port) {
  if (args.size() < 3 || (args[2] != "on" && args[2] != "off")) return fail("holvand autostart on|off");
  const bool on = args[2] == "on";
  fs::path program = env.program ? *env.program : HV_TRY(running_program());
  SystemCommandRunner runner;
  // Declared after runner and so destroyed before it: whatever the entry keeps of the runner stays
  // valid for its lifetime.
  std::unique_ptr<StartupEntry> owned;
  StartupEntry* entry = env.startup;
  if (!entry) {
    owned = HV_TRY(system_startup_entry(runner));
    entry = owned.get();
  }
  if (on) {
    std::error_code ec;
    // A relative home would depend on the directory the program is later started in. If it cannot
    // be made absolute, the path is stored as given.
    fs::path absolute_home = fs::absolute(home, ec);
    HV_TRYV(entry->enable(StartupCommand{program, ec ? home : absolute_home, port}));
  } else {
    entry->disable();
  }
  env.out(on ? "{\"autostart\":true}\n" : "{\"autostart\":false}\n");
  return {};
}

Result<> import_command(const std::vector<std::string>& args, const CommandEnv& env, const fs::path& home) {
  auto from = flag_value(args, "--from");
  if (!from) return fail("--from");
  std::string id = HV_TRY(import_project_folder(home, fs::path(*from)));
  env.out("{\"imported\":\"" + id + "\"}\n");
  return {};
}

}  // namespace

Result<> run_command_line(const std::vector<std::string>& args, const CommandEnv& env) {
  const fs::path home = HV_TRY(settle_home(args, env.env));
  const uint16_t port = HV_TRY(settle_api_port(args, env.env));
  const CommandName command = HV_TRY(parse_command(args));
  KeyStore& store = env.key_store ? *env.key_store : system_key_store();
  switch (command) {
    case CommandName::init:
    // Both commands do the same: `id` on a fresh home also creates the identity, and `init` on a
    // used one prints the existing one.
    case CommandName::id: {
      std::string id = HV_TRY(load_or_create_device_identity(home, store));
      env.out(id + "\n");
      return {};
    }
    case CommandName::autostart:
      return autostart_command(args, env, home, port);
    case CommandName::import:
      return import_command(args, env, home);
    case CommandName::run: {
      bool standby = false;
      for (const auto& a : args)
        if (a == "--standby") standby = true;
      DaemonEnv daemon;
      daemon.limits = api_limits_from_env(env.env);
      return run_daemon_loop(RunArgs{home, port, true, standby}, daemon);
    }
    case CommandName::call:
    case CommandName::watch:
    {
      // Goes to standard error unless env.err is set, so that standard output carries only the
      // daemon's lines.
      auto busy = [&env](std::string_view text) {
        const std::string line = std::string(text) + "\n";
        if (env.err) {
          env.err(line);
        } else {
          std::fwrite(line.data(), 1, line.size(), stderr);
        }
      };
      return run_api_client(home, args[1], args, port, env.out, busy);
    }
  }
  return fail(std::string(kUsage));
}

int holvand_main(const std::vector<std::string>& args) {
  CommandEnv env;
  env.env = process_env();
  env.out = [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Flushed after each text, so a reader on a pipe sees every `watch` line as it arrives.
    std::fflush(stdout);
  };
  auto done = run_command_line(args, env);
  if (done) return 0;
  std::string text = "Error: " + done.error().long_form() + "\n";
  // Standard output is flushed first, so the error comes after it when both streams share one
  // destination.
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  return 1;
}

}  // namespace holvan
