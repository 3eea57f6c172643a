// Wake-ups for coroutines that all run on one strand: waiters park until the
// next notify (or their deadline) and then re-check their condition.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

namespace holvan {

using Strand = asio::strand<asio::any_io_executor>;

class StrandSignal {
 public:
  explicit StrandSignal(Strand strand) : strand_(std::move(strand)) {}
  StrandSignal(const StrandSignal&) = delete;
  StrandSignal& operator=(const StrandSignal&) = delete;

  // Must run on the strand. True when notified, false when the deadline passed.
  asio::awaitable<bool> wait(std::chrono::steady_clock::time_point deadline) {
    auto now = std::chrono::steady_clock::now();
    if (deadline <= now) co_return false;
    auto w = std::make_shared<Waiter>();
    // Named, not a temporary inside the co_await (see run_on below).
    auto init = [this, w, deadline, now](auto handler) {
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          // Resumed through a post, never from inside notify_all's caller.
          w->complete = [h, strand = strand_](bool v) {
            asio::post(strand, [h, v]() mutable { std::move(*h)(v); });
          };
          waiters_.push_back(w);
          // Far deadlines need no timer: the waiter re-checks its condition anyway.
          if (deadline - now < std::chrono::hours(24 * 365)) {
            w->timer.emplace(strand_, deadline);
            w->timer->async_wait([this, w](std::error_code ec) {
              if (ec || w->done) return;
              w->done = true;
              std::erase(waiters_, w);
              w->complete(false);
            });
          }
        };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(init, asio::use_awaitable);
  }

  // Must run on the strand.
  void notify_all() {
    auto ws = std::move(waiters_);
    waiters_.clear();
    for (auto& w : ws) {
      if (w->done) continue;
      w->done = true;
      if (w->timer) w->timer->cancel();
      w->complete(true);
    }
  }

 private:
  struct Waiter {
    bool done = false;
    std::function<void(bool)> complete;
    std::optional<asio::steady_timer> timer;
  };
  Strand strand_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

// Runs `fn` (a callable returning an awaitable) on the strand and resumes the
// caller on its own executor with the result. GCC 12 destroys the captures of
// a lambda temporary (and a braced aggregate temporary) inside a co_await
// expression twice: pass lambdas that capture only by reference, and name
// such values before the co_await.
template <typename F>
auto run_on(const Strand& strand, F&& fn) {
  return asio::co_spawn(strand, std::forward<F>(fn), asio::use_awaitable);
}

}  // namespace holvan
