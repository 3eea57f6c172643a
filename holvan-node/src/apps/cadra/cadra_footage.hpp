// A Cadra project's footage: the original video files its clips use. A
// teammate's computer may lack an original; until it arrives the window
// shows a proxy, or nothing. Here: pointing the window at a fetched
// original, attaching proxies and switching them on, the footage status the
// local API reports, starting the download of a clip's footage, the window
// operations the media side reads, and proxies made with Cadra's tool.
//
// Locks: whoever runs `cadra_relink_original_op` or `cadra_bring_footage_op`
// holds the project's `media_lock`; the window operations take the Cadra app
// lock themselves, so nothing here takes `media_lock` under it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/binding.hpp"
#include "cadra/cadra.hpp"
#include "node/hub.hpp"
#include "node/media_records.hpp"

namespace holvan {

// --- In the window ---------------------------------------------------------

// Points the window's media item of a footage at its fetched original (a
// shown proxy or a missing file), then saves a control-port window's project
// file. Nothing at all while the window shows another project. `path` must
// hold the blob `media_key` names, verified (its hash is taken as known).
Result<> cadra_relink_original_op(Project& project, const Binding& binding, Hub& hub, std::string_view media_key,
                                  const std::string& path);

struct FootageBrought {
  std::optional<ObjectId> version;  // recorded before the footage changed
  size_t taken = 0;                 // parked items, and clips whose footage came, the window took now
  size_t changed = 0;               // relinks and attached proxies sent
};

// Records the window, points every missing file at its original (else
// attaches its proxy, once per item and session), switches proxies on once
// per session, offers the parked items again, puts in the head's clips whose
// footage is here now but not in the window, and saves. `records` is
// cadra.json's footage as the caller just read it. Nothing while waiting.
Result<FootageBrought> cadra_bring_footage_op(Project& project, const Binding& binding, Hub& hub,
                                              const std::map<std::string, CadraMedia>& records);

// --- What the window and its session hold (each takes the app lock) --------

Result<std::optional<uint64_t>> cadra_window_block_op(Project& project, Hub& hub);
Result<std::vector<std::string>> cadra_waiting_keys_op(Project& project, Hub& hub);
Result<size_t> cadra_waiting_count_op(Project& project, Hub& hub);
// The footage table after reading the window again.
using FootageLinks = std::map<std::string, CadraWindowMedia>;
Result<FootageLinks> cadra_footage_table_op(Project& project, Hub& hub);
// Whether this session attached a proxy to the window's media item. Only
// while no app lock is held.
bool has_attached_proxy(Project& project, uint64_t item);
// The footage's file on this computer as the window knows it, or none.
Result<std::optional<std::string>> cadra_footage_path(Project& project, Hub& hub, std::string_view media_key);

// --- Status ------------------------------------------------------------------

// The head's footage: media key -> the original's asset; of several items
// with one key, the one whose name sorts last. Kept per head in the
// project's `CadraKeep`; takes the app lock, so never under it.
using FootageList = std::map<std::string, AssetRef>;
Result<FootageList> list_footage(Project& project);

// Megabytes of 10^6 bytes, rounded to two decimals, halves away from zero.
double original_mb(uint64_t size);

struct FootageStates {
  Json::Array entries;  // in key order
  uint64_t from_original = 0;
  uint64_t from_proxy = 0;
  uint64_t waiting = 0;
};
// `attached` tells whether the session attached a proxy to a media item.
FootageStates footage_states(const FootageList& footage, const FootageLinks& links, const CadraState& state,
                             const std::function<bool(uint64_t)>& attached, const std::map<std::string, Json>* records);

// The "media" answer of a Cadra project.
Result<Json> footage_media_status(Hub& hub, Project& project);

// Only a node started without a run (a test's) has no footage worker.
inline constexpr std::string_view kNoFootageWorker = "no footage worker runs in this node";
// The "fetch-original" answer: "all", a media key, or a clip's key. A
// download is started only where a footage worker can be started.
Result<Json> fetch_clip_footage(const std::shared_ptr<Hub>& hub, const std::shared_ptr<Project>& project,
                                std::string_view key);

// --- Proxies made by the tool -------------------------------------------------

inline constexpr std::chrono::milliseconds kProxyJobLimit{30 * 60 * 1000};
// Starts Cadra's tool, imports the original into a throw-away project and
// has the tool's proxy job make a proxy in `destination`; its path. The
// tool is stopped and waited for on every way out.
Result<std::string> make_proxy_headless(const std::string& tool, const std::string& original,
                                        const std::filesystem::path& destination,
                                        std::chrono::milliseconds job_limit = kProxyJobLimit);

}  // namespace holvan
