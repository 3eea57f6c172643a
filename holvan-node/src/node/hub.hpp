// The state every task of one signed-in run shares: the `Hub` (device
// identity and certificate, the registry of open projects, the event channel
// for the apps, the once-set endpoint and media handles, the boot number, the
// sign-out notifier, the projects left during the run, a guard per project
// id for joins) and each open `Project` (folder, genesis, store, head
// channel, locks, teammate bookkeeping, binding, app slots, sync sets,
// `left` flag).
//
// Lock order within a project: `work_lock`, then `media_lock`, then one app
// slot lock. Every other lock here is a short blocking lock held only to
// copy, insert or remove, never two at once and never across a wait; the app
// slot locks alone are held across an app operation, which then runs on the
// blocking pool. A join's guard is held across the join's network wait; no
// project lock is taken under it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "node/binding.hpp"
#include "account/device_files.hpp"
#include "json.hpp"
#include "project.hpp"
#include "repo.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "signed_record.hpp"
#include "signing.hpp"
#include "store.hpp"
#include "workflow.hpp"

namespace holvan {

// Defined by the subsystems that own them; the node only holds them.
struct MediaService;     // the media side, one per run
class PeerEndpoint;      // the running peer-to-peer endpoint
class SorelConnector;    // a held Sorel connection
struct SorelKeep;        // what a Sorel project keeps across its sessions
struct CadraLink;        // the link state of a bound Cadra window
struct CadraKeep;        // what a Cadra project keeps across its sessions
class ImaraSession;      // a held Imara session; dropping it pushes its pending changes first
struct ImaraKeep;        // what a project's Imara sessions are made with
struct TileTables;       // the Imara binding's raw-tile tables
struct ObjectStream;     // an object stream built for a teammate
struct CheckedRefsMemo;  // the approval workflow's last ref table and the set sizes it came from
struct MembersMemo;      // the last replayed members state and the set size it came from
struct RefScanMemo;      // what the stored ref updates give the watch exchange, moved on by new ones
struct ClashListMemo;    // the clash list of the last head tree listed
struct OriginalsMemo;    // the originals of the last head listed
struct AppTaskEnv;       // what the run's app tasks and teammate watchers are started with
struct ShareEnv;         // what the sharing code runs with
class QuestionSessions;  // the question sessions held with the teammates

// A value under its own short blocking lock.
template <typename T>
struct Guarded {
  mutable std::mutex mu;
  T value{};

  T get() const {
    std::lock_guard lock(mu);
    return value;
  }
  template <typename F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mu);
    return std::forward<F>(f)(value);
  }
  template <typename F>
  decltype(auto) with(F&& f) const {
    std::lock_guard lock(mu);
    return std::forward<F>(f)(value);
  }
};

// ---------------------------------------------------------------------------
// Identity

class Identity {
 public:
  Identity(std::filesystem::path home, SigningKey key, SignedClaim certificate)
      : home(std::move(home)), key(std::move(key)), certificate_(std::move(certificate)) {}
  Identity(Identity&& o) : home(o.home), key(o.key), certificate_(*o.certificate()) {}

  const std::filesystem::path home;
  const SigningKey key;

  // The current certificate; a reader keeps the one it took even after a replacement.
  std::shared_ptr<const SignedClaim> certificate() const { return certificate_.share(); }
  void replace_certificate(SignedClaim cert) { certificate_.replace(std::move(cert)); }
  // The cell itself, for the renewal task.
  CertificateCell& certificate_cell() { return certificate_; }

 private:
  CertificateCell certificate_;
};

// ---------------------------------------------------------------------------
// Project

// What the window shows instead of the head.
struct ShownVersion {
  std::string account;             // whose work is shown
  std::vector<std::string> keys;   // the item keys shown from `version`
  std::string side;                // "member" or "main"
  ObjectId version;                // the member's version
  bool operator==(const ShownVersion&) const = default;
};

// The toy editor's app.json as this daemon last read or wrote it: when the
// file still holds these bytes, its items need no parse, and a write copies
// the values of the items that did not change.
struct ToyFile {
  bool known = false;
  Bytes bytes;
  std::map<std::string, Item> items;
  // Where each item's `"key": value` lies in `bytes`, in key order; known
  // only when the bytes were written here (a hand-written file has its own layout).
  bool laid_out = false;
  std::vector<std::pair<size_t, size_t>> spans;
  // The keys of `spans`, in the same order, kept up to date by each write
  // that copied its unchanged entries from the last file.
  std::vector<std::string> keys;
  // The file's device, inode, size and change times when it held `bytes`:
  // while they stay, the file is not read again. Empty: read it.
  std::string identity;
  // The next read or write goes here first: large buffers kept, not faulted in anew.
  Bytes scratch;
  // What the toy editor knew of its last recording when it gave `items` back.
  std::optional<uint64_t> recorded;
  std::set<std::string> unrecorded;
};

// Where the blocking work a project puts off runs: an alarm of `clock` on
// `io` hands it to the `blocking` pool. Filled by the run.
struct LaterWork {
  TaskClock* clock = nullptr;
  asio::any_io_executor io;
  asio::thread_pool* blocking = nullptr;
};

// What the project holds from syncing and the approval workflow.
struct ProjectSyncState {
  Guarded<std::set<ObjectId>> ref_ids;     // ids of the stored ref updates (refs.json)
  Guarded<std::set<ObjectId>> member_ids;  // ids of the stored members-log entries (members.json)
  Guarded<std::string> last_review_text;   // the last review report sent; empty when loaded
  Guarded<std::optional<ShownVersion>> shown;
  // Caches of the checked ref table, filled by readers of a const project:
  // settled verdicts on ref updates (emptied whenever member_ids grows), the
  // versions that passed their check (only grows), those of them whose whole
  // history passed too (only grows) and the last table.
  mutable Guarded<std::unordered_map<ObjectId, bool>> ref_verdicts;
  mutable Guarded<std::unordered_set<ObjectId>> checked_versions;
  mutable Guarded<std::unordered_set<ObjectId>> checked_histories;
  // The ref updates whose signature and certificate passed (only grows).
  mutable VerifiedRefs verified_refs;
  // Changed in place only under checked_refs_turn (and its own lock), which
  // one builder of the table holds at a time.
  mutable Guarded<std::shared_ptr<CheckedRefsMemo>> checked_refs_memo;
  mutable std::mutex checked_refs_turn;
  mutable Guarded<std::shared_ptr<RefScanMemo>> ref_scan_memo;
  mutable Guarded<std::shared_ptr<const MembersMemo>> members_memo;
  mutable Guarded<std::shared_ptr<const ClashListMemo>> clashes_memo;
  // Taken in turn by the writers of refs.json and members.json, across the
  // write and its fsyncs; only ever on the blocking side, never with the
  // sets' own locks held.
  std::mutex refs_file_turn;
  std::mutex members_file_turn;
  // Ids added to ref_ids so far (changed under its lock), and how many of
  // them the last refs.json write held (under refs_file_turn): a save whose
  // ids a write that came after it already holds writes nothing more.
  uint64_t refs_added = 0;
  uint64_t refs_written = 0;
  // Each ref update is recorded in the project database when it is saved;
  // refs.json follows at most once a second (see node/sync_sets.hpp). The
  // ids not recorded yet (under ref_ids' lock), how many of the added ones
  // are recorded, when the file was last written (steady ms) and whether a
  // later write is due (under refs_file_turn).
  std::vector<ObjectId> refs_unrecorded;
  // The ids this run added to ref_ids, in that order (under its lock): what
  // the memos cover is a prefix of it, so the updates new to a memo are its tail.
  std::vector<ObjectId> ref_order;
  uint64_t refs_recorded = 0;
  std::optional<uint64_t> refs_file_written_ms;
  bool refs_file_due = false;
  // Where that later write runs; none: each save writes the file itself.
  Guarded<std::shared_ptr<const LaterWork>> later;
};

// The last run number heard from each teammate device (see node/teammate_boots.hpp).
struct TeammateBoots {
  std::map<std::string, uint64_t> last;  // device id -> boot number
  bool unsaved = false;                  // `last` changed since boots.json was written
  bool saving = false;                   // a save runs, and writes again while `unsaved`
};

// Who is told when a teammate's daemon is heard to have started again: a
// fetch under way with it holds connections to the run that died, which
// would stay silent until their idle time-out.
class TeammateRestarts {
 public:
  using Listener = std::function<void(const std::string& device)>;
  // A handle for remove().
  uint64_t add(Listener listener);
  void remove(uint64_t handle);
  // Calls every listener with `device`, none of them under the list's lock.
  void notify(const std::string& device) const;

 private:
  mutable std::mutex mu_;
  uint64_t next_ = 0;
  std::map<uint64_t, std::shared_ptr<const Listener>> listeners_;
};

struct StreamCacheKey {
  std::vector<ObjectId> have;
  ObjectId head;
  auto operator<=>(const StreamCacheKey&) const = default;
};

class Hub;

struct Project : std::enable_shared_from_this<Project> {
  Project(std::filesystem::path folder, ProjectInfo info, std::unique_ptr<ObjectStore> store, Binding binding);
  // Writes what refs.json still lacks.
  ~Project();
  Project(const Project&) = delete;
  Project& operator=(const Project&) = delete;

  const ObjectId& id() const { return info.id; }

  const std::filesystem::path folder;
  const ProjectInfo info;
  const std::unique_ptr<ObjectStore> store;

  // New heads for the sync protocol's serving side; may carry the project id
  // when the project has no head: receivers read `head` themselves.
  BroadcastChannel<ObjectId> head_updates{64};
  AsyncMutex work_lock;   // outermost: recording the app, bringing changes in, API changes
  AsyncMutex media_lock;  // after work_lock, before an app slot lock

  Guarded<std::map<StreamCacheKey, std::shared_ptr<const ObjectStream>>> stream_cache;
  Guarded<std::set<std::string>> watched;                                   // device ids with a watch task
  Guarded<std::map<std::string, std::shared_ptr<Notifier>>> watch_restarts;  // device id -> its task's notifier
  // The newest head each teammate device pushed to this daemon's watch of
  // it: that device holds it, so a push to it need not carry it again.
  Guarded<std::map<std::string, ObjectId>> teammate_heads;
  Guarded<TeammateBoots> peer_boots;
  TeammateRestarts teammate_restarts;
  // Devices whose first "boot" woke the watcher, with the peer socket of
  // the session that brought it (none when the transport cannot tell): the
  // watcher starts anew at once unless its session reaches that same socket.
  Guarded<std::map<std::string, std::optional<std::string>>> first_boot_wakes;
  Guarded<std::map<std::string, std::string>> connected_teammates;          // device id -> certificate name

  Guarded<Binding> binding;
  // The app slots; each mutex is that app family's app lock.
  Guarded<std::shared_ptr<SorelConnector>> sorel_session;
  std::shared_ptr<SorelKeep> sorel_keep;  // made and used under sorel_session's lock
  Guarded<std::shared_ptr<CadraLink>> cadra_link;
  std::shared_ptr<CadraKeep> cadra_keep;  // made and used under cadra_link's lock
  Guarded<std::shared_ptr<ImaraSession>> imara_session;
  std::shared_ptr<ImaraKeep> imara_keep;  // made and used under imara_session's lock

  // The recording cache of the bound app; used only under that app's slot lock.
  AppStateCache app_cache;
  // app.json as the toy editor last read or wrote it; used only under its lock.
  ToyFile toy_file;
  // The app.json files replaced since the folder was last flushed (as
  // file_identity gives them): a power cut may bring any of them back.
  mutable Guarded<std::vector<std::string>> app_files_unflushed;

  OnceCell<std::shared_ptr<MediaService>> media;
  mutable Guarded<std::shared_ptr<const OriginalsMemo>> originals_memo;
  OnceCell<std::weak_ptr<Hub>> hub;
  OnceCell<std::shared_ptr<TileTables>> tile_tables;
  OnceCell<std::shared_ptr<QuestionSessions>> question_sessions;

  ProjectSyncState sync;
  // When a teammate's push last made a merge here (steady clock, ns); 0: never.
  std::atomic<int64_t> merged_at_ns{0};
  std::atomic<bool> left{false};
  // This run learnt from the service that this account is no longer on the
  // project; and that its retry lines for a changed service key were told.
  std::atomic<bool> no_longer_member{false};
  std::atomic<bool> service_key_told{false};
  // The teammates (device ids) whose sessions here were refused for a
  // certificate signed with a key the project does not trust, told once each.
  Guarded<std::set<std::string>> key_refusals_told;
  // When the service was last asked whether this account is still on it (task clock, ms; 0: never).
  std::atomic<uint64_t> own_standing_asked_ms{0};

  // Serialises the read-change-write of the folder's list files (peers.json, names.json, kept.json).
  std::mutex folder_files_lock;
};

// ---------------------------------------------------------------------------
// Hub

// One async mutex per project id, made on first use; an entry lives only
// while a task holds or waits for its mutex.
class ProjectIdGuards {
 public:
  std::shared_ptr<AsyncMutex> guard(const ObjectId& id);
  // Ids with a live entry.
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<ObjectId, std::weak_ptr<AsyncMutex>> guards_;
};

// Registry hashing, seeded afresh each run.
struct SeededIdHash {
  uint64_t seed;
  size_t operator()(const ObjectId& id) const noexcept;
};
using ProjectMap = std::unordered_map<ObjectId, std::shared_ptr<Project>, SeededIdHash>;

// The running node as sign-out and renewal reach it: events go out on the
// Hub's channel, a sign-out wakes its `signed_out` notifier.
class HubHooks final : public EventSink, public SignOutNotifier {
 public:
  explicit HubHooks(Hub& hub) : hub_(hub) {}
  void emit(const Json& event) override;
  void notify() override;

 private:
  Hub& hub_;
};

class Hub {
 public:
  explicit Hub(Identity identity, ProjectMap projects = make_project_map());
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  static ProjectMap make_project_map();

  Identity identity;
  BroadcastChannel<Json> node_events{1024};

  mutable std::shared_mutex projects_lock;
  ProjectMap projects;

  OnceCell<std::shared_ptr<PeerEndpoint>> endpoint;
  OnceCell<std::shared_ptr<MediaService>> media;
  OnceCell<std::shared_ptr<AppTaskEnv>> app_tasks;  // filled when the run starts its tasks
  OnceCell<std::shared_ptr<ShareEnv>> share;
  const uint64_t boot;
  Notifier signed_out;
  // When this device last asked the service for a project's members, in
  // the sharing clock's milliseconds.
  Guarded<std::unordered_map<ObjectId, uint64_t>> members_asked;
  Guarded<std::unordered_map<ObjectId, std::shared_ptr<Project>>> left_projects;
  // Set when the run ends: teammate watchers end as they do when their project is left.
  std::atomic<bool> stopping{false};
  // Set with `stopping`: the media workers' waits end on it. Shared, so a
  // worker that holds the Hub only weakly can wait on it.
  const std::shared_ptr<EndFlag> run_end = std::make_shared<EndFlag>();
  // Joins of one project wait for each other, so the later one finds it registered.
  ProjectIdGuards joins;
  // Held by one join at a time from the choice of its folder until that
  // folder's `project` names it, so two projects whose ids begin alike
  // never take one folder. Taken on the blocking pool only.
  std::mutex join_folders;

  // Where the projects' put-off file writes run while the run lasts.
  Guarded<std::shared_ptr<const LaterWork>> later;

  HubHooks hooks{*this};
  // What sign-out and renewal are handed to reach this run.
  AccountHooks account_hooks() { return AccountHooks{&hooks, &hooks}; }
};

// The project whose 64-digit id is `text` or (local API) begins with `text`
// of at least 8 characters; fails with "no such project on this device".
Result<std::shared_ptr<Project>> find_project(const Hub& hub, std::string_view text);
// True when the genesis mode is exactly "approve"; a live project has none.
bool project_mode_is_approve(const Project& project);

// The local API's lookup: the full id, or an unambiguous prefix of 8 or more
// characters; a prefix shared by several projects is refused.
Result<std::shared_ptr<Project>> find_project_for_api(const Hub& hub, std::string_view text);
// A peer names a project by its full id only.
Result<std::shared_ptr<Project>> find_project_by_id(const Hub& hub, const ObjectId& id);
std::vector<std::shared_ptr<Project>> registered_projects(const Hub& hub);
// Puts the project in the registry, replacing (and releasing) one with the same id.
void register_project(Hub& hub, std::shared_ptr<Project> project);
std::string own_device_id(const Hub& hub);
// The account of this device's certificate, as it is now.
std::string device_account(const Hub& hub);
void replace_certificate(Hub& hub, SignedClaim certificate);
// Ends the run's teammate watchers and media workers: sets `stopping` and
// `run_end`, and wakes every watcher of every project, registered or left, so
// that none stays parked holding the Hub.
void stop_teammate_watchers(Hub& hub);
// True while a teammate watcher of some project, registered or left, runs.
bool teammate_watchers_running(const Hub& hub);
// Fills the project's media slot unless it is filled; true when stored.
bool attach_node_service(Project& project, std::shared_ptr<MediaService> media);
// Logs the event's compact JSON, then sends it to subscribed apps (dropped when none).
void emit_event(Hub& hub, const Json& event);

// ---------------------------------------------------------------------------
// Binding

Binding clone_binding(const Project& project);

}  // namespace holvan
