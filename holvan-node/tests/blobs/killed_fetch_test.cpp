// A fetch in a process of its own, SIGKILLed at random points and started
// again until the blob is complete: what arrived before a kill is not sent
// again, although the fetching store never recorded it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <mutex>
#include <random>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/thread_pool.hpp>

#include "async_test_util.hpp"
#include "blobs/blob_protocol.hpp"
#include "peer/quic_endpoint.hpp"
#include "program_child.hpp"
#include "random_bytes.hpp"
#include "temp_dir.hpp"

using namespace holvan;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t G = kBlobGroupLen;
constexpr uint64_t MiB = 1u << 20;

// The child's stream window: it turns window growth off, so the window stays
// at the endpoint's initial 1 MiB for a stream it opens.
constexpr uint64_t kChildStreamWindow = 1 * MiB;

// Group bytes that a kill can waste: what the node sent and the child's
// transport took (so that the node counted it) and the child never stored.
// That is at most what its stream window let in beyond what the fetch read,
// the pieces the fetch read ahead of the one it stored last (and the one
// being read), and the part of a group that straddles two pieces.
constexpr uint64_t kWastedByAKill = kChildStreamWindow + (kBlobFetchPiecesAhead + 1) * kBlobFetchPiece + G;

// The node's side: the group bytes it sent, and the child it kills once
// they pass a point.
struct Node {
  std::mutex mu;
  uint64_t sent = 0;
  uint64_t kill_at = UINT64_MAX;
  pid_t victim = 0;  // killed only under mu, and cleared before the child is reaped

  void told(uint64_t n) {
    std::lock_guard l(mu);
    sent += n;
    if (victim > 0 && sent >= kill_at) {
      ::kill(victim, SIGKILL);
      victim = 0;
    }
  }
  uint64_t total() {
    std::lock_guard l(mu);
    return sent;
  }
};

asio::awaitable<void> allow_all(std::shared_ptr<ProviderEventReceiver> rx) {
  for (;;) {
    auto ev = co_await rx->next();
    if (!ev) break;
    if (auto* c = std::get_if<BlobClientConnected>(&*ev)) c->reply.allow();
    if (auto* g = std::get_if<BlobGetRequestReceived>(&*ev)) g->reply.allow();
  }
}

// True once the child has ended, without reaping it (its id stays its own).
bool ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

TEST(KilledFetch, WhatArrivedBeforeEachKillIsNotSentAgain) {
  testkit::TempDir dir;
  // Large enough that every planned kill comes before the blob is whole,
  // and its last group short.
  const uint64_t size = 80 * MiB + 12345;
  const Bytes data = testkit::random_bytes(size, 57);
  auto node_store = *open_blob_store(dir / "node");
  const ObjectId hash = node_store->add_bytes(data)->hash;

  auto node = std::make_shared<Node>();
  holvan::testing::AsyncRunner runner{2};
  asio::thread_pool blocking(2);
  QuicEndpointConfig cfg;
  cfg.secret_key = SecretKey::generate();
  cfg.alpns = {std::string(kBlobAlpn)};
  cfg.bind = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
  auto endpoint = bind_quic_endpoint(runner.executor(), std::move(cfg));
  ASSERT_TRUE(endpoint) << endpoint.error().long_form();
  auto events = make_provider_event_channel(runner.executor());
  asio::co_spawn(runner.executor(), allow_all(events.receiver), asio::detached);
  BlobProtocolOptions opts;
  opts.blocking = blocking.get_executor();
  opts.group_bytes_sent = [node](uint64_t n) { node->told(n); };
  auto router = Router::create(*endpoint);
  router->accept(std::string(kBlobAlpn), make_blob_protocol_handler(node_store, events.sender, opts));
  router->spawn();
  const std::string port = std::to_string((*endpoint)->local_addrs().at(0).port());

  // Each run is killed once the node has sent a point past what it had
  // sent before: well past what a kill can waste, so that a fetch that
  // forgot what arrived would be caught, and at a random place.
  constexpr int kKills = 3;
  std::mt19937_64 rng(20240611);
  std::vector<uint64_t> kill_after;
  for (int i = 0; i < kKills; ++i) kill_after.push_back(kWastedByAKill + 2 * MiB + rng() % (4 * MiB));

  const fs::path store = dir / "child";
  int runs = 0, kills = 0;
  for (;;) {
    ASSERT_LE(runs, kKills) << "the child was started again after its last planned kill";
    ++runs;
    {
      std::lock_guard l(node->mu);
      node->kill_at = kills < kKills ? node->sent + kill_after[size_t(kills)] : UINT64_MAX;
    }
    const std::string n = std::to_string(runs);
    testchild::Child child(BLOB_FETCH_CHILD_PATH, {store.string(), (*endpoint)->id().hex(), port, hash.hex()},
                           dir / ("out" + n), dir / ("err" + n));
    ASSERT_TRUE(child.started());
    {
      std::lock_guard l(node->mu);
      node->victim = child.pid();
    }
    const bool done = testchild::wait_until([&] { return ended(child.pid()); }, 240s);
    {
      std::lock_guard l(node->mu);
      node->victim = 0;
    }
    if (!done) {
      ADD_FAILURE() << "run " << runs << " did not end\n" << testchild::thread_stacks(dir.path(), child.pid()) << "\n"
                    << child.err();
      break;
    }
    const std::optional<int> code = child.wait_exit(10s);
    ASSERT_TRUE(code);
    if (*code == 128 + SIGKILL) {
      ++kills;
      continue;
    }
    ASSERT_EQ(*code, 0) << child.err();
    break;
  }
  runner.run([&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await router->shutdown_and_wait()); });
  EXPECT_EQ(kills, kKills);

  auto fetched = *open_blob_store(store);
  ASSERT_TRUE(fetched->status(hash)->complete());
  ASSERT_TRUE(fetched->export_blob(hash, dir / "fetched.bin", ExportMode::copy));
  EXPECT_TRUE(*read_file(dir / "fetched.bin") == data);

  // Every group was sent once, but for what each kill wasted and the last
  // group that proves the size at the start of every run.
  const uint64_t sent = node->total();
  EXPECT_LE(sent, size + uint64_t(kills) * kWastedByAKill + uint64_t(runs) * G)
      << "sent " << sent << " group bytes for a blob of " << size << " in " << runs << " runs";
}

}  // namespace
