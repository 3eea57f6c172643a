// A time limit on one operation, on a task clock: the operation's result
// when it ends in time, nothing when the time runs out first. The operation
// runs as a task of its own and is not stopped at the time-out: it must own
// what it uses, and the caller ends what it waits on (closes the stream or
// the connection) so that it finishes.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include <memory>
#include <mutex>
#include <optional>

#include "runtime/runtime.hpp"

namespace holvan {

namespace rt_detail {

template <typename T>
struct LimitState {
  std::mutex mu;
  bool done = false;
  std::optional<T> value;
  Notifier ready;
  void finish(std::optional<T> v) {
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      value = std::move(v);
    }
    ready.notify();
  }
};

template <typename T>
Task<> run_limited(std::shared_ptr<LimitState<T>> state, Task<T> op) {
  T value = co_await std::move(op);
  state->finish(std::move(value));
}

}  // namespace rt_detail

template <typename T>
Task<std::optional<T>> time_limit(TaskClock& clock, uint64_t ms, Task<T> op) {
  auto state = std::make_shared<rt_detail::LimitState<T>>();
  auto ex = co_await asio::this_coro::executor;
  std::function<void()> on_time_out = [state] { state->finish(std::nullopt); };
  std::shared_ptr<ClockAlarm> alarm = clock.call_after(ex, ms, std::move(on_time_out));
  asio::co_spawn(ex, rt_detail::run_limited(state, std::move(op)), asio::detached);
  co_await state->ready.wait();
  alarm->cancel();
  std::optional<T> out;
  {
    std::lock_guard lock(state->mu);
    out = std::move(state->value);
  }
  co_return out;
}

}  // namespace holvan
