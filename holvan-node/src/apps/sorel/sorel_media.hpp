// The catalog side of the media exchange, run only inside a Sorel operation
// (under the project's Sorel slot lock, with the held session): handing the
// session the project's media index, the project's photos the catalog lacks,
// waiting until the catalog shows added photos, and putting the project's
// settings back on photos that arrived from new files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "node/hub.hpp"
#include "node/media_records.hpp"
#include "sorel/sorel.hpp"

namespace holvan {

// Time for the waits of the catalog operations; tests give their own.
struct SorelWaitClock {
  std::function<uint64_t()> now_ms;             // monotonic; none: the steady clock
  std::function<void(uint64_t ms)> sleep_ms;    // none: a blocking sleep of this thread
};

inline constexpr uint64_t kSorelPollMs = 250;

// The project's media.json as the session's two indexes, and the previews
// folder under the media folder (none while media has not started).
void prepare_sorel_media(const std::optional<std::filesystem::path>& media_dir, const Project& project,
                         SorelConnector& connector);

// The head's photos (name -> original) that the catalog does not hold,
// after reading the catalog afresh.
Result<std::map<std::string, AssetRef>> match_catalog_photos(const Project& project, SorelConnector& connector);

// Reads the catalog until every name passes (with `originals`: shown from a
// file of its own; without: held at all), every 250 ms; after `limit_s`
// seconds "Sorel did not show {} photo(s) within {} s of importing them".
Result<> wait_until_sorel_shows(SorelConnector& connector, const std::set<std::string>& names, bool originals,
                                uint64_t limit_s, const SorelWaitClock& clock = {});

// Applies the head's items of the named photos (of kinds the catalog owns)
// to the catalog again; the number applied, 0 without a head.
Result<uint64_t> reapply_photo_settings(const Project& project, SorelConnector& connector,
                                        const std::set<std::string>& names);

}  // namespace holvan
