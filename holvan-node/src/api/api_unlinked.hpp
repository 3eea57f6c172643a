// The local API of a daemon that is not signed in: it answers "hello" and
// the sign-in operations on the very listener the run bound, checks every
// two seconds for `cert.json`, and once it is there closes every connection
// it served so the apps meet the signed-in API on the same port.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/signal_set.hpp>
#include <asio/thread_pool.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "api/api_server.hpp"
#include "account/device_key_file.hpp"
#include "account/signin.hpp"

namespace holvan {

inline constexpr std::string_view kNotSignedInLine =
    "[holvand] not signed in yet; answering apps on the local port only";
inline constexpr std::string_view kSignedInLine = "[holvand] signed in; starting";

// Answers through `handle_unlinked_request` on the blocking pool; no events.
class UnlinkedApiService final : public ApiService {
 public:
  UnlinkedApiService(std::string device_id, std::shared_ptr<SignInState> state, asio::thread_pool& blocking)
      : device_id_(std::move(device_id)), state_(std::move(state)), blocking_(blocking) {}
  asio::awaitable<Json> answer(Json request) override;
  std::unique_ptr<ApiEventSource> subscribe() override { return nullptr; }

 private:
  std::string device_id_;
  std::shared_ptr<SignInState> state_;
  asio::thread_pool& blocking_;
};

enum class WaitOutcome { done, interrupted };

struct SignInWaitEnv {
  KeyStore* key_store = nullptr;  // null: the system's
  VntEnv vnt;
  LogFn log = log_to_stderr;
  uint64_t check_every_ms = 2000;
  ApiLimits limits;
};

// Serves the reduced API until `cert.json` exists (done) or Ctrl-C arrives on
// `interrupt` (interrupted). Fails only when the device key cannot be loaded.
asio::awaitable<Result<WaitOutcome>> wait_for_sign_in(std::string token, std::filesystem::path home,
                                                      asio::ip::tcp::acceptor& acceptor, asio::signal_set& interrupt,
                                                      asio::thread_pool& blocking, SignInWaitEnv env = {});

}  // namespace holvan
