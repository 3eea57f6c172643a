// The originals the project's head names, kept for the last head read: the
// media request, the media server and the catalog's questions ask for them
// per blob, and a head's item tree does not change.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "node/hub.hpp"
#include "node/media_records.hpp"

namespace holvan {

using OriginalsMap = std::map<std::string, AssetRef>;

struct OriginalsMemo {
  std::optional<ObjectId> head;
  std::shared_ptr<const OriginalsMap> originals;
};

// `list_originals` of `head`, from the memo when it was made for that head.
// A failed listing is not kept.
Result<std::shared_ptr<const OriginalsMap>> originals_at(const Project& project, const std::optional<ObjectId>& head);
// The same for the head as it is now.
Result<std::shared_ptr<const OriginalsMap>> head_originals(const Project& project);

}  // namespace holvan
