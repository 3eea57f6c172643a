// Fetches one blob from a node over QUIC on loopback into a blob store and
// ends with 0 once the store holds it complete. The killed-fetch test kills
// it at random points and starts it again on the same store.
//
//   blob-fetch-child STORE NODE_ID PORT HASH
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "blobs/blob_protocol.hpp"
#include "peer/quic_endpoint.hpp"

using namespace holvan;
using namespace std::chrono_literals;

namespace {

int failed(const std::string& what) {
  std::fprintf(stderr, "blob-fetch-child: %s\n", what.c_str());
  return 1;
}

asio::awaitable<Result<uint64_t>> fetch(PeerEndpoint& ep, BlobStore& store, DeviceId node, uint16_t port,
                                        ObjectId hash, asio::any_io_executor blocking) {
  PeerAddr addr{node, {asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port)}};
  std::string alpn(kBlobAlpn);
  auto conn = co_await ep.connect(std::move(addr), std::move(alpn), deadline_in(60s));
  if (!conn) co_return std::unexpected(std::move(conn).error());
  auto size = co_await request_remote_blob_size(**conn, hash);
  if (!size) co_return std::unexpected(std::move(size).error());
  BlobProtocolOptions opts;
  opts.blocking = blocking;
  auto got = co_await fetch_remote_blob(**conn, store, hash, *size, {}, opts);
  (*conn)->close(0, "done");
  if (!got) co_return std::unexpected(std::move(got).error());
  co_return got->received;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return failed("usage: blob-fetch-child STORE NODE_ID PORT HASH");
  auto node = parse_device_id(argv[2]);
  auto hash = parse_blob_hash(argv[4]);
  const long port = std::strtol(argv[3], nullptr, 10);
  if (!node || !hash || port <= 0 || port > 65535) return failed("bad arguments");

  BlobStoreOptions store_opts;
  // No checkpoint while it runs: after a kill, only what the store finds
  // again in its files spares a second transfer.
  store_opts.flush_every = uint64_t{1} << 50;
  auto store = open_blob_store(argv[1], store_opts);
  if (!store) return failed(store.error().long_form());

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
  asio::thread_pool blocking(2);

  QuicEndpointConfig cfg;
  cfg.secret_key = SecretKey::generate();
  cfg.bind = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
  // A stream window that does not grow: the node can send at most this
  // much more than the fetch has read (the test's bound counts on it).
  TransportConfig transport;
  transport.max_stream_window = 0;
  transport.max_window = 0;
  transport.handshake_timeout = 60s;
  cfg.transport = transport;
  auto ep = bind_quic_endpoint(io.get_executor(), std::move(cfg));
  if (!ep) return failed(ep.error().long_form());

  auto pending = asio::co_spawn(
      io, fetch(**ep, **store, *node, uint16_t(port), *hash, blocking.get_executor()), asio::use_future);
  Result<uint64_t> got = pending.get();
  (*ep)->shutdown();
  work.reset();
  for (auto& t : threads) t.join();
  blocking.join();
  if (!got) return failed(got.error().long_form());
  auto st = (*store)->status(*hash);
  if (!st || !st->complete()) return failed("the store does not hold the blob whole");
  std::printf("received %llu\n", static_cast<unsigned long long>(*got));
  return 0;
}
