// Peer endpoint throughput and latency on loopback: one QUIC connection
// moving 1 GiB, the same bytes over a plain TCP socket, and the time from a
// new dial to the first byte back.
#include <sys/resource.h>

#include <chrono>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <benchmark/benchmark.h>

#include "bench_pool.hpp"
#include "loopback_quic.hpp"
#include "peer/peer_endpoint.hpp"
#include "peer/quic_endpoint.hpp"

using namespace holvan;
using namespace std::chrono_literals;

namespace {

// A multiple of kChunk, so both send loops end exactly on it: 1 GiB / 1 MiB is 1,024 writes.
// Otherwise they would send more than kTotal, the figure at which the TCP reader stops counting.
constexpr uint64_t kTotal = 1ull << 30;
constexpr size_t kChunk = 1u << 20;
const std::string kProto = "bench/bulk";

using benchkit::cpu_seconds;
using benchkit::Pool;

// Both endpoints run on the caller's pool, so the Pool must outlive the pair; the benchmarks
// declare it first, and it is destroyed last.
struct QuicPair {
  explicit QuicPair(Pool& pool) {
    auto make = [&](std::vector<std::string> alpns) { return benchkit::loopback_quic_endpoint(pool, std::move(alpns)); };
    server = make({kProto});
    client = make({});
    auto router = Router::create(server);
    // Reads everything until the end of the stream, then answers one byte.
    router->accept(kProto, make_handler([](std::shared_ptr<PeerConnection> conn) -> asio::awaitable<void> {
      // One pass per stream, so a single connection serves every iteration of the bulk benchmark;
      // a failed accept ends the handler.
      for (;;) {
        auto s = co_await conn->accept_bi();
        if (!s) co_return;
        std::vector<uint8_t> buf(kChunk);
        for (;;) {
          auto n = co_await (*s)->read_some(buf);
          if (!n || *n == 0) break;
        }
        (void)co_await (*s)->write_all("k");
        (void)co_await (*s)->finish();
      }
    }));
    router->spawn();
  }
  ~QuicPair() {
    client->shutdown();
    server->shutdown();
  }
  std::shared_ptr<PeerEndpoint> server, client;
};

void BM_QuicBulk1GiB(benchmark::State& state) {
  Pool pool(4);
  QuicPair pair(pool);
  auto conn = pool.run([&]() { return pair.client->connect(pair.server->addr(), kProto, deadline_in(5s)); });
  if (!conn) {
    state.SkipWithError(conn.error().message().c_str());
    return;
  }
  std::string chunk(kChunk, 'q');
  double cpu = 0;
  for (auto _ : state) {
    double c0 = cpu_seconds();
    // Capturing by reference is sound because run() blocks on the future until the coroutine has
    // finished.
    bool ok = pool.run([&]() -> asio::awaitable<bool> {
      auto s = co_await (*conn)->open_bi();
      if (!s) co_return false;
      for (uint64_t sent = 0; sent < kTotal; sent += kChunk)
        if (!co_await (*s)->write_all(chunk)) co_return false;
      // The receiver answers only after its read loop ends, so without this end of stream the
      // reply byte would not come.
      if (!co_await (*s)->finish()) co_return false;
      std::array<uint8_t, 1> k;
      // Waiting for the reply makes the time cover the receiver's reading, not just the handing
      // over of the last chunk.
      co_return (co_await (*s)->read_exact(k)).has_value();
    });
    cpu += cpu_seconds() - c0;
    if (!ok) state.SkipWithError("transfer failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  // Per decimal GB, not GiB: three iterations move about 3.22 GB, so 6.44 s of CPU reports 2.0.
  // The CPU time is the whole process's, sender and receiver together.
  state.counters["cpu_s_per_GB"] = cpu / (static_cast<double>(state.iterations() * kTotal) / 1e9);
  (*conn)->close(0, "done");
}
// Wall time, because the work runs on the pool's threads while the benchmark's own thread mostly
// waits.
BENCHMARK(BM_QuicBulk1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_TcpBulk1GiB(benchmark::State& state) {
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::tcp::socket client(io), server(io);
  // The blocking accept needs its own thread while this one connects; the join ensures `server` is
  // set before use.
  std::thread t([&] { acc.accept(server); });
  client.connect(acc.local_endpoint());
  t.join();
  std::string chunk(kChunk, 't');
  double cpu = 0;
  for (auto _ : state) {
    double c0 = cpu_seconds();
    // Reads alongside the sender: with nobody draining the socket, the blocking writes would stall
    // once its buffers filled.
    std::thread reader([&] {
      std::vector<char> buf(kChunk);
      // Counts bytes because read_some may return less than a chunk, and the connection stays open
      // between iterations, so no end of stream arrives.
      for (uint64_t got = 0; got < kTotal;) got += server.read_some(asio::buffer(buf));
      asio::write(server, asio::buffer("k", 1));
    });
    for (uint64_t sent = 0; sent < kTotal; sent += kChunk) asio::write(client, asio::buffer(chunk));
    char k;
    asio::read(client, asio::buffer(&k, 1));
    reader.join();
    cpu += cpu_seconds() - c0;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  state.counters["cpu_s_per_GB"] = cpu / (static_cast<double>(state.iterations() * kTotal) / 1e9);
}
BENCHMARK(BM_TcpBulk1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// From the dial of a new connection to the first byte of the answer.
void BM_QuicTimeToFirstByte(benchmark::State& state) {
  Pool pool(2);
  QuicPair pair(pool);
  for (auto _ : state) {
    bool ok = pool.run([&]() -> asio::awaitable<bool> {
      auto conn = co_await pair.client->connect(pair.server->addr(), kProto, deadline_in(5s));
      if (!conn) co_return false;
      auto s = co_await (*conn)->open_bi();
      // Finishing an empty stream takes the server straight to its one-byte answer, so no payload
      // adds to the time.
      if (!s || !co_await (*s)->finish()) co_return false;
      std::array<uint8_t, 1> k;
      bool got = (co_await (*s)->read_exact(k)).has_value();
      (*conn)->close(0, "done");
      co_return got;
    });
    if (!ok) state.SkipWithError("dial failed");
  }
}
BENCHMARK(BM_QuicTimeToFirstByte)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
