/*
 * Keeps the table of registered projects and finds them by id or hex prefix, and holds the smaller
 * shared pieces around it: per-id guards, restart listeners, events and the stop signal. Lookups
 * take `projects_lock` shared and hand out shared pointers, so a project stays usable after the
 * lock is dropped or its entry is replaced. Work that could be slow or call back in is done on
 * copies, outside the locks. At the end of a run, stop_teammate_watchers must come first;
 * teammate_watchers_running then tells whether any are left.
 */
#include "node/hub.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>

#include "node/sync_sets.hpp"

namespace holvan {

Project::Project(std::filesystem::path folder_, ProjectInfo info_, std::unique_ptr<ObjectStore> store_,
                 Binding binding_)
    : folder(std::move(folder_)), info(std::move(info_)), store(std::move(store_)) {
  // Written directly, not through the holder's own access: no other thread can reach a project
  // still being built.
  binding.value = std::move(binding_);
}

// The body runs before any member is destroyed, so finish_refs_file still sees a whole project. It
// runs in whichever thread drops the last reference.
Project::~Project() { finish_refs_file(*this); }

// Mixes only the first eight bytes of the id with the map's seed; ids that share those bytes
// collide under every seed, and the map's equality tells them apart.
size_t SeededIdHash::operator()(const ObjectId& id) const noexcept {
  uint64_t h;
  std::memcpy(&h, id.bytes.data(), sizeof h);
  // splitmix64 over the seeded value
  h += seed + 0x9e3779b97f4a7c15ULL;
  h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ULL;
  h = (h ^ (h >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<size_t>(h ^ (h >> 31));
}

uint64_t TeammateRestarts::add(Listener listener) {
  std::lock_guard lock(mu_);
  const uint64_t handle = ++next_;
  listeners_.emplace(handle, std::make_shared<const Listener>(std::move(listener)));
  return handle;
}

void TeammateRestarts::remove(uint64_t handle) {
  std::lock_guard lock(mu_);
  listeners_.erase(handle);
}

void TeammateRestarts::notify(const std::string& device) const {
  // The listeners are called from a copy, without `mu_`, so one may add or remove listeners
  // without a deadlock. A listener removed after the copy was made can still be called once; the
  // shared pointer keeps it alive until then.
  std::vector<std::shared_ptr<const Listener>> all;
  {
    std::lock_guard lock(mu_);
    for (const auto& [handle, listener] : listeners_) all.push_back(listener);
  }
  for (const auto& listener : all) (*listener)(device);
}

namespace {

uint64_t random_u64() {
  // One generator per thread, so drawing a number needs no lock.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen();
}

}  // namespace

ProjectMap Hub::make_project_map() { return ProjectMap(0, SeededIdHash{random_u64()}); }

Hub::Hub(Identity identity_, ProjectMap projects_)
    : identity(std::move(identity_)), projects(std::move(projects_)), boot(random_u64()) {}

// Callers asking for the same id get the same mutex for as long as one of them holds the pointer.
// The map keeps only weak pointers, so a caller must keep the returned pointer while it has the
// mutex locked; otherwise the next caller would get a fresh one. Dead entries are swept before
// `slot` is taken, since erasing later could leave that reference dangling.
std::shared_ptr<AsyncMutex> ProjectIdGuards::guard(const ObjectId& id) {
  std::lock_guard lock(mu_);
  std::erase_if(guards_, [](const auto& entry) { return entry.second.expired(); });
  std::weak_ptr<AsyncMutex>& slot = guards_[id];
  std::shared_ptr<AsyncMutex> mutex = slot.lock();
  if (!mutex) {
    mutex = std::make_shared<AsyncMutex>();
    slot = mutex;
  }
  return mutex;
}

size_t ProjectIdGuards::size() const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(
      std::count_if(guards_.begin(), guards_.end(), [](const auto& entry) { return !entry.second.expired(); }));
}

// Sends only; emit_event also writes the event to the log.
void HubHooks::emit(const Json& event) { hub_.node_events.send(event); }
void HubHooks::notify() { hub_.signed_out.notify(); }

// ---------------------------------------------------------------------------

Result<std::shared_ptr<Project>> find_project(const Hub& hub, std::string_view text) {
  std::shared_lock lock(hub.projects_lock);
  for (const auto& [id, project] : hub.projects) {
    // A prefix needs at least eight characters: "3fa91c02" can match, "3fa91c0" finds nothing.
    std::string hex = hash_hex(id);
    if (hex == text || (text.size() >= 8 && hex.starts_with(text))) return project;
  }
  return fail("no such project on this device", ErrorKind::not_found);
}

bool project_mode_is_approve(const Project& project) { return project.info.mode == "approve"; }

Result<std::shared_ptr<Project>> find_project_for_api(const Hub& hub, std::string_view text) {
  std::shared_lock lock(hub.projects_lock);
  std::shared_ptr<Project> found;
  // The walk goes on after a prefix match, because a second one makes the text ambiguous and is an
  // error. A full id returns at once.
  for (const auto& [id, project] : hub.projects) {
    std::string hex = hash_hex(id);
    if (hex == text) return project;
    if (text.size() >= 8 && hex.starts_with(text)) {
      if (found) return fail("more than one project begins with " + std::string(text) + ": give more of its id",
                             ErrorKind::invalid);
      found = project;
    }
  }
  if (found) return found;
  return fail("no such project on this device", ErrorKind::not_found);
}

Result<std::shared_ptr<Project>> find_project_by_id(const Hub& hub, const ObjectId& id) {
  std::shared_lock lock(hub.projects_lock);
  auto it = hub.projects.find(id);
  if (it == hub.projects.end()) return fail("no such project on this device", ErrorKind::not_found);
  return it->second;
}

std::vector<std::shared_ptr<Project>> registered_projects(const Hub& hub) {
  std::shared_lock lock(hub.projects_lock);
  std::vector<std::shared_ptr<Project>> out;
  out.reserve(hub.projects.size());
  for (const auto& [id, project] : hub.projects) out.push_back(project);
  return out;
}

void register_project(Hub& hub, std::shared_ptr<Project> project) {
  // Dropping the last reference runs ~Project and with it finish_refs_file, which would hold up
  // every lookup if it ran under the unique lock.
  std::shared_ptr<Project> replaced;
  // Registered during the run: its refs.json is written later like the others'.
  if (auto later = hub.later.get()) project->sync.later.with([&](auto& held) { held = later; });
  {
    std::unique_lock lock(hub.projects_lock);
    // The id is read in a statement of its own, before the next one moves `project` away.
    auto& slot = hub.projects[project->id()];
    replaced = std::exchange(slot, std::move(project));
  }
  // `replaced` is released here, outside the lock.
}

std::string device_account(const Hub& hub) { return hub.identity.certificate()->body.account; }

std::string own_device_id(const Hub& hub) {
  auto cert = hub.identity.certificate();
  return cert->body.device;
}

void replace_certificate(Hub& hub, SignedClaim certificate) { hub.identity.replace_certificate(std::move(certificate)); }

bool attach_node_service(Project& project, std::shared_ptr<MediaService> media) {
  return project.media.set(std::move(media));
}

void emit_event(Hub& hub, const Json& event) {
  node_log(write_json(event));
  hub.node_events.send(event);
}

// ---------------------------------------------------------------------------

Binding clone_binding(const Project& project) { return project.binding.get(); }

// `stopping` is set before any watcher is woken, so a woken one finds it set. Projects in
// `left_projects` are included because their watchers may still be running.
void stop_teammate_watchers(Hub& hub) {
  hub.stopping = true;
  hub.run_end->set();
  std::vector<std::shared_ptr<Project>> all = registered_projects(hub);
  hub.left_projects.with([&](auto& map) {
    for (auto& [id, p] : map) all.push_back(p);
  });
  for (const auto& p : all) {
    std::vector<std::shared_ptr<Notifier>> restarts;
    p->watch_restarts.with([&](auto& map) {
      for (auto& [device, n] : map) restarts.push_back(n);
    });
    // A permit, not only a wake: a watcher between its check of `stopping`
    // and its next wait would otherwise park on an alarm that never rings
    // once the run's threads stop, and keep the Hub for good.
    for (auto& n : restarts) n->notify();
  }
}

// Looks at the same two groups of projects as stop_teammate_watchers, and counts a project as
// running while its `watched` is not empty. The answer holds only for the moment each project was
// looked at.
bool teammate_watchers_running(const Hub& hub) {
  std::vector<std::shared_ptr<Project>> all = registered_projects(hub);
  hub.left_projects.with([&](const auto& map) {
    for (const auto& [id, p] : map) all.push_back(p);
  });
  for (const auto& p : all)
    if (!p->watched.get().empty()) return true;
  return false;
}

}  // namespace holvan
