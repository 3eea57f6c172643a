/*
 * Supplies the clock, pool, hooks and transport that sharing runs with, and sends its service
 * requests through them. When no environment is installed, share_env builds a fresh default at
 * each call and does not store it in the Hub.
 */
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "share/share_env.hpp"

#include "apps/app_tasks.hpp"

namespace holvan {

std::shared_ptr<ShareEnv> install_share_env(Hub& hub, ShareEnv env) {
  hub.share.set(std::make_shared<ShareEnv>(std::move(env)));
  return *hub.share.get();
}

std::shared_ptr<ShareEnv> share_env(const Hub& hub) {
  if (const auto* env = hub.share.get()) return *env;
  auto env = std::make_shared<ShareEnv>();
  if (auto tasks = app_task_env(hub)) {
    if (tasks->clock) env->clock = tasks->clock;
    env->blocking = tasks->blocking;
  }
  env->review = run_review_hooks();
  return env;
}

Result<ServiceClient> share_service_client(const Hub& hub, const ShareEnv& env) {
  auto client = make_service_client(hub.identity.home, env.http);
  if (client) client->log = node_log_line;
  return client;
}

Result<Json> call_service(const Hub& hub, const ShareEnv& env, const ServiceRequest& request) {
  auto client = share_service_client(hub, env);
  if (!client) return std::unexpected(std::move(client).error());
  return service_call(*client, hub.identity.key, request);
}

Task<Result<Json>> call_service_async(std::shared_ptr<Hub> hub, std::shared_ptr<ShareEnv> env,
                                      ServiceRequest request) {
  // The lambda captures references only, as share_blocking demands. They stay valid on the pool's
  // thread because the parameters live in this coroutine's frame until the awaited call ends.
  const Hub& h = *hub;
  const ShareEnv& e = *env;
  const ServiceRequest& r = request;
  auto call = [&h, &e, &r] { return call_service(h, e, r); };
  co_return co_await share_blocking(e, call);
}

}  // namespace holvan
