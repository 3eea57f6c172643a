// The Cadra binding: every app operation on a project bound to
// "cadra-control" or "cadra-headless" runs in one window session,
// `with_cadra_window`. On each call it decides afresh whether the window
// may be used as this project's: it connects when no connection is held,
// notices by the window's id block that another project file was opened,
// waits while the window shows another project (the adapter then answers the
// head's items, so nothing of that file is recorded, and nothing is applied
// to it), links the window (a fresh id block and a relink against the head)
// when that is needed, runs the operation over a `CadraAdapter`, and asks the
// window to save its project file when items were applied to it. Any failure
// throws the whole session away, so the next call starts clean.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "node/binding.hpp"
#include "apps/cadra/cadra_adapter.hpp"
#include "cadra/cadra.hpp"
#include "node/hub.hpp"

namespace holvan {

inline constexpr std::string_view kCadraNotRunning = "Cadra is not running with its control port";
inline constexpr std::string_view kNotBoundToCadra = "this project is not bound to Cadra";
inline constexpr std::string_view kSwitchedWhileLinking =
    "the Cadra window opened another project file while it was being linked";

// The session of a bound window, held in `Project::cadra_link`; its mutex is
// the Cadra app lock.
struct CadraLink {
  CadraLink(CadraConnector connector, bool control_port);

  CadraConnector connector;
  std::optional<uint64_t> block;     // claimed at the last link; none while not linked
  ParkedItems parked;                // items the window did not take yet
  UntakenClips untaken;              // clips the window was never given, for want of footage
  std::set<uint64_t> attached_media;  // media items whose proxy this session attached
  bool needs_link = true;
  bool proxies_on = false;
  bool waiting_logged = false;
  bool control_port = true;  // only a window's project file is saved, never the tool's
};

// What a Cadra project keeps across its sessions; used under the Cadra app lock.
struct CadraKeep {
  // Footage hashes: a reconnect reads no file that did not change.
  std::shared_ptr<FileHashCache> hashes = std::make_shared<FileHashCache>();
  // None: large files on every core, as the blob store hashes them.
  FileHasher hasher;
  CadraHeadItems head_items;
  // The footage list of one head (media key -> original), which never
  // changes: the status is asked for often and would read every clip again.
  struct HeadFootage {
    std::optional<ObjectId> head;
    std::shared_ptr<const std::map<std::string, AssetRef>> list;
  } head_footage;
  // How long one window request may take; tests shorten it.
  std::chrono::milliseconds read_timeout{90'000};
};
CadraKeep& cadra_keep(Project& project);

// An operation run in the session: the link (for the footage operations that
// work on the connector itself) and the adapter built for this call.
using CadraBody = std::function<Result<>(CadraLink&, CadraAdapter&)>;

// Runs `body` against the project's Cadra window, connecting by `binding`
// when no session is held. Blocks.
Result<> with_cadra_window(Project& project, const Binding& binding, Hub& hub, const CadraBody& body);

// The file of a footage as the window knows it, for a teammate's media
// request; none when the window knows no file of it here.
Result<std::optional<std::string>> cadra_media_file(Project& project, Hub& hub, std::string_view media_key);

}  // namespace holvan
