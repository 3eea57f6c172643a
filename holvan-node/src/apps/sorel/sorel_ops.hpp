// The catalog's media operations for the media exchange: what the catalog
// holds, a photo's original file, a fresh Prevex package, recording the
// catalog before media are swapped, and swapping received previews or
// originals in. Each runs in the Sorel form (slot lock, held or new relinked
// session); only the failures named below empty the slot:
//  - original file, has-photo-file, export: none (the export's own failure
//    is its outcome, not the operation's);
//  - shows-original, classify: the catalog read;
//  - match, record, swap: any failure after the session is in place.
// Another binding kind gets "this project is not bound to Sorel" before
// anything reaches a catalog.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/sorel/sorel_binding.hpp"
#include "apps/sorel/sorel_media.hpp"
#include "node/media_records.hpp"

namespace holvan {

// The path of the photo's original file on this computer. Asked by the
// original's hash; a hash that is not an original asset of the head gets
// none, so a teammate cannot fetch any other catalog file by naming its hash.
Result<std::optional<std::string>> sorel_op_original_file(Project& project, const Binding& binding, Hub& hub,
                                                          std::string_view hash);
// Whether this computer holds that file (same rule).
Result<bool> sorel_op_has_photo_file(Project& project, const Binding& binding, Hub& hub, std::string_view hash);

// The export's own outcome: the catalog's answer, or its failure.
using PrevexExport = Result<Json>;
// Has the catalog write the photo's Prevex package to `output`, which must be
// an absolute path inside a folder the daemon owns (the media folder, or the
// project folder while media has not started); any other path is the
// export's failure and reaches no catalog.
Result<PrevexExport> sorel_op_export_prevex(Project& project, const Binding& binding, Hub& hub,
                                            std::string_view name, const std::filesystem::path& output);

// Whether the catalog shows the photo from its original (after a fresh read).
Result<bool> sorel_op_shows_original(Project& project, const Binding& binding, Hub& hub, std::string_view name);
// Counts the map's photos by how the catalog shows them (added to the
// counters), and lists the ones it does not hold.
Result<> sorel_op_classify_photos(Project& project, const Binding& binding, Hub& hub,
                                  const std::map<std::string, AssetRef>& photos, int32_t& from_original,
                                  int32_t& from_preview, std::vector<std::string>& waiting);
// The head's photos the catalog does not hold.
Result<std::map<std::string, AssetRef>> sorel_op_match_photos(Project& project, const Binding& binding, Hub& hub);

// Records the catalog as "Edit in Sorel" (nothing while a version is shown),
// writes the head and publishes the own ref.
Result<std::optional<ObjectId>> sorel_op_record_media_edit(Project& project, const Binding& binding, Hub& hub);

using ReceivedMedia = std::vector<std::pair<std::string, Local>>;  // photo name, file

struct SwapPreviews {
  std::shared_ptr<const MediaIndex> previous;  // media.json before the received entries (none: empty)
  ReceivedMedia received;
  bool originals = false;
  std::shared_ptr<const MediaIndex> next;  // media.json as written with them (none: empty)
};

// Imports the received files the catalog still needs (one "library.import"
// for the plain files, one "library.addFromPrevex" per package), waits
// 60 + 5·n s for the catalog to show them, puts the head's settings back on
// them and, for originals, deletes the preview photos they replace. The
// number of items re-applied.
Result<uint64_t> sorel_op_swap_previews(Project& project, const Binding& binding, Hub& hub, const SwapPreviews& swap,
                                        const SorelWaitClock& clock = {});

// The same two questions by the paths of the local API and the media worker.
Result<std::optional<std::string>> app_op_photo_file(Project& project, Hub& hub, std::string_view hash);
Result<PrevexExport> app_op_compact_preview(Project& project, Hub& hub, std::string_view name,
                                            const std::filesystem::path& output);
Result<std::optional<std::string>> binding_op_original_file(Project& project, Hub& hub, std::string_view hash);
Result<PrevexExport> binding_op_export_prevex(Project& project, Hub& hub, std::string_view name,
                                              const std::filesystem::path& output);

}  // namespace holvan
