// The blob store's insides, shared by its files: the record of a blob, the
// store's state and that of a blob being received. Nothing outside the
// store's own files includes it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "atomic_file.hpp"
#include "blobs/blob_files.hpp"
#include "blobs/blob_store.hpp"

namespace holvan::blobs {

namespace fs = std::filesystem;

struct Entry {
  BlobStatus::State state = BlobStatus::State::absent;
  uint64_t size = 0;
  GroupRanges held;  // partial blobs
  bool external = false;
  std::string ext_path;
  uint64_t ext_size = 0;
  int64_t ext_mtime = 0;
};

std::string encode_entry(const Entry& e);
std::optional<Entry> decode_entry(std::string_view text);


// Serialises a caller's progress function across the hashing threads.
struct ProgressRelay {
  ProgressRelay(const BlobProgress& f, uint64_t t) : fn(f), total(t) {}
  const BlobProgress& fn;
  uint64_t total;
  std::mutex mu;
  uint64_t last = 0;
  void operator()(uint64_t done) {
    if (!fn) return;
    std::lock_guard g(mu);
    if (done <= last) return;
    last = done;
    fn(done, total);
  }
};

// The groups of a partial blob beyond `recorded` whose bytes in the data file
// hash to the chaining value kept for them in `cvs` (a blob of one group has
// no such file: its bytes must hash to the blob's hash). A killed process
// leaves there what it wrote since its last record, but only checked bytes
// may count; a group whose value was never written (zeros) is not read at
// all, so this reads little more than what arrived since the record. Stops
// at the first read that fails, with what it found until then.
GroupRanges groups_past_record(int data, int cvs, const ObjectId& hash, uint64_t size, const GroupRanges& recorded,
                               const std::string& name);

struct BlobStoreImpl : std::enable_shared_from_this<BlobStoreImpl> {
  fs::path root, meta_dir, data_dir, ob_dir;
  BlobStoreOptions opts;
  Fd lock_fd;
  std::timed_mutex mu;
  std::unordered_map<ObjectId, Entry> cache;
  std::unordered_map<ObjectId, std::weak_ptr<PartialBlobImpl>> partials;
  // Partial blobs whose files were looked at past their record since the store was opened.
  std::unordered_set<ObjectId> looked_past_record;

  fs::path meta_path(const ObjectId& h) const { return meta_dir / (h.hex() + ".meta"); }
  fs::path data_path(const ObjectId& h) const { return data_dir / (h.hex() + ".data"); }
  fs::path cvs_path(const ObjectId& h) const { return data_dir / (h.hex() + ".cvs"); }
  fs::path ob_path(const ObjectId& h) const { return ob_dir / (h.hex() + ".obao"); }

  Result<> reserve(int fd, uint64_t len) { return opts.reserve ? opts.reserve(fd, len) : reserve_file_space(fd, len); }

  // The record of a blob, from the cache or its file (mu held).
  std::optional<Entry> load_locked(const ObjectId& h) {
    if (auto it = cache.find(h); it != cache.end()) return it->second;
    if (!opts.records_on_disk) return std::nullopt;
    auto text = read_file(meta_path(h));
    if (!text) return std::nullopt;
    auto e = decode_entry(*text);
    if (e) cache[h] = *e;
    return e;
  }

  // The syncs of a durable store; nothing for one that lives for one run.
  Result<> sync_file(int fd, const std::string& what) const { return opts.durable ? sync_fd(fd, what) : Result<>(); }
  Result<> sync_names(const fs::path& dir) const { return opts.durable ? sync_dir(dir) : Result<>(); }

  // `lasting` false: a record that a crash may lose without losing anything
  // (a new partial blob's, which holds nothing yet).
  Result<> write_entry_locked(const ObjectId& h, const Entry& e, bool lasting = true) {
    // A synced atomic write syncs the folder too.
    if (opts.records_on_disk)
      HV_TRYV(write_file_atomic(meta_path(h), encode_entry(e), {.sync = opts.durable && lasting}));
    cache[h] = e;
    return {};
  }

  // What a killed process wrote of a partial blob after its last record:
  // each group there whose bytes check counts as held, and is recorded, so
  // that it is not fetched again. Looked at once per blob while the store is
  // open, from the blob's open files (data < 0: opened here, and nothing is
  // looked at unless both have the blob's sizes). Updates `e` (mu held).
  Result<> take_past_record_locked(const ObjectId& h, Entry& e, int data = -1, int cvs = -1) {
    if (e.state != BlobStatus::State::partial || !looked_past_record.insert(h).second) return {};
    const uint64_t groups = blob_group_count(e.size);
    Fd own_data, own_cvs;
    if (data < 0) {
      auto sized = [](const Fd& fd, uint64_t len) {
        struct stat st;
        return fd && ::fstat(fd.fd, &st) == 0 && uint64_t(st.st_size) == len;
      };
      own_data = Fd(::open(data_path(h).c_str(), O_RDONLY | O_CLOEXEC));
      if (groups > 1) own_cvs = Fd(::open(cvs_path(h).c_str(), O_RDONLY | O_CLOEXEC));
      if (!sized(own_data, e.size) || (groups > 1 && !sized(own_cvs, groups * 32))) return {};
      data = own_data.fd;
      cvs = own_cvs.fd;
    }
    GroupRanges found = groups_past_record(data, cvs, h, e.size, e.held, "blob " + h.short_hex());
    if (found.empty()) return {};
    // The record may name only groups whose bytes and chaining values are on disk.
    HV_TRYV(sync_file(data, data_path(h).string()));
    if (cvs >= 0) HV_TRYV(sync_file(cvs, cvs_path(h).string()));
    Entry with = e;
    with.held.add(found);
    HV_TRYV(write_entry_locked(h, with));
    e = std::move(with);
    return {};
  }

  static bool external_intact(const Entry& e) {
    struct stat st;
    if (::stat(e.ext_path.c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode) && uint64_t(st.st_size) == e.ext_size && mtime_ns(st) == e.ext_mtime;
  }

  // Forgets a blob: the record goes first, so a crash leaves only orphans
  // that the next open removes (mu held).
  Result<> drop_locked(const ObjectId& h);

  Result<std::optional<Entry>> complete_entry_locked(const ObjectId& h) {
    auto e = load_locked(h);
    if (!e || e->state != BlobStatus::State::complete) return std::optional<Entry>();
    if (e->external && !external_intact(*e)) {
      HV_TRYV(drop_locked(h));
      return std::optional<Entry>();
    }
    return e;
  }
};

// An outboard file written beside its final place, and the root it leads to.
struct BuiltOutboard {
  ObjectId root;
  fs::path temp;  // empty when the blob needs no outboard
};

struct PartialBlobImpl {
  std::shared_ptr<BlobStoreImpl> store;
  ObjectId hash;
  uint64_t size = 0;
  uint64_t groups = 1;
  Fd fd;
  Fd cvs;  // the held groups' chaining values, when the blob has more than one group
  std::mutex mu;
  GroupRanges held;
  uint64_t unflushed = 0;
  // Set under the store's mutex when the blob was removed or completed elsewhere.
  std::atomic<bool> removed{false};
  std::atomic<bool> complete{false};
  // Ranges written and not yet let go of (see drop_behind).
  std::deque<std::pair<uint64_t, uint64_t>> behind;
  uint64_t behind_bytes = 0;
  // Written bytes not yet asked to be written out (see start_writeback).
  uint64_t unstarted_begin = 0, unstarted_end = 0;

  std::string name() const { return "blob " + hash.short_hex(); }

  // The outboard built from the held groups' chaining values (all of them held).
  Result<BuiltOutboard> build_outboard();

  // Syncs, and lets written pages go, in the background, so that receiving
  // goes on meanwhile. The order of locks is sync_mu, then mu, then the store's.
  std::mutex sync_mu;  // one sync and record at a time
  std::condition_variable sync_cv;  // with mu
  std::thread syncer;
  bool sync_wanted = false;
  bool drop_wanted = false;
  std::atomic<bool> stopping{false};
  std::optional<Error> sync_error;  // a failed background sync, told to the next writer

  // What arrived since the last flush is recorded when the last user lets go.
  ~PartialBlobImpl() {
    if (syncer.joinable()) {
      {
        std::lock_guard g(mu);
        stopping = true;
      }
      sync_cv.notify_all();
      syncer.join();
    }
    if (fd && unflushed > 0 && !complete && !removed) (void)flush_locked();
  }

  // Wakes the background thread, starting it the first time (mu held).
  void wake_background() {
    if (syncer.joinable()) {
      sync_cv.notify_one();
      return;
    }
    try {
      syncer = std::thread([this] { background_loop(); });
    } catch (const std::system_error&) {
      // No thread to be had: the next flush or the finish syncs instead, and pages stay cached.
    }
  }

  void background_loop() {
    std::unique_lock l(mu);
    for (;;) {
      sync_cv.wait(l, [&] { return sync_wanted || drop_wanted || stopping; });
      if (stopping) return;
      if (drop_wanted) {
        drop_wanted = false;
        // The oldest ranges beyond half the allowance, so that each round lets a good part go.
        std::vector<std::pair<uint64_t, uint64_t>> old;
        while (behind_bytes > kWriteBehind / 2) {
          old.push_back(behind.front());
          behind_bytes -= behind.front().second;
          behind.pop_front();
        }
        l.unlock();
        for (auto [at, len] : old) drop_behind(fd.fd, at, len);
        l.lock();
      }
      if (sync_wanted) {
        sync_wanted = false;
        l.unlock();
        auto r = checkpoint();
        l.lock();
        if (!r && !sync_error && !removed) sync_error = std::move(r).error();
      }
    }
  }

  // Syncs the groups written so far and then records them; writes go on
  // while it waits for the disk, and what they add waits for the next one.
  Result<> checkpoint() {
    std::lock_guard s(sync_mu);
    GroupRanges synced;
    {
      std::lock_guard g(mu);
      if (complete || removed) return {};
      synced = held;
      unflushed = 0;
    }
    HV_TRYV(sync_files());
    return record(synced, true);
  }

  Result<> sync_files() {
    if (fd) HV_TRYV(store->sync_file(fd.fd, store->data_path(hash).string()));
    if (cvs) HV_TRYV(store->sync_file(cvs.fd, store->cvs_path(hash).string()));
    return {};
  }

  // Records `synced` as the groups held; they must be on disk already. In
  // the background it gives up when the last user lets go: that may happen
  // under the store's mutex (a removal), and the user then waits for it.
  Result<> record(const GroupRanges& synced, bool background = false) {
    std::unique_lock g(store->mu, std::defer_lock);
    if (!background) g.lock();
    while (background && !g.try_lock_for(std::chrono::milliseconds(5))) {
      if (stopping) return {};
    }
    if (removed) return fail(name() + " was removed from the store");
    if (complete) return {};
    Entry e;
    e.state = BlobStatus::State::partial;
    e.size = size;
    e.held = synced;
    return store->write_entry_locked(hash, e);
  }

  // Syncs and records every group held (sync_mu and mu held, or the last user).
  Result<> flush_locked() {
    // The record may name only groups whose bytes and chaining values are on disk.
    HV_TRYV(sync_files());
    HV_TRYV(record(held));
    unflushed = 0;
    return {};
  }
};

// Hashes an open file into a new outboard file; returns the root. `copy_to`,
// when open, receives every byte as it is hashed.
Result<BuiltOutboard> build_outboard_file(BlobStoreImpl& store, int src, const std::string& src_name, uint64_t size,
                                          int copy_to, const std::string& copy_name, const BlobProgress& progress,
                                          const std::string& stem);

}  // namespace holvan::blobs
