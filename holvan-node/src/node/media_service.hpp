// The node's media side for one run: the `MediaService` record (blob store,
// media folder, previews index, the media code's working state) and opening
// it at node start (`start_media`). The media server that answers from it is
// media/'s, started through `NodeParts::media_server`.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "blobs/blob_protocol.hpp"
#include "blobs/blob_store.hpp"
#include "node/hub.hpp"
#include "json.hpp"
#include "node/media_records.hpp"
#include "runtime/runtime.hpp"

namespace holvan {

// The hashes that teammates may fetch from one project, as of its head.
// While `building` (the build's number, never 0), the set is being made
// and answers nothing; only that build may store its set, so a drop or a
// later build meanwhile keeps it from being stored.
struct AllowedHashes {
  std::optional<ObjectId> head;
  std::set<std::string> hashes;
  uint64_t building = 0;
};

struct MediaService {
  MediaService(std::shared_ptr<BlobStore> store, std::filesystem::path media_dir, PreviewIndex previews)
      : store(std::move(store)), media_dir(std::move(media_dir)) {
    this->previews.value = std::move(previews);
  }
  const std::shared_ptr<BlobStore> store;
  const std::filesystem::path media_dir;  // <home>/media
  Guarded<PreviewIndex> previews;         // what previews.json holds
  AsyncMutex make_lock;                   // one preview or proxy made at a time
  std::atomic<bool> prevex_unsupported{false};
  Guarded<std::map<uint64_t, DeviceId>> connections;        // admitted blob connections
  Guarded<std::map<ObjectId, AllowedHashes>> allowed_cache;  // per project
  Guarded<std::map<std::string, Json>> original_fetches;     // last "original" event per fetch
  std::atomic<bool> no_previews_ahead{false};
};

// The previews index in <media_dir>/previews.json; empty when the file is
// missing, unreadable or not wholly an object of offers (the last two logged,
// naming the file).
PreviewIndex read_previews_index(const std::filesystem::path& media_dir);

// Creates <home>/media/previews (and <home>/media), opens the blob store in
// <home>/media/store and reads the previews index. Blocking.
Result<std::shared_ptr<MediaService>> start_media(const std::filesystem::path& home);

}  // namespace holvan
