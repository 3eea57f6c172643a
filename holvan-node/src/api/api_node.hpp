// The signed-in daemon's API service over the node's `Hub`: each request runs
// through the op table (its locks taken on the io side, its handler on the
// blocking pool), and "subscribe" follows the Hub's event channel.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/api_server.hpp"
#include "account/device_identity.hpp"
#include "node/hub.hpp"

namespace holvan {

// The subscription to the Hub's events; ends when the channel closes or this receiver falls behind.
class HubEventSource final : public ApiEventSource {
 public:
  explicit HubEventSource(BroadcastReceiver<Json> receiver) : receiver_(std::move(receiver)) {}
  asio::awaitable<std::optional<Json>> next() override;

 private:
  BroadcastReceiver<Json> receiver_;
};

class HubApiService final : public ApiService, public std::enable_shared_from_this<HubApiService> {
 public:
  HubApiService(std::shared_ptr<Hub> hub, asio::thread_pool& blocking) : hub_(std::move(hub)), blocking_(blocking) {}
  asio::awaitable<Json> answer(Json request) override;
  std::unique_ptr<ApiEventSource> subscribe() override;

 private:
  std::shared_ptr<Hub> hub_;
  asio::thread_pool& blocking_;
};

}  // namespace holvan
