// The signed-in daemon's side of the local API: the accept loop that also
// ends the signed-in run on sign-out or Ctrl-C, and the
// sign-out signal that crosses from any thread into that wait.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/signal_set.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "api/api_server.hpp"
#include "account/device_identity.hpp"

namespace holvan {

// A sign-out given from any thread, kept when nobody waits yet.
class SignOutSignal final : public SignOutNotifier {
 public:
  explicit SignOutSignal(asio::any_io_executor ex) : channel_(ex, 1) {}
  void notify() override { channel_.try_send(std::error_code{}, 0); }
  asio::awaitable<void> wait();

 private:
  asio::experimental::concurrent_channel<void(std::error_code, int)> channel_;
};

enum class ServeOutcome { signed_out, interrupted };

// Accepts connections for `service` until the sign-out signal (signed out),
// Ctrl-C (interrupted) or a failure of the listener itself (that error). A
// failure that passes (no file handles left) pauses accepting and is logged
// on `log` once until accepting works again. Connections already accepted
// keep running.
asio::awaitable<Result<ServeOutcome>> serve_api(asio::ip::tcp::acceptor& acceptor, std::string token,
                                                std::shared_ptr<ApiService> service,
                                                std::shared_ptr<ApiConnections> connections, SignOutSignal& signed_out,
                                                asio::signal_set& interrupt, ApiLimits limits = {}, LogFn log = {});

// Waits until no request of `connections` is being answered, at most `limit_ms`,
// so that the answer to a "sign-out" reaches its caller before the run ends.
asio::awaitable<void> let_answers_out(std::shared_ptr<ApiConnections> connections, uint64_t limit_ms);

// The "hello" result of a signed-in daemon.
Json hello_answer_signed_in(const std::string& device_id, const DeviceClaim& claim, uint64_t now_ms,
                            const std::filesystem::path& home, Json projects);

}  // namespace holvan
