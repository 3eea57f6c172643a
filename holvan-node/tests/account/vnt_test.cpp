/*
 * Checks how the account service's client builds, signs and sends requests, and how it turns
 * replies and failures into one sentence for the user. Tests that send share a pattern: a
 * ScriptedTransport sits under the client, the test queues a reply or a failure, makes the call,
 * then reads back the recorded requests and log lines. The queueing has to come first, because the
 * call takes its answer from the script. The remaining tests call the helpers directly: strings to
 * sign, ids in queries, allowed addresses, and settings read from the environment or a file.
 */
#include "account/vnt.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "temp_dir.hpp"
#include "test_keys.hpp"
#include "vnt_test_support.hpp"

using namespace holvan;
using namespace holvan::vnt_test;

namespace {

// SHA-256 of zero bytes. A request without a body still signs a digest, and this is the one that
// ends its string to sign.
constexpr const char* kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The transport is shared with the client, so a test can script replies and read requests after
// the client is built. It is declared before the client and has its own initializer, so it exists
// when the constructor body runs.
struct ClientFixture {
  std::shared_ptr<ScriptedTransport> http = std::make_shared<ScriptedTransport>();
  LogCapture logs;
  ServiceClient client;
  ClientFixture() {
    // The two trailing slashes are there to be trimmed: the URL checks below expect a single slash
    // between host and path. The log is set after this assignment, which replaces the whole
    // client.
    client = *new_service_client("https://vnt.test//", http);
    client.log = logs.fn();
  }
};

TEST(ServiceClient, FailedRepliesBecomeOneSentence) {
  const std::string clock = "This computer's clock is wrong. Set the time automatically and try again.";
  const std::string could_not = "Vantiro could not do that. Try again.";
  struct Case {
    uint16_t status;
    std::string body;
    std::string sentence;
  };
  // The rows fix an order of precedence. The word "stale" in either field beats the 401 sentence,
  // and a known status such as "suspended" beats the error text. Words compare exactly, so
  // "Revoked" gets the general sentence. An error or message made of several words is shown as it
  // stands, while a bare code such as "bad_input" is not. A 404 reads as sharing being unavailable
  // when it says "Not found." without a status; with the status "gone" its own text is kept.
  const Case cases[] = {
      {400, R"({"status":"stale"})", clock},
      {401, R"({"error":"stale"})", clock},
      {401, R"({"status":5,"error":"stale"})", clock},
      {401, R"({"error":"unknown_device"})", "This computer is not signed in to Vantiro. Sign in again."},
      {401, "", "This computer is not signed in to Vantiro. Sign in again."},
      {403, R"({"status":"revoked"})", "This computer was unlinked from Vantiro. Sign in again."},
      {403, R"({"status":"suspended","error":"x y"})", "This Vantiro account is suspended."},
      {403, R"({"status":"Revoked"})", could_not},
      {403, R"({"error":"You may not do that here."})", "You may not do that here."},
      {429, R"({"status":"pending"})", "Too many tries. Wait a few minutes and try again."},
      {500, "{}", "Vantiro is not answering right now. Try again in a few minutes."},
      {502, "<html><body>Bad gateway</body></html>", "Vantiro is not answering right now. Try again in a few minutes."},
      {404, R"({"error":"Not found."})", "Sharing is not available yet."},
      {404, R"({"status":"gone","error":"Not found."})", "Not found."},
      {404, R"({"error":"missing"})", could_not},
      {400, R"({"error":"bad_input","message":"The name is too long."})", "The name is too long."},
      {400, R"({"error":"bad_input"})", could_not},
      {400, R"({"error":5,"message":"A b"})", "A b"},
      {409, R"({"error":"That project is taken."})", "That project is taken."},
      {302, "", could_not},
      {200, R"({"error":"all fine here"})", "all fine here"},
  };
  for (const Case& c : cases) {
    // A new fixture for each row keeps scripted replies and recorded requests from reaching the
    // next one.
    ClientFixture f;
    f.http->reply(c.status, c.body);
    auto reply = post_service_json(f.client, "/x", Json::object());
    // A refusal by the service is still a reply here: even 302 and 500 come back with their
    // status, and the caller asks for the sentence separately.
    ASSERT_TRUE(reply) << c.status << " " << c.body;
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(service_error_message(*reply), c.sentence) << c.status << " " << c.body;
  }
}

TEST(ServiceClient, ReadsRepliesAndTransportFailures) {
  {
    ClientFixture f;
    f.http->reply(502, "<html>oops</html>");
    auto reply = post_service_json(f.client, "/api/holvan/link/start", Json(JsonObject{{"b", Json(1)}, {"a", Json(2)}}));
    ASSERT_TRUE(reply);
    // A body that is not JSON becomes null instead of an error, so the 502 status still reaches
    // the caller.
    EXPECT_TRUE(reply->body.is_null());
    auto sent = f.http->requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].url, "https://vnt.test/api/holvan/link/start");
    // Keys are written in sorted order without spaces, whatever order they were given in: b, a
    // goes out as a, b.
    EXPECT_EQ(sent[0].body.value_or(""), R"({"a":2,"b":1})");
  }
  {
    ClientFixture f;
    // When sending fails, the user gets the general sentence and the cause goes to the log. A
    // failure while the body is read, in the next block, gives the same sentence but logs nothing.
    f.http->fail_send("Could not resolve host: vnt.test");
    auto reply = post_service_json(f.client, "/x", Json::object());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().joined(), kUnreachable);
    EXPECT_EQ(f.logs.lines(), std::vector<std::string>{"[holvand] Vantiro: Could not resolve host: vnt.test"});
  }
  {
    ClientFixture f;
    f.http->fail_body("Operation timed out");
    auto reply = post_service_json(f.client, "/x", Json::object());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().joined(), kUnreachable);
    EXPECT_TRUE(f.logs.lines().empty());
  }
}

TEST(ServiceClient, SignedRequestsCarryDeviceTimeAndSignature) {
  SigningKey key = testkit::test_key(7);
  const std::string device = key.public_key().hex();
  {
    ClientFixture f;
    f.http->reply(200, "");
    auto body = service_call(f.client, key, {"GET", "/api/holvan/projects?project_id=p-1", std::nullopt}, 1700000000000);
    ASSERT_TRUE(body);
    // An empty body in a successful reply is null, not a parse error.
    EXPECT_TRUE(body->is_null());
    HttpRequest sent = f.http->requests().at(0);
    EXPECT_EQ(sent.url, "https://vnt.test/api/holvan/projects?project_id=p-1");
    EXPECT_FALSE(sent.body);
    // Looking up an absent header with [] gives an empty string, which fails the comparison. The
    // absence of content-type is checked with count, since this request has no body to describe.
    std::map<std::string, std::string> h(sent.headers.begin(), sent.headers.end());
    EXPECT_EQ(h.count("content-type"), 0u);
    EXPECT_EQ(h["x-holvan-device"], device);
    EXPECT_EQ(h["x-holvan-timestamp"], "1700000000000");
    // The signed path includes the query but not the host, and the time is the same number as in
    // the timestamp header. Changing any part or its order makes the signature fail to verify.
    std::string to_sign =
        "holvan-api:v1:GET:/api/holvan/projects?project_id=p-1:" + device + ":1700000000000:" + kEmptySha;
    Signature sig;
    std::string raw;
    ASSERT_TRUE(hex_decode(h["x-holvan-signature"], raw));
    // This check must stop the test before the copy below, which writes as many bytes as were
    // decoded into a signature of fixed size.
    ASSERT_EQ(raw.size(), 64u);
    std::copy(raw.begin(), raw.end(), sig.begin());
    EXPECT_TRUE(verify_signature(key.public_key(), to_sign, sig));
  }
  {
    ClientFixture f;
    // 201 counts as success just as 200 does, and the parsed body is handed back.
    f.http->reply(201, R"({"id":"p-1"})");
    auto body = service_call(f.client, key,
                             {"POST", "/api/holvan/projects", Json(JsonObject{{"name", Json("N")}, {"holvan_project_id", Json("ab")}})},
                             5);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body->get("id"), Json("p-1"));
    HttpRequest sent = f.http->requests().at(0);
    EXPECT_EQ(sent.body.value_or(""), R"({"holvan_project_id":"ab","name":"N"})");
    std::map<std::string, std::string> h(sent.headers.begin(), sent.headers.end());
    EXPECT_EQ(h["content-type"], "application/json");
  }
  {
    ClientFixture f;
    // A lowercase method is refused before anything is sent, so no reply is scripted. The string
    // builder itself is more lenient: it turns "post" into "POST".
    auto reply = send_signed_request(f.client, key, {"get", "/x", std::nullopt}, 5);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), "method get");
    EXPECT_TRUE(f.http->requests().empty());
  }
  {
    ClientFixture f;
    f.http->reply(403, R"({"status":"revoked"})");
    // Unlike post_service_json, service_call turns a refusal into an error carrying the user's
    // sentence. The log keeps the method, path, status and raw body.
    auto body = service_call(f.client, key, {"GET", "/api/holvan/projects", std::nullopt}, 5);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().message(), "This computer was unlinked from Vantiro. Sign in again.");
    EXPECT_EQ(f.logs.lines(),
              std::vector<std::string>{R"([holvand] Vantiro GET /api/holvan/projects: 403 {"status":"revoked"})"});
  }
}

TEST(ServiceClient, StringsToSign) {
  EXPECT_EQ(sha256_hex(""), kEmptySha);
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The body enters as its digest, not as text. The renewal and link strings below begin with
  // prefixes of their own, so a signature made for one purpose does not fit another.
  EXPECT_EQ(api_string_to_sign("post", "/p?q=1", "dd", 10, "abc"),
            "holvan-api:v1:POST:/p?q=1:dd:10:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(renew_string_to_sign("dd", 1700000000123), "holvan-cert-renew:v1:dd:1700000000123");
  EXPECT_EQ(link_token_string_to_sign("abc"), "holvan-link-token:v1:abc");
  // 128 hex digits are the 64 bytes of one signature.
  EXPECT_EQ(sign_hex(testkit::test_key(1), "x").size(), 128u);
}

TEST(ServiceClient, IssuerKeysLeaveOutRetiredAndMalformedEntries) {
  ClientFixture f;
  f.http->reply(200,
                R"({"keys":[{"public_key":"k1"},{"public_key":"k2","status":"retired"},{"status":"active"},)"
                R"({"public_key":"k4","status":"Retired"},{"public_key":5},{"public_key":"k6","status":7}]})");
  auto keys = fetch_service_keys(f.client);
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, (std::vector<std::string>{"k1", "k4", "k6"}));
  EXPECT_EQ(f.http->requests().at(0).url, "https://vnt.test/.well-known/holvan-keys.json");
  // A document of the wrong shape gives an empty list, not an error.
  EXPECT_TRUE(usable_issuer_keys(Json(JsonObject{{"keys", Json(5)}})).empty());
  EXPECT_TRUE(usable_issuer_keys(Json()).empty());

  ClientFixture g;
  g.http->reply(503, "");
  auto refused = fetch_service_keys(g.client);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Vantiro is not answering right now. Try again in a few minutes.");
  // Fetching keys reports a refusal to its caller without logging it, unlike service_call.
  EXPECT_TRUE(g.logs.lines().empty());
}

TEST(ServiceClient, IdsInQueries) {
  EXPECT_EQ(*service_url_with_id("/api/holvan/projects/members", "project_id", "p-1AZ9"),
            "/api/holvan/projects/members?project_id=p-1AZ9");
  // Letters, digits and hyphens pass; an empty id and other characters are refused instead of
  // escaped. Put in as it stands, "a&b=c" would add a second parameter to the query.
  for (const char* bad : {"", "a_b", "a/b", "a b", "caf\xc3\xa9", "a&b=c", "a?b"}) {
    auto r = service_url_with_id("/p", "k", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "that is not a Vantiro id");
  }
}

TEST(ServiceClient, BaseUrlOrder) {
  testkit::TempDir home;
  const std::string def(kDefaultServiceUrl);
  struct Case {
    const char* env;                  // HOLVAN_VNT_URL, or unset
    std::optional<std::string> file;  // server.json, or none
    std::string expected;
  };
  // The environment comes first, then the file, then the default. An empty variable counts as
  // unset, but an empty url in the file is taken as the answer. Unreadable JSON, a url that is
  // absent or not a string, and a variable that is not valid UTF-8 lead to the default.
  const Case cases[] = {
      {"https://a.test/", R"({"url":"https://b.test"})", "https://a.test"},
      {"", R"({"url":"https://b.test//"})", "https://b.test"},
      {nullptr, R"({"url":""})", ""},
      {nullptr, std::nullopt, def},
      {nullptr, "not json", def},
      {nullptr, R"({"other":"x"})", def},
      {nullptr, R"({"url":5})", def},
      {"\xff\xfe", std::nullopt, def},
  };
  for (const Case& c : cases) {
    EnvVar env("HOLVAN_VNT_URL", c.env);
    // The file of an earlier row would otherwise answer for this one. Removing a file that does
    // not exist is no error.
    std::filesystem::remove(home / "server.json");
    if (c.file) {
      ASSERT_TRUE(write_file_atomic(home / "server.json", *c.file));
    }
    EXPECT_EQ(service_base_url(home.path()), c.expected) << (c.env ? c.env : "(unset)") << " " << c.file.value_or("-");
  }
}

TEST(ServiceClient, RequestLimitSetting) {
  struct Case {
    const char* env;  // HOLVAN_VNT_REQUEST_MS, or unset
    long expected;
  };
  // The whole value must be digits and more than 0. Signs, spaces, units and fractions are
  // refused, and a number too large for the type falls back to the default instead of being cut to
  // the largest value.
  const Case cases[] = {
      {nullptr, kRequestTimeoutMs}, {"300", 300},           {"1", 1},
      {"0", kRequestTimeoutMs},     {"-5", kRequestTimeoutMs}, {"+5", kRequestTimeoutMs},
      {" 5", kRequestTimeoutMs},    {"5ms", kRequestTimeoutMs}, {"", kRequestTimeoutMs},
      {"1.5", kRequestTimeoutMs},   {"99999999999999999999999", kRequestTimeoutMs},
  };
  for (const Case& c : cases) {
    EnvVar env("HOLVAN_VNT_REQUEST_MS", c.env);
    EXPECT_EQ(service_request_timeout_ms(), c.expected) << (c.env ? c.env : "(unset)");
  }
}

TEST(ServiceClient, PlainHttpOnlyToThisComputer) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://vantiro.com", true},
      {"HTTPS://vantiro.com/base", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.1.2.3", true},
      {"http://localhost:9", true},
      {"http://LocalHost", true},
      {"http://[::1]:80/x", true},
      {"http://user@127.0.0.1", true},
      {"http://vantiro.com", false},
      {"http://127.0.0.1.evil.test", false},
      {"http://127.0.0.1@evil.test", false},
      {"http://localhost.evil.test", false},
      {"http://128.0.0.1", false},
      {"http://127.0.0", false},
      {"http://[::2]", false},
      {"http://[::1]evil", false},
      {"ftp://127.0.0.1", false},
      {"https://", false},
      {"", false},
      {"vantiro.com", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_allowed_service_url(c.url), c.allowed) << c.url;

  auto refused = new_service_client("http://vantiro.com/", std::make_shared<ScriptedTransport>());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "HTTP client");
  // An allowed address loses all its trailing slashes, so paths can be appended directly.
  auto made = new_service_client("http://127.0.0.1:1///", std::make_shared<ScriptedTransport>());
  ASSERT_TRUE(made);
  EXPECT_EQ(made->base_url, "http://127.0.0.1:1");
}

}  // namespace
