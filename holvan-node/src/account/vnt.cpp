/*
 * Talks to the Vantiro service over HTTP: it picks and checks the address, builds and signs
 * requests, sends them with libcurl and reads the replies. Signed, unsigned and key requests all
 * meet in read_service_reply, which calls the transport and turns its bytes into a status and
 * JSON. A client comes from new_service_client, which checks the address before a transport is
 * made. Callers then judge the status, and service_error_message turns a failed one into a
 * sentence for a person.
 */
#include "account/vnt.hpp"

#include <curl/curl.h>
#include <sodium.h>

#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "atomic_file.hpp"
#include "object_id.hpp"
#include "tree_node.hpp"

namespace holvan {

// ---------------------------------------------------------------------------
// libcurl

namespace {

// Lives on the stack of one send() and is the user pointer of the three callbacks, so parallel
// sends share nothing through it. The flags tell send() how far a transfer got, since a callback
// can only make libcurl stop.
struct CurlCall {
  Bytes body;
  bool head_done = false;
  bool too_big = false;
  std::stop_token stop;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* call = static_cast<CurlCall*>(user);
  size_t n = size * count;
  // Checked before the append, so the body never outgrows the limit of 4194304 bytes: with 4194300
  // held, a chunk of 4 is kept and one of 5 ends the transfer.
  if (call->body.size() + n > kMaxReplyBody) {
    call->too_big = true;
    return 0;  // aborts the transfer
  }
  call->body.append(data, n);
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* call = static_cast<CurlCall*>(user);
  size_t n = size * count;
  // The blank line closes a reply head.
  if (n <= 2 && (n == 0 || data[0] == '\r' || data[0] == '\n')) call->head_done = true;
  return n;
}

// A nonzero result makes libcurl abort, which is how a stop request reaches a thread blocked in
// curl_easy_perform; it takes effect the next time libcurl calls this.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* call = static_cast<CurlCall*>(user);
  return call->stop.stop_requested() ? 1 : 0;
}

class CurlTransport final : public HttpTransport {
 public:
  CurlTransport() : request_timeout_ms_(service_request_timeout_ms()) {
    // curl_global_init is meant to run once, before the first easy handle is made; call_once makes
    // a second thread wait for it.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  std::expected<HttpResponse, HttpFailure> send(const HttpRequest& request, std::stop_token stop) override {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
    if (!h) return std::unexpected(HttpFailure{false, "cannot start an HTTP request"});
    CurlCall call;
    call.stop = stop;
    // Cleared first because libcurl can fail without writing a text; the empty buffer then selects
    // curl_easy_strerror below.
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
    // No "Expect: 100-continue" round trip for small JSON bodies.
    headers = curl_slist_append(headers, "Expect:");
    // libcurl keeps only a pointer to the list, so it must live until the transfer has ended.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, &curl_slist_free_all);

    CURL* c = h.get();
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, request_timeout_ms_);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect comes back as a plain 3xx reply, so signed headers do not follow it to another
    // address and status_is_success calls it a failure.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &call);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &call);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &call);
    // Progress calls are off by default; without this line on_progress would not run and a stop
    // request would go unseen.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    // The body must outlive the transfer: libcurl does not copy it.
    const std::string empty;
    const std::string& body = request.body ? *request.body : empty;
    if (request.method == "POST") {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    } else {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
      std::string text = call.too_big ? "reply body too long" : errbuf[0] ? errbuf : curl_easy_strerror(rc);
      return std::unexpected(HttpFailure{call.head_done, std::move(text)});
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // The status field has 16 bits, so a value that does not fit is refused before the cast.
    if (status < 0 || status > 65535) return std::unexpected(HttpFailure{true, "bad HTTP status"});
    return HttpResponse{static_cast<uint16_t>(status), std::move(call.body)};
  }

 private:
  long request_timeout_ms_;
};

bool lower_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

bool is_loopback_ipv4(std::string_view host) {
  int parts = 0;
  size_t i = 0;
  int first = -1;
  while (parts < 4) {
    size_t start = i;
    int v = 0;
    while (i < host.size() && host[i] >= '0' && host[i] <= '9' && i - start < 3) v = v * 10 + (host[i++] - '0');
    if (i == start || v > 255) return false;
    if (parts == 0) first = v;
    ++parts;
    if (parts < 4) {
      if (i >= host.size() || host[i] != '.') return false;
      ++i;
    }
  }
  return i == host.size() && first == 127;
}

}  // namespace

long service_request_timeout_ms() {
  const char* env = std::getenv("HOLVAN_VNT_REQUEST_MS");
  if (!env) return kRequestTimeoutMs;
  const char* end = env + std::strlen(env);
  unsigned long long ms = 0;
  auto [p, ec] = std::from_chars(env, end, ms);
  // An empty text, a minus sign, "500ms", zero and an overflow all give the default; the LONG_MAX
  // bound keeps the cast in range.
  if (p == env || p != end || ec != std::errc() || ms == 0 || ms > static_cast<unsigned long long>(LONG_MAX))
    return kRequestTimeoutMs;
  return static_cast<long>(ms);
}

std::shared_ptr<HttpTransport> new_curl_transport() { return std::make_shared<CurlTransport>(); }

// ---------------------------------------------------------------------------
// Base URL

std::string trim_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

std::optional<std::string> service_url_from_env() {
  if (const char* env = std::getenv("HOLVAN_VNT_URL"); env && *env && !utf8_fault(env))
    return trim_trailing_slashes(env);
  return std::nullopt;
}

// The first source with a text wins. A broken server.json is not reported here but falls through
// to the default, and the address is checked only later, in new_service_client.
std::string service_base_url(const std::filesystem::path& home) {
  if (auto env = service_url_from_env()) return std::move(*env);
  if (auto url = read_server_file(home); url && *url) return trim_trailing_slashes(**url);
  return trim_trailing_slashes(kDefaultServiceUrl);
}

Result<std::optional<std::string>> read_server_file(const std::filesystem::path& home) {
  return read_file_parsed(home / "server.json", [](std::string_view text) -> Result<std::string> {
    Json value = HV_TRY(parse_json(text));
    const Json* url = value.get("url");
    if (!url || !url->is_string()) return fail("no \"url\" text in it", ErrorKind::invalid);
    return url->as_string();
  });
}

bool is_allowed_service_url(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  std::string_view scheme = url.substr(0, scheme_end);
  std::string_view rest = url.substr(scheme_end + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return false;
  if (lower_equals(scheme, "https")) return true;
  if (!lower_equals(scheme, "http")) return false;
  // Plain http only to this computer: the host is what follows any user part.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    // The brackets stay in the host for the comparison with "[::1]"; only a port part may follow
    // them.
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return false;
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  return lower_equals(host, "localhost") || host == "[::1]" || is_loopback_ipv4(host);
}

// ---------------------------------------------------------------------------
// Client

Result<ServiceClient> new_service_client(std::string_view base_url, std::shared_ptr<HttpTransport> http) {
  // Paths begin with "/" and are appended as they are, so the base must not end in one.
  std::string base = trim_trailing_slashes(base_url);
  if (!is_allowed_service_url(base))
    return std::unexpected(
        Error("Vantiro's address must begin with https:// (plain http only to this computer): " + base)
            .context("HTTP client"));
  if (!http) http = new_curl_transport();
  ServiceClient client;
  client.base_url = std::move(base);
  client.http = std::move(http);
  return client;
}

Result<ServiceClient> make_service_client(const std::filesystem::path& home, std::shared_ptr<HttpTransport> http) {
  return new_service_client(service_base_url(home), std::move(http));
}

Result<ServiceReply> read_service_reply(const ServiceClient& client, const HttpRequest& request) {
  auto response = client.http->send(request, client.stop);
  if (!response) {
    // Callers get the same sentence for each transport failure; the library's text is logged only
    // when no reply head came.
    if (!response.error().after_head && client.log) client.log("[holvand] Vantiro: " + response.error().text);
    return fail(std::string(kUnreachable));
  }
  ServiceReply reply;
  reply.status = response->status;
  // A body that is not JSON is no error: a 502 with an HTML page still reaches the caller as a
  // 502.
  if (auto body = parse_json(response->body)) reply.body = std::move(*body);
  return reply;
}

Result<ServiceReply> post_service_json(const ServiceClient& client, std::string_view path, const Json& body) {
  HttpRequest request;
  request.method = "POST";
  request.url = client.base_url + std::string(path);
  request.headers.emplace_back("content-type", "application/json");
  request.body = write_json(body);
  return read_service_reply(client, request);
}

// A missing list gives no keys, not an error. Only the exact status "retired" drops an entry that
// has a key text, so one with an unknown status or none is kept.
std::vector<std::string> usable_issuer_keys(const Json& body) {
  std::vector<std::string> keys;
  const Json* list = body.get("keys");
  if (!list || !list->is_array()) return keys;
  for (const Json& entry : list->as_array()) {
    const Json* status = entry.get("status");
    if (status && status->is_string() && status->as_string() == "retired") continue;
    const Json* key = entry.get("public_key");
    if (!key || !key->is_string()) continue;
    keys.push_back(key->as_string());
  }
  return keys;
}

Result<std::vector<std::string>> fetch_service_keys(const ServiceClient& client) {
  HttpRequest request;
  request.method = "GET";
  request.url = client.base_url + "/.well-known/holvan-keys.json";
  ServiceReply reply = HV_TRY(read_service_reply(client, request));
  if (!status_is_success(reply)) return fail(service_error_message(reply));
  return usable_issuer_keys(reply.body);
}

Result<ServiceReply> send_signed_request(const ServiceClient& client, const SigningKey& key,
                                         const ServiceRequest& request, uint64_t time_ms) {
  // Written once, then both hashed for the signature and sent, so a POST carries the very bytes
  // that were signed.
  std::string body = request.body ? write_json(*request.body) : std::string();
  std::string device = key.public_key().hex();
  std::string signature = sign_hex(key, api_string_to_sign(request.method, request.path, device, time_ms, body));
  if (request.method != "GET" && request.method != "POST") return fail("method " + request.method);
  HttpRequest http;
  http.method = request.method;
  http.url = client.base_url + request.path;
  if (request.method == "POST") {
    http.headers.emplace_back("content-type", "application/json");
    http.body = std::move(body);
  }
  http.headers.emplace_back("x-holvan-device", device);
  http.headers.emplace_back("x-holvan-timestamp", std::to_string(time_ms));
  http.headers.emplace_back("x-holvan-signature", signature);
  return read_service_reply(client, http);
}

Result<Json> service_call(const ServiceClient& client, const SigningKey& key, const ServiceRequest& request,
                          uint64_t time_ms) {
  ServiceReply reply = HV_TRY(send_signed_request(client, key, request, time_ms));
  // An empty 204 reply succeeds and returns a null Json.
  if (status_is_success(reply)) return std::move(reply.body);
  if (client.log)
    client.log("[holvand] Vantiro " + request.method + " " + request.path + ": " + std::to_string(reply.status) + " " +
               write_json(reply.body));
  return fail(service_error_message(reply));
}

bool status_is_success(const ServiceReply& reply) { return reply.status >= 200 && reply.status <= 299; }

std::string reply_status_text(const Json& body) {
  if (const Json* s = body.get("status"); s && s->is_string()) return s->as_string();
  if (const Json* e = body.get("error"); e && e->is_string()) return e->as_string();
  return {};
}

// The first match wins, so narrow tests stand before broad ones: "stale" with 401 must be seen
// before the general 401. A 409 with the error "taken" falls to the last sentence, while "Name is
// taken." is shown as it is.
std::string service_error_message(const ServiceReply& reply) {
  static constexpr std::string_view kClock = "This computer's clock is wrong. Set the time automatically and try again.";
  std::string word = reply_status_text(reply.body);
  uint16_t status = reply.status;
  if ((status == 400 || status == 401) && word == "stale") return std::string(kClock);
  if (status == 401) return "This computer is not signed in to Vantiro. Sign in again.";
  if (status == 403 && word == "revoked") return "This computer was unlinked from Vantiro. Sign in again.";
  if (status == 403 && word == "suspended") return "This Vantiro account is suspended.";
  if (status == 429) return "Too many tries. Wait a few minutes and try again.";
  if (status >= 500) return "Vantiro is not answering right now. Try again in a few minutes.";
  if (status == 404 && word == "Not found.") return "Sharing is not available yet.";
  // Only a text with a space is a sentence; a one-word code is never shown.
  for (const char* member : {"error", "message"}) {
    if (const Json* v = reply.body.get(member); v && v->is_string() && v->as_string().find(' ') != std::string::npos)
      return v->as_string();
  }
  return "Vantiro could not do that. Try again.";
}

// The id is not escaped, and the character rule makes that unnecessary; "a&b" fails. path and key
// are not checked. "/x", "id" and "a-1" give "/x?id=a-1".
Result<std::string> service_url_with_id(std::string_view path, std::string_view key, std::string_view id) {
  bool ok = !id.empty();
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) ok = false;
  }
  if (!ok) return fail("that is not a Vantiro id");
  std::string out(path);
  out += '?';
  out += key;
  out += '=';
  out += id;
  return out;
}

// "post", "/a", "d1" and time 5 give "holvan-api:v1:POST:/a:d1:5:" and then the body's hash in
// hex. The verifier must build the same bytes, so order, separators and prefix are fixed.
std::string api_string_to_sign(std::string_view method, std::string_view path, std::string_view device,
                               uint64_t time_ms, std::string_view body) {
  std::string upper(method);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  std::string out = "holvan-api:v1:";
  out += upper;
  out += ':';
  out += path;
  out += ':';
  out += device;
  out += ':';
  out += std::to_string(time_ms);
  out += ':';
  out += sha256_hex(body);
  return out;
}

// Each of the three signed texts has its own prefix, so one made for a renewal can never equal a
// request or link-token text.
std::string renew_string_to_sign(std::string_view device_key, uint64_t time_ms) {
  return "holvan-cert-renew:v1:" + std::string(device_key) + ":" + std::to_string(time_ms);
}

std::string link_token_string_to_sign(std::string_view device_code) {
  return "holvan-link-token:v1:" + std::string(device_code);
}

// The 32-byte digest gives 64 hex digits; empty data is valid and is what a request without a body
// signs.
std::string sha256_hex(BytesView data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return hex_encode(std::span<const uint8_t>(digest, sizeof digest));
}

// The data is signed as given, without hashing it here first.
std::string sign_hex(const SigningKey& key, BytesView data) {
  Signature sig = key.sign(data);
  return hex_encode(std::span<const uint8_t>(sig.data(), sig.size()));
}

}  // namespace holvan
