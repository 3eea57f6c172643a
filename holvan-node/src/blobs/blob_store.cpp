#include "blobs/blob_store.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <deque>
#include <condition_variable>
#include <cstring>
#include <system_error>
#include <thread>
#include <charconv>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "atomic_file.hpp"

namespace holvan {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- hash text

namespace {
constexpr char kBase32[] = "abcdefghijklmnopqrstuvwxyz234567";

int base32_value(char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}
}  // namespace

std::string blob_hash_base32(const ObjectId& hash) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : hash.bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += kBase32[(acc >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += kBase32[(acc << (5 - bits)) & 31];
  return out;
}

Result<ObjectId> parse_blob_hash(std::string_view text) {
  if (text.size() == 64) return parse_object_id(text);
  auto bad = [&] { return fail("not a blob hash: " + std::string(text), ErrorKind::invalid); };
  if (text.size() != 52) return bad();
  ObjectId id;
  uint32_t acc = 0;
  int bits = 0;
  size_t at = 0;
  for (char c : text) {
    int v = base32_value(c);
    if (v < 0) return bad();
    acc = (acc << 5) | uint32_t(v);
    bits += 5;
    if (bits >= 8) {
      id.bytes[at++] = uint8_t(acc >> (bits - 8));
      bits -= 8;
    }
  }
  if ((acc & ((1u << bits) - 1)) != 0) return bad();  // only the canonical form
  return id;
}

// ---------------------------------------------------------------- file helpers

namespace {

Error sys_error(int err, const std::string& what) { return Error::from_errno(err).context(what, ErrorKind::io); }

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  explicit operator bool() const { return fd >= 0; }
};

Result<> pwrite_all(int fd, const void* data, size_t len, uint64_t offset, const std::string& what) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = ::pwrite(fd, p, len, off_t(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sys_error(errno, "cannot write " + what));
    }
    p += n;
    len -= size_t(n);
    offset += uint64_t(n);
  }
  return {};
}

// Steps past `n` bytes of `iov` from entry `at` after a short vectored transfer.
void consume_iov(std::vector<iovec>& iov, size_t& at, size_t n) {
  while (at < iov.size() && n >= iov[at].iov_len) n -= iov[at++].iov_len;
  if (n > 0) {
    iov[at].iov_base = static_cast<char*>(iov[at].iov_base) + n;
    iov[at].iov_len -= n;
  }
}

// Writes `iov` (which it consumes) at `offset`.
Result<> pwritev_all(int fd, std::vector<iovec>& iov, uint64_t offset, const std::string& what) {
  size_t at = 0;
  while (at < iov.size()) {
    int n_iov = int(std::min<size_t>(iov.size() - at, IOV_MAX));
    ssize_t n = ::pwritev(fd, iov.data() + at, n_iov, off_t(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sys_error(errno, "cannot write " + what));
    }
    offset += uint64_t(n);
    consume_iov(iov, at, size_t(n));
  }
  return {};
}

// Asks the kernel to start writing a range out now, so that a later sync
// waits for little; a hint, so its failure is ignored (the sync reports).
void start_writeback(int fd, uint64_t offset, uint64_t len) {
  (void)::sync_file_range(fd, off_t(offset), off_t(len), SYNC_FILE_RANGE_WRITE);
}

// Waits until a range written a while ago is on its way to disk and lets its
// pages go: a large blob streams through a few MiB of page cache that is
// used again and again instead of filling memory (only a sync makes
// anything durable; this is a hint).
void drop_behind(int fd, uint64_t offset, uint64_t len) {
  (void)::sync_file_range(fd, off_t(offset), off_t(len),
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  (void)::posix_fadvise(fd, off_t(offset), off_t(len), POSIX_FADV_DONTNEED);
}

// Bytes a partial blob keeps in the page cache behind its newest writes.
constexpr uint64_t kWriteBehind = 16u << 20;
// Bytes written before the kernel is asked to start writing them out.
constexpr uint64_t kWritebackStep = 4u << 20;

Result<> pread_all(int fd, void* buf, size_t len, uint64_t offset, const std::string& what) {
  char* p = static_cast<char*>(buf);
  while (len > 0) {
    ssize_t n = ::pread(fd, p, len, off_t(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sys_error(errno, "cannot read " + what));
    }
    if (n == 0) return fail("cannot read " + what + ": the file is shorter than expected", ErrorKind::io);
    p += n;
    len -= size_t(n);
    offset += uint64_t(n);
  }
  return {};
}

// Reads into `iov` (which it consumes) from `offset`.
Result<> preadv_all(int fd, std::vector<iovec>& iov, uint64_t offset, const std::string& what) {
  size_t at = 0;
  while (at < iov.size() && iov[at].iov_len == 0) ++at;
  while (at < iov.size()) {
    int n_iov = int(std::min<size_t>(iov.size() - at, IOV_MAX));
    ssize_t n = ::preadv(fd, iov.data() + at, n_iov, off_t(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sys_error(errno, "cannot read " + what));
    }
    if (n == 0) return fail("cannot read " + what + ": the file is shorter than expected", ErrorKind::io);
    offset += uint64_t(n);
    consume_iov(iov, at, size_t(n));
  }
  return {};
}

Result<> sync_fd(int fd, const std::string& what) {
  if (::fdatasync(fd) != 0) return std::unexpected(sys_error(errno, "cannot sync " + what));
  return {};
}

Result<> sync_dir(const fs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::fsync(fd.fd) != 0) return std::unexpected(sys_error(errno, "cannot sync " + dir.string()));
  return {};
}

Result<> rename_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(sys_error(errno, "cannot rename " + from.string()));
  return {};
}

int64_t mtime_ns(const struct stat& st) { return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec; }

std::atomic<uint64_t> g_temp_counter{0};
std::string temp_suffix() {
  return ".part" + std::to_string(::getpid()) + "-" + std::to_string(g_temp_counter.fetch_add(1));
}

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

}  // namespace

namespace {

// The groups of a partial blob beyond `recorded` whose bytes in the data file
// hash to the chaining value kept for them in `cvs` (a blob of one group has
// no such file: its bytes must hash to the blob's hash). A killed process
// leaves there what it wrote since its last record, but only checked bytes
// may count; a group whose value was never written (zeros) is not read at
// all, so this reads little more than what arrived since the record. Stops
// at the first read that fails, with what it found until then.
GroupRanges groups_past_record(int data, int cvs, const ObjectId& hash, uint64_t size, const GroupRanges& recorded,
                               const std::string& name) {
  GroupRanges found;
  const uint64_t groups = blob_group_count(size);
  if (groups == 1) {
    Bytes bytes(size, '\0');
    if (!recorded.contains(0) && pread_all(data, bytes.data(), size, 0, name) && hash_bytes(bytes) == hash)
      found.add(0, 1);
    return found;
  }
  constexpr uint64_t kValuesAtOnce = 4096;
  std::vector<uint8_t> values(kValuesAtOnce * 32);
  std::vector<uint8_t> bytes(kBlobGroupLen);
  const ChainingValue never_written{};
  const GroupRanges unrecorded = recorded.complement(groups);
  for (const auto& r : unrecorded.ranges()) {
    for (uint64_t first = r.begin; first < r.end;) {
      const uint64_t n = std::min(kValuesAtOnce, r.end - first);
      if (!pread_all(cvs, values.data(), n * 32, first * 32, name)) return found;
      for (uint64_t i = 0; i < n; ++i) {
        ChainingValue kept;
        std::memcpy(kept.data(), values.data() + i * 32, 32);
        if (kept == never_written) continue;
        const uint64_t g = first + i;
        const uint64_t len = blob_group_len(size, g);
        if (!pread_all(data, bytes.data(), len, g << kBlobGroupLog, name)) return found;
        if (blob_group_cv(bytes.data(), len, g) == kept) found.add(g, g + 1);
      }
      first += n;
    }
  }
  return found;
}

}  // namespace

Result<> reserve_file_space(int fd, uint64_t length) {
  if (length == 0) return {};
  int err = ::posix_fallocate(fd, 0, off_t(length));
  if (err != 0) return std::unexpected(Error::from_errno(err).context("cannot reserve " + std::to_string(length) + " bytes on disk", ErrorKind::io));
  return {};
}

// ---------------------------------------------------------------- records

namespace {

struct Entry {
  BlobStatus::State state = BlobStatus::State::absent;
  uint64_t size = 0;
  GroupRanges held;  // partial blobs
  bool external = false;
  std::string ext_path;
  uint64_t ext_size = 0;
  int64_t ext_mtime = 0;
};

std::string encode_entry(const Entry& e) {
  std::string out = "holvan-blob 1\nsize " + std::to_string(e.size) + "\nstate ";
  out += e.state == BlobStatus::State::complete ? "complete\n" : "partial\n";
  if (e.state == BlobStatus::State::partial) {
    out += "held";
    for (const auto& r : e.held.ranges()) out += " " + std::to_string(r.begin) + "-" + std::to_string(r.end);
    out += "\n";
  }
  if (e.external)
    out += "external " + hex_encode(e.ext_path) + " " + std::to_string(e.ext_size) + " " + std::to_string(e.ext_mtime) + "\n";
  return out;
}

template <typename T>
bool parse_num(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t at = 0;
  for (;;) {
    size_t next = s.find(sep, at);
    out.push_back(s.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) return out;
    at = next + 1;
  }
}

std::optional<Entry> decode_entry(std::string_view text) {
  auto lines = split(text, '\n');
  if (lines.size() < 4 || lines[0] != "holvan-blob 1" || !lines.back().empty()) return std::nullopt;
  lines.pop_back();
  Entry e;
  bool have_size = false, have_state = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    auto words = split(lines[i], ' ');
    if (words[0] == "size" && words.size() == 2 && !have_size) {
      if (!parse_num(words[1], e.size)) return std::nullopt;
      have_size = true;
    } else if (words[0] == "state" && words.size() == 2 && !have_state) {
      if (words[1] == "complete") e.state = BlobStatus::State::complete;
      else if (words[1] == "partial") e.state = BlobStatus::State::partial;
      else return std::nullopt;
      have_state = true;
    } else if (words[0] == "held" && have_size) {
      uint64_t groups = blob_group_count(e.size);
      for (size_t w = 1; w < words.size(); ++w) {
        auto be = split(words[w], '-');
        uint64_t b, en;
        if (be.size() != 2 || !parse_num(be[0], b) || !parse_num(be[1], en) || b >= en || en > groups)
          return std::nullopt;
        e.held.add(b, en);
      }
    } else if (words[0] == "external" && words.size() == 4) {
      e.external = true;
      if (!hex_decode(words[1], e.ext_path) || e.ext_path.empty() || !parse_num(words[2], e.ext_size) ||
          !parse_num(words[3], e.ext_mtime))
        return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  if (!have_size || !have_state) return std::nullopt;
  if (e.external && (e.state != BlobStatus::State::complete || e.ext_size != e.size)) return std::nullopt;
  return e;
}

}  // namespace

// ---------------------------------------------------------------- store state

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
    auto text = read_file(meta_path(h));
    if (!text) return std::nullopt;
    auto e = decode_entry(*text);
    if (e) cache[h] = *e;
    return e;
  }

  // The syncs of a durable store; nothing for one that lives for one run.
  Result<> sync_file(int fd, const std::string& what) const { return opts.durable ? sync_fd(fd, what) : Result<>(); }
  Result<> sync_names(const fs::path& dir) const { return opts.durable ? sync_dir(dir) : Result<>(); }

  Result<> write_entry_locked(const ObjectId& h, const Entry& e) {
    HV_TRYV(write_file_atomic(meta_path(h), encode_entry(e), {.sync = opts.durable}));
    HV_TRYV(sync_names(meta_dir));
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

Result<> BlobStoreImpl::drop_locked(const ObjectId& h) {
  if (auto it = partials.find(h); it != partials.end()) {
    if (auto p = it->second.lock()) {
      p->removed = true;
    }
    partials.erase(it);
  }
  cache.erase(h);
  looked_past_record.erase(h);
  std::error_code ec;
  fs::remove(meta_path(h), ec);
  if (ec) return std::unexpected(Error::from_error_code(ec).context("cannot remove blob " + h.short_hex(), ErrorKind::io));
  HV_TRYV(sync_names(meta_dir));
  fs::remove(data_path(h), ec);
  fs::remove(cvs_path(h), ec);
  fs::remove(ob_path(h), ec);
  return {};
}

// ---------------------------------------------------------------- partial blobs

PartialBlob::PartialBlob(std::shared_ptr<PartialBlobImpl> impl) : impl_(std::move(impl)) {}
PartialBlob::~PartialBlob() = default;
const ObjectId& PartialBlob::hash() const { return impl_->hash; }
uint64_t PartialBlob::size() const { return impl_->size; }

GroupRanges PartialBlob::missing() const {
  if (impl_->complete) return {};
  std::lock_guard g(impl_->mu);
  return impl_->held.complement(impl_->groups);
}

uint64_t PartialBlob::held_bytes() const {
  if (impl_->complete) return impl_->size;
  std::lock_guard g(impl_->mu);
  return blob_bytes_in(impl_->size, impl_->held);
}

Result<bool> PartialBlob::write(const VerifiedGroup& group) {
  return HV_TRY(write(std::span<const VerifiedGroup>(&group, 1))).groups == 1;
}

Result<PartialBlob::Stored> PartialBlob::write(std::span<const VerifiedGroup> groups) {
  auto& p = *impl_;
  for (const auto& group : groups) {
    if (group.root() != p.hash || group.blob_size() != p.size)
      return fail("a group of another blob cannot be written to " + p.name(), ErrorKind::invalid);
  }
  std::lock_guard g(p.mu);
  if (p.removed) return fail(p.name() + " was removed from the store");
  if (p.sync_error) return std::unexpected(*p.sync_error);
  Stored stored;
  if (p.complete) return stored;
  // Runs of adjacent new groups, each written with one call.
  std::vector<iovec> iov;
  Bytes cvs;
  uint64_t run_begin = 0, run_end = 0, run_bytes = 0;
  auto write_run = [&]() -> Result<> {
    if (run_begin == run_end) return {};
    const uint64_t offset = run_begin << kBlobGroupLog;
    HV_TRYV(pwritev_all(p.fd.fd, iov, offset, p.store->data_path(p.hash).string()));
    if (p.cvs) HV_TRYV(pwrite_all(p.cvs.fd, cvs.data(), cvs.size(), run_begin * 32, p.store->cvs_path(p.hash).string()));
    if (run_bytes > 0) {
      // Writing out starts in steps of a few MiB (fewer calls).
      if (offset != p.unstarted_end) {
        if (p.unstarted_end > p.unstarted_begin)
          start_writeback(p.fd.fd, p.unstarted_begin, p.unstarted_end - p.unstarted_begin);
        p.unstarted_begin = offset;
      }
      p.unstarted_end = offset + run_bytes;
      if (p.unstarted_end - p.unstarted_begin >= kWritebackStep) {
        start_writeback(p.fd.fd, p.unstarted_begin, p.unstarted_end - p.unstarted_begin);
        p.unstarted_begin = p.unstarted_end;
      }
      p.behind.emplace_back(offset, run_bytes);
      p.behind_bytes += run_bytes;
      if (p.behind_bytes > kWriteBehind && !p.drop_wanted) {
        p.drop_wanted = true;
        p.wake_background();
      }
    }
    p.held.add(run_begin, run_end);
    stored.groups += run_end - run_begin;
    stored.bytes += run_bytes;
    p.unflushed += run_bytes;
    iov.clear();
    cvs.clear();
    run_begin = run_end = run_bytes = 0;
    return {};
  };
  for (const auto& group : groups) {
    const uint64_t i = group.index();
    if (p.held.contains(i) || (i >= run_begin && i < run_end)) continue;
    if (i != run_end) HV_TRYV(write_run());
    if (run_begin == run_end) run_begin = run_end = i;
    iov.push_back({const_cast<char*>(group.data().data()), group.data().size()});
    cvs.append(reinterpret_cast<const char*>(group.cv().data()), 32);
    run_end = i + 1;
    run_bytes += group.data().size();
  }
  HV_TRYV(write_run());
  if (p.unflushed >= p.store->opts.flush_every && !p.sync_wanted) {
    p.sync_wanted = true;
    p.wake_background();
  }
  return stored;
}

Result<> PartialBlob::flush() {
  auto& p = *impl_;
  if (p.complete) return {};
  std::lock_guard s(p.sync_mu);
  std::lock_guard g(p.mu);
  return p.flush_locked();
}

namespace {

// Hashes an open file into a new outboard file; returns the root. `copy_to`,
// when open, receives every byte as it is hashed.
Result<BuiltOutboard> build_outboard_file(BlobStoreImpl& store, int src, const std::string& src_name, uint64_t size,
                                          int copy_to, const std::string& copy_name, const BlobProgress& progress,
                                          const std::string& stem) {
  BuiltOutboard out;
  Fd ob;
  if (blob_group_count(size) > 1) {
    out.temp = store.ob_dir / (stem + ".obao" + temp_suffix());
    ob = Fd(::open(out.temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!ob) return std::unexpected(sys_error(errno, "cannot create " + out.temp.string()));
  }
  auto cleanup = [&] {
    if (!out.temp.empty()) ::unlink(out.temp.c_str());
  };
  if (ob) {
    if (auto r = store.reserve(ob.fd, blob_outboard_len(size)); !r) {
      cleanup();
      return std::unexpected(std::move(r).error());
    }
  }
  ProgressRelay relay(progress, size);
  OutboardIo io;
  io.read = [&](uint64_t offset, uint8_t* buf, size_t len) -> Result<> {
    HV_TRYV(pread_all(src, buf, len, offset, src_name));
    if (copy_to >= 0) HV_TRYV(pwrite_all(copy_to, buf, len, offset, copy_name));
    return {};
  };
  io.write_pairs = [&](uint64_t index, const uint8_t* pairs, size_t count) -> Result<> {
    return pwrite_all(ob.fd, pairs, count * kBlobPairLen, index * kBlobPairLen, out.temp.string());
  };
  io.progress = [&](uint64_t done) { relay(done); };
  auto root = build_outboard(size, io, store.opts.threads);
  if (root && ob) {
    if (auto r = store.sync_file(ob.fd, out.temp.string()); !r) root = std::unexpected(std::move(r).error());
  }
  if (!root) {
    cleanup();
    return std::unexpected(std::move(root).error());
  }
  out.root = *root;
  return out;
}

}  // namespace

Result<BuiltOutboard> PartialBlobImpl::build_outboard() {
  BuiltOutboard out;
  if (groups == 1) {
    out.root = hash;  // its one group was checked against the hash itself
    return out;
  }
  out.temp = store->ob_dir / (hash.hex() + ".obao" + temp_suffix());
  Fd ob(::open(out.temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!ob) return std::unexpected(sys_error(errno, "cannot create " + out.temp.string()));
  const std::string cvs_name = store->cvs_path(hash).string();
  GroupCvIo io;
  io.read_cvs = [&](uint64_t first, uint8_t* buf, size_t count) {
    return pread_all(cvs.fd, buf, count * 32, first * 32, cvs_name);
  };
  io.write_pairs = [&](uint64_t index, const uint8_t* pairs, size_t count) {
    return pwrite_all(ob.fd, pairs, count * kBlobPairLen, index * kBlobPairLen, out.temp.string());
  };
  auto root = store->reserve(ob.fd, blob_outboard_len(size));
  Result<ObjectId> built = root ? build_outboard_from_cvs(size, io) : std::unexpected(std::move(root).error());
  if (built) {
    if (auto r = store->sync_file(ob.fd, out.temp.string()); !r) built = std::unexpected(std::move(r).error());
  }
  if (!built) {
    ::unlink(out.temp.c_str());
    return std::unexpected(std::move(built).error());
  }
  out.root = *built;
  return out;
}

Result<bool> PartialBlob::finish() {
  auto& p = *impl_;
  if (p.complete) return true;
  std::lock_guard s(p.sync_mu);
  std::lock_guard g(p.mu);
  if (p.removed) return fail(p.name() + " was removed from the store");
  if (p.held.count() < p.groups) {
    HV_TRYV(p.flush_locked());
    return false;
  }
  auto& store = *p.store;
  const std::string data_name = store.data_path(p.hash).string();
  // Every group was checked against the tree on arrival, so the outboard is
  // built from the chaining values kept then (they must still lead to the
  // hash), while the data is synced beside it.
  Result<> data_synced;
  std::thread syncing;
  try {
    if (store.opts.durable) syncing = std::thread([&] { data_synced = sync_fd(p.fd.fd, data_name); });
  } catch (const std::system_error&) {
    data_synced = sync_fd(p.fd.fd, data_name);
  }
  auto building = p.build_outboard();
  if (syncing.joinable()) syncing.join();
  if (building && !data_synced) {
    if (!building->temp.empty()) ::unlink(building->temp.c_str());
    return std::unexpected(std::move(data_synced).error());
  }
  auto built = HV_TRY(std::move(building));
  auto drop_temp = [&] {
    if (!built.temp.empty()) ::unlink(built.temp.c_str());
  };
  if (built.root != p.hash) {
    drop_temp();
    p.held = GroupRanges();
    (void)p.flush_locked();
    return fail(p.name() + " did not verify after it was received; it will be fetched again", ErrorKind::invalid);
  }
  ::fchmod(p.fd.fd, 0444);
  std::lock_guard sg(store.mu);
  if (p.removed) {
    drop_temp();
    return fail(p.name() + " was removed from the store");
  }
  if (p.complete) {
    drop_temp();
    return true;
  }
  if (!built.temp.empty()) {
    if (auto r = rename_file(built.temp, store.ob_path(p.hash)); !r) {
      drop_temp();
      return std::unexpected(std::move(r).error());
    }
    HV_TRYV(store.sync_names(store.ob_dir));
  }
  Entry e;
  e.state = BlobStatus::State::complete;
  e.size = p.size;
  HV_TRYV(store.write_entry_locked(p.hash, e));
  p.complete = true;
  store.partials.erase(p.hash);
  p.cvs.reset();
  ::unlink(store.cvs_path(p.hash).c_str());
  return true;
}

// ---------------------------------------------------------------- readers

namespace {

class FileBlobSource final : public BlobSource {
 public:
  FileBlobSource(const ObjectId& root, uint64_t size, Fd data, std::string data_name, Fd ob, std::string ob_name,
                 bool trusted)
      : root_(root), size_(size), data_(std::move(data)), data_name_(std::move(data_name)), ob_(std::move(ob)),
        ob_name_(std::move(ob_name)), trusted_(trusted) {}
  const ObjectId& root() const override { return root_; }
  bool trusted() const override { return trusted_; }
  uint64_t size() const override { return size_; }
  // Groups are read in windows too: one call per MiB instead of one per group.
  Result<> read_data(uint64_t offset, uint8_t* buf, size_t len) override {
    if (offset > size_ || len > size_ - offset) return fail("read past the end of " + data_name_, ErrorKind::io);
    constexpr uint64_t kDataWindow = 1u << 20;
    if (len > kDataWindow) return pread_all(data_.fd, buf, len, offset, data_name_);
    if (offset < data_start_ || offset + len > data_start_ + data_window_.size()) {
      data_start_ = offset;
      size_t n = size_t(std::min(kDataWindow, size_ - offset));
      // Filled by the read below; GCC 12 may offer more room than asked, so the size is named here.
      data_window_.resize_and_overwrite(n, [n](char*, size_t) { return n; });
      if (auto r = pread_all(data_.fd, data_window_.data(), n, offset, data_name_); !r) {
        data_window_.clear();
        return r;
      }
    }
    std::memcpy(buf, data_window_.data() + (offset - data_start_), len);
    return {};
  }
  // Adjacent groups in one vectored read, straight into the answer.
  Result<> read_data_into(uint64_t offset, std::span<const DataPiece> pieces) override {
    uint64_t total = 0;
    iov_.clear();
    for (const DataPiece& p : pieces) {
      iov_.push_back({p.buf, p.len});
      total += p.len;
    }
    if (offset > size_ || total > size_ - offset) return fail("read past the end of " + data_name_, ErrorKind::io);
    return preadv_all(data_.fd, iov_, offset, data_name_);
  }
  // Pairs are read in windows: a pre-order walk asks for them in ascending order.
  Result<> read_pair(uint64_t index, uint8_t out[64]) override {
    uint64_t pairs = blob_group_count(size_) - 1;
    if (index >= pairs) return fail("read past the end of " + ob_name_, ErrorKind::io);
    constexpr uint64_t kWindow = 1024;
    if (window_.empty() || index < window_start_ || index >= window_start_ + window_.size() / kBlobPairLen) {
      window_start_ = index;
      uint64_t n = std::min(kWindow, pairs - index);
      window_.resize(n * kBlobPairLen);
      HV_TRYV(pread_all(ob_.fd, window_.data(), window_.size(), index * kBlobPairLen, ob_name_));
    }
    std::memcpy(out, window_.data() + (index - window_start_) * kBlobPairLen, kBlobPairLen);
    return {};
  }

 private:
  ObjectId root_;
  uint64_t size_;
  Fd data_;
  std::string data_name_;
  Fd ob_;
  std::string ob_name_;
  Bytes window_;
  uint64_t window_start_ = 0;
  Bytes data_window_;
  uint64_t data_start_ = 0;
  std::vector<iovec> iov_;
  bool trusted_;
};

}  // namespace

// ---------------------------------------------------------------- the store

BlobStore::BlobStore(std::shared_ptr<BlobStoreImpl> impl) : impl_(std::move(impl)) {}
BlobStore::~BlobStore() = default;
const fs::path& BlobStore::root() const { return impl_->root; }

Result<AddedBlob> BlobStore::add_file(const fs::path& path_in, AddMode mode, const BlobProgress& progress) {
  auto& s = *impl_;
  std::error_code ec;
  const fs::path path = fs::absolute(path_in, ec);
  if (ec) return std::unexpected(Error::from_error_code(ec).context("cannot add " + path_in.string(), ErrorKind::io));
  const std::string name = path.string();
  Fd src(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!src) {
    int err = errno;
    return std::unexpected(Error::from_errno(err).context("cannot read " + name, err == ENOENT ? ErrorKind::not_found : ErrorKind::io));
  }
  struct stat before;
  if (::fstat(src.fd, &before) != 0) return std::unexpected(sys_error(errno, "cannot read " + name));
  if (!S_ISREG(before.st_mode)) return fail(name + " is not a regular file", ErrorKind::invalid);
  const uint64_t size = uint64_t(before.st_size);
  const std::string stem = "add";

  Fd copy;
  fs::path copy_temp;
  auto drop_copy = [&] {
    if (!copy_temp.empty()) ::unlink(copy_temp.c_str());
  };
  if (mode == AddMode::copy) {
    copy_temp = s.data_dir / (stem + ".data" + temp_suffix());
    copy = Fd(::open(copy_temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!copy) return std::unexpected(sys_error(errno, "cannot create " + copy_temp.string()));
    if (auto r = s.reserve(copy.fd, size); !r) {
      drop_copy();
      return std::unexpected(std::move(r).error().context("cannot add " + name));
    }
  }
  auto built = build_outboard_file(s, src.fd, name, size, copy ? copy.fd : -1, copy_temp.string(), progress, stem);
  if (built && copy) {
    if (auto r = s.sync_file(copy.fd, copy_temp.string()); !r) built = std::unexpected(std::move(r).error());
  }
  if (!built) {
    drop_copy();
    return std::unexpected(std::move(built).error().context("cannot add " + name));
  }
  auto drop_all = [&] {
    drop_copy();
    if (!built->temp.empty()) ::unlink(built->temp.c_str());
  };
  struct stat after;
  if (mode == AddMode::reference &&
      (::fstat(src.fd, &after) != 0 || after.st_size != before.st_size || mtime_ns(after) != mtime_ns(before))) {
    drop_all();
    return fail(name + " changed while it was being added");
  }
  const ObjectId h = built->root;
  if (copy) ::fchmod(copy.fd, 0444);

  std::lock_guard g(s.mu);
  auto existing = s.complete_entry_locked(h);
  if (!existing) {
    drop_all();
    return std::unexpected(std::move(existing).error());
  }
  if (*existing) {
    drop_all();
    return AddedBlob{h, size};
  }
  auto commit = [&]() -> Result<> {
    if (!built->temp.empty()) {
      HV_TRYV(rename_file(built->temp, s.ob_path(h)));
      built->temp.clear();
      HV_TRYV(s.sync_names(s.ob_dir));
    }
    if (copy) {
      HV_TRYV(rename_file(copy_temp, s.data_path(h)));
      copy_temp.clear();
      HV_TRYV(s.sync_names(s.data_dir));
    }
    Entry e;
    e.state = BlobStatus::State::complete;
    e.size = size;
    if (mode == AddMode::reference) {
      e.external = true;
      e.ext_path = name;
      e.ext_size = size;
      e.ext_mtime = mtime_ns(before);
    }
    HV_TRYV(s.write_entry_locked(h, e));
    // A fetch of the same blob still running has nothing left to do.
    if (auto it = s.partials.find(h); it != s.partials.end()) {
      if (auto p = it->second.lock()) p->complete = true;
      s.partials.erase(it);
    }
    if (mode == AddMode::reference) ::unlink(s.data_path(h).c_str());
    ::unlink(s.cvs_path(h).c_str());
    return {};
  };
  if (auto r = commit(); !r) {
    drop_all();
    return std::unexpected(std::move(r).error().context("cannot add " + name));
  }
  return AddedBlob{h, size};
}

Result<AddedBlob> BlobStore::add_bytes(BytesView data) {
  auto& s = *impl_;
  fs::path temp = s.data_dir / ("bytes.in" + temp_suffix());
  {
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(sys_error(errno, "cannot create " + temp.string()));
    auto r = s.reserve(fd.fd, data.size());
    if (r) r = pwrite_all(fd.fd, data.data(), data.size(), 0, temp.string());
    if (!r) {
      ::unlink(temp.c_str());
      return std::unexpected(std::move(r).error());
    }
  }
  auto added = add_file(temp, AddMode::copy);
  ::unlink(temp.c_str());
  return added;
}

Result<BlobStatus> BlobStore::status(const ObjectId& h) {
  auto& s = *impl_;
  BlobStatus st;
  std::shared_ptr<PartialBlobImpl> live;
  {
    std::lock_guard g(s.mu);
    auto e = s.load_locked(h);
    if (!e) return st;
    if (e->state == BlobStatus::State::complete) {
      if (e->external && !BlobStoreImpl::external_intact(*e)) {
        HV_TRYV(s.drop_locked(h));
        return st;
      }
      st.state = BlobStatus::State::complete;
      st.size = e->size;
      st.held = GroupRanges::all(blob_group_count(e->size));
      st.held_bytes = e->size;
      return st;
    }
    if (auto it = s.partials.find(h); it != s.partials.end()) live = it->second.lock();
    if (!live) HV_TRYV(s.take_past_record_locked(h, *e));
    st.state = BlobStatus::State::partial;
    st.size = e->size;
    st.held = e->held;
  }
  if (live) {
    std::lock_guard g(live->mu);
    st.held = live->held;
  }
  st.held_bytes = blob_bytes_in(st.size, st.held);
  return st;
}

Result<> BlobStore::export_blob(const ObjectId& h, const fs::path& target, ExportMode mode) {
  auto& s = *impl_;
  const std::string what = "cannot export blob " + h.short_hex() + " to " + target.string();
  if (!target.is_absolute() || !target.has_filename()) return fail(what + ": not an absolute file path", ErrorKind::invalid);
  Entry e;
  {
    std::lock_guard g(s.mu);
    auto got = HV_TRY(s.complete_entry_locked(h));
    if (!got) return fail(what + ": the store does not hold it whole", ErrorKind::not_found);
    e = *got;
  }
  const std::string src_name = e.external ? e.ext_path : s.data_path(h).string();
  struct stat src_st, dst_st;
  if (::stat(src_name.c_str(), &src_st) != 0) return std::unexpected(sys_error(errno, what));
  if (::stat(target.c_str(), &dst_st) == 0 && dst_st.st_dev == src_st.st_dev && dst_st.st_ino == src_st.st_ino)
    return {};  // the target is that very file already
  const fs::path temp = target.parent_path() / ("." + target.filename().string() + temp_suffix());

  if (mode == ExportMode::reference && !e.external) {
    if (::link(src_name.c_str(), temp.c_str()) == 0) {
      auto r = rename_file(temp, target);
      if (r) r = s.sync_names(target.parent_path());
      if (!r) {
        ::unlink(temp.c_str());
        return std::unexpected(std::move(r).error().context(what));
      }
      return {};
    }
    int err = errno;
    if (err != EXDEV && err != EPERM && err != EMLINK && err != ENOTSUP && err != EACCES)
      return std::unexpected(sys_error(err, what));
  }

  // A copy, written beside the target and renamed over it when whole.
  Fd src(::open(src_name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!src) return std::unexpected(sys_error(errno, what));
  Fd dst(::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!dst) return std::unexpected(sys_error(errno, what));
  auto run = [&]() -> Result<> {
    HV_TRYV(s.reserve(dst.fd, e.size));
    uint64_t done = 0;
    while (done < e.size) {
      loff_t in_off = loff_t(done), out_off = loff_t(done);
      ssize_t n = ::copy_file_range(src.fd, &in_off, dst.fd, &out_off, size_t(std::min<uint64_t>(e.size - done, 1u << 30)), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n < 0 && errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
          return std::unexpected(sys_error(errno, "cannot copy " + src_name));
        // Plain reads and writes where the kernel cannot copy.
        std::vector<char> buf(1 << 20);
        while (done < e.size) {
          size_t len = size_t(std::min<uint64_t>(buf.size(), e.size - done));
          HV_TRYV(pread_all(src.fd, buf.data(), len, done, src_name));
          HV_TRYV(pwrite_all(dst.fd, buf.data(), len, done, temp.string()));
          done += len;
        }
        break;
      }
      done += uint64_t(n);
    }
    HV_TRYV(s.sync_file(dst.fd, temp.string()));
    if (e.external) {
      // A referenced file is outside the store's care: check what was copied.
      OutboardIo io;
      io.read = [&](uint64_t offset, uint8_t* buf, size_t len) { return pread_all(dst.fd, buf, len, offset, temp.string()); };
      io.write_pairs = [](uint64_t, const uint8_t*, size_t) -> Result<> { return {}; };
      auto root = HV_TRY(build_outboard(e.size, io, s.opts.threads));
      if (root != h) {
        std::lock_guard g(s.mu);
        (void)s.drop_locked(h);
        return fail(e.ext_path + " no longer holds the blob; it was dropped from the store", ErrorKind::not_found);
      }
    }
    HV_TRYV(rename_file(temp, target));
    return s.sync_names(target.parent_path());
  };
  if (auto r = run(); !r) {
    ::unlink(temp.c_str());
    return std::unexpected(std::move(r).error().context(what));
  }
  return {};
}

Result<> BlobStore::remove(const ObjectId& h) {
  std::lock_guard g(impl_->mu);
  return impl_->drop_locked(h);
}

Result<std::unique_ptr<BlobSource>> BlobStore::open_source(const ObjectId& h) {
  auto& s = *impl_;
  Entry e;
  {
    std::lock_guard g(s.mu);
    auto got = HV_TRY(s.complete_entry_locked(h));
    if (!got) return fail("the store does not hold blob " + h.short_hex() + " whole", ErrorKind::not_found);
    e = *got;
  }
  const std::string data_name = e.external ? e.ext_path : s.data_path(h).string();
  Fd data(::open(data_name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!data) return std::unexpected(sys_error(errno, "cannot read " + data_name));
  Fd ob;
  const std::string ob_name = s.ob_path(h).string();
  if (blob_group_count(e.size) > 1) {
    ob = Fd(::open(ob_name.c_str(), O_RDONLY | O_CLOEXEC));
    if (!ob) return std::unexpected(sys_error(errno, "cannot read " + ob_name));
  }
  // The store's own files were checked when they were stored and are
  // read-only. A referenced file is the user's and may have been edited in
  // place, and so may a file of the store that an export linked elsewhere.
  struct stat st;
  const bool trusted = !e.external && ::fstat(data.fd, &st) == 0 && st.st_nlink == 1;
  return std::make_unique<FileBlobSource>(h, e.size, std::move(data), data_name, std::move(ob), ob_name, trusted);
}

Result<> BlobStore::shutdown() {
  std::vector<std::shared_ptr<PartialBlobImpl>> live;
  {
    std::lock_guard g(impl_->mu);
    for (auto& [hash, weak] : impl_->partials)
      if (auto p = weak.lock()) live.push_back(std::move(p));
  }
  Result<> first;
  for (auto& p : live) {
    if (p->complete) continue;
    std::lock_guard s(p->sync_mu);
    std::lock_guard g(p->mu);
    if (p->unflushed == 0 || p->removed) continue;
    auto flushed = p->flush_locked();
    if (!flushed && first) first = std::move(flushed);
  }
  return first;
}

Result<std::shared_ptr<PartialBlob>> BlobStore::open_partial(const ObjectId& h, uint64_t size) {
  auto& s = *impl_;
  // Declared before the lock: a handle let go of here must flush without it.
  std::shared_ptr<PartialBlobImpl> live;
  std::lock_guard g(s.mu);
  const std::string name = "blob " + h.short_hex();
  if (auto it = s.partials.find(h); it != s.partials.end()) {
    if (auto p = live = it->second.lock()) {
      if (p->size != size)
        return fail(name + " is being received with size " + std::to_string(p->size) + ", not " + std::to_string(size),
                    ErrorKind::invalid);
      return std::make_shared<PartialBlob>(p);
    }
  }
  auto p = std::make_shared<PartialBlobImpl>();
  p->store = impl_;
  p->hash = h;
  p->size = size;
  p->groups = blob_group_count(size);

  auto e = s.load_locked(h);
  if (e && e->external && !BlobStoreImpl::external_intact(*e)) {
    HV_TRYV(s.drop_locked(h));
    e.reset();
  }
  if (e && e->size != size)
    return fail(name + " is recorded with size " + std::to_string(e->size) + ", not " + std::to_string(size),
                ErrorKind::invalid);
  if (e && e->state == BlobStatus::State::complete) {
    p->complete = true;
    return std::make_shared<PartialBlob>(p);
  }
  const fs::path data = s.data_path(h);
  const fs::path cvs = s.cvs_path(h);
  const uint64_t cvs_len = p->groups > 1 ? p->groups * 32 : 0;
  auto sized = [](const Fd& fd, uint64_t len) {
    struct stat st;
    return fd && ::fstat(fd.fd, &st) == 0 && uint64_t(st.st_size) == len;
  };
  if (e) {
    p->fd = Fd(::open(data.c_str(), O_RDWR | O_CLOEXEC));
    if (cvs_len) p->cvs = Fd(::open(cvs.c_str(), O_RDWR | O_CLOEXEC));
    if (sized(p->fd, size) && (!cvs_len || sized(p->cvs, cvs_len))) {
      HV_TRYV(s.take_past_record_locked(h, *e, p->fd.fd, p->cvs.fd));
      p->held = e->held;
    } else {
      // The record outlived its data: start again.
      p->fd.reset();
      p->cvs.reset();
      HV_TRYV(s.drop_locked(h));
    }
  }
  if (!p->fd) {
    p->fd = Fd(::open(data.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!p->fd) return std::unexpected(sys_error(errno, "cannot create " + data.string()));
    auto r = s.reserve(p->fd.fd, size);
    if (r && ::ftruncate(p->fd.fd, off_t(size)) != 0) r = std::unexpected(sys_error(errno, "cannot size " + data.string()));
    if (r && cvs_len) {
      p->cvs = Fd(::open(cvs.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      if (!p->cvs) r = std::unexpected(sys_error(errno, "cannot create " + cvs.string()));
      if (r) r = s.reserve(p->cvs.fd, cvs_len);
      if (r && ::ftruncate(p->cvs.fd, off_t(cvs_len)) != 0)
        r = std::unexpected(sys_error(errno, "cannot size " + cvs.string()));
    }
    Entry fresh;
    fresh.state = BlobStatus::State::partial;
    fresh.size = size;
    if (r) r = s.write_entry_locked(h, fresh);
    // New files hold nothing past their record.
    if (r) s.looked_past_record.insert(h);
    if (!r) {
      p->fd.reset();
      p->cvs.reset();
      ::unlink(data.c_str());
      ::unlink(cvs.c_str());
      return std::unexpected(std::move(r).error().context("no room to receive " + name + " (" + std::to_string(size) + " bytes)"));
    }
  }
  s.partials[h] = p;
  return std::make_shared<PartialBlob>(p);
}

Result<std::shared_ptr<BlobStore>> open_blob_store(const fs::path& root, BlobStoreOptions options) {
  auto s = std::make_shared<BlobStoreImpl>();
  s->root = root;
  s->meta_dir = root / "meta";
  s->data_dir = root / "data";
  s->ob_dir = root / "outboard";
  s->opts = std::move(options);
  const std::string what = "cannot open the blob store at " + root.string();
  std::error_code ec;
  for (const auto& d : {s->meta_dir, s->data_dir, s->ob_dir}) {
    fs::create_directories(d, ec);
    if (ec) return std::unexpected(Error::from_error_code(ec).context(what, ErrorKind::io));
  }
  s->lock_fd = Fd(::open((root / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!s->lock_fd) return std::unexpected(sys_error(errno, what));
  if (::flock(s->lock_fd.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return fail(what + ": it is in use by another process");
    return std::unexpected(sys_error(errno, what));
  }
  // Leftovers of interrupted writes: temporaries, and files whose record was never written.
  auto sweep = [&](const fs::path& dir, std::initializer_list<std::string_view> exts) {
    for (const auto& ent : fs::directory_iterator(dir, ec)) {
      std::string fname = ent.path().filename().string();
      bool keep = false;
      for (std::string_view ext : exts) {
        if (fname.size() == 64 + ext.size() && fname.ends_with(ext)) {
          auto id = parse_object_id(std::string_view(fname).substr(0, 64));
          keep = id && (ext == ".meta" || fs::exists(s->meta_path(*id)));
        }
      }
      if (!keep) fs::remove(ent.path(), ec);
    }
  };
  sweep(s->meta_dir, {".meta"});
  sweep(s->data_dir, {".data", ".cvs"});
  sweep(s->ob_dir, {".obao"});
  return std::make_shared<BlobStore>(s);
}

Result<ObjectId> hash_file_on_every_core(const std::string& path, uint64_t size, unsigned threads) {
  // Below this, threads cost more than they save.
  constexpr uint64_t kThreadedFrom = 8u << 20;
  if (size < kThreadedFrom) return hash_file(path);
  Fd src(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (src.fd < 0) return std::unexpected(sys_error(errno, "cannot open " + path));
  OutboardIo io;
  io.read = [&](uint64_t offset, uint8_t* buf, size_t len) { return pread_all(src.fd, buf, len, offset, path); };
  io.write_pairs = [](uint64_t, const uint8_t*, size_t) -> Result<> { return {}; };
  return build_outboard(size, io, threads);
}

}  // namespace holvan
