#include "media/worker_waits.hpp"

// GCC 12 sees Asio's frame allocation (aligned_alloc) inlined next to the
// frame's operator delete (which frees it with free) and warns of a mismatch
// that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include <functional>

namespace holvan {

using namespace asio::experimental::awaitable_operators;

namespace {

Task<> wait_flag(std::shared_ptr<EndFlag> flag) { co_await flag->wait(); }

}  // namespace

Task<> media_worker_wait(BroadcastReceiver<ObjectId>* heads, TaskClock& clock, uint64_t ms,
                         std::shared_ptr<EndFlag> run_end) {
  if (run_end->is_set()) co_return;
  auto timeout = std::make_shared<EndFlag>();
  std::function<void()> ring = [timeout] { timeout->set(); };
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  std::shared_ptr<ClockAlarm> alarm = clock.call_after(ex, ms, std::move(ring));
  if (heads) {
    auto woken = co_await (heads->recv() || wait_flag(timeout) || wait_flag(run_end));
    (void)woken;
  } else {
    auto woken = co_await (wait_flag(timeout) || wait_flag(run_end));
    (void)woken;
  }
  alarm->cancel();
}

}  // namespace holvan
