// Runs a coroutine to its end on a small thread pool, bounded in time.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

namespace holvan::testing {

// The value of `pending`; when it is not there within 20 s the process ends
// at once (a task left running would use the test's frame after it returned).
template <typename T>
T get_within(std::future<T>& pending, const char* what) {
  if (pending.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not end within 20 s\n", what);
    std::fflush(stderr);
    std::_Exit(1);
  }
  return pending.get();
}

// Waits (briefly, in real time) until a condition holds; for handing off
// between threads where no primitive under test reports the moment.
template <typename F>
bool eventually(F f) {
  for (int i = 0; i < 2000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return f();
}

// The same with a bound of its own, for waits that cross several tasks.
template <typename F>
bool eventually(F f, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return f();
}

class AsyncRunner {
 public:
  explicit AsyncRunner(int threads = 2) : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~AsyncRunner() {
    // Lets posted shutdowns run, so that parked tasks end and free what they hold.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Fails the test (and returns false) when `fn` does not finish in time.
  template <typename F>
  bool run(F&& fn, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto fut = asio::co_spawn(io_, std::forward<F>(fn), asio::use_future);
    if (fut.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "test coroutine did not finish within " << limit.count() << " ms";
      return false;
    }
    fut.get();
    return true;
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Starts an awaitable now, in the background; `get` waits for its result.
template <typename T>
class Spawned {
 public:
  Spawned(asio::any_io_executor ex, asio::awaitable<T> op) : result_(std::make_shared<std::optional<T>>()) {
    asio::co_spawn(ex, std::move(op), [r = result_](std::exception_ptr, T value) { r->emplace(std::move(value)); });
  }
  asio::awaitable<T> get() {
    while (!result_->has_value()) co_await sleep_for(std::chrono::milliseconds(5));
    co_return std::move(**result_);
  }

 private:
  std::shared_ptr<std::optional<T>> result_;
};

}  // namespace holvan::testing
