/*
 * Serves the local API while the device is not signed in, and waits for the sign-in to finish.
 * Requests are answered on the blocking pool from a sign-in state that the service shares with
 * wait_for_sign_in. That function races accepting, a periodic look for the certificate file and
 * the interrupt; whichever wins, it closes the connections, cancels the sign-in and then returns
 * the outcome.
 */
#include "api/api_unlinked.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <system_error>

#include "signing.hpp"
#include "api/unlinked.hpp"

namespace holvan {

namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

// The work reaches device_id_ and state_ through `this` on a pool thread, so the service must live
// until the answer is back.
asio::awaitable<Json> UnlinkedApiService::answer(Json request) {
  // Named, not a temporary: GCC 12 may destroy a temporary of a co_await expression twice.
  auto work = [this, request = std::move(request)] { return handle_unlinked_request(device_id_, state_, request); };
  Json answer = co_await api_offload(blocking_, std::move(work));
  co_return answer;
}

namespace {

asio::awaitable<void> watch_for_certificate(fs::path home, uint64_t every_ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    std::error_code ec;
    // Looks before the first wait, so a certificate already there ends the watch at once. With
    // `ec` an error does not throw but counts as not there yet. Only the file's existence is
    // checked, not its content.
    if (fs::exists(home / "cert.json", ec)) co_return;
    timer.expires_after(std::chrono::milliseconds(every_ms));
    // A cancelled wait throws here, which ends this endless loop when another branch of the race
    // wins.
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> wait_interrupt(asio::signal_set& interrupt) {
  auto [ec, signal] = co_await interrupt.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  (void)ec;
  (void)signal;
}

asio::awaitable<void> accept_quietly(asio::ip::tcp::acceptor& acceptor, std::string token,
                                     std::shared_ptr<ApiService> service, std::shared_ptr<ApiConnections> connections,
                                     ApiLimits limits) {
  // With `false` a failure of the listener does not end the loop, so this branch is not expected
  // to win the race.
  co_await accept_api_connections(acceptor, std::move(token), std::move(service), std::move(connections), false,
                                  limits);
}

}  // namespace

asio::awaitable<Result<WaitOutcome>> wait_for_sign_in(std::string token, fs::path home,
                                                      asio::ip::tcp::acceptor& acceptor, asio::signal_set& interrupt,
                                                      asio::thread_pool& blocking, SignInWaitEnv env) {
  KeyStore& store = env.key_store ? *env.key_store : system_key_store();
  auto secret = load_device_key(home, store);
  if (!secret) co_return std::unexpected(std::move(secret).error());
  const std::string device_id = signing_key_from_secret(*secret).public_key().hex();
  auto state = new_sign_in_state(home, env.vnt);
  auto service = std::make_shared<UnlinkedApiService>(device_id, state, blocking);
  auto connections = std::make_shared<ApiConnections>();
  if (env.log) env.log(std::string(kNotSignedInLine));

  auto first = co_await (accept_quietly(acceptor, token, service, connections, env.limits) ||
                         watch_for_certificate(home, env.check_every_ms) || wait_interrupt(interrupt));
  // Closed before the cancel below, so that clients cannot go on sending requests while the
  // sign-in is being stopped.
  connections->close_all();
  // Stopping the poll joins its thread, so it runs off the io threads.
  auto cancel = [state] {
    cancel_sign_in(*state);
    // api_offload stores the result and hands it to the handler, which needs a value, not void.
    return 0;
  };
  co_await api_offload(blocking, std::move(cancel));
  // Index 1 is the certificate watch, the second operand of the race.
  if (first.index() == 1) {
    if (env.log) env.log(std::string(kSignedInLine));
    co_return WaitOutcome::done;
  }
  co_return WaitOutcome::interrupted;
}

}  // namespace holvan
