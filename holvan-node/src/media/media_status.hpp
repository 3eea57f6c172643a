// The two media operations the local API relays: "media" (where the app
// shows each photo from and how far a fetch of its original has come) and
// "fetch-original" (start the fetch of one photo's original). A Cadra project
// goes to its binding's footage forms unchanged; every other binding is
// answered here from the head's originals, the catalog (Sorel only),
// media.json and the table of original fetches.
//
// One fetch per original: the "downloading" test and the first entry are
// made in one hold of the `original_fetches` lock, every check that can fail
// comes before it, and an entry written is always followed by its worker.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "json.hpp"
#include "node/hub.hpp"
#include "node/media_records.hpp"

namespace holvan {

inline constexpr std::string_view kNoSuchPhoto = "no such photo in the project";

// Whether a fetch table entry is a running fetch: an object whose "state" is "downloading".
bool is_downloading(const Json& entry);

// One status entry per original, in name order: "download" (the fetch
// table's entry or null), "key", "name" and "shown_from" (media.json's, or
// null), "original_mb".
Json::Array media_status_entries(const std::map<std::string, AssetRef>& originals, const MediaIndex& index,
                                 const std::map<std::string, Json>& fetches);

// The "media" answer. Blocking: reads the store, the folder and the app.
Result<Json> media_status(Hub& hub, Project& project);

// Starts a photo's original fetch as a task of its own.
using PhotoWorkerStart = std::function<void(const std::string& name, const AssetRef& original,
                                            const std::shared_ptr<Hub>& hub, const std::shared_ptr<Project>& project)>;

// The "fetch-original" answer. Blocking. Without `start` the worker runs on
// the run's executor; before a run has one, the media side counts as not
// started.
Result<Json> fetch_photo_original(const std::shared_ptr<Hub>& hub, const std::shared_ptr<Project>& project,
                                  std::string_view key, const PhotoWorkerStart& start = {});

}  // namespace holvan
