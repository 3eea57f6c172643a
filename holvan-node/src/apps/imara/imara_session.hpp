// The Imara binding: a project bound to "imara-control" or "imara-headless"
// keeps one `ImaraSession` in its Imara slot. The first operation that finds
// the slot empty connects, relinks and syncs a new session; every operation
// then saves the session's state, runs its core step over an `ImaraAdapter`,
// brings the window up to date (`sync_imara_window`) and, on failure, puts
// the saved state back. Only a failure showing that the window stopped
// answering gives the session up.
//
// The adapter holds an item back while one of its media files is missing
// from the media folder; the sync fetches missing tiles from teammates,
// applies what became ready, pushes the staged changes into the editor and
// offers the window's tiles to teammates.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "apps/app_ops.hpp"
#include "imara/imara.hpp"
#include "node/hub.hpp"

namespace holvan {

inline constexpr std::string_view kImaraNotRunning = "Imara is not running with its control port";
inline constexpr std::string_view kNotBoundToImara = "this project is not bound to Imara";
// Fetch attempts are more than this far apart.
inline constexpr uint64_t kTileAttemptGapMs = 3000;
// Calls taking longer are logged with their parts.
inline constexpr uint64_t kSlowImaraCallMs = 2000;

// An item applied while one of its media files was missing: the connector's
// item under the key when it was first held (none when it had none), and
// the item to apply once every media file is present. A removal is never held.
struct HeldItem {
  std::optional<Item> prior;
  Item wanted;
  bool operator==(const HeldItem&) const = default;
};
using HeldItems = std::map<std::string, HeldItem>;

struct ImaraSavedState {
  HeldItems held_items;
  std::set<std::string> applied_keys;
  bool tracking = false;
};

class ImaraSession {
 public:
  explicit ImaraSession(std::unique_ptr<ImaraConnector> connector);
  // Dropping the connector pushes its staged changes, unless a holder that
  // must not push cleared both of its flags first.
  ~ImaraSession();
  ImaraSession(const ImaraSession&) = delete;
  ImaraSession& operator=(const ImaraSession&) = delete;

  std::unique_ptr<ImaraConnector> connector;
  // When teammates were last asked for missing tiles, on the run's task clock.
  std::optional<uint64_t> last_tile_attempt;
  HeldItems held_items;
  // Keys applied through the adapter while `tracking`.
  std::set<std::string> applied_keys;
  // The window is being filled with the project's first state from teammates.
  bool tracking = false;
  // A held asset named by no hash is logged once per session.
  bool bad_name_logged = false;
  // The state saved at the start of the call that runs now.
  std::optional<ImaraSavedState> saved;
};

ImaraSavedState save_imara_state(const ImaraSession& session);
void restore_imara_state(ImaraSession& session, ImaraSavedState state);

// The connector's copy is stale and nothing staged may reach the editor.
void forget_staged_changes(ImaraConnector& connector);

// An input/output error anywhere in the chain, or "Imara stopped answering"
// anywhere in its whole text: the window is gone, and so is the session.
bool imara_connection_lost(const Error& error);

// What a project's Imara sessions are made with; tests shorten or fix it.
// Used under the Imara slot lock, or while no operation of the project runs.
struct ImaraKeep {
  ImaraConnectorEnv connector_env;
  ImaraChannelEnv channel_env;
  // The frame's stopwatch and the fetch attempts; none: the run's task clock.
  TaskClock* clock = nullptr;
};
ImaraKeep& imara_keep(Project& project);

// The binding's media_dir, else "imara-media" in the project folder.
std::filesystem::path imara_media_folder(const Project& project, const Binding& binding);

// The control port with the token read from the binding's token file, or
// the tool started with "serve"; with the binding's media folder.
Result<std::unique_ptr<ImaraConnector>> connect_imara(Project& project, const Binding& binding);

// The repository's view of a session, for one core step or one relink.
class ImaraAdapter final : public Connector {
 public:
  // `log` gets the once-per-session line about held assets that name no hash.
  explicit ImaraAdapter(ImaraSession& session, std::function<void(std::string_view)> log = {});

  ConnectorInfo describe() const override;
  // The window's items; nothing while `tracking`; a held item reads as
  // applied while the window still shows its `prior`, and is let go once
  // the window's item changed under it.
  Result<ItemMap> items() override;
  // Holds an item while one of its media files is missing.
  Result<> apply(const std::string& key, const Item* item) override;
  std::vector<std::string> summarize(const Item* old, const Item& new_item) const override;

  ImaraSession& session;

 private:
  std::function<void(std::string_view)> log_;
};

// --- Which tiles move (the sync and the tile server) -----------------------

// The names of the held items' assets absent from the media folder, items in
// key order, assets in list order, repeats kept. A name that is no hash is
// left out (and reported in `bad`, when given).
std::vector<std::string> collect_missing_tiles(const HeldItems& held, const std::filesystem::path& media_dir,
                                               std::vector<std::string>* bad = nullptr);
// The held keys whose every asset is present, in key order.
std::vector<std::string> collect_imara_keys(const HeldItems& held, const std::filesystem::path& media_dir);
// The document's tiles not offered yet, ascending.
std::vector<std::string> collect_unoffered_tiles(const std::set<std::string>& document_tiles,
                                                 const std::set<std::string>& offered);

// After every call: fetch missing tiles, apply what became ready, end the
// first filling, push the staged changes, offer the window's tiles. Fails
// only in the middle three steps. Under the Imara slot lock, on a thread
// that may block (never an io thread: the fetch waits on the runtime).
Result<> sync_imara_window(Project& project, ImaraSession& session);

// The Imara form of the app operations.
Result<> with_imara_window(Project& project, const Binding& binding, Hub& hub, const ConnectorBody& body);

}  // namespace holvan
