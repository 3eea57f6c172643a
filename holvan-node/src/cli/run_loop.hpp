// One run of the daemon and the `run` command's loop of runs. A run binds the
// API port (the single-instance lock; with `--standby` it waits for another
// daemon to let it go), makes sure the device key and the API token exist,
// serves the reduced API until the computer is signed in, then loads the
// projects, starts the node, the certificate renewal and the members
// synchronisation and serves the signed-in API until a sign-out (the loop
// starts a fresh run) or Ctrl-C, after which it shuts the node down.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/thread_pool.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/api_server.hpp"
#include "cli/command_line.hpp"
#include "account/device_key_file.hpp"
#include "node/hub.hpp"
#include "node/node_start.hpp"
#include "runtime/runtime.hpp"
#include "account/signin.hpp"

namespace holvan {

enum class RunOutcome { stop, restart };

struct DaemonEnv {
  KeyStore* key_store = nullptr;  // null: the system's
  VntEnv vnt;
  LogFn log = log_to_stderr;
  uint64_t standby_retry_ms = 2000;
  uint64_t restart_retry_ms = 100;
  int restart_attempts = 50;
  uint64_t cert_check_ms = 2000;
  ApiLimits limits;
  // How long the end of a run waits for its runtime's threads; work still
  // running then is left behind and the next run starts anyway.
  uint64_t shutdown_limit_ms = 5000;
  // What the node start takes from other parts (the sync protocol's handler,
  // teammate watchers, app tasks, how the endpoint binds); empty: the
  // run's own, node_parts_for_run.
  std::function<NodeParts(std::shared_ptr<Hub>, Runtime&)> node_parts;
};

// "holvand is already running on this computer (port P is taken)", caused by the bind error.
Error already_running_error(Error bind_error, uint16_t port);

// A listener on 127.0.0.1:port. Address reuse is on where the system still
// refuses a second listener (Linux), so a restart is not held up by old
// connections in TIME_WAIT while the port stays a lock.
Result<asio::ip::tcp::acceptor> bind_api_listener(const asio::any_io_executor& ex, uint16_t port);

// Asks the blob store of the run's media side (when the node set one) to
// shut down and waits for it; the outcome is ignored.
Task<> shutdown_blob_store(std::shared_ptr<Hub> hub, asio::thread_pool& blocking);

// One run on `runtime`, which it is running on. Everything the run started
// that holds the hub outside the runtime's own tasks (the renewal's thread)
// has ended when it returns. Run it on a strand: its "first of" waits
// cancel the branches that lose.
asio::awaitable<Result<RunOutcome>> run_daemon(RunArgs args, Runtime& runtime, DaemonEnv env);

// One run in a fresh runtime, shut down (within `env.shutdown_limit_ms`)
// before the outcome is returned.
Result<RunOutcome> run_daemon_in_fresh_runtime(const RunArgs& args, const DaemonEnv& env);

// The line logged when a run's shutdown leaves work running.
std::string abandoned_work_line(uint64_t limit_ms);

// Raises the soft limit on open files to the hard one; the line to log when
// that failed, naming the limit the daemon keeps.
std::optional<std::string> raise_open_file_limit();

// The `run` command: runs until Ctrl-C (success) or an error, starting a
// fresh run after each sign-out.
Result<> run_daemon_loop(RunArgs args, const DaemonEnv& env = {});

}  // namespace holvan
