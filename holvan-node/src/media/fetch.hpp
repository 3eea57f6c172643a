// Getting one medium from the teammates online: each is asked in turn with a
// "media" request, and the blob is fetched from the first that offers it,
// resumably and within the free disk space. The questions go on the
// project's question sessions, which every fetch of the project shares
// (however many run at once, a teammate sees no more of them than it
// admits), and a fetch run keeps one blob connection per teammate, so a
// thousand previews cost two handshakes per teammate, not two thousand.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"
#include "node/hub.hpp"
#include "node/media_records.hpp"
#include "peer/device_key.hpp"
#include "runtime/runtime.hpp"
#include "sync/client.hpp"

namespace holvan {

class PeerConnection;
class PeerStream;

// 16 MiB kept free beyond what a transfer still needs.
inline constexpr uint64_t kSpaceMargin = 16u << 20;
// A question session or a run's blob connection left unused this long is closed.
inline constexpr uint64_t kFetchIdleMs = kQuestionIdleMs;
// The dial of a teammate's blob store.
inline constexpr uint64_t kBlobDialMs = 30000;
// Close reasons of a blob connection (code 0).
inline constexpr std::string_view kNoSpaceReason = "no space";
inline constexpr std::string_view kDoneReason = "done";
// A teammate heard to have started again: what the run held with it went to
// the run that died.
inline constexpr std::string_view kRestartedReason = kTeammateRestartedReason;
// How many times one fetch goes on with a teammate that started again in the
// middle of it, before the next teammate is asked.
inline constexpr int kRestartRetries = 2;

// Bytes available to an unprivileged writer in the folder's file system.
using FreeSpaceReader = std::function<Result<uint64_t>(const std::filesystem::path& folder)>;
FreeSpaceReader statvfs_free_space();

// Creates `folder` and fails with the ENOSPC text when fewer than `needed`
// bytes are free there. No reader: statvfs. Blocking.
Result<> check_space(const std::filesystem::path& folder, uint64_t needed, const FreeSpaceReader& free_space);

// What a failed size request means: "that teammate refused this device ({})"
// when its text holds "ermission", else "that teammate does not have this file ({})".
Error teammate_refusal_error(const Error& failed);

// The variation points of one fetch.
struct FetchPolicy {
  Json request;  // {"op":"media","hash":..,"role":..} and the fetcher's own fields
  // The hash text of the blob to fetch, given the teammate's offer; none:
  // the offer's own hash.
  std::function<std::string(const Offer&)> blob;
  // (done, total) at the progress points; may be empty. Called on the
  // thread that verifies what arrives: keep it cheap.
  std::function<void(uint64_t done, uint64_t total)> progress;
  // A blob larger than this is not fetched: "that teammate's file is too large ({} MB)".
  std::optional<uint64_t> largest;
  // Each failed attempt as it fails, before the next teammate is asked;
  // `offered`: the teammate had answered with an offer. May be empty.
  std::function<void(const std::string& device, const Error& error, bool offered)> failed;
};

struct Fetched {
  Offer offer;
  uint64_t elapsed_ms = 0;  // from the start of the fetch to the end of the transfer
  uint64_t received = 0;    // bytes that came over the blob connection
};

// Why nobody could send it: "{8 hex}: {error}" per teammate, in the order asked.
struct FetchFailure {
  Error error;                        // the last attempt's, "nobody online", or why nobody was asked
  std::vector<std::string> failures;  // empty: nobody was asked
  bool before_asking = false;         // the fetch could not begin (no media service): `error` says why
};

// One teammate's blob, once its offer is known.
struct BlobAttempt {
  // (done, total) at the progress points; may be empty.
  std::function<void(uint64_t done, uint64_t total)> progress;
  std::optional<uint64_t> largest;
};
struct BlobFetched {
  uint64_t size = 0;
  uint64_t received = 0;    // group bytes that came over the connection
  bool held_whole = false;  // complete here already: nobody was contacted
};

// What a fetch run needs besides the hub and the project.
struct FetchRunOptions {
  TaskClock* clock = nullptr;  // none: the run's app-task clock, else the system clock
  FreeSpaceReader free_space;  // none: statvfs
};

// The blob connections of one pass of fetches in one project, one per
// teammate, opened at first use, and its hold on the project's question
// sessions (`QuestionSessions`), which it shares with every other fetch of
// the project. A connection is closed with code 0 and "done" by close() (or
// when the run goes), or once it has been unused for `kFetchIdleMs` on the
// run's clock; the question sessions likewise once no run or question
// holds them. One that failed is dropped and the next use opens a new one;
// a blob connection whose fetch found no room is closed at once with "no
// space"; what is held with a teammate heard to have started again (or
// whose new daemon reset a connection) is closed with `kRestartedReason`.
// Blob fetches from one teammate share its connection.
class FetchRun : public std::enable_shared_from_this<FetchRun> {
 public:
  struct Held;
  struct Teammate;

  static std::shared_ptr<FetchRun> make(std::shared_ptr<Hub> hub, std::shared_ptr<Project> project,
                                        FetchRunOptions options = {});
  FetchRun(std::shared_ptr<Hub> hub, std::shared_ptr<Project> project, FetchRunOptions options);
  ~FetchRun();
  FetchRun(const FetchRun&) = delete;
  FetchRun& operator=(const FetchRun&) = delete;

  const std::shared_ptr<Project>& project() const { return project_; }
  TaskClock& clock() const { return *clock_; }

  // One question to `device` on one of the project's question sessions:
  // "not started", "bad device id", the session's failure, "no answer"
  // (none within 120 s, a wait for a session counted), the text of an
  // answer's "error" string, or the answer. A session that had ended by the
  // time it was used again is
  // replaced once; a question turned away "busy" is asked again after the
  // pauses of `kBusyPausesMs`.
  Task<Result<Json>> ask(std::string device, Json request);

  // The blob `hash` from `device` into the node's store, on the run's blob
  // connection with it: nothing to do when it is held whole; else its proven
  // size, the space for what is missing plus `kSpaceMargin`, and the
  // transfer of the missing groups, with every failure text of a fetch
  // attempt.
  Task<Result<BlobFetched>> fetch_blob(std::string device, std::string hash, BlobAttempt attempt = {});

  // Closes every blob connection open now with "done", and lets go of the
  // question sessions (closed with "done" unless another fetch holds them).
  void close();

  // Open now (for tests and the log): the project's question sessions, and the run's blob connections.
  size_t sessions_open() const;
  size_t blob_connections_open() const;

  // How often `device` was found to have started again (heard of, or met
  // as a reset) since the run first used it.
  uint64_t restarts_of(const std::string& device) const;

 private:
  // Closes what the run holds with `device`, whose daemon started again:
  // heard from it (`reset` false) or met as a connection of the run that
  // its new daemon reset. Once met that way, the next notice is of the
  // daemon that reset it, whose connections are kept. (The question
  // sessions hear of it themselves.)
  void teammate_restarted(const std::string& device, bool reset);
  std::shared_ptr<Teammate> teammate(const std::string& device);
  // One use of `conn` ended; the last arms the idle close.
  void release(Held& held, const std::shared_ptr<Teammate>& owner, const std::shared_ptr<PeerConnection>& conn,
               asio::any_io_executor ex);
  // Closes `conn` and forgets it.
  void drop(Held& held, const std::shared_ptr<PeerConnection>& conn, std::string_view reason);
  Task<Result<std::shared_ptr<PeerConnection>>> blob_connection(std::shared_ptr<Teammate> t, DeviceId id,
                                                                bool& reused);

  const std::shared_ptr<Hub> hub_;
  const std::shared_ptr<Project> project_;
  TaskClock* const clock_;
  const FreeSpaceReader free_space_;
  asio::thread_pool* const blocking_;
  const std::shared_ptr<QuestionSessions> questions_;
  mutable std::mutex mu_;
  QuestionSessions::Use questions_use_;  // none once closed
  std::map<std::string, std::shared_ptr<Teammate>> teammates_;
  uint64_t restart_listener_ = 0;  // its handle in the project's TeammateRestarts
};

// One medium from the first teammate online that can send it (owner first).
// An answer that is not an offer fails that teammate's attempt only; an
// attempt that fails while that teammate is found to have started again is
// made once more with its new daemon (at most `kRestartRetries` times), so
// the transfer goes on where it stopped. `run` may be shared by the fetches
// of one pass in the project; none (or one of another project): a run of its
// own, closed when the fetch ends.
Task<std::expected<Fetched, FetchFailure>> fetch_from_teammates(std::shared_ptr<Hub> hub,
                                                                std::shared_ptr<Project> project, FetchPolicy policy,
                                                                std::shared_ptr<FetchRun> run = nullptr);

// The originals' one message when nobody could send it:
// "no teammate online could send the original ({})", the failures joined with
// "; ", or "nobody online". A fetch that could not begin keeps its own error.
Error no_teammate_could_send(const FetchFailure& failure);

// Brings cadra.json's footage into the bound Cadra window under the media
// lock; a new version it recorded is announced on the head channel with a
// "saved" event. The footage items relinked or attached, or the window's failure.
Task<Result<uint64_t>> refresh_cadra_media(std::shared_ptr<Hub> hub, std::shared_ptr<Project> project);

}  // namespace holvan
