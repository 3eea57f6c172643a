/*
 * Answers which originals a head names from a memo holding one head's listing; a different head,
 * no head included, walks the store again and replaces it, while callers keep the map they already
 * hold through its shared pointer.
 */
#include "node/head_originals.hpp"

#include "node/folder_files.hpp"

namespace holvan {

Result<std::shared_ptr<const OriginalsMap>> originals_at(const Project& project, const std::optional<ObjectId>& head) {
  if (auto memo = project.originals_memo.get(); memo && memo->head == head) return memo->originals;
  auto listed = std::make_shared<const OriginalsMap>(HV_TRY(list_originals(*project.store, head)));
  auto memo = std::make_shared<const OriginalsMemo>(OriginalsMemo{head, listed});
  project.originals_memo.with([&](auto& held) { held = std::move(memo); });
  return listed;
}

Result<std::shared_ptr<const OriginalsMap>> head_originals(const Project& project) {
  return originals_at(project, read_head(project));
}

}  // namespace holvan
