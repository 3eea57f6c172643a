/*
 * Puts received files into the media index and then the catalog, as one body run under the
 * project's media lock, so two batches can't start from the same index and lose each other's
 * entries.
 */
#include "media/received_media.hpp"

#include "apps/app_tasks.hpp"
#include "media/media_files.hpp"
#include "node/folder_files.hpp"

namespace holvan {

namespace {

Result<uint64_t> apply_under_media_lock(Hub& hub, Project& project, const ReceivedMedia& pairs, bool originals) {
  const Binding binding = clone_binding(project);
  // What the catalog shows now is recorded before the files change it.
  const std::optional<ObjectId> recorded = HV_TRY(sorel_op_record_media_edit(project, binding, hub));
  if (recorded)
    if (const std::optional<ObjectId> head = read_head(project)) project.head_updates.send(*head);

  SwapPreviews swap;
  // The swap needs both states, hence the copy: for a name already listed, previous keeps the old
  // entry and next gets the new.
  swap.previous = shared_media_index(project.folder);
  auto next = std::make_shared<MediaIndex>(*swap.previous);
  for (const auto& [name, local] : pairs) next->insert_or_assign(name, local);
  swap.next = next;
  HV_TRYV(write_shared_media_index(project.folder, swap.next));
  swap.received = pairs;
  swap.originals = originals;
  return sorel_op_swap_previews(project, binding, hub, swap);
}

}  // namespace

Task<Result<uint64_t>> apply_received_media(std::shared_ptr<Hub> hub, std::shared_ptr<Project> project,
                                            ReceivedMedia pairs, bool originals) {
  const AsyncLockGuard held = co_await project->media_lock.lock();
  // Capturing by reference works because the coroutine's frame holds these parameters until the
  // awaited body returns.
  auto body = [&]() -> Result<uint64_t> { return apply_under_media_lock(*hub, *project, pairs, originals); };
  co_return co_await off_io(*hub, body);
}

}  // namespace holvan
