// The media server: the answers to the blob protocol's provider events. A
// blob connection is admitted only from a device that is a current teammate
// in some project here; a request only for a blob that a project in which
// that device is a teammate lets its teammates fetch: the originals of its
// head, the previews and proxies made or received for them, its Imara raw
// tiles. Every refusal is one log line.
#pragma once

#include <asio/any_io_executor.hpp>

#include <memory>
#include <string_view>

#include "blobs/blob_protocol.hpp"
#include "node/hub.hpp"
#include "runtime/runtime.hpp"

namespace holvan {

// Whether the device (64 lowercase hex digits) is a current teammate in the
// project: named in names.json by an entry that has not expired, listed in
// peers.json, and of an account that is a member now. Reads the folder's
// files and may replay the members log: blocking work.
bool teammate_of(const Project& project, std::string_view device_hex);

// Whether some project in which the device is a teammate lets it fetch the
// blob named by `hash_text` (64 lowercase hex digits). Each project's set
// of fetchable hashes is kept in the media service's `allowed_cache` for
// the head it was built at; raw tiles are asked of the project each time.
// False while the media service is not set. Blocking work.
bool media_hash_allowed(const Hub& hub, const DeviceId& device, std::string_view hash_text);

// Answers the events one at a time, the blocking part on the run's
// blocking pool (inline without one), until the blob protocol lets go of
// its end of the channel.
Task<> serve_media_blob_requests(std::shared_ptr<Hub> hub, std::shared_ptr<ProviderEventReceiver> events);

// Makes the provider-event channel (room for 64 events), starts its
// answerer on `ex` and returns the blob protocol's end. The answerer holds
// the hub while it runs and ends when the blob protocol lets go of the
// channel.
std::shared_ptr<ProviderEventSender> spawn_media_server(std::shared_ptr<Hub> hub, asio::any_io_executor ex);

}  // namespace holvan
