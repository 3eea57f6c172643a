// The one client of the Vantiro cloud service: where it is (the base URL),
// unsigned JSON posts, device-signed requests, reading every reply the same
// way, and the sentence a person sees for a failed reply.
//
// Requests block the calling thread (libcurl); run them off the I/O threads.
// The transport is an interface so that tests can script replies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clock.hpp"
#include "error.hpp"
#include "json.hpp"
#include "runtime/log.hpp"
#include "signing.hpp"

namespace holvan {

// ---------------------------------------------------------------------------
// HTTP transport

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent as given; none for "GET"
};

struct HttpResponse {
  uint16_t status = 0;
  Bytes body;
};

struct HttpFailure {
  // False: nothing usable came back (no connection, TLS, time-out before the reply head).
  // True: the head came but the body could not be read whole.
  bool after_head = false;
  std::string text;  // the HTTP library's own words
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // One request; a stop request aborts it as soon as the library lets go.
  virtual std::expected<HttpResponse, HttpFailure> send(const HttpRequest& request, std::stop_token stop) = 0;
};

// Time-outs of the real client.
inline constexpr long kConnectTimeoutMs = 10000;
inline constexpr long kRequestTimeoutMs = 20000;
// The limit of one request, reply body included: HOLVAN_VNT_REQUEST_MS when it
// is a positive whole number of milliseconds, else kRequestTimeoutMs. Tests
// set it short; the real transport reads it once, when it is made.
long service_request_timeout_ms();
// Longest reply body read; a longer one counts as a body that cannot be read.
inline constexpr size_t kMaxReplyBody = 4u << 20;

// libcurl with the system trust store, no redirects, http and https only.
std::shared_ptr<HttpTransport> new_curl_transport();

// ---------------------------------------------------------------------------
// Base URL

// The built-in base URL of the service.
inline constexpr std::string_view kDefaultServiceUrl = "https://vantiro.com";

// HOLVAN_VNT_URL when it is set, not empty and UTF-8; trailing "/" removed.
std::optional<std::string> service_url_from_env();
// HOLVAN_VNT_URL (set and not empty), else "url" of server.json in the home
// folder (a string, taken as it is), else the default; trailing "/" removed.
std::string service_base_url(const std::filesystem::path& home);
// The "url" text of server.json: none when there is no such file; an error
// naming the file when it cannot be read, is not JSON or has no "url" text.
Result<std::optional<std::string>> read_server_file(const std::filesystem::path& home);
// Every trailing "/" removed.
std::string trim_trailing_slashes(std::string_view url);
// True for "https://..." and for "http://" to a loopback host (127.0.0.0/8, ::1, localhost).
bool is_allowed_service_url(std::string_view url);

// ---------------------------------------------------------------------------
// Client

struct ServiceClient {
  std::string base_url;  // without trailing "/"
  std::shared_ptr<HttpTransport> http;
  // Aborts requests in flight when stop is requested (a cancelled sign-in).
  std::stop_token stop;
  LogFn log = log_to_stderr;
};

struct ServiceRequest {
  std::string method;  // "GET" or "POST"
  std::string path;    // begins with "/", query included, as sent
  std::optional<Json> body;
};

struct ServiceReply {
  uint16_t status = 0;
  Json body;  // null when the body was empty or not JSON
};

// Builds the client for a base URL. A URL that is neither https nor http to
// this computer is refused here, under the context "HTTP client". With no
// transport given, the real one (libcurl) is made.
Result<ServiceClient> new_service_client(std::string_view base_url, std::shared_ptr<HttpTransport> http = nullptr);
Result<ServiceClient> make_service_client(const std::filesystem::path& home,
                                          std::shared_ptr<HttpTransport> http = nullptr);

// The sentence for an unreachable service.
inline constexpr std::string_view kUnreachable = "Vantiro cannot be reached. Check the internet connection and try again.";

// Sends one built request and reads the reply (status and JSON body).
Result<ServiceReply> read_service_reply(const ServiceClient& client, const HttpRequest& request);
// Unsigned POST of the compact body; the reply whatever its status.
Result<ServiceReply> post_service_json(const ServiceClient& client, std::string_view path, const Json& body);
// The usable identity-provider keys of "/.well-known/holvan-keys.json", in order.
Result<std::vector<std::string>> fetch_service_keys(const ServiceClient& client);
std::vector<std::string> usable_issuer_keys(const Json& body);
// One device-signed request; the reply whatever its status.
Result<ServiceReply> send_signed_request(const ServiceClient& client, const SigningKey& key,
                                         const ServiceRequest& request, uint64_t time_ms = now_ms());
// The body of a 2xx reply; any other status is logged and becomes its sentence.
Result<Json> service_call(const ServiceClient& client, const SigningKey& key, const ServiceRequest& request,
                          uint64_t time_ms = now_ms());

bool status_is_success(const ServiceReply& reply);
// "status" when a string, else "error" when a string, else "".
std::string reply_status_text(const Json& body);
// The sentence for a failed reply.
std::string service_error_message(const ServiceReply& reply);
// path + "?" + key + "=" + id; the id must be ASCII letters, digits and "-".
Result<std::string> service_url_with_id(std::string_view path, std::string_view key, std::string_view id);

// Strings a device signs, and the helpers that sign them.
std::string api_string_to_sign(std::string_view method, std::string_view path, std::string_view device,
                               uint64_t time_ms, std::string_view body);
std::string renew_string_to_sign(std::string_view device_key, uint64_t time_ms);
std::string link_token_string_to_sign(std::string_view device_code);
std::string sha256_hex(BytesView data);
std::string sign_hex(const SigningKey& key, BytesView data);

}  // namespace holvan
