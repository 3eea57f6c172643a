// The template part of api_server.hpp.
#pragma once

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace holvan {

// Not a coroutine itself: the work and the waiting handler travel inside
// the initiation, so no coroutine frame owns what the pool thread uses.
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> api_offload(asio::thread_pool& pool, F fn) {
  using R = std::invoke_result_t<F&>;
  return asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(
      [&pool](auto handler, F work) {
        auto ex = asio::get_associated_executor(handler);
        asio::post(pool, [work = std::move(work), handler = std::move(handler), ex]() mutable {
          R result = work();
          asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
      },
      asio::use_awaitable, std::move(fn));
}

}  // namespace holvan
