/*
 * Connects the API server to the Hub by passing requests to the signed-in op table and turning the
 * Hub's broadcast events into a stream.
 */
#include "api/api_node.hpp"

#include "api/op_table.hpp"
#include "api/unlinked.hpp"

namespace holvan {

asio::awaitable<std::optional<Json>> HubEventSource::next() {
  auto got = co_await receiver_.recv();
  if (got.kind == Received<Json>::Kind::value && got.value) co_return std::move(*got.value);
  co_return std::nullopt;
}

std::unique_ptr<ApiEventSource> HubApiService::subscribe() {
  return std::make_unique<HubEventSource>(hub_->node_events.subscribe());
}

asio::awaitable<Json> HubApiService::answer(Json request) {
  // Holds this object alive while the coroutine is suspended in the dispatch below.
  auto self = shared_from_this();
  std::shared_ptr<Hub> hub = hub_;
  Result<Json> result = co_await dispatch_signed_in(signed_in_ops(), std::move(hub), std::move(request), blocking_);
  co_return result ? api_answer_ok(std::move(*result)) : api_answer_error(result.error());
}

}  // namespace holvan
