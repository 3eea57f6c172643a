// What the sharing code is run with: the task clock (the 4 s rule, the
// join's passes, the synchronisation's pauses), the blocking pool that
// service requests run on, the review hooks a members change sets off, and
// the HTTP transport of the service client (none: the real one). The run
// installs one per Hub; code that finds none uses the system clock, the
// run's blocking pool and the run's review hooks.
#pragma once

#include <cstdint>
#include <memory>

#include <asio/thread_pool.hpp>

#include "account/vnt.hpp"
#include "approve/review_hooks.hpp"
#include "node/hub.hpp"
#include "runtime/runtime.hpp"

namespace holvan {

struct ShareEnv {
  TaskClock* clock = &SystemTaskClock::instance();
  asio::thread_pool* blocking = nullptr;  // none: blocking work runs on the calling thread
  ReviewHooks review;
  std::shared_ptr<HttpTransport> http;
};

// Puts the environment into the Hub unless one is there; gives the one in place.
std::shared_ptr<ShareEnv> install_share_env(Hub& hub, ShareEnv env);
// The installed environment, or a default built from the run's app tasks.
std::shared_ptr<ShareEnv> share_env(const Hub& hub);

// Runs `fn` on the environment's blocking pool, or here when it has none.
// `fn` must capture by reference only (see the toolchain notes).
template <typename F>
Task<std::invoke_result_t<F&>> share_blocking(const ShareEnv& env, F fn) {
  if (env.blocking) co_return co_await run_blocking(*env.blocking, std::move(fn));
  co_return fn();
}

// The service client of this Hub's home, with the environment's transport;
// its log lines go through the node's log.
Result<ServiceClient> share_service_client(const Hub& hub, const ShareEnv& env);

// `service_call` with this device's key (blocking): the body of a 2xx reply.
Result<Json> call_service(const Hub& hub, const ShareEnv& env, const ServiceRequest& request);
// The same on the environment's blocking pool.
Task<Result<Json>> call_service_async(std::shared_ptr<Hub> hub, std::shared_ptr<ShareEnv> env,
                                      ServiceRequest request);

}  // namespace holvan
