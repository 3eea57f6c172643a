/*
 * Runs the accept loop of a signed-in daemon until one of three things ends it, and builds its
 * "hello" result. serve_api races the accept loop, the sign-out signal and the interrupt; the
 * first to finish cancels the other two, and its place in the race picks the result. Accepted
 * connections are tasks of their own and outlive that race, so let_answers_out can give pending
 * answers a bounded time to be written.
 */
#include "api/api_signed_in.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>

#include "api/unlinked.hpp"

namespace holvan {

using namespace asio::experimental::awaitable_operators;

namespace {

asio::awaitable<Result<>> accept_strict(asio::ip::tcp::acceptor& acceptor, std::string token,
                                        std::shared_ptr<ApiService> service,
                                        std::shared_ptr<ApiConnections> connections, ApiLimits limits, LogFn log) {
  co_return co_await accept_api_connections(acceptor, std::move(token), std::move(service), std::move(connections),
                                            true, limits, std::move(log));
}

asio::awaitable<void> wait_interrupt(asio::signal_set& interrupt) {
  auto [ec, signal] = co_await interrupt.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  (void)ec;
  (void)signal;
}

}  // namespace

asio::awaitable<void> SignOutSignal::wait() {
  // The channel holds one signal: a notify given before this wait is received at once, and a
  // second one while the first is still held is dropped.
  co_await channel_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
}

asio::awaitable<Result<ServeOutcome>> serve_api(asio::ip::tcp::acceptor& acceptor, std::string token,
                                                std::shared_ptr<ApiService> service,
                                                std::shared_ptr<ApiConnections> connections, SignOutSignal& signed_out,
                                                asio::signal_set& interrupt, ApiLimits limits, LogFn log) {
  auto first = co_await (accept_strict(acceptor, std::move(token), std::move(service), std::move(connections), limits,
                                       std::move(log)) ||
                         signed_out.wait() ||
                         wait_interrupt(interrupt));
  // The index follows the operands above: 0 accepting, 1 sign-out, 2 interrupt. Accepting has no
  // good end, so even a result without an error becomes a failure here.
  if (first.index() == 0) {
    auto& accepted = std::get<0>(first);
    if (!accepted) co_return std::unexpected(std::move(accepted).error());
    co_return fail("accepting ended");
  }
  co_return first.index() == 1 ? ServeOutcome::signed_out : ServeOutcome::interrupted;
}

asio::awaitable<void> let_answers_out(std::shared_ptr<ApiConnections> connections, uint64_t limit_ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Counts waits of 10 ms rather than real time: with limit_ms 25 it waits at 0, 10 and 20, about
  // 30 ms in all. A limit of 0 returns at once.
  for (uint64_t waited = 0; connections->answering() > 0 && waited < limit_ms; waited += 10) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
}

Json hello_answer_signed_in(const std::string& device_id, const DeviceClaim& claim, uint64_t now_ms,
                            const std::filesystem::path& home, Json projects) {
  // "signed_in" can be false here too: with expires_ms 1000 it is true at now_ms 999 and false at
  // 1000.
  return Json(JsonObject{
      {"account", Json(claim.account)},
      {"device", Json(device_id)},
      {"message", Json(nullptr)},
      {"name", Json(claim.name)},
      {"projects", std::move(projects)},
      {"server", Json(service_base_url(home))},
      {"signed_in", Json(now_ms < claim.expires_ms)},
      {"signed_in_until_ms", Json(claim.expires_ms)},
      {"signing_in", Json(nullptr)},
  });
}

}  // namespace holvan
