// A teammate's "media" question on a real sync session, answered through
// the server's hook; a failed question leaves the session open for the
// next. And a node started with the run's parts answers it too.
#include <gtest/gtest.h>

#include <atomic>

#include "async_test_util.hpp"
#include "media/media_world.hpp"
#include "node/node_ops.hpp"
#include "node/node_start.hpp"
#include "peer/memory_endpoint.hpp"
#include "share/run_parts.hpp"
#include "sync/client.hpp"
#include "sync/frames.hpp"
#include "sync/server.hpp"

using namespace holvan;
using namespace holvan::mediatest;
using holvan::testing::eventually;

namespace {

// Runs a sync server and a teammate's client over an in-memory network and compares the exact text
// of the answers. The first test wires the accepting side by hand: a router gives each connection
// to a handler, which runs the peer acceptance with an environment whose hook answers media
// questions, while the client writes raw frames on one stream. The second lets the node's own
// start do that wiring and asks through the hub of a second home. In both, the answering side must
// have its media side in place and hold the content before the question is sent.
SecretKey secret_of(const SigningKey& key) { return SecretKey::from_seed(key.secret()); }

// The hub, connection and environment are taken by value, so the coroutine owns them across its
// suspensions. The counter is only referenced and must outlive the session, which is why the test
// waits for zero before its locals go.
Task<> counted(std::shared_ptr<Hub> hub, std::shared_ptr<PeerConnection> conn, SyncServerEnv env,
               std::atomic<int>& running) {
  ++running;
  co_await accept_peer(std::move(hub), std::move(conn), std::move(env));
  --running;
}

struct Client {
  std::shared_ptr<PeerConnection> conn;
  std::shared_ptr<PeerStream> stream;
};

// Dials, then sends the certificate and the project id (the session's first two frames).
Task<Result<Client>> open_session(std::shared_ptr<PeerEndpoint> ep, DeviceId server, Bytes cert, Bytes project) {
  auto conn = co_await ep->connect(server, std::string(kSyncAlpn), deadline_in(5s));
  if (!conn) co_return std::unexpected(conn.error());
  auto stream = co_await (*conn)->open_bi();
  if (!stream) co_return std::unexpected(stream.error());
  // Pointers to the two by-value parameters, which live until the coroutine ends; a list of Bytes
  // would copy both.
  for (const Bytes* frame : {&cert, &project}) {
    auto wrote = co_await write_frame(**stream, *frame);
    if (!wrote) co_return std::unexpected(wrote.error());
  }
  co_return Client{*conn, *stream};
}

TEST(MediaSession, AQuestionOnASessionIsAnsweredByTheHook) {
  MediaWorld w(Kind::toy);
  ASSERT_TRUE(w.project);
  w.start_media_service();
  w.hold(w.content);

  MemoryNetwork net{w.rt.executor()};
  std::shared_ptr<PeerEndpoint> server = net.bind(secret_of(w.home.key), {std::string(kSyncAlpn)});
  ManualTaskClock clock;
  PeerAdmission admission;
  SyncServerEnv env;
  // The clock and the admission go in as pointers, so each copy of the environment shares these
  // two locals.
  env.clock = &clock;
  env.admission = &admission;
  // Set before the handler is made: the lambda captures env by copy, so a later change would not
  // reach a session.
  env.serve_media = answer_media_request;
  std::atomic<int> running{0};
  std::shared_ptr<Hub> hub = w.hub;
  std::atomic<int>* sessions = &running;
  auto router = Router::create(server);
  // Hub and environment are passed on without a move, so the handler keeps its own for another
  // connection.
  router->accept(std::string(kSyncAlpn), make_handler([hub, env, sessions](std::shared_ptr<PeerConnection> conn) {
                   return counted(hub, std::move(conn), env, *sessions);
                 }));
  router->spawn();

  const SigningKey bob = testkit::test_key(2);
  // The certificate is issued for the same key that Bob's endpoint is bound with below.
  const SignedClaim cert = w.home.issuer.issue(bob.public_key(), {.account = "bob", .name = "Bob"});
  std::shared_ptr<PeerEndpoint> ep = net.bind(secret_of(bob), {});
  const std::string project_id = w.project->id().hex();
  auto opened = finish(w.rt, open_session(ep, server->id(), write_signed_claim(cert), project_id));
  // The streamed text is evaluated only when the check fails, so error() is not called on a good
  // result.
  ASSERT_TRUE(opened) << opened.error().long_form();
  Client c = *opened;
  // The server's own certificate comes as the first frame. It must be read here, or each later
  // question would be paired with the frame before its answer.
  auto admitted = finish(w.rt, read_frame(c.stream, SystemTaskClock::instance()));
  ASSERT_TRUE(admitted) << admitted.error().long_form();
  ASSERT_EQ(*admitted, certificate_json(w.hub->identity)) << "admitted";

  // One write, then one read, so answers stay in step with questions. A failed read gives an empty
  // string, which matches none of the expected texts.
  auto ask = [&](const std::string& request) -> std::string {
    auto wrote = finish(w.rt, write_frame(*c.stream, request));
    EXPECT_TRUE(wrote);
    auto answer = finish(w.rt, read_frame(c.stream, SystemTaskClock::instance()));
    EXPECT_TRUE(answer) << answer.error().long_form();
    return answer ? *answer : std::string();
  };
  const std::string h = w.hash, size = std::to_string(w.content.size());
  EXPECT_EQ(ask(R"({"hash":")" + h + R"(","op":"media","role":"info"})"),
            R"({"error":"role must be preview or original"})");
  EXPECT_EQ(ask(R"({"hash":")" + h + R"(","op":"media","role":"original","extra":1})"),
            R"({"hash":")" + h + R"(","name":"","size":)" + size + "}");
  // An ordinary sync question still works on the same stream after the media ones.
  EXPECT_EQ(ask(R"({"op":"heads"})"), R"({"heads":[")" + read_head(*w.project)->hex() + R"("]})");

  router->shutdown();
  ep->shutdown();
  // The session has answered by now, so the count has already risen and zero means that it ended.
  EXPECT_TRUE(eventually([&] { return running == 0; }, 60s));
}

// The run's parts fill the hook: a teammate's question reaches the media
// answer, not the server's "not served".
TEST(MediaSession, ARunsNodeAnswersTheQuestion) {
  MediaWorld w(Kind::toy);
  ASSERT_TRUE(w.project);
  MemoryNetwork net{w.rt.executor()};
  NodeParts parts = share_node_parts(w.hub, w.rt, nullptr);
  MemoryNetwork* n = &net;
  // Replaces the bind step, so the node listens on the memory network. Only the key and the
  // protocol names of the config are used.
  parts.bind = [n](QuicEndpointConfig cfg) -> Result<std::shared_ptr<PeerEndpoint>> {
    return n->bind(cfg.secret_key, cfg.alpns);
  };
  auto router = finish(w.rt, start_node(w.hub, w.rt, std::move(parts)), "the node's start");
  ASSERT_TRUE(router) << router.error().long_form();
  // Must follow the node's start: the hub's media is dereferenced unchecked here.
  w.media = *w.hub->media.get();
  w.hold(w.content);

  nodetest::NodeHome bob(2, {.account = "bob", .name = "Bob"});
  std::shared_ptr<Hub> asker = bob.load();
  std::shared_ptr<PeerEndpoint> ep = net.bind(secret_of(bob.key), {});
  // No node is started for Bob, so his hub gets its endpoint by hand.
  asker->endpoint.set(ep);
  ManualTaskClock clock;
  const std::string ann = w.home.key.public_key().hex();
  auto answer = finish(w.rt, ask_teammate(asker, w.project, ann, w.asking("original"), clock));
  ASSERT_TRUE(answer) << answer.error().long_form();
  EXPECT_EQ(*answer, offer_to_value(Offer{w.hash, w.content.size(), ""}));
  auto refused = finish(w.rt, ask_teammate(asker, w.project, ann, w.asking("thumbnail"), clock));
  ASSERT_FALSE(refused);
  // The teammate's refusal arrives as the error's message, with the same text that the raw frame
  // carried in the first test.
  EXPECT_EQ(refused.error().message(), "role must be preview or original");

  ep->shutdown();
  (*router)->shutdown();
}

}  // namespace
