// Small node functions that the peer, media and API handlers share: this
// device's certificate on the wire, a wait bounded in time, lookups in the
// media records and the previews index, whether the blob store holds a whole
// blob, running a system command, the changed item names without clash
// items, and the local half of leaving a project.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "blobs/blob_store.hpp"
#include "clock.hpp"
#include "error.hpp"
#include "node/hub.hpp"
#include "node/media_records.hpp"
#include "node/media_service.hpp"
#include "records.hpp"
#include "transports/process.hpp"
#include "tree.hpp"

namespace holvan {

// This device's current certificate as compact JSON (the certificate lock is
// held only while it is taken).
Bytes certificate_json(const Identity& identity);
void write_own_certificate(const Identity& identity, JsonWriter& w);

// The task's result, or "timed out" when `limit` runs out first. A limit
// too far to represent means no limit. A task that runs out keeps running
// in the background until it ends by itself (an awaitable cannot be
// dropped midway); its result is then discarded. Tasks that wait on the
// network should rather pass their own deadline down.
template <typename T>
Task<Result<T>> time_limit(Task<T> task, std::chrono::nanoseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  const auto now = std::chrono::steady_clock::now();
  if (limit > std::chrono::steady_clock::time_point::max() - now) co_return co_await std::move(task);
  using Channel = asio::experimental::concurrent_channel<void(asio::error_code, std::optional<T>)>;
  auto ch = std::make_shared<Channel>(ex, 2);
  auto done = [ch](std::exception_ptr e, T value) {
    if (!e) (void)ch->try_send(asio::error_code(), std::optional<T>(std::move(value)));
  };
  asio::co_spawn(ex, std::move(task), done);
  auto timer = std::make_shared<asio::steady_timer>(ex, now + limit);
  auto expired = [ch, timer](std::error_code) { (void)ch->try_send(asio::error_code(), std::optional<T>()); };
  timer->async_wait(expired);
  asio::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  std::optional<T> first = co_await ch->async_receive(token);
  timer->cancel();
  if (ec || !first) co_return fail("timed out");
  co_return std::move(*first);
}
template <typename T>
Task<Result<T>> time_limit_2s(Task<T> task) {
  return time_limit(std::move(task), std::chrono::seconds(2));
}

// The local half of leaving a project: marks it left, wakes the teammate
// watchers waiting now (each sees the mark and ends), writes `left` (the
// time in ms since 1970, in decimal), then moves the project from the
// registry to the projects left during this run. When `left` cannot be
// written that error is given and the project stays registered, marked left.
Result<> leave_project_locally(Hub& hub, const std::shared_ptr<Project>& project,
                               const Clock& clock = SystemClock::instance());

// The first `Local`, in name order, whose original's hash equals `hash`.
std::optional<Local> take_local_by_hash(std::map<std::string, Local> locals, std::string_view hash);

// A copy of the offer stored under `key` in the previews index.
std::optional<Offer> find_media_entry(const MediaService& media, std::string_view key);

// The first original, in name order, whose hash equals `hash` byte for byte.
std::optional<AssetRef> find_original_by_hash(const std::map<std::string, AssetRef>& originals,
                                              std::string_view hash);

// The last component of `path` as text (bytes that are not UTF-8 replaced by
// U+FFFD); empty when the path ends without a name.
std::string file_name_text(const std::filesystem::path& path);

// True when `hash` parses as a blob hash (64 hex digits or the base32 form)
// and the store holds that blob whole. Never fails: a bad text or a store
// error read as false.
asio::awaitable<bool> blob_is_complete(BlobStore& store, std::string_view hash);
bool blob_is_complete_now(BlobStore& store, std::string_view hash);

// Runs a program (argument vector, no shell) to its end. Fails when it
// cannot start, or, when it exits with another code than 0, with its
// standard error (invalid UTF-8 replaced, white space trimmed) as the text.
Result<> run_command(const std::vector<std::string>& argv);

// The names of the changes, in order, without the clash items ("holvan/conflict/...").
std::vector<std::string> changed_names_without_clashes(std::vector<TreeChange> changes);

}  // namespace holvan
