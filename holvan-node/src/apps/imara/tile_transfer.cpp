#include "apps/imara/tile_transfer.hpp"

// GCC 12 sees Asio's frame allocation (aligned_alloc) inlined next to the
// frame's operator delete (which frees it with free) and warns of a mismatch
// that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>

#include "atomic_file.hpp"
#include "blobs/blob_protocol.hpp"
#include "connector_helpers/connector_helpers.hpp"
#include "imara/packed_objects.hpp"
#include "json.hpp"
#include "node/teammates.hpp"
#include "peer/peer_endpoint.hpp"
#include "runtime/log.hpp"
#include "runtime/time_limit.hpp"

namespace holvan {

namespace fs = std::filesystem;

namespace {

// The dial of one teammate, and the packed-copies question beside it.
constexpr uint64_t kDialMs = 5000;
// Threads of one fetch for its store and file work: verifying what arrives,
// unpacking, writing tiles. The fetch's caller holds a thread of the app's
// blocking pool while it waits, so the fetch never queues for that pool.
constexpr size_t kTileWorkThreads = 2;

std::string first8(std::string_view text) { return std::string(text.substr(0, 8)); }

// Only a tile name becomes a file name.
Result<ObjectId> parse_tile_name(std::string_view name) {
  if (!is_object_hash(name)) return fail("not an object id: " + std::string(name), ErrorKind::invalid);
  return parse_object_id(name);
}

std::string too_long(uint64_t size) {
  return std::to_string(size) + " bytes, more than the " + std::to_string(kTileAtMost) + " a tile may have";
}

// An open file written from the start.
class FileOut {
 public:
  FileOut() = default;
  FileOut(const FileOut&) = delete;
  FileOut& operator=(const FileOut&) = delete;
  ~FileOut() {
    if (fd_ >= 0) ::close(fd_);
  }
  Result<> open(const fs::path& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) return std::unexpected(Error::from_errno(errno));
    return {};
  }
  Result<> write(BytesView bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::unexpected(Error::from_errno(n < 0 ? errno : EIO));
      bytes.remove_prefix(size_t(n));
    }
    return {};
  }
  Result<> close() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return std::unexpected(Error::from_errno(errno));
    return {};
  }

 private:
  int fd_ = -1;
};

// What the tile tasks of one teammate share.
struct TileRun {
  std::shared_ptr<PeerConnection> conn;
  std::shared_ptr<BlobStore> store;
  fs::path media_dir;  // absolute
  asio::thread_pool* work = nullptr;
  BlobProtocolOptions options;  // its store work on `work`
};

struct TileOutcome {
  enum class Kind { raw, packed, failed };
  ObjectId tile;
  Kind kind = Kind::failed;
  uint64_t moved = 0;   // group and proof bytes of the fetch that delivered it
  uint64_t pixels = 0;  // the tile's length
  Error error;
};

// The raw tile out of the run store, through "<name>.part". A link to the
// run store's file where one can be made: the run store goes after the
// attempt, so the tile keeps the file, and nothing is copied or made anew.
Result<> export_tile(const TileRun& run, const ObjectId& tile, const std::string& name) {
  return fill_with_part_file(run.media_dir / name, [&](const fs::path& part) {
    return run.store->export_blob(tile, part, ExportMode::reference);
  });
}

// The packed copy, read from the run store piece by piece, unpacked and
// checked against the tile's name on its way into the tile file; kept
// beside the tile when it is smaller. Gives the tile's length.
Result<uint64_t> unpack_to_tile(const TileRun& run, const ObjectId& packed, const std::string& name) {
  auto opened = run.store->open_source(packed);
  if (!opened) return std::unexpected(std::move(opened).error());
  BlobSource& source = **opened;
  const uint64_t packed_size = source.size();
  uint64_t offset = 0;
  auto read = [&](char* buf, size_t cap) -> Result<size_t> {
    const size_t n = size_t(std::min<uint64_t>(cap, packed_size - offset));
    if (n > 0) HV_TRYV(source.read_data(offset, reinterpret_cast<uint8_t*>(buf), n));
    offset += n;
    return n;
  };
  uint64_t length = 0;
  HV_TRYV(fill_with_part_file(run.media_dir / name, [&](const fs::path& part) -> Result<> {
    FileOut file;
    HV_TRYV(file.open(part));
    auto write = [&](BytesView raw) { return file.write(raw); };
    length = HV_TRY(unpack_object_stream(read, name, kTileAtMost, write));
    return file.close();
  }));
  if (packed_size < length) {
    // A copy that cannot be kept costs nothing but a later packing.
    const fs::path copy = packed_object_path(run.media_dir, name);
    std::error_code ec;
    fs::create_directories(copy.parent_path(), ec);
    if (!ec) (void)run.store->export_blob(packed, copy, ExportMode::reference);
  }
  return length;
}

// The tile through its packed copy; any failure sends the task to the raw tile.
Task<Result<TileOutcome>> fetch_packed(std::shared_ptr<TileRun> run, ObjectId tile, ObjectId packed) {
  const std::string name = tile.hex();
  auto size = co_await request_remote_blob_size(*run->conn, packed, run->options);
  if (!size) co_return std::unexpected(std::move(size).error());
  if (*size > kTileAtMost) co_return fail("its packed copy has " + too_long(*size), ErrorKind::invalid);
  FetchProgress no_progress;
  auto got = co_await fetch_remote_blob(*run->conn, *run->store, packed, *size, no_progress, run->options);
  if (!got) co_return std::unexpected(std::move(got).error());
  auto unpack = [&]() { return unpack_to_tile(*run, packed, name); };
  Result<uint64_t> length = co_await run_blocking(*run->work, unpack);
  if (!length) co_return std::unexpected(std::move(length).error());
  TileOutcome o;
  o.tile = tile;
  o.kind = TileOutcome::Kind::packed;
  o.moved = got->received + got->proof;
  o.pixels = *length;
  co_return o;
}

Task<Result<TileOutcome>> fetch_raw(std::shared_ptr<TileRun> run, ObjectId tile) {
  const std::string name = tile.hex();
  auto size = co_await request_remote_blob_size(*run->conn, tile, run->options);
  if (!size) co_return std::unexpected(std::move(size).error());
  if (*size > kTileAtMost) co_return fail("it has " + too_long(*size), ErrorKind::invalid);
  FetchProgress no_progress;
  auto got = co_await fetch_remote_blob(*run->conn, *run->store, tile, *size, no_progress, run->options);
  if (!got) co_return std::unexpected(std::move(got).error());
  auto write = [&]() { return export_tile(*run, tile, name); };
  Result<> written = co_await run_blocking(*run->work, write);
  if (!written) co_return std::unexpected(std::move(written).error());
  TileOutcome o;
  o.tile = tile;
  o.kind = TileOutcome::Kind::raw;
  o.moved = got->received + got->proof;
  o.pixels = *size;
  co_return o;
}

// One tile from one teammate: its packed copy when offered, else (or when
// that copy is of no use) the raw tile.
Task<TileOutcome> fetch_tile_task(std::shared_ptr<TileRun> run, ObjectId tile, std::optional<ObjectId> packed) {
  TileOutcome out;
  out.tile = tile;
  bool settled = false;
  if (packed) {
    auto attempt = co_await fetch_packed(run, tile, *packed);
    if (attempt) {
      out = std::move(*attempt);
      settled = true;
    } else {
      node_log("media: packed tile " + first8(tile.hex()) + " not usable, fetching it raw: " +
               attempt.error().joined());
    }
  }
  if (!settled) {
    auto raw = co_await fetch_raw(run, tile);
    if (raw) out = std::move(*raw);
    else out.error = std::move(raw).error();
  }
  co_return out;
}

// The tasks' outcomes in the order they end.
struct Finished {
  std::mutex mu;
  std::deque<TileOutcome> done;
  Notifier ready;

  void push(TileOutcome o) {
    {
      std::lock_guard lock(mu);
      done.push_back(std::move(o));
    }
    ready.notify();
  }
  std::optional<TileOutcome> take() {
    std::lock_guard lock(mu);
    if (done.empty()) return std::nullopt;
    TileOutcome o = std::move(done.front());
    done.pop_front();
    return o;
  }
  Task<TileOutcome> next() {
    std::optional<TileOutcome> got = take();
    while (!got) {
      co_await ready.wait();
      got = take();
    }
    co_return std::move(*got);
  }
};

void start_tile(const asio::any_io_executor& ex, const std::shared_ptr<TileRun>& run,
                const std::shared_ptr<Finished>& finished, const ObjectId& tile, std::optional<ObjectId> packed) {
  asio::co_spawn(ex, fetch_tile_task(run, tile, packed), [finished, tile](std::exception_ptr e, TileOutcome o) {
    if (e) {
      o = TileOutcome{};
      o.tile = tile;
      o.error = Error("the tile's transfer stopped unexpectedly");
    }
    finished->push(std::move(o));
  });
}

// The packed-copies answer, which runs beside the dial.
struct Answer {
  std::mutex mu;
  std::optional<PackedTileMap> map;
  Notifier ready;

  void set(PackedTileMap m) {
    {
      std::lock_guard lock(mu);
      map = std::move(m);
    }
    ready.notify();
  }
  std::optional<PackedTileMap> take() {
    std::lock_guard lock(mu);
    return std::move(map);
  }
  Task<PackedTileMap> wait() {
    std::optional<PackedTileMap> got = take();
    while (!got) {
      co_await ready.wait();
      got = take();
    }
    co_return std::move(*got);
  }
};

void start_question(const asio::any_io_executor& ex, const std::shared_ptr<Answer>& answer,
                    Task<PackedTileMap> question) {
  // A question that throws answers nothing packed, as one that fails.
  asio::co_spawn(ex, std::move(question),
                 [answer](std::exception_ptr e, PackedTileMap m) { answer->set(e ? PackedTileMap{} : std::move(m)); });
}

Task<PackedTileMap> no_question() { co_return PackedTileMap{}; }

Task<Result<std::shared_ptr<PeerConnection>>> dial_blobs(std::shared_ptr<PeerEndpoint> endpoint, DeviceId device) {
  // The dial's own deadline ends it when the time limit gave up on it.
  co_return co_await endpoint->connect(device, std::string(kBlobAlpn),
                                       deadline_in(std::chrono::milliseconds(kDialMs)));
}

struct TeammateSums {
  uint64_t asked = 0;
  uint64_t moved = 0;
  uint64_t pixels = 0;
  uint64_t packed = 0;
  std::vector<ObjectId> failed;
};

}  // namespace

Task<Result<uint64_t>> fetch_raw_tiles(RawTileFetch fetch) {
  TaskClock& clock = fetch.clock ? *fetch.clock : SystemTaskClock::instance();
  std::error_code ec;
  const fs::path media_dir = fs::absolute(fetch.media_dir, ec);
  if (ec) co_return std::unexpected(Error::from_error_code(ec));

  // Every name is a hash before any is looked up or anyone is asked.
  std::vector<ObjectId> wanted_ids;
  Result<> names = {};
  for (const std::string& name : fetch.wanted) {
    auto id = parse_tile_name(name);
    if (!id) {
      names = std::unexpected(std::move(id).error());
      break;
    }
    wanted_ids.push_back(*id);
  }
  if (!names) co_return std::unexpected(std::move(names).error());

  std::vector<ObjectId> remaining;
  {
    const MediaFolder folder(media_dir);
    size_t i = 0;
    for (const std::string& name : fetch.wanted) {
      if (!folder.present(name)) remaining.push_back(wanted_ids[i]);
      ++i;
    }
  }

  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  const bool raw_only = imara_raw_tiles_mode();
  const std::shared_ptr<PeerEndpoint>* endpoint = fetch.hub->endpoint.get();
  asio::thread_pool work(kTileWorkThreads);

  const std::vector<std::string> teammates = online_teammates(*fetch.project);
  for (const std::string& device : teammates) {
    if (remaining.empty() || !endpoint) continue;
    auto id = decode_device_text(device);
    if (!id) continue;

    const uint64_t start = clock.now_ms();
    auto answer = std::make_shared<Answer>();
    if (raw_only || !fetch.ask) {
      start_question(ex, answer, no_question());
    } else {
      start_question(ex, answer, fetch.ask(device, remaining));
    }
    auto dialled = co_await time_limit(clock, kDialMs, dial_blobs(*endpoint, *id));
    PackedTileMap packed = co_await answer->wait();
    if (!dialled || !*dialled) continue;  // passed over; the next teammate gets the same list

    auto run = std::make_shared<TileRun>();
    run->conn = std::move(**dialled);
    run->store = fetch.run_store;
    run->media_dir = media_dir;
    run->work = &work;
    run->options.blocking = work.get_executor();
    const uint64_t connect_ms = clock.now_ms() - start;
    const uint64_t transfer_start = clock.now_ms();

    TeammateSums sums;
    sums.asked = remaining.size();
    auto finished = std::make_shared<Finished>();
    size_t next = 0, running = 0;
    while (running > 0 || next < remaining.size()) {
      while (running < kTileTasksAtOnce && next < remaining.size()) {
        const ObjectId& tile = remaining[next++];
        std::optional<ObjectId> copy;
        if (auto it = packed.find(tile); it != packed.end()) copy = it->second;
        start_tile(ex, run, finished, tile, copy);
        ++running;
      }
      TileOutcome o = co_await finished->next();
      --running;
      if (o.kind == TileOutcome::Kind::failed) {
        node_log("media: tile " + first8(o.tile.hex()) + " from " + first8(device) + ": " + o.error.joined());
        sums.failed.push_back(o.tile);
      } else {
        sums.moved += o.moved;
        sums.pixels += o.pixels;
        if (o.kind == TileOutcome::Kind::packed) ++sums.packed;
      }
    }
    run->conn->close(0, "done");
    const uint64_t transfer_ms = clock.now_ms() - transfer_start;

    const uint64_t delivered = sums.asked - sums.failed.size();
    node_log("media: " + std::to_string(delivered) + " tile(s) from " + first8(device) + " (" +
             std::to_string(sums.packed) + " packed): " + std::to_string(sums.moved / 1000) + " KB moved for " +
             std::to_string(sums.pixels / 1000) + " KB of pixels, connect " + std::to_string(connect_ms) +
             " ms, transfer " + std::to_string(transfer_ms) + " ms");
    const Json event(JsonObject{{"event", Json("tiles")},
                                {"from", Json(first8(device))},
                                {"kb", Json(sums.moved / 1000)},
                                {"ms", Json(transfer_ms)},
                                {"packed", Json(sums.packed)},
                                {"project", Json(fetch.project->id().hex())},
                                {"raw_kb", Json(sums.pixels / 1000)},
                                {"tiles", Json(delivered)}});
    emit_event(*fetch.hub, event);
    remaining = std::move(sums.failed);
  }
  // Every task has ended; the pool's threads finish what they handed back.
  work.join();

  uint64_t present = 0;
  const MediaFolder folder(media_dir);
  for (const std::string& name : fetch.wanted)
    if (folder.present(name)) ++present;
  co_return present;
}

Result<std::optional<PackedTile>> offer_raw_tile(std::string_view name, BlobStore& node_store,
                                                 const fs::path& tile_path, bool packing, const fs::path& packed_path,
                                                 const fs::path& media_dir) {
  const ObjectId id = HV_TRY(parse_tile_name(name));
  const std::string tile_name(name);
  auto mismatch = [&]() {
    // Kept, it would be offered and refused again at every sync; removed, it is fetched again.
    std::error_code ec;
    fs::remove(tile_path, ec);
    return fail("media file " + tile_name + " does not match its name");
  };
  const BlobStatus status = HV_TRY(node_store.status(id));
  if (!status.complete()) {
    const AddedBlob added = HV_TRY(node_store.add_file(tile_path, AddMode::copy));
    if (added.hash != id) return mismatch();
  }
  if (!packing) return std::optional<PackedTile>();

  std::error_code ec;
  if (!fs::is_regular_file(packed_path, ec)) {
    const Bytes raw = HV_TRY(read_file(tile_path));
    // The store's copy was not compared with this file: a packed copy is made
    // only of bytes that are the tile.
    if (hash_bytes(raw) != id) return mismatch();
    const Bytes packed = zstd_pack(raw);
    HV_TRYV(write_packed_object(media_dir, tile_name, packed, raw.size()));
    if (!fs::is_regular_file(packed_path, ec)) return std::optional<PackedTile>();
  }
  const uint64_t size = fs::file_size(packed_path, ec);
  if (ec) return std::unexpected(Error::from_error_code(ec));
  const AddedBlob added = HV_TRY(node_store.add_file(packed_path, AddMode::copy));
  return std::optional<PackedTile>(PackedTile{added.hash.hex(), size});
}

Result<> write_tile_file(const fs::path& media_dir, std::string_view name, BytesView bytes) {
  if (!is_object_hash(name)) return fail("not an object id: " + std::string(name), ErrorKind::invalid);
  return write_with_part_file(media_dir / std::string(name), bytes);
}

}  // namespace holvan
