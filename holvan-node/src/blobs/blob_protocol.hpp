// The blob transfer over the peer endpoint: a protocol handler that serves
// the local blob store on connections of `kBlobAlpn`, asking the daemon
// (through a channel of provider events) before it serves each connection
// and each request, and the requesting side that proves a blob's size and
// fetches the groups the local store lacks.
//
// Each request goes on a bidirectional stream in the form of blob_transfer.hpp
// (several requests may follow one another on a stream). Two further
// request kinds are known only to be refused without asking the daemon:
// several blobs at once ('M') and a push ('P'); the stream ends after the
// refusal. A refused connection is closed with `kBlobCloseRefused` and a
// reason that says permission was denied.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "blobs/blob_store.hpp"
#include "blobs/blob_transfer.hpp"
#include "peer/peer_endpoint.hpp"

namespace holvan {

// The blob protocol's identifier, next to the sync protocol's "holvan/sync/1".
inline constexpr std::string_view kBlobAlpn = "holvan/blobs/1";

inline constexpr uint8_t kBlobRequestMany = 'M';
inline constexpr uint8_t kBlobRequestPush = 'P';

// Close code and reason of a connection the daemon refused.
inline constexpr uint64_t kBlobCloseRefused = 1;
inline constexpr std::string_view kBlobRefusedReason = "permission denied by the provider";

// The daemon's answer to an event that asks. Answering twice keeps the first
// answer; an event dropped unanswered counts as refused. Move-only.
class ProviderReply {
 public:
  struct State;
  ProviderReply() = default;
  explicit ProviderReply(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ProviderReply(ProviderReply&&) noexcept = default;
  ProviderReply& operator=(ProviderReply&& other) noexcept;
  ~ProviderReply();
  void allow() { answer(true); }
  void refuse() { answer(false); }

 private:
  void answer(bool allowed);
  std::shared_ptr<State> state_;
};

// A peer connected; the connection is served only once allowed. `remote` is
// the peer's device id (the blob protocol always knows it: the handshake
// proved it).
struct BlobClientConnected {
  uint64_t connection_id = 0;
  std::optional<DeviceId> remote;
  ProviderReply reply;
};
// A connection that was announced by BlobClientConnected ended.
struct BlobConnectionClosed {
  uint64_t connection_id = 0;
};
// A request for one blob (a get, or a size request, which asks for the last
// group) on an allowed connection; served only once allowed.
struct BlobGetRequestReceived {
  uint64_t connection_id = 0;
  ObjectId hash;
  GroupRanges ranges;
  ProviderReply reply;
};
using ProviderEvent = std::variant<BlobClientConnected, BlobConnectionClosed, BlobGetRequestReceived>;

struct ProviderChannelState;

// The blob protocol's end of the channel. When the last handle goes, the
// receiver sees the end of the events.
class ProviderEventSender {
 public:
  explicit ProviderEventSender(std::shared_ptr<ProviderChannelState> state) : state_(std::move(state)) {}
  ~ProviderEventSender();
  ProviderEventSender(const ProviderEventSender&) = delete;
  ProviderEventSender& operator=(const ProviderEventSender&) = delete;
  // Each waits while the channel is full. An ask answers false when the
  // receiver is gone or dropped the event unanswered.
  asio::awaitable<bool> ask_connected(uint64_t connection_id, std::optional<DeviceId> remote);
  asio::awaitable<void> connection_closed(uint64_t connection_id);
  asio::awaitable<bool> ask_get(uint64_t connection_id, ObjectId hash, GroupRanges ranges);

 private:
  std::shared_ptr<ProviderChannelState> state_;
};

// The daemon's end. Dropping it makes every later ask answer refused.
class ProviderEventReceiver {
 public:
  explicit ProviderEventReceiver(std::shared_ptr<ProviderChannelState> state) : state_(std::move(state)) {}
  ~ProviderEventReceiver();
  ProviderEventReceiver(const ProviderEventReceiver&) = delete;
  ProviderEventReceiver& operator=(const ProviderEventReceiver&) = delete;
  // The next event; none once every sender is gone.
  asio::awaitable<std::optional<ProviderEvent>> next();

 private:
  std::shared_ptr<ProviderChannelState> state_;
};

struct ProviderEventChannel {
  std::shared_ptr<ProviderEventSender> sender;
  std::shared_ptr<ProviderEventReceiver> receiver;
};
// Holds up to `capacity` waiting events; a sender waits beyond that.
ProviderEventChannel make_provider_event_channel(asio::any_io_executor ex, size_t capacity = 64);

struct BlobProtocolOptions {
  // Where store work that may block for long runs (opening a partial blob,
  // which reserves its space on disk, verifying and writing what arrives,
  // reading and sending what is served, completing a fetched blob);
  // nothing: the calling task's own executor.
  std::optional<asio::any_io_executor> blocking;
  // How long either side waits for the bytes it expects next (the next
  // request, the rest of an answer) before it gives the stream up.
  std::chrono::milliseconds stall{60000};
  // Serving side: told the group bytes of each batch of an answer once the
  // peer has them (over QUIC: once it acknowledged them), so that a test
  // can tell how much was sent. Called from the transport's thread; it must
  // not block.
  std::function<void(uint64_t group_bytes)> group_bytes_sent;
};

// A fetch reads an answer in pieces of kBlobFetchPiece bytes and reads up to
// kBlobFetchPiecesAhead of them ahead of the one it verifies and writes: at
// most that much of what arrived is not yet in the store.
inline constexpr size_t kBlobFetchPiece = 1u << 20;
inline constexpr size_t kBlobFetchPiecesAhead = 8;

// The handler of `kBlobAlpn` connections. Without a sender every connection
// is refused.
std::shared_ptr<ProtocolHandler> make_blob_protocol_handler(std::shared_ptr<BlobStore> store,
                                                            std::shared_ptr<ProviderEventSender> events,
                                                            BlobProtocolOptions options = {});

// Bytes of the verified answer for `ranges` of a blob of `size` bytes (group
// bytes and the pairs of every node the walk enters).
uint64_t blob_response_len(uint64_t size, const GroupRanges& ranges);

// Requester side, on a connection of `kBlobAlpn`. A refusal fails with an
// error whose text holds "permission denied" (kind permission); a blob the
// peer lacks with kind not_found. A failure caused by the connection's end
// carries how it ended (with the peer's reason) as its outer message.
asio::awaitable<Result<uint64_t>> request_remote_blob_size(PeerConnection& conn, ObjectId hash,
                                                           BlobProtocolOptions options = {});

// Fetches the groups of `hash` (with proven `size`) that `store` lacks and
// completes the blob, on one stream of `conn`. The space of a new partial
// blob is reserved before anything is written; a full disk fails before any
// request is sent. Whatever verified groups arrived stay in the store when
// it fails or the connection ends. `progress` gets the group bytes received
// so far in this fetch; it is called from the thread that verifies (the
// blocking executor when one is given), one call at a time.
asio::awaitable<Result<FetchResult>> fetch_remote_blob(PeerConnection& conn, BlobStore& store, ObjectId hash,
                                                       uint64_t size, FetchProgress progress = {},
                                                       BlobProtocolOptions options = {});
// The same into a partial blob the caller opened (BlobStore::open_partial
// with the proven size), for a caller that opens it together with other
// store work of its own.
asio::awaitable<Result<FetchResult>> fetch_remote_blob(PeerConnection& conn, std::shared_ptr<PartialBlob> partial,
                                                       FetchProgress progress = {}, BlobProtocolOptions options = {});

}  // namespace holvan
