// The stand-in service itself: its HTTP edges, its controls and the checks it
// makes of device-signed requests, renewals and sign-in polls.
#include "fake_vnt.hpp"

#include <gtest/gtest.h>

#include <asio.hpp>

#include "test_keys.hpp"
#include "vnt_test_support.hpp"
#include "account/vnt.hpp"

using namespace holvan;
using namespace holvan::fake_vnt;

namespace {

// Sends raw bytes and reads the whole reply (the server closes after it).
std::string exchange(uint16_t port, const std::string& bytes) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(socket, asio::buffer(bytes));
  std::string reply;
  std::error_code ec;
  char buf[4096];
  for (;;) {
    size_t n = socket.read_some(asio::buffer(buf), ec);
    reply.append(buf, n);
    if (ec) break;
  }
  return reply;
}

std::string body_of(const std::string& reply) { return reply.substr(reply.find("\r\n\r\n") + 4); }

std::string post(const std::string& target, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(FakeVntHttp, RefusesMalformedRequests) {
  FakeVntServer server;
  ASSERT_TRUE(server.start());
  struct Case {
    std::string request;
    std::string status_line;
  };
  const Case cases[] = {
      {"GET /.well-known/holvan-keys.json HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 "},
      {"GET /nothing HTTP/1.1\r\n\r\n", "HTTP/1.1 404 "},
      {"GET / HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n", "HTTP/1.1 431 "},
      {"POST /api/holvan/link/start HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "HTTP/1.1 501 "},
      {"POST /x HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n", "HTTP/1.1 413 "},
      {"POST /x HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", "HTTP/1.1 400 "},
      {"BLAH\r\n\r\n", "HTTP/1.1 400 "},
      {"GET nothing HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
      {post("/api/holvan/link/start", "{not json"), "HTTP/1.1 400 "},
  };
  for (const Case& c : cases) {
    std::string reply = exchange(server.port(), c.request);
    EXPECT_EQ(reply.rfind(c.status_line, 0), 0u) << c.request.substr(0, 60) << " -> " << reply.substr(0, 40);
  }
  EXPECT_EQ(body_of(exchange(server.port(), "GET /nothing HTTP/1.1\r\n\r\n")), R"({"error":"Not found."})");
}

TEST(FakeVntHttp, ControlsAndTheSignInPage) {
  FakeVntServer server;
  ASSERT_TRUE(server.start());
  std::string device = testkit::test_key(3).public_key().hex();
  auto start = parse_json(body_of(exchange(server.port(), post("/api/holvan/link/start", R"({"device_key":")" + device +
                                                                                               R"(","name":"PC","os":"Windows"})"))));
  ASSERT_TRUE(start);
  std::string code = start->get("user_code")->as_string();
  EXPECT_EQ(start->get("verification_uri_complete")->as_string(), server.base_url() + "/link?code=" + code);
  EXPECT_EQ(body_of(exchange(server.port(), "GET /_control/codes HTTP/1.1\r\n\r\n")), R"({"codes":[")" + code + R"("]})");

  std::string page = body_of(exchange(server.port(), "GET /link?code=" + code + " HTTP/1.1\r\n\r\n"));
  EXPECT_NE(page.find(code), std::string::npos);
  std::string foreign = body_of(exchange(server.port(), "GET /link?code=<script>x</script> HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(foreign.find("<script>"), std::string::npos);

  std::string decided = exchange(server.port(), post("/link/decide", "code=" + code + "&action=approve"));
  EXPECT_NE(decided.find("Approved."), std::string::npos);
  EXPECT_TRUE(server.vnt().pending_codes().empty());

  EXPECT_EQ(body_of(exchange(server.port(), post("/_control/next", R"({"path":"/x","status":418,"body":{"a":1}})"))),
            R"({"ok":true})");
  std::string scripted = exchange(server.port(), "GET /x HTTP/1.1\r\n\r\n");
  EXPECT_EQ(scripted.rfind("HTTP/1.1 418 ", 0), 0u);
  EXPECT_EQ(body_of(scripted), R"({"a":1})");
  auto log = parse_json(body_of(exchange(server.port(), "GET /_control/log HTTP/1.1\r\n\r\n")));
  ASSERT_TRUE(log);
  const auto& requests = log->get("requests")->as_array();
  ASSERT_EQ(requests.size(), 5u);  // start, two pages, the decision, the scripted reply
  EXPECT_EQ(*requests[0].get("target"), Json("/api/holvan/link/start"));
  EXPECT_EQ(*requests[4].get("status"), Json(418));
}

struct Direct {
  ManualClock clock{1700000000000};
  FakeVnt vnt{FakeVntOptions{.clock = &clock, .enforce_slow_down = true}};
  SigningKey key = testkit::test_key(3);
  std::string device = key.public_key().hex();

  HttpServerReply call(std::string method, std::string target, std::string body,
                       std::map<std::string, std::string> headers = {}) {
    HttpServerRequest r;
    r.method = std::move(method);
    r.target = target;
    r.path = target.substr(0, target.find('?'));
    r.body = std::move(body);
    r.headers = std::move(headers);
    return vnt.handle(r);
  }
  std::map<std::string, std::string> signed_headers(const std::string& method, const std::string& target,
                                                    const std::string& body, uint64_t ts) {
    return {{"x-holvan-device", device},
            {"x-holvan-timestamp", std::to_string(ts)},
            {"x-holvan-signature", sign_hex(key, api_string_to_sign(method, target, device, ts, body))}};
  }
};

TEST(FakeVntChecks, SignedRequests) {
  Direct d;
  d.vnt.link_device(d.device, "acct-1", "Ada");
  uint64_t now = d.clock.now_ms();
  EXPECT_EQ(fake_api_string_to_sign("GET", "/p?q=1", d.device, "10", "abc"),
            api_string_to_sign("GET", "/p?q=1", d.device, 10, "abc"));
  struct Case {
    std::string sent_body;
    uint64_t ts;
    bool linked;
    uint16_t status;
    std::string reply;
  };
  const std::string body = R"({"holvan_project_id":"x","name":"P"})";
  const Case cases[] = {
      {body, now, true, 201, ""},
      {R"({"holvan_project_id":"y","name":"P"})", now, true, 401, R"({"error":"bad_signature"})"},
      {body, now - 300001, true, 401, R"({"error":"stale"})"},
      {body, now + 300000, true, 409, R"({"error":"conflict"})"},
      {body, now, false, 403, R"({"status":"revoked"})"},
  };
  for (const Case& c : cases) {
    if (!c.linked) d.vnt.unlink_device(d.device);
    auto reply = d.call("POST", "/api/holvan/projects", c.sent_body, d.signed_headers("POST", "/api/holvan/projects", body, c.ts));
    EXPECT_EQ(reply.status, c.status) << c.sent_body << " " << c.ts;
    if (!c.reply.empty()) {
      EXPECT_EQ(reply.body, c.reply);
    }
  }
  EXPECT_EQ(d.call("GET", "/api/holvan/projects", "").body, R"({"error":"not_signed"})");
}

TEST(FakeVntChecks, RenewalsAndPolls) {
  Direct d;
  uint64_t now = d.clock.now_ms();
  auto renew = [&](const std::string& device, uint64_t ts, const SigningKey& signer) {
    Json body(JsonObject{{"device_key", Json(device)},
                         {"signature", Json(sign_hex(signer, renew_string_to_sign(device, ts)))},
                         {"timestamp", Json(ts)}});
    return d.call("POST", "/api/holvan/cert/renew", write_json(body));
  };
  EXPECT_EQ(renew(d.device, now, d.key).body, R"({"status":"revoked"})");  // never linked
  d.vnt.link_device(d.device, "acct-1", "Ada");
  EXPECT_EQ(renew(d.device, now, testkit::test_key(4)).body, R"({"error":"bad_signature"})");
  EXPECT_EQ(renew(d.device, now - 400000, d.key).body, R"({"error":"stale"})");
  auto ok = renew(d.device, now, d.key);
  ASSERT_EQ(ok.status, 200);
  auto cert = signed_claim_from_value(*parse_json(ok.body)->get("cert"));
  ASSERT_TRUE(cert);
  EXPECT_EQ(cert->body.expires_ms, now + FakeVntOptions{}.cert_lifetime_ms);
  EXPECT_EQ(cert->signer, d.vnt.provider_key());

  // Polls: a wrong signature, a poll faster than the interval, then approval.
  auto start = parse_json(d.call("POST", "/api/holvan/link/start", R"({"device_key":")" + d.device + R"("})").body);
  std::string device_code = start->get("device_code")->as_string();
  auto poll = [&](const SigningKey& signer) {
    Json body(JsonObject{{"device_code", Json(device_code)},
                         {"signature", Json(sign_hex(signer, link_token_string_to_sign(device_code)))}});
    return d.call("POST", "/api/holvan/link/token", write_json(body)).body;
  };
  EXPECT_EQ(poll(testkit::test_key(4)), R"({"status":"bad_signature"})");
  EXPECT_EQ(poll(d.key), R"({"status":"pending"})");
  EXPECT_EQ(poll(d.key), R"({"status":"slow_down"})");
  d.clock.advance(10000);
  ASSERT_TRUE(d.vnt.approve(start->get("user_code")->as_string(), "acct-9", "Bo"));
  auto approved = parse_json(poll(d.key));
  EXPECT_EQ(*approved->get("status"), Json("approved"));
  EXPECT_EQ(signed_claim_from_value(*approved->get("cert"))->body.account, "acct-9");
  EXPECT_EQ(poll(d.key), R"({"status":"invalid"})");  // a code gives one certificate

  // A retired key is still listed, marked for the client to leave out.
  std::string old_key = d.vnt.provider_key();
  d.vnt.add_provider_key();
  d.vnt.retire_provider_key(old_key);
  EXPECT_EQ(usable_issuer_keys(*parse_json(d.call("GET", "/.well-known/holvan-keys.json", "").body)),
            std::vector<std::string>{d.vnt.provider_key()});
}

}  // namespace

namespace {

// Projects from sharing to joining and leaving, as the owner's and a member's computers see them.
TEST(FakeVntProjects, ShareInviteJoinRemoveLeave) {
  ManualClock clock{1700000000000};
  FakeVnt vnt{FakeVntOptions{.clock = &clock}};
  SigningKey owner = testkit::test_key(1), member = testkit::test_key(2);
  vnt.link_device(owner.public_key().hex(), "acct-1", "Ada");
  clock.advance(1000);
  vnt.link_device(member.public_key().hex(), "acct-2", "Bo");
  vnt.add_account("acct-2", "Bo", "bo@example.test");
  ServiceClient client = *new_service_client("https://vnt.test", std::make_shared<vnt_test::InProcessTransport>(vnt));
  client.log = nullptr;
  auto call = [&](const SigningKey& key, std::string method, std::string path, std::optional<Json> body = std::nullopt) {
    return service_call(client, key, {std::move(method), std::move(path), std::move(body)}, clock.now_ms());
  };
  const std::string pid(64, 'c');

  auto shared = call(owner, "POST", "/api/holvan/projects",
                     Json(JsonObject{{"holvan_project_id", Json(pid)}, {"name", Json("Film")}}));
  ASSERT_TRUE(shared) << shared.error().joined();
  std::string id = shared->get("id")->as_string();
  EXPECT_EQ(vnt.project_service_id(pid), std::optional<std::string>(id));
  std::string query = "?project_id=" + id;

  auto invite = [&](const SigningKey& key, const char* email) {
    return call(key, "POST", "/api/holvan/projects/invite",
                Json(JsonObject{{"email", Json(email)}, {"project_id", Json(id)}, {"role", Json("editor")}}));
  };
  auto not_owner = invite(member, "bo@example.test");
  ASSERT_FALSE(not_owner);
  EXPECT_EQ(not_owner.error().message(), "Only the project's owner or an admin can invite people.");
  ASSERT_TRUE(invite(owner, "bo@example.test"));

  auto listed = call(member, "GET", "/api/holvan/projects");
  ASSERT_TRUE(listed);
  EXPECT_EQ(write_json(*listed), R"({"mine":[],"shared":[{"holvan_project_id":")" + pid + R"(","id":")" + id +
                                     R"(","name":"Film","role":"editor","status":"invited"}]})");
  // Only active members' computers are offered to join from.
  auto devices = call(member, "GET", "/api/holvan/projects/devices" + query);
  ASSERT_TRUE(devices);
  EXPECT_EQ(devices->get("devices")->as_array().size(), 1u);
  ASSERT_TRUE(call(member, "POST", "/api/holvan/projects/accept", Json(JsonObject{{"project_id", Json(id)}})));
  devices = call(member, "GET", "/api/holvan/projects/devices" + query);
  ASSERT_TRUE(devices);
  auto entry = [](const SigningKey& key, const char* user) {
    return R"({"device_key":")" + key.public_key().hex() + R"(","last_seen":"2023-11-14T22:13:21.000Z","user_id":")" +
           user + R"("})";
  };
  std::string a = entry(owner, "acct-1"), b = entry(member, "acct-2");
  if (b < a) std::swap(a, b);  // listed in device id order
  EXPECT_EQ(write_json(*devices), R"({"devices":[)" + a + "," + b + "]}");

  auto members = call(owner, "GET", "/api/holvan/projects/members" + query);
  ASSERT_TRUE(members);
  EXPECT_EQ(write_json(*members),
            R"({"members":[{"avatar_url":null,"is_me":true,"name":"Ada","role":"owner","status":"active","user_id":"acct-1"},)"
            R"({"avatar_url":null,"is_me":false,"name":"Bo","role":"editor","status":"active","user_id":"acct-2"}]})");

  auto owner_leaves = call(owner, "POST", "/api/holvan/projects/leave", Json(JsonObject{{"project_id", Json(id)}}));
  ASSERT_FALSE(owner_leaves);
  EXPECT_EQ(owner_leaves.error().message(), "The owner cannot leave the project.");
  ASSERT_TRUE(call(owner, "POST", "/api/holvan/projects/remove",
                   Json(JsonObject{{"project_id", Json(id)}, {"user_id", Json("acct-2")}})));
  auto gone = call(member, "GET", "/api/holvan/projects/members" + query);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "You are not on that project.");
  auto left = send_signed_request(client, member, {"POST", "/api/holvan/projects/leave", Json(JsonObject{{"project_id", Json(id)}})},
                                  clock.now_ms());
  ASSERT_TRUE(left);
  EXPECT_EQ(left->status, 404);

  auto taken = call(member, "POST", "/api/holvan/projects",
                    Json(JsonObject{{"holvan_project_id", Json(pid)}, {"name", Json("Mine")}}));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "Vantiro could not do that. Try again.");
}

}  // namespace
