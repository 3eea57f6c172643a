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
  auto self = shared_from_this();
  auto work = [self, request = std::move(request)] {
    auto result = self->handle(request);
    return result ? api_answer_ok(std::move(*result)) : api_answer_error(result.error());
  };
  Json answer = co_await api_offload(blocking_, std::move(work));
  co_return answer;
}

Result<Json> HubApiService::handle(const Json& request) { return dispatch_signed_in(signed_in_ops(), hub_, request); }

}  // namespace holvan
