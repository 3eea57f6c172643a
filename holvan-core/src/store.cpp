#include "store.hpp"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

namespace holvan {

namespace fs = std::filesystem;

Result<> ObjectStore::put_checked(const ObjectId& claimed, BytesView bytes) const {
  if (hash_bytes(bytes) != claimed)
    return fail("object " + claimed.short_hex() + " refused: contents do not match its name", ErrorKind::invalid);
  HV_TRY(put(bytes));
  return {};
}

Result<ObjectId> OverlayStore::put(BytesView bytes) const {
  if (!keep_) return below_.put(bytes);
  ObjectId id = hash_bytes(bytes);
  if (!kept_.contains(id) && !below_.has(id)) kept_.emplace(id, Bytes(bytes.begin(), bytes.end()));
  return id;
}

Result<Bytes> OverlayStore::get(const ObjectId& id) const {
  if (auto it = kept_.find(id); it != kept_.end()) return it->second;
  return below_.get(id);
}

bool OverlayStore::has(const ObjectId& id) const { return kept_.contains(id) || below_.has(id); }

Result<> ObjectStore::flush_with(std::span<const StateWrite> writes) const {
  HV_TRYV(flush());
  std::lock_guard guard(state_mu_);
  for (const StateWrite& w : writes) {
    if (w.value)
      state_.insert_or_assign(w.key, *w.value);
    else
      state_.erase(w.key);
  }
  return {};
}

Result<std::optional<std::string>> ObjectStore::read_state(std::string_view key) const {
  std::lock_guard guard(state_mu_);
  auto it = state_.find(std::string(key));
  if (it == state_.end()) return std::nullopt;
  return it->second;
}

Result<std::vector<std::string>> ObjectStore::state_keys(std::string_view prefix) const {
  std::vector<std::string> keys;
  {
    std::lock_guard guard(state_mu_);
    for (const auto& [key, value] : state_)
      if (std::string_view(key).starts_with(prefix)) keys.push_back(key);
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

namespace {

constexpr size_t kInitialMapSize = size_t{256} << 20;

constexpr unsigned kMaxReaders = 512;
// LMDB's lock file (measured on the library, and held by a test): 128 bytes
// of header (the transaction info and the writer's mutex, a cache line each),
// then one cache line per reader slot.
constexpr uint64_t kLockHeaderBytes = 128;
constexpr uint64_t kReaderSlotBytes = 64;

// What callers need to tell apart: a file that is not a whole database of
// ours, a full disk, refused access, the disk failing, and the rest.
ErrorKind kind_of(int rc) {
  switch (rc) {
    case MDB_INVALID:
    case MDB_CORRUPTED:
    case MDB_VERSION_MISMATCH:
    case MDB_PAGE_NOTFOUND:
      return ErrorKind::damaged;
    case ENOSPC:
    case EDQUOT:
      return ErrorKind::no_space;
    case EACCES:
    case EPERM:
    case EROFS:
      return ErrorKind::permission;
    case EIO:
      return ErrorKind::io;
    default:
      return ErrorKind::database;
  }
}

Error db_error(int rc) { return Error(mdb_strerror(rc), kind_of(rc)); }

std::string size_text(uint64_t bytes) {
  if (bytes < 10 * 1024) return std::to_string(bytes) + " bytes";
  if (bytes < uint64_t{10} << 20) return std::to_string(bytes >> 10) + " KiB";
  if (bytes < uint64_t{10} << 30) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes >> 30) + " GiB";
}

// The folder a file system is mounted at that holds `folder`: the highest
// folder above it on the same device.
fs::path mount_point_of(const fs::path& folder) {
  std::error_code ec;
  fs::path at = fs::absolute(folder, ec).lexically_normal();
  if (ec) return folder;
  struct stat here{};
  if (::stat(at.c_str(), &here) != 0) return at;
  while (at.has_relative_path()) {
    const fs::path up = at.parent_path();
    struct stat above{};
    if (::stat(up.c_str(), &above) != 0 || above.st_dev != here.st_dev) break;
    at = up;
  }
  return at;
}

// A full disk named with its room, under the system's words.
Error no_room(int err, const fs::path& folder) {
  Error e = Error::from_errno(err);
  struct statvfs vfs{};
  const std::string mount = mount_point_of(folder).string();
  if (::statvfs(folder.c_str(), &vfs) != 0) return std::move(e).context("the disk at " + mount + " is full", ErrorKind::no_space);
  const uint64_t free_bytes = uint64_t{vfs.f_bavail} * vfs.f_frsize;
  return std::move(e).context("the disk at " + mount + " has " + size_text(free_bytes) + " free", ErrorKind::no_space);
}

Error os_error(int err, const fs::path& folder) {
  if (kind_of(err) == ErrorKind::no_space) return no_room(err, folder);
  return Error(std::error_code(err, std::generic_category()).message(), kind_of(err));
}

int default_allocate(int fd, off_t offset, off_t length) { return ::posix_fallocate(fd, offset, length); }

// LMDB makes its lock file with ftruncate, which leaves it sparse, and
// writes to it through a shared map: on a full disk the first write to a
// page without a block kills the process (SIGBUS). So the file gets its
// blocks before LMDB opens it. An existing file keeps its size (another
// process may map it at that size); only its holes are filled. `created`
// tells whether this call made the file.
Result<> reserve_lock_file(const fs::path& lock, SpaceAllocator allocate, bool& created) {
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  created = fd >= 0;
  if (fd < 0 && errno == EEXIST) fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return std::unexpected(os_error(err, lock.parent_path()).context("cannot open its lock file " + lock.string(),
                                                                       kind_of(err)));
  }
  struct stat st{};
  const off_t size = ::fstat(fd, &st) == 0 ? st.st_size : 0;
  const off_t want = size > 0 ? size : static_cast<off_t>(store_lock_file_size());
  int rc = 0;
  do {
    rc = allocate(fd, 0, want);
  } while (rc == EINTR);
  ::close(fd);
  // A file system that cannot reserve is left to the database as before.
  if (rc == 0 || rc == EOPNOTSUPP || rc == ENOSYS) return {};
  return std::unexpected(os_error(rc, lock.parent_path())
                             .context("cannot reserve " + std::to_string(want) + " bytes for its lock file " +
                                          lock.string(),
                                      kind_of(rc)));
}

MDB_val as_val(const ObjectId& id) { return MDB_val{id.bytes.size(), const_cast<uint8_t*>(id.bytes.data())}; }
MDB_val as_val(std::string_view text) { return MDB_val{text.size(), const_cast<char*>(text.data())}; }

class ProjectStore final : public ObjectStore {
 public:
  ProjectStore(MDB_env* env, MDB_dbi dbi, MDB_dbi state_dbi, fs::path folder)
      : env_(env), dbi_(dbi), state_dbi_(state_dbi), folder_(std::move(folder)) {
    // The map is found by the file's identity, which a rename of its folder
    // (a new project's folder is renamed into place) does not change.
    int fd = -1;
    struct stat st{};
    if (mdb_env_get_fd(env_, &fd) == MDB_SUCCESS && fstat(fd, &st) == 0) file_id_ = FileId{st.st_dev, st.st_ino};
  }

  ~ProjectStore() override {
    for (MDB_txn* t : idle_readers_) mdb_txn_abort(t);
    mdb_env_close(env_);
  }

  Result<ObjectId> put(BytesView bytes) const override {
    ObjectId id = hash_bytes(bytes);
    std::lock_guard guard(mu_);
    if (pending_.contains(id)) return id;
    bool stored_intact = false;
    // A read failure counts as absence: the object stays pending and the next flush writes it.
    (void)read(dbi_, as_val(id), [&](BytesView stored) { stored_intact = stored == bytes; });
    // A stored value that differs from the right bytes is damaged: the next flush replaces it.
    if (!stored_intact) pending_.emplace(id, std::make_shared<const Bytes>(bytes));
    return id;
  }

  Result<Bytes> get(const ObjectId& id) const override {
    Bytes out;
    bool found = false;
    {
      std::lock_guard guard(mu_);
      if (auto it = pending_.find(id); it != pending_.end()) {
        out = *it->second;
        found = true;
      }
    }
    if (!found) {
      auto r = read(dbi_, as_val(id), [&](BytesView stored) { out.assign(stored); });
      if (!r) return std::unexpected(std::move(r).error());
      if (!*r) return fail("missing object " + id.short_hex(), ErrorKind::not_found);
    }
    if (hash_bytes(out) != id)
      return fail("object " + id.short_hex() + " is damaged: contents do not match its name", ErrorKind::invalid);
    return out;
  }

  bool has(const ObjectId& id) const override {
    {
      std::lock_guard guard(mu_);
      if (pending_.contains(id)) return true;
    }
    auto r = read(dbi_, as_val(id), [](BytesView) {});
    return r && *r;
  }

  Result<> flush() const override { return flush_with({}); }

  Result<std::optional<std::string>> read_state(std::string_view key) const override {
    std::lock_guard commit_guard(commit_mu_);
    return committed_state(key);
  }

  Result<std::vector<std::string>> state_keys(std::string_view prefix) const override {
    std::vector<std::string> keys;
    auto list = [&](MDB_txn* txn) {
      keys.clear();
      MDB_cursor* cursor = nullptr;
      int got = mdb_cursor_open(txn, state_dbi_, &cursor);
      if (got != MDB_SUCCESS) return got;
      MDB_val key = as_val(prefix), val;
      got = mdb_cursor_get(cursor, &key, &val, MDB_SET_RANGE);
      for (; got == MDB_SUCCESS; got = mdb_cursor_get(cursor, &key, &val, MDB_NEXT)) {
        const std::string_view name(static_cast<const char*>(key.mv_data), key.mv_size);
        if (!name.starts_with(prefix)) break;
        keys.emplace_back(name);
      }
      mdb_cursor_close(cursor);
      return got == MDB_NOTFOUND ? MDB_SUCCESS : got;
    };
    const int rc = HV_TRY(in_reader(list));
    if (rc != MDB_SUCCESS) return std::unexpected(db_error(rc));
    return keys;
  }

  Result<> flush_with(std::span<const StateWrite> writes) const override {
    // One commit at a time, so the values known in memory follow the order of the commits.
    std::lock_guard commit_guard(commit_mu_);
    std::vector<const StateWrite*> changed;
    for (const StateWrite& w : writes) {
      auto now = committed_state(w.key);
      if (!now || *now != w.value) changed.push_back(&w);
    }
    // Objects stay pending (and readable) until their transaction has committed.
    std::vector<std::pair<ObjectId, std::shared_ptr<const Bytes>>> batch;
    {
      std::lock_guard guard(mu_);
      batch.assign(pending_.begin(), pending_.end());
    }
    if (batch.empty() && changed.empty()) return {};
    // Key order makes the B-tree inserts sequential.
    std::sort(batch.begin(), batch.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    size_t batch_bytes = 0;
    for (const auto& entry : batch) batch_bytes += entry.second->size() + 64;
    for (const StateWrite* w : changed) batch_bytes += w->key.size() + (w->value ? w->value->size() : 0) + 64;
    // Growing before the transaction saves writing a large batch again after MDB_MAP_FULL.
    HV_TRYV(make_room(batch_bytes));
    for (;;) {
      size_t map_size = 0;
      int rc = write_batch(batch, changed, map_size);
      if (rc == MDB_SUCCESS) break;
      if (rc == MDB_MAP_FULL) {
        HV_TRYV(grow_map(map_size));
        continue;
      }
      if (rc == MDB_MAP_RESIZED) {
        HV_TRYV(adopt_map_size());
        continue;
      }
      return std::unexpected(write_error(rc, batch_bytes));
    }
    {
      std::lock_guard guard(mu_);
      for (const auto& [id, bytes] : batch) {
        auto it = pending_.find(id);
        if (it != pending_.end() && it->second == bytes) pending_.erase(it);
      }
    }
    for (const StateWrite* w : changed) known_state_.insert_or_assign(w->key, w->value);
    release_read_pages();
    return {};
  }

  // Every page of the map read once stays resident in this process, and
  // each read fault maps the neighbouring pages of the page cache with it
  // (about 64 KiB). Objects are keyed by hash, so a few dozen edits touch
  // pages all over the file: left alone, the process holds the whole file.
  // Pages given back stay in the page cache, but every read after maps them
  // again with a fault, which costs much more than the read itself on a
  // virtual machine: giving back after each piece of work doubled the
  // daemons' CPU time under steady edits. So the pages go back at every
  // kReleaseEvery-th end of a piece of work (a commit, a bring-in, a stream
  // part), which holds the resident share to the pages of that many pieces,
  // whatever the size of the file.
  static constexpr uint64_t kReleaseEvery = 32;
  void release_read_pages() const override {
    {
      std::lock_guard guard(mu_);
      if (++ends_since_release_ < kReleaseEvery) return;
      ends_since_release_ = 0;
    }
    std::shared_lock map_guard(map_mu_);  // the map is not moved meanwhile
    MDB_envinfo info{};
    MDB_stat st{};
    mdb_env_info(env_, &info);
    mdb_env_stat(env_, &st);
    const size_t end = (info.me_last_pgno + 1) * size_t{st.ms_psize};
    // The map is shared and read-only: dropping its pages loses nothing.
    if (void* map = map_address(info.me_mapsize)) (void)madvise(map, std::min(end, info.me_mapsize), MADV_DONTNEED);
  }

 private:
  // Where this file is mapped in this process; LMDB does not say (its
  // me_mapaddr is only the address asked for with MDB_FIXEDMAP). Found once
  // per map: LMDB maps it again only when its size is set, and every such
  // call here forgets the address first. Called with map_mu_ held.
  void* map_address(size_t map_size) const {
    {
      std::lock_guard guard(mu_);
      if (known_map_ && known_map_->size == map_size) return known_map_->address;
    }
    void* found = find_map();
    if (found) {
      std::lock_guard guard(mu_);
      known_map_ = KnownMap{found, map_size};
    }
    return found;
  }

  void* find_map() const {
    if (!file_id_) return nullptr;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
      // start-end perms offset device inode path
      unsigned long start = 0, end = 0, offset = 0, inode = 0;
      unsigned int dev_major = 0, dev_minor = 0;
      char perms[8] = {};
      if (std::sscanf(line.c_str(), "%lx-%lx %7s %lx %x:%x %lu", &start, &end, perms, &offset, &dev_major, &dev_minor,
                      &inode) != 7)
        continue;
      // The read-only map, not the lock file's nor another file's.
      if (inode == file_id_->inode && dev_major == major(file_id_->device) && dev_minor == minor(file_id_->device) &&
          perms[0] == 'r' && perms[1] != 'w')
        return reinterpret_cast<void*>(start);
    }
    return nullptr;
  }

  // Before LMDB maps the file again; called with map_mu_ held alone.
  void forget_map_address() const {
    std::lock_guard guard(mu_);
    known_map_.reset();
  }

  // Runs `use` on the stored value while its read transaction is open.
  // Gives true when the key was present.
  // A named value as committed, read once from the table and then known. Called with commit_mu_ held.
  Result<std::optional<std::string>> committed_state(const std::string_view key) const {
    if (auto it = known_state_.find(std::string(key)); it != known_state_.end()) return it->second;
    std::optional<std::string> value;
    HV_TRY(read(state_dbi_, as_val(key), [&](BytesView stored) { value.emplace(stored); }));
    known_state_.emplace(std::string(key), value);
    return value;
  }

  template <typename F>
  Result<bool> read(MDB_dbi dbi, MDB_val key, F&& use) const {
    auto get = [&](MDB_txn* txn) {
      MDB_val val;
      const int got = mdb_get(txn, dbi, &key, &val);
      if (got == MDB_SUCCESS) use(BytesView(static_cast<const char*>(val.mv_data), val.mv_size));
      return got;
    };
    const int rc = HV_TRY(in_reader(get));
    if (rc == MDB_NOTFOUND) return false;
    if (rc != MDB_SUCCESS) return std::unexpected(db_error(rc));
    return true;
  }

  // Runs `body` (a read transaction -> an LMDB code) in a reader, taking a
  // map another process grew first; gives the body's code.
  template <typename F>
  Result<int> in_reader(F&& body) const {
    for (;;) {
      std::shared_lock map_guard(map_mu_);
      MDB_txn* txn = nullptr;
      int rc = acquire_reader(&txn);
      if (rc == MDB_MAP_RESIZED) {
        map_guard.unlock();
        HV_TRYV(adopt_map_size());
        continue;
      }
      if (rc != MDB_SUCCESS) return std::unexpected(db_error(rc));
      rc = body(txn);
      release_reader(txn);
      return rc;
    }
  }

  int acquire_reader(MDB_txn** txn) const {
    {
      std::lock_guard guard(readers_mu_);
      if (!idle_readers_.empty()) {
        *txn = idle_readers_.back();
        idle_readers_.pop_back();
      }
    }
    if (*txn) {
      int rc = mdb_txn_renew(*txn);
      if (rc == MDB_SUCCESS) return rc;
      mdb_txn_abort(*txn);
      *txn = nullptr;
      if (rc != MDB_MAP_RESIZED) return rc;
      return rc;
    }
    return mdb_txn_begin(env_, nullptr, MDB_RDONLY, txn);
  }

  void release_reader(MDB_txn* txn) const {
    mdb_txn_reset(txn);
    std::lock_guard guard(readers_mu_);
    if (idle_readers_.size() < 32)
      idle_readers_.push_back(txn);
    else
      mdb_txn_abort(txn);
  }

  int write_batch(const std::vector<std::pair<ObjectId, std::shared_ptr<const Bytes>>>& batch,
                  const std::vector<const StateWrite*>& states, size_t& map_size) const {
    std::shared_lock map_guard(map_mu_);
    MDB_envinfo info{};
    mdb_env_info(env_, &info);
    map_size = info.me_mapsize;
    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(env_, nullptr, 0, &txn);
    if (rc != MDB_SUCCESS) return rc;
    for (const auto& [id, bytes] : batch) {
      MDB_val key = as_val(id);
      MDB_val val{bytes->size(), const_cast<char*>(bytes->data())};
      rc = mdb_put(txn, dbi_, &key, &val, 0);
      if (rc != MDB_SUCCESS) {
        mdb_txn_abort(txn);
        return rc;
      }
    }
    for (const StateWrite* w : states) {
      MDB_val key = as_val(w->key);
      if (w->value) {
        MDB_val val = as_val(*w->value);
        rc = mdb_put(txn, state_dbi_, &key, &val, 0);
      } else {
        rc = mdb_del(txn, state_dbi_, &key, nullptr);
        if (rc == MDB_NOTFOUND) rc = MDB_SUCCESS;
      }
      if (rc != MDB_SUCCESS) {
        mdb_txn_abort(txn);
        return rc;
      }
    }
    return mdb_txn_commit(txn);
  }

  // LMDB reports a write the disk took only in part as EIO, which reads as
  // a failing disk; when the disk has no room for what was written, it is
  // the full disk, named with its room as everywhere else.
  Error write_error(int rc, size_t batch_bytes) const {
    if (kind_of(rc) == ErrorKind::no_space) return no_room(rc, folder_);
    if (rc == EIO) {
      struct statvfs vfs{};
      if (::statvfs(folder_.c_str(), &vfs) == 0 && uint64_t{vfs.f_bavail} * vfs.f_frsize < batch_bytes)
        return no_room(ENOSPC, folder_);
    }
    return db_error(rc);
  }

  // Resizing needs every transaction of this process closed: take the map lock alone.
  Result<> grow_map(size_t seen_size) const {
    std::unique_lock map_guard(map_mu_);
    drop_idle_readers();
    MDB_envinfo info{};
    mdb_env_info(env_, &info);
    if (info.me_mapsize != seen_size) return {};  // another flush grew it already
    forget_map_address();
    int rc = mdb_env_set_mapsize(env_, seen_size * 2);
    if (rc != MDB_SUCCESS) return std::unexpected(db_error(rc));
    return {};
  }

  Result<> make_room(size_t batch_bytes) const {
    std::unique_lock map_guard(map_mu_);
    MDB_envinfo info{};
    MDB_stat st{};
    mdb_env_info(env_, &info);
    mdb_env_stat(env_, &st);
    size_t used = (info.me_last_pgno + 1) * size_t{st.ms_psize};
    // Pages copied on write and branch pages need headroom beyond the values themselves.
    size_t need = used + batch_bytes + batch_bytes / 4 + (size_t{16} << 20);
    if (need <= info.me_mapsize) return {};
    size_t grown = info.me_mapsize;
    while (grown < need) grown *= 2;
    drop_idle_readers();
    forget_map_address();
    int rc = mdb_env_set_mapsize(env_, grown);
    if (rc != MDB_SUCCESS) return std::unexpected(db_error(rc));
    return {};
  }

  // Another process grew the map: take its size.
  Result<> adopt_map_size() const {
    std::unique_lock map_guard(map_mu_);
    drop_idle_readers();
    forget_map_address();
    int rc = mdb_env_set_mapsize(env_, 0);
    if (rc != MDB_SUCCESS) return std::unexpected(db_error(rc));
    return {};
  }

  void drop_idle_readers() const {
    std::lock_guard guard(readers_mu_);
    for (MDB_txn* t : idle_readers_) mdb_txn_abort(t);
    idle_readers_.clear();
  }

  MDB_env* env_;
  MDB_dbi dbi_;
  MDB_dbi state_dbi_;  // table "state": small named values committed with the objects
  fs::path folder_;  // the database's folder, whose disk a failed write names
  struct FileId {
    dev_t device;
    ino_t inode;
  };
  std::optional<FileId> file_id_;  // the database file, to find its map
  struct KnownMap {
    void* address;
    size_t size;
  };
  mutable std::mutex mu_;  // guards pending_, ends_since_release_ and known_map_
  mutable uint64_t ends_since_release_ = 0;
  mutable std::optional<KnownMap> known_map_;
  mutable std::unordered_map<ObjectId, std::shared_ptr<const Bytes>, ObjectIdHash> pending_;
  mutable std::shared_mutex map_mu_;  // shared by transactions, exclusive while the map is resized
  mutable std::mutex readers_mu_;
  mutable std::vector<MDB_txn*> idle_readers_;
  mutable std::mutex commit_mu_;  // guards known_state_, held across a flush's transaction
  mutable std::unordered_map<std::string, std::optional<std::string>> known_state_;
};

// The database's own record of its size, from its two meta pages. LMDB maps
// the file and reads pages in place: a page past the end of a file cut short
// faults (SIGBUS) and takes the whole process down. So the meta pages are read
// with plain reads first, and a file shorter than they say is never mapped.
//
// Meta page layout (64-bit LMDB): a 16-byte page header whose flags (at byte
// 10) carry P_META, then MDB_meta: magic, version, address, map size, the two
// MDB_db records of 48 bytes (the page size is the first one's md_pad), the
// last used page and the transaction id.
namespace meta {
constexpr size_t kFlags = 10;
constexpr size_t kMeta = 16;
constexpr size_t kMagic = kMeta + 0;
constexpr size_t kVersion = kMeta + 4;
constexpr size_t kPageSize = kMeta + 24;
constexpr size_t kLastPage = kMeta + 120;
constexpr size_t kTxnId = kMeta + 128;
constexpr size_t kEnd = kMeta + 136;
constexpr uint16_t kMetaFlag = 0x08;
constexpr uint32_t kMagicValue = 0xBEEFC0DE;
constexpr uint32_t kDataVersion = 1;
}  // namespace meta

struct MetaPage {
  uint32_t page_size = 0;
  uint64_t last_page = 0;
  uint64_t txn_id = 0;
};

template <typename T>
T load_at(const unsigned char* bytes, size_t at) {
  T v;
  std::memcpy(&v, bytes + at, sizeof v);
  return v;
}

// One meta page at `offset`, read only when it lies whole inside the file.
std::optional<MetaPage> read_meta_page(int fd, uint64_t file_size, uint64_t offset) {
  unsigned char page[meta::kEnd];
  if (offset > file_size || file_size - offset < sizeof page) return std::nullopt;
  size_t got = 0;
  while (got < sizeof page) {
    ssize_t n = ::pread(fd, page + got, sizeof page - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  if (!(load_at<uint16_t>(page, meta::kFlags) & meta::kMetaFlag)) return std::nullopt;
  if (load_at<uint32_t>(page, meta::kMagic) != meta::kMagicValue) return std::nullopt;
  if (load_at<uint32_t>(page, meta::kVersion) != meta::kDataVersion) return std::nullopt;
  MetaPage m{load_at<uint32_t>(page, meta::kPageSize), load_at<uint64_t>(page, meta::kLastPage),
             load_at<uint64_t>(page, meta::kTxnId)};
  // LMDB's pages are a power of two between 512 bytes and 64 KiB.
  if (m.page_size < 512 || m.page_size > 65536 || (m.page_size & (m.page_size - 1)) != 0) return std::nullopt;
  return m;
}

}  // namespace

Result<> check_database_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Missing: it is created. Unreadable: the database reports it as it opens.
  if (fd < 0) return {};
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return {};
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  std::optional<MetaPage> first = read_meta_page(fd, size, 0);
  std::optional<MetaPage> second;
  // The second meta page sits one page in; without a readable first one, try the common page sizes.
  if (first) {
    second = read_meta_page(fd, size, first->page_size);
  } else {
    for (uint64_t page_size = 512; page_size <= 65536 && !second; page_size *= 2) {
      second = read_meta_page(fd, size, page_size);
      if (second && second->page_size != page_size) second.reset();
    }
  }
  ::close(fd);

  if (size == 0) return fail("the project database is an empty file; it was cut short", ErrorKind::damaged);
  if (!first && !second)
    return fail("the project database has no valid header page; it is damaged or not a project database",
                ErrorKind::damaged);
  // The database uses the meta page of the later transaction.
  const MetaPage& used = !second || (first && first->txn_id >= second->txn_id) ? *first : *second;
  const uint64_t needed = (used.last_page + 1) * uint64_t{used.page_size};
  if (used.last_page >= (uint64_t{1} << 48) || size < needed)
    return std::unexpected(Error(std::to_string(size) + " bytes on disk, " + std::to_string(needed) + " recorded",
                                 ErrorKind::damaged)
                               .context("the project database is shorter than its own records say; it was cut short",
                                        ErrorKind::damaged));
  return {};
}

uint64_t store_lock_file_size() { return kLockHeaderBytes + kReaderSlotBytes * kMaxReaders; }

Result<std::unique_ptr<ObjectStore>> open_object_store(const fs::path& path, SpaceAllocator allocate) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(Error::from_error_code(ec));
  }
  if (auto checked = check_database_file(path); !checked)
    return std::unexpected(std::move(checked).error().context("cannot open " + path.string(), ErrorKind::database));
  const std::string named = "cannot open " + path.string();
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::error_code status_ec;
  const bool existed = fs::symlink_status(path, status_ec).type() != fs::file_type::not_found;
  const fs::path lock = path.string() + "-lock";
  bool lock_created = false;
  // What this open made goes again when it fails: a new database left
  // behind empty would read as one cut short.
  auto undo = [&] {
    std::error_code ec;
    if (!existed) fs::remove(path, ec);
    if (lock_created) fs::remove(lock, ec);
  };
  if (auto reserved = reserve_lock_file(lock, allocate ? allocate : default_allocate, lock_created); !reserved) {
    undo();
    return std::unexpected(std::move(reserved).error().context(named, ErrorKind::database));
  }
  auto failed = [&](int rc) {
    Error why = kind_of(rc) == ErrorKind::no_space ? no_room(rc, folder) : db_error(rc);
    return std::move(why).context(named, ErrorKind::database);
  };
  MDB_env* env = nullptr;
  int rc = mdb_env_create(&env);
  if (rc != MDB_SUCCESS) {
    undo();
    return std::unexpected(failed(rc));
  }
  mdb_env_set_maxdbs(env, 4);
  mdb_env_set_maxreaders(env, kMaxReaders);
  mdb_env_set_mapsize(env, kInitialMapSize);
  rc = mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0644);
  if (rc != MDB_SUCCESS) {
    mdb_env_close(env);
    undo();
    return std::unexpected(failed(rc));
  }
  // A file grown by an earlier run may be larger than the initial map.
  MDB_envinfo info{};
  mdb_env_info(env, &info);
  if (info.me_mapsize < kInitialMapSize) mdb_env_set_mapsize(env, kInitialMapSize);

  MDB_txn* txn = nullptr;
  MDB_dbi dbi = 0;
  MDB_dbi state_dbi = 0;
  rc = mdb_txn_begin(env, nullptr, 0, &txn);
  if (rc == MDB_SUCCESS) {
    rc = mdb_dbi_open(txn, "objects", MDB_CREATE, &dbi);
    if (rc == MDB_SUCCESS) rc = mdb_dbi_open(txn, "state", MDB_CREATE, &state_dbi);
    if (rc == MDB_SUCCESS)
      rc = mdb_txn_commit(txn);
    else
      mdb_txn_abort(txn);
  }
  if (rc != MDB_SUCCESS) {
    mdb_env_close(env);
    undo();
    // A full disk is named as at the open; other errors are the database's own.
    if (kind_of(rc) == ErrorKind::no_space) return std::unexpected(failed(rc));
    return std::unexpected(db_error(rc));
  }
  return std::unique_ptr<ObjectStore>(std::make_unique<ProjectStore>(env, dbi, state_dbi, folder));
}

}  // namespace holvan
