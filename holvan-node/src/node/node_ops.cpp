/*
 * Carries out the local side of leaving a project and answers small lookups for other node code.
 * Leaving goes from the in-memory mark, through wake-ups and files on disk, to the hub's maps, and
 * that order matters. The lookups report a miss as an empty optional, while running a command
 * reports failure as an error with text.
 */
#include "node/node_ops.hpp"

#include <string>

#include "atomic_file.hpp"
#include "merge.hpp"
#include "node/sync_sets.hpp"

namespace holvan {

Bytes certificate_json(const Identity& identity) { return write_signed_claim(*identity.certificate()); }

void write_own_certificate(const Identity& identity, JsonWriter& w) {
  auto cert = identity.certificate();
  JsonCodec<SignedClaim>::write(w, *cert);
}

Result<> leave_project_locally(Hub& hub, const std::shared_ptr<Project>& project, const Clock& clock) {
  // Set before the wake-ups below: a watcher woken earlier could still see the project as not left
  // and go back to waiting.
  project->left = true;
  std::vector<std::shared_ptr<Notifier>> wakeups;
  // The shared pointers are copied out so that waking happens after the guarded access to the map
  // has ended.
  project->watch_restarts.with([&](const auto& map) {
    for (const auto& [device, notifier] : map) wakeups.push_back(notifier);
  });
  for (const auto& notifier : wakeups) notifier->wake_waiting();
  // The sessions that serve the project look again and end, so teammates see this device go at once.
  project->head_updates.send(project->id());
  // Whole and current before the folder is left: an older daemon may read it.
  finish_refs_file(*project);
  HV_TRYV(write_file_atomic(project->folder / "left", std::to_string(clock.now_ms())));
  {
    std::unique_lock lock(hub.projects_lock);
    // Erased only while the registry still holds this very object; a different one registered
    // under the same id stays.
    auto it = hub.projects.find(project->id());
    if (it != hub.projects.end() && it->second == project) hub.projects.erase(it);
  }
  hub.left_projects.with([&](auto& left) { left.insert_or_assign(project->id(), project); });
  return {};
}

// The map is taken by value, so the match can be moved out of it without touching the caller's
// records.
std::optional<Local> take_local_by_hash(std::map<std::string, Local> locals, std::string_view hash) {
  for (auto& [name, local] : locals)
    if (local.original.hash == hash) return std::move(local);
  return std::nullopt;
}

std::optional<Offer> find_media_entry(const MediaService& media, std::string_view key) {
  return media.previews.with([&](const PreviewIndex& index) -> std::optional<Offer> {
    auto it = index.find(std::string(key));
    if (it == index.end()) return std::nullopt;
    return it->second;
  });
}

std::optional<AssetRef> find_original_by_hash(const std::map<std::string, AssetRef>& originals,
                                              std::string_view hash) {
  for (const auto& [name, ref] : originals)
    if (ref.hash == hash) return ref;
  return std::nullopt;
}

std::string file_name_text(const std::filesystem::path& path) {
  // For example, "a/b.mov" gives "b.mov", while "a/b/" has no file name and gives an empty text.
  if (!path.has_filename()) return {};
  return utf8_lossy(path.filename().native());
}

bool blob_is_complete_now(BlobStore& store, std::string_view hash) {
  auto parsed = parse_blob_hash(hash);
  if (!parsed) return false;
  auto st = store.status(*parsed);
  return st && st->complete();
}

asio::awaitable<bool> blob_is_complete(BlobStore& store, std::string_view hash) {
  co_return blob_is_complete_now(store, hash);
}

Result<> run_command(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("no command to run");
  // Only standard error is collected, as it becomes the error text: exit code 1 with "no space\n"
  // fails with "no space".
  auto outcome = run_to_end(argv, StdioChoice{Stdio::null, Stdio::null, Stdio::collect});
  if (!outcome) return std::unexpected(std::move(outcome).error().context("cannot run " + argv[0]));
  if (outcome->exit_code == 0) return {};
  return fail(trim_space(utf8_lossy(outcome->err)));
}

std::vector<std::string> changed_names_without_clashes(std::vector<TreeChange> changes) {
  std::vector<std::string> out;
  for (auto& c : changes)
    if (!c.name.starts_with(kClashPrefix)) out.push_back(std::move(c.name));
  return out;
}

}  // namespace holvan
