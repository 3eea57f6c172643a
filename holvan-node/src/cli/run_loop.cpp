#include "cli/run_loop.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <csignal>
#include <future>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "api/api_node.hpp"
#include "approve/approval.hpp"
#include "apps/app_tasks.hpp"
#include "runtime/port_use.hpp"
#include "runtime/runtime.hpp"
#include "api/api_signed_in.hpp"
#include "api/api_token.hpp"
#include "api/api_unlinked.hpp"
#include "atomic_file.hpp"
#include "node/media_service.hpp"
#include "share/members_sync.hpp"
#include "share/run_parts.hpp"
#include "signing.hpp"
#include "sync/run_parts.hpp"

#include "node/project_folder.hpp"
#include "node/sync_sets.hpp"

namespace holvan {

namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

Error already_running_error(Error bind_error, uint16_t port) {
  return std::move(bind_error)
      .context("holvand is already running on this computer (port " + std::to_string(port) + " is taken)");
}

Result<asio::ip::tcp::acceptor> bind_api_listener(const asio::any_io_executor& ex, uint16_t port) {
  asio::ip::tcp::acceptor acceptor(ex);
  std::error_code ec;
  const asio::ip::tcp::endpoint at(asio::ip::address_v4::loopback(), port);
  acceptor.open(at.protocol(), ec);
  if (ec) return std::unexpected(Error::from_error_code(ec));
#ifdef __linux__
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return std::unexpected(Error::from_error_code(ec));
#endif
  acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(Error::from_error_code(ec));
  return acceptor;
}

namespace {

asio::awaitable<void> sleep_ms(uint64_t ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(use_tuple);
}

asio::awaitable<void> wait_interrupt(asio::signal_set& interrupt) {
  co_await interrupt.async_wait(use_tuple);
}

// A watcher ends after its session, which the endpoint's shutdown ends; one
// still running when the threads stop stays parked for good, holding the Hub.
constexpr uint64_t kWatchersEndMs = 2000;

asio::awaitable<void> wait_for_watchers(const Hub& hub, uint64_t limit_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (teammate_watchers_running(hub) && std::chrono::steady_clock::now() < until) co_await sleep_ms(5);
}

}  // namespace

Task<> shutdown_blob_store(std::shared_ptr<Hub> hub, asio::thread_pool& blocking) {
  const std::shared_ptr<MediaService>* media = hub->media.get();
  if (!media || !*media) co_return;
  std::shared_ptr<BlobStore> store = (*media)->store;
  auto shut = [&store] {
    (void)store->shutdown();
    return 0;
  };
  co_await api_offload(blocking, std::move(shut));
}

asio::awaitable<Result<RunOutcome>> run_daemon(RunArgs args, Runtime& runtime, DaemonEnv env) {
  auto ex = co_await asio::this_coro::executor;
  asio::thread_pool& blocking = runtime.blocking_pool();
  KeyStore& store = env.key_store ? *env.key_store : system_key_store();
  asio::signal_set interrupt(ex, SIGINT, SIGTERM);

  // Bind the port, the single-instance lock.
  int attempts_left = args.first_start ? 1 : env.restart_attempts;
  bool standby_logged = false;
  bool closing_logged = false;
  const auto closing_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kClosingPortWaitMs);
  std::optional<asio::ip::tcp::acceptor> listener;
  for (;;) {
    auto bound = bind_api_listener(ex, args.port);
    if (bound) {
      listener.emplace(std::move(*bound));
      break;
    }
    // A connection that some program opened from this port and is closing
    // holds it for up to a minute, and no option of ours gets past it: that
    // is no daemon running, so wait for it.
    if (args.port != 0 && std::chrono::steady_clock::now() < closing_until &&
        tcp_port_use(args.port) == PortUse::closing) {
      if (!closing_logged && env.log) env.log("[holvand] " + closing_port_line(args.port));
      closing_logged = true;
      auto woke = co_await (sleep_ms(kClosingPortRetryMs) || wait_interrupt(interrupt));
      if (woke.index() == 1) co_return RunOutcome::stop;
      continue;
    }
    if (args.standby && args.first_start) {
      if (!standby_logged && env.log) {
        env.log("[holvand] another holvand runs on this computer (port " + std::to_string(args.port) +
                "); standing by");
      }
      standby_logged = true;
      auto woke = co_await (sleep_ms(env.standby_retry_ms) || wait_interrupt(interrupt));
      if (woke.index() == 1) co_return RunOutcome::stop;
      continue;
    }
    if (attempts_left > 1) {
      --attempts_left;
      co_await sleep_ms(env.restart_retry_ms);
      continue;
    }
    co_return std::unexpected(already_running_error(std::move(bound).error(), args.port));
  }

  auto make_identity = [&] { return load_or_create_device_identity(args.home, store, env.log); };
  auto identity = co_await api_offload(blocking, std::move(make_identity));
  if (!identity) co_return std::unexpected(std::move(identity).error());
  if (args.first_start && env.log) {
    if (auto open_line = home_open_to_others_line(args.home)) env.log(*open_line);
    if (auto server = read_server_file(args.home); !server) {
      const std::optional<std::string> from_env = service_url_from_env();
      env.log("[holvand] " + server.error().joined() +
              (from_env ? "; the service's address from HOLVAN_VNT_URL is used: " + *from_env
                        : "; the service's default address is used: " + trim_trailing_slashes(kDefaultServiceUrl)));
    }
  }
  auto token = load_or_create_api_token(args.home);
  if (!token) co_return std::unexpected(std::move(token).error());

  std::error_code ec;
  auto cert_status = fs::status(args.home / "cert.json", ec);
  if (ec || !fs::exists(cert_status)) {
    SignInWaitEnv wait_env{&store, env.vnt, env.log, env.cert_check_ms, env.limits};
    auto waited = co_await wait_for_sign_in(*token, args.home, *listener, interrupt, blocking, wait_env);
    if (!waited) co_return std::unexpected(std::move(waited).error());
    if (*waited == WaitOutcome::interrupted) co_return RunOutcome::stop;
  }

  // Signed in.
  auto load = [home = args.home]() -> Result<std::shared_ptr<Hub>> {
    std::shared_ptr<Hub> hub = HV_TRY(load_projects(home));
    restore_left_toy_views(*hub);
    return hub;
  };
  auto loaded = co_await api_offload(blocking, std::move(load));
  if (!loaded) co_return std::unexpected(std::move(loaded).error());
  std::shared_ptr<Hub> hub = std::move(*loaded);

  NodeParts parts = env.node_parts ? env.node_parts(hub, runtime) : share_node_parts(hub, runtime, env.vnt.http);
  auto started = co_await start_node(hub, runtime, std::move(parts));
  if (!started) co_return std::unexpected(std::move(started).error());
  std::shared_ptr<Router> router = std::move(*started);

  std::string name, device;
  {
    auto cert = hub->identity.certificate();
    name = cert->body.name;
    device = cert->body.device.substr(0, 8);
  }
  size_t count = 0;
  {
    std::shared_lock lock(hub->projects_lock);
    count = hub->projects.size();
  }
  if (env.log)
    env.log("[holvand] " + name + " online as " + device + ", " + std::to_string(count) + " project(s), app port " +
            std::to_string(args.port));

  // The renewal blocks on HTTP and its waits, so it has a thread of its own.
  // It holds the hub; the run stops and joins it before it ends, on every
  // path, so it never outlives the run.
  std::jthread renewal([hub, vnt = env.vnt, log = env.log](std::stop_token stop) {
    AccountHooks hooks = hub->account_hooks();
    hooks.log = log;
    RenewalNode node{hub->identity.home, &hub->identity.key, &hub->identity.certificate_cell(), hooks};
    renew_certificate_task(node, vnt, stop);
  });
  auto stop_renewal = [&renewal, &blocking]() -> asio::awaitable<void> {
    renewal.request_stop();
    auto join = [&renewal] {
      renewal.join();
      return 0;
    };
    co_await api_offload(blocking, std::move(join));
  };

  spawn_members_sync(hub, ex);

  // The Hub's notifier cannot be waited on with a cancel, so a task of its own passes it on.
  auto signed_out = std::make_shared<SignOutSignal>(ex);
  // It holds the notifier, not the Hub: a wait still parked when the Hub goes is dropped with it.
  auto relay = [](Notifier* notifier, std::shared_ptr<SignOutSignal> signal) -> asio::awaitable<void> {
    co_await notifier->wait();
    signal->notify();
  };
  asio::co_spawn(ex, relay(&hub->signed_out, signed_out), asio::detached);
  auto service = std::make_shared<HubApiService>(hub, blocking);
  auto served_token = load_or_create_api_token(args.home);
  if (!served_token) {
    co_await stop_renewal();
    co_return std::unexpected(std::move(served_token).error());
  }
  auto connections = std::make_shared<ApiConnections>();
  auto served =
      co_await serve_api(*listener, *served_token, service, connections, *signed_out, interrupt, env.limits, env.log);
  // Subscribers end with the run; they hold the Hub, and with it every project's open store.
  hub->node_events.close();
  // So do the teammate watchers: one still parked on its project's wake-up would keep the Hub for good.
  stop_teammate_watchers(*hub);
  co_await stop_renewal();
  if (!served) co_return std::unexpected(std::move(served).error());

  listener.reset();
  co_await let_answers_out(connections, 2000);
  auto stopped = co_await router->shutdown_and_wait();
  if (!stopped) co_return std::unexpected(std::move(stopped).error());
  co_await wait_for_watchers(*hub, kWatchersEndMs);
  // Every refs.json whole and current before the run ends.
  auto finish_files = [&hub] {
    finish_refs_files(*hub);
    return 0;
  };
  co_await api_offload(blocking, std::move(finish_files));
  co_await shutdown_blob_store(hub, blocking);
  const bool restart = *served == ServeOutcome::signed_out;
  if (restart && env.log) env.log("[holvand] signed out");
  co_return restart ? RunOutcome::restart : RunOutcome::stop;
}

std::string abandoned_work_line(uint64_t limit_ms) {
  return "[holvand] work of the run still running " + std::to_string(limit_ms) +
         " ms after it ended is left behind";
}

Result<RunOutcome> run_daemon_in_fresh_runtime(const RunArgs& args, const DaemonEnv& env) {
  const size_t io_threads = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
  auto runtime = std::make_unique<Runtime>(io_threads, 4);
  Result<RunOutcome> outcome = fail("the run did not end");
  try {
    // On a strand of its own: the "first of" waits of the run cancel the
    // losing branches, and asio's cancellation is only sound when the
    // branches cannot run on another io thread at that moment (a lost
    // cancellation leaves the run waiting for an accept loop forever).
    auto strand = asio::make_strand(runtime->executor());
    auto run = [&]() { return run_daemon(args, *runtime, env); };
    outcome = runtime->block_on(asio::co_spawn(strand, run, asio::use_awaitable));
  } catch (const std::exception& e) {
    outcome = fail(std::string("the run failed: ") + e.what());
  }
  // Tasks of this run end with it: the io threads stop, then the blocking
  // pool finishes what it runs, for as long as the limit allows.
  if (!runtime->shutdown_within(std::chrono::milliseconds(env.shutdown_limit_ms))) {
    if (env.log) env.log(abandoned_work_line(env.shutdown_limit_ms));
    // The work left running may use anything of the runtime (the pool, the
    // io_context, the frames of the tasks that await it), so none of it is
    // freed: it is kept, not destroyed, for the rest of the process. What
    // those frames hold (the run's Hub, its open stores) stays open too.
    Runtime::abandon(std::move(runtime));
  }
  return outcome;
}

std::optional<std::string> raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  if (limit.rlim_cur == limit.rlim_max) return std::nullopt;
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max;
  // No hard limit: the kernel's own ceiling on one process's files.
  if (raised.rlim_cur == RLIM_INFINITY) {
    raised.rlim_cur = 1u << 20;
    if (auto ceiling = read_file("/proc/sys/fs/nr_open")) {
      const unsigned long long n = std::strtoull(ceiling->c_str(), nullptr, 10);
      if (n > 0) raised.rlim_cur = static_cast<rlim_t>(n);
    }
    if (raised.rlim_cur <= limit.rlim_cur) return std::nullopt;
  }
  if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return std::nullopt;
  const std::string why = std::error_code(errno, std::system_category()).message();
  auto text = [](rlim_t n) { return n == RLIM_INFINITY ? std::string("unlimited") : std::to_string(n); };
  return "[holvand] open files stay limited to " + text(limit.rlim_cur) + ": cannot raise the limit to " +
         text(limit.rlim_max) + ": " + why;
}

Result<> run_daemon_loop(RunArgs args, const DaemonEnv& env) {
  // A daemon holds databases, a blob store, the QUIC endpoint and every app's
  // connection: a desktop's usual 1,024 is too few.
  if (auto line = raise_open_file_limit(); line && env.log) env.log(*line);
  for (;;) {
    auto outcome = run_daemon_in_fresh_runtime(args, env);
    if (!outcome) return std::unexpected(std::move(outcome).error());
    if (*outcome == RunOutcome::stop) return {};
    args.first_start = false;
  }
}

}  // namespace holvan
