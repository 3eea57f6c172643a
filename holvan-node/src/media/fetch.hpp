// Getting one medium from the teammates online: each is asked in turn with a
// "media" request, and the blob is fetched from the first that offers it,
// resumably and within the free disk space. A fetch run keeps, per teammate,
// one admitted sync session for its consecutive questions and one blob
// connection, so a thousand previews cost two handshakes per teammate, not
// two thousand.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json.hpp"
#include "node/hub.hpp"
#include "node/media_records.hpp"
#include "runtime/runtime.hpp"

namespace holvan {

// 16 MiB kept free beyond what a transfer still needs.
inline constexpr uint64_t kSpaceMargin = 16u << 20;

// Bytes available to an unprivileged writer in the folder's file system.
using FreeSpaceReader = std::function<Result<uint64_t>(const std::filesystem::path& folder)>;
FreeSpaceReader statvfs_free_space();

// Creates `folder` and fails with the ENOSPC text when fewer than `needed`
// bytes are free there.
Result<> check_space(const std::filesystem::path& folder, uint64_t needed, const FreeSpaceReader& free_space);

// What a failed size request means: "that teammate refused this device ({})"
// when its text holds "ermission", else "that teammate does not have this file ({})".
Error teammate_refusal_error(const Error& failed);

// The variation points of one fetch.
struct FetchPolicy {
  Json request;  // {"op":"media","hash":..,"role":..} and the fetcher's own fields
  // The hash text of the blob to fetch, given the teammate's offer.
  std::function<std::string(const Offer&)> blob;
  // (done, total) at the progress points; may be empty.
  std::function<void(uint64_t done, uint64_t total)> progress;
  // A blob larger than this is not fetched: "that teammate's file is too large ({} MB)".
  std::optional<uint64_t> largest;
};

struct Fetched {
  Offer offer;
  uint64_t elapsed_ms = 0;  // from the start of the fetch to the end of the transfer
  uint64_t received = 0;    // bytes that came over the blob connection
};

// Why nobody could send it: "{8 hex}: {error}" per teammate, in the order asked.
struct FetchFailure {
  Error error;                        // the last attempt's, or "nobody online"
  std::vector<std::string> failures;  // empty: nobody online
  bool offer_unreadable = false;      // an answer was not an offer: the fetch ended there
};

class FetchRun;

// One medium from the first teammate online that can send it (owner first).
// An answer that is not an offer ends the fetch at once with the reader's
// error. `run` may be shared by the fetches of one pass; none: a run of its own.
Task<std::expected<Fetched, FetchFailure>> fetch_from_teammates(std::shared_ptr<Hub> hub,
                                                                std::shared_ptr<Project> project, FetchPolicy policy,
                                                                std::shared_ptr<FetchRun> run = nullptr);

// The originals' one message when nobody could send it:
// "no teammate online could send the original ({})", the failures joined with
// "; ", or "nobody online".
Error no_teammate_could_send(const FetchFailure& failure);

// Brings cadra.json's footage into the bound Cadra window under the media
// lock; a new version it recorded is announced on the head channel with a
// "saved" event. The footage items relinked or attached, or the window's failure.
Task<Result<uint64_t>> refresh_cadra_media(std::shared_ptr<Hub> hub, std::shared_ptr<Project> project);

}  // namespace holvan
