// One blob fetched node to node over QUIC on loopback: a provider store
// holding a file of random bytes, provider and requester endpoints (the
// provider serving the blob protocol, allowing everything, and a raw sink
// protocol), and one verified fetch into a fresh store. Shared by the blob
// fetch benchmark and the benchmarks that compare their transfers with it.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "bench_pool.hpp"
#include "loopback_quic.hpp"
#include "blobs/blob_protocol.hpp"
#include "peer/quic_endpoint.hpp"
#include "random_bytes.hpp"
#include "temp_dir.hpp"

namespace holvan::blobbench {

using namespace std::chrono_literals;

inline const std::string kAlpn(kBlobAlpn);
inline const std::string kRaw = "bench/raw";

using benchkit::cpu_seconds;
using benchkit::Pool;

// A file of `bytes` random bytes (whole MiB) and a provider store holding it.
struct Fixture {
  explicit Fixture(uint64_t bytes) : total(bytes) {
    std::ofstream out(file(), std::ios::binary);
    std::string block = testkit::random_bytes(1 << 20, 99);
    for (uint64_t i = 0; i < (bytes >> 20); ++i) {
      block[0] = char(i);
      out.write(block.data(), std::streamsize(block.size()));
    }
    out.close();
    store = *open_blob_store(dir / "provider");
    hash = store->add_file(file(), AddMode::copy)->hash;
  }
  std::filesystem::path file() const { return dir / "www" / "blob.bin"; }
  uint64_t total;
  testkit::TempDir dir;
  bool made = std::filesystem::create_directories(dir / "www");
  std::shared_ptr<BlobStore> store;
  ObjectId hash;
};

inline asio::awaitable<void> allow_all(std::shared_ptr<ProviderEventReceiver> rx) {
  for (;;) {
    auto ev = co_await rx->next();
    if (!ev) break;
    if (auto* c = std::get_if<BlobClientConnected>(&*ev)) c->reply.allow();
    if (auto* g = std::get_if<BlobGetRequestReceived>(&*ev)) g->reply.allow();
  }
}

// The raw protocol's end: reads one stream to its end, then answers "k".
inline std::shared_ptr<ProtocolHandler> raw_sink() {
  return make_handler([](std::shared_ptr<PeerConnection> conn) -> asio::awaitable<void> {
    auto s = co_await conn->accept_bi();
    if (!s) co_return;
    std::vector<uint8_t> buf(1 << 20);
    for (;;) {
      auto n = co_await (*s)->read_some(buf);
      if (!n || *n == 0) break;
    }
    (void)co_await (*s)->write_all("k");
    (void)co_await (*s)->finish();
    co_await conn->closed();
  });
}

// `total` bytes on one raw stream from `client` to the raw sink at `to`,
// written a MiB at a time; true once the sink answered.
inline asio::awaitable<bool> send_raw(std::shared_ptr<PeerEndpoint> client, PeerAddr to, uint64_t total) {
  static const std::string chunk(1 << 20, 'q');
  auto conn = co_await client->connect(std::move(to), kRaw, deadline_in(5s));
  if (!conn) co_return false;
  auto s = co_await (*conn)->open_bi();
  if (!s) co_return false;
  bool sent = true;
  for (uint64_t n = 0; n < total && sent; n += chunk.size()) {
    const std::string_view part(chunk.data(), size_t(std::min<uint64_t>(chunk.size(), total - n)));
    sent = (co_await (*s)->write_all(part)).has_value();
  }
  if (!sent || !co_await (*s)->finish()) co_return false;
  std::array<uint8_t, 1> k;
  bool got = (co_await (*s)->read_exact(k)).has_value();
  (*conn)->close(0, "done");
  co_return got;
}

// Provider and requester endpoints on loopback.
struct Nodes {
  Nodes(Pool& pool, std::shared_ptr<BlobStore> provider) {
    auto make = [&](std::vector<std::string> alpns) { return benchkit::loopback_quic_endpoint(pool, std::move(alpns)); };
    server = make({kAlpn, kRaw});
    client = make({});
    auto ch = make_provider_event_channel(pool.io.get_executor());
    asio::co_spawn(pool.io, allow_all(ch.receiver), asio::detached);
    router = Router::create(server);
    BlobProtocolOptions opts;
    opts.blocking = blocking.get_executor();
    router->accept(kAlpn, make_blob_protocol_handler(std::move(provider), ch.sender, opts));
    router->accept(kRaw, raw_sink());
    router->spawn();
  }
  ~Nodes() {
    client->shutdown();
    router->shutdown();
    blocking.join();
  }
  asio::thread_pool blocking{2};
  std::shared_ptr<PeerEndpoint> server, client;
  std::shared_ptr<Router> router;
};

// One verified fetch of the whole blob into `requester`.
inline Result<FetchResult> fetch_once(Pool& pool, Nodes& nodes, const Fixture& f, BlobStore& requester) {
  BlobProtocolOptions opts;
  opts.blocking = nodes.blocking.get_executor();
  return pool.run([&]() -> asio::awaitable<Result<FetchResult>> {
    PeerAddr addr = nodes.server->addr();
    auto conn = co_await nodes.client->connect(std::move(addr), kAlpn, deadline_in(5s));
    if (!conn) co_return std::unexpected(conn.error());
    auto size = co_await request_remote_blob_size(**conn, f.hash);
    if (!size) co_return std::unexpected(size.error());
    auto got = co_await fetch_remote_blob(**conn, requester, f.hash, *size, {}, opts);
    (*conn)->close(0, "done");
    co_return got;
  });
}

// `total` bytes on one raw stream of the same endpoints.
inline bool raw_once(Pool& pool, Nodes& nodes, uint64_t total) {
  return pool.run([&]() -> asio::awaitable<bool> {
    PeerAddr addr = nodes.server->addr();
    co_return co_await send_raw(nodes.client, std::move(addr), total);
  });
}

}  // namespace holvan::blobbench
