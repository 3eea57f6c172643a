// The stand-in service itself: its HTTP edges, its controls and the checks it
// makes of device-signed requests, renewals and sign-in polls.
#include "fake_vnt.hpp"

#include <gtest/gtest.h>

#include <asio.hpp>

#include "atomic_file.hpp"
#include "temp_dir.hpp"
#include "test_keys.hpp"
#include "vnt_test_support.hpp"
#include "account/vnt.hpp"

using namespace holvan;
using namespace holvan::fake_vnt;

namespace {

// Sends raw bytes and reads the whole reply (the server closes after it).
std::string exchange(uint16_t port, const std::string& bytes) {
  // The throwing forms of connect and write are used, so a server that is not listening ends the
  // test with an exception. The read loop takes an error code instead, because end of stream is
  // how a good reply finishes.
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(socket, asio::buffer(bytes));
  std::string reply;
  std::error_code ec;
  char buf[4096];
  // An error is the one way out of this loop, and the usual one is end of file once the server
  // closes. A server that kept the connection open would hang the test here. The bytes are
  // appended before the error is looked at, so whatever a last read delivered is kept. Another
  // read error also ends the loop, and the caller then gets the part that had arrived.
  for (;;) {
    size_t n = socket.read_some(asio::buffer(buf), ec);
    reply.append(buf, n);
    if (ec) break;
  }
  return reply;
}

// The 4 skips the blank line's own "\r\n\r\n". The reply has to hold that separator: without it
// find gives npos, and npos + 4 wraps round to 3, which is not the start of a body.
std::string body_of(const std::string& reply) { return reply.substr(reply.find("\r\n\r\n") + 4); }

// Builds the smallest POST the server accepts. Content-Length is taken from the body's size in
// bytes, so the two cannot disagree; the malformed-length cases are written out by hand instead.
std::string post(const std::string& target, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One server takes the whole table, each request on a connection of its own, so a refused request
// must leave the server able to answer the next one.
TEST(FakeVntHttp, RefusesMalformedRequests) {
  FakeVntServer server;
  ASSERT_TRUE(server.start());
  // The status line is a prefix that ends in a space after the code. The code is therefore
  // compared in full, while the reason phrase after it is left free.
  struct Case {
    std::string request;
    std::string status_line;
  };
  // The first two rows show that a Host header is accepted but not required. The 413 row sends no
  // body at all, so the declared length of 2000000 is enough to refuse it. "1x" starts with a
  // digit but is not a number as a whole, and "GET nothing" has a target without its leading
  // slash. The last row is correctly framed HTTP whose body is not JSON, which ends in 400 too.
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
    // rfind with position 0 can match at the very start and nowhere else, so this is a "starts
    // with" test. The message is cut short because one request carries a header of 20000
    // characters.
    EXPECT_EQ(reply.rfind(c.status_line, 0), 0u) << c.request.substr(0, 60) << " -> " << reply.substr(0, 40);
  }
  EXPECT_EQ(body_of(exchange(server.port(), "GET /nothing HTTP/1.1\r\n\r\n")), R"({"error":"Not found."})");
}

// Takes one sign-in code from its start to its approval over HTTP, then scripts a reply and reads
// the log. The log is checked by position at the end, so a service request added anywhere above
// changes the expected count and indexes.
TEST(FakeVntHttp, ControlsAndTheSignInPage) {
  FakeVntServer server;
  ASSERT_TRUE(server.start());
  std::string device = testkit::test_key(3).public_key().hex();
  // The device key is spliced between two raw strings: the first ends with the quote that opens
  // the value and the second begins with the quote that closes it.
  auto start = parse_json(body_of(exchange(server.port(), post("/api/holvan/link/start", R"({"device_key":")" + device +
                                                                                               R"(","name":"PC","os":"Windows"})"))));
  ASSERT_TRUE(start);
  std::string code = start->get("user_code")->as_string();
  EXPECT_EQ(start->get("verification_uri_complete")->as_string(), server.base_url() + "/link?code=" + code);
  // The whole body is compared, so this also proves that the new code is the one code waiting for
  // a decision.
  EXPECT_EQ(body_of(exchange(server.port(), "GET /_control/codes HTTP/1.1\r\n\r\n")), R"({"codes":[")" + code + R"("]})");

  std::string page = body_of(exchange(server.port(), "GET /link?code=" + code + " HTTP/1.1\r\n\r\n"));
  EXPECT_NE(page.find(code), std::string::npos);
  // The code in the query comes from whoever made the link, so markup in it must not reach the
  // page as markup. The check holds whether the page escapes the text or leaves it out.
  std::string foreign = body_of(exchange(server.port(), "GET /link?code=<script>x</script> HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(foreign.find("<script>"), std::string::npos);

  // The decision is sent as form fields, not JSON. Once it is taken the code has to leave the
  // pending list, which is read here straight from the service object behind the server.
  std::string decided = exchange(server.port(), post("/link/decide", "code=" + code + "&action=approve"));
  EXPECT_NE(decided.find("Approved."), std::string::npos);
  EXPECT_TRUE(server.vnt().pending_codes().empty());

  // Queues a reply for a path of the test's own choosing. The request after it must get that
  // status and that body exactly, which shows that scripted replies are not limited to the
  // service's real endpoints.
  EXPECT_EQ(body_of(exchange(server.port(), post("/_control/next", R"({"path":"/x","status":418,"body":{"a":1}})"))),
            R"({"ok":true})");
  std::string scripted = exchange(server.port(), "GET /x HTTP/1.1\r\n\r\n");
  EXPECT_EQ(scripted.rfind("HTTP/1.1 418 ", 0), 0u);
  EXPECT_EQ(body_of(scripted), R"({"a":1})");
  auto log = parse_json(body_of(exchange(server.port(), "GET /_control/log HTTP/1.1\r\n\r\n")));
  ASSERT_TRUE(log);
  const auto& requests = log->get("requests")->as_array();
  // The three "/_control/" requests made so far are absent from this count, including the one that
  // fetches the log. Index 0 is the oldest entry and index 4 the newest.
  ASSERT_EQ(requests.size(), 5u);  // start, two pages, the decision, the scripted reply
  EXPECT_EQ(*requests[0].get("target"), Json("/api/holvan/link/start"));
  EXPECT_EQ(*requests[4].get("status"), Json(418));
}

// Calls the service's handler directly, with no socket and with a clock that moves when the test
// says so. The members depend on their order: vnt is given the address of clock, and device is
// derived from key, so clock and key must be declared first.
struct Direct {
  ManualClock clock{1700000000000};
  // Slowing down of fast polls is switched on explicitly here, because the poll test below expects
  // a "slow_down" answer.
  FakeVnt vnt{FakeVntOptions{.clock = &clock, .enforce_slow_down = true}};
  SigningKey key = testkit::test_key(3);
  std::string device = key.public_key().hex();

  // Fills in by hand what the HTTP layer would have parsed. The path is the target up to its "?";
  // with no "?" find returns npos and substr keeps the whole target. Leaving the headers out makes
  // an unsigned request.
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
  // Signs the values it is given, which need not be the ones sent later: a test gets a bad
  // signature by signing one body and sending another. The same ts goes into the header and into
  // the signed string, since the service rebuilds that string from what it receives.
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
  // The service and the client each have their own function for the string to sign, one taking the
  // timestamp as text and the other as a number. If the two drifted apart, correctly signed
  // requests would fail as "bad_signature"; this comparison points at the cause.
  EXPECT_EQ(fake_api_string_to_sign("GET", "/p?q=1", d.device, "10", "abc"),
            api_string_to_sign("GET", "/p?q=1", d.device, 10, "abc"));
  // The signature is made over the fixed body below, whatever sent_body holds. An empty reply
  // means that the status alone is checked.
  struct Case {
    std::string sent_body;
    uint64_t ts;
    bool linked;
    uint16_t status;
    std::string reply;
  };
  const std::string body = R"({"holvan_project_id":"x","name":"P"})";
  // The rows share one service, so their order counts. The first creates project "x". A timestamp
  // 300001 ms old is one past the limit and stale, while one exactly 300000 ms ahead still passes;
  // that row gets as far as creating "x" again and so ends in 409. The unlinked row comes last
  // because nothing links the device again.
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
  // The device is unlinked by now, yet the answer is "not_signed" and not "revoked": missing
  // headers are noticed before the device is looked up.
  EXPECT_EQ(d.call("GET", "/api/holvan/projects", "").body, R"({"error":"not_signed"})");
}

// Renewals and polls carry their signature in the JSON body, not in request headers. The steps
// build on each other through one service and one clock, so they cannot be reordered freely.
TEST(FakeVntChecks, RenewalsAndPolls) {
  Direct d;
  uint64_t now = d.clock.now_ms();
  // The device named and the key that signs are separate parameters, so a renewal can be signed by
  // the wrong computer. The timestamp is inside the signed string as well as in the body, which
  // lets a stale request still have a correct signature.
  auto renew = [&](const std::string& device, uint64_t ts, const SigningKey& signer) {
    Json body(JsonObject{{"device_key", Json(device)},
                         {"signature", Json(sign_hex(signer, renew_string_to_sign(device, ts)))},
                         {"timestamp", Json(ts)}});
    return d.call("POST", "/api/holvan/cert/renew", write_json(body));
  };
  EXPECT_EQ(renew(d.device, now, d.key).body, R"({"status":"revoked"})");  // never linked
  d.vnt.link_device(d.device, "acct-1", "Ada");
  EXPECT_EQ(renew(d.device, now, testkit::test_key(4)).body, R"({"error":"bad_signature"})");
  // 400000 ms is beyond the 300000 ms that signed requests are allowed. The signature is right for
  // that old timestamp, so age is the one thing wrong with it.
  EXPECT_EQ(renew(d.device, now - 400000, d.key).body, R"({"error":"stale"})");
  auto ok = renew(d.device, now, d.key);
  ASSERT_EQ(ok.status, 200);
  // The certificate is decoded with the client's own reader, so this also checks that the service
  // writes the form the client expects.
  auto cert = signed_claim_from_value(*parse_json(ok.body)->get("cert"));
  ASSERT_TRUE(cert);
  // The bench leaves the lifetime at its default, so a default-constructed options object supplies
  // the expected number. With the clock standing still the sum is exact.
  EXPECT_EQ(cert->body.expires_ms, now + FakeVntOptions{}.cert_lifetime_ms);
  EXPECT_EQ(cert->signer, d.vnt.provider_key());

  // Polls: a wrong signature, a poll faster than the interval, then approval.
  auto start = parse_json(d.call("POST", "/api/holvan/link/start", R"({"device_key":")" + d.device + R"("})").body);
  // The sign-in has two codes: the device polls with this one and signs it, while approval goes by
  // the user code.
  std::string device_code = start->get("device_code")->as_string();
  auto poll = [&](const SigningKey& signer) {
    Json body(JsonObject{{"device_code", Json(device_code)},
                         {"signature", Json(sign_hex(signer, link_token_string_to_sign(device_code)))}});
    return d.call("POST", "/api/holvan/link/token", write_json(body)).body;
  };
  // The wrongly signed poll comes first on purpose. The next poll happens at the same instant and
  // is still "pending", so a poll with a bad signature does not start the interval.
  EXPECT_EQ(poll(testkit::test_key(4)), R"({"status":"bad_signature"})");
  EXPECT_EQ(poll(d.key), R"({"status":"pending"})");
  EXPECT_EQ(poll(d.key), R"({"status":"slow_down"})");
  // Moves past the poll interval, or the next poll would be told to slow down again. The approving
  // account is "acct-9" although this device was linked to "acct-1" above, so the certificate's
  // account has to come from the approval.
  d.clock.advance(10000);
  ASSERT_TRUE(d.vnt.approve(start->get("user_code")->as_string(), "acct-9", "Bo"));
  auto approved = parse_json(poll(d.key));
  EXPECT_EQ(*approved->get("status"), Json("approved"));
  EXPECT_EQ(signed_claim_from_value(*approved->get("cert"))->body.account, "acct-9");
  EXPECT_EQ(poll(d.key), R"({"status":"invalid"})");  // a code gives one certificate

  // A retired key is still listed, marked for the client to leave out.
  std::string old_key = d.vnt.provider_key();
  // The new key is added before the old one is retired, so there is a usable key at each step. The
  // client's filter must then return a list holding just the current key.
  d.vnt.add_provider_key();
  d.vnt.retire_provider_key(old_key);
  EXPECT_EQ(usable_issuer_keys(*parse_json(d.call("GET", "/.well-known/holvan-keys.json", "").body)),
            std::vector<std::string>{d.vnt.provider_key()});
}

}  // namespace

namespace {

// Projects from sharing to joining and leaving, as the owner's and a member's computers see them.
TEST(FakeVntProjects, ShareInviteJoinRemoveLeave) {
  // The clock and the service are declared before the client because both are used by address or
  // reference: the service reads the clock, and the client's transport calls the service.
  ManualClock clock{1700000000000};
  FakeVnt vnt{FakeVntOptions{.clock = &clock}};
  SigningKey owner = testkit::test_key(1), member = testkit::test_key(2);
  vnt.link_device(owner.public_key().hex(), "acct-1", "Ada");
  clock.advance(1000);
  vnt.link_device(member.public_key().hex(), "acct-2", "Bo");
  // Links the address to the account, so that the invitation sent to it by email below reaches
  // Bo's computer.
  vnt.add_account("acct-2", "Bo", "bo@example.test");
  // The host is a reserved test name that does not resolve; requests get to the service through
  // the in-process transport.
  ServiceClient client = *new_service_client("https://vnt.test", std::make_shared<vnt_test::InProcessTransport>(vnt));
  client.log = nullptr;
  // The request is stamped from the manual clock, the same one the service judges it by. With real
  // time the timestamp would be years away from the service's idea of now and refused as stale. A
  // refusal comes back from service_call as an error with a message for people, which is what most
  // checks here compare.
  auto call = [&](const SigningKey& key, std::string method, std::string path, std::optional<Json> body = std::nullopt) {
    return service_call(client, key, {std::move(method), std::move(path), std::move(body)}, clock.now_ms());
  };
  const std::string pid(64, 'c');

  auto shared = call(owner, "POST", "/api/holvan/projects",
                     Json(JsonObject{{"holvan_project_id", Json(pid)}, {"name", Json("Film")}}));
  ASSERT_TRUE(shared) << shared.error().joined();
  std::string id = shared->get("id")->as_string();
  // A project has two ids: its own, chosen by the computer that shares it, and the one the service
  // gives it. The endpoints below are addressed with the service's id.
  EXPECT_EQ(vnt.project_service_id(pid), std::optional<std::string>(id));
  std::string query = "?project_id=" + id;

  auto invite = [&](const SigningKey& key, const char* email) {
    return call(key, "POST", "/api/holvan/projects/invite",
                Json(JsonObject{{"email", Json(email)}, {"project_id", Json(id)}, {"role", Json("editor")}}));
  };
  // Bo is not on the project in any role at this point, and the refusal is worded for anybody who
  // may not invite.
  auto not_owner = invite(member, "bo@example.test");
  ASSERT_FALSE(not_owner);
  EXPECT_EQ(not_owner.error().message(), "Only the project's owner or an admin can invite people.");
  ASSERT_TRUE(invite(owner, "bo@example.test"));

  auto listed = call(member, "GET", "/api/holvan/projects");
  ASSERT_TRUE(listed);
  // An invitation shows up under "shared" before it is accepted, with its status telling the two
  // apart. The expected text has its keys in alphabetical order, as write_json puts them out.
  EXPECT_EQ(write_json(*listed), R"({"mine":[],"shared":[{"holvan_project_id":")" + pid + R"(","id":")" + id +
                                     R"(","name":"Film","role":"editor","status":"invited"}]})");
  // Only active members' computers are offered to join from.
  auto devices = call(member, "GET", "/api/holvan/projects/devices" + query);
  ASSERT_TRUE(devices);
  // Bo may already read the list while invited, but the one computer in it is Ada's. After
  // accepting, the same request must give two.
  EXPECT_EQ(devices->get("devices")->as_array().size(), 1u);
  ASSERT_TRUE(call(member, "POST", "/api/holvan/projects/accept", Json(JsonObject{{"project_id", Json(id)}})));
  devices = call(member, "GET", "/api/holvan/projects/devices" + query);
  ASSERT_TRUE(devices);
  // The time follows from the clock: 1700000000 seconds is 22:13:20 UTC, and it was advanced by
  // 1000 ms once. Both computers have made a signed request since then, so both were last seen at
  // 22:13:21.
  auto entry = [](const SigningKey& key, const char* user) {
    return R"({"device_key":")" + key.public_key().hex() + R"(","last_seen":"2023-11-14T22:13:21.000Z","user_id":")" +
           user + R"("})";
  };
  std::string a = entry(owner, "acct-1"), b = entry(member, "acct-2");
  // Comparing whole entries orders them by device key, because the key is the first text in which
  // they differ and both keys have the same length.
  if (b < a) std::swap(a, b);  // listed in device id order
  EXPECT_EQ(write_json(*devices), R"({"devices":[)" + a + "," + b + "]}");

  auto members = call(owner, "GET", "/api/holvan/projects/members" + query);
  ASSERT_TRUE(members);
  EXPECT_EQ(write_json(*members),
            R"({"members":[{"avatar_url":null,"is_me":true,"name":"Ada","role":"owner","status":"active","user_id":"acct-1"},)"
            R"({"avatar_url":null,"is_me":false,"name":"Bo","role":"editor","status":"active","user_id":"acct-2"}]})");

  // Ownership cannot be given up by leaving, so the project keeps its owner. The removal that
  // follows is the owner's action on somebody else.
  auto owner_leaves = call(owner, "POST", "/api/holvan/projects/leave", Json(JsonObject{{"project_id", Json(id)}}));
  ASSERT_FALSE(owner_leaves);
  EXPECT_EQ(owner_leaves.error().message(), "The owner cannot leave the project.");
  ASSERT_TRUE(call(owner, "POST", "/api/holvan/projects/remove",
                   Json(JsonObject{{"project_id", Json(id)}, {"user_id", Json("acct-2")}})));
  auto gone = call(member, "GET", "/api/holvan/projects/members" + query);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "You are not on that project.");
  // send_signed_request is used here because it returns the reply with its status, even for a
  // refusal. For a person already removed, leaving is a 404, while reading the members was refused
  // with a message.
  auto left = send_signed_request(client, member, {"POST", "/api/holvan/projects/leave", Json(JsonObject{{"project_id", Json(id)}})},
                                  clock.now_ms());
  ASSERT_TRUE(left);
  EXPECT_EQ(left->status, 404);

  // The project's own id stays taken by Ada's project, so another account cannot share under it.
  // The client has no special wording for this conflict and gives its general message.
  auto taken = call(member, "POST", "/api/holvan/projects",
                    Json(JsonObject{{"holvan_project_id", Json(pid)}, {"name", Json("Mine")}}));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "Vantiro could not do that. Try again.");
}

}  // namespace

namespace {

// The path without its query. Faults and request counts are keyed by this form, while requests are
// sent with "?project_id=" added to it.
const std::string kMembers = "/api/holvan/projects/members";

// Replaces "{id}" (the service id) and "{pid}" (the project's own id).
std::string fill(std::string text, const std::string& id, const std::string& pid) {
  // The braces are part of the search text, so looking for "{id}" does not hit the end of "{pid}".
  // Ordinary JSON braces are left alone for the same reason.
  for (auto [key, value] : {std::pair<std::string, std::string>{"{id}", id}, {"{pid}", pid}}) {
    // The search resumes after the inserted value, so a value that itself contained the
    // placeholder could not make this loop forever.
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
      text.replace(at, key.size(), value);
  }
  return text;
}

// A shared project with one person in each place it can hold: the owner, an
// admin, an editor, an invited person, a removed one, one who left, and an
// outsider; each signed in on one computer.
struct Team {
  // The values serve as indexes into keys and names, and "count" as the number of people. Account
  // numbers are one higher: removed is 4 here and "acct-5" in the tables below.
  enum Who { owner, admin, editor, invited, removed, left, outsider, count };
  ManualClock clock{1700000000000};
  FakeVnt vnt{FakeVntOptions{.clock = &clock}};
  ServiceClient client;
  std::vector<SigningKey> keys;
  const std::string pid = std::string(64, 'c');
  // Empty until the constructor has shared the project. The first send therefore must not use
  // "{id}" in its path or body.
  std::string id;

  static std::string account(int who) { return "acct-" + std::to_string(who + 1); }
  std::string device(int who) const { return keys[who].public_key().hex(); }

  // The order builds up the state step by step: people are linked before the owner can share, the
  // project exists before anyone is invited, and a person has to be on it before being removed or
  // leaving.
  Team() {
    static const char* const names[] = {"Ada", "Bo", "Cy", "Di", "Ed", "Flo", "Gus"};
    client = *new_service_client("https://vnt.test", std::make_shared<vnt_test::InProcessTransport>(vnt));
    client.log = nullptr;
    // Each person is linked one second after the previous one. Seven people move the clock by 7000
    // ms, so the project is shared at 22:13:27.
    for (int w = 0; w < count; ++w) {
      keys.push_back(testkit::test_key(static_cast<uint8_t>(w + 1)));
      vnt.add_account(account(w), names[w], account(w) + "@example.test");
      vnt.link_device(device(w), account(w), names[w]);
      clock.advance(1000);
    }
    id = parse_json(send(owner, "POST", "/api/holvan/projects", R"({"holvan_project_id":"{pid}","name":"Film"})").body)
             ->get("id")
             ->as_string();
    // This invitation names the project by its own id and the later ones by the service id; both
    // must find it. The last argument makes the person active at once, with no accepting needed.
    EXPECT_TRUE(vnt.invite_user(pid, account(admin), "admin", true));
    EXPECT_TRUE(vnt.invite_user(id, account(editor), "editor", true));
    // The address is written in mixed case on purpose and must still find "acct-4". No active flag
    // is given, so this person stays invited.
    EXPECT_TRUE(vnt.invite_by_email(id, "ACCT-4@Example.test", "viewer"));
    EXPECT_TRUE(vnt.invite_user(id, account(removed), "editor", true));
    EXPECT_TRUE(vnt.remove_member(id, account(removed)));
    EXPECT_TRUE(vnt.invite_user(id, account(left), "approver", true));
    // Leaving is done by the person's own signed request, as it would be from their computer,
    // whereas the removal above is an operator action on the service object.
    EXPECT_EQ(send(left, "POST", "/api/holvan/projects/leave", R"({"project_id":"{id}"})").status, 200);
  }

  struct Sent {
    uint16_t status = 0;
    std::string body;  // compact JSON
  };
  // One signed request; "{id}" and "{pid}" in the path and body are filled in.
  Sent send(int who, const std::string& method, const std::string& path, const std::string& body = "") {
    // Placeholders are filled before parsing, so the body must be valid JSON once they are
    // replaced. An empty string sends no body at all, which is how the GET rows use it.
    std::optional<Json> json;
    if (!body.empty()) json = *parse_json(fill(body, id, pid));
    auto reply = send_signed_request(client, keys[who], {method, fill(path, id, pid), json}, clock.now_ms());
    // EXPECT is used because an ASSERT cannot return from a function that has a result. A failed
    // request yields status 0, which then fails the caller's comparison too.
    EXPECT_TRUE(reply) << path;
    if (!reply) return {};
    return {reply->status, write_json(reply->body)};
  }
  // Reads the operator's view instead of asking over the API, so the check does not depend on what
  // any one person is allowed to see. An empty string means that the person has no entry on the
  // project.
  std::string status_of(int who) const {
    for (const auto& p : vnt.projects())
      for (const auto& m : p.members)
        if (p.id == id && m.user_id == account(who)) return m.status;
    return "";
  }
};

TEST(FakeVntProjects, EndpointStatuses) {
  // A row without an exact reply checks the status code alone. The "changed" field is also used
  // for refusals, where "becomes" holds the old status to prove that nothing moved.
  struct Row {
    Team::Who who;
    const char* method;
    const char* path;
    const char* body;
    uint16_t status;
    const char* reply = nullptr;  // exact, when given
    int changed = -1;             // whose status changed, to what
    const char* becomes = "";
  };
  using T = Team;
  // Some pairs show the finer rules. Accepting twice is fine for the active editor, but people who
  // were removed or left cannot accept their way back; a new invitation brings the removed one
  // back as "invited". Inviting the active editor again keeps them active, and inviting the owner
  // is a conflict. A project that does not exist gives 404 where one that the person is not on
  // gives 403, except that leaving or removing without a place is 404.
  const Row rows[] = {
      {T::owner, "GET", "/api/holvan/projects", "", 200},
      {T::outsider, "POST", "/api/holvan/projects", R"({"holvan_project_id":"{pid}","name":"X"})", 409,
       R"({"error":"conflict"})"},
      {T::outsider, "POST", "/api/holvan/projects", R"({"holvan_project_id":"dd","name":"X"})", 201},
      {T::outsider, "POST", "/api/holvan/projects", R"({"name":"X"})", 400},
      {T::invited, "POST", "/api/holvan/projects/accept", R"({"project_id":"{id}"})", 200, R"({"status":"active"})",
       T::invited, "active"},
      {T::editor, "POST", "/api/holvan/projects/accept", R"({"project_id":"{id}"})", 200, nullptr, T::editor, "active"},
      {T::removed, "POST", "/api/holvan/projects/accept", R"({"project_id":"{id}"})", 403, nullptr, T::removed, "removed"},
      {T::left, "POST", "/api/holvan/projects/accept", R"({"project_id":"{id}"})", 403, nullptr, T::left, "left"},
      {T::outsider, "POST", "/api/holvan/projects/accept", R"({"project_id":"{id}"})", 403},
      {T::invited, "POST", "/api/holvan/projects/accept", R"({"project_id":"p-none"})", 404},
      {T::invited, "GET", "/api/holvan/projects/members?project_id={id}", "", 200},
      {T::removed, "GET", "/api/holvan/projects/members?project_id={id}", "", 403},
      {T::outsider, "GET", "/api/holvan/projects/devices?project_id={id}", "", 403},
      {T::owner, "GET", "/api/holvan/projects/devices?project_id=p-none", "", 404},
      {T::editor, "POST", "/api/holvan/projects/invite", R"({"email":"x@y.test","project_id":"{id}","role":"editor"})",
       403},
      {T::admin, "POST", "/api/holvan/projects/invite", R"({"email":"x@y.test","project_id":"{id}","role":"admin"})",
       200},
      {T::owner, "POST", "/api/holvan/projects/invite", R"({"email":"x@y.test","project_id":"{id}","role":"owner"})",
       400},
      {T::owner, "POST", "/api/holvan/projects/invite", R"({"project_id":"{id}","role":"editor"})", 400},
      {T::admin, "POST", "/api/holvan/projects/invite",
       R"({"email":"acct-1@example.test","project_id":"{id}","role":"editor"})", 409},
      {T::owner, "POST", "/api/holvan/projects/invite",
       R"({"email":"acct-5@example.test","project_id":"{id}","role":"viewer"})", 200,
       R"({"status":"invited","user_id":"acct-5"})", T::removed, "invited"},
      {T::owner, "POST", "/api/holvan/projects/invite",
       R"({"email":"acct-3@example.test","project_id":"{id}","role":"viewer"})", 200,
       R"({"status":"active","user_id":"acct-3"})", T::editor, "active"},
      {T::admin, "POST", "/api/holvan/projects/remove", R"({"project_id":"{id}","user_id":"acct-3"})", 200,
       R"({"status":"removed"})", T::editor, "removed"},
      {T::owner, "POST", "/api/holvan/projects/remove", R"({"project_id":"{id}","user_id":"acct-4"})", 200, nullptr,
       T::invited, "removed"},
      {T::editor, "POST", "/api/holvan/projects/remove", R"({"project_id":"{id}","user_id":"acct-4"})", 403, nullptr,
       T::invited, "invited"},
      {T::admin, "POST", "/api/holvan/projects/remove", R"({"project_id":"{id}","user_id":"acct-1"})", 403, nullptr,
       T::owner, "active"},
      {T::owner, "POST", "/api/holvan/projects/remove", R"({"project_id":"{id}","user_id":"acct-7"})", 404},
      {T::owner, "POST", "/api/holvan/projects/remove", R"({"project_id":"{id}","user_id":"acct-5"})", 404},
      {T::owner, "POST", "/api/holvan/projects/leave", R"({"project_id":"{id}"})", 403, nullptr, T::owner, "active"},
      {T::outsider, "POST", "/api/holvan/projects/leave", R"({"project_id":"{id}"})", 404},
      {T::removed, "POST", "/api/holvan/projects/leave", R"({"project_id":"{id}"})", 404, nullptr, T::removed, "removed"},
      {T::editor, "POST", "/api/holvan/projects/leave", R"({"project_id":"{id}"})", 200, R"({"status":"left"})",
       T::editor, "left"},
      {T::invited, "POST", "/api/holvan/projects/leave", R"({"project_id":"{id}"})", 200, nullptr, T::invited, "left"},
      {T::owner, "GET", "/api/holvan/nothing", "", 404, R"({"error":"Not found."})"},
  };
  for (const Row& row : rows) {
    // A fresh team for each row means that no row sees the changes of another, so rows can be
    // added or moved freely.
    Team team;
    auto reply = team.send(row.who, row.method, row.path, row.body);
    std::string label = std::string(row.method) + " " + row.path + " " + row.body + " by " + Team::account(row.who);
    EXPECT_EQ(reply.status, row.status) << label << " -> " << reply.body;
    if (row.reply) {
      EXPECT_EQ(reply.body, row.reply) << label;
    }
    // The index -1 marks a row with no status to check. 0 is a real value here, since it is the
    // owner.
    if (row.changed >= 0) {
      EXPECT_EQ(team.status_of(row.changed), row.becomes) << label;
    }
  }
}

// What each person reads: the owner first in every members list, "is_me" on
// the reader's own entry, every status in "shared", and only the active
// members' linked computers among the devices.
TEST(FakeVntProjects, WhatEachPersonReads) {
  // Expected replies are built as exact text, so a field that is added, dropped or renamed in what
  // clients read fails here.
  Team t;
  auto members = t.send(Team::editor, "GET", "/api/holvan/projects/members?project_id={id}");
  auto person = [](const char* user, const char* name, const char* role, const char* status, bool me) {
    return std::string(R"({"avatar_url":null,"is_me":)") + (me ? "true" : "false") + R"(,"name":")" + name +
           R"(","role":")" + role + R"(","status":")" + status + R"(","user_id":")" + user + R"("})";
  };
  // Removed people and those who left stay in the list with their status. The address typed in
  // capitals in the invitation does not show, and Di keeps the name from the account.
  EXPECT_EQ(members.body, R"({"members":[)" + person("acct-1", "Ada", "owner", "active", false) + "," +
                              person("acct-2", "Bo", "admin", "active", false) + "," +
                              person("acct-3", "Cy", "editor", "active", true) + "," +
                              person("acct-4", "Di", "viewer", "invited", false) + "," +
                              person("acct-5", "Ed", "editor", "removed", false) + "," +
                              person("acct-6", "Flo", "approver", "left", false) + "]}");

  auto entry = [&](const char* role, const char* status) {
    return R"({"holvan_project_id":")" + t.pid + R"(","id":")" + t.id + R"(","name":"Film","role":")" + role +
           R"(","status":")" + status + R"("})";
  };
  // The owner's own project goes under "mine", and a person who has left still finds it under
  // "shared". The outsider gets two empty lists, not a refusal.
  EXPECT_EQ(t.send(Team::owner, "GET", "/api/holvan/projects").body,
            R"({"mine":[)" + entry("owner", "active") + R"(],"shared":[]})");
  EXPECT_EQ(t.send(Team::left, "GET", "/api/holvan/projects").body,
            R"({"mine":[],"shared":[)" + entry("approver", "left") + "]}");
  EXPECT_EQ(t.send(Team::outsider, "GET", "/api/holvan/projects").body, R"({"mine":[],"shared":[]})");

  // The admin's computer is heard from later than the others; then the
  // editor's computer is unlinked.
  t.clock.advance(60000);
  // Any signed request moves a computer's last_seen, so a plain read is enough. This one happens
  // at 22:14:27, a minute after the owner was last heard from.
  t.send(Team::admin, "GET", "/api/holvan/projects");
  // The editor is still an active member after this; it is the missing computer that keeps them
  // out of the list. The reader below is merely invited, so their own computer is not listed
  // either, which leaves the owner's and the admin's.
  ASSERT_TRUE(t.vnt.unlink_device(t.device(Team::editor)));
  auto devices = parse_json(t.send(Team::invited, "GET", "/api/holvan/projects/devices?project_id={id}").body);
  std::map<std::string, std::string> seen;  // account -> last_seen
  for (const Json& d : devices->get("devices")->as_array()) {
    EXPECT_EQ(d.as_object().size(), 3u);
    // The sample fixes the length of the timestamps. With one fixed-width form, comparing the
    // strings below also compares the times.
    EXPECT_EQ(d.get("last_seen")->as_string().size(), std::string("2023-11-14T22:13:20.000Z").size());
    seen[d.get("user_id")->as_string()] = d.get("last_seen")->as_string();
  }
  ASSERT_EQ(seen.size(), 2u) << write_json(*devices);
  EXPECT_LT(seen["acct-1"], seen["acct-2"]);
  EXPECT_EQ(seen["acct-1"], "2023-11-14T22:13:27.000Z");  // the owner's last request: sharing the project

  // The operator's view holds the same.
  auto view = t.vnt.projects();
  ASSERT_EQ(view.size(), 1u);
  EXPECT_EQ(view[0].owner, "acct-1");
  EXPECT_EQ(view[0].members[3].email, "acct-4@example.test");
  ASSERT_EQ(view[0].devices.size(), 2u);
}

// The HTTP side of the controls: operator actions, the operator's view of the
// projects, and the request log.
struct ControlClient {
  // Talks to the server in raw HTTP without signing, since the controls are not signed requests.
  uint16_t port;
  struct Answer {
    int status = 0;
    std::string content_type;
    std::string body;
  };
  Answer ask(const std::string& method, const std::string& target, const std::string& body = "") const {
    // The parentheses around the name switch off argument-dependent lookup. The std::string
    // arguments would otherwise bring std::exchange into the choice, and it could compete with the
    // helper above.
    std::string raw = (exchange)(port, method + " " + target + " HTTP/1.1\r\nContent-Length: " +
                                         std::to_string(body.size()) + "\r\n\r\n" + body);
    Answer a;
    // "HTTP/1.1 " is 9 characters and the code 3 more, so 12 is the least that can be parsed.
    // Anything shorter comes back as status 0, which no row expects.
    if (raw.size() < 12) return a;
    a.status = std::stoi(raw.substr(9, 3));
    size_t ct = raw.find("Content-Type: ");
    // The 14 is the length of "Content-Type: ". The value runs from there to the end of that
    // header line.
    if (ct != std::string::npos) a.content_type = raw.substr(ct + 14, raw.find("\r\n", ct) - ct - 14);
    a.body = body_of(raw);
    return a;
  }
};

// Sets up the people through the controls, shares a project with the daemon's client, and then
// drives the rest as an operator would. The later checks of the project and the log depend on
// these exact steps.
TEST(FakeVntHttp, OperatorControls) {
  FakeVntServer server;
  ASSERT_TRUE(server.start());
  ControlClient c{server.port()};
  SigningKey owner = testkit::test_key(1);
  // Bo's account has to exist with this address before the first invitation, or the address could
  // not lead to "acct-2".
  ASSERT_EQ(c.ask("POST", "/_control/account", R"({"user_id":"acct-2","name":"Bo","email":"bo@example.test"})").status,
            200);
  ASSERT_EQ(c.ask("POST", "/_control/link",
                  R"({"device":")" + owner.public_key().hex() + R"(","account":"acct-1","name":"Ada"})")
                .status,
            200);
  ServiceClient client = *new_service_client(server.base_url());
  client.log = nullptr;
  const std::string pid(64, 'a');
  auto shared = service_call(client, owner,
                             {"POST", "/api/holvan/projects",
                              Json(JsonObject{{"holvan_project_id", Json(pid)}, {"name", Json("Poster")}})});
  ASSERT_TRUE(shared) << shared.error().joined();
  std::string id = shared->get("id")->as_string();

  struct Row {
    const char* target;
    const char* body;
    int status;
    const char* reply;
  };
  // The rows run in order against one server. The first row adds acct-2 as an approver, and a
  // later one makes them an admin. The second adds acct-3, who is then removed once with success
  // and once with an error. The first row also names the project by its own id and the address in
  // capitals. An invitation must name the person one way, so user_id together with email is
  // refused.
  const Row rows[] = {
      {"/_control/invite", R"({"project":"{pid}","email":"BO@example.test","role":"approver"})", 200,
       R"({"ok":true,"user_id":"acct-2"})"},
      {"/_control/invite", R"({"project":"{id}","user_id":"acct-3","role":"viewer","active":true})", 200,
       R"({"ok":true,"user_id":"acct-3"})"},
      {"/_control/invite", R"({"project":"{id}","user_id":"acct-1","role":"viewer"})", 400,
       R"({"error":"That person owns the project.","ok":false})"},
      {"/_control/invite", R"({"project":"{id}","user_id":"acct-3","email":"c@x.test"})", 400, nullptr},
      {"/_control/invite", R"({"project":"{id}","email":"c@x.test","role":"owner"})", 400,
       R"({"error":"Choose editor, viewer, approver or admin.","ok":false})"},
      {"/_control/invite", R"({"project":"p-none","email":"c@x.test"})", 400,
       R"({"error":"That project does not exist.","ok":false})"},
      {"/_control/role", R"({"project":"{id}","user_id":"acct-2","role":"admin"})", 200, R"({"ok":true})"},
      {"/_control/role", R"({"project":"{id}","user_id":"acct-1","role":"admin"})", 400, nullptr},
      {"/_control/role", R"({"project":"{id}","user_id":"acct-9","role":"admin"})", 400, nullptr},
      {"/_control/remove", R"({"project":"{id}","user_id":"acct-3"})", 200, R"({"ok":true})"},
      {"/_control/remove", R"({"project":"{id}","user_id":"acct-3"})", 400,
       R"({"error":"That person is not on the project.","ok":false})"},
      {"/_control/remove", R"({"project":"{id}","user_id":"acct-1"})", 400,
       R"({"error":"The owner cannot be removed.","ok":false})"},
      {"/_control/invite", "[1]", 400, nullptr},
      {"/_control/nothing", "", 404, nullptr},
  };
  for (const Row& row : rows) {
    // Placeholders are filled in the body alone; the targets have none.
    auto a = c.ask("POST", row.target, fill(row.body, id, pid));
    EXPECT_EQ(a.status, row.status) << row.target << " " << row.body << " -> " << a.body;
    if (row.reply) {
      EXPECT_EQ(a.body, row.reply) << row.target << " " << row.body;
    }
  }

  auto projects = parse_json(c.ask("GET", "/_control/projects").body);
  ASSERT_TRUE(projects);
  const Json& p = projects->get("projects")->as_array().at(0);
  EXPECT_EQ(*p.get("id"), Json(id));
  EXPECT_EQ(*p.get("holvan_project_id"), Json(pid));
  EXPECT_EQ(*p.get("owner"), Json("acct-1"));
  // This is the state the rows above leave behind. Changing Bo's role did not accept the
  // invitation for him, so he is an admin who is still invited. Ada was linked without an address
  // and acct-3 was invited without a name, so the missing parts are made from the account id.
  EXPECT_EQ(write_json(*p.get("members")),
            R"([{"email":"acct-1@vantiro.test","name":"Ada","role":"owner","status":"active","user_id":"acct-1"},)"
            R"({"email":"bo@example.test","name":"Bo","role":"admin","status":"invited","user_id":"acct-2"},)"
            R"({"email":"acct-3@vantiro.test","name":"acct-3","role":"viewer","status":"removed","user_id":"acct-3"}])");
  const auto& devices = p.get("devices")->as_array();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(*devices[0].get("device_key"), Json(owner.public_key().hex()));

  // The log keeps service requests only, with path, query and device; the
  // counts go by path (or everything under a path ending in "/") and device.
  ASSERT_TRUE(service_call(client, owner, {"GET", "/api/holvan/projects/members?project_id=" + id, std::nullopt}));
  auto log = parse_json(c.ask("GET", "/_control/log").body);
  ASSERT_TRUE(log);
  const auto& requests = log->get("requests")->as_array();
  // The two entries are the sharing of the project and the members request just made. None of the
  // many control requests is among them.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(*requests[1].get("path"), Json(kMembers));
  EXPECT_EQ(*requests[1].get("target"), Json(kMembers + "?project_id=" + id));
  EXPECT_EQ(*requests[1].get("device"), Json(owner.public_key().hex()));
  const std::string dev = owner.public_key().hex();
  // A path without a final slash is matched exactly, so ".../projects" counts the sharing but not
  // the members request. ".../projects/" does the reverse, and "/api/holvan/" takes in both. The
  // second row shows that the query value is percent-decoded, and the fourth that an unknown
  // device counts as 0 without an error.
  const std::pair<std::string, std::string> counts[] = {
      {"/_control/count?path=/api/holvan/", R"({"count":2})"},
      {"/_control/count?path=%2Fapi%2Fholvan%2Fprojects", R"({"count":1})"},
      {"/_control/count?path=" + kMembers + "&device=" + dev, R"({"count":1})"},
      {"/_control/count?path=" + kMembers + "&device=" + std::string(64, '0'), R"({"count":0})"},
      {"/_control/count?path=/api/holvan/projects/", R"({"count":1})"},
  };
  for (const auto& [target, answer] : counts) EXPECT_EQ(c.ask("GET", target).body, answer) << target;
  // The same count asked of the service object must agree with the HTTP answer, and the count
  // requests above have not raised it.
  EXPECT_EQ(server.vnt().count_requests("/api/holvan/", dev), 2u);
  EXPECT_EQ(c.ask("POST", "/_control/clear-log").status, 200);
  EXPECT_EQ(server.vnt().count_requests("/api/holvan/"), 0u);
}

// A members request from the owner's computer through the daemon's real
// client, and the faults that can stand in the way of its reply.
struct FaultBench {
  // The members are destroyed in reverse order, so the client goes before the log it writes to and
  // before the server it talks to.
  FakeVntServer server;
  SigningKey owner = testkit::test_key(1);
  vnt_test::LogCapture logs;
  ServiceClient client;
  std::string path;  // the members request, query included

  // Failures are noted with EXPECT because an ASSERT cannot be used in a constructor. The id falls
  // back to empty text if sharing failed, so the result is not read when it holds an error.
  FaultBench() {
    EXPECT_TRUE(server.start());
    server.vnt().link_device(owner.public_key().hex(), "acct-1", "Ada");
    client = *new_service_client(server.base_url());
    client.log = logs.fn();
    auto shared = service_call(client, owner,
                               {"POST", "/api/holvan/projects",
                                Json(JsonObject{{"holvan_project_id", Json(std::string(64, 'b'))}, {"name", Json("P")}})});
    EXPECT_TRUE(shared);
    std::string id = shared ? shared->get("id")->as_string() : "";
    // Gives the project a second active member. An undisturbed members reply therefore has two
    // entries, which is the number the fault tests tell a real reply by.
    EXPECT_TRUE(server.vnt().invite_user(id, "acct-2", "editor", true));
    path = kMembers + "?project_id=" + id;
  }
  // Returns the reply as it came, so a test can see a 503 or a body that is no JSON. An error in
  // the result means that no reply arrived at all.
  Result<ServiceReply> members() { return send_signed_request(client, owner, {"GET", path, std::nullopt}); }
  // Sets a fault through "/_control/" as a script would.
  void control(const std::string& target, Json body) {
    std::string text = write_json(body);
    std::string reply = exchange(server.port(), post(target, text));
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << target << " " << text << " -> " << reply;
  }
};

TEST(FakeVntFaults, EachServesItsCountThenTheRealReply) {
  using Check = std::function<void(const Result<ServiceReply>&, const std::vector<std::string>& log_lines)>;
  // The return type is spelled out because a lambda would otherwise return a copy. The last entry
  // is the one to look at, since a broken member is added after the real ones.
  auto last_member = [](const Result<ServiceReply>& r) -> const Json& {
    return r->body.get("members")->as_array().back();
  };
  // Each fault can be set in two ways, by a call on the service or through its control path, and
  // both must have the same effect. One check serves both.
  struct Case {
    const char* name;
    std::function<void(FakeVnt&, size_t)> set;
    const char* control;
    Json control_body;  // "times" is added
    Check faulty;
  };
  // The kinds differ in how far the reply gets. A scripted 503 and a broken member arrive as
  // readable replies, a body that is not JSON arrives as status 200 with a null body, and "down"
  // gives no reply, so the result itself is an error.
  const Case cases[] = {
      {"scripted reply", [](FakeVnt& v, size_t n) { v.push_reply(kMembers, 503, Json(JsonObject{{"error", Json("busy")}}), n); },
       "/_control/next", Json(JsonObject{{"body", Json(JsonObject{{"error", Json("busy")}})}, {"path", Json(kMembers)}, {"status", Json(503)}}),
       [](const Result<ServiceReply>& r, const auto&) {
         ASSERT_TRUE(r);
         EXPECT_EQ(r->status, 503);
         EXPECT_EQ(service_error_message(*r), "Vantiro is not answering right now. Try again in a few minutes.");
       }},
      {"not JSON", [](FakeVnt& v, size_t n) { v.push_not_json(kMembers, n); }, "/_control/not-json",
       Json(JsonObject{{"path", Json(kMembers)}}),
       [](const Result<ServiceReply>& r, const auto&) {
         ASSERT_TRUE(r);
         EXPECT_EQ(r->status, 200);
         EXPECT_TRUE(r->body.is_null());
       }},
      {"member without status", [](FakeVnt& v, size_t n) { v.push_broken_member(member_without_status(), n); },
       "/_control/broken-member", Json(JsonObject{{"kind", Json("no-status")}}),
       [&](const Result<ServiceReply>& r, const auto&) {
         ASSERT_TRUE(r);
         // Two real members and the broken one. The missing status is seen as a null pointer from
         // get, which is different from a status that is present but null.
         ASSERT_EQ(r->body.get("members")->as_array().size(), 3u);
         EXPECT_EQ(last_member(r).get("status"), nullptr);
       }},
      {"numeric user id", [](FakeVnt& v, size_t n) { v.push_broken_member(member_with_numeric_user_id(), n); },
       "/_control/broken-member", Json(JsonObject{{"kind", Json("numeric-user-id")}}),
       [&](const Result<ServiceReply>& r, const auto&) {
         ASSERT_TRUE(r);
         ASSERT_EQ(r->body.get("members")->as_array().size(), 3u);
         EXPECT_TRUE(last_member(r).get("user_id")->is_u64());
       }},
      {"down", [](FakeVnt& v, size_t n) { v.push_down(kMembers, n); }, "/_control/down",
       Json(JsonObject{{"path", Json(kMembers)}}),
       [](const Result<ServiceReply>& r, const std::vector<std::string>& lines) {
         ASSERT_FALSE(r);
         EXPECT_EQ(r.error().message(), kUnreachable);
         // The person gets one general message, so the log is where the detail goes. The emptiness
         // check has to come first because back() on an empty list is undefined.
         ASSERT_FALSE(lines.empty());
         EXPECT_EQ(lines.back().rfind("[holvand] Vantiro: ", 0), 0u) << lines.back();
       }},
  };
  for (const Case& c : cases) {
    for (bool over_http : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (over_http ? " over HTTP" : " in process"));
      // A new bench for each pass, so faults, log lines and request counts start from nothing.
      FaultBench b;
      if (over_http) {
        // Works on a copy because the case is constant. The count is added here so that both ways
        // of setting the fault ask for the same 2.
        Json body = c.control_body;
        body["times"] = Json(2);
        b.control(c.control, body);
      } else {
        c.set(b.server.vnt(), 2);
      }
      // Two requests use up the fault, and the third must be answered normally. This catches a
      // fault that stops too early as well as one that stays too long.
      for (int i = 0; i < 2; ++i) {
        auto reply = b.members();
        c.faulty(reply, b.logs.lines());
      }
      auto real = b.members();
      ASSERT_TRUE(real);
      EXPECT_EQ(real->status, 200);
      EXPECT_EQ(real->body.get("members")->as_array().size(), 2u);
      // Requests that met a fault are logged like the others, even when the service acted as down:
      // two faulty and one real make 3.
      EXPECT_EQ(b.server.vnt().count_requests(kMembers, b.owner.public_key().hex()), 3u);
    }
  }
}

TEST(FakeVntFaults, UntilClearedAndForEveryPath) {
  FaultBench b;
  auto& vnt = b.server.vnt();
  // One fault has no end until it is cleared; the other is for the empty path, meaning any path,
  // and is given no count.
  vnt.push_down(kMembers, kUntilCleared);
  vnt.push_reply("", 418, Json::object());
  // Three failures in a row show that the first fault is not used up, and also that it is chosen
  // over the reply waiting for every path.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(b.members());
  // A path's own fault comes first; the fault for every path serves the others.
  auto other = send_signed_request(b.client, b.owner, {"GET", "/api/holvan/projects", std::nullopt});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 418);
  vnt.clear_faults(kMembers);
  // Clearing the one path is enough for a real reply. The 200 also shows that the reply for every
  // path was served once and is gone.
  auto real = b.members();
  ASSERT_TRUE(real);
  EXPECT_EQ(real->status, 200);
  auto log = vnt.request_log();
  // A request that was dropped without a reply is logged with status 0, so the three failures can
  // be counted apart from the rest.
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const LoggedRequest& r) { return r.status == 0; }), 3);
}

TEST(FakeVntFaults, ADelayBeyondTheRequestLimitIsUnreachable) {
  FaultBench b;
  // Longer than the short limit, well within the default one: only the
  // setting can make this request fail.
  b.control("/_control/delay", Json(JsonObject{{"ms", Json(5000)}, {"path", Json(kMembers)}}));
  {
    // The variable is set for this block alone, so the client has to be built inside it. The 300
    // ms limit is far below the 5000 ms delay, and the test need not wait for the delay to see the
    // failure.
    vnt_test::EnvVar limit("HOLVAN_VNT_REQUEST_MS", "300");
    b.client = *new_service_client(b.server.base_url());  // the transport reads the setting now
    b.client.log = b.logs.fn();
  }
  auto late = b.members();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), kUnreachable);
  auto lines = b.logs.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("[holvand] Vantiro: ", 0), 0u) << lines.back();
  // The service took the request all the same.
  EXPECT_EQ(b.server.vnt().count_requests(kMembers), 1u);
}

// With a state file the service is stopped and started again as a real one
// is: its keys, accounts, devices and projects are what they were, so a
// certificate it signed and a device it linked still pass.
TEST(FakeVntState, WhatAServiceKeepsOutlivesARestart) {
  testkit::TempDir dir;
  const std::filesystem::path file = dir.path() / "service.json";
  ManualClock clock{1700000000000};
  // Both services are made from these same options, so they share the clock and the file and
  // nothing else. What the second one knows must have come from the file.
  const FakeVntOptions options{.clock = &clock, .state_file = file};
  const SigningKey key = testkit::test_key(3);
  const std::string device = key.public_key().hex(), other = testkit::test_key(4).public_key().hex();
  const std::string pid(64, 'c');
  // The service is a parameter because the same requests are put to the first one and to the one
  // started after it. Setting up through the controls needs no signature; requests made as the
  // device do.
  auto call = [&](FakeVnt& vnt, const std::string& method, const std::string& target, const std::string& body,
                  bool sign = false) {
    HttpServerRequest r;
    r.method = method;
    r.target = target;
    r.path = target.substr(0, target.find('?'));
    r.body = body;
    if (sign) {
      const uint64_t ts = clock.now_ms();
      r.headers = {{"x-holvan-device", device},
                   {"x-holvan-timestamp", std::to_string(ts)},
                   {"x-holvan-signature", sign_hex(key, api_string_to_sign(method, target, device, ts, body))}};
    }
    return vnt.handle(r);
  };
  // What a restart must not change.
  auto seen = [&](FakeVnt& vnt) {
    // Joins what clients and the operator can read into one text, so a single comparison covers
    // it. One part is a signed request, which updates when the device was last seen; the clock
    // stands still in this test, so that time is the same in both runs.
    return call(vnt, "GET", "/.well-known/holvan-keys.json", "").body + "\n" +
           call(vnt, "POST", "/_control/projects", "").body + "\n" +
           call(vnt, "GET", "/api/holvan/projects", "", true).body + "\n" + vnt.provider_key() + "\n" +
           (vnt.device(other) && vnt.device(other)->revoked ? *vnt.device(other)->revoked : "(not revoked)");
  };
  std::string before;
  SignedClaim cert;
  {
    // The inner block destroys this service before the second one opens the file, as stopping it
    // would.
    FakeVnt vnt(options);
    ASSERT_TRUE(vnt.open_state());
    ASSERT_TRUE(std::filesystem::exists(file)) << "written at once";
    // Replaces the first key, so the file has to keep a retired key as well as the one that signs,
    // and has to remember which is which.
    const std::string retired = vnt.provider_key();
    vnt.add_provider_key();
    vnt.retire_provider_key(retired);
    auto control = [&](const std::string& path, const std::string& body) {
      return call(vnt, "POST", "/_control/" + path, body).status;
    };
    // The tail shared by the two link requests. It begins with the quote that closes the device
    // key, so the parts join into one JSON object.
    const std::string ann = R"(","account":"ann","name":"Ann"})";
    EXPECT_EQ(control("link", R"({"device":")" + device + ann), 200);
    EXPECT_EQ(control("link", R"({"device":")" + other + ann), 200);
    // Leaves a device that is known but revoked. The comparison includes the recorded reason, so
    // the file must keep that too and not simply drop the device.
    EXPECT_EQ(control("unlink", R"({"device":")" + other + R"("})"), 200);
    EXPECT_EQ(control("account", R"({"user_id":"bo","name":"Bo","email":"bo@x.test"})"), 200);
    const std::string film = R"({"holvan_project_id":")" + pid + R"(","name":"Film"})";
    EXPECT_EQ(call(vnt, "POST", "/api/holvan/projects", film, true).status, 201);
    EXPECT_EQ(control("invite", R"({"project":")" + pid + R"(","email":"bo@x.test","role":"viewer"})"), 200);
    cert = vnt.issue_certificate(device, "ann", "Ann", "PC", 1000);
    before = seen(vnt);
  }
  // Masking with perms::all leaves the permission bits, and comparing for equality means that
  // exactly owner read and write are set, 0600.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
      << "it holds signing keys";

  FakeVnt again(options);
  ASSERT_TRUE(again.open_state());
  EXPECT_EQ(seen(again), before);
  EXPECT_EQ(cert.signer, again.provider_key()) << "the certificate is signed by the key that still signs";
  // These two checks guard the comparison above: they prove that the text really contained a
  // retired key and an open invitation, and that it was not equal merely for being empty.
  EXPECT_NE(before.find(R"("status":"retired")"), std::string::npos) << before;
  EXPECT_NE(before.find(R"("role":"viewer","status":"invited")"), std::string::npos) << before;
}

// A file left readable by others (made by hand, or copied) is closed when the
// service starts, whether it reads or not: it holds signing keys.
TEST(FakeVntState, AStateFileIsOwnerOnlyFromTheStart) {
  testkit::TempDir dir;
  const std::filesystem::path file = dir.path() / "service.json";
  {
    // A first run makes a file in the real form, which is then used for the good case and, cut to
    // its first 20 bytes, for the bad one.
    FakeVnt kept(FakeVntOptions{.state_file = file});
    ASSERT_TRUE(kept.open_state());
  }
  const std::string kept_bytes = read_file(file).value_or("");
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    std::string bytes;
    bool reads;
  } cases[] = {{"kept by an earlier run", kept_bytes, true}, {"cut short", kept_bytes.substr(0, 20), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(write_file_atomic(file, c.bytes));
    // The permissions are loosened after the file is written, so that the state being tested does
    // not depend on how write_file_atomic creates files.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);  // 0644
    FakeVnt vnt(FakeVntOptions{.state_file = file});
    // The result differs between the two cases, but the permission check after it is the same. The
    // file must be closed to others even when opening fails, and its bytes must not change in
    // either case.
    EXPECT_EQ(vnt.open_state().has_value(), c.reads);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read_file(file).value_or(""), c.bytes);
  }
}

TEST(FakeVntState, AStateFileThatDoesNotReadIsNamedAndLeftAsItIs) {
  testkit::TempDir dir;
  const std::filesystem::path file = dir.path() / "service.json";
  // The cases fail at different depths: text that does not parse, a form number other than 1, a
  // key whose secret is too short, and an active_key of 1 with no keys in the list for it to point
  // to.
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"not JSON", "{\"v\":"},
      {"another form", R"({"v":2})"},
      {"a short key", R"({"accounts":[],"active_key":0,"devices":[],"projects":[],)"
                      R"("provider_keys":[{"retired":false,"secret":"00"}],"v":1})"},
      {"no active key",
       R"({"accounts":[],"active_key":1,"devices":[],"projects":[],"provider_keys":[],"v":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(write_file_atomic(file, c.bytes));
    FakeVnt vnt(FakeVntOptions{.state_file = file});
    auto opened = vnt.open_state();
    ASSERT_FALSE(opened);
    // The message gives the full path, so the person running the service knows which file to look
    // at.
    EXPECT_EQ(opened.error().message(), "cannot read " + file.string());
    // Starting over with fresh state would replace the signing keys, so a file that cannot be read
    // has to stay byte for byte as it was.
    EXPECT_EQ(read_file(file).value_or(""), c.bytes);
  }
}

}  // namespace
